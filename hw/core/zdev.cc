// Devices and buses: the "device" and "bus" types, realize with its
// unwinds, bus naming and attachment with RCU-published child lists, tree
// walks, device listeners and the machine initialisation phases.
#include "util/osdep.h"
#include "hw/core/zdev.h"
#include "hw/core/boards.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/hotplug.h"
#include "hw/core/gpio.h"
#include "hw/core/clock.h"
#include "hw/core/sysbus.h"
#include "migration/vmstate.h"
#include "migration/vmstate-register.h"
#include "util/error.h"
#include "zom/object_interfaces.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/rcu_queue.h"
#include "zapi/zapi-events-zdev.h"
#include "trace/trace-hw_core.h"

// Implements the lifecycle that ties devices and buses into two linked structures: the composition
// tree, which owns objects, and the bus tree, which says what is plugged where. zdev_realize gives
// a device an owner and a bus, then sets the "realized" property, whose setter runs the realize
// steps and carries on into the child buses. Unparenting runs the other way: it unrealizes, drops
// the child buses, then leaves the parent bus. Child lists are changed through RCU-aware list
// operations, so bus walks hold the RCU read lock while they iterate. The listener list and the
// machine phase are file-wide state: the phase decides whether a new device counts as hotplugged.
bool zdev_hot_added;
bool zdev_hot_removed;

namespace
{
// Supplies the N in the "device[N]" names given to devices that reach zdev_realize without a
// composition parent.
int unattached_count;
// Static storage starts this at zero, and phase_advance is the one place that moves it.
MachineInitPhase machine_phase;
// Kept in registration order. Realize notifications run forward through the list and unrealize
// notifications run backward, so the last listener to hear of a device is the first to let it go.
ZTAILQ_HEAD(, DeviceListener) device_listeners = ZTAILQ_HEAD_INITIALIZER(device_listeners);
} // namespace

// ---- Phases --------------------------------------------------------------------------

bool phase_check(MachineInitPhase phase)
{
    // Phases are ordered, so reaching a later one implies the earlier ones: with machine_phase at
    // 3, checks for 1, 2 and 3 all hold and a check for 4 does not.
    return machine_phase >= phase;
}

void phase_advance(MachineInitPhase phase)
{
    // Phases can be neither skipped nor repeated: from phase 2 the one accepted argument is 3.
    assert(machine_phase == phase - 1 && "machine_phase == phase - 1");
    machine_phase = phase;
}

// ---- Bus membership ------------------------------------------------------------------

const VMStateDescription *zdev_get_vmsd(DeviceState *dev)
{
    return DEVICE_GET_CLASS(dev)->vmsd;
}

// Runs after a grace period, once no RCU reader can still hold the entry. The reference taken in
// bus_add_child is dropped here and not at removal, so a walker that already fetched the entry can
// still use kid->child.
static void bus_free_bus_child(BusChild *kid)
{
    object_unref(OBJECT(kid->child));
    g_free(kid);
}

static void bus_remove_child(BusState *bus, DeviceState *child)
{
    BusChild *kid;
    ZTAILQ_FOREACH(kid, &bus->children, sibling)
    {
        if (kid->child == child) {
            char name[32];
            // The property name must be rebuilt from the stored index, because the entry's
            // position in the list says nothing about the name it was given.
            snprintf(name, sizeof(name), "child[%d]", kid->index);
            ZTAILQ_REMOVE_RCU(&bus->children, kid, sibling);
            bus->num_children--;
            // The link property points at kid->child, inside the entry, so it has to go before the
            // entry is queued for freeing.
            object_property_del(OBJECT(bus), name);
            call_rcu(kid, bus_free_bus_child, rcu);
            return;
        }
    }
}

static void bus_add_child(BusState *bus, DeviceState *child)
{
    BusChild *kid = g_new0(BusChild, 1);
    bus->num_children++;
    // max_index only grows, so a "child[N]" name is not reused while the count shrinks. Attach two
    // devices (child[0], child[1]), remove the first, attach another: it becomes child[2], with
    // num_children 2 and max_index 3.
    kid->index = bus->max_index++;
    kid->child = child;
    object_ref(OBJECT(kid->child));
    // Insertion at the head means walks meet the most recently attached device first. The entry is
    // filled in beforehand because readers can see it from this point on.
    ZTAILQ_INSERT_HEAD_RCU(&bus->children, kid, sibling);

    char name[32];
    snprintf(name, sizeof(name), "child[%d]", kid->index);
    object_property_add_link(OBJECT(bus), name, object_get_typename(OBJECT(child)),
                             (Object **)&kid->child, nullptr, (ObjectPropertyLinkFlags)0);
}

