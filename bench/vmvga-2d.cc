// The 2D rectangle commands on one VRAM-sized frame: a full-screen
// 1024x768x32 RECT_FILL through the FIFO, a one-row scroll RECT_COPY and
// an xor RECT_ROP_FILL, against host memset and memmove of the same bytes
// in the same run.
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
