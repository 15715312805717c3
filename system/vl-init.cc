// The initialisation sequence: from the parsed command line to a running
// machine, in a fixed order (back ends before the devices that use them,
// the accelerator before memory back ends, and the machine phases gating
// what may happen when), and its second half, which "-preconfig" leaves
// to the "x-exit-preconfig" command.
#include "util/osdep.h"
#include "audio/audio.h"
#include "hw/audio/model.h"
#include "system/rtc.h"
#include "system/vl-internal.h"
#include "hw/nvram/fw_cfg.h"
#include "system/system.h"
#include "system/runstate.h"
#include "system/cpu-timers.h"
#include "system/bzl.h"
#include "system/ztest.h"
#include "system/memory-access.h"
#include "system/zdev-monitor.h"
#include "accel/accel.h"
#include "accel/tcg/icount.h"
#include "exec/cpu-common.h"
#include "block/blockdev.h"
#include "block/drive-add.h"
#include "zapi/zapi-commands-block-core.h"
#include "chardev/char.h"
#include "chardev/char-mux.h"
#include "gdbstub/gdbstub.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev.h"
#include "hw/core/zdev-properties.h"
#include "migration/misc.h"
#include "monitor/monitor.h"
#include "net/net-config.h"
#include "accel/dummy-cpus.h"
#include "replay/replay.h"
#include "hw/core/numa.h"
#include "hw/usb/usb.h"
#include "trace/control.h"
#include "ui/console.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/host-facts.h"
#include "util/keyval.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "util/osdep-host.h"
#include "zapi/zapi-commands-machine.h"
#include "zapi/zapi-commands-misc.h"
#include "zapi/zapi-commands-run-state.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"
#include "migration/cpr.h"
#include "migration/incoming-option.h"
#include "migration/migration.h"

#include <errno.h>
#include <algorithm>
#include <string>
#include <vector>
#include "plugins/plugin.h"

// Options that only make sense together, checked before anything is built.
static void validate_options(const ZDict *machine_opts)
{
    // The dictionary is examined for the key alone, so even an empty kernel value satisfies the
    // three dependent options.
    bool kernel = zdict_haskey(machine_opts, "kernel");
    static const char *const need_kernel[] = {"append", "shim", "initrd"};
    for (const char *opt : need_kernel) {
        if (!kernel && zdict_haskey(machine_opts, opt)) {
            error_report("-%s only allowed with -kernel option", opt);
            exit(1);
        }
    }
    if (loadvm && incoming) {
        error_report("'incoming' and 'loadvm' options are mutually exclusive");
        exit(1);
    }
    if (loadvm && preconfig_requested) {
        error_report("'preconfig' and 'loadvm' options are mutually exclusive");
        exit(1);
    }
    // A wait for "x-exit-preconfig" fits only an incoming side that is itself told later where to
    // listen, hence "defer" alone passes.
    if (incoming && preconfig_requested && strcmp(incoming, "defer") != 0) {
        error_report("'preconfig' supports '-incoming defer' only");
        exit(1);
    }
}

// "-m": a plain number counts mebibytes.
static void parse_memory_options(void)
{
    ZuvoOpts *opts = zuvo_opts_find(zuvo_find_opts("memory"), nullptr);
    if (!opts) {
        return;
    }
    ZDict *dict = zdict_new();
    const char *size = zuvo_opt_get(opts, "size");
    if (size) {
        uint64_t bytes = zuvo_opt_get_size(opts, "size", 0);
        if (bytes) {
            // Only a string made entirely of digits gets the suffix: "512" becomes "512M", while
            // "4G" is passed on unchanged. A size that evaluates to zero is left out, so the
            // machine's own default stands.
            bool plain = strspn(size, "0123456789") == strlen(size);
            g_autofree char *text = plain ? g_strdup_printf("%sM", size) : g_strdup(size);
            zdict_put_str(dict, "size", text);
        }
    }
    if (const char *maxmem = zuvo_opt_get(opts, "maxmem")) {
        zdict_put_str(dict, "max-size", maxmem);
    }
    if (const char *slots = zuvo_opt_get(opts, "slots")) {
        zdict_put_str(dict, "slots", slots);
    }
    machine_merge_property("memory", dict, &error_fatal);
    zobject_unref(dict);
}

