// The software TLB of each vCPU: per-index tables that grow and shrink with
// use, the victim TLB, large-page tracking, the bookkeeping that makes a
// flush cost what was filled rather than the table size, entry
// installation, dirty-memory tracking, and every form of flush.
//
// The vCPU thread is the only writer of its TLB, except tlb_reset_dirty
// (dirty-log synchronisation on other threads); every write of entries,
// lists and counters holds the TLB's spin lock, generated code reads
// without it.  The resize window runs on the monotonic clock: a wall clock
// stepped back would keep every window from expiring (tables never shrink),
// one stepped forward would shrink them at once.
#include "util/osdep.h"
#include "accel/tcg/cputlb-internal.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-ops.h"
#include "accel/tcg/cpu-work.h"
#include "accel/target-info.h"
#include "accel/tcg/icount.h"
#include "exec/cputlb.h"
#include "exec/mmu-helpers.h"
#include "hw/core/cpu.h"
#include "replay/replay.h"
#include "system/memory.h"
#include "system/ram_addr.h"
#include "util/bitops.h"
#include "util/error-report.h"
#include "util/host-utils.h"
#include "util/perf-stat.h"
#include "util/timer.h"

#include "exec/tb-jmp-cache.h"

#include <immintrin.h>

namespace
{
constexpr int64_t TLB_WINDOW_NS = 100 * 1000 * 1000;
constexpr size_t TLB_MIN_ENTRIES = size_t(1) << CPU_TLB_DYN_MIN_BITS;
constexpr size_t TLB_DEFAULT_ENTRIES = size_t(1) << CPU_TLB_DYN_DEFAULT_BITS;
// The write-invalidate protection bit: every write refills.
constexpr int TLB_PAGE_WRITE_INV = 0x20;
// Regions of 2 MiB in the bitmap: the lower 4 GiB.
constexpr uint64_t TLB_LARGE_PAGE_LIMIT = uint64_t(1) << 32;

int64_t tlb_default_clock(void)
{
    return zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
}

int64_t (*tlb_clock)(void) = tlb_default_clock;
void *(*tlb_try_alloc)(size_t size) = g_try_malloc;
} // namespace

void tlb_set_clock_for_test(int64_t (*clock)(void))
{
    tlb_clock = clock ? clock : tlb_default_clock;
}

void tlb_set_try_alloc_for_test(void *(*try_alloc)(size_t size))
{
    tlb_try_alloc = try_alloc ? try_alloc : g_try_malloc;
}

// ---- Entries ----------------------------------------------------------------------

static inline vaddr tlb_page_mask(void)
{
    return vaddr(target_page.mask);
}

static inline vaddr tlb_page_size(void)
{
    return vaddr(1) << target_page.bits;
}

static inline void tlb_entry_clear(CPUTLBEntry *te)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(te), _mm256_set1_epi64x(-1));
}

static void tlb_entries_clear(CPUTLBEntry *te, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        tlb_entry_clear(te + i);
    }
}

static inline bool tlb_entry_is_empty(const CPUTLBEntry *te)
{
    return te->addr_read == UINT64_MAX && te->addr_write == UINT64_MAX &&
           te->addr_code == UINT64_MAX;
}

// A comparator matches PAGE when it holds the page and no TLBF_INVALID.
static inline bool tlb_hit_page(uint64_t comparator, vaddr page)
{
    return page == (comparator & (tlb_page_mask() | TLBF_INVALID));
}

static inline bool tlb_hit_page_anyprot(const CPUTLBEntry *te, vaddr page)
{
    return tlb_hit_page(te->addr_read, page) || tlb_hit_page(te->addr_write, page) ||
           tlb_hit_page(te->addr_code, page);
}

// As tlb_hit_page_anyprot with the addresses compared under MASK only.
static inline bool tlb_hit_page_mask_anyprot(const CPUTLBEntry *te, vaddr page, vaddr mask)
{
    mask &= tlb_page_mask() | TLBF_INVALID;
    return page == (te->addr_read & mask) || page == (te->addr_write & mask) ||
           page == (te->addr_code & mask);
}

static inline size_t tlb_index_of(const CPUTLBDescFast *fast, vaddr addr)
{
    return (addr >> target_page.bits) & (fast->mask >> CPU_TLB_ENTRY_BITS);
}

// ---- Sizing -----------------------------------------------------------------------

static void tlb_window_reset(CPUTLBDesc *desc, int64_t ns, size_t max_entries)
{
    desc->window_begin_ns = ns;
    desc->window_max_entries = max_entries;
}

static void tlb_free_tables(CPUTLBDesc *desc, CPUTLBDescFast *fast)
{
    // Generated code may hold no pointer into a table that is freed.
    desc->probe_slots.reset();
    g_free(fast->table);
    g_free(desc->fulltlb);
    g_free(desc->dirty_indices);
    g_free(desc->nonglobal_indices);
    fast->table = nullptr;
    desc->fulltlb = nullptr;
    desc->dirty_indices = nullptr;
    desc->nonglobal_indices = nullptr;
}

static void tlb_set_geometry(CPUTLBDesc *desc, CPUTLBDescFast *fast, size_t n)
{
    fast->mask = (n - 1) << CPU_TLB_ENTRY_BITS;
    desc->dirty_cap = uint32_t(MAX(TLB_MIN_ENTRIES, n / 8));
    desc->nonglobal_cap = uint32_t(MAX(TLB_MIN_ENTRIES, n / 4));
}

// After a new allocation nothing of the tables is known: the next flush
// clears them whole.
static void tlb_mark_allocated(CPUTLBDesc *desc, size_t n)
{
    desc->dirty_chunk_shift = uint8_t(ctz64(n) - 6);
    desc->dirty_chunks = UINT64_MAX;
    desc->dirty_count = desc->dirty_cap;
    desc->nonglobal_count = 0;
    desc->global_count = 0;
}

static bool tlb_try_allocate(CPUTLBDesc *desc, CPUTLBDescFast *fast, size_t n)
{
    tlb_set_geometry(desc, fast, n);
    fast->table = static_cast<CPUTLBEntry *>(tlb_try_alloc(sizeof(CPUTLBEntry) * n));
    desc->fulltlb = static_cast<CPUTLBEntryFull *>(tlb_try_alloc(sizeof(CPUTLBEntryFull) * n));
    desc->dirty_indices = static_cast<uint32_t *>(tlb_try_alloc(4 * size_t(desc->dirty_cap)));
    desc->nonglobal_indices =
        static_cast<uint32_t *>(tlb_try_alloc(4 * size_t(desc->nonglobal_cap)));
    if (fast->table && desc->fulltlb && desc->dirty_indices && desc->nonglobal_indices) {
        return true;
    }
    tlb_free_tables(desc, fast);
    return false;
}

