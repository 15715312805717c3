// Synchronisation profiler.  Each thread charges its waits to its own
// entries (the thread's token is part of the key), so the counters are only
// ever written by one thread and need no atomic read-modify-write; reports
// and resets read them while they change and are approximate by at most the
// waits in progress.  Entries and call sites live as long as the process;
// snapshots are replaced by reset and reclaimed through RCU.
//
// All tables take their resize lock unprofiled: the profiler must never
// reach its own wrappers.
#include "util/osdep.h"
#include "util/zsp.h"
#include "util/atomic.h"
#include "util/error-report.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/timer.h"
#include "util/zht.h"

#include <type_traits>

typedef enum ZSPType {
    ZSP_MUTEX = 0,
    ZSP_BZL_MUTEX = 1,
    ZSP_REC_MUTEX = 2,
    ZSP_CONDVAR = 3,
} ZSPType;

static constexpr const char *zsp_typenames[] = {
    [ZSP_MUTEX] = "mutex",
    [ZSP_BZL_MUTEX] = "BZL mutex",
    [ZSP_REC_MUTEX] = "rec_mutex",
    [ZSP_CONDVAR] = "condvar",
};

typedef struct ZSPCallSite {
    const void *obj = nullptr;
    const char *file = nullptr; // compared by content
    int line = 0;
    ZSPType type = ZSP_MUTEX;
} ZSPCallSite;

typedef struct ZSPEntry {
    // The owning thread's token; an aggregate keeps its first contributor's,
    // which aggregate comparisons ignore.
    const void *thread_ptr = nullptr;
    const ZSPCallSite *callsite = nullptr;
    uint64_t n_acqs = 0;
    uint64_t ns = 0;
    unsigned int n_objs = 0; // distinct objects merged into a coalesced entry
} ZSPEntry;

typedef struct ZSPSnapshot {
    struct rcu_head rcu = {};
    struct zht ht = {};
} ZSPSnapshot;
static_assert(std::is_standard_layout_v<ZSPSnapshot>);

typedef struct ZSPReportEntry {
    const void *obj = nullptr;
    char *callsite_at = nullptr;
    const char *typename_ = nullptr;
    double time_s = 0;
    double ns_avg = 0;
    uint64_t n_acqs = 0;
    unsigned int n_objs = 0;
} ZSPReportEntry;

typedef struct ZSPReport {
    ZSPReportEntry *entries = nullptr;
    size_t n_entries = 0;
    size_t max_n_entries = 0;
} ZSPReport;

#define ZSP_INITIAL_SIZE 64
#define ZSP_HT_MODE (ZHT_MODE_AUTO_GROW | ZHT_MODE_UNPROFILED_LOCK)
// This file's path below the tree's root, to find how much of __FILE__ is
// the build's prefix.
#define ZSP_REL_PATH "util/zsp.cc"

static struct zht zsp_ht;
static struct zht zsp_callsite_ht;
static ZSPSnapshot *zsp_snapshot;
static size_t zsp_zuvo_path_len;
static bool zsp_initializing;
static bool zsp_initialized;

// Its address is the thread's token.
static thread_local int zsp_thread;

