// The cursor cache's reuse compare: redefining an unchanged 64x64 alpha
// cursor (a compare of the kept definition) against defining a changed one
// (the parser's fresh buffer, a render and the console's update), in the
// same run.
#include "util/osdep.h"
#include "vmvga-bench.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint32_t kSide = 64;

vmsvga_state_s *chip;

void setup()
{
    if (chip) {
        return;
    }
    chip = vmvga_bench_svga_on(kSvgaBase, kDevfn);
    // Slot 1 shown at (100, 100), as a driver leaves it.
    vmvga_bench_reg_write(kSvgaBase, SVGA_REG_CURSOR_ID, 1);
    vmvga_bench_reg_write(kSvgaBase, SVGA_REG_CURSOR_X, 100);
    vmvga_bench_reg_write(kSvgaBase, SVGA_REG_CURSOR_Y, 100);
    vmvga_bench_reg_write(kSvgaBase, SVGA_REG_CURSOR_ON, 1);
}

// What the FIFO parser hands the define operation, with its own copy of
// the pixels.
vmsvga_cursor_definition_s parsed(const std::vector<uint32_t> &pixels)
{
    vmsvga_cursor_definition_s def = {};
    def.id = 1;
    def.width = def.height = kSide;
    def.xor_mask_bpp = 32;
    def.xor_words = kSide * kSide;
    def.xor_mask = static_cast<uint8_t *>(g_memdup2(pixels.data(), pixels.size() * 4));
    return def;
}

void define(const std::vector<uint32_t> &pixels)
{
    vmsvga_cursor_definition_s def = parsed(pixels);
    vmsvga_rgba_cursor_define(chip, &def);
    vmsvga_cursor_definition_clear(&def);
}

// An unchanged definition leaves its buffers with the parser's record, so
// one record serves every round: the round is the compare alone.
void BM_RedefineUnchanged(benchmark::State &state)
{
    setup();
    std::vector<uint32_t> pixels(kSide * kSide, 0x80FF8040);
    define(pixels);
    vmsvga_cursor_definition_s def = parsed(pixels);
    for (auto _ : state) {
        vmsvga_rgba_cursor_define(chip, &def);
    }
    if (!def.xor_mask) {
        state.SkipWithError("the unchanged definition was taken over");
    }
    vmsvga_cursor_definition_clear(&def);
}
BENCHMARK(BM_RedefineUnchanged);

void BM_DefineChanged(benchmark::State &state)
{
    setup();
    std::vector<uint32_t> pixels(kSide * kSide, 0x80FF8040);
    uint32_t n = 0;
    for (auto _ : state) {
        pixels[0] = n++;
        define(pixels);
    }
}
BENCHMARK(BM_DefineChanged);

} // namespace
