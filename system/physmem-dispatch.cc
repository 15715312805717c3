// The physical-address dispatch map of a flat view: a radix tree over guest
// page numbers, 9 bits per level, whose leaves name sections; pieces smaller
// than a page go through per-page subpage containers.  Built once with its
// view, compacted, read under RCU and freed with the view.
#include "util/osdep.h"
#include "system/memory.h"
#include "memory-internal.h"
#include "util/error-report.h"
#include "util/thread.h"
#include "trace/trace-system.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

#define P_L2_BITS 9
#define P_L2_SIZE (1 << P_L2_BITS)
#define P_L2_LEVELS (((64 - TARGET_PAGE_BITS - 1) / P_L2_BITS) + 1)
#define PHYS_MAP_NODE_NIL (((uint32_t)~0) >> 6)

// The section index is carried as 16 bits in leaves and subpage tables.
#define PHYS_SECTION_MAX 65536u
#define PHYS_SECTION_UNASSIGNED 0

typedef struct PhysPageEntry {
    uint32_t skip : 6;
    uint32_t ptr : 26;
} PhysPageEntry;
static_assert(sizeof(PhysPageEntry) == 4, "one 32-bit word per entry");

typedef PhysPageEntry Node[P_L2_SIZE];

// Per node, which entries are set (not nil) and which of those lead to a
// node below, so that compaction counts the first and walks the second
// alone; kept for the nodes above the bottom level.
typedef struct PhysNodeBits {
    uint64_t used[P_L2_SIZE / 64];
    uint64_t child[P_L2_SIZE / 64];
} PhysNodeBits;

// Reused arrays (node entries, subpage tables) are cleared lazily: entries
// [stale_lo, stale_hi) may still hold what an earlier build wrote, and are
// cleared only when the build writes or reads past them, or when it ends.
// A build writes in ascending address order, so a reused array that gets the
// same layout again is written once and never cleared.  [set_lo, set_hi)
// spans what the current build wrote: the next one starts with that stale.
// Invariant: nothing in [stale_lo, stale_hi) has been written by this build.
typedef struct StaleSpan {
    uint16_t stale_lo = 0;
    uint16_t stale_hi = 0;
    uint16_t set_lo = UINT16_MAX;
    uint16_t set_hi = 0;
} StaleSpan;

// The runs of an array written so far, in order (their count goes on past
// what the log holds), and whether they came in ascending order without
// overlap.  A reused array holds exactly such runs of its last build and
// nothing else: while the new build writes the same runs in the same order,
// they are in place already, and a map rebuilt unchanged rewrites nothing.
template <typename T, unsigned N> struct RunLog {
    struct Run {
        uint16_t first;
        uint16_t count;
        T value;
    };
    unsigned nb = 0;
    bool ascending = true;
    unsigned old_nb = 0;
    bool matching = false;
    Run runs[N] = {};

    // A new build over the array; the log tells what it holds only when
    // USABLE (the array is of the kind it was).
    void restart(bool usable)
    {
        old_nb = nb;
        matching = usable && ascending && old_nb <= N;
        nb = 0;
        ascending = true;
    }
};

// What a node was last used as, so that a reused node of the same kind only
// needs its stale entries cleared; any other node is stale throughout.
enum : uint8_t { PHYS_NODE_FRESH, PHYS_NODE_LEAF, PHYS_NODE_INTERIOR };

#define PHYS_NODE_LOGGED_RUNS 16

typedef struct PhysNodeState {
    StaleSpan span;
    uint8_t kind = PHYS_NODE_FRESH;
    // Bottom-level nodes only: their entries are written by runs alone.
    RunLog<uint32_t, PHYS_NODE_LOGGED_RUNS> runs;
} PhysNodeState;

struct subpage_t;

typedef struct PhysPageMap {
    struct rcu_head rcu = {};
    unsigned sections_nb = 0;
    unsigned sections_nb_alloc = 0;
    // Entries of a reused section table that an earlier build wrote.
    unsigned sections_written = 0;
    // Containers of an earlier build, for this one to set up again.
    struct subpage_t **spare_subpages = nullptr;
    unsigned spare_subpages_nb = 0;
    unsigned spare_subpages_alloc = 0;
    unsigned nodes_nb = 0;
    unsigned nodes_nb_alloc = 0;
    Node *nodes = nullptr;
    PhysNodeBits *used = nullptr;
    PhysNodeState *states = nullptr;
    MemoryRegionSection *sections = nullptr;
    // While building, per level: the node the last walk through that level
    // passed (nil for none) and its page numbers shifted by the level's
    // span (see phys_node_span_shift).
    uint32_t cursor_node[P_L2_LEVELS] = {};
    hwaddr cursor_span[P_L2_LEVELS] = {};
} PhysPageMap;

struct AddressSpaceDispatch {
    MemoryRegionSection *mru_section = nullptr;
    PhysPageEntry phys_map = {};
    PhysPageMap map = {};
};

#define SUBPAGE_IDX(addr) ((addr) & ~TARGET_PAGE_MASK)

#define SUBPAGE_LOGGED_RUNS 8

typedef struct subpage_t {
    MemoryRegion iomem = {};
    FlatView *fv = nullptr;
    hwaddr base = 0;
    // Which entries of sub_section a reused container still has to clear.
    StaleSpan span = {};
    RunLog<uint16_t, SUBPAGE_LOGGED_RUNS> runs = {};
    uint16_t sub_section[TARGET_PAGE_SIZE] = {};
} subpage_t;

// ---- Recycling -------------------------------------------------------------------------
// A released dispatch, with its node and section arrays and its subpage
// containers, goes to a later build, which then finds them allocated and set
// up instead of initialising fresh memory and region objects.  The
// containers stay with their map, so a build takes them without a lock.  A
// few rebuilds can be in flight (one per root, and views waiting for their
// grace period); what exceeds the store is freed.

