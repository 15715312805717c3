// 1514-byte frames through the PCnet transmit ring to a peer that drops
// them (per frame: the descriptor handed to the controller, a transmit
// demand in CSR0 through the I/O port, the descriptor read, the frame
// gathered from guest RAM, the descriptor written back), against a
// 1514-byte memcpy per frame in the same run.
#include "nic-bench.h"

namespace
{
using namespace nic_bench;

constexpr uint16_t kIo = 0xc100;
constexpr hwaddr kRam = 0x100000;
constexpr uint32_t kInit = kRam, kRxRing = kRam + 0x1000, kTxRing = kRam + 0x4000;
constexpr uint32_t kFrame = kRam + 0x10000;
constexpr uint32_t kDescs = 512;

void csr(uint32_t r, uint32_t v)
{
    out(kIo + 0x12, r, 2);
    out(kIo + 0x10, v, 2);
}

void setup()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    nic_bench::setup("pcnet", PCI_DEVFN(6, 0), kRam, kIo | 1, 0, 0x5, kFrame);
    // 32-bit descriptors, rings of 512.
    out(kIo + 0x12, 20, 2);
    out(kIo + 0x16, 2, 2);
    uint8_t init[28] = {};
    init[2] = init[3] = 9 << 4;
    uint32_t rx = kRxRing, tx = kTxRing;
    memcpy(init + 20, &rx, 4);
    memcpy(init + 24, &tx, 4);
    mem_write(kInit, init, sizeof(init));
    for (uint32_t i = 0; i < kDescs; i++) {
        uint32_t addr = kFrame;
        uint16_t len = (uint16_t)(0xf000 | (4096 - kFrameSize));
        mem_write(kTxRing + 16 * i, &addr, 4);
        mem_write(kTxRing + 16 * i + 4, &len, 2);
    }
    csr(1, kInit & 0xffff);
    csr(2, kInit >> 16);
    csr(4, 0x0915 | 0x1000); // DPOLL: only demands transmit
    csr(0, 0x0003);
    out(kIo + 0x12, 0, 2);
}

void BM_PcnetTransmit1514(benchmark::State &state)
{
    setup();
    static uint32_t i;           // the ring carries on from the last run
    const uint16_t own = 0x8300; // OWN, STP, ENP
    uint64_t before = null_frames;
    for (auto _ : state) {
        guest_store(kTxRing + 16 * i + 6, &own, 2);
        out(kIo + 0x10, 0x0008, 2); // TDMD
        i = (i + 1) % kDescs;
    }
    check_sent(state, before);
    state.SetBytesProcessed((int64_t)state.iterations() * kFrameSize);
}
BENCHMARK(BM_PcnetTransmit1514);
BENCHMARK(BM_Memcpy1514);

} // namespace
