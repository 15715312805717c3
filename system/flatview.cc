// Flat views: the sorted, non-overlapping ranges a region tree flattens to,
// built by the sorting builder (collect leaves in precedence order, radix
// sort by start, sweep with a min-heap on precedence), with the classic
// gap-filling renderer kept as the reference that "OMBRIX_FLATVIEW_VERIFY"
// compares against.
#include "util/osdep.h"
#include "system/memory.h"
#include "memory-internal.h"
#include "util/error-report.h"
#include "util/perf-stat.h"
#include "trace/trace-system.h"

#include <algorithm>
#include <type_traits>
#include <utility>

static GHashTable *flat_views;
static FlatView *empty_view;
static int verify_builder_cached = -1;

// ---- Views ----------------------------------------------------------------------------

// A released view's structure and range array, for the next builds (see
// RecycleStore): a rebuild then writes where the previous build wrote.
typedef struct FlatRangeArray {
    FlatRange *ranges = nullptr;
    unsigned nr_allocated = 0;
    // Entries that hold ranges of the array's last view.
    unsigned nr_written = 0;
} FlatRangeArray;

typedef struct RecycledView {
    FlatView *view = nullptr;
    FlatRangeArray ranges = {};
} RecycledView;

static constinit RecycleStore<RecycledView, 8> flatview_recycled_views;
static_assert(std::is_trivially_destructible_v<decltype(flatview_recycled_views)>);

// The range array that came with the last recycled view, until a build
// takes it (builds, and with them new views, are made one at a time).
static constinit FlatRangeArray flatview_spare_ranges;

// A range array of exactly NR_ALLOCATED entries; *NR_WRITTEN of them hold
// ranges an earlier view had there.
static FlatRange *flatview_ranges_alloc(unsigned nr_allocated, unsigned *nr_written)
{
    FlatRangeArray array = std::exchange(flatview_spare_ranges, FlatRangeArray{});
    if (!array.ranges) {
        *nr_written = 0;
        return g_new(FlatRange, nr_allocated);
    }
    if (array.nr_allocated != nr_allocated) {
        array.ranges = g_renew(FlatRange, array.ranges, nr_allocated);
    }
    *nr_written = MIN(array.nr_written, nr_allocated);
    return array.ranges;
}

// A stored view and its range array, off limits while in the store.
static void flatview_recycled_poison(const RecycledView *recycled, bool poison)
{
    recycled_storage_poison(recycled->view, sizeof(FlatView), poison);
    recycled_storage_poison(recycled->ranges.ranges,
                            recycled->ranges.nr_allocated * sizeof(FlatRange), poison);
}

// ---- Retired views ----
// A view whose last reference is gone waits for its grace period.  Its
// "call_rcu" callback frees it then, but that callback needs the BZL, which
// the thread that rebuilds in a row holds: a guest remapping BAR after BAR,
// each write a commit, would find the stores dry and build every view on
// fresh memory.  So retired views are also listed here, and a build with
// nothing in the store frees those whose grace period is over, itself.
// Whichever comes first frees the view; the callback's node is separate,
// so it may still be queued when the view is reused.

typedef struct RetiredView {
    struct rcu_head rcu = {};
    FlatView *view = nullptr; // null once a build has freed it
    uint64_t cookie = 0;      // grace period the view waits for
    struct RetiredView *next = nullptr;
} RetiredView;
static_assert(std::is_standard_layout_v<RetiredView>);

static constinit ZuvoMutex flatview_retired_lock = {.lock = SRWLOCK_INIT, .initialized = true};
// Oldest first; the nodes are the callbacks' to free.
static constinit RetiredView *flatview_retired_head;
static constinit RetiredView **flatview_retired_tail = &flatview_retired_head;

// Unlinks NODE, which the list holds; called with the lock held.
static void flatview_retired_unlink(RetiredView *node)
{
    RetiredView **link = &flatview_retired_head;
    while (*link != node) {
        link = &(*link)->next;
    }
    *link = node->next;
    if (flatview_retired_tail == &node->next) {
        flatview_retired_tail = link;
    }
    node->next = nullptr;
}

