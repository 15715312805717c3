// The soft MMU's slow path: filling and looking up the pages of an access
// (victim entries, alignment, page crossing), watchpoints and writes to
// clean RAM pages, device accesses under the BZL, probes, the translation
// of instruction fetches, the atomic lookup and the plug-in lookup.
//
// Deliberate behaviours: a freshly filled entry serves the access that
// filled it even when it carries TLBF_INVALID (a mapping smaller than a
// page is refilled on every access and never holds translated code); the
// second page of a crossing access is looked up without an alignment demand
// of its own; TLBF_BSWAP is not applied to crossing accesses.
#include "accel/tcg/ldst-slow.h"

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/internal.h"
#include "accel/tcg/ldst-atomicity.h"
#include "exec/cputlb.h"
#include "exec/mmu-helpers.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "system/memory-access.h"
#include "system/memory.h"
#include "system/ram_addr.h"
#include "system/ramblock.h"
#include "trace/trace-accel_tcg.h"
#include "util/perf-stat.h"

// ---- The TLB as the slow path reads it -------------------------------------------------

static inline CPUTLBDescFast *mmu_fast(CPUState *cpu, int mmu_idx)
{
    return tlb_fast_desc(cpu_tlb(cpu), mmu_idx);
}

static inline uintptr_t mmu_tlb_index(CPUState *cpu, int mmu_idx, vaddr addr)
{
    return (addr >> TARGET_PAGE_BITS) & (mmu_fast(cpu, mmu_idx)->mask >> CPU_TLB_ENTRY_BITS);
}

static inline CPUTLBEntry *mmu_tlb_entry(CPUState *cpu, int mmu_idx, vaddr addr)
{
    return &mmu_fast(cpu, mmu_idx)->table[mmu_tlb_index(cpu, mmu_idx, addr)];
}

static inline CPUTLBEntryFull *mmu_tlb_full(CPUState *cpu, int mmu_idx, vaddr addr)
{
    return &cpu_tlb(cpu)->d[mmu_idx].fulltlb[mmu_tlb_index(cpu, mmu_idx, addr)];
}

static inline uint64_t tlb_read_idx(const CPUTLBEntry *e, MMUAccessType type)
{
    return __atomic_load_n(&e->addr_idx[type], __ATOMIC_RELAXED);
}

static inline bool tlb_hit(uint64_t cmp, vaddr addr)
{
    return (cmp & ((uint64_t)TARGET_PAGE_MASK | TLBF_INVALID)) == (addr & TARGET_PAGE_MASK);
}

static inline const TCGCPUOps *mmu_ops(CPUState *cpu)
{
    return cpu->cc->tcg_ops;
}

static inline bool misaligned(vaddr addr, MemOp memop)
{
    return addr & ((1u << memop_alignment_bits(memop)) - 1);
}

[[noreturn]] static void unaligned_access(CPUState *cpu, vaddr addr, MMUAccessType type,
                                          int mmu_idx, uintptr_t ra)
{
    mmu_ops(cpu)->do_unaligned_access(cpu, addr, type, mmu_idx, ra);
    __builtin_unreachable();
}

// ---- Fill ------------------------------------------------------------------------------

bool tlb_fill_align(CPUState *cpu, vaddr addr, MMUAccessType type, int mmu_idx, MemOp memop,
                    int size, bool probe, uintptr_t ra)
{
    const TCGCPUOps *ops = mmu_ops(cpu);
    CPUTLBEntryFull full = {};
    uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_TCG_TLB_FILL);

    if (ops->tlb_fill_align) {
        if (ops->tlb_fill_align(cpu, &full, addr, type, mmu_idx, memop, size, probe, ra)) {
            tlb_set_page_full(cpu, mmu_idx, addr, &full);
            zuvo_perf_stats_end(ZUVO_PERF_TCG_TLB_FILL, t0);
            return true;
        }
    } else {
        if ((memop & MO_AMASK) && !(memop & MO_ALIGN_TLB_ONLY) && misaligned(addr, memop)) {
            unaligned_access(cpu, addr, type, mmu_idx, ra);
        }
        if (ops->tlb_fill(cpu, addr, size, type, mmu_idx, probe, ra)) {
            zuvo_perf_stats_end(ZUVO_PERF_TCG_TLB_FILL, t0);
            return true;
        }
    }
    zuvo_perf_stats_end(ZUVO_PERF_TCG_TLB_FILL, t0);
    assert(probe && "tlb_fill_align: a failed fill that is not a probe returned");
    return false;
}