// Owned here for the rest of the process, because remove_pid_file needs it at exit.
static char *pid_file_realpath;
// Static because the exit notifier list keeps a pointer to it after zuvo_setup_pidfile has
// returned.
static Notifier pid_file_remover;

static void remove_pid_file(Notifier *, void *)
{
    unlink(pid_file_realpath);
}

// "-pidfile": written now, removed when the process exits.
void zuvo_setup_pidfile(void)
{
    if (!pid_file) {
        return;
    }
    Error *err = nullptr;
    if (!zuvo_write_pidfile(pid_file, &err)) {
        error_prepend(&err, "cannot create PID file: ");
        error_report_err(err);
        exit(1);
    }
    // The exit handler may run after a change of directory: keep the full path.
    char *full = realpath(pid_file, nullptr);
    if (full && strlen(full) <= 260) {
        pid_file_realpath = full;
        pid_file_remover.notify = remove_pid_file;
        zuvo_add_exit_notifier(&pid_file_remover);
        return;
    }
    // The error number is saved before free and the later calls can change it. A path that
    // resolved but was refused for its length is reported as ENAMETOOLONG.
    int saved = full ? ENAMETOOLONG : errno;
    free(full);
    // ENOENT stays silent: there is no file under that name to leave behind.
    if (saved != ENOENT) {
        warn_report("not removing PID file on exit: cannot resolve PID file path: %s: %s", pid_file,
                    strerror(saved));
    }
}

// Taken from "memory-backend" and kept as a name, since the backend object may not exist yet;
// zuvo_resolve_machine_memdev looks it up later.
static const char *ram_memdev_id;
// Colon-separated list of accelerator names, in order of preference, consumed by
// configure_accelerators.
static char *accelerators;
// Tells zuvo_resolve_machine_memdev whether it may take the RAM size from the backend.
static bool have_custom_ram_size;

// Rewrites OPTS in place and pulls out the keys that are handled outside the machine object. It
// runs first on the machine class defaults and later on the command line, so a value from the
// command line replaces the one kept before.
static void zuvo_apply_legacy_machine_options(ZDict *opts)
{
    // Keys with "_" are the old spellings of those with "-".
    std::vector<std::string> keys;
    // The keys are copied first because the next loop deletes and inserts entries, which must not
    // happen while walking the dictionary.
    for (const ZDictEntry *e = zdict_first(opts); e; e = zdict_next(opts, e)) {
        keys.emplace_back(zdict_entry_key(e));
    }
    for (const std::string &key : keys) {
        if (key.find('_') == std::string::npos) {
            continue;
        }
        std::string dashed = key;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        // Giving both spellings is an error even if the values agree, as neither could claim
        // precedence.
        if (zdict_haskey(opts, dashed.c_str())) {
            error_report("Conflict between '%s' and '%s'", key.c_str(), dashed.c_str());
            exit(1);
        }
        // The extra reference keeps the value alive while its old entry is deleted.
        ZObject *value = zobject_ref(zdict_get(opts, key.c_str()));
        zdict_del(opts, key.c_str());
        zdict_put_obj(opts, dashed.c_str(), value);
    }
    // Comes after the renaming, as do the lookups below, so that old spellings are caught:
    // "kernel_irqchip" has become "kernel-irqchip" by now and is dropped by the loop that follows.
    if (const char *accel = zdict_get_try_str(opts, "accel")) {
        g_free(accelerators);
        accelerators = g_strdup(accel);
        zdict_del(opts, "accel");
    }
    for (const char *kvm_only : {"kvm-shadow-mem", "kernel-irqchip"}) {
        // Properties of accelerators this host does not have.
        zdict_del(opts, kvm_only);
    }
    if (const char *memdev = zdict_get_try_str(opts, "memory-backend")) {
        if (mem_path) {
            error_report("'-mem-path' can't be used together with'-machine memory-backend'");
            exit(1);
        }
        ram_memdev_id = g_strdup(memdev);
        zdict_del(opts, "memory-backend");
    }
    ZDict *memory = zdict_get_zdict(opts, "memory");
    have_custom_ram_size = memory && zdict_haskey(memory, "size");
}

