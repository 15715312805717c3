// Test-only device, bus and hot-plug handler types for the device-core
// tests and benchmarks: a device that records its hooks and reset phases,
// buses that can refuse addresses or fail to realize, and a handler whose
// answers a test chooses.
#pragma once

#include "hw/core/zdev.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/hotplug.h"
#include "hw/core/irq.h"
#include "hw/core/clock.h"

#include <string>
#include <vector>

#define TYPE_TEST_BUS "test-bus"
// The SCSI bus type of the product, not a test-bus subtype: its class
// counter starts from zero.
#define TYPE_TEST_SCSI_BUS "SCSI"
#define TYPE_TEST_FAILING_BUS "test-failing-bus"
#define TYPE_TEST_DEV "test-dev"
#define TYPE_TEST_DEV_NOHOTPLUG "test-dev-nohotplug"
// Only global-property tests name this one, so their globals touch nothing else.
#define TYPE_TEST_DEV_G "test-dev-g"
#define TYPE_TEST_BUSLESS_DEV "test-busless-dev"
#define TYPE_TEST_HOTPLUG_HANDLER "test-hotplug-handler"
#define TYPE_TEST_NMI "test-nmi"

typedef struct TestDev {
    DeviceState parent_obj;
    // Properties.
    uint32_t bits;
    uint64_t bits64;
    OnOffAutoBit64 ooa_bits;
    bool flag;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
    int64_t i64;
    uint64_t masked;
    uint64_t usz;
    char *str;
    OnOffAuto ooa;
    uint32_t size32;
    uint64_t size;
    uint32_t num_vals;
    uint32_t *vals;
    uint32_t num_links;
    Object **links;
    Object *link;
    // Behaviour chosen by the test.
    bool fail_realize;
    bool bad_address;
    bool with_child_bus;
    bool with_failing_bus;
    // What happened.
    int realize_calls;
    int unrealize_calls;
    zuvo_irq out[4];
    Clock *clk_in;
    int clk_callbacks;
} TestDev;
DECLARE_INSTANCE_CHECKER(TestDev, TEST_DEV, TYPE_TEST_DEV)

typedef struct TestHotplugHandler {
    Object parent_obj;
    bool bus_hotpluggable;
    bool fail_plug;
    int pre_plug_calls;
    int plug_calls;
} TestHotplugHandler;
DECLARE_INSTANCE_CHECKER(TestHotplugHandler, TEST_HOTPLUG_HANDLER, TYPE_TEST_HOTPLUG_HANDLER)

typedef struct TestNMI {
    Object parent_obj;
    int raised;
} TestNMI;

// Registers the types above once, after the start-up types.
void test_devtypes_register(void);
// The root "machine" container with "unattached", "peripheral" and
// "peripheral-anon", created once per process.
void test_devtypes_machine(void);
// Reset hooks and listener calls append "<what>:<device id>" here.
std::vector<std::string> &test_devtypes_log(void);
// An input-line handler of test devices: logs "irq:<id>:<n>=<level>".
void test_dev_irq(void *opaque, int n, int level);