static void flatview_retired_rcu(struct rcu_head *head)
{
    RetiredView *node = container_of(head, RetiredView, rcu);
    zuvo_mutex_lock(&flatview_retired_lock);
    FlatView *view = std::exchange(node->view, nullptr);
    if (view) {
        flatview_retired_unlink(node);
    }
    zuvo_mutex_unlock(&flatview_retired_lock);
    if (view) {
        flatview_destroy(view);
    }
    g_free(node);
    memory_region_release_deferred_owners();
}

static void flatview_retire(FlatView *view)
{
    RetiredView *node = g_new(RetiredView, 1);
    *node = RetiredView{.view = view, .cookie = rcu_grace_period_cookie()};
    zuvo_mutex_lock(&flatview_retired_lock);
    *flatview_retired_tail = node;
    flatview_retired_tail = &node->next;
    zuvo_mutex_unlock(&flatview_retired_lock);
    call_rcu1(&node->rcu, flatview_retired_rcu);
}

// Frees, oldest first, the retired views whose grace period has ended, as
// many as the store takes; ends one at once if no reader is in a read
// section.  Called by builds, with the BZL held.
static void flatview_reclaim_retired(void)
{
    FlatView *views[ARRAY_SIZE(flatview_recycled_views.items)];
    unsigned n = 0;
    zuvo_mutex_lock(&flatview_retired_lock);
    if (flatview_retired_head && !rcu_grace_period_done(flatview_retired_head->cookie)) {
        // The readers are polled only for views a grace period still holds.
        (void)rcu_try_quiesce();
    }
    while (flatview_retired_head && n < ARRAY_SIZE(views) &&
           rcu_grace_period_done(flatview_retired_head->cookie)) {
        RetiredView *node = flatview_retired_head;
        views[n++] = std::exchange(node->view, nullptr);
        flatview_retired_unlink(node);
    }
    zuvo_mutex_unlock(&flatview_retired_lock);
    flatview_unref_deferral = true;
    for (unsigned i = 0; i < n; i++) {
        flatview_destroy(views[i]);
    }
    flatview_unref_deferral = false;
}

FlatView *flatview_new(MemoryRegion *mr_root)
{
    FlatView *view;
    RecycledView recycled;
    bool found = flatview_recycled_views.take(&recycled);
    if (!found) {
        flatview_reclaim_retired();
        found = flatview_recycled_views.take(&recycled);
    }
    if (found) {
        view = recycled.view;
        flatview_recycled_poison(&recycled, false);
        *view = FlatView{};
        if (recycled.ranges.ranges) {
            g_free(std::exchange(flatview_spare_ranges, recycled.ranges).ranges);
        }
    } else {
        view = g_new0(FlatView, 1);
    }
    view->ref = 1;
    view->root = mr_root;
    memory_region_ref(mr_root);
    trace_flatview_new(view, mr_root);
    return view;
}

void flatview_destroy(FlatView *view)
{
    trace_flatview_destroy(view, view->root);
    if (view->dispatch) {
        address_space_dispatch_free(view->dispatch);
    }
    for (unsigned i = 0; i < view->nr; i++) {
        memory_region_unref(view->ranges[i].mr);
    }
    memory_region_unref(view->root);
    RecycledView recycled = {
        .view = view,
        .ranges = {.ranges = view->ranges,
                   .nr_allocated = view->nr_allocated,
                   .nr_written = view->nr},
    };
    // Poisoned before it is stored: once there, another build may take it.
    flatview_recycled_poison(&recycled, true);
    if (!flatview_recycled_views.put(recycled)) {
        flatview_recycled_poison(&recycled, false);
        g_free(view->ranges);
        g_free(view);
    }
}

bool flatview_ref(FlatView *view)
{
    unsigned old = zatomic_read(&view->ref);
    while (old != 0) {
        unsigned seen = zatomic_cmpxchg(&view->ref, old, old + 1);
        if (seen == old) {
            return true;
        }
        old = seen;
    }
    return false;
}

void flatview_unref(FlatView *view)
{
    if (zatomic_fetch_dec(&view->ref) == 1) {
        trace_flatview_destroy_rcu(view, view->root);
        assert(view->root && "view->root");
        flatview_retire(view);
    }
}

FlatView *address_space_get_flatview(AddressSpace *as)
{
    RCU_READ_LOCK_GUARD();
    FlatView *view;
    do {
        view = address_space_to_flatview(as);
    } while (!flatview_ref(view));
    return view;
}

