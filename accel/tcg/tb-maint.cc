// Block maintenance: every linked block is on the list of the guest page
// (or two pages) its code came from and in the global hash table; writes
// to code invalidate the blocks they overlap, which leaves the table, the
// page lists, every jump cache and every chained jump; a flush discards
// all code at once.
//
// Locks: page locks in ascending page order (a try-lock and a full restart
// when a lower page is needed), a block's jmp_lock alone.
#include "util/osdep.h"
#include "accel/tcg/internal.h"
#include "accel/tcg/jump-ic.h"
#include "accel/tcg/cpu-work.h"
#include "exec/mmu-helpers.h"
#include "exec/tb-jmp-cache.h"
#include "system/runstate.h"
#include "tcg/region.h"
#include "util/atomic.h"
#include "util/error-report.h"
#include "util/perf-stat.h"
#include "util/rcu.h"
#include "util/zht.h"
#include "trace/trace-accel_tcg.h"

#include <glib.h>
#include "plugins/plugin.h"

#define V_L2_BITS 10
#define V_L2_SIZE (1 << V_L2_BITS)
#define V_L1_MAX_BITS (V_L2_BITS + 3)
#define V_L1_MAX_SIZE (1 << V_L1_MAX_BITS)

typedef struct PageDesc {
    ZuvoSpin lock;
    uintptr_t first_tb; // tagged: the low bit is the slot continuing the list
    uint64_t code_bitmap;
} PageDesc;

static struct {
    struct zht htable;
    uint32_t tb_flush_count;
    uint32_t tb_phys_invalidate_count;
} tb_ctx;

static int v_l1_size;
static int v_l1_shift;
static int v_l2_levels;
static void *l1_map[V_L1_MAX_SIZE];

static bool page_trylock(ZuvoSpin *lock)
{
    return zatomic_xchg(&lock->value, 1) == 0;
}

// ---- The page-descriptor tree ---------------------------------------------------

static void page_table_config_init(void)
{
    assert(TARGET_PAGE_BITS && "target_page.bits");
    int v_l1_bits = (64 - TARGET_PAGE_BITS) % V_L2_BITS;
    if (v_l1_bits < 4) {
        v_l1_bits += V_L2_BITS;
    }
    v_l1_size = 1 << v_l1_bits;
    v_l1_shift = 64 - TARGET_PAGE_BITS - v_l1_bits;
    v_l2_levels = v_l1_shift / V_L2_BITS - 1;
    assert(v_l1_bits <= V_L1_MAX_BITS && "v_l1_bits <= (10 + 3)");
    assert(v_l1_shift % V_L2_BITS == 0 && "v_l1_shift % 10 == 0");
    assert(v_l2_levels >= 0 && "v_l2_levels >= 0");
}

void page_init(void)
{
    page_table_config_init();
}

template <typename T> static T *install_level(void **slot, size_t n)
{
    T *fresh = g_new0(T, n);
    void *existing = zatomic_cmpxchg(slot, (void *)nullptr, (void *)fresh);
    if (existing) {
        g_free(fresh);
        return static_cast<T *>(existing);
    }
    return fresh;
}

static PageDesc *page_find_alloc(uint64_t index, bool alloc)
{
    void **lp = l1_map + ((index >> v_l1_shift) & (v_l1_size - 1));
    for (int i = v_l2_levels; i > 0; i--) {
        void **p = static_cast<void **>(zatomic_load_acquire(lp));
        if (!p) {
            if (!alloc) {
                return nullptr;
            }
            p = install_level<void *>(lp, V_L2_SIZE);
        }
        lp = p + ((index >> (i * V_L2_BITS)) & (V_L2_SIZE - 1));
    }
    PageDesc *pd = static_cast<PageDesc *>(zatomic_load_acquire(lp));
    if (!pd) {
        if (!alloc) {
            return nullptr;
        }
        pd = install_level<PageDesc>(lp, V_L2_SIZE);
    }
    return pd + (index & (V_L2_SIZE - 1));
}

static PageDesc *page_find(uint64_t index)
{
    return page_find_alloc(index, false);
}

static inline uint64_t page_index(tb_page_addr_t addr)
{
    return addr >> TARGET_PAGE_BITS;
}

