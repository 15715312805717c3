// Three-phase reset: phase order over a bus, nested resets, change of
// parent, the nesting limit and the legacy reset list.
#include "zdev-fixture.h"
#include "zom/zom-test-util.h"

#include <gmock/gmock.h>

using testing::ElementsAre;

class ResetTest : public ZdevTest
{
  protected:
    // A bus named "b" with D1 then D2 attached.
    BusState *bus_with_two(TestDev **d1, TestDev **d2)
    {
        BusState *bus = new_bus(TYPE_TEST_BUS, "b");
        *d1 = new_dev("D1");
        *d2 = new_dev("D2");
        // The bus lists its newest child first, so attaching D1 before D2 is what makes D2 come
        // first in the logs below.
        EXPECT_TRUE(zdev_realize(DEVICE(*d1), bus, &error_abort));
        EXPECT_TRUE(zdev_realize(DEVICE(*d2), bus, &error_abort));
        // Throws away anything logged while the devices were set up, so a test's first log_take()
        // holds only what its own resets caused.
        log_take();
        return bus;
    }
};

// A phase finishes for the whole tree before the next one starts, and within a phase the children
// come before the bus they sit on. A reset run device by device would give enter, hold and exit of
// D2 in a row instead.
TEST_F(ResetTest, PhasesRunOverTheWholeTreeNewestChildFirst)
{
    TestDev *d1, *d2;
    BusState *bus = bus_with_two(&d1, &d2);
    bus_cold_reset(bus);
    EXPECT_THAT(log_take(), ElementsAre("enter:D2", "enter:D1", "enter:b", "hold:D2", "hold:D1",
                                        "hold:b", "exit:D2", "exit:D1", "exit:b"));
    EXPECT_FALSE(device_is_in_reset(DEVICE(d1)));
}

TEST_F(ResetTest, NestedAssertsCountUntilTheLastRelease)
{
    TestDev *d1, *d2;
    BusState *bus = bus_with_two(&d1, &d2);
    // Two asserts on the bus, but one set of enter and hold hooks: 2 phases over 3 objects (D2,
    // D1, b) make the 6 messages expected below.
    resettable_assert_reset(OBJECT(bus), RESET_TYPE_COLD);
    resettable_assert_reset(OBJECT(bus), RESET_TYPE_COLD);
    // Only the first assert runs the hooks.
    EXPECT_EQ(log_take().size(), 6u);
    // The count reaches the children as well: it is 2 on D1 after two asserts, although the second
    // ran no hook.
    EXPECT_EQ(DEVICE(d1)->reset.count, 2u);

    // Takes the counts from 2 to 1. That is still in reset, so no exit hook may run yet.
    resettable_release_reset(OBJECT(bus), RESET_TYPE_COLD);
    EXPECT_TRUE(log_take().empty());
    EXPECT_TRUE(device_is_in_reset(DEVICE(d2)));
    EXPECT_TRUE(bus_is_in_reset(bus));

    // From 1 to 0: the exit phase runs, once per object however many asserts were nested.
    resettable_release_reset(OBJECT(bus), RESET_TYPE_COLD);
    EXPECT_THAT(log_take(), ElementsAre("exit:D2", "exit:D1", "exit:b"));
    EXPECT_FALSE(device_is_in_reset(DEVICE(d2)));
}

TEST_F(ResetTest, MovingBetweenBusesFollowsTheirResetState)
{
    BusState *held = new_bus(TYPE_TEST_BUS, "held");
    BusState *free_bus = new_bus(TYPE_TEST_BUS, "free");
    TestDev *mover = new_dev("M");
    ASSERT_TRUE(zdev_realize(DEVICE(mover), held, &error_abort));
    resettable_assert_reset(OBJECT(held), RESET_TYPE_COLD);
    // Drops the messages of the assert, so that the next check sees the move alone.
    log_take();

    // Out of a bus held in reset: released once, its exit hook runs.
    ASSERT_TRUE(zdev_set_parent_bus(DEVICE(mover), free_bus, &error_abort));
    EXPECT_THAT(log_take(), ElementsAre("exit:M"));
    EXPECT_FALSE(device_is_in_reset(DEVICE(mover)));

    // Into it again: one reset asserted, enter and hold run.
    ASSERT_TRUE(zdev_set_parent_bus(DEVICE(mover), held, &error_abort));
    EXPECT_THAT(log_take(), ElementsAre("enter:M", "hold:M"));
    EXPECT_TRUE(device_is_in_reset(DEVICE(mover)));
    // M must carry exactly one count from its second arrival. With one too many, this single
    // release would leave it in reset and "exit:M" would be missing.
    resettable_release_reset(OBJECT(held), RESET_TYPE_COLD);
    EXPECT_THAT(log_take(), ElementsAre("exit:M", "exit:held"));
}