void flatview_for_each_range(FlatView *fv, flatview_cb cb, void *opaque)
{
    assert(fv && cb && "fv && cb");
    FlatRange *fr;
    FOR_EACH_FLAT_RANGE(fr, fv) {
        if (cb(fr->addr.start, fr->addr.size, fr->mr, fr->offset_in_region, opaque)) {
            break;
        }
    }
}

static int cmp_flatrange_addr(const void *addr_, const void *fr_)
{
    const AddrRange *addr = static_cast<const AddrRange *>(addr_);
    const FlatRange *fr = static_cast<const FlatRange *>(fr_);
    if (addrrange_intersects(*addr, fr->addr)) {
        return 0;
    }
    if (int128_le(addrrange_end(*addr), fr->addr.start)) {
        return -1;
    }
    return 1;
}

FlatRange *flatview_lookup(FlatView *view, AddrRange addr)
{
    if (!view->nr) {
        return nullptr;
    }
    return static_cast<FlatRange *>(
        bsearch(&addr, view->ranges, view->nr, sizeof(FlatRange), cmp_flatrange_addr));
}

MemoryRegion *memory_region_get_flatview_root(MemoryRegion *mr)
{
    // A space being destroyed has no root: it shows the empty view.
    while (mr && mr->enabled) {
        if (mr->alias) {
            if (!mr->alias_offset && int128_ge(mr->size, mr->alias->size)) {
                // A full-size window onto its target shows exactly the target.
                mr = mr->alias;
                continue;
            }
        } else if (!mr->terminates) {
            unsigned int found = 0;
            MemoryRegion *child, *next = nullptr;
            ZTAILQ_FOREACH(child, &mr->subregions, subregions_link) {
                if (child->enabled) {
                    if (++found > 1) {
                        next = nullptr;
                        break;
                    }
                    if (!child->addr && int128_ge(mr->size, child->size)) {
                        // The child covers as much of the container as it shows.
                        next = child;
                    }
                }
            }
            if (found == 0) {
                return nullptr;
            }
            if (next) {
                mr = next;
                continue;
            }
        }
        return mr;
    }
    return nullptr;
}

void flatviews_init(void)
{
    if (flat_views) {
        return;
    }
    flat_views = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                       (GDestroyNotify)flatview_unref);
    if (!empty_view) {
        empty_view = generate_memory_topology(nullptr);
        // The extra reference keeps the root-less view alive for good.
        flatview_ref(empty_view);
    } else {
        g_hash_table_replace(flat_views, nullptr, empty_view);
        flatview_ref(empty_view);
    }
}

FlatView *flatviews_lookup(MemoryRegion *mr)
{
    return flat_views ? static_cast<FlatView *>(g_hash_table_lookup(flat_views, mr)) : nullptr;
}

void flatviews_reset(void)
{
    if (flat_views) {
        g_hash_table_unref(flat_views);
        flat_views = nullptr;
    }
}

// ---- Simplification ---------------------------------------------------------------------

static bool can_merge(FlatRange *r1, FlatRange *r2)
{
    return int128_eq(addrrange_end(r1->addr), r2->addr.start) && r1->mr == r2->mr &&
           int128_eq(int128_add(int128_make64(r1->offset_in_region), r1->addr.size),
                     int128_make64(r2->offset_in_region)) &&
           r1->dirty_log_mask == r2->dirty_log_mask && r1->romd_mode == r2->romd_mode &&
           r1->readonly == r2->readonly && r1->nonvolatile == r2->nonvolatile &&
           !r1->unmergeable && !r2->unmergeable;
}

static void flatview_simplify(FlatView *view)
{
    unsigned i = 0;
    for (unsigned j = 1; j < view->nr; j++) {
        if (can_merge(&view->ranges[i], &view->ranges[j])) {
            int128_addto(&view->ranges[i].addr.size, view->ranges[j].addr.size);
            memory_region_unref(view->ranges[j].mr);
        } else {
            ++i;
            if (i != j) {
                view->ranges[i] = view->ranges[j];
            }
        }
    }
    view->nr = i + 1;
}

// ---- The sorting builder ------------------------------------------------------------------

