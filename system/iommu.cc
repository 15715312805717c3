// IOMMU regions and their translation notifiers.  List changes take the
// region's spin lock; delivery and flag recomputation walk the list inside
// RCU read sections, so a notifier being unregistered may still see an
// event that was already on its way.
#include "util/osdep.h"
#include "system/iommu.h"
#include "system/memory-access.h"
#include "system/ram-discard.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu_queue.h"

// Keeps the translation notifiers of an IOMMU region, delivers events to them, and resolves a
// finished translation to the RAM behind it. Registering and unregistering both edit the list and
// then recompute the region's cached union of notifier flags, telling the class when that union
// changes. Delivery filters an event by index, then by range and type. This set-up must run before
// any of that, since it starts the list, the cached flags and the lock.
void memory_region_init_iommu(void *_iommu_mr, size_t instance_size, const char *mrtypename,
                              Object *owner, const char *name, uint64_t size)
{
    object_initialize(_iommu_mr, instance_size, mrtypename);
    MemoryRegion *mr = MEMORY_REGION(_iommu_mr);
    memory_region_do_init(mr, owner, name, size);
    IOMMUMemoryRegion *iommu_mr = IOMMU_MEMORY_REGION(mr);
    mr->terminates = true;
    ZLIST_INIT(&iommu_mr->iommu_notify);
    iommu_mr->iommu_notify_flags = IOMMU_NOTIFIER_NONE;
    zuvo_spin_init(&iommu_mr->iommu_notify_lock);
}

// The flags are rebuilt from the whole list rather than adjusted: removing one of two UNMAP
// notifiers leaves UNMAP set, and removing the last one clears it. An empty list gives
// IOMMU_NOTIFIER_NONE.
static int memory_region_update_iommu_notify_flags(IOMMUMemoryRegion *iommu_mr, Error **errp)
{
    IOMMUNotifierFlag flags = IOMMU_NOTIFIER_NONE;
    IOMMUNotifier *iommu_notifier;
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu_mr);

    WITH_RCU_READ_LOCK_GUARD() {
        ZLIST_FOREACH_RCU(iommu_notifier, &iommu_mr->iommu_notify, node) {
            flags = (IOMMUNotifierFlag)(flags | iommu_notifier->notifier_flags);
        }
    }
    int ret = 0;
    if (flags != iommu_mr->iommu_notify_flags && imrc->notify_flag_changed) {
        ret = imrc->notify_flag_changed(iommu_mr, iommu_mr->iommu_notify_flags, flags, errp);
    }
    // A nonzero return from the class hook refuses the change. The old flags then stay recorded,
    // which matches the list again once a failed registration has taken its notifier off.
    if (!ret) {
        iommu_mr->iommu_notify_flags = flags;
    }
    return ret;
}

static IOMMUMemoryRegion *iommu_target(MemoryRegion *mr)
{
    IOMMUMemoryRegion *iommu_mr = memory_region_get_iommu(mr);
    assert(iommu_mr);
    return iommu_mr;
}

// The notifier goes on the list before the flags are recomputed, because they are read from the
// list. Events may therefore reach it before this returns, even when registration ends in failure.
int memory_region_register_iommu_notifier(MemoryRegion *mr, IOMMUNotifier *n, Error **errp)
{
    IOMMUMemoryRegion *iommu_mr = iommu_target(mr);

    assert(n->notifier_flags != IOMMU_NOTIFIER_NONE);
    assert(n->start <= n->end);
    assert(n->iommu_idx >= 0 && n->iommu_idx < memory_region_iommu_num_indexes(iommu_mr));

    zuvo_spin_lock(&iommu_mr->iommu_notify_lock);
    ZLIST_INSERT_HEAD_RCU(&iommu_mr->iommu_notify, n, node);
    zuvo_spin_unlock(&iommu_mr->iommu_notify_lock);

    int ret = memory_region_update_iommu_notify_flags(iommu_mr, errp);
    if (ret) {
        // Undoes the insertion. A walk already under way may still hold n, so its storage must
        // last until an RCU grace period has passed.
        zuvo_spin_lock(&iommu_mr->iommu_notify_lock);
        ZLIST_REMOVE_RCU(n, node);
        zuvo_spin_unlock(&iommu_mr->iommu_notify_lock);
    }
    return ret;
}

