// The adapter's display refresh: a fully dirty 1024x768x32 frame shown in
// place from VRAM (only the dirty scan and the damage list run, no pixel is
// copied), a 1366x768x8 frame shown through the converted surface (every
// pixel converted), and the worst damage insert (256 entries that merge with
// nothing), against host memcpy of the same bytes in the same run.
#include "util/osdep.h"
#include "device-setup.h"
#include "exec/cpu-common.h"
#include "hw/core/zdev-properties.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/display/vmware_vga.h"
#include "test-pci.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);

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

void setup(uint32_t w, uint32_t h, uint32_t bpp)
{
    if (!chip) {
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
    }
    reg_write(SVGA_REG_ENABLE, 0);
    reg_write(SVGA_REG_WIDTH, w);
    reg_write(SVGA_REG_HEIGHT, h);
    reg_write(SVGA_REG_BITS_PER_PIXEL, bpp);
    reg_write(SVGA_REG_TRACES, 1);
    reg_write(SVGA_REG_ENABLE, 1);
    chip->fifo[SVGA_FIFO_MIN] = 4096;
    chip->fifo[SVGA_FIFO_MAX] = SVGA_FIFO_SIZE;
    chip->fifo[SVGA_FIFO_NEXT_CMD] = 4096;
    chip->fifo[SVGA_FIFO_STOP] = 4096;
    reg_write(SVGA_REG_CONFIG_DONE, 1);
    vmsvga_update_display(chip);
}

void BM_RefreshDirtyFrameInPlace(benchmark::State &state)
{
    setup(1024, 768, 32);
    const uint64_t bytes = 4096ull * 768;
    for (auto _ : state) {
        state.PauseTiming();
        memory_region_set_dirty(&chip->vga.vram, 0, bytes);
        state.ResumeTiming();
        vmsvga_update_display(chip);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_RefreshDirtyFrameInPlace);

// Every pixel converted: (width, height, depth, pitch lock).
void BM_RefreshConvertedFrame(benchmark::State &state)
{
    uint32_t w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
    setup(w, h, (uint32_t)state.range(2));
    if (state.range(3)) {
        reg_write(SVGA_REG_PITCHLOCK, (uint32_t)state.range(3));
        vmsvga_update_display(chip);
    }
    if (!chip->convert_surface) {
        state.SkipWithError("the mode is not shown through the converted surface");
    }
    const uint64_t bytes = (uint64_t)w * h * 4;
    for (auto _ : state) {
        vmsvga_invalidate(chip, "bench");
        vmsvga_update_display(chip);
    }
    reg_write(SVGA_REG_PITCHLOCK, 0);
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_RefreshConvertedFrame)
    ->Args({1366, 768, 8, 0})
    ->Args({1365, 768, 16, 0})
    ->Args({1024, 768, 32, 4097});

// The reference: a host copy of the frame's bytes.
void BM_MemcpyFrame(benchmark::State &state)
{
    const size_t bytes = state.range(0);
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_MemcpyFrame)->Arg(4096 * 768)->Arg(1366 * 768 * 4)->Arg(1365 * 768 * 4);

void BM_DamageInsertFullList(benchmark::State &state)
{
    setup(1024, 768, 32);
    vmsvga_damage_rect_s full[VMSVGA_DAMAGE_MAX];
    for (uint32_t i = 0; i < VMSVGA_DAMAGE_MAX; i++) {
        full[i] = {(i % 64) * 16, (i / 64) * 16, 2, 2};
    }
    for (auto _ : state) {
        memcpy(chip->damage, full, sizeof(full));
        chip->damage_count = VMSVGA_DAMAGE_MAX;
        vmsvga_damage_queue(chip, 500, 500, 3, 3);
    }
    chip->damage_count = 0;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DamageInsertFullList);
} // namespace