// The size the resize policy wants for the index, or 0 to keep it; with
// WINDOW_RESET it also says whether the window is to be reset.  The
// maximum use of the window is brought up to date either way.
static size_t tlb_resize_target(CPUTLBDesc *desc, CPUTLBDescFast *fast, int64_t now,
                                bool *window_reset)
{
    size_t old_size = tlb_n_entries(fast);
    size_t max_entries = MAX(desc->window_max_entries, desc->n_used_entries);
    desc->window_max_entries = max_entries;
    size_t rate = max_entries * 100 / old_size;
    bool expired = now > desc->window_begin_ns + TLB_WINDOW_NS;
    size_t new_size = old_size;

    *window_reset = false;
    // A table mostly in use doubles; so does one whose thrashing asked for
    // this flush (tlb_note_conflict_locked), however few of its entries
    // are in use: pages whose indices collide want more index bits.
    if (rate > 70 || desc->grow_queued) {
        new_size = MIN(old_size << 1, size_t(1) << (32 - target_page.bits));
    } else if (rate < 30) {
        if (!expired) {
            return 0;
        }
        size_t ceil = max_entries ? pow2ceil(max_entries) : 1;
        if (max_entries * 100 / ceil > 70) {
            ceil <<= 1;
        }
        new_size = MAX(ceil, TLB_MIN_ENTRIES);
    }
    if (new_size == old_size) {
        *window_reset = expired;
        return 0;
    }
    return new_size;
}

void tlb_mmu_resize_locked(CPUTLBDesc *desc, CPUTLBDescFast *fast, int64_t now)
{
    bool window_reset;
    size_t new_size = tlb_resize_target(desc, fast, now, &window_reset);
    if (!new_size) {
        if (window_reset) {
            tlb_window_reset(desc, now, desc->n_used_entries);
        }
        return;
    }

    tlb_free_tables(desc, fast);
    tlb_window_reset(desc, now, 0);
    // Failing to get a large table is no reason to stop: halve and retry;
    // only the smallest one is essential.
    while (!tlb_try_allocate(desc, fast, new_size)) {
        if (new_size <= TLB_MIN_ENTRIES) {
            error_report("%s: %s", "tlb_mmu_resize_locked", g_strerror(ENOMEM));
            abort();
        }
        new_size = MAX(new_size >> 1, TLB_MIN_ENTRIES);
    }
    tlb_mark_allocated(desc, new_size);
}

// ---- Flushing one index -----------------------------------------------------------

static void tlb_clear_large_pages(CPUTLBDesc *desc)
{
    desc->large_page_addr = vaddr(-1);
    desc->large_page_mask = vaddr(-1);
    for (uint32_t words = desc->large_page_2m_dirty; words; words &= words - 1) {
        desc->large_page_2m_bitmap[ctz32(words)] = 0;
    }
    desc->large_page_2m_dirty = 0;
}

// Clears the chunks of CHUNKS: the span from the lowest to the highest
// dirty chunk, or each run of dirty chunks on its own when the table is
// large, the runs are few and together clearly smaller than the span.
static void tlb_clear_chunks(CPUTLBEntry *table, size_t n, uint64_t chunks, unsigned shift)
{
    size_t lo = size_t(ctz64(chunks)) << shift;
    size_t hi = MIN(n, size_t(64 - clz64(chunks)) << shift);
    // A single clean chunk between two dirty ones is cleared with them.
    uint64_t merged = chunks | ((chunks << 1) & (chunks >> 1));
    int runs = ctpop64(merged & ~(merged << 1));
    if (n <= 1024 || ctpop64(chunks) >= 40 || runs > 8 || ctpop64(merged) > 43) {
        tlb_entries_clear(table + lo, hi - lo);
        return;
    }
    while (merged) {
        unsigned start = ctz64(merged);
        unsigned len = cto64(merged >> start);
        size_t begin = size_t(start) << shift;
        size_t end = MIN(n, size_t(start + len) << shift);
        tlb_entries_clear(table + begin, end - begin);
        merged &= len == 64 ? 0 : ~(((uint64_t(1) << len) - 1) << start);
    }
}

static void tlb_vtlb_clear_all(CPUTLBDesc *desc)
{
    if (desc->vindex) {
        tlb_entries_clear(desc->vtable, MIN(desc->vindex, size_t(CPU_VTLB_SIZE)));
        desc->vindex = 0;
    }
}

void tlb_mmu_flush_locked(CPUTLBDesc *desc, CPUTLBDescFast *fast)
{
    desc->conflict_misses = 0;
    desc->grow_queued = false;
    desc->n_used_entries = 0;
    desc->nonglobal_count = 0;
    desc->global_count = 0;
    tlb_clear_large_pages(desc);

    if (desc->dirty_chunks) {
        size_t n = tlb_n_entries(fast);
        if (desc->dirty_count < desc->dirty_cap && size_t(desc->dirty_count) * 8 < n) {
            for (uint32_t i = 0; i < desc->dirty_count; i++) {
                tlb_entry_clear(&fast->table[desc->dirty_indices[i]]);
            }
        } else if (desc->dirty_chunks == UINT64_MAX) {
            tlb_entries_clear(fast->table, n);
        } else {
            tlb_clear_chunks(fast->table, n, desc->dirty_chunks, desc->dirty_chunk_shift);
        }
        desc->dirty_count = 0;
        desc->dirty_chunks = 0;
    }
    tlb_vtlb_clear_all(desc);
}

static void tlb_flush_one_mmuidx_locked(CPUTLB *tlb, int mmu_idx, int64_t now)
{
    CPUTLBDesc *desc = &tlb->d[mmu_idx];
    CPUTLBDescFast *fast = tlb_fast_desc(tlb, mmu_idx);
    tlb_mmu_resize_locked(desc, fast, now);
    tlb_mmu_flush_locked(desc, fast);
}

// ---- Life -------------------------------------------------------------------------

static void tlb_mmu_init(CPUTLBDesc *desc, CPUTLBDescFast *fast, int64_t now)
{
    size_t n = TLB_DEFAULT_ENTRIES;
    *desc = CPUTLBDesc{};
    tlb_window_reset(desc, now, 0);
    tlb_set_geometry(desc, fast, n);
    fast->table = g_new(CPUTLBEntry, n);
    desc->fulltlb = g_new(CPUTLBEntryFull, n);
    desc->dirty_indices = g_new(uint32_t, desc->dirty_cap);
    desc->nonglobal_indices = g_new(uint32_t, desc->nonglobal_cap);
    tlb_mark_allocated(desc, n);
    desc->vindex = CPU_VTLB_SIZE;
    tlb_mmu_flush_locked(desc, fast);
}

