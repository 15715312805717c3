// The human monitor as command handlers see it: the command-table row, the
// helpers every handler uses (printing, error reports, the current CPU),
// and the handlers of every subsystem that the command tables name.
#pragma once

#include "util/osdep.h"

#include "monitor/monitor.h"
#include "util/readline.h"

typedef struct ZDict ZDict;
typedef struct CPUState CPUState;
typedef struct HumanReadableText HumanReadableText;
typedef struct strList strList;

#define TYPE_MONITOR_HMP "monitor-hmp"

typedef void HMPHandler(MonitorHMP *mon, const ZDict *zdict);
typedef HumanReadableText *HMPTextHandler(Error **errp);
typedef void HMPCompletion(ReadLineState *rs, int nb_args, const char *str);

// One row of a command table.  NAME may hold alternatives separated by "|".
typedef struct HMPCommand {
    const char *name = nullptr;
    const char *args_type = nullptr;
    const char *params = nullptr;
    const char *help = nullptr;
    const char *flags = nullptr; // "p": allowed before the machine is ready
    HMPHandler *cmd = nullptr;
    HMPTextHandler *cmd_info_hrt = nullptr;
    struct HMPCommand *sub_table = nullptr;
    HMPCompletion *command_completion = nullptr;
    uint64_t arch_bitmask = 0; // 0: every target
    bool coroutine = false;
} HMPCommand;

// The main table and the "info" table, each sorted by name at start-up and
// ended by an all-null row.
extern HMPCommand hmp_cmds[];
extern HMPCommand hmp_info_cmds[];
HMPCommand *hmp_cmds_for_target(bool info);
bool hmp_compare_cmd(const char *name, const char *list);

// Fills the handler of the row named exactly NAME at run time; the row must
// exist and have no handler yet.
void monitor_register_hmp(const char *name, bool info, HMPHandler *cmd);
void monitor_register_hmp_info_hrt(const char *name, HMPTextHandler *handler);

// Parses and runs one command line on MON.
void handle_hmp_command(MonitorHMP *mon, const char *cmdline);
void hmp_help_cmd(MonitorHMP *mon, const char *name);

// Printing helpers.
void monitor_hmp_printc(MonitorHMP *mon, int c);
void hmp_info_human_readable_text(MonitorHMP *mon, HMPTextHandler *handler);
strList *hmp_split_at_comma(const char *str);
Monitor *monitor_hmp_base(MonitorHMP *mon);

// The monitor's line editor, or null when it reads whole command chunks.
ReadLineState *monitor_hmp_readline(MonitorHMP *mon);
void monitor_hmp_read_command(MonitorHMP *mon, bool show_prompt);
int monitor_hmp_read_password(MonitorHMP *mon, ReadLineFunc *readline_func, void *opaque);

// The monitor's current CPU.
int monitor_hmp_set_cpu(MonitorHMP *mon, int cpu_index);
CPUState *monitor_hmp_get_cpu_sync(MonitorHMP *mon, bool synchronize);
CPUState *monitor_hmp_get_cpu(MonitorHMP *mon);
void *monitor_hmp_get_cpu_env(MonitorHMP *mon);
int monitor_hmp_get_cpu_index(MonitorHMP *mon);

// A monitor that only collects output (no device, no line editor), for
// running a line on behalf of a management client.
MonitorHMP *monitor_hmp_new_detached(void);
char *monitor_hmp_take_output(MonitorHMP *mon);

// ---- Handlers of the monitor itself ----------------------------------------------------
HMPHandler hmp_help, hmp_clear, hmp_quit, hmp_stop, hmp_cont, hmp_exit_preconfig, hmp_change,
    hmp_closefd, hmp_logfile, hmp_log, hmp_gdbserver, hmp_memory_dump, hmp_physical_memory_dump,
    hmp_gpa2hva, hmp_gva2gpa, hmp_print, hmp_ioport_read, hmp_ioport_write, hmp_sync_profile,
    hmp_sum, hmp_cpu, hmp_boot_set, hmp_dumpdtb, hmp_info_help, hmp_info_version, hmp_info_name,
    hmp_info_history, hmp_info_iothreads, hmp_info_registers, hmp_info_mtree,
    hmp_info_sync_profile;

// ---- Handlers of other subsystems --------------------------------------------------------
// Object model.
HMPHandler hmp_object_add, hmp_object_del, hmp_zom_list, hmp_zom_get, hmp_zom_set,
    hmp_info_zom_tree;
