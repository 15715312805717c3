// Command words through the SVGA FIFO loop: a stream of NOPs and one with a
// FENCE every 64 commands, each run of the loop taking its full budget of
// 1024 commands, against a plain host loop that reads the same ring words.
#include "util/osdep.h"
#include "vmvga-bench.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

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
    for (auto _ : state) {
        chip->fifo[SVGA_FIFO_STOP] = kMin;
        chip->fifo[SVGA_FIFO_NEXT_CMD] = kMin + 4 * words;
        vmsvga_fifo_run_impl(chip, SVGA_DX_CONTEXT_NONE);
        chip->damage_count = 0;
    }
    if (capture) {
        object_property_set_bool(dev, "debug-log", false, &error_abort);
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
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
