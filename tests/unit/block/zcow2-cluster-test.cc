// zcow2's L1 table growth, shrinking and partial writes, private copies of
// shared L2 tables, the metadata overlap check and the worker admission
// limit.
#include "zcow2-test.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/zcow2-cache.h"

#include <algorithm>
#include <fstream>
#include <random>

namespace
{

class Zcow2Cluster : public Zcow2Test
{
  protected:
    BlockDriverState *open_rw(const std::string &name = "img")
    {
        Zcow2Open o = open_image(name, BDRV_OPEN_READ_WRITE);
        EXPECT_NE(o.bs, nullptr) << o.err;
        return o.bs;
    }
    // Runs FN under the image lock in a coroutine.
    static int locked(BlockDriverState *bs, const std::function<int()> &fn)
    {
        int ret = 0;
        run_co([&] {
            zuvo_co_mutex_lock(&state(bs)->lock);
            ret = fn();
            zuvo_co_mutex_unlock(&state(bs)->lock);
        });
        return ret;
    }
};

TEST_F(Zcow2Cluster, L1GrowthSizesAndTheHeaderSwitch)
{
    struct Case {
        uint64_t disk_size;
        uint32_t extra_l1;
        uint64_t min_size;
        int ret;
        int new_size;
    } cases[] = {
        {0, 0, 1, 0, 1},
        {64ULL << 20, 9, 11, 0, 15},
        {64ULL << 20, 9, 10, 0, 10},
        {64ULL << 20, 0, 0x400001, -EFBIG, 1},
        {64ULL << 20, 0, 0x10000000, -EFBIG, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.min_size);
        Zcow2ImageSpec spec;
        spec.size = c.disk_size;
        spec.extra_l1 = c.extra_l1;
        Zcow2Layout layout;
        file("img") = zcow2_build_image(spec, &layout);
        BlockDriverState *bs = open_rw();
        ASSERT_NE(bs, nullptr);
        BDRVZcow2State *s = state(bs);
        if (s->l1_size) {
            s->l1_table[0] = (7ULL << 16) | (1ULL << 63);
        }
        uint64_t old_offset = s->l1_table_offset;
        EXPECT_EQ(locked(bs, [&] { return zcow2_grow_l1_table(bs, c.min_size, false); }), c.ret);
        EXPECT_EQ(s->l1_size, c.new_size);
        const std::vector<uint8_t> &img = file("img");
        EXPECT_EQ(zcow2_get_be32(img, ZF_L1_SIZE), (uint32_t)c.new_size);
        EXPECT_EQ(zcow2_get_be64(img, ZF_L1_OFFSET), s->l1_table_offset);
        if (c.ret == 0 && c.new_size != (int)(layout.l1_size)) {
            EXPECT_NE(s->l1_table_offset, old_offset);
            if (layout.l1_size) {
                // The old entries were carried over, on disk too.
                EXPECT_EQ(zcow2_get_be64(img, s->l1_table_offset), (7ULL << 16) | (1ULL << 63));
            }
        }
        bdrv_unref(bs);
    }
}

TEST_F(Zcow2Cluster, L1EntryWritesCoverTheFileAlignment)
{
    Zcow2ImageSpec spec;
    spec.extra_l1 = 2;
    Zcow2Layout layout;
    file("img") = zcow2_build_image(spec, &layout);
    BlockDriverState *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    BDRVZcow2State *s = state(bs);
    ASSERT_EQ(s->l1_size, 3);
    for (int i = 0; i < 3; i++) {
        s->l1_table[i] = ((uint64_t)(10 + i) << 16) | (1ULL << 63);
    }
    struct Case {
        uint32_t alignment;
        std::string write;
    } cases[] = {
        {512, "write img " + std::to_string(layout.l1_table_offset) + "+512"},
        {1, "write img " + std::to_string(layout.l1_table_offset + 8) + "+8"},
    };
    for (const Case &c : cases) {
        bs->file->bs->bl.request_alignment = c.alignment;
        std::vector<uint8_t> &img = file("img");
        // Garbage after the table must be overwritten by zeros only in the
        // block written.
        zcow2_put_be64(img, layout.l1_table_offset + 24, 0xdeadbeef);
        zcow2_mem().ops.clear();
        EXPECT_EQ(locked(bs, [&] { return zcow2_write_l1_entry(bs, 1); }), 0);
        EXPECT_EQ(zcow2_mem().log("write"), (std::vector<std::string>{c.write}));
        EXPECT_EQ(zcow2_get_be64(img, layout.l1_table_offset + 8), s->l1_table[1]);
        if (c.alignment == 512) {
            EXPECT_EQ(zcow2_get_be64(img, layout.l1_table_offset), s->l1_table[0]);
            EXPECT_EQ(zcow2_get_be64(img, layout.l1_table_offset + 16), s->l1_table[2]);
            EXPECT_EQ(zcow2_get_be64(img, layout.l1_table_offset + 24), 0u);
        } else {
            EXPECT_EQ(zcow2_get_be64(img, layout.l1_table_offset + 24), 0xdeadbeefu);
        }
    }
    bs->file->bs->bl.request_alignment = 512;
    bdrv_unref(bs);
}

TEST_F(Zcow2Cluster, ASharedL2TableIsMadePrivate)
{
    char tmpl[] = "/tmp/zcow2-cluster-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // A disk with data in its first two clusters, packed by the tool.
    std::vector<uint8_t> raw(4 << 20);
    for (size_t i = 0; i < 2 * 65536; i++) {
        raw[i] = (uint8_t)(i * 7);
    }
    {
        std::ofstream f(dir + "/raw", std::ios::binary);
        f.write(reinterpret_cast<const char *>(raw.data()), (std::streamsize)raw.size());
    }
    const std::string tool = std::string(ZUVO_SOURCE_DIR) + "/tests/functional/zcow2img.py";
    ASSERT_EQ(system(("python3 " + tool + " pack " + dir + "/raw " + dir + "/img").c_str()), 0);
    std::ifstream in(dir + "/img", std::ios::binary);
    std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), {});

    // Share the L2 table: clear COPIED in the L1 entry, count it twice.
    uint64_t l1 = zcow2_get_be64(img, ZF_L1_OFFSET);
    uint64_t old_l2 = zcow2_get_be64(img, l1) & 0x00fffffffffffe00;
    zcow2_put_be64(img, l1, old_l2);
    uint64_t reftable = zcow2_get_be64(img, ZF_REFTABLE_OFFSET);
    uint64_t rb = zcow2_get_be64(img, reftable);
    img[rb + 2 * (old_l2 >> 16) + 1] = 2;
    file("img") = img;

    BlockDriverState *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    BDRVZcow2State *s = state(bs);
    uint64_t *slice = nullptr;
    int index = -1;
    EXPECT_EQ(locked(bs,
                     [&] {
                         int ret = get_cluster_table(bs, 65536 + 100, &slice, &index);
                         if (ret == 0) {
                             zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&slice));
                         }
                         return ret;
                     }),
              0);
    EXPECT_EQ(index, 1);
    uint64_t new_l2 = s->l1_table[0] & 0x00fffffffffffe00;
    EXPECT_NE(new_l2, old_l2);
    EXPECT_TRUE(s->l1_table[0] & (1ULL << 63));
    bdrv_unref(bs);

    // On disk: the new table is a copy (entries keep COPIED), the L1 entry
    // points at it with COPIED, and the old table lost one reference.
    const std::vector<uint8_t> &out = file("img");
    EXPECT_EQ(zcow2_get_be64(out, l1), new_l2 | (1ULL << 63));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(zcow2_get_be64(out, new_l2 + 8 * i), zcow2_get_be64(img, old_l2 + 8 * i));
    }
    EXPECT_TRUE(zcow2_get_be64(out, new_l2) & (1ULL << 63));
    {
        std::ofstream f(dir + "/out", std::ios::binary);
        f.write(reinterpret_cast<const char *>(out.data()), (std::streamsize)out.size());
    }
    // The tool's own count: only the old table, now unreferenced, still
    // counts the other user it had.
    std::string cmd = "python3 " + tool + " recount " + dir + "/out > " + dir + "/recount";
    EXPECT_EQ(WEXITSTATUS(system(cmd.c_str())), 1);
    std::ifstream rc(dir + "/recount");
    std::string report((std::istreambuf_iterator<char>(rc)), {});
    EXPECT_EQ(report, "cluster " + std::to_string(old_l2 >> 16) + ": 0 references, count 1\n");
    system(("rm -rf '" + dir + "'").c_str());
}

