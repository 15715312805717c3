// Shared set-up of the network adapter benchmarks: the board's memory,
// clocks and test accelerator, the test host bridge, a peer that drops
// every frame, and the adapter on the bridge wired to it; plus the
// 1514-byte memcpy each adapter's transmit path is measured against.
#pragma once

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

namespace nic_bench
{

constexpr uint32_t kFrameSize = 1514;

struct NullPeer {
    NetClientState nc;
};

inline ssize_t null_receive(NetClientState *, const uint8_t *, size_t size)
{
    return (ssize_t)size;
}

inline const NetClientInfo null_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NullPeer),
    .receive = null_receive,
};

inline void out(uint16_t port, uint32_t v, unsigned len)
{
    address_space_write(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, len);
}

inline void cfg_write(int devfn, int reg, uint32_t v, unsigned len)
{
    out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
    out(0xcfc + (reg & 3), v, len);
}

inline void mem_write(hwaddr a, const void *p, size_t n)
{
    address_space_write(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, p, n);
}

// The machine with RAM at RAM (1 MiB), and an adapter of TYPE at DEVFN on
// the drop peer, its BAR 0 at BAR0 (and BAR 1 at BAR1 unless 0), the
// command register COMMAND, reset.  A 1514-byte counting frame is written
// at FRAME.
inline DeviceState *setup(const char *type, int devfn, hwaddr ram, uint32_t bar0, uint32_t bar1,
                          uint16_t command, hwaddr frame)
{
    bench_machine_memory_init();
    bench_add_ram(ram, 1 << 20);
    zuvo_init_clocks(nullptr);
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    PCIHostState *host = test_pci_host_new(0);
    zuvo_new_net_client(&null_info, nullptr, "socket", "null0");
    DeviceState *d = zdev_new(type);
    object_property_set_int(OBJECT(d), "addr", devfn, &error_abort);
    object_property_parse(OBJECT(d), "netdev", "null0", &error_abort);
    zdev_realize_and_unref(d, BUS(host->bus), &error_abort);
    cfg_write(devfn, 0x10, bar0, 4);
    if (bar1) {
        cfg_write(devfn, 0x14, bar1, 4);
    }
    cfg_write(devfn, 0x04, command, 2);
    device_cold_reset(d);
    static uint8_t bytes[kFrameSize];
    for (uint32_t i = 0; i < kFrameSize; i++) {
        bytes[i] = (uint8_t)i;
    }
    mem_write(frame, bytes, sizeof(bytes));
    return d;
}

inline void BM_Memcpy1514(benchmark::State &state)
{
    static uint8_t src[kFrameSize], dst[kFrameSize];
    for (auto _ : state) {
        memcpy(dst, src, sizeof(dst));
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFrameSize);
}

} // namespace nic_bench