void tlb_init(CPUState *cpu)
{
    CPUTLB *tlb = cpu_tlb(cpu);
    int64_t now = tlb_clock();
    zuvo_spin_init(&tlb->c.lock);
    tlb->c.dirty = 0;
    for (int i = 0; i < NB_MMU_MODES; i++) {
        tlb_mmu_init(&tlb->d[i], tlb_fast_desc(tlb, i), now);
    }
    zatomic_store_release(&cpu->tlb_initialized, true);
}

void tlb_destroy(CPUState *cpu)
{
    if (!cpu->tlb_initialized) {
        return;
    }
    CPUTLB *tlb = cpu_tlb(cpu);
    zuvo_spin_lock(&tlb->c.lock);
    cpu->tlb_initialized = false;
    zuvo_spin_unlock(&tlb->c.lock);
    for (int i = 0; i < NB_MMU_MODES; i++) {
        tlb_free_tables(&tlb->d[i], tlb_fast_desc(tlb, i));
    }
}

// ---- Bookkeeping of live entries --------------------------------------------------

static void tlb_mark_index_dirty_locked(CPUTLBDesc *desc, size_t index)
{
    if (desc->dirty_count < desc->dirty_cap) {
        desc->dirty_indices[desc->dirty_count++] = uint32_t(index);
    }
}

static void tlb_mark_index_nonglobal_locked(CPUTLBDesc *desc, size_t index)
{
    if (desc->nonglobal_count < desc->nonglobal_cap) {
        desc->nonglobal_indices[desc->nonglobal_count++] = uint32_t(index);
    }
}

// An entry became live at INDEX, global or not.
static void tlb_note_new_entry_locked(CPUTLBDesc *desc, size_t index, bool global)
{
    tlb_mark_index_dirty_locked(desc, index);
    desc->n_used_entries++;
    desc->dirty_chunks |= uint64_t(1) << (index >> desc->dirty_chunk_shift);
    if (global) {
        desc->global_count++;
    } else {
        tlb_mark_index_nonglobal_locked(desc, index);
    }
}

// The live entry at INDEX changed from global OLD_GLOBAL to NEW_GLOBAL.
static void tlb_note_global_change_locked(CPUTLBDesc *desc, size_t index, bool old_global,
                                          bool new_global)
{
    if (old_global == new_global) {
        return;
    }
    if (new_global) {
        desc->global_count++;
        return;
    }
    if (desc->global_count) {
        desc->global_count--;
    }
    tlb_mark_index_nonglobal_locked(desc, index);
}

static void tlb_note_entry_gone_locked(CPUTLBDesc *desc, CPUTLBEntryFull *full)
{
    if (full->global) {
        full->global = false;
        if (desc->global_count) {
            desc->global_count--;
        }
    }
    if (desc->n_used_entries) {
        desc->n_used_entries--;
    }
}

// ---- Installing entries -----------------------------------------------------------

static void tlb_add_large_page(CPUTLBDesc *desc, vaddr addr, uint64_t size)
{
    if ((size == 2 * MiB || size == 4 * MiB) && addr < TLB_LARGE_PAGE_LIMIT) {
        unsigned word = unsigned(addr >> 27);
        unsigned bit = unsigned(addr >> 21) & 63;
        if (size == 4 * MiB) {
            bit &= 62;
            desc->large_page_2m_bitmap[word] |= uint64_t(3) << bit;
        } else {
            desc->large_page_2m_bitmap[word] |= uint64_t(1) << bit;
        }
        desc->large_page_2m_dirty |= uint32_t(1) << word;
        return;
    }
    vaddr lp_mask = ~(size - 1);
    if (desc->large_page_addr == vaddr(-1)) {
        desc->large_page_addr = addr & lp_mask;
        desc->large_page_mask = lp_mask;
        return;
    }
    // Widen the region until it covers both pages.
    lp_mask &= desc->large_page_mask;
    while (((addr ^ desc->large_page_addr) & lp_mask) != 0) {
        lp_mask <<= 1;
    }
    desc->large_page_addr &= lp_mask;
    desc->large_page_mask = lp_mask;
}

static void tlb_set_compare(CPUTLBEntryFull *full, CPUTLBEntry *ent, vaddr address, int flags,
                            int access_type, bool enable)
{
    if (!enable) {
        ent->addr_idx[access_type] = UINT64_MAX;
        full->slow_flags[access_type] = 0;
        return;
    }
    uint64_t comparator = address | (flags & TLBF_COMPARE_MASK);
    if (flags & TLBF_SLOW_MASK) {
        comparator |= TLBF_FORCE_SLOW;
    }
    ent->addr_idx[access_type] = comparator;
    full->slow_flags[access_type] = uint8_t(flags & TLBF_SLOW_MASK);
}

// Clears the victim entries among the first min(vindex, 8) that match
// PAGE under MASK; the victim TLB keeps its count.
static void tlb_flush_vtlb_page_mask_locked(CPUTLBDesc *desc, vaddr page, vaddr mask)
{
    size_t n = MIN(desc->vindex, size_t(CPU_VTLB_SIZE));
    for (size_t k = 0; k < n; k++) {
        if (tlb_hit_page_mask_anyprot(&desc->vtable[k], page, mask)) {
            tlb_entry_clear(&desc->vtable[k]);
        }
    }
}

// Where a new page's entries come from: the section and the flags of the
// three access types.
typedef struct TLBFillSource {
    MemoryRegionSection *section = nullptr;
    uintptr_t host = 0;
    hwaddr iotlb = 0;
    int read_flags = 0;
    int write_flags = 0;
    int prot = 0;
} TLBFillSource;

static TLBFillSource tlb_fill_source(CPUState *cpu, const CPUTLBEntryFull *full, vaddr sz)
{
    TLBFillSource src;
    hwaddr paddr_page = full->phys_addr & tlb_page_mask();
    hwaddr xlat = 0;
    hwaddr len = sz;
    src.prot = full->prot;
    int asidx = cpu_asidx_from_attrs(cpu, full->attrs);
    src.section = address_space_translate_for_iotlb(cpu, asidx, paddr_page, &xlat, &len,
                                                    full->attrs, &src.prot);
    assert(len >= tlb_page_size() && "sz >= (-(int)((int)target_page.mask))");

    src.read_flags = full->tlb_fill_flags;
    if (full->lg_page_size < target_page.bits) {
        // A mapping smaller than a page: every access refills.
        src.read_flags |= TLBF_INVALID;
    }
    MemoryRegion *mr = src.section->mr;
    bool is_romd = mr->rom_device && mr->romd_mode;
    if (mr->ram || is_romd) {
        src.host = reinterpret_cast<uintptr_t>(memory_region_get_ram_ptr(mr)) + xlat;
    }
    if (mr->ram) {
        src.iotlb = memory_region_get_ram_addr(mr) + xlat;
        assert(!(src.iotlb & ~tlb_page_mask()) && "!(iotlb & ~((int)target_page.mask))");
        src.write_flags = src.read_flags;
        if (src.prot & PAGE_WRITE) {
            if (src.section->readonly) {
                src.write_flags |= TLBF_DISCARD_WRITE;
            } else if (physical_memory_is_clean(src.iotlb)) {
                src.write_flags |= TLBF_NOTDIRTY;
            }
        }
    } else {
        src.iotlb = xlat;
        src.write_flags = src.read_flags | TLBF_MMIO;
        if (!is_romd) {
            src.read_flags |= TLBF_MMIO;
        }
    }
    return src;
}

