// The stub in the running system: starting it on a connection, processes,
// stop replies, resuming, breakpoints, debugger memory access, monitor
// commands from the client and system calls carried out by the client.
//
// Error numbers travel in the protocol's own numbering; host values are
// mapped by name (ENAMETOOLONG is 91 there, ENOSYS 88).
//
// A "tcp::PORT" connection text names no host; the stub listens on
// 127.0.0.1 then, never on every interface.
#include "util/osdep.h"
#include "internals.h"
#include "run-control.h"
#include "system/address-spaces.h"
#include "system/cpus.h"
#include "chardev/char-fe.h"
#include "monitor/monitor-hmp-new.h"
#include "util/module.h"
#include "system/memory-access.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "trace/trace-gdbstub.h"

namespace
{
// Debugger memory accesses use physical addresses when set.
int phy_memory_mode;

struct GDBSystemState {
    GDBTransportWrite *write = nullptr;
    void *opaque = nullptr;
    GDBMonitorInput *mon_input = nullptr;
    void *mon_opaque = nullptr;
} gdbserver_system_state;

struct GDBSyscallState {
    gdb_syscall_complete_cb current_syscall_cb = nullptr;
    char syscall_buf[256] = {};
} gdbserver_syscall_state;

enum {
    GDB_SYS_UNKNOWN,
    GDB_SYS_ENABLED,
    GDB_SYS_DISABLED,
} gdb_syscall_mode;

bool vm_state_handler_registered;
} // namespace

// ---- Transport -----------------------------------------------------------------------

void gdb_put_buffer(const uint8_t *buf, int len)
{
    if (gdbserver_system_state.write) {
        gdbserver_system_state.write(gdbserver_system_state.opaque, buf, (size_t)len);
    }
}

bool gdb_got_immediate_ack(void)
{
    // Each packet is written once; a later "-" retransmits it.
    return true;
}

void gdb_attach_transport(GDBTransportWrite *write, void *opaque)
{
    gdbserver_system_state.write = write;
    gdbserver_system_state.opaque = opaque;
    gdbserver_state.state = RS_IDLE;
    gdb_chr_event_opened();
}

void gdb_detach_transport(void)
{
    gdbserver_system_state.write = nullptr;
    gdbserver_system_state.opaque = nullptr;
    gdbserver_state.state = RS_INACTIVE;
}

void gdb_set_monitor_input(GDBMonitorInput *input, void *opaque)
{
    gdbserver_system_state.mon_input = input;
    gdbserver_system_state.mon_opaque = opaque;
}

GDBMonitorInput *gdb_get_monitor_input(void **opaque)
{
    *opaque = gdbserver_system_state.mon_opaque;
    return gdbserver_system_state.mon_input;
}

void gdb_chr_event_opened(void)
{
    // The first process is the one a new client debugs.
    for (int i = 0; i < gdbserver_state.process_num; i++) {
        gdbserver_state.processes[i].attached = !i;
    }
    gdbserver_state.c_cpu = gdb_first_attached_cpu();
    gdbserver_state.g_cpu = gdbserver_state.c_cpu;
    gdb_stop_machine_paused();
    gdb_replay_attached();
}

// ---- Starting and ending -------------------------------------------------------------

char *gdb_connection_text(const char *device)
{
    // The text is used as given: the defaults of "-s" and of the monitor's
    // "gdbserver" name the loopback interface themselves.
    if (strlen(device) > 3 && g_str_has_prefix(device, "tcp:")) {
        return g_strdup_printf("%s,wait=off,nodelay=on,server=on", device);
    }
    return g_strdup(device);
}

// ---- The client's character device ---------------------------------------------------