// ---- Lookup ----------------------------------------------------------------------------

// True when the fill may have resized the table.
static bool mmu_lookup1(CPUState *cpu, MMULookupPageData *data, MemOp memop, int mmu_idx,
                        MMUAccessType access_type, uintptr_t ra)
{
    vaddr addr = data->addr;
    uintptr_t index = mmu_tlb_index(cpu, mmu_idx, addr);
    CPUTLBEntry *entry = mmu_tlb_entry(cpu, mmu_idx, addr);
    uint64_t cmp = tlb_read_idx(entry, access_type);
    bool resized = false;
    int flags;

    if (tlb_hit(cmp, addr)) {
        flags = (int)(cmp & (TLBF_INVALID | TLBF_NOTDIRTY));
    } else if (victim_tlb_hit(cpu, mmu_idx, index, access_type, addr & TARGET_PAGE_MASK)) {
        flags = (int)(tlb_read_idx(entry, access_type) & TLBF_NOTDIRTY);
    } else {
        tlb_fill_align(cpu, addr, access_type, mmu_idx, memop, data->size, false, ra);
        index = mmu_tlb_index(cpu, mmu_idx, addr);
        entry = mmu_tlb_entry(cpu, mmu_idx, addr);
        // The new entry serves this access even when it is invalid.
        flags = (int)(tlb_read_idx(entry, access_type) & TLBF_NOTDIRTY);
        resized = true;
    }
    CPUTLBEntryFull *full = &cpu_tlb(cpu)->d[mmu_idx].fulltlb[index];
    flags |= full->slow_flags[access_type];

    if (!resized && (memop & MO_AMASK) &&
        ((flags & TLBF_CHECK_ALIGNED) || !(memop & MO_ALIGN_TLB_ONLY)) && misaligned(addr, memop)) {
        unaligned_access(cpu, addr, access_type, mmu_idx, ra);
    }

    data->full = full;
    data->flags = flags;
    data->haddr = (void *)((uintptr_t)addr + entry->addend);
    return resized;
}

static void mmu_watch_or_dirty(CPUState *cpu, MMULookupPageData *data, MMUAccessType access_type,
                               uintptr_t ra)
{
    int flags = data->flags;
    if (flags & TLBF_WATCHPOINT) {
        cpu_check_watchpoint(cpu, data->addr, data->size, data->full->attrs,
                             access_type == MMU_DATA_STORE ? 0x02 : 0x01, ra);
        flags &= ~TLBF_WATCHPOINT;
    }
    if (flags & TLBF_NOTDIRTY) {
        notdirty_write(cpu, data->addr, data->size, data->full, ra);
        flags &= ~TLBF_NOTDIRTY;
    }
    data->flags = flags;
}

// PAGE's entry permits a store, filled for one if not (which faults when
// the page is not writable at this privilege, as the write).
static void mmu_check_write1(CPUState *cpu, vaddr page, MemOp memop, int size, int mmu_idx,
                             uintptr_t ra)
{
    uintptr_t index = mmu_tlb_index(cpu, mmu_idx, page);
    if (tlb_hit(tlb_read_idx(mmu_tlb_entry(cpu, mmu_idx, page), MMU_DATA_STORE), page) ||
        victim_tlb_hit(cpu, mmu_idx, index, MMU_DATA_STORE, page & TARGET_PAGE_MASK)) {
        return;
    }
    tlb_fill_align(cpu, page, MMU_DATA_STORE, mmu_idx, memop, size, false, ra);
}