// An xxHash32-style mix (seed 1) of two 64-bit and two 32-bit words.
static inline uint32_t zsp_rol32(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

static uint32_t zsp_xxhash(uint64_t ab, uint64_t cd, uint32_t e, uint32_t f)
{
    constexpr uint32_t p1 = 2654435761u, p2 = 2246822519u, p3 = 3266489917u, p4 = 668265263u;
    constexpr uint32_t seed = 1;
    uint32_t v[4] = {seed + p1 + p2, seed + p2, seed, seed - p1};
    const uint32_t in[4] = {(uint32_t)ab, (uint32_t)(ab >> 32), (uint32_t)cd, (uint32_t)(cd >> 32)};

    for (int i = 0; i < 4; i++) {
        v[i] = zsp_rol32(v[i] + in[i] * p2, 13) * p1;
    }
    uint32_t h =
        zsp_rol32(v[0], 1) + zsp_rol32(v[1], 7) + zsp_rol32(v[2], 12) + zsp_rol32(v[3], 18);
    h += 24;
    h = zsp_rol32(h + e * p3, 17) * p4;
    h = zsp_rol32(h + f * p3, 17) * p4;
    h ^= h >> 15;
    h *= p2;
    h ^= h >> 13;
    h *= p3;
    h ^= h >> 16;
    return h;
}

// Entries hash by thread token and call site; call sites and aggregates by
// the call site alone (token 0).
static uint32_t zsp_callsite_hash_with(const ZSPCallSite *cs, uint64_t thread)
{
    return zsp_xxhash(thread, (uint64_t)(uintptr_t)cs->obj, (uint32_t)cs->line, cs->type);
}

static uint32_t zsp_entry_hash(const ZSPEntry *e)
{
    return zsp_callsite_hash_with(e->callsite, (uint64_t)(uintptr_t)e->thread_ptr);
}

static uint32_t zsp_entry_no_thread_hash(const ZSPEntry *e)
{
    return zsp_callsite_hash_with(e->callsite, 0);
}

static uint32_t zsp_entry_no_thread_obj_hash(const ZSPEntry *e)
{
    const ZSPCallSite *cs = e->callsite;
    return zsp_xxhash(g_str_hash(cs->file), 0, (uint32_t)cs->line, cs->type);
}

static bool zsp_callsite_no_obj_equal(const ZSPCallSite *a, const ZSPCallSite *b)
{
    return a->line == b->line && a->type == b->type &&
           (a->file == b->file || strcmp(a->file, b->file) == 0);
}

static bool zsp_callsite_equal(const ZSPCallSite *a, const ZSPCallSite *b)
{
    return a == b || (a->obj == b->obj && zsp_callsite_no_obj_equal(a, b));
}

static bool zsp_callsite_cmp(const void *ap, const void *bp)
{
    return zsp_callsite_equal(static_cast<const ZSPCallSite *>(ap),
                              static_cast<const ZSPCallSite *>(bp));
}

static bool zsp_entry_no_thread_cmp(const void *ap, const void *bp)
{
    auto *a = static_cast<const ZSPEntry *>(ap);
    auto *b = static_cast<const ZSPEntry *>(bp);
    return zsp_callsite_equal(a->callsite, b->callsite);
}

static bool zsp_entry_cmp(const void *ap, const void *bp)
{
    auto *a = static_cast<const ZSPEntry *>(ap);
    auto *b = static_cast<const ZSPEntry *>(bp);
    return a->thread_ptr == b->thread_ptr && zsp_entry_no_thread_cmp(ap, bp);
}

static bool zsp_entry_no_thread_obj_cmp(const void *ap, const void *bp)
{
    auto *a = static_cast<const ZSPEntry *>(ap);
    auto *b = static_cast<const ZSPEntry *>(bp);
    return zsp_callsite_no_obj_equal(a->callsite, b->callsite);
}

static void zsp_do_init(void)
{
    const char *rel = strstr(__FILE__, ZSP_REL_PATH);
    assert(rel);
    zsp_zuvo_path_len = rel - __FILE__;

    zht_init(&zsp_ht, zsp_entry_cmp, ZSP_INITIAL_SIZE, ZSP_HT_MODE);
    zht_init(&zsp_callsite_ht, zsp_callsite_cmp, ZSP_INITIAL_SIZE, ZSP_HT_MODE);
}

static ZUVO_NOINLINE void zsp_init__slowpath(void)
{
    if (!zatomic_cmpxchg(&zsp_initializing, false, true)) {
        zsp_do_init();
        zatomic_store_release(&zsp_initialized, true);
        return;
    }
    while (!zatomic_load_acquire(&zsp_initialized)) {
        __builtin_ia32_pause();
    }
}

static inline void zsp_init(void)
{
    if (likely(zatomic_load_acquire(&zsp_initialized))) {
        return;
    }
    zsp_init__slowpath();
}

// The shared record equal to ORIG, created from a copy of it if need be.
static const ZSPCallSite *zsp_callsite_find(const ZSPCallSite *orig)
{
    uint32_t hash = zsp_callsite_hash_with(orig, 0);
    RCU_READ_LOCK_GUARD();
    auto *cs = static_cast<ZSPCallSite *>(zht_lookup(&zsp_callsite_ht, orig, hash));
    if (cs) {
        return cs;
    }
    ZSPCallSite *copy = g_new(ZSPCallSite, 1);
    *copy = *orig;
    void *existing = nullptr;
    if (!zht_insert(&zsp_callsite_ht, copy, hash, &existing)) {
        g_free(copy);
        return static_cast<ZSPCallSite *>(existing);
    }
    return copy;
}

// The entry of HT equal to ENTRY, created (with zero counts) if need be.
static ZSPEntry *zsp_entry_find(struct zht *ht, const ZSPEntry *entry, uint32_t hash)
{
    RCU_READ_LOCK_GUARD();
    auto *e = static_cast<ZSPEntry *>(zht_lookup(ht, entry, hash));
    if (e) {
        return e;
    }
    ZSPEntry *fresh = g_new0(ZSPEntry, 1);
    fresh->thread_ptr = entry->thread_ptr;
    fresh->callsite = zsp_callsite_find(entry->callsite);
    void *existing = nullptr;
    if (!zht_insert(ht, fresh, hash, &existing)) {
        g_free(fresh);
        return static_cast<ZSPEntry *>(existing);
    }
    return fresh;
}

static ZSPEntry *zsp_entry_get(const void *obj, const char *file, int line, ZSPType type)
{
    zsp_init();

    ZSPCallSite callsite = {.obj = obj, .file = file, .line = line, .type = type};
    ZSPEntry key = {.thread_ptr = &zsp_thread, .callsite = &callsite};
    return zsp_entry_find(&zsp_ht, &key, zsp_entry_hash(&key));
}

// Only the owning thread writes; the stores are whole so readers never see
// a torn count.
static inline void zsp_entry_record(ZSPEntry *e, int64_t delta, bool acq)
{
    zatomic_set(&e->ns, e->ns + (uint64_t)delta);
    if (acq) {
        zatomic_set(&e->n_acqs, e->n_acqs + 1);
    }
}

static inline int64_t zsp_clock(void)
{
    return zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
}

// Times CALL and charges the wait to the call site; COUNTED tells from the
// result whether the call acquired (failed tries add only their time).
template <typename Call, typename Counted>
static inline auto zsp_timed(const void *obj, const char *file, int line, ZSPType type, Call call,
                             Counted counted)
{
    int64_t t0 = zsp_clock();
    auto ret = call();
    int64_t t1 = zsp_clock();
    zsp_entry_record(zsp_entry_get(obj, file, line, type), t1 - t0, counted(ret));
    return ret;
}

static constexpr auto zsp_always = [](auto) { return true; };
static constexpr auto zsp_if_taken = [](int err) { return err == 0; };

static void zsp_mutex_lock(ZuvoMutex *mutex, const char *file, int line)
{
    zsp_timed(
        mutex, file, line, ZSP_MUTEX, [&] { return zuvo_mutex_lock_impl(mutex, file, line), 0; },
        zsp_always);
}

static int zsp_mutex_trylock(ZuvoMutex *mutex, const char *file, int line)
{
    return zsp_timed(
        mutex, file, line, ZSP_MUTEX, [&] { return zuvo_mutex_trylock_impl(mutex, file, line); },
        zsp_if_taken);
}

static void zsp_bzl_mutex_lock(ZuvoMutex *mutex, const char *file, int line)
{
    zsp_timed(
        mutex, file, line, ZSP_BZL_MUTEX,
        [&] { return zuvo_mutex_lock_impl(mutex, file, line), 0; }, zsp_always);
}

static void zsp_rec_mutex_lock(ZuvoRecMutex *mutex, const char *file, int line)
{
    zsp_timed(
        mutex, file, line, ZSP_REC_MUTEX,
        [&] { return zuvo_rec_mutex_lock_impl(mutex, file, line), 0; }, zsp_always);
}

static int zsp_rec_mutex_trylock(ZuvoRecMutex *mutex, const char *file, int line)
{
    return zsp_timed(
        mutex, file, line, ZSP_REC_MUTEX,
        [&] { return zuvo_rec_mutex_trylock_impl(mutex, file, line); }, zsp_if_taken);
}

static void zsp_cond_wait(ZuvoCond *cond, ZuvoMutex *mutex, const char *file, int line)
{
    zsp_timed(
        cond, file, line, ZSP_CONDVAR,
        [&] { return zuvo_cond_wait_impl(cond, mutex, file, line), 0; }, zsp_always);
}

static bool zsp_cond_timedwait(ZuvoCond *cond, ZuvoMutex *mutex, int ms, const char *file, int line)
{
    return zsp_timed(
        cond, file, line, ZSP_CONDVAR,
        [&] { return zuvo_cond_timedwait_impl(cond, mutex, ms, file, line); }, zsp_always);
}

// The seven swappable entry points, as one set of values.
struct ZSPEntryPoints {
    ZuvoMutexLockFunc mutex_lock = nullptr;
    ZuvoMutexTrylockFunc mutex_trylock = nullptr;
    ZuvoMutexLockFunc bzl_mutex_lock = nullptr;
    ZuvoRecMutexLockFunc rec_mutex_lock = nullptr;
    ZuvoRecMutexTrylockFunc rec_mutex_trylock = nullptr;
    ZuvoCondWaitFunc cond_wait = nullptr;
    ZuvoCondTimedWaitFunc cond_timedwait = nullptr;
};

static constexpr ZSPEntryPoints zsp_wrappers = {
    .mutex_lock = zsp_mutex_lock,
    .mutex_trylock = zsp_mutex_trylock,
    .bzl_mutex_lock = zsp_bzl_mutex_lock,
    .rec_mutex_lock = zsp_rec_mutex_lock,
    .rec_mutex_trylock = zsp_rec_mutex_trylock,
    .cond_wait = zsp_cond_wait,
    .cond_timedwait = zsp_cond_timedwait,
};

// The BZL goes back to the plain mutex lock as well.
static constexpr ZSPEntryPoints zsp_plain = {
    .mutex_lock = zuvo_mutex_lock_impl,
    .mutex_trylock = zuvo_mutex_trylock_impl,
    .bzl_mutex_lock = zuvo_mutex_lock_impl,
    .rec_mutex_lock = zuvo_rec_mutex_lock_impl,
    .rec_mutex_trylock = zuvo_rec_mutex_trylock_impl,
    .cond_wait = zuvo_cond_wait_impl,
    .cond_timedwait = zuvo_cond_timedwait_impl,
};

// Plain stores: other threads keep locking through whichever value they read.
static void zsp_set_entry_points(const ZSPEntryPoints &p)
{
    zatomic_set(&zuvo_mutex_lock_func, p.mutex_lock);
    zatomic_set(&zuvo_mutex_trylock_func, p.mutex_trylock);
    zatomic_set(&bzl_mutex_lock_func, p.bzl_mutex_lock);
    zatomic_set(&zuvo_rec_mutex_lock_func, p.rec_mutex_lock);
    zatomic_set(&zuvo_rec_mutex_trylock_func, p.rec_mutex_trylock);
    zatomic_set(&zuvo_cond_wait_func, p.cond_wait);
    zatomic_set(&zuvo_cond_timedwait_func, p.cond_timedwait);
}

void zsp_enable(void)
{
    zsp_set_entry_points(zsp_wrappers);
}

void zsp_disable(void)
{
    zsp_set_entry_points(zsp_plain);
}

bool zsp_is_enabled(void)
{
    return zatomic_read(&zuvo_mutex_lock_func) == &zsp_mutex_lock;
}

// ---- Reports and snapshots ----

// Adds a live entry to its per-call-site aggregate in the table UP.
static void zsp_aggregate(void *p, uint32_t, void *up)
{
    auto *ht = static_cast<struct zht *>(up);
    auto *e = static_cast<const ZSPEntry *>(p);
    ZSPEntry *agg = zsp_entry_find(ht, e, zsp_entry_no_thread_hash(e));

    agg->ns += zatomic_read(&e->ns);
    agg->n_acqs += zatomic_read(&e->n_acqs);
}

// Subtracts a snapshot entry from its aggregate in the table UP.
static void zsp_diff(void *p, uint32_t hash, void *up)
{
    auto *ht = static_cast<struct zht *>(up);
    auto *old = static_cast<const ZSPEntry *>(p);

    // The snapshot keeps one entry per thread and call site; one caught
    // before its first count subtracts nothing, and its aggregate may
    // already have been emptied and dropped by its siblings.
    if (old->n_acqs == 0 && old->ns == 0) {
        return;
    }
    auto *fresh = static_cast<ZSPEntry *>(zht_lookup(ht, old, hash));
    // Entries are never deleted, and the totals read now are not older than
    // the snapshot's.
#define new fresh
    assert(new != NULL);
    assert(new->n_acqs >= old->n_acqs);
    assert(new->ns >= old->ns);
#undef new
    fresh->n_acqs -= old->n_acqs;
    fresh->ns -= old->ns;
    if (fresh->n_acqs == 0 && fresh->ns == 0) {
        bool removed = zht_remove(ht, fresh, hash);
        assert(removed);
        g_free(fresh);
    }
}

// Moves an aggregate into its file/line/type entry of the table UP.
static void zsp_coalesce(void *p, uint32_t, void *up)
{
    auto *ht = static_cast<struct zht *>(up);
    auto *old = static_cast<ZSPEntry *>(p);
    uint32_t hash = zsp_entry_no_thread_obj_hash(old);
    auto *e = static_cast<ZSPEntry *>(zht_lookup(ht, old, hash));

    if (!e) {
        old->n_objs = 1;
        bool inserted = zht_insert(ht, old, hash, nullptr);
        assert(inserted);
        return;
    }
    e->ns += old->ns;
    e->n_acqs += old->n_acqs;
    if (old->callsite->obj != e->callsite->obj) {
        e->n_objs++;
    }
    g_free(old);
}

static uint64_t zsp_entry_avg(const ZSPEntry *e)
{
    return e->n_acqs ? e->ns / e->n_acqs : 0;
}

static gint zsp_tree_cmp(gconstpointer ap, gconstpointer bp, gpointer up)
{
    auto *a = static_cast<const ZSPEntry *>(ap);
    auto *b = static_cast<const ZSPEntry *>(bp);
    ZSPSortBy sort_by = *static_cast<ZSPSortBy *>(up);
    uint64_t ka, kb;

    switch (sort_by) {
    case ZSP_SORT_BY_TOTAL_WAIT_TIME:
        ka = a->ns;
        kb = b->ns;
        break;
    case ZSP_SORT_BY_AVG_WAIT_TIME:
        ka = zsp_entry_avg(a);
        kb = zsp_entry_avg(b);
        break;
    default:
        g_assert_not_reached();
    }
    if (ka != kb) {
        return ka > kb ? -1 : 1;
    }

    const ZSPCallSite *ca = a->callsite;
    const ZSPCallSite *cb = b->callsite;
    if (ca->obj != cb->obj) {
        return (uintptr_t)ca->obj < (uintptr_t)cb->obj ? -1 : 1;
    }
    int cmp = strcmp(ca->file, cb->file);
    if (cmp) {
        return cmp;
    }
    assert(ca->line != cb->line);
    return ca->line < cb->line ? -1 : 1;
}

static void zsp_sort(void *p, uint32_t, void *tree)
{
    g_tree_insert(static_cast<GTree *>(tree), p, nullptr);
}

static void zsp_entry_free(void *p, uint32_t, void *)
{
    g_free(p);
}

static void zsp_mktree(GTree *tree, bool callsite_coalesce)
{
    struct zht ht = {};

    zht_init(&ht, zsp_entry_no_thread_cmp, ZSP_INITIAL_SIZE, ZSP_HT_MODE);
    WITH_RCU_READ_LOCK_GUARD()
    {
        ZSPSnapshot *snap = zatomic_rcu_read(&zsp_snapshot);

        zht_iter(&zsp_ht, zsp_aggregate, &ht);
        if (snap) {
            zht_iter(&snap->ht, zsp_diff, &ht);
        }
    }

    struct zht *htp = &ht;
    struct zht coalesce_ht = {};
    if (callsite_coalesce) {
        zht_init(&coalesce_ht, zsp_entry_no_thread_obj_cmp, ZSP_INITIAL_SIZE, ZSP_HT_MODE);
        // Each aggregate moves into its merged entry or is freed; the old
        // table is only destroyed after that.
        zht_iter(&ht, zsp_coalesce, &coalesce_ht);
        zht_destroy(&ht);
        htp = &coalesce_ht;
    }
    // The tree owns the entries from here on.
    zht_iter(htp, zsp_sort, tree);
    zht_destroy(htp);
}

static char *zsp_at(const ZSPCallSite *callsite)
{
    const char *shortened = callsite->file;
    if (strlen(shortened) >= zsp_zuvo_path_len) {
        shortened += zsp_zuvo_path_len;
    }
    return g_strdup_printf("%s:%u", shortened, (unsigned)callsite->line);
}

static gboolean zsp_tree_report(gpointer key, gpointer, gpointer udata)
{
    auto *e = static_cast<const ZSPEntry *>(key);
    auto *report = static_cast<ZSPReport *>(udata);

    if (report->n_entries == report->max_n_entries) {
        return TRUE;
    }
    ZSPReportEntry *entry = &report->entries[report->n_entries++];
    entry->obj = e->callsite->obj;
    entry->n_objs = e->n_objs;
    entry->callsite_at = zsp_at(e->callsite);
    entry->typename_ = zsp_typenames[e->callsite->type];
    entry->time_s = e->ns * 1e-9;
    entry->n_acqs = e->n_acqs;
    entry->ns_avg = zsp_entry_avg(e);
    return FALSE;
}

static void zsp_pr_report(const ZSPReport *rep)
{
    size_t max_len = 0;
    for (size_t i = 0; i < rep->n_entries; i++) {
        max_len = MAX(max_len, strlen(rep->entries[i].callsite_at));
    }
    const int callsite_len = (int)MAX(max_len, strlen("Call site"));
    const int callsite_rspace = callsite_len - (int)strlen("Call site");

    zuvo_printf("Type               Object  Call site%*s  Wait Time (s)         Count  "
                "Average (us)\n",
                callsite_rspace, "");
    g_autofree char *dashes = g_strnfill(callsite_len + 70, '-');
    zuvo_printf("%s\n", dashes);
    for (size_t i = 0; i < rep->n_entries; i++) {
        const ZSPReportEntry *e = &rep->entries[i];
        g_autoptr(GString) s = g_string_new(nullptr);

        g_string_append_printf(s, "%-9s  ", e->typename_);
        if (e->n_objs > 1) {
            g_string_append_printf(s, "[%12u]", e->n_objs);
        } else {
            g_string_append_printf(s, "%14p", e->obj);
        }
        g_string_append_printf(s, "  %s%*s  %13.5f  %12llu  %12.2f\n", e->callsite_at,
                               callsite_len - (int)strlen(e->callsite_at), "", e->time_s,
                               (unsigned long long)e->n_acqs, e->ns_avg * 0.001);
        zuvo_printf("%s", s->str);
    }
    zuvo_printf("%s\n", dashes);
}

void zsp_report(size_t max, ZSPSortBy sort_by, bool callsite_coalesce)
{
    ZSPReport rep = {};

    zsp_init();
    rep.entries = g_new0(ZSPReportEntry, max);
    rep.max_n_entries = max;

    GTree *tree = g_tree_new_full(zsp_tree_cmp, &sort_by, g_free, nullptr);
    zsp_mktree(tree, callsite_coalesce);
    g_tree_foreach(tree, zsp_tree_report, &rep);
    g_tree_destroy(tree);

    zsp_pr_report(&rep);
    for (size_t i = 0; i < rep.n_entries; i++) {
        g_free(rep.entries[i].callsite_at);
    }
    g_free(rep.entries);
}

static void zsp_snapshot_destroy(ZSPSnapshot *snap)
{
    zht_iter(&snap->ht, zsp_entry_free, nullptr);
    zht_destroy(&snap->ht);
    delete snap;
}

void zsp_reset(void)
{
    zsp_init();

    ZSPSnapshot *fresh = new ZSPSnapshot;
    zht_init(&fresh->ht, zsp_entry_cmp, ZSP_INITIAL_SIZE, ZSP_HT_MODE);
    zht_iter(&zsp_ht, zsp_aggregate, &fresh->ht);

    ZSPSnapshot *old = zatomic_xchg(&zsp_snapshot, fresh);
    if (old) {
        call_rcu(old, zsp_snapshot_destroy, rcu);
    }
}