bool zdev_set_parent_bus(DeviceState *dev, BusState *bus, Error **errp)
{
    BusState *old_parent_bus = dev->parent_bus;
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    BusClass *bc = BUS_GET_CLASS(bus);

    // A device class without a bus_type cannot be put on a bus at all, and one with a bus_type
    // accepts just buses of that type or a subtype. A mismatch is a programming error, not a
    // reported failure.
    assert(dc->bus_type && object_dynamic_cast(OBJECT(bus), dc->bus_type));
    // The address check comes before any state changes, so a refusal leaves the device on its old
    // bus with its references intact.
    if (bc->check_address && !bc->check_address(bus, dev, errp)) {
        return false;
    }
    if (old_parent_bus) {
        trace_zdev_update_parent_bus(dev, object_get_typename(OBJECT(dev)), old_parent_bus,
                                     object_get_typename(OBJECT(old_parent_bus)), OBJECT(bus),
                                     object_get_typename(OBJECT(bus)));
        // Keeps the device alive across the move, when its old bus entry gives up its reference
        // and the new one has yet to take its own.
        object_ref(OBJECT(dev));
        bus_remove_child(dev->parent_bus, dev);
    }
    dev->parent_bus = bus;
    // The device holds a reference on its bus, released when it moves to another bus or is
    // unparented.
    object_ref(OBJECT(bus));
    bus_add_child(bus, dev);
    // A realized device may be moving between buses whose reset states differ, so its own reset
    // state must be carried from the old parent to the new. An unrealized device has nothing to
    // carry over.
    if (dev->realized) {
        resettable_change_parent(OBJECT(dev), OBJECT(bus), OBJECT(old_parent_bus));
    }
    if (old_parent_bus) {
        // The old bus is released last because the reset hand-over above still uses it.
        object_unref(OBJECT(old_parent_bus));
        object_unref(OBJECT(dev));
    }
    return true;
}

BusState *zdev_get_parent_bus(const DeviceState *dev)
{
    return dev->parent_bus;
}

// ---- Device life ---------------------------------------------------------------------

DeviceState *zdev_new(const char *name)
{
    // Looks among the registered types first and turns to the module lookup only when that finds
    // nothing. An unknown name aborts the process, so names that come from outside belong in
    // zdev_try_new, which returns null instead.
    ObjectClass *oc = object_class_by_name(name);
    if (!oc) {
        oc = module_object_class_by_name(name);
    }
    if (!oc) {
        error_report("unknown type '%s'", name);
        abort();
    }
    return DEVICE(object_new(name));
}

DeviceState *zdev_try_new(const char *name)
{
    if (!module_object_class_by_name(name)) {
        return nullptr;
    }
    return DEVICE(object_new(name));
}

bool zdev_realize(DeviceState *dev, BusState *bus, Error **errp)
{
    bool parented_here = false;
    int number = 0;

    // The bus must be passed in here, not set beforehand; a device that already sits on one trips
    // this assertion.
    assert(!dev->parent_bus && "!dev->parent_bus");
    // A device without an owner is filed under the machine's "unattached" container, so that it
    // has a canonical path and something that keeps it alive. This has to precede the bus
    // attachment, since bus_unparent empties a bus by unparenting its devices.
    if (!OBJECT(dev)->parent) {
        number = unattached_count++;
        char *name = g_strdup_printf("device[%d]", number);
        object_property_add_child(machine_get_container("unattached"), name, OBJECT(dev));
        g_free(name);
        parented_here = true;
    }
    if (bus) {
        if (!zdev_set_parent_bus(dev, bus, errp)) {
            goto fail;
        }
    } else {
        // Leaving out the bus is allowed only for device classes that do not name a bus type.
        assert(!DEVICE_GET_CLASS(dev)->bus_type && "!DEVICE_GET_CLASS(dev)->bus_type");
    }
    if (object_property_set_bool(OBJECT(dev), "realized", true, errp)) {
        return true;
    }
fail:
    // Only ownership given by this call is undone. Unparenting also takes the device off the bus
    // through device_unparent; a device that already had an owner stays with that owner.
    if (parented_here) {
        object_unparent(OBJECT(dev));
        // The number goes back only when no device made during the failed
        // realize (a hub the bus added, say) took a later one.
        if (unattached_count == number + 1) {
            unattached_count--;
        }
    }
    return false;
}

bool zdev_realize_and_unref(DeviceState *dev, BusState *bus, Error **errp)
{
    bool ret = zdev_realize(dev, bus, errp);
    // Gives up the caller's reference on success and on failure alike. After a success the
    // composition parent keeps the device alive; after a failure it may be gone, so the caller
    // must not touch it unless it holds another reference.
    object_unref(OBJECT(dev));
    return ret;
}