// A read-modify-write's load (MO_RMW) is checked for writing before it
// reads, each page in the order its store checks them, so that a page the
// store could not write faults as the write before a byte is read or
// written.  The check only fills (setting the accessed and dirty bits a
// write sets): watchpoints, dirty tracking and devices stay with the read
// that follows and the store after it, each once as without the check.
static void mmu_check_write(CPUState *cpu, vaddr addr, MemOp memop, int mmu_idx, uintptr_t ra)
{
    int size = (int)memop_size(memop);
    vaddr page2 = (addr + size - 1) & TARGET_PAGE_MASK;
    if (!((addr ^ page2) & TARGET_PAGE_MASK)) {
        mmu_check_write1(cpu, addr, memop, size, mmu_idx, ra);
        return;
    }
    mmu_check_write1(cpu, addr, memop, (int)(page2 - addr), mmu_idx, ra);
    mmu_check_write1(cpu, mmu_ops(cpu)->pointer_wrap(cpu, mmu_idx, page2, addr), MO_8,
                     size - (int)(page2 - addr), mmu_idx, ra);
}

bool mmu_lookup(CPUState *cpu, vaddr addr, MemOpIdx oi, uintptr_t ra, MMUAccessType type,
                MMULookupLocals *l)
{
    l->page[1].addr = 0;
    l->page[1].size = 0;
    l->page[0].addr = addr;
    l->memop = get_memop(oi);
    l->mmu_idx = get_mmuidx(oi);
    int size = (int)memop_size(l->memop);
    l->page[0].size = size;
    if (type == MMU_DATA_LOAD && (l->memop & MO_RMW)) {
        mmu_check_write(cpu, addr, l->memop, l->mmu_idx, ra);
    }
    mmu_lookup1(cpu, &l->page[0], l->memop, l->mmu_idx, type, ra);

    bool crosspage = ((addr ^ (addr + size - 1)) & TARGET_PAGE_MASK) != 0;
    if (!crosspage) {
        int flags = l->page[0].flags;
        if (flags & (TLBF_WATCHPOINT | TLBF_NOTDIRTY)) {
            mmu_watch_or_dirty(cpu, &l->page[0], type, ra);
        }
        if (flags & TLBF_BSWAP) {
            l->memop = (MemOp)(l->memop ^ MO_BSWAP);
        }
        return false;
    }

    vaddr page2 = (addr + size - 1) & TARGET_PAGE_MASK;
    l->page[0].size = (int)(page2 - addr);
    l->page[1].size = size - l->page[0].size;
    l->page[1].addr = mmu_ops(cpu)->pointer_wrap(cpu, l->mmu_idx, page2, addr);
    if (mmu_lookup1(cpu, &l->page[1], MO_8, l->mmu_idx, type, ra)) {
        // The fill may have moved the first page's full entry.
        l->page[0].full = mmu_tlb_full(cpu, l->mmu_idx, addr);
    }
    if ((l->page[0].flags | l->page[1].flags) & (TLBF_WATCHPOINT | TLBF_NOTDIRTY)) {
        mmu_watch_or_dirty(cpu, &l->page[0], type, ra);
        mmu_watch_or_dirty(cpu, &l->page[1], type, ra);
    }
    return true;
}

// ---- Writes to clean RAM pages -----------------------------------------------------------

void notdirty_write(CPUState *cpu, vaddr mem_vaddr, unsigned size, CPUTLBEntryFull *full,
                    uintptr_t retaddr)
{
    ram_addr_t ram = mem_vaddr + full->xlat_offset;
    trace_memory_notdirty_write_access(mem_vaddr, ram, size);
    if (!physical_memory_get_dirty_flag(ram, DIRTY_MEMORY_CODE)) {
        // Translated code may live here; this may end the current block.
        tb_invalidate_phys_range_fast(cpu, ram, size, retaddr);
    }
    physical_memory_set_dirty_range(ram, size, DIRTY_CLIENTS_NOCODE);
    if (!physical_memory_is_clean(ram)) {
        trace_memory_notdirty_set_dirty(mem_vaddr);
        tlb_set_dirty_unless_clean(cpu, mem_vaddr, ram);
    }
}

// ---- Device accesses ---------------------------------------------------------------------

