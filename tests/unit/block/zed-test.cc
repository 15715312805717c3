// The ZED driver over real host files, checked by the independent reader
// (tests/functional/zedimg.py): probing, the header checks of open,
// creation limits, the L2 cache, lookups and their runs, reads with and
// without a raw backing file, allocation with copy from the backing file,
// zero writes, serialised allocations, the need-check bit and the drain
// that clears it, its timer with the node in an I/O thread, the check and
// its repair, grow and backing changes; the timer's one in-flight count
// against drains and closes that meet its callback, and header rewrites
// from the main thread against the timer's work.
#include "zed-test.h"

#include "backends/iothread.h"
#include "system/cpu-timers.h"

#include <atomic>
#include <functional>
#include <fcntl.h>
#include <unistd.h>

namespace
{

TEST_F(ZedTest, Probe)
{
    std::vector<uint8_t> b = zed_image_of(ZedFields{});
    EXPECT_EQ(bdrv_zed.bdrv_probe(b.data(), 64, "x"), 100);
    EXPECT_EQ(bdrv_zed.bdrv_probe(b.data(), 63, "x"), 0);
    ZedFields f;
    f.magic = "ZEE";
    b = zed_image_of(f);
    EXPECT_EQ(bdrv_zed.bdrv_probe(b.data(), 64, "x"), 0);
}

TEST_F(ZedTest, HeaderChecks)
{
    struct Row {
        const char *what;
        ZedFields f;
        std::string error;
    };
    auto with = [](auto fn) {
        ZedFields f;
        fn(f);
        return f;
    };
    Row rows[] = {
        {"table size 1 is valid", ZedFields{}, ""},
        {"magic", with([](ZedFields &f) { f.magic = "QED"; }), "Image not in ZED format"},
        {"features", with([](ZedFields &f) { f.features = 0x18; }),
         "Unsupported ZED features: 18"},
        {"cluster 2048", with([](ZedFields &f) { f.cluster_size = 2048; }),
         "ZED cluster size is invalid"},
        {"cluster 3*4096", with([](ZedFields &f) { f.cluster_size = 3 * 4096; }),
         "ZED cluster size is invalid"},
        {"cluster 128M", with([](ZedFields &f) { f.cluster_size = 128 << 20; }),
         "ZED cluster size is invalid"},
        {"table 0", with([](ZedFields &f) { f.table_size = 0; }), "ZED table size is invalid"},
        {"table 3", with([](ZedFields &f) { f.table_size = 3; }), "ZED table size is invalid"},
        {"table 32", with([](ZedFields &f) { f.table_size = 32; }), "ZED table size is invalid"},
        {"size unaligned", with([](ZedFields &f) { f.image_size = 513; }),
         "ZED image size is invalid"},
        {"size above the maximum", with([](ZedFields &f) { f.image_size = (1ULL << 30) + 512; }),
         "ZED image size is invalid"},
        {"size at the maximum", with([](ZedFields &f) { f.image_size = 1ULL << 30; }), ""},
        {"L1 in the header", with([](ZedFields &f) { f.l1_offset = 0; }),
         "ZED table offset is invalid"},
        {"L1 unaligned", with([](ZedFields &f) { f.l1_offset = 4097; }),
         "ZED table offset is invalid"},
        {"L1 past the file", with([](ZedFields &f) { f.l1_offset = 8192; }),
         "ZED table offset is invalid"},
        {"L1 wraps", with([](ZedFields &f) {
             f.table_size = 16;
             f.l1_offset = ~0ULL & ~4095ULL;
         }),
         "ZED table offset is invalid"},
        {"header size", with([](ZedFields &f) {
             f.header_size = 1 << 20;
             f.l1_offset = 4096;
         }),
         "ZED table offset is invalid"},
        {"header size 0", with([](ZedFields &f) {
             f.header_size = 0;
             f.l1_offset = 0;
             f.table_size = 1;
             f.file_size = 8192;
         }),
         ""},
        {"backing name past the header", with([](ZedFields &f) {
             f.features = 1;
             f.backing_offset = 64;
             f.backing_size = 4033;
         }),
         "ZED backing filename offset is invalid"},
        {"backing name too long", with([](ZedFields &f) {
             f.features = 1;
             f.backing_offset = 64;
             f.backing_size = 300;
         }),
         "Failed to read backing filename"},
    };
    for (const Row &r : rows) {
        std::string img = tmp("bad.zed");
        zcow2_test_write(img, zed_image_of(r.f));
        std::string why;
        BlockDriverState *bs = open_options(on_file(img), BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_BACKING, &why);
        EXPECT_EQ(why.rfind(r.error, 0), 0u) << r.what << ": " << why;
        EXPECT_EQ(why.empty(), r.error.empty()) << r.what << ": " << why;
        if (bs) {
            bdrv_unref(bs);
        }
    }
    // A header area of 2^32 bytes or more.
    ZedFields big;
    big.cluster_size = 1 << 20;
    big.header_size = 4096;
    big.l1_offset = 4096ULL << 20;
    big.file_size = 64;
    std::string img = tmp("big.zed");
    zcow2_test_write(img, zed_image_of(big));
    sh("truncate -s " + std::to_string((4097ULL << 20)) + " " + img);
    std::string why;
    BlockDriverState *bs = open_options(on_file(img), BDRV_OPEN_READ_WRITE, &why);
    EXPECT_EQ(why, "ZED header size is too large");
    if (bs) {
        bdrv_unref(bs);
    }
}

TEST_F(ZedTest, CreationLimits)
{
    std::string img = tmp("c.zed");
    ASSERT_EQ(create(img, {{"size", std::to_string(64 << 20)}}), "");
    EXPECT_EQ(info(img, "d['cluster_size'], d['table_size'], d['header_size'], d['features'], "
                        "d['l1_table_offset'], d['image_size'], d['file_size'], d['l1']"),
              "65536 4 1 0 65536 67108864 327680 {}");
    int ret = 0;
    EXPECT_EQ(create(img, {{"size", "1048576"}, {"table-size", "3"}}, &ret),
              "ZED table size must be within range [1, 16] and power of 2");
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(create(img, {{"size", "1048576"}, {"cluster-size", "2048"}}, &ret),
              "ZED cluster size must be within range [4096, 67108864] and power of 2");
    // 4096-byte clusters in one-cluster tables: 512 x 512 x 4096 bytes.
    ASSERT_EQ(create(img, {{"size", std::to_string(1 << 30)},
                           {"cluster-size", "4096"},
                           {"table-size", "1"}}),
              "");
    EXPECT_EQ(create(img, {{"size", std::to_string((1 << 30) + 512)},
                           {"cluster-size", "4096"},
                           {"table-size", "1"}},
                     &ret),
              "ZED image size must be a non-zero multiple of cluster size and less than "
              "1073741824 bytes");
    ASSERT_EQ(create(img, {{"size", "1048576"},
                           {"backing-file", "base.raw"},
                           {"backing-fmt", "raw"}}),
              "");
    EXPECT_EQ(info(img, "d['features'], d['backing'], d['backing_filename_offset']"),
              "5 base.raw 64");
    std::string flat = tmp("flat.zed");
    ASSERT_EQ(create_flat(flat, "size=1000,cluster_size=8192,table_size=2"), "");
    EXPECT_EQ(info(flat, "d['image_size'], d['cluster_size'], d['table_size'], d['file_size']"),
              "1024 8192 2 24576");
}

TEST_F(ZedTest, L2CacheGrowsWhileEveryTableIsInUse)
{
    L2TableCache cache;
    zed_init_l2_cache(&cache);
    std::vector<CachedL2Table *> held;
    for (int i = 0; i < 51; i++) {
        CachedL2Table *e = zed_alloc_l2_cache_entry(&cache);
        e->offset = (uint64_t)(i + 1) * 4096;
        zed_commit_l2_cache_entry(&cache, e);
        held.push_back(zed_find_l2_cache_entry(&cache, e->offset));
        ASSERT_NE(held.back(), nullptr);
    }
    EXPECT_EQ(cache.n_entries, 51);
    // Released tables go, oldest first, when the next one comes.
    zed_unref_l2_cache_entry(held[0]);
    zed_unref_l2_cache_entry(held[1]);
    CachedL2Table *e = zed_alloc_l2_cache_entry(&cache);
    e->offset = 1000 * 4096;
    zed_commit_l2_cache_entry(&cache, e);
    EXPECT_EQ(cache.n_entries, 50);
    EXPECT_EQ(zed_find_l2_cache_entry(&cache, 4096), nullptr);
    EXPECT_EQ(zed_find_l2_cache_entry(&cache, 2 * 4096), nullptr);
    // A second entry for a cached offset is dropped; the cached one stays.
    CachedL2Table *dup = zed_alloc_l2_cache_entry(&cache);
    dup->offset = 3 * 4096;
    zed_commit_l2_cache_entry(&cache, dup);
    EXPECT_EQ(cache.n_entries, 50);
    CachedL2Table *again = zed_find_l2_cache_entry(&cache, 3 * 4096);
    EXPECT_EQ(again, held[2]);
    zed_unref_l2_cache_entry(again);
    for (size_t i = 2; i < held.size(); i++) {
        zed_unref_l2_cache_entry(held[i]);
    }
    zed_free_l2_cache(&cache);
}

struct LookupCo {
    BDRVZEDState *s;
    uint64_t pos;
    size_t len;
    uint64_t offset = 0;
    int ret = 0;
};

TEST_F(ZedTest, LookupRuns)
{
    // 4 KiB clusters, one-cluster tables: 512 entries, 2 MiB an L2 table.
    std::string img = tmp("l.zed");
    ASSERT_EQ(create(img, {{"size", std::to_string(8 << 20)},
                           {"cluster-size", "4096"},
                           {"table-size", "1"}}),
              "");
    BlockBackend *blk = open_zed(on_file(img));
    ASSERT_NE(blk, nullptr);
    BDRVZEDState *s = zed_state(blk);
    auto lookup = [&](uint64_t pos, size_t len) {
        LookupCo c{s, pos, len};
        zcow2_run_in_coroutine([&] {
            ZEDRequest r = {};
            zuvo_co_mutex_lock(&s->table_lock);
            c.ret = zed_find_cluster(s, &r, c.pos, &c.len, &c.offset);
            zed_unref_l2_cache_entry(r.l2_table);
            zuvo_co_mutex_unlock(&s->table_lock);
            return 0;
        });
        return c;
    };
    // No L2 table: the length stops at the L1 entry's range.
    LookupCo c = lookup((2 << 20) - 4096, 1 << 20);
    EXPECT_EQ(c.ret, ZED_CLUSTER_L1);
    EXPECT_EQ(c.len, 4096u);
    // Entries 1, 1, 0: zero clusters for two clusters less the offset.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 0, 8192, (BdrvRequestFlags)0), 0);
    c = lookup(512, 1 << 20);
    EXPECT_EQ(c.ret, ZED_CLUSTER_ZERO);
    EXPECT_EQ(c.len, 8192u - 512);
    c = lookup(8192, 4096 * 3);
    EXPECT_EQ(c.ret, ZED_CLUSTER_L2);
    EXPECT_EQ(c.len, 4096u * 3);
    // Data: contiguous clusters are one run.
    std::vector<uint8_t> d = random_bytes(3 * 4096, 3);
    ASSERT_EQ(blk_pwrite(blk, 16384, 3 * 4096, d.data(), 0), 0);
    c = lookup(16384 + 100, 1 << 20);
    EXPECT_EQ(c.ret, ZED_CLUSTER_FOUND);
    EXPECT_EQ(c.len, 3u * 4096 - 100);
    blk_unref(blk);
}

TEST_F(ZedTest, ReadsAndAllocatingWritesWithAndWithoutBacking)
{
    std::string raw = tmp("base.raw");
    std::vector<uint8_t> base = random_bytes(4 << 20, 11);
    zcow2_test_write(raw, base);
    std::string img = tmp("b.zed");
    ASSERT_EQ(create(img, {{"size", std::to_string(4 << 20)},
                           {"backing-file", raw},
                           {"backing-fmt", "raw"}}),
              "");
    BlockBackend *blk = open_zed(on_file(img, raw));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> got(4 << 20);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data(), 0), 0);
    EXPECT_TRUE(got == base) << "unallocated clusters read the backing file";

    // 4 KiB in the middle of a 64 KiB cluster: one full cluster written,
    // backing data around the new bytes; no need-check with a backing file.
    off_t before = file_length(img);
    std::vector<uint8_t> piece = random_bytes(4096, 12);
    ASSERT_EQ(blk_pwrite(blk, 65536 + 20480, 4096, piece.data(), 0), 0);
    EXPECT_EQ(file_length(img), before + 4 * 65536 + 65536) << "an L2 table and one cluster";
    EXPECT_EQ(need_check(img), "0");
    std::vector<uint8_t> want = base;
    std::copy(piece.begin(), piece.end(), want.begin() + 65536 + 20480);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data(), 0), 0);
    EXPECT_TRUE(got == want);
    blk_unref(blk);
    EXPECT_TRUE(reader_view(img, raw) == want);
    std::vector<uint8_t> file = zcow2_test_read(img);
    uint64_t data_at = std::stoull(info(img, "d['l2']['0']['1']"));
    EXPECT_TRUE(std::equal(want.begin() + 65536, want.begin() + 2 * 65536, file.begin() + data_at))
        << "the whole cluster holds backing data and the piece";

    // Without a backing file: zeroes; the need-check bit is set by the
    // first allocating write and cleared by the drain's timer work.
    std::string plain = tmp("p.zed");
    ASSERT_EQ(create(plain, {{"size", std::to_string(4 << 20)}}), "");
    blk = open_zed(on_file(plain));
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data(), 0), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), (long)got.size());
    ASSERT_EQ(blk_pwrite(blk, 4096, 4096, piece.data(), 0), 0);
    EXPECT_EQ(need_check(plain), "1");
    BDRVZEDState *s = zed_state(blk);
    ASSERT_NE(s->need_check_timer, nullptr);
    EXPECT_TRUE(timer_pending(s->need_check_timer));
    int64_t left = s->need_check_timer->expire_time - zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    EXPECT_GT(left, 4 * NANOSECONDS_PER_SECOND);
    EXPECT_LE(left, 5 * NANOSECONDS_PER_SECOND);
    bdrv_drain_all();
    EXPECT_EQ(need_check(plain), "0");
    EXPECT_FALSE(timer_pending(s->need_check_timer));
    // In place: no new bit, no new cluster.
    off_t len = file_length(plain);
    ASSERT_EQ(blk_pwrite(blk, 8192, 4096, piece.data(), 0), 0);
    EXPECT_EQ(need_check(plain), "0");
    EXPECT_EQ(file_length(plain), len);
    blk_unref(blk);
    std::vector<uint8_t> pw(4 << 20);
    std::copy(piece.begin(), piece.end(), pw.begin() + 4096);
    std::copy(piece.begin(), piece.end(), pw.begin() + 8192);
    EXPECT_TRUE(reader_view(plain) == pw);
}