void memory_region_unregister_iommu_notifier(MemoryRegion *mr, IOMMUNotifier *n)
{
    IOMMUMemoryRegion *iommu_mr = iommu_target(mr);

    zuvo_spin_lock(&iommu_mr->iommu_notify_lock);
    ZLIST_REMOVE_RCU(n, node);
    zuvo_spin_unlock(&iommu_mr->iommu_notify_lock);
    memory_region_update_iommu_notify_flags(iommu_mr, nullptr);
}

uint64_t memory_region_iommu_get_min_page_size(IOMMUMemoryRegion *iommu_mr)
{
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu_mr);
    if (imrc->get_min_page_size) {
        return imrc->get_min_page_size(iommu_mr);
    }
    return TARGET_PAGE_SIZE;
}

// Without a replay hook, the region is probed one smallest page at a time. Each mapped page goes
// straight to n's callback, bypassing the type and range filter of memory_region_notify_iommu_one.
void memory_region_iommu_replay(IOMMUMemoryRegion *iommu_mr, IOMMUNotifier *n)
{
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu_mr);
    if (imrc->replay) {
        imrc->replay(iommu_mr, n);
        return;
    }

    MemoryRegion *mr = MEMORY_REGION(iommu_mr);
    const uint64_t granularity = memory_region_iommu_get_min_page_size(iommu_mr);
    for (hwaddr addr = 0; addr < memory_region_size(mr); addr += granularity) {
        IOMMUTLBEntry iotlb = imrc->translate(iommu_mr, addr, IOMMU_NONE, n->iommu_idx);
        if (iotlb.perm != IOMMU_NONE) {
            n->notify(n, &iotlb);
        }
        // The last page of a region that ends at 2^64.
        if (addr + granularity < addr) {
            break;
        }
    }
}

void memory_region_unmap_iommu_notifier_range(IOMMUNotifier *notifier)
{
    IOMMUTLBEvent event;
    event.type = IOMMU_NOTIFIER_UNMAP;
    event.entry.target_as = &address_space_memory;
    event.entry.iova = notifier->start;
    event.entry.perm = IOMMU_NONE;
    // The mask is the length less one and need not be a power of two less one: a range of 0x1000
    // to 0x3fff gives 0x2fff.
    event.entry.addr_mask = notifier->end - notifier->start;
    memory_region_notify_iommu_one(notifier, &event);
}

void memory_region_notify_iommu_one(IOMMUNotifier *notifier, IOMMUTLBEvent *event)
{
    IOMMUTLBEntry *entry = &event->entry;
    // The end is inclusive, so an entry reaching the top of the address space does not wrap to 0.
    const hwaddr entry_end = entry->iova + entry->addr_mask;

    if (event->type == IOMMU_NOTIFIER_UNMAP) {
        assert(entry->perm == IOMMU_NONE);
    }
    // Only the part of the entry inside the notifier's range is its business.
    if (notifier->start > entry_end || notifier->end < entry->iova) {
        return;
    }
    // Cropping works on a copy because the same event goes on to other notifiers. An entry over
    // 0x1000-0x3fff, seen by a notifier for 0x2000-0x2fff, becomes iova 0x2000 with mask 0xfff.
    IOMMUTLBEntry tmp = *entry;
    tmp.iova = MAX(tmp.iova, notifier->start);
    tmp.addr_mask = MIN(entry_end, notifier->end) - tmp.iova;

    if (event->type & notifier->notifier_flags) {
        notifier->notify(notifier, &tmp);
    }
}