static MemoryRegion *io_prepare(hwaddr *out_offset, CPUState *cpu, CPUTLBEntryFull *full,
                                vaddr addr, uintptr_t ra)
{
    cpu->mem_io_pc = ra;
    // Only an access from generated code has an instruction to re-run on
    // its own; run-time code (a code fetch at translation time) has none.
    if (ra && !cpu_neg(cpu)->can_do_io) {
        cpu_io_recompile(cpu, ra);
    }
    *out_offset = addr + full->xlat_offset;
    return full->section->mr;
}

typedef struct IoFailedContext {
    CPUState *cpu;
    CPUTLBEntryFull *full;
    MMUAccessType type;
    int mmu_idx;
    uintptr_t ra;
} IoFailedContext;

// This guest installs no transaction-failure hook: failed pieces are
// ignored and the access goes on.
static void io_failed(void *opaque, uint64_t addr, unsigned size, MemTxResult response)
{
    IoFailedContext *c = static_cast<IoFailedContext *>(opaque);
    const TCGCPUOps *ops = mmu_ops(c->cpu);
    if (ops->do_transaction_failed) {
        hwaddr physaddr = (addr & ~TARGET_PAGE_MASK) | c->full->phys_addr;
        ops->do_transaction_failed(c->cpu, physaddr, addr, size, c->type, c->mmu_idx,
                                   c->full->attrs, response, c->ra);
    }
}

// One device access of ACCESS (region, offset), under the BZL when needed;
// a 16-byte access takes it once for both halves.
template <typename F>
static auto mmio_access(CPUState *cpu, CPUTLBEntryFull *full, vaddr addr, uintptr_t ra, F access)
{
    hwaddr offset;
    MemoryRegion *mr = io_prepare(&offset, cpu, full, addr, ra);
    bool locked = cputlb_mmio_bzl_lock(mr);
    auto r = access(mr, offset);
    if (locked) {
        finish_mmio_access();
    }
    return r;
}

uint64_t do_ld_mmio_beN(CPUState *cpu, CPUTLBEntryFull *full, uint64_t ret_be, vaddr addr, int size,
                        int mmu_idx, MMUAccessType type, uintptr_t ra)
{
    IoFailedContext ctx = {cpu, full, type, mmu_idx, ra};
    return mmio_access(cpu, full, addr, ra, [&](MemoryRegion *mr, hwaddr offset) {
        return int_ld_mmio_beN(mr, offset, full->attrs, ret_be, addr, size, io_failed, &ctx);
    });
}

Int128 do_ld16_mmio_beN(CPUState *cpu, CPUTLBEntryFull *full, uint64_t ret_be, vaddr addr, int size,
                        int mmu_idx, uintptr_t ra)
{
    IoFailedContext ctx = {cpu, full, MMU_DATA_LOAD, mmu_idx, ra};
    assert(size > 8 && size <= 16 && "do_ld16_mmio_beN");
    return mmio_access(cpu, full, addr, ra, [&](MemoryRegion *mr, hwaddr offset) {
        uint64_t hi =
            int_ld_mmio_beN(mr, offset, full->attrs, ret_be, addr, size - 8, io_failed, &ctx);
        uint64_t lo = int_ld_mmio_beN(mr, offset + size - 8, full->attrs, 0, addr + size - 8, 8,
                                      io_failed, &ctx);
        return int128_make128(lo, hi);
    });
}

uint64_t do_st_mmio_leN(CPUState *cpu, CPUTLBEntryFull *full, uint64_t val_le, vaddr addr, int size,
                        int mmu_idx, uintptr_t ra)
{
    IoFailedContext ctx = {cpu, full, MMU_DATA_STORE, mmu_idx, ra};
    return mmio_access(cpu, full, addr, ra, [&](MemoryRegion *mr, hwaddr offset) {
        return int_st_mmio_leN(mr, offset, full->attrs, val_le, addr, size, io_failed, &ctx);
    });
}

uint64_t do_st16_mmio_leN(CPUState *cpu, CPUTLBEntryFull *full, Int128 val_le, vaddr addr, int size,
                          int mmu_idx, uintptr_t ra)
{
    IoFailedContext ctx = {cpu, full, MMU_DATA_STORE, mmu_idx, ra};
    assert(size > 8 && size <= 16 && "do_st16_mmio_leN");
    return mmio_access(cpu, full, addr, ra, [&](MemoryRegion *mr, hwaddr offset) {
        int_st_mmio_leN(mr, offset, full->attrs, int128_getlo(val_le), addr, 8, io_failed, &ctx);
        return int_st_mmio_leN(mr, offset + 8, full->attrs, (uint64_t)int128_gethi(val_le),
                               addr + 8, size - 8, io_failed, &ctx);
    });
}

