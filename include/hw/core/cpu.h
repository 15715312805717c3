// The CPU base object: the abstract "cpu" device with its class, the
// system-emulation hooks a CPU model provides, the wrappers the memory
// API, dumps and the debugger call, "-cpu" parsing and listing, the list
// of all vCPUs, and the abstract "cpu-core" device.
//
// A vCPU whose creator does not go through the object model (a plain
// record added with cpu_list_add) keeps working: nothing here requires the
// object header to be initialised unless the CPU was made as an object.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "exec/hwaddr.h"
#include "exec/memattrs.h"
#include "exec/vaddr.h"
#include "util/thread.h"
#include "util/lockcnt.h"
#include "hw/core/zdev.h"

#include <setjmp.h>

typedef struct CPUState CPUState;
typedef struct CPUAddressSpace CPUAddressSpace;
typedef struct AddressSpace AddressSpace;
typedef struct MemoryRegion MemoryRegion;
typedef struct MemoryMappingList MemoryMappingList;
typedef struct zuvo_work_item zuvo_work_item;
typedef struct Error Error;
typedef struct _GArray GArray;
typedef struct _GByteArray GByteArray;
typedef struct TCGCPUOps TCGCPUOps;
typedef struct CPUJumpCache CPUJumpCache;
typedef struct CPUPluginState CPUPluginState;

// Watchpoint flag bits as this layer treats them.
#define BP_MEM_READ 0x01
#define BP_MEM_WRITE 0x02
#define BP_MEM_ACCESS (BP_MEM_READ | BP_MEM_WRITE)
#define BP_STOP_BEFORE_ACCESS 0x04
#define BP_GDB 0x10
#define BP_CPU 0x20
#define BP_WATCHPOINT_HIT_READ 0x40
#define BP_WATCHPOINT_HIT_WRITE 0x80
#define BP_WATCHPOINT_HIT (BP_WATCHPOINT_HIT_READ | BP_WATCHPOINT_HIT_WRITE)

// Members keep their names; `vaddr` as a member hides the type, so the
// fields are spelt with its underlying width.
typedef struct CPUWatchpoint {
    uint64_t vaddr = 0;
    uint64_t len = 0;
    uint64_t hitaddr = 0;
    MemTxAttrs hitattrs = {};
    int flags = 0;
    ZTAILQ_ENTRY(CPUWatchpoint) entry = {};
} CPUWatchpoint;

typedef ZTAILQ_HEAD(CPUWatchpointList, CPUWatchpoint) CPUWatchpointList;

// A breakpoint: BP_GDB ones (the debugger's) head the list, BP_CPU ones
// (the guest's own debug registers) follow.
typedef struct CPUBreakpoint {
    uint64_t pc = 0;
    int flags = 0;
    ZTAILQ_ENTRY(CPUBreakpoint) entry = {};
} CPUBreakpoint;

typedef ZTAILQ_HEAD(CPUBreakpointList, CPUBreakpoint) CPUBreakpointList;

typedef struct TranslateForDebugResult {
    hwaddr physaddr = 0;
    MemTxAttrs attrs = {};
    int lg_page_size = 0;
} TranslateForDebugResult;

typedef struct ArchDumpInfo ArchDumpInfo;
typedef struct disassemble_info disassemble_info;
typedef struct GuestPanicInformation GuestPanicInformation;
typedef struct DumpState DumpState;
typedef struct VMStateDescription VMStateDescription;
typedef struct GuestPhysBlockList GuestPhysBlockList;
typedef int (*WriteCoreDumpFunction)(const void *buf, size_t size, void *opaque);