static constinit RecycleStore<AddressSpaceDispatch *, 8> phys_recycled_dispatches;
static_assert(std::is_trivially_destructible_v<decltype(phys_recycled_dispatches)>);

// Containers a map keeps for its next build; more are freed.
#define PHYS_SPARE_SUBPAGES_MAX 64u

// ---- Nodes -------------------------------------------------------------------------------

// Builders run under the BZL; later dispatches start at the size the
// previous one reached.
static unsigned phys_map_nodes_hint = 16;

static void phys_map_node_reserve(PhysPageMap *map, unsigned nodes)
{
    if (map->nodes_nb + nodes > map->nodes_nb_alloc) {
        unsigned old_alloc = map->nodes_nb_alloc;
        map->nodes_nb_alloc = MAX(phys_map_nodes_hint, map->nodes_nb + nodes);
        map->nodes = g_renew(Node, map->nodes, map->nodes_nb_alloc);
        map->used = g_renew(PhysNodeBits, map->used, map->nodes_nb_alloc);
        map->states = g_renew(PhysNodeState, map->states, map->nodes_nb_alloc);
        // New memory may hold anything.
        std::fill(map->states + old_alloc, map->states + map->nodes_nb_alloc, PhysNodeState{});
        phys_map_nodes_hint = map->nodes_nb_alloc;
    }
}

// Sets N elements from P on to V, in whole vectors where it can (a vector
// store may overlap the previous one at the end).
template <typename T> static void fill_entries(T *p, size_t n, T v)
{
    typedef T Vec __attribute__((vector_size(32)));
    constexpr size_t per_vec = sizeof(Vec) / sizeof(T);
    if (n < per_vec) {
        for (size_t i = 0; i < n; i++) {
            p[i] = v;
        }
        return;
    }
    Vec vec = Vec{} + v;
    for (size_t i = 0; i + per_vec < n; i += per_vec) {
        memcpy(p + i, &vec, sizeof(vec));
    }
    memcpy(p + n - per_vec, &vec, sizeof(vec));
}

// Clears the stale entries of ENTRIES below UPTO to EMPTY.
template <typename T> static void stale_settle(StaleSpan *span, T *entries, unsigned upto, T empty)
{
    if (span->stale_lo < upto && span->stale_lo < span->stale_hi) {
        unsigned end = MIN(upto, unsigned(span->stale_hi));
        fill_entries(entries + span->stale_lo, end - span->stale_lo, empty);
        span->stale_lo = uint16_t(end);
    }
}

// Entries FIRST .. FIRST + N - 1 hold this build's values now, and every
// stale entry below them has been cleared.
static void stale_note_written(StaleSpan *span, unsigned first, unsigned n)
{
    unsigned end = first + n;
    if (span->stale_lo < end) {
        span->stale_lo = uint16_t(MIN(end, unsigned(span->stale_hi)));
    }
    span->set_lo = uint16_t(MIN(unsigned(span->set_lo), first));
    span->set_hi = uint16_t(MAX(unsigned(span->set_hi), end));
}

// Sets entries FIRST .. FIRST + N - 1 to V, clearing the stale ones below
// them first.
template <typename T>
static void stale_write(StaleSpan *span, T *entries, unsigned first, unsigned n, T v, T empty)
{
    stale_settle(span, entries, first, empty);
    fill_entries(entries + first, n, v);
    stale_note_written(span, first, n);
}

// A new build over entries an earlier one used: whatever that one wrote, and
// whatever stale entries it left, is stale now.  With WHOLE, all N are.
static void stale_restart(StaleSpan *span, unsigned n, bool whole)
{
    unsigned lo = whole ? 0 : span->set_lo;
    unsigned hi = whole ? n : span->set_hi;
    if (span->stale_lo < span->stale_hi) {
        lo = MIN(lo, unsigned(span->stale_lo));
        hi = MAX(hi, unsigned(span->stale_hi));
    }
    *span = lo < hi ? StaleSpan{.stale_lo = uint16_t(lo), .stale_hi = uint16_t(hi)} : StaleSpan{};
}

// stale_write through LOG: a run the array holds from its last build, in
// the same place in the sequence, is not written again.
template <typename T, unsigned N>
static void logged_write(RunLog<T, N> *log, StaleSpan *span, T *entries, unsigned first,
                         unsigned count, T value, T empty)
{
    unsigned n = log->nb++;
    if (log->matching && n < MIN(log->old_nb, N)) {
        const auto &old = log->runs[n];
        if (old.first == first && old.count == count && old.value == value) {
            // The entries from the previous run up to this one hold the
            // empty value already.
            stale_note_written(span, first, count);
            return;
        }
    }
    log->matching = false;
    stale_write(span, entries, first, count, value, empty);
    if (n && n <= N && first < unsigned(log->runs[n - 1].first) + log->runs[n - 1].count) {
        log->ascending = false;
    }
    if (n < N) {
        log->runs[n] = {uint16_t(first), uint16_t(count), value};
    }
}

// Entries as plain words: the compiler fills bit fields entry by entry.
static uint32_t phys_entry_word(PhysPageEntry e)
{
    uint32_t word;
    memcpy(&word, &e, sizeof(word));
    return word;
}

static uint32_t *phys_node_words(const PhysPageMap *map, uint32_t node)
{
    return reinterpret_cast<uint32_t *>(map->nodes[node]);
}

static const uint32_t phys_empty_leaf = 0; // the unassigned section
static_assert(PHYS_SECTION_UNASSIGNED == 0, "unassigned leaves are zero");

static uint32_t phys_node_empty(const PhysPageMap *map, uint32_t node)
{
    return map->states[node].kind == PHYS_NODE_LEAF
               ? phys_empty_leaf
               : phys_entry_word(PhysPageEntry{.skip = 1, .ptr = PHYS_MAP_NODE_NIL});
}