TEST_F(ZedTest, ZeroWrites)
{
    std::string img = tmp("z.zed");
    ASSERT_EQ(create(img, {{"size", std::to_string(4 << 20)}}), "");
    BlockBackend *blk = open_zed(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> d = random_bytes(65536, 5);
    ASSERT_EQ(blk_pwrite(blk, 0, 65536, d.data(), 0), 0);
    off_t len = file_length(img);
    // Over unallocated clusters: entries of 1, nothing allocated.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 65536, 2 * 65536, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(file_length(img), len);
    EXPECT_EQ(info(img, "d['l2']['0']['1'], d['l2']['0']['2']"), "1 1");
    // Over an allocated cluster: zeroes in place.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 0, 65536, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(file_length(img), len);
    std::vector<uint8_t> got(65536, 1);
    ASSERT_EQ(blk_pread(blk, 0, 65536, got.data(), 0), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), 65536);
    // 1.5 clusters: not this driver's.
    BlockDriverState *bs = blk_bs(blk);
    int r = zcow2_run_in_coroutine([&] {
        return bs->drv->bdrv_co_pwrite_zeroes(bs, 0, 65536 + 32768, (BdrvRequestFlags)0);
    });
    EXPECT_EQ(r, -ENOTSUP);
    blk_unref(blk);
}