typedef struct FlatViewLeaf {
    Int128 start = 0;
    Int128 end = 0;
    MemoryRegion *mr = nullptr;
    hwaddr offset_in_region = 0;
    uint32_t seq = 0;
    uint8_t dirty_log_mask = 0;
    bool romd_mode = false;
    bool readonly = false;
    bool nonvolatile = false;
    bool unmergeable = false;
} FlatViewLeaf;

typedef struct FlatViewBuilder {
    FlatViewLeaf *leaves = nullptr;
    uint32_t nr = 0;
    uint32_t cap = 0;
    uint64_t visited = 0;
} FlatViewBuilder;

typedef struct FlatViewSortKey {
    uint64_t start = 0;
    uint32_t idx = 0;
} FlatViewSortKey;

typedef struct FlatViewSeqHeap {
    uint32_t *data = nullptr;
    uint32_t nr = 0;
    uint32_t cap = 0;
} FlatViewSeqHeap;

// The builder's work arrays outlive a build.  Builds run one at a time: under
// the BZL, on whichever thread holds it (a vCPU thread that remaps a BAR as
// well as the main loop), or during set-up before any other thread builds.
// So the arrays are the builder's, not a thread's:
// the next build finds them allocated and warm from the last one, and most
// rebuild a map of the size of the one before, which then allocates nothing.
// They live as long as the process (nothing to destroy at exit).
typedef struct FlatViewScratch {
    FlatViewLeaf *leaves = nullptr;
    uint32_t leaves_cap = 0;
    uint32_t *heap = nullptr;
    uint32_t heap_cap = 0;
    // Two arrays of keys_cap keys each, for the sort to move keys between.
    FlatViewSortKey *keys = nullptr;
    uint32_t keys_cap = 0;
} FlatViewScratch;
static_assert(std::is_trivially_destructible_v<FlatViewScratch>);

static FlatViewScratch flatview_scratch;

// Room for two arrays of N keys; the second starts at keys_cap.
static FlatViewSortKey *flatview_scratch_keys(uint32_t n)
{
    FlatViewScratch *s = &flatview_scratch;
    if (n > s->keys_cap) {
        s->keys_cap = MAX(n, 2 * s->keys_cap);
        g_free(s->keys);
        s->keys = g_new(FlatViewSortKey, 2 * size_t(s->keys_cap));
    }
    return s->keys;
}

// Flags inherited from the path between the root and a region.
typedef struct RenderFlags {
    bool readonly = false;
    bool nonvolatile = false;
    bool unmergeable = false;
} RenderFlags;

static void render_flags_add(RenderFlags *flags, MemoryRegion *mr)
{
    flags->readonly |= mr->readonly;
    flags->nonvolatile |= mr->nonvolatile;
    flags->unmergeable |= mr->unmergeable;
}

// The walk both renderers share: steps into aliases and yields the region
// whose subregions and contents are to be visited, or null when the region
// contributes nothing.  VISIT counts each region visited.
template <typename Visit>
static MemoryRegion *render_enter(MemoryRegion *mr, Int128 *base, AddrRange *clip,
                                  RenderFlags *flags, Visit visit)
{
    visit();
    if (!mr->enabled) {
        return nullptr;
    }
    for (;;) {
        *base += int128_make64(mr->addr);
        AddrRange tmp = addrrange_make(*base, mr->size);
        if (!addrrange_intersects(tmp, *clip)) {
            return nullptr;
        }
        render_flags_add(flags, mr);
        *clip = addrrange_intersection(tmp, *clip);
        if (!mr->alias) {
            return mr;
        }
        // Offset 0 of the target lies at the alias base minus the window
        // offset; the target's own address is not applied.
        *base -= int128_make64(mr->alias->addr);
        *base -= int128_make64(mr->alias_offset);
        mr = mr->alias;
        visit();
        if (!mr->enabled) {
            return nullptr;
        }
    }
}

