// The vCPU record and the vCPU class hooks as the memory API, watchpoints,
// memory save and the dump's mapping lists read them, and the list of all
// vCPUs.  The CPU core replaces this record with its object type; until
// then a vCPU is a plain record that its creator adds to the list.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "exec/hwaddr.h"
#include "exec/memattrs.h"
#include "exec/vaddr.h"

typedef struct CPUState CPUState;
typedef struct CPUAddressSpace CPUAddressSpace;
typedef struct AddressSpace AddressSpace;
typedef struct MemoryRegion MemoryRegion;
typedef struct MemoryMappingList MemoryMappingList;
typedef struct ZuvoCond ZuvoCond;
typedef struct Error Error;
typedef struct _GArray GArray;
typedef struct _GByteArray GByteArray;

// Watchpoint flag bits as this layer treats them.
#define BP_GDB 0x10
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

typedef struct TranslateForDebugResult {
    hwaddr physaddr = 0;
    MemTxAttrs attrs = {};
    int lg_page_size = 0;
} TranslateForDebugResult;

// The class hooks these layers call; each may be null.
typedef struct CPUClass {
    // Highest address-space index of the class's vCPUs.
    int max_as = 0;
    int (*asidx_from_attrs)(CPUState *cpu, MemTxAttrs attrs) = nullptr;
    // The attribute-aware debug translation, and the plain one that returns
    // the physical page address or all ones.
    bool (*translate_for_debug)(CPUState *cpu, vaddr addr,
                                TranslateForDebugResult *result) = nullptr;
    hwaddr (*get_phys_page_debug)(CPUState *cpu, vaddr addr) = nullptr;
    bool (*get_paging_enabled)(const CPUState *cpu) = nullptr;
    bool (*get_memory_mapping)(CPUState *cpu, MemoryMappingList *list, Error **errp) = nullptr;
    // The debugger's view: register access, the core description and the
    // program counter.
    int (*memory_rw_debug)(CPUState *cpu, vaddr addr, uint8_t *buf, size_t len,
                           bool is_write) = nullptr;
    void (*set_pc)(CPUState *cpu, vaddr value) = nullptr;
    int (*gdb_read_register)(CPUState *cpu, GByteArray *buf, int reg) = nullptr;
    int (*gdb_write_register)(CPUState *cpu, uint8_t *buf, int reg) = nullptr;
    const char *gdb_core_xml_file = nullptr;
    const char *(*gdb_arch_name)(CPUState *cpu) = nullptr;
    const char *(*gdb_get_core_xml_file)(CPUState *cpu) = nullptr;
    int gdb_num_core_regs = 0;
} CPUClass;

struct CPUState {
    int cpu_index = 0;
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
    uint32_t halted = 0;
    // Debugger single-step modes in use; 0 when not stepping.
    unsigned singlestep_flags = 0;
    // The debugger's registered register features (GDBRegisterState).
    GArray *gdb_regs = nullptr;
    int gdb_num_regs = 0;
    int gdb_num_g_regs = 0;
    CPUWatchpoint *watchpoint_hit = nullptr;
    CPUWatchpointList watchpoints = ZTAILQ_HEAD_INITIALIZER(watchpoints);
    ZTAILQ_ENTRY(CPUState) node = {};
};

typedef ZTAILQ_HEAD(CPUTailQ, CPUState) CPUTailQ;
extern CPUTailQ cpus_queue;

#define CPU_FOREACH(cpu) ZTAILQ_FOREACH(cpu, &cpus_queue, node)
#define CPU_NEXT(cpu) ZTAILQ_NEXT(cpu, node)

// The vCPU the calling thread runs, or null outside vCPU threads.
extern thread_local CPUState *current_cpu;

// Adds the vCPU to the end of the list; a vCPU without a class gets an
// empty one.  Removal frees the vCPU's watchpoints.
void cpu_list_add(CPUState *cpu);
void cpu_list_remove(CPUState *cpu);
CPUState *zuvo_get_cpu(int index);

int cpu_asidx_from_attrs(CPUState *cpu, MemTxAttrs attrs);
bool cpu_translate_for_debug(CPUState *cpu, vaddr addr, TranslateForDebugResult *result);
bool cpu_paging_enabled(const CPUState *cpu);
bool cpu_get_memory_mapping(CPUState *cpu, MemoryMappingList *list, Error **errp);
// Fetches register state the accelerator keeps elsewhere; translated code
// keeps it in the record, so there is nothing to fetch.
void cpu_synchronize_state(CPUState *cpu);

int cpu_watchpoint_insert(CPUState *cpu, vaddr addr, vaddr len, int flags,
                          CPUWatchpoint **watchpoint);
int cpu_watchpoint_remove(CPUState *cpu, vaddr addr, vaddr len, int flags);
void cpu_watchpoint_remove_by_ref(CPUState *cpu, CPUWatchpoint *watchpoint);
void cpu_watchpoint_remove_all(CPUState *cpu, int mask);
