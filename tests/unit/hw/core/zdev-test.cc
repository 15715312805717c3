// Devices and buses: child order and names, bus naming, realize and its
// unwinds, "unattached" names, listeners, walks and phases.
#include "zdev-fixture.h"
#include "migration/vmstate-register.h"
#include "monitor/event-seam.h"
#include "zobject/zdict.h"

#include <gmock/gmock.h>

using testing::ElementsAre;

// Gives the ids in list order, which is the order the bus walks and resets its children in. Each
// child needs an id, since a string is built from it.
static std::vector<std::string> bus_children(BusState *bus)
{
    std::vector<std::string> ids;
    BusChild *kid;
    ZTAILQ_FOREACH(kid, &bus->children, sibling)
    {
        ids.push_back(kid->child->id);
    }
    return ids;
}

// List position and index are separate things: C is first in the list but has child[2], while A is
// last and has child[0].
TEST_F(ZdevTest, ChildrenNewestFirstWithNeverReusedIndexes)
{
    BusState *bus = new_bus();
    TestDev *devs[4];
    const char *ids[] = {"A", "B", "C", "D"};
    for (int i = 0; i < 3; i++) {
        devs[i] = new_dev(ids[i]);
        ASSERT_TRUE(zdev_realize(DEVICE(devs[i]), bus, &error_abort));
    }
    EXPECT_THAT(bus_children(bus), ElementsAre("C", "B", "A"));
    for (int i = 0; i < 3; i++) {
        g_autofree char *name = g_strdup_printf("child[%d]", i);
        EXPECT_EQ(object_property_get_link(OBJECT(bus), name, nullptr), OBJECT(devs[i]));
    }

    // Unparenting takes B off the bus and removes its link; the unref then drops the reference
    // that new_dev() returned.
    object_unparent(OBJECT(devs[1]));
    object_unref(OBJECT(devs[1]));
    devs[3] = new_dev("D");
    ASSERT_TRUE(zdev_realize(DEVICE(devs[3]), bus, &error_abort));
    EXPECT_THAT(bus_children(bus), ElementsAre("D", "C", "A"));
    // D gets index 3 although 1 is free. The index counts the devices ever attached, while
    // num_children counts those present: D, C and A make 3. A name built from num_children would
    // have been child[2], which C still holds.
    EXPECT_EQ(object_property_find(OBJECT(bus), "child[1]"), nullptr);
    EXPECT_EQ(object_property_get_link(OBJECT(bus), "child[3]", nullptr), OBJECT(devs[3]));
    EXPECT_EQ(bus->num_children, 3);
}

TEST_F(ZdevTest, BusNames)
{
    DeviceState *ctl = zdev_new(TYPE_TEST_BUSLESS_DEV);
    ctl->id = g_strdup("ctl");
    // A parent with an id gives its buses that id, a dot and a number starting from 0. A name
    // passed by the caller is used as it is.
    BusState *first = zbus_new(TYPE_TEST_BUS, ctl, nullptr);
    BusState *second = zbus_new(TYPE_TEST_BUS, ctl, nullptr);
    BusState *named = zbus_new(TYPE_TEST_BUS, ctl, "given");
    EXPECT_STREQ(first->name, "ctl.0");
    EXPECT_STREQ(second->name, "ctl.1");
    EXPECT_STREQ(named->name, "given");
    // Newest first, and reachable as children of the device.
    EXPECT_EQ(ZLIST_FIRST(&ctl->child_bus), named);
    EXPECT_EQ(zdev_get_child_bus(ctl, "ctl.1"), second);

    // Anonymous parents: the lower-cased type name and the class counter.
    DeviceState *anon = zdev_new(TYPE_TEST_BUSLESS_DEV);
    // The number comes from the bus class and not from the parent, so 0 and 1 hold as long as no
    // other anonymous parent has made a bus of this class earlier in the process.
    BusState *s0 = zbus_new(TYPE_TEST_SCSI_BUS, anon, nullptr);
    BusState *s1 = zbus_new(TYPE_TEST_SCSI_BUS, anon, nullptr);
    EXPECT_STREQ(s0->name, "scsi.0");
    EXPECT_STREQ(s1->name, "scsi.1");
    object_unref(OBJECT(ctl));
    object_unref(OBJECT(anon));
}

