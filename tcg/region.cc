// The executable code buffer: one read-write-execute allocation cut into
// regions, one per translating thread at a time, each with a guard page
// after it and a tree of the blocks whose code it holds.
#include "tcg/tcg.h"

#include "compat/win32/memory.h"
#include "compat/win32/win32.h"
#include "tcg/region.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/osdep-host.h"
#include "util/thread.h"

ptrdiff_t tcg_splitwx_diff;

struct tcg_region_state {
    ZuvoMutex lock;
    void *start_aligned;
    void *after_prologue;
    size_t n;
    size_t size;
    size_t stride;
    size_t total_size;
    size_t current;
    size_t agg_size_full;
};

static struct tcg_region_state region;

struct tcg_region_tree {
    ZuvoMutex lock;
    GTree *tree;
};

static void *region_trees;
static size_t tree_size;

static size_t host_page_size(void)
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize;
}

bool in_code_gen_buffer(const void *p)
{
    // Inclusive end: the address right after the last block may be asked.
    // Without a buffer nothing is in it (not even the null pointer).
    return region.start_aligned &&
           (size_t)((const char *)p - (const char *)region.start_aligned) <= region.total_size;
}

static int tb_tc_cmp(gconstpointer ap, gconstpointer bp)
{
    const struct tb_tc *a = (const struct tb_tc *)ap;
    const struct tb_tc *b = (const struct tb_tc *)bp;

    if (a->size && b->size) {
        if (a->ptr > b->ptr) {
            return 1;
        } else if (a->ptr < b->ptr) {
            return -1;
        }
        tcg_debug_assert(a->size == b->size);
        return 0;
    }
    // A lookup key (size 0) comes first.
    if ((const char *)a->ptr >= (const char *)b->ptr + b->size) {
        return 1;
    } else if (a->ptr < b->ptr) {
        return -1;
    }
    return 0;
}

static gint tb_tc_cmp_data(gconstpointer a, gconstpointer b, gpointer)
{
    return tb_tc_cmp(a, b);
}

static void tb_destroy(gpointer) {}

static struct tcg_region_tree *region_tree(size_t i)
{
    return (struct tcg_region_tree *)((char *)region_trees + i * tree_size);
}

static void tcg_region_trees_init(void)
{
    tree_size = ROUND_UP(sizeof(struct tcg_region_tree), (size_t)zuvo_dcache_linesize);
    region_trees = zuvo_memalign(zuvo_dcache_linesize, region.n * tree_size);
    for (size_t i = 0; i < region.n; i++) {
        struct tcg_region_tree *rt = region_tree(i);
        zuvo_mutex_init(&rt->lock);
        rt->tree = g_tree_new_full(tb_tc_cmp_data, nullptr, nullptr, tb_destroy);
    }
}

static struct tcg_region_tree *tc_ptr_to_region_tree(const void *p)
{
    if (!in_code_gen_buffer(p)) {
        p = (const char *)p - tcg_splitwx_diff;
        if (!in_code_gen_buffer(p)) {
            return nullptr;
        }
    }
    size_t region_idx;
    if (p < region.start_aligned) {
        region_idx = 0;
    } else {
        ptrdiff_t offset = (const char *)p - (const char *)region.start_aligned;
        if (offset > (ptrdiff_t)(region.stride * (region.n - 1))) {
            region_idx = region.n - 1;
        } else {
            region_idx = offset / region.stride;
        }
    }
    return region_tree(region_idx);
}

void tcg_tb_insert(TranslationBlock *tb)
{
    struct tcg_region_tree *rt = tc_ptr_to_region_tree(tb->tc.ptr);
    tcg_debug_assert(rt != NULL);
    zuvo_mutex_lock(&rt->lock);
    g_tree_insert(rt->tree, &tb->tc, tb);
    zuvo_mutex_unlock(&rt->lock);
}

void tcg_tb_remove(TranslationBlock *tb)
{
    struct tcg_region_tree *rt = tc_ptr_to_region_tree(tb->tc.ptr);
    tcg_debug_assert(rt != NULL);
    zuvo_mutex_lock(&rt->lock);
    g_tree_remove(rt->tree, &tb->tc);
    zuvo_mutex_unlock(&rt->lock);
}

TranslationBlock *tcg_tb_lookup(uintptr_t tc_ptr)
{
    struct tcg_region_tree *rt = tc_ptr_to_region_tree((const void *)tc_ptr);
    if (!rt) {
        return nullptr;
    }
    struct tb_tc s = {.ptr = (const void *)tc_ptr, .size = 0};
    zuvo_mutex_lock(&rt->lock);
    TranslationBlock *tb = (TranslationBlock *)g_tree_lookup(rt->tree, &s);
    zuvo_mutex_unlock(&rt->lock);
    return tb;
}