// A shrink by resize: the L1 entries past the new end are zeroed on disk in
// one write and the file flushed before their L2 tables are freed, and the
// entries are forgotten even when that write fails.
TEST_F(Zcow2Cluster, ShrinkingTheL1TableFreesTheL2TablesPastTheNewEnd)
{
    // 512-byte clusters: an L2 table covers 32 KiB, 256 KiB need 8 of them.
    Zcow2ImageSpec spec;
    spec.cluster_bits = 9;
    spec.size = 256 << 10;
    Zcow2Layout layout;
    std::vector<uint8_t> data(256 << 10);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i / 512 * 13 + i);
    }
    auto written = [&] {
        file("img") = zcow2_build_image(spec, &layout);
        BlockDriverState *bs = open_rw();
        BlockBackend *blk = blk_new_with_bs(
            bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL,
            &error_abort);
        bdrv_unref(bs);
        EXPECT_EQ(blk_pwrite(blk, 0, (int64_t)data.size(), data.data(), (BdrvRequestFlags)0), 0);
        EXPECT_EQ(blk_flush(blk), 0);
        return blk;
    };
    auto shrink = [](BlockBackend *blk, int64_t size) {
        Error *err = nullptr;
        blk_truncate(blk, size, false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, &err);
        return take_error(err);
    };

    BlockBackend *blk = written();
    ASSERT_EQ(layout.l1_size, 8u);
    const uint64_t l1 = layout.l1_table_offset;
    std::vector<uint64_t> l2;
    for (int i = 0; i < 8; i++) {
        l2.push_back(zcow2_get_be64(file("img"), l1 + 8 * i) & 0x00fffffffffffe00);
        ASSERT_NE(l2.back(), 0u) << i;
    }
    zcow2_mem().ops.clear();
    // 100 KiB keep four tables, the last of them in part.
    ASSERT_EQ(shrink(blk, 100 << 10), "");
    ASSERT_EQ(blk_flush(blk), 0);
    std::vector<std::string> log = zcow2_mem().log();
    std::string tail_zero = "zero img " + std::to_string(l1 + 32) + "+32";
    auto at = std::find(log.begin(), log.end(), tail_zero);
    ASSERT_NE(at, log.end()) << testing::PrintToString(log);
    ASSERT_NE(at + 1, log.end());
    EXPECT_EQ(at[1], "flush img");
    // Nothing touched a freed table before the entries were gone.
    for (auto it = log.begin(); it != at; it++) {
        for (int i = 4; i < 8; i++) {
            EXPECT_EQ(it->find("write img " + std::to_string(l2[i]) + "+"), std::string::npos)
                << *it;
        }
    }
    const std::vector<uint8_t> &out = file("img");
    BDRVZcow2State *s = state(blk_bs(blk));
    for (int i = 0; i < 8; i++) {
        uint64_t e = zcow2_get_be64(out, l1 + 8 * i) & 0x00fffffffffffe00;
        EXPECT_EQ(e, i < 4 ? l2[i] : 0) << i;
        EXPECT_EQ(s->l1_table[i] & 0x00fffffffffffe00, i < 4 ? l2[i] : 0) << i;
    }
    std::vector<uint8_t> got(100 << 10);
    ASSERT_EQ(blk_pread(blk, 0, (int64_t)got.size(), got.data(), (BdrvRequestFlags)0), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    blk_unref(blk);

    // The tool finds every count right: the dropped tables count 0 again.
    char tmpl[] = "/tmp/zcow2-shrink-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    zcow2_test::write_file(dir + "/img", file("img"));
    const std::string tool = std::string(ZUVO_SOURCE_DIR) + "/tests/functional/zcow2img.py";
    EXPECT_EQ(system(("python3 " + tool + " recount " + dir + "/img").c_str()), 0);
    system(("rm -rf '" + dir + "'").c_str());

    // A failed zero write refuses the resize and still forgets the entries.
    blk = written();
    zcow2_mem().failures = {{"zero", "img", 1, EIO}};
    EXPECT_EQ(shrink(blk, 100 << 10), "Failed to reduce the number of L2 tables: Input/output error");
    s = state(blk_bs(blk));
    for (int i = 4; i < 8; i++) {
        EXPECT_EQ(s->l1_table[i], 0u) << i;
    }
    blk_unref(blk);
}

