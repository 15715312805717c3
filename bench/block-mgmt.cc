// Block management through the in-process monitor's dispatcher: the
// answer to query-block for eight raw drives against query-status (aim:
// at most 3 times as long); a blockdev-add and blockdev-del pair of a
// raw-over-file node against two query-status round trips plus an open
// and close of the file (aim: at most 1.5 times); the digest of a 1 TiB
// node's bitmap at 64 KiB granularity against hashing 2 MiB (aim: at most
// 1.1 times).  Reported only: "blockdev-snapshot-sync" of a 10 GiB drive
// (a new zcow2 overlay made, opened and put on top) against truncating and
// opening a new file of that size, and a 4 KiB read through a throttled
// backend whose limits are far above the load against the same backend
// unthrottled (a ratio below about 0.9 would be a regression).
#include "util/osdep.h"
#include "block-bench.h"
#include "zmp-dispatch-bench.h"
#include "bench-tmpdir.h"
#include "file-bench.h"
#include "block/block-backend.h"
#include "block/block-backend-global-state.h"
#include "block/debug-drivers.h"
#include "block/dirty-bitmap.h"
#include "block/zcow2.h"
#include "util/throttle.h"
#include "crypto/hash.h"
#include "test-blockdrv.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{


std::string image(const char *name)
{
    std::string path = bench_tmpdir() + "/" + name;
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)!ftruncate(fd, 1 << 20);
        close(fd);
    }
    return path;
}

ZObject *query_status()
{
    return zobject_from_json(R"({"execute": "query-status"})", &error_abort);
}

void BM_QueryStatus(benchmark::State &state)
{
    block_bench_setup();
    ZObject *req = query_status();
    for (auto _ : state) {
        bench_zmp_dispatch(req, state);
    }
    zobject_unref(req);
}
BENCHMARK(BM_QueryStatus);

void BM_QueryBlockEightDrives(benchmark::State &state)
{
    block_bench_setup();
    bench_register_raw_over_file();
    std::vector<BlockBackend *> blks;
    for (int i = 0; i < 8; i++) {
        std::string name = "d" + std::to_string(i);
        ZDict *d = bench_raw_over_file(image((name + ".img").c_str()), false);
        BlockBackend *blk = blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
        monitor_add_blk(blk, name.c_str(), &error_abort);
        blks.push_back(blk);
    }
    ZObject *req = zobject_from_json(R"({"execute": "query-block"})", &error_abort);
    for (auto _ : state) {
        bench_zmp_dispatch(req, state);
    }
    zobject_unref(req);
    for (BlockBackend *blk : blks) {
        monitor_remove_blk(blk);
        blk_unref(blk);
    }
}
BENCHMARK(BM_QueryBlockEightDrives);

void BM_TwoQueryStatusAndOpenClose(benchmark::State &state)
{
    block_bench_setup();
    std::string path = image("oc.img");
    ZObject *req = query_status();
    for (auto _ : state) {
        bench_zmp_dispatch(req, state);
        bench_zmp_dispatch(req, state);
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        close(fd);
    }
    zobject_unref(req);
}
BENCHMARK(BM_TwoQueryStatusAndOpenClose);

void BM_BlockdevAddDel(benchmark::State &state)
{
    block_bench_setup();
    bench_register_raw_over_file();
    std::string path = image("add.img");
    std::string add = R"({"execute": "blockdev-add", "arguments": {"driver": "raw",
        "node-name": "n0", "file": {"driver": "file", "filename": ")" +
                      path + R"("}}})";
    ZObject *add_req = zobject_from_json(add.c_str(), &error_abort);
    ZObject *del_req = zobject_from_json(
        R"({"execute": "blockdev-del", "arguments": {"node-name": "n0"}})", &error_abort);
    for (auto _ : state) {
        bench_zmp_dispatch(add_req, state);
        bench_zmp_dispatch(del_req, state);
    }
    zobject_unref(add_req);
    zobject_unref(del_req);
}
BENCHMARK(BM_BlockdevAddDel);

void BM_Sha256Of2MiB(benchmark::State &state)
{
    std::vector<char> buf(2 << 20, 0x5a);
    for (auto _ : state) {
        uint8_t *out = nullptr;
        size_t len = 0;
        zcrypto_hash_bytes(ZCRYPTO_HASH_ALGO_SHA256, buf.data(), buf.size(), &out, &len,
                           &error_abort);
        g_free(out);
    }
}
BENCHMARK(BM_Sha256Of2MiB);

