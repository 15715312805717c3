// The four small device-model interfaces: hot-plug handlers, firmware path
// providers, NMI delivery and the device-state id; with the hot-plug checks,
// firmware device paths and device-ordered run-state handlers built on them.
#pragma once

#include "util/osdep.h"
#include "zom/object.h"
#include "system/runstate.h"

typedef struct DeviceState DeviceState;
typedef struct BusState BusState;

#define TYPE_HOTPLUG_HANDLER "hotplug-handler"
#define TYPE_FW_PATH_PROVIDER "fw-path-provider"
#define TYPE_NMI "nmi"
#define TYPE_VMSTATE_IF "vmstate-if"

typedef struct HotplugHandler HotplugHandler;
typedef void (*hotplug_fn)(HotplugHandler *plug_handler, DeviceState *plugged_dev, Error **errp);
typedef bool (*hotplug_bus_fn)(HotplugHandler *plug_handler, BusState *bus);

typedef struct HotplugHandlerClass {
    InterfaceClass parent = {};
    hotplug_fn pre_plug = nullptr;
    hotplug_fn plug = nullptr;
    hotplug_fn unplug_request = nullptr;
    hotplug_fn unplug = nullptr;
    hotplug_bus_fn is_hotpluggable_bus = nullptr;
} HotplugHandlerClass;
DECLARE_CLASS_CHECKERS(HotplugHandlerClass, HOTPLUG_HANDLER, TYPE_HOTPLUG_HANDLER)
DECLARE_INSTANCE_CHECKER(HotplugHandler, HOTPLUG_HANDLER, TYPE_HOTPLUG_HANDLER)

typedef struct FWPathProvider FWPathProvider;
typedef struct FWPathProviderClass {
    InterfaceClass parent_class = {};
    char *(*get_dev_path)(FWPathProvider *p, BusState *bus, DeviceState *dev) = nullptr;
} FWPathProviderClass;
DECLARE_CLASS_CHECKERS(FWPathProviderClass, FW_PATH_PROVIDER, TYPE_FW_PATH_PROVIDER)
DECLARE_INSTANCE_CHECKER(FWPathProvider, FW_PATH_PROVIDER, TYPE_FW_PATH_PROVIDER)

typedef struct NMIClass {
    InterfaceClass parent_class = {};
    void (*raise_nmi)(Object *obj) = nullptr;
} NMIClass;
DECLARE_CLASS_CHECKERS(NMIClass, NMI, TYPE_NMI)

typedef struct VMStateIf VMStateIf;
typedef struct VMStateIfClass {
    InterfaceClass parent_class = {};
    char *(*get_id)(VMStateIf *obj) = nullptr;
} VMStateIfClass;
DECLARE_CLASS_CHECKERS(VMStateIfClass, VMSTATE_IF, TYPE_VMSTATE_IF)
DECLARE_INSTANCE_CHECKER(VMStateIf, VMSTATE_IF, TYPE_VMSTATE_IF)

// Hot-plug.
void hotplug_handler_pre_plug(HotplugHandler *plug_handler, DeviceState *plugged_dev, Error **errp);
void hotplug_handler_plug(HotplugHandler *plug_handler, DeviceState *plugged_dev, Error **errp);
void hotplug_handler_unplug_request(HotplugHandler *plug_handler, DeviceState *plugged_dev,
                                    Error **errp);
void hotplug_handler_unplug(HotplugHandler *plug_handler, DeviceState *plugged_dev, Error **errp);
HotplugHandler *zdev_get_machine_hotplug_handler(DeviceState *dev);
HotplugHandler *zdev_get_bus_hotplug_handler(DeviceState *dev);
HotplugHandler *zdev_get_hotplug_handler(DeviceState *dev);
bool zdev_hotplug_allowed(DeviceState *dev, BusState *bus, Error **errp);
bool zdev_hotunplug_allowed(DeviceState *dev, Error **errp);
void zdev_simple_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);

// Firmware paths.
char *fw_path_provider_get_dev_path(FWPathProvider *p, BusState *bus, DeviceState *dev);
char *fw_path_provider_try_get_dev_path(Object *o, BusState *bus, DeviceState *dev);
const char *zdev_fw_name(DeviceState *dev);
char *zdev_get_own_fw_dev_path_from_handler(BusState *bus, DeviceState *dev);
// The device's firmware path (caller frees); at most 127 characters, longer
// paths are cut.
char *zdev_get_fw_dev_path(DeviceState *dev);

// NMI.
bool nmi_inject(Error **errp);

// The device's depth in the bus tree: 0 without a bus, 1 on the main system
// bus, one more for each bridge between; the priority of its run-state
// handlers.
int zdev_get_dev_tree_depth(DeviceState *dev);

// Run-state change handlers ordered by the device's tree depth: parents
// before the devices behind them when the machine starts, devices before
// their parents when it stops.  At most one of CB and CB_RET is given.
typedef struct VMChangeStateEntry VMChangeStateEntry;
VMChangeStateEntry *zdev_add_vm_change_state_handler(DeviceState *dev, VMChangeStateHandler *cb,
                                                     VMChangeStateHandlerWithRet *cb_ret,
                                                     void *opaque);
VMChangeStateEntry *zdev_add_vm_change_state_handler_full(DeviceState *dev,
                                                          VMChangeStateHandler *cb,
                                                          VMChangeStateHandler *prepare_cb,
                                                          VMChangeStateHandlerWithRet *cb_ret,
                                                          void *opaque);
