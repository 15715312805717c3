// The command-line state that the options fill and the later steps of the
// initialisation sequence read, and the start-up code's own parsers.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/error-report.h"
#include "system/system.h"
#include "zapi/zapi-types-ui.h"
#include "zapi/zapi-types-block-core.h"
#include "system/zdev-monitor.h"

typedef struct ZDict ZDict;
typedef struct ZuvoOpts ZuvoOpts;
typedef struct Visitor Visitor;
typedef struct Error Error;
typedef struct ObjectOptions ObjectOptions;

#define DEFAULT_GDBSTUB_PORT "1234"

typedef enum DeviceConfigKind {
    DEV_USB = 0,
    DEV_SERIAL = 1,
    DEV_PARALLEL = 2,
    DEV_DEBUGCON = 3,
    DEV_GDB = 4,
} DeviceConfigKind;

typedef struct DeviceConfig {
    DeviceConfigKind type = DEV_USB;
    const char *cmdline = nullptr;
    Location loc = {};
    ZTAILQ_ENTRY(DeviceConfig) next = {};
} DeviceConfig;
typedef ZTAILQ_HEAD(DeviceConfigQueue, DeviceConfig) DeviceConfigQueue;

typedef struct DeviceOption {
    ZDict *opts = nullptr;
    Location loc = {};
    ZSIMPLEQ_ENTRY(DeviceOption) next = {};
} DeviceOption;
typedef ZSIMPLEQ_HEAD(DeviceOptionQueue, DeviceOption) DeviceOptionQueue;

typedef struct ObjectOption {
    ObjectOptions *opts = nullptr;
    ZTAILQ_ENTRY(ObjectOption) next = {};
} ObjectOption;
typedef ZTAILQ_HEAD(ObjectOptionQueue, ObjectOption) ObjectOptionQueue;

// A "-blockdev" option, created with its command-line location restored.
typedef struct BlockdevOptionsQueueEntry {
    BlockdevOptions *bdo = nullptr;
    Location loc = {};
    ZSIMPLEQ_ENTRY(BlockdevOptionsQueueEntry) entry = {};
} BlockdevOptionsQueueEntry;
typedef ZSIMPLEQ_HEAD(BlockdevOptionsQueue, BlockdevOptionsQueueEntry) BlockdevOptionsQueue;
extern BlockdevOptionsQueue bdo_queue;

extern ZDict *machine_opts_dict;
extern const char *cpu_option;
extern const char *mem_path;
extern int mem_prealloc;
extern int snapshot;
extern bool nographic;
extern DisplayOptions dpy;
extern bool ombrix_start_fullscreen;
extern const char *vga_model;
extern DeviceConfigQueue device_configs;
extern DeviceOptionQueue device_opts;
extern ObjectOptionQueue object_opts;
extern const char *loadvm;
extern const char *incoming;
extern bool preconfig_requested;
extern const char *pid_file;
extern const char *log_mask;
extern const char *log_file;
extern bool list_data_dirs;
extern const char *ztest_chrdev;
extern const char *ztest_log;
extern ZuvoOpts *icount_opts;
extern FILE *vmstate_dump_file;
extern int has_defaults;
extern int default_serial, default_parallel, default_monitor, default_floppy, default_cdrom,
    default_vga, default_net, default_audio;
extern bool auto_create_sdcard;

// Queues a serial, parallel or USB device configuration given as text.
void queue_device_config(DeviceConfigKind kind, const char *value);

// "-device help".
// Ends the process (status 0) when a "-device" asked for help.
void zuvo_device_help_options(void);

// Writes the "-pidfile" file and arranges its removal at exit.
void zuvo_setup_pidfile(void);

// Default devices, the display front end and the graphics card.
typedef struct MachineClass MachineClass;
void zuvo_disable_default_devices(MachineClass *mc);
void zuvo_setup_display(void);
void zuvo_create_default_devices(MachineClass *mc);
void select_vgahw(const MachineClass *mc, const char *p);
const char *get_default_vga_model(const MachineClass *mc);

// The machine class the options name (removing "type"), or the default.
typedef struct MachineClass MachineClass;
MachineClass *select_machine(ZDict *opts, Error **errp);

// Both scans of the argument vector and the default configuration file.
void zuvo_parse_command_line(int argc, char **argv);

// Option groups and configuration files.
void zuvo_register_option_groups(void);
// Reads "zuvo.conf" from the configuration directory; a missing file is
// not an error.
void zuvo_read_default_config_file(Error **errp);
// Reads FILE instead of the installed "zuvo.conf" (tests); null restores it.
void zuvo_set_default_config_file(const char *file);
// Reads FILE as the default configuration file: a missing one is silent.
int zuvo_read_config_file_in(const char *file, Error **errp);
bool is_zuvoopts_group(const char *group);
void zuvo_parse_config_group(const char *group, ZDict *zdict, void *opaque, Error **errp);
void zuvo_set_option(const char *str, Error **errp);
void machine_merge_property(const char *propname, ZDict *prop, Error **errp);
void monitor_parse(const char *str, const char *mode, bool pretty);
void parse_name(ZuvoOpts *opts);
void object_option_add_visitor(Visitor *v);
typedef bool ObjectTypePredicate(const char *type);
void object_option_foreach_add(ObjectTypePredicate *type_opt_predicate);
bool object_create_pre_sandbox(const char *type);
bool object_create_early(const char *type);
bool object_create_late(const char *type);
int zuvo_global_option(const char *str);

// Adds the blob an "fw_cfg" option set describes to the firmware-
// configuration device OPAQUE (a FWCfgState, or null when there is none).
int parse_fw_cfg(void *opaque, ZuvoOpts *opts, Error **errp);
