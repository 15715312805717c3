// What the memory API needs of the device model core: the device record
// with its re-entrancy guard and id, the machine object and its
// containers, and device bus paths.
#pragma once

#include "util/osdep.h"
#include "zom/object.h"
#include "system/memory.h"

#define TYPE_DEVICE "device"

struct DeviceState {
    Object parent_obj = {};
    char *id = nullptr;
    MemReentrancyGuard mem_reentrancy_guard = {};
};

typedef struct DeviceClass {
    ObjectClass parent_class = {};
} DeviceClass;

DECLARE_INSTANCE_CHECKER(DeviceState, DEVICE, TYPE_DEVICE)

// The root's child "machine", looked up once; a missing machine is fatal.
Object *zdev_get_machine(void);
// The machine's child container NAME; missing or not a container is fatal.
Object *machine_get_container(const char *name);
// The device's bus path (caller frees), or null when its bus has none.
char *zdev_get_dev_path(DeviceState *dev);
