// The zcow2 driver's reference counts: the seven entry widths, count
// updates and their limits, the placing of refcount blocks and the growing
// of the refcount table, cluster and byte allocation, freeing with the
// discard queue, and the write order a crash must not see broken.
#include "zcow2-test.h"
#include "block/zcow2-cache.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

class Zcow2Refcount : public Zcow2Test
{
  public:
    // Opens a fresh image of SPEC read-write; PASS_OTHER turns on discards
    // of freed metadata.
    BlockDriverState *open_fresh(const Zcow2ImageSpec &spec, bool pass_other = false)
    {
        file("img") = zcow2_build_image(spec, &layout);
        ZDict *extra = zdict_new();
        if (pass_other) {
            zdict_put_str(extra, "pass-discard-other", "on");
        }
        Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE, extra);
        EXPECT_NE(o.bs, nullptr) << o.err;
        bs = o.bs;
        return o.bs;
    }
    void TearDown() override
    {
        if (bs) {
            // A fatal corruption report detaches the driver; close it all
            // the same so that its state is freed.
            if (!bs->drv) {
                bs->drv = &bdrv_zcow2;
            }
            bdrv_unref(bs);
        }
        Zcow2Test::TearDown();
    }
    BDRVZcow2State *s() { return state(bs); }
    uint64_t count(int64_t cluster)
    {
        uint64_t r = ~0ULL;
        int ret = 0;
        run_co([&] { ret = zcow2_get_refcount(bs, cluster, &r); });
        EXPECT_EQ(ret, 0);
        return r;
    }
    int64_t co64(const std::function<int64_t()> &fn)
    {
        int64_t r = 0;
        run_co([&] { r = fn(); });
        return r;
    }
    // Writes the caches out and flushes the file.
    void flush()
    {
        EXPECT_EQ(co64([&] { return zcow2_flush_caches(bs); }), 0);
    }
    static size_t index_of(const std::vector<std::string> &log, const std::string &e)
    {
        for (size_t i = 0; i < log.size(); i++) {
            if (log[i] == e) {
                return i;
            }
        }
        ADD_FAILURE() << "no " << e;
        return SIZE_MAX;
    }

    BlockDriverState *bs = nullptr;
    Zcow2Layout layout;
};

TEST_F(Zcow2Refcount, EveryWidthStoresOnlyItsOwnBitsAndHasItsLargestCount)
{
    for (uint32_t order = 0; order <= 6; order++) {
        SCOPED_TRACE("order " + std::to_string(order));
        Zcow2ImageSpec spec;
        spec.cluster_bits = 9;
        spec.refcount_order = order;
        ASSERT_NE(open_fresh(spec), nullptr);
        const uint64_t max = order == 6 ? ~0ULL : (1ULL << (1u << order)) - 1;
        EXPECT_EQ(s()->refcount_max, max);
        EXPECT_EQ(s()->refcount_block_size, 512 * 8 >> order);

        uint64_t last = (uint64_t)s()->refcount_block_size - 1;
        std::mt19937_64 rng(order);
        for (uint64_t index : std::vector<uint64_t>{0, 1, 7, 8, last}) {
            for (uint64_t value : std::vector<uint64_t>{max, 1, max >> 1, 0}) {
                std::vector<uint8_t> block(512), want;
                for (auto &b : block) {
                    b = (uint8_t)rng();
                }
                want = block;
                zcow2_put_refcount(want.data(), order, index, value);
                s()->set_refcount(block.data(), index, value);
                EXPECT_EQ(block, want) << "index " << index << " value " << value;
                EXPECT_EQ(s()->get_refcount(block.data(), index), value);
            }
        }
        bdrv_unref(bs);
        bs = nullptr;
    }
}

TEST_F(Zcow2Refcount, StoringATooLargeCountIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (uint32_t order = 0; order <= 5; order++) {
        Zcow2ImageSpec spec;
        spec.cluster_bits = 9;
        spec.refcount_order = order;
        ASSERT_NE(open_fresh(spec), nullptr);
        std::vector<uint8_t> block(512);
        uint64_t too_big = s()->refcount_max + 1;
        Zcow2SetRefcountFunc *set = s()->set_refcount;
        EXPECT_DEATH(set(block.data(), 3, too_big), "") << order;
        bdrv_unref(bs);
        bs = nullptr;
    }
}