// ---- Probes --------------------------------------------------------------------------------

static int probe_access_internal(CPUState *cpu, vaddr addr, int fault_size,
                                 MMUAccessType access_type, int mmu_idx, bool nonfault,
                                 void **phost, CPUTLBEntryFull **pfull, uintptr_t retaddr,
                                 bool check_mem_cbs)
{
    uintptr_t index = mmu_tlb_index(cpu, mmu_idx, addr);
    CPUTLBEntry *entry = mmu_tlb_entry(cpu, mmu_idx, addr);
    uint64_t cmp = tlb_read_idx(entry, access_type);
    vaddr page_addr = addr & TARGET_PAGE_MASK;
    uint64_t mask = TLBF_INVALID | TLBF_NOTDIRTY;

    if (!tlb_hit(cmp, page_addr)) {
        if (!victim_tlb_hit(cpu, mmu_idx, index, access_type, page_addr)) {
            if (!tlb_fill_align(cpu, addr, access_type, mmu_idx, MO_8, fault_size, nonfault,
                                retaddr)) {
                *phost = nullptr;
                *pfull = nullptr;
                return TLBF_INVALID;
            }
            index = mmu_tlb_index(cpu, mmu_idx, addr);
            entry = mmu_tlb_entry(cpu, mmu_idx, addr);
            // The fill's own TLBF_INVALID does not concern this probe.
            mask = TLBF_NOTDIRTY;
        }
        cmp = tlb_read_idx(entry, access_type);
    }
    CPUTLBEntryFull *full = &cpu_tlb(cpu)->d[mmu_idx].fulltlb[index];
    *pfull = full;
    int flags = full->slow_flags[access_type] | (int)(cmp & mask);
    if (check_mem_cbs && cpu_neg(cpu)->plugin_mem_cbs) {
        *phost = nullptr;
        return flags | TLB_PLUGIN_MEM_CBS;
    }
    if (flags & ~(TLBF_WATCHPOINT | TLBF_CHECK_ALIGNED | TLBF_NOTDIRTY)) {
        *phost = nullptr;
    } else {
        *phost = (void *)((uintptr_t)addr + entry->addend);
    }
    return flags;
}

int probe_access_full(void *env, vaddr addr, int size, int access_type, int mmu_idx, bool nonfault,
                      void **phost, CPUTLBEntryFull **pfull, uintptr_t retaddr)
{
    CPUState *cpu = env_cpu_any(env);
    int flags = probe_access_internal(cpu, addr, size, (MMUAccessType)access_type, mmu_idx,
                                      nonfault, phost, pfull, retaddr, true);
    if (flags & TLBF_NOTDIRTY) {
        notdirty_write(cpu, addr, size ? size : 1, *pfull, retaddr);
        flags &= ~TLBF_NOTDIRTY;
    }
    return flags;
}

int probe_access_full_mmu(void *env, vaddr addr, int size, int access_type, int mmu_idx,
                          void **phost, CPUTLBEntryFull **pfull)
{
    CPUState *cpu = env_cpu_any(env);
    void *host;
    CPUTLBEntryFull *full;
    int flags = probe_access_internal(cpu, addr, size, (MMUAccessType)access_type, mmu_idx, true,
                                      &host, &full, 0, false);
    if (flags & TLBF_NOTDIRTY) {
        notdirty_write(cpu, addr, size ? size : 1, full, 0);
        flags &= ~TLBF_NOTDIRTY;
    }
    if (phost) {
        *phost = host;
    }
    if (pfull) {
        *pfull = full;
    }
    return flags;
}

static void assert_one_page(vaddr addr, int size)
{
    assert(-(addr | TARGET_PAGE_MASK) >= (uint64_t)size && "-(addr | TARGET_PAGE_MASK) >= size");
}

