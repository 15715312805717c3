// Per-vCPU address spaces and the software TLB's bookkeeping of IOMMU
// regions: each vCPU address space carries a "tcg" listener that flushes the
// vCPU's TLB after every change of the map, and each IOMMU region a vCPU
// translated through gets an unmap notifier that flushes it again.  A TLB
// is only ever flushed on its own vCPU's thread, or before that thread runs.
#include "util/osdep.h"
#include "exec/cpu-common.h"
#include "hw/core/cpu.h"
#include "accel/tcg/cpu-work.h"
#include "replay/replay.h"
#include "system/memory.h"
#include "system/iommu.h"
#include "util/atomic.h"
#include "util/error.h"
#include "memory-internal.h"

// Ties a vCPU to its address spaces in both directions: cpu_address_space_init fills one slot of
// cpu->cpu_ases per index, and the listener callbacks get from the embedded listener back to the
// slot, and so to the vCPU, with container_of. The IOMMU half keeps its notifiers in
// cpu->iommu_notifiers, a list that tcg_iommu_init_notifier_list must create before
// tcg_register_iommu_notifier can use it. Both halves end in tlb_flush, called directly or queued
// with async_run_on_cpu, and halt_cond helps to decide which.
struct CPUAddressSpace {
    CPUState *cpu = nullptr;
    AddressSpace *as = nullptr;
    MemoryListener tcg_as_listener = {};
};

typedef struct TCGIOMMUNotifier {
    // The unmap callback gets the address of this member and steps back to the whole struct. Each
    // notifier is therefore allocated on its own and the list holds pointers: growing the list
    // must not move a registered notifier.
    IOMMUNotifier n = {};
    MemoryRegion *mr = nullptr;
    CPUState *cpu = nullptr;
    int iommu_idx = 0;
    // Armed by each registration and disarmed by the first unmap after it, so a burst of unmaps
    // costs one flush.
    bool active = false;
} TCGIOMMUNotifier;

static void tcg_commit_cpu(CPUState *cpu, run_on_cpu_data)
{
    tlb_flush(cpu);
}

static void tcg_commit(MemoryListener *listener)
{
    CPUAddressSpace *cpuas = container_of(listener, CPUAddressSpace, tcg_as_listener);
    CPUState *cpu = cpuas->cpu;
    if (cpu->halt_cond) {
        async_run_on_cpu(cpu, tcg_commit_cpu, RUN_ON_CPU_NULL);
    } else {
        tcg_commit_cpu(cpu, RUN_ON_CPU_NULL);
    }
}

static void do_nothing(CPUState *, run_on_cpu_data)
{
}

static void tcg_log_global_after_sync(MemoryListener *listener)
{
    CPUAddressSpace *cpuas = container_of(listener, CPUAddressSpace, tcg_as_listener);
    // Kicking the vCPU out of its translation block completes a write that
    // passed the TLB check before the dirty bits were cleared.
    if (replay_mode == REPLAY_MODE_NONE) {
        // run_on_cpu waits for the empty work item to finish, and that wait is the point: on
        // return the vCPU has left the block it was in.
        run_on_cpu(cpuas->cpu, do_nothing, RUN_ON_CPU_NULL);
    }
}

void cpu_address_space_init(CPUState *cpu, int asidx, const char *prefix, MemoryRegion *mr)
{
    assert(mr);
    char *as_name = g_strdup_printf("%s-%d", prefix, cpu->cpu_index);
    AddressSpace *as = g_new0(AddressSpace, 1);
    address_space_init(as, mr, as_name);
    g_free(as_name);

    assert(asidx <= cpu->cc->max_as);
    if (asidx == 0) {
        cpu->as = as;
    }
    if (!cpu->cpu_ases) {
        // max_as is the highest valid index, not a count: with max_as 1 there are slots 0 and 1.
        // The array gets its full size at once because registered listeners live inside the slots
        // and must not move. Slots never initialised keep a null as, which the teardown skips.
        cpu->cpu_ases = g_new0(CPUAddressSpace, cpu->cc->max_as + 1);
    }
    CPUAddressSpace *newas = &cpu->cpu_ases[asidx];
    newas->cpu = cpu;
    newas->as = as;
    if (tcg_allowed) {
        newas->tcg_as_listener.log_global_after_sync = tcg_log_global_after_sync;
        newas->tcg_as_listener.commit = tcg_commit;
        newas->tcg_as_listener.name = "tcg";
        memory_listener_register(&newas->tcg_as_listener, as);
    }
}