static void render_memory_region_collect(FlatViewBuilder *b, MemoryRegion *mr, Int128 base,
                                         AddrRange clip, RenderFlags flags)
{
    mr = render_enter(mr, &base, &clip, &flags, [b] { b->visited++; });
    if (!mr) {
        return;
    }
    MemoryRegion *subregion;
    ZTAILQ_FOREACH(subregion, &mr->subregions, subregions_link) {
        render_memory_region_collect(b, subregion, base, clip, flags);
    }
    if (!mr->terminates || !int128_nz(clip.size)) {
        return;
    }
    if (b->nr == b->cap) {
        b->cap = b->cap ? b->cap * 2 : 256;
        b->leaves = g_renew(FlatViewLeaf, b->leaves, b->cap);
    }
    FlatViewLeaf *leaf = &b->leaves[b->nr];
    *leaf = FlatViewLeaf{
        .start = clip.start,
        .end = addrrange_end(clip),
        .mr = mr,
        .offset_in_region = int128_get64(clip.start - base),
        .seq = b->nr,
        .dirty_log_mask = memory_region_get_dirty_log_mask(mr),
        .romd_mode = mr->romd_mode,
        .readonly = flags.readonly,
        .nonvolatile = flags.nonvolatile,
        .unmergeable = flags.unmergeable,
    };
    b->nr++;
}

// Up to this many leaves a comparison sort beats the radix passes.
#define FLATVIEW_INSERTION_SORT_MAX 128

// Sorts the leaves' keys by start; equal starts keep ascending index.  KEYS
// and OTHER hold room for every leaf; the result is in one of them.
static FlatViewSortKey *flatview_radix_sort_keys(const FlatViewBuilder *b, FlatViewSortKey *keys,
                                                 FlatViewSortKey *other)
{
    uint32_t n = b->nr;
    bool sorted = true;
    for (uint32_t i = 0; i < n; i++) {
        keys[i] = FlatViewSortKey{ .start = (uint64_t)b->leaves[i].start, .idx = i };
        if (i && keys[i].start < keys[i - 1].start) {
            sorted = false;
        }
    }
    if (n <= 1 || sorted) {
        return keys;
    }
    if (n <= FLATVIEW_INSERTION_SORT_MAX) {
        // A comparison sort, without passes over the count tables; the
        // index breaks ties, so equal starts keep their order.
        std::sort(keys, keys + n, [](const FlatViewSortKey &a, const FlatViewSortKey &b) {
            return a.start < b.start || (a.start == b.start && a.idx < b.idx);
        });
        return keys;
    }
    FlatViewSortKey *src = keys;
    FlatViewSortKey *dst = other;
    uint64_t diff = 0;
    for (uint32_t i = 0; i < n; i++) {
        diff |= keys[i].start ^ keys[0].start;
    }
    for (unsigned shift = 0; shift < 64; shift += 8) {
        uint32_t count[256] = {};
        if (((diff >> shift) & 255) == 0) {
            continue;
        }
        for (uint32_t i = 0; i < n; i++) {
            count[(src[i].start >> shift) & 255]++;
        }
        uint32_t sum = 0;
        for (unsigned v = 0; v < 256; v++) {
            uint32_t c = count[v];
            count[v] = sum;
            sum += c;
        }
        for (uint32_t i = 0; i < n; i++) {
            dst[count[(src[i].start >> shift) & 255]++] = src[i];
        }
        std::swap(src, dst);
    }
    return src;
}

static void seq_heap_push(FlatViewSeqHeap *h, const FlatViewLeaf *leaves, uint32_t idx)
{
    if (h->nr == h->cap) {
        h->cap = h->cap ? h->cap * 2 : 16;
        h->data = g_renew(uint32_t, h->data, h->cap);
    }
    uint32_t i = h->nr++;
    while (i > 0) {
        uint32_t parent = (i - 1) / 2;
        if (leaves[h->data[parent]].seq <= leaves[idx].seq) {
            break;
        }
        h->data[i] = h->data[parent];
        i = parent;
    }
    h->data[i] = idx;
}

static void seq_heap_pop(FlatViewSeqHeap *h, const FlatViewLeaf *leaves)
{
    uint32_t last = h->data[--h->nr];
    uint32_t i = 0;
    for (;;) {
        uint32_t child = 2 * i + 1;
        if (child >= h->nr) {
            break;
        }
        if (child + 1 < h->nr && leaves[h->data[child + 1]].seq < leaves[h->data[child]].seq) {
            child++;
        }
        if (leaves[h->data[child]].seq >= leaves[last].seq) {
            break;
        }
        h->data[i] = h->data[child];
        i = child;
    }
    if (h->nr) {
        h->data[i] = last;
    }
}

