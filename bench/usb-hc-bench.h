// Shared set-up of the USB host controller benchmarks: the test PCI host
// with 1 MiB of RAM at 1 MiB on the test accelerator's virtual clock, and
// the loop that runs one frame of virtual time per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include "util/osdep.h"
#include "accel/dummy-cpus.h"
#include "device-setup.h"
#include "hw/core/zdev.h"
#include "hw/pci/pci.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "test-pci.h"
#include "util/timer.h"

constexpr hwaddr kHcBenchRam = 0x100000;

inline void hc_bench_out(uint16_t port, uint32_t v, unsigned len)
{
    address_space_write(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, len);
}

inline void hc_bench_cfg_write(int devfn, int reg, uint32_t v, unsigned len)
{
    hc_bench_out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
    hc_bench_out(0xcfc + (reg & 3), v, len);
}

inline void hc_bench_w32(hwaddr a, uint32_t v)
{
    address_space_write(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, &v, 4);
}

// Realizes TYPE at DEVFN on a fresh test host (once per process).
inline void hc_bench_device(const char *type, int devfn)
{
    bench_machine_memory_init();
    bench_add_ram(kHcBenchRam, 1 << 20);
    zuvo_init_clocks(nullptr);
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    PCIHostState *host = test_pci_host_new(0);
    DeviceState *d = zdev_new(type);
    object_property_set_int(OBJECT(d), "addr", devfn, &error_abort);
    zdev_realize_and_unref(d, BUS(host->bus), &error_abort);
}

// One frame per iteration: seconds per iteration x 1000 is the host CPU
// share (as a fraction) of an idle running controller.
inline void hc_bench_frames(benchmark::State &state)
{
    for (auto _ : state) {
        ztest_clock_counter += 1000000;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    state.counters["cpu_share_idle"] =
        benchmark::Counter(1000.0 * (double)state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