static void tcg_region_tree_lock_all(void)
{
    for (size_t i = 0; i < region.n; i++) {
        zuvo_mutex_lock(&region_tree(i)->lock);
    }
}

static void tcg_region_tree_unlock_all(void)
{
    for (size_t i = 0; i < region.n; i++) {
        zuvo_mutex_unlock(&region_tree(i)->lock);
    }
}

void tcg_tb_foreach(GTraverseFunc func, gpointer user_data)
{
    tcg_region_tree_lock_all();
    for (size_t i = 0; i < region.n; i++) {
        g_tree_foreach(region_tree(i)->tree, func, user_data);
    }
    tcg_region_tree_unlock_all();
}

size_t tcg_nb_tbs(void)
{
    size_t nb_tbs = 0;
    tcg_region_tree_lock_all();
    for (size_t i = 0; i < region.n; i++) {
        nb_tbs += g_tree_nnodes(region_tree(i)->tree);
    }
    tcg_region_tree_unlock_all();
    return nb_tbs;
}

static void tcg_region_tree_reset_all(void)
{
    tcg_region_tree_lock_all();
    for (size_t i = 0; i < region.n; i++) {
        struct tcg_region_tree *rt = region_tree(i);
        // Keeps the tree: the reference survives the destruction of its nodes.
        g_tree_ref(rt->tree);
        g_tree_destroy(rt->tree);
    }
    tcg_region_tree_unlock_all();
}

static void tcg_region_bounds(size_t curr_region, void **pstart, void **pend)
{
    char *start = (char *)region.start_aligned + curr_region * region.stride;
    char *end = start + region.size;
    if (curr_region == 0) {
        start = (char *)region.after_prologue;
    }
    if (curr_region == region.n - 1) {
        end = (char *)region.start_aligned + region.total_size;
    }
    *pstart = start;
    *pend = end;
}

static void tcg_region_assign(TCGContext *s, size_t curr_region)
{
    void *start, *end;
    tcg_region_bounds(curr_region, &start, &end);
    s->code_gen_buffer = start;
    s->code_gen_ptr = start;
    s->code_gen_buffer_size = (char *)end - (char *)start;
    s->code_gen_highwater = (char *)end - TCG_HIGHWATER;
}

static bool tcg_region_alloc__locked(TCGContext *s)
{
    if (region.current == region.n) {
        return true;
    }
    tcg_region_assign(s, region.current);
    region.current++;
    return false;
}

bool tcg_region_alloc(TCGContext *s)
{
    size_t size_full = s->code_gen_buffer_size;
    bool err;

    zuvo_mutex_lock(&region.lock);
    err = tcg_region_alloc__locked(s);
    if (!err) {
        region.agg_size_full += size_full - TCG_HIGHWATER;
    }
    zuvo_mutex_unlock(&region.lock);
    return !err;
}

static void tcg_region_initial_alloc__locked(TCGContext *s)
{
    bool err = tcg_region_alloc__locked(s);
    tcg_debug_assert(!err); // "ok"
}

void tcg_region_thread_initial_alloc(TCGContext *s)
{
    zuvo_mutex_lock(&region.lock);
    if (tcg_region_alloc__locked(s)) {
        // No region left: the first block allocation asks again.
        s->code_gen_buffer = nullptr;
        s->code_gen_ptr = nullptr;
        s->code_gen_buffer_size = 0;
        s->code_gen_highwater = nullptr;
    }
    zuvo_mutex_unlock(&region.lock);
}

void tcg_region_reset_all(void)
{
    unsigned int n_ctxs = __atomic_load_n(&tcg_cur_ctxs, __ATOMIC_ACQUIRE);

    zuvo_mutex_lock(&region.lock);
    region.current = 0;
    region.agg_size_full = 0;
    for (unsigned int i = 0; i < n_ctxs; i++) {
        TCGContext *s = __atomic_load_n(&tcg_ctxs[i], __ATOMIC_ACQUIRE);
        tcg_region_initial_alloc__locked(s);
    }
    zuvo_mutex_unlock(&region.lock);

    tcg_region_tree_reset_all();
}

size_t tcg_region_size_for(size_t tb_size, uint64_t host_physmem, size_t page_size)
{
    if (tb_size == 0) {
        uint64_t phys_mem = host_physmem;
        if (phys_mem == 0) {
            tb_size = TCG_DEFAULT_CODE_GEN_BUFFER_SIZE;
        } else {
            tb_size = ROUND_DOWN(phys_mem / 8, (uint64_t)page_size);
            tb_size = MIN((size_t)TCG_DEFAULT_CODE_GEN_BUFFER_SIZE, tb_size);
        }
    }
    if (tb_size < TCG_MIN_CODE_GEN_BUFFER_SIZE) {
        tb_size = TCG_MIN_CODE_GEN_BUFFER_SIZE;
    }
    if (tb_size > TCG_MAX_CODE_GEN_BUFFER_SIZE) {
        tb_size = TCG_MAX_CODE_GEN_BUFFER_SIZE;
    }
    return tb_size;
}