// NR_WRITTEN: entries of the array that an earlier view wrote.
static void flatview_append_range(FlatView *view, unsigned nr_written, const FlatViewLeaf *t,
                                  Int128 pos, Int128 end)
{
    if (view->nr == view->nr_allocated) {
        view->nr_allocated *= 2;
        view->ranges = g_renew(FlatRange, view->ranges, view->nr_allocated);
    }
    FlatRange range = {
        .mr = t->mr,
        .offset_in_region = t->offset_in_region + int128_get64(pos - t->start),
        .addr = addrrange_make(pos, end - pos),
        .dirty_log_mask = t->dirty_log_mask,
        .romd_mode = t->romd_mode,
        .readonly = t->readonly,
        .nonvolatile = t->nonvolatile,
        .unmergeable = t->unmergeable,
    };
    // A map rebuilt like the last one finds most ranges in place: left
    // unwritten, an entry stays shared with the "call_rcu" thread, which read
    // it when it freed that view, rather than being taken back from that
    // thread's cache.
    FlatRange *entry = &view->ranges[view->nr++];
    if (view->nr > nr_written || *entry != range) {
        *entry = range;
    }
    memory_region_ref(t->mr);
}

// At every address the covering leaf with the lowest seq is emitted.
static void flatview_sweep_flatten(FlatView *view, const FlatViewLeaf *L,
                                   const FlatViewSortKey *K, uint32_t n)
{
    FlatViewSeqHeap heap = {.data = flatview_scratch.heap, .cap = flatview_scratch.heap_cap};
    view->nr_allocated = MAX(32u, n + n / 8 + 16);
    unsigned nr_written;
    view->ranges = flatview_ranges_alloc(view->nr_allocated, &nr_written);
    Int128 pos = L[K[0].idx].start;
    uint32_t k = 0;

    for (;;) {
        // Fill: take every leaf that has started by pos; with nothing
        // covering pos, jump to the next start.
        if (k < n) {
            if (heap.nr == 0) {
                pos = int128_max(pos, L[K[k].idx].start);
            }
            while (k < n && L[K[k].idx].start <= pos) {
                uint32_t idx = K[k++].idx;
                if (L[idx].end > pos) {
                    seq_heap_push(&heap, L, idx);
                }
            }
        }
        if (heap.nr == 0) {
            if (k == n) {
                flatview_scratch.heap = heap.data;
                flatview_scratch.heap_cap = heap.cap;
                return;
            }
            continue;
        }
        // Expire leaves that ended.
        while (heap.nr && L[heap.data[0]].end <= pos) {
            seq_heap_pop(&heap, L);
        }
        if (heap.nr == 0) {
            continue;
        }
        // Emit the top leaf up to its end or to where a stronger one starts.
        const FlatViewLeaf *t = &L[heap.data[0]];
        Int128 end = t->end;
        while (k < n && L[K[k].idx].start < t->end) {
            const FlatViewLeaf *c = &L[K[k].idx];
            if (c->seq < t->seq) {
                end = c->start;
                break;
            }
            k++;
            if (c->end > t->end) {
                // It outlasts t; below t's seq it cannot become the top now.
                seq_heap_push(&heap, L, K[k - 1].idx);
            }
        }
        if (pos < end) {
            flatview_append_range(view, nr_written, t, pos, end);
            pos = end;
        }
    }
}

static void flatview_build(FlatView *view, MemoryRegion *root)
{
    FlatViewBuilder b = {.leaves = flatview_scratch.leaves, .cap = flatview_scratch.leaves_cap};
    uint64_t render_start = zuvo_perf_stats_begin(ZUVO_PERF_TOPOLOGY_RENDER);
    render_memory_region_collect(&b, root, int128_zero(),
                                 addrrange_make(int128_zero(), int128_2_64()), RenderFlags{});
    zuvo_perf_stats_add_work(ZUVO_PERF_TOPOLOGY_RENDER, b.visited);

    uint64_t flatten_start = zuvo_perf_stats_begin(ZUVO_PERF_FLATVIEW_TREE_FLATTEN);
    if (b.nr) {
        FlatViewSortKey *keys = flatview_scratch_keys(b.nr);
        FlatViewSortKey *sorted =
            flatview_radix_sort_keys(&b, keys, keys + flatview_scratch.keys_cap);
        flatview_sweep_flatten(view, b.leaves, sorted, b.nr);
    }
    zuvo_perf_stats_end(ZUVO_PERF_FLATVIEW_TREE_FLATTEN, flatten_start);
    zuvo_perf_stats_add_work(ZUVO_PERF_FLATVIEW_TREE_FLATTEN, view->nr);
    flatview_scratch.leaves = b.leaves;
    flatview_scratch.leaves_cap = b.cap;
    zuvo_perf_stats_end(ZUVO_PERF_TOPOLOGY_RENDER, render_start);
}

