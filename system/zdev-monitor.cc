// Devices from the command line and the monitors: the device-model list and
// the gate that holds management commands back until the machine is ready.
#include "util/osdep.h"
#include "system/vl-internal.h"
#include "hw/core/zdev.h"
#include "zapi/zmp-dispatch.h"
#include "util/error.h"
#include "util/bitops.h"
#include "util/bitmap.h"
#include "util/error-report.h"
#include "util/option.h"
#include "util/config-file.h"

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

void zdev_print_devinfos(bool show_no_user)
{
    GSList *list = object_class_get_list(TYPE_DEVICE, false);
    list = g_slist_sort(list, devinfo_cmp);
    for (int i = 0; i <= DEVICE_CATEGORY_MAX; i++) {
        bool cat_printed = false;
        for (GSList *el = list; el; el = el->next) {
            DeviceClass *dc = static_cast<DeviceClass *>(el->data);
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
    g_slist_free(list);
}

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
    // The property listing of one model comes with the object-model
    // property query; refuse rather than print an empty list.
    error_report("Listing the options of device '%s' is not supported in this build", driver);
    exit(1);
}

static int device_help_func(void *, ZuvoOpts *opts, Error **)
{
    return zdev_device_help(opts);
}

void zuvo_device_help_options(void)
{
    if (zuvo_opts_foreach(zuvo_find_opts("device"), device_help_func, nullptr, nullptr)) {
        exit(0);
    }
}
