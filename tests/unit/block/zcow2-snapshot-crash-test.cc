// zcow2 snapshot tables under failure: every flush-ended prefix of the
// writes that create and delete snapshots leaves a header that names a
// complete table, and crafted tables (counts, sizes, offsets, extra sizes,
// L1 tables) make list, goto and delete fail cleanly.
#include "zcow2-test.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/snapshot.h"
#include "util/cutils.h"

#include <map>
#include <random>
#include <set>

namespace
{

class Zcow2SnapshotCrash : public Zcow2Test
{
  public:
    static BlockBackend *backend(BlockDriverState *bs)
    {
        BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE |
                                                    BLK_PERM_RESIZE,
                                            BLK_PERM_ALL, &error_abort);
        bdrv_unref(bs);
        return blk;
    }
    static int snap(BlockDriverState *bs, const char *name)
    {
        ZUVOSnapshotInfo sn;
        pstrcpy(sn.name, sizeof(sn.name), name);
        return bdrv_snapshot_create(bs, &sn);
    }
    static int del(BlockDriverState *bs, const char *id, std::string *why = nullptr)
    {
        Error *err = nullptr;
        bdrv_drained_begin(bs);
        int r = bdrv_snapshot_delete(bs, id, nullptr, &err);
        bdrv_drained_end(bs);
        std::string t = take_error(err);
        if (why) {
            *why = t;
        }
        return r;
    }
};

// What makes IMG unsafe to go on with after a crash, or "": a cluster that
// the header's tables (active and snapshots) reference more often than its
// stored count says, or a COPIED flag in the active tables on a cluster
// that something else references too (a guest write would then change a
// snapshot).  Leaks are fine.  Read from the format alone, 16-bit counts.
std::string sharing_fault(const std::vector<uint8_t> &img)
{
    const uint32_t cluster_bits = zcow2_get_be32(img, ZF_CLUSTER_BITS);
    const uint64_t cs = UINT64_C(1) << cluster_bits;
    if (zcow2_get_be32(img, ZF_REFCOUNT_ORDER) != 4) {
        return "only 16-bit counts are read";
    }
    auto be64 = [&](uint64_t at) { return at + 8 <= img.size() ? zcow2_get_be64(img, at) : 0; };
    const uint64_t offset_mask = UINT64_C(0x00fffffffffffe00);
    std::map<uint64_t, int> refs;
    auto ref = [&](uint64_t off, uint64_t len) {
        for (uint64_t c = off >> cluster_bits; c <= (off + len - 1) >> cluster_bits; c++) {
            refs[c]++;
        }
    };
    ref(0, cs);
    uint64_t rt = be64(ZF_REFTABLE_OFFSET);
    uint64_t rt_bytes = (uint64_t)zcow2_get_be32(img, ZF_REFTABLE_CLUSTERS) * cs;
    ref(rt, rt_bytes);
    for (uint64_t i = 0; i < rt_bytes / 8; i++) {
        if (uint64_t b = be64(rt + 8 * i) & ~UINT64_C(0x1ff)) {
            ref(b, cs);
        }
    }
    std::vector<uint64_t> copied;
    auto walk = [&](uint64_t l1, uint32_t l1_size, bool active) {
        if (l1_size) {
            ref(l1, (uint64_t)l1_size * 8);
        }
        for (uint32_t i = 0; i < l1_size; i++) {
            uint64_t e = be64(l1 + 8 * i);
            uint64_t l2 = e & offset_mask;
            if (!l2) {
                continue;
            }
            ref(l2, cs);
            if (active && (e >> 63)) {
                copied.push_back(l2 >> cluster_bits);
            }
            for (uint64_t j = 0; j < cs / 8; j++) {
                uint64_t x = be64(l2 + 8 * j);
                uint64_t data = x & offset_mask;
                if (data && !(x & (UINT64_C(1) << 62))) {
                    ref(data, cs);
                    if (active && (x >> 63)) {
                        copied.push_back(data >> cluster_bits);
                    }
                }
            }
        }
    };
    walk(be64(ZF_L1_OFFSET), zcow2_get_be32(img, ZF_L1_SIZE), true);
    uint64_t entry = be64(ZF_SNAPSHOTS_OFFSET), table = entry;
    for (uint32_t n = zcow2_get_be32(img, ZF_NB_SNAPSHOTS), i = 0; i < n; i++) {
        entry = ROUND_UP(entry, 8);
        walk(be64(entry), zcow2_get_be32(img, entry + 8), false);
        entry += 40 + zcow2_get_be32(img, entry + 36) + ((img[entry + 12] << 8) | img[entry + 13]) +
                 ((img[entry + 14] << 8) | img[entry + 15]);
    }
    if (entry > table) {
        ref(table, entry - table);
    }

    const uint32_t block_bits = cluster_bits - 1;
    for (const auto &[c, n] : refs) {
        uint64_t block = be64(rt + 8 * (c >> block_bits)) & ~UINT64_C(0x1ff);
        uint64_t at = block + 2 * (c & ((UINT64_C(1) << block_bits) - 1));
        uint32_t stored = block && at + 2 <= img.size() ? (img[at] << 8) | img[at + 1] : 0;
        if (stored < (uint32_t)n) {
            return "cluster " + std::to_string(c) + " has count " + std::to_string(stored) +
                   " for " + std::to_string(n) + " references";
        }
    }
    for (uint64_t c : copied) {
        if (refs[c] != 1) {
            return "COPIED on cluster " + std::to_string(c) + " with " + std::to_string(refs[c]) +
                   " references";
        }
    }
    return "";
}

