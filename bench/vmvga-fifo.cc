// Command words through the SVGA FIFO loop: a stream of NOPs and one with a
// FENCE every 64 commands, each run of the loop taking its full budget of
// 1024 commands, against a plain host loop that reads the same ring words.
#include "util/osdep.h"
#include "vmvga-bench.h"
#include "hw/display/svga3d/trace.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint32_t kMin = 4096;

vmsvga_state_s *chip;

void setup()
{
    if (chip) {
        return;
    }
    chip = vmvga_bench_adapter(kSvgaBase, kDevfn);
    vmvga_bench_reg_write(kSvgaBase, SVGA_REG_WIDTH, 640);
    vmvga_bench_reg_write(kSvgaBase, SVGA_REG_HEIGHT, 480);
    vmvga_bench_fifo_on(chip, kSvgaBase);
}

// Runs FN with the capture on (standard error to /dev/null) or off.
template <typename Fn> void with_capture(bool capture, Fn fn)
{
    Object *dev = OBJECT(vmsvga_pci_of(chip));
    int saved = -1;
    if (capture) {
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(null);
        object_property_set_bool(dev, "debug", true, &error_abort);
        object_property_set_bool(dev, "debug-log", true, &error_abort);
    }
    fn();
    if (capture) {
        object_property_set_bool(dev, "debug-log", false, &error_abort);
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
}

// 1024 commands at MIN: NOPs, with a FENCE as every 64th when FENCES.
uint32_t fill(bool fences)
{
    uint32_t w = kMin / 4;
    for (uint32_t c = 0; c < 1024; c++) {
        if (fences && c % 64 == 63) {
            chip->fifo[w++] = SVGA_CMD_FENCE;
            chip->fifo[w++] = c;
        } else {
            chip->fifo[w++] = SVGA_CMD_NOP;
        }
    }
    return w - kMin / 4;
}

void run_loop(benchmark::State &state, bool fences)
{
    setup();
    uint32_t words = fill(fences);
    for (auto _ : state) {
        chip->fifo[SVGA_FIFO_STOP] = kMin;
        chip->fifo[SVGA_FIFO_NEXT_CMD] = kMin + 4 * words;
        vmsvga_fifo_run_impl(chip, SVGA_DX_CONTEXT_NONE);
    }
    if (chip->fifo[SVGA_FIFO_STOP] != kMin + 4 * words) {
        state.SkipWithError("the loop did not drain the ring");
    }
    state.SetItemsProcessed(state.iterations() * words);
}

// The same words read by a host loop that tells commands apart.
void host_loop(benchmark::State &state, bool fences)
{
    setup();
    uint32_t words = fill(fences);
    const volatile uint32_t *ring = chip->fifo + kMin / 4;
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < words; i++) {
            uint32_t w = ring[i];
            if (w == SVGA_CMD_FENCE) {
                sum += ring[++i];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * words);
}

void BM_FifoNops(benchmark::State &state)
{
    run_loop(state, false);
}
BENCHMARK(BM_FifoNops);

void BM_FifoFenceEvery64(benchmark::State &state)
{
    run_loop(state, true);
}
BENCHMARK(BM_FifoFenceEvery64);

void BM_HostReadNops(benchmark::State &state)
{
    host_loop(state, false);
}
BENCHMARK(BM_HostReadNops);

void BM_HostReadFenceEvery64(benchmark::State &state)
{
    host_loop(state, true);
}
BENCHMARK(BM_HostReadFenceEvery64);
} // namespace