// The device's own realize succeeds and the bus below it then fails, so everything done up to that
// point has to be undone.
TEST_F(ZdevTest, FailingChildBusUnwindsRealize)
{
    BusState *bus = new_bus();
    TestDev *td = new_dev("parent");
    DeviceState *dev = DEVICE(td);
    // Placed in the tree by hand, so that realize does not have to file the device under
    // "unattached".
    object_property_add_child(machine_get_container("peripheral"), "parent", OBJECT(td));
    zbus_new(TYPE_TEST_FAILING_BUS, dev, nullptr);
    Error *err = nullptr;

    EXPECT_FALSE(zdev_realize(dev, bus, &err));
    EXPECT_EQ(error_text(err), "bus parent.0 refuses to realize");
    // One call of each hook: the device was fully realized when its bus failed, so the unwind must
    // go through its unrealize hook.
    EXPECT_EQ(td->realize_calls, 1);
    EXPECT_EQ(td->unrealize_calls, 1);
    // The migration state and the canonical path are set up during realize and must not outlive
    // its failure.
    EXPECT_FALSE(vmstate_is_registered(DEVICE_GET_CLASS(dev)->vmsd, dev));
    EXPECT_EQ(dev->canonical_path, nullptr);
    EXPECT_FALSE(dev->realized);
    // The device stays on its bus with its properties.
    EXPECT_EQ(dev->parent_bus, bus);
}

TEST_F(ZdevTest, RealizeRegistersStateAndRunsOnce)
{
    BusState *bus = new_bus();
    TestDev *td = new_dev("once");
    DeviceState *dev = DEVICE(td);
    ASSERT_TRUE(zdev_realize(dev, bus, &error_abort));
    // Setting the property on a realized device succeeds and does nothing; the hook count stays at
    // 1.
    EXPECT_TRUE(object_property_set_bool(OBJECT(dev), "realized", true, &error_abort));
    EXPECT_EQ(td->realize_calls, 1);
    EXPECT_TRUE(vmstate_is_registered(DEVICE_GET_CLASS(dev)->vmsd, dev));
    g_autofree char *path = object_get_canonical_path(OBJECT(dev));
    EXPECT_STREQ(dev->canonical_path, path);

    zdev_unrealize(dev);
    EXPECT_EQ(td->unrealize_calls, 1);
    EXPECT_FALSE(vmstate_is_registered(DEVICE_GET_CLASS(dev)->vmsd, dev));
    // Unrealizing just marks the event as due. It is sent when the device is finalised, as the
    // DEVICE_DELETED test below checks.
    EXPECT_TRUE(dev->pending_deleted_event);
    // A repeated unrealize is accepted too, and does not run the hook again.
    zdev_unrealize(dev);
    EXPECT_EQ(td->unrealize_calls, 1);
}