void zdev_unrealize(DeviceState *dev)
{
    // Callers get no error back: a failure to unrealize ends the process.
    object_property_set_bool(OBJECT(dev), "realized", false, &error_abort);
}

void zdev_set_legacy_instance_id(DeviceState *dev, int alias_id, int required_for_version)
{
    // The alias values are read when the migration state is registered during realize, so a later
    // change would have no effect.
    assert(!dev->realized);
    dev->instance_id_alias = alias_id;
    dev->alias_required_for_version = required_for_version;
}

void zdev_add_unplug_blocker(DeviceState *dev, Error *reason)
{
    // The list stores the pointer itself, and removal matches on that same pointer. Each blocker
    // must be removed before the device is finalized, which asserts an empty list.
    dev->unplug_blockers = g_slist_prepend(dev->unplug_blockers, reason);
}

void zdev_del_unplug_blocker(DeviceState *dev, Error *reason)
{
    dev->unplug_blockers = g_slist_remove(dev->unplug_blockers, reason);
}

bool zdev_unplug_blocked(DeviceState *dev, Error **errp)
{
    if (dev->unplug_blockers) {
        // Reports the most recently added blocker. A copy is passed on because error_propagate
        // takes ownership, while the original must stay on the list.
        error_propagate(errp, error_copy(static_cast<Error *>(dev->unplug_blockers->data)));
        return true;
    }
    return false;
}

// Lets a subclass wrap its parent's realize: the old hook is saved before it is overwritten, and
// the subclass calls it from its own. The base device class installs no realize, so a direct child
// of it may get null back.
void device_class_set_parent_realize(DeviceClass *dc, DeviceRealize dev_realize,
                                     DeviceRealize *parent_realize)
{
    *parent_realize = dc->realize;
    dc->realize = dev_realize;
}

void device_class_set_parent_unrealize(DeviceClass *dc, DeviceUnrealize dev_unrealize,
                                       DeviceUnrealize *parent_unrealize)
{
    *parent_unrealize = dc->unrealize;
    dc->unrealize = dev_unrealize;
}

// ---- Realize and unrealize -----------------------------------------------------------

static void child_buses_set_realized(DeviceState *dev, bool value, Error **errp)
{
    BusState *bus;
    ZLIST_FOREACH(bus, &dev->child_bus, sibling)
    {
        if (value) {
            // Stops at the first bus that fails and leaves the earlier ones realized;
            // device_realize_steps then unwinds them.
            if (!zbus_realize(bus, errp)) {
                return;
            }
        } else {
            zbus_unrealize(bus);
        }
    }
}

static bool device_realize_steps(DeviceState *dev, Error **errp)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    HotplugHandler *hotplug_ctrl = nullptr;
    Error *local_err = nullptr;
    DeviceListener *listener;
    NamedClockList *ncl;

    // The cheap refusals come first. Up to the point where the device's own realize has succeeded,
    // a failure can simply return, as this function has nothing to undo yet.
    if (dc->vmsd && !vmstate_check_only_migratable(dc->vmsd)) {
        error_setg(errp, "Device %s is not migratable, but --only-migratable was specified",
                   object_get_typename(OBJECT(dev)));
        return false;
    }
    hotplug_ctrl = zdev_get_hotplug_handler(dev);
    if (hotplug_ctrl) {
        // The hotplug handler can veto the device here, before the device's realize has had any
        // effect.
        hotplug_handler_pre_plug(hotplug_ctrl, dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return false;
        }
    }
    if (dc->realize) {
        // The hook's outcome is judged by local_err alone. A local variable is used because the
        // caller's errp may be null and could not be tested.
        dc->realize(dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return false;
        }
    }
    ZTAILQ_FOREACH(listener, &device_listeners, link)
    {
        if (listener->realize) {
            listener->realize(listener, dev);
        }
    }

    // A device realized for a second time still has the path from its first life, since unrealize
    // keeps it for the deletion event.
    g_free(dev->canonical_path);
    dev->canonical_path = object_get_canonical_path(OBJECT(dev));
    ZLIST_FOREACH(ncl, &dev->clocks, node)
    {
        // Aliased clocks are skipped, as they belong to another device that sets up their path.
        if (!ncl->alias) {
            clock_setup_canonical_path(ncl->clock);
        }
    }

    if (dc->vmsd && vmstate_register_with_alias_id(
                        VMSTATE_IF(dev), (uint32_t)VMSTATE_INSTANCE_ID_ANY, dc->vmsd, dev,
                        dev->instance_id_alias, dev->alias_required_for_version, &local_err) < 0) {
        // Nothing was registered, so this jump skips the unregister step but still undoes the
        // device's own realize.
        goto post_realize_fail;
    }

    // Clears whatever an earlier realize left behind, so that reset counting starts afresh.
    dev->reset = ResettableState{};
    child_buses_set_realized(dev, true, &local_err);
    if (local_err) {
        goto child_realize_fail;
    }
    // A device present at startup is covered by the machine's own reset, but a hotplugged one must
    // be reset here, after its child buses are realized so that the reset reaches them. Changing
    // the parent between assert and release makes it take on the bus's reset state: if the bus is
    // in reset, the device stays in reset after the release.
    if (dev->hotplugged) {
        resettable_assert_reset(OBJECT(dev), RESET_TYPE_COLD);
        resettable_change_parent(OBJECT(dev), OBJECT(dev->parent_bus), nullptr);
        resettable_release_reset(OBJECT(dev), RESET_TYPE_COLD);
    }
    dev->pending_deleted_event = false;
    if (hotplug_ctrl) {
        hotplug_handler_plug(hotplug_ctrl, dev, &local_err);
        if (local_err) {
            goto child_realize_fail;
        }
    }
    // Set last, so the flag is not visible as true while any step can still fail.
    dev->realized = true;
    return true;

