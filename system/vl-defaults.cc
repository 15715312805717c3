// Default devices: which survive the command line, "-nodefaults" and the
// machine class; the display front end; the choice of graphics card.
#include "util/osdep.h"
#include "system/vl-internal.h"
#include "system/system.h"
#include "hw/core/boards.h"
#include "util/config-file.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zobject/zdict.h"
#include "zom/object.h"
#include "net/net-config.h"
#include "ui/console.h"
#include "util/error.h"
#include <initializer_list>

// Settles which devices a machine gets without being asked for, by way of global flags such as
// default_serial and default_vga. zuvo_disable_default_devices clears the flags that the user's
// own devices, a run without defaults or the machine class rule out, and
// zuvo_create_default_devices turns those still set into character devices, a monitor, network
// options and a graphics card. zuvo_setup_display belongs between the two, since the virtual
// console offered to serial, parallel and monitor is looked up through dpy. A graphics card is
// stored in vga_interface_type as its row in a table, so the constants here must agree with that
// table.
enum {
    VGA_NONE = 0,
    VGA_DEVICE = 7,
};

namespace
{
// A device of one of these drivers replaces the matching default.
struct DefaultEntry {
    const char *driver;
    int *flag;
};
// Several drivers may share one flag: an "ide-hd" device clears default_cdrom just as "ide-cd"
// does.
const DefaultEntry default_list[] = {
    {"isa-serial", &default_serial},
    {"isa-parallel", &default_parallel},
    {"isa-fdc", &default_floppy},
    {"floppy", &default_floppy},
    {"ide-cd", &default_cdrom},
    {"ide-hd", &default_cdrom},
    {"scsi-cd", &default_cdrom},
    {"scsi-hd", &default_cdrom},
    {"VGA", &default_vga},
    {"isa-vga", &default_vga},
    {"cirrus-vga", &default_vga},
    {"isa-cirrus-vga", &default_vga},
    {"vmware-svga", &default_vga},
    {"qxl-vga", &default_vga},
    {"virtio-vga", &default_vga},
    {"ati-vga", &default_vga},
    {"vhost-user-vga", &default_vga},
    {"virtio-vga-gl", &default_vga},
    {"virtio-vga-rutabaga", &default_vga},
};

struct VGAInterfaceInfo {
    const char *opt_name;
    const char *name;
    // One registered class of the two is enough to offer the card; an empty first slot means that
    // no class is needed.
    const char *class_names[2];
};
// The row number is the value kept in vga_interface_type, so rows must not move. Row 7 has no name
// because VGA_DEVICE occupies that number; searches by name have to skip it.
const VGAInterfaceInfo vga_interfaces[] = {
    {"none", "no graphic card", {}},
    {"std", "standard VGA", {"VGA", "isa-vga"}},
    {"cirrus", "Cirrus VGA", {"cirrus-vga", "isa-cirrus-vga"}},
    {"vmware", "VMWare SVGA", {"vmvga", "vmware-svga"}},
    {"qxl", "QXL VGA", {"qxl-vga"}},
    {"tcx", "TCX framebuffer", {"sun-tcx"}},
    {"cg3", "CG3 framebuffer", {"cgthree"}},
    {nullptr, nullptr, {}},
    {"virtio", "Virtio VGA", {"virtio-vga"}},
};

void default_driver_check_name(const char *driver)
{
    // An option set may lack a driver, and strcmp must not see a null pointer.
    if (!driver) {
        return;
    }
    for (const DefaultEntry &e : default_list) {
        if (!strcmp(e.driver, driver)) {
            *e.flag = 0;
        }
    }
}

int default_driver_check(void *, ZuvoOpts *opts, Error **)
{
    default_driver_check_name(zuvo_opt_get(opts, "driver"));
    return 0;
}

// Expects a valid row number. The nameless row has no class and so counts as available, which is
// why searches test opt_name first.
bool vga_interface_available(int t)
{
    const VGAInterfaceInfo &ti = vga_interfaces[t];
    return !ti.class_names[0] || module_object_class_by_name(ti.class_names[0]) ||
           (ti.class_names[1] && module_object_class_by_name(ti.class_names[1]));
}
} // namespace

void zuvo_disable_default_devices(MachineClass *mc)
{
    DeviceOption *opt;
    // User devices are kept in two places, as dictionaries in device_opts and as option sets in
    // the "device" group; both have to be scanned.
    ZSIMPLEQ_FOREACH(opt, &device_opts, next)
    {
        default_driver_check_name(zdict_get_try_str(opt->opts, "driver"));
    }
    zuvo_opts_foreach(zuvo_find_opts("device"), default_driver_check, nullptr, nullptr);
    // Merely setting a global property counts too: one for "isa-fdc" clears default_floppy.
    zuvo_opts_foreach(zuvo_find_opts("global"), default_driver_check, nullptr, nullptr);

    // Has to precede the has_defaults branch: here a cleared default_vga still means that the user
    // named a graphics driver, whereas below it is cleared regardless.
    if (!vga_model && !default_vga) {
        vga_interface_type = VGA_DEVICE;
        vga_interface_created = true;
    }
    if (!has_defaults) {
        default_serial = default_parallel = default_floppy = default_cdrom = 0;
        default_audio = default_monitor = default_net = default_vga = 0;
        auto_create_sdcard = false;
        return;
    }
    if (mc->no_serial) {
        default_serial = 0;
    }
    if (mc->no_parallel) {
        default_parallel = 0;
    }
    if (mc->no_floppy) {
        default_floppy = 0;
    }
    if (mc->no_cdrom) {
        default_cdrom = 0;
    }
    if (!mc->auto_create_sdcard) {
        auto_create_sdcard = false;
    }
    // Testing default_net first keeps the warning away when no default network was wanted anyway.
    if (default_net && mc->default_nic && !module_object_class_by_name(mc->default_nic)) {
        warn_report("Default NIC '%s' is not available in this binary", mc->default_nic);
        default_net = 0;
    }
}

