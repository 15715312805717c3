// The "info mtree" listing: region trees per root with their alias targets,
// or (-f) the flat views with their address spaces and, with -d, their
// dispatch maps.
#include "util/osdep.h"
#include "system/memory.h"
#include "memory-internal.h"
#include "hw/core/zdev.h"
#include "util/error-report.h"

#include <vector>

// Prints the memory topology as text in one of two shapes, chosen in mtree_info by its first flag.
// Both shapes start from the global address_spaces list and group the spaces in a temporary hash
// table, by root region for the tree form and by flat view for the flat form. One walk over the
// table prints the groups and a second frees them. In the tree form mtree_print_mr recurses and
// queues alias targets, which are then printed as trees of their own. End addresses are inclusive,
// which is why sizes pass through MR_SIZE.
#define MR_SIZE(size)                                                                 \
    (int128_nz(size) ? (hwaddr)int128_get64(int128_sub((size), int128_one())) : 0)

static void mtree_print_mr_owner(const MemoryRegion *mr);

// Prefers the most readable name: a device's id, then the canonical path, then the type name when
// no path is returned. The cast gives null for an object that is not a device, so such an object
// skips the id test.
static void mtree_expand_owner(const char *label, Object *obj)
{
    DeviceState *dev = (DeviceState *)object_dynamic_cast(obj, TYPE_DEVICE);
    zuvo_printf(" %s:{%s", label, dev ? "dev" : "obj");
    if (dev && dev->id) {
        zuvo_printf(" id=%s", dev->id);
    } else {
        char *canonical_path = object_get_canonical_path(obj);
        if (canonical_path) {
            zuvo_printf(" path=%s", canonical_path);
            g_free(canonical_path);
        } else {
            zuvo_printf(" type=%s", object_get_typename(obj));
        }
    }
    zuvo_printf("}");
}

// The owner field and the result of memory_region_owner can differ, and a second entry is printed
// when they do.
static void mtree_print_mr_owner(const MemoryRegion *mr)
{
    Object *owner = mr->owner;
    Object *parent = memory_region_owner((MemoryRegion *)mr);
    if (!owner && !parent) {
        zuvo_printf(" orphan");
        return;
    }
    if (owner) {
        mtree_expand_owner("owner", owner);
    }
    if (parent && parent != owner) {
        mtree_expand_owner("parent", parent);
    }
}

// Prints one region, then recurses with cur_start as the new base, so addresses count from the
// start of the tree and not from the container. A disabled region that is not shown still has its
// subregions visited and its alias target queued.
static void mtree_print_mr(const MemoryRegion *mr, unsigned level, hwaddr base,
                           std::vector<const MemoryRegion *> *alias_queue, bool owner,
                           bool display_disabled)
{
    if (!mr) {
        return;
    }
    hwaddr cur_start = base + mr->addr;
    // Start 0x1000 with size 0x1000 gives 0x1fff. A size of 2^64 becomes 0xffffffffffffffff, which
    // fits in 64 bits where the size itself would not. Size 0 gives an end equal to the start,
    // just as size 1 does.
    hwaddr cur_end = cur_start + MR_SIZE(mr->size);

    // Wrap-around means the tree was built wrong; say so rather than hide it.
    if (cur_start < base || cur_end < cur_start) {
        zuvo_printf("[DETECTED OVERFLOW!] ");
    }
    MemoryRegion *m = const_cast<MemoryRegion *>(mr);
    if (mr->alias) {
        // The queue is also the record of targets already seen, since entries are not removed.
        // Without this test, aliases that lead back to each other would keep the loop in
        // mtree_info_as running.
        bool found = false;
        for (const MemoryRegion *q : *alias_queue) {
            if (q == mr->alias) {
                found = true;
            }
        }
        if (!found) {
            alias_queue->push_back(mr->alias);
        }
        if (mr->enabled || display_disabled) {
            zuvo_printf("%*s", level * 2, "");
            zuvo_printf("%016" PRIx64 "-%016" PRIx64 " (prio %d, %s%s): alias %s @%s %016" PRIx64
                        "-%016" PRIx64 "%s",
                        cur_start, cur_end, mr->priority, mr->nonvolatile ? "nv-" : "",
                        memory_region_type(m), memory_region_name(mr),
                        memory_region_name(mr->alias), mr->alias_offset,
                        mr->alias_offset + MR_SIZE(mr->size), mr->enabled ? "" : " [disabled]");
            if (owner) {
                mtree_print_mr_owner(mr);
            }
            zuvo_printf("\n");
        }
    } else if (mr->enabled || display_disabled) {
        zuvo_printf("%*s", level * 2, "");
        zuvo_printf("%016" PRIx64 "-%016" PRIx64 " (prio %d, %s%s): %s%s", cur_start, cur_end,
                    mr->priority, mr->nonvolatile ? "nv-" : "", memory_region_type(m),
                    memory_region_name(mr), mr->enabled ? "" : " [disabled]");
        if (owner) {
            mtree_print_mr_owner(mr);
        }
        zuvo_printf("\n");
    }

    // Ascending address; for equal addresses the higher priority first.
    std::vector<const MemoryRegion *> ordered;
    const MemoryRegion *submr;
    ZTAILQ_FOREACH(submr, &mr->subregions, subregions_link) {
        // Insertion sort into a temporary vector; the region's own list stays as it is. If
        // (0x1000, priority 0) is in place and (0x1000, priority 1) arrives, the newcomer goes in
        // front. Equal address and priority keep list order.
        auto it = ordered.begin();
        for (; it != ordered.end(); ++it) {
            if (submr->addr < (*it)->addr ||
                (submr->addr == (*it)->addr && submr->priority > (*it)->priority)) {
                break;
            }
        }
        ordered.insert(it, submr);
    }
    for (const MemoryRegion *sub : ordered) {
        mtree_print_mr(sub, level + 1, cur_start, alias_queue, owner, display_disabled);
    }
}

