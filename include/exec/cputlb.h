// The software TLB of a vCPU: its life, filling entries, the victim
// lookup, dirty-memory tracking and every form of flush.
#pragma once

#include "util/osdep.h"
#include "exec/cpu-common.h"
#include "exec/memattrs.h"
#include "exec/tlb-common.h"

typedef struct CPUJumpCache CPUJumpCache;

// Set up and free the vCPU's tables (its realize and unrealize).
void tlb_init(CPUState *cpu);
void tlb_destroy(CPUState *cpu);

// Installs the translation of the page of ADDR in MMU_IDX; FULL gives the
// physical page, attributes, protection, mapping size and fill flags.
void tlb_set_page_full(CPUState *cpu, int mmu_idx, vaddr addr, CPUTLBEntryFull *full);
// SIZE: the size of the guest mapping, a power of two.
void tlb_set_page_with_attrs(CPUState *cpu, vaddr addr, hwaddr paddr, MemTxAttrs attrs, int prot,
                             int mmu_idx, vaddr size);
void tlb_set_page(CPUState *cpu, vaddr addr, hwaddr paddr, int prot, int mmu_idx, vaddr size);

// Swaps a victim entry of PAGE for ACCESS_TYPE back into the main table at
// INDEX; false when none matches.
bool victim_tlb_hit(CPUState *cpu, size_t mmu_idx, size_t index, int access_type, vaddr page);

// Writes to the RAM page holding RAM_ADDR take the not-dirty path (code was
// translated from it), or no longer do.
void tlb_protect_code(ram_addr_t ram_addr);
void tlb_unprotect_code(ram_addr_t ram_addr);
// Entries writing to host RAM in [start, start + length) take the
// not-dirty path again; any thread may call it.
void tlb_reset_dirty(CPUState *cpu, uintptr_t start, uintptr_t length);
// Write entries of the page of ADDR leave the not-dirty path.
void tlb_set_dirty(CPUState *cpu, vaddr addr);
// The same after a write made the page at RAM dirty, unless a dirty-log
// pass on another thread has made it clean again by then.
void tlb_set_dirty_unless_clean(CPUState *cpu, vaddr addr, ram_addr_t ram);

// Flushes on the calling vCPU (its own thread, or while it is stopped).
void tlb_flush(CPUState *cpu);
void tlb_flush_by_mmuidx(CPUState *cpu, MMUIdxMap idxmap);
// Keeps entries filled from global page-table entries and their jump-cache
// entries.
void tlb_flush_by_mmuidx_nonglobal(CPUState *cpu, MMUIdxMap idxmap);
void tlb_flush_page(CPUState *cpu, vaddr addr);
void tlb_flush_page_by_mmuidx(CPUState *cpu, vaddr addr, MMUIdxMap idxmap);
// BITS: the significant bits of the virtual addresses compared.
void tlb_flush_range_by_mmuidx(CPUState *cpu, vaddr addr, vaddr len, MMUIdxMap idxmap,
                               unsigned bits);
void tlb_flush_page_bits_by_mmuidx(CPUState *cpu, vaddr addr, MMUIdxMap idxmap, unsigned bits);

// The same on every vCPU: queued on the others and run on SRC in an
// exclusive section, so all have flushed before SRC continues.
void tlb_flush_all_cpus_synced(CPUState *src);
void tlb_flush_by_mmuidx_all_cpus_synced(CPUState *src, MMUIdxMap idxmap);
void tlb_flush_page_all_cpus_synced(CPUState *src, vaddr addr);
void tlb_flush_page_by_mmuidx_all_cpus_synced(CPUState *src, vaddr addr, MMUIdxMap idxmap);
void tlb_flush_range_by_mmuidx_all_cpus_synced(CPUState *src, vaddr addr, vaddr len,
                                               MMUIdxMap idxmap, unsigned bits);
void tlb_flush_page_bits_by_mmuidx_all_cpus_synced(CPUState *src, vaddr addr, MMUIdxMap idxmap,
                                                   unsigned bits);

// Empties the jump-cache entries of blocks starting in PAGE.
void tb_jmp_cache_clear_page(CPUJumpCache *jc, vaddr page);

// The vCPU's TLB.
static inline CPUTLB *cpu_tlb(CPUState *cpu);
#include "accel/tcg/cpu-neg.h"
static inline CPUTLB *cpu_tlb(CPUState *cpu)
{
    return &cpu_neg(cpu)->tlb;
}