void zuvo_setup_display(void)
{
    // The search can succeed and still leave the type at its default, so the type is tested again
    // before settling for no display.
    if (dpy.type == DISPLAY_TYPE_DEFAULT &&
        (!zuvo_display_find_default(&dpy) || dpy.type == DISPLAY_TYPE_DEFAULT)) {
        dpy.type = DISPLAY_TYPE_NONE;
    }
    display_backend_active = dpy.type != DISPLAY_TYPE_NONE;
    zuvo_display_early_init(&dpy);
}

const char *get_default_vga_model(const MachineClass *mc)
{
    if (mc->default_display) {
        for (size_t t = 0; t < G_N_ELEMENTS(vga_interfaces); t++) {
            const char *name = vga_interfaces[t].opt_name;
            if (name && !strcmp(name, mc->default_display) && vga_interface_available(t)) {
                return name;
            }
        }
        // The model may be looked up more than once in a run, for instance by the "help" listing,
        // but the warning is printed once.
        static bool warned;
        if (!warned) {
            warned = true;
            warn_report("Default display '%s' is not available in this binary",
                        mc->default_display);
        }
        return nullptr;
    }
    // Without a machine preference the order is cirrus, std, vmware.
    for (int t : {2, 1, 3}) {
        if (vga_interface_available(t)) {
            return vga_interfaces[t].opt_name;
        }
    }
    return nullptr;
}

void select_vgahw(const MachineClass *mc, const char *p)
{
    if (!strcmp(p, "help")) {
        const char *def = get_default_vga_model(mc);
        for (size_t t = 0; t < G_N_ELEMENTS(vga_interfaces); t++) {
            const VGAInterfaceInfo &ti = vga_interfaces[t];
            if (ti.opt_name && vga_interface_available(t)) {
                printf("%-20s %s%s\n", ti.opt_name, ti.name,
                       def && !strcmp(ti.opt_name, def) ? " (default)" : "");
            }
        }
        exit(0);
    }
    // A second selection would silently replace the first.
    g_assert(vga_interface_type == VGA_NONE);
    for (size_t t = 0; t < G_N_ELEMENTS(vga_interfaces); t++) {
        const VGAInterfaceInfo &ti = vga_interfaces[t];
        if (!ti.opt_name || !g_str_has_prefix(p, ti.opt_name)) {
            continue;
        }
        if (!vga_interface_available(t)) {
            error_report("%s not available", ti.name);
            exit(1);
        }
        vga_interface_type = int(t);
        // With "cirrus,retrace=dumb" the name takes 6 characters, ",retrace=" takes 9 and "dumb"
        // 4, which leaves an empty rest and ends the loop.
        const char *opts = p + strlen(ti.opt_name);
        while (*opts) {
            const char *nextopt;
            if (g_str_has_prefix(opts, ",retrace=")) {
                opts += strlen(",retrace=");
                if (g_str_has_prefix(opts, "dumb")) {
                    vga_retrace_method = VGA_RETRACE_DUMB;
                    nextopt = opts + 4;
                } else if (g_str_has_prefix(opts, "precise")) {
                    vga_retrace_method = VGA_RETRACE_PRECISE;
                    nextopt = opts + 7;
                } else {
                    break;
                }
                opts = nextopt;
                continue;
            }
            break;
        }
        // Text left over means a bad suffix: "stdx" matches the prefix "std" and is rejected here
        // because of the "x".
        if (*opts) {
            error_report("unknown vga type: %s", p);
            exit(1);
        }
        return;
    }
    error_report("unknown vga type: %s", p);
    exit(1);
}

void zuvo_create_default_devices(MachineClass *mc)
{
    // The chosen front end's virtual consoles: also with "-display none",
    // where nobody shows them.
    const char *vc = zuvo_display_get_vc(&dpy);
    if (nographic) {
        if (default_parallel) {
            queue_device_config(DEV_PARALLEL, "null");
        }
        // Serial port and monitor both want standard input and output, so a single "mon:" back end
        // serves the two; opening "stdio" for each is left to the cases where one is missing.
        if (default_serial && default_monitor) {
            queue_device_config(DEV_SERIAL, "mon:stdio");
        } else {
            if (default_serial) {
                queue_device_config(DEV_SERIAL, "stdio");
            }
            if (default_monitor) {
                monitor_parse("stdio", "readline", false);
            }
        }
    } else {
        if (default_serial) {
            queue_device_config(DEV_SERIAL, vc ? vc : "null");
        }
        if (default_parallel) {
            queue_device_config(DEV_PARALLEL, vc ? vc : "null");
        }
        // Unlike the ports, which fall back to "null", a monitor without a virtual console is not
        // created.
        if (default_monitor && vc) {
            monitor_parse(vc, "readline", false);
        }
    }
    // The default adapter runs on user-mode networking: without that back
    // end the machine has no default network.
    if (default_net && net_client_kind_built(NET_CLIENT_DRIVER_USER)) {
        ZuvoOptsList *net = zuvo_find_opts("net");
        zuvo_opts_parse(net, "nic", true, &error_abort);
        zuvo_opts_parse(net, "user", true, &error_abort);
    }
    const char *model = vga_model;
    if (default_vga) {
        model = get_default_vga_model(mc);
    }
    if (model) {
        select_vgahw(mc, model);
    }
}
