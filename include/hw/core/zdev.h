// The device model core: the abstract "device" and "bus" types, device
// life (create, place on a bus, realize, unrealize, unparent), bus naming
// and walks, device listeners and the machine initialisation phases.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/rcu.h"
#include "zom/object.h"
#include "system/memory.h"
#include "hw/core/resettable.h"

#define TYPE_DEVICE "device"
#define TYPE_BUS "bus"

typedef struct BusState BusState;
typedef struct BusClass BusClass;
typedef struct DeviceState DeviceState;
typedef struct DeviceClass DeviceClass;
typedef struct Property Property;
typedef struct VMStateDescription VMStateDescription;
typedef struct HotplugHandler HotplugHandler;
typedef struct MonitorHMP MonitorHMP;
typedef struct NamedGPIOList NamedGPIOList;
typedef struct NamedClockList NamedClockList;

typedef enum DeviceCategory {
    DEVICE_CATEGORY_BRIDGE,
    DEVICE_CATEGORY_USB,
    DEVICE_CATEGORY_STORAGE,
    DEVICE_CATEGORY_NETWORK,
    DEVICE_CATEGORY_INPUT,
    DEVICE_CATEGORY_DISPLAY,
    DEVICE_CATEGORY_SOUND,
    DEVICE_CATEGORY_MISC,
    DEVICE_CATEGORY_CPU,
    DEVICE_CATEGORY_WATCHDOG,
    DEVICE_CATEGORY_MAX
} DeviceCategory;

typedef void (*DeviceRealize)(DeviceState *dev, Error **errp);
typedef void (*DeviceUnrealize)(DeviceState *dev);
typedef void (*DeviceReset)(DeviceState *dev);
typedef bool (*DeviceSyncConfig)(DeviceState *dev, Error **errp);

struct DeviceClass {
    ObjectClass parent_class = {};
    // Bitmap of DeviceCategory in the 32-bit words of the bit operations.
    uint32_t categories[1] = {};
    const char *fw_name = nullptr;
    const char *desc = nullptr;
    const Property *props_ = nullptr;
    uint16_t props_count_ = 0;
    bool user_creatable = false;
    bool hotpluggable = false;
    DeviceReset legacy_reset = nullptr;
    DeviceRealize realize = nullptr;
    DeviceUnrealize unrealize = nullptr;
    DeviceSyncConfig sync_config = nullptr;
    const VMStateDescription *vmsd = nullptr;
    const char *bus_type = nullptr;
};

typedef struct NamedGPIOList {
    char *name = nullptr;
    struct IRQState **in = nullptr;
    int num_in = 0;
    int num_out = 0;
    ZLIST_ENTRY(NamedGPIOList) node = {};
} NamedGPIOList;

typedef struct NamedClockList {
    char *name = nullptr;
    struct Clock *clock = nullptr;
    bool output = false;
    bool alias = false;
    ZLIST_ENTRY(NamedClockList) node = {};
} NamedClockList;

typedef struct DeviceUnplugBlocker DeviceUnplugBlocker;

struct DeviceState {
    Object parent_obj = {};
    char *id = nullptr;
    char *canonical_path = nullptr;
    bool realized = false;
    bool pending_deleted_event = false;
    int64_t pending_deleted_expires_ms = 0;
    int hotplugged = 0;
    bool allow_unplug_during_migration = false;
    BusState *parent_bus = nullptr;
    ZLIST_HEAD(, NamedGPIOList) gpios = {};
    ZLIST_HEAD(, NamedClockList) clocks = {};
    ZLIST_HEAD(, BusState) child_bus = {};
    int num_child_bus = 0;
    int instance_id_alias = 0;
    int alias_required_for_version = 0;
    ResettableState reset = {};
    // Error pointers, most recently added first.
    GSList *unplug_blockers = nullptr;
    MemReentrancyGuard mem_reentrancy_guard = {};
};

typedef struct BusChild {
    struct rcu_head rcu = {};
    DeviceState *child = nullptr;
    int index = 0;
    ZTAILQ_ENTRY(BusChild) sibling = {};
} BusChild;

struct BusClass {
    ObjectClass parent_class = {};
    void (*print_dev)(MonitorHMP *mon, DeviceState *dev, int indent) = nullptr;
    char *(*get_dev_path)(DeviceState *dev) = nullptr;
    char *(*get_fw_dev_path)(DeviceState *dev) = nullptr;
    bool (*check_address)(BusState *bus, DeviceState *dev, Error **errp) = nullptr;
    void (*realize)(BusState *bus, Error **errp) = nullptr;
    void (*unrealize)(BusState *bus) = nullptr;
    int max_dev = 0;
    int automatic_ids = 0;
};

struct BusState {
    Object obj = {};
    DeviceState *parent = nullptr;
    char *name = nullptr;
    HotplugHandler *hotplug_handler = nullptr;
    int max_index = 0;
    bool realized = false;
    bool full = false;
    int num_children = 0;
    // Newest first; readers hold the RCU read lock.
    ZTAILQ_HEAD(, BusChild) children = {};
    ZLIST_ENTRY(BusState) sibling = {};
    ResettableState reset = {};
};

