// The HPET main-counter read, as guests use it for their clocksource, from
// one and from four threads at once, beside a read of the virtual clock it
// is computed from: the read takes no lock, so it should scale as the clock
// read does.
#include "util/osdep.h"
#include "device-setup.h"
#include "hw/timer/hpet.h"
#include "hw/core/zdev-properties.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/cpu-timers.h"
#include "system/memory-access.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/timer.h"

#include <benchmark/benchmark.h>
#include <mutex>

namespace
{

HPETState *hpet;

void setup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        bench_device_machine_init();
        DeviceState *dev = zdev_new(TYPE_HPET);
        zdev_prop_set_uint32(dev, "hpet-intcap", 0xff0104);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort);
        sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, HPET_BASE);
        device_cold_reset(dev);
        hpet = HPET(dev);
        stq_le_phys(&address_space_memory, HPET_BASE + HPET_CFG, HPET_CFG_ENABLE);
        bzl_unlock();
    });
}

void BM_HpetCounterRead(benchmark::State &state)
{
    setup();
    rcu_register_thread();
    uint64_t v = 0;
    for (auto _ : state) {
        v = ldq_le_phys(&address_space_memory, HPET_BASE + HPET_COUNTER);
        benchmark::DoNotOptimize(v);
    }
    rcu_unregister_thread();
}
BENCHMARK(BM_HpetCounterRead)->Threads(1)->Threads(4)->UseRealTime();

// The register block's own read of the counter, without the guest-memory
// dispatch in front of it.
void BM_HpetCounterReadHandler(benchmark::State &state)
{
    setup();
    const MemoryRegionOps *ops = hpet->iomem.ops;
    uint64_t v = 0;
    for (auto _ : state) {
        v = ops->read(hpet, HPET_COUNTER, 8);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_HpetCounterReadHandler)->Threads(1)->Threads(4)->UseRealTime();

void BM_VirtualClockRead(benchmark::State &state)
{
    setup();
    int64_t v = 0;
    for (auto _ : state) {
        v = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_VirtualClockRead)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