// ---- Growing a table that thrashes --------------------------------------------------
//
// The resize policy acts at flushes, so a guest that flushes nothing for a
// long time keeps the table it had.  Code that runs with paging off, such
// as the kernel's own decompressor (megabytes streamed in and out through
// a few hot pages of state), then thrashes a table much smaller than the
// pages in use: pages whose indices collide evict one another, each time
// through the slow path and the victim TLB.  A table mostly empty thrashes
// the same way when a few hot pages share an index: a shell's loop reads a
// page of its data and one of its heap or stack every pass, swapped through
// the victim TLB several times a pass until the next flush, which a loop
// with no system call may never make.  An index whose
// conflict misses since its last flush (victim hits, and fills that evict
// another page) reach its number of entries asks for a flush of itself,
// which the resize policy there turns into a table of twice the size, and
// so on until the colliding pages' indices differ; the policy shrinks it
// again at a flush once a window has seen little of it in use.  What this
// relies on:
// - A flush is not visible to the guest: entries may go at any time, and
//   the next access fills from the page tables again, as after any flush.
// - The flush is queued as work for the vCPU and runs between blocks like
//   any other: nothing a slow path or helper holds across a fill (an entry
//   or its full entry) is freed under it, and no generated code holds a
//   pointer into the table there (freeing it resets the probe slots).
// - Under instruction counting and record or replay nothing is asked for,
//   so that the vCPU leaves its blocks where it did.
// - One request at a time, and none past TLB_CONFLICT_GROW_LIMIT entries.
constexpr size_t TLB_CONFLICT_GROW_LIMIT = size_t(1) << 14;

[[nodiscard]] static bool tlb_note_conflict_locked(CPUTLBDesc *desc, const CPUTLBDescFast *fast)
{
    size_t n = tlb_n_entries(fast);
    if (++desc->conflict_misses < n || desc->grow_queued || n >= TLB_CONFLICT_GROW_LIMIT ||
        use_icount || replay_mode != REPLAY_MODE_NONE) {
        return false;
    }
    desc->grow_queued = true;
    return true;
}

static void tlb_flush_by_mmuidx_async_work(CPUState *cpu, run_on_cpu_data data);

static void tlb_queue_grow(CPUState *cpu, int mmu_idx)
{
    async_run_on_cpu(cpu, tlb_flush_by_mmuidx_async_work,
                     run_on_cpu_data{.host_ulong = MMUIdxMap(1) << mmu_idx});
}

// Moves the live entry at INDEX (of another page) into the next victim slot.
static void tlb_evict_to_victim_locked(CPUTLBDesc *desc, CPUTLBEntry *te, size_t index)
{
    size_t vidx = desc->vindex & (CPU_VTLB_SIZE - 1);
    desc->vtable[vidx] = *te;
    desc->vfulltlb[vidx] = desc->fulltlb[index];
    // The count stays non-zero: 0 means an empty victim TLB.
    desc->vindex = desc->vindex + 1 ? desc->vindex + 1 : CPU_VTLB_SIZE;
}

void tlb_set_page_full(CPUState *cpu, int mmu_idx, vaddr addr, CPUTLBEntryFull *full)
{
    assert(cpu->tlb_initialized);
    assert(mmu_idx >= 0 && mmu_idx < NB_MMU_MODES);
    CPUTLB *tlb = cpu_tlb(cpu);
    CPUTLBDesc *desc = &tlb->d[mmu_idx];
    CPUTLBDescFast *fast = tlb_fast_desc(tlb, mmu_idx);
    vaddr sz = tlb_page_size();

    // Only this vCPU's thread touches the large-page state.
    if (full->lg_page_size > target_page.bits) {
        sz = vaddr(1) << full->lg_page_size;
        tlb_add_large_page(desc, addr, sz);
    }
    TLBFillSource src = tlb_fill_source(cpu, full, sz);
    vaddr vpage = addr & tlb_page_mask();
    int wp = cpu_watchpoint_address_matches(cpu, vpage, tlb_page_size()) & BP_MEM_ACCESS;
    size_t index = tlb_index_of(fast, vpage);
    CPUTLBEntry *te = &fast->table[index];
    bool new_global = full->global;

    zuvo_spin_lock(&tlb->c.lock);
    tlb->c.dirty |= MMUIdxMap(1) << mmu_idx;
    tlb_flush_vtlb_page_mask_locked(desc, vpage, vaddr(-1));

    bool was_empty = tlb_entry_is_empty(te);
    bool old_global = false;
    bool grow = false;
    if (!was_empty) {
        old_global = desc->fulltlb[index].global;
        if (!tlb_hit_page_anyprot(te, vpage)) {
            tlb_evict_to_victim_locked(desc, te, index);
            grow = tlb_note_conflict_locked(desc, fast);
        }
    }

    CPUTLBEntryFull *fe = &desc->fulltlb[index];
    *fe = *full;
    fe->xlat_offset = src.iotlb - vpage;
    fe->section = src.section;
    fe->phys_addr = full->phys_addr & tlb_page_mask();

    CPUTLBEntry tn;
    tn.addend = src.host - vpage;
    int write_flags = src.write_flags;
    if (src.prot & TLB_PAGE_WRITE_INV) {
        write_flags |= TLBF_INVALID;
    }
    tlb_set_compare(fe, &tn, vpage, src.read_flags, MMU_INST_FETCH, src.prot & PAGE_EXEC);
    tlb_set_compare(fe, &tn, vpage, src.read_flags | ((wp & BP_MEM_READ) ? TLBF_WATCHPOINT : 0),
                    MMU_DATA_LOAD, src.prot & PAGE_READ);
    // The write comparator is also the probe of a read-modify-write's load
    // (MO_RMW): a read watchpoint sends it to the slow path too, whose read
    // checks it.  A store's check there finds no write watchpoint.
    tlb_set_compare(fe, &tn, vpage, write_flags | (wp ? TLBF_WATCHPOINT : 0), MMU_DATA_STORE,
                    src.prot & PAGE_WRITE);
    *te = tn;

    if (tlb_entry_is_empty(te)) {
        // Nothing is permitted: the slot is as empty as a flushed one.
        fe->global = false;
        if (!was_empty) {
            if (desc->n_used_entries) {
                desc->n_used_entries--;
            }
            if (old_global && desc->global_count) {
                desc->global_count--;
            }
        }
    } else if (was_empty) {
        tlb_note_new_entry_locked(desc, index, new_global);
    } else {
        tlb_note_global_change_locked(desc, index, old_global, new_global);
    }
    zuvo_spin_unlock(&tlb->c.lock);
    if (grow) {
        tlb_queue_grow(cpu, mmu_idx);
    }
}

