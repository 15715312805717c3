// Boot order: drive-letter orders ("a" to "p", each at most once) for the
// board's handler, the boot list ordered by each device's "bootindex" and
// the disk geometries that the firmware-configuration device publishes,
// and the one-time order that only the first boot uses.
#include "util/osdep.h"
#include "system/bootdevice.h"
#include "hw/core/boards.h"
#include "hw/core/hotplug.h"
#include "hw/core/zdev.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/queue.h"
#include "zapi/visitor.h"

#include <type_traits>

namespace
{

struct FWBootEntry {
    ZTAILQ_ENTRY(FWBootEntry) link = {};
    int32_t bootindex = 0;
    DeviceState *dev = nullptr;
    char *suffix = nullptr;
};

struct FWLCHSEntry {
    ZTAILQ_ENTRY(FWLCHSEntry) link = {};
    DeviceState *dev = nullptr;
    char *suffix = nullptr;
    uint32_t lcyls = 0;
    uint32_t lheads = 0;
    uint32_t lsecs = 0;
};

struct BootIndexProperty {
    int32_t *bootindex;
    const char *suffix;
    DeviceState *dev;
};

ZTAILQ_HEAD(, FWBootEntry) fw_boot_order = ZTAILQ_HEAD_INITIALIZER(fw_boot_order);
ZTAILQ_HEAD(, FWLCHSEntry) fw_lchs = ZTAILQ_HEAD_INITIALIZER(fw_lchs);

BootSetHandler *boot_set_handler;
void *boot_set_opaque;
int bootcount;

// Removes the first entry of DEV whose suffix is SUFFIX (any, when null).
template <typename Head> void remove_first_match(Head *head, DeviceState *dev, const char *suffix)
{
    if (!dev) {
        return;
    }
    typename std::remove_reference_t<decltype(*head->tqh_first)> *i;
    ZTAILQ_FOREACH(i, head, link)
    {
        if (i->dev == dev && (!suffix || !g_strcmp0(i->suffix, suffix))) {
            ZTAILQ_REMOVE(head, i, link);
            g_free(i->suffix);
            delete i;
            return;
        }
    }
}

// The device's firmware path followed by the entry's own part.
template <typename Entry> char *entry_path(const Entry *e, bool ignore_suffixes)
{
    return get_boot_device_path(e->dev, ignore_suffixes, e->suffix);
}

// One line per entry, joined by "\n".
template <typename Head, typename Line> GString *entry_lines(Head *head, Line line)
{
    GString *text = g_string_new("");
    typename std::remove_reference_t<decltype(*head->tqh_first)> *i;
    ZTAILQ_FOREACH(i, head, link)
    {
        if (text->len) {
            g_string_append_c(text, '\n');
        }
        line(text, i);
    }
    return text;
}

// TEXT ended by a zero byte; SIZE counts it.
char *join_lines(GString *text, size_t *size)
{
    if (!text->len) {
        *size = 0;
        g_string_free(text, true);
        return nullptr;
    }
    *size = text->len + 1;
    return g_string_free(text, false);
}

} // namespace

// ---- Drive-letter orders -------------------------------------------------------------

void validate_bootdevices(const char *devices, Error **errp)
{
    uint16_t seen = 0;
    for (const char *p = devices; *p; p++) {
        // Sixteen drives at most: "a" to "p".
        if (*p < 'a' || *p > 'p') {
            error_setg(errp, "Invalid boot device '%c'", *p);
            return;
        }
        uint16_t bit = 1u << (*p - 'a');
        if (seen & bit) {
            error_setg(errp, "Boot device '%c' was given twice", *p);
            return;
        }
        seen |= bit;
    }
}

void zuvo_register_boot_set(BootSetHandler *func, void *opaque)
{
    boot_set_handler = func;
    boot_set_opaque = opaque;
}

void zuvo_boot_set(const char *boot_order, Error **errp)
{
    ERRP_GUARD();
    if (!boot_set_handler) {
        error_setg(errp, "no function defined to set boot device list for this architecture");
        return;
    }
    validate_bootdevices(boot_order, errp);
    if (*errp) {
        return;
    }
    boot_set_handler(boot_set_opaque, boot_order, errp);
}

void restore_boot_order(void *opaque)
{
    char *normal_boot_order = static_cast<char *>(opaque);
    // The first reset starts the machine; the second is the guest's first
    // reboot, which goes back to the normal order.
    if (bootcount++ != 1) {
        return;
    }
    if (boot_set_handler) {
        zuvo_boot_set(normal_boot_order, &error_abort);
    }
    g_free(normal_boot_order);
}

// ---- The boot list -------------------------------------------------------------------

void check_boot_index(int32_t bootindex, Error **errp)
{
    if (bootindex < 0) {
        return;
    }
    FWBootEntry *i;
    ZTAILQ_FOREACH(i, &fw_boot_order, link)
    {
        if (i->bootindex == bootindex) {
            error_setg(errp, "The bootindex %d has already been used", bootindex);
            return;
        }
    }
}

void del_boot_device_path(DeviceState *dev, const char *suffix)
{
    remove_first_match(&fw_boot_order, dev, suffix);
}

