// The 2D rectangle commands on one VRAM-sized frame: a full-screen
// 1024x768x32 RECT_FILL through the FIFO, a one-row scroll RECT_COPY and
// an xor RECT_ROP_FILL, against host memset and memmove of the same bytes
// in the same run; and a SURFACE_ALPHA_BLEND "over" of a 1024x768 surface
// with alpha onto the screen surface, in pixels per second.
// Goals: the fill at least 0.5x memset, the scroll 0.5x memmove, the xor
// fill 0.3x memset; the blend is reported.
#include "util/osdep.h"
#include "vmvga-bench.h"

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

void setup()
{
    if (chip) {
        return;
    }
    chip = vmvga_bench_svga_on(kSvgaBase, kDevfn);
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

// Descriptors at 12 MiB: the source (with alpha, at 8 MiB) and the screen.
void BM_SurfaceAlphaBlendOver(benchmark::State &state)
{
    setup();
    uint8_t *vram = chip->vga.vram_ptr;
    const uint32_t src = 12u << 20, dst = src + 64, data = 8u << 20;
    const uint32_t sd[10] = {40, 1, 32, 1024, 768, 4096, 0, 0, 0, data};
    const uint32_t dd[10] = {40, 1, 32, 1024, 768, chip->active_stride, 0, 0, 0, 0};
    memcpy(vram + src, sd, 40);
    memcpy(vram + dst, dd, 40);
    for (uint32_t i = 0; i < 1024 * 768; i++) {
        uint32_t v = (i & 255) << 24 | 0x00406080u;
        memcpy(vram + data + 4 * i, &v, 4);
    }
    uint32_t n = 0;
    for (uint32_t w : {uint32_t(SVGA_CMD_SURFACE_ALPHA_BLEND), src, dst, 0u, 0u, 0u, 0u, 1024u,
                       768u, 3u, 0u, 0u, 0u}) {
        chip->fifo[kMin / 4 + n++] = w;
    }
    uint32_t before;
    memcpy(&before, vram + dst + 28, 4);
    for (auto _ : state) {
        chip->fifo[SVGA_FIFO_STOP] = kMin;
        chip->fifo[SVGA_FIFO_NEXT_CMD] = kMin + 4 * n;
        vmsvga_fifo_run_impl(chip, 0xFFFFFFFFu);
        chip->damage_count = 0;
    }
    uint32_t after;
    memcpy(&after, vram + dst + 28, 4);
    if (after - before != state.iterations()) {
        state.SkipWithError("the blend did not run each time");
    }
    state.SetItemsProcessed(state.iterations() * 1024 * 768);
}
BENCHMARK(BM_SurfaceAlphaBlendOver);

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