int probe_access_flags(void *env, vaddr addr, int size, int access_type, int mmu_idx, bool nonfault,
                       void **phost, uintptr_t retaddr)
{
    CPUTLBEntryFull *full;
    assert_one_page(addr, size);
    return probe_access_full(env, addr, size, access_type, mmu_idx, nonfault, phost, &full,
                             retaddr);
}

void *probe_access(void *env, vaddr addr, int size, int access_type, int mmu_idx, uintptr_t retaddr)
{
    CPUState *cpu = env_cpu_any(env);
    void *host;
    CPUTLBEntryFull *full;
    assert_one_page(addr, size);
    int flags = probe_access_internal(cpu, addr, size, (MMUAccessType)access_type, mmu_idx, false,
                                      &host, &full, retaddr, true);
    if (size == 0) {
        return nullptr;
    }
    if (flags & TLBF_WATCHPOINT) {
        cpu_check_watchpoint(cpu, addr, size, full->attrs,
                             access_type == MMU_DATA_STORE ? 0x02 : 0x01, retaddr);
    }
    if (flags & TLBF_NOTDIRTY) {
        notdirty_write(cpu, addr, size, full, retaddr);
    }
    return host;
}

// The string helpers ask this for each page of a repeat, nearly always of
// a page the main table holds with no flag, so that case answers here
// without the full probe's call and without reading the full entry.  It
// is the answer the full probe gives: a comparator that holds the page
// and none of TLBF_COMPARE_MASK is its hit with no flag from the
// comparator, and its slow flags are zero, because tlb_set_compare sets
// TLBF_FORCE_SLOW in the comparator whenever it sets any of them (and the
// dirty-log pass and the victim swap change no slow flag without its
// comparator).  Anything else (a miss, a victim entry, a flag) takes the
// full probe as before.
void *tlb_vaddr_to_host(void *env, vaddr addr, int access_type, int mmu_idx)
{
    CPUState *cpu = env_cpu_any(env);
    const CPUTLBEntry *entry = mmu_tlb_entry(cpu, mmu_idx, addr);
    uint64_t cmp = tlb_read_idx(entry, (MMUAccessType)access_type);
    if (tlb_hit(cmp, addr) && !(cmp & TLBF_COMPARE_MASK)) {
        return (void *)((uintptr_t)addr + entry->addend);
    }
    void *host;
    CPUTLBEntryFull *full;
    int flags = probe_access_internal(cpu, addr, 0, (MMUAccessType)access_type, mmu_idx, true,
                                      &host, &full, 0, false);
    return flags ? nullptr : host;
}

// ---- Instruction fetch -------------------------------------------------------------------

tb_page_addr_t get_page_addr_code_hostp_global(CPUState *cpu, vaddr addr, void **hostp,
                                               bool *is_global)
{
    void *p;
    CPUTLBEntryFull *full;
    if (is_global) {
        *is_global = false;
    }
    int mmu_idx = mmu_ops(cpu)->mmu_index(cpu, true);
    probe_access_internal(cpu, addr, 1, MMU_INST_FETCH, mmu_idx, false, &p, &full, 0, false);
    if (hostp) {
        *hostp = nullptr;
    }
    if (!p) {
        return (tb_page_addr_t)-1;
    }
    // No translated code may be kept for a mapping smaller than a page.
    if (full->lg_page_size < TARGET_PAGE_BITS) {
        return (tb_page_addr_t)-1;
    }
    if (is_global) {
        *is_global = full->global;
    }
    if (hostp) {
        *hostp = p;
    }
    return zuvo_ram_addr_from_host_nofail(p);
}

tb_page_addr_t get_page_addr_code_hostp(CPUState *cpu, vaddr addr, void **hostp)
{
    return get_page_addr_code_hostp_global(cpu, addr, hostp, nullptr);
}

tb_page_addr_t get_page_addr_code_global(CPUState *cpu, vaddr addr, bool *is_global)
{
    return get_page_addr_code_hostp_global(cpu, addr, nullptr, is_global);
}

uint8_t cpu_ldub_code(CPUState *cpu, vaddr addr)
{
    int mmu_idx = mmu_ops(cpu)->mmu_index(cpu, true);
    return cpu_ldb_code_mmu(cpu_env(cpu), addr, make_memop_idx(MO_UB, mmu_idx), 0);
}

