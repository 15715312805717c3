// 1514-byte frames through the PCnet transmit ring to a peer that drops
// them (per frame: the descriptor handed to the controller, a transmit
// demand in CSR0 through the I/O port, the descriptor read, the frame
// gathered from guest RAM, the descriptor written back), against a
// 1514-byte memcpy per frame in the same run.
#include <benchmark/benchmark.h>

#include "util/osdep.h"
#include "accel/dummy-cpus.h"
#include "device-setup.h"
#include "hw/core/zdev.h"
#include "hw/pci/pci.h"
#include "net/net.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "test-pci.h"

#include <cstring>

namespace
{

constexpr uint16_t kIo = 0xc100;
constexpr hwaddr kRam = 0x100000;
constexpr uint32_t kInit = kRam, kRxRing = kRam + 0x1000, kTxRing = kRam + 0x4000;
constexpr uint32_t kFrame = kRam + 0x10000;
constexpr uint32_t kDescs = 512;
constexpr uint32_t kFrameSize = 1514;

struct NullPeer {
    NetClientState nc;
};

ssize_t null_receive(NetClientState *, const uint8_t *, size_t size)
{
    return (ssize_t)size;
}

const NetClientInfo null_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NullPeer),
    .receive = null_receive,
};

void out(uint16_t port, uint32_t v, unsigned len)
{
    address_space_write(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, len);
}

void cfg_write(int devfn, int reg, uint32_t v, unsigned len)
{
    out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
    out(0xcfc + (reg & 3), v, len);
}

void csr(uint32_t r, uint32_t v)
{
    out(kIo + 0x12, r, 2);
    out(kIo + 0x10, v, 2);
}

void mem(hwaddr a, const void *p, size_t n)
{
    address_space_write(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, p, n);
}

void setup()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    bench_machine_memory_init();
    bench_add_ram(kRam, 1 << 20);
    zuvo_init_clocks(nullptr);
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    PCIHostState *host = test_pci_host_new(0);
    zuvo_new_net_client(&null_info, nullptr, "socket", "null0");
    DeviceState *d = zdev_new("pcnet");
    object_property_set_int(OBJECT(d), "addr", PCI_DEVFN(6, 0), &error_abort);
    object_property_parse(OBJECT(d), "netdev", "null0", &error_abort);
    object_property_parse(OBJECT(d), "romfile", "", &error_abort);
    zdev_realize_and_unref(d, BUS(host->bus), &error_abort);
    cfg_write(PCI_DEVFN(6, 0), 0x10, kIo | 1, 4);
    cfg_write(PCI_DEVFN(6, 0), 0x04, 0x5, 2); // I/O, bus master
    device_cold_reset(d);
    static uint8_t frame[kFrameSize];
    for (uint32_t i = 0; i < kFrameSize; i++) {
        frame[i] = (uint8_t)i;
    }
    mem(kFrame, frame, sizeof(frame));
    // 32-bit descriptors, rings of 512.
    out(kIo + 0x12, 20, 2);
    out(kIo + 0x16, 2, 2);
    uint8_t init[28] = {};
    init[2] = init[3] = 9 << 4;
    uint32_t rx = kRxRing, tx = kTxRing;
    memcpy(init + 20, &rx, 4);
    memcpy(init + 24, &tx, 4);
    mem(kInit, init, sizeof(init));
    for (uint32_t i = 0; i < kDescs; i++) {
        uint32_t addr = kFrame;
        uint16_t len = (uint16_t)(0xf000 | (4096 - kFrameSize));
        mem(kTxRing + 16 * i, &addr, 4);
        mem(kTxRing + 16 * i + 4, &len, 2);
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
    uint32_t i = 0;
    const uint16_t own = 0x8300; // OWN, STP, ENP
    for (auto _ : state) {
        mem(kTxRing + 16 * i + 6, &own, 2);
        out(kIo + 0x10, 0x0008, 2); // TDMD
        i = (i + 1) % kDescs;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFrameSize);
}
BENCHMARK(BM_PcnetTransmit1514);

void BM_Memcpy1514(benchmark::State &state)
{
    static uint8_t src[kFrameSize], dst[kFrameSize];
    for (auto _ : state) {
        memcpy(dst, src, sizeof(dst));
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFrameSize);
}
BENCHMARK(BM_Memcpy1514);

} // namespace