// ---- Byte ranges of a block on a page ------------------------------------------

static inline bool tb_pages_same(const TranslationBlock *tb)
{
    return page_index(tb->page_addr[0]) == page_index(tb->page_addr[1]);
}

// Offsets within the page of TB's bytes listed through slot N; a block
// whose second page is its first (an alias) has both parts there.
struct PageRange {
    unsigned first[2], last[2];
    int n;
};

static PageRange tb_page_range(const TranslationBlock *tb, int n)
{
    PageRange r = {};
    unsigned start = tb->page_addr[0] & ~TARGET_PAGE_MASK;
    unsigned end = start + tb->size - 1; // may lie on the second page
    if (n == 0) {
        r.first[0] = start;
        r.last[0] = MIN(end, (unsigned)TARGET_PAGE_SIZE - 1);
        r.n = 1;
        if (tb->page_addr[1] != (tb_page_addr_t)-1 && tb_pages_same(tb) &&
            end >= TARGET_PAGE_SIZE) {
            r.first[1] = 0;
            r.last[1] = end & ~TARGET_PAGE_MASK;
            r.n = 2;
        }
    } else {
        r.first[0] = 0;
        r.last[0] = end & ~TARGET_PAGE_MASK;
        r.n = 1;
    }
    return r;
}

static inline uint64_t chunk_bits(unsigned first, unsigned last)
{
    const int shift = TARGET_PAGE_BITS - 6;
    unsigned a = first >> shift, b = last >> shift;
    uint64_t hi = b >= 63 ? ~0ull : (2ull << b) - 1;
    return hi & ~((1ull << a) - 1);
}

static uint64_t tb_page_bits(const TranslationBlock *tb, int n)
{
    if (tb->size == 0) {
        return ~0ull;
    }
    PageRange r = tb_page_range(tb, n);
    uint64_t bits = 0;
    for (int i = 0; i < r.n; i++) {
        bits |= chunk_bits(r.first[i], r.last[i]);
    }
    return bits;
}

static bool tb_page_overlaps(const TranslationBlock *tb, int n, unsigned first, unsigned last)
{
    if (tb->size == 0) {
        return true;
    }
    PageRange r = tb_page_range(tb, n);
    for (int i = 0; i < r.n; i++) {
        if (r.first[i] <= last && first <= r.last[i]) {
            return true;
        }
    }
    return false;
}

// ---- Page lists ------------------------------------------------------------------

#define PAGE_FOR_EACH_TB(pd, tb, n, next)                                                          \
    for (uintptr_t next = (pd)->first_tb;                                                          \
         next && ((tb) = (TranslationBlock *)(next & ~1ul), (n) = (int)(next & 1),                 \
                 next = (tb)->page_next[n], true);)

static void tb_page_add(PageDesc *pd, TranslationBlock *tb, int n, tb_page_addr_t page_addr)
{
    bool had_code = pd->first_tb != 0;
    tb->page_next[n] = pd->first_tb;
    pd->first_tb = (uintptr_t)tb | n;
    pd->code_bitmap |= tb_page_bits(tb, n);
    if (!had_code) {
        tlb_protect_code(page_addr & TARGET_PAGE_MASK);
    }
}

static void tb_page_remove(PageDesc *pd, TranslationBlock *tb)
{
    uintptr_t *pprev = &pd->first_tb;
    while (*pprev) {
        TranslationBlock *t = (TranslationBlock *)(*pprev & ~1ul);
        int n = *pprev & 1;
        if (t == tb) {
            *pprev = t->page_next[n];
            if (!pd->first_tb) {
                pd->code_bitmap = 0;
            }
            return;
        }
        pprev = &t->page_next[n];
    }
    fprintf(stderr, "tb_page_remove: block %p is not on its page\n", (void *)tb);
    abort();
}

// ---- Page locks of a translation ---------------------------------------------------

void tb_lock_page0(tb_page_addr_t paddr)
{
    zuvo_spin_lock(&page_find_alloc(page_index(paddr), true)->lock);
}