// Makes the entries of NODE below UPTO hold this build's values.
static void phys_node_settle(PhysPageMap *map, uint32_t node, unsigned upto)
{
    stale_settle(&map->states[node].span, phys_node_words(map, node), upto,
                 phys_node_empty(map, node));
}

static void phys_node_write(PhysPageMap *map, uint32_t node, unsigned first, unsigned n,
                            PhysPageEntry e)
{
    PhysNodeState *state = &map->states[node];
    if (state->kind == PHYS_NODE_LEAF) {
        logged_write(&state->runs, &state->span, phys_node_words(map, node), first, n,
                     phys_entry_word(e), phys_empty_leaf);
    } else {
        // Entries above the bottom level also become pointers to nodes and
        // change in compaction: no log tells what they hold.
        stale_write(&state->span, phys_node_words(map, node), first, n, phys_entry_word(e),
                    phys_node_empty(map, node));
    }
}

static uint32_t phys_map_node_alloc(PhysPageMap *map, bool leaf)
{
    uint32_t ret = map->nodes_nb++;
    assert(ret != PHYS_MAP_NODE_NIL && "ret != (((uint32_t)~0) >> 6)");
    assert(ret != map->nodes_nb_alloc && "ret != map->nodes_nb_alloc");
    // A fresh node is all unassigned leaves, or all {skip 1, nil} above the
    // bottom level; a reused one gets there as the build goes.
    PhysNodeState *state = &map->states[ret];
    uint8_t kind = leaf ? PHYS_NODE_LEAF : PHYS_NODE_INTERIOR;
    stale_restart(&state->span, P_L2_SIZE, state->kind != kind);
    state->runs.restart(state->kind == kind && leaf);
    state->kind = kind;
    if (!leaf) {
        // Only compaction reads these, and it never looks into leaf nodes.
        memset(&map->used[ret], 0, sizeof(map->used[ret]));
    }
    return ret;
}

// Records entries FIRST .. FIRST + COUNT - 1 of NODE as set.
static void phys_node_mark_used(PhysPageMap *map, uint32_t node, unsigned first, unsigned count)
{
    uint64_t *words = map->used[node].used;
    unsigned last = first + count - 1;
    unsigned w = first / 64, last_w = last / 64;
    uint64_t first_mask = ~0ull << (first % 64);
    uint64_t last_mask = ~0ull >> (63 - last % 64);
    if (w == last_w) {
        words[w] |= first_mask & last_mask;
        return;
    }
    words[w] |= first_mask;
    while (++w < last_w) {
        words[w] = ~0ull;
    }
    words[last_w] |= last_mask;
}

// The pages a node of LEVEL spans, as a shift of the page number.
static unsigned phys_node_span_shift(int level)
{
    return P_L2_BITS * unsigned(level + 1);
}

static void phys_map_cursor_reset(PhysPageMap *map)
{
    std::fill(std::begin(map->cursor_node), std::end(map->cursor_node), PHYS_MAP_NODE_NIL);
}

static void phys_page_set_level(PhysPageMap *map, PhysPageEntry *lp, hwaddr *index,
                                uint64_t *nb, uint16_t leaf, int level)
{
    hwaddr step = (hwaddr)1 << (level * P_L2_BITS);
    if (lp->skip && lp->ptr == PHYS_MAP_NODE_NIL) {
        lp->ptr = phys_map_node_alloc(map, level == 0);
    }
    // Nodes were reserved up front, so P stays valid across the recursion.
    uint32_t node = lp->ptr;
    map->cursor_node[level] = node;
    map->cursor_span[level] = *index >> phys_node_span_shift(level);
    PhysPageEntry *p = map->nodes[node];
    unsigned i = (*index >> (level * P_L2_BITS)) & (P_L2_SIZE - 1);
    hwaddr idx = *index;
    uint64_t nb_left = *nb;
    while (nb_left && i < P_L2_SIZE) {
        if ((idx & (step - 1)) == 0 && nb_left >= step) {
            // A run of entries that the range covers whole: each one is the leaf.
            unsigned run = (unsigned)MIN(nb_left / step, (uint64_t)(P_L2_SIZE - i));
            phys_node_write(map, node, i, run, PhysPageEntry{.skip = 0, .ptr = leaf});
            if (level) {
                phys_node_mark_used(map, node, i, run);
                // Whole entries may replace pointers to nodes below.
                std::fill(map->cursor_node, map->cursor_node + level, PHYS_MAP_NODE_NIL);
            }
            i += run;
            idx += run * step;
            nb_left -= run * step;
        } else {
            *index = idx;
            *nb = nb_left;
            // The entry is read and may become a pointer to a new node.
            phys_node_settle(map, node, i + 1);
            stale_note_written(&map->states[node].span, i, 1);
            phys_page_set_level(map, &p[i], index, nb, leaf, level - 1);
            phys_node_mark_used(map, node, i, 1);
            map->used[node].child[i / 64] |= 1ull << (i % 64);
            idx = *index;
            nb_left = *nb;
            ++i;
        }
    }
    *index = idx;
    *nb = nb_left;
}

// The level of the node the root entry points to (while it is not compacted).
static int phys_map_root_level(const AddressSpaceDispatch *d)
{
    return P_L2_LEVELS - d->phys_map.skip;
}