TEST_F(Zcow2Refcount, CountsNeverWrapAndAFailedRangeIsUndone)
{
    Zcow2ImageSpec spec;
    spec.refcount_order = 3; // largest count 255
    ASSERT_NE(open_fresh(spec), nullptr);
    int64_t a = co64([&] { return zcow2_alloc_clusters(bs, 3 * 65536); });
    ASSERT_GT(a, 0);
    int64_t c = a >> 16;
    EXPECT_EQ(co64([&] {
                  return zcow2_update_cluster_refcount(bs, c + 2, 254, false, ZCOW2_DISCARD_NEVER);
              }),
              0);
    EXPECT_EQ(count(c + 2), 255u);
    // 255 + 1 does not fit.
    EXPECT_EQ(co64([&] {
                  return zcow2_update_cluster_refcount(bs, c + 2, 1, false, ZCOW2_DISCARD_NEVER);
              }),
              -EINVAL);
    EXPECT_EQ(count(c + 2), 255u);
    // Nor does a wrap-around of the 64-bit sum.
    EXPECT_EQ(co64([&] {
                  return zcow2_update_cluster_refcount(bs, c + 2, ~0ULL, false,
                                                       ZCOW2_DISCARD_NEVER);
              }),
              -EINVAL);
    EXPECT_EQ(count(c + 2), 255u);

    // A free over (1, 0, 255) fails at the middle one and puts the first
    // one back.
    EXPECT_EQ(co64([&] {
                  return zcow2_update_cluster_refcount(bs, c + 1, 1, true, ZCOW2_DISCARD_NEVER);
              }),
              0);
    testing::internal::CaptureStderr();
    run_co([&] { zcow2_free_clusters(bs, a, 3 * 65536, ZCOW2_DISCARD_NEVER); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zcow2_free_clusters failed: Invalid argument\n");
    EXPECT_EQ(count(c), 1u);
    EXPECT_EQ(count(c + 1), 0u);
    EXPECT_EQ(count(c + 2), 255u);
    EXPECT_EQ(co64([&] {
                  return zcow2_update_cluster_refcount(bs, c + 1, 1, true, ZCOW2_DISCARD_NEVER);
              }),
              -EINVAL);
    EXPECT_EQ(
        co64([&] { return zcow2_update_cluster_refcount(bs, -1, 1, false, ZCOW2_DISCARD_NEVER); }),
        -EINVAL);
}

// A run of clusters counts as one call per cluster would: across refcount
// blocks, stopping at the first count that cannot grow and keeping the
// ones before it; the counts read back in runs match one by one, and
// clusters no block counts read as 0.
TEST_F(Zcow2Refcount, RunsOfClustersCountAsOneCallEach)
{
    Zcow2ImageSpec spec;
    spec.cluster_bits = 9; // a block counts 256 clusters
    spec.size = 1 << 20;
    ASSERT_NE(open_fresh(spec), nullptr);
    int64_t a = co64([&] { return zcow2_alloc_clusters(bs, 300 * 512); });
    ASSERT_GT(a, 0);
    const int64_t c = a >> 9, full = 261;
    ASSERT_LT(c, 256);
    ASSERT_GT(c + 300, full + 1);
    EXPECT_EQ(co64([&] {
                  return zcow2_update_cluster_refcount(bs, full, 65534, false,
                                                       ZCOW2_DISCARD_NEVER);
              }),
              0);

    std::vector<uint64_t> counts(300, 7);
    int64_t done = -1;
    EXPECT_EQ(co64([&] {
                  return zcow2_update_cluster_refcount_run(bs, c, 300, 1, false,
                                                           ZCOW2_DISCARD_NEVER, false,
                                                           counts.data(), &done);
              }),
              -EINVAL);
    EXPECT_EQ(done, full - c);
    for (int64_t i = 0; i < 300; i++) {
        uint64_t want = c + i < full ? 2 : c + i == full ? 65535 : 1;
        EXPECT_EQ(count(c + i), want) << "cluster " << c + i;
        if (i < done) {
            EXPECT_EQ(counts[i], 2u) << "cluster " << c + i;
        }
    }

    // Down again, unordered with the L2 tables: the same counts.
    EXPECT_EQ(co64([&] {
                  return zcow2_update_cluster_refcount_run(bs, c, done, 1, true,
                                                           ZCOW2_DISCARD_NEVER, true,
                                                           counts.data(), &done);
              }),
              0);
    EXPECT_EQ(done, full - c);
    EXPECT_EQ(count(c), 1u);
    EXPECT_EQ(count(255), 1u);
    EXPECT_EQ(count(256), 1u);

    std::vector<uint64_t> read(400, 7);
    EXPECT_EQ(co64([&] { return zcow2_get_refcount_run(bs, c, 300, read.data(), &done); }), 0);
    EXPECT_EQ(done, 300);
    for (int64_t i = 0; i < 300; i++) {
        EXPECT_EQ(read[i], count(c + i)) << "cluster " << c + i;
    }
    // Far past what the table covers.
    EXPECT_EQ(co64([&] { return zcow2_get_refcount_run(bs, INT64_C(1) << 40, 400, read.data(),
                                                       &done); }),
              0);
    EXPECT_EQ(done, 400);
    EXPECT_EQ(std::count(read.begin(), read.end(), 0u), 400);
}

// The free-cluster search reads a refcount block once for all the clusters
// it passes in it: against a walk that asks for one count after the other,
// over seeded images with holes and full blocks, it finds the same first
// fit every time.
TEST_F(Zcow2Refcount, TheSearchFindsTheFirstFitAsAClusterByClusterWalk)
{
    for (unsigned seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(seed);
        if (bs) {
            bdrv_unref(bs);
            bs = nullptr;
        }
        Zcow2ImageSpec spec;
        spec.cluster_bits = 9; // a block counts 256 clusters
        spec.size = 4 << 20;
        ASSERT_NE(open_fresh(spec), nullptr);
        std::mt19937 rng(seed);
        std::vector<std::pair<int64_t, int64_t>> live; // offset, clusters
        int compared = 0;
        for (int step = 0; step < 120; step++) {
            int64_t n = 1 + int64_t(rng() % (step % 7 == 0 ? 300 : 12));
            // The walk the search must agree with, from where it starts.
            uint64_t idx = s()->free_cluster_index;
            int64_t run = 0;
            while (run < n) {
                run = count(int64_t(idx++)) == 0 ? run + 1 : 0;
            }
            int64_t expect = int64_t(idx - uint64_t(n)) << 9;
            // Where the range needs a refcount block that does not exist
            // yet, placing it moves the result: only ranges whose blocks
            // exist are compared.
            bool blocks_exist = true;
            for (uint64_t t = uint64_t(expect >> 9) >> s()->refcount_block_bits;
                 t <= (idx - 1) >> s()->refcount_block_bits; t++) {
                blocks_exist &= t < s()->refcount_table_size && s()->refcount_table[t] != 0;
            }
            int64_t got = co64([&] { return zcow2_alloc_clusters(bs, uint64_t(n) << 9); });
            ASSERT_GT(got, 0);
            if (blocks_exist) {
                EXPECT_EQ(got, expect) << "step " << step << ", " << n << " clusters";
                compared++;
            }
            live.push_back({got, n});
            // Holes: free a random earlier range now and then, and send the
            // search back to the start as an open does.
            if (rng() % 3 == 0 && !live.empty()) {
                size_t k = rng() % live.size();
                run_co([&] {
                    zcow2_free_clusters(bs, live[k].first, live[k].second << 9,
                                        ZCOW2_DISCARD_NEVER);
                });
                live.erase(live.begin() + ptrdiff_t(k));
            }
            if (rng() % 5 == 0) {
                s()->free_cluster_index = 0;
            }
        }
        EXPECT_GT(compared, 60);
    }
}

// A crafted refcount table whose first 4096 entries all name one full
// block: the first free cluster lies past 4096 blocks' worth of clusters,
// and one allocation reaches it with one refcount block lookup a block
// (every lookup of a block reports the refblock-load event), not one a
// cluster.
// The refcount table is read and converted in pieces: entries on both sides
// of a piece's end come out in host order, and the last entry naming a
// block is found wherever it lies (entries with only reserved bits name
// none).
TEST_F(Zcow2Refcount, ALargeTableLoadsWholeWithItsLastBlock)
{
    const uint32_t entries = 80000; // three pieces of 32768 (the table holds 81920)
    struct Case {
        uint32_t last_block;
        uint32_t reserved_only; // an entry past it with only bits 0-8 set
    };
    for (Case c : {Case{32767, 32768}, Case{32768, 79999}, Case{70001, 70002}, Case{0, 65540},
                   Case{81919, 81900}, Case{81901, 81900}}) {
        SCOPED_TRACE(c.last_block);
        if (bs) {
            bdrv_unref(bs);
            bs = nullptr;
        }
        Zcow2ImageSpec spec;
        std::vector<uint8_t> img = zcow2_build_image(spec, &layout);
        uint64_t table = ROUND_UP(img.size(), layout.cluster_size);
        uint64_t clusters = DIV_ROUND_UP((uint64_t)entries * 8, layout.cluster_size);
        img.resize(table + clusters * layout.cluster_size, 0);
        zcow2_put_be64(img, table, layout.refcount_block_offset);
        for (uint32_t t = 1; t <= c.last_block; t += 997) {
            zcow2_put_be64(img, table + t * 8ULL, (uint64_t)(t + 7) << 16);
        }
        if (c.last_block) {
            zcow2_put_be64(img, table + c.last_block * 8ULL, 0x123450000ULL);
        }
        zcow2_put_be64(img, table + c.reserved_only * 8ULL, 0x1ff);
        zcow2_put_be64(img, ZF_REFTABLE_OFFSET, table);
        zcow2_put_be32(img, ZF_REFTABLE_CLUSTERS, (uint32_t)clusters);
        file("img") = img;
        Zcow2Open o = open_image("img");
        ASSERT_NE(o.bs, nullptr) << o.err;
        bs = o.bs;
        ASSERT_GE(s()->refcount_table_size, entries);
        EXPECT_EQ(s()->max_refcount_table_index, c.last_block);
        for (uint32_t t = 0; t < s()->refcount_table_size; t++) {
            ASSERT_EQ(s()->refcount_table[t], zcow2_get_be64(img, table + t * 8ULL)) << t;
        }
    }
}

TEST_F(Zcow2Refcount, OneAllocationPastFullBlocksLooksUpEachBlockOnce)
{
    const uint64_t cs = 512; // a block counts 256 clusters
    const uint64_t full_blocks = 4096;
    Zcow2ImageSpec spec;
    spec.cluster_bits = 9;
    spec.size = 4 << 20;
    std::vector<uint8_t> img = zcow2_build_image(spec, &layout);
    img.resize(ROUND_UP(img.size(), cs));
    uint64_t full = img.size();
    uint64_t empty = full + cs;
    uint64_t table = empty + cs;
    uint64_t entries = full_blocks + 1;
    uint64_t table_clusters = DIV_ROUND_UP(entries * 8, cs);
    img.resize(table + table_clusters * cs, 0);
    for (uint64_t i = 0; i < cs / 2; i++) {
        zcow2_put_refcount(img.data() + full, 4, i, 1);
    }
    for (uint64_t t = 0; t < full_blocks; t++) {
        zcow2_put_be64(img, table + t * 8, full);
    }
    zcow2_put_be64(img, table + full_blocks * 8, empty);
    zcow2_put_be64(img, ZF_REFTABLE_OFFSET, table);
    zcow2_put_be32(img, ZF_REFTABLE_CLUSTERS, (uint32_t)table_clusters);
    file("img") = img;
    Zcow2Open o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    bs = o.bs;

    zcow2_mem().events.clear();
    int64_t got = co64([&] { return zcow2_alloc_clusters(bs, cs); });
    EXPECT_EQ(got, (int64_t)(full_blocks * 256 * cs));
    // The search's lookups of blocks 0 to 4096 and the count's update in
    // block 4096.
    int lookups = zcow2_mem().events[BLKDBG_REFBLOCK_LOAD];
    EXPECT_GE(lookups, (int)full_blocks);
    EXPECT_LE(lookups, (int)full_blocks + 2);
    EXPECT_EQ(count(got / (int64_t)cs), 1u);
}

TEST_F(Zcow2Refcount, OneBitCountsRefuseASecondReferenceSoCompressedRangesTakeFreshClusters)
{
    Zcow2ImageSpec spec;
    spec.refcount_order = 0;
    ASSERT_NE(open_fresh(spec), nullptr);
    int64_t a = co64([&] { return zcow2_alloc_clusters(bs, 1); });
    ASSERT_GT(a, 0);
    EXPECT_EQ(co64([&] {
                  return zcow2_update_cluster_refcount(bs, a >> 16, 1, false, ZCOW2_DISCARD_NEVER);
              }),
              -EINVAL);
    int64_t r1 = co64([&] { return zcow2_alloc_bytes(bs, 100); });
    int64_t r2 = co64([&] { return zcow2_alloc_bytes(bs, 100); });
    ASSERT_GT(r1, 0);
    ASSERT_GT(r2, 0);
    EXPECT_EQ(r1 % 65536, 0);
    EXPECT_EQ(r2 % 65536, 0);
    EXPECT_NE(r1 >> 16, r2 >> 16);
    EXPECT_EQ(count(r1 >> 16), 1u);
    EXPECT_EQ(count(r2 >> 16), 1u);
}

TEST_F(Zcow2Refcount, ReservedBitsAloneAreNoBlockAndUnalignedBlocksAreCorruption)
{
    Zcow2ImageSpec spec;
    file("img") = zcow2_build_image(spec, &layout);
    zcow2_put_be64(file("img"), layout.refcount_table_offset + 8, 0x1ff);
    Zcow2Open o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    bs = o.bs;
    EXPECT_EQ(s()->max_refcount_table_index, 0u);
    EXPECT_EQ(count(32768), 0u);
    EXPECT_EQ(count(32768 + 5), 0u);

    // An unaligned block offset stops the node.
    s()->refcount_table[1] = 0x30200;
    uint64_t r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(co64([&] { return zcow2_get_refcount(bs, 32768, &r); }), -EIO);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(zcow2_events().size(), 1u);
    EXPECT_EQ(zcow2_events()[0].msg, "Refblock offset 0x30200 unaligned (reftable index: 0x1)");
    EXPECT_TRUE(zcow2_events()[0].fatal);
}

TEST_F(Zcow2Refcount, ANewBlockInsideItsOwnRangeCountsItself)
{
    // 512-byte clusters: a block covers 256 clusters.
    Zcow2ImageSpec spec;
    spec.cluster_bits = 9;
    ASSERT_NE(open_fresh(spec), nullptr);
    uint64_t first_free = layout.file_size / 512;
    int64_t a = co64([&] { return zcow2_alloc_clusters(bs, 300 * 512); });
    ASSERT_GT(a, 0);
    EXPECT_EQ((uint64_t)a, first_free * 512);
    uint64_t block = s()->refcount_table[1];
    // Placed just past the run the first search found, inside block 1's
    // range, and the run then found again.
    EXPECT_EQ(block, (first_free + 300) * 512);
    EXPECT_EQ(count((int64_t)(block / 512)), 1u);
    for (uint64_t c = first_free; c < first_free + 300; c++) {
        ASSERT_EQ(count((int64_t)c), 1u) << c;
    }
    EXPECT_EQ(count((int64_t)first_free - 1), 1u);
    EXPECT_EQ(count((int64_t)(first_free + 301)), 0u);
    // On disk, the block holds its own count and the table points to it.
    flush();
    std::vector<uint64_t> counts = zcow2_read_refcounts(file("img"));
    ASSERT_GT(counts.size(), block / 512);
    EXPECT_EQ(counts[block / 512], 1u);
    EXPECT_GE(zcow2_mem().events[BLKDBG_REFBLOCK_ALLOC_HOOKUP], 1);
}

TEST_F(Zcow2Refcount, ANewBlockElsewhereIsCountedInItsCoveringBlockFirst)
{
    Zcow2ImageSpec spec;
    ASSERT_NE(open_fresh(spec), nullptr);
    uint64_t first_free = layout.file_size / 65536;
    zcow2_mem().ops.clear();
    // Cluster 32768 is the first one of table entry 1.
    EXPECT_EQ(co64([&] { return zcow2_alloc_clusters_at(bs, 32768ULL << 16, 1); }), 1);
    uint64_t block = s()->refcount_table[1];
    EXPECT_EQ(block, first_free << 16);
    EXPECT_EQ(count((int64_t)first_free), 1u);
    EXPECT_EQ(count(32768), 1u);
    // The covering block with the new count, then the new block, then the
    // table entry: each flushed before the next.
    std::string rb0 = "write img " + std::to_string(layout.refcount_block_offset) + "+65536";
    std::string nb = "write img " + std::to_string(block) + "+65536";
    std::string entry = "write img " + std::to_string(layout.refcount_table_offset + 8) + "+8";
    std::vector<std::string> log = zcow2_mem().log();
    log.erase(std::remove_if(log.begin(), log.end(),
                             [](const std::string &e) { return e.rfind("read ", 0) == 0; }),
              log.end());
    EXPECT_EQ(log,
              (std::vector<std::string>{rb0, "flush img", nb, "flush img", entry, "flush img"}));
    // The hint was not moved by the allocation at a fixed place.
    EXPECT_EQ(s()->free_cluster_index, first_free + 1);
}

TEST_F(Zcow2Refcount, GrowingTheTableWritesBlocksTableHeaderThenFreesTheOldTable)
{
    // 512-byte clusters: one table cluster (64 entries) covers 8 MiB.
    Zcow2ImageSpec spec;
    spec.cluster_bits = 9;
    ASSERT_NE(open_fresh(spec, true), nullptr);
    std::vector<uint8_t> before = file("img");
    zcow2_mem().ops.clear();
    zcow2_mem().events.clear();
    const uint64_t far = 64ULL * 256; // the first cluster past the table's reach
    EXPECT_EQ(co64([&] { return zcow2_alloc_clusters_at(bs, far * 512, 2); }), 2);
    EXPECT_EQ(zcow2_mem().events[BLKDBG_REFTABLE_GROW], 1);

    uint64_t table = s()->refcount_table_offset;
    EXPECT_NE(table, layout.refcount_table_offset);
    EXPECT_GT(s()->refcount_table_size, 64u);
    EXPECT_EQ(s()->refcount_table_size % 64, 0u);
    EXPECT_EQ(zcow2_get_be64(file("img"), ZF_REFTABLE_OFFSET), table);
    EXPECT_EQ(zcow2_get_be32(file("img"), ZF_REFTABLE_CLUSTERS), s()->refcount_table_size / 64);
    // The old table is free and was discarded; the new one is counted.
    EXPECT_EQ(count((int64_t)(layout.refcount_table_offset / 512)), 0u);
    EXPECT_EQ(count((int64_t)(table / 512)), 1u);
    EXPECT_EQ(count((int64_t)far), 1u);
    EXPECT_EQ(count((int64_t)far + 1), 1u);

    std::vector<std::string> log = zcow2_mem().log();
    std::string table_write =
        "write img " + std::to_string(table) + "+" + std::to_string(s()->refcount_table_size * 8);
    size_t t = index_of(log, table_write);
    size_t h = index_of(log, "write img 48+12");
    size_t d =
        index_of(log, "discard img " + std::to_string(layout.refcount_table_offset) + "+512");
    EXPECT_LT(t, h);
    EXPECT_LT(h, d);
    EXPECT_EQ(log[t + 1], "flush img");
    EXPECT_EQ(log[h + 1], "flush img");
    // Every new block the new table names was written before the table.
    for (uint32_t i = 0; i < s()->refcount_table_size; i++) {
        uint64_t b = s()->refcount_table[i];
        if (!b || b == layout.refcount_block_offset) {
            continue;
        }
        size_t w = index_of(log, "write img " + std::to_string(b) + "+512");
        EXPECT_LT(w, t) << "block " << b;
    }
    // One header write only, of the offset and the cluster count.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &e) { return e.rfind("write img 48+", 0) == 0; }),
              1);

    // The file agrees with the driver, read independently.
    flush();
    std::vector<uint64_t> counts = zcow2_read_refcounts(file("img"));
    ASSERT_GT(counts.size(), far + 1);
    for (uint64_t c = 0; c < counts.size(); c++) {
        ASSERT_EQ(counts[c], count((int64_t)c)) << "cluster " << c;
    }
}

TEST_F(Zcow2Refcount, ATooLargeTableIsRefused)
{
    Zcow2ImageSpec spec;
    spec.cluster_bits = 9;
    spec.refcount_order = 6; // a block covers 64 clusters
    ASSERT_NE(open_fresh(spec), nullptr);
    // 0x800000 blocks of 64 clusters are the most a table may name.
    uint64_t past = 0x800000ULL * 64;
    EXPECT_EQ(co64([&] { return zcow2_alloc_clusters_at(bs, past * 512, 1); }), -EFBIG);
    EXPECT_EQ(s()->refcount_table_offset, layout.refcount_table_offset);
    EXPECT_EQ(zcow2_get_be64(file("img"), ZF_REFTABLE_OFFSET), layout.refcount_table_offset);
}

TEST_F(Zcow2Refcount, ByteRangesStraddleOnlyIntoTheNextFreeCluster)
{
    Zcow2ImageSpec spec;
    ASSERT_NE(open_fresh(spec), nullptr);
    int64_t r1 = co64([&] { return zcow2_alloc_bytes(bs, 60000); });
    ASSERT_GT(r1, 0);
    EXPECT_EQ(r1 % 65536, 0);
    EXPECT_EQ(s()->free_byte_offset, (uint64_t)r1 + 60000);
    // Does not fit the 5536 bytes left; the next free cluster follows.
    int64_t r2 = co64([&] { return zcow2_alloc_bytes(bs, 10000); });
    EXPECT_EQ(r2, r1 + 60000);
    EXPECT_EQ(count(r1 >> 16), 2u);
    EXPECT_EQ(count((r1 >> 16) + 1), 1u);
    EXPECT_EQ(s()->free_byte_offset, (uint64_t)r1 + 70000);
    EXPECT_EQ(s()->l2_table_cache->depends, s()->refcount_block_cache);

    // The next cluster taken by something else: a fresh start.
    int64_t taken = co64([&] { return zcow2_alloc_clusters(bs, 65536); });
    ASSERT_EQ(taken, r1 + 2 * 65536);
    int64_t r3 = co64([&] { return zcow2_alloc_bytes(bs, 65536 - 4464 + 1); });
    EXPECT_EQ(r3, r1 + 3 * 65536);
    EXPECT_EQ(count((r1 >> 16) + 1), 1u);
    EXPECT_EQ(count(r3 >> 16), 1u);
    // Exactly filling a cluster leaves no partial cluster behind.
    int64_t r4 = co64([&] { return zcow2_alloc_bytes(bs, 4463); });
    EXPECT_EQ(r4, r3 + 65536 - 4463);
    EXPECT_EQ(s()->free_byte_offset, 0u);
    EXPECT_EQ(count(r3 >> 16), 2u);
}

TEST_F(Zcow2Refcount, AllocationAtAPlaceTakesOnlyTheFreeRunAndStaysBelowTheOffsetField)
{
    Zcow2ImageSpec spec;
    ASSERT_NE(open_fresh(spec), nullptr);
    uint64_t first_free = layout.file_size / 65536;
    int64_t used = co64([&] { return zcow2_alloc_clusters(bs, 65536); });
    ASSERT_EQ((uint64_t)used, first_free << 16);
    uint64_t hint = s()->free_cluster_index;
    zcow2_mem().ops.clear();
    EXPECT_EQ(co64([&] { return zcow2_alloc_clusters_at(bs, used, 4); }), 0);
    EXPECT_EQ(count(used >> 16), 1u);
    // Three free ones, then the used one ends the run.
    EXPECT_EQ(co64([&] { return zcow2_alloc_clusters_at(bs, used + 65536 * 4, 1); }), 1);
    EXPECT_EQ(co64([&] { return zcow2_alloc_clusters_at(bs, used + 65536, 8); }), 3);
    EXPECT_EQ(count((used >> 16) + 3), 1u);
    EXPECT_EQ(count((used >> 16) + 5), 0u);
    EXPECT_EQ(s()->free_cluster_index, hint);
    EXPECT_TRUE(zcow2_mem().log("write").empty());

    // Nothing is allocated whose end passes 2^56, the reach of an L2 entry.
    for (uint64_t at : std::vector<uint64_t>{1ULL << 56, (1ULL << 56) + 65536, ~0ULL << 20}) {
        EXPECT_EQ(co64([&] { return zcow2_alloc_clusters_at(bs, at, 2); }), 0) << at;
    }
    int64_t top = co64([&] { return zcow2_alloc_clusters_at(bs, (1ULL << 56) - 65536, 3); });
    EXPECT_LE(top, 1);
    EXPECT_EQ(count((int64_t)((1ULL << 56) >> 16)), 0u);
}

TEST_F(Zcow2Refcount, FreedNeighboursJoinInTheDiscardQueue)
{
    Zcow2ImageSpec spec;
    ASSERT_NE(open_fresh(spec, true), nullptr);
    int64_t a = co64([&] { return zcow2_alloc_clusters(bs, 4 * 65536); });
    ASSERT_GT(a, 0);
    auto regions = [&] {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        Zcow2DiscardRegion *d;
        ZTAILQ_FOREACH(d, &s()->discards, next)
        {
            out.push_back({d->offset, d->bytes});
        }
        return out;
    };
    using R = std::vector<std::pair<uint64_t, uint64_t>>;
    // (An allocation issues the queue first: take it before.)
    int64_t b = co64([&] { return zcow2_alloc_clusters(bs, 65536); });
    s()->cache_discards = true;
    run_co([&] { zcow2_free_clusters(bs, a, 65536, ZCOW2_DISCARD_OTHER); });
    run_co([&] { zcow2_free_clusters(bs, a + 65536, 65536, ZCOW2_DISCARD_OTHER); });
    EXPECT_EQ(regions(), (R{{(uint64_t)a, 2 * 65536}}));
    run_co([&] { zcow2_free_clusters(bs, a + 3 * 65536, 65536, ZCOW2_DISCARD_OTHER); });
    EXPECT_EQ(regions(), (R{{(uint64_t)a, 2 * 65536}, {(uint64_t)a + 3 * 65536, 65536}}));
    // The gap joins all three.
    run_co([&] { zcow2_free_clusters(bs, a + 2 * 65536, 65536, ZCOW2_DISCARD_OTHER); });
    EXPECT_EQ(regions(), (R{{(uint64_t)a, 4 * 65536}}));
    // A kind that does not pass discards through queues nothing.
    run_co([&] { zcow2_free_clusters(bs, b, 65536, ZCOW2_DISCARD_NEVER); });
    EXPECT_EQ(regions().size(), 1u);

    zcow2_mem().ops.clear();
    run_co([&] { zcow2_process_discards(bs, 0); });
    EXPECT_EQ(zcow2_mem().log("discard"),
              std::vector<std::string>{"discard img " + std::to_string(a) + "+262144"});
    EXPECT_TRUE(regions().empty());

    // A failure drops the queue unissued; a failed discard is ignored.
    s()->cache_discards = false;
    int64_t c = co64([&] { return zcow2_alloc_clusters(bs, 65536); });
    zcow2_mem().ops.clear();
    zcow2_mem().failures = {{"discard", "", 1, EIO}};
    run_co([&] { zcow2_free_clusters(bs, c, 65536, ZCOW2_DISCARD_OTHER); });
    EXPECT_EQ(zcow2_mem().log("discard").size(), 1u);
    EXPECT_EQ(count(c >> 16), 0u);
    s()->cache_discards = true;
    c = co64([&] { return zcow2_alloc_clusters(bs, 65536); });
    run_co([&] { zcow2_free_clusters(bs, c, 65536, ZCOW2_DISCARD_OTHER); });
    zcow2_mem().ops.clear();
    run_co([&] { zcow2_process_discards(bs, -EIO); });
    EXPECT_TRUE(zcow2_mem().log("discard").empty());
    EXPECT_TRUE(regions().empty());
    s()->cache_discards = false;
}

TEST_F(Zcow2Refcount, FreeingWhatAnL2EntryReferences)
{
    Zcow2ImageSpec spec;
    ASSERT_NE(open_fresh(spec), nullptr);
    int64_t a = co64([&] { return zcow2_alloc_clusters(bs, 2 * 65536); });
    int64_t z = co64([&] { return zcow2_alloc_clusters(bs, 65536); });
    int64_t cbytes = co64([&] { return zcow2_alloc_bytes(bs, 3000); });
    ASSERT_GT(cbytes, 0);
    // A compressed descriptor of 3000 bytes at cbytes.
    uint64_t sectors = ((cbytes + 3000 - 1) >> 9) - (cbytes >> 9);
    uint64_t centry = ZCOW_OFLAG_COMPRESSED | (sectors << s()->csize_shift) | (uint64_t)cbytes;

    run_co(
        [&] { zcow2_free_any_cluster(bs, (uint64_t)a | ZCOW_OFLAG_COPIED, ZCOW2_DISCARD_NEVER); });
    run_co([&] { zcow2_free_any_cluster(bs, (uint64_t)z | ZCOW_OFLAG_ZERO, ZCOW2_DISCARD_NEVER); });
    run_co([&] { zcow2_free_any_cluster(bs, centry, ZCOW2_DISCARD_NEVER); });
    EXPECT_EQ(count(a >> 16), 0u);
    EXPECT_EQ(count((a >> 16) + 1), 1u);
    EXPECT_EQ(count(z >> 16), 0u);
    EXPECT_EQ(count(cbytes >> 16), 0u);
    // Plain zero and unallocated entries reference nothing.
    run_co([&] { zcow2_free_any_cluster(bs, ZCOW_OFLAG_ZERO, ZCOW2_DISCARD_NEVER); });
    run_co([&] { zcow2_free_any_cluster(bs, 0, ZCOW2_DISCARD_NEVER); });
    EXPECT_EQ(count((a >> 16) + 1), 1u);
    // An unaligned host offset is reported and frees nothing.
    testing::internal::CaptureStderr();
    run_co([&] { zcow2_free_any_cluster(bs, (uint64_t)(a + 65536 + 512), ZCOW2_DISCARD_NEVER); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count((a >> 16) + 1), 1u);
    ASSERT_EQ(zcow2_events().size(), 1u);
    EXPECT_FALSE(zcow2_events()[0].fatal);
    char want[64];
    snprintf(want, sizeof(want), "Cannot free unaligned cluster %#llx",
             (unsigned long long)(a + 65536 + 512));
    EXPECT_EQ(zcow2_events()[0].msg, want);
    // The freed clusters are found again, lowest first.
    EXPECT_EQ(co64([&] { return zcow2_alloc_clusters(bs, 65536); }), a);
}

TEST_F(Zcow2Refcount, LastClusterAndAnImageWithoutReferences)
{
    Zcow2ImageSpec spec;
    ASSERT_NE(open_fresh(spec), nullptr);
    int64_t size = (int64_t)layout.file_size;
    EXPECT_EQ(co64([&] { return zcow2_get_last_cluster(bs, size + 5 * 65536); }),
              (int64_t)(layout.file_size / 65536) - 1);
    // Every count gone (as a hostile image could have it).
    void *t = nullptr;
    ASSERT_EQ(co64([&] {
                  return zcow2_cache_get(bs, s()->refcount_block_cache,
                                         layout.refcount_block_offset, &t);
              }),
              0);
    memset(t, 0, 65536);
    zcow2_cache_put(s()->refcount_block_cache, &t);
    testing::internal::CaptureStderr();
    EXPECT_EQ(co64([&] { return zcow2_get_last_cluster(bs, size); }), -EIO);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(zcow2_events().size(), 1u);
    EXPECT_EQ(zcow2_events()[0].msg, "There are no references in the refcount table.");
    EXPECT_TRUE(zcow2_events()[0].fatal);
    EXPECT_TRUE(s()->incompatible_features & ZCOW2_INCOMPAT_CORRUPT);
}

// The guess that an image's metadata was preallocated, on host files: a
// sparse file whose counts cover every cluster is one; the same file with
// its space allocated by the host is not.
TEST_F(Zcow2Refcount, PreallocatedMetadataIsSeenOnlyOnASparseFile)
{
    char dir[] = "/tmp/zcow2-prealloc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/img";
    const uint64_t clusters = 256, cs = 65536;
    Zcow2ImageSpec spec;
    std::vector<uint8_t> img = zcow2_build_image(spec, &layout);
    for (uint64_t c = 0; c < clusters; c++) {
        zcow2_put_refcount(img.data() + layout.refcount_block_offset, 4, c, 1);
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(img.data()), img.size());
    auto sh = [](const std::string &cmd) { return system(cmd.c_str()); };
    ASSERT_EQ(sh("truncate -s " + std::to_string(clusters * cs) + " " + path), 0);

    auto probe = [&] {
        ZDict *extra = zdict_new();
        zdict_put_str(extra, "file.driver", "zcow2-host");
        Zcow2Open o = open_image(path, BDRV_OPEN_READ_WRITE, extra);
        EXPECT_NE(o.bs, nullptr) << o.err;
        if (!o.bs) {
            return -1;
        }
        int r = 0;
        run_co([&] {
            zuvo_co_mutex_lock(&state(o.bs)->lock);
            r = zcow2_detect_metadata_preallocation(o.bs);
            zuvo_co_mutex_unlock(&state(o.bs)->lock);
        });
        bdrv_unref(o.bs);
        return r;
    };
    EXPECT_EQ(probe(), 1);
    if (sh("fallocate -l " + std::to_string(clusters * cs) + " " + path) == 0) {
        // du confirms the host stored the whole file.
        std::string out = std::string(dir) + "/du";
        ASSERT_EQ(sh("du -k " + path + " > " + out), 0);
        uint64_t kib = 0;
        std::ifstream(out) >> kib;
        EXPECT_GE(kib, clusters * cs / 1024);
        EXPECT_EQ(probe(), 0);
    } else {
        ADD_FAILURE() << "the host file system cannot allocate space";
    }
    sh(std::string("rm -rf ") + dir);
}

TEST(Zcow2RefcountSize, MetadataSizeIsTheFixedPointOfBlocksAndTable)
{
    uint64_t blocks = 0;
    EXPECT_EQ(zcow2_refcount_metadata_size(1, 65536, 4, false, &blocks), 2 * 65536);
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(zcow2_refcount_metadata_size(1, 65536, 4, true, &blocks), 2 * 65536);
    // Larger counts: enough blocks for everything including themselves,
    // and not one more; the generous variant never gives less.
    for (int64_t clusters : {100LL, 32767LL, 32768LL, 1LL << 24, 1LL << 30}) {
        for (int order : {0, 4, 6}) {
            for (size_t cs : {512u, 65536u}) {
                int64_t bytes = zcow2_refcount_metadata_size(clusters, cs, order, false, &blocks);
                int64_t e = (int64_t)(cs * 8) >> order, per_table = (int64_t)cs / 8;
                int64_t table = ((int64_t)blocks + per_table - 1) / per_table;
                EXPECT_EQ(bytes, ((int64_t)blocks + table) * (int64_t)cs);
                EXPECT_GE((int64_t)blocks * e, clusters + (int64_t)blocks + table);
                EXPECT_LT(((int64_t)blocks - 1) * e, clusters + (int64_t)blocks + table);
                EXPECT_GE(zcow2_refcount_metadata_size(clusters, cs, order, true, nullptr), bytes);
            }
        }
    }
}

// Seeded allocations, byte allocations and frees against the test's own
// map of counts, for each width over cluster sizes from 512 B to 2 MiB.
TEST_F(Zcow2Refcount, ModelOfCountsMatchesTheDriverAndTheFile)
{
    const struct {
        uint32_t cluster_bits, order;
    } rows[] = {{9, 0}, {10, 1}, {12, 2}, {14, 3}, {16, 4}, {18, 5}, {21, 6}};
    const int ops_per_row = 10000 / 7 + 1;
    for (const auto &row : rows) {
        SCOPED_TRACE("cluster bits " + std::to_string(row.cluster_bits) + " order " +
                     std::to_string(row.order));
        Zcow2ImageSpec spec;
        spec.cluster_bits = row.cluster_bits;
        spec.refcount_order = row.order;
        spec.size = 1 << 20;
        ASSERT_NE(open_fresh(spec), nullptr);
        const int64_t cs = 1LL << row.cluster_bits;
        std::map<uint64_t, uint64_t> model;
        for (uint64_t c = 0; c < layout.file_size / cs; c++) {
            model[c] = 1;
        }
        // What the driver placed itself: refcount blocks and tables.
        std::set<uint64_t> meta = {layout.refcount_block_offset / cs};
        uint64_t table = layout.refcount_table_offset, table_clusters = 1;
        auto follow_metadata = [&] {
            for (uint32_t i = 0; i < s()->refcount_table_size; i++) {
                uint64_t b = s()->refcount_table[i] / cs;
                if (b && meta.insert(b).second) {
                    model[b]++;
                }
            }
            if (s()->refcount_table_offset != table) {
                for (uint64_t c = 0; c < table_clusters; c++) {
                    model[table / cs + c]--;
                }
                table = s()->refcount_table_offset;
                table_clusters = s()->refcount_table_size * 8 / cs;
                for (uint64_t c = 0; c < table_clusters; c++) {
                    model[table / cs + c]++;
                }
            }
        };
        struct Held {
            uint64_t entry; // an L2 entry, or 0 for a cluster run
            int64_t offset, bytes;
        };
        std::vector<Held> held;
        std::mt19937 rng(row.cluster_bits * 7 + row.order);
        for (int n = 0; n < ops_per_row; n++) {
            int op = (int)(rng() % 8);
            if (op <= 2 || held.empty()) {
                int64_t bytes = (int64_t)(1 + rng() % 3) * cs - (int64_t)(rng() % 2);
                int64_t off = co64([&] { return zcow2_alloc_clusters(bs, (uint64_t)bytes); });
                ASSERT_GT(off, 0);
                ASSERT_EQ(off % cs, 0);
                for (int64_t c = off / cs; c < (off + bytes + cs - 1) / cs; c++) {
                    ASSERT_EQ(model[(uint64_t)c], 0u) << "handed out a used cluster " << c;
                    model[(uint64_t)c] = 1;
                }
                held.push_back({0, off, bytes});
            } else if (op <= 4) {
                int size = 1 + (int)(rng() % (uint32_t)cs);
                int64_t off = co64([&] { return zcow2_alloc_bytes(bs, size); });
                ASSERT_GT(off, 0);
                for (int64_t c = off / cs; c <= (off + size - 1) / cs; c++) {
                    model[(uint64_t)c]++;
                    ASSERT_LE(model[(uint64_t)c], s()->refcount_max);
                }
                uint64_t sectors = ((off + size - 1) >> 9) - (off >> 9);
                held.push_back(
                    {ZCOW_OFLAG_COMPRESSED | (sectors << s()->csize_shift) | (uint64_t)off, off,
                     size});
            } else {
                size_t i = rng() % held.size();
                Held h = held[i];
                held.erase(held.begin() + (long)i);
                int64_t bytes = h.bytes;
                if (h.entry) {
                    // Compressed ranges reach to the end of their last sector.
                    bytes =
                        (int64_t)((((h.entry >> s()->csize_shift) & s()->csize_mask) + 1) * 512 -
                                  (h.offset & 511));
                    run_co([&] { zcow2_free_any_cluster(bs, h.entry, ZCOW2_DISCARD_NEVER); });
                } else if (h.bytes <= cs && op == 5) {
                    run_co([&] {
                        zcow2_free_any_cluster(bs, (uint64_t)h.offset | ZCOW_OFLAG_COPIED,
                                               ZCOW2_DISCARD_NEVER);
                    });
                } else {
                    run_co(
                        [&] { zcow2_free_clusters(bs, h.offset, h.bytes, ZCOW2_DISCARD_NEVER); });
                }
                for (int64_t c = h.offset / cs; c <= (h.offset + bytes - 1) / cs; c++) {
                    ASSERT_GT(model[(uint64_t)c], 0u);
                    model[(uint64_t)c]--;
                }
            }
            follow_metadata();
        }
        flush();
        std::vector<uint64_t> counts = zcow2_read_refcounts(file("img"));
        ASSERT_FALSE(counts.empty());
        uint64_t end = std::max<uint64_t>(counts.size(), model.rbegin()->first + 1);
        for (uint64_t c = 0; c < end; c++) {
            uint64_t want = model.count(c) ? model[c] : 0;
            ASSERT_EQ(count((int64_t)c), want) << "driver, cluster " << c;
            ASSERT_EQ(c < counts.size() ? counts[c] : 0, want) << "file, cluster " << c;
        }
        bdrv_unref(bs);
        bs = nullptr;
    }
}

// Replays every prefix of the write log that ends at a flush onto the
// starting image: whatever the header and the refcount table point to was
// written by then (or was there from the start).
TEST_F(Zcow2Refcount, NoFlushedPrefixPointsAtUnwrittenRefcountStructures)
{
    Zcow2ImageSpec spec;
    spec.cluster_bits = 9;
    ASSERT_NE(open_fresh(spec), nullptr);
    const std::vector<uint8_t> start = file("img");
    zcow2_mem().ops.clear();
    // New blocks inside and outside their range, and two table growths.
    ASSERT_GT(co64([&] { return zcow2_alloc_clusters(bs, 300 * 512); }), 0);
    EXPECT_EQ(co64([&] { return zcow2_alloc_clusters_at(bs, 64ULL * 256 * 512, 1); }), 1);
    EXPECT_EQ(co64([&] { return zcow2_alloc_clusters_at(bs, 300ULL * 256 * 512, 1); }), 1);
    flush();
    const std::vector<Zcow2MemOp> ops = zcow2_mem().ops;
    int checked = 0;
    for (size_t end = 0; end < ops.size(); end++) {
        if (ops[end].kind != "flush") {
            continue;
        }
        std::vector<uint8_t> img = start;
        std::vector<bool> written(1 << 18, false);
        for (uint64_t c = 0; c < layout.file_size / 512; c++) {
            written[c] = true;
        }
        for (size_t i = 0; i < end; i++) {
            const Zcow2MemOp &op = ops[i];
            if (op.kind != "write" && op.kind != "zero") {
                continue;
            }
            if (img.size() < op.offset + op.bytes) {
                img.resize(op.offset + op.bytes);
            }
            memcpy(img.data() + op.offset, op.data.data(), op.bytes);
            for (uint64_t c = op.offset / 512; c <= (op.offset + op.bytes - 1) / 512; c++) {
                ASSERT_LT(c, written.size());
                written[c] = true;
            }
        }
        uint64_t table = zcow2_get_be64(img, ZF_REFTABLE_OFFSET);
        uint32_t clusters = zcow2_get_be32(img, ZF_REFTABLE_CLUSTERS);
        for (uint64_t c = table / 512; c < table / 512 + clusters; c++) {
            ASSERT_TRUE(c < written.size() && written[c]) << "prefix " << end << " table " << c;
        }
        for (uint64_t e = 0; e < clusters * 64ULL; e++) {
            uint64_t b = zcow2_get_be64(img, table + 8 * e) & ~0x1ffULL;
            ASSERT_TRUE(!b || (b / 512 < written.size() && written[b / 512]))
                << "prefix " << end << " entry " << e << " block " << b;
        }
        checked++;
    }
    EXPECT_GE(checked, 8);
}

} // namespace