void add_boot_device_path(int32_t bootindex, DeviceState *dev, const char *suffix)
{
    if (bootindex < 0) {
        del_boot_device_path(dev, suffix);
        return;
    }
    assert(dev || suffix);
    del_boot_device_path(dev, suffix);

    FWBootEntry *node = new FWBootEntry;
    node->bootindex = bootindex;
    node->suffix = g_strdup(suffix);
    node->dev = dev;

    FWBootEntry *i;
    ZTAILQ_FOREACH(i, &fw_boot_order, link)
    {
        if (i->bootindex == bootindex) {
            error_report("Two devices with same boot index %d", bootindex);
            exit(1);
        }
        if (i->bootindex > bootindex) {
            ZTAILQ_INSERT_BEFORE(i, node, link);
            return;
        }
    }
    ZTAILQ_INSERT_TAIL(&fw_boot_order, node, link);
}

DeviceState *get_boot_device(uint32_t position)
{
    uint32_t counter = 0;
    FWBootEntry *i;
    ZTAILQ_FOREACH(i, &fw_boot_order, link)
    {
        if (counter++ == position) {
            return i->dev;
        }
    }
    return nullptr;
}

char *get_boot_device_path(DeviceState *dev, bool ignore_suffixes, const char *suffix)
{
    g_autofree char *devpath = nullptr;
    if (dev) {
        devpath = zdev_get_fw_dev_path(dev);
        assert(devpath);
    }
    g_autofree char *bootpath = nullptr;
    if (!ignore_suffixes) {
        if (dev) {
            char *own = zdev_get_own_fw_dev_path_from_handler(dev->parent_bus, dev);
            if (own) {
                assert(!suffix);
                bootpath = own;
            }
        }
        if (!bootpath) {
            bootpath = g_strdup(suffix);
        }
    }
    return g_strdup_printf("%s%s", devpath ? devpath : "", bootpath ? bootpath : "");
}

char *get_boot_devices_list(size_t *size)
{
    bool ignore_suffixes = false;
    if (current_machine) {
        ignore_suffixes = MACHINE_GET_CLASS(current_machine)->ignore_boot_device_suffixes;
    }
    GString *text = entry_lines(&fw_boot_order, [&](GString *out, FWBootEntry *e) {
        g_autofree char *path = entry_path(e, ignore_suffixes);
        g_string_append(out, path);
    });
    bool strict = current_machine && current_machine->boot_config.has_strict &&
                  current_machine->boot_config.strict;
    if (strict && text->len) {
        g_string_append(text, "\nHALT");
    }
    return join_lines(text, size);
}

// ---- The "bootindex" property --------------------------------------------------------

static void device_get_bootindex(Object *, Visitor *v, const char *name, void *opaque, Error **errp)
{
    BootIndexProperty *prop = static_cast<BootIndexProperty *>(opaque);
    visit_type_int32(v, name, prop->bootindex, errp);
}

bool visit_boot_index(Visitor *v, const char *name, int32_t *bootindex, Error **errp)
{
    int32_t boot_index;
    if (!visit_type_int32(v, name, &boot_index, errp)) {
        return false;
    }
    Error *local_err = nullptr;
    // Also refuses the value the device already holds.
    check_boot_index(boot_index, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    *bootindex = boot_index;
    return true;
}

static void device_set_bootindex(Object *, Visitor *v, const char *name, void *opaque, Error **errp)
{
    BootIndexProperty *prop = static_cast<BootIndexProperty *>(opaque);
    if (visit_boot_index(v, name, prop->bootindex, errp)) {
        add_boot_device_path(*prop->bootindex, prop->dev, prop->suffix);
    }
}

static void property_release_bootindex(Object *, const char *, void *opaque)
{
    BootIndexProperty *prop = static_cast<BootIndexProperty *>(opaque);
    del_boot_device_path(prop->dev, prop->suffix);
    g_free(prop);
}

void device_add_bootindex_property(Object *obj, int32_t *bootindex, const char *name,
                                   const char *suffix, DeviceState *dev)
{
    BootIndexProperty *prop = g_new0(BootIndexProperty, 1);
    prop->bootindex = bootindex;
    prop->suffix = suffix;
    prop->dev = dev;
    object_property_add(obj, name, "int32", nullptr, device_get_bootindex, device_set_bootindex,
                        property_release_bootindex, prop);
    // Not in the boot list until a value of 0 or more is set.
    object_property_set_int(obj, name, -1, &error_abort);
}

// ---- Disk geometries -----------------------------------------------------------------

void add_boot_device_lchs(DeviceState *dev, const char *suffix, uint32_t lcyls, uint32_t lheads,
                          uint32_t lsecs)
{
    if (!lcyls && !lheads && !lsecs) {
        return;
    }
    assert(dev || suffix);
    FWLCHSEntry *node = new FWLCHSEntry;
    node->dev = dev;
    node->suffix = g_strdup(suffix);
    node->lcyls = lcyls;
    node->lheads = lheads;
    node->lsecs = lsecs;
    ZTAILQ_INSERT_TAIL(&fw_lchs, node, link);
}

void del_boot_device_lchs(DeviceState *dev, const char *suffix)
{
    remove_first_match(&fw_lchs, dev, suffix);
}

char *get_boot_devices_lchs_list(size_t *size)
{
    GString *text = entry_lines(&fw_lchs, [](GString *out, FWLCHSEntry *e) {
        g_autofree char *path = entry_path(e, false);
        g_string_append_printf(out, "%s %u %u %u", path, e->lcyls, e->lheads, e->lsecs);
    });
    return join_lines(text, size);
}
