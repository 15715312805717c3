// The virtio network adapter as the standby of a failover pair: the
// primary (a PCI network function naming the adapter in its
// "failover_pair_id") stays hidden until the driver acknowledges STANDBY,
// is unplugged from the guest for a migration and plugged back when the
// migration fails.
#include "util/osdep.h"
#include "virtio-net-internal.h"
#include "accel/dummy-cpus.h"
#include "hw/core/hotplug.h"
#include "hw/core/sysbus.h"
#include "hw/pci/pci.h"
#include "migration/migration.h"
#include "migration/vmstate-register.h"
#include "system/zdev-monitor.h"
#include "util/error.h"
#include "util/error-report.h"
#include "zapi/zapi-events-migration.h"
#include "zapi/zapi-events-net.h"
#include "zobject/zdict.h"

namespace
{

// Carries the wanted pair id into the bus walk and the match back out through the single opaque
// pointer.
struct PrimaryLookup {
    const char *pair_id;
    DeviceState *found;
};

// Bus-walk callback. The type is tested first because the walk also meets devices that are not
// PCI, for which the cast below would be wrong.
int find_primary(DeviceState *dev, void *opaque)
{
    auto *look = static_cast<PrimaryLookup *>(opaque);
    if (!object_dynamic_cast(OBJECT(dev), TYPE_PCI_DEVICE)) {
        return 0;
    }
    PCIDevice *pdev = PCI_DEVICE(dev);
    if (pdev->failover_pair_id && !strcmp(pdev->failover_pair_id, look->pair_id)) {
        look->found = dev;
        return 1;
    }
    return 0;
}

// Looks the primary up afresh on each call instead of caching a pointer, so no stale one is held
// after an unplug. Returns null when the adapter has no name or no device matches.
DeviceState *failover_find_primary_device(VirtIONet *n)
{
    if (!n->netclient_name) {
        return nullptr;
    }
    PrimaryLookup look = {n->netclient_name, nullptr};
    zbus_walk_children(sysbus_get_default(), find_primary, nullptr, nullptr, nullptr, &look);
    return look.found;
}

// Creates the primary from the options saved by the hide hook. A primary that is already plugged
// is left alone; without saved options the error carries a hint naming the parameter to set.
void failover_add_primary(VirtIONet *n, Error **errp)
{
    if (failover_find_primary_device(n)) {
        return;
    }
    if (!n->primary_opts) {
        error_setg(errp, "Primary device not found");
        error_append_hint(errp,
                          "Virtio-net failover will not work. Make sure primary device has "
                          "parameter failover_pair_id=%s\n",
                          n->netclient_name);
        return;
    }
    // If creation fails, the saved options are dropped, which lets the hide hook store a new set.
    DeviceState *dev = zdev_device_add_from_zdict(n->primary_opts, n->primary_opts_from_json, errp);
    if (!dev) {
        zobject_unref(n->primary_opts);
        n->primary_opts = nullptr;
        return;
    }
    object_unref(OBJECT(dev));
}

// Device-listener hook that decides whether a device about to be created stays hidden. False
// without an error means the device is not this adapter's concern, or may appear now.
bool failover_hide_primary_device(DeviceListener *listener, const ZDict *device_opts,
                                  bool from_json, Error **errp)
{
    VirtIONet *n = container_of(listener, VirtIONet, primary_listener);
    const char *pair_id = zdict_get_try_str(device_opts, "failover_pair_id");
    if (!pair_id) {
        return false;
    }
    // The id is required because it is what tells the same primary, offered again, from a second
    // one.
    const char *id = zdict_get_try_str(device_opts, "id");
    if (!id) {
        error_setg(errp, "Device with failover_pair_id needs to have id");
        return false;
    }
    if (!n->netclient_name || strcmp(pair_id, n->netclient_name)) {
        return false;
    }
    // The first matching device has its options saved; later ones must carry the same id. The
    // saved id cannot be null, as it was checked before the options were cloned.
    if (n->primary_opts) {
        const char *saved = zdict_get_try_str(n->primary_opts, "id");
        if (strcmp(saved, id)) {
            error_setg(errp, "Cannot attach more than one primary device to '%s': '%s' and '%s'",
                       n->netclient_name, saved, id);
            return false;
        }
    } else {
        n->primary_opts = zdict_clone_shallow(device_opts);
        n->primary_opts_from_json = from_json;
    }
    // True from realize until STANDBY is acknowledged, and again after an unplug for migration.
    return n->failover_primary_hidden;
}

// Asks the guest to release the primary. The hidden flag changes only once the request is
// accepted; otherwise a warning is all that happens.
void failover_unplug_primary(VirtIONet *n, DeviceState *dev)
{
    if (n->failover_primary_hidden) {
        return;
    }
    HotplugHandler *hotplug_ctrl = zdev_get_hotplug_handler(dev);
    if (hotplug_ctrl) {
        Error *err = nullptr;
        PCIDevice *pdev = PCI_DEVICE(dev);
        // Set ahead of the request; failover_replug_primary acts only on a device that carries
        // this mark.
        pdev->partially_hotplugged = true;
        hotplug_handler_unplug_request(hotplug_ctrl, dev, &err);
        if (!err) {
            // With its state description unregistered, the primary is left out of the migrated
            // state.
            vmstate_unregister(VMSTATE_IF(dev), zdev_get_vmsd(dev), dev);
            zapi_event_send_unplug_primary(dev->id);
            n->failover_primary_hidden = true;
            return;
        }
        error_report_err(err);
    }
    warn_report("couldn't unplug primary device");
}

// Brings the primary back after a failed migration, on the bus it still points to.
void failover_replug_primary(VirtIONet *n, DeviceState *dev)
{
    PCIDevice *pdev = PCI_DEVICE(dev);
    if (!pdev->partially_hotplugged) {
        return;
    }
    BusState *primary_bus = dev->parent_bus;
    if (!primary_bus) {
        error_report("virtio_net: couldn't find primary bus");
        return;
    }
    Error *err = nullptr;
    if (!zdev_set_parent_bus(dev, primary_bus, &err)) {
        error_report_err(err);
        return;
    }
    // Cleared before the plug handlers run, since the primary is meant to be visible from here on.
    n->failover_primary_hidden = false;
    HotplugHandler *hotplug_ctrl = zdev_get_hotplug_handler(dev);
    if (hotplug_ctrl) {
        // An error in either plug step returns with partially_hotplugged still set, so a later
        // call is not turned away at the top.
        hotplug_handler_pre_plug(hotplug_ctrl, dev, &err);
        if (err) {
            error_report_err(err);
            return;
        }
        hotplug_handler_plug(hotplug_ctrl, dev, &err);
        if (err) {
            error_report_err(err);
            return;
        }
    }
    pdev->partially_hotplugged = false;
}

// Returns 0 on all paths, so a failed unplug or replug is reported but does not stop the migration
// from here.
int virtio_net_migration_state_notifier(NotifierWithReturn *notifier, MigrationEvent *e, Error **)
{
    VirtIONet *n = container_of(notifier, VirtIONet, migration_state);
    DeviceState *dev = failover_find_primary_device(n);
    if (!dev) {
        return 0;
    }
    if (e->type == MIG_EVENT_SETUP) {
        failover_unplug_primary(n, dev);
    } else if (e->type == MIG_EVENT_FAILED) {
        failover_replug_primary(n, dev);
    }
    return 0;
}

// Tells whether the guest still has to finish removing the primary. Without STANDBY or without a
// primary there is nothing to wait for.
bool primary_unplug_pending(void *opaque)
{
    VirtIONet *n = VIRTIO_NET(opaque);
    if (!virtio_vdev_has_feature(VIRTIO_DEVICE(n), VIRTIO_NET_F_STANDBY)) {
        return false;
    }
    DeviceState *dev = failover_find_primary_device(n);
    return dev ? dev->pending_deleted_event : false;
}

} // namespace

