// A guest's 32-bit read of the IDE data port during an open PIO window,
// through the port space as the CPU's IN reaches it, against a read of a
// plain I/O region in the same space: the port list, the channel and the
// window checks are what the data port adds.  And the same reads as a
// REP INSD hands them over: runs of one sector (128 dwords) at once, the
// time given per dword.
#include "util/osdep.h"
#include "device-setup.h"
#include "hw/ide/ide-internal.h"
#include "hw/isa/isa.h"
#include "system/address-spaces.h"
#include "system/ioport.h"
#include "util/error.h"

#include <benchmark/benchmark.h>

namespace
{

constexpr uint16_t kPlainPort = 0x3000;

uint64_t plain_read(void *, hwaddr addr, unsigned)
{
    return addr;
}
void plain_write(void *, hwaddr, uint64_t, unsigned) {}
const MemoryRegionOps plain_ops = {
    .read = plain_read,
    .write = plain_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

IDEBus *ide_setup()
{
    static IDEBus *bus = nullptr;
    if (bus) {
        return bus;
    }
    bench_device_machine_init();
    ISABus *isa = isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
    MemoryRegion *plain = g_new0(MemoryRegion, 1);
    memory_region_init_io(plain, nullptr, &plain_ops, nullptr, "bench-plain-io", 4);
    memory_region_add_subregion(get_system_io(), kPlainPort, plain);
    bus = static_cast<IDEBus *>(g_malloc0(sizeof(IDEBus)));
    // The channel hangs under the ISA bus's bridge, as under its function.
    ide_bus_init(bus, sizeof(IDEBus), BUS(isa)->parent, 0, 2);
    ide_bus_init_output_irq(bus, nullptr);
    if (ide_init_ioport(bus, nullptr, 0x1f0, 0x3f6)) {
        abort();
    }
    return bus;
}

void BM_PlainPortReadl(benchmark::State &state)
{
    ide_setup();
    uint32_t v;
    for (auto _ : state) {
        address_space_read(&address_space_io, kPlainPort, MEMTXATTRS_UNSPECIFIED, &v, 4);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_PlainPortReadl);

void BM_IdeDataPortReadl(benchmark::State &state)
{
    IDEBus *bus = ide_setup();
    IDEState *s = &bus->ifs[0];
    constexpr int kWindow = IDE_DMA_BUF_SECTORS * 512;
    ide_transfer_start(s, s->io_buffer, kWindow, ide_transfer_stop);
    int left = kWindow / 4;
    uint32_t v;
    for (auto _ : state) {
        address_space_read(&address_space_io, 0x1f0, MEMTXATTRS_UNSPECIFIED, &v, 4);
        benchmark::DoNotOptimize(v);
        if (--left == 0) {
            // A new block, as the next sector read opens it.
            ide_transfer_start(s, s->io_buffer, kWindow, ide_transfer_stop);
            left = kWindow / 4;
        }
    }
}
BENCHMARK(BM_IdeDataPortReadl);

void BM_IdeDataPortReadRun(benchmark::State &state)
{
    IDEBus *bus = ide_setup();
    IDEState *s = &bus->ifs[0];
    constexpr int kWindow = IDE_DMA_BUF_SECTORS * 512;
    constexpr uint32_t kRun = 128;
    ide_transfer_start(s, s->io_buffer, kWindow, ide_transfer_stop);
    alignas(64) static uint8_t sector[kRun * 4];
    for (auto _ : state) {
        bool ended = false;
        uint32_t n = address_space_io_read_bulk(&address_space_io, 0x1f0, 4, sector, kRun,
                                                MEMTXATTRS_UNSPECIFIED, &ended);
        benchmark::DoNotOptimize(sector);
        if (n != kRun) {
            state.SkipWithError("the data port took no run");
            break;
        }
        if (ended) {
            ide_transfer_start(s, s->io_buffer, kWindow, ide_transfer_stop);
        }
    }
    // Items are dwords: the per-item time compares with one single read.
    state.SetItemsProcessed(state.iterations() * kRun);
}
BENCHMARK(BM_IdeDataPortReadRun);

} // namespace