static MachineState *create_machine(MachineClass *mc)
{
    // The compatibility properties must be in place before object_new, so that the machine itself
    // is created under them.
    object_set_machine_compat_props(mc->compat_props);
    Object *machine = object_new(object_class_get_name(OBJECT_CLASS(mc)));
    object_property_add_child(object_get_root(), "machine", machine);
    // The child property on the root keeps the machine alive from here on; only the creation
    // reference is given up.
    object_unref(machine);
    // The containers come before anything that is filed under them, starting with the system bus,
    // which goes into "unattached" just below.
    object_property_add_new_container(machine, "unattached");
    object_property_add_new_container(machine, "peripheral");
    object_property_add_new_container(machine, "peripheral-anon");
    object_property_add_child(object_resolve_path_component(machine, "unattached"), "sysbus",
                              OBJECT(sysbus_get_default()));
    current_machine = MACHINE(machine);
    machine_memory_init();
    // Class defaults are applied at creation, well before zuvo_init applies the user's options, so
    // the user's values win. They are built in, hence a bad one aborts instead of being reported
    // as a user error.
    if (mc->default_machine_opts) {
        ZDict *defaults = keyval_parse(mc->default_machine_opts, nullptr, nullptr, &error_abort);
        zuvo_apply_legacy_machine_options(defaults);
        object_set_props_from_keyval(machine, defaults, false, &error_abort);
        zobject_unref(defaults);
    }
    return current_machine;
}

// Whether no option set of GROUP was given.
static bool group_is_empty(const char *group)
{
    // The callback answers 1 for whatever set it is shown, so a zero total means that it was never
    // called.
    auto any = [](void *, ZuvoOpts *, Error **) { return 1; };
    return !zuvo_opts_foreach(zuvo_find_opts(group), any, nullptr, nullptr);
}

// ---- Early options -------------------------------------------------------------------

static void apply_shorthand_options(void)
{
    if (!mem_prealloc) {
        return;
    }
    ZDict *smp = zdict_get_zdict(machine_opts_dict, "smp");
    // The thread count follows the CPU count only if the user gave one: "cpus" of 4 yields
    // "prealloc-threads" of 4. Otherwise the backend's own default applies.
    if (smp && zdict_haskey(smp, "cpus")) {
        if (const char *cpus = zdict_get_try_str(smp, "cpus")) {
            object_register_sugar_prop("memory-backend", "prealloc-threads", cpus, false);
        }
    }
    object_register_sugar_prop("memory-backend", "prealloc", "on", false);
}

// Feeds the option set to the same handler as the monitor command, so both accept the same
// arguments. ERRP must not be null, because the result is read from it.
static int process_runstate_actions(void *, ZuvoOpts *opts, Error **errp)
{
    ZDict *args = zuvo_opts_to_zdict(opts, nullptr);
    ZObject *ret = nullptr;
    zmp_marshal_set_action(args, &ret, errp);
    zobject_unref(args);
    zobject_unref(ret);
    return *errp ? 1 : 0;
}

static void zuvo_process_early_options(void)
{
    object_option_foreach_add(object_create_pre_sandbox);
    zuvo_opts_foreach(zuvo_find_opts("action"), process_runstate_actions, nullptr, &error_fatal);
    if (log_mask) {
        int mask = zuvo_str_to_log_mask(log_mask);
        // An empty mask means that no known log item was named; the usage text then replaces the
        // run.
        if (!mask) {
            zuvo_print_log_usage(stdout);
            exit(1);
        }
        zuvo_set_log_filename_flags(log_file, mask, &error_fatal);
    } else {
        // A log file can be given without a mask, so the file name is still passed on.
        zuvo_set_log_filename_flags(log_file, 0, &error_fatal);
    }
    zuvo_add_default_firmwarepath();
}

static void zuvo_process_help_options(void)
{
    if (cpu_option && (!strcmp(cpu_option, "help") || !strcmp(cpu_option, "?"))) {
        list_cpus();
        exit(0);
    }
    zuvo_device_help_options();
    // Needs zuvo_process_early_options to have run, or the default firmware path would be absent
    // from the listing.
    if (list_data_dirs) {
        zuvo_list_data_dirs();
        exit(0);
    }
}

static int global_init_func(void *, ZuvoOpts *opts, Error **)
{
    // The registered property is not freed here, and its strings are those of the option set, so
    // the "global" group has to outlive it.
    GlobalProperty *g = g_new0(GlobalProperty, 1);
    g->driver = zuvo_opt_get(opts, "driver");
    g->property = zuvo_opt_get(opts, "property");
    g->value = zuvo_opt_get(opts, "value");
    zdev_prop_register_global(g);
    return 0;
}

// ---- Early back ends -----------------------------------------------------------------

