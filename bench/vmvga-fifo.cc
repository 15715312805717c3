// Command words through the SVGA FIFO loop: a stream of NOPs and one with a
// FENCE every 64 commands, each run of the loop taking its full budget of
// 1024 commands, against a plain host loop that reads the same ring words.
#include "util/osdep.h"
#include "device-setup.h"
#include "exec/cpu-common.h"
#include "hw/core/zdev-properties.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/display/vmware_vga.h"
#include "test-pci.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint32_t kMin = 4096;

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

void setup()
{
    if (chip) {
        return;
    }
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
    reg_write(SVGA_REG_WIDTH, 640);
    reg_write(SVGA_REG_HEIGHT, 480);
    reg_write(SVGA_REG_ENABLE, 1);
    chip->fifo[SVGA_FIFO_MIN] = kMin;
    chip->fifo[SVGA_FIFO_MAX] = SVGA_FIFO_SIZE;
    chip->fifo[SVGA_FIFO_NEXT_CMD] = kMin;
    chip->fifo[SVGA_FIFO_STOP] = kMin;
    reg_write(SVGA_REG_CONFIG_DONE, 1);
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