namespace
{
// The client's device and the front end the stub reads it through.
CharFrontend gdb_client_fe;
bool gdb_client_attached;
// The stub's own device, "chardev-gdb": what is written to it reaches the
// client as console output.
Chardev *gdb_console_chr;

void gdb_client_write(void *, const uint8_t *buf, size_t len)
{
    zuvo_chr_fe_write_all(&gdb_client_fe, buf, (int)len);
}

int gdb_chr_can_receive(void *)
{
    // A whole packet at most; the stub parses byte by byte.
    return MAX_PACKET_LENGTH;
}

// Set while the client's bytes are being parsed: a packet that ends the
// session ("k", "vKill") then runs inside the device's own read path, which
// must not see its device freed under it.
bool gdb_in_receive;

void gdb_chr_receive(void *, const uint8_t *buf, int size)
{
    gdb_in_receive = true;
    // The bytes live in the device's buffer: once a packet detached the
    // client, none of the rest is parsed.
    for (int i = 0; i < size && gdb_client_attached; i++) {
        gdb_read_byte(buf[i]);
    }
    gdb_in_receive = false;
}

void gdb_client_delete_bh(void *opaque)
{
    zuvo_chr_delete_detached(CHARDEV(opaque));
}

void gdb_chr_event(void *, ZUVOChrEvent event)
{
    if (event == CHR_EVENT_OPENED) {
        gdb_chr_event_opened();
    }
}

void gdb_client_detach(void)
{
    if (gdb_client_attached) {
        if (gdb_in_receive) {
            // Detached from inside the device's read path: the handlers go
            // now, the device itself once that path has returned.
            Chardev *chr = zuvo_chr_fe_get_driver(&gdb_client_fe);
            zuvo_chr_fe_deinit(&gdb_client_fe, false);
            aio_bh_schedule_oneshot(zuvo_get_aio_context(), gdb_client_delete_bh, chr);
        } else {
            zuvo_chr_fe_deinit(&gdb_client_fe, true);
        }
        gdb_client_attached = false;
    }
    gdb_detach_transport();
}

int gdb_monitor_write(Chardev *, const uint8_t *buf, int len)
{
    g_autoptr(GString) hex_buf = g_string_new("O");
    gdb_memtohex(hex_buf, buf, len);
    gdb_put_packet(hex_buf->str);
    return len;
}

bool gdb_monitor_open(Chardev *, ChardevBackend *, Error **)
{
    return true;
}

void char_gdb_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->internal = true;
    cc->chr_open = gdb_monitor_open;
    cc->chr_write = gdb_monitor_write;
}

const TypeInfo char_gdb_type_info = {
    .name = TYPE_CHARDEV_GDB,
    .parent = TYPE_CHARDEV,
    .class_init = char_gdb_class_init,
};

// "monitor" lines from the client run on a human monitor of the stub's own
// device: each line is one NUL-terminated chunk, the output comes back as
// console packets.
void gdb_monitor_input(void *, const uint8_t *buf, size_t len)
{
    zuvo_chr_be_write(gdb_console_chr, buf, int(len));
}

void gdb_start_monitor(void)
{
    Error *err = nullptr;
    if (!monitor_new_hmp(nullptr, gdb_console_chr->label, false, &err)) {
        error_report_err(err);
        return;
    }
    gdb_set_monitor_input(gdb_monitor_input, nullptr);
}

void register_gdb_types(void)
{
    type_register_static(&char_gdb_type_info);
}
} // namespace

type_init(register_gdb_types)

    Chardev *gdb_console_chardev(void)
{
    return gdb_console_chr;
}

static void gdb_create_processes(void)
{
    for (int i = 0; i < gdbserver_state.process_num; i++) {
        g_free(gdbserver_state.processes[i].target_xml);
    }
    g_free(gdbserver_state.processes);
    gdbserver_state.processes = nullptr;
    gdbserver_state.process_num = 0;
    // CPU clusters would add a process each; this machine has none, so
    // every CPU belongs to the default process.
    gdb_create_default_process(&gdbserver_state);
}