static void phys_page_set(AddressSpaceDispatch *d, hwaddr index, uint64_t nb, uint16_t leaf)
{
    int level = phys_map_root_level(d);
    // The root node spans every page of the view (see address_space_dispatch_new).
    assert((level == P_L2_LEVELS - 1 || ((index + nb - 1) >> (P_L2_BITS * (level + 1))) == 0) &&
           "pages within the root node's span");
    PhysPageMap *map = &d->map;
    phys_map_node_reserve(map, 3 * P_L2_LEVELS);
    // Sections come in address order, and neighbours mostly share the nodes
    // below the root: pages within a node an earlier walk passed need not
    // walk down to it again (the walk would only find the entries above it
    // set already).  Start at the lowest such node.
    hwaddr last = index + nb - 1;
    for (int l = 0; l < level; l++) {
        unsigned shift = phys_node_span_shift(l);
        if (map->cursor_node[l] != PHYS_MAP_NODE_NIL && (index >> shift) == map->cursor_span[l] &&
            (last >> shift) == map->cursor_span[l]) {
            PhysPageEntry entry = {.skip = 1, .ptr = map->cursor_node[l]};
            phys_page_set_level(map, &entry, &index, &nb, leaf, l);
            return;
        }
    }
    phys_page_set_level(map, &d->phys_map, &index, &nb, leaf, level);
}

// LEVEL is the level of the node LP points to.  A bottom-level node holds
// leaves only, every one of them valid: it never collapses into its parent,
// and scanning it would find nothing to do.
static void phys_page_compact(PhysPageEntry *lp, const PhysPageMap *map, int level)
{
    if (lp->ptr == PHYS_MAP_NODE_NIL || level == 0) {
        return;
    }
    PhysPageEntry *p = map->nodes[lp->ptr];
    const PhysNodeBits *bits = &map->used[lp->ptr];
    unsigned valid = 0, valid_ptr = P_L2_SIZE;
    for (unsigned w = 0; w < P_L2_SIZE / 64; w++) {
        for (uint64_t child = bits->child[w]; child; child &= child - 1) {
            unsigned i = w * 64 + unsigned(__builtin_ctzll(child));
            if (p[i].skip) {
                phys_page_compact(&p[i], map, level - 1);
            }
        }
        if (bits->used[w]) {
            valid += unsigned(__builtin_popcountll(bits->used[w]));
            valid_ptr = w * 64 + unsigned(__builtin_ctzll(bits->used[w]));
        }
    }
    if (valid != 1) {
        return;
    }
    assert(valid_ptr < P_L2_SIZE && "valid_ptr < P_L2_SIZE");
    assert(lp->skip + p[valid_ptr].skip < (1 << 6) && "skip fits 6 bits");
    lp->ptr = p[valid_ptr].ptr;
    if (!p[valid_ptr].skip) {
        // A leaf child makes this entry the leaf, whatever its depth.
        lp->skip = 0;
    } else {
        lp->skip += p[valid_ptr].skip;
    }
}

// Clears what reused nodes and containers still hold of earlier builds:
// from here on the map is what readers see.
static void phys_map_settle(PhysPageMap *map)
{
    phys_map_cursor_reset(map);
    for (unsigned node = 0; node < map->nodes_nb; node++) {
        phys_node_settle(map, node, P_L2_SIZE);
    }
    for (unsigned i = 1; i < map->sections_nb; i++) {
        MemoryRegion *mr = map->sections[i].mr;
        if (mr->subpage) {
            subpage_t *subpage = container_of(mr, subpage_t, iomem);
            stale_settle(&subpage->span, subpage->sub_section, TARGET_PAGE_SIZE,
                         uint16_t(PHYS_SECTION_UNASSIGNED));
        }
    }
}

void address_space_dispatch_compact(AddressSpaceDispatch *d)
{
    phys_map_settle(&d->map);
    if (d->phys_map.skip) {
        phys_page_compact(&d->phys_map, &d->map, phys_map_root_level(d));
    }
}

static inline bool section_covers_addr(const MemoryRegionSection *section, hwaddr addr)
{
    uint64_t start = section->offset_within_address_space;
    uint64_t len = int128_getlo(section->size);
    return int128_gethi(section->size) || (len && addr >= start && addr - start <= len - 1);
}

static MemoryRegionSection *phys_page_find_map(AddressSpaceDispatch *d, hwaddr addr)
{
    PhysPageEntry lp = d->phys_map;
    Node *nodes = d->map.nodes;
    MemoryRegionSection *sections = d->map.sections;
    hwaddr index = addr >> TARGET_PAGE_BITS;
    for (int i = P_L2_LEVELS; lp.skip && (i -= lp.skip) >= 0;) {
        if (lp.ptr == PHYS_MAP_NODE_NIL) {
            return &sections[PHYS_SECTION_UNASSIGNED];
        }
        lp = nodes[lp.ptr][(index >> (i * P_L2_BITS)) & (P_L2_SIZE - 1)];
    }
    if (section_covers_addr(&sections[lp.ptr], addr)) {
        return &sections[lp.ptr];
    }
    return &sections[PHYS_SECTION_UNASSIGNED];
}

MemoryRegionSection *phys_page_find(AddressSpaceDispatch *d, hwaddr addr)
{
    return phys_page_find_map(d, addr);
}

// The lookup while the map is being built: a stale entry on its path has not
// been written by this build, so it holds the empty value as far as this
// build goes (it is left as it is: it may be a run this build writes again).
static MemoryRegionSection *phys_page_find_building(AddressSpaceDispatch *d, hwaddr addr)
{
    PhysPageEntry lp = d->phys_map;
    hwaddr index = addr >> TARGET_PAGE_BITS;
    for (int i = P_L2_LEVELS; lp.skip && lp.ptr != PHYS_MAP_NODE_NIL && (i -= lp.skip) >= 0;) {
        unsigned e = (index >> (i * P_L2_BITS)) & (P_L2_SIZE - 1);
        const StaleSpan &span = d->map.states[lp.ptr].span;
        if (e >= span.stale_lo && e < span.stale_hi) {
            return &d->map.sections[PHYS_SECTION_UNASSIGNED];
        }
        lp = d->map.nodes[lp.ptr][e];
    }
    return phys_page_find_map(d, addr);
}

// ---- Sections -------------------------------------------------------------------------

