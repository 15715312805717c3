// 1514-byte frames through the e1000 transmit ring to a peer that drops
// them (one TDT write per frame: descriptor read, frame gathered from guest
// RAM, counters, the queue-empty cause), against a 1514-byte memcpy per
// frame in the same run.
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

constexpr hwaddr kMmio = 0xe0000000;
constexpr hwaddr kRam = 0x100000;
constexpr uint64_t kRing = kRam, kFrame = kRam + 0x10000;
constexpr uint32_t kDescs = 256;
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

void reg(uint32_t off, uint32_t v)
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
    DeviceState *d = zdev_new("e1000");
    object_property_set_int(OBJECT(d), "addr", PCI_DEVFN(5, 0), &error_abort);
    object_property_parse(OBJECT(d), "netdev", "null0", &error_abort);
    zdev_realize_and_unref(d, BUS(host->bus), &error_abort);
    cfg_write(PCI_DEVFN(5, 0), 0x10, (uint32_t)kMmio, 4);
    cfg_write(PCI_DEVFN(5, 0), 0x04, 0x6, 2);
    device_cold_reset(d);
    static uint8_t frame[kFrameSize];
    for (uint32_t i = 0; i < kFrameSize; i++) {
        frame[i] = (uint8_t)i;
    }
    address_space_write(&address_space_memory, kFrame, MEMTXATTRS_UNSPECIFIED, frame,
                        sizeof(frame));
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
    uint32_t tdt = 0;
    for (auto _ : state) {
        tdt = (tdt + 1) % kDescs;
        reg(0x3818, tdt);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFrameSize);
}
BENCHMARK(BM_E1000Transmit1514);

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