DECLARE_OBJ_CHECKERS(DeviceState, DeviceClass, DEVICE, TYPE_DEVICE)
DECLARE_OBJ_CHECKERS(BusState, BusClass, BUS, TYPE_BUS)

typedef struct DeviceListener DeviceListener;
struct DeviceListener {
    void (*realize)(DeviceListener *listener, DeviceState *dev) = nullptr;
    void (*unrealize)(DeviceListener *listener, DeviceState *dev) = nullptr;
    bool (*hide_device)(DeviceListener *listener, const ZDict *device_opts, bool from_json,
                        Error **errp) = nullptr;
    ZTAILQ_ENTRY(DeviceListener) link = {};
};

typedef enum MachineInitPhase {
    PHASE_NO_MACHINE,
    PHASE_MACHINE_CREATED,
    PHASE_ACCEL_CREATED,
    PHASE_LATE_BACKENDS_CREATED,
    PHASE_MACHINE_INITIALIZED,
    PHASE_MACHINE_READY,
} MachineInitPhase;

extern bool zdev_hot_added;
extern bool zdev_hot_removed;

// ---- Device life ---------------------------------------------------------------------

// An unknown type name ends the program with "unknown type '%s'".
DeviceState *zdev_new(const char *name);
// Null when no class of that name exists.
DeviceState *zdev_try_new(const char *name);
[[nodiscard]] bool zdev_realize(DeviceState *dev, BusState *bus, Error **errp);
// Drops the caller's reference whatever the result.
bool zdev_realize_and_unref(DeviceState *dev, BusState *bus, Error **errp);
void zdev_unrealize(DeviceState *dev);
bool zdev_set_parent_bus(DeviceState *dev, BusState *bus, Error **errp);
BusState *zdev_get_parent_bus(const DeviceState *dev);
BusState *zdev_get_child_bus(DeviceState *dev, const char *name);
DeviceState *zdev_find_recursive(BusState *bus, const char *id);
const VMStateDescription *zdev_get_vmsd(DeviceState *dev);
void zdev_set_legacy_instance_id(DeviceState *dev, int alias_id, int required_for_version);

void zdev_add_unplug_blocker(DeviceState *dev, Error *reason);
void zdev_del_unplug_blocker(DeviceState *dev, Error *reason);
bool zdev_unplug_blocked(DeviceState *dev, Error **errp);

void device_class_set_parent_realize(DeviceClass *dc, DeviceRealize dev_realize,
                                     DeviceRealize *parent_realize);
void device_class_set_parent_unrealize(DeviceClass *dc, DeviceUnrealize dev_unrealize,
                                       DeviceUnrealize *parent_unrealize);
// Installs an old-style single reset callback as the class's hold phase.
void device_class_set_legacy_reset(DeviceClass *dc, DeviceReset dev_reset);

void device_cold_reset(DeviceState *dev);
bool device_is_in_reset(DeviceState *dev);
void bus_cold_reset(BusState *bus);
bool bus_is_in_reset(BusState *bus);

// ---- Buses ---------------------------------------------------------------------------

void zbus_init(void *bus, size_t size, const char *typename_, DeviceState *parent,
               const char *name);
BusState *zbus_new(const char *typename_, DeviceState *parent, const char *name);
bool zbus_realize(BusState *bus, Error **errp);
void zbus_unrealize(BusState *bus);
void zbus_set_hotplug_handler(BusState *bus, Object *handler);
void zbus_set_bus_hotplug_handler(BusState *bus);

typedef int(zdev_walkerfn)(DeviceState *dev, void *opaque);
typedef int(zbus_walkerfn)(BusState *bus, void *opaque);
int zbus_walk_children(BusState *bus, zdev_walkerfn *pre_devfn, zbus_walkerfn *pre_busfn,
                       zdev_walkerfn *post_devfn, zbus_walkerfn *post_busfn, void *opaque);
int zdev_walk_children(DeviceState *dev, zdev_walkerfn *pre_devfn, zbus_walkerfn *pre_busfn,
                       zdev_walkerfn *post_devfn, zbus_walkerfn *post_busfn, void *opaque);

// ---- Paths and names -----------------------------------------------------------------

// The device's bus path (caller frees), or null when its bus gives none.
char *zdev_get_dev_path(DeviceState *dev);
char *zdev_get_human_name(DeviceState *dev);
// The root's child "machine", looked up once; a missing machine is fatal.
Object *zdev_get_machine(void);
// The root's child "machine" when it is a machine object, else null (a
// container stands in its place until the board is chosen, and in tests).
struct MachineState *zdev_find_machine_object(void);
// The machine's child container NAME; missing or not a container is fatal.
Object *machine_get_container(const char *name);
bool zdev_machine_modified(void);
void zdev_assert_realized_properly(void);

// ---- Listeners -----------------------------------------------------------------------

// Replays every existing device (child buses first) to all listeners.
void device_listener_register(DeviceListener *listener);
void device_listener_unregister(DeviceListener *listener);
bool zdev_should_hide_device(const ZDict *opts, bool from_json, Error **errp);

// ---- Phases --------------------------------------------------------------------------

bool phase_check(MachineInitPhase phase);
void phase_advance(MachineInitPhase phase);
