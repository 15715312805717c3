// IOMMU memory regions: the abstract region type whose accesses are
// translated page by page, the registry of translation notifiers and their
// delivery, replay, and the translation of an IOTLB entry to RAM.
#pragma once

#include "util/osdep.h"
#include "system/memory.h"

// Ties IOMMU regions, whose class supplies the translation hooks, to the notifiers that follow
// their mappings. A consumer fills an IOMMUNotifier, registers it on a region and unregisters it
// before the notifier's memory goes away. A mapping change travels as an IOMMUTLBEvent, either to
// a region's notifiers for one index or to a single notifier, and replay lets a notifier learn of
// mappings that already exist.
DECLARE_OBJ_CHECKERS(IOMMUMemoryRegion, IOMMUMemoryRegionClass, IOMMU_MEMORY_REGION,
                     TYPE_IOMMU_MEMORY_REGION)

typedef struct IOMMUTLBEvent {
    // Same enum as a notifier's flags, so one AND tells whether the two match.
    IOMMUNotifierFlag type = IOMMU_NOTIFIER_NONE;
    IOMMUTLBEntry entry = {};
} IOMMUTLBEvent;

// 0x2 | 0x1 is 0x3, and IOMMU_NOTIFIER_ALL adds 0x4 for 0x7. Both are ints in C++ and need a cast
// to IOMMUNotifierFlag.
#define IOMMU_NOTIFIER_IOTLB_EVENTS (IOMMU_NOTIFIER_MAP | IOMMU_NOTIFIER_UNMAP)
#define IOMMU_NOTIFIER_ALL (IOMMU_NOTIFIER_IOTLB_EVENTS | IOMMU_NOTIFIER_DEVIOTLB_UNMAP)

// Does not register the notifier and leaves opaque untouched.
static inline void iommu_notifier_init(IOMMUNotifier *n, IOMMUNotify fn,
                                       IOMMUNotifierFlag flags, hwaddr start, hwaddr end,
                                       int iommu_idx)
{
    n->notify = fn;
    n->notifier_flags = flags;
    n->start = start;
    n->end = end;
    n->iommu_idx = iommu_idx;
}

void memory_region_init_iommu(void *_iommu_mr, size_t instance_size, const char *mrtypename,
                              Object *owner, const char *name, uint64_t size);
int memory_region_register_iommu_notifier(MemoryRegion *mr, IOMMUNotifier *n, Error **errp);
void memory_region_unregister_iommu_notifier(MemoryRegion *mr, IOMMUNotifier *n);
void memory_region_notify_iommu(IOMMUMemoryRegion *iommu_mr, int iommu_idx,
                                IOMMUTLBEvent event);
void memory_region_notify_iommu_one(IOMMUNotifier *notifier, IOMMUTLBEvent *event);
void memory_region_unmap_iommu_notifier_range(IOMMUNotifier *notifier);
void memory_region_iommu_replay(IOMMUMemoryRegion *iommu_mr, IOMMUNotifier *n);
uint64_t memory_region_iommu_get_min_page_size(IOMMUMemoryRegion *iommu_mr);
int memory_region_iommu_get_attr(IOMMUMemoryRegion *iommu_mr, enum IOMMUMemoryRegionAttr attr,
                                 void *data);
int memory_region_iommu_attrs_to_index(IOMMUMemoryRegion *iommu_mr, MemTxAttrs attrs);
int memory_region_iommu_num_indexes(IOMMUMemoryRegion *iommu_mr);
// The caller holds an RCU read section.
MemoryRegion *memory_translate_iotlb(IOMMUTLBEntry *iotlb, hwaddr *xlat_p, Error **errp);