bool gdbserver_start(const char *device, Error **errp)
{
    if (ZTAILQ_EMPTY(&cpus_queue)) {
        error_setg(errp, "gdbstub: meaningless to attach gdb to a machine without any CPU.");
        return false;
    }
    AccelState *accel = current_accel();
    if (accel && !accel_supports_guest_debug(accel)) {
        error_setg(errp, "gdbstub: current accelerator doesn't support guest debugging");
        return false;
    }
    if (!device || !*device) {
        error_setg(errp, "gdbstub: missing connection string");
        return false;
    }
    trace_gdbstub_op_start(device);

    Chardev *chr = nullptr;
    if (strcmp(device, "none") != 0) {
        g_autofree char *text = gdb_connection_text(device);
        chr = zuvo_chr_new_noreplay("gdb", text, true, nullptr);
        if (!chr) {
            error_setg(errp, "gdbstub: couldn't create chardev");
            return false;
        }
    }
    if (gdbserver_state.init) {
        gdb_client_detach();
        gdbserver_state.allow_stop_reply = false;
    } else {
        gdb_init_gdbserver_state();
        if (!vm_state_handler_registered) {
            vm_state_handler_registered = gdb_register_vm_state_handler();
        }
        if (!gdb_console_chr) {
            gdb_console_chr =
                zuvo_chardev_new(nullptr, TYPE_CHARDEV_GDB, nullptr, nullptr, &error_abort);
            gdb_start_monitor();
        }
    }
    gdb_create_processes();
    gdbserver_state.state = RS_INACTIVE;
    if (chr) {
        if (!zuvo_chr_fe_init(&gdb_client_fe, chr, errp)) {
            object_unparent(OBJECT(chr));
            return false;
        }
        gdb_client_attached = true;
        gdbserver_system_state.write = gdb_client_write;
        gdbserver_system_state.opaque = nullptr;
        zuvo_chr_fe_set_handlers(&gdb_client_fe, gdb_chr_can_receive, gdb_chr_receive,
                                 gdb_chr_event, nullptr, nullptr, nullptr, true);
        gdbserver_state.state = RS_IDLE;
    }
    gdb_syscall_reset();
    return true;
}

void gdb_exit(int code)
{
    if (!gdbserver_state.init) {
        return;
    }
    trace_gdbstub_op_exiting((uint8_t)code);
    if (gdbserver_state.allow_stop_reply) {
        char buf[4];
        snprintf(buf, sizeof(buf), "W%02x", (uint8_t)code);
        gdb_put_packet(buf);
        gdbserver_state.allow_stop_reply = false;
    }
    gdb_client_detach();
}

void gdb_zuvo_exit(int code)
{
    gdb_request_shutdown(code);
}

void gdb_set_stop_cpu(CPUState *cpu)
{
    if (!gdbserver_state.init || !gdbserver_state.process_num) {
        // No debugger stub: no client to report the stop to.
        return;
    }
    GDBProcess *p = gdb_get_cpu_process(cpu);
    if (!p->attached) {
        // A stop on a detached process's CPU is not reported as that CPU.
        return;
    }
    gdbserver_state.c_cpu = cpu;
    gdbserver_state.g_cpu = cpu;
}

int gdb_get_cpu_index(CPUState *cpu)
{
    return cpu->cpu_index + 1;
}

// ---- Stop replies --------------------------------------------------------------------

void gdb_build_stop_packet(GString *buf, CPUState *cpu)
{
    g_string_printf(buf, "T%02xcore:%02x;", 5, gdb_get_cpu_index(cpu));
}