// The labels fall through in reverse order of setup: child buses, migration state, path, then the
// device's own unrealize. Each failure enters at the point that matches how far it got.
child_realize_fail:
    child_buses_set_realized(dev, false, nullptr);
    if (dc->vmsd) {
        vmstate_unregister(VMSTATE_IF(dev), dc->vmsd, dev);
    }
post_realize_fail:
    g_free(dev->canonical_path);
    dev->canonical_path = nullptr;
    if (dc->unrealize) {
        dc->unrealize(dev);
    }
    error_propagate(errp, local_err);
    return false;
}

static void device_unrealize_steps(DeviceState *dev)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    DeviceListener *listener;

    // Cleared first, so a nested request to unrealize the same device finds nothing to do.
    dev->realized = false;
    child_buses_set_realized(dev, false, nullptr);
    if (dc->vmsd) {
        vmstate_unregister(VMSTATE_IF(dev), dc->vmsd, dev);
    }
    if (dc->unrealize) {
        dc->unrealize(dev);
    }
    // From here on the canonical path must be kept: device_finalize needs it for the event, and by
    // then the device has left the tree and the path can no longer be worked out.
    dev->pending_deleted_event = true;
    ZTAILQ_FOREACH_REVERSE(listener, &device_listeners, link)
    {
        if (listener->unrealize) {
            listener->unrealize(listener, dev);
        }
    }
}

static void device_set_realized(Object *obj, bool value, Error **errp)
{
    DeviceState *dev = DEVICE(obj);
    DeviceClass *dc = DEVICE_GET_CLASS(dev);

    if (dev->hotplugged && !dc->hotpluggable) {
        error_setg(errp, "Device '%s' does not support hotplugging",
                   object_get_typename(OBJECT(dev)));
        return;
    }
    // Setting the value the device already has is a silent no-op, so repeated requests do not run
    // the steps twice.
    if (value && !dev->realized) {
        device_realize_steps(dev, errp);
    } else if (!value && dev->realized) {
        device_unrealize_steps(dev);
    }
}

static bool device_get_realized(Object *obj, Error **)
{
    return DEVICE(obj)->realized;
}

static bool device_get_hotpluggable(Object *obj, Error **)
{
    DeviceClass *dc = DEVICE_GET_CLASS(obj);
    DeviceState *dev = DEVICE(obj);

    if (!dc->hotpluggable) {
        return false;
    }
    // Without a bus the class setting decides. With a bus there must also be a handler, and that
    // handler may refuse the particular bus; a handler without the hook accepts it.
    if (!dev->parent_bus) {
        return true;
    }
    HotplugHandler *handler = dev->parent_bus->hotplug_handler;
    if (!handler) {
        return false;
    }
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_GET_CLASS(handler);
    return hc->is_hotpluggable_bus ? hc->is_hotpluggable_bus(handler, dev->parent_bus) : true;
}

static bool device_get_hotplugged(Object *obj, Error **)
{
    return DEVICE(obj)->hotplugged != 0;
}

// ---- The device type -----------------------------------------------------------------

static void device_initfn(Object *obj)
{
    DeviceState *dev = DEVICE(obj);

    // Whether a device is hotplugged is fixed at creation: if it was created before the machine
    // was ready, it counts as cold-plugged even if it is realized later.
    if (phase_check(PHASE_MACHINE_READY)) {
        dev->hotplugged = 1;
        zdev_hot_added = true;
    }
    dev->instance_id_alias = -1;
    dev->realized = false;
    dev->allow_unplug_during_migration = false;
    ZLIST_INIT(&dev->gpios);
    ZLIST_INIT(&dev->clocks);
    ZLIST_INIT(&dev->child_bus);
}

