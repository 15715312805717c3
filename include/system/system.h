// Process-wide settings that the command line fills and many subsystems
// read, the small start-up services around them, and the entry points of
// the initialisation sequence.
#pragma once

#include "util/osdep.h"
#include "util/uuid.h"
#include "zapi/zapi-types-ui.h"

typedef struct Chardev Chardev;

// Turns the argument vector into a machine; ends the process on every
// error (status 1) and help request (status 0).  Returns with the BZL held.
void zuvo_init(int argc, char **argv);

extern int autostart;
extern int vga_interface_type;
extern bool vga_interface_created;
typedef enum VGARetraceMethod {
    VGA_RETRACE_DUMB = 0,
    VGA_RETRACE_PRECISE = 1,
} VGARetraceMethod;
extern VGARetraceMethod vga_retrace_method;
extern int display_opengl;
extern bool display_backend_active;
extern const char *keyboard_layout;
typedef enum MlockState {
    MLOCK_OFF = 0,
    MLOCK_ON = 1,
    MLOCK_ON_FAULT = 2,
} MlockState;
extern MlockState mlock_state;
extern bool enable_cpu_pm;
extern bool vmport_tcg_backdoor_enabled;
extern int graphic_width, graphic_height, graphic_depth;
#define MAX_PARALLEL_PORTS 3
extern Chardev *parallel_hds[MAX_PARALLEL_PORTS];
#define MAX_OPTION_ROMS 16
typedef struct ZUVOOptionRom {
    const char *name = nullptr;
    int32_t bootindex = -1;
} ZUVOOptionRom;
extern ZUVOOptionRom option_rom[MAX_OPTION_ROMS];
extern int nb_option_roms;
extern const char *zuvo_name;
#define MAX_PROM_ENVS 128
extern const char *prom_envs[MAX_PROM_ENVS];
extern int nb_prom_envs;
extern uint8_t *boot_splash_filedata;
extern int only_migratable;
extern ZuvoUUID zuvo_uuid;
extern bool zuvo_uuid_set;
// The monitor escape character of multiplexed character devices ("-echr").
extern int term_escape_char;

bool zuvo_arch_available(uint64_t zuvo_arch_mask);
const char *zuvo_get_vm_name(void);
bool defaults_enabled(void);
// The serial port of index I, or null (none there, or beyond the table).
Chardev *serial_hd(int i);
// Appends a serial port slot (null for "none"); start-up fills the table.
void serial_hds_add(Chardev *chr);
void zuvo_unlink_pidfile(void);
// Remembers the resolved PID file path for zuvo_unlink_pidfile.
void zuvo_set_pidfile_path(const char *path);
bool should_mlock(MlockState state);
bool is_mlock_on_fault(MlockState state);
ZUVO_NORETURN void set_exit_with_parent(void);