void BM_BitmapDigestOneTiB(benchmark::State &state)
{
    block_bench_setup();
    BlockDriverState *bs = test_node_new(&bdrv_test_sized, "big", BDRV_OPEN_READ_WRITE,
                                         int64_t(1) << 40, 512);
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "b", &error_abort);
    bdrv_set_dirty_bitmap(bm, 0, int64_t(1) << 30);
    ZObject *req = zobject_from_json(
        R"({"execute": "x-debug-block-dirty-bitmap-sha256",
            "arguments": {"node": "big", "name": "b"}})",
        &error_abort);
    for (auto _ : state) {
        bench_zmp_dispatch(req, state);
    }
    zobject_unref(req);
    bdrv_release_dirty_bitmap(bm);
    bdrv_unref(bs);
}
BENCHMARK(BM_BitmapDigestOneTiB);

constexpr int64_t ten_gib = int64_t(10) << 30;

void BM_SnapshotSyncTenGiB(benchmark::State &state)
{
    block_bench_setup();
    bench_register_raw_over_file();
    static bool zcow2_registered;
    if (!zcow2_registered) {
        bdrv_register(&bdrv_zcow2);
        zcow2_registered = true;
    }
    std::string base = bench_tmpdir() + "/snap-base.img";
    std::string over = bench_tmpdir() + "/snap-over.zcow2";
    int fd = open(base.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, ten_gib) < 0) {
        state.SkipWithError("no base image");
        return;
    }
    close(fd);
    std::string cmd = R"({"execute": "blockdev-snapshot-sync", "arguments": {"device": "s0",
        "snapshot-file": ")" + over + R"("}})";
    ZObject *req = zobject_from_json(cmd.c_str(), &error_abort);
    for (auto _ : state) {
        state.PauseTiming();
        unlink(over.c_str());
        BlockBackend *blk = blk_new_open(nullptr, nullptr, bench_raw_over_file(base, false),
                                         BDRV_OPEN_READ_WRITE, &error_abort);
        monitor_add_blk(blk, "s0", &error_abort);
        state.ResumeTiming();
        bench_zmp_dispatch(req, state);
        state.PauseTiming();
        monitor_remove_blk(blk);
        blk_unref(blk);
        state.ResumeTiming();
    }
    zobject_unref(req);
    unlink(over.c_str());
    unlink(base.c_str());
}
BENCHMARK(BM_SnapshotSyncTenGiB)->Unit(benchmark::kMicrosecond);

// The reference: a new file of the same length made and opened.
void BM_TruncateAndOpenTenGiB(benchmark::State &state)
{
    std::string path = bench_tmpdir() + "/snap-ref.img";
    for (auto _ : state) {
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, ten_gib) < 0) {
            state.SkipWithError("no file");
            break;
        }
        close(fd);
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        close(fd);
    }
    unlink(path.c_str());
}
BENCHMARK(BM_TruncateAndOpenTenGiB)->Unit(benchmark::kMicrosecond);

// A 4 KiB read of a null drive; with the argument 1 the drive is throttled
// at the largest rates, far above what the loop asks.
void BM_ReadThrottledFarAboveTheLoad(benchmark::State &state)
{
    block_bench_setup();
    static bool null_registered;
    if (!null_registered) {
        bdrv_register(&bdrv_null_co);
        null_registered = true;
    }
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", "null-co");
    BlockBackend *blk = blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
    bool throttled = state.range(0) != 0;
    if (throttled) {
        ThrottleConfig cfg;
        throttle_config_init(&cfg);
        cfg.buckets[THROTTLE_BPS_TOTAL].avg = THROTTLE_VALUE_MAX;
        cfg.buckets[THROTTLE_OPS_TOTAL].avg = THROTTLE_VALUE_MAX;
        blk_io_limits_enable(blk, "bench");
        blk_set_io_limits(blk, &cfg);
    }
    std::vector<uint8_t> buf(4096);
    for (auto _ : state) {
        if (blk_pread(blk, 0, (int64_t)buf.size(), buf.data(), (BdrvRequestFlags)0) < 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetLabel(throttled ? "throttled" : "unthrottled");
    if (throttled) {
        blk_io_limits_disable(blk);
    }
    blk_unref(blk);
}
BENCHMARK(BM_ReadThrottledFarAboveTheLoad)->Arg(0)->Arg(1);

}  // namespace