static void device_post_init(Object *obj)
{
    // Post-init runs after the instance_init functions of the whole type chain, so properties
    // added there can be set. Globals are applied second and therefore win over compat defaults
    // for the same property.
    object_apply_compat_props(obj);
    zdev_prop_set_globals(DEVICE(obj));
}

static void device_finalize(Object *obj)
{
    DeviceState *dev = DEVICE(obj);

    assert(!dev->unplug_blockers);
    zdev_free_gpio_lists(dev);
    zdev_finalize_clocklist(dev);
    // The event waits for the last reference to go, not for unrealize, so listeners are told once
    // the device is really gone. It uses the id, which is why that is freed afterwards.
    if (dev->pending_deleted_event) {
        assert(dev->canonical_path);
        zapi_event_send_device_deleted(dev->id, dev->canonical_path);
        g_free(dev->canonical_path);
        dev->canonical_path = nullptr;
    }
    g_free(dev->id);
    dev->id = nullptr;
}

static void device_unparent(Object *obj)
{
    DeviceState *dev = DEVICE(obj);

    // Unrealize needs the buses and the parent bus still in place, so it comes before either is
    // dropped.
    if (dev->realized) {
        zdev_unrealize(dev);
    }
    // Unparenting a bus runs bus_unparent, which unlinks it and lowers num_child_bus; that is what
    // ends the loop.
    while (dev->num_child_bus) {
        object_unparent(OBJECT(ZLIST_FIRST(&dev->child_bus)));
    }
    if (dev->parent_bus) {
        bus_remove_child(dev->parent_bus, dev);
        object_unref(OBJECT(dev->parent_bus));
        dev->parent_bus = nullptr;
    }
}

static char *device_vmstate_if_get_id(VMStateIf *obj)
{
    return zdev_get_dev_path(DEVICE(obj));
}

static ResettableState *device_get_reset_state(Object *obj)
{
    return &DEVICE(obj)->reset;
}

static void device_reset_child_foreach(Object *obj, ResettableChildCallback cb, void *opaque,
                                       ResetType type)
{
    BusState *bus;
    ZLIST_FOREACH(bus, &DEVICE(obj)->child_bus, sibling)
    {
        cb(OBJECT(bus), opaque, type);
    }
}

static void device_class_base_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    // Inherited static properties stay reachable as the parent's class
    // properties; the table pointer itself is never inherited.
    dc->props_ = nullptr;
    dc->props_count_ = 0;
}

static void device_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VMStateIfClass *vc = VMSTATE_IF_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);

    klass->unparent = device_unparent;
    dc->user_creatable = true;
    dc->hotpluggable = true;
    dc->legacy_reset = nullptr;
    vc->get_id = device_vmstate_if_get_id;
    rc->get_state = device_get_reset_state;
    rc->child_foreach = device_reset_child_foreach;

    object_class_property_add_bool(klass, "realized", device_get_realized, device_set_realized);
    // A null setter makes this property and the next one read-only.
    object_class_property_add_bool(klass, "hotpluggable", device_get_hotpluggable, nullptr);
    object_class_property_add_bool(klass, "hotplugged", device_get_hotplugged, nullptr);
    object_class_property_add_link(klass, "parent_bus", TYPE_BUS, offsetof(DeviceState, parent_bus),
                                   nullptr, (ObjectPropertyLinkFlags)0);
}

static void device_legacy_reset_hold(Object *obj, ResetType)
{
    DeviceState *dev = DEVICE(obj);
    DEVICE_GET_CLASS(dev)->legacy_reset(dev);
}

void device_class_set_legacy_reset(DeviceClass *dc, DeviceReset dev_reset)
{
    ResettableClass *rc = RESETTABLE_CLASS(dc);
    dc->legacy_reset = dev_reset;
    // The old-style handler runs in the hold phase, and clearing the other two stops phases
    // inherited from a parent class from running alongside it.
    rc->phases.enter = nullptr;
    rc->phases.hold = device_legacy_reset_hold;
    rc->phases.exit = nullptr;
}

void device_cold_reset(DeviceState *dev)
{
    resettable_reset(OBJECT(dev), RESET_TYPE_COLD);
}

bool device_is_in_reset(DeviceState *dev)
{
    return resettable_is_in_reset(OBJECT(dev));
}

// ---- Buses ---------------------------------------------------------------------------