void gdb_vm_state_change(void *, bool running, int state)
{
    CPUState *cpu = gdbserver_state.c_cpu;
    g_autoptr(GString) buf = g_string_new(nullptr);
    g_autoptr(GString) tid = g_string_new(nullptr);
    const char *type;
    int ret;

    if (running || gdbserver_state.state == RS_INACTIVE) {
        return;
    }
    // A pending system call sends its "F" packet instead.
    if (gdb_handled_syscall()) {
        return;
    }
    if (cpu == nullptr || !gdbserver_state.allow_stop_reply) {
        return;
    }
    gdb_append_thread_id(cpu, tid);

    switch (state) {
    case RUN_STATE_DEBUG:
        if (cpu->watchpoint_hit) {
            switch (cpu->watchpoint_hit->flags & BP_MEM_ACCESS) {
            case BP_MEM_READ:
                type = "r";
                break;
            case BP_MEM_ACCESS:
                type = "a";
                break;
            default:
                type = "";
                break;
            }
            trace_gdbstub_hit_watchpoint(type, gdb_get_cpu_index(cpu), cpu->watchpoint_hit->vaddr);
            g_string_printf(buf, "T%02xthread:%s;%swatch:%" PRIx64 ";", 5, tid->str, type,
                            cpu->watchpoint_hit->vaddr);
            cpu->watchpoint_hit = nullptr;
            goto send_packet;
        }
        trace_gdbstub_hit_break();
        ret = 5;
        break;
    case RUN_STATE_PAUSED:
        trace_gdbstub_hit_paused();
        ret = 2;
        break;
    case RUN_STATE_SHUTDOWN:
        trace_gdbstub_hit_shutdown();
        ret = 3;
        break;
    case RUN_STATE_IO_ERROR:
        trace_gdbstub_hit_io_error();
        ret = 17;
        break;
    case RUN_STATE_WATCHDOG:
        trace_gdbstub_hit_watchdog();
        ret = 14;
        break;
    case RUN_STATE_INTERNAL_ERROR:
        trace_gdbstub_hit_internal_error();
        ret = 6;
        break;
    case RUN_STATE_SAVE_VM:
    case RUN_STATE_RESTORE_VM:
        return;
    case RUN_STATE_FINISH_MIGRATE:
        ret = 24;
        break;
    default:
        trace_gdbstub_hit_unknown(state);
        ret = 143;
        break;
    }
    gdb_set_stop_cpu(cpu);
    g_string_printf(buf, "T%02xthread:%s;", ret, tid->str);

send_packet:
    gdb_put_packet(buf->str);
    gdbserver_state.allow_stop_reply = false;
    // Stepping is over once the stop is reported.
    gdb_cpu_single_step(cpu, 0);
}

// ---- Resuming ------------------------------------------------------------------------

void gdb_continue(void)
{
    if (!gdb_runstate_needs_reset()) {
        trace_gdbstub_op_continue();
        gdb_vm_start();
    }
}

int gdb_continue_partial(char *newstates)
{
    if (gdb_runstate_needs_reset()) {
        return 0;
    }
    bool step_requested = false;
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        if (newstates[cpu->cpu_index] == 's') {
            step_requested = true;
            break;
        }
    }
    if (!gdb_vm_prepare_start(step_requested)) {
        return 0;
    }
    bool resumed = false;
    CPU_FOREACH(cpu)
    {
        switch (newstates[cpu->cpu_index]) {
        case 's':
            trace_gdbstub_op_stepping(cpu->cpu_index);
            gdb_cpu_single_step(cpu, gdbserver_state.sstep_flags);
            gdb_cpu_resume(cpu);
            resumed = true;
            break;
        case 'c':
            trace_gdbstub_op_continue_cpu(cpu->cpu_index);
            gdb_cpu_resume(cpu);
            resumed = true;
            break;
        default:
            break;
        }
    }
    if (resumed) {
        gdb_clock_enable();
    }
    return 0;
}

int gdb_signal_to_target(int sig)
{
    return sig == 2 || sig == 5 ? sig : -1;
}

// ---- Breakpoints and memory ----------------------------------------------------------

// Breakpoints and watchpoints are the accelerator's: one without the hook
// answers "not supported", which the client takes as an empty reply.
int gdb_breakpoint_insert(CPUState *cs, int type, vaddr addr, vaddr len)
{
    const AccelOpsClass *ops = cpus_get_accel();
    if (!ops || !ops->insert_gdbstub_breakpoint) {
        return -ENOSYS;
    }
    return ops->insert_gdbstub_breakpoint(cs, type, addr, len);
}

