// GMRFB blits of a full 1024x768x32 frame to an unbacked screen object:
// from a GMR2 whose pages are guest RAM (a page array; each row reached
// through the function's bus-master accesses) and from VRAM, against a
// host memcpy of the same frame in the same run.
// Goals: the GMR source at least 0.25x the memcpy, VRAM at least 0.5x.
#include "util/osdep.h"
#include "vmvga-bench.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint32_t kMin = 4096;
constexpr uint32_t kW = 1024, kH = 768;
constexpr size_t kFrame = size_t(kW) * kH * 4;
constexpr uint32_t kPages = kFrame / 4096;
constexpr hwaddr kRam = 0x1000000;

vmsvga_state_s *chip;

// Runs the words at MIN through the FIFO loop; false when they were not
// all consumed.
bool run(const std::vector<uint32_t> &words)
{
    bool done = vmvga_bench_fifo_run(chip, kMin, words);
    chip->damage_count = 0;
    return done;
}

bool setup()
{
    if (chip) {
        return true;
    }
    chip = vmvga_bench_svga_on(kSvgaBase, kDevfn);
    vmvga_bench_out(0xcf8, 0x80000000u | (kDevfn << 8) | 0x04);
    vmvga_bench_out(0xcfc, PCI_COMMAND_IO | PCI_COMMAND_MASTER);
    MemoryRegion *ram = bench_add_ram(kRam, kFrame);
    memset(memory_region_get_ram_ptr(ram), 0x5a, kFrame);
    memset(chip->vga.vram_ptr + (4 << 20), 0xa5, kFrame);
    // GMR 1: the frame's pages in reverse order, so that no run merges.
    std::vector<uint32_t> words = {SVGA_CMD_DEFINE_GMR2, 1, kPages, SVGA_CMD_REMAP_GMR2, 1, 0,
                                   0, kPages};
    for (uint32_t i = 0; i < kPages; i++) {
        words.push_back(uint32_t(kRam / 4096) + kPages - 1 - i);
    }
    words.insert(words.end(), {SVGA_CMD_DEFINE_SCREEN, 28, 0, 1, kW, kH, 0, 0});
    return run(words) && chip->screen_defined && !chip->screen_backing_valid;
}

void blit_from(benchmark::State &state, uint32_t gmr, uint32_t offset)
{
    if (!setup()) {
        state.SkipWithError("the GMR or the screen was not set up");
        return;
    }
    std::vector<uint32_t> words = {SVGA_CMD_DEFINE_GMRFB, gmr, offset, kW * 4, 0x1820,
                                   SVGA_CMD_BLIT_GMRFB_TO_SCREEN, 0, 0, 0, 0, kW, kH, 0};
    for (auto _ : state) {
        if (!run(words)) {
            state.SkipWithError("the blit was not consumed");
            break;
        }
    }
    if (chip->screen_base[kFrame - 1 - 3] != (gmr == 1 ? 0x5a : 0xa5)) {
        state.SkipWithError("the frame did not arrive");
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
}

void BM_GmrfbToScreenFromGuestRam(benchmark::State &state)
{
    blit_from(state, 1, 0);
}
BENCHMARK(BM_GmrfbToScreenFromGuestRam);

void BM_GmrfbToScreenFromVram(benchmark::State &state)
{
    blit_from(state, VMSVGA_GMR_FRAMEBUFFER, 4 << 20);
}
BENCHMARK(BM_GmrfbToScreenFromVram);

void BM_HostMemcpyFrame(benchmark::State &state)
{
    std::vector<uint8_t> a(kFrame, 1), b(kFrame);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), kFrame);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_HostMemcpyFrame);
} // namespace

namespace
{
// The same bytes between the adapter's own buffers: what the memory the
// blit touches allows.
void BM_HostMemcpyVramToScreen(benchmark::State &state)
{
    if (!setup()) {
        state.SkipWithError("the screen was not set up");
        return;
    }
    for (auto _ : state) {
        memcpy(chip->screen_base, chip->vga.vram_ptr + (4 << 20), kFrame);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_HostMemcpyVramToScreen);
} // namespace