size_t tcg_n_regions(size_t tb_size, unsigned max_threads)
{
    if (max_threads == 1) {
        return 1;
    }
    size_t n_regions = tb_size / (2 * MiB);
    if (n_regions <= max_threads) {
        return max_threads;
    }
    return MIN(n_regions, (size_t)max_threads * 8);
}

void tcg_region_init(size_t tb_size, int splitwx, unsigned max_threads)
{
    size_t page_size = host_page_size();

    tb_size = tcg_region_size_for(tb_size, zuvo_get_host_physmem(), page_size);
    if (splitwx > 0) {
        error_setg(&error_fatal, "jit split-wx not supported");
    }
    void *buf = VirtualAlloc(nullptr, tb_size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
    if (buf == nullptr) {
        error_setg_win32(&error_fatal, GetLastError(), "allocate %zu bytes for jit buffer",
                         tb_size);
    }
    tcg_splitwx_diff = 0;
    region.start_aligned = buf;
    region.total_size = tb_size;

    region.n = tcg_n_regions(tb_size, max_threads);
    size_t region_size = tb_size / region.n;
    region_size = ROUND_DOWN(region_size, page_size);
    tcg_debug_assert(region_size >= 2 * page_size);
    region.stride = region_size;
    region.size = region_size - page_size;
    region.total_size -= page_size;
    region.after_prologue = region.start_aligned;
    zuvo_mutex_init(&region.lock);

    // The buffer already has the protection it needs; only the guard
    // pages change.
    for (size_t i = 0; i < region.n; i++) {
        void *start, *end;
        tcg_region_bounds(i, &start, &end);
        (void)start;
        (void)zuvo_mprotect_none(end, page_size);
    }

    tcg_region_trees_init();

    zuvo_mutex_lock(&region.lock);
    tcg_region_initial_alloc__locked(&tcg_init_ctx);
    zuvo_mutex_unlock(&region.lock);
}

void tcg_region_prologue_set(TCGContext *s)
{
    tcg_debug_assert(region.start_aligned == s->code_gen_buffer);
    region.after_prologue = s->code_ptr;
    zuvo_mutex_lock(&region.lock);
    region.current = 0;
    tcg_region_initial_alloc__locked(s);
    zuvo_mutex_unlock(&region.lock);
}

TranslationBlock *tcg_tb_alloc(TCGContext *s)
{
    uintptr_t align = zuvo_icache_linesize;
    TranslationBlock *tb;
    void *next;

retry:
    tb = (TranslationBlock *)ROUND_UP((uintptr_t)s->code_gen_ptr, align);
    next = (void *)ROUND_UP((uintptr_t)(tb + 1), align);

    if (s->code_gen_ptr == nullptr || next > s->code_gen_highwater) {
        if (!tcg_region_alloc(s)) {
            return nullptr;
        }
        goto retry;
    }
    s->code_gen_ptr = next;
    // A fresh header, with no jump slots.
    *tb = TranslationBlock{};
    return tb;
}

size_t tcg_code_size(void)
{
    unsigned int n_ctxs = __atomic_load_n(&tcg_cur_ctxs, __ATOMIC_ACQUIRE);
    size_t total;

    zuvo_mutex_lock(&region.lock);
    total = region.agg_size_full;
    for (unsigned int i = 0; i < n_ctxs; i++) {
        const TCGContext *s = __atomic_load_n(&tcg_ctxs[i], __ATOMIC_ACQUIRE);
        size_t size = (char *)__atomic_load_n(&s->code_gen_ptr, __ATOMIC_RELAXED) -
                      (char *)s->code_gen_buffer;
        tcg_debug_assert(size <= s->code_gen_buffer_size);
        total += size;
    }
    zuvo_mutex_unlock(&region.lock);
    return total;
}

size_t tcg_code_capacity(void)
{
    size_t guard_size = region.stride - region.size;
    return region.total_size - region.n * TCG_HIGHWATER - (region.n - 1) * guard_size;
}

TCGRegionGeometry tcg_region_geometry(void)
{
    return TCGRegionGeometry{.start = region.start_aligned,
                             .after_prologue = region.after_prologue,
                             .n = region.n,
                             .size = region.size,
                             .stride = region.stride,
                             .total_size = region.total_size};
}