void tb_lock_page1(tb_page_addr_t paddr0, tb_page_addr_t paddr1)
{
    uint64_t i0 = page_index(paddr0), i1 = page_index(paddr1);
    if (i0 == i1) {
        return;
    }
    PageDesc *pd1 = page_find_alloc(i1, true);
    if (i1 > i0) {
        zuvo_spin_lock(&pd1->lock);
        return;
    }
    if (page_trylock(&pd1->lock)) {
        return;
    }
    // Out of order: take both in order and translate again.
    PageDesc *pd0 = page_find(i0);
    zuvo_spin_unlock(&pd0->lock);
    zuvo_spin_lock(&pd1->lock);
    zuvo_spin_lock(&pd0->lock);
    siglongjmp(tcg_ctx->jmp_trans, TB_GEN_RESTART_RELOCK);
}

void tb_unlock_page1(tb_page_addr_t paddr0, tb_page_addr_t paddr1)
{
    if (page_index(paddr0) != page_index(paddr1)) {
        zuvo_spin_unlock(&page_find(page_index(paddr1))->lock);
    }
}

void tb_unlock_pages(TranslationBlock *tb)
{
    if (tb->page_addr[0] == (tb_page_addr_t)-1) {
        return;
    }
    zuvo_spin_unlock(&page_find(page_index(tb->page_addr[0]))->lock);
    if (tb->page_addr[1] != (tb_page_addr_t)-1) {
        tb_unlock_page1(tb->page_addr[0], tb->page_addr[1]);
    }
}

// Locks TB's pages lower page first.
static void tb_lock_pages(TranslationBlock *tb)
{
    uint64_t i0 = page_index(tb->page_addr[0]);
    PageDesc *pd0 = page_find_alloc(i0, true);
    if (tb->page_addr[1] == (tb_page_addr_t)-1 || page_index(tb->page_addr[1]) == i0) {
        zuvo_spin_lock(&pd0->lock);
        return;
    }
    PageDesc *pd1 = page_find_alloc(page_index(tb->page_addr[1]), true);
    if (page_index(tb->page_addr[1]) < i0) {
        std::swap(pd0, pd1);
    }
    zuvo_spin_lock(&pd0->lock);
    zuvo_spin_lock(&pd1->lock);
}

// ---- The hash table --------------------------------------------------------------

static bool tb_cmp(const void *ap, const void *bp)
{
    const TranslationBlock *a = static_cast<const TranslationBlock *>(ap);
    const TranslationBlock *b = static_cast<const TranslationBlock *>(bp);
    return ((tb_cflags(a) & CF_PC_RELATIVE) || a->pc == b->pc) && a->cs_base == b->cs_base &&
           a->flags == b->flags && a->flags_free == b->flags_free &&
           a->flags_unread == b->flags_unread &&
           (tb_cflags(a) & ~CF_INVALID) == (tb_cflags(b) & ~CF_INVALID) &&
           a->page_addr[0] == b->page_addr[0] && a->page_addr[1] == b->page_addr[1];
}

void tb_htable_init(void)
{
    zht_init(&tb_ctx.htable, tb_cmp, 0x8000, ZHT_MODE_AUTO_GROW);
}

static uint32_t tb_hash(const TranslationBlock *tb, uint32_t cflags)
{
    return tb_hash_func(tb->page_addr[0], tb->pc, tb->cs_base, tb_hash_flags(tb->flags), cflags);
}

struct tb_desc {
    CPUState *cpu;
    vaddr pc;
    uint64_t cs_base;
    tb_page_addr_t page_addr0;
    uint32_t flags;
    uint32_t cflags;
};

