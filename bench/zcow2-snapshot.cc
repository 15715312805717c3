// zcow2 internal snapshots: creating and deleting a snapshot of an 8 GiB
// image whose every cluster is mapped ("metadata" preallocation: the walk
// reads and writes the same tables a fully written image has) against
// reading all its L2 tables and refcount blocks from the file (goal: within
// 3x), and saving 256 MiB of VM state against a raw write of 256 MiB
// through the block layer (goal: 0.8 of the raw rate).
#include "zcow2-files-bench.h"
#include "block/raw-format.h"
#include "block/snapshot.h"
#include "util/cutils.h"

#include <benchmark/benchmark.h>

namespace
{

// Reads every L1-named L2 table and every refcount block of PATH.
void read_tables(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    auto be64 = [&](off_t at) {
        uint64_t v = 0;
        if (pread(fd, &v, 8, at) != 8) {
            return UINT64_C(0);
        }
        return (uint64_t)__builtin_bswap64(v);
    };
    uint32_t cluster_bits = (uint32_t)(be64(16) >> 32);
    size_t cs = (size_t)1 << cluster_bits;
    uint32_t l1_size = (uint32_t)be64(32);
    uint64_t l1_off = be64(40), rt_off = be64(48);
    uint32_t rt_clusters = (uint32_t)(be64(56) >> 32);
    std::vector<uint8_t> buf(cs);
    for (uint32_t i = 0; i < l1_size; i++) {
        uint64_t e = be64((off_t)(l1_off + 8 * i)) & UINT64_C(0x00fffffffffffe00);
        if (e && pread(fd, buf.data(), cs, (off_t)e) < 0) {
            break;
        }
    }
    for (uint64_t i = 0; i < rt_clusters * cs / 8; i++) {
        uint64_t e = be64((off_t)(rt_off + 8 * i)) & ~UINT64_C(0x1ff);
        if (e && pread(fd, buf.data(), cs, (off_t)e) < 0) {
            break;
        }
    }
    close(fd);
}

void BM_CreateDeleteAgainstTableRead(benchmark::State &state)
{
    zcow2_bench_setup();
    std::string img = bench_tmpdir() + "/snap.zcow2";
    zcow2_bench_create(img, {{"size", std::to_string(INT64_C(8) << 30)},
                             {"preallocation", "metadata"}});
    BlockBackend *blk = zcow2_bench_backend(img);
    double snap = 0, tables = 0;
    for (auto _ : state) {
        snap = zcow2_bench_seconds([&] {
            ZUVOSnapshotInfo sn;
            pstrcpy(sn.name, sizeof(sn.name), "bench");
            bdrv_snapshot_create(blk_bs(blk), &sn);
            bdrv_drained_begin(blk_bs(blk));
            bdrv_snapshot_delete(blk_bs(blk), sn.id_str, nullptr, &error_abort);
            bdrv_drained_end(blk_bs(blk));
        });
        tables = zcow2_bench_seconds([&] { read_tables(img); });
    }
    blk_unref(blk);
    unlink(img.c_str());
    state.counters["snapshot_s"] = snap;
    state.counters["tables_s"] = tables;
    state.counters["ratio"] = tables > 0 ? snap / tables : 0;
}
BENCHMARK(BM_CreateDeleteAgainstTableRead)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SaveVmStateAgainstRawWrite(benchmark::State &state)
{
    zcow2_bench_setup();
    bdrv_register(&bdrv_raw);
    std::string img = bench_tmpdir() + "/vm.zcow2", raw = bench_tmpdir() + "/vm.raw";
    zcow2_bench_create(img, {{"size", std::to_string(INT64_C(1) << 30)}});
    std::vector<uint8_t> data(256 << 20, 0x5a);
    double vm = 0, rawt = 0;
    for (auto _ : state) {
        BlockBackend *blk = zcow2_bench_backend(img);
        vm = zcow2_bench_seconds([&] {
            blk_save_vmstate(blk, data.data(), 0, (int)data.size());
            blk_flush(blk);
        });
        blk_unref(blk);

        int fd = open(raw.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        close(fd);
        ZDict *o = zdict_new();
        zdict_put_str(o, "driver", "raw");
        zdict_put_str(o, "file.driver", "zcow2-host");
        zdict_put_str(o, "file.filename", raw.c_str());
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, BDRV_OPEN_READ_WRITE, &error_abort);
        BlockBackend *rblk = blk_new_with_bs(bs, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL,
                                             &error_abort);
        bdrv_unref(bs);
        blk_set_allow_write_beyond_eof(rblk, true);
        rawt = zcow2_bench_seconds([&] {
            blk_pwrite(rblk, 0, (int64_t)data.size(), data.data(), 0);
            blk_flush(rblk);
        });
        blk_unref(rblk);
    }
    unlink(img.c_str());
    unlink(raw.c_str());
    state.counters["vmstate_s"] = vm;
    state.counters["raw_s"] = rawt;
    state.counters["rate_ratio"] = vm > 0 ? rawt / vm : 0;
}
BENCHMARK(BM_SaveVmStateAgainstRawWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
