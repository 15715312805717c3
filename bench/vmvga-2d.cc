// The 2D rectangle commands on one VRAM-sized frame: a full-screen
// 1024x768x32 RECT_FILL through the FIFO, a one-row scroll RECT_COPY and
// an xor RECT_ROP_FILL, against host memset and memmove of the same bytes
// in the same run.
#include "util/osdep.h"
#include "device-setup.h"
#include "exec/cpu-common.h"
#include "hw/core/zdev-properties.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/display/vmware_vga.h"
#include "test-pci.h"

#include <benchmark/benchmark.h>
#include <initializer_list>
#include <vector>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint32_t kMin = 4096;
constexpr size_t kFrame = 4096u * 768;

vmsvga_state_s *chip;

void out(uint16_t port, uint32_t v)
{
    address_space_write(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, 4);
}

void reg_write(uint32_t index, uint32_t v)
{
    out(kSvgaBase + SVGA_INDEX_PORT, index);
    out(kSvgaBase + SVGA_VALUE_PORT, v);
}

void setup()
{
    if (chip) {
        return;
    }
    bench_machine_memory_init();
    tcg_allowed = true;
    PCIHostState *host = test_pci_host_new(0);
    DeviceState *d = zdev_new(TYPE_VMWARE_SVGA);
    zdev_prop_set_string(d, "romfile", "");
    object_property_set_int(OBJECT(d), "addr", kDevfn, &error_abort);
    zdev_realize_and_unref(d, BUS(host->bus), &error_abort);
    chip = &VMWARE_SVGA(d)->chip;
    out(0xcf8, 0x80000000u | (kDevfn << 8) | 0x10);
    out(0xcfc, kSvgaBase | 1);
    out(0xcf8, 0x80000000u | (kDevfn << 8) | 0x04);
    out(0xcfc, PCI_COMMAND_IO);
    reg_write(SVGA_REG_WIDTH, 1024);
    reg_write(SVGA_REG_HEIGHT, 768);
    reg_write(SVGA_REG_BITS_PER_PIXEL, 32);
    reg_write(SVGA_REG_ENABLE, 1);
    chip->fifo[SVGA_FIFO_MIN] = kMin;
    chip->fifo[SVGA_FIFO_MAX] = SVGA_FIFO_SIZE;
    chip->fifo[SVGA_FIFO_NEXT_CMD] = kMin;
    chip->fifo[SVGA_FIFO_STOP] = kMin;
    reg_write(SVGA_REG_CONFIG_DONE, 1);
}

// One command at MIN, run through the FIFO loop each iteration.
void run_command(benchmark::State &state, std::initializer_list<uint32_t> words)
{
    setup();
    uint32_t n = 0;
    for (uint32_t w : words) {
        chip->fifo[kMin / 4 + n++] = w;
    }
    for (auto _ : state) {
        chip->fifo[SVGA_FIFO_STOP] = kMin;
        chip->fifo[SVGA_FIFO_NEXT_CMD] = kMin + 4 * n;
        vmsvga_fifo_run_impl(chip, 0xFFFFFFFFu);
        chip->damage_count = 0;
    }
    if (chip->fifo[SVGA_FIFO_STOP] != kMin + 4 * n) {
        state.SkipWithError("the command was not consumed");
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
}

void BM_RectFillFullScreen(benchmark::State &state)
{
    run_command(state, {SVGA_CMD_RECT_FILL, 0x00336699u, 0, 0, 1024, 768});
}
BENCHMARK(BM_RectFillFullScreen);

void BM_RectCopyScrollOneRow(benchmark::State &state)
{
    run_command(state, {SVGA_CMD_RECT_COPY, 0, 1, 0, 0, 1024, 767});
}
BENCHMARK(BM_RectCopyScrollOneRow);

void BM_RectRopFillXor(benchmark::State &state)
{
    run_command(state, {SVGA_CMD_RECT_ROP_FILL, 0x00FFFFFFu, 0, 0, 1024, 768, 6});
}
BENCHMARK(BM_RectRopFillXor);

void BM_HostMemset(benchmark::State &state)
{
    std::vector<uint8_t> b(kFrame);
    for (auto _ : state) {
        memset(b.data(), 0x5a, kFrame);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_HostMemset);

void BM_HostMemmoveOneRow(benchmark::State &state)
{
    std::vector<uint8_t> b(kFrame);
    for (auto _ : state) {
        memmove(b.data(), b.data() + 4096, kFrame - 4096);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_HostMemmoveOneRow);
} // namespace
