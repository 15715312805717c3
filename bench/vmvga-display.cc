// The adapter's display refresh: a fully dirty 1024x768x32 frame shown in
// place from VRAM (only the dirty scan and the damage list run, no pixel is
// copied), a 1366x768x8 frame shown through the converted surface (every
// pixel converted), and the worst damage insert (256 entries that merge with
// nothing), against host memcpy of the same bytes in the same run.
#include "util/osdep.h"
#include "vmvga-bench.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);

vmsvga_state_s *chip;

void reg_write(uint32_t index, uint32_t v)
{
    vmvga_bench_reg_write(kSvgaBase, index, v);
}

// Refreshes until the mode is shown from its own memory: a 32-bit mode
// entered over the console's image keeps that image up for some frames.
void refresh_until_shown()
{
    vmsvga_update_display(chip);
    for (int i = 0; i < 10 && chip->legacy_handoff_active; i++) {
        vmsvga_update_display(chip);
    }
}

void setup(uint32_t w, uint32_t h, uint32_t bpp)
{
    if (!chip) {
        chip = vmvga_bench_adapter(kSvgaBase, kDevfn);
    }
    reg_write(SVGA_REG_ENABLE, 0);
    reg_write(SVGA_REG_WIDTH, w);
    reg_write(SVGA_REG_HEIGHT, h);
    reg_write(SVGA_REG_BITS_PER_PIXEL, bpp);
    reg_write(SVGA_REG_TRACES, 1);
    vmvga_bench_fifo_on(chip, kSvgaBase);
    refresh_until_shown();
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

// Every pixel converted: (width, height, depth, pitch lock, seeded picture).
void BM_RefreshConvertedFrame(benchmark::State &state)
{
    uint32_t w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
    setup(w, h, (uint32_t)state.range(2));
    if (state.range(3)) {
        reg_write(SVGA_REG_PITCHLOCK, (uint32_t)state.range(3));
        refresh_until_shown();
    }
    if (!chip->convert_surface) {
        state.SkipWithError("the mode is not shown through the converted surface");
    }
    // A blank frame, or a seeded picture of every pixel value, on which the
    // palette lookups go all over their tables.
    auto *vram = static_cast<uint8_t *>(memory_region_get_ram_ptr(&chip->vga.vram));
    uint32_t seed = 20270105;
    for (uint64_t i = 0; i < (uint64_t)chip->active_stride * h; i++) {
        seed = seed * 1103515245u + 12345u;
        vram[i] = state.range(4) ? uint8_t(seed >> 16) : 0;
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
    ->Args({1366, 768, 8, 0, 0})
    ->Args({1365, 768, 16, 0, 0})
    ->Args({1024, 768, 32, 4097, 0})
    ->Args({1366, 768, 8, 0, 1})
    ->Args({1365, 768, 16, 0, 1});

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
