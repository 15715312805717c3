// Option groups of the start-up code, the default configuration file and
// "-readconfig", "-set", and the small parsers that turn option sets into
// monitors, firmware-configuration blobs, the guest name and user objects.
#include "util/osdep.h"
#include "audio/audio.h"
#include "zapi/zapi-visit-audio.h"
#include "system/vl-internal.h"
#include "chardev/char.h"
#include "monitor/monitor.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/keyval.h"
#include "util/option.h"
#include "zapi/visitor.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zapi-visit-zom.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zom/object_interfaces.h"
#include "zapi/util.h"
#include "block/block-options.h"
#include "block/blockdev.h"
#include "block/zdict.h"
#include "trace/trace-opts.h"
#include "hw/nvram/fw_cfg.h"

#include <errno.h>

#ifndef ZUVO_CONFDIR
#define ZUVO_CONFDIR "etc/zuvo"
#endif

#define OPTS_LIST(var, name_, implied_, merge_, ...)                                               \
    static ZuvoOptsList var = {                                                                    \
        .name = name_,                                                                             \
        .implied_opt_name = implied_,                                                              \
        .merge_lists = merge_,                                                                     \
        .head = ZTAILQ_HEAD_INITIALIZER(var.head),                                                 \
        .desc = {__VA_ARGS__ __VA_OPT__(, ){}},                                                    \
    }

#define S(n)                                                                                       \
    {                                                                                              \
        .name = n, .type = ZUVO_OPT_STRING                                                         \
    }
#define B(n)                                                                                       \
    {                                                                                              \
        .name = n, .type = ZUVO_OPT_BOOL                                                           \
    }
#define N(n)                                                                                       \
    {                                                                                              \
        .name = n, .type = ZUVO_OPT_NUMBER                                                         \
    }
#define Z(n)                                                                                       \
    {                                                                                              \
        .name = n, .type = ZUVO_OPT_SIZE                                                           \
    }

// Groups whose options are checked by the subsystem that consumes the set
// accept any option here.
OPTS_LIST(device_opts_list, "device", "driver", false);
OPTS_LIST(netdev_opts, "netdev", "type", false);
OPTS_LIST(nic_opts, "nic", "type", false);
OPTS_LIST(net_opts, "net", "type", false);
OPTS_LIST(rtc_opts, "rtc", nullptr, true, S("base"), S("clock"), S("driftfix"));
OPTS_LIST(global_opts, "global", nullptr, false, S("driver"), S("property"), S("value"));
OPTS_LIST(mon_opts, "mon", "chardev", false, S("mode"), S("chardev"), B("pretty"));
OPTS_LIST(plugin_opts, "plugin", "file", false);
OPTS_LIST(option_rom_opts, "option-rom", "romfile", false, N("bootindex"), S("romfile"));
OPTS_LIST(accel_opts, "accel", "accel", false);
OPTS_LIST(memory_opts, "memory", "size", true, Z("size"), N("slots"), Z("maxmem"));
OPTS_LIST(smp_opts, "smp-opts", "cpus", true, N("cpus"), N("drawers"), N("books"), N("sockets"),
          N("dies"), N("clusters"), N("modules"), N("cores"), N("threads"), N("maxcpus"));
OPTS_LIST(boot_opts, "boot-opts", "order", true, S("order"), S("once"), B("menu"), S("splash"),
          N("splash-time"), N("reboot-timeout"), B("strict"));
OPTS_LIST(add_fd_opts, "add-fd", nullptr, false,
          {.name = "fd",
           .type = ZUVO_OPT_NUMBER,
           .help = "file descriptor of which a duplicate is added to fd set"},
          {.name = "set", .type = ZUVO_OPT_NUMBER, .help = "ID of the fd set to add fd to"},
          {.name = "opaque",
           .type = ZUVO_OPT_STRING,
           .help = "free-form string used to describe fd"});
OPTS_LIST(object_opts_list, "object", "zom-type", false);
OPTS_LIST(tpmdev_opts, "tpmdev", "type", false);
OPTS_LIST(overcommit_opts, "overcommit", nullptr, false, S("mem-lock"), B("cpu-pm"));
OPTS_LIST(msg_opts, "msg", nullptr, false, B("timestamp"),
          {.name = "guest-name",
           .type = ZUVO_OPT_BOOL,
           .help = "Prepends guest name for error messages but only if -name guest is set "
                   "otherwise option is ignored\n"});