static void zbus_init_bus(BusState *bus, DeviceState *parent, const char *name)
{
    const char *typename_ = object_get_typename(OBJECT(bus));
    BusClass *bc = BUS_GET_CLASS(bus);

    bus->parent = parent;
    if (name) {
        bus->name = g_strdup(name);
    } else if (parent && parent->id) {
        // Reads the count before this bus is added: a device with id "hub" and one existing bus
        // names the next one "hub.1".
        bus->name = g_strdup_printf("%s.%d", parent->id, parent->num_child_bus);
    } else {
        // The number counts buses per class, and the name is lower-cased: the first unnamed bus of
        // a type "Foo" becomes "foo.0".
        char *n = g_strdup_printf("%s.%d", typename_, bc->automatic_ids++);
        bus->name = g_ascii_strdown(n, -1);
        g_free(n);
    }
    if (bus->parent) {
        ZLIST_INSERT_HEAD(&bus->parent->child_bus, bus, sibling);
        bus->parent->num_child_bus++;
        object_property_add_child(OBJECT(bus->parent), bus->name, OBJECT(bus));
        // The child property took its own reference, so the creation reference is dropped and the
        // parent becomes the owner. The pointer zbus_new returns is therefore borrowed when a
        // parent was given.
        object_unref(OBJECT(bus));
    } else {
        assert(bus == sysbus_get_default() && "bus == sysbus_get_default()");
    }
}

void zbus_init(void *bus, size_t size, const char *typename_, DeviceState *parent, const char *name)
{
    // The caller supplies the storage, typically a field inside the parent device, and it must
    // outlive the bus.
    object_initialize(bus, size, typename_);
    zbus_init_bus(BUS(bus), parent, name);
}

BusState *zbus_new(const char *typename_, DeviceState *parent, const char *name)
{
    BusState *bus = BUS(object_new(typename_));
    zbus_init_bus(bus, parent, name);
    return bus;
}

bool zbus_realize(BusState *bus, Error **errp)
{
    return object_property_set_bool(OBJECT(bus), "realized", true, errp);
}

void zbus_unrealize(BusState *bus)
{
    object_property_set_bool(OBJECT(bus), "realized", false, &error_abort);
}

void zbus_set_hotplug_handler(BusState *bus, Object *handler)
{
    object_property_set_link(OBJECT(bus), "hotplug-handler", handler, &error_abort);
}

void zbus_set_bus_hotplug_handler(BusState *bus)
{
    zbus_set_hotplug_handler(bus, OBJECT(bus));
}

void bus_cold_reset(BusState *bus)
{
    resettable_reset(OBJECT(bus), RESET_TYPE_COLD);
}

bool bus_is_in_reset(BusState *bus)
{
    return resettable_is_in_reset(OBJECT(bus));
}

static bool bus_get_realized(Object *obj, Error **)
{
    return BUS(obj)->realized;
}

static void bus_set_realized(Object *obj, bool value, Error **errp)
{
    BusState *bus = BUS(obj);
    BusClass *bc = BUS_GET_CLASS(bus);
    BusChild *kid;

    if (value && !bus->realized) {
        // Realizing a bus runs just its own hook and does not realize the devices on it.
        if (bc->realize) {
            bc->realize(bus, errp);
        }
    } else if (!value && bus->realized) {
        // Devices go before the bus's own unrealize hook, so they can still rely on the bus while
        // they shut down. They stay on the child list, as unrealize does not detach them.
        WITH_RCU_READ_LOCK_GUARD()
        {
            ZTAILQ_FOREACH_RCU(kid, &bus->children, sibling)
            {
                zdev_unrealize(kid->child);
            }
        }
        if (bc->unrealize) {
            bc->unrealize(bus);
        }
    }
    bus->realized = value;
}

static void bus_unparent(Object *obj)
{
    BusState *bus = BUS(obj);
    BusChild *kid;

    assert(bus->parent && "bus->parent");
    // Each pass relies on device_unparent taking the device off this list, so every device on a
    // bus needs a composition parent or the loop would not end.
    while ((kid = ZTAILQ_FIRST(&bus->children)) != nullptr) {
        object_unparent(OBJECT(kid->child));
    }
    ZLIST_REMOVE(bus, sibling);
    bus->parent->num_child_bus--;
    bus->parent = nullptr;
}

static void bus_initfn(Object *obj)
{
    BusState *bus = BUS(obj);
    ZTAILQ_INIT(&bus->children);
    // Without the strong flag the link holds no reference, which also lets a bus be its own
    // handler without a reference cycle.
    object_property_add_link(obj, "hotplug-handler", TYPE_HOTPLUG_HANDLER,
                             (Object **)&bus->hotplug_handler, object_property_allow_set_link,
                             (ObjectPropertyLinkFlags)0);
    object_property_add_bool(obj, "realized", bus_get_realized, bus_set_realized);
}

static void bus_finalize(Object *obj)
{
    g_free(BUS(obj)->name);
}

static char *default_bus_get_fw_dev_path(DeviceState *dev)
{
    return g_strdup(object_get_typename(OBJECT(dev)));
}