void tlb_set_page_with_attrs(CPUState *cpu, vaddr addr, hwaddr paddr, MemTxAttrs attrs, int prot,
                             int mmu_idx, vaddr size)
{
    assert(is_power_of_2(size) && "is_power_of_2(size)");
    CPUTLBEntryFull full = {
        .phys_addr = paddr,
        .attrs = attrs,
        .prot = uint8_t(prot),
        .lg_page_size = uint8_t(ctz64(size)),
    };
    tlb_set_page_full(cpu, mmu_idx, addr, &full);
}

void tlb_set_page(CPUState *cpu, vaddr addr, hwaddr paddr, int prot, int mmu_idx, vaddr size)
{
    tlb_set_page_with_attrs(cpu, addr, paddr, MEMTXATTRS_UNSPECIFIED, prot, mmu_idx, size);
}

bool victim_tlb_hit(CPUState *cpu, size_t mmu_idx, size_t index, int access_type, vaddr page)
{
    assert(cpu->tlb_initialized);
    CPUTLB *tlb = cpu_tlb(cpu);
    CPUTLBDesc *desc = &tlb->d[mmu_idx];
    CPUTLBDescFast *fast = tlb_fast_desc(tlb, int(mmu_idx));
    size_t n = MIN(desc->vindex, size_t(CPU_VTLB_SIZE));

    for (size_t k = 0; k < n; k++) {
        CPUTLBEntry *vtlb = &desc->vtable[k];
        // Exact equality: entries with comparator flags are refilled.
        if (vtlb->addr_idx[access_type] != page) {
            continue;
        }
        CPUTLBEntry *te = &fast->table[index];
        CPUTLBEntryFull *fe = &desc->fulltlb[index];
        zuvo_spin_lock(&tlb->c.lock);
        bool was_empty = tlb_entry_is_empty(te);
        bool old_global = fe->global;
        bool victim_global = desc->vfulltlb[k].global;
        std::swap(*te, *vtlb);
        std::swap(*fe, desc->vfulltlb[k]);
        if (was_empty) {
            tlb_note_new_entry_locked(desc, index, victim_global);
        } else {
            tlb_note_global_change_locked(desc, index, old_global, victim_global);
        }
        bool grow = tlb_note_conflict_locked(desc, fast);
        zuvo_spin_unlock(&tlb->c.lock);
        if (grow) {
            tlb_queue_grow(cpu, int(mmu_idx));
        }
        return true;
    }
    return false;
}

// ---- Dirty-memory tracking --------------------------------------------------------

// The dirty bitmaps of guest RAM count pages of the fixed target size.
void tlb_protect_code(ram_addr_t ram_addr)
{
    physical_memory_test_and_clear_dirty(ram_addr & TARGET_PAGE_MASK, TARGET_PAGE_SIZE,
                                         DIRTY_MEMORY_CODE, nullptr);
}

void tlb_unprotect_code(ram_addr_t ram_addr)
{
    physical_memory_set_dirty_flag(ram_addr, DIRTY_MEMORY_CODE);
}

static void tlb_reset_dirty_range_locked(CPUTLBEntry *te, const CPUTLBEntryFull *fe,
                                         uintptr_t start, uintptr_t length)
{
    // Empty, refilled on every write or already clean; the full entry is
    // only read when the comparator says it holds slow flags.
    uint64_t addr = te->addr_write;
    if (addr & (TLBF_INVALID | TLBF_NOTDIRTY)) {
        return;
    }
    if ((addr & TLBF_FORCE_SLOW) &&
        (fe->slow_flags[MMU_DATA_STORE] & (TLBF_DISCARD_WRITE | TLBF_MMIO))) {
        return;
    }
    uintptr_t host = uintptr_t(addr & tlb_page_mask()) + te->addend;
    if (host - start < length) {
        zatomic_set(&te->addr_write, te->addr_write | TLBF_NOTDIRTY);
    }
}

void tlb_reset_dirty(CPUState *cpu, uintptr_t start, uintptr_t length)
{
    if (!zatomic_load_acquire(&cpu->tlb_initialized)) {
        return;
    }
    uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_TLB_RESET_DIRTY);
    CPUTLB *tlb = cpu_tlb(cpu);
    zuvo_spin_lock(&tlb->c.lock);
    // An index not filled since its last full flush holds no entry at all.
    for (MMUIdxMap work = tlb->c.dirty; work; work &= work - 1) {
        int mmu_idx = ctz32(work);
        CPUTLBDesc *desc = &tlb->d[mmu_idx];
        CPUTLBDescFast *fast = tlb_fast_desc(tlb, mmu_idx);
        size_t n = tlb_n_entries(fast);
        for (size_t i = 0; i < n; i++) {
            tlb_reset_dirty_range_locked(&fast->table[i], &desc->fulltlb[i], start, length);
        }
        for (size_t k = 0; k < CPU_VTLB_SIZE; k++) {
            tlb_reset_dirty_range_locked(&desc->vtable[k], &desc->vfulltlb[k], start, length);
        }
    }
    zuvo_spin_unlock(&tlb->c.lock);
    zuvo_perf_stats_end(ZUVO_PERF_TLB_RESET_DIRTY, t0);
}

static inline void tlb_set_dirty1_locked(CPUTLBEntry *te, vaddr vpage)
{
    if (te->addr_write == (vpage | TLBF_NOTDIRTY)) {
        te->addr_write = vpage;
    }
}