TEST_F(ZedTest, ConcurrentAllocationsAreSerialised)
{
    // Pieces that start inside a cluster, then whole clusters (whose data
    // and table sectors are written at the same time).
    for (int64_t skew : {512, 0}) {
        SCOPED_TRACE(skew);
        std::string img = tmp("race" + std::to_string(skew) + ".zed");
        ASSERT_EQ(create(img, {{"size", std::to_string(32 << 20)}, {"cluster-size", "4096"}}), "");
        BlockBackend *blk = open_zed(on_file(img));
        ASSERT_NE(blk, nullptr);
        std::vector<std::pair<int64_t, std::vector<uint8_t>>> pieces;
        std::vector<uint8_t> want(32 << 20);
        for (int i = 0; i < 32; i++) {
            pieces.push_back({(int64_t)i * 1000 * 1024 + skew, random_bytes(8192, 40 + i)});
            std::copy(pieces[i].second.begin(), pieces[i].second.end(),
                      want.begin() + pieces[i].first);
        }
        std::vector<int> done = write_at_once(blk, pieces);
        for (size_t i = 0; i < done.size(); i++) {
            EXPECT_EQ(done[i], 0) << i;
        }
        std::vector<uint8_t> back(32 << 20);
        EXPECT_EQ(blk_pread(blk, 0, 32 << 20, back.data(), 0), 0);
        EXPECT_TRUE(back == want);
        blk_unref(blk);
        EXPECT_TRUE(reader_view(img) == want);
        EXPECT_EQ(need_check(img), "0") << "a clean close clears the bit";
        // Every cluster used once: the check finds no leak or corruption.
        blk = open_zed(on_file(img), nullptr, 0);
        ASSERT_NE(blk, nullptr);
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0);
        EXPECT_EQ(res.leaks, 0);
        blk_unref(blk);
    }
}