static bool tb_lookup_cmp(const void *p, const void *d)
{
    const TranslationBlock *tb = static_cast<const TranslationBlock *>(p);
    const tb_desc *desc = static_cast<const tb_desc *>(d);
    if (!((tb_cflags(tb) & CF_PC_RELATIVE) || tb->pc == desc->pc) ||
        tb->page_addr[0] != desc->page_addr0 || tb->cs_base != desc->cs_base ||
        !tb_flags_match(tb, desc->flags) || tb_cflags(tb) != desc->cflags) {
        return false;
    }
    if (tb->page_addr[1] == (tb_page_addr_t)-1) {
        return true;
    }
    // The virtual page after the key's must still map to the block's second
    // page.  Probed without a fault: a block that runs on its first page
    // before it reaches the second must fault only where it gets there (a
    // second page not mapped now is a miss, and the block is translated
    // again, ending at its first page; one whose first instruction crosses
    // into the page faults there in its translation).
    vaddr virt_page1 = (desc->pc & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE;
    tb_page_addr_t phys_page1 = tb_code_page_probe(desc->cpu, virt_page1, nullptr);
    return phys_page1 != (tb_page_addr_t)-1 && tb->page_addr[1] == phys_page1;
}

tb_page_addr_t tb_code_page_probe(CPUState *cpu, vaddr addr, void **host)
{
    if (host) {
        *host = nullptr;
    }
    int mmu_idx = cpu->cc->tcg_ops->mmu_index(cpu, true);
    if (probe_access_full_mmu(cpu_env(cpu), addr, 0, MMU_INST_FETCH, mmu_idx, nullptr, nullptr) &
        TLBF_INVALID) {
        return (tb_page_addr_t)-1;
    }
    // Filled now: this lookup cannot fault.
    return get_page_addr_code_hostp(cpu, addr, host);
}

TranslationBlock *tb_htable_lookup(CPUState *cpu, const TCGTBCPUState &key, bool *is_global)
{
    *is_global = false;
    bool page_global = false;
    tb_page_addr_t phys_pc = get_page_addr_code_global(cpu, key.pc, &page_global);
    if (phys_pc == (tb_page_addr_t)-1) {
        return nullptr;
    }
    tb_desc desc = {cpu, key.pc, key.cs_base, phys_pc, key.flags, key.cflags};
    uint32_t h = tb_hash_func(phys_pc, key.pc, key.cs_base, tb_hash_flags(key.flags), key.cflags);
    rcu_read_lock();
    auto *tb =
        static_cast<TranslationBlock *>(zht_lookup_custom(&tb_ctx.htable, &desc, h, tb_lookup_cmp));
    rcu_read_unlock();
    if (tb) {
        *is_global = page_global && tb_page_single(tb);
    }
    return tb;
}

static void tb_count_one(void *, uint32_t, void *userp)
{
    ++*static_cast<size_t *>(userp);
}

size_t tb_htable_count(void)
{
    size_t n = 0;
    zht_iter(&tb_ctx.htable, tb_count_one, &n);
    return n;
}

uint32_t tb_flush_count_get(void)
{
    return zatomic_read(&tb_ctx.tb_flush_count);
}

void tb_htable_statistics(struct zht_stats *stats)
{
    zht_statistics_init(&tb_ctx.htable, stats);
}

uint32_t tb_phys_invalidate_count_get(void)
{
    return zatomic_read(&tb_ctx.tb_phys_invalidate_count);
}

TranslationBlock *tb_link_page(TranslationBlock *tb)
{
    assert(tb->page_addr[0] != (tb_page_addr_t)-1 && "paddr0 != -1");
    PageDesc *pd0 = page_find(page_index(tb->page_addr[0]));
    PageDesc *pd1 = nullptr;
    if (tb->page_addr[1] != (tb_page_addr_t)-1 && !tb_pages_same(tb)) {
        pd1 = page_find(page_index(tb->page_addr[1]));
        tb_page_add(pd1, tb, 1, tb->page_addr[1]);
    }
    tb_page_add(pd0, tb, 0, tb->page_addr[0]);

    void *existing = nullptr;
    TranslationBlock *result = tb;
    if (!zht_insert(&tb_ctx.htable, tb, tb_hash(tb, tb->cflags), &existing)) {
        tb_page_remove(pd0, tb);
        if (pd1) {
            tb_page_remove(pd1, tb);
        }
        result = static_cast<TranslationBlock *>(existing);
    }
    tb_unlock_pages(tb);
    return result;
}

// ---- Jumps -------------------------------------------------------------------------

void tb_set_jmp_target(TranslationBlock *tb, int n, uintptr_t addr)
{
    tb->jmp_target_addr[n] = addr;
    uintptr_t jmp_rx = (uintptr_t)tb->tc.ptr + tb->jmp_insn_offset[n];
    tb_target_set_jmp_target(tb, n, jmp_rx, jmp_rx - tcg_splitwx_diff);
}

void tb_reset_jump(TranslationBlock *tb, int n)
{
    assert(tb->jmp_reset_offset[n] != TB_JMP_OFFSET_INVALID);
    tb_set_jmp_target(tb, n, (uintptr_t)tb->tc.ptr + tb->jmp_reset_offset[n]);
}

// Unlinks outgoing slot N of ORIG from its destination's incoming list.
static void tb_remove_from_jmp_list(TranslationBlock *orig, int n)
{
    uintptr_t ptr = zatomic_or_fetch(&orig->jmp_dest[n], (uintptr_t)1);
    TranslationBlock *dest = (TranslationBlock *)(ptr & ~(uintptr_t)1);
    if (!dest) {
        return;
    }
    zuvo_spin_lock(&dest->jmp_lock);
    uintptr_t ptr_locked = zatomic_read(&orig->jmp_dest[n]);
    if (ptr_locked != ptr) {
        // The destination was invalidated meanwhile and reset our jump.
        zuvo_spin_unlock(&dest->jmp_lock);
        assert(ptr_locked == 1 && (dest->cflags & CF_INVALID) &&
               "ptr_locked == 1 && dest->cflags & CF_INVALID");
        return;
    }
    if (dest == orig) {
        tb_reset_jump(orig, n);
    }
    uintptr_t *pprev = &dest->jmp_list_head;
    for (;;) {
        uintptr_t p = *pprev;
        assert(p && "the jump is on its destination's list");
        TranslationBlock *t = (TranslationBlock *)(p & ~(uintptr_t)1);
        int tn = p & 1;
        if (t == orig && tn == n) {
            *pprev = t->jmp_list_next[tn];
            break;
        }
        pprev = &t->jmp_list_next[tn];
    }
    zuvo_spin_unlock(&dest->jmp_lock);
}

// Resets every jump into DEST.
static void tb_jmp_unlink(TranslationBlock *dest)
{
    zuvo_spin_lock(&dest->jmp_lock);
    uintptr_t p = dest->jmp_list_head;
    while (p) {
        TranslationBlock *t = (TranslationBlock *)(p & ~(uintptr_t)1);
        int n = p & 1;
        tb_reset_jump(t, n);
        zatomic_and(&t->jmp_dest[n], (uintptr_t)1);
        p = t->jmp_list_next[n];
    }
    dest->jmp_list_head = 0;
    zuvo_spin_unlock(&dest->jmp_lock);
}

static void tb_jmp_cache_inval_tb(TranslationBlock *tb)
{
    CPUState *cpu;
    if (tb_cflags(tb) & CF_PC_RELATIVE) {
        CPU_FOREACH(cpu)
        {
            tcg_flush_jmp_cache(cpu);
        }
        return;
    }
    uint32_t set = tb_jmp_cache_hash_func(tb->pc);
    CPU_FOREACH(cpu)
    {
        tcg_host_frames_drop(cpu);
        CPUJumpCache *jc = cpu->tb_jmp_cache;
        if (!jc) {
            continue;
        }
        for (int w = 0; w < TB_JMP_CACHE_WAYS; w++) {
            CPUJumpCacheEntry *e = &jc->sets[set].way[w];
            if (zatomic_read(&e->tc_ptr) == (uintptr_t)tb->tc.ptr) {
                zatomic_set(&e->tc_ptr, (uintptr_t)0);
            }
        }
    }
}

static void do_tb_phys_invalidate(TranslationBlock *tb, bool rm_from_page_list)
{
    zuvo_spin_lock(&tb->jmp_lock);
    uint32_t orig_cflags = tb_cflags(tb);
    zatomic_set(&tb->cflags, orig_cflags | CF_INVALID);
    zuvo_spin_unlock(&tb->jmp_lock);

    if (!zht_remove(&tb_ctx.htable, tb, tb_hash(tb, orig_cflags))) {
        return; // another thread invalidated it first
    }
    if (rm_from_page_list) {
        tb_page_remove(page_find(page_index(tb->page_addr[0])), tb);
        if (tb->page_addr[1] != (tb_page_addr_t)-1 && !tb_pages_same(tb)) {
            tb_page_remove(page_find(page_index(tb->page_addr[1])), tb);
        }
    }
    tb_jmp_cache_inval_tb(tb);
    tb_remove_from_jmp_list(tb, 0);
    tb_remove_from_jmp_list(tb, 1);
    tb_jmp_unlink(tb);
    zatomic_inc(&tb_ctx.tb_phys_invalidate_count);
}

void tb_phys_invalidate(TranslationBlock *tb, tb_page_addr_t page_addr)
{
    if (page_addr != (tb_page_addr_t)-1) {
        do_tb_phys_invalidate(tb, false);
        return;
    }
    if (tb->page_addr[0] == (tb_page_addr_t)-1) {
        return; // never linked
    }
    tb_lock_pages(tb);
    do_tb_phys_invalidate(tb, true);
    tb_unlock_pages(tb);
}

// ---- Page collections ------------------------------------------------------------

struct page_entry {
    PageDesc *pd;
    uint64_t index;
    bool locked;
};

struct page_collection {
    GTree *tree;
    page_entry *max;
};

static gint page_entry_cmp(gconstpointer a, gconstpointer b, gpointer)
{
    uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
    return x < y ? -1 : x > y;
}

static void page_entry_destroy(gpointer p)
{
    page_entry *pe = static_cast<page_entry *>(p);
    if (pe->locked) {
        zuvo_spin_unlock(&pe->pd->lock);
    }
    g_free(pe);
}

static gboolean page_entry_lock(gpointer, gpointer value, gpointer)
{
    page_entry *pe = static_cast<page_entry *>(value);
    zuvo_spin_lock(&pe->pd->lock);
    pe->locked = true;
    return FALSE;
}

static gboolean page_entry_unlock(gpointer, gpointer value, gpointer)
{
    page_entry *pe = static_cast<page_entry *>(value);
    if (pe->locked) {
        pe->locked = false;
        zuvo_spin_unlock(&pe->pd->lock);
    }
    return FALSE;
}

// Adds the page of ADDR; true when its lock was busy out of order.
static bool page_trylock_add(page_collection *set, tb_page_addr_t addr)
{
    uint64_t index = page_index(addr);
    if (g_tree_lookup(set->tree, &index)) {
        return false;
    }
    PageDesc *pd = page_find(index);
    if (!pd) {
        return false;
    }
    page_entry *pe = g_new0(page_entry, 1);
    pe->pd = pd;
    pe->index = index;
    g_tree_insert(set->tree, &pe->index, pe);
    if (!set->max || pe->index > set->max->index) {
        set->max = pe;
        zuvo_spin_lock(&pd->lock);
        pe->locked = true;
        return false;
    }
    if (page_trylock(&pd->lock)) {
        pe->locked = true;
        return false;
    }
    return true;
}

static page_collection *page_collection_lock(tb_page_addr_t start, tb_page_addr_t last)
{
    uint64_t first = page_index(start), end = page_index(last);
    assert(first <= end && "start <= last");
    page_collection *set = g_new0(page_collection, 1);
    set->tree = g_tree_new_full(page_entry_cmp, nullptr, nullptr, page_entry_destroy);
retry:
    g_tree_foreach(set->tree, page_entry_lock, nullptr);
    for (uint64_t index = first; index <= end; index++) {
        PageDesc *pd = page_find(index);
        if (!pd) {
            continue;
        }
        if (page_trylock_add(set, index << TARGET_PAGE_BITS)) {
            g_tree_foreach(set->tree, page_entry_unlock, nullptr);
            goto retry;
        }
        TranslationBlock *tb;
        int n;
        PAGE_FOR_EACH_TB(pd, tb, n, next)
        {
            if (page_trylock_add(set, tb->page_addr[0]) ||
                (tb->page_addr[1] != (tb_page_addr_t)-1 &&
                 page_trylock_add(set, tb->page_addr[1]))) {
                g_tree_foreach(set->tree, page_entry_unlock, nullptr);
                goto retry;
            }
        }
    }
    return set;
}

static void page_collection_unlock(page_collection *set)
{
    g_tree_destroy(set->tree);
    g_free(set);
}

// ---- Invalidation of ranges ------------------------------------------------------------

// Invalidates the blocks overlapping [START, LAST] (within one page PD,
// locked in PAGES).  RETADDR is the host return address of a store, or 0.
static void tb_invalidate_phys_page_range__locked(CPUState *cpu, page_collection *pages,
                                                  PageDesc *pd, tb_page_addr_t start,
                                                  tb_page_addr_t last, uintptr_t retaddr)
{
    TranslationBlock *current_tb = nullptr;
    bool current_tb_modified = false;
    if (retaddr && cpu && cpu->cc->tcg_ops && cpu->cc->tcg_ops->precise_smc) {
        current_tb = tcg_tb_lookup(retaddr);
    }
    if (!pd->first_tb) {
        pd->code_bitmap = 0;
        tlb_unprotect_code(start & TARGET_PAGE_MASK);
        return;
    }
    unsigned first = start & ~TARGET_PAGE_MASK, lastoff = last & ~TARGET_PAGE_MASK;
    uint64_t new_bitmap = 0;
    TranslationBlock *tb;
    int n;
    PAGE_FOR_EACH_TB(pd, tb, n, next)
    {
        if (!tb_page_overlaps(tb, n, first, lastoff)) {
            new_bitmap |= tb_page_bits(tb, n);
            continue;
        }
        if (tb == current_tb && tb->icount != 1) {
            current_tb_modified = true;
            cpu_restore_state_from_tb(cpu, current_tb, retaddr);
        }
        do_tb_phys_invalidate(tb, true);
    }
    if (pd->first_tb) {
        pd->code_bitmap = new_bitmap;
    } else {
        pd->code_bitmap = 0;
        tlb_unprotect_code(start & TARGET_PAGE_MASK);
    }
    if (current_tb_modified) {
        // Re-execute the store alone, from the modified code.
        page_collection_unlock(pages);
        cpu->cflags_next_tb = cflags_smc_restart(tcg_cflags(cpu));
        cpu_loop_exit_noexc(cpu);
    }
}

void tb_invalidate_phys_range(CPUState *cpu, ram_addr_t start, ram_addr_t last)
{
    uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_TB_INVALIDATE_RANGE);
    page_collection *pages = page_collection_lock(start, last);
    for (uint64_t index = page_index(start); index <= page_index(last); index++) {
        PageDesc *pd = page_find(index);
        if (!pd) {
            continue;
        }
        tb_page_addr_t page_start = index << TARGET_PAGE_BITS;
        tb_page_addr_t page_last = page_start | ~TARGET_PAGE_MASK;
        // Only the written bytes: blocks before them on the page stay.
        tb_invalidate_phys_page_range__locked(cpu, pages, pd, MAX(start, page_start),
                                              MIN(last, page_last), 0);
    }
    page_collection_unlock(pages);
    zuvo_perf_stats_end(ZUVO_PERF_TB_INVALIDATE_RANGE, t0);
}

