// The cost of one idle frame of a running OHCI controller (HCCA read and
// write-back, the periodic, control and bulk lists enabled and empty),
// driven by its frame timer on the test clock, against address_space_read
// of the same 136 HCCA bytes the frame reads.  The frame's cost per
// millisecond of virtual time is the host CPU share of an idle running
// controller.
#include "usb-hc-bench.h"

namespace
{

constexpr hwaddr kMmio = 0xe2000000;
constexpr uint32_t kHcca = (uint32_t)kHcBenchRam;

void reg_write(hwaddr off, uint32_t v)
{
    address_space_write(&address_space_memory, kMmio + off, MEMTXATTRS_UNSPECIFIED, &v, 4);
}

void setup()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    hc_bench_device("pci-ohci", PCI_DEVFN(7, 0));
    hc_bench_cfg_write(PCI_DEVFN(7, 0), 0x10, (uint32_t)kMmio, 4);
    hc_bench_cfg_write(PCI_DEVFN(7, 0), 0x04, 0x6, 2);
    reg_write(0x18, kHcca);                    // HcHCCA; the interrupt table is all 0
    reg_write(0x08, 0x6);                      // CLF | BLF with empty heads
    reg_write(0x04, 0x80 | 0x4 | 0x10 | 0x20); // Operational, PLE, CLE, BLE
}

void BM_OhciIdleFrame(benchmark::State &state)
{
    setup();
    hc_bench_frames(state);
}
BENCHMARK(BM_OhciIdleFrame);

void BM_ReadHccaBytes(benchmark::State &state)
{
    setup();
    uint8_t b[136];
    for (auto _ : state) {
        address_space_read(&address_space_memory, kHcca, MEMTXATTRS_UNSPECIFIED, b, sizeof(b));
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_ReadHccaBytes);

} // namespace