// The hook and the hidden flag are set before registering, because the listener can be called from
// then on.
void virtio_net_failover_realize(VirtIONet *n)
{
    n->primary_listener.hide_device = failover_hide_primary_device;
    n->failover_primary_hidden = true;
    device_listener_register(&n->primary_listener);
    migration_add_notifier(&n->migration_state, virtio_net_migration_state_notifier);
    virtio_features_set(n->host_features_ex, VIRTIO_NET_F_STANDBY);
}

// Without failover nothing was registered, so there is nothing to undo.
void virtio_net_failover_unrealize(VirtIONet *n)
{
    if (!n->failover) {
        return;
    }
    device_listener_unregister(&n->primary_listener);
    migration_remove_notifier(&n->migration_state);
    zobject_unref(n->primary_opts);
    n->primary_opts = nullptr;
}

void virtio_net_failover_standby(VirtIONet *n)
{
    zapi_event_send_failover_negotiated(n->netclient_name);
    // Must precede failover_add_primary: creating the device consults the hide hook, which would
    // hide it again while the flag is set.
    n->failover_primary_hidden = false;
    Error *err = nullptr;
    failover_add_primary(n, &err);
    if (err && !ztest_allowed) {
        warn_report_err(err);
    } else {
        error_free(err);
    }
}

void virtio_net_failover_class_init(VirtioDeviceClass *vdc)
{
    vdc->primary_unplug_pending = primary_unplug_pending;
}