static uint16_t phys_section_add(PhysPageMap *map, MemoryRegionSection *section)
{
    // Leaves and subpage tables hold 16-bit indices: a view that needs more
    // sections must fail here rather than wrap onto unrelated sections.
    if (map->sections_nb >= PHYS_SECTION_MAX) {
        error_report("Physical dispatch map needs more than %u sections", PHYS_SECTION_MAX);
        abort();
    }
    if (map->sections_nb == map->sections_nb_alloc) {
        map->sections_nb_alloc = MAX(map->sections_nb_alloc * 2, 16u);
        map->sections = g_renew(MemoryRegionSection, map->sections, map->sections_nb_alloc);
    }
    // A map rebuilt like its last build mostly finds each section in place.
    // Left unwritten, the entry stays shared with the "call_rcu" thread,
    // which read it when it freed that build, rather than being taken back
    // from that thread's cache.
    MemoryRegionSection *entry = &map->sections[map->sections_nb];
    if (map->sections_nb >= map->sections_written || *entry != *section) {
        *entry = *section;
    }
    memory_region_ref(section->mr);
    return map->sections_nb++;
}

static void subpage_free(subpage_t *subpage)
{
    object_unref(OBJECT(&subpage->iomem));
    g_free(subpage);
}

static void phys_section_destroy(PhysPageMap *map, MemoryRegion *mr)
{
    bool have_sub_page = mr->subpage;
    memory_region_unref(mr);
    if (!have_sub_page) {
        return;
    }
    subpage_t *subpage = container_of(mr, subpage_t, iomem);
    if (map->spare_subpages_nb == PHYS_SPARE_SUBPAGES_MAX) {
        subpage_free(subpage);
        return;
    }
    if (map->spare_subpages_nb == map->spare_subpages_alloc) {
        map->spare_subpages_alloc = MAX(8u, 2 * map->spare_subpages_alloc);
        map->spare_subpages =
            g_renew(subpage_t *, map->spare_subpages, map->spare_subpages_alloc);
    }
    // Sections go from the last: the first container of this build is
    // taken first by the next one.
    map->spare_subpages[map->spare_subpages_nb++] = subpage;
}

static void phys_sections_free(PhysPageMap *map)
{
    unsigned nb = map->sections_nb;
    map->sections_written = MAX(map->sections_written, nb);
    while (nb > 0) {
        phys_section_destroy(map, map->sections[--nb].mr);
    }
    map->sections_nb = 0;
}

// ---- Subpages ---------------------------------------------------------------------------

static MemTxResult subpage_read(void *opaque, hwaddr addr, uint64_t *data, unsigned len,
                                MemTxAttrs attrs)
{
    subpage_t *subpage = static_cast<subpage_t *>(opaque);
    uint8_t buf[8];
    trace_subpage_read(subpage, len, addr);
    MemTxResult res = flatview_read(subpage->fv, addr + subpage->base, attrs, buf, len);
    if (res) {
        return res;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < len; i++) {
        value |= (uint64_t)buf[i] << (8 * i);
    }
    *data = value;
    return MEMTX_OK;
}

static MemTxResult subpage_write(void *opaque, hwaddr addr, uint64_t value, unsigned len,
                                 MemTxAttrs attrs)
{
    subpage_t *subpage = static_cast<subpage_t *>(opaque);
    uint8_t buf[8];
    trace_subpage_write(subpage, len, addr, value);
    for (unsigned i = 0; i < len; i++) {
        buf[i] = (uint8_t)(value >> (8 * i));
    }
    return flatview_write(subpage->fv, addr + subpage->base, attrs, buf, len);
}

static bool subpage_accepts(void *opaque, hwaddr addr, unsigned len, bool is_write,
                            MemTxAttrs attrs)
{
    subpage_t *subpage = static_cast<subpage_t *>(opaque);
    trace_subpage_accepts(subpage, is_write ? 'w' : 'r', len, addr);
    return flatview_access_valid(subpage->fv, addr + subpage->base, len, is_write, attrs);
}

static const MemoryRegionOps subpage_ops = {
    .read_with_attrs = subpage_read,
    .write_with_attrs = subpage_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = { .min_access_size = 1, .max_access_size = 8, .accepts = subpage_accepts },
    .impl = { .min_access_size = 1, .max_access_size = 8 },
};

static subpage_t *subpage_init(PhysPageMap *map, FlatView *fv, hwaddr base)
{
    // A recycled container's region is as its first build left it: nothing
    // changes a container's region after that.
    subpage_t *mmio;
    if (map->spare_subpages_nb) {
        mmio = map->spare_subpages[--map->spare_subpages_nb];
        stale_restart(&mmio->span, TARGET_PAGE_SIZE, false);
        mmio->runs.restart(true);
    } else {
        mmio = g_new0(subpage_t, 1);
        memory_region_init_io(&mmio->iomem, nullptr, &subpage_ops, mmio, nullptr, TARGET_PAGE_SIZE);
        mmio->iomem.subpage = true;
    }
    mmio->fv = fv;
    mmio->base = base;
    trace_subpage_init(mmio, base, TARGET_PAGE_SIZE);
    return mmio;
}

static void subpage_register(subpage_t *mmio, uint32_t start, uint32_t end, uint16_t section)
{
    if (start >= TARGET_PAGE_SIZE || end >= TARGET_PAGE_SIZE) {
        return;
    }
    uint32_t idx = SUBPAGE_IDX(start);
    uint32_t eidx = SUBPAGE_IDX(end);
    trace_subpage_register(mmio, start, end, idx, eidx, section);
    if (idx <= eidx) {
        logged_write(&mmio->runs, &mmio->span, mmio->sub_section, idx, eidx - idx + 1, section,
                     uint16_t(PHYS_SECTION_UNASSIGNED));
    }
}