static ResettableState *bus_get_reset_state(Object *obj)
{
    return &BUS(obj)->reset;
}

static void bus_reset_child_foreach(Object *obj, ResettableChildCallback cb, void *opaque,
                                    ResetType type)
{
    BusChild *kid;
    WITH_RCU_READ_LOCK_GUARD()
    {
        ZTAILQ_FOREACH_RCU(kid, &BUS(obj)->children, sibling)
        {
            cb(OBJECT(kid->child), opaque, type);
        }
    }
}

static void bus_class_init(ObjectClass *klass, const void *)
{
    BusClass *bc = BUS_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);

    klass->unparent = bus_unparent;
    bc->get_fw_dev_path = default_bus_get_fw_dev_path;
    rc->get_state = bus_get_reset_state;
    rc->child_foreach = bus_reset_child_foreach;
}

// ---- Walks and lookups ---------------------------------------------------------------

int zbus_walk_children(BusState *bus, zdev_walkerfn *pre_devfn, zbus_walkerfn *pre_busfn,
                       zdev_walkerfn *post_devfn, zbus_walkerfn *post_busfn, void *opaque)
{
    BusChild *kid;
    int err;

    if (pre_busfn) {
        err = pre_busfn(bus, opaque);
        // A non-zero result from a pre callback skips this subtree and its post callback, but only
        // a negative one stops the whole walk. If pre_devfn returns 1 for a device, its buses are
        // skipped and its siblings are still visited; if it returns -1, that value travels up to
        // the first caller.
        if (err) {
            return err;
        }
    }
    WITH_RCU_READ_LOCK_GUARD()
    {
        ZTAILQ_FOREACH_RCU(kid, &bus->children, sibling)
        {
            err = zdev_walk_children(kid->child, pre_devfn, pre_busfn, post_devfn, post_busfn,
                                     opaque);
            if (err < 0) {
                return err;
            }
        }
    }
    return post_busfn ? post_busfn(bus, opaque) : 0;
}

int zdev_walk_children(DeviceState *dev, zdev_walkerfn *pre_devfn, zbus_walkerfn *pre_busfn,
                       zdev_walkerfn *post_devfn, zbus_walkerfn *post_busfn, void *opaque)
{
    BusState *bus;
    int err;

    if (pre_devfn) {
        err = pre_devfn(dev, opaque);
        if (err) {
            return err;
        }
    }
    ZLIST_FOREACH(bus, &dev->child_bus, sibling)
    {
        err = zbus_walk_children(bus, pre_devfn, pre_busfn, post_devfn, post_busfn, opaque);
        if (err < 0) {
            return err;
        }
    }
    return post_devfn ? post_devfn(dev, opaque) : 0;
}

DeviceState *zdev_find_recursive(BusState *bus, const char *id)
{
    BusChild *kid;
    BusState *child;

    RCU_READ_LOCK_GUARD();
    ZTAILQ_FOREACH_RCU(kid, &bus->children, sibling)
    {
        DeviceState *dev = kid->child;
        // The search is depth-first and the first match wins. A device without an id cannot match,
        // but the buses below it are still searched. The result carries no extra reference.
        if (dev->id && strcmp(dev->id, id) == 0) {
            return dev;
        }
        ZLIST_FOREACH(child, &dev->child_bus, sibling)
        {
            DeviceState *ret = zdev_find_recursive(child, id);
            if (ret) {
                return ret;
            }
        }
    }
    return nullptr;
}

BusState *zdev_get_child_bus(DeviceState *dev, const char *name)
{
    BusState *bus;
    Object *child = object_resolve_path_component(OBJECT(dev), name);

    // The composition tree is tried first. If the name belongs to a child that is not a bus, the
    // cast gives null and the search goes on through the bus list.
    bus = (BusState *)object_dynamic_cast(child, TYPE_BUS);
    if (bus) {
        return bus;
    }
    ZLIST_FOREACH(bus, &dev->child_bus, sibling)
    {
        if (strcmp(name, bus->name) == 0) {
            return bus;
        }
    }
    return nullptr;
}

// ---- Paths and names -----------------------------------------------------------------

char *zdev_get_dev_path(DeviceState *dev)
{
    // Null means that there is no path, either because the device has no bus or because the bus
    // type defines none. Otherwise the caller frees the string.
    if (!dev || !dev->parent_bus) {
        return nullptr;
    }
    BusClass *bc = BUS_GET_CLASS(dev->parent_bus);
    return bc->get_dev_path ? bc->get_dev_path(dev) : nullptr;
}