int gdb_breakpoint_remove(CPUState *cs, int type, vaddr addr, vaddr len)
{
    const AccelOpsClass *ops = cpus_get_accel();
    if (!ops || !ops->remove_gdbstub_breakpoint) {
        return -ENOSYS;
    }
    return ops->remove_gdbstub_breakpoint(cs, type, addr, len);
}

void gdb_breakpoint_remove_all(CPUState *cs)
{
    const AccelOpsClass *ops = cpus_get_accel();
    if (ops && ops->remove_all_gdbstub_breakpoints) {
        ops->remove_all_gdbstub_breakpoints(cs);
    }
}

int gdb_target_memory_rw_debug(CPUState *cpu, hwaddr addr, uint8_t *buf, int len, bool is_write)
{
    if (phy_memory_mode) {
        MemTxResult res = address_space_rw(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf,
                                           len, is_write);
        return res == MEMTX_OK ? 0 : -1;
    }
    if (cpu->cc->memory_rw_debug) {
        return cpu->cc->memory_rw_debug(cpu, addr, buf, len, is_write);
    }
    return cpu_memory_rw_debug(cpu, addr, buf, len, is_write);
}

// ---- Queries of the system part ------------------------------------------------------

#define get_param(p, i) (&g_array_index(p, GdbCmdVariant, i))

void gdb_handle_query_zuvo_phy_mem_mode(GArray *, void *)
{
    g_string_printf(gdbserver_state.str_buf, "%d", phy_memory_mode);
    gdb_put_strbuf();
}

void gdb_handle_set_zuvo_phy_mem_mode(GArray *params, void *)
{
    if (!params->len) {
        gdb_put_packet("E22");
        return;
    }
    phy_memory_mode = get_param(params, 0)->val_ul ? 1 : 0;
    gdb_put_packet("OK");
}

void gdb_handle_query_attached(GArray *, void *)
{
    gdb_put_packet("1");
}

void gdb_monitor_output(const uint8_t *buf, size_t len)
{
    // Console output: "O" and the bytes in hex, cut to fit one packet.
    size_t max = (MAX_PACKET_LENGTH / 2) - 1;
    while (len) {
        size_t n = MIN(len, max);
        g_autoptr(GString) hex = g_string_new("O");
        gdb_memtohex(hex, buf, (int)n);
        gdb_put_packet(hex->str);
        buf += n;
        len -= n;
    }
}

void gdb_handle_query_rcmd(GArray *params, void *)
{
    if (!params->len) {
        gdb_put_packet("E22");
        return;
    }
    const char *hex = get_param(params, 0)->data;
    size_t len = strlen(hex);
    if (len % 2) {
        gdb_put_packet("E01");
        return;
    }
    g_assert(gdbserver_state.mem_buf->len == 0);
    gdb_hextomem(gdbserver_state.mem_buf, hex, (int)(len / 2));
    uint8_t zero = 0;
    g_byte_array_append(gdbserver_state.mem_buf, &zero, 1);
    if (gdbserver_system_state.mon_input) {
        // The monitor runs the line at once; its output arrives as "O" packets.
        gdbserver_system_state.mon_input(gdbserver_system_state.mon_opaque,
                                         gdbserver_state.mem_buf->data,
                                         gdbserver_state.mem_buf->len);
    } else {
        static const char no_monitor[] = "No monitor is available to run the command.\n";
        gdb_monitor_output((const uint8_t *)no_monitor, sizeof(no_monitor) - 1);
    }
    gdb_put_packet("OK");
}

// ---- System calls through the client -------------------------------------------------

bool use_gdb_syscalls(void)
{
    // Only the automatic semihosting target is used here.
    if (gdb_syscall_mode == GDB_SYS_UNKNOWN) {
        gdb_syscall_mode =
            gdbserver_state.init && gdbserver_state.c_cpu ? GDB_SYS_ENABLED : GDB_SYS_DISABLED;
    }
    return gdb_syscall_mode == GDB_SYS_ENABLED;
}