static void register_subpage(FlatView *fv, MemoryRegionSection *section)
{
    AddressSpaceDispatch *d = flatview_to_dispatch(fv);
    hwaddr base = section->offset_within_address_space & TARGET_PAGE_MASK;
    MemoryRegionSection *existing = phys_page_find_building(d, base);
    subpage_t *subpage;

    assert((existing->mr->subpage || existing->mr == &io_mem_unassigned) &&
           "existing->mr->subpage || existing->mr == &io_mem_unassigned");
    if (!existing->mr->subpage) {
        subpage = subpage_init(&d->map, fv, base);
        MemoryRegionSection subsection = {
            .size = int128_make64(TARGET_PAGE_SIZE),
            .mr = &subpage->iomem,
            .fv = fv,
            .offset_within_address_space = base,
        };
        phys_page_set(d, base >> TARGET_PAGE_BITS, 1, phys_section_add(&d->map, &subsection));
    } else {
        subpage = container_of(existing->mr, subpage_t, iomem);
    }
    uint32_t start = section->offset_within_address_space & ~TARGET_PAGE_MASK;
    uint32_t end = start + int128_get64(section->size) - 1;
    subpage_register(subpage, start, end, phys_section_add(&d->map, section));
}

static void register_multipage(FlatView *fv, MemoryRegionSection *section)
{
    AddressSpaceDispatch *d = flatview_to_dispatch(fv);
    hwaddr start_addr = section->offset_within_address_space;
    uint16_t section_index = phys_section_add(&d->map, section);
    uint64_t num_pages = int128_get64(int128_rshift(section->size, TARGET_PAGE_BITS));
    assert(num_pages && "num_pages");
    phys_page_set(d, start_addr >> TARGET_PAGE_BITS, num_pages, section_index);
}

void flatview_add_to_dispatch(FlatView *fv, MemoryRegionSection *section)
{
    // Most sections are whole pages: no head, no tail.
    if (!int128_gethi(section->size) &&
        !((section->offset_within_address_space | int128_getlo(section->size)) &
          ~TARGET_PAGE_MASK) &&
        int128_nz(section->size)) {
        register_multipage(fv, section);
        return;
    }
    MemoryRegionSection remain = *section;
    Int128 page_size = int128_make64(TARGET_PAGE_SIZE);

    // Head: the part up to the first page boundary.
    if (remain.offset_within_address_space & ~TARGET_PAGE_MASK) {
        uint64_t left = TARGET_PAGE_ALIGN(remain.offset_within_address_space) -
                        remain.offset_within_address_space;
        MemoryRegionSection now = remain;
        now.size = int128_min(int128_make64(left), now.size);
        register_subpage(fv, &now);
        if (int128_eq(remain.size, now.size)) {
            return;
        }
        remain.size = int128_sub(remain.size, now.size);
        remain.offset_within_address_space += int128_get64(now.size);
        remain.offset_within_region += int128_get64(now.size);
    }
    // Whole pages.
    if (int128_ge(remain.size, page_size)) {
        MemoryRegionSection now = remain;
        now.size = int128_and(now.size, int128_make64(TARGET_PAGE_MASK));
        register_multipage(fv, &now);
        if (int128_eq(remain.size, now.size)) {
            return;
        }
        remain.size = int128_sub(remain.size, now.size);
        remain.offset_within_address_space += int128_get64(now.size);
        remain.offset_within_region += int128_get64(now.size);
    }
    // Tail.
    register_subpage(fv, &remain);
}

// The lowest level whose single node covers every page the view maps.
static unsigned phys_map_top_level(const FlatView *fv)
{
    if (!fv->nr) {
        return P_L2_LEVELS - 1;
    }
    Int128 end = addrrange_end(fv->ranges[fv->nr - 1].addr);
    uint64_t last_page =
        int128_get64(int128_rshift(int128_sub(end, int128_one()), TARGET_PAGE_BITS));
    unsigned level = 0;
    while (level < P_L2_LEVELS - 1 && (last_page >> (P_L2_BITS * (level + 1))) != 0) {
        level++;
    }
    return level;
}

static uint16_t dummy_section(PhysPageMap *map, FlatView *fv, MemoryRegion *mr)
{
    assert(fv && "fv");
    MemoryRegionSection section = {
        .size = int128_2_64(),
        .mr = mr,
        .fv = fv,
        .offset_within_region = 0,
        .offset_within_address_space = 0,
    };
    return phys_section_add(map, &section);
}

// The node and section arrays of a stored dispatch, off limits while in the
// store.  The structure itself and its list of subpage containers stay
// accessible: they hold the only pointers to what the map keeps, which the
// leak checker must still find.
static void phys_recycled_poison(AddressSpaceDispatch *d, bool poison)
{
    const PhysPageMap *map = &d->map;
    recycled_storage_poison(map->nodes, map->nodes_nb_alloc * sizeof(Node), poison);
    recycled_storage_poison(map->used, map->nodes_nb_alloc * sizeof(PhysNodeBits), poison);
    recycled_storage_poison(map->states, map->nodes_nb_alloc * sizeof(PhysNodeState), poison);
    recycled_storage_poison(map->sections, map->sections_nb_alloc * sizeof(MemoryRegionSection),
                            poison);
}

AddressSpaceDispatch *address_space_dispatch_new(FlatView *fv)
{
    assert(fv && "fv");
    AddressSpaceDispatch *d;
    if (phys_recycled_dispatches.take(&d)) {
        phys_recycled_poison(d, false);
        // A recycled map keeps its arrays; everything else starts afresh.
        PhysPageMap kept = d->map;
        *d = AddressSpaceDispatch{};
        d->map.nodes = kept.nodes;
        d->map.used = kept.used;
        d->map.states = kept.states;
        d->map.nodes_nb_alloc = kept.nodes_nb_alloc;
        d->map.sections = kept.sections;
        d->map.sections_nb_alloc = kept.sections_nb_alloc;
        d->map.sections_written = kept.sections_written;
        d->map.spare_subpages = kept.spare_subpages;
        d->map.spare_subpages_nb = kept.spare_subpages_nb;
        d->map.spare_subpages_alloc = kept.spare_subpages_alloc;
    } else {
        d = g_new0(AddressSpaceDispatch, 1);
    }
    // The levels above the lowest node that spans the whole view would hold
    // one entry each, which compaction folds into the root's skip: start the
    // tree at that node instead, with the skip compaction would give it, and
    // walk fewer levels for every section.
    d->phys_map =
        PhysPageEntry{.skip = P_L2_LEVELS - phys_map_top_level(fv), .ptr = PHYS_MAP_NODE_NIL};
    phys_map_cursor_reset(&d->map);
    uint16_t n = dummy_section(&d->map, fv, &io_mem_unassigned);
    assert(n == PHYS_SECTION_UNASSIGNED && "n == PHYS_SECTION_UNASSIGNED");
    return d;
}