OPTS_LIST(name_opts, "name", "guest", true,
          {.name = "guest",
           .type = ZUVO_OPT_STRING,
           .help = "Sets the name of the guest.\nThis name will be displayed in the SDL window "
                   "caption.\nThe name will also be used for the VNC server"},
          {.name = "process",
           .type = ZUVO_OPT_STRING,
           .help = "Sets the name of the ZUVO process, as shown in top etc"},
          {.name = "debug-threads",
           .type = ZUVO_OPT_BOOL,
           .help = "Enable thread names(deprecated, always enabled where supported)"});
OPTS_LIST(numa_opts, "numa", "type", false);
OPTS_LIST(icount_opts_list, "icount", "shift", true, S("shift"), B("align"), B("sleep"), S("rr"),
          S("rrfile"), S("rrsnapshot"));
OPTS_LIST(fw_cfg_opts, "fw_cfg", "name", false,
          {.name = "name",
           .type = ZUVO_OPT_STRING,
           .help = "Sets the fw_cfg name of the blob to be inserted"},
          {.name = "file",
           .type = ZUVO_OPT_STRING,
           .help = "Sets the name of the file from which the fw_cfg blob will be loaded"},
          {.name = "string",
           .type = ZUVO_OPT_STRING,
           .help = "Sets content of the blob to be inserted from a string"},
          {.name = "gen_id",
           .type = ZUVO_OPT_STRING,
           .help = "Sets id of the object generating the fw_cfg blob to be inserted"});
OPTS_LIST(action_opts, "action", nullptr, true, S("shutdown"), S("reboot"), S("panic"),
          S("watchdog"));

void zuvo_register_option_groups(void)
{
    static bool registered;
    if (registered) {
        return;
    }
    registered = true;
    zuvo_add_opts(&zuvo_drive_opts);
    zuvo_add_drive_opts(&zuvo_legacy_drive_opts);
    zuvo_add_drive_opts(&zuvo_common_drive_opts);
    zuvo_add_drive_opts(&zuvo_drive_opts);
    zuvo_add_drive_opts(&bdrv_runtime_opts);
    ZuvoOptsList *const groups[] = {
        &zuvo_chardev_opts,
        &device_opts_list,
        &netdev_opts,
        &nic_opts,
        &net_opts,
        &rtc_opts,
        &global_opts,
        &mon_opts,
        &zuvo_trace_opts,
        &plugin_opts,
        &option_rom_opts,
        &accel_opts,
        &memory_opts,
        &smp_opts,
        &boot_opts,
        &add_fd_opts,
        &object_opts_list,
        &tpmdev_opts,
        &overcommit_opts,
        &msg_opts,
        &name_opts,
        &numa_opts,
        &icount_opts_list,
        // The semihosting group has no name on this target, so no option
        // or section can reach it: it is left out.
        &fw_cfg_opts,
        &action_opts,
    };
    for (ZuvoOptsList *list : groups) {
        zuvo_add_opts(list);
    }
}

// ---- Configuration files --------------------------------------------------

bool is_zuvoopts_group(const char *group)
{
    static const char *const nested[] = {"object", "audiodev", "machine", "smp-opts", "boot-opts"};
    for (const char *name : nested) {
        if (!strcmp(group, name)) {
            return false;
        }
    }
    return true;
}

void machine_merge_property(const char *propname, ZDict *prop, Error **errp)
{
    ZDict *opts = zdict_new();
    // Merge into an empty dictionary so the merged value is a copy.
    zdict_put_obj(opts, propname, ZOBJECT(zobject_ref(prop)));
    keyval_merge(machine_opts_dict, opts, errp);
    zobject_unref(opts);
}

void zuvo_parse_config_group(const char *group, ZDict *zdict, void *opaque, Error **errp)
{
    if (is_zuvoopts_group(group)) {
        zuvo_config_do_parse(group, zdict, opaque, errp);
        return;
    }
    ZObject *crumpled = zdict_crumple(zdict, errp);
    if (!crumpled) {
        return;
    }
    switch (zobject_type(crumpled)) {
    case ZTYPE_ZDICT:
        break;
    case ZTYPE_ZLIST:
        error_setg(errp, "Lists cannot be at top level of a configuration section");
        zobject_unref(crumpled);
        return;
    default:
        g_assert_not_reached();
    }
    ZDict *dict = zobject_to(ZDict, crumpled);
    if (!strcmp(group, "object")) {
        Visitor *v = zobject_input_visitor_new_keyval(crumpled);
        object_option_add_visitor(v);
        visit_free(v);
    } else if (!strcmp(group, "audiodev")) {
        Visitor *v = zobject_input_visitor_new_keyval(crumpled);
        Audiodev *dev = nullptr;
        if (visit_type_Audiodev(v, nullptr, &dev, errp)) {
            audio_add_audiodev(dev);
        }
        visit_free(v);
    } else if (!strcmp(group, "machine")) {
        keyval_merge(machine_opts_dict, dict, errp);
    } else if (!strcmp(group, "smp-opts")) {
        machine_merge_property("smp", dict, errp);
    } else if (!strcmp(group, "boot-opts")) {
        machine_merge_property("boot", dict, errp);
    } else {
        g_assert_not_reached();
    }
    zobject_unref(crumpled);
}

