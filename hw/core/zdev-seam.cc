// The device model core as the memory API sees it until the device core
// itself exists: the abstract "device" type, the machine object looked up
// in the composition tree, bus paths, machine properties and the RAM-block
// notifier calls.
#include "util/osdep.h"
#include "hw/core/zdev.h"
#include "hw/core/boards.h"
#include "system/ramblock.h"
#include "util/module.h"

MachineState *current_machine;

static const TypeInfo device_type_info = {
    .name = TYPE_DEVICE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(DeviceState),
    .abstract = true,
    .class_size = sizeof(DeviceClass),
};

static void zdev_register_types(void)
{
    type_register_static(&device_type_info);
}
type_init(zdev_register_types)

Object *zdev_get_machine(void)
{
    static Object *dev;
    if (dev == nullptr) {
        dev = object_resolve_path_component(object_get_root(), "machine");
        assert(dev && "dev");
    }
    return dev;
}

Object *machine_get_container(const char *name)
{
    Object *container = object_resolve_path_component(zdev_get_machine(), name);
    assert(object_dynamic_cast(container, TYPE_CONTAINER) && "container");
    return container;
}

char *zdev_get_dev_path(DeviceState *)
{
    // No bus exists yet, so no device has a bus path.
    return nullptr;
}

bool machine_mem_merge(MachineState *)
{
    return false;
}

bool machine_dump_guest_core(MachineState *)
{
    return true;
}

bool machine_require_guest_memfd_private(MachineState *)
{
    // No confidential-guest-support object exists on this host.
    return false;
}

void ram_block_notify_add(void *host, size_t size, size_t max_size)
{
    RAMBlockNotifier *notifier;
    ZLIST_FOREACH(notifier, &ram_list.ramblock_notifiers, next) {
        if (notifier->ram_block_added) {
            notifier->ram_block_added(notifier, host, size, max_size);
        }
    }
}

void ram_block_notify_remove(void *host, size_t size, size_t max_size)
{
    RAMBlockNotifier *notifier;
    ZLIST_FOREACH(notifier, &ram_list.ramblock_notifiers, next) {
        if (notifier->ram_block_removed) {
            notifier->ram_block_removed(notifier, host, size, max_size);
        }
    }
}

void ram_block_notify_resize(void *host, size_t old_size, size_t new_size)
{
    RAMBlockNotifier *notifier;
    ZLIST_FOREACH(notifier, &ram_list.ramblock_notifiers, next) {
        if (notifier->ram_block_resized) {
            notifier->ram_block_resized(notifier, host, old_size, new_size);
        }
    }
}
