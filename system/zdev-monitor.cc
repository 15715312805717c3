// Devices from the command line and the monitors: creation from an option
// set or a JSON object (model aliases, bus paths, ids), removal, the device
// tree and model lists, "-global", and the gate that holds management
// commands back until the machine is ready.
#include "util/osdep.h"
#include "system/vl-internal.h"
#include "system/zdev-monitor.h"
#include "system/bzl.h"
#include "hw/core/zdev.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/hotplug.h"
#include "hw/core/sysbus.h"
#include "hw/core/clock.h"
#include "hw/core/boards.h"
#include "block/block-backend-lookup.h"
#include "migration/misc.h"
#include "monitor/monitor.h"
#include "zapi/zmp-dispatch.h"
#include "zapi/zapi-commands-zdev.h"
#include "zapi/zapi-visit-zom.h"
#include "zapi/zapi-commands-zom.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "util/bitops.h"
#include "util/bitmap.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/config-file.h"
#include "util/rcu.h"
#include "util/readline.h"
#include "util/timer.h"

#include <algorithm>
#include <string>
#include <vector>

// Turns a device description into a realized device and later takes it away, with help, tree
// output and completion around that. The option set, the JSON command and the human monitor
// command all end in zdev_device_add_from_zdict, which resolves the model, picks a bus, names the
// device and realizes it, undoing its work on failure. Devices with an id live under "peripheral",
// where removal, lookup and completion find them. The alias table serves creation, help and bus
// paths alike. The command gate lets a command through early only if its own options permit that.
bool zmp_command_available(const ZmpCommand *cmd, Error **errp)
{
    if (phase_check(PHASE_MACHINE_READY) || (cmd->options & ZCO_ALLOW_PRECONFIG)) {
        return true;
    }
    error_setg(errp,
               "The command '%s' is permitted only after machine initialization has completed",
               cmd->name);
    return false;
}

// ---- Model aliases -------------------------------------------------------------------

namespace
{

// One row ties a type name to a short name. Several rows may share an alias, as the three for
// "virtio-blk" do, so arch_mask has to leave just one of them in force for a target; the lookups
// take the first match.
struct ZDevAlias {
    const char *typename_;
    const char *alias;
    // Bit N stands for target architecture N; 0 means every target.
    uint64_t arch_mask;
};

// The architecture number of this program's target (i386).
constexpr unsigned sys_emu_target_i386 = 6;
// Target sets of the virtio transports. 0x110 has bits 4 and 8, 0x100000 has bit 20, and the low
// byte of the PCI mask, 0xe7, includes bit 6. For target 6 the alias "virtio-net" therefore means
// "virtio-net-pci".
constexpr uint64_t mmio_targets = 0x110;
constexpr uint64_t ccw_targets = 0x100000;
constexpr uint64_t pci_targets = 0x1de7fce7;

constexpr ZDevAlias zdev_alias_table[] = {
    {"AC97", "ac97", 0},
    {"e1000", "e1000-82540em", 0},
    {"ES1370", "es1370", 0},
    {"ich9-ahci", "ahci", 0},
    {"lsi53c895a", "lsi", 0},
    {"virtio-9p-device", "virtio-9p", mmio_targets},
    {"virtio-9p-ccw", "virtio-9p", ccw_targets},
    {"virtio-9p-pci", "virtio-9p", pci_targets},
    {"virtio-balloon-device", "virtio-balloon", mmio_targets},
    {"virtio-balloon-ccw", "virtio-balloon", ccw_targets},
    {"virtio-balloon-pci", "virtio-balloon", pci_targets},
    {"virtio-blk-device", "virtio-blk", mmio_targets},
    {"virtio-blk-ccw", "virtio-blk", ccw_targets},
    {"virtio-blk-pci", "virtio-blk", pci_targets},
    {"virtio-gpu-device", "virtio-gpu", mmio_targets},
    {"virtio-gpu-ccw", "virtio-gpu", ccw_targets},
    {"virtio-gpu-pci", "virtio-gpu", pci_targets},
    {"virtio-gpu-gl-device", "virtio-gpu-gl", mmio_targets},
    {"virtio-gpu-gl-pci", "virtio-gpu-gl", pci_targets},
    {"virtio-gpu-rutabaga-device", "virtio-gpu-rutabaga", mmio_targets},
    {"virtio-gpu-rutabaga-pci", "virtio-gpu-rutabaga", pci_targets},
    {"virtio-input-host-device", "virtio-input-host", mmio_targets},
    {"virtio-input-host-ccw", "virtio-input-host", ccw_targets},
    {"virtio-input-host-pci", "virtio-input-host", pci_targets},
    {"virtio-iommu-pci", "virtio-iommu", pci_targets},
    {"virtio-keyboard-device", "virtio-keyboard", mmio_targets},
    {"virtio-keyboard-ccw", "virtio-keyboard", ccw_targets},
    {"virtio-keyboard-pci", "virtio-keyboard", pci_targets},
    {"virtio-mouse-device", "virtio-mouse", mmio_targets},
    {"virtio-mouse-ccw", "virtio-mouse", ccw_targets},
    {"virtio-mouse-pci", "virtio-mouse", pci_targets},
    {"virtio-net-device", "virtio-net", mmio_targets},
    {"virtio-net-ccw", "virtio-net", ccw_targets},
    {"virtio-net-pci", "virtio-net", pci_targets},
    {"virtio-rng-device", "virtio-rng", mmio_targets},
    {"virtio-rng-ccw", "virtio-rng", ccw_targets},
    {"virtio-rng-pci", "virtio-rng", pci_targets},
    {"virtio-scsi-device", "virtio-scsi", mmio_targets},
    {"virtio-scsi-ccw", "virtio-scsi", ccw_targets},
    {"virtio-scsi-pci", "virtio-scsi", pci_targets},
    {"virtio-serial-device", "virtio-serial", mmio_targets},
    {"virtio-serial-ccw", "virtio-serial", ccw_targets},
    {"virtio-serial-pci", "virtio-serial", pci_targets},
    {"virtio-sound-device", "virtio-sound", mmio_targets},
    {"virtio-sound-pci", "virtio-sound", pci_targets},
    {"virtio-tablet-device", "virtio-tablet", mmio_targets},
    {"virtio-tablet-ccw", "virtio-tablet", ccw_targets},
    {"virtio-tablet-pci", "virtio-tablet", pci_targets},
};

// The bit for target 6 is 0x40: 0x1de7fce7 & 0x40 is non-zero, so PCI rows count, while 0x110 &
// 0x40 is 0. The shift is done in 64 bits to match the width of arch_mask.
constexpr bool alias_in_force(const ZDevAlias &row)
{
    return !row.arch_mask || (row.arch_mask & (uint64_t(1) << sys_emu_target_i386));
}

// Checks the masks at compile time. Row 0 has no mask, row 13 is "virtio-blk-pci", and rows 11 and
// 12 are its "-device" and "-ccw" siblings. The rows are picked by position, so adding or moving
// entries ahead of them means adjusting these indexes.
static_assert(alias_in_force(zdev_alias_table[0]) && alias_in_force(zdev_alias_table[13]) &&
              !alias_in_force(zdev_alias_table[11]) && !alias_in_force(zdev_alias_table[12]));

} // namespace

