// State shared by the files of the memory layer: the pending-rebuild flags
// of the transaction machinery and the global lists.
#pragma once

#include "system/memory.h"
#include "util/thread.h"

#include <sanitizer/asan_interface.h>

extern bool memory_region_update_pending;
extern bool ioeventfd_update_pending;

ZTAILQ_HEAD(AddressSpaceList, AddressSpace);
ZTAILQ_HEAD(MemoryListenerList, MemoryListener);
extern union AddressSpaceList address_spaces;
extern union MemoryListenerList memory_listeners;

// The final target of MR's alias chain.
static inline MemoryRegion *memory_region_final_target(MemoryRegion *mr)
{
    while (mr->alias) {
        mr = mr->alias;
    }
    return mr;
}

static inline MemoryRegionSection section_from_flat_range(FlatRange *fr, FlatView *fv)
{
    return (MemoryRegionSection){
        .size = fr->addr.size,
        .mr = fr->mr,
        .fv = fv,
        .offset_within_region = fr->offset_in_region,
        .offset_within_address_space = int128_get64(fr->addr.start),
        .readonly = fr->readonly,
        .nonvolatile = fr->nonvolatile,
        .unmergeable = fr->unmergeable,
    };
}

// Storage that released views and dispatch maps hand on to later builds, so
// that a rebuild of a map like the last one finds its arrays allocated and
// last written by the builder itself, rather than taking back through the
// allocator what the "call_rcu" thread freed.  That thread frees views
// under the BZL, but not every build holds it: set-up code may build the
// first views of its address spaces before it takes the BZL, hence the lock.
// Process-wide and trivially destructible: callbacks may still run while the
// process exits.
template <typename T, unsigned N> struct RecycleStore {
    ZuvoMutex lock = {.lock = SRWLOCK_INIT, .initialized = true};
    unsigned nb = 0;
    T items[N] = {};

    // False when the store is full: the caller frees ITEM.
    [[nodiscard]] bool put(T item)
    {
        zuvo_mutex_lock(&lock);
        bool kept = nb < N;
        if (kept) {
            items[nb++] = item;
        }
        zuvo_mutex_unlock(&lock);
        return kept;
    }
    // The item put last, or false when there is none.
    [[nodiscard]] bool take(T *item)
    {
        zuvo_mutex_lock(&lock);
        bool found = nb > 0;
        if (found) {
            *item = items[--nb];
        }
        zuvo_mutex_unlock(&lock);
        return found;
    }
};

// Storage in a store belongs to no view and no map until a build takes it.
// Under AddressSanitizer it is poisoned meanwhile, so that a reader that
// kept a view, a dispatch map or a section past its grace period is still
// reported, as it would be had the storage been freed.
static inline void recycled_storage_poison(const void *p, size_t size, bool poison)
{
    if (!p || !size) {
        return;
    }
    if (poison) {
        ASAN_POISON_MEMORY_REGION(p, size);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(p, size);
    }
}

// While set on a thread (by a build that frees retired views itself, with
// the BZL held), memory_region_unref there keeps the last reference of an
// owner rather than finalising it in the middle of the build; the next
// "call_rcu" callback of a retired view drops those with
// memory_region_release_deferred_owners, between two BZL sections as before.
extern constinit thread_local bool flatview_unref_deferral;
void memory_region_release_deferred_owners(void);

#define FOR_EACH_FLAT_RANGE(var, view) for (var = (view)->ranges; var < (view)->ranges + (view)->nr; ++var)

// Converts DATA as a write of SIZE bytes in the guest's order would reach MR.
void adjust_endianness(MemoryRegion *mr, uint64_t *data, MemOp op);
// Binary search of the view for a range intersecting ADDR.
FlatRange *flatview_lookup(FlatView *view, AddrRange addr);
void memory_region_update_coalesced_range(MemoryRegion *mr, CoalescedMemoryRange *cmr,
                                          bool add);
void zuvo_flush_coalesced_mmio_buffer(void);

// The host's page size.

// Makes sure the vCPU hears unmap events of (IOMMU_MR, IOMMU_IDX) and arms
// the flush they cause.
void tcg_register_iommu_notifier(CPUState *cpu, IOMMUMemoryRegion *iommu_mr, int iommu_idx);