static char *default_config_file_override;

void zuvo_set_default_config_file(const char *file)
{
    g_free(default_config_file_override);
    default_config_file_override = g_strdup(file);
}

void zuvo_read_default_config_file(Error **errp)
{
    char *file = default_config_file_override ? g_strdup(default_config_file_override)
                                              : get_relocated_path(ZUVO_CONFDIR "/zuvo.conf");
    zuvo_read_config_file_in(file, errp);
    g_free(file);
}

int zuvo_read_config_file_in(const char *file, Error **errp)
{
    Error *err = nullptr;
    int ret = zuvo_read_config_file(file, zuvo_parse_config_group, &err);
    if (ret == -ENOENT) {
        // No configuration file is no error.
        error_free(err);
        return 0;
    }
    error_propagate(errp, err);
    return ret;
}

void zuvo_set_option(const char *str, Error **errp)
{
    char group[64], id[64], arg[64];
    int rc, offset = 0;

    rc = sscanf(str, "%63[^.].%63[^.].%63[^=]%n", group, id, arg, &offset);
    if (rc < 3 || str[offset] != '=') {
        error_setg(errp, "can't parse: \"%s\"", str);
        return;
    }
    if (!is_zuvoopts_group(group)) {
        error_setg(errp, "-set is not supported with %s", group);
        return;
    }
    ZuvoOptsList *list = zuvo_find_opts_err(group, errp);
    if (!list) {
        return;
    }
    ZuvoOpts *opts = zuvo_opts_find(list, id);
    if (!opts) {
        error_setg(errp, "there is no %s \"%s\" defined", group, id);
        return;
    }
    zuvo_opt_set(opts, arg, str + offset + 1, errp);
}

// ---- Parsers --------------------------------------------------------------

void monitor_parse(const char *str, const char *mode, bool pretty)
{
    const char *p;
    const char *label;

    g_autofree char *compat_label = nullptr;
    if (strstart(str, "chardev:", &p)) {
        // The whole name: a label cut short could name another device.
        label = p;
    } else {
        compat_label = monitor_compat_id();
        label = compat_label;
        if (!zuvo_chr_new_mux_mon(label, str, nullptr)) {
            error_report("could not connect monitor device");
            exit(1);
        }
    }

    ZuvoOpts *opts = zuvo_opts_create(zuvo_find_opts("mon"), label, true, &error_fatal);
    zuvo_opt_set(opts, "mode", mode, &error_abort);
    zuvo_opt_set(opts, "chardev", label, &error_abort);
    if (!strcmp(mode, "control")) {
        zuvo_opt_set_bool(opts, "pretty", pretty, &error_abort);
    } else {
        assert(pretty == 0);
    }
}

void parse_name(ZuvoOpts *opts)
{
    zuvo_name = zuvo_opt_get(opts, "guest");
    // "-msg guest-name=on" shows it in front of every message.
    error_guest_name = zuvo_name;
    if (zuvo_opt_get(opts, "debug-threads") && !zuvo_opt_get_bool(opts, "debug-threads", true)) {
        fprintf(stderr, "Ignoring deprecated 'debug-threads=no' option, thread naming is "
                        "unconditionally enabled\n");
    }
    // "process" is accepted and has no effect.
}