void cpu_destroy_address_spaces(CPUState *cpu)
{
    assert(cpu->cpu_ases);
    cpu->as = nullptr;
    for (int asidx = 0; asidx <= cpu->cc->max_as; asidx++) {
        CPUAddressSpace *cpuas = &cpu->cpu_ases[asidx];
        if (!cpuas->as) {
            continue;
        }
        // The listener goes first: it is attached to the address space destroyed below and sits in
        // the array freed at the end.
        if (tcg_allowed) {
            memory_listener_unregister(&cpuas->tcg_as_listener);
        }
        AddressSpace *as = cpuas->as;
        cpuas->as = nullptr;
        address_space_destroy_free(as);
    }
    g_free(cpu->cpu_ases);
    cpu->cpu_ases = nullptr;
}

AddressSpace *cpu_get_address_space(CPUState *cpu, int asidx)
{
    return cpu->cpu_ases[asidx].as;
}

static void tcg_flush_on_cpu(CPUState *cpu, run_on_cpu_data)
{
    tlb_flush(cpu);
}

static void tcg_iommu_unmap_notify(IOMMUNotifier *n, IOMMUTLBEntry *)
{
    TCGIOMMUNotifier *notifier = container_of(n, TCGIOMMUNotifier, n);
    // The exchange lets just one of several racing unmaps see true and flush.
    if (!zatomic_xchg(&notifier->active, false)) {
        return;
    }
    CPUState *cpu = notifier->cpu;
    if (cpu == current_cpu || !cpu->halt_cond) {
        tlb_flush(cpu);
    } else {
        async_run_on_cpu(cpu, tcg_flush_on_cpu, RUN_ON_CPU_NULL);
    }
}

void tcg_register_iommu_notifier(CPUState *cpu, IOMMUMemoryRegion *iommu_mr, int iommu_idx)
{
    MemoryRegion *mr = MEMORY_REGION(iommu_mr);
    TCGIOMMUNotifier *notifier = nullptr;
    for (guint i = 0; i < cpu->iommu_notifiers->len; i++) {
        TCGIOMMUNotifier *n = g_array_index(cpu->iommu_notifiers, TCGIOMMUNotifier *, i);
        if (n->mr == mr && n->iommu_idx == iommu_idx) {
            notifier = n;
            break;
        }
    }
    if (!notifier) {
        notifier = g_new0(TCGIOMMUNotifier, 1);
        notifier->mr = mr;
        notifier->iommu_idx = iommu_idx;
        notifier->cpu = cpu;
        iommu_notifier_init(&notifier->n, tcg_iommu_unmap_notify, IOMMU_NOTIFIER_UNMAP, 0,
                            HWADDR_MAX, iommu_idx);
        memory_region_register_iommu_notifier(notifier->mr, &notifier->n, &error_fatal);
        g_array_append_val(cpu->iommu_notifiers, notifier);
    }
    // Also reached when the notifier already exists, to arm it again.
    // address_space_translate_for_iotlb registers before it asks the IOMMU to translate, so an
    // unmap that follows the translation finds the notifier armed.
    notifier->active = true;
}

void tcg_iommu_init_notifier_list(CPUState *cpu)
{
    cpu->iommu_notifiers = g_array_new(false, true, sizeof(TCGIOMMUNotifier *));
}

void tcg_iommu_free_notifier_list(CPUState *cpu)
{
    for (guint i = 0; i < cpu->iommu_notifiers->len; i++) {
        TCGIOMMUNotifier *notifier = g_array_index(cpu->iommu_notifiers, TCGIOMMUNotifier *, i);
        // Unregister before freeing, since the region refers to the notifier embedded in this
        // allocation.
        memory_region_unregister_iommu_notifier(notifier->mr, &notifier->n);
        g_free(notifier);
    }
    g_array_free(cpu->iommu_notifiers, true);
    cpu->iommu_notifiers = nullptr;
}