static int mon_init_func(void *, ZuvoOpts *opts, Error **errp)
{
    return monitor_new_opts(opts, errp);
}

static int chardev_init_func(void *, ZuvoOpts *opts, Error **errp)
{
    // A local error is needed to tell help from failure: ERRP may be error_fatal, which would end
    // the process before it could be inspected.
    Error *local_err = nullptr;
    if (!zuvo_chr_new_from_opts(opts, nullptr, &local_err)) {
        if (!local_err) {
            // Only help was asked for.
            exit(0);
        }
        error_propagate(errp, local_err);
        return -1;
    }
    return 0;
}

// ---- Drives -------------------------------------------------------------------------

static int drive_init_func(void *opaque, ZuvoOpts *opts, Error **errp)
{
    BlockInterfaceType *block_default_type = static_cast<BlockInterfaceType *>(opaque);
    // The comparison yields 1 when no drive was made. Under error_fatal real errors never get back
    // here, so zuvo_create_drives can read a 1 as a request for the format list.
    return drive_new(opts, *block_default_type, errp) == nullptr;
}

static int drive_enable_snapshot(void *, ZuvoOpts *opts, Error **)
{
    // An explicit "snapshot=off" on a single drive is left alone by the global option.
    if (!zuvo_opt_get(opts, "snapshot")) {
        zuvo_opt_set(opts, "snapshot", "on", &error_abort);
    }
    return 0;
}

// A drive the machine wants without being asked, unless one is there.
static void default_drive(int enable, int snapshot, BlockInterfaceType type, int index,
                          const char *optstr)
{
    if (!enable || drive_get_by_index(type, index)) {
        return;
    }
    ZuvoOpts *opts = drive_add(type, index, nullptr, optstr);
    if (snapshot) {
        drive_enable_snapshot(nullptr, opts, nullptr);
    }
    DriveInfo *dinfo = drive_new(opts, type, &error_abort);
    dinfo->is_default = true;
}

static void zuvo_create_drives(void)
{
    MachineClass *mc = MACHINE_GET_CLASS(current_machine);
    BlockInterfaceType block_default_type = (BlockInterfaceType)mc->block_default_type;
    if (mc->units_per_default_bus) {
        override_max_devs(block_default_type, mc->units_per_default_bus);
    }
    // "-blockdev" nodes, in command-line order, before any drive.
    while (!ZSIMPLEQ_EMPTY(&bdo_queue)) {
        BlockdevOptionsQueueEntry *bdo = ZSIMPLEQ_FIRST(&bdo_queue);
        ZSIMPLEQ_REMOVE_HEAD(&bdo_queue, entry);
        // Restores the option's place on the command line, so that an error from the delayed
        // creation points at the right argument.
        loc_push_restore(&bdo->loc);
        zmp_blockdev_add(bdo->bdo, &error_fatal);
        loc_pop(&bdo->loc);
        zapi_free_BlockdevOptions(bdo->bdo);
        delete bdo;
    }
    // The snapshot setting must reach the option sets before drive_init_func reads them.
    if (snapshot) {
        zuvo_opts_foreach(zuvo_find_opts("drive"), drive_enable_snapshot, nullptr, nullptr);
    }
    if (zuvo_opts_foreach(zuvo_find_opts("drive"), drive_init_func, &block_default_type,
                          &error_fatal)) {
        // Only the list of formats was asked for.
        exit(0);
    }
    // Comes after the user's drives so that default_drive can see them: one already at index 2 of
    // the default interface suppresses the CD-ROM.
    default_drive(default_cdrom, snapshot, block_default_type, 2, "media=cdrom");
    default_drive(default_floppy, snapshot, IF_FLOPPY, 0, "");
    default_drive(auto_create_sdcard, snapshot, IF_SD, 0, "");
}

static void zuvo_create_early_backends(void)
{
    // This only reports; start-up goes on. The OpenGL mismatch further down ends it.
    if (dpy.has_window_close && dpy.type != DISPLAY_TYPE_SDL) {
        error_report("window-close is only valid for GTK and SDL, ignoring option");
    }
    zuvo_console_early_init();
    if (dpy.has_gl && dpy.gl != DISPLAY_GL_MODE_OFF && !display_opengl) {
        error_report("OpenGL support was not enabled in this build of ZUVO");
        exit(1);
    }
    // Objects come before the character devices and drives, which may refer to them by name.
    object_option_foreach_add(object_create_early);
    // Multiplexers announce themselves once their front ends are attached.
    suspend_mux_open();
    zuvo_opts_foreach(zuvo_find_opts("chardev"), chardev_init_func, nullptr, &error_fatal);
    zuvo_create_drives();

    // Before the machine's properties, so that "-machine pcspk-audiodev=ID"
    // finds its back end.
    audio_init_audiodevs();
    if (default_audio) {
        audio_create_default_audiodevs();
    }
}