// A device realized without a parent is put under "unattached" as device[N]. A failed realize must
// take it out again, or each failure would use up a number.
TEST_F(ZdevTest, FailedRealizeGivesBackTheUnattachedName)
{
    BusState *bus = new_bus();
    Object *unattached = machine_get_container("unattached");

    TestDev *bad = new_dev("bad");
    bad->fail_realize = true;
    Error *err = nullptr;
    // Refused by the device's own realize hook. The null parent shows that it was removed from the
    // container.
    EXPECT_FALSE(zdev_realize(DEVICE(bad), bus, &err));
    EXPECT_EQ(error_text(err), "realize refused");
    EXPECT_EQ(OBJECT(bad)->parent, nullptr);

    TestDev *good = new_dev("good");
    ASSERT_TRUE(zdev_realize(DEVICE(good), bus, &error_abort));
    const char *name = object_get_canonical_path_component(OBJECT(good));
    // The failed device's number is the next one's.
    int n = -1;
    // The number is read back and not assumed, because devices from earlier tests in the same
    // process may already hold some.
    ASSERT_EQ(sscanf(name, "device[%d]", &n), 1);
    g_autofree char *free_name = g_strdup_printf("device[%d]", n + 1);
    EXPECT_EQ(object_resolve_path_component(unattached, free_name), nullptr);

    // Now the bus refuses the address. This device would have been device[n+1]; when it fails,
    // that name must be free for the next one. If good is device[4], bad2 tries device[5] and next
    // must end up as device[5].
    TestDev *bad2 = new_dev("bad2");
    bad2->bad_address = true;
    EXPECT_FALSE(zdev_realize(DEVICE(bad2), bus, &err));
    EXPECT_EQ(error_text(err), "address refused");
    // Unlike a device whose child bus fails, this one does not stay on the bus.
    EXPECT_EQ(DEVICE(bad2)->parent_bus, nullptr);
    TestDev *next = new_dev("next");
    ASSERT_TRUE(zdev_realize(DEVICE(next), bus, &error_abort));
    EXPECT_STREQ(object_get_canonical_path_component(OBJECT(next)), free_name);
    // The failed devices have no parent left, so the references from new_dev() are the ones to
    // drop.
    object_unref(OBJECT(bad));
    object_unref(OBJECT(bad2));
}

namespace
{
// The listener must remain the first member: the callbacks get a pointer to it and cast that back
// to the whole record.
struct RecordingListener {
    DeviceListener listener;
    std::vector<std::string> seen;
};
} // namespace

// A null id cannot be turned into a string, so a device without one is recorded as "?".
static void record_realize(DeviceListener *l, DeviceState *dev)
{
    reinterpret_cast<RecordingListener *>(l)->seen.push_back(dev->id ? dev->id : "?");
}

static void record_unrealize(DeviceListener *l, DeviceState *dev)
{
    reinterpret_cast<RecordingListener *>(l)->seen.push_back(std::string("-") + dev->id);
}

TEST_F(ZdevTest, LateListenerHearsEveryDeviceChildBusesFirst)
{
    // host (on the main bus) provides a bus with two devices; one of them
    // provides a bus with one more device.
    BusState *sysbus = sysbus_get_default();
    // The empty braces null every hook, so those not set below stay unset.
    RecordingListener early = {};
    early.listener.realize = record_realize;
    early.listener.unrealize = record_unrealize;
    device_listener_register(&early.listener);
    // Registering replays the devices that are already realized. Clearing drops whatever was there
    // before this test built its own tree.
    early.seen.clear();

    TestDev *host = new_dev("host");
    BusState *hb = zbus_new(TYPE_TEST_BUS, DEVICE(host), nullptr);
    ASSERT_TRUE(zdev_realize(DEVICE(host), sysbus, &error_abort));
    TestDev *mid = new_dev("mid");
    BusState *mb = zbus_new(TYPE_TEST_BUS, DEVICE(mid), nullptr);
    ASSERT_TRUE(zdev_realize(DEVICE(mid), hb, &error_abort));
    TestDev *leaf = new_dev("leaf");
    ASSERT_TRUE(zdev_realize(DEVICE(leaf), mb, &error_abort));
    TestDev *side = new_dev("side");
    ASSERT_TRUE(zdev_realize(DEVICE(side), hb, &error_abort));
    // Live notices arrive in the order in which the devices were realized, parents first, which is
    // the reverse of the replay below.
    EXPECT_THAT(early.seen, ElementsAre("host", "mid", "leaf", "side"));
    early.seen.clear();

    RecordingListener late = {};
    late.listener.realize = record_realize;
    // The replay walks the tree from the main bus. On hb the newest child, side, comes first; then
    // mid, after the leaf on its bus; then host. It calls the realize hook of all registered
    // listeners, so one that is already present must cope with hearing about a device twice.
    device_listener_register(&late.listener);
    // Post-order, newest first on each bus; the old listener hears it too.
    EXPECT_THAT(late.seen, ElementsAre("side", "leaf", "mid", "host"));
    EXPECT_THAT(early.seen, ElementsAre("side", "leaf", "mid", "host"));

    early.seen.clear();
    zdev_unrealize(DEVICE(side));
    EXPECT_THAT(early.seen, ElementsAre("-side"));
    // Both listeners live on this function's stack, so they must be off the list before it
    // returns, and before the unparent below, which unrealizes devices.
    device_listener_unregister(&late.listener);
    device_listener_unregister(&early.listener);
    object_unparent(OBJECT(host));
}