void tb_invalidate_phys_range_fast(CPUState *cpu, ram_addr_t start, unsigned len, uintptr_t retaddr)
{
    if (len == 0) {
        return;
    }
    PageDesc *pd = page_find(page_index(start));
    if (!pd) {
        return;
    }
    unsigned first = start & ~TARGET_PAGE_MASK;
    unsigned lastoff = MIN(first + len - 1, (unsigned)TARGET_PAGE_SIZE - 1);
    ram_addr_t last = (start & TARGET_PAGE_MASK) + lastoff;

    zuvo_spin_lock(&pd->lock);
    if (!pd->first_tb) {
        pd->code_bitmap = 0;
        tlb_unprotect_code(start & TARGET_PAGE_MASK);
        zuvo_spin_unlock(&pd->lock);
        return;
    }
    if (!(chunk_bits(first, lastoff) & pd->code_bitmap)) {
        zuvo_spin_unlock(&pd->lock); // the write missed all code on the page
        return;
    }
    bool hit = false;
    TranslationBlock *tb;
    int n;
    PAGE_FOR_EACH_TB(pd, tb, n, next)
    {
        if (tb_page_overlaps(tb, n, first, lastoff)) {
            hit = true;
            break;
        }
    }
    zuvo_spin_unlock(&pd->lock);
    if (!hit) {
        return;
    }
    page_collection *pages = page_collection_lock(start, last);
    tb_invalidate_phys_page_range__locked(cpu, pages, pd, start, last, retaddr);
    page_collection_unlock(pages);
}