// The system-emulation hooks of a CPU model; all but `has_work` may be null.
typedef struct SysemuCPUOps {
    bool (*has_work)(CPUState *cpu) = nullptr;
    bool (*get_memory_mapping)(CPUState *cpu, MemoryMappingList *list, Error **errp) = nullptr;
    bool (*get_paging_enabled)(const CPUState *cpu) = nullptr;
    // Virtual to physical for the debugger; all ones when unmapped.
    hwaddr (*get_phys_addr_debug)(CPUState *cpu, vaddr addr) = nullptr;
    // The richer form with attributes and page size.
    bool (*translate_for_debug)(CPUState *cpu, vaddr addr,
                                TranslateForDebugResult *result) = nullptr;
    int (*asidx_from_attrs)(CPUState *cpu, MemTxAttrs attrs) = nullptr;
    GuestPanicInformation *(*get_crash_info)(CPUState *cpu) = nullptr;
    int (*write_elf32_note)(WriteCoreDumpFunction f, CPUState *cpu, int cpuid,
                            DumpState *s) = nullptr;
    int (*write_elf64_note)(WriteCoreDumpFunction f, CPUState *cpu, int cpuid,
                            DumpState *s) = nullptr;
    int (*write_elf32_zuvonote)(WriteCoreDumpFunction f, CPUState *cpu, DumpState *s) = nullptr;
    int (*write_elf64_zuvonote)(WriteCoreDumpFunction f, CPUState *cpu, DumpState *s) = nullptr;
    int (*get_dump_info)(ArchDumpInfo *info, const GuestPhysBlockList *guest_phys_blocks) = nullptr;
    ssize_t (*get_note_size)(int class_, int machine, int nr_cpus) = nullptr;
    bool (*internal_is_big_endian)(CPUState *cpu) = nullptr;
    int (*monitor_get_register)(CPUState *cs, const char *name, int64_t *pval) = nullptr;
    const void *monitor_defs = nullptr;
    const VMStateDescription *legacy_vmsd = nullptr;
} SysemuCPUOps;

typedef struct CPUClass {
    DeviceClass parent_class = {};
    ObjectClass *(*class_by_name)(const char *cpu_model) = nullptr;
    void (*list_cpus)(void) = nullptr;
    void (*parse_features)(const char *typename_, char *str, Error **errp) = nullptr;
    int (*memory_rw_debug)(CPUState *cpu, vaddr addr, uint8_t *buf, size_t len,
                           bool is_write) = nullptr;
    // The register dump of a fatal hardware error (flags: CPU_DUMP_*).
    void (*dump_state)(CPUState *cpu, FILE *f, int flags) = nullptr;
    int64_t (*get_arch_id)(CPUState *cpu) = nullptr;
    void (*set_pc)(CPUState *cpu, vaddr value) = nullptr;
    vaddr (*get_pc)(CPUState *cpu) = nullptr;
    // Moves a breakpoint address to where the model checks for it.
    vaddr (*gdb_adjust_breakpoint)(CPUState *cpu, vaddr addr) = nullptr;
    // The execution engine's hooks (null for CPUs it never runs).
    const TCGCPUOps *tcg_ops = nullptr;
    int (*gdb_read_register)(CPUState *cpu, GByteArray *buf, int reg) = nullptr;
    int (*gdb_write_register)(CPUState *cpu, uint8_t *buf, int reg) = nullptr;
    const char *gdb_core_xml_file = nullptr;
    const char *(*gdb_arch_name)(CPUState *cpu) = nullptr;
    const char *(*gdb_get_core_xml_file)(CPUState *cpu) = nullptr;
    // The short name of an exception vector, for logs.
    const char *(*exception_name)(int vector) = nullptr;
    // Fills the architecture fields of the disassembler's description.
    void (*disas_set_info)(CPUState *cpu, disassemble_info *info) = nullptr;
    // A non-null note marks the model deprecated in the listing.
    const char *deprecation_note = nullptr;
    const SysemuCPUOps *sysemu_ops = nullptr;
    // The accelerator's class for this CPU type, once the accelerator is set up.
    struct AccelCPUClass *accel_cpu = nullptr;
    int reset_dump_flags = 0;
    int gdb_num_core_regs = 0;
    bool gdb_stop_before_watchpoint = false;
    // Highest address-space index of the class's vCPUs.
    int max_as = 0;
} CPUClass;

#define CPU_DUMP_CODE 0x00010000
#define CPU_DUMP_FPU 0x00020000

// A cpu_index not given by the vCPU's creator; cpu_list_add assigns one.
#define UNASSIGNED_CPU_INDEX (-1)

struct CPUState {
    DeviceState parent_obj = {};
    int cpu_index = UNASSIGNED_CPU_INDEX;
    CPUClass *cc = nullptr;
    AddressSpace *as = nullptr;
    CPUAddressSpace *cpu_ases = nullptr;
    MemoryRegion *memory = nullptr;
    // TCGIOMMUNotifier pointers; see tcg_iommu_init_notifier_list.
    GArray *iommu_notifiers = nullptr;
    // Set once the vCPU's thread exists.
    ZuvoCond *halt_cond = nullptr;
    bool running = false;
    int64_t throttle_us_per_full = 0;
    // -1 when the CPU belongs to no cluster.
    int cluster_index = -1;
    // The debugger's registered register features (GDBRegisterState).
    GArray *gdb_regs = nullptr;
    int gdb_num_regs = 0;
    int gdb_num_g_regs = 0;
    CPUWatchpoint *watchpoint_hit = nullptr;
    CPUWatchpointList watchpoints = ZTAILQ_HEAD_INITIALIZER(watchpoints);
    ZTAILQ_ENTRY(CPUState) node = {};