// A return of 0 lets the walk go on.
static int count_dev(DeviceState *, void *opaque)
{
    ++*static_cast<int *>(opaque);
    return 0;
}

// Any negative value ends the walk and becomes its result, here at the second bus visited.
static int stop_at_second_bus(BusState *, void *opaque)
{
    return ++*static_cast<int *>(opaque) == 2 ? -1 : 0;
}

TEST_F(ZdevTest, WalksAndLookups)
{
    BusState *bus = new_bus();
    TestDev *a = new_dev("a");
    BusState *ab = zbus_new(TYPE_TEST_BUS, DEVICE(a), "ab");
    ASSERT_TRUE(zdev_realize(DEVICE(a), bus, &error_abort));
    TestDev *deep = new_dev("deep");
    ASSERT_TRUE(zdev_realize(DEVICE(deep), ab, &error_abort));

    int n = 0;
    // Counts a and deep, so the walk enters the buses of the devices it meets. Buses are not
    // counted, as no bus callback is passed.
    EXPECT_EQ(zbus_walk_children(bus, count_dev, nullptr, nullptr, nullptr, &n), 0);
    EXPECT_EQ(n, 2);
    n = 0;
    // The starting bus is visited too: it is the first and "ab" the second, which gives the -1.
    // Were it left out, there would be one bus and the result would be 0.
    EXPECT_EQ(zbus_walk_children(bus, nullptr, stop_at_second_bus, nullptr, nullptr, &n), -1);
    EXPECT_EQ(zdev_find_recursive(bus, "deep"), DEVICE(deep));
    EXPECT_EQ(zdev_find_recursive(bus, "none"), nullptr);
    EXPECT_EQ(zdev_get_child_bus(DEVICE(a), "ab"), ab);

    g_autofree char *path = zdev_get_dev_path(DEVICE(deep));
    // The path text comes from the bus the device is on: "tb:" and the id, or "tb:anon" for a
    // device without one.
    EXPECT_STREQ(path, "tb:deep");
    g_autofree char *named = zdev_get_human_name(DEVICE(deep));
    EXPECT_STREQ(named, "deep");
    TestDev *anon = new_dev(nullptr);
    ASSERT_TRUE(zdev_realize(DEVICE(anon), ab, &error_abort));
    // An id serves as the human name by itself. Without one the name is made of the bus type and
    // the device path.
    g_autofree char *human = zdev_get_human_name(DEVICE(anon));
    EXPECT_STREQ(human, "test-bus device tb:anon");
}

TEST_F(ZdevTest, MovingARealizedDeviceKeepsOneBusChild)
{
    BusState *b1 = new_bus();
    BusState *b2 = new_bus();
    TestDev *td = new_dev("mover");
    ASSERT_TRUE(zdev_realize(DEVICE(td), b1, &error_abort));
    // The device stays realized while it moves. It must leave the old list, count and child[0]
    // link as it enters the new ones, or both buses would claim it.
    ASSERT_TRUE(zdev_set_parent_bus(DEVICE(td), b2, &error_abort));
    EXPECT_EQ(b1->num_children, 0);
    EXPECT_EQ(b2->num_children, 1);
    EXPECT_EQ(DEVICE(td)->parent_bus, b2);
    EXPECT_EQ(object_property_find(OBJECT(b1), "child[0]"), nullptr);
}