char *zdev_get_human_name(DeviceState *dev)
{
    // Picks the most readable name there is: the user's id, then the path on the bus, then the
    // canonical path. The result is a new string in each case, and the caller frees it.
    if (dev->id) {
        return g_strdup(dev->id);
    }
    g_autofree char *path = zdev_get_dev_path(dev);
    if (path) {
        return g_strdup_printf("%s device %s", object_get_typename(OBJECT(dev->parent_bus)), path);
    }
    return object_get_canonical_path(OBJECT(dev));
}

Object *zdev_get_machine(void)
{
    // The lookup is cached after the first success and not repeated, so the machine must exist
    // before the first call and stay the same object.
    static Object *dev;
    if (dev == nullptr) {
        dev = object_resolve_path_component(object_get_root(), "machine");
        assert(dev && "dev");
    }
    return dev;
}

MachineState *zdev_find_machine_object(void)
{
    // Unlike zdev_get_machine, this neither asserts nor caches, so it can be called before a
    // machine exists.
    Object *obj = object_resolve_path_component(object_get_root(), "machine");
    return obj ? (MachineState *)object_dynamic_cast(obj, TYPE_MACHINE) : nullptr;
}

Object *machine_get_container(const char *name)
{
    Object *container = object_resolve_path_component(zdev_get_machine(), name);
    assert(object_dynamic_cast(container, TYPE_CONTAINER) && "container");
    return container;
}

bool zdev_machine_modified(void)
{
    return zdev_hot_added || zdev_hot_removed;
}

static int assert_realized_properly_cb(Object *obj, void *)
{
    DeviceState *dev = (DeviceState *)object_dynamic_cast(obj, TYPE_DEVICE);
    if (dev) {
        assert(dev->realized);
        assert(!DEVICE_GET_CLASS(dev)->bus_type || dev->parent_bus);
    }
    // Zero keeps the walk going, so the whole tree is checked and objects that are not devices are
    // passed over.
    return 0;
}

void zdev_assert_realized_properly(void)
{
    object_child_foreach_recursive(object_get_root(), assert_realized_properly_cb, nullptr);
}

// ---- Listeners -----------------------------------------------------------------------

static int device_listener_add(DeviceState *dev, void *)
{
    DeviceListener *listener;
    ZTAILQ_FOREACH(listener, &device_listeners, link)
    {
        if (listener->realize) {
            listener->realize(listener, dev);
        }
    }
    return 0;
}

void device_listener_register(DeviceListener *listener)
{
    // The listener must be on the list before the walk, because device_listener_add notifies from
    // that list. The walk replays devices already on the bus tree, and as a post callback it
    // reports those on child buses before the device that owns them.
    ZTAILQ_INSERT_TAIL(&device_listeners, listener, link);
    zbus_walk_children(sysbus_get_default(), nullptr, nullptr, device_listener_add, nullptr,
                       nullptr);
}

void device_listener_unregister(DeviceListener *listener)
{
    ZTAILQ_REMOVE(&device_listeners, listener, link);
}

bool zdev_should_hide_device(const ZDict *opts, bool from_json, Error **errp)
{
    // Makes *errp readable below even when the caller passed null.
    ERRP_GUARD();
    DeviceListener *listener;

    ZTAILQ_FOREACH(listener, &device_listeners, link)
    {
        if (listener->hide_device) {
            if (listener->hide_device(listener, opts, from_json, errp)) {
                return true;
            }
            // A listener that fails ends the search with false, so callers must look at errp to
            // tell an error from a device that is simply not hidden.
            if (*errp) {
                return false;
            }
        }
    }
    return false;
}

// ---- Types ---------------------------------------------------------------------------

static void zdev_register_types(void)
{
    // The empty entry marks the end of the interface list.
    static const InterfaceInfo device_interfaces[] = {
        {TYPE_VMSTATE_IF},
        {TYPE_RESETTABLE_INTERFACE},
        {},
    };
    static const InterfaceInfo bus_interfaces[] = {
        {TYPE_RESETTABLE_INTERFACE},
        {},
    };
    static const TypeInfo device_type_info = {
        .name = TYPE_DEVICE,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(DeviceState),
        .instance_init = device_initfn,
        .instance_post_init = device_post_init,
        .instance_finalize = device_finalize,
        .abstract = true,
        .class_size = sizeof(DeviceClass),
        .class_init = device_class_init,
        .class_base_init = device_class_base_init,
        .interfaces = device_interfaces,
    };
    static const TypeInfo bus_info = {
        .name = TYPE_BUS,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(BusState),
        .instance_init = bus_initfn,
        .instance_finalize = bus_finalize,
        .abstract = true,
        .class_size = sizeof(BusClass),
        .class_init = bus_class_init,
        .interfaces = bus_interfaces,
    };
    // The static registration call needs the type descriptions to live as long as the program,
    // hence the static tables.
    type_register_static(&device_type_info);
    type_register_static(&bus_info);
}
type_init(zdev_register_types)