    // vCPU control: the thread, its wake-ups and the stop hand-shake.
    // `stop`, `stopped`, `created` and `unplug` change under the BZL;
    // `thread_kicked` is cleared by atomic exchange, `exit_request` and
    // `interrupt_request` are read by the running vCPU without the BZL.
    ZuvoThread *thread = nullptr;
    // The host id of the vCPU's thread, recorded by the thread itself.
    uint32_t thread_id = 0;
    // Set while the vCPU has its software TLB (from tlb_init to
    // tlb_destroy); a vCPU without one has nothing to flush.
    bool tlb_initialized = false;
    ZuvoSemaphore *sem = nullptr;
    bool thread_kicked = false;
    bool created = false;
    bool stop = false;
    // A throttle sleep is queued for this vCPU (set and cleared atomically).
    bool throttle_thread_scheduled = false;
    bool stopped = false;
    bool unplug = false;
    bool exit_request = false;
    // Bumped by every kick; a halted vCPU polling for work watches it
    // without the BZL.
    uint32_t halt_kicks = 0;
    // How long the next idle wait spins for a kick before it sleeps (ns);
    // grown and shrunk by the vCPU's own thread after each wait.
    int64_t halt_poll_ns = 0;
    bool crash_occurred = false;
    // The CPU starts (and resets to) halted: property "start-powered-off".
    bool start_powered_off = false;
    // Copied from the machine class at realize.
    bool ignore_memory_transaction_failures = false;
    // Nonzero while halted; the saved state carries it as a 32-bit word.
    uint32_t halted = 0;
    uint32_t interrupt_request = 0;
    int exception_index = -1;
    int nr_threads = 1;
    int singlestep_flags = 0;
    uint64_t random_seed = 0;
    // Hypervisor calls of this vCPU in progress (the accelerator blocker).
    ZuvoLockCnt in_ioctl_lock = {};
    // Work queued for the vCPU's thread, in queueing order.
    ZuvoMutex work_mutex = {.lock = SRWLOCK_INIT, .initialized = true};
    zuvo_work_item *work_list_head = nullptr;
    zuvo_work_item *work_list_tail = nullptr;

    // The execution engine's view of the vCPU.  The words translated code
    // reads lie after this record, in front of the architecture state
    // (accel/tcg/cpu-neg.h).
    CPUJumpCache *tb_jmp_cache = nullptr;
    // Compile flags of the next block only; -1 when unset.
    uint32_t cflags_next_tb = UINT32_MAX;
    // The execution loop's long-jump target.
    sigjmp_buf jmp_env = {};
    // An exclusive section counted this vCPU and waits for it.
    bool has_waiter = false;
    int exclusive_context_count = 0;
    CPUBreakpointList breakpoints = ZTAILQ_HEAD_INITIALIZER(breakpoints);
    int64_t icount_budget = 0;
    int64_t icount_extra = 0;
    // Host return address of the last device access from translated code.
    uintptr_t mem_io_pc = 0;
    // The plug-ins' per-vCPU state; only CPUs made while the code
    // generator is the accelerator have one.
    CPUPluginState *plugin_state = nullptr;
};

#define TYPE_CPU "cpu"
static_assert(std::is_standard_layout_v<CPUState>);
DECLARE_OBJ_CHECKERS(CPUState, CPUClass, CPU, TYPE_CPU)

typedef ZTAILQ_HEAD(CPUTailQ, CPUState) CPUTailQ;
extern CPUTailQ cpus_queue;

#define CPU_FOREACH(cpu) ZTAILQ_FOREACH(cpu, &cpus_queue, node)
#define CPU_NEXT(cpu) ZTAILQ_NEXT(cpu, node)

// The vCPU the calling thread runs, or null outside vCPU threads.
extern thread_local constinit CPUState *current_cpu;

// ---- The CPU object ------------------------------------------------------------------

