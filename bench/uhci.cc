// The cost of one idle frame pass of a running UHCI controller (a
// frame-list entry pointing at one queue head without an active TD), driven
// by its frame timer on the test clock, against address_space_read of the
// same 12 bytes the pass reads.  The pass's cost per millisecond of virtual
// time is the host CPU share of an idle running controller.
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

namespace
{

constexpr uint16_t kIo = 0xc000;
constexpr hwaddr kRam = 0x100000;
constexpr uint32_t kFrameList = (uint32_t)kRam, kQh = (uint32_t)kRam + 0x1000;

void out(uint16_t port, uint32_t v, unsigned len)
{
    address_space_write(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, len);
}

void cfg_write(int devfn, int reg, uint32_t v, unsigned len)
{
    out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
    out(0xcfc + (reg & 3), v, len);
}

void w32(hwaddr a, uint32_t v)
{
    address_space_write(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, &v, 4);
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
    DeviceState *d = zdev_new("piix3-usb-uhci");
    object_property_set_int(OBJECT(d), "addr", PCI_DEVFN(6, 0), &error_abort);
    zdev_realize_and_unref(d, BUS(host->bus), &error_abort);
    cfg_write(PCI_DEVFN(6, 0), 0x20, kIo | 1, 4);
    cfg_write(PCI_DEVFN(6, 0), 0x04, 0x5, 2);
    for (int i = 0; i < 1024; i++) {
        w32(kFrameList + 4 * i, kQh | 2);
    }
    w32(kQh, 1);     // no further QH
    w32(kQh + 4, 1); // no TD
    out(kIo + 0x0a, kFrameList >> 16, 2);
    out(kIo + 0x08, kFrameList & 0xffff, 2);
    out(kIo + 0x00, 1, 2);
}

void BM_UhciIdleFrame(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        ztest_clock_counter += 1000000;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    // One frame per millisecond: seconds per iteration x 1000 is the
    // host CPU share (as a fraction) of an idle running controller.
    state.counters["cpu_share_idle"] =
        benchmark::Counter(1000.0 * (double)state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