// ---- The accelerator -----------------------------------------------------------------

static int accelerator_set_property(void *opaque, const char *name, const char *value, Error **errp)
{
    // "accel" names the class and is no property of the accelerator object, so it is skipped.
    if (!strcmp(name, "accel")) {
        return 0;
    }
    return !object_property_parse(OBJECT(opaque), name, value, errp);
}

// Returns 1 once an accelerator is running and 0 to let the next option set have its turn.
// Failures are noted in the flag behind OPAQUE, not in the return value.
static int do_configure_accelerator(void *opaque, ZuvoOpts *opts, Error **)
{
    bool *p_init_failed = static_cast<bool *>(opaque);
    const char *acc = zuvo_opt_get(opts, "accel");
    if (!acc) {
        error_report("Parameter '%s' is missing", "accel");
        exit(1);
    }
    AccelClass *ac = accel_find(acc);
    if (!ac) {
        if (!ztest_chrdev || strcmp(acc, "kvm") != 0) {
            error_report("invalid accelerator %s", acc);
        }
        *p_init_failed = true;
        return 0;
    }
    object_class_check_security(OBJECT_CLASS(ac), &error_fatal);
    AccelState *accel = ACCEL(object_new_with_class(OBJECT_CLASS(ac)));
    object_apply_compat_props(OBJECT(accel));
    // Properties have to be set before accel_init_machine, and after the compatibility properties
    // so that the user's values override them.
    zuvo_opt_foreach(opts, accelerator_set_property, accel, &error_fatal);
    int ret = accel_init_machine(accel, current_machine);
    if (ret < 0) {
        if (!ztest_chrdev || strcmp(acc, "kvm") != 0 || ret != -2) {
            error_report("failed to initialize %s: %s", acc, strerror(-ret));
        }
        *p_init_failed = true;
        return 0;
    }
    return 1;
}

static int do_configure_icount(void *, ZuvoOpts *opts, Error **errp)
{
    return !icount_configure(opts, errp);
}

static void configure_accelerators(void)
{
    bool init_failed = false;
    // Names from the machine option or a built-in default become "accel" option sets, so that both
    // ways of choosing share the loop below. Given "kvm:tcg", two sets are made; if kvm fails to
    // start, tcg is tried and the fallback message names it.
    if (group_is_empty("accel")) {
        if (!accelerators) {
            // Only the first accelerator found becomes the default, so a default that fails to
            // start has no successor to fall back on.
            for (const char *name : {"kvm", "tcg", "hvf"}) {
                if (accel_find(name)) {
                    accelerators = g_strdup(name);
                    break;
                }
            }
            if (!accelerators) {
                error_report("No accelerator selected and no default accelerator available");
                exit(1);
            }
        }
        g_auto(GStrv) names = g_strsplit(accelerators, ":", 0);
        for (char **tmp = names; *tmp; tmp++) {
            if (accel_find(*tmp)) {
                zuvo_opts_parse_noisily(zuvo_find_opts("accel"), *tmp, true);
            } else {
                init_failed = true;
                error_report("invalid accelerator %s", *tmp);
            }
        }
    } else if (accelerators) {
        error_report("The -accel and \"-machine accel=\" options are incompatible");
        exit(1);
    }
    if (!zuvo_opts_foreach(zuvo_find_opts("accel"), do_configure_accelerator, &init_failed,
                           &error_fatal)) {
        // When a failure was noted, its own message has normally been printed; this one covers the
        // remaining case.
        if (!init_failed) {
            error_report("no accelerator found");
        }
        exit(1);
    }
    if (init_failed && !ztest_chrdev) {
        info_report("falling back to %s", current_accel_name());
    }
}

// ---- Late back ends ------------------------------------------------------------------