typedef struct FlatViewInfo {
    // Lives across the callbacks of one table walk, so the numbers follow the hash table's order
    // and may differ between two listings.
    int counter = 0;
    bool dispatch_tree = false;
    bool owner = false;
} FlatViewInfo;

static void mtree_print_flatview(gpointer key, gpointer value, gpointer user_data)
{
    FlatView *view = static_cast<FlatView *>(key);
    GArray *fv_address_spaces = static_cast<GArray *>(value);
    FlatViewInfo *fvi = static_cast<FlatViewInfo *>(user_data);
    FlatRange *range = &view->ranges[0];
    int n = view->nr;

    zuvo_printf("FlatView #%d\n", fvi->counter);
    ++fvi->counter;
    for (unsigned i = 0; i < fv_address_spaces->len; ++i) {
        AddressSpace *as = g_array_index(fv_address_spaces, AddressSpace *, i);
        zuvo_printf(" AS \"%s\", root: %s", as->name, memory_region_name(as->root));
        if (as->root->alias) {
            zuvo_printf(", alias %s", memory_region_name(as->root->alias));
        }
        zuvo_printf("\n");
    }
    zuvo_printf(" Root memory region: %s\n",
                view->root ? memory_region_name(view->root) : "(none)");
    if (n <= 0) {
        zuvo_printf("  No rendered FlatView\n\n");
        return;
    }
    while (n--) {
        MemoryRegion *mr = range->mr;
        // The offset is printed when the range does not begin at the start of its region. A
        // read-only range is labelled rom whatever its region's type, because readonly is held per
        // range.
        if (range->offset_in_region) {
            zuvo_printf("  %016" PRIx64 "-%016" PRIx64 " (prio %d, %s%s): %s @%016" PRIx64,
                        int128_get64(range->addr.start),
                        int128_get64(range->addr.start) + MR_SIZE(range->addr.size),
                        mr->priority, range->nonvolatile ? "nv-" : "",
                        range->readonly ? "rom" : memory_region_type(mr),
                        memory_region_name(mr), range->offset_in_region);
        } else {
            zuvo_printf("  %016" PRIx64 "-%016" PRIx64 " (prio %d, %s%s): %s",
                        int128_get64(range->addr.start),
                        int128_get64(range->addr.start) + MR_SIZE(range->addr.size),
                        mr->priority, range->nonvolatile ? "nv-" : "",
                        range->readonly ? "rom" : memory_region_type(mr),
                        memory_region_name(mr));
        }
        if (fvi->owner) {
            mtree_print_mr_owner(mr);
        }
        // No accelerator of this system reports its own memory per range.
        zuvo_printf("\n");
        range++;
    }
    if (fvi->dispatch_tree && view->root) {
        mtree_print_dispatch(view->dispatch, view->root);
    }
    zuvo_printf("\n");
}

// Releases the array and the one view reference that mtree_info_flatview kept for this entry.
// Returning true makes g_hash_table_foreach_remove drop the entry.
static gboolean mtree_info_flatview_free(gpointer key, gpointer value, gpointer)
{
    FlatView *view = static_cast<FlatView *>(key);
    GArray *fv_address_spaces = static_cast<GArray *>(value);
    g_array_unref(fv_address_spaces);
    flatview_unref(view);
    return true;
}

