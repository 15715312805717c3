// Guest memory access through system memory: buffer reads and writes of
// RAM (direct copies) and of a device region (dispatch into callbacks),
// from a thread that holds the BZL as device code does.
#include "util/osdep.h"
#include "device-setup.h"
#include "system/memory-access.h"
#include "util/error.h"

#include <benchmark/benchmark.h>

namespace
{

constexpr hwaddr RAM_BASE = 0x100000;
constexpr hwaddr IO_BASE = 0xfe000000;

uint64_t io_read(void *, hwaddr addr, unsigned)
{
    return addr;
}

void io_write(void *opaque, hwaddr, uint64_t data, unsigned)
{
    *static_cast<uint64_t *>(opaque) += data;
}

uint64_t io_sink;

const MemoryRegionOps io_ops = {
    .read = io_read,
    .write = io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void memory_setup()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    bench_machine_memory_init();
    bench_add_ram(RAM_BASE, 16 << 20);
    MemoryRegion *io = g_new0(MemoryRegion, 1);
    memory_region_init_io(io, nullptr, &io_ops, &io_sink, "bench-io", 0x1000);
    memory_region_add_subregion(get_system_memory(), IO_BASE, io);
}

void BM_ReadRam(benchmark::State &state)
{
    memory_setup();
    std::vector<uint8_t> buf(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(address_space_read(
            &address_space_memory, RAM_BASE, MEMTXATTRS_UNSPECIFIED, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadRam)->Arg(4)->Arg(64)->Arg(4096);

void BM_WriteRam(benchmark::State &state)
{
    memory_setup();
    std::vector<uint8_t> buf(state.range(0), 0x5a);
    for (auto _ : state) {
        benchmark::DoNotOptimize(address_space_write(
            &address_space_memory, RAM_BASE, MEMTXATTRS_UNSPECIFIED, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteRam)->Arg(4)->Arg(64)->Arg(4096);

void BM_ReadIo(benchmark::State &state)
{
    memory_setup();
    std::vector<uint8_t> buf(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(address_space_read(
            &address_space_memory, IO_BASE, MEMTXATTRS_UNSPECIFIED, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadIo)->Arg(4)->Arg(64);

void BM_WriteIo(benchmark::State &state)
{
    memory_setup();
    std::vector<uint8_t> buf(state.range(0), 0x5a);
    for (auto _ : state) {
        benchmark::DoNotOptimize(address_space_write(
            &address_space_memory, IO_BASE, MEMTXATTRS_UNSPECIFIED, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteIo)->Arg(4)->Arg(64);

} // namespace