static void serial_parse(DeviceConfig *conf, int *index)
{
    if (!strcmp(conf->cmdline, "none")) {
        // The empty slot still uses up a number: after "none", the next port is labelled "serial1"
        // and stays the machine's second port.
        serial_hds_add(nullptr);
        ++*index;
        return;
    }
    g_autofree char *label = g_strdup_printf("serial%d", (*index)++);
    Chardev *chr = zuvo_chr_new_mux_mon(label, conf->cmdline, nullptr);
    if (!chr) {
        error_report("could not connect serial device to character backend '%s'", conf->cmdline);
        exit(1);
    }
    serial_hds_add(chr);
}

static void parallel_parse(DeviceConfig *conf, int *index)
{
    if (!strcmp(conf->cmdline, "none")) {
        // Unlike a serial port, "none" takes no number here, so the next parallel port gets the
        // index this one would have had.
        return;
    }
    if (*index == MAX_PARALLEL_PORTS) {
        error_report("too many parallel ports");
        exit(1);
    }
    g_autofree char *label = g_strdup_printf("parallel%d", *index);
    parallel_hds[*index] = zuvo_chr_new_mux_mon(label, conf->cmdline, nullptr);
    if (!parallel_hds[*index]) {
        error_report("could not connect parallel device to character backend '%s'", conf->cmdline);
        exit(1);
    }
    ++*index;
}

// Opens the back end and adds an option set to the "device" group. The device itself appears when
// zuvo_create_cli_devices walks that group, so this has to run earlier.
static void debugcon_parse(DeviceConfig *conf)
{
    if (!zuvo_chr_new_mux_mon("debugcon", conf->cmdline, nullptr)) {
        error_report("invalid character backend '%s'", conf->cmdline);
        exit(1);
    }
    if (zuvo_opts_find(zuvo_find_opts("device"), "debugcon")) {
        error_report("already have a debugcon device");
        exit(1);
    }
    ZuvoOpts *opts = zuvo_opts_create(zuvo_find_opts("device"), "debugcon", 1, &error_abort);
    zuvo_opt_set(opts, "driver", "isa-debugcon", &error_abort);
    zuvo_opt_set(opts, "chardev", "debugcon", &error_abort);
}

// Runs FN on every device configuration of KIND in command-line order,
// with the option's location for messages.
template <typename Fn> static void foreach_device_config(DeviceConfigKind kind, Fn fn)
{
    DeviceConfig *conf;
    ZTAILQ_FOREACH(conf, &device_configs, next)
    {
        if (conf->type != kind) {
            continue;
        }
        loc_push_restore(&conf->loc);
        fn(conf);
        loc_pop(&conf->loc);
    }
}

static void zuvo_create_late_backends(void)
{
    if (ztest_chrdev) {
        ztest_server_init(ztest_chrdev, ztest_log, &error_fatal);
    }
    net_init_clients();
    object_option_foreach_add(object_create_late);
    Error *err = nullptr;
    // Waits until both early and late objects exist, as a memory backend among them may still be
    // preallocating; a failure there surfaces only now.
    if (!zuvo_finish_async_prealloc_mem(&err)) {
        error_report_err(err);
        exit(1);
    }
    // Monitors follow the character devices they attach to, including those set up by default.
    zuvo_opts_foreach(zuvo_find_opts("mon"), mon_init_func, nullptr, &error_fatal);
    // The counters live outside the callbacks so that numbering continues from one option to the
    // next.
    int serial_index = 0, parallel_index = 0;
    foreach_device_config(DEV_SERIAL, [&](DeviceConfig *c) { serial_parse(c, &serial_index); });
    foreach_device_config(DEV_PARALLEL,
                          [&](DeviceConfig *c) { parallel_parse(c, &parallel_index); });
    foreach_device_config(DEV_DEBUGCON, debugcon_parse);
}

// ---- Before the board ----------------------------------------------------------------

static void zuvo_resolve_machine_memdev(void)
{
    if (!ram_memdev_id) {
        return;
    }
    // Called after the late back ends, when the objects from the command line exist and the stored
    // name can be resolved.
    Object *backend = object_resolve_path_type(ram_memdev_id, "memory-backend", nullptr);
    if (!backend) {
        error_report("Memory backend '%s' not found", ram_memdev_id);
        exit(1);
    }
    // An explicit size is kept; otherwise the machine takes the size of the backend it is going to
    // use.
    if (!have_custom_ram_size) {
        current_machine->ram_size = object_property_get_uint(backend, "size", &error_abort);
    }
    object_property_set_link(OBJECT(current_machine), "memory-backend", backend, &error_fatal);
}

