// One display refresh of screen target 0 with a full 1920x1080 dirty frame
// on the adapter without 3D: the frame copied from the surface's CPU image
// into the scan-out storage, and the same refresh while that image is the
// direct scan-out (damage only), against memcpy of the frame in the same
// run.
// Goals: the copying refresh at least 1/2 of the memcpy; with direct
// scan-out attached, under 1/20 of it.
#include "util/osdep.h"
#include "vmvga-bench.h"
#include "hw/display/svga3d/svga3d.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint32_t kMin = 4096;
constexpr uint32_t kW = 1920, kH = 1080;
constexpr uint32_t kFrame = kW * kH * 4;
// Guest RAM: the MOB, surface and screen-target tables, then the frame.
constexpr hwaddr kRam = 0x1000000;
constexpr uint64_t kTablePpn = kRam / 4096;
constexpr uint64_t kFramePpn = kTablePpn + 16;

vmsvga_state_s *chip;

bool run(const std::vector<uint32_t> &words)
{
    return vmvga_bench_fifo_run(chip, kMin, words);
}

// The driver's order: object tables, the frame's MOB, the surface bound to
// it and filled, screen target 0 defined and bound.
bool setup()
{
    if (chip) {
        return true;
    }
    chip = vmvga_bench_adapter(kSvgaBase, kDevfn);
    vmvga_bench_out(0xcf8, 0x80000000u | (kDevfn << 8) | 0x04);
    vmvga_bench_out(0xcfc, PCI_COMMAND_IO | PCI_COMMAND_MASTER);
    vmvga_bench_reg_write(kSvgaBase, SVGA_REG_WIDTH, kW);
    vmvga_bench_reg_write(kSvgaBase, SVGA_REG_HEIGHT, kH);
    vmvga_bench_reg_write(kSvgaBase, SVGA_REG_BITS_PER_PIXEL, 32);
    vmvga_bench_fifo_on(chip, kSvgaBase);
    chip->vgpu_generation = VMSVGA_VGPU_9;
    MemoryRegion *mr = bench_add_ram(kRam, 16 * 4096 + kFrame);
    auto *ram = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr));
    memset(ram + 16 * 4096, 0x5a, kFrame);
    auto otable = [](uint32_t type, uint32_t page, uint32_t size) {
        return run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, type, (uint32_t)(kTablePpn + page), 0, size,
                    0, SVGA3D_MOBFMT_RANGE});
    };
    return otable(SVGA_OTABLE_MOB, 0, 4096) && otable(SVGA_OTABLE_SURFACE, 1, 4096) &&
           otable(SVGA_OTABLE_SCREENTARGET, 2, 4096) &&
           run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, 1, SVGA3D_MOBFMT_RANGE, (uint32_t)kFramePpn, 0,
                kFrame}) &&
           run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, 1, SVGA3D_SURFACE_SCREENTARGET,
                SVGA3D_X8R8G8B8, 1, 0, 0, kW, kH, 1, 0, 0}) &&
           run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, 1, 1}) &&
           run({SVGA_3D_CMD_UPDATE_GB_IMAGE, 36, 1, 0, 0, 0, 0, 0, kW, kH, 1}) &&
           run({SVGA_3D_CMD_DEFINE_GB_SCREENTARGET, 28, 0, kW, kH, 0, 0, 1, 96}) &&
           run({SVGA_3D_CMD_BIND_GB_SCREENTARGET, 16, 0, 1, 0, 0}) && chip->svga3d &&
           chip->svga3d->active_screen_target_sid == 1;
}

void refresh(benchmark::State &state, bool direct)
{
    if (!setup()) {
        state.SkipWithError("the screen target was not set up");
        return;
    }
    SVGA3dRect full = {0, 0, kW, kH};
    VMSVGA3DSurface *surface = chip->svga3d->surfaces[1];
    for (auto _ : state) {
        state.PauseTiming();
        // The refresh after a frame: the whole target dirty, and the CPU
        // image scanned out directly or not.
        if (!direct && chip->screen_direct_active) {
            vmsvga3d_surface_direct_scanout_commit(chip, 1);
        }
        vmsvga3d_screen_target_mark_dirty_live(chip, 1, 0, &full, true);
        chip->damage_count = 0;
        state.ResumeTiming();
        vmsvga3d_screen_target_flush_live(chip);
        benchmark::ClobberMemory();
    }
    if (chip->svga3d->screen_target_dirty_count || chip->screen_direct_active != true ||
        chip->screen_direct_base != surface->mips[0].data) {
        state.SkipWithError("the frame was not presented as planned");
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
}

void BM_ScreenTargetRefreshCopiesTheFrame(benchmark::State &state)
{
    refresh(state, false);
}
BENCHMARK(BM_ScreenTargetRefreshCopiesTheFrame);

void BM_ScreenTargetRefreshDirectScanout(benchmark::State &state)
{
    refresh(state, true);
}
BENCHMARK(BM_ScreenTargetRefreshDirectScanout);

void BM_HostMemcpyOfTheFrame(benchmark::State &state)
{
    std::vector<uint8_t> a(kFrame, 1), b(kFrame);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), kFrame);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_HostMemcpyOfTheFrame);
} // namespace