void gdb_disable_syscalls(void)
{
    gdb_syscall_mode = GDB_SYS_DISABLED;
}

void gdb_syscall_reset(void)
{
    gdbserver_syscall_state.current_syscall_cb = nullptr;
}

bool gdb_handled_syscall(void)
{
    if (gdbserver_syscall_state.current_syscall_cb) {
        gdb_put_packet(gdbserver_syscall_state.syscall_buf);
        return true;
    }
    return false;
}

void gdb_do_syscall(gdb_syscall_complete_cb cb, const char *fmt, ...)
{
    if (!gdbserver_state.init || !gdbserver_state.c_cpu) {
        return;
    }
    gdbserver_syscall_state.current_syscall_cb = cb;
    char *p = gdbserver_syscall_state.syscall_buf;
    char *p_end = p + sizeof(gdbserver_syscall_state.syscall_buf);
    p += snprintf(p, p_end - p, "F");

    va_list va;
    va_start(va, fmt);
    while (*fmt && p < p_end) {
        if (*fmt != '%') {
            *p++ = *fmt++;
            continue;
        }
        fmt++;
        int n = 0;
        switch (*fmt++) {
        case 'x':
            n = snprintf(p, p_end - p, "%x", va_arg(va, uint32_t));
            break;
        case 'l':
            if (*fmt++ == 'x') {
                n = snprintf(p, p_end - p, "%" PRIx64, va_arg(va, uint64_t));
                break;
            }
            error_report("gdbstub: Bad syscall format string '%s'", fmt - 1);
            break;
        case 's': {
            uint64_t addr = va_arg(va, uint64_t);
            n = snprintf(p, p_end - p, "%" PRIx64 "/%x", addr, va_arg(va, uint32_t));
            break;
        }
        default:
            error_report("gdbstub: Bad syscall format string '%s'", fmt - 1);
            break;
        }
        p += MIN(n, (int)(p_end - p));
    }
    va_end(va);
    // Cut to the buffer, always terminated.
    if (p >= p_end) {
        p = p_end - 1;
    }
    *p = '\0';
    gdb_syscall_handling();
}

static int gdb_to_host_errno(uint64_t err)
{
    switch (err) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 9:
    case 13:
    case 14:
    case 16:
    case 17:
    case 19:
    case 20:
    case 21:
    case 23:
    case 24:
    case 27:
    case 28:
    case 29:
    case 30:
        // The numbers from 1 to 30 agree with the host's.
        return (int)err;
    case 91:
        return ENAMETOOLONG;
    default:
        return EINVAL;
    }
}

void gdb_handle_file_io(GArray *params, void *)
{
    if (params->len >= 1 && gdbserver_syscall_state.current_syscall_cb) {
        uint64_t ret = get_param(params, 0)->val_ull;
        int err = params->len >= 2 ? gdb_to_host_errno(get_param(params, 1)->val_ull) : 0;
        gdbserver_syscall_state.current_syscall_cb(gdbserver_state.c_cpu, ret, err);
        gdbserver_syscall_state.current_syscall_cb = nullptr;
    }
    if (params->len >= 3 && get_param(params, 2)->opcode == (uint8_t)'C') {
        gdb_put_packet("T02");
        return;
    }
    gdb_continue();
}

int host_to_gdb_errno(int err)
{
    switch (err) {
    case EPERM:
    case ENOENT:
    case EINTR:
    case EIO:
    case EBADF:
    case EACCES:
    case EFAULT:
    case EBUSY:
    case EEXIST:
    case ENODEV:
    case ENOTDIR:
    case EISDIR:
    case EINVAL:
    case ENFILE:
    case EMFILE:
    case EFBIG:
    case ENOSPC:
    case ESPIPE:
    case EROFS:
        return err;
    case ENAMETOOLONG:
        return 91;
    case ENOSYS:
        return 88;
    default:
        return 9999;
    }
}
