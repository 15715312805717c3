// 1514-byte frames through the RTL8139's C+ transmit ring to a peer that
// drops them (per frame: the descriptor given back to the adapter and one
// TPPoll write, which reads it, gathers the frame from guest RAM, writes
// the descriptor back and raises TxOK), against a 1514-byte memcpy per
// frame in the same run.
#include "nic-bench.h"

namespace
{
using namespace nic_bench;

constexpr uint16_t kIo = 0xc100;
constexpr hwaddr kRam = 0x100000;
constexpr uint64_t kRing = kRam, kFrame = kRam + 0x10000;
constexpr uint32_t kDescs = 64;
constexpr uint32_t kOwn = 1u << 31, kEor = 1u << 30, kFs = 1u << 29, kLs = 1u << 28;

void setup()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    nic_bench::setup("rtl8139", PCI_DEVFN(6, 0), kRam, kIo | 1, 0, 0x5, kFrame);
    for (uint32_t i = 0; i < kDescs; i++) {
        uint32_t d[4] = {kFs | kLs | kFrameSize | (i == kDescs - 1 ? kEor : 0u), 0,
                         (uint32_t)kFrame, 0};
        mem_write(kRing + 16ull * i, d, sizeof(d));
    }
    out(kIo + 0xE0, 0x0001, 2);             // C+CR: transmit
    out(kIo + 0x20, (uint32_t)kRing, 4);    // transmit ring, low
    out(kIo + 0x24, 0, 4);                  // and high
    out(kIo + 0x37, 0x04, 1);               // ChipCmd: TxEnb
}

void BM_Rtl8139CPlusTransmit1514(benchmark::State &state)
{
    setup();
    static uint32_t i; // the ring carries on from the last run
    uint64_t before = null_frames;
    for (auto _ : state) {
        uint64_t at = kRing + 16ull * i;
        uint32_t dw0 = kOwn | kFs | kLs | kFrameSize | (i == kDescs - 1 ? kEor : 0u);
        guest_store(at, &dw0, 4);
        out(kIo + 0xD9, 0x40, 1); // TPPoll
        i = (i + 1) % kDescs;
    }
    check_sent(state, before);
    state.SetBytesProcessed((int64_t)state.iterations() * kFrameSize);
}
BENCHMARK(BM_Rtl8139CPlusTransmit1514);
BENCHMARK(BM_Memcpy1514);

} // namespace
