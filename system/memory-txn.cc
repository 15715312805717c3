// Memory transactions, address spaces and memory listeners: the outermost
// commit rebuilds one flat view per distinct root, switches every address
// space to its new view and tells the listeners what appeared, changed or
// disappeared.  Also the hooks that ride on it: ioeventfds, coalesced MMIO
// ranges and dirty logging.
#include "util/osdep.h"
#include "system/memory.h"
#include "system/ram_addr.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "memory-internal.h"
#include "util/error.h"
#include "util/perf-stat.h"
#include "trace/trace-system.h"

// Turns edits of the region graph into callbacks on registered listeners. Code that changes
// regions brackets the change with begin and commit and sets one of two pending flags; the commit
// that brings the depth back to zero acts on the flags and clears them. A rebuild compares a
// space's old and new view in two passes, removals before additions, while an ioeventfd change
// alone compares event lists. A listener receives the present state when it registers and the
// removal of that state when it unregisters. Global dirty tracking uses the same path by forcing a
// rebuild.
unsigned memory_region_transaction_depth;
// Asks the outermost commit for a full rebuild. Set it between begin and commit; set outside, it
// has no effect until some later commit.
bool memory_region_update_pending;
bool ioeventfd_update_pending;
// Bit mask of the active reasons for tracking, within GLOBAL_DIRTY_MASK. Listeners are started
// when it leaves zero and stopped when it returns to zero.
unsigned int global_dirty_tracking;

union AddressSpaceList address_spaces = ZTAILQ_HEAD_INITIALIZER(address_spaces);
// Links the listeners of all spaces through their link field, while link_as threads each one on
// the list of its own space. Both lists are in ascending priority, so a Forward walk meets low
// priority first and a Reverse walk high priority first.
union MemoryListenerList memory_listeners = ZTAILQ_HEAD_INITIALIZER(memory_listeners);

enum ListenerDirection { Forward, Reverse };