// ---- Flush of all code ---------------------------------------------------------------

static void page_flush_level(void **lp, int level)
{
    if (level == 0) {
        PageDesc *pd = static_cast<PageDesc *>(static_cast<void *>(lp));
        for (int i = 0; i < V_L2_SIZE; i++) {
            zuvo_spin_lock(&pd[i].lock);
            pd[i].first_tb = 0;
            pd[i].code_bitmap = 0;
            zuvo_spin_unlock(&pd[i].lock);
        }
        return;
    }
    for (int i = 0; i < V_L2_SIZE; i++) {
        if (void **p = static_cast<void **>(zatomic_load_acquire(&lp[i]))) {
            page_flush_level(p, level - 1);
        }
    }
}

static void page_flush_tb(void)
{
    for (int i = 0; i < v_l1_size; i++) {
        if (void **p = static_cast<void **>(zatomic_load_acquire(&l1_map[i]))) {
            page_flush_level(p, v_l2_levels);
        }
    }
}

void tb_flush__exclusive_or_serial(void)
{
    uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_TB_FLUSH);
    trace_tb_flush();
    assert(tcg_allowed && "(tcg_allowed)");
    assert((!runstate_is_running() || (current_cpu && cpu_in_serial_context(current_cpu))) &&
           "!runstate_is_running() || (current_cpu && cpu_in_serial_context(current_cpu))");
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        tcg_flush_jmp_cache(cpu);
    }
    zht_reset_size(&tb_ctx.htable, 0x8000);
    page_flush_tb();
    tcg_region_reset_all();
    tb_jump_ic_reset();
    zatomic_inc(&tb_ctx.tb_flush_count);
    zuvo_plugin_flush_cb();
    zuvo_perf_stats_end(ZUVO_PERF_TB_FLUSH, t0);
}

