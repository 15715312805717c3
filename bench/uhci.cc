// The cost of one idle frame pass of a running UHCI controller (a
// frame-list entry pointing at one queue head without an active TD), driven
// by its frame timer on the test clock, against address_space_read of the
// same 12 bytes the pass reads.  The pass's cost per millisecond of virtual
// time is the host CPU share of an idle running controller.
#include "usb-hc-bench.h"

namespace
{

constexpr uint16_t kIo = 0xc000;
constexpr hwaddr kRam = kHcBenchRam;
constexpr uint32_t kFrameList = (uint32_t)kRam, kQh = (uint32_t)kRam + 0x1000;

void setup()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    hc_bench_device("piix3-usb-uhci", PCI_DEVFN(6, 0));
    hc_bench_cfg_write(PCI_DEVFN(6, 0), 0x20, kIo | 1, 4);
    hc_bench_cfg_write(PCI_DEVFN(6, 0), 0x04, 0x5, 2);
    for (int i = 0; i < 1024; i++) {
        hc_bench_w32(kFrameList + 4 * i, kQh | 2);
    }
    hc_bench_w32(kQh, 1);     // no further QH
    hc_bench_w32(kQh + 4, 1); // no TD
    hc_bench_out(kIo + 0x0a, kFrameList >> 16, 2);
    hc_bench_out(kIo + 0x08, kFrameList & 0xffff, 2);
    hc_bench_out(kIo + 0x00, 1, 2);
}

void BM_UhciIdleFrame(benchmark::State &state)
{
    setup();
    hc_bench_frames(state);
}
BENCHMARK(BM_UhciIdleFrame);

void BM_ReadTwelveBytes(benchmark::State &state)
{
    setup();
    uint8_t b[12];
    for (auto _ : state) {
        address_space_read(&address_space_memory, kFrameList, MEMTXATTRS_UNSPECIFIED, b, 4);
        address_space_read(&address_space_memory, kQh, MEMTXATTRS_UNSPECIFIED, b + 4, 8);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_ReadTwelveBytes);

} // namespace