// ---- Plug-ins ----------------------------------------------------------------------------

bool tlb_plugin_lookup(CPUState *cpu, vaddr addr, int mmu_idx, bool is_store,
                       struct zuvo_plugin_hwaddr *data)
{
    CPUTLBEntry *entry = mmu_tlb_entry(cpu, mmu_idx, addr);
    MMUAccessType type = is_store ? MMU_DATA_STORE : MMU_DATA_LOAD;
    if (!tlb_hit(tlb_read_idx(entry, type), addr)) {
        return false;
    }
    CPUTLBEntryFull *full = mmu_tlb_full(cpu, mmu_idx, addr);
    data->phys_addr = (addr & ~TARGET_PAGE_MASK) | full->phys_addr;
    if (full->slow_flags[type] & TLBF_MMIO) {
        data->is_io = true;
        data->mr = full->section->mr;
    } else {
        data->is_io = false;
        data->mr = nullptr;
    }
    return true;
}

// ---- Atomic operations -------------------------------------------------------------------

void *atomic_mmu_lookup(CPUState *cpu, vaddr addr, MemOpIdx oi, int size, uintptr_t retaddr)
{
    int mmu_idx = get_mmuidx(oi);
    MemOp memop = get_memop(oi);
    // Point into the calling instruction; 0 (run-time code) stays 0.
    if (retaddr) {
        retaddr -= 2;
    }

    uintptr_t index = mmu_tlb_index(cpu, mmu_idx, addr);
    CPUTLBEntry *entry = mmu_tlb_entry(cpu, mmu_idx, addr);
    uint64_t cmp = tlb_read_idx(entry, MMU_DATA_STORE);
    if (!tlb_hit(cmp, addr)) {
        if (!victim_tlb_hit(cpu, mmu_idx, index, MMU_DATA_STORE, addr & TARGET_PAGE_MASK)) {
            tlb_fill_align(cpu, addr, MMU_DATA_STORE, mmu_idx, memop, size, false, retaddr);
            index = mmu_tlb_index(cpu, mmu_idx, addr);
            entry = mmu_tlb_entry(cpu, mmu_idx, addr);
        }
        cmp = tlb_read_idx(entry, MMU_DATA_STORE) & ~(uint64_t)TLBF_INVALID;
    }
    // A write-only page: the load fill raises the guest's read fault.
    if (tlb_read_idx(entry, MMU_DATA_LOAD) == ~(uint64_t)0) {
        tlb_fill_align(cpu, addr, MMU_DATA_LOAD, mmu_idx, MO_8, size, false, retaddr);
        assert(!"atomic_mmu_lookup: the load fill of an unreadable page returned");
    }
    if ((memop & MO_AMASK) && !(memop & MO_ALIGN_TLB_ONLY) && misaligned(addr, memop)) {
        unaligned_access(cpu, addr, MMU_DATA_STORE, mmu_idx, retaddr);
    }
    // Not one host atomic (see atomic_operand_splits), or not plain RAM: the exclusive step, or
    // in a serial context the caller's plain load and store.
    bool serial = cpu_in_serial_context(cpu);
    if (atomic_operand_splits(addr, size)) {
        if (serial) {
            return nullptr;
        }
        cpu_loop_exit_atomic(cpu, retaddr);
    }
    CPUTLBEntryFull *full = &cpu_tlb(cpu)->d[mmu_idx].fulltlb[index];
    int ld_flags = full->slow_flags[MMU_DATA_LOAD], st_flags = full->slow_flags[MMU_DATA_STORE];
    int flags = (int)((cmp | tlb_read_idx(entry, MMU_DATA_LOAD)) & (TLBF_INVALID | TLBF_NOTDIRTY)) |
                ld_flags | st_flags;
    if (flags & (TLBF_DISCARD_WRITE | TLBF_MMIO)) {
        if (serial) {
            return nullptr;
        }
        cpu_loop_exit_atomic(cpu, retaddr);
    }
    void *haddr = (void *)((uintptr_t)addr + entry->addend);
    if (flags & TLBF_NOTDIRTY) {
        notdirty_write(cpu, addr, size, full, retaddr);
    }
    if (flags & TLBF_WATCHPOINT) {
        int wp =
            ((st_flags & TLBF_WATCHPOINT) ? 0x02 : 0) | ((ld_flags & TLBF_WATCHPOINT) ? 0x01 : 0);
        cpu_check_watchpoint(cpu, addr, size, full->attrs, wp, retaddr);
    }
    return haddr;
}