// ---- The second half -----------------------------------------------------------------

static int device_init_func(void *, ZuvoOpts *opts, Error **)
{
    Error *err = nullptr;
    DeviceState *dev = zdev_device_add(opts, &err);
    if (!dev) {
        if (err) {
            error_report_err(err);
            return -1;
        }
        // A device that a listener hid is made later, or never.
        return 0;
    }
    object_unref(OBJECT(dev));
    return 0;
}

static void zuvo_create_cli_devices(void)
{
    // The board has made the machine's fw_cfg device by now, if it has one.
    zuvo_opts_foreach(zuvo_find_opts("fw_cfg"), parse_fw_cfg, fw_cfg_find(), &error_fatal);
    // USB options are passed over without a message when the machine has no USB.
    if (machine_usb(current_machine)) {
        foreach_device_config(DEV_USB, [](DeviceConfig *c) {
            if (usbdevice_create(c->cmdline) == nullptr) {
                error_report("could not add USB device '%s'", c->cmdline);
                exit(1);
            }
        });
    }
    // Errors are reported by the callback.
    Error *err = nullptr;
    // Option sets come first and dictionaries from device_opts after them, so order on the command
    // line holds within each form but not between the two.
    if (zuvo_opts_foreach(zuvo_find_opts("device"), device_init_func, nullptr, &err)) {
        exit(1);
    }
    DeviceOption *opt;
    ZSIMPLEQ_FOREACH(opt, &device_opts, next)
    {
        loc_push_restore(&opt->loc);
        zmp_device_add(opt->opts, nullptr, &error_fatal);
        loc_pop(&opt->loc);
    }
}

static void zuvo_machine_creation_done(void)
{
    // Skipped while the default network is in force, and also under ztest when defaults are off.
    if (!default_net && (!ztest_allowed || has_defaults)) {
        net_check_clients();
    }
    zdev_prop_check_globals();
    zdev_machine_creation_done();
    if (current_machine->cgs) {
        error_report("accelerator does not support confidential guest %s",
                     object_get_typename(current_machine->cgs));
        exit(1);
    }
    foreach_device_config(DEV_GDB,
                          [](DeviceConfig *c) { gdbserver_start(c->cmdline, &error_fatal); });
    // Pairs with suspend_mux_open in zuvo_create_early_backends: the front ends have been attached
    // by the board and the devices.
    resume_mux_open();
    if (!vga_interface_created && !default_vga && vga_model && strcmp(vga_model, "none") != 0) {
        warn_report("A -vga option was passed but this machine type does not use that option; "
                    "No VGA device has been created");
    }
}

