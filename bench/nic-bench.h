// Shared set-up of the network adapter benchmarks: the board's memory,
// clocks and test accelerator, the test host bridge, a peer that drops
// every frame, and the adapter on the bridge wired to it; plus the
// 1514-byte memcpy each adapter's transmit path is measured against.
//
// Inside a measured loop the guest's side costs what it costs a guest:
// its stores to its own RAM are plain stores (translated code does not
// walk the memory map for them), a port write goes the way the vCPU's OUT
// goes, and a register store to a device page goes straight to the
// device's region under the big lock, as the vCPU's store does once its
// TLB names the page.  So the figure is the adapter's and the network
// core's work per frame.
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
#include "system/ioport.h"
#include "system/bzl.h"
#include "system/memory-access.h"
#include "system/runstate.h"
#include "test-pci.h"

#include <cstring>

namespace nic_bench
{

constexpr uint32_t kFrameSize = 1514;

struct NullPeer {
    NetClientState nc;
};

inline uint64_t null_frames; // frames the peer was given

inline ssize_t null_receive(NetClientState *, const uint8_t *, size_t size)
{
    null_frames++;
    return (ssize_t)size;
}

// Ends a run whose frames did not all reach the peer: the figure would
// then not be a frame's.
inline void check_sent(benchmark::State &state, uint64_t before)
{
    if (null_frames - before != (uint64_t)state.iterations()) {
        state.SkipWithError("frames went missing on the way to the peer");
    }
}

inline const NetClientInfo null_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NullPeer),
    .receive = null_receive,
};

inline void out(uint16_t port, uint32_t v, unsigned len)
{
    if (len == 1) {
        cpu_outb(port, v);
    } else if (len == 2) {
        cpu_outw(port, v);
    } else {
        cpu_outl(port, v);
    }
}

inline void mmio_write(MemoryRegion *mr, hwaddr off, uint32_t v)
{
    bool unlock = prepare_mmio_access(mr);
    memory_region_dispatch_write(mr, off, v, MO_32, MEMTXATTRS_UNSPECIFIED);
    if (unlock) {
        bzl_unlock();
    }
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

// The guest's RAM as its translated stores see it.
inline uint8_t *guest_ram;
inline hwaddr guest_ram_base;

inline void guest_store(hwaddr a, const void *p, size_t n)
{
    memcpy(guest_ram + (a - guest_ram_base), p, n);
}

// The machine with RAM at RAM (1 MiB), and an adapter of TYPE at DEVFN on
// the drop peer, its BAR 0 at BAR0 (and BAR 1 at BAR1 unless 0), the
// command register COMMAND, reset.  A 1514-byte counting frame is written
// at FRAME.
inline DeviceState *setup(const char *type, int devfn, hwaddr ram, uint32_t bar0, uint32_t bar1,
                          uint16_t command, hwaddr frame)
{
    bench_machine_memory_init();
    guest_ram = static_cast<uint8_t *>(memory_region_get_ram_ptr(bench_add_ram(ram, 1 << 20)));
    guest_ram_base = ram;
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
