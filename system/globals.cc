// Process-wide settings filled by the command line and read across the
// system, the command-line state of start-up, and their small services.
#include "util/osdep.h"
#include "system/system.h"
#include "system/vl-internal.h"
#include "system/vl-options.h"
#include "util/error.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-commands-ui.h"
#include "zapi/zapi-visit-ui.h"

#include <unistd.h>

int autostart = 1;
int vga_interface_type;
bool vga_interface_created;
VGARetraceMethod vga_retrace_method = VGA_RETRACE_DUMB;
int display_opengl;
bool display_backend_active;
const char *keyboard_layout;
MlockState mlock_state = MLOCK_OFF;
bool enable_cpu_pm;
bool vmport_tcg_backdoor_enabled;
int graphic_width, graphic_height, graphic_depth;
Chardev *parallel_hds[MAX_PARALLEL_PORTS];
ZUVOOptionRom option_rom[MAX_OPTION_ROMS];
int nb_option_roms;
const char *zuvo_name;
const char *prom_envs[MAX_PROM_ENVS];
int nb_prom_envs;
uint8_t *boot_splash_filedata;
int only_migratable;
ZuvoUUID zuvo_uuid;
bool zuvo_uuid_set;
int term_escape_char = 0x01; // ctrl-a

ZDict *machine_opts_dict;
const char *cpu_option;
const char *mem_path;
int mem_prealloc;
int snapshot;
bool nographic;
DisplayOptions dpy;
bool ombrix_start_fullscreen;
const char *vga_model;
DeviceConfigQueue device_configs = ZTAILQ_HEAD_INITIALIZER(device_configs);
DeviceOptionQueue device_opts = ZSIMPLEQ_HEAD_INITIALIZER(device_opts);
const char *loadvm;
const char *incoming;
bool preconfig_requested;
const char *pid_file;
const char *log_mask;
const char *log_file;
bool list_data_dirs;
const char *ztest_chrdev;
const char *ztest_log;
ZuvoOpts *icount_opts;
FILE *vmstate_dump_file;
int has_defaults = 1;
int default_serial = 1, default_parallel = 1, default_monitor = 1, default_floppy = 1,
    default_cdrom = 1, default_vga = 1, default_net = 1, default_audio = 1;
bool auto_create_sdcard = true;

namespace
{
GPtrArray *serial_hds;
char *pid_file_realpath;
} // namespace

bool zuvo_arch_available(uint64_t zuvo_arch_mask)
{
    static_assert(ZUVO_TARGET_ARCH >= 0 && ZUVO_TARGET_ARCH <= 63);
    return zuvo_arch_mask & (1ull << ZUVO_TARGET_ARCH);
}

const char *zuvo_get_vm_name(void)
{
    return zuvo_name;
}

bool defaults_enabled(void)
{
    return has_defaults;
}

void serial_hds_add(Chardev *chr)
{
    if (!serial_hds) {
        serial_hds = g_ptr_array_new();
    }
    g_ptr_array_add(serial_hds, chr);
}

Chardev *serial_hd(int i)
{
    assert(i >= 0);
    if (!serial_hds || guint(i) >= serial_hds->len) {
        return nullptr;
    }
    return static_cast<Chardev *>(g_ptr_array_index(serial_hds, i));
}

DisplayOptions *zmp_query_display_options(Error **)
{
    return ZAPI_CLONE(DisplayOptions, &dpy);
}

void zuvo_set_pidfile_path(const char *path)
{
    g_free(pid_file_realpath);
    pid_file_realpath = g_strdup(path);
}

void zuvo_unlink_pidfile(void)
{
    if (pid_file_realpath) {
        unlink(pid_file_realpath);
        g_free(pid_file_realpath);
        pid_file_realpath = nullptr;
    }
}

bool should_mlock(MlockState state)
{
    return state == MLOCK_ON || state == MLOCK_ON_FAULT;
}

bool is_mlock_on_fault(MlockState state)
{
    return state == MLOCK_ON_FAULT;
}

void set_exit_with_parent(void)
{
    // Exiting together with the parent process is not offered here.
    g_assert_not_reached();
}