// Under the lock, for a write that marked RAM dirty: a dirty-log pass
// clears the page's bits before it takes the lock to set not-dirty again,
// so it either ran before and the page is seen clean here (the entries
// stay on the not-dirty path), or it runs after and sets the flag again.
// A check before the lock would leave a window in which the pass's reset
// is undone and every later write to the page goes unlogged.
static void tlb_set_dirty_locked(CPUState *cpu, vaddr addr, const ram_addr_t *ram)
{
    if (!cpu->tlb_initialized) {
        return;
    }
    CPUTLB *tlb = cpu_tlb(cpu);
    vaddr vpage = addr & tlb_page_mask();
    zuvo_spin_lock(&tlb->c.lock);
    if (!ram || !physical_memory_is_clean(*ram)) {
        for (int mmu_idx = 0; mmu_idx < NB_MMU_MODES; mmu_idx++) {
            CPUTLBDescFast *fast = tlb_fast_desc(tlb, mmu_idx);
            tlb_set_dirty1_locked(&fast->table[tlb_index_of(fast, vpage)], vpage);
            for (size_t k = 0; k < CPU_VTLB_SIZE; k++) {
                tlb_set_dirty1_locked(&tlb->d[mmu_idx].vtable[k], vpage);
            }
        }
    }
    zuvo_spin_unlock(&tlb->c.lock);
}

void tlb_set_dirty(CPUState *cpu, vaddr addr)
{
    tlb_set_dirty_locked(cpu, addr, nullptr);
}

void tlb_set_dirty_unless_clean(CPUState *cpu, vaddr addr, ram_addr_t ram)
{
    tlb_set_dirty_locked(cpu, addr, &ram);
}

// ---- Flushes on the calling vCPU --------------------------------------------------

// Counts a flush of IDXMAP of which TO_CLEAN was not already clean.
static void tlb_count_flush(CPUTLB *tlb, MMUIdxMap idxmap, MMUIdxMap to_clean)
{
    if (to_clean == ALL_MMUIDX_BITS) {
        zatomic_set(&tlb->c.full_flush_count, tlb->c.full_flush_count + 1);
        return;
    }
    zatomic_set(&tlb->c.part_flush_count, tlb->c.part_flush_count + ctpop32(to_clean));
    if (to_clean != idxmap) {
        zatomic_set(&tlb->c.elide_flush_count,
                    tlb->c.elide_flush_count + ctpop32(idxmap & ~to_clean));
    }
}

void tlb_flush_by_mmuidx(CPUState *cpu, MMUIdxMap idxmap)
{
    if (!cpu->tlb_initialized) {
        return;
    }
    CPUTLB *tlb = cpu_tlb(cpu);
    int64_t now = tlb_clock();

    zuvo_spin_lock(&tlb->c.lock);
    MMUIdxMap to_clean = idxmap & tlb->c.dirty;
    tlb->c.dirty &= ~idxmap;
    for (MMUIdxMap work = to_clean; work; work &= work - 1) {
        tlb_flush_one_mmuidx_locked(tlb, ctz32(work), now);
    }
    zuvo_spin_unlock(&tlb->c.lock);

    tcg_flush_jmp_cache(cpu);
    tlb_count_flush(tlb, idxmap, to_clean);
}

void tlb_flush(CPUState *cpu)
{
    tlb_flush_by_mmuidx(cpu, ALL_MMUIDX_BITS);
}

// Whether the resize policy would act at the next full flush of the index;
// the window's maximum is brought up to date.
static bool tlb_resize_due_locked(CPUTLBDesc *desc, CPUTLBDescFast *fast, int64_t now)
{
    bool window_reset;
    return tlb_resize_target(desc, fast, now, &window_reset) != 0;
}

// Clears the listed non-global entries of one index; global entries, the
// dirty list, the chunks and the large-page state stay.
static void tlb_flush_nonglobal_entries_locked(CPUTLBDesc *desc, CPUTLBDescFast *fast, int64_t now)
{
    for (uint32_t i = 0; i < desc->nonglobal_count; i++) {
        uint32_t index = desc->nonglobal_indices[i];
        CPUTLBEntry *te = &fast->table[index];
        if (tlb_entry_is_empty(te) || desc->fulltlb[index].global) {
            continue;
        }
        tlb_entry_clear(te);
        if (desc->n_used_entries) {
            desc->n_used_entries--;
        }
    }
    desc->nonglobal_count = 0;
    desc->conflict_misses = 0;
    tlb_vtlb_clear_all(desc);
    if (now > desc->window_begin_ns + TLB_WINDOW_NS) {
        tlb_window_reset(desc, now, desc->n_used_entries);
    }
}

// Returns true when the jump cache must be flushed whole.
static bool tlb_flush_one_mmuidx_nonglobal_locked(CPUTLB *tlb, int mmu_idx, int64_t now)
{
    CPUTLBDesc *desc = &tlb->d[mmu_idx];
    CPUTLBDescFast *fast = tlb_fast_desc(tlb, mmu_idx);
    bool full_jc;

    if (desc->global_count == 0) {
        full_jc = desc->large_page_addr != vaddr(-1);
    } else if (desc->nonglobal_count >= desc->nonglobal_cap ||
               tlb_resize_due_locked(desc, fast, now)) {
        full_jc = true;
    } else {
        tlb_flush_nonglobal_entries_locked(desc, fast, now);
        return false;
    }
    tlb_flush_one_mmuidx_locked(tlb, mmu_idx, now);
    tlb->c.dirty &= ~(MMUIdxMap(1) << mmu_idx);
    return full_jc;
}

void tlb_flush_by_mmuidx_nonglobal(CPUState *cpu, MMUIdxMap idxmap)
{
    if (!cpu->tlb_initialized) {
        return;
    }
    CPUTLB *tlb = cpu_tlb(cpu);
    int64_t now = tlb_clock();
    bool full_jc = false;

    zuvo_spin_lock(&tlb->c.lock);
    MMUIdxMap to_clean = idxmap & tlb->c.dirty;
    for (MMUIdxMap work = to_clean; work; work &= work - 1) {
        full_jc |= tlb_flush_one_mmuidx_nonglobal_locked(tlb, ctz32(work), now);
    }
    zuvo_spin_unlock(&tlb->c.lock);

    if (full_jc) {
        tcg_flush_jmp_cache(cpu);
    } else {
        tcg_flush_jmp_cache_nonglobal(cpu);
    }
    tlb_count_flush(tlb, idxmap, to_clean);
}

static bool tlb_has_large_page_at_locked(const CPUTLBDesc *desc, vaddr page)
{
    if (page >= TLB_LARGE_PAGE_LIMIT) {
        return false;
    }
    unsigned word = unsigned(page >> 27);
    return (desc->large_page_2m_dirty & (uint32_t(1) << word)) &&
           (desc->large_page_2m_bitmap[word] & (uint64_t(1) << ((page >> 21) & 63)));
}

// Clears the main entry of PAGE in one index when it matches.
static void tlb_flush_page_locked(CPUTLBDesc *desc, CPUTLBDescFast *fast, vaddr page)
{
    size_t index = tlb_index_of(fast, page);
    CPUTLBEntry *te = &fast->table[index];
    if (tlb_hit_page_anyprot(te, page)) {
        tlb_entry_clear(te);
        tlb_note_entry_gone_locked(desc, &desc->fulltlb[index]);
    }
    tlb_flush_vtlb_page_mask_locked(desc, page, vaddr(-1));
}

