// The VGA display update: a fully dirty VBE 1024x768x32 frame, shown in
// place over VRAM, and a full mode 12h redraw through the planar drawer,
// each beside a memcpy of its output as the reference.
#include "util/osdep.h"
#include "device-setup.h"
#include "test-vga.h"
#include "vga-capture.h"
#include "hw/display/vga/draw.h"
#include "hw/display/include/vga_regs.h"
#include "ui/console.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
TestVGAState *dev;

void outb(uint16_t port, uint8_t v)
{
    address_space_write(&dev->as_io, port, MEMTXATTRS_UNSPECIFIED, &v, 1);
}
void outw(uint16_t port, uint16_t v)
{
    address_space_write(&dev->as_io, port, MEMTXATTRS_UNSPECIFIED, &v, 2);
}

void setup()
{
    if (dev) {
        return;
    }
    bench_machine_memory_init();
    dev = test_vga_new(16, false, &error_abort);
    dev->vga.con = zuvo_graphic_console_create(DEVICE(dev), 0, &vga_ops, &dev->vga);
    uint8_t v;
    address_space_read(&dev->as_io, 0x3da, MEMTXATTRS_UNSPECIFIED, &v, 1);
    outb(0x3c0, 0x20); // video on, as the BIOS leaves it
}

void set_mode(const VgaModeTable &t)
{
    outw(VBE_DISPI_IOPORT_INDEX, VBE_DISPI_INDEX_ENABLE);
    outw(0x1d0, 0);
    outb(0x3c2, t.misc);
    for (int i = 0; i < 5; i++) {
        outb(0x3c4, i);
        outb(0x3c5, t.seq[i]);
    }
    outb(0x3d4, 0x11);
    outb(0x3d5, 0);
    for (int i = 0; i < 25; i++) {
        outb(0x3d4, i);
        outb(0x3d5, t.crtc[i]);
    }
    for (int i = 0; i < 9; i++) {
        outb(0x3ce, i);
        outb(0x3cf, t.gfx[i]);
    }
    uint8_t v;
    for (int i = 0; i < 21; i++) {
        address_space_read(&dev->as_io, 0x3da, MEMTXATTRS_UNSPECIFIED, &v, 1);
        outb(0x3c0, i);
        outb(0x3c0, t.attr[i]);
    }
    outb(0x3c0, 0x20);
}

void set_vbe(uint16_t x, uint16_t y, uint16_t bpp)
{
    const uint16_t regs[][2] = {
        {VBE_DISPI_INDEX_ENABLE, 0},
        {VBE_DISPI_INDEX_XRES, x},
        {VBE_DISPI_INDEX_YRES, y},
        {VBE_DISPI_INDEX_BPP, bpp},
        {VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED | VBE_DISPI_LFB_ENABLED}};
    for (const auto &r : regs) {
        outw(VBE_DISPI_IOPORT_INDEX, r[0]);
        outw(0x1d0, r[1]);
    }
}

void redraw(benchmark::State &state, uint32_t dirty_bytes, size_t output_bytes)
{
    VGACommonState *s = &dev->vga;
    vga_update_display(s);
    for (auto _ : state) {
        memory_region_set_dirty(&s->vram, 0, dirty_bytes);
        benchmark::DoNotOptimize(vga_update_display(s));
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * output_bytes));
}

void copy(benchmark::State &state, size_t bytes)
{
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

constexpr size_t kVbeFrame = 1024 * 768 * 4;
constexpr size_t kMode12hOutput = 640 * 480 * 4;

// Expected at most 0.1x the time of the memcpy of the same frame.
void BM_VbeShared1024x768x32FullyDirty(benchmark::State &state)
{
    setup();
    set_vbe(1024, 768, 32);
    redraw(state, kVbeFrame, kVbeFrame);
}
BENCHMARK(BM_VbeShared1024x768x32FullyDirty);

void BM_MemcpyVbeFrame(benchmark::State &state)
{
    copy(state, kVbeFrame);
}
BENCHMARK(BM_MemcpyVbeFrame);

// Expected at least 0.3x the bandwidth of the memcpy of its output.
void BM_Mode12hFullRedraw(benchmark::State &state)
{
    setup();
    set_mode(vga_mode_12h);
    redraw(state, 256 * KiB, kMode12hOutput);
}
BENCHMARK(BM_Mode12hFullRedraw);

void BM_MemcpyMode12hOutput(benchmark::State &state)
{
    copy(state, kMode12hOutput);
}
BENCHMARK(BM_MemcpyMode12hOutput);
} // namespace