// The result points into the constant table and must not be freed. Null means that no row in force
// names this type.
const char *zdev_class_get_alias(DeviceClass *dc)
{
    const char *typename_ = object_class_get_name(OBJECT_CLASS(dc));
    for (const ZDevAlias &row : zdev_alias_table) {
        if (alias_in_force(row) && !strcmp(row.typename_, typename_)) {
            return row.alias;
        }
    }
    return nullptr;
}

// The comparison is exact: "ac97" gives "AC97", but "AC97" is no alias and gives null. Callers
// therefore try the name as a real type first and come here only when that fails.
const char *find_typename_by_alias(const char *alias)
{
    for (const ZDevAlias &row : zdev_alias_table) {
        if (alias_in_force(row) && !strcmp(row.alias, alias)) {
            return row.typename_;
        }
    }
    return nullptr;
}

// ---- Model lists and help ------------------------------------------------------------

static const char *const cat_name[DEVICE_CATEGORY_MAX + 1] = {
    "Controller/Bridge/Hub",
    "USB",
    "Storage",
    "Network",
    "Input",
    "Display",
    "Sound",
    "Misc",
    "CPU",
    "Watchdog",
    "Uncategorized",
};

// Sorts by type name in byte order, which puts capitals first: "ES1370" comes before "e1000".
static gint devinfo_cmp(gconstpointer a, gconstpointer b)
{
    return strcmp(object_class_get_name(OBJECT_CLASS(const_cast<void *>(a))),
                  object_class_get_name(OBJECT_CLASS(const_cast<void *>(b))));
}

static void zdev_print_devinfo(DeviceClass *dc)
{
    printf("name \"%s\"", object_class_get_name(OBJECT_CLASS(dc)));
    if (dc->bus_type) {
        printf(", bus %s", dc->bus_type);
    }
    if (const char *alias = zdev_class_get_alias(dc)) {
        printf(", alias \"%s\"", alias);
    }
    if (dc->desc) {
        printf(", desc \"%s\"", dc->desc);
    }
    if (!dc->user_creatable) {
        printf(", no-user");
    }
    if (object_class_is_secure(OBJECT_CLASS(dc))) {
        printf(", secure");
    }
    printf("\n");
}

// Walks the whole sorted list once per category, so a model with several category bits appears
// under each of them. The heading waits for the first model that passes the filter, and a category
// without one prints nothing.
void zdev_print_devinfos(bool show_no_user)
{
    GSList *list = object_class_get_list(TYPE_DEVICE, false);
    list = g_slist_sort(list, devinfo_cmp);
    for (int i = 0; i <= DEVICE_CATEGORY_MAX; i++) {
        bool cat_printed = false;
        for (GSList *el = list; el; el = el->next) {
            DeviceClass *dc = static_cast<DeviceClass *>(el->data);
            // The extra round at DEVICE_CATEGORY_MAX has no bit of its own. It collects the models
            // with no category bit set, under the last entry of cat_name, "Uncategorized".
            bool in_cat = i < DEVICE_CATEGORY_MAX
                              ? test_bit(i, dc->categories)
                              : bitmap_empty(dc->categories, DEVICE_CATEGORY_MAX);
            if (!in_cat || (!show_no_user && !dc->user_creatable)) {
                continue;
            }
            if (!cat_printed) {
                printf("%s%s devices:\n", i ? "\n" : "", cat_name[i]);
                cat_printed = true;
            }
            zdev_print_devinfo(dc);
        }
    }
    // Releases the list cells only; the classes they point to stay registered.
    g_slist_free(list);
}