TEST_F(ZdevTest, UnplugBlockersNewestFirst)
{
    TestDev *td = new_dev("blocked");
    Error *first = nullptr, *second = nullptr, *err = nullptr;
    error_setg(&first, "first reason");
    error_setg(&second, "second reason");
    EXPECT_FALSE(zdev_unplug_blocked(DEVICE(td), &err));
    // Blockers go to the front of the list, so the one added last is reported while it is there.
    zdev_add_unplug_blocker(DEVICE(td), first);
    zdev_add_unplug_blocker(DEVICE(td), second);
    EXPECT_TRUE(zdev_unplug_blocked(DEVICE(td), &err));
    // The reported error is separate from the blocker: error_text() frees it, and second is still
    // used below.
    EXPECT_EQ(error_text(err), "second reason");
    // The general hot-unplug check consults the same blockers and passes on the same reason.
    EXPECT_FALSE(zdev_hotunplug_allowed(DEVICE(td), &err));
    EXPECT_EQ(error_text(err), "second reason");
    zdev_del_unplug_blocker(DEVICE(td), second);
    EXPECT_TRUE(zdev_unplug_blocked(DEVICE(td), &err));
    EXPECT_EQ(error_text(err), "first reason");
    // Deleting a blocker takes it off the list without freeing it, which leaves both errors for
    // the test to free.
    zdev_del_unplug_blocker(DEVICE(td), first);
    error_free(first);
    error_free(second);
    object_unref(OBJECT(td));
}

// phase_check() asks whether a phase has been reached or passed, so after one step both
// PHASE_NO_MACHINE and PHASE_MACHINE_CREATED hold. The phase belongs to the process and moves
// forward by one, so the first check needs a process in which no one has advanced it.
TEST_F(ZdevTest, PhasesAdvanceOneStepAtATime)
{
    EXPECT_FALSE(phase_check(PHASE_MACHINE_CREATED));
    // Skips a step. The abort happens in the child process of EXPECT_DEATH, so the phase here is
    // unchanged for the next line.
    EXPECT_DEATH(phase_advance(PHASE_ACCEL_CREATED), "machine_phase == phase - 1");
    phase_advance(PHASE_MACHINE_CREATED);
    EXPECT_TRUE(phase_check(PHASE_MACHINE_CREATED));
    EXPECT_TRUE(phase_check(PHASE_NO_MACHINE));
    EXPECT_FALSE(phase_check(PHASE_ACCEL_CREATED));
}

TEST_F(ZdevTest, PlacementMisuseAborts)
{
    BusState *bus = new_bus();
    TestDev *td = new_dev("twice");
    ASSERT_TRUE(zdev_realize(DEVICE(td), bus, &error_abort));
    // The device already has a parent bus; naming one again, even the same, is a caller's mistake
    // and aborts instead of filling in an error.
    EXPECT_DEATH((void)zdev_realize(DEVICE(td), bus, nullptr), "!dev->parent_bus");
    TestDev *nobus = new_dev("nobus");
    // This type needs a bus and gets none. The pattern is a regular expression, hence the escaped
    // parentheses.
    EXPECT_DEATH((void)zdev_realize(DEVICE(nobus), nullptr, nullptr),
                 "!DEVICE_GET_CLASS\\(dev\\)->bus_type");
    object_unref(OBJECT(nobus));
}

static std::vector<std::string> deleted_events;
// The watcher sees other events as well and lets those pass. The "device" key is present just for
// devices with an id, so "-" stands for a missing one.
static void record_event(ZAPIEvent, ZDict *zmp)
{
    if (strcmp(zdict_get_str(zmp, "event"), "DEVICE_DELETED") != 0) {
        return;
    }
    ZDict *data = zdict_get_zdict(zmp, "data");
    std::string device = zdict_haskey(data, "device") ? zdict_get_str(data, "device") : "-";
    deleted_events.push_back(device + " " + zdict_get_str(data, "path"));
}