// ---- The metadata overlap check ----

TEST_F(Zcow2Cluster, OverlapKindsRangesAndOrder)
{
    Zcow2ImageSpec spec;
    Zcow2Layout layout;
    const int64_t cs = 65536;
    file("img") = zcow2_build_image(spec, &layout);
    // Room for a snapshot's L1 table at cluster 20.
    file("img").resize(std::max<size_t>(file("img").size(), 30 * cs));
    BlockDriverState *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    BDRVZcow2State *s = state(bs);
    // An active L2 table in the cluster after the L1 table.
    const uint64_t l2 = layout.l1_table_offset + cs;
    s->l1_table[0] = l2 | (1ULL << 63);
    s->overlap_check = ZCOW2_OL_ALL;
    s->bitmap_directory_offset = 40 * cs;
    s->bitmap_directory_size = 100;

    struct Case {
        const char *what;
        int ign;
        int64_t offset, size;
        int ret;
    } cases[] = {
        {"1 byte anywhere in cluster 0", 0, cs - 1, 1, ZCOW2_OL_MAIN_HEADER},
        {"the header compares only the start", 0, cs, 100 * cs, ZCOW2_OL_ACTIVE_L1},
        {"a long write from cluster 1", 0, (int64_t)layout.refcount_table_offset, 1,
         ZCOW2_OL_REFCOUNT_TABLE},
        {"1 byte inside an L2 cluster", 0, (int64_t)l2 + 1000, 1, ZCOW2_OL_ACTIVE_L2},
        {"active L1 before active L2", 0, (int64_t)layout.l1_table_offset, 2 * cs,
         ZCOW2_OL_ACTIVE_L1},
        {"ignoring the active L1 kind", ZCOW2_OL_ACTIVE_L1, (int64_t)layout.l1_table_offset, 8,
         0},
        {"refcount block", 0, (int64_t)layout.refcount_block_offset + 10, 10,
         ZCOW2_OL_REFCOUNT_BLOCK},
        {"bitmap directory unguarded with autoclear bit 0 clear", 0, 40 * cs, 1, 0},
        {"free space", 0, 30 * cs, cs, 0},
        {"empty", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(locked(bs, [&] { return zcow2_check_metadata_overlap(bs, c.ign, c.offset, c.size); }),
                  c.ret)
            << c.what;
    }
    s->autoclear_features |= ZCOW2_AUTOCLEAR_BITMAPS;
    EXPECT_EQ(locked(bs, [&] { return zcow2_check_metadata_overlap(bs, 0, 40 * cs + 99, 1); }),
              ZCOW2_OL_BITMAP_DIRECTORY);
    s->autoclear_features &= ~ZCOW2_AUTOCLEAR_BITMAPS;

    // A range from an unchecked field whose end passes 2^64 covers
    // everything after its start instead of wrapping to a small end.
    s->autoclear_features |= ZCOW2_AUTOCLEAR_BITMAPS;
    s->bitmap_directory_size = UINT64_MAX - 1000;
    EXPECT_EQ(locked(bs, [&] { return zcow2_check_metadata_overlap(bs, 0, 90 * cs, 1); }),
              ZCOW2_OL_BITMAP_DIRECTORY);
    EXPECT_EQ(locked(bs, [&] { return zcow2_check_metadata_overlap(bs, 0, 30 * cs, 1); }), 0);
    s->autoclear_features &= ~ZCOW2_AUTOCLEAR_BITMAPS;

    // Snapshot tables: the inactive L1 kind from memory; the inactive L2
    // kind validates and reads each snapshot's table on every call.
    zcow2_put_be64(file("img"), 20 * cs, (25 * cs) | (1ULL << 63));
    ZCowSnapshot snap = {};
    snap.l1_table_offset = 20 * (uint64_t)cs;
    snap.l1_size = 16;
    s->snapshots = &snap;
    s->nb_snapshots = 1;
    EXPECT_EQ(locked(bs, [&] { return zcow2_check_metadata_overlap(bs, 0, 20 * cs + 8, 1); }),
              ZCOW2_OL_INACTIVE_L1);
    EXPECT_EQ(locked(bs, [&] { return zcow2_check_metadata_overlap(bs, 0, 25 * cs + 8, 1); }),
              ZCOW2_OL_INACTIVE_L2);
    // A table over 32 MiB: every check with the inactive-L2 kind fails.
    snap.l1_size = 0x40000000;
    const int64_t past = 20 * cs + (8LL << 30) + cs;
    EXPECT_EQ(locked(bs, [&] { return zcow2_check_metadata_overlap(bs, 0, past, 1); }), -EFBIG);
    EXPECT_EQ(locked(bs,
                     [&] {
                         return zcow2_check_metadata_overlap(bs, ZCOW2_OL_INACTIVE_L2, past, 1);
                     }),
              0);
    // A snapshot L1 range from just below 2^63 whose end passes 2^63 (a
    // signed sum would overflow) still overlaps what lies inside it.
    snap = {};
    snap.l1_table_offset = (UINT64_C(1) << 63) - (uint64_t)cs;
    snap.l1_size = 0x40000000;
    EXPECT_EQ(locked(bs,
                     [&] {
                         return zcow2_check_metadata_overlap(bs, ZCOW2_OL_INACTIVE_L2,
                                                             INT64_MAX - cs / 2, 1);
                     }),
              ZCOW2_OL_INACTIVE_L1);
    s->snapshots = nullptr;
    s->nb_snapshots = 0;

    // The guard reports the first kind and refuses; guest data of an image
    // with an external data file is never checked.
    zcow2_events().clear();
    EXPECT_EQ(locked(bs, [&] { return zcow2_pre_write_overlap_check(bs, 0, (int64_t)l2, 512, true); }),
              -EIO);
    ASSERT_EQ(zcow2_events().size(), 1u);
    EXPECT_EQ(zcow2_events()[0].msg, "Preventing invalid write on metadata (overlaps with active "
                                     "L2 table)");
    EXPECT_EQ(zcow2_events()[0].offset, (int64_t)l2);
    EXPECT_EQ(zcow2_events()[0].size, 512);
    // The fatal report stopped the node; close it as the driver's.
    EXPECT_EQ(bs->drv, nullptr);
    bs->drv = &bdrv_zcow2;
    bdrv_unref(bs);
}

TEST_F(Zcow2Cluster, DataFileWritesAreUnchecked)
{
    file("data.img") = std::vector<uint8_t>(4096, 0);
    Zcow2ImageSpec spec;
    spec.incompatible = 1 << 2;
    spec.data_file = "data.img";
    file("img") = zcow2_build_image(spec);
    BlockDriverState *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(locked(bs, [&] { return zcow2_pre_write_overlap_check(bs, 0, 0, 512, true); }), 0);
    EXPECT_EQ(locked(bs, [&] { return zcow2_check_metadata_overlap(bs, 0, 0, 512); }),
              ZCOW2_OL_MAIN_HEADER);
    bdrv_unref(bs);
}

// ---- The snapshot reference walk ----

class Zcow2SnapshotWalk : public Zcow2Cluster
{
  protected:
    void SetUp() override
    {
        Zcow2Cluster::SetUp();
        char tmpl[] = "/tmp/zcow2-walk-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        system(("rm -rf '" + dir + "'").c_str());
        Zcow2Cluster::TearDown();
    }
    // Four clusters: compressible, random, zero, random; packed with zlib.
    std::vector<uint8_t> pack_image()
    {
        const size_t cs = 65536;
        std::vector<uint8_t> raw(4 * cs);
        std::fill_n(raw.begin(), cs, 0x33);
        std::mt19937 rng(11);
        for (size_t i = cs; i < 2 * cs; i++) {
            raw[i] = (uint8_t)rng();
        }
        for (size_t i = 3 * cs; i < 4 * cs; i++) {
            raw[i] = (uint8_t)rng();
        }
        std::ofstream(dir + "/raw", std::ios::binary)
            .write(reinterpret_cast<const char *>(raw.data()), (std::streamsize)raw.size());
        const std::string tool = std::string(ZUVO_SOURCE_DIR) + "/tests/functional/zcow2img.py";
        EXPECT_EQ(system(("python3 " + tool + " pack --compress zlib " + dir + "/raw " + dir +
                          "/img")
                             .c_str()),
                  0);
        std::ifstream in(dir + "/img", std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
    }
    std::string dir;
};

TEST_F(Zcow2SnapshotWalk, AddendZeroRepairsCopiedFlags)
{
    const uint64_t C = 1ULL << 63, cs = 65536;
    std::vector<uint8_t> img = pack_image();
    uint64_t l1 = zcow2_get_be64(img, ZF_L1_OFFSET);
    uint64_t l2 = zcow2_get_be64(img, l1) & 0x00fffffffffffe00;
    uint64_t e0 = zcow2_get_be64(img, l2), e1 = zcow2_get_be64(img, l2 + 8),
             e3 = zcow2_get_be64(img, l2 + 24);
    ASSERT_TRUE(e0 & (1ULL << 62)) << "cluster 0 compresses";
    ASSERT_TRUE(e1 & C);
    // Lose the flags of the L1 entry and of cluster 1, give the compressed
    // entry a stray one.
    zcow2_put_be64(img, l1, l2);
    zcow2_put_be64(img, l2, e0 | C);
    zcow2_put_be64(img, l2 + 8, e1 & ~C);
    file("img") = img;
    BlockDriverState *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    BDRVZcow2State *s = state(bs);
    EXPECT_EQ(locked(bs,
                     [&] {
                         return zcow2_update_snapshot_refcount(bs, (int64_t)s->l1_table_offset,
                                                               s->l1_size, 0);
                     }),
              0);
    EXPECT_EQ(s->l1_table[0], l2 | C);
    bdrv_unref(bs);
    const std::vector<uint8_t> &out = file("img");
    EXPECT_EQ(zcow2_get_be64(out, l1), l2 | C);
    EXPECT_EQ(zcow2_get_be64(out, l2), e0);
    EXPECT_EQ(zcow2_get_be64(out, l2 + 8), e1);
    EXPECT_EQ(zcow2_get_be64(out, l2 + 24), e3);
    // No count changed.
    std::ofstream(dir + "/out", std::ios::binary)
        .write(reinterpret_cast<const char *>(out.data()), (std::streamsize)out.size());
    const std::string tool = std::string(ZUVO_SOURCE_DIR) + "/tests/functional/zcow2img.py";
    EXPECT_EQ(system(("python3 " + tool + " recount " + dir + "/out").c_str()), 0);
    (void)cs;
}

TEST_F(Zcow2SnapshotWalk, AddendMinusOneFreesUnsharedClustersInOneDiscardBatch)
{
    const uint64_t cs = 65536;
    std::vector<uint8_t> img = pack_image();
    uint64_t l1 = zcow2_get_be64(img, ZF_L1_OFFSET);
    uint64_t l1_size = zcow2_get_be32(img, ZF_L1_SIZE);
    // A snapshot table: a copy of the active one in a cluster of its own,
    // after which the active table forgets everything.
    uint64_t snap_l1 = img.size();
    img.resize(img.size() + cs);
    std::copy_n(img.begin() + l1, 8 * l1_size, img.begin() + snap_l1);
    std::fill_n(img.begin() + l1, 8 * l1_size, 0);
    file("img") = img;
    BlockDriverState *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    zcow2_mem().ops.clear();
    EXPECT_EQ(locked(bs,
                     [&] {
                         return zcow2_update_snapshot_refcount(bs, (int64_t)snap_l1,
                                                               (int)l1_size, -1);
                     }),
              0);
    std::vector<std::string> log;
    for (const Zcow2MemOp &op : zcow2_mem().ops) {
        log.push_back(op.kind);
    }
    // The discards come last, together; the snapshot's table is not
    // rewritten.
    auto first = std::find(log.begin(), log.end(), "discard");
    ASSERT_NE(first, log.end());
    EXPECT_TRUE(std::all_of(first, log.end(), [](const std::string &k) { return k == "discard"; }))
        << testing::PrintToString(log);
    for (const Zcow2MemOp &op : zcow2_mem().ops) {
        if (op.kind == "write") {
            EXPECT_FALSE(op.offset <= snap_l1 && snap_l1 < op.offset + op.bytes) << op.offset;
        }
    }
    // Every data cluster and the L2 table count 0 now.
    BDRVZcow2State *s = state(bs);
    uint64_t l2 = zcow2_get_be64(img, snap_l1) & 0x00fffffffffffe00;
    uint64_t rc = 1;
    EXPECT_EQ(locked(bs, [&] { return zcow2_get_refcount(bs, (int64_t)(l2 / cs), &rc); }), 0);
    EXPECT_EQ(rc, 0u);
    uint64_t host1 = zcow2_get_be64(img, l2 + 8) & 0x00fffffffffffe00;
    EXPECT_EQ(locked(bs, [&] { return zcow2_get_refcount(bs, (int64_t)(host1 / cs), &rc); }), 0);
    EXPECT_EQ(rc, 0u);
    EXPECT_FALSE(s->cache_discards);
    bdrv_unref(bs);
}

// ---- Worker admission ----

TEST_F(Zcow2Cluster, AFifthJobWaitsForAFreeSlot)
{
    file("img") = zcow2_build_image(Zcow2ImageSpec{});
    BlockDriverState *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    BDRVZcow2State *s = state(bs);
    const size_t cs = 65536;
    struct Job {
        BlockDriverState *bs;
        std::vector<uint8_t> src, dst;
        ssize_t ret = 1;
        bool done = false;
    };
    std::vector<Job> jobs(5);
    int max_threads = 0;
    bool fifth_waited = false;
    for (Job &j : jobs) {
        j.bs = bs;
        j.src.assign(cs, 0);
        j.dst.assign(cs, 0);
    }
    for (Job &j : jobs) {
        Coroutine *co = zuvo_coroutine_create(
            [](void *opaque) {
                Job *j = static_cast<Job *>(opaque);
                j->ret = zcow2_co_compress(j->bs, j->dst.data(), j->dst.size() - 1,
                                           j->src.data(), j->src.size());
                j->done = true;
                aio_wait_kick();
            },
            &j);
        zuvo_coroutine_enter(co);
        max_threads = std::max(max_threads, s->nb_threads);
    }
    // Four are in the pool; the fifth sits in the image's queue.
    EXPECT_EQ(max_threads, 4);
    fifth_waited = !zuvo_co_queue_empty(&s->thread_task_queue);
    EXPECT_TRUE(fifth_waited);
    AIO_WAIT_WHILE(zuvo_get_aio_context(), !jobs[4].done);
    for (Job &j : jobs) {
        AIO_WAIT_WHILE(zuvo_get_aio_context(), !j.done);
        EXPECT_GT(j.ret, 0);
    }
    EXPECT_EQ(s->nb_threads, 0);
    bdrv_unref(bs);
}

} // namespace
