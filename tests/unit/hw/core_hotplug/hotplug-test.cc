// Hot-plug: every device here is created after the machine is ready, so
// this binary advances the machine phase once before its tests run.
#include "util/osdep.h"
#include "test-devtypes.h"
#include "util/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;

namespace
{
// googletest runs SetUp just before the first test, so machine creation happens after static
// initialisation has finished instead of during it.
class MachineReady : public testing::Environment
{
  public:
    void SetUp() override
    {
        test_devtypes_machine();
        // Enters the phases in ascending order with both ends included. The counter is an int
        // because C++ has no ++ for a plain enum, hence the cast.
        for (int p = PHASE_MACHINE_CREATED; p <= PHASE_MACHINE_READY; p++) {
            phase_advance(MachineInitPhase(p));
        }
    }
};
// The pointer exists so that registration runs as a static initialiser. googletest owns the
// environment and deletes it, so nothing here may free it.
[[maybe_unused]] testing::Environment *const machine_ready =
    testing::AddGlobalTestEnvironment(new MachineReady);

// Hands over the message and leaves err null, so one variable can serve several failing calls in a
// row. A null err gives an empty string, so a missing error shows up as a failed comparison.
std::string take(Error *&err)
{
    // Copied into a string before error_free, because the returned text belongs to the error
    // object.
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    err = nullptr;
    return s;
}

// A bus-less host providing a test bus whose handler is H.
BusState *bus_with_handler(TestHotplugHandler *h)
{
    DeviceState *host = zdev_new(TYPE_TEST_BUSLESS_DEV);
    BusState *bus = zbus_new(TYPE_TEST_BUS, host, "hp");
    if (h) {
        zbus_set_hotplug_handler(bus, OBJECT(h));
    }
    EXPECT_TRUE(zdev_realize(host, nullptr, &error_abort));
    return bus;
}

TestHotplugHandler *new_handler(bool bus_ok)
{
    // In the tree, as links name their targets by path.
    auto *h = TEST_HOTPLUG_HANDLER(object_new(TYPE_TEST_HOTPLUG_HANDLER));
    // The "[*]" suffix makes QOM choose a free index, so handlers from several tests can live side
    // by side in the container.
    object_property_add_child(machine_get_container("peripheral"), "handler[*]", OBJECT(h));
    // The child property holds its own reference, so the returned pointer stays valid after the
    // creating reference is dropped.
    object_unref(OBJECT(h));
    h->bus_hotpluggable = bus_ok;
    return h;
}
} // namespace

TEST(HotplugTest, NonHotpluggableClassIsRefusedBothWays)
{
    DeviceState *dev = zdev_new(TYPE_TEST_DEV_NOHOTPLUG);
    EXPECT_EQ(dev->hotplugged, 1);
    EXPECT_TRUE(zdev_machine_modified());
    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_bool(OBJECT(dev), "realized", true, &err));
    EXPECT_EQ(take(err), "Device 'test-dev-nohotplug' does not support hotplugging");
    // The device is still unrealized here, yet writing false fails as well: the refusal does not
    // depend on the value changing.
    EXPECT_FALSE(object_property_set_bool(OBJECT(dev), "realized", false, &err));
    EXPECT_EQ(take(err), "Device 'test-dev-nohotplug' does not support hotplugging");
    EXPECT_FALSE(zdev_hotplug_allowed(dev, nullptr, &err));
    EXPECT_EQ(take(err), "Device 'test-dev-nohotplug' does not support hotplugging");
    object_unref(OBJECT(dev));
}

TEST(HotplugTest, BusAndMachineChecks)
{
    TestHotplugHandler *h = new_handler(false);
    BusState *refusing = bus_with_handler(h);
    BusState *bare = bus_with_handler(nullptr);
    DeviceState *dev = zdev_new(TYPE_TEST_DEV);
    Error *err = nullptr;

    EXPECT_FALSE(zdev_hotplug_allowed(dev, refusing, &err));
    EXPECT_EQ(take(err), "Bus 'hp' does not support hotplugging");
    EXPECT_FALSE(zdev_hotplug_allowed(dev, bare, &err));
    EXPECT_EQ(take(err), "Bus 'hp' does not support hotplugging");
    EXPECT_FALSE(zdev_hotplug_allowed(dev, nullptr, &err));
    EXPECT_EQ(take(err), "Device 'test-dev' can not be hotplugged on this machine");
    // Flipping the flag on the handler changes the answer for the same device and bus, so the
    // handler is asked at each check.
    h->bus_hotpluggable = true;
    EXPECT_TRUE(zdev_hotplug_allowed(dev, refusing, &error_abort));

    ASSERT_TRUE(zdev_realize(dev, refusing, &error_abort));
    EXPECT_TRUE(object_property_get_bool(OBJECT(dev), "hotpluggable", &error_abort));
    // The device stays realized, but the property follows the handler's current answer and is not
    // fixed at realize time.
    h->bus_hotpluggable = false;
    EXPECT_FALSE(object_property_get_bool(OBJECT(dev), "hotpluggable", &error_abort));
}

TEST(HotplugTest, HandlerWrapsRealizeAndAFailedPlugUnwinds)
{
    TestHotplugHandler *h = new_handler(true);
    BusState *bus = bus_with_handler(h);
    TestDev *td = TEST_DEV(zdev_new(TYPE_TEST_DEV));
    td->parent_obj.id = g_strdup("hot");
    // Drops whatever was logged while the host and bus were set up, so the list below holds just
    // the new device's reset.
    test_devtypes_log().clear();
    ASSERT_TRUE(zdev_realize(DEVICE(td), bus, &error_abort));
    EXPECT_EQ(h->pre_plug_calls, 1);
    EXPECT_EQ(h->plug_calls, 1);
    // A hot-plugged device starts from a cold reset.
    EXPECT_THAT(test_devtypes_log(), ElementsAre("enter:hot", "hold:hot", "exit:hot"));

    // Plug comes after realize, so a refusal there has to take the realized device back: one
    // unrealize call and realized false.
    h->fail_plug = true;
    TestDev *bad = TEST_DEV(zdev_new(TYPE_TEST_DEV));
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize(DEVICE(bad), bus, &err));
    EXPECT_EQ(take(err), "plug refused");
    EXPECT_EQ(bad->unrealize_calls, 1);
    EXPECT_FALSE(DEVICE(bad)->realized);
    object_unref(OBJECT(bad));

    // td can still be inspected afterwards because the test keeps the reference it got from
    // zdev_new.
    hotplug_handler_unplug(HOTPLUG_HANDLER(h), DEVICE(td), &error_abort);
    EXPECT_FALSE(DEVICE(td)->realized);
    EXPECT_TRUE(DEVICE(td)->pending_deleted_event);
}

TEST(HotplugTest, FailingGlobalOnlyWarnsForAHotpluggedDevice)
{
    // Static because the registration is not undone here and must not point at a dead local. 300
    // does not fit in eight bits (maximum 255), so applying it fails.
    static GlobalProperty g = {.driver = TYPE_TEST_DEV_G, .property = "u8", .value = "300"};
    zdev_prop_register_global(&g);
    // Capture starts before the device is created, since globals are applied during creation.
    testing::internal::CaptureStderr();
    TestDev *td = TEST_DEV(zdev_new(TYPE_TEST_DEV_G));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("can't apply global test-dev-g.u8=300: "), std::string::npos) << out;
    // The value is rejected as a whole, not truncated to 300 - 256 = 44.
    EXPECT_EQ(td->u8, 7);
    object_unref(OBJECT(td));
}