// ---- Address wrap --------------------------------------------------------------------------

vaddr cpu_pointer_wrap_uint32(CPUState *, int, vaddr res, vaddr)
{
    return (uint32_t)res;
}

vaddr cpu_pointer_wrap_notreached(CPUState *, int, vaddr, vaddr)
{
    assert(!"cpu_pointer_wrap_notreached");
    __builtin_unreachable();
}

// ---- Watchpoints ---------------------------------------------------------------------------

static inline bool watchpoint_overlaps(const CPUWatchpoint *wp, vaddr addr, vaddr len)
{
    vaddr wp_last = wp->vaddr + wp->len - 1;
    vaddr last = addr + len - 1;
    return wp->vaddr <= last && addr <= wp_last;
}

int cpu_watchpoint_address_matches(CPUState *cpu, vaddr addr, vaddr len)
{
    int ret = 0;
    CPUWatchpoint *wp;
    ZTAILQ_FOREACH(wp, &cpu->watchpoints, entry)
    {
        if (watchpoint_overlaps(wp, addr, len)) {
            ret |= wp->flags;
        }
    }
    return ret;
}

void cpu_check_watchpoint(CPUState *cpu, vaddr addr, vaddr len, MemTxAttrs attrs, int flags,
                          uintptr_t ra)
{
    assert(tcg_allowed && "(tcg_allowed)");
    assert((flags & ~(0x01 | 0x02)) == 0 && "(flags & ~(0x01 | 0x02)) == 0");
    if (cpu->watchpoint_hit) {
        // Re-entered in the one-instruction block after the access.
        bzl_lock();
        cpu_interrupt(cpu, CPU_INTERRUPT_DEBUG);
        bzl_unlock();
        return;
    }
    const TCGCPUOps *ops = mmu_ops(cpu);
    if (ops->adjust_watchpoint_address) {
        addr = ops->adjust_watchpoint_address(cpu, addr, (int)len);
    }
    CPUWatchpoint *hit = nullptr, *wp;
    ZTAILQ_FOREACH(wp, &cpu->watchpoints, entry)
    {
        if (!(wp->flags & flags) || !watchpoint_overlaps(wp, addr, len)) {
            wp->flags &= ~BP_WATCHPOINT_HIT;
            continue;
        }
        if (replay_running_debug()) {
            // A reverse continue's forward pass notes the hit and goes on; the
            // count is exact only where the instruction may do I/O, so the
            // access is first run again as a block of its own.
            if (cpu_neg(cpu)->can_do_io) {
                replay_breakpoint();
                return;
            }
            cpu->cflags_next_tb = tcg_cflags(cpu) | 1 | CF_NO_IRQ_CHECK;
            cpu_loop_exit_restore(cpu, ra);
        }
        wp->hitattrs = attrs;
        wp->flags |= (wp->flags & flags) << 6;
        wp->hitaddr = MAX(wp->vaddr, addr);
        if ((wp->flags & BP_CPU) && ops->debug_check_watchpoint &&
            !ops->debug_check_watchpoint(cpu, wp)) {
            wp->flags &= ~BP_WATCHPOINT_HIT;
            continue;
        }
        hit = wp;
        break;
    }
    if (!hit) {
        return;
    }
    cpu->watchpoint_hit = hit;
    tb_check_watchpoint(cpu, ra);
    if (hit->flags & 0x04) {
        cpu->exception_index = EXCP_DEBUG_EVENT;
        cpu_loop_exit(cpu);
    }
    cpu->cflags_next_tb = tcg_cflags(cpu) | 1 | CF_NO_IRQ_CHECK;
    cpu_loop_exit_noexc(cpu);
}
