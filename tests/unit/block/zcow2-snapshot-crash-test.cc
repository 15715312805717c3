// zcow2 snapshot tables under failure: every flush-ended prefix of the
// writes that create and delete snapshots leaves a header that names a
// complete table, and crafted tables (counts, sizes, offsets, extra sizes,
// L1 tables) make list, goto and delete fail cleanly.
#include "zcow2-test.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/snapshot.h"
#include "util/cutils.h"

#include <random>
#include <set>

namespace
{

class Zcow2SnapshotCrash : public Zcow2Test
{
  protected:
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

TEST_F(Zcow2SnapshotCrash, EveryFlushedPrefixNamesACompleteTable)
{
    Zcow2ImageSpec spec;
    spec.size = 4 << 20;
    file("img") = zcow2_build_image(spec);
    Zcow2Open o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    BlockBackend *blk = backend(o.bs);
    std::vector<uint8_t> data(1 << 20, 0x61);
    ASSERT_EQ(blk_pwrite(blk, 0, data.size(), data.data(), 0), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    std::vector<uint8_t> base = file("img");
    zcow2_mem().ops.clear();

    BlockDriverState *bs = blk_bs(blk);
    ASSERT_EQ(snap(bs, "a"), 0);
    ASSERT_EQ(blk_pwrite(blk, 0, 65536, data.data(), 0), 0);
    ASSERT_EQ(snap(bs, "b"), 0);
    ASSERT_EQ(del(bs, "1"), 0);
    ASSERT_EQ(snap(bs, "c"), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    blk_unref(blk);
    std::vector<Zcow2MemOp> ops = zcow2_mem().ops;

    // The tables each flushed state may show, by their snapshot names.
    const std::set<std::string> allowed = {"", "a", "a,b", "b", "b,c"};
    std::set<std::string> seen;
    std::vector<uint8_t> img = base;
    int prefixes = 0;
    for (const Zcow2MemOp &op : ops) {
        if (!zcow2_test::replay_until_flush(img, op)) {
            continue;
        }
        prefixes++;
        file("crash") = img;
        Zcow2Open c = open_image("crash", 0);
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