// True means that the request was answered as help, even if the answer was an error message, so
// the caller must not go on to create a device. A driver of "help" or "?" lists the user-creatable
// models; a help option beside another driver lists that model's properties.
bool zdev_device_help(ZuvoOpts *opts)
{
    const char *driver = zuvo_opt_get(opts, "driver");
    if (driver && (!strcmp(driver, "help") || !strcmp(driver, "?"))) {
        zdev_print_devinfos(false);
        return true;
    }
    if (!driver || !zuvo_opt_has_help_opt(opts)) {
        return false;
    }
    // A real type name wins over an alias. A name that is neither stays as typed for the property
    // query below.
    if (!object_class_by_name(driver)) {
        if (const char *typename_ = find_typename_by_alias(driver)) {
            driver = typename_;
        }
    }
    Error *local_err = nullptr;
    ObjectPropertyInfoList *prop_list = zmp_device_list_properties(driver, &local_err);
    if (local_err) {
        error_report_err(local_err);
        return true;
    }
    if (prop_list) {
        printf("%s options:\n", driver);
    } else {
        printf("There are no options for %s.\n", driver);
    }
    // Each formatted line is copied so that its buffer can be freed at once. Sorting the finished
    // text makes the output independent of the order in which the properties were reported.
    std::vector<std::string> lines;
    for (ObjectPropertyInfoList *p = prop_list; p; p = p->next) {
        ObjectPropertyInfo *prop = p->value;
        char *line =
            object_property_help(prop->name, prop->type, prop->default_value, prop->description);
        lines.emplace_back(line);
        g_free(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string &line : lines) {
        printf("%s\n", line.c_str());
    }
    zapi_free_ObjectPropertyInfoList(prop_list);
    return true;
}

// Adapts zdev_device_help to the callback signature. True becomes 1, the non-zero result that
// zuvo_device_help_options looks for.
static int device_help_func(void *, ZuvoOpts *opts, Error **)
{
    return zdev_device_help(opts);
}

void zuvo_device_help_options(void)
{
    // A help request on the command line ends the program with a success status instead of going
    // on to start a machine.
    if (zuvo_opts_foreach(zuvo_find_opts("device"), device_help_func, nullptr, nullptr)) {
        exit(0);
    }
}

// ---- Buses ---------------------------------------------------------------------------

static bool zbus_is_full(BusState *bus)
{
    // A max_dev of 0 means no limit. With max_dev 1 the bus is full from its first child on, and
    // the full flag closes a bus whatever its count.
    BusClass *bc = BUS_GET_CLASS(bus);
    return bus->full || (bc->max_dev && bus->num_children >= bc->max_dev);
}

// A bus without a handler cannot take hotplugged devices. If the handler's class has no
// is_hotpluggable_bus callback, the bus is accepted; otherwise the callback decides.
static bool zbus_is_hotpluggable(BusState *bus)
{
    HotplugHandler *handler = bus->hotplug_handler;
    if (!handler) {
        return false;
    }
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_GET_CLASS(handler);
    return !hc->is_hotpluggable_bus || hc->is_hotpluggable_bus(handler, bus);
}

// Searches depth-first and tests a bus before the ones below it. A given name decides alone;
// bus_typename counts only when name is null, and one of the two must be set. A match with room
// ends the search at once. The first full match is kept as a fallback, so that callers can report
// a full bus rather than a missing one. Null means no match at all.
BusState *zbus_find_recursive(BusState *bus, const char *name, const char *bus_typename)
{
    assert(name || bus_typename);
    bool match =
        name ? !strcmp(bus->name, name) : object_dynamic_cast(OBJECT(bus), bus_typename) != nullptr;
    BusState *pick = nullptr;
    if (match) {
        if (!zbus_is_full(bus)) {
            return bus;
        }
        pick = bus;
    }
    BusChild *kid;
    ZTAILQ_FOREACH(kid, &bus->children, sibling)
    {
        BusState *child;
        ZLIST_FOREACH(child, &kid->child->child_bus, sibling)
        {
            // The nested search can return a full bus as its own fallback, so the result is tested
            // again. If the first match is full and one under a later sibling has room, the later
            // one is returned.
            BusState *found = zbus_find_recursive(child, name, bus_typename);
            if (found && !zbus_is_full(found)) {
                return found;
            }
            if (found && !pick) {
                pick = found;
            }
        }
    }
    return pick;
}

// Matches in three passes over the children: by id, then type name, then alias. Separate passes
// let an id win even when an earlier sibling has a type of the same name. Within a pass the first
// child wins, so two unnamed devices of one type cannot be told apart here.
static DeviceState *zbus_find_dev(BusState *bus, const char *elem)
{
    BusChild *kid;
    ZTAILQ_FOREACH(kid, &bus->children, sibling)
    {
        if (kid->child->id && !strcmp(kid->child->id, elem)) {
            return kid->child;
        }
    }
    ZTAILQ_FOREACH(kid, &bus->children, sibling)
    {
        if (!strcmp(object_get_typename(OBJECT(kid->child)), elem)) {
            return kid->child;
        }
    }
    ZTAILQ_FOREACH(kid, &bus->children, sibling)
    {
        const char *alias = zdev_class_get_alias(DEVICE_GET_CLASS(kid->child));
        if (alias && !strcmp(alias, elem)) {
            return kid->child;
        }
    }
    return nullptr;
}

static BusState *zbus_find_bus(DeviceState *dev, const char *elem)
{
    BusState *child;
    ZLIST_FOREACH(child, &dev->child_bus, sibling)
    {
        if (!strcmp(child->name, elem)) {
            return child;
        }
    }
    return nullptr;
}

// Extends an error that is already set, giving text such as: child buses at "d1": "b0", "b1". A
// device without an id is shown by its type name. The separator is a space before the first entry
// and a comma with a space after that.
static void zbus_error_append_bus_list_hint(DeviceState *dev, Error *const *errp)
{
    const char *dev_id = dev->id ? dev->id : object_get_typename(OBJECT(dev));
    error_append_hint(errp, "child buses at \"%s\":", dev_id);
    const char *sep = " ";
    BusState *child;
    ZLIST_FOREACH(child, &dev->child_bus, sibling)
    {
        error_append_hint(errp, "%s\"%s\"", sep, child->name);
        sep = ", ";
    }
    error_append_hint(errp, "\n");
}

// Shows each child by type name, followed by a slash and the id if it has one. Both are forms that
// zbus_find_dev accepts, so the user can copy either into a path.
static void zbus_error_append_dev_list_hint(BusState *bus, Error *const *errp)
{
    error_append_hint(errp, "devices at \"%s\":", bus->name);
    const char *sep = " ";
    BusChild *kid;
    ZTAILQ_FOREACH(kid, &bus->children, sibling)
    {
        DeviceState *dev = kid->child;
        error_append_hint(errp, "%s\"%s\"", sep, object_get_typename(OBJECT(dev)));
        if (dev->id) {
            error_append_hint(errp, "/\"%s\"", dev->id);
        }
        sep = ", ";
    }
    error_append_hint(errp, "\n");
}

// Copies one path element (at most 127 characters, the rest skipped) into
// ELEM and returns where the element ended.
static const char *read_path_element(const char *path, char (&elem)[128])
{
    size_t len = strcspn(path, "/");
    memset(elem, 0, sizeof(elem));
    // One byte is held back from the zeroed buffer, so elem is terminated even when the element
    // was cut.
    memcpy(elem, path, std::min(len, sizeof(elem) - 1));
    return path + len;
}

// Walks a path in which device and bus names alternate. A leading slash starts at the main system
// bus; otherwise the first element names a bus anywhere in the tree. For "b0/d1/b1" it finds bus
// b0, then device d1 on it, then bus b1 below d1. A miss, an ambiguous end or a full final bus
// gives null with an error.
static BusState *zbus_find(const char *path, Error **errp)
{
    char elem[128];
    BusState *bus;
    const char *pos = path;

    if (*pos == '/') {
        bus = sysbus_get_default();
    } else {
        pos = read_path_element(pos, elem);
        bus = zbus_find_recursive(sysbus_get_default(), elem, nullptr);
        if (!bus) {
            error_setg(errp, "Bus '%s' not found", elem);
            return nullptr;
        }
    }
    for (;;) {
        // Skipping whole runs of slashes makes doubled and trailing ones harmless. A path of just
        // "/" ends here and means the main system bus.
        pos += strspn(pos, "/");
        if (!*pos) {
            break;
        }
        pos = read_path_element(pos, elem);
        DeviceState *dev = zbus_find_dev(bus, elem);
        if (!dev) {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", elem);
            zbus_error_append_dev_list_hint(bus, errp);
            return nullptr;
        }
        pos += strspn(pos, "/");
        if (!*pos) {
            // The path names a device: its only child bus.
            if (dev->num_child_bus == 1) {
                bus = ZLIST_FIRST(&dev->child_bus);
                break;
            }
            if (dev->num_child_bus) {
                error_setg(errp, "Device '%s' has multiple child buses", elem);
                zbus_error_append_bus_list_hint(dev, errp);
            } else {
                error_setg(errp, "Device '%s' has no child bus", elem);
            }
            return nullptr;
        }
        pos = read_path_element(pos, elem);
        bus = zbus_find_bus(dev, elem);
        if (!bus) {
            error_setg(errp, "Bus '%s' not found", elem);
            zbus_error_append_bus_list_hint(dev, errp);
            return nullptr;
        }
    }
    // Fullness is tested only for the final bus, because a full bus along the way can still lead
    // to a free one below it.
    if (zbus_is_full(bus)) {
        error_setg(errp, "Bus '%s' is full", path);
        return nullptr;
    }
    return bus;
}

// The model must have a bus type; the caller checks that first. Since the search prefers a bus
// with room, a full result means that every matching bus was full.
BusState *zdev_find_default_bus(DeviceClass *dc, Error **errp)
{
    assert(dc->bus_type);
    BusState *bus = zbus_find_recursive(sysbus_get_default(), nullptr, dc->bus_type);
    if (!bus) {
        error_setg(errp, "No '%s' bus found for device '%s'", dc->bus_type,
                   object_class_get_name(OBJECT_CLASS(dc)));
        return nullptr;
    }
    if (zbus_is_full(bus)) {
        error_setg(errp, "A '%s' bus was found but is full", dc->bus_type);
        return nullptr;
    }
    return bus;
}

// ---- Creation ------------------------------------------------------------------------

static DeviceClass *zdev_get_device_class(const char **driver, Error **errp)
{
    // Kept for the messages, because an alias makes *driver change. The caller sees the change too
    // and creates the device under the real type name: "e1000-82540em" becomes "e1000".
    const char *original_name = *driver;
    ObjectClass *oc = module_object_class_by_name(*driver);
    if (!oc) {
        if (const char *typename_ = find_typename_by_alias(*driver)) {
            *driver = typename_;
            oc = module_object_class_by_name(*driver);
        }
    }
    if (!object_class_dynamic_cast(oc, TYPE_DEVICE)) {
        if (*driver != original_name) {
            error_setg(errp, "'%s' (alias '%s') is not a valid device model name", original_name,
                       *driver);
        } else {
            error_setg(errp, "'%s' is not a valid device model name", *driver);
        }
        return nullptr;
    }
    // An abstract class cannot be instantiated, so it has to be refused before the caller reaches
    // zdev_new.
    if (object_class_is_abstract(oc)) {
        error_setg(errp, "Parameter '%s' expects %s", "driver", "a non-abstract device type");
        return nullptr;
    }
    DeviceClass *dc = DEVICE_CLASS(oc);
    if (!dc->user_creatable) {
        error_setg(errp, "Parameter '%s' expects %s", "driver", "a pluggable device type");
        return nullptr;
    }
    // Being user-creatable is not enough for a system bus device: the class of the current machine
    // must also allow this type.
    if (object_class_dynamic_cast(oc, TYPE_SYS_BUS_DEVICE)) {
        MachineClass *mc = MACHINE_GET_CLASS(zdev_get_machine());
        if (!device_type_is_dynamic_sysbus(mc, *driver)) {
            error_setg(errp, "Parameter '%s' expects %s", "driver",
                       "a dynamic sysbus device type for the machine");
            return nullptr;
        }
    }
    if (!object_class_check_security(oc, errp)) {
        return nullptr;
    }
    return dc;
}

// Resolved on the first call and cached in a static for the rest of the run, as is its anonymous
// counterpart below.
static Object *peripheral_container(void)
{
    static Object *dev_container;
    if (!dev_container) {
        dev_container = machine_get_container("peripheral");
    }
    return dev_container;
}

static Object *peripheral_anon_container(void)
{
    static Object *anon_container;
    if (!anon_container) {
        anon_container = machine_get_container("peripheral-anon");
    }
    return anon_container;
}

// Goes up with each unnamed device and is not lowered on removal, so "device[0]" is not handed out
// again once that device is gone.
static unsigned int anon_count;

// Names DEV: a child of "peripheral" under its id, or of "peripheral-anon"
// as "device[N]".  Takes ownership of ID.
const char *zdev_set_id(DeviceState *dev, char *id, Error **errp)
{
    // A device is named once, and before it is realized.
    assert(!dev->id && !dev->realized);
    if (id) {
        if (!id_wellformed(id)) {
            error_setg(errp, "Invalid zdev ID '%s'", id);
            g_free(id);
            return nullptr;
        }
        ObjectProperty *prop =
            object_property_try_add_child(peripheral_container(), id, OBJECT(dev), nullptr);
        if (!prop) {
            error_setg(errp, "Duplicate device ID '%s'", id);
            g_free(id);
            return nullptr;
        }
        // From here on the device holds the string; both failure paths above free it instead. An
        // unnamed device keeps a null id, which is why other functions test dev->id before using
        // it.
        dev->id = id;
        return prop->name;
    }
    g_autofree char *name = g_strdup_printf("device[%u]", anon_count++);
    // Passing error_fatal makes a failure here end the program, so prop needs no check. The
    // property's name is returned rather than the local string, which g_autofree releases on
    // return.
    ObjectProperty *prop =
        object_property_try_add_child(peripheral_anon_container(), name, OBJECT(dev), &error_fatal);
    return prop->name;
}

// The order of steps matters. Model, bus, hiding and migration are checked before any device
// object exists, so those failures simply return; later ones go through err_del_dev. On success
// the caller gets a reference that it has to drop. A null result does not by itself prove an
// error, since a hidden device also gives null.
DeviceState *zdev_device_add_from_zdict(const ZDict *opts, bool from_json, Error **errp)
{
    // Makes it valid to read *errp further down even if the caller passed a null errp.
    ERRP_GUARD();
    const char *driver = zdict_get_try_str(opts, "driver");
    if (!driver) {
        error_setg(errp, "Parameter '%s' is missing", "driver");
        return nullptr;
    }
    DeviceClass *dc = zdev_get_device_class(&driver, errp);
    if (!dc) {
        return nullptr;
    }

    BusState *bus = nullptr;
    const char *path = zdict_get_try_str(opts, "bus");
    if (path) {
        bus = zbus_find(path, errp);
        if (!bus) {
            return nullptr;
        }
        // The cast also accepts a bus of a derived type. A model without a bus type is refused as
        // soon as a "bus" option is given.
        if (!dc->bus_type || !object_dynamic_cast(OBJECT(bus), dc->bus_type)) {
            error_setg(errp, "Device '%s' can't go on %s bus", driver,
                       object_get_typename(OBJECT(bus)));
            return nullptr;
        }
    } else if (dc->bus_type) {
        bus = zdev_find_default_bus(dc, errp);
        if (!bus) {
            return nullptr;
        }
    }

    // A hidden device is not created now. This branch sets an error only if the chosen bus does
    // not support hotplugging, as the device could not be added there later.
    if (zdev_should_hide_device(opts, from_json, errp)) {
        if (bus && !zbus_is_hotpluggable(bus)) {
            error_setg(errp, "Bus '%s' does not support hotplugging", bus->name);
        }
        return nullptr;
    }
    // The hiding check can also answer false with an error set, which must not be taken as leave
    // to continue.
    if (*errp) {
        return nullptr;
    }
    if (migration_is_running()) {
        error_setg(errp, "device_add not allowed while migrating");
        return nullptr;
    }

    DeviceState *dev = zdev_new(driver);
    // Before the machine is ready, devices are being cold-plugged and the hotplug check does not
    // apply. The bus is null for a model that has no bus type.
    if (phase_check(PHASE_MACHINE_READY) && !zdev_hotplug_allowed(dev, bus, errp)) {
        goto err_del_dev;
    }
    // zdev_set_id takes ownership of the id, so it gets a copy. When "id" is absent, g_strdup
    // passes null through and the device is named anonymously.
    if (!zdev_set_id(dev, g_strdup(zdict_get_try_str(opts, "id")), errp)) {
        goto err_del_dev;
    }
    {
        // The caller's dictionary stays as it was: the keys already dealt with are removed from a
        // clone, and the rest are set as properties. The enclosing braces are needed, because C++
        // forbids the gotos above to jump over an initialized variable into its scope.
        ZDict *properties = zdict_clone_shallow(opts);
        zdict_del(properties, "driver");
        zdict_del(properties, "bus");
        zdict_del(properties, "id");
        bool ok = object_set_props_from_keyval(OBJECT(dev), properties, from_json, errp);
        zobject_unref(properties);
        if (!ok) {
            goto err_del_dev;
        }
    }
    // Comes last because the device must have its id and properties before it is realized.
    if (!zdev_realize(dev, bus, errp)) {
        goto err_del_dev;
    }
    return dev;

err_del_dev:
    // Unparenting takes the device out of the container that zdev_set_id put it in. The unref then
    // drops the creation reference, which on success would have gone to the caller.
    object_unparent(OBJECT(dev));
    object_unref(OBJECT(dev));
    return nullptr;
}

// Consumes the option set on success and leaves it with the caller on failure. The temporary
// dictionary is released in both cases.
DeviceState *zdev_device_add(ZuvoOpts *opts, Error **errp)
{
    ZDict *zdict = zuvo_opts_to_zdict(opts, nullptr);
    DeviceState *ret = zdev_device_add_from_zdict(zdict, false, errp);
    if (ret) {
        zuvo_opts_del(opts);
    }
    zobject_unref(zdict);
    return ret;
}

void zmp_device_add(ZDict *zdict, ZObject **, Error **errp)
{
    DeviceState *dev = zdev_device_add_from_zdict(zdict, true, errp);
    if (!dev) {
        // A device whose removal waits for an RCU callback is gone before
        // the client hears of the failure.
        drain_call_rcu();
        return;
    }
    // Drops the reference handed over by creation; the device stays alive through its parent in
    // the object tree.
    object_unref(OBJECT(dev));
}

void hmp_device_add(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    ZuvoOpts *opts = zuvo_opts_from_zdict(zuvo_find_opts("device"), zdict, &err);
    if (!opts) {
        hmp_handle_error(mon, err);
        return;
    }
    // Help has to be tried before creation, which would look up "help" as a model name and fail.
    if (zdev_device_help(opts)) {
        zuvo_opts_del(opts);
        return;
    }
    DeviceState *dev = zdev_device_add(opts, &err);
    if (!dev) {
        drain_call_rcu();
        // zdev_device_add deletes the options only when it succeeds, so the failure path does it
        // here. Moving this below the branches would delete them twice after a success.
        zuvo_opts_del(opts);
    } else {
        object_unref(OBJECT(dev));
    }
    // Reached after success as well, with err still null.
    hmp_handle_error(mon, err);
}

// ---- Lookup and removal --------------------------------------------------------------

DeviceState *find_device_state(const char *id, bool use_generic_error, Error **errp)
{
    // The search starts where zdev_set_id puts devices that have an id; unnamed ones sit in the
    // other container.
    Object *obj = object_resolve_path_at(peripheral_container(), id);
    if (!obj) {
        // The caller picks the error class. Removal and the block backend lookup ask for
        // DEVICE_NOT_FOUND, while zmp_device_sync_config asks for the generic class.
        error_set(errp,
                  use_generic_error ? ERROR_CLASS_GENERIC_ERROR : ERROR_CLASS_DEVICE_NOT_FOUND,
                  "Device '%s' not found", id);
        return nullptr;
    }
    DeviceState *dev = reinterpret_cast<DeviceState *>(object_dynamic_cast(obj, TYPE_DEVICE));
    if (!dev) {
        error_setg(errp, "%s is not a device", id);
        return nullptr;
    }
    return dev;
}

// All refusals come before anything is changed. After that the device is either asked to leave or
// removed on the spot, so a return without error does not prove that it is already gone.
void zdev_unplug(DeviceState *dev, Error **errp)
{
    ERRP_GUARD();
    // A pending request blocks a new one until it expires, and an expiry of 0 blocks without a
    // time limit. With an expiry of 5000 ms, a repeat at 4999 is refused and one at 5000 is let
    // through. The time is that of the virtual clock.
    if (dev->pending_deleted_event &&
        (dev->pending_deleted_expires_ms == 0 ||
         zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL) < dev->pending_deleted_expires_ms)) {
        error_setg(errp, "Device %s is already in the process of unplug", dev->id);
        return;
    }
    if (!zdev_hotunplug_allowed(dev, errp)) {
        return;
    }
    if (!dev->allow_unplug_during_migration && migration_is_running()) {
        error_setg(errp, "device_del not allowed while migrating");
        return;
    }
    // Set before the outcome is known and not reset here if the handler then fails.
    zdev_hot_removed = true;

    HotplugHandler *hotplug_ctrl = zdev_get_hotplug_handler(dev);
    assert(hotplug_ctrl);
    Error *local_err = nullptr;
    // With unplug_request the handler is only asked, and the device must not be unparented here
    // because removal may complete later. Without it the unplug is immediate, and the device
    // leaves the object tree only if the handler reported no error.
    if (HOTPLUG_HANDLER_GET_CLASS(hotplug_ctrl)->unplug_request) {
        hotplug_handler_unplug_request(hotplug_ctrl, dev, &local_err);
    } else {
        hotplug_handler_unplug(hotplug_ctrl, dev, &local_err);
        if (!local_err) {
            object_unparent(OBJECT(dev));
        }
    }
    error_propagate(errp, local_err);
}