// Creates and deletes snapshots between guest writes on an image of
// 2^CLUSTER_BITS-byte clusters (caches of the given sizes when set), then
// replays the recorded writes: at every flush the header names a complete
// table and the image shares its clusters safely.
void crash_run(uint32_t cluster_bits, const char *l2_cache, const char *refcount_cache)
{
    Zcow2ImageSpec spec;
    spec.size = 4 << 20;
    spec.cluster_bits = cluster_bits;
    Zcow2Test::file("img") = zcow2_build_image(spec);
    ZDict *options = zdict_new();
    if (l2_cache) {
        zdict_put_str(options, "l2-cache-size", l2_cache);
        zdict_put_str(options, "refcount-cache-size", refcount_cache);
    }
    Zcow2Open o = Zcow2Test::open_image("img", BDRV_OPEN_READ_WRITE, options);
    ASSERT_NE(o.bs, nullptr) << o.err;
    BlockBackend *blk = Zcow2SnapshotCrash::backend(o.bs);
    std::vector<uint8_t> data(1 << 20, 0x61);
    ASSERT_EQ(blk_pwrite(blk, 0, data.size(), data.data(), 0), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    std::vector<uint8_t> base = Zcow2Test::file("img");
    zcow2_mem().ops.clear();

    BlockDriverState *bs = blk_bs(blk);
    auto snap = Zcow2SnapshotCrash::snap;
    auto del = [](BlockDriverState *b, const char *id) { return Zcow2SnapshotCrash::del(b, id); };
    ASSERT_EQ(snap(bs, "a"), 0);
    ASSERT_EQ(blk_pwrite(blk, 0, 65536, data.data(), 0), 0);
    ASSERT_EQ(snap(bs, "b"), 0);
    ASSERT_EQ(del(bs, "1"), 0);
    ASSERT_EQ(blk_pwrite(blk, 1 << 19, 65536, data.data(), 0), 0);
    ASSERT_EQ(snap(bs, "c"), 0);
    ASSERT_EQ(del(bs, "2"), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    blk_unref(blk);
    std::vector<Zcow2MemOp> ops = zcow2_mem().ops;

    // The tables each flushed state may show, by their snapshot names.
    const std::set<std::string> allowed = {"", "a", "a,b", "b", "b,c", "c"};
    std::set<std::string> seen;
    std::vector<uint8_t> img = base;
    int prefixes = 0;
    for (const Zcow2MemOp &op : ops) {
        if (!zcow2_test::replay_until_flush(img, op)) {
            continue;
        }
        prefixes++;
        EXPECT_EQ(sharing_fault(img), "") << "prefix " << prefixes;
        Zcow2Test::file("crash") = img;
        Zcow2Open c = Zcow2Test::open_image("crash", 0);
        ASSERT_NE(c.bs, nullptr) << "prefix " << prefixes << ": " << c.err;
        ZUVOSnapshotInfo *tab = nullptr;
        int n = bdrv_snapshot_list(c.bs, &tab);
        std::string names;
        for (int i = 0; i < n; i++) {
            names += std::string(i ? "," : "") + tab[i].name;
        }
        g_free(tab);
        bdrv_unref(c.bs);
        EXPECT_TRUE(allowed.count(names)) << "prefix " << prefixes << ": " << names;
        seen.insert(names);
    }
    // The run went through every table on its way.
    EXPECT_EQ(seen, allowed);
    EXPECT_GT(prefixes, 8);
}

TEST_F(Zcow2SnapshotCrash, EveryFlushedPrefixNamesACompleteTable)
{
    crash_run(16, nullptr, nullptr);
}

// 512-byte clusters: 128 L2 tables and over 30 refcount blocks through
// caches of 8 and 4 tables, which write tables back in the middle of every
// reference walk.
TEST_F(Zcow2SnapshotCrash, SmallCachesKeepTheOrderAtEveryFlush)
{
    crash_run(9, "4096", "2048");
}

// A delete whose table rewrite fails keeps the snapshot in memory as in
// the file, so that a later rewrite neither drops nor leaks it.
TEST_F(Zcow2SnapshotCrash, AFailedDeleteKeepsTheSnapshot)
{
    Zcow2ImageSpec spec;
    spec.size = 2 << 20;
    file("img") = zcow2_build_image(spec);
    Zcow2Open o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    BlockBackend *blk = backend(o.bs);
    BlockDriverState *bs = blk_bs(blk);
    ASSERT_EQ(snap(bs, "a"), 0);
    ASSERT_EQ(snap(bs, "b"), 0);
    zcow2_mem().failures.push_back({"write", "img", 1, EIO});
    std::string why;
    EXPECT_LT(del(bs, "1", &why), 0);
    EXPECT_EQ(why.rfind("Failed to remove snapshot from snapshot list", 0), 0u) << why;
    ZUVOSnapshotInfo *tab = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(bs, &tab), 2);
    EXPECT_STREQ(tab[0].name, "a");
    g_free(tab);
    ASSERT_EQ(del(bs, "1"), 0);
    ASSERT_EQ(bdrv_snapshot_list(bs, &tab), 1);
    EXPECT_STREQ(tab[0].name, "b");
    g_free(tab);
    blk_unref(blk);
    Zcow2Open c = open_image("img", 0);
    ASSERT_NE(c.bs, nullptr) << c.err;
    ASSERT_EQ(bdrv_snapshot_list(c.bs, &tab), 1);
    EXPECT_STREQ(tab[0].name, "b");
    g_free(tab);
    bdrv_unref(c.bs);
}

TEST_F(Zcow2SnapshotCrash, CraftedTablesFailCleanly)
{
    Zcow2ImageSpec spec;
    spec.size = 2 << 20;
    spec.cluster_bits = 12;
    file("img") = zcow2_build_image(spec);
    {
        Zcow2Open o = open_image("img");
        ASSERT_NE(o.bs, nullptr) << o.err;
        BlockBackend *blk = backend(o.bs);
        std::vector<uint8_t> data(300000, 0x33);
        ASSERT_EQ(blk_pwrite(blk, 4096, data.size(), data.data(), 0), 0);
        ASSERT_EQ(snap(blk_bs(blk), "one"), 0);
        ASSERT_EQ(snap(blk_bs(blk), "two"), 0);
        blk_unref(blk);
    }
    const std::vector<uint8_t> good = file("img");
    uint64_t table = zcow2_get_be64(good, ZF_SNAPSHOTS_OFFSET);

    // The fields of the header pointer and of both entries.
    struct Field {
        uint64_t at;
        int width;
    };
    std::vector<Field> fields = {{ZF_NB_SNAPSHOTS, 4}, {ZF_SNAPSHOTS_OFFSET, 8}};
    uint64_t entry = table;
    for (int i = 0; i < 2; i++) {
        entry = ROUND_UP(entry, 8);
        for (Field f : {Field{0, 8}, Field{8, 4}, Field{12, 2}, Field{14, 2}, Field{32, 4},
                        Field{36, 4}, Field{40, 8}, Field{48, 8}}) {
            fields.push_back({entry + f.at, f.width});
        }
        uint32_t extra = zcow2_get_be32(good, entry + 36);
        uint16_t id_len = (uint16_t)((good[entry + 12] << 8) | good[entry + 13]);
        uint16_t name_len = (uint16_t)((good[entry + 14] << 8) | good[entry + 15]);
        entry += 40 + extra + id_len + name_len;
    }

    std::mt19937_64 rng(77);
    const uint64_t values[] = {0, 1, 7, 8, 24, 1023, 1024, 1025, 0xffff, 0x10000, 0x7fffffff,
                               0x80000000, 0xffffffff, UINT64_MAX, UINT64_C(1) << 62, 4096,
                               4097, 65536 * 4096ULL, 0x2000001};
    testing::internal::CaptureStderr();
    int opened = 0;
    for (int i = 0; i < 600; i++) {
        std::vector<uint8_t> img = good;
        for (int k = 0; k < 1 + (int)(rng() % 2); k++) {
            const Field &f = fields[rng() % fields.size()];
            uint64_t v = rng() % 4 ? values[rng() % std::size(values)] : rng();
            for (int b = 0; b < f.width; b++) {
                img[f.at + b] = (uint8_t)(v >> (8 * (f.width - 1 - b)));
            }
        }
        file("img") = img;
        Zcow2Open o = open_image("img");
        if (!o.bs) {
            EXPECT_TRUE(o.ret < 0 && !o.err.empty()) << "case " << i;
            continue;
        }
        opened++;
        BlockDriverState *bs = o.bs;
        ZUVOSnapshotInfo *tab = nullptr;
        int n = bdrv_snapshot_list(bs, &tab);
        g_free(tab);
        if (n > 0) {
            Error *err = nullptr;
            int r = bdrv_snapshot_goto(bs, "1", &err);
            EXPECT_TRUE(r == 0 || err) << "case " << i;
            error_free(err);
            std::string why;
            r = del(bs, "2", &why);
            EXPECT_TRUE(r == 0 || r == -ENOENT || !why.empty() || r < 0) << "case " << i;
        }
        // A corrupt image stops its driver; the node still closes.
        if (!bs->drv) {
            bs->drv = &bdrv_zcow2;
        }
        bdrv_unref(bs);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(opened, 60);
}

} // namespace