TEST_F(ZdevTest, FinalisingAnUnrealizedDeviceSendsDeviceDeleted)
{
    // Bus-less devices: no bus child record outlives the unparent.
    TestDev *named = new_dev("gone", TYPE_TEST_BUSLESS_DEV);
    TestDev *anon = new_dev(nullptr, TYPE_TEST_BUSLESS_DEV);
    TestDev *never = new_dev("never", TYPE_TEST_BUSLESS_DEV);
    ASSERT_TRUE(zdev_realize(DEVICE(named), nullptr, &error_abort));
    ASSERT_TRUE(zdev_realize(DEVICE(anon), nullptr, &error_abort));
    // Copied into strings now, because the devices and their paths are gone when the events are
    // compared.
    std::string named_path = DEVICE(named)->canonical_path;
    std::string anon_path = DEVICE(anon)->canonical_path;
    deleted_events.clear();
    zapi_event_set_watcher(record_event);
    // Unparenting unrealizes the device and gives up the tree's reference. The test's reference
    // still keeps it alive, so the event waits for the unref calls below.
    object_unparent(OBJECT(named));
    object_unparent(OBJECT(anon));
    object_unref(OBJECT(named));
    object_unref(OBJECT(anon));
    object_unref(OBJECT(never)); // never realized: no event
    // The bus's child records drop their references after a grace period.
    drain_call_rcu();
    // Removed after the deferred work has run, so that an event sent from there is still recorded.
    zapi_event_set_watcher(nullptr);
    EXPECT_THAT(deleted_events,
                testing::UnorderedElementsAre("gone " + named_path, "- " + anon_path));
}

// The hot-plug gate names what refuses: the device's class, the bus (no
// handler, or one that does not take this bus), or the machine.
TEST_F(ZdevTest, HotplugChecksNameWhatRefuses)
{
    // The test keeps its own reference beside the one of the tree, and so can change the handler's
    // answer between cases.
    TestHotplugHandler *handler = TEST_HOTPLUG_HANDLER(object_new(TYPE_TEST_HOTPLUG_HANDLER));
    object_property_add_child(machine_get_container("peripheral"), "hp-gate", OBJECT(handler));
    BusState *bare = new_bus(TYPE_TEST_BUS, "bare");
    BusState *handled = new_bus(TYPE_TEST_BUS, "handled");
    zbus_set_hotplug_handler(handled, OBJECT(handler));
    struct Case {
        const char *type;
        BusState *bus;
        bool bus_hotpluggable;
        const char *error; // null: allowed
    } cases[] = {
        {TYPE_TEST_DEV_NOHOTPLUG, handled, true,
         "Device 'test-dev-nohotplug' does not support hotplugging"},
        {TYPE_TEST_DEV, bare, true, "Bus 'bare' does not support hotplugging"},
        {TYPE_TEST_DEV, handled, false, "Bus 'handled' does not support hotplugging"},
        {TYPE_TEST_DEV, handled, true, nullptr},
        {TYPE_TEST_DEV, nullptr, true, "Device 'test-dev' can not be hotplugged on this machine"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " on " + (c.bus ? c.bus->name : "no bus"));
        // Sets the handler's answer for this row. It matters for the bus "handled"; the other bus
        // has no handler to ask.
        handler->bus_hotpluggable = c.bus_hotpluggable;
        DeviceState *dev = zdev_new(c.type);
        Error *err = nullptr;
        // The first row has a bus that would agree, so its refusal can come from the class alone.
        // With no bus, as in the last row, the decision falls to the machine.
        EXPECT_EQ(zdev_hotplug_allowed(dev, c.bus, &err), c.error == nullptr);
        EXPECT_EQ(error_text(err), c.error ? c.error : "");
        object_unref(OBJECT(dev));
    }

    // A device marked hot-plugged whose class is not refuses to realize.
    DeviceState *dev = zdev_new(TYPE_TEST_DEV_NOHOTPLUG);
    // Set by hand to stand for a device added to a running machine. The bus "bare" takes no
    // hot-plug either, yet the error names the device: the class is checked first.
    dev->hotplugged = true;
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize(dev, bare, &err));
    EXPECT_EQ(error_text(err), "Device 'test-dev-nohotplug' does not support hotplugging");
    EXPECT_FALSE(dev->realized);
    object_unref(OBJECT(dev));
    // Unlinked before the handler goes away, so that the bus does not keep pointing to it.
    zbus_set_hotplug_handler(handled, nullptr);
    object_unparent(OBJECT(handler));
    object_unref(OBJECT(handler));
}