int parse_fw_cfg(void *opaque, ZuvoOpts *opts, Error **errp)
{
    FWCfgState *fw_cfg = static_cast<FWCfgState *>(opaque);
    if (!fw_cfg) {
        error_setg(errp, "fw_cfg device not available");
        return -1;
    }
    const char *name = zuvo_opt_get(opts, "name");
    const char *file = zuvo_opt_get(opts, "file");
    const char *str = zuvo_opt_get(opts, "string");
    const char *gen_id = zuvo_opt_get(opts, "gen_id");

    int given = (file && *file) + (str && *str) + (gen_id && *gen_id);
    if (!name || !*name || given != 1) {
        error_setg(errp, "name, plus exactly one of file, string and gen_id, are needed");
        return -1;
    }
    if (strlen(name) > FW_CFG_MAX_FILE_PATH - 1) {
        error_setg(errp, "name too long (max. %d char)", FW_CFG_MAX_FILE_PATH - 1);
        return -1;
    }
    if (gen_id && *gen_id) {
        // The object named by gen_id supplies the contents.
        return fw_cfg_add_file_from_generator(fw_cfg, object_get_objects_root(), gen_id, name, errp)
                   ? 0
                   : -1;
    }
    if (!g_str_has_prefix(name, "opt/")) {
        warn_report("externally provided fw_cfg item names should be prefixed with \"opt/\"");
    }
    gchar *buf;
    gsize size;
    if (str && *str) {
        size = strlen(str); // without the terminating zero
        buf = static_cast<gchar *>(g_memdup2(str, size));
    } else {
        GError *err = nullptr;
        if (!g_file_get_contents(file, &buf, &size, &err)) {
            error_setg(errp, "can't load %s: %s", file, err->message);
            g_error_free(err);
            return -1;
        }
    }
    // The device keeps the blob for the life of the machine.
    fw_cfg_add_file(fw_cfg, name, buf, size);
    return 0;
}

// ---- User-created objects -------------------------------------------------

ObjectOptionQueue object_opts = ZTAILQ_HEAD_INITIALIZER(object_opts);

void object_option_add_visitor(Visitor *v)
{
    ObjectOption *opt = g_new0(ObjectOption, 1);
    visit_type_ObjectOptions(v, nullptr, &opt->opts, &error_fatal);
    if (opt->opts->zom_type == OBJECT_TYPE_MONITOR_HMP ||
        opt->opts->zom_type == OBJECT_TYPE_MONITOR_ZMP) {
        default_monitor = 0;
    }
    ZTAILQ_INSERT_TAIL(&object_opts, opt, next);
}

void object_option_foreach_add(ObjectTypePredicate *type_opt_predicate)
{
    ObjectOption *opt, *next;
    ZTAILQ_FOREACH_SAFE(opt, &object_opts, next, next)
    {
        const char *type = zapi_enum_lookup(&ObjectType_lookup, opt->opts->zom_type);
        if (type_opt_predicate(type)) {
            user_creatable_add_zapi(opt->opts, &error_fatal);
            zapi_free_ObjectOptions(opt->opts);
            ZTAILQ_REMOVE(&object_opts, opt, next);
            g_free(opt);
        }
    }
}

bool object_create_pre_sandbox(const char *type)
{
    return !strcmp(type, "thread-context");
}

bool object_create_late(const char *type)
{
    static const char *const late[] = {
        "rng-egd",
        "ztest",
        "monitor-hmp",
        "monitor-zmp",
        "vhost-user-blk-server",
        "filter-buffer",
        "filter-dump",
        "filter-mirror",
        "filter-redirector",
        "colo-compare",
        "filter-rewriter",
        "filter-replay",
    };
    for (const char *name : late) {
        if (!strcmp(type, name)) {
            return true;
        }
    }
    return g_str_has_prefix(type, "memory-backend-");
}

bool object_create_early(const char *type)
{
    return !object_create_pre_sandbox(type) && !object_create_late(type);
}

// ---- "-global" ------------------------------------------------------------

int zuvo_global_option(const char *str)
{
    char driver[64], property[64];
    int pos = 0;

    int rc = sscanf(str, "%63[^.=].%63[^=]%n", driver, property, &pos);
    if (rc == 2 && str[pos] == '=') {
        ZuvoOpts *opts = zuvo_opts_create(&global_opts, nullptr, false, &error_abort);
        zuvo_opt_set(opts, "driver", driver, &error_abort);
        zuvo_opt_set(opts, "property", property, &error_abort);
        zuvo_opt_set(opts, "value", str + pos + 1, &error_abort);
        return 0;
    }
    ZuvoOpts *opts = zuvo_opts_parse_noisily(&global_opts, str, false);
    if (!opts) {
        return -1;
    }
    if (!zuvo_opt_get(opts, "driver") || !zuvo_opt_get(opts, "property") ||
        !zuvo_opt_get(opts, "value")) {
        error_report("options 'driver', 'property', and 'value' are required");
        return -1;
    }
    return 0;
}