// ---- The reference renderer ----------------------------------------------------------------

static void flatview_insert(FlatView *view, unsigned pos, FlatRange *range)
{
    zuvo_perf_stats_add_work(ZUVO_PERF_FLATVIEW_INSERT, 1);
    if (view->nr == view->nr_allocated) {
        uint64_t t = zuvo_perf_stats_begin(ZUVO_PERF_FLATVIEW_RANGE_REALLOC);
        unsigned old = view->nr_allocated;
        view->nr_allocated = MAX(10u, 2 * view->nr);
        view->ranges = g_renew(FlatRange, view->ranges, view->nr_allocated);
        zuvo_perf_stats_end(ZUVO_PERF_FLATVIEW_RANGE_REALLOC, t);
        zuvo_perf_stats_add_work(ZUVO_PERF_FLATVIEW_RANGE_REALLOC, view->nr_allocated - old);
    }
    uint64_t t = zuvo_perf_stats_begin(ZUVO_PERF_FLATVIEW_MEMMOVE);
    memmove(view->ranges + pos + 1, view->ranges + pos,
            (view->nr - pos) * sizeof(FlatRange));
    zuvo_perf_stats_end(ZUVO_PERF_FLATVIEW_MEMMOVE, t);
    zuvo_perf_stats_record_work(ZUVO_PERF_FLATVIEW_MEMMOVE, view->nr - pos);
    view->ranges[pos] = *range;
    memory_region_ref(range->mr);
    zuvo_perf_stats_record_work(ZUVO_PERF_FLATVIEW_REF, 1);
    ++view->nr;
}

static void render_memory_region_legacy(FlatView *view, MemoryRegion *mr, Int128 base,
                                        AddrRange clip, RenderFlags flags)
{
    mr = render_enter(mr, &base, &clip, &flags,
                      [] { zuvo_perf_stats_add_work(ZUVO_PERF_TOPOLOGY_RENDER, 1); });
    if (!mr) {
        return;
    }
    MemoryRegion *subregion;
    ZTAILQ_FOREACH(subregion, &mr->subregions, subregions_link) {
        render_memory_region_legacy(view, subregion, base, clip, flags);
    }
    if (!mr->terminates) {
        return;
    }

    Int128 b = clip.start;
    Int128 remain = clip.size;
    hwaddr off = int128_get64(clip.start - base);
    FlatRange fr = {
        .mr = mr,
        .dirty_log_mask = memory_region_get_dirty_log_mask(mr),
        .romd_mode = mr->romd_mode,
        .readonly = flags.readonly,
        .nonvolatile = flags.nonvolatile,
        .unmergeable = flags.unmergeable,
    };
    uint64_t scan = zuvo_perf_stats_begin(ZUVO_PERF_FLATVIEW_SCAN);
    for (unsigned i = 0; i < view->nr && int128_nz(remain); ++i) {
        zuvo_perf_stats_add_work(ZUVO_PERF_FLATVIEW_SCAN, 1);
        if (int128_ge(b, addrrange_end(view->ranges[i].addr))) {
            continue;
        }
        if (int128_lt(b, view->ranges[i].addr.start)) {
            Int128 now = int128_min(remain, view->ranges[i].addr.start - b);
            fr.offset_in_region = off;
            fr.addr = addrrange_make(b, now);
            flatview_insert(view, i, &fr);
            ++i;
            b += now;
            off += int128_get64(now);
            remain -= now;
        }
        Int128 now = int128_min(b + remain, addrrange_end(view->ranges[i].addr)) - b;
        b += now;
        off += int128_get64(now);
        remain -= now;
    }
    if (int128_nz(remain)) {
        fr.offset_in_region = off;
        fr.addr = addrrange_make(b, remain);
        flatview_insert(view, view->nr, &fr);
    }
    zuvo_perf_stats_end(ZUVO_PERF_FLATVIEW_SCAN, scan);
}

