// Block management through the in-process monitor's dispatcher: the
// answer to query-block for eight raw drives against query-status (aim:
// at most 3 times as long); a blockdev-add and blockdev-del pair of a
// raw-over-file node against two query-status round trips plus an open
// and close of the file (aim: at most 1.5 times); the digest of a 1 TiB
// node's bitmap at 64 KiB granularity against hashing 2 MiB (aim: at most
// 1.1 times).
#include "util/osdep.h"
#include "block-bench.h"
#include "zmp-dispatch-bench.h"
#include "bench-tmpdir.h"
#include "file-bench.h"
#include "block/block-backend.h"
#include "block/dirty-bitmap.h"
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

}  // namespace
