// Byte writes into the VGA legacy window: the chain-4 alias against the same
// writes to a RAM region, and the planar handler against a 1-byte write to
// a plain I/O region, all through the memory API as a guest issues them.
#include "util/osdep.h"
#include "device-setup.h"
#include "test-vga.h"
#include "hw/display/include/vga_regs.h"

#include <benchmark/benchmark.h>

namespace
{
// Times one-byte guest writes by four routes through one shared VGA device. Each benchmark calls
// setup(), which builds the device and its two comparison regions once; the VGA ones then program
// the mode through I/O ports, and write_bytes() runs the timed loop. The register state outlives a
// benchmark, so each VGA case sets its own mode first.
constexpr hwaddr kRamBase = 0x10000;
constexpr hwaddr kIoBase = 0x30000;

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
};

TestVGAState *dev;

void port_write(uint16_t port, uint8_t v)
{
    address_space_write(&dev->as_io, port, MEMTXATTRS_UNSPECIFIED, &v, 1);
}

void sequencer(uint8_t memory_mode)
{
    // Each pair of writes puts a register index in the first port and its value in the next, so
    // the order matters. Mask 0x0f enables all four planes.
    port_write(0x3c4, VGA_SEQ_PLANE_WRITE);
    port_write(0x3c5, 0x0f);
    port_write(0x3c4, VGA_SEQ_MEMORY_MODE);
    port_write(0x3c5, memory_mode);
    port_write(0x3ce, VGA_GFX_MISC);
    port_write(0x3cf, 0x01);
    port_write(0x3ce, VGA_GFX_BIT_MASK);
    port_write(0x3cf, 0xff);
}

void setup()
{
    if (dev) {
        return;
    }
    bench_machine_memory_init();
    dev = test_vga_new(16, false, &error_abort);
    MemoryRegion *ram = g_new0(MemoryRegion, 1);
    memory_region_init_ram(ram, nullptr, "bench-vga-ram", 64 * KiB, &error_abort);
    memory_region_add_subregion(&dev->memory, kRamBase, ram);
    MemoryRegion *io = g_new0(MemoryRegion, 1);
    memory_region_init_io(io, nullptr, &io_ops, &io_sink, "bench-vga-io", 0x1000);
    memory_region_add_subregion(&dev->memory, kIoBase, io);
}

void write_bytes(benchmark::State &state, hwaddr base, hwaddr mask)
{
    // The mask must be a power of two minus one and stay inside the region: with 0xfff, i = 0x1000
    // wraps back to offset 0.
    uint32_t i = 0;
    for (auto _ : state) {
        uint8_t v = (uint8_t)i;
        benchmark::DoNotOptimize(
            address_space_write(&dev->as_memory, base + (i & mask), MEMTXATTRS_UNSPECIFIED, &v, 1));
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RamByteWrite(benchmark::State &state)
{
    setup();
    write_bytes(state, kRamBase, 0xffff);
}
BENCHMARK(BM_RamByteWrite);

void BM_Chain4AliasByteWrite(benchmark::State &state)
{
    setup();
    sequencer(0x0e);
    // Without the alias the loop would time another write path under this name.
    if (!dev->vga.has_chain4_alias) {
        state.SkipWithError("no chain-4 alias");
        return;
    }
    write_bytes(state, 0xa0000, 0xffff);
}
BENCHMARK(BM_Chain4AliasByteWrite);

void BM_IoRegionByteWrite(benchmark::State &state)
{
    setup();
    write_bytes(state, kIoBase, 0xfff);
}
BENCHMARK(BM_IoRegionByteWrite);

void BM_PlanarHandlerByteWrite(benchmark::State &state)
{
    setup();
    // 0x06 is 0x0e without bit 3, the chain-4 bit.
    sequencer(0x06);
    write_bytes(state, 0xa0000, 0xffff);
}
BENCHMARK(BM_PlanarHandlerByteWrite);
} // namespace