void memory_region_notify_iommu(IOMMUMemoryRegion *iommu_mr, int iommu_idx,
                                IOMMUTLBEvent event)
{
    IOMMUMemoryRegion *target = iommu_target(MEMORY_REGION(iommu_mr));
    IOMMUNotifier *notifier;

    // Held for the whole walk, so a notifier unlinked meanwhile can still be stepped over. The
    // callbacks run inside this read section.
    RCU_READ_LOCK_GUARD();
    ZLIST_FOREACH_RCU(notifier, &target->iommu_notify, node) {
        if (notifier->iommu_idx == iommu_idx) {
            memory_region_notify_iommu_one(notifier, &event);
        }
    }
}

int memory_region_iommu_get_attr(IOMMUMemoryRegion *iommu_mr, enum IOMMUMemoryRegionAttr attr,
                                 void *data)
{
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu_mr);
    if (!imrc->get_attr) {
        return -EINVAL;
    }
    return imrc->get_attr(iommu_mr, attr, data);
}

// A class without this hook puts all attributes on index 0, which agrees with the default count of
// 1 below. A class that returns other indexes needs num_indexes as well, or registration asserts
// on them.
int memory_region_iommu_attrs_to_index(IOMMUMemoryRegion *iommu_mr, MemTxAttrs attrs)
{
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu_mr);
    if (!imrc->attrs_to_index) {
        return 0;
    }
    return imrc->attrs_to_index(iommu_mr, attrs);
}

int memory_region_iommu_num_indexes(IOMMUMemoryRegion *iommu_mr)
{
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu_mr);
    if (!imrc->num_indexes) {
        return 1;
    }
    return imrc->num_indexes(iommu_mr);
}

// On success the RAM region is returned and its offset stored in *xlat_p. On failure the result is
// null, errp is set and *xlat_p is left alone. No reference is taken on the region, so the caller
// needs its own RCU read section around the call and the use of the result.
MemoryRegion *memory_translate_iotlb(IOMMUTLBEntry *iotlb, hwaddr *xlat_p, Error **errp)
{
    hwaddr xlat;
    hwaddr len = iotlb->addr_mask + 1;
    const bool writable = iotlb->perm & IOMMU_WO;

    MemoryRegion *mr = flatview_translate(address_space_to_flatview(&address_space_memory),
                                          iotlb->translated_addr, &xlat, &len, writable,
                                          MEMTXATTRS_UNSPECIFIED);
    if (!memory_region_is_ram(mr)) {
        error_setg(errp, "iommu map to non memory area %llx", (unsigned long long)xlat);
        return nullptr;
    }
    RamDiscardManager *rdm = memory_region_get_ram_discard_manager(mr);
    // Such RAM can have parts with no backing at the moment, so the whole translated piece must be
    // populated before it is handed out.
    if (rdm) {
        MemoryRegionSection tmp = {};
        tmp.mr = mr;
        tmp.offset_within_region = xlat;
        tmp.size = int128_make64(len);
        if (!ram_discard_manager_is_populated(rdm, &tmp)) {
            error_setg(errp,
                       "iommu map to discarded memory (e.g., unplugged via virtio-mem): %llx",
                       (unsigned long long)iotlb->translated_addr);
            return nullptr;
        }
    }
    // A translation cut inside the IOMMU page cannot be mapped as one piece.
    if (len & iotlb->addr_mask) {
        // With mask 0xfff, a full len of 0x1000 gives 0 and passes; a len cut to 0x800 leaves
        // 0x800 and is refused.
        error_setg(errp, "iommu has granularity incompatible with target AS");
        return nullptr;
    }
    *xlat_p = xlat;
    return mr;
}

static void iommu_memory_region_initfn(Object *obj)
{
    MemoryRegion *mr = MEMORY_REGION(obj);
    mr->is_iommu = true;
}

static const TypeInfo iommu_memory_region_info = {
    .name = TYPE_IOMMU_MEMORY_REGION,
    .parent = TYPE_MEMORY_REGION,
    .instance_size = sizeof(IOMMUMemoryRegion),
    .instance_init = iommu_memory_region_initfn,
    .abstract = true,
    .class_size = sizeof(IOMMUMemoryRegionClass),
};

static void iommu_register_types(void)
{
    type_register_static(&iommu_memory_region_info);
}

type_init(iommu_register_types);