#define MEMORY_LISTENER_CALL_GLOBAL(_callback, _direction, ...)                          \
    do {                                                                                 \
        MemoryListener *_listener;                                                       \
        if ((_direction) == Forward) {                                                   \
            ZTAILQ_FOREACH(_listener, &memory_listeners, link) {                         \
                if (_listener->_callback) {                                              \
                    _listener->_callback(_listener, ##__VA_ARGS__);                      \
                }                                                                        \
            }                                                                            \
        } else {                                                                         \
            ZTAILQ_FOREACH_REVERSE(_listener, &memory_listeners, link) {                 \
                if (_listener->_callback) {                                              \
                    _listener->_callback(_listener, ##__VA_ARGS__);                      \
                }                                                                        \
            }                                                                            \
        }                                                                                \
    } while (0)

#define MEMORY_LISTENER_CALL(_as, _callback, _direction, _section, ...)                  \
    do {                                                                                 \
        MemoryListener *_listener;                                                       \
        if ((_direction) == Forward) {                                                   \
            ZTAILQ_FOREACH(_listener, &(_as)->listeners, link_as) {                      \
                if (_listener->_callback) {                                              \
                    _listener->_callback(_listener, _section, ##__VA_ARGS__);            \
                }                                                                        \
            }                                                                            \
        } else {                                                                         \
            ZTAILQ_FOREACH_REVERSE(_listener, &(_as)->listeners, link_as) {              \
                if (_listener->_callback) {                                              \
                    _listener->_callback(_listener, _section, ##__VA_ARGS__);            \
                }                                                                        \
            }                                                                            \
        }                                                                                \
    } while (0)

// ---- Transactions -------------------------------------------------------------------

void zuvo_flush_coalesced_mmio_buffer(void)
{
    // Only a hardware accelerator buffers coalesced writes; none exists here.
}

// Each begin needs a matching commit. Changes made in between reach the listeners together, so an
// edit of several steps is not seen half done.
void memory_region_transaction_begin(void)
{
    uint64_t t = zuvo_perf_stats_begin(ZUVO_PERF_MEMORY_TXN_COALESCED_FLUSH);
    zuvo_flush_coalesced_mmio_buffer();
    zuvo_perf_stats_end(ZUVO_PERF_MEMORY_TXN_COALESCED_FLUSH, t);
    ++memory_region_transaction_depth;
}

static void address_space_update_ioeventfds(AddressSpace *as);
static void address_space_set_flatview(AddressSpace *as);

static void address_space_timed_ioeventfd_update(AddressSpace *as)
{
    zuvo_perf_stats_add_work(ZUVO_PERF_MEMORY_TXN_IOEVENTFD_UPDATE, 1);
    uint64_t t = zuvo_perf_stats_begin(ZUVO_PERF_MEMORY_TXN_IOEVENTFD_UPDATE);
    // Without a listener that wants ioeventfds the list is not computed.
    if (as->ioeventfd_notifiers) {
        address_space_update_ioeventfds(as);
    }
    zuvo_perf_stats_end(ZUVO_PERF_MEMORY_TXN_IOEVENTFD_UPDATE, t);
}

// Replaces the table of views. The spaces keep their current_map until address_space_set_flatview
// moves them over.
static void flatviews_rebuild(void)
{
    flatviews_reset();
    flatviews_init();
    AddressSpace *as;
    ZTAILQ_FOREACH(as, &address_spaces, address_spaces_link) {
        MemoryRegion *physmr = memory_region_get_flatview_root(as->root);
        // Spaces whose roots resolve to the same physmr share one view: the first generates it and
        // the next finds it here.
        if (flatviews_lookup(physmr)) {
            continue;
        }
        zuvo_perf_stats_add_work(ZUVO_PERF_TOPOLOGY_ROOTS, 1);
        generate_memory_topology(physmr);
    }
}

void memory_region_transaction_commit(void)
{
    // Catches a commit without a begin, which would wrap the unsigned depth around. The next
    // assert requires the lock that bzl_locked tests.
    assert(memory_region_transaction_depth && "memory_region_transaction_depth");
    assert(bzl_locked() && "bzl_locked()");
    // With two nested transactions the inner commit takes the depth from 2 to 1 and returns; the
    // outer one reaches 0 and does the work.
    if (--memory_region_transaction_depth) {
        return;
    }
    AddressSpace *as;
    // A rebuild refreshes the ioeventfds as well, so this branch serves both kinds of pending
    // change and clears both flags.
    if (memory_region_update_pending) {
        uint64_t t = zuvo_perf_stats_begin(ZUVO_PERF_MEMORY_TXN_FLATVIEWS_RESET);
        flatviews_rebuild();
        zuvo_perf_stats_end(ZUVO_PERF_MEMORY_TXN_FLATVIEWS_RESET, t);

        t = zuvo_perf_stats_begin(ZUVO_PERF_MEMORY_TXN_LISTENER_BEGIN);
        // begin comes before the first space is touched and commit after the last, so a listener
        // can collect the updates and apply them together.
        MEMORY_LISTENER_CALL_GLOBAL(begin, Forward);
        zuvo_perf_stats_end(ZUVO_PERF_MEMORY_TXN_LISTENER_BEGIN, t);

        ZTAILQ_FOREACH(as, &address_spaces, address_spaces_link) {
            zuvo_perf_stats_add_work(ZUVO_PERF_MEMORY_TXN_ADDRESS_SPACE_FLATVIEW, 1);
            t = zuvo_perf_stats_begin(ZUVO_PERF_MEMORY_TXN_ADDRESS_SPACE_FLATVIEW);
            // The view is switched before the ioeventfd update, which reads the space's current
            // map and would otherwise place events by the old layout.
            address_space_set_flatview(as);
            zuvo_perf_stats_end(ZUVO_PERF_MEMORY_TXN_ADDRESS_SPACE_FLATVIEW, t);
            address_space_timed_ioeventfd_update(as);
        }
        // Cleared ahead of the commit callbacks, so a change that one of them requests is not
        // wiped out afterwards.
        memory_region_update_pending = false;
        ioeventfd_update_pending = false;

        t = zuvo_perf_stats_begin(ZUVO_PERF_MEMORY_TXN_LISTENER_COMMIT);
        MEMORY_LISTENER_CALL_GLOBAL(commit, Forward);
        zuvo_perf_stats_end(ZUVO_PERF_MEMORY_TXN_LISTENER_COMMIT, t);
    } else if (ioeventfd_update_pending) {
        // The layout has not changed, so the views stay, begin and commit are not called, and
        // event lists alone are compared.
        ZTAILQ_FOREACH(as, &address_spaces, address_spaces_link) {
            address_space_timed_ioeventfd_update(as);
        }
        ioeventfd_update_pending = false;
    }
}

// ---- Topology passes -------------------------------------------------------------------

// Every field but dirty_log_mask (unlike FlatRange's ==): a range whose
// logging alone changed stays, and its listeners hear log_start/log_stop.
static bool flatrange_equal(FlatRange *a, FlatRange *b)
{
    return a->mr == b->mr && a->addr == b->addr &&
           a->offset_in_region == b->offset_in_region && a->romd_mode == b->romd_mode &&
           a->readonly == b->readonly && a->nonvolatile == b->nonvolatile &&
           a->unmergeable == b->unmergeable;
}

// RANGE, in offsets within FR's region, moved to address-space addresses.
static AddrRange flat_range_region_to_space(const FlatRange *fr, AddrRange range)
{
    range.start += int128_make64(int128_get64(fr->addr.start) - fr->offset_in_region);
    return range;
}

// The part of CMR (region offsets) that FR shows, in space addresses, into
// *SHOWN; false where FR shows none of it.
static bool flat_range_coalesced_part(const FlatRange *fr, const CoalescedMemoryRange *cmr,
                                      AddrRange *shown)
{
    AddrRange tmp = flat_range_region_to_space(fr, cmr->addr);
    // A coalesced range that lands at 0x10f00 with size 0x200, seen through a flat range covering
    // 0x10000 to 0x10fff, is cut to 0x10f00 with size 0x100. A region may be split over several
    // flat ranges, each of which reports its own piece.
    if (!addrrange_intersects(tmp, fr->addr)) {
        return false;
    }
    *shown = addrrange_intersection(tmp, fr->addr);
    return true;
}

// The section an ioeventfd's listeners are told about.
static MemoryRegionSection ioeventfd_section(const MemoryRegionIoeventfd *fd, FlatView *view)
{
    // Members not named here are zero-initialised, so an ioeventfd callback should rely on these
    // three alone.
    return {
        .size = fd->addr.size,
        .fv = view,
        .offset_within_address_space = int128_get64(fd->addr.start),
    };
}

// Reports the part of CMR (region offsets) that FR shows, in space addresses.
static void flat_range_coalesced_io_notify(FlatRange *fr, AddressSpace *as,
                                           CoalescedMemoryRange *cmr, bool add)
{
    AddrRange tmp;
    if (!flat_range_coalesced_part(fr, cmr, &tmp)) {
        return;
    }
    MemoryRegionSection section = section_from_flat_range(fr, address_space_to_flatview(as));
    if (add) {
        MEMORY_LISTENER_CALL(as, coalesced_io_add, Forward, &section,
                             int128_get64(tmp.start), int128_get64(tmp.size));
    } else {
        MEMORY_LISTENER_CALL(as, coalesced_io_del, Reverse, &section,
                             int128_get64(tmp.start), int128_get64(tmp.size));
    }
}

static void flat_range_coalesced_io_all(FlatRange *fr, AddressSpace *as, bool add)
{
    CoalescedMemoryRange *cmr;
    ZTAILQ_FOREACH(cmr, &fr->mr->coalesced, link) {
        flat_range_coalesced_io_notify(fr, as, cmr, add);
    }
}

// Walks two address-ordered range arrays side by side, like a merge. It runs twice over the same
// pair: with adding false it reports what went away, with adding true what stayed or is new. Both
// runs step through the indexes in the same way; the flag decides just which callbacks are made.
static void address_space_update_topology_pass(AddressSpace *as, const FlatView *old_view,
                                               const FlatView *new_view, bool adding)
{
    unsigned iold = 0, inew = 0;
    FlatView *cur = address_space_to_flatview(as);

    while (iold < old_view->nr || inew < new_view->nr) {
        FlatRange *frold = iold < old_view->nr ? &old_view->ranges[iold] : nullptr;
        FlatRange *frnew = inew < new_view->nr ? &new_view->ranges[inew] : nullptr;

        // Suppose both views start with an identical range and then have X (old) and Y (new) at
        // 0x1000. The equal pair advances both indexes. X and Y share a start but differ, so X is
        // taken here, with region_del in the removing pass, and Y then reaches the last branch,
        // with region_add in the adding pass.
        if (frold && (!frnew || int128_lt(frold->addr.start, frnew->addr.start) ||
                      (int128_eq(frold->addr.start, frnew->addr.start) &&
                       !flatrange_equal(frold, frnew)))) {
            if (!adding) {
                // Coalesced parts are withdrawn before region_del and announced after region_add,
                // so a listener hears of them while it knows the range.
                flat_range_coalesced_io_all(frold, as, false);
                MemoryRegionSection section = section_from_flat_range(frold, cur);
                MEMORY_LISTENER_CALL(as, region_del, Reverse, &section);
            }
            ++iold;
        } else if (frold && frnew && flatrange_equal(frold, frnew)) {
            // Unchanged ranges are reported in one pass alone, so region_nop comes once per
            // update. It tells a listener that rebuilds its own map which ranges are still there.
            if (adding) {
                MemoryRegionSection section = section_from_flat_range(frnew, cur);
                MEMORY_LISTENER_CALL(as, region_nop, Forward, &section);
                int old_mask = frold->dirty_log_mask, new_mask = frnew->dirty_log_mask;
                // Going from mask 1 to mask 2 adds one bit and drops another, so log_start and
                // log_stop are both called, each with the full old and new masks.
                if (new_mask & ~old_mask) {
                    MEMORY_LISTENER_CALL(as, log_start, Forward, &section, old_mask, new_mask);
                }
                if (old_mask & ~new_mask) {
                    MEMORY_LISTENER_CALL(as, log_stop, Reverse, &section, old_mask, new_mask);
                }
            }
            ++iold;
            ++inew;
        } else {
            if (adding) {
                MemoryRegionSection section = section_from_flat_range(frnew, cur);
                MEMORY_LISTENER_CALL(as, region_add, Forward, &section);
                flat_range_coalesced_io_all(frnew, as, true);
            }
            ++inew;
        }
    }
}

// Moves a space to the view already built for its flat root and tells the space's listeners the
// difference. The caller must have had that view generated, or the assert on new_view fails.
static void address_space_set_flatview(AddressSpace *as)
{
    FlatView *old_view = address_space_to_flatview(as);
    MemoryRegion *physmr = memory_region_get_flatview_root(as->root);
    FlatView *new_view = flatviews_lookup(physmr);
    assert(new_view && "new_view");
    if (old_view == new_view) {
        return;
    }
    if (old_view) {
        // A second reference on top of the one current_map holds, so the old view survives until
        // this function has finished with it.
        flatview_ref(old_view);
    }
    flatview_ref(new_view);

    if (!ZTAILQ_EMPTY(&as->listeners)) {
        // A space without a map is compared with an empty view, so each range of the new view
        // counts as added.
        FlatView tmpview = {};
        const FlatView *old_view2 = old_view ? old_view : &tmpview;
        // Removals go first, so a listener is not asked to hold the old and the new range of one
        // address at the same time.
        address_space_update_topology_pass(as, old_view2, new_view, false);
        address_space_update_topology_pass(as, old_view2, new_view, true);
    }

    // RCU publication: a reader loads either the old or the new pointer, and both lead to a
    // complete view. The references on the old view are dropped after the store, when new readers
    // can no longer pick it up from here.
    zatomic_rcu_set(&as->current_map, new_view);
    if (old_view) {
        // One call drops the temporary reference taken above, the other the reference current_map
        // held.
        flatview_unref(old_view);
        flatview_unref(old_view);
    }
}

// ---- Address spaces ----------------------------------------------------------------------

void address_space_init(AddressSpace *as, MemoryRegion *root, const char *name)
{
    // Balanced by memory_region_unref in do_address_space_destroy, so the reference on the root
    // lasts through the deferred teardown.
    memory_region_ref(root);
    as->root = root;
    as->current_map = nullptr;
    as->ioeventfd_nb = 0;
    as->ioeventfds = nullptr;
    ZTAILQ_INIT(&as->listeners);
    ZLIST_INIT(&as->map_client_list);
    as->max_bounce_buffer_size = 4096;
    as->bounce_buffer_size = 0;
    zuvo_mutex_init(&as->map_client_list_lock);
    ZTAILQ_INSERT_TAIL(&address_spaces, as, address_spaces_link);
    as->name = g_strdup(name ? name : "anonymous");

    // A new space needs no full rebuild: it takes the view already in the table for its flat root
    // or has that single one generated. It has no listeners yet, so address_space_set_flatview
    // makes no callbacks.
    flatviews_init();
    MemoryRegion *physmr = memory_region_get_flatview_root(as->root);
    if (!flatviews_lookup(physmr)) {
        generate_memory_topology(physmr);
    }
    address_space_set_flatview(as);
    if (as->ioeventfd_notifiers) {
        address_space_update_ioeventfds(as);
    }
}

// Final teardown, run from an RCU callback so that readers which may still use current_map have
// finished. The asserts state what must be over by then: bounce buffers in use, waiting map
// clients and registered listeners.
static void do_address_space_destroy(AddressSpace *as)
{
    assert(zatomic_read(&as->bounce_buffer_size) == 0 && "bounce_buffer_size == 0");
    assert(ZLIST_EMPTY(&as->map_client_list) && "ZLIST_EMPTY(&as->map_client_list)");
    assert(ZTAILQ_EMPTY(&as->listeners) && "ZTAILQ_EMPTY(&as->listeners)");
    zuvo_mutex_destroy(&as->map_client_list_lock);
    flatview_unref(as->current_map);
    g_free(as->name);
    g_free(as->ioeventfds);
    memory_region_unref(as->root);
}

static void do_address_space_destroy_rcu(struct rcu_head *head)
{
    do_address_space_destroy(container_of(head, AddressSpace, rcu));
}

static void do_address_space_destroy_free_rcu(struct rcu_head *head)
{
    AddressSpace *as = container_of(head, AddressSpace, rcu);
    do_address_space_destroy(as);
    g_free(as);
}

static void address_space_unlink(AddressSpace *as)
{
    MemoryRegion *root = as->root;
    memory_region_transaction_begin();
    // The commit chooses the view from as->root, so clearing it moves the space off its old view
    // and lets the listeners hear the difference. The space must still be on address_spaces here,
    // because the commit finds it by walking that list.
    as->root = nullptr;
    memory_region_update_pending = true;
    memory_region_transaction_commit();
    ZTAILQ_REMOVE(&address_spaces, as, address_spaces_link);
    // Put back for do_address_space_destroy, which drops the reference on it.
    as->root = root;
}

// Returns before the teardown has run, so the caller must keep the struct's storage valid until
// the RCU callback is done.
void address_space_destroy(AddressSpace *as)
{
    address_space_unlink(as);
    call_rcu1(&as->rcu, do_address_space_destroy_rcu);
}

// For a space allocated from GLib's heap: the callback frees the struct too, so the caller must
// not touch it after this call.
void address_space_destroy_free(AddressSpace *as)
{
    address_space_unlink(as);
    call_rcu1(&as->rcu, do_address_space_destroy_free_rcu);
}

void address_space_remove_listeners(AddressSpace *as)
{
    // Each unregister takes the first entry off the list, so the loop ends with the list empty, as
    // do_address_space_destroy requires.
    while (!ZTAILQ_EMPTY(&as->listeners)) {
        memory_listener_unregister(ZTAILQ_FIRST(&as->listeners));
    }
}

// ---- Listeners -------------------------------------------------------------------------------

// Tells one listener, through CB (its add or its del), of the coalesced
// ranges FR shows.
static void listener_coalesced_io(MemoryListener *listener, FlatRange *fr,
                                  MemoryRegionSection *section,
                                  void (*cb)(MemoryListener *, MemoryRegionSection *, hwaddr,
                                             hwaddr))
{
    if (!cb) {
        return;
    }
    CoalescedMemoryRange *cmr;
    ZTAILQ_FOREACH(cmr, &fr->mr->coalesced, link) {
        AddrRange tmp;
        if (flat_range_coalesced_part(fr, cmr, &tmp)) {
            cb(listener, section, int128_get64(tmp.start), int128_get64(tmp.size));
        }
    }
}

// Tells one listener, through CB (its add or its del), of the space's ioeventfds.
static void listener_ioeventfds(MemoryListener *listener, AddressSpace *as, FlatView *view,
                                void (*cb)(MemoryListener *, MemoryRegionSection *, bool,
                                           uint64_t, EventNotifier *))
{
    if (!cb) {
        return;
    }
    // Replays the list stored by the last address_space_update_ioeventfds; nothing is recomputed.
    for (int i = 0; i < as->ioeventfd_nb; i++) {
        MemoryRegionIoeventfd *fd = &as->ioeventfds[i];
        MemoryRegionSection section = ioeventfd_section(fd, view);
        cb(listener, &section, fd->match_data, fd->data, fd->e);
    }
}

// Brings a new listener up to date by playing the present view as if its ranges had just been
// added, between the listener's own begin and commit.
static void listener_add_address_space(MemoryListener *listener, AddressSpace *as)
{
    if (listener->begin) {
        listener->begin(listener);
    }
    // A listener that joins while tracking is on has to be started too. No error can be returned
    // from here, so error_abort ends the program on a failure.
    if (global_dirty_tracking && listener->log_global_start) {
        listener->log_global_start(listener, &error_abort);
    }
    FlatView *view = address_space_get_flatview(as);
    FlatRange *fr;
    FOR_EACH_FLAT_RANGE(fr, view) {
        MemoryRegionSection section = section_from_flat_range(fr, view);
        if (listener->region_add) {
            listener->region_add(listener, &section);
        }
        listener_coalesced_io(listener, fr, &section, listener->coalesced_io_add);
        // The old mask is 0 because this listener has not been told of any logging on the range.
        if (fr->dirty_log_mask && listener->log_start) {
            listener->log_start(listener, &section, 0, fr->dirty_log_mask);
        }
    }
    listener_ioeventfds(listener, as, view, listener->eventfd_add);
    if (listener->commit) {
        listener->commit(listener);
    }
    flatview_unref(view);
}

// Mirror of listener_add_address_space. Logging stops first, then the coalesced parts go, and the
// range itself goes last, so a listener gets no details about a range it has already dropped.
static void listener_del_address_space(MemoryListener *listener, AddressSpace *as)
{
    if (listener->begin) {
        listener->begin(listener);
    }
    FlatView *view = address_space_get_flatview(as);
    FlatRange *fr;
    FOR_EACH_FLAT_RANGE(fr, view) {
        MemoryRegionSection section = section_from_flat_range(fr, view);
        if (fr->dirty_log_mask && listener->log_stop) {
            listener->log_stop(listener, &section, fr->dirty_log_mask, 0);
        }
        listener_coalesced_io(listener, fr, &section, listener->coalesced_io_del);
        if (listener->region_del) {
            listener->region_del(listener, &section);
        }
    }
    listener_ioeventfds(listener, as, view, listener->eventfd_del);
    if (listener->commit) {
        listener->commit(listener);
    }
    flatview_unref(view);
}

// Keeps HEAD, linked through FIELD, in ascending priority; a listener goes
// after those of equal priority.
#define LISTENER_INSERT_BY_PRIORITY(head, listener, field)                                     \
    do {                                                                                       \
        if (ZTAILQ_EMPTY(head) || (listener)->priority >= ZTAILQ_LAST(head)->priority) {      \
            ZTAILQ_INSERT_TAIL(head, listener, field);                                         \
            break;                                                                             \
        }                                                                                      \
        MemoryListener *other_;                                                                \
        ZTAILQ_FOREACH(other_, head, field) {                                                  \
            if ((listener)->priority < other_->priority) {                                     \
                break;                                                                         \
            }                                                                                  \
        }                                                                                      \
        ZTAILQ_INSERT_BEFORE(other_, listener, field);                                         \
    } while (0)

void memory_listener_register(MemoryListener *listener, AddressSpace *as)
{
    // memory_region_sync_dirty_bitmap_internal calls one of the two per listener, so a listener
    // may provide either but not both.
    assert(!(listener->log_sync && listener->log_sync_global) &&
           "!(listener->log_sync && listener->log_sync_global)");
    listener->address_space = as;

    // With priorities 0, 10, 10 in place, a new 10 goes straight to the tail, while a 5 walks to
    // the first 10 and is put in front of it.
    LISTENER_INSERT_BY_PRIORITY(&memory_listeners, listener, link);
    LISTENER_INSERT_BY_PRIORITY(&as->listeners, listener, link_as);

    listener_add_address_space(listener, as);
    // Either callback makes the listener count. address_space_timed_ioeventfd_update skips its
    // work while the count is zero.
    if (listener->eventfd_add || listener->eventfd_del) {
        as->ioeventfd_notifiers++;
    }
}
#undef LISTENER_INSERT_BY_PRIORITY

void memory_listener_unregister(MemoryListener *listener)
{
    // A null space marks a listener that is not registered, so a repeated call does nothing.
    if (!listener->address_space) {
        return;
    }
    if (listener->eventfd_add || listener->eventfd_del) {
        listener->address_space->ioeventfd_notifiers--;
    }
    listener_del_address_space(listener, listener->address_space);
    ZTAILQ_REMOVE(&memory_listeners, listener, link);
    ZTAILQ_REMOVE(&listener->address_space->listeners, listener, link_as);
    // Cleared last, because the steps above reach the space through this field.
    listener->address_space = nullptr;
}

// ---- ioeventfds ---------------------------------------------------------------------------------

static bool memory_region_ioeventfd_before(MemoryRegionIoeventfd *a, MemoryRegionIoeventfd *b)
{
    // Strict order by start, size, match_data, data and finally notifier. The sorted insert in
    // memory_region_add_eventfd and the merge in address_space_add_del_ioeventfds both depend on
    // it.
    if (int128_lt(a->addr.start, b->addr.start)) {
        return true;
    } else if (int128_gt(a->addr.start, b->addr.start)) {
        return false;
    } else if (int128_lt(a->addr.size, b->addr.size)) {
        return true;
    } else if (int128_gt(a->addr.size, b->addr.size)) {
        return false;
    } else if (a->match_data < b->match_data) {
        return true;
    } else if (a->match_data > b->match_data) {
        return false;
    } else if (a->match_data) {
        // data counts where match_data is set. Without matching, two records that differ in data
        // alone are treated as equal.
        if (a->data < b->data) {
            return true;
        } else if (a->data > b->data) {
            return false;
        }
    }
    return a->e < b->e;
}

// Equal means that neither sorts before the other, so this test cannot disagree with the sort
// order.
static bool memory_region_ioeventfd_equal(MemoryRegionIoeventfd *a, MemoryRegionIoeventfd *b)
{
    return !memory_region_ioeventfd_before(a, b) && !memory_region_ioeventfd_before(b, a);
}

// Merges two arrays that must both be sorted by memory_region_ioeventfd_before. Old {A, B} against
// new {B, C} gives a delete for A, nothing for B and an add for C. With unsorted input an
// unchanged event could be reported as deleted and added.
static void address_space_add_del_ioeventfds(AddressSpace *as, MemoryRegionIoeventfd *fds_new,
                                             unsigned fds_new_nb,
                                             MemoryRegionIoeventfd *fds_old,
                                             unsigned fds_old_nb)
{
    unsigned iold = 0, inew = 0;
    FlatView *view = address_space_to_flatview(as);
    while (iold < fds_old_nb || inew < fds_new_nb) {
        MemoryRegionIoeventfd *fd;
        if (iold < fds_old_nb &&
            (inew == fds_new_nb ||
             memory_region_ioeventfd_before(&fds_old[iold], &fds_new[inew]))) {
            fd = &fds_old[iold];
            MemoryRegionSection section = ioeventfd_section(fd, view);
            MEMORY_LISTENER_CALL(as, eventfd_del, Forward, &section, fd->match_data, fd->data,
                                 fd->e);
            ++iold;
        } else if (inew < fds_new_nb &&
                   (iold == fds_old_nb ||
                    memory_region_ioeventfd_before(&fds_new[inew], &fds_old[iold]))) {
            fd = &fds_new[inew];
            MemoryRegionSection section = ioeventfd_section(fd, view);
            MEMORY_LISTENER_CALL(as, eventfd_add, Reverse, &section, fd->match_data, fd->data,
                                 fd->e);
            ++inew;
        } else {
            ++iold;
            ++inew;
        }
    }
}

static void address_space_update_ioeventfds(AddressSpace *as)
{
    unsigned ioeventfd_nb = 0;
    // The last count rounded up to a multiple of 4 is the first guess, so 5 gives 8. For 0 the
    // capacity is 0 and g_new returns null, which g_renew accepts; the first growth then takes
    // MAX(0, 4), which is 4.
    unsigned ioeventfd_max = ROUND_UP(as->ioeventfd_nb, 4);
    MemoryRegionIoeventfd *ioeventfds = g_new(MemoryRegionIoeventfd, ioeventfd_max);

    FlatView *view = address_space_get_flatview(as);
    FlatRange *fr;
    FOR_EACH_FLAT_RANGE(fr, view) {
        for (unsigned i = 0; i < fr->mr->ioeventfd_nb; ++i) {
            AddrRange tmp = flat_range_region_to_space(fr, fr->mr->ioeventfds[i].addr);
            if (addrrange_intersects(fr->addr, tmp)) {
                if (ioeventfd_nb == ioeventfd_max) {
                    ioeventfd_max = MAX(ioeventfd_max * 2, 4u);
                    ioeventfds = g_renew(MemoryRegionIoeventfd, ioeventfds, ioeventfd_max);
                }
                ioeventfds[ioeventfd_nb] = fr->mr->ioeventfds[i];
                // Stored in space addresses, since one region can appear at several places and
                // listeners are told where in the space the event sits.
                ioeventfds[ioeventfd_nb].addr = tmp;
                ++ioeventfd_nb;
            }
        }
    }
    // The comparison still reads the old array, so that array is freed after this call.
    address_space_add_del_ioeventfds(as, ioeventfds, ioeventfd_nb, as->ioeventfds,
                                     as->ioeventfd_nb);
    g_free(as->ioeventfds);
    as->ioeventfds = ioeventfds;
    as->ioeventfd_nb = ioeventfd_nb;
    flatview_unref(view);
}

// One ioeventfd's record; DATA goes through the byte-order adjustment an
// access to the region gets, so that it compares with what the guest writes.
static MemoryRegionIoeventfd ioeventfd_record(MemoryRegion *mr, hwaddr addr, unsigned size,
                                              bool match_data, uint64_t data, EventNotifier *e)
{
    MemoryRegionIoeventfd mrfd = {
        .addr = addrrange_make(int128_make64(addr), int128_make64(size)),
        .match_data = match_data,
        .data = data,
        .e = e,
    };
    // Size 0 gives no access width to adjust by, so data stays as passed.
    if (size) {
        adjust_endianness(mr, &mrfd.data,
                          (MemOp)(size_memop(size) | (target_big_endian() ? MO_BE : MO_LE)));
    }
    return mrfd;
}

void memory_region_add_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e)
{
    MemoryRegionIoeventfd mrfd = ioeventfd_record(mr, addr, size, match_data, data, e);
    memory_region_transaction_begin();
    unsigned i;
    for (i = 0; i < mr->ioeventfd_nb; ++i) {
        // Stops at the first record that sorts after the new one. The array stays ordered, and a
        // new record goes behind any equal one.
        if (memory_region_ioeventfd_before(&mrfd, &mr->ioeventfds[i])) {
            break;
        }
    }
    ++mr->ioeventfd_nb;
    mr->ioeventfds = g_renew(MemoryRegionIoeventfd, mr->ioeventfds, mr->ioeventfd_nb);
    // Opens a gap at i. With three records and i = 1 the count is now 4, so 4 - 1 - 1 = 2 records
    // move up; the array was grown beforehand to make room for the last.
    memmove(&mr->ioeventfds[i + 1], &mr->ioeventfds[i],
            sizeof(*mr->ioeventfds) * (mr->ioeventfd_nb - 1 - i));
    mr->ioeventfds[i] = mrfd;
    // A disabled region asks for no update. Or-ing keeps a request made earlier in the same
    // transaction.
    ioeventfd_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

void memory_region_del_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e)
{
    // Built the same way as on adding, so data has had the same byte-order adjustment and can
    // compare equal.
    MemoryRegionIoeventfd mrfd = ioeventfd_record(mr, addr, size, match_data, data, e);
    memory_region_transaction_begin();
    unsigned i;
    for (i = 0; i < mr->ioeventfd_nb; ++i) {
        MemoryRegionIoeventfd *fd = &mr->ioeventfds[i];
        // A size of 0 acts as a wildcard: the first record at this start matches, whatever its
        // size, data and notifier.
        if (fd->addr.start == mrfd.addr.start &&
            (mrfd.addr.size == 0 || memory_region_ioeventfd_equal(&mrfd, fd))) {
            break;
        }
    }
    // Deleting an event that was not added is a caller error and stops here.
    assert(i != mr->ioeventfd_nb && "i != mr->ioeventfd_nb");
    memmove(&mr->ioeventfds[i], &mr->ioeventfds[i + 1],
            sizeof(*mr->ioeventfds) * (mr->ioeventfd_nb - (i + 1)));
    --mr->ioeventfd_nb;
    // Allocates one slot more than the count, so removing the last record still leaves an
    // allocated array.
    mr->ioeventfds = g_renew(MemoryRegionIoeventfd, mr->ioeventfds, mr->ioeventfd_nb + 1);
    ioeventfd_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

// ---- Coalesced MMIO ---------------------------------------------------------------------------------

void memory_region_update_coalesced_range(MemoryRegion *mr, CoalescedMemoryRange *cmr, bool add)
{
    // Tells the listeners at once, without a transaction, because coalesced ranges do not alter
    // the layout. A region may show in several spaces, or more than once in one, and each flat
    // range of it is handled.
    AddressSpace *as;
    ZTAILQ_FOREACH(as, &address_spaces, address_spaces_link) {
        FlatView *view = address_space_get_flatview(as);
        FlatRange *fr;
        FOR_EACH_FLAT_RANGE(fr, view) {
            if (fr->mr == mr) {
                flat_range_coalesced_io_notify(fr, as, cmr, add);
            }
        }
        flatview_unref(view);
    }
}

void memory_region_set_coalescing(MemoryRegion *mr)
{
    // Clearing first makes the range over the whole region replace earlier ones instead of joining
    // them.
    memory_region_clear_coalescing(mr);
    memory_region_add_coalescing(mr, 0, int128_get64(mr->size));
}

void memory_region_add_coalescing(MemoryRegion *mr, hwaddr offset, uint64_t size)
{
    // The region's list owns this record, and memory_region_clear_coalescing frees it.
    CoalescedMemoryRange *cmr = g_new0(CoalescedMemoryRange, 1);
    cmr->addr = addrrange_make(int128_make64(offset), int128_make64(size));
    ZTAILQ_INSERT_TAIL(&mr->coalesced, cmr, link);
    memory_region_update_coalesced_range(mr, cmr, true);
    memory_region_set_flush_coalesced(mr);
}

void memory_region_clear_coalescing(MemoryRegion *mr)
{
    if (ZTAILQ_EMPTY(&mr->coalesced)) {
        return;
    }
    zuvo_flush_coalesced_mmio_buffer();
    mr->flush_coalesced_mmio = false;
    while (!ZTAILQ_EMPTY(&mr->coalesced)) {
        CoalescedMemoryRange *cmr = ZTAILQ_FIRST(&mr->coalesced);
        ZTAILQ_REMOVE(&mr->coalesced, cmr, link);
        // The record is off the list by now but is still needed to work out what to withdraw, so
        // it is freed after the callbacks.
        memory_region_update_coalesced_range(mr, cmr, false);
        g_free(cmr);
    }
}

void memory_region_set_flush_coalesced(MemoryRegion *mr)
{
    mr->flush_coalesced_mmio = true;
}

void memory_region_clear_flush_coalesced(MemoryRegion *mr)
{
    zuvo_flush_coalesced_mmio_buffer();
    // The flag stays set while coalesced ranges remain, since memory_region_add_coalescing set it
    // for them as well.
    if (ZTAILQ_EMPTY(&mr->coalesced)) {
        mr->flush_coalesced_mmio = false;
    }
}

// ---- Dirty logging -----------------------------------------------------------------------------------

bool memory_region_is_logging(MemoryRegion *mr, uint8_t client)
{
    // client is a bit number and not a mask: client 2 tests the value 4.
    return memory_region_get_dirty_log_mask(mr) & (1 << client);
}

void memory_region_set_log(MemoryRegion *mr, bool log, unsigned client)
{
    assert(client == DIRTY_MEMORY_VGA && "client == DIRTY_MEMORY_VGA");
    uint8_t old_logging = mr->vga_logging_count;
    // Requests are counted, and the mask changes when the count moves between zero and non-zero.
    // Two users switching on take it from 0 to 1, which updates the mask, and from 1 to 2, which
    // returns early; switching off acts on the step from 1 to 0.
    mr->vga_logging_count += log ? 1 : -1;
    if (!!old_logging == !!mr->vga_logging_count) {
        return;
    }
    memory_region_transaction_begin();
    uint8_t mask = 1 << client;
    // Clears the client's bit, then sets it again if log is true: true times mask is mask, and
    // false gives 0.
    mr->dirty_log_mask = (mr->dirty_log_mask & ~mask) | (log * mask);
    memory_region_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

// addr is an offset in the region; adding the region's RAM address turns it into the address that
// the dirty bitmap works with. The region must have a RAM block.
void memory_region_set_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size)
{
    assert(mr->ram_block && "mr->ram_block");
    physical_memory_set_dirty_range(memory_region_get_ram_addr(mr) + addr, size,
                                    memory_region_get_dirty_log_mask(mr));
}

void memory_region_reset_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size, unsigned client)
{
    assert(mr->ram_block && "mr->ram_block");
    physical_memory_test_and_clear_dirty(memory_region_get_ram_addr(mr) + addr, size, client,
                                         nullptr);
}

// Has listeners hand over the dirty state they hold. A log_sync listener is called for each logged
// range of its own space that belongs to mr, or for all logged ranges when mr is null. A
// log_sync_global listener is called once, whatever mr is.
static void memory_region_sync_dirty_bitmap_internal(MemoryRegion *mr, bool last_stage)
{
    MemoryListener *listener;
    ZTAILQ_FOREACH(listener, &memory_listeners, link) {
        if (listener->log_sync) {
            AddressSpace *as = listener->address_space;
            FlatView *view = address_space_get_flatview(as);
            FlatRange *fr;
            FOR_EACH_FLAT_RANGE(fr, view) {
                if (fr->dirty_log_mask && (!mr || fr->mr == mr)) {
                    MemoryRegionSection mrs = section_from_flat_range(fr, view);
                    listener->log_sync(listener, &mrs);
                }
            }
            flatview_unref(view);
            trace_memory_region_sync_dirty(mr ? memory_region_name(mr) : "(all)",
                                           listener->name, 0);
        } else if (listener->log_sync_global) {
            listener->log_sync_global(listener, last_stage);
            trace_memory_region_sync_dirty(mr ? memory_region_name(mr) : "(all)",
                                           listener->name, 1);
        }
    }
}

void memory_region_sync_dirty_bitmap(MemoryRegion *mr, bool last_stage)
{
    memory_region_sync_dirty_bitmap_internal(mr, last_stage);
}

void memory_region_clear_dirty_bitmap(MemoryRegion *mr, hwaddr start, hwaddr len)
{
    MemoryListener *listener;
    ZTAILQ_FOREACH(listener, &memory_listeners, link) {
        if (!listener->log_clear) {
            continue;
        }
        AddressSpace *as = listener->address_space;
        FlatView *view = address_space_get_flatview(as);
        FlatRange *fr;
        FOR_EACH_FLAT_RANGE(fr, view) {
            if (fr->dirty_log_mask && fr->mr == mr) {
                MemoryRegionSection mrs = section_from_flat_range(fr, view);
                // Cuts the section to the requested part of the region. A section at region offset
                // 0x1000 with size 0x1000 and a request for start 0x1800, len 0x2000 give 0x1800
                // to 0x2000: size 0x800, with the space address moved up by 0x800. Where nothing
                // overlaps, the section is skipped, as the subtraction would wrap.
                uint64_t sec_start = MAX(mrs.offset_within_region, start);
                uint64_t sec_end = mrs.offset_within_region + int128_get64(mrs.size);
                sec_end = MIN(sec_end, start + len);
                if (sec_start >= sec_end) {
                    continue;
                }
                // Must come before offset_within_region is overwritten, because the shift is
                // measured from its old value.
                mrs.offset_within_address_space += sec_start - mrs.offset_within_region;
                mrs.offset_within_region = sec_start;
                mrs.size = int128_make64(sec_end - sec_start);
                listener->log_clear(listener, &mrs);
            }
        }
        flatview_unref(view);
    }
}

DirtyBitmapSnapshot *memory_region_snapshot_and_clear_dirty(MemoryRegion *mr, hwaddr addr,
                                                            hwaddr size, unsigned client)
{
    assert(mr->ram_block && "mr->ram_block");
    // Syncing first brings in the writes that listeners have recorded; without it the snapshot
    // would miss them.
    memory_region_sync_dirty_bitmap(mr, false);
    DirtyBitmapSnapshot *snap = physical_memory_snapshot_and_clear_dirty(mr, addr, size, client);
    memory_global_after_dirty_log_sync();
    return snap;
}

bool memory_region_snapshot_get_dirty(MemoryRegion *mr, DirtyBitmapSnapshot *snap, hwaddr addr,
                                      hwaddr size)
{
    assert(mr->ram_block && "mr->ram_block");
    return physical_memory_snapshot_get_dirty(snap, memory_region_get_ram_addr(mr) + addr, size);
}

// ---- Global dirty tracking -----------------------------------------------------------------------------

static void memory_global_dirty_log_do_stop(unsigned int flags)
{
    // The caller must name at least one known reason, and the next assert requires each of them to
    // be active, so a stop without its start is caught.
    assert(flags && !(flags & ~GLOBAL_DIRTY_MASK) && "flags && !(flags & (~GLOBAL_DIRTY_MASK))");
    assert((global_dirty_tracking & flags) == flags &&
           "(global_dirty_tracking & flags) == flags");
    global_dirty_tracking &= ~flags;
    trace_global_dirty_changed(global_dirty_tracking);
    // Reasons are independent: clearing 1 from a mask of 3 leaves 2, and the listeners keep
    // running.
    if (!global_dirty_tracking) {
        memory_region_transaction_begin();
        // No region has changed, so the flag is set directly to force a rebuild. Changed logging
        // masks thus reach the listeners as log_stop before log_global_stop is called.
        memory_region_update_pending = true;
        memory_region_transaction_commit();
        MEMORY_LISTENER_CALL_GLOBAL(log_global_stop, Reverse);
    }
}

// Reasons whose stop waits for the machine to run again, and the run-state
// handler that stops them then: a paused machine's dirty log stays whole
// for whoever reads it before it resumes.
static unsigned int postponed_stop_flags;
// Non-null while a stop is postponed, so it also tells memory_global_dirty_log_start that there is
// one to settle.
static VMChangeStateEntry *vmstate_change;

static void memory_global_dirty_log_stop_postponed_run(void)
{
    memory_global_dirty_log_do_stop(postponed_stop_flags);
    postponed_stop_flags = 0;
    zuvo_del_vm_change_state_handler(vmstate_change);
    vmstate_change = nullptr;
}

static void memory_vm_change_state_handler(void *, bool running, RunState)
{
    if (running) {
        memory_global_dirty_log_stop_postponed_run();
    }
}

bool memory_global_dirty_log_start(unsigned int flags, Error **errp)
{
    assert(flags && !(flags & ~GLOBAL_DIRTY_MASK) && "flags && !(flags & (~GLOBAL_DIRTY_MASK))");
    if (vmstate_change) {
        // A restart of a postponed reason cancels its stop; the others stop now.
        postponed_stop_flags &= ~flags;
        // If stops for 1 and 2 are waiting and 1 is started again, 2 is stopped now and 1 stays
        // active throughout. With nothing left to stop, removing the handler is enough;
        // memory_global_dirty_log_do_stop asserts a non-zero mask and must not be reached.
        if (postponed_stop_flags) {
            memory_global_dirty_log_stop_postponed_run();
        } else {
            zuvo_del_vm_change_state_handler(vmstate_change);
            vmstate_change = nullptr;
        }
    }
    unsigned int old_flags = global_dirty_tracking;
    // Leaves the reasons that are not active yet. With none left the call succeeds without
    // touching a listener, and on failure the rollback removes just these bits.
    flags &= ~global_dirty_tracking;
    if (!flags) {
        return true;
    }
    global_dirty_tracking |= flags;
    trace_global_dirty_changed(global_dirty_tracking);
    // Listeners are started once, for the first reason; a further reason just adds its bit.
    if (!old_flags) {
        MemoryListener *listener;
        ZTAILQ_FOREACH(listener, &memory_listeners, link) {
            if (listener->log_global_start && !listener->log_global_start(listener, errp)) {
                // Undo the listeners started before the one that failed.
                MemoryListener *prev = ZTAILQ_PREV(listener, link);
                // Goes backwards from the listener before the failed one, which is not stopped
                // itself.
                for (; prev; prev = ZTAILQ_PREV(prev, link)) {
                    if (prev->log_global_stop) {
                        prev->log_global_stop(prev);
                    }
                }
                global_dirty_tracking &= ~flags;
                trace_global_dirty_changed(global_dirty_tracking);
                return false;
            }
        }
        // Reached after all listeners have started. As when stopping, the rebuild is forced, so
        // ranges whose logging mask changed are reported through log_start.
        memory_region_transaction_begin();
        memory_region_update_pending = true;
        memory_region_transaction_commit();
    }
    return true;
}

void memory_global_dirty_log_stop(unsigned int flags)
{
    if (runstate_is_running()) {
        memory_global_dirty_log_do_stop(flags);
        return;
    }
    // Further stops while the machine is paused add to this mask and share one handler. Until the
    // handler runs, the reasons stay set in global_dirty_tracking and logging goes on.
    postponed_stop_flags |= flags;
    if (!vmstate_change) {
        vmstate_change = zuvo_add_vm_change_state_handler(memory_vm_change_state_handler, nullptr);
    }
}

void memory_global_dirty_log_sync(bool last_stage)
{
    memory_region_sync_dirty_bitmap_internal(nullptr, last_stage);
}

void memory_global_after_dirty_log_sync(void)
{
    MEMORY_LISTENER_CALL_GLOBAL(log_global_after_sync, Forward);
}