namespace
{
// 1024 small RECT_FILLs through the loop, with the adapter's diagnostic
// capture on (detail off) or the gate closed. The capture's lines go to
// /dev/null, as a capture redirected to its log file writes them.
// Goal: capture on costs at most 1.5x the closed gate.
void rect_fills(benchmark::State &state, bool capture)
{
    setup();
    uint32_t w = kMin / 4;
    for (uint32_t c = 0; c < 1024; c++) {
        for (uint32_t v : {uint32_t(SVGA_CMD_RECT_FILL), c, (c % 64) * 8, (c / 64) * 8, 8u, 8u}) {
            chip->fifo[w++] = v;
        }
    }
    uint32_t words = w - kMin / 4;
    with_capture(capture, [&] {
        for (auto _ : state) {
            chip->fifo[SVGA_FIFO_STOP] = kMin;
            chip->fifo[SVGA_FIFO_NEXT_CMD] = kMin + 4 * words;
            vmsvga_fifo_run_impl(chip, SVGA_DX_CONTEXT_NONE);
            chip->damage_count = 0;
        }
    });
    if (chip->fifo[SVGA_FIFO_STOP] != kMin + 4 * words) {
        state.SkipWithError("the loop did not drain the ring");
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_RectFillsGateClosed(benchmark::State &state)
{
    rect_fills(state, false);
}
BENCHMARK(BM_RectFillsGateClosed);

void BM_RectFillsCaptureOn(benchmark::State &state)
{
    rect_fills(state, true);
}
BENCHMARK(BM_RectFillsCaptureOn);
} // namespace

namespace
{
// A screen-target update stream on the adapter without 3D: 16 UPDATE_GB_
// SCREENTARGET commands tiling a 1920x1080 B8G8R8A8 target, then the display
// refresh that presents them, with the capture off and on (lines to
// /dev/null), and the RGB sample trace's three stages of the same frame on
// their own. Goal: the RGB samples add at most 10% to the capture-on time.
constexpr uint32_t kStW = 1920, kStH = 1080;
constexpr uint32_t kStFrame = kStW * kStH * 4;
constexpr hwaddr kStRam = 0x1000000;
constexpr uint64_t kStTablePpn = kStRam / 4096;
constexpr uint64_t kStFramePpn = kStTablePpn + 16;
bool st_ready;

bool st_run(const std::vector<uint32_t> &words)
{
    return vmvga_bench_fifo_run(chip, kMin, words);
}

bool st_setup()
{
    setup();
    if (st_ready) {
        return true;
    }
    vmvga_bench_out(0xcf8, 0x80000000u | (kDevfn << 8) | 0x04);
    vmvga_bench_out(0xcfc, PCI_COMMAND_IO | PCI_COMMAND_MASTER);
    vmvga_bench_reg_write(kSvgaBase, SVGA_REG_WIDTH, kStW);
    vmvga_bench_reg_write(kSvgaBase, SVGA_REG_HEIGHT, kStH);
    MemoryRegion *mr = bench_add_ram(kStRam, 16 * 4096 + kStFrame);
    auto *ram = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr));
    for (uint32_t i = 0; i < kStFrame; i++) {
        ram[16 * 4096 + i] = (uint8_t)(i * 7 + i / (kStW * 4));
    }
    auto otable = [](uint32_t type, uint32_t page, uint32_t size) {
        return st_run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, type, (uint32_t)(kStTablePpn + page), 0,
                       size, 0, SVGA3D_MOBFMT_RANGE});
    };
    st_ready =
        otable(SVGA_OTABLE_MOB, 0, 4096) && otable(SVGA_OTABLE_SURFACE, 1, 4096) &&
        otable(SVGA_OTABLE_SCREENTARGET, 2, 4096) &&
        st_run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, 1, SVGA3D_MOBFMT_RANGE, (uint32_t)kStFramePpn, 0,
                kStFrame}) &&
        st_run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, 1, SVGA3D_SURFACE_SCREENTARGET,
                SVGA3D_B8G8R8A8_UNORM, 1, 0, 0, kStW, kStH, 1, 0, 0}) &&
        st_run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, 1, 1}) &&
        st_run({SVGA_3D_CMD_UPDATE_GB_IMAGE, 36, 1, 0, 0, 0, 0, 0, kStW, kStH, 1}) &&
        st_run({SVGA_3D_CMD_DEFINE_GB_SCREENTARGET, 28, 0, kStW, kStH, 0, 0, 1, 96}) &&
        st_run({SVGA_3D_CMD_BIND_GB_SCREENTARGET, 16, 0, 1, 0, 0}) && chip->svga3d &&
        chip->svga3d->active_screen_target_sid == 1;
    return st_ready;
}

std::vector<uint32_t> st_updates()
{
    std::vector<uint32_t> w;
    for (uint32_t y = 0; y < 4; y++) {
        for (uint32_t x = 0; x < 4; x++) {
            w.insert(w.end(), {SVGA_3D_CMD_UPDATE_GB_SCREENTARGET, 20, 0, x * kStW / 4,
                               y * kStH / 4, kStW / 4, kStH / 4});
        }
    }
    return w;
}

void screen_target_updates(benchmark::State &state, bool capture)
{
    if (!st_setup()) {
        state.SkipWithError("the screen target was not set up");
        return;
    }
    std::vector<uint32_t> words = st_updates();
    bool drained = true;
    with_capture(capture, [&] {
        for (auto _ : state) {
            drained &= st_run(words);
            vmsvga3d_screen_target_flush_live(chip);
            chip->damage_count = 0;
            benchmark::ClobberMemory();
        }
    });
    if (!drained || chip->svga3d->screen_target_dirty_count) {
        state.SkipWithError("the updates were not presented");
    }
    state.SetBytesProcessed(state.iterations() * kStFrame);
}

void BM_ScreenTargetUpdatesCaptureOff(benchmark::State &state)
{
    screen_target_updates(state, false);
}
BENCHMARK(BM_ScreenTargetUpdatesCaptureOff);

void BM_ScreenTargetUpdatesCaptureOn(benchmark::State &state)
{
    screen_target_updates(state, true);
}
BENCHMARK(BM_ScreenTargetUpdatesCaptureOn);

// The RGB sample stages the capture adds to the refresh of the stream.
void BM_ScreenTargetRgbSamplesOfTheUpdates(benchmark::State &state)
{
    if (!st_setup()) {
        state.SkipWithError("the screen target was not set up");
        return;
    }
    VMSVGA3DSurface *surface = chip->svga3d->surfaces[1];
    const svga3d_surface_desc *desc = svga3dsurface_get_desc(surface->format);
    with_capture(true, [&] {
        for (auto _ : state) {
            // The tiles merge into the one full-frame rectangle the refresh
            // presents.
            SVGA3dCopyRect c = {0, 0, kStW, kStH, 0, 0};
            vmsvga3d_screen_rgb_trace_stage(chip, "shadow-ready", true, surface,
                                            &surface->mips[0], desc, &c, false, true);
            vmsvga3d_screen_rgb_trace_stage(chip, "scanout-before", false, surface,
                                            &surface->mips[0], desc, &c, false, true);
            vmsvga3d_screen_rgb_trace_stage(chip, "scanout-after", false, surface,
                                            &surface->mips[0], desc, &c, false, true);
            benchmark::ClobberMemory();
        }
    });
    state.SetBytesProcessed(state.iterations() * kStFrame);
}
BENCHMARK(BM_ScreenTargetRgbSamplesOfTheUpdates);
} // namespace