void address_space_dispatch_free(AddressSpaceDispatch *d)
{
    phys_sections_free(&d->map);
    // Poisoned before it is stored: once there, another build may take it.
    phys_recycled_poison(d, true);
    if (!phys_recycled_dispatches.put(d)) {
        phys_recycled_poison(d, false);
        for (unsigned i = 0; i < d->map.spare_subpages_nb; i++) {
            subpage_free(d->map.spare_subpages[i]);
        }
        g_free(d->map.spare_subpages);
        g_free(d->map.sections);
        g_free(d->map.nodes);
        g_free(d->map.used);
        g_free(d->map.states);
        g_free(d);
    }
}

// ---- Lookup and translation ----------------------------------------------------------------

static MemoryRegionSection *address_space_lookup_region(AddressSpaceDispatch *d, hwaddr addr,
                                                        bool resolve_subpage)
{
    MemoryRegionSection *section = zatomic_read(&d->mru_section);
    bool update;
    if (!section || section == &d->map.sections[PHYS_SECTION_UNASSIGNED] ||
        !section_covers_addr(section, addr)) {
        section = phys_page_find(d, addr);
        update = true;
    } else {
        update = false;
    }
    if (resolve_subpage && section->mr->subpage) {
        subpage_t *subpage = container_of(section->mr, subpage_t, iomem);
        section = &d->map.sections[subpage->sub_section[SUBPAGE_IDX(addr)]];
    }
    if (update) {
        zatomic_set(&d->mru_section, section);
    }
    return section;
}

MemoryRegionSection *address_space_translate_internal(AddressSpaceDispatch *d, hwaddr addr,
                                                      hwaddr *xlat, hwaddr *plen,
                                                      bool resolve_subpage)
{
    MemoryRegionSection *section = address_space_lookup_region(d, addr, resolve_subpage);
    addr -= section->offset_within_address_space;
    *xlat = addr + section->offset_within_region;
    MemoryRegion *mr = section->mr;
    if (memory_region_is_ram(mr)) {
        Int128 diff = int128_sub(section->size, int128_make64(addr));
        *plen = int128_get64(int128_min(diff, int128_make64(*plen)));
    }
    return section;
}

MemoryRegionSection address_space_translate_iommu(IOMMUMemoryRegion *iommu_mr, hwaddr *xlat,
                                                  hwaddr *plen_out, hwaddr *page_mask_out,
                                                  bool is_write, bool is_mmio,
                                                  AddressSpace **target_as, MemTxAttrs attrs)
{
    MemoryRegionSection *section;
    hwaddr page_mask = (hwaddr)-1;
    do {
        hwaddr addr = *xlat;
        IOMMUMemoryRegionClass *imrc = memory_region_get_iommu_class_nocheck(iommu_mr);
        int iommu_idx = imrc->attrs_to_index ? imrc->attrs_to_index(iommu_mr, attrs) : 0;
        IOMMUTLBEntry iotlb = imrc->translate(iommu_mr, addr, is_write ? IOMMU_WO : IOMMU_RO,
                                              iommu_idx);
        if (!(iotlb.perm & (1 << is_write))) {
            MemoryRegionSection unassigned = {};
            unassigned.mr = &io_mem_unassigned;
            return unassigned;
        }
        addr = ((iotlb.translated_addr & ~iotlb.addr_mask) | (addr & iotlb.addr_mask));
        page_mask &= iotlb.addr_mask;
        *plen_out = MIN(*plen_out, (addr | iotlb.addr_mask) - addr + 1);
        *target_as = iotlb.target_as;
        section = address_space_translate_internal(
            flatview_to_dispatch(address_space_to_flatview(iotlb.target_as)), addr, xlat,
            plen_out, is_mmio);
        iommu_mr = memory_region_get_iommu(section->mr);
    } while (unlikely(iommu_mr));
    if (page_mask_out) {
        *page_mask_out = page_mask;
    }
    return *section;
}

MemoryRegionSection flatview_do_translate(FlatView *fv, hwaddr addr, hwaddr *xlat,
                                          hwaddr *plen_out, hwaddr *page_mask_out,
                                          bool is_write, bool is_mmio,
                                          AddressSpace **target_as, MemTxAttrs attrs)
{
    hwaddr plen = (hwaddr)(-1);
    if (!plen_out) {
        plen_out = &plen;
    }
    MemoryRegionSection *section =
        address_space_translate_internal(flatview_to_dispatch(fv), addr, xlat, plen_out,
                                         is_mmio);
    IOMMUMemoryRegion *iommu_mr = memory_region_get_iommu(section->mr);
    if (unlikely(iommu_mr)) {
        return address_space_translate_iommu(iommu_mr, xlat, plen_out, page_mask_out,
                                             is_write, is_mmio, target_as, attrs);
    }
    if (page_mask_out) {
        *page_mask_out = ~TARGET_PAGE_MASK;
    }
    return *section;
}

