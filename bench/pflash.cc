// The CFI flash's two costs: a read-array load through address_space_read
// against the same load from a RAM region (ROMD reads are direct), and a
// 2048-byte buffered write cycle (commands, data, confirm, write-back to a
// raw file) against the host's pwrite of 2048 bytes to the same file, in
// the same run.
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "device-setup.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend.h"
#include "block/block-backend-io.h"
#include "block/block-drivers.h"
#include "hw/block/flash.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/core/zdev-properties.h"
#include "util/main-loop.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string>
#include <vector>

namespace
{

constexpr hwaddr kRam = 0x100000;
constexpr hwaddr kFlash = 0xFF000000;
constexpr uint64_t kSize = 1 << 20;
constexpr unsigned kLoad = 64;

const std::string &image_path()
{
    static std::string path = [] {
        std::string p = bench_tmpdir() + "/flash.img";
        std::vector<uint8_t> data(kSize, 0x5A);
        int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size())) {
            abort();
        }
        close(fd);
        return p;
    }();
    return path;
}

PFlashCFI01 *setup()
{
    static PFlashCFI01 *fl;
    if (fl) {
        return fl;
    }
    zuvo_init_main_loop(&error_abort);
    bench_device_machine_init();
    bdrv_init();
    bench_add_ram(kRam, kSize);
    ZDict *opts = zdict_new();
    zdict_put_str(opts, "driver", "raw");
    BlockBackend *blk = blk_new_open(image_path().c_str(), nullptr, opts, BDRV_OPEN_READ_WRITE,
                                     &error_abort);
    // Bank width 4: a 2048-byte write buffer.
    fl = pflash_cfi01_register(kFlash, "bench.flash", kSize, blk, 0x10000, 4, 0x89, 0x18, 0, 0,
                               0);
    return fl;
}

void BM_RamLoad(benchmark::State &state)
{
    setup();
    uint8_t buf[kLoad];
    for (auto _ : state) {
        address_space_read(&address_space_memory, kRam + 0x400, MEMTXATTRS_UNSPECIFIED, buf,
                           kLoad);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_RamLoad);

void BM_FlashArrayLoad(benchmark::State &state)
{
    setup();
    uint8_t buf[kLoad];
    for (auto _ : state) {
        address_space_read(&address_space_memory, kFlash + 0x400, MEMTXATTRS_UNSPECIFIED, buf,
                           kLoad);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_FlashArrayLoad);

void BM_HostPwrite2048(benchmark::State &state)
{
    setup();
    int fd = open(image_path().c_str(), O_WRONLY);
    std::vector<uint8_t> buf(2048, 0xA5);
    for (auto _ : state) {
        if (pwrite(fd, buf.data(), buf.size(), 0x8000) != ssize_t(buf.size())) {
            abort();
        }
    }
    close(fd);
}
BENCHMARK(BM_HostPwrite2048);

// The write-back alone: the same 2048 bytes through the flash's backend.
void BM_BackendPwrite2048(benchmark::State &state)
{
    PFlashCFI01 *fl = setup();
    std::vector<uint8_t> buf(2048, 0xA5);
    for (auto _ : state) {
        if (blk_pwrite(fl->blk, 0x8000, 2048, buf.data(), BdrvRequestFlags(0)) < 0) {
            abort();
        }
    }
}
BENCHMARK(BM_BackendPwrite2048);

void put32(hwaddr addr, uint32_t v)
{
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, 4);
}

// The cycle from 0xE8 to the confirm.  The flash stays in status mode
// after it, as firmware polls the status before its next command: the
// return to read array (a change of the region's mode, and with it of the
// guest's memory map) is not part of the cycle.
void BM_FlashBufferedWrite2048(benchmark::State &state)
{
    PFlashCFI01 *fl = setup();
    const uint32_t units = fl->writeblock_size / 4;
    const hwaddr block = kFlash + 0x8000;
    for (auto _ : state) {
        put32(block, 0xE8);
        put32(block, units - 1);
        for (uint32_t i = 0; i < units; i++) {
            put32(block + 4 * i, 0xA5A5A5A5u ^ i);
        }
        put32(block, 0xD0);
    }
    state.counters["block"] = fl->writeblock_size;
    if (fl->status & 0x30) {
        state.SkipWithError("the flash reported an error");
    }
}
BENCHMARK(BM_FlashBufferedWrite2048);

} // namespace