static void mtree_info_flatview(bool dispatch_tree, bool owner)
{
    FlatViewInfo fvi = { .counter = 0, .dispatch_tree = dispatch_tree, .owner = owner };
    GHashTable *views = g_hash_table_new(g_direct_hash, g_direct_equal);
    AddressSpace *as;
    ZTAILQ_FOREACH(as, &address_spaces, address_spaces_link) {
        // Takes a reference, which keeps the view alive as a table key until
        // mtree_info_flatview_free. Spaces that share a view get the same pointer and so meet in
        // one entry.
        FlatView *view = address_space_get_flatview(as);
        GArray *fv_address_spaces =
            static_cast<GArray *>(g_hash_table_lookup(views, view));
        if (!fv_address_spaces) {
            fv_address_spaces = g_array_new(false, false, sizeof(as));
            g_hash_table_insert(views, view, fv_address_spaces);
        } else {
            // One reference per view is enough for the walk below.
            flatview_unref(view);
        }
        g_array_append_val(fv_address_spaces, as);
    }
    g_hash_table_foreach(views, mtree_print_flatview, &fvi);
    g_hash_table_foreach_remove(views, mtree_info_flatview_free, nullptr);
    g_hash_table_unref(views);
}

static gint address_space_compare_name(gconstpointer a, gconstpointer b)
{
    const AddressSpace *as_a = static_cast<const AddressSpace *>(a);
    const AddressSpace *as_b = static_cast<const AddressSpace *>(b);
    return g_strcmp0(as_a->name, as_b->name);
}

typedef struct AddressSpaceInfo {
    std::vector<const MemoryRegion *> *alias_queue = nullptr;
    bool owner = false;
    bool disabled = false;
} AddressSpaceInfo;

static void mtree_print_as(gpointer key, gpointer value, gpointer user_data)
{
    MemoryRegion *mr = static_cast<MemoryRegion *>(key);
    GSList *as_same_root_mr_list = static_cast<GSList *>(value);
    AddressSpaceInfo *asi = static_cast<AddressSpaceInfo *>(user_data);
    for (GSList *l = as_same_root_mr_list; l; l = l->next) {
        AddressSpace *as = static_cast<AddressSpace *>(l->data);
        zuvo_printf("address-space: %s\n", as->name);
    }
    mtree_print_mr(mr, 1, 0, asi->alias_queue, asi->owner, asi->disabled);
    zuvo_printf("\n");
}

static gboolean mtree_info_as_free(gpointer, gpointer value, gpointer)
{
    g_slist_free(static_cast<GSList *>(value));
    return true;
}

static void mtree_info_as(bool dispatch_tree, bool owner, bool disabled)
{
    (void)dispatch_tree;
    std::vector<const MemoryRegion *> alias_queue;
    GHashTable *views = g_hash_table_new(g_direct_hash, g_direct_equal);
    AddressSpace *as;
    ZTAILQ_FOREACH(as, &address_spaces, address_spaces_link) {
        // A missing key yields null, which is GLib's empty list, so the first space of a root
        // needs no special case.
        GSList *as_same_root_mr_list =
            static_cast<GSList *>(g_hash_table_lookup(views, as->root));
        as_same_root_mr_list =
            g_slist_insert_sorted(as_same_root_mr_list, as, address_space_compare_name);
        // A sorted insert may put the new cell at the head, so the head is stored again; a walk
        // from the old head would miss the new first name.
        g_hash_table_insert(views, as->root, as_same_root_mr_list);
    }
    AddressSpaceInfo asi = { .alias_queue = &alias_queue, .owner = owner, .disabled = disabled };
    g_hash_table_foreach(views, mtree_print_as, &asi);
    g_hash_table_foreach_remove(views, mtree_info_as_free, nullptr);
    g_hash_table_unref(views);

    // The queue grows while its entries are printed.
    for (size_t i = 0; i < alias_queue.size(); i++) {
        // Indexed, with size() read each round, because printing can append to the vector and move
        // its storage, which would invalidate an iterator. The base is 0, so a target appears at
        // its own addr and not where an alias shows it.
        const MemoryRegion *mr = alias_queue[i];
        zuvo_printf("memory-region: %s\n", memory_region_name(mr));
        mtree_print_mr(mr, 1, 0, &alias_queue, owner, disabled);
        zuvo_printf("\n");
    }
}

void mtree_info(bool flatview, bool dispatch_tree, bool owner, bool disabled)
{
    // dispatch_tree has an effect in the flat form alone, and disabled in the tree form alone.
    if (flatview) {
        mtree_info_flatview(dispatch_tree, owner);
    } else {
        mtree_info_as(dispatch_tree, owner, disabled);
    }
}