MemoryRegion *flatview_translate(FlatView *fv, hwaddr addr, hwaddr *xlat, hwaddr *plen,
                                 bool is_write, MemTxAttrs attrs)
{
    AddressSpace *as = nullptr;
    MemoryRegionSection section =
        flatview_do_translate(fv, addr, xlat, plen, nullptr, is_write, true, &as, attrs);
    return section.mr;
}

IOMMUTLBEntry address_space_get_iotlb_entry(AddressSpace *as, hwaddr addr, bool is_write,
                                            MemTxAttrs attrs)
{
    hwaddr xlat, page_mask;
    FlatView *fv = address_space_to_flatview(as);
    MemoryRegionSection section = flatview_do_translate(fv, addr, &xlat, nullptr, &page_mask,
                                                        is_write, false, &as, attrs);
    if (section.mr == &io_mem_unassigned) {
        return IOMMUTLBEntry{};
    }
    xlat += section.offset_within_address_space - section.offset_within_region;
    return IOMMUTLBEntry{
        .target_as = as,
        .iova = addr & ~page_mask,
        .translated_addr = xlat & ~page_mask,
        .addr_mask = page_mask,
        .perm = IOMMU_RW,
    };
}

MemoryRegionSection *address_space_translate_for_iotlb(CPUState *cpu, int asidx, hwaddr addr,
                                                       hwaddr *xlat, hwaddr *plen,
                                                       MemTxAttrs attrs, int *prot)
{
    const hwaddr orig_addr = addr;
    AddressSpaceDispatch *d =
        flatview_to_dispatch(address_space_to_flatview(cpu_get_address_space(cpu, asidx)));
    MemoryRegionSection *section;
    for (;;) {
        section = address_space_translate_internal(d, addr, &addr, plen, false);
        IOMMUMemoryRegion *iommu_mr = memory_region_get_iommu(section->mr);
        if (!iommu_mr) {
            break;
        }
        IOMMUMemoryRegionClass *imrc = memory_region_get_iommu_class_nocheck(iommu_mr);
        int iommu_idx = imrc->attrs_to_index ? imrc->attrs_to_index(iommu_mr, attrs) : 0;
        tcg_register_iommu_notifier(cpu, iommu_mr, iommu_idx);
        // No permission asked: the IOMMU reports all it grants.
        IOMMUTLBEntry iotlb = imrc->translate(iommu_mr, addr, IOMMU_NONE, iommu_idx);
        addr = ((iotlb.translated_addr & ~iotlb.addr_mask) | (addr & iotlb.addr_mask));
        if (!(iotlb.perm & IOMMU_RO)) {
            *prot &= ~(PAGE_READ | PAGE_EXEC);
        }
        if (!(iotlb.perm & IOMMU_WO)) {
            *prot &= ~PAGE_WRITE;
        }
        if (!*prot) {
            // The fill fails at the untranslated page, where the access is
            // then refused and reported.
            assert((orig_addr & ~((int)target_page.mask)) == 0);
            *xlat = orig_addr;
            return &d->map.sections[PHYS_SECTION_UNASSIGNED];
        }
        d = flatview_to_dispatch(address_space_to_flatview(iotlb.target_as));
    }
    *xlat = addr;
    return section;
}

// ---- Printout --------------------------------------------------------------------------------

static void mtree_print_phys_entries(int start, int end, int skip, int ptr)
{
    if (start == end - 1) {
        zuvo_printf("\t%3d      ", start);
    } else {
        zuvo_printf("\t%3d..%-3d ", start, end - 1);
    }
    zuvo_printf(" skip=%d ", skip);
    if (ptr == (int)PHYS_MAP_NODE_NIL) {
        zuvo_printf(" ptr=NIL");
    } else if (!skip) {
        zuvo_printf(" ptr=#%d", ptr);
    } else {
        zuvo_printf(" ptr=[%d]", ptr);
    }
    zuvo_printf("\n");
}

#define MR_SIZE(size)                                                                 \
    (int128_nz(size) ? (hwaddr)int128_get64(int128_sub((size), int128_one())) : 0)

void mtree_print_dispatch(AddressSpaceDispatch *d, MemoryRegion *root)
{
    zuvo_printf("  Dispatch\n");
    zuvo_printf("    Physical sections\n");
    for (unsigned i = 0; i < d->map.sections_nb; ++i) {
        MemoryRegionSection *s = d->map.sections + i;
        const char *names[] = { " [unassigned]" };
        zuvo_printf("      #%d @%016" PRIx64 "..%016" PRIx64 " %s%s%s%s%s", i,
                    s->offset_within_address_space,
                    s->offset_within_address_space + MR_SIZE(s->size),
                    s->mr->name ? s->mr->name : "(noname)", i == 0 ? names[0] : "",
                    s->mr == root ? " [ROOT]" : "", s == d->mru_section ? " [MRU]" : "",
                    s->mr->is_iommu ? " [iommu]" : "");
        if (s->mr->alias) {
            zuvo_printf(" alias=%s", s->mr->alias->name ? s->mr->alias->name : "noname");
        }
        zuvo_printf("\n");
    }
    zuvo_printf("    Nodes (%d bits per level, %d levels) ptr=[%d] skip=%d\n", P_L2_BITS,
                P_L2_LEVELS, d->phys_map.ptr, d->phys_map.skip);
    for (unsigned i = 0; i < d->map.nodes_nb; ++i) {
        int jprev = 0;
        PhysPageEntry prev = d->map.nodes[i][0];
        zuvo_printf("      [%d]\n", i);
        for (int j = 0; j < P_L2_SIZE; ++j) {
            PhysPageEntry pe = d->map.nodes[i][j];
            if (pe.ptr == prev.ptr && pe.skip == prev.skip) {
                continue;
            }
            mtree_print_phys_entries(jprev, j, prev.skip, prev.ptr);
            jprev = j;
            prev = pe;
        }
        if (jprev != P_L2_SIZE) {
            mtree_print_phys_entries(jprev, P_L2_SIZE, prev.skip, prev.ptr);
        }
    }
}