static void flatview_verify_identical(FlatView *built, FlatView *ref, const char *stage)
{
    unsigned n = MIN(built->nr, ref->nr);
    unsigned i = 0;
    for (; i < n; i++) {
        if (built->ranges[i] != ref->ranges[i]) {
            break;
        }
    }
    if (i == n && built->nr == ref->nr) {
        return;
    }
    error_report("FlatView builder mismatch at %s, range %u (primary=%u ranges, "
                 "reference=%u ranges)",
                 stage, i, built->nr, ref->nr);
    abort();
}

// ---- Building ------------------------------------------------------------------------------

static void flatview_count_ranges(FlatView *view)
{
    zuvo_perf_stats_add_work(ZUVO_PERF_TOPOLOGY_FLAT_RANGES, view->nr);
    zuvo_perf_stats_record_work(ZUVO_PERF_FLATVIEW_SIZE, view->nr);
}

static void flatview_timed_simplify(FlatView *view)
{
    uint64_t t = zuvo_perf_stats_begin(ZUVO_PERF_TOPOLOGY_SIMPLIFY);
    if (view->nr >= 2) {
        flatview_simplify(view);
    }
    zuvo_perf_stats_end(ZUVO_PERF_TOPOLOGY_SIMPLIFY, t);
}

static void flatview_build_verified(FlatView *view, MemoryRegion *root)
{
    FlatView *ref = flatview_new(root);
    render_memory_region_legacy(ref, root, int128_zero(),
                                addrrange_make(int128_zero(), int128_2_64()), RenderFlags{});
    flatview_verify_identical(view, ref, "before simplification");
    flatview_count_ranges(view);
    flatview_timed_simplify(view);
    if (ref->nr >= 2) {
        flatview_simplify(ref);
    }
    flatview_verify_identical(view, ref, "after simplification");
    flatview_destroy(ref);
}

FlatView *generate_memory_topology(MemoryRegion *mr)
{
    uint64_t total = zuvo_perf_stats_begin(ZUVO_PERF_TOPOLOGY_TOTAL);
    if (verify_builder_cached < 0) {
        verify_builder_cached = g_strcmp0(g_getenv("OMBRIX_FLATVIEW_VERIFY"), "1") == 0;
    }
    FlatView *view = flatview_new(mr);
    if (mr) {
        flatview_build(view, mr);
    }
    if (verify_builder_cached && mr) {
        flatview_build_verified(view, mr);
    } else {
        flatview_count_ranges(view);
        flatview_timed_simplify(view);
    }
    zuvo_perf_stats_add_work(ZUVO_PERF_TOPOLOGY_SIMPLIFIED_RANGES, view->nr);
    zuvo_perf_stats_record_work(ZUVO_PERF_FLATVIEW_SIMPLIFIED_SIZE, view->nr);

    uint64_t t = zuvo_perf_stats_begin(ZUVO_PERF_TOPOLOGY_DISPATCH_BUILD);
    view->dispatch = address_space_dispatch_new(view);
    for (unsigned i = 0; i < view->nr; i++) {
        MemoryRegionSection mrs = section_from_flat_range(&view->ranges[i], view);
        flatview_add_to_dispatch(view, &mrs);
    }
    zuvo_perf_stats_end(ZUVO_PERF_TOPOLOGY_DISPATCH_BUILD, t);
    t = zuvo_perf_stats_begin(ZUVO_PERF_TOPOLOGY_DISPATCH_COMPACT);
    address_space_dispatch_compact(view->dispatch);
    zuvo_perf_stats_end(ZUVO_PERF_TOPOLOGY_DISPATCH_COMPACT, t);

    if (!flat_views) {
        flat_views = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                           (GDestroyNotify)flatview_unref);
    }
    g_hash_table_replace(flat_views, mr, view);
    zuvo_perf_stats_end(ZUVO_PERF_TOPOLOGY_TOTAL, total);
    return view;
}
