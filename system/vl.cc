// The command line: the option table, its lookup, the pre-scan and the main
// scan with the effect of every option, the help text and the version
// banner, and the start of the initialisation sequence.  Most options only
// record something; the machine is built later in the sequence.
#include "util/osdep.h"
#include "replay/replay.h"
#include "system/vl-options.h"
#include "system/vl-internal.h"
#include "system/system.h"
#include "system/runstate.h"
#include "system/cpu-timers.h"
#include "system/bzl.h"
#include "net/net-config.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/keyval.h"
#include "migration/incoming-option.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "util/uuid.h"
#include "util/zsp.h"
#include "util/host-facts.h"
#include "trace/control.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-compat.h"
#include "zapi/compat-policy.h"
#include "zapi/zapi-visit-ui.h"
#include "ui/console.h"
#include "zapi/zapi-visit-zom.h"
#include "zobject/json-parser.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"
#include "block/zdict.h"
#include "block/block-drivers.h"
#include "block/drive-add.h"
#include "hw/core/boards.h"
#include "util/osdep-host.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev.h"
#include "hw/acpi/acpi.h"
#include "hw/smbios/smbios.h"
#include "audio/audio.h"
#include "hw/audio/model.h"
#include "zapi/zapi-visit-audio.h"
#include "zapi/zapi-visit-block-core.h"

#include <errno.h>
#include <iterator>
#include "plugins/plugin.h"

#include <algorithm>
#include <string>
#include <vector>