HMPCompletion object_add_completion, object_del_completion;
// Crypto device back ends.
HMPHandler hmp_info_cryptodev;
// Dumps, record/replay, COLO, the dirty rate, the firmware log, SGX, the
// Rocker switch and the statistics.
HMPHandler hmp_dump_guest_memory, hmp_info_dump, hmp_info_replay, hmp_replay_break,
    hmp_replay_delete_break, hmp_replay_seek, hmp_x_colo_lost_heartbeat, hmp_calc_dirty_rate,
    hmp_info_firmware_log, hmp_info_sgx, hmp_rocker, hmp_rocker_ports, hmp_rocker_of_dpa_flows,
    hmp_rocker_of_dpa_groups, hmp_info_stats, hmp_info_dirty_rate;
// Captures of a back end's mixed playback into WAV files.
HMPHandler hmp_wavcapture, hmp_stopcapture, hmp_info_capture;
// The virtio diagnostics.
HMPHandler hmp_virtio_query, hmp_virtio_status, hmp_virtio_queue_status, hmp_vhost_queue_status,
    hmp_virtio_queue_element;
// Trace events.
HMPHandler hmp_trace_event, hmp_info_trace_events;
HMPCompletion trace_event_completion, info_trace_events_completion;
// Guest memory.
HMPHandler hmp_memsave, hmp_pmemsave, hmp_set_vcpu_dirty_limit, hmp_cancel_vcpu_dirty_limit,
    hmp_info_vcpu_dirty_limit;
// Character devices.
HMPHandler hmp_chardev_add, hmp_chardev_change, hmp_chardev_remove, hmp_chardev_send_break,
    hmp_info_chardev, hmp_ringbuf_read, hmp_ringbuf_write;
HMPCompletion chardev_add_completion, chardev_remove_completion, ringbuf_write_completion;
// Run states.
HMPHandler hmp_info_status, hmp_one_insn_per_tb, hmp_watchdog_action, hmp_info_tpm;
HMPCompletion watchdog_action_completion;
// The x86 model.
HMPHandler hmp_info_local_apic;
// Networking.
HMPHandler hmp_announce_self, hmp_info_network, hmp_set_link, hmp_netdev_add, hmp_netdev_del;
HMPCompletion netdev_add_completion, set_link_completion, netdev_del_completion;
// The machine.
HMPHandler hmp_system_reset, hmp_system_powerdown, hmp_system_wakeup, hmp_nmi, hmp_info_cpus,
    hmp_info_uuid, hmp_info_kvm, hmp_info_accelerators, hmp_info_memory_size_summary, hmp_balloon,
    hmp_info_balloon, hmp_info_memdev, hmp_info_memory_devices, hmp_info_hotpluggable_cpus,
    hmp_info_vm_generation_id, hmp_info_sev, hmp_dump_skeys, hmp_migrationmode, hmp_info_skeys,
    hmp_info_cmma, hmp_info_tlb, hmp_info_mem, hmp_mce, hmp_info_via;
// Block jobs.
HMPHandler hmp_info_block_jobs, hmp_block_job_set_speed, hmp_block_job_cancel,
    hmp_block_job_complete, hmp_block_job_pause, hmp_block_job_resume, hmp_drive_mirror,
    hmp_drive_backup, hmp_block_stream, hmp_commit;
// The built-in NBD server.
HMPHandler hmp_nbd_server_start, hmp_nbd_server_add, hmp_nbd_server_remove, hmp_nbd_server_stop;
// Drives and media.
HMPHandler hmp_eject, hmp_drive_add, hmp_drive_del, hmp_block_resize, hmp_zuvo_io, hmp_info_block,
    hmp_info_blockstats, hmp_info_snapshots, hmp_block_set_io_throttle;
// Snapshots of one drive.
HMPHandler hmp_snapshot_blkdev, hmp_snapshot_blkdev_internal, hmp_snapshot_delete_blkdev_internal;
// Devices.
HMPHandler hmp_device_add, hmp_device_del, hmp_info_ztree, hmp_info_zdm;
HMPCompletion device_add_completion, device_del_completion;
// Migration.
HMPHandler hmp_info_migrate, hmp_info_migrate_capabilities, hmp_info_migrate_parameters,
    hmp_migrate_set_capability, hmp_migrate_set_parameter, hmp_migrate, hmp_migrate_cancel,
    hmp_migrate_continue, hmp_migrate_incoming, hmp_migrate_pause, hmp_migrate_recover,
    hmp_migrate_start_postcopy;
HMPCompletion migrate_set_capability_completion, migrate_set_parameter_completion;
// Internal snapshots.
HMPHandler hmp_savevm, hmp_loadvm, hmp_delvm;
HMPCompletion loadvm_completion, delvm_completion;
// Display.
HMPHandler hmp_screendump, hmp_sendkey, hmp_mouse_move, hmp_mouse_button, hmp_mouse_set,
    hmp_info_mice, hmp_client_migrate_info, hmp_set_password, hmp_expire_password;
HMPCompletion sendkey_completion;
