// A 4 MiB memory object read in 4 KiB pieces from guest RAM through its
// guest-backed object, defined from a depth-2 PT64 table as the Linux
// driver defines them: with its pages in order (one run) and in reverse
// order (one run per page), against a host memcpy of the same bytes in the
// same run.
// Goal: the in-order MOB at least 1/3 of the memcpy (RAM runs are plain
// copies through their cached translation).
#include "util/osdep.h"
#include "vmvga-bench.h"
#include "hw/display/svga3d/svga3d.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint32_t kMin = 4096;
constexpr uint32_t kSize = 4 << 20;
constexpr uint32_t kPages = kSize / 4096;
constexpr uint32_t kPiece = 4096;
// Guest RAM: the MOB table, the two page tables' pages, then the data.
constexpr hwaddr kRam = 0x1000000;
constexpr uint64_t kTablePpn = kRam / 4096;
constexpr uint64_t kDataPpn = kTablePpn + 64;

vmsvga_state_s *chip;
uint8_t *ram;

bool run(const std::vector<uint32_t> &words)
{
    return vmvga_bench_fifo_run(chip, kMin, words);
}

// MOB ID over the data pages, in order or reversed; its depth-2 table's
// root at page ROOT of the table area, the level-1 pages after it.
bool define(uint32_t id, uint64_t root, bool reversed)
{
    auto *root_page = reinterpret_cast<uint64_t *>(ram + root * 4096);
    uint32_t leaves = kPages / 512;
    for (uint32_t l = 0; l < leaves; l++) {
        root_page[l] = kTablePpn + root + 1 + l;
        auto *leaf = reinterpret_cast<uint64_t *>(ram + (root + 1 + l) * 4096);
        for (uint32_t i = 0; i < 512; i++) {
            uint32_t page = l * 512 + i;
            leaf[i] = kDataPpn + (reversed ? kPages - 1 - page : page);
        }
    }
    uint64_t base = kTablePpn + root;
    return run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, id, SVGA3D_MOBFMT_PT64_2, (uint32_t)base,
                (uint32_t)(base >> 32), kSize}) &&
           vmsvga3d_mob_get(chip, id);
}

bool setup()
{
    if (chip) {
        return true;
    }
    chip = vmvga_bench_svga_on(kSvgaBase, kDevfn);
    vmvga_bench_out(0xcf8, 0x80000000u | (kDevfn << 8) | 0x04);
    vmvga_bench_out(0xcfc, PCI_COMMAND_IO | PCI_COMMAND_MASTER);
    MemoryRegion *mr = bench_add_ram(kRam, 64 * 4096 + kSize);
    ram = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr));
    memset(ram + 64 * 4096, 0x5a, kSize);
    return run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, SVGA_OTABLE_MOB, (uint32_t)kTablePpn, 0, 4096, 0,
                SVGA3D_MOBFMT_RANGE}) &&
           define(1, 1, false) && define(2, 20, true);
}

void read_mob(benchmark::State &state, uint32_t id, uint32_t runs)
{
    if (!setup()) {
        state.SkipWithError("the MOBs were not defined");
        return;
    }
    VMSVGA3DMob *mob = vmsvga3d_mob_get(chip, id);
    if (mob->gbo.run_count != runs || mob->gbo.direct_run_count != runs) {
        state.SkipWithError("the runs are not as planned");
        return;
    }
    std::vector<uint8_t> dst(kSize);
    for (auto _ : state) {
        for (uint32_t at = 0; at < kSize; at += kPiece) {
            if (!vmsvga3d_mob_read(chip, mob, at, dst.data() + at, kPiece)) {
                state.SkipWithError("a read failed");
                return;
            }
        }
        benchmark::ClobberMemory();
    }
    if (dst[kSize - 1] != 0x5a) {
        state.SkipWithError("the bytes did not arrive");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_MobReadInOrderPages(benchmark::State &state)
{
    read_mob(state, 1, 1);
}
BENCHMARK(BM_MobReadInOrderPages);

void BM_MobReadReversedPages(benchmark::State &state)
{
    read_mob(state, 2, kPages);
}
BENCHMARK(BM_MobReadReversedPages);

void BM_HostMemcpy4KiBPieces(benchmark::State &state)
{
    std::vector<uint8_t> a(kSize, 1), b(kSize);
    for (auto _ : state) {
        for (uint32_t at = 0; at < kSize; at += kPiece) {
            memcpy(b.data() + at, a.data() + at, kPiece);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_HostMemcpy4KiBPieces);
} // namespace