TEST_F(ZedTest, FailedDataWriteLeavesNoEntry)
{
    // The second cluster of a table: its data and its table sector go out
    // together. When the data write fails the sector must not name it.
    std::string img = tmp("fail.zed");
    ASSERT_EQ(create(img, {{"size", std::to_string(1 << 20)}, {"cluster-size", "4096"}}), "");
    std::vector<uint8_t> d(4096, 7);
    BlockBackend *blk = open_zed(on_file(img));
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pwrite(blk, 0, 4096, d.data(), 0), 0);
    blk_unref(blk);
    Options o = {{"driver", "zed"},
                 {"file.driver", "blkdebug"},
                 {"file.image.driver", "file"},
                 {"file.image.filename", img},
                 {"file.inject-error.0.event", "write_aio"},
                 {"file.inject-error.0.errno", "5"},
                 {"file.inject-error.0.once", "on"}};
    blk = open_zed(o);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_pwrite(blk, 4096, 4096, d.data(), 0), -EIO);
    std::vector<uint8_t> back(4096, 9);
    ASSERT_EQ(blk_pread(blk, 4096, 4096, back.data(), 0), 0);
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0; }));
    blk_unref(blk);
    EXPECT_EQ(info(img, "sorted(d['l2']['0'])"), "['0']");
}

TEST_F(ZedTest, CheckCountsAndRepairs)
{
    // Hand-made: 4 KiB clusters, one-cluster tables; L1 at 4096, the L2
    // table at 8192, data clusters after it.
    ZedFields f;
    f.file_size = 8 * 4096;
    std::vector<uint8_t> b = zed_image_of(f);
    auto put = [&](size_t at, uint64_t v) { memcpy(&b[at], &v, 8); };
    put(4096, 8192);
    put(8192 + 0, 3 * 4096);
    put(8192 + 8, 5 * 4096); // not after the previous: fragmented
    put(8192 + 16, 5 * 4096); // twice
    put(8192 + 24, 1);
    std::string img = tmp("chk.zed");
    zcow2_test_write(img, b);
    BlockBackend *blk = open_zed(on_file(img), nullptr, 0);
    ASSERT_NE(blk, nullptr);
    BdrvCheckResult res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 1);
    EXPECT_EQ(res.leaks, 3) << "clusters 4, 6 and 7";
    EXPECT_EQ(res.bfi.allocated_clusters, 3);
    EXPECT_EQ(res.bfi.fragmented_clusters, 2);
    blk_unref(blk);

    // An entry past the file is repaired; a repair whose only problem is
    // the need-check bit clears it.
    put(8192 + 16, 100 * 4096);
    f.features = ZED_F_NEED_CHECK;
    std::vector<uint8_t> h = zed_image_of(f);
    std::copy(h.begin(), h.begin() + 64, b.begin());
    zcow2_test_write(img, b);
    blk = open_zed(on_file(img), nullptr, BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK);
    ASSERT_NE(blk, nullptr);
    res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, BDRV_FIX_ERRORS), 0);
    EXPECT_EQ(res.corruptions_fixed, 1);
    EXPECT_EQ(res.corruptions, 0);
    blk_unref(blk);
    EXPECT_EQ(info(img, "d['need_check'], d['l2']['0']"), "False {'0': 12288, '1': 20480, '3': 1}");

    // Opened writable with the bit set: checked and repaired first.
    f.features = ZED_F_NEED_CHECK;
    h = zed_image_of(f);
    b = zcow2_test_read(img);
    std::copy(h.begin(), h.begin() + 64, b.begin());
    zcow2_test_write(img, b);
    blk = open_zed(on_file(img));
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(need_check(img), "0");
    blk_unref(blk);
}