// Run by a model's own realize: debugger registers, the CPU list, state.
bool cpu_common_realize(CPUState *cpu, Error **errp);
void cpu_common_unrealize(CPUState *cpu);
// Creates and realizes a CPU of TYPENAME; a failure ends the process.
CPUState *cpu_create(const char *typename_);
// Cold reset of the device, then the trace event "cpu_reset".
void cpu_reset(CPUState *cpu);
void cpu_reset_interrupt(CPUState *cpu, int mask);
// The class's register dump into F (flags: CPU_DUMP_*), after fetching the
// registers from the accelerator; nothing for a class without one.
void cpu_dump_state(CPUState *cpu, FILE *f, int flags);
CPUState *cpu_by_arch_id(int64_t id);
bool cpu_exists(int64_t id);
// The concrete subclass of TYPENAME that CPU_MODEL names, or null.
ObjectClass *cpu_class_by_name(const char *typename_, const char *cpu_model);
// TYPENAME without the "-i386-cpu" suffix (a new string); null for no type.
char *cpu_model_from_type(const char *typename_);
// The CPU type of a "-cpu" argument; errors end the process.
const char *parse_cpu_option(const char *cpu_option);
// Registers NAME=VALUE (both copied) as a global property of the CPU type
// TYPENAME_ (kept as given), for a "-cpu" item.
void cpu_register_global_prop(const char *typename_, const char *name, const char *value);
// "-cpu help".
void list_cpus(void);
void cpu_exec_class_post_init(CPUClass *cc);
// The state every CPU saves when its class has no description of its own.
extern const VMStateDescription vmstate_cpu_common;

// Adds the vCPU to the end of the list, giving it the next free cpu_index
// when it has none; a vCPU without a class gets an empty one.  Once an
// index was assigned automatically, a vCPU with an index of its own is a
// programming error.  Removal frees the vCPU's watchpoints and unassigns
// the index.
void cpu_list_add(CPUState *cpu);
void cpu_list_remove(CPUState *cpu);
void cpu_list_lock(void);
void cpu_list_unlock(void);
// Changes on every add and remove.
uint32_t cpu_list_generation_id_get(void);
CPUState *zuvo_get_cpu(int index);

int cpu_asidx_from_attrs(CPUState *cpu, MemTxAttrs attrs);
bool cpu_translate_for_debug(CPUState *cpu, vaddr addr, TranslateForDebugResult *result);
bool cpu_paging_enabled(const CPUState *cpu);
bool cpu_get_memory_mapping(CPUState *cpu, MemoryMappingList *list, Error **errp);
GuestPanicInformation *cpu_get_crash_info(CPUState *cpu);
int cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, DumpState *s);
int cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, DumpState *s);
int cpu_write_elf32_zuvonote(WriteCoreDumpFunction f, CPUState *cpu, DumpState *s);
int cpu_write_elf64_zuvonote(WriteCoreDumpFunction f, CPUState *cpu, DumpState *s);
int cpu_get_dump_info(CPUState *cpu, ArchDumpInfo *info,
                      const GuestPhysBlockList *guest_phys_blocks);
ssize_t cpu_get_note_size(CPUState *cpu, int class_, int machine, int nr_cpus);
bool cpu_internal_is_big_endian(CPUState *cpu);
// Fetches register state the accelerator keeps elsewhere; translated code
// keeps it in the record, so there is nothing to fetch.
void cpu_synchronize_state(CPUState *cpu);

int cpu_watchpoint_insert(CPUState *cpu, vaddr addr, vaddr len, int flags,
                          CPUWatchpoint **watchpoint);
int cpu_watchpoint_remove(CPUState *cpu, vaddr addr, vaddr len, int flags);
void cpu_watchpoint_remove_by_ref(CPUState *cpu, CPUWatchpoint *watchpoint);
void cpu_watchpoint_remove_all(CPUState *cpu, int mask);

// Breakpoints; every change switches the inline jump-cache probe off.
int cpu_breakpoint_insert(CPUState *cpu, vaddr pc, int flags, CPUBreakpoint **breakpoint);
// 0, or -ENOENT when no breakpoint has that pc and those flags.
int cpu_breakpoint_remove(CPUState *cpu, vaddr pc, int flags);
void cpu_breakpoint_remove_by_ref(CPUState *cpu, CPUBreakpoint *breakpoint);
void cpu_breakpoint_remove_all(CPUState *cpu, int mask);
bool cpu_breakpoint_test(CPUState *cpu, vaddr pc, int mask);