void zmp_device_del(const char *id, Error **errp)
{
    DeviceState *dev = find_device_state(id, false, errp);
    if (dev) {
        zdev_unplug(dev, errp);
    }
}

void hmp_device_del(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_device_del(zdict_get_str(zdict, "id"), &err);
    hmp_handle_error(mon, err);
}

// Must be called from the main thread. Null has two causes that the error tells apart: no device
// with this id, or a device without a block backend.
BlockBackend *blk_by_zdev_id(const char *id, Error **errp)
{
    assert(zuvo_in_main_thread());
    DeviceState *dev = find_device_state(id, false, errp);
    if (!dev) {
        return nullptr;
    }
    BlockBackend *blk = blk_by_dev(dev);
    if (!blk) {
        error_setg(errp, "Device does not have a block device backend");
    }
    return blk;
}

// Returns the callback's own result, or -ENOTSUP with an error set when the device class has no
// such callback.
int zdev_sync_config(DeviceState *dev, Error **errp)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    if (!dc->sync_config) {
        error_setg(errp, "device-sync-config is not supported for '%s'",
                   object_get_typename(OBJECT(dev)));
        return -ENOTSUP;
    }
    return dc->sync_config(dev, errp);
}

// A running migration refuses the command before the id is looked up, with no per-device exception
// like the one in zdev_unplug. The integer result is dropped, so the client learns of a failure
// through errp.
void zmp_device_sync_config(const char *id, Error **errp)
{
    if (migration_is_running()) {
        error_setg(errp, "Config synchronization is not allowed during migration");
        return;
    }
    DeviceState *dev = find_device_state(id, true, errp);
    if (dev) {
        zdev_sync_config(dev, errp);
    }
}