TEST_F(ZedTest, GrowAndBackingChange)
{
    std::string img = tmp("g.zed");
    ASSERT_EQ(create(img, {{"size", std::to_string(1 << 20)}, {"cluster-size", "4096"}}), "");
    BlockBackend *blk = open_zed(on_file(img));
    ASSERT_NE(blk, nullptr);
    int ret = 0;
    EXPECT_EQ(truncate(blk, 1 << 20, PREALLOC_MODE_OFF), "");
    EXPECT_EQ(truncate(blk, (1 << 20) - 512, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, &ret),
              "Shrinking images is currently not supported");
    EXPECT_EQ(ret, -ENOTSUP);
    EXPECT_EQ(truncate(blk, (2 << 20) + 1, PREALLOC_MODE_OFF), "Invalid image size specified");
    EXPECT_EQ(truncate(blk, 2 << 20, PREALLOC_MODE_FULL),
              "Unsupported preallocation mode 'full'");
    EXPECT_EQ(truncate(blk, 2 << 20, PREALLOC_MODE_OFF), "");
    EXPECT_EQ(info(img, "d['image_size']"), "2097152");

    BlockDriverState *bs = blk_bs(blk);
    std::string longname(4096 - 64 + 1, 'n');
    ret = zcow2_run_in_coroutine(
        [&] { return bs->drv->bdrv_co_change_backing_file(bs, longname.c_str(), "raw"); });
    EXPECT_EQ(ret, -ENOSPC);
    EXPECT_EQ(info(img, "d['features'], d['backing']"), "0 None");
    ret = zcow2_run_in_coroutine(
        [&] { return bs->drv->bdrv_co_change_backing_file(bs, "under.raw", "raw"); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(info(img, "d['features'], d['backing']"), "5 under.raw");
    blk_unref(blk);
}

// The timer's callback has run (its work is under way) with the timer
// still on its list: the callback took the timer's count, so the drain
// stops the timer, runs no second work and waits for this one.
TEST_F(ZedTest, DrainMeetsTheTimerAtWork)
{
    std::string img = tmp("meet.zed");
    ASSERT_EQ(create(img, {{"size", std::to_string(4 << 20)}}), "");
    BlockBackend *blk = open_zed(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> d = random_bytes(4096, 9);
    ASSERT_EQ(blk_pwrite(blk, 0, 4096, d.data(), 0), 0);
    BDRVZEDState *s = zed_state(blk);
    ASSERT_TRUE(timer_pending(s->need_check_timer));
    s->need_check_timer->cb(s->need_check_timer->opaque);
    EXPECT_TRUE(s->allocating_write_reqs_plugged) << "the work waits for its flush";
    bdrv_drain_all();
    EXPECT_FALSE(s->allocating_write_reqs_plugged);
    EXPECT_FALSE(timer_pending(s->need_check_timer));
    EXPECT_EQ(need_check(img), "0");
    ASSERT_EQ(blk_pwrite(blk, 65536, 4096, d.data(), 0), 0);
    EXPECT_EQ(need_check(img), "1") << "allocating writes go on after it";
    blk_unref(blk);
    EXPECT_EQ(need_check(img), "0");
}

// The features field of the header as it is in the file.
uint64_t features_on_disk(const std::string &img)
{
    uint64_t f = ~0ULL;
    int fd = open(img.c_str(), O_RDONLY);
    if (fd >= 0) {
        if (pread(fd, &f, 8, 16) != 8) {
            f = ~0ULL;
        }
        close(fd);
    }
    return f;
}

struct IOThreadWrites {
    static constexpr int N = 16;
    BlockBackend *blk = nullptr;
    BDRVZEDState *s = nullptr;
    std::string img;
    int first = 0;
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<ZUVOIOVector> qiovs;
    std::vector<int> rets;
    std::atomic<int> done{0};
    // Seen in the I/O thread when the last write completed, before that
    // thread could run the timer.
    bool pending_at_end = false;
    uint64_t features_at_end = ~0ULL;
};

struct IOThreadWrite {
    IOThreadWrites *t;
    int i;
};

void io_thread_write_done(void *opaque, int ret)
{
    auto *w = static_cast<IOThreadWrite *>(opaque);
    IOThreadWrites *t = w->t;
    t->rets[(size_t)w->i] = ret;
    delete w;
    if (t->done.load() == IOThreadWrites::N - 1) {
        t->pending_at_end = timer_pending(t->s->need_check_timer);
        t->features_at_end = features_on_disk(t->img);
    }
    t->done++;
}

// Runs in the I/O thread: every write a coroutine of its context.
void io_thread_writes_start(void *opaque)
{
    auto *t = static_cast<IOThreadWrites *>(opaque);
    for (int i = 0; i < IOThreadWrites::N; i++) {
        blk_aio_pwritev(t->blk, (int64_t)(t->first + i) * 3 * 4096, &t->qiovs[(size_t)i],
                        (BdrvRequestFlags)0, io_thread_write_done, new IOThreadWrite{t, i});
    }
}

// The node in an I/O thread: allocating writes there raise the need-check
// bit and arm the timer in that context's clock; the timer runs there and
// clears the bit in the file while the main thread queries and flushes the
// node; the close drains the node with the timer fired or still pending.
// The clock is never changed while the I/O thread lives: it stands still
// for the pending case and runs at host speed from before the thread's
// start for the fired one.
TEST_F(ZedTest, NeedCheckTimerInAnIOThread)
{
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    for (bool fire : {false, true}) {
        SCOPED_TRACE(fire ? "closed after the timer fired" : "closed with the timer pending");
        std::string img = tmp("io.zed");
        ASSERT_EQ(create(img, {{"size", std::to_string(8 << 20)}, {"cluster-size", "4096"}}), "");
        Options o = on_file(img);
        o.push_back({"file.aio", "threads"});
        BlockBackend *blk = open_zed(o);
        ASSERT_NE(blk, nullptr);
        if (fire) {
            cpu_enable_ticks();
        }
        IOThread *thread = iothread_create("zed-io", &error_abort);
        AioContext *ctx = iothread_get_aio_context(thread);
        ASSERT_EQ(blk_set_aio_context(blk, ctx, &error_abort), 0);
        BDRVZEDState *s = zed_state(blk);
        BlockDriverState *bs = blk_bs(blk);

        std::vector<uint8_t> want(8 << 20);
        auto run_writes = [&](IOThreadWrites &t, int first) {
            t.blk = blk;
            t.s = s;
            t.img = img;
            t.first = first;
            t.rets.assign(IOThreadWrites::N, 1);
            t.qiovs.resize(IOThreadWrites::N);
            for (int i = 0; i < IOThreadWrites::N; i++) {
                t.bufs.push_back(random_bytes(4096, 70 + first + i));
                std::copy(t.bufs.back().begin(), t.bufs.back().end(),
                          want.begin() + (first + i) * 3 * 4096);
            }
            for (int i = 0; i < IOThreadWrites::N; i++) {
                zuvo_iovec_init_buf(&t.qiovs[(size_t)i], t.bufs[(size_t)i].data(), 4096);
            }
            aio_bh_schedule_oneshot(ctx, io_thread_writes_start, &t);
            int64_t deadline = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
            while (t.done.load() < IOThreadWrites::N && g_get_monotonic_time() < deadline) {
                g_usleep(1000);
            }
            ASSERT_EQ(t.done.load(), IOThreadWrites::N) << "the I/O thread did not finish";
            for (int i = 0; i < IOThreadWrites::N; i++) {
                EXPECT_EQ(t.rets[(size_t)i], 0) << i;
            }
            EXPECT_EQ(t.features_at_end, ZED_F_NEED_CHECK);
            EXPECT_TRUE(t.pending_at_end);
        };

        IOThreadWrites first;
        run_writes(first, 0);
        ASSERT_NE(s->need_check_timer, nullptr);
        EXPECT_EQ(s->need_check_timer->timer_list, ctx->tlg.tl[ZUVO_CLOCK_VIRTUAL])
            << "the timer is in the I/O thread's clock";
        if (!fire) {
            EXPECT_EQ(features_on_disk(img), ZED_F_NEED_CHECK);
            EXPECT_TRUE(timer_pending(s->need_check_timer));
            EXPECT_EQ(zatomic_read(&s->need_check_timer->expire_time),
                      zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) +
                          ZED_NEED_CHECK_TIMEOUT * NANOSECONDS_PER_SECOND)
                << "armed once the last allocation ended";
            BlockDriverInfo bdi = {};
            ASSERT_EQ(bdrv_get_info(bs, &bdi), 0);
            EXPECT_TRUE(bdi.is_dirty);
        } else {
            // The main thread queries and flushes the node until the I/O
            // thread's timer has cleared the bit.
            int64_t deadline = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
            bool dirty = true;
            while (g_get_monotonic_time() < deadline) {
                BlockDriverInfo bdi = {};
                ASSERT_EQ(bdrv_get_info(bs, &bdi), 0);
                EXPECT_EQ(bdrv_flush(bs), 0);
                if (!bdi.is_dirty && features_on_disk(img) == 0) {
                    dirty = false;
                    break;
                }
                g_usleep(2000);
            }
            ASSERT_FALSE(dirty) << "the timer did not clear the bit";
            EXPECT_FALSE(timer_pending(s->need_check_timer));
            // A new allocation raises the bit again and arms the timer.
            IOThreadWrites again;
            run_writes(again, IOThreadWrites::N);
        }
        // Closed with the node still in the I/O thread and the timer
        // pending: the drain runs its work and stops it.
        blk_unref(blk);
        iothread_destroy(thread);
        if (fire) {
            cpu_disable_ticks();
        }
        EXPECT_EQ(features_on_disk(img), 0u);

        blk = open_zed(on_file(img), nullptr, 0);
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> back(8 << 20);
        ASSERT_EQ(blk_pread(blk, 0, back.size(), back.data(), 0), 0);
        EXPECT_TRUE(back == want);
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0);
        EXPECT_EQ(res.leaks, 0);
        blk_unref(blk);
        EXPECT_TRUE(reader_view(img) == want);
    }
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
}

// One write issued in the node's I/O thread; the main thread waits for it.
struct IOThreadWrite1 {
    BlockBackend *blk;
    int64_t offset;
    ZUVOIOVector qiov;
    std::atomic<int> ret{1};
};

void io_thread_write1_done(void *opaque, int ret)
{
    static_cast<IOThreadWrite1 *>(opaque)->ret = ret;
}

void io_thread_write1_start(void *opaque)
{
    auto *w = static_cast<IOThreadWrite1 *>(opaque);
    blk_aio_pwritev(w->blk, w->offset, &w->qiov, (BdrvRequestFlags)0, io_thread_write1_done, w);
}

// True once COND holds; false after two minutes.
bool wait_until(const std::function<bool()> &cond)
{
    int64_t deadline = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
    while (!cond()) {
        if (g_get_monotonic_time() > deadline) {
            return false;
        }
        g_usleep(1000);
    }
    return true;
}

int write_in(AioContext *ctx, BlockBackend *blk, int64_t offset, std::vector<uint8_t> &data)
{
    IOThreadWrite1 w;
    w.blk = blk;
    w.offset = offset;
    zuvo_iovec_init_buf(&w.qiov, data.data(), data.size());
    aio_bh_schedule_oneshot(ctx, io_thread_write1_start, &w);
    EXPECT_TRUE(wait_until([&] { return w.ret.load() != 1; })) << "the I/O thread did not finish";
    return w.ret.load();
}

// Holds the thread that reaches POINT first there, through the driver's
// test hook, until released: by the test itself, or by the main loop once
// MAY_GO holds there. The main loop runs only while the main thread waits
// in a drain, a lock or a request, so that release marks the main thread
// as having waited for the held one.
class HeldAt
{
  public:
    HeldAt(ZedTestPoint point, std::function<bool()> may_go)
        : point_(point), may_go_(std::move(may_go))
    {
        held = this;
        zatomic_set(&zed_test_hook, &HeldAt::hook);
    }
    ~HeldAt()
    {
        release();
        while (bh_scheduled_.load()) {
            aio_poll(zuvo_get_aio_context(), true);
        }
        zatomic_set(&zed_test_hook, (void (*)(BDRVZEDState *, ZedTestPoint)) nullptr);
        held = nullptr;
    }
    bool wait_entered()
    {
        return wait_until([this] { return entered_.load(); });
    }
    void release_from_main_loop()
    {
        bh_scheduled_ = true;
        aio_bh_schedule_oneshot(zuvo_get_aio_context(), bh, this);
    }
    bool released_by_main_loop() const { return by_main_loop_.load(); }
    void release() { released_ = true; }

  private:
    static inline HeldAt *held;
    static void hook(BDRVZEDState *, ZedTestPoint point)
    {
        if (point != held->point_ || held->calls_++) {
            return;
        }
        held->entered_ = true;
        while (!held->released_.load()) {
            g_usleep(100);
        }
    }
    static void bh(void *opaque)
    {
        auto *h = static_cast<HeldAt *>(opaque);
        if (!h->released_.load() && h->may_go_()) {
            h->by_main_loop_ = true;
            h->released_ = true;
        }
        if (h->released_.load()) {
            h->bh_scheduled_ = false;
        } else {
            aio_bh_schedule_oneshot(zuvo_get_aio_context(), bh, h);
        }
    }
    ZedTestPoint point_;
    std::function<bool()> may_go_;
    std::atomic<int> calls_{0};
    std::atomic<bool> entered_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> by_main_loop_{false};
    std::atomic<bool> bh_scheduled_{false};
};

// The expired timer has left the I/O thread's list and its callback is
// held at its entry while the main thread drains or closes the node: the
// drain waits for the callback and the work it starts, which clears the
// bit in the file before the drain ends, and the work runs once. The
// callback is let go by the main loop, which runs only while the drain
// waits.
TEST_F(ZedTest, DrainMeetsTheTimerLeavingItsList)
{
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "drained");
        std::string img = tmp("window.zed");
        IOThread *thread = nullptr;
        BlockBackend *blk = open_threaded(img, &thread);
        ASSERT_NE(blk, nullptr);
        AioContext *ctx = iothread_get_aio_context(thread);
        BDRVZEDState *s = zed_state(blk);
        BlockDriverState *bs = blk_bs(blk);
        std::vector<uint8_t> want(8 << 20);
        std::vector<uint8_t> d = random_bytes(4096, 21);
        ASSERT_EQ(write_in(ctx, blk, 0, d), 0);
        std::copy(d.begin(), d.end(), want.begin());
        EXPECT_EQ(features_on_disk(img), ZED_F_NEED_CHECK);
        EXPECT_TRUE(timer_pending(s->need_check_timer));
        EXPECT_EQ(zatomic_read(&bs->in_flight), 1u) << "the armed timer counts";
        {
            HeldAt h(ZedTestPoint::TimerCallback, [] { return true; });
            // Five seconds on: the timer expires now.
            timer_mod(s->need_check_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
            ASSERT_TRUE(h.wait_entered());
            EXPECT_FALSE(timer_pending(s->need_check_timer)) << "off its list";
            h.release_from_main_loop();
            if (close) {
                blk_unref(blk);
                blk = nullptr;
            } else {
                bdrv_drained_begin(bs);
            }
            EXPECT_TRUE(h.released_by_main_loop()) << "the drain waited for the callback";
            h.release();
            if (!close) {
                EXPECT_EQ(features_on_disk(img), 0u) << "the work ended within the drain";
                EXPECT_EQ(zatomic_read(&bs->in_flight), 0u);
                EXPECT_FALSE(s->allocating_write_reqs_plugged);
                EXPECT_FALSE(timer_pending(s->need_check_timer));
                bdrv_drained_end(bs);
                EXPECT_EQ(zatomic_read(&bs->in_flight), 0u) << "nothing armed again";
            }
        }
        if (!close) {
            // Allocations go on and arm the timer again; the close clears.
            d = random_bytes(4096, 22);
            ASSERT_EQ(write_in(ctx, blk, 65536, d), 0);
            std::copy(d.begin(), d.end(), want.begin() + 65536);
            EXPECT_EQ(features_on_disk(img), ZED_F_NEED_CHECK);
            EXPECT_TRUE(timer_pending(s->need_check_timer));
            blk_unref(blk);
        }
        EXPECT_EQ(features_on_disk(img), 0u);
        iothread_destroy(thread);
        EXPECT_TRUE(reader_view(img) == want);
    }
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
}