// The limit is inclusive: 50 nested asserts pass and the 51st aborts.
TEST_F(ResetTest, MoreThanFiftyNestedResetsAbort)
{
    TestDev *d = new_dev("deep");
    for (int i = 0; i < 50; i++) {
        resettable_assert_reset(OBJECT(d), RESET_TYPE_COLD);
    }
    // EXPECT_DEATH runs its statement in a child process, so the count in this process stays at 50
    // and the 50 releases below bring it to exactly 0.
    EXPECT_DEATH(resettable_assert_reset(OBJECT(d), RESET_TYPE_COLD), "s->count <= 50");
    for (int i = 0; i < 50; i++) {
        resettable_release_reset(OBJECT(d), RESET_TYPE_COLD);
    }
    EXPECT_DEATH(resettable_release_reset(OBJECT(d), RESET_TYPE_COLD), "s->count > 0");
    object_unref(OBJECT(d));
}

// Writes to the log that the device hooks use, which lets a test compare the order of callbacks
// and hooks. The opaque pointer must be a C string.
static void record_cb(void *opaque)
{
    test_devtypes_log().push_back(static_cast<const char *>(opaque));
}

// A second function for the same opaque pointer, so a test can tell whether entries are matched on
// the function as well.
static void other_cb(void *opaque)
{
    test_devtypes_log().push_back(std::string("other:") + static_cast<const char *>(opaque));
}

TEST_F(ResetTest, LegacyListSkipsSnapshotLoadAndUnregistersTheLatest)
{
    // Writable arrays, because the opaque argument is a void pointer and a string literal does not
    // convert to one.
    static char always[] = "always", nosnap[] = "nosnap";
    zuvo_register_reset(record_cb, always);
    zuvo_register_reset_nosnapshotload(record_cb, nosnap);
    zuvo_devices_reset(RESET_TYPE_COLD);
    EXPECT_THAT(log_take(), ElementsAre("always", "nosnap"));
    zuvo_devices_reset(RESET_TYPE_SNAPSHOT_LOAD);
    EXPECT_THAT(log_take(), ElementsAre("always"));
    zuvo_unregister_reset(record_cb, always);
    zuvo_unregister_reset(record_cb, nosnap);

    // Same pair twice around another: unregistering removes the later one.
    static char twice[] = "twice";
    zuvo_register_reset(record_cb, twice);
    zuvo_register_reset(other_cb, twice);
    zuvo_register_reset(record_cb, twice);
    // The list is now record, other, record. Removing the last leaves "twice", "other:twice";
    // removing the first would have given the same two messages in the opposite order.
    zuvo_unregister_reset(record_cb, twice);
    zuvo_devices_reset(RESET_TYPE_COLD);
    EXPECT_THAT(log_take(), ElementsAre("twice", "other:twice"));
    // Removes the remaining pair entries, and the empty log at the end shows that none is left to
    // run in a later reset.
    zuvo_unregister_reset(record_cb, twice);
    zuvo_unregister_reset(other_cb, twice);
    zuvo_devices_reset(RESET_TYPE_COLD);
    EXPECT_TRUE(log_take().empty());
}

TEST_F(ResetTest, RootContainerResetsRegisteredTrees)
{
    TestDev *d1, *d2;
    BusState *bus = bus_with_two(&d1, &d2);
    static char cb[] = "legacy";
    // Registered before the bus, and therefore called before the hold hooks of the bus's tree, but
    // after the enter phase of everything.
    zuvo_register_reset(record_cb, cb);
    zuvo_register_resettable(OBJECT(bus));
    zuvo_devices_reset(RESET_TYPE_COLD);
    // Legacy callbacks run in the hold phase, in member order.
    EXPECT_THAT(log_take(), ElementsAre("enter:D2", "enter:D1", "enter:b", "legacy", "hold:D2",
                                        "hold:D1", "hold:b", "exit:D2", "exit:D1", "exit:b"));
    zuvo_unregister_resettable(OBJECT(bus));
    zuvo_unregister_reset(record_cb, cb);
}

// The callback receives just the device, so the count is kept outside it.
static int legacy_calls;
static void legacy_dev_reset(DeviceState *)
{
    legacy_calls++;
}

static void legacy_dev_class_init(ObjectClass *oc, const void *)
{
    device_class_set_legacy_reset(DEVICE_CLASS(oc), legacy_dev_reset);
}

TEST_F(ResetTest, LegacyDeviceCallbackIsTheHoldPhase)
{
    static const TypeInfo info = {
        .name = "test-legacy-dev", .parent = TYPE_TEST_DEV, .class_init = legacy_dev_class_init};
    zom_test_register_static_once(&info);
    DeviceState *dev = zdev_new("test-legacy-dev");
    // The device is neither realized nor on a bus; the reset works on the bare object and reaches
    // the legacy callback through its hold phase.
    device_cold_reset(dev);
    EXPECT_EQ(legacy_calls, 1);
    // The inherited enter and exit hooks are gone.
    EXPECT_TRUE(log_take().empty());
    object_unref(OBJECT(dev));
}