// ---- The device tree -----------------------------------------------------------------

namespace
{

// Tree text goes to a human monitor, or into a string for callers without one.
struct TreePrinter {
    // Exactly one of these is set: hmp_info_ztree fills mon and zdev_tree_text fills out. The
    // choice in printf relies on that.
    MonitorHMP *mon;
    GString *out;

    // The format is argument 2 and the values start at 3, because the implicit object pointer
    // counts as argument 1.
    G_GNUC_PRINTF_CHECK(2, 3) void printf(const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        if (out) {
            g_string_append_vprintf(out, fmt, ap);
        } else {
            monitor_hmp_vprintf(mon, fmt, ap);
        }
        va_end(ap);
    }
};

// Handles the properties listed by one class; zdev_print calls it again for each parent class.
void zdev_print_props(TreePrinter &p, DeviceState *dev, DeviceClass *dc, int indent)
{
    for (uint16_t i = 0; i < dc->props_count_; i++) {
        const Property *prop = &dc->props_[i];
        g_autofree char *value = nullptr;
        if (prop->info->print) {
            char buf[64];
            // A negative result means that the value cannot be shown, and the property is left
            // out, as it is when the generic printer returns null.
            if (prop->info->print(OBJECT(dev), prop, buf, sizeof(buf)) < 0) {
                continue;
            }
            value = g_strdup(buf);
        } else {
            value = object_property_print(OBJECT(dev), prop->name, true, nullptr);
        }
        if (!value) {
            continue;
        }
        // An empty value is shown as "<null>" so that the line does not end in nothing. The first
        // "%*s" pads an empty string to the indent.
        p.printf("%*s%s = %s\n", indent, "", prop->name, *value ? value : "<null>");
    }
}

// Declared ahead because zdev_print and zbus_print call each other on the way down the tree.
void zbus_print(TreePrinter &p, BusState *bus, int indent, bool details);

void zdev_print(TreePrinter &p, DeviceState *dev, int indent, bool details)
{
    p.printf("%*sdev: %s, id \"%s\"\n", indent, "", object_get_typename(OBJECT(dev)),
             dev->id ? dev->id : "");
    // Each level adds two columns: a bus at 0 has its devices at 2, and their child buses are at
    // 4.
    indent += 2;
    if (details) {
        NamedGPIOList *ngl;
        ZLIST_FOREACH(ngl, &dev->gpios, node)
        {
            if (ngl->num_in) {
                p.printf("%*sgpio-in \"%s\" %d\n", indent, "", ngl->name ? ngl->name : "",
                         ngl->num_in);
            }
            if (ngl->num_out) {
                p.printf("%*sgpio-out \"%s\" %d\n", indent, "", ngl->name ? ngl->name : "",
                         ngl->num_out);
            }
        }
        NamedClockList *ncl;
        ZLIST_FOREACH(ncl, &dev->clocks, node)
        {
            g_autofree char *freq = clock_display_freq(ncl->clock);
            p.printf("%*sclock-%s%s \"%s\" freq_hz=%s\n", indent, "", ncl->output ? "out" : "in",
                     ncl->alias ? " (alias)" : "", ncl->name, freq);
        }
        ObjectClass *klass = object_get_class(OBJECT(dev));
        // Prints from the device's own class up to, but not including, TYPE_DEVICE. The body runs
        // before the test, so the device's class must be derived from TYPE_DEVICE and not be that
        // type itself.
        do {
            zdev_print_props(p, dev, DEVICE_CLASS(klass), indent);
            klass = object_class_get_parent(klass);
        } while (klass != object_class_by_name(TYPE_DEVICE));
        BusClass *bc = dev->parent_bus ? BUS_GET_CLASS(dev->parent_bus) : nullptr;
        // The bus callback writes to a monitor and cannot fill a string, so text from
        // zdev_tree_text lacks these lines.
        if (bc && bc->print_dev && p.mon) {
            bc->print_dev(p.mon, dev, indent);
        }
    }
    BusState *child;
    ZLIST_FOREACH(child, &dev->child_bus, sibling)
    {
        zbus_print(p, child, indent, details);
    }
}

void zbus_print(TreePrinter &p, BusState *bus, int indent, bool details)
{
    p.printf("%*sbus: %s\n", indent, "", bus->name);
    indent += 2;
    p.printf("%*stype %s\n", indent, "", object_get_typename(OBJECT(bus)));
    BusChild *kid;
    ZTAILQ_FOREACH(kid, &bus->children, sibling)
    {
        zdev_print(p, kid->child, indent, details);
    }
}

} // namespace

