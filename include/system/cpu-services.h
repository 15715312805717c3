// What watchpoints, the debugger path, memory save and the guest mapping
// lists need of the vCPU model, its software TLB and migration, until
// those exist.  A vCPU is known to this layer once registered with the
// operations its class would provide; none is registered in the program
// yet, so the vCPU list is empty there.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "exec/memattrs.h"
#include "hw/core/cpu.h"
#include "system/memory.h"

typedef uint64_t vaddr;
typedef struct MemoryMappingList MemoryMappingList;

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

// The vCPU class operations and TLB services this layer calls; each may be
// null.
typedef struct CPUServicesOps {
    bool (*translate_for_debug)(CPUState *cpu, vaddr addr, TranslateForDebugResult *result) =
        nullptr;
    bool (*get_paging_enabled)(const CPUState *cpu) = nullptr;
    bool (*get_memory_mapping)(CPUState *cpu, MemoryMappingList *list, Error **errp) = nullptr;
    void (*tlb_flush)(CPUState *cpu) = nullptr;
    void (*tlb_flush_page)(CPUState *cpu, vaddr addr) = nullptr;
} CPUServicesOps;

// Adds CPU to the vCPU list (in index order of registration) with its
// operations and its default address space (system memory when null).
void cpu_services_register(CPUState *cpu, const CPUServicesOps *ops, AddressSpace *as);
void cpu_services_unregister(CPUState *cpu);

CPUState *zuvo_get_cpu(int index);
CPUState *cpu_services_first(void);
CPUState *cpu_services_next(CPUState *cpu);
#define CPU_FOREACH(cpu) for ((cpu) = cpu_services_first(); (cpu); (cpu) = cpu_services_next(cpu))
#define CPU_NEXT(cpu) cpu_services_next(cpu)

// The vCPU's watchpoints, debugger ones first.
CPUWatchpointList *cpu_watchpoint_list(CPUState *cpu);

void cpu_synchronize_state(CPUState *cpu);
bool cpu_translate_for_debug(CPUState *cpu, vaddr addr, TranslateForDebugResult *result);
int cpu_asidx_from_attrs(CPUState *cpu, MemTxAttrs attrs);
AddressSpace *cpu_services_address_space(CPUState *cpu, int asidx);
bool cpu_paging_enabled(const CPUState *cpu);
bool cpu_get_memory_mapping(CPUState *cpu, MemoryMappingList *list, Error **errp);
void tlb_flush(CPUState *cpu);
void tlb_flush_page(CPUState *cpu, vaddr addr);

// Whether an incoming migration is loading guest RAM.
bool migration_guest_ram_loading(void);

int cpu_watchpoint_insert(CPUState *cpu, vaddr addr, vaddr len, int flags,
                          CPUWatchpoint **watchpoint);
int cpu_watchpoint_remove(CPUState *cpu, vaddr addr, vaddr len, int flags);
void cpu_watchpoint_remove_by_ref(CPUState *cpu, CPUWatchpoint *watchpoint);
void cpu_watchpoint_remove_all(CPUState *cpu, int mask);

// The "memsave" and "pmemsave" commands.
void zmp_memsave(uint64_t addr, uint64_t size, const char *filename, bool has_cpu_index,
                 int64_t cpu_index, Error **errp);
void zmp_pmemsave(uint64_t addr, uint64_t size, const char *filename, Error **errp);
