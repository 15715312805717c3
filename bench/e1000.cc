// 1514-byte frames through the e1000 transmit ring to a peer that drops
// them (one TDT write per frame: descriptor read, frame gathered from guest
// RAM, counters, the queue-empty cause), against a 1514-byte memcpy per
// frame in the same run.
#include "nic-bench.h"

namespace
{
using namespace nic_bench;

constexpr hwaddr kMmio = 0xe0000000;
constexpr hwaddr kRam = 0x100000;
constexpr uint64_t kRing = kRam, kFrame = kRam + 0x10000;
constexpr uint32_t kDescs = 256;

MemoryRegion *regs;

void reg(uint32_t off, uint32_t v)
{
    mmio_write(regs, off, v);
}

void setup()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    DeviceState *d =
        nic_bench::setup("e1000", PCI_DEVFN(5, 0), kRam, (uint32_t)kMmio, 0, 0x6, kFrame);
    regs = PCI_DEVICE(d)->io_regions[0].memory;
    for (uint32_t i = 0; i < kDescs; i++) {
        uint64_t addr = kFrame;
        uint32_t lower = kFrameSize | 0x01000000; // EOP
        uint32_t upper = 0;
        uint64_t at = kRing + 16ull * i;
        address_space_write(&address_space_memory, at, MEMTXATTRS_UNSPECIFIED, &addr, 8);
        address_space_write(&address_space_memory, at + 8, MEMTXATTRS_UNSPECIFIED, &lower, 4);
        address_space_write(&address_space_memory, at + 12, MEMTXATTRS_UNSPECIFIED, &upper, 4);
    }
    reg(0x3800, (uint32_t)kRing); // TDBAL
    reg(0x3808, kDescs * 16);     // TDLEN
    reg(0x0400, 0x2);             // TCTL EN
}

void BM_E1000Transmit1514(benchmark::State &state)
{
    setup();
    static uint32_t tdt; // the ring carries on from the last run
    uint64_t before = null_frames;
    for (auto _ : state) {
        tdt = (tdt + 1) % kDescs;
        reg(0x3818, tdt);
    }
    check_sent(state, before);
    state.SetBytesProcessed((int64_t)state.iterations() * kFrameSize);
}
BENCHMARK(BM_E1000Transmit1514);

BENCHMARK(BM_Memcpy1514);

} // namespace
