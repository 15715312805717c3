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
#include "util/thread.h"

typedef struct CPUState CPUState;
typedef struct CPUAddressSpace CPUAddressSpace;
typedef struct AddressSpace AddressSpace;
typedef struct MemoryRegion MemoryRegion;
typedef struct MemoryMappingList MemoryMappingList;
typedef struct zuvo_work_item zuvo_work_item;
typedef struct Error Error;
typedef struct _GArray GArray;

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
    // vCPU control: pending work that wakes a halted vCPU, and the register
    // dump of a fatal hardware error (flags: CPU_DUMP_*).
    bool (*has_work)(CPUState *cpu) = nullptr;
    void (*dump_state)(CPUState *cpu, FILE *f, int flags) = nullptr;
} CPUClass;

#define CPU_DUMP_CODE 0x00010000
#define CPU_DUMP_FPU 0x00020000

// A cpu_index not given by the vCPU's creator; cpu_list_add assigns one.
#define UNASSIGNED_CPU_INDEX -1

struct CPUState {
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
    CPUWatchpointList watchpoints = ZTAILQ_HEAD_INITIALIZER(watchpoints);
    ZTAILQ_ENTRY(CPUState) node = {};

    // vCPU control: the thread, its wake-ups and the stop hand-shake.
    // `stop`, `stopped`, `created` and `unplug` change under the BZL;
    // `thread_kicked` is cleared by atomic exchange, `exit_request` and
    // `interrupt_request` are read by the running vCPU without the BZL.
    ZuvoThread *thread = nullptr;
    ZuvoSemaphore *sem = nullptr;
    bool thread_kicked = false;
    bool created = false;
    bool stop = false;
    bool stopped = false;
    bool unplug = false;
    bool exit_request = false;
    bool crash_occurred = false;
    bool halted = false;
    uint32_t interrupt_request = 0;
    int exception_index = -1;
    int nr_threads = 1;
    int singlestep_flags = 0;
    uint64_t random_seed = 0;
    // Work queued for the vCPU's thread, in queueing order.
    ZuvoMutex work_mutex = {.lock = SRWLOCK_INIT, .initialized = true};
    zuvo_work_item *work_list_head = nullptr;
    zuvo_work_item *work_list_tail = nullptr;
};

typedef ZTAILQ_HEAD(CPUTailQ, CPUState) CPUTailQ;
extern CPUTailQ cpus_queue;

#define CPU_FOREACH(cpu) ZTAILQ_FOREACH(cpu, &cpus_queue, node)
#define CPU_NEXT(cpu) ZTAILQ_NEXT(cpu, node)

// The vCPU the calling thread runs, or null outside vCPU threads.
extern thread_local CPUState *current_cpu;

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
// Fetches register state the accelerator keeps elsewhere; translated code
// keeps it in the record, so there is nothing to fetch.
void cpu_synchronize_state(CPUState *cpu);

int cpu_watchpoint_insert(CPUState *cpu, vaddr addr, vaddr len, int flags,
                          CPUWatchpoint **watchpoint);
int cpu_watchpoint_remove(CPUState *cpu, vaddr addr, vaddr len, int flags);
void cpu_watchpoint_remove_by_ref(CPUState *cpu, CPUWatchpoint *watchpoint);
void cpu_watchpoint_remove_all(CPUState *cpu, int mask);