// ---- The jump cache ----------------------------------------------------------------

static CPUJumpCache *cpu_jmp_cache(CPUState *cpu)
{
    return cpu->tb_jmp_cache;
}

void tb_jmp_cache_clear_page(CPUJumpCache *jc, vaddr page)
{
    if (!jc) {
        return;
    }
    vaddr page_mask = tlb_page_mask();
    int shift = target_page.bits - 7;
    page &= page_mask;
    // The page below page 0 is the top page of the 32-bit space too.
    vaddr alias = page == page_mask ? (page & 0xffffffffu) : page;
    uint32_t h = uint32_t((page ^ (page >> shift)) >> shift) & 0x3f80;
    for (uint32_t i = 0; i < 128; i++) {
        CPUJumpCacheSet *set = &jc->sets[h + i];
        for (int w = 0; w < TB_JMP_CACHE_WAYS; w++) {
            CPUJumpCacheEntry *e = &set->way[w];
            if (!e->tc_ptr) {
                continue;
            }
            vaddr pc_page = e->pc & page_mask;
            if (pc_page == page || pc_page == alias) {
                zatomic_set(&e->tc_ptr, uintptr_t(0));
            }
        }
    }
}

// Clears the jump-cache entries of NPAGES pages from FIRST: blocks may
// span two pages, so callers start one page early.
static void tlb_jmp_cache_clear_pages(CPUState *cpu, vaddr first, vaddr npages)
{
    tcg_host_frames_drop(cpu);
    for (vaddr i = 0; i < npages; i++) {
        tb_jmp_cache_clear_page(cpu_jmp_cache(cpu), first + i * tlb_page_size());
    }
}

static void tlb_flush_page_by_mmuidx_async_0(CPUState *cpu, vaddr page, MMUIdxMap idxmap)
{
    if (!cpu->tlb_initialized) {
        return;
    }
    CPUTLB *tlb = cpu_tlb(cpu);
    int64_t now = tlb_clock();
    bool full_flushed = false;

    zuvo_spin_lock(&tlb->c.lock);
    idxmap &= tlb->c.dirty;
    for (MMUIdxMap work = idxmap; work; work &= work - 1) {
        int mmu_idx = ctz32(work);
        CPUTLBDesc *desc = &tlb->d[mmu_idx];
        if ((page & desc->large_page_mask) == desc->large_page_addr ||
            tlb_has_large_page_at_locked(desc, page)) {
            // A page inside a large mapping: its entries are at other indexes.
            tlb_flush_one_mmuidx_locked(tlb, mmu_idx, now);
            tlb->c.dirty &= ~(MMUIdxMap(1) << mmu_idx);
            full_flushed = true;
        } else {
            tlb_flush_page_locked(desc, tlb_fast_desc(tlb, mmu_idx), page);
        }
    }
    zuvo_spin_unlock(&tlb->c.lock);

    if (full_flushed) {
        tcg_flush_jmp_cache(cpu);
    } else {
        tlb_jmp_cache_clear_pages(cpu, page - tlb_page_size(), 2);
    }
}

void tlb_flush_page_by_mmuidx(CPUState *cpu, vaddr addr, MMUIdxMap idxmap)
{
    tlb_flush_page_by_mmuidx_async_0(cpu, addr & tlb_page_mask(), idxmap);
}

void tlb_flush_page(CPUState *cpu, vaddr addr)
{
    tlb_flush_page_by_mmuidx(cpu, addr, ALL_MMUIDX_BITS);
}

typedef struct TLBFlushRangeData {
    vaddr addr = 0;
    vaddr len = 0;
    MMUIdxMap idxmap = 0;
    uint32_t bits = 0;
} TLBFlushRangeData;

// Any 2 or 4 MiB page between the 2 MiB regions of ADDR and LAST (below
// 4 GiB) in the bitmap.
static bool tlb_has_large_page_in_range_locked(const CPUTLBDesc *desc, vaddr addr, vaddr last)
{
    if (addr >= TLB_LARGE_PAGE_LIMIT) {
        return false;
    }
    uint64_t first = addr >> 21;
    uint64_t end = MIN(last, TLB_LARGE_PAGE_LIMIT - 1) >> 21;
    for (uint64_t r = first; r <= end; r++) {
        unsigned word = unsigned(r >> 6);
        if (!(desc->large_page_2m_dirty & (uint32_t(1) << word))) {
            r |= 63; // the next word
            continue;
        }
        if (desc->large_page_2m_bitmap[word] & (uint64_t(1) << (r & 63))) {
            return true;
        }
    }
    return false;
}

// Whether a range flush of one index must flush it whole.
static bool tlb_range_needs_full_flush(const CPUTLBDesc *desc, const CPUTLBDescFast *fast,
                                       const TLBFlushRangeData *d, vaddr addr_mask)
{
    // The virtual span the table covers: a range beyond it, or fewer
    // significant bits than the index uses, reaches every entry.
    vaddr full_mask =
        vaddr(fast->mask >> CPU_TLB_ENTRY_BITS) << target_page.bits | (tlb_page_size() - 1);
    if (addr_mask < full_mask || full_mask < d->len) {
        return true;
    }
    if (d->len == 0) {
        return false;
    }
    vaddr last = d->addr + d->len - 1;
    if ((last & desc->large_page_mask) == desc->large_page_addr) {
        return true;
    }
    return desc->large_page_2m_dirty && (d->bits <= 63 || last < d->addr ||
                                         tlb_has_large_page_in_range_locked(desc, d->addr, last));
}

static void tlb_flush_range_locked(CPUTLB *tlb, int mmu_idx, const TLBFlushRangeData *d,
                                   int64_t now)
{
    CPUTLBDesc *desc = &tlb->d[mmu_idx];
    CPUTLBDescFast *fast = tlb_fast_desc(tlb, mmu_idx);
    vaddr addr_mask = d->bits >= 64 ? vaddr(-1) : MAKE_64BIT_MASK(0, d->bits);

    if (tlb_range_needs_full_flush(desc, fast, d, addr_mask)) {
        tlb_flush_one_mmuidx_locked(tlb, mmu_idx, now);
        tlb->c.dirty &= ~(MMUIdxMap(1) << mmu_idx);
        return;
    }
    for (vaddr off = 0; off < d->len; off += tlb_page_size()) {
        vaddr page = d->addr + off;
        vaddr page_masked = page & addr_mask;
        size_t index = tlb_index_of(fast, page);
        CPUTLBEntry *te = &fast->table[index];
        if (tlb_hit_page_mask_anyprot(te, page_masked, addr_mask)) {
            tlb_entry_clear(te);
            tlb_note_entry_gone_locked(desc, &desc->fulltlb[index]);
        }
        tlb_flush_vtlb_page_mask_locked(desc, page_masked, addr_mask);
    }
}