static void do_tb_flush(CPUState *, run_on_cpu_data data)
{
    // Another vCPU's request for the same full buffer has flushed already.
    if ((uint32_t)data.host_int == tb_flush_count_get()) {
        tb_flush__exclusive_or_serial();
    }
}

void queue_tb_flush(CPUState *cpu)
{
    // Without the JIT as the accelerator no flush is ever queued, and a
    // vCPU that found the buffer full would find it full again for ever.
    if (!tcg_allowed) {
        error_report("queue_tb_flush: the code buffer is full, but the JIT is not the "
                     "accelerator: no flush can be queued");
        abort();
    }
    run_on_cpu_data d = {};
    d.host_int = (int)tb_flush_count_get();
    async_safe_run_on_cpu(cpu, do_tb_flush, d);
}

// ---- Chains after a change of a free bit ------------------------------------------

// A slot of a block free in a bit (TB_FLAGS_REUSE_MASK) may have been
// chained to a block whose instructions do not read the bit but whose
// probes and host frames key on it (flags_unread without flags_free): under
// the other value that chain stays right but enters a block whose probe
// never hits.  Once the bit changes such slots go back to their exits, so
// that the next chain is made to the block of the new value.
static gboolean tb_unchain_keyed_iter(gpointer, gpointer value, gpointer)
{
    TranslationBlock *tb = static_cast<TranslationBlock *>(value);
    if (!tb->flags_free || (tb_cflags(tb) & CF_INVALID)) {
        return false;
    }
    for (int n = 0; n < 2; n++) {
        uintptr_t ptr = zatomic_read(&tb->jmp_dest[n]);
        auto *dest = reinterpret_cast<TranslationBlock *>(ptr & ~(uintptr_t)1);
        if (!dest || (ptr & 1) || !(tb->flags_free & ~dest->flags_free)) {
            continue;
        }
        tb_remove_from_jmp_list(tb, n);
        if (dest != tb) {
            tb_reset_jump(tb, n);
        }
        zatomic_set(&tb->jmp_dest[n], (uintptr_t)0);
    }
    return false;
}

// With every vCPU out of translated code, as a flush runs.
static void do_tb_unchain_keyed(CPUState *, run_on_cpu_data)
{
    tcg_tb_foreach(tb_unchain_keyed_iter, nullptr);
}

void queue_tb_unchain_keyed(CPUState *cpu)
{
    async_safe_run_on_cpu(cpu, do_tb_unchain_keyed, RUN_ON_CPU_NULL);
}