// Runs either straight from zuvo_init with error_fatal or as a monitor command, where an early
// error goes back to the caller and the process lives on.
void zmp_x_exit_preconfig(Error **errp)
{
    // Guards against a second run, which would initialise the board again.
    if (phase_check(PHASE_MACHINE_INITIALIZED)) {
        error_setg(errp, "The command is permitted only before machine initialization");
        return;
    }
    Error *err = nullptr;
    // Plugins are loaded before the board is initialised, so they are present when it is built.
    if (zuvo_plugin_load_list(&plugin_list, &err)) {
        error_propagate(errp, err);
        return;
    }
    machine_run_board_init(current_machine, mem_path, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    drive_check_orphaned();
    audio_model_init();
    if (mlock_state == MLOCK_ON || mlock_state == MLOCK_ON_FAULT) {
        error_report("locking memory failed");
        exit(1);
    }
    zuvo_create_cli_devices();
    // Repeated because the devices just created may have claimed drives, or failed to, since the
    // check after board initialisation.
    drive_check_orphaned();
    zuvo_machine_creation_done();
    if (loadvm) {
        load_snapshot(loadvm, nullptr, false, nullptr, &error_fatal);
        // The loaded machine runs on unless "-S" keeps it in its state.
        if (autostart) {
            vm_start();
        }
    }
    if (replay_mode != REPLAY_MODE_NONE) {
        replay_vmstate_init();
    }
    // With an incoming migration the machine is not started here, even if autostart is set.
    if (incoming) {
        incoming_option_start();
    } else if (autostart) {
        vm_start();
    }
}

// ---- The sequence --------------------------------------------------------------------

void zuvo_init(int argc, char **argv)
{
    // The option groups must be registered before the command line is parsed into them.
    zuvo_register_option_groups();
    module_call_init(MODULE_INIT_OPTS);
    error_init(argv[0]);
    zuvo_init_exec_dir(argv[0]);
    module_call_init(MODULE_INIT_TARGET_INFO);
    module_allow_arch("i386");
    zuvo_init_subsystems();
    zuvo_parse_command_line(argc, argv);

    validate_options(machine_opts_dict);
    // Must come before zuvo_process_early_options, which creates the first objects: a memory
    // backend made earlier would miss the preallocation defaults.
    apply_shorthand_options();
    zuvo_process_early_options();
    zuvo_process_help_options();
    zuvo_setup_pidfile();
    if (!trace_init_backends()) {
        exit(1);
    }
    trace_init_file();
    zuvo_init_main_loop(&error_fatal);
    monitor_init_globals();
    cpu_timers_init();
    // Registered before the machine is created, so that objects made from here on can pick the
    // values up.
    zuvo_opts_foreach(zuvo_find_opts("global"), global_init_func, nullptr, nullptr);
    replay_configure(icount_opts);
    configure_rtc(zuvo_find_opts_singleton("rtc"));
    parse_memory_options();

    Error *err = nullptr;
    MachineClass *mc = select_machine(machine_opts_dict, &err);
    if (!mc) {
        error_report_err(err);
        exit(1);
    }
    MachineState *machine = create_machine(mc);
    // A checkpoint-restart destination takes the preserved descriptors
    // before any device is created.
    if (!cpr_state_load(incoming_option_channel(MIGRATION_CHANNEL_TYPE_CPR), &err)) {
        error_report_err(err);
        exit(1);
    }
    // These three keep their order: the flags are settled, the front end is chosen, then defaults
    // are queued according to both. The early and late back ends consume what was queued.
    zuvo_disable_default_devices(mc);
    zuvo_setup_display();
    zuvo_create_default_devices(mc);
    zuvo_create_early_backends();
    // Keys handled outside the machine must be removed before the rest is set as properties,
    // because an unknown property would be fatal on the next line.
    zuvo_apply_legacy_machine_options(machine_opts_dict);
    object_set_props_from_keyval(OBJECT(machine), machine_opts_dict, false, &error_fatal);
    if (machine->smp.cpus > 1) {
        replay_add_blocker("multiple CPUs");
    }
    zobject_unref(machine_opts_dict);
    // The options now live in the machine, and clearing the pointer makes a late use of the
    // released dictionary show itself.
    machine_opts_dict = nullptr;
    phase_advance(PHASE_MACHINE_CREATED);

    zuvo_opts_foreach(zuvo_find_opts("icount"), do_configure_icount, nullptr, &error_fatal);
    configure_accelerators();
    // Can be tested only now, since the choice of accelerator is what settles tcg_allowed.
    if (use_icount && !tcg_allowed) {
        error_report("-icount is not allowed with hardware virtualization");
        exit(1);
    }
    phase_advance(PHASE_ACCEL_CREATED);
    if (!ztest_chrdev && mc->deprecation_reason) {
        warn_report("Machine type '%s' is deprecated: %s", mc->name, mc->deprecation_reason);
    }

    zuvo_create_late_backends();
    phase_advance(PHASE_LATE_BACKENDS_CREATED);

    migration_object_init();
    // The class default is set first and a "-cpu" option replaces it.
    machine->cpu_type = machine_class_default_cpu_type(mc);
    if (cpu_option) {
        machine->cpu_type = parse_cpu_option(cpu_option);
    }
    zuvo_resolve_machine_memdev();
    parse_numa_opts(machine);
    // The dump ends the run before the board is initialised.
    if (vmstate_dump_file) {
        dump_vmstate_json_to_file(vmstate_dump_file);
        exit(0);
    }
    // With "-preconfig" the board waits for "x-exit-preconfig": the
    // monitors run in the main loop meanwhile, and "set-numa-node" adds to
    // the NUMA configuration.
    if (!preconfig_requested) {
        zmp_x_exit_preconfig(&error_fatal);
    }
    zuvo_display_init(init_displaystate(), &dpy);
    accel_setup_post(machine);
    // zuvo_machine_creation_done has not run yet in this case, and a monitor on a multiplexer must
    // be open to receive "x-exit-preconfig".
    if (preconfig_requested) {
        resume_mux_open();
    }
}