const ZUVOOption zuvo_options[] = {
#define DEF(name, ident, flags, arch, heading, help)                                               \
    {name, flags, ZUVO_OPTION_##ident, arch, heading, help},
#define DEF_ALIAS DEF
#include "system/vl-options.inc"
#undef DEF
#undef DEF_ALIAS
    {nullptr, 0, 0, 0, nullptr, nullptr},
};
const size_t zuvo_options_count = std::size(zuvo_options) - 1;
static_assert(std::size(zuvo_options) - 1 == 107);
static_assert(ZUVO_OPTION__MAX == 106);

// ---- Lookup, help and version ---------------------------------------------

const ZUVOOption *lookup_opt(int argc, char **argv, const char **poptarg, int *poptind)
{
    int optind = *poptind;
    char *r = argv[optind];

    loc_set_cmdline(argv, optind, 1);
    optind++;
    // Two dashes work like one.
    if (r[1] == '-') {
        r++;
    }
    const ZUVOOption *popt = zuvo_options;
    for (;;) {
        if (!popt->name) {
            error_report("invalid option");
            exit(1);
        }
        if (!strcmp(popt->name, r + 1)) {
            break;
        }
        popt++;
    }
    const char *optarg = nullptr;
    if (popt->flags & HAS_ARG) {
        if (optind >= argc) {
            error_report("requires an argument");
            exit(1);
        }
        optarg = argv[optind++];
        loc_set_cmdline(argv, optind - 2, 2);
    }
    *poptarg = optarg;
    *poptind = optind;
    return popt;
}

static const char version_banner[] =
    "ZUVO emulator version 11.1.90\n"
    "Copyright (c) 2003-2026 the zuvo developers and the authors of its parts\n";

void version(void)
{
    printf("%s", version_banner);
    exit(0);
}

static const char help_tail[] = "\nDuring emulation, the following keys are useful:\n"
                                "ctrl-alt-f      toggle full screen\n"
                                "ctrl-alt-n      switch to virtual console 'n'\n"
                                "ctrl-alt-g      toggle mouse and keyboard grab\n"
                                "\n"
                                "When using -nographic, press 'ctrl-a h' to get some help.\n";

void help(int exitcode)
{
    printf("%s", version_banner);
    printf("usage: %s [options] [disk_image]\n\n"
           "'disk_image' is a raw hard disk image for IDE hard disk 0\n\n",
           g_get_prgname());
    for (const ZUVOOption *popt = zuvo_options; popt->name; popt++) {
        if (popt->heading) {
            printf(popt == zuvo_options ? "%s\n" : "\n%s\n", popt->heading);
        }
        if (popt->help && zuvo_arch_available(popt->arch_mask)) {
            printf("%s", popt->help);
        }
    }
    printf("%s", help_tail);
    exit(exitcode);
}

// ---- Effects of the options -----------------------------------------------

BlockdevOptionsQueue bdo_queue = ZSIMPLEQ_HEAD_INITIALIZER(bdo_queue);

static ZuvoOpts *parse_into_group(const char *group, const char *optarg, bool permit_abbrev)
{
    ZuvoOpts *opts = zuvo_opts_parse_noisily(zuvo_find_opts(group), optarg, permit_abbrev);
    if (!opts) {
        exit(1);
    }
    return opts;
}

static void machine_set_string(const char *key, const char *value)
{
    zdict_put_str(machine_opts_dict, key, value);
}

static bool is_help_or_query(const char *s)
{
    return s && (!strcmp(s, "help") || !strcmp(s, "?"));
}

static void print_accelerators(void)
{
    printf("Accelerators supported in ZUVO binary:\n");
    GSList *list = object_class_get_list("accel", false);
    for (GSList *el = list; el; el = el->next) {
        const char *name = object_class_get_name(static_cast<ObjectClass *>(el->data));
        const char *suffix = g_str_has_suffix(name, "-accel") ? name + strlen(name) - 6 : nullptr;
        if (!suffix || !strcmp(name, "ztest-accel")) {
            continue;
        }
        char *base = g_strndup(name, suffix - name);
        printf("%s%s\n", base,
               object_class_is_secure(static_cast<ObjectClass *>(el->data)) ? " (secure)" : "");
        g_free(base);
    }
    g_slist_free(list);
}

// Families first (by family, names descending within one), then the rest
// by ascending name.
static gint machine_list_order(gconstpointer a, gconstpointer b)
{
    const MachineClass *mc1 = static_cast<const MachineClass *>(a);
    const MachineClass *mc2 = static_cast<const MachineClass *>(b);
    if (mc1->family || mc2->family) {
        if (!mc1->family) {
            return 1;
        }
        if (!mc2->family) {
            return -1;
        }
        int res = strcmp(mc1->family, mc2->family);
        if (res) {
            return res;
        }
        return -strcmp(mc1->name, mc2->name);
    }
    return strcmp(mc1->name, mc2->name);
}

static void print_machines(void)
{
    printf("Supported machines are:\n");
    GSList *machines = object_class_get_list(TYPE_MACHINE, false);
    machines = g_slist_sort(machines, machine_list_order);
    for (GSList *el = machines; el; el = el->next) {
        MachineClass *mc = static_cast<MachineClass *>(el->data);
        if (mc->alias) {
            printf("%-20s %s (alias of %s)\n", mc->alias, mc->desc, mc->name);
        }
        printf("%-20s %s%s%s%s\n", mc->name, mc->desc, mc->is_default ? " (default)" : "",
               mc->deprecation_reason ? " (deprecated)" : "",
               object_class_is_secure(OBJECT_CLASS(mc)) ? " (secure)" : "");
    }
    g_slist_free(machines);
}

// The class named NAME (or aliased so), or with a null NAME the default one.
static MachineClass *find_machine(const char *name)
{
    GSList *machines = object_class_get_list(TYPE_MACHINE, false);
    MachineClass *found = nullptr;
    for (GSList *el = machines; el; el = el->next) {
        MachineClass *mc = static_cast<MachineClass *>(el->data);
        if (name ? (!strcmp(mc->name, name) || (mc->alias && !strcmp(mc->alias, name)))
                 : mc->is_default) {
            g_assert(!found || name);
            found = found ? found : mc;
        }
    }
    g_slist_free(machines);
    return found;
}

MachineClass *select_machine(ZDict *opts, Error **errp)
{
    const char *type = zdict_get_try_str(opts, "type");
    MachineClass *mc = find_machine(type);
    if (!mc) {
        if (type) {
            error_setg(errp, "unsupported machine type: \"%s\"", type);
        } else {
            error_setg(errp, "No machine specified, and there is no default");
        }
        error_append_hint(errp, "Use -machine help to list supported machines\n");
    }
    zdict_del(opts, "type");
    return mc;
}

static void parse_machine_option(const char *optarg)
{
    bool help = false;
    ZDict *opts = keyval_parse(optarg, "type", &help, &error_fatal);
    if (help) {
        zobject_unref(opts);
        print_machines();
        exit(0);
    }
    keyval_merge(machine_opts_dict, opts, &error_fatal);
    zobject_unref(opts);
}

// "-audio [driver=]DRIVER[,model=MODEL][,prop=value...]": a back end with
// the id "audiodev0" unless one is given; with a model it is configured and
// the model selected on it, without one it becomes the default back end.
static void parse_audio(const char *optarg)
{
    bool help = false;
    ZDict *dict = keyval_parse(optarg, "driver", &help, &error_fatal);
    const char *driver = zdict_get_try_str(dict, "driver");
    if (help || (driver && is_help_or_query(driver))) {
        audio_help();
        exit(0);
    }
    if (!zdict_haskey(dict, "id")) {
        zdict_put_str(dict, "id", "audiodev0");
    }
    g_autofree char *model = g_strdup(zdict_get_try_str(dict, "model"));
    if (model) {
        zdict_del(dict, "model");
        if (is_help_or_query(model)) {
            audio_print_available_models();
            exit(0);
        }
    }
    Visitor *v = zobject_input_visitor_new_keyval(ZOBJECT(dict));
    zobject_unref(dict);
    Audiodev *dev = nullptr;
    visit_type_Audiodev(v, nullptr, &dev, &error_fatal);
    visit_free(v);
    if (model) {
        audio_add_audiodev(dev);
        audio_set_model(model, dev->id);
    } else {
        audio_add_default_audiodev(dev, &error_fatal);
    }
}

static void parse_display(const char *optarg)
{
    if (is_help_or_query(optarg)) {
        zuvo_display_help();
        exit(0);
    }
    Visitor *v = zobject_input_visitor_new_str(optarg, "type", &error_fatal);
    DisplayOptions *opts = nullptr;
    visit_type_DisplayOptions(v, nullptr, &opts, &error_fatal);
    DisplayOptions *old = g_new(DisplayOptions, 1);
    *old = dpy;
    zapi_free_DisplayOptions(old);
    dpy = *opts;
    g_free(opts); // its members now belong to dpy
    visit_free(v);
}

static void parse_compat(const char *optarg)
{
    Visitor *v = zobject_input_visitor_new_str(optarg, nullptr, &error_fatal);
    CompatPolicy *policy = nullptr;
    visit_type_CompatPolicy(v, nullptr, &policy, &error_fatal);
    compat_policy = *policy;
    g_free(policy);
    visit_free(v);
}

void queue_device_config(DeviceConfigKind kind, const char *value)
{
    DeviceConfig *conf = g_new0(DeviceConfig, 1);
    conf->type = kind;
    conf->cmdline = value;
    loc_save(&conf->loc);
    ZTAILQ_INSERT_TAIL(&device_configs, conf, next);
}

#define HD_OPTS "media=disk"

static void add_cmdline_drive(BlockInterfaceType type, int index, const char *file,
                              const char *optstr)
{
    if (!drive_add(type, index, file, optstr)) {
        exit(1);
    }
}

static void parse_overcommit(const char *optarg)
{
    ZuvoOpts *opts = parse_into_group("overcommit", optarg, false);
    enable_cpu_pm = zuvo_opt_get_bool(opts, "cpu-pm", enable_cpu_pm);
    const char *mem_lock = zuvo_opt_get(opts, "mem-lock");
    if (!mem_lock) {
        return;
    }
    if (!strcmp(mem_lock, "on")) {
        mlock_state = MLOCK_ON;
    } else if (!strcmp(mem_lock, "off")) {
        mlock_state = MLOCK_OFF;
    } else if (!strcmp(mem_lock, "on-fault")) {
        mlock_state = MLOCK_ON_FAULT;
    } else {
        error_report("parameter 'mem-lock' expects one of 'on', 'off', 'on-fault'");
        exit(1);
    }
}

static void parse_option_rom(const char *optarg)
{
    if (nb_option_roms >= MAX_OPTION_ROMS) {
        error_report("too many option ROMs");
        exit(1);
    }
    ZuvoOpts *opts = parse_into_group("option-rom", optarg, true);
    option_rom[nb_option_roms].name = zuvo_opt_get(opts, "romfile");
    option_rom[nb_option_roms].bootindex = int(zuvo_opt_get_number(opts, "bootindex", -1));
    if (!option_rom[nb_option_roms].name) {
        error_report("Option ROM file is not specified");
        exit(1);
    }
    nb_option_roms++;
}

static void parse_ombrix_debug_mode(const char *optarg)
{
    if (!strcmp(optarg, "simple")) {
        zuvo_global_option("vmvga.debug=on");
        zuvo_global_option("vmvga.debug-detail=off");
    } else if (!strcmp(optarg, "on")) {
        zuvo_global_option("vmvga.debug=on");
        zuvo_global_option("vmvga.debug-detail=on");
    } else {
        error_report("Invalid value for -ombrixdebugmode: %s (expected simple or on)", optarg);
        exit(1);
    }
}

static void parse_echr(const char *optarg)
{
    char *r;
    long c = strtol(optarg, &r, 0);
    if (r == optarg) {
        printf("Bad argument to echr\n");
        return;
    }
    term_escape_char = int(c);
}

static void parse_incoming(const char *optarg)
{
    if (!incoming) {
        runstate_set(RUN_STATE_INMIGRATE);
    }
    incoming = incoming_option_parse(optarg);
}

static void parse_dump_vmstate(const char *optarg)
{
    if (vmstate_dump_file) {
        error_report("only one '-dump-vmstate' option may be given");
        exit(1);
    }
    vmstate_dump_file = fopen(optarg, "w");
    if (!vmstate_dump_file) {
        error_report("open %s: %s", optarg, strerror(errno));
        exit(1);
    }
}

static void parse_object_option(const char *optarg)
{
    ZObject *obj;
    Visitor *v;
    if (optarg[0] == '{') {
        obj = zobject_from_json(optarg, &error_fatal);
        v = zobject_input_visitor_new(obj);
    } else {
        ZuvoOpts *opts = parse_into_group("object", optarg, true);
        const char *type = zuvo_opt_get(opts, "zom-type");
        if (!type) {
            error_report("Parameter '%s' is missing", "zom-type");
            exit(1);
        }
        if (user_creatable_print_help(type, opts)) {
            exit(0);
        }
        obj = ZOBJECT(zuvo_opts_to_zdict(opts, nullptr));
        zuvo_opts_del(opts);
        v = zobject_input_visitor_new_keyval(obj);
    }
    object_option_add_visitor(v);
    visit_free(v);
    zobject_unref(obj);
}

static void parse_msg(const char *optarg)
{
    ZuvoOpts *opts = parse_into_group("msg", optarg, false);
    message_with_timestamp = zuvo_opt_get_bool(opts, "timestamp", false);
    error_with_guestname = zuvo_opt_get_bool(opts, "guest-name", false);
}

static void parse_device(const char *optarg)
{
    if (optarg[0] != '{') {
        parse_into_group("device", optarg, true);
        return;
    }
    ZObject *obj = zobject_from_json(optarg, &error_fatal);
    ZDict *dict = zobject_to(ZDict, obj);
    if (!dict) {
        error_report("Invalid parameter type, expected 'object'");
        exit(1);
    }
    DeviceOption *opt = g_new0(DeviceOption, 1);
    opt->opts = dict;
    loc_save(&opt->loc);
    ZSIMPLEQ_INSERT_TAIL(&device_opts, opt, next);
}

static void apply_option(const ZUVOOption *popt, const char *optarg)
{
    switch (popt->index) {
    case ZUVO_OPTION_h:
        help(0);
    case ZUVO_OPTION_version:
        version();
    case ZUVO_OPTION_machine:
    case ZUVO_OPTION_M:
        parse_machine_option(optarg);
        break;
    case ZUVO_OPTION_cpu:
        cpu_option = optarg;
        break;
    case ZUVO_OPTION_accel: {
        ZuvoOpts *opts = parse_into_group("accel", optarg, true);
        const char *name = zuvo_opt_get(opts, "accel");
        if (!name || is_help_or_query(name)) {
            print_accelerators();
            exit(0);
        }
        break;
    }
    case ZUVO_OPTION_numa:
        parse_into_group("numa", optarg, true);
        break;
    case ZUVO_OPTION_add_fd:
        error_report("File descriptor passing is disabled on this platform");
        exit(1);
    case ZUVO_OPTION_set:
        zuvo_set_option(optarg, &error_fatal);
        break;
    case ZUVO_OPTION_global:
        if (zuvo_global_option(optarg) != 0) {
            exit(1);
        }
        break;
    case ZUVO_OPTION_f:
        ombrix_start_fullscreen = true;
        break;
    case ZUVO_OPTION_ombrixdebugmode:
        parse_ombrix_debug_mode(optarg);
        break;
    case ZUVO_OPTION_boot: {
        bool help_asked = false;
        ZDict *boot = keyval_parse(optarg, "order", &help_asked, &error_fatal);
        if (help_asked) {
            zobject_unref(boot);
            zuvo_opts_print_help(zuvo_find_opts("boot-opts"), true);
            exit(0);
        }
        machine_merge_property("boot", boot, &error_fatal);
        zobject_unref(boot);
        break;
    }
    case ZUVO_OPTION_m:
        parse_into_group("memory", optarg, true);
        break;
    case ZUVO_OPTION_mem_path:
        mem_path = optarg;
        break;
    case ZUVO_OPTION_mem_prealloc:
        mem_prealloc = 1;
        break;
    case ZUVO_OPTION_k:
        keyboard_layout = optarg;
        break;
    case ZUVO_OPTION_audio:
        default_audio = 0;
        parse_audio(optarg);
        break;
    case ZUVO_OPTION_audiodev:
        default_audio = 0;
        audio_parse_option(optarg);
        break;
    case ZUVO_OPTION_device:
        parse_device(optarg);
        break;
    case ZUVO_OPTION_name:
        parse_name(parse_into_group("name", optarg, true));
        break;
    case ZUVO_OPTION_uuid:
        if (zuvo_uuid_parse(optarg, &zuvo_uuid) < 0) {
            error_report("failed to parse UUID string: wrong format");
            exit(1);
        }
        zuvo_uuid_set = true;
        break;
    case ZUVO_OPTION_fda:
    case ZUVO_OPTION_fdb:
        add_cmdline_drive(IF_FLOPPY, popt->index - ZUVO_OPTION_fda, optarg, "");
        break;
    case ZUVO_OPTION_hda:
    case ZUVO_OPTION_hdb:
    case ZUVO_OPTION_hdc:
    case ZUVO_OPTION_hdd:
        add_cmdline_drive(IF_DEFAULT, popt->index - ZUVO_OPTION_hda, optarg, HD_OPTS);
        break;
    case ZUVO_OPTION_cdrom:
        add_cmdline_drive(IF_DEFAULT, 2, optarg, "media=cdrom");
        break;
    case ZUVO_OPTION_mtdblock:
        add_cmdline_drive(IF_MTD, -1, optarg, "");
        break;
    case ZUVO_OPTION_sd:
        add_cmdline_drive(IF_SD, -1, optarg, "");
        break;
    case ZUVO_OPTION_pflash:
        add_cmdline_drive(IF_PFLASH, -1, optarg, "");
        break;
    case ZUVO_OPTION_blockdev: {
        if (is_help_or_query(optarg)) {
            bdrv_show_help();
            exit(0);
        }
        Visitor *v = zobject_input_visitor_new_str(optarg, "driver", &error_fatal);
        BlockdevOptionsQueueEntry *bdo = new BlockdevOptionsQueueEntry;
        visit_type_BlockdevOptions(v, nullptr, &bdo->bdo, &error_fatal);
        visit_free(v);
        loc_save(&bdo->loc);
        ZSIMPLEQ_INSERT_TAIL(&bdo_queue, bdo, entry);
        break;
    }
    case ZUVO_OPTION_drive:
        parse_into_group("drive", optarg, false);
        break;
    case ZUVO_OPTION_snapshot:
        // Writes that never reach the drives cannot be replayed.
        replay_add_blocker("-snapshot");
        snapshot = 1;
        break;
    case ZUVO_OPTION_fsdev:
        error_report("fsdev support is disabled");
        exit(1);
    case ZUVO_OPTION_virtfs:
        error_report("virtfs support is disabled");
        exit(1);
    case ZUVO_OPTION_usb:
        machine_set_string("usb", "on");
        break;
    case ZUVO_OPTION_usbdevice:
        machine_set_string("usb", "on");
        queue_device_config(DEV_USB, optarg);
        break;
    case ZUVO_OPTION_display:
        parse_display(optarg);
        break;
    case ZUVO_OPTION_nographic:
        machine_set_string("graphics", "off");
        nographic = true;
        dpy.type = DISPLAY_TYPE_NONE;
        break;
    case ZUVO_OPTION_vga:
        default_vga = 0;
        vga_model = optarg;
        break;
    case ZUVO_OPTION_full_screen:
        dpy.has_full_screen = true;
        dpy.full_screen = true;
        break;
    case ZUVO_OPTION_win2k_hack:
        object_register_sugar_prop("ide-device", "win2k-install-hack", "true", false);
        break;
    case ZUVO_OPTION_no_fd_bootchk:
        machine_set_string("fd-bootchk", "off");
        break;
    case ZUVO_OPTION_acpitable:
        acpi_table_add(parse_into_group("acpi", optarg, true), &error_fatal);
        break;
    case ZUVO_OPTION_smbios:
        smbios_entry_add(parse_into_group("smbios", optarg, false), &error_fatal);
        break;
    case ZUVO_OPTION_plugin:
        zuvo_plugin_opt_parse(optarg, &plugin_list);
        break;
    case ZUVO_OPTION_netdev:
        default_net = 0;
        if (netdev_is_modern(optarg)) {
            netdev_parse_modern(optarg);
        } else {
            net_client_parse(zuvo_find_opts("netdev"), optarg);
        }
        break;
    case ZUVO_OPTION_nic:
        default_net = 0;
        net_client_parse(zuvo_find_opts("nic"), optarg);
        break;
    case ZUVO_OPTION_net:
        default_net = 0;
        net_client_parse(zuvo_find_opts("net"), optarg);
        break;
    case ZUVO_OPTION_chardev:
        parse_into_group("chardev", optarg, true);
        break;
    case ZUVO_OPTION_bios:
        machine_set_string("firmware", optarg);
        break;
    case ZUVO_OPTION_kernel:
    case ZUVO_OPTION_shim:
    case ZUVO_OPTION_append:
    case ZUVO_OPTION_initrd:
    case ZUVO_OPTION_dtb:
        machine_set_string(popt->name, optarg);
        break;
    case ZUVO_OPTION_compat:
        parse_compat(optarg);
        break;
    case ZUVO_OPTION_fw_cfg:
        parse_into_group("fw_cfg", optarg, true);
        break;
    case ZUVO_OPTION_serial:
    case ZUVO_OPTION_parallel:
        if (popt->index == ZUVO_OPTION_serial) {
            default_serial = 0;
        } else {
            default_parallel = 0;
        }
        queue_device_config(popt->index == ZUVO_OPTION_serial ? DEV_SERIAL : DEV_PARALLEL, optarg);
        if (strstart(optarg, "mon:", nullptr)) {
            default_monitor = 0;
        }
        break;
    case ZUVO_OPTION_monitor:
        default_monitor = 0;
        if (strncmp(optarg, "none", 4)) {
            monitor_parse(optarg, "readline", false);
        }
        break;
    case ZUVO_OPTION_zmp:
    case ZUVO_OPTION_zmp_pretty:
        monitor_parse(optarg, "control", popt->index == ZUVO_OPTION_zmp_pretty);
        default_monitor = 0;
        break;
    case ZUVO_OPTION_mon: {
        static bool warned;
        warn_report_once_cond(&warned, "-mon is deprecated, use -object monitor-hmp or "
                                       "-object monitor-zmp instead");
        parse_into_group("mon", optarg, true);
        default_monitor = 0;
        break;
    }
    case ZUVO_OPTION_debugcon:
        queue_device_config(DEV_DEBUGCON, optarg);
        break;
    case ZUVO_OPTION_pidfile:
        pid_file = optarg;
        break;
    case ZUVO_OPTION_loadvm:
        loadvm = optarg;
        break;
    case ZUVO_OPTION_preconfig:
        preconfig_requested = true;
        break;
    case ZUVO_OPTION_S:
        autostart = 0;
        break;
    case ZUVO_OPTION_overcommit:
        parse_overcommit(optarg);
        break;
    case ZUVO_OPTION_gdb:
        queue_device_config(DEV_GDB, optarg);
        break;
    case ZUVO_OPTION_s:
        // Loopback only: the stub hands out guest memory, registers and
        // the monitor, which no other host may reach unless asked for.
        queue_device_config(DEV_GDB, "tcp:127.0.0.1:" DEFAULT_GDBSTUB_PORT);
        break;
    case ZUVO_OPTION_d:
        log_mask = optarg;
        break;
    case ZUVO_OPTION_D:
        log_file = optarg;
        break;
    case ZUVO_OPTION_dfilter:
        zuvo_set_dfilter_ranges(optarg, &error_fatal);
        break;
    case ZUVO_OPTION_seed:
        zuvo_guest_random_seed_main(optarg, &error_fatal);
        break;
    case ZUVO_OPTION_L:
        if (is_help_or_query(optarg)) {
            list_data_dirs = true;
        } else {
            zuvo_add_data_dir(g_strdup(optarg));
        }
        break;
    case ZUVO_OPTION_enable_kvm:
        machine_set_string("accel", "kvm");
        break;
    case ZUVO_OPTION_no_reboot:
        parse_into_group("action", "reboot=shutdown", false);
        break;
    case ZUVO_OPTION_no_shutdown:
        parse_into_group("action", "shutdown=pause", false);
        break;
    case ZUVO_OPTION_action:
        parse_into_group("action", optarg, false);
        break;
    case ZUVO_OPTION_option_rom:
        parse_option_rom(optarg);
        break;
    case ZUVO_OPTION_rtc:
        parse_into_group("rtc", optarg, false);
        break;
    case ZUVO_OPTION_icount:
        icount_opts = parse_into_group("icount", optarg, true);
        break;
    case ZUVO_OPTION_watchdog_action: {
        ZuvoOpts *opts = zuvo_opts_create(zuvo_find_opts("action"), nullptr, false, &error_abort);
        zuvo_opt_set(opts, "watchdog", optarg, &error_abort);
        break;
    }
    case ZUVO_OPTION_echr:
        parse_echr(optarg);
        break;
    case ZUVO_OPTION_incoming:
        parse_incoming(optarg);
        break;
    case ZUVO_OPTION_only_migratable:
        only_migratable = 1;
        break;
    case ZUVO_OPTION_nodefaults:
        has_defaults = 0;
        break;
    case ZUVO_OPTION_sandbox:
        error_report("-sandbox support is not enabled in this ZUVO binary");
        exit(1);
    case ZUVO_OPTION_readconfig:
        if (zuvo_read_config_file(optarg, zuvo_parse_config_group, &error_fatal) < 0) {
            exit(1);
        }
        break;
    case ZUVO_OPTION_no_user_config:
        break;
    case ZUVO_OPTION_trace:
        trace_opt_parse(optarg);
        break;
    case ZUVO_OPTION_ztest:
        ztest_chrdev = optarg;
        break;
    case ZUVO_OPTION_ztest_log:
        ztest_log = optarg;
        break;
    case ZUVO_OPTION_msg:
        parse_msg(optarg);
        break;
    case ZUVO_OPTION_dump_vmstate:
        parse_dump_vmstate(optarg);
        break;
    case ZUVO_OPTION_enable_sync_profile:
        zsp_enable();
        break;
    case ZUVO_OPTION_object:
        parse_object_option(optarg);
        break;
    default:
        // "iscsi", and the options of other targets that the target check
        // already refused.
        error_report("Option not supported in this build");
        exit(1);
    }
}

// ---- The scans ------------------------------------------------------------

void zuvo_parse_command_line(int argc, char **argv)
{
    bool userconfig = true;
    const char *optarg;
    int optind = 1;

    while (optind < argc) {
        if (argv[optind][0] != '-') {
            optind++;
            continue;
        }
        const ZUVOOption *popt = lookup_opt(argc, argv, &optarg, &optind);
        if (popt->index == ZUVO_OPTION_no_user_config) {
            userconfig = false;
        }
    }

    zobject_unref(machine_opts_dict);
    machine_opts_dict = zdict_new();
    if (userconfig) {
        zuvo_read_default_config_file(&error_fatal);
    }

    optind = 1;
    while (optind < argc) {
        if (argv[optind][0] != '-') {
            loc_set_cmdline(argv, optind, 1);
            add_cmdline_drive(IF_DEFAULT, 0, argv[optind++], HD_OPTS);
            continue;
        }
        const ZUVOOption *popt = lookup_opt(argc, argv, &optarg, &optind);
        if (!zuvo_arch_available(popt->arch_mask)) {
            error_report("Option not supported for this target");
            exit(1);
        }
        apply_option(popt, optarg);
    }
    loc_set_none();
    if (ombrix_start_fullscreen) {
        dpy.has_full_screen = true;
        dpy.full_screen = true;
    }
}