static void tlb_flush_range_by_mmuidx_async_0(CPUState *cpu, TLBFlushRangeData d)
{
    if (!cpu->tlb_initialized) {
        return;
    }
    CPUTLB *tlb = cpu_tlb(cpu);
    int64_t now = tlb_clock();

    zuvo_spin_lock(&tlb->c.lock);
    MMUIdxMap idxmap = d.idxmap & tlb->c.dirty;
    for (MMUIdxMap work = idxmap; work; work &= work - 1) {
        tlb_flush_range_locked(tlb, ctz32(work), &d, now);
    }
    zuvo_spin_unlock(&tlb->c.lock);

    vaddr npages = d.len >> target_page.bits;
    if (npages >= 128) {
        tcg_flush_jmp_cache(cpu);
        return;
    }
    tlb_jmp_cache_clear_pages(cpu, d.addr - tlb_page_size(), npages + 1);
}

void tlb_flush_range_by_mmuidx(CPUState *cpu, vaddr addr, vaddr len, MMUIdxMap idxmap,
                               unsigned bits)
{
    if (int(bits) < target_page.bits) {
        tlb_flush_by_mmuidx(cpu, idxmap);
        return;
    }
    if (len <= tlb_page_size() && bits >= target_long_bits()) {
        tlb_flush_page_by_mmuidx(cpu, addr, idxmap);
        return;
    }
    tlb_flush_range_by_mmuidx_async_0(
        cpu, TLBFlushRangeData{
                 .addr = addr & tlb_page_mask(), .len = len, .idxmap = idxmap, .bits = bits});
}

void tlb_flush_page_bits_by_mmuidx(CPUState *cpu, vaddr addr, MMUIdxMap idxmap, unsigned bits)
{
    tlb_flush_range_by_mmuidx(cpu, addr, tlb_page_size(), idxmap, bits);
}

// ---- Flushes on every vCPU --------------------------------------------------------

static void tlb_flush_by_mmuidx_async_work(CPUState *cpu, run_on_cpu_data data)
{
    tlb_flush_by_mmuidx(cpu, MMUIdxMap(data.host_ulong));
}

// The page and the index map in one word (an index map below the page size).
static void tlb_flush_page_by_mmuidx_async_1(CPUState *cpu, run_on_cpu_data data)
{
    vaddr addr_and_idxmap = data.host_ulong;
    tlb_flush_page_by_mmuidx_async_0(cpu, addr_and_idxmap & tlb_page_mask(),
                                     MMUIdxMap(addr_and_idxmap & ~tlb_page_mask()));
}

typedef struct TLBFlushPageByMMUIdxData {
    vaddr addr = 0;
    MMUIdxMap idxmap = 0;
} TLBFlushPageByMMUIdxData;

static void tlb_flush_page_by_mmuidx_async_2(CPUState *cpu, run_on_cpu_data data)
{
    auto *d = static_cast<TLBFlushPageByMMUIdxData *>(data.host_ptr);
    tlb_flush_page_by_mmuidx_async_0(cpu, d->addr, d->idxmap);
    g_free(d);
}

static void tlb_flush_range_by_mmuidx_async_1(CPUState *cpu, run_on_cpu_data data)
{
    auto *d = static_cast<TLBFlushRangeData *>(data.host_ptr);
    TLBFlushRangeData copy = *d;
    g_free(d);
    tlb_flush_range_by_mmuidx_async_0(cpu, copy);
}

// Queues FN on every vCPU with the data MAKE_DATA gives it: on the others
// to run when they next look at their work, on SRC in an exclusive section.
template <typename MakeData>
static void tlb_flush_all_cpus_queue(CPUState *src, run_on_cpu_func fn, MakeData make_data)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        if (cpu != src) {
            async_run_on_cpu(cpu, fn, make_data());
        }
    }
    async_safe_run_on_cpu(src, fn, make_data());
}

void tlb_flush_by_mmuidx_all_cpus_synced(CPUState *src, MMUIdxMap idxmap)
{
    tlb_flush_all_cpus_queue(src, tlb_flush_by_mmuidx_async_work,
                             [idxmap] { return run_on_cpu_data{.host_ulong = idxmap}; });
}

void tlb_flush_all_cpus_synced(CPUState *src)
{
    tlb_flush_by_mmuidx_all_cpus_synced(src, ALL_MMUIDX_BITS);
}

void tlb_flush_page_by_mmuidx_all_cpus_synced(CPUState *src, vaddr addr, MMUIdxMap idxmap)
{
    addr &= tlb_page_mask();
    if (idxmap < tlb_page_size()) {
        tlb_flush_all_cpus_queue(src, tlb_flush_page_by_mmuidx_async_1, [addr, idxmap] {
            return run_on_cpu_data{.host_ulong = addr | idxmap};
        });
        return;
    }
    tlb_flush_all_cpus_queue(src, tlb_flush_page_by_mmuidx_async_2, [addr, idxmap] {
        auto *d = g_new0(TLBFlushPageByMMUIdxData, 1);
        d->addr = addr;
        d->idxmap = idxmap;
        return RUN_ON_CPU_HOST_PTR(d);
    });
}

void tlb_flush_page_all_cpus_synced(CPUState *src, vaddr addr)
{
    tlb_flush_page_by_mmuidx_all_cpus_synced(src, addr, ALL_MMUIDX_BITS);
}

void tlb_flush_range_by_mmuidx_all_cpus_synced(CPUState *src, vaddr addr, vaddr len,
                                               MMUIdxMap idxmap, unsigned bits)
{
    if (int(bits) < target_page.bits) {
        tlb_flush_by_mmuidx_all_cpus_synced(src, idxmap);
        return;
    }
    if (len <= tlb_page_size() && bits >= target_long_bits()) {
        tlb_flush_page_by_mmuidx_all_cpus_synced(src, addr, idxmap);
        return;
    }
    TLBFlushRangeData d = {
        .addr = addr & tlb_page_mask(), .len = len, .idxmap = idxmap, .bits = bits};
    tlb_flush_all_cpus_queue(src, tlb_flush_range_by_mmuidx_async_1,
                             [d] { return RUN_ON_CPU_HOST_PTR(g_memdup2(&d, sizeof(d))); });
}

void tlb_flush_page_bits_by_mmuidx_all_cpus_synced(CPUState *src, vaddr addr, MMUIdxMap idxmap,
                                                   unsigned bits)
{
    tlb_flush_range_by_mmuidx_all_cpus_synced(src, addr, tlb_page_size(), idxmap, bits);
}
