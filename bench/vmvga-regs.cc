// The SVGA adapter's register ports as a polling driver uses them: a read
// of the value port, and a BUSY read with SYNC clear (one lock acquisition
// and release), each against a 4-byte read of a plain I/O region, all
// through the system I/O space as a vCPU issues them.
#include "util/osdep.h"
#include "vmvga-bench.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr uint16_t kPlainBase = 0xd000;
constexpr int kDevfn = PCI_DEVFN(3, 0);

uint64_t plain_read(void *, hwaddr addr, unsigned)
{
    return addr;
}
void plain_write(void *, hwaddr, uint64_t, unsigned) {}
const MemoryRegionOps plain_ops = {
    .read = plain_read,
    .write = plain_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

uint32_t in(uint16_t port)
{
    uint32_t v = 0;
    address_space_read(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, 4);
    return v;
}

void setup()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    // The device lock is taken as in the product.
    vmvga_bench_adapter(kSvgaBase, kDevfn);
    MemoryRegion *plain = g_new0(MemoryRegion, 1);
    memory_region_init_io(plain, nullptr, &plain_ops, nullptr, "bench-plain-io", 16);
    memory_region_add_subregion(get_system_io(), kPlainBase, plain);
}

void BM_PlainIoRead(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        benchmark::DoNotOptimize(in(kPlainBase + 4));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainIoRead);

void BM_ValuePortRead(benchmark::State &state)
{
    setup();
    vmvga_bench_out(kSvgaBase + SVGA_INDEX_PORT, SVGA_REG_ID);
    for (auto _ : state) {
        benchmark::DoNotOptimize(in(kSvgaBase + SVGA_VALUE_PORT));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValuePortRead);

void BM_BusyReadSyncClear(benchmark::State &state)
{
    setup();
    vmvga_bench_out(kSvgaBase + SVGA_INDEX_PORT, SVGA_REG_BUSY);
    for (auto _ : state) {
        benchmark::DoNotOptimize(in(kSvgaBase + SVGA_VALUE_PORT));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BusyReadSyncClear);
} // namespace
