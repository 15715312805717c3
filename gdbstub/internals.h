// The debugger stub's own state and the calls between its parts: the
// packet layer, the command handlers and the system glue.
#pragma once

#include "util/osdep.h"
#include "accel/accel.h"
#include "gdbstub/gdbstub.h"
#include "hw/core/cpu.h"
#include "run-control.h"
#include "system/runstate.h"

#define MAX_PACKET_LENGTH 131104

#define SSTEP_ENABLE 0x1
#define SSTEP_NOIRQ 0x2
#define SSTEP_NOTIMER 0x4

// Watchpoint kinds in a CPU watchpoint's flags.
#define BP_MEM_READ 0x01
#define BP_MEM_WRITE 0x02
#define BP_MEM_ACCESS (BP_MEM_READ | BP_MEM_WRITE)

enum RSState {
    RS_INACTIVE,
    RS_IDLE,
    RS_GETLINE,
    RS_GETLINE_ESC,
    RS_GETLINE_RLE,
    RS_CHKSUM1,
    RS_CHKSUM2,
};

typedef struct GDBProcess {
    uint32_t pid = 0;
    bool attached = false;
    char *target_xml = nullptr;
} GDBProcess;

typedef struct GDBState {
    bool init;
    CPUState *c_cpu;
    CPUState *g_cpu;
    CPUState *query_cpu;
    enum RSState state;
    char line_buf[MAX_PACKET_LENGTH];
    int line_buf_index;
    int line_sum;
    int line_csum;
    GByteArray *last_packet;
    bool multiprocess;
    GDBProcess *processes;
    int process_num;
    GString *str_buf;
    GByteArray *mem_buf;
    AccelGdbConfig accel_config;
    int sstep_flags;
    bool allow_stop_reply;
} GDBState;

extern GDBState gdbserver_state;

typedef struct GDBRegisterState {
    int base_reg;
    gdb_get_reg_cb get_reg;
    gdb_set_reg_cb set_reg;
    const GDBFeature *feature;
} GDBRegisterState;

typedef enum GDBThreadIdKind {
    GDB_ONE_THREAD = 0,
    GDB_ALL_THREADS,
    GDB_ALL_PROCESSES,
    GDB_READ_THREAD_ERR,
} GDBThreadIdKind;

typedef enum GdbBreakpointType {
    GDB_BREAKPOINT_SW = 0,
    GDB_BREAKPOINT_HW = 1,
    GDB_WATCHPOINT_WRITE = 2,
    GDB_WATCHPOINT_READ = 3,
    GDB_WATCHPOINT_ACCESS = 4,
} GdbBreakpointType;

typedef union GdbCmdVariant {
    const char *data;
    uint8_t opcode;
    uint32_t val_ul;
    uint64_t val_ull;
    struct {
        GDBThreadIdKind kind;
        uint32_t pid;
        uint32_t tid;
    } thread_id;
} GdbCmdVariant;

typedef void (*GdbCmdHandler)(GArray *params, void *user_ctx);

typedef struct GdbCmdParseEntry {
    GdbCmdHandler handler = nullptr;
    const char *cmd = nullptr;
    bool cmd_startswith = false;
    const char *schema = nullptr;
    bool allow_stop_reply = false;
    bool need_cpu_context = false;
} GdbCmdParseEntry;

// Extensions a CPU model may add: texts for the "Supported" reply, and
// further "q" and "Q" entries tried after the built-in tables.  Each text
// and each entry is added once; nothing of this machine adds any.
void gdb_extend_qsupported_features(const char *qflags);
void gdb_extend_query_table(GPtrArray *new_queries);
void gdb_extend_set_table(GPtrArray *new_sets);

// Packet layer.
void gdb_init_gdbserver_state(void);
void gdb_read_byte(uint8_t ch);
void gdb_put_packet(const char *buf);
void gdb_put_packet_binary(const char *buf, int len, bool dump);
void gdb_put_strbuf(void);
void gdb_memtohex(GString *buf, const uint8_t *mem, int len);
void gdb_hextomem(GByteArray *mem, const char *buf, int len);
void gdb_memtox(GString *buf, const char *mem, int len);

// Command handlers.
void gdb_handle_packet(const char *line_buf);
void gdb_append_thread_id(CPUState *cpu, GString *buf);
CPUState *gdb_first_attached_cpu(void);
GDBProcess *gdb_get_cpu_process(CPUState *cpu);
void gdb_create_default_process(GDBState *s);
uint32_t gdb_get_cpu_pid(CPUState *cpu);

// System glue.
void gdb_put_buffer(const uint8_t *buf, int len);
bool gdb_got_immediate_ack(void);
int gdb_target_memory_rw_debug(CPUState *cpu, hwaddr addr, uint8_t *buf, int len, bool is_write);
void gdb_continue(void);
int gdb_continue_partial(char *newstates);
int gdb_signal_to_target(int sig);
int gdb_breakpoint_insert(CPUState *cs, int type, vaddr addr, vaddr len);
int gdb_breakpoint_remove(CPUState *cs, int type, vaddr addr, vaddr len);
void gdb_breakpoint_remove_all(CPUState *cs);
void gdb_build_stop_packet(GString *buf, CPUState *cpu);
void gdb_zuvo_exit(int code);
void gdb_vm_state_change(void *opaque, bool running, int state);
void gdb_disable_syscalls(void);
void gdb_syscall_reset(void);
bool gdb_handled_syscall(void);
void gdb_handle_file_io(GArray *params, void *user_ctx);
void gdb_handle_query_rcmd(GArray *params, void *user_ctx);
void gdb_handle_query_attached(GArray *params, void *user_ctx);
void gdb_handle_query_zuvo_phy_mem_mode(GArray *params, void *user_ctx);
void gdb_handle_set_zuvo_phy_mem_mode(GArray *params, void *user_ctx);
void gdb_chr_event_opened(void);
// The character-device text for DEVICE: a TCP server that does not wait
// for a client, on 127.0.0.1 when no host is named.
char *gdb_connection_text(const char *device);
// The console-output packet of the monitor bridge: "O" and the bytes in hex.
void gdb_monitor_output(const uint8_t *buf, size_t len);

// The connection seam.  Until character devices exist, a connection is a
// write callback that a transport attaches; it then feeds every received
// byte to gdb_read_byte.
typedef void GDBTransportWrite(void *opaque, const uint8_t *buf, size_t len);
void gdb_attach_transport(GDBTransportWrite *write, void *opaque);
void gdb_detach_transport(void);
// The stub's console device ("chardev-gdb", made at the first start): bytes
// written to it reach the client as console-output packets.
#define TYPE_CHARDEV_GDB "chardev-gdb"
typedef struct Chardev Chardev;
Chardev *gdb_console_chardev(void);
// Where monitor command lines from the client go; null without a monitor.
typedef void GDBMonitorInput(void *opaque, const uint8_t *buf, size_t len);
void gdb_set_monitor_input(GDBMonitorInput *input, void *opaque);
// The monitor input in place, and its opaque pointer.
GDBMonitorInput *gdb_get_monitor_input(void **opaque);
