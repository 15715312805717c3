// READ(10) of 1 MiB through scsi-hd on the tests' adapter, in its bounce
// form (eight 128 KiB chunks handed to the adapter) and its scatter-gather
// form (one DMA read into guest RAM), against host pread of 1 MiB of the
// same file in the same run (goals: at least 1/2 and 3/4 of its rate).
#include "bench-tmpdir.h"
#include "device-setup.h"
#include "test-scsi-hba.h"

#include "block/block-backend.h"
#include "block/block-backend-global-state.h"
#include "block/block-drivers.h"
#include "block/block_int.h"
#include "util/aio.h"
#include "util/main-loop.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr uint64_t kFile = 64 << 20;
constexpr hwaddr kRam = 0x1000000;

struct Rig {
    std::string path;
    TestScsiHba *bounce = nullptr, *sg = nullptr;
    SCSIDevice *d_bounce = nullptr, *d_sg = nullptr;
};

Rig &rig()
{
    static Rig r;
    if (r.d_bounce) {
        return r;
    }
    bench_machine_memory_init();
    zuvo_init_main_loop(&error_abort);
    bdrv_init();
    bench_add_ram(kRam, 4 << 20);
    r.path = bench_tmpdir() + "/scsi-disk.img";
    int fd = open(r.path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    std::vector<uint8_t> b(1 << 20);
    for (uint64_t off = 0; off < kFile; off += b.size()) {
        for (size_t i = 0; i < b.size(); i++) {
            b[i] = (uint8_t)(off + i * 7);
        }
        if (pwrite(fd, b.data(), b.size(), (off_t)off) != (ssize_t)b.size()) {
            abort();
        }
    }
    close(fd);
    auto backend = [&](const char *name) {
        ZDict *opts = zdict_new();
        zdict_put_str(opts, "driver", "raw");
        BlockBackend *blk = blk_new_open(r.path.c_str(), nullptr, opts, 0, &error_abort);
        monitor_add_blk(blk, name, &error_abort);
        return blk;
    };
    TestScsiHbaOptions o;
    r.bounce = test_scsi_hba_new("bench-scsi.0", o, &address_space_memory);
    o.sg = true;
    r.sg = test_scsi_hba_new("bench-scsi.1", o, &address_space_memory);
    r.d_bounce = test_scsi_plug(r.bounce, "scsi-cd", 0, 0, backend("b0"));
    r.d_sg = test_scsi_plug(r.sg, "scsi-cd", 0, 0, backend("b1"));
    if (!r.d_bounce || !r.d_sg) {
        abort();
    }
    return r;
}

void read_1m(benchmark::State &state, bool sg)
{
    Rig &r = rig();
    TestScsiHba *hba = sg ? r.sg : r.bounce;
    SCSIDevice *d = sg ? r.d_sg : r.d_bounce;
    uint32_t lba = 0;
    // 2048-byte blocks: 512 of them are 1 MiB.
    for (auto _ : state) {
        std::vector<uint8_t> cdb = {READ_10, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0};
        scsi_put_be32(&cdb[2], lba);
        // The data stay where the transfer put them (the adapter's buffer
        // or guest RAM); nothing reads them back.
        TestScsiReq *t = test_scsi_submit(hba, d, 0, cdb, {}, sg ? kRam : 0);
        test_scsi_wait(t);
        if (!t->completed || t->status != GOOD) {
            state.SkipWithError("READ(10) failed");
            break;
        }
        test_scsi_release(t);
        hba->reqs.clear();
        lba = (lba + 512) % (uint32_t)(kFile / 2048);
    }
    state.SetBytesProcessed((int64_t)state.iterations() << 20);
}

void BM_ScsiRead1MBounce(benchmark::State &state)
{
    read_1m(state, false);
}
BENCHMARK(BM_ScsiRead1MBounce)->UseRealTime();

void BM_ScsiRead1MScatterGather(benchmark::State &state)
{
    read_1m(state, true);
}
BENCHMARK(BM_ScsiRead1MScatterGather)->UseRealTime();

void BM_HostPread1M(benchmark::State &state)
{
    Rig &r = rig();
    int fd = open(r.path.c_str(), O_RDONLY);
    std::vector<uint8_t> buf(1 << 20);
    uint64_t off = 0;
    for (auto _ : state) {
        if (pread(fd, buf.data(), buf.size(), (off_t)off) != (ssize_t)buf.size()) {
            state.SkipWithError("pread failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
        off = (off + buf.size()) % kFile;
    }
    close(fd);
    state.SetBytesProcessed((int64_t)state.iterations() << 20);
}
BENCHMARK(BM_HostPread1M)->UseRealTime();
} // namespace