// The caller owns the returned text and frees it with g_free. Without a main system bus the result
// is an empty string, not null.
char *zdev_tree_text(bool details)
{
    BusState *bus = sysbus_get_default();
    TreePrinter p{nullptr, g_string_new("")};
    if (bus) {
        zbus_print(p, bus, 0, details);
    }
    // Passing false frees the GString wrapper but keeps its character buffer, which becomes the
    // result.
    return g_string_free(p.out, false);
}

void hmp_info_ztree(MonitorHMP *mon, const ZDict *zdict)
{
    BusState *bus = sysbus_get_default();
    if (!bus) {
        return;
    }
    TreePrinter p{mon, nullptr};
    // Full details are the default; the "brief" option turns them off.
    zbus_print(p, bus, 0, !zdict_get_try_bool(zdict, "brief", false));
}

void hmp_info_zdm(MonitorHMP *, const ZDict *)
{
    // Unlike the help listing, this one includes the models that users cannot create.
    zdev_print_devinfos(true);
}

// ---- Completion ----------------------------------------------------------------------

void device_add_completion(ReadLineState *rs, int nb_args, const char *str)
{
    // Only the word after the command name, the model, is completed.
    if (nb_args != 2) {
        return;
    }
    // Tells readline how many characters are already typed, so that it adds just the remainder.
    readline_set_completion_index(rs, int(strlen(str)));
    GSList *list = object_class_get_list(TYPE_DEVICE, false);
    for (GSList *el = list; el; el = el->next) {
        DeviceClass *dc = static_cast<DeviceClass *>(el->data);
        if (dc->user_creatable) {
            readline_add_completion_of(rs, str, object_class_get_name(OBJECT_CLASS(dc)));
        }
    }
    g_slist_free(list);
}

// Collects one child if it is a realized device that reports itself as hotpluggable. Other kinds
// of object fail the cast and are passed over, and the constant 0 lets the walk continue.
static int zdev_add_hotpluggable_device(Object *obj, void *opaque)
{
    GSList **list = static_cast<GSList **>(opaque);
    DeviceState *dev = reinterpret_cast<DeviceState *>(object_dynamic_cast(obj, TYPE_DEVICE));
    if (dev && dev->realized && object_property_get_bool(obj, "hotpluggable", nullptr)) {
        *list = g_slist_append(*list, dev);
    }
    return 0;
}

void device_del_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    GSList *list = nullptr;
    // Visits the children of "peripheral" alone, because unnamed devices have no id to offer for
    // device_del.
    object_child_foreach(peripheral_container(), zdev_add_hotpluggable_device, &list);
    for (GSList *el = list; el; el = el->next) {
        DeviceState *dev = static_cast<DeviceState *>(el->data);
        if (dev->id) {
            readline_add_completion_of(rs, str, dev->id);
        }
    }
    // The list borrowed its device pointers without taking references, so freeing the cells is
    // enough.
    g_slist_free(list);
}