// The one in-flight count of the armed timer: re-arming keeps one, the
// fired timer hands it to its work, an allocating write queued behind that
// work arms the timer again with a count of its own, and a drain takes
// the timer and runs the work. An allocation ending inside a drained
// section leaves the timer to the section's end: armed there, the drain
// would wait for a clock that stands still.
TEST_F(ZedTest, TheArmedTimerHoldsOneCount)
{
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    std::string img = tmp("count.zed");
    BlockBackend *blk = open_threaded(img);
    ASSERT_NE(blk, nullptr);
    BDRVZEDState *s = zed_state(blk);
    BlockDriverState *bs = blk_bs(blk);
    AioContext *ctx = zuvo_get_aio_context();
    auto in_flight = [&] { return zatomic_read(&bs->in_flight); };
    // Polls the main loop until COND; false after two minutes.
    auto poll_until = [&](const std::function<bool()> &cond) {
        int64_t deadline = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
        while (!cond() && g_get_monotonic_time() < deadline) {
            if (!aio_poll(ctx, false)) {
                g_usleep(1000);
            }
        }
        return cond();
    };
    std::vector<uint8_t> want(8 << 20);
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<ZUVOIOVector> qiovs(2);
    std::atomic<int> rets[2] = {1, 1};
    auto start_write = [&](int i, int64_t at) {
        bufs.push_back(random_bytes(4096, 30 + i));
        std::copy(bufs.back().begin(), bufs.back().end(), want.begin() + at);
        zuvo_iovec_init_buf(&qiovs[(size_t)i], bufs.back().data(), 4096);
        blk_aio_pwritev(blk, at, &qiovs[(size_t)i], (BdrvRequestFlags)0,
                        [](void *opaque, int ret) { *static_cast<std::atomic<int> *>(opaque) = ret; },
                        &rets[i]);
    };

    std::vector<uint8_t> d = random_bytes(4096, 29);
    for (int64_t at : {0, 65536}) {
        ASSERT_EQ(blk_pwrite(blk, at, 4096, d.data(), 0), 0);
        std::copy(d.begin(), d.end(), want.begin() + at);
        EXPECT_TRUE(timer_pending(s->need_check_timer));
        EXPECT_EQ(in_flight(), 1u) << "armed at " << at;
    }

    // Fired: the count passes to the work, which waits for its flush; an
    // allocating write waits behind it and arms the timer when it ends.
    timer_mod(s->need_check_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    ASSERT_TRUE(poll_until([&] { return s->allocating_write_reqs_plugged; }));
    EXPECT_FALSE(timer_pending(s->need_check_timer));
    EXPECT_EQ(in_flight(), 1u) << "the work's count";
    start_write(0, 2 * 65536);
    ASSERT_TRUE(poll_until([&] { return rets[0].load() != 1; }));
    EXPECT_EQ(rets[0].load(), 0);
    EXPECT_TRUE(poll_until([&] { return in_flight() == 1; })) << in_flight();
    EXPECT_TRUE(timer_pending(s->need_check_timer));
    EXPECT_EQ(need_check(img), "1");

    // A drain takes the timer and runs its work; its end arms nothing.
    bdrv_drained_begin(bs);
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_FALSE(timer_pending(s->need_check_timer));
    EXPECT_EQ(need_check(img), "0");
    bdrv_drained_end(bs);
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_FALSE(timer_pending(s->need_check_timer));

    // An allocating write in flight when a drain begins ends inside it.
    start_write(1, 3 * 65536);
    bdrv_drained_begin(bs);
    EXPECT_EQ(rets[1].load(), 0) << "the drain waited for the write";
    EXPECT_EQ(need_check(img), "1");
    EXPECT_FALSE(timer_pending(s->need_check_timer)) << "not armed within the section";
    EXPECT_EQ(in_flight(), 0u);
    bdrv_drained_end(bs);
    EXPECT_TRUE(timer_pending(s->need_check_timer)) << "armed at its end";
    EXPECT_EQ(in_flight(), 1u);
    blk_unref(blk);
    EXPECT_EQ(need_check(img), "0");
    EXPECT_TRUE(reader_view(img) == want);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
}

// The timer's work in the I/O thread is held while it rewrites the
// header's sector; a truncate or a backing-file change from the main
// thread then waits for it instead of writing a header the work's stale
// sector overwrites. The work is let go by the main loop once the main
// thread's rewrite waits for the table lock.
TEST_F(ZedTest, HeaderRewritesWaitForTheTimersWork)
{
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    for (bool backing : {false, true}) {
        SCOPED_TRACE(backing ? "backing-file change" : "truncate");
        std::string img = tmp("hdr.zed");
        IOThread *thread = nullptr;
        BlockBackend *blk = open_threaded(img, &thread);
        ASSERT_NE(blk, nullptr);
        AioContext *ctx = iothread_get_aio_context(thread);
        BDRVZEDState *s = zed_state(blk);
        BlockDriverState *bs = blk_bs(blk);
        std::vector<uint8_t> d = random_bytes(4096, 23);
        ASSERT_EQ(write_in(ctx, blk, 0, d), 0);
        EXPECT_EQ(features_on_disk(img), ZED_F_NEED_CHECK);
        {
            HeldAt h(ZedTestPoint::HeaderWrite,
                     [s] { return zatomic_read(&s->table_lock.locked) > 1; });
            timer_mod(s->need_check_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
            ASSERT_TRUE(h.wait_entered());
            h.release_from_main_loop();
            if (backing) {
                EXPECT_EQ(bdrv_change_backing_file(bs, "under.raw", "raw", false), 0);
            } else {
                EXPECT_EQ(truncate(blk, 16 << 20, PREALLOC_MODE_OFF), "");
            }
            EXPECT_TRUE(h.released_by_main_loop()) << "the rewrite waited for the work's";
            h.release();
            bdrv_drained_begin(bs);
            bdrv_drained_end(bs);
        }
        if (backing) {
            EXPECT_EQ(info(img, "d['image_size'], d['features'], d['backing']"),
                      "8388608 5 under.raw");
        } else {
            EXPECT_EQ(info(img, "d['image_size'], d['features'], d['backing']"),
                      "16777216 0 None");
        }
        blk_unref(blk);
        iothread_destroy(thread);
        std::vector<uint8_t> want(backing ? 8 << 20 : 16 << 20);
        std::copy(d.begin(), d.end(), want.begin());
        EXPECT_TRUE(reader_view(img) == want);
    }
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
}

// Zero writes over unallocated clusters of the node's first table, in its
// I/O thread: each raises the need-check bit and arms the timer, which is
// made to expire at once, so that the timer's work rewrites the header
// there again and again. Nothing grows the file (growing a node from two
// threads at once is the generic layer's matter, not the header's).
struct TimerChurn {
    static constexpr int ROUNDS = 64;
    BlockBackend *blk = nullptr;
    BDRVZEDState *s = nullptr;
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
};

std::atomic<int> timer_churn_fired{0};

void timer_churn_count(BDRVZEDState *, ZedTestPoint point)
{
    if (point == ZedTestPoint::TimerCallback) {
        timer_churn_fired++;
    }
}

void coroutine_fn timer_churn_co(void *opaque)
{
    auto *c = static_cast<TimerChurn *>(opaque);
    for (int i = 0; i < TimerChurn::ROUNDS; i++) {
        if (blk_co_pwrite_zeroes(c->blk, (int64_t)(i + 1) * 4096, 4096, (BdrvRequestFlags)0) < 0) {
            c->failed++;
        }
        // Five seconds on: the timer expires now; its callback comes
        // before the next write.
        timer_mod(c->s->need_check_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
        while (timer_churn_fired.load() < i + 1) {
            zuvo_co_sleep_ns(ZUVO_CLOCK_REALTIME, 100 * 1000);
        }
    }
    c->done = true;
}

void timer_churn_start(void *opaque)
{
    aio_co_enter(zuvo_get_current_aio_context(), zuvo_coroutine_create(timer_churn_co, opaque));
}

// The same, free-running: the main thread changes the backing file and
// reads the node's info while the I/O thread's zero writes and its timer's
// work rewrite the header; the file ends with the last name the main
// thread wrote, and the thread checker sees every access to the header
// ordered.
TEST_F(ZedTest, HeaderRewritesRaceTheTimersWork)
{
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    std::string img = tmp("churn.zed");
    IOThread *thread = nullptr;
    BlockBackend *blk = open_threaded(img, &thread);
    ASSERT_NE(blk, nullptr);
    AioContext *ctx = iothread_get_aio_context(thread);
    BlockDriverState *bs = blk_bs(blk);
    TimerChurn c;
    c.blk = blk;
    c.s = zed_state(blk);
    // The table the zero writes fill, before they start.
    std::vector<uint8_t> d = random_bytes(4096, 24);
    ASSERT_EQ(write_in(ctx, blk, 0, d), 0);
    timer_churn_fired = 0;
    zatomic_set(&zed_test_hook, &timer_churn_count);
    aio_bh_schedule_oneshot(ctx, timer_churn_start, &c);
    std::string name;
    for (int n = 0; n < 8 || !c.done.load(); n++) {
        name = "b" + std::to_string(n) + ".raw";
        EXPECT_EQ(bdrv_change_backing_file(bs, name.c_str(), "raw", false), 0);
        BlockDriverInfo bdi = {};
        EXPECT_EQ(bdrv_get_info(bs, &bdi), 0);
    }
    EXPECT_EQ(c.failed.load(), 0);
    EXPECT_EQ(timer_churn_fired.load(), TimerChurn::ROUNDS);
    zatomic_set(&zed_test_hook, (void (*)(BDRVZEDState *, ZedTestPoint)) nullptr);
    bdrv_drained_begin(bs);
    EXPECT_EQ(info(img, "d['features'], d['backing']"), "5 " + name);
    std::string zero_entries = "[";
    for (int i = 1; i <= TimerChurn::ROUNDS; i++) {
        zero_entries += std::to_string(i) + (i < TimerChurn::ROUNDS ? ", " : "]");
    }
    EXPECT_EQ(info(img, "[int(k) for k in sorted(d['l2']['0'], key=int) if d['l2']['0'][k] == 1]"),
              zero_entries);
    bdrv_drained_end(bs);
    blk_unref(blk);
    iothread_destroy(thread);
    std::vector<uint8_t> want(8 << 20);
    std::copy(d.begin(), d.end(), want.begin());
    EXPECT_TRUE(reader_view(img) == want);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
}

} // namespace
