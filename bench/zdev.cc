// Device-core costs: setting an interrupt line through a connected GPIO
// output against a plain indirect call, and a cold reset of 100 devices on
// one bus.
#include "util/osdep.h"
#include "test-devtypes.h"
#include "hw/core/gpio.h"
#include "util/error.h"

#include <benchmark/benchmark.h>

namespace
{
int sink;

void count_level(void *, int, int level)
{
    sink += level;
}

// Keeps the compiler from turning the call into a direct one.
void (*volatile plain_handler)(void *, int, int) = count_level;

void BM_PlainIndirectCall(benchmark::State &state)
{
    for (auto _ : state) {
        plain_handler(nullptr, 0, 1);
        benchmark::DoNotOptimize(sink);
    }
}
BENCHMARK(BM_PlainIndirectCall);

void BM_SetIrqThroughGpio(benchmark::State &state)
{
    test_devtypes_machine();
    TestDev *src = TEST_DEV(zdev_new(TYPE_TEST_DEV));
    TestDev *dst = TEST_DEV(zdev_new(TYPE_TEST_DEV));
    object_property_add_child(machine_get_container("peripheral"), "bench-src", OBJECT(src));
    object_property_add_child(machine_get_container("peripheral"), "bench-dst", OBJECT(dst));
    zdev_init_gpio_out(DEVICE(src), src->out, 1);
    zdev_init_gpio_in(DEVICE(dst), count_level, 1);
    zdev_connect_gpio_out(DEVICE(src), 0, zdev_get_gpio_in(DEVICE(dst), 0));
    for (auto _ : state) {
        zuvo_set_irq(src->out[0], 1);
        benchmark::DoNotOptimize(sink);
    }
    object_unparent(OBJECT(src));
    object_unparent(OBJECT(dst));
}
BENCHMARK(BM_SetIrqThroughGpio);

void BM_ColdResetOf100Devices(benchmark::State &state)
{
    test_devtypes_machine();
    DeviceState *host = zdev_new(TYPE_TEST_BUSLESS_DEV);
    BusState *bus = zbus_new(TYPE_TEST_BUS, host, "bench-bus");
    (void)zdev_realize(host, nullptr, &error_abort);
    for (int i = 0; i < 100; i++) {
        DeviceState *dev = zdev_new(TYPE_TEST_DEV);
        (void)zdev_realize_and_unref(dev, bus, &error_abort);
    }
    for (auto _ : state) {
        bus_cold_reset(bus);
        // The phase hooks log; keep the log from growing without bound.
        test_devtypes_log().clear();
    }
    object_unparent(OBJECT(host));
}
BENCHMARK(BM_ColdResetOf100Devices);
} // namespace
