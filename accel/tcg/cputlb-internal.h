// What the software TLB's tests and benchmark reach below its interface:
// the clock of the resize window, the allocator of the resize, and the
// per-index steps that the flushes are made of.
#pragma once

#include "util/osdep.h"
#include "exec/tlb-common.h"

typedef struct CPUState CPUState;

// The resize window's clock (nanoseconds, monotonic); null restores it.
void tlb_set_clock_for_test(int64_t (*clock)(void));
// The allocator that a resize may see fail; null restores it.
void tlb_set_try_alloc_for_test(void *(*try_alloc)(size_t size));

// With the TLB's lock held: the resize decision before a full flush of
// one index, and the flush itself.
void tlb_mmu_resize_locked(CPUTLBDesc *desc, CPUTLBDescFast *fast, int64_t now);
void tlb_mmu_flush_locked(CPUTLBDesc *desc, CPUTLBDescFast *fast);

static inline size_t tlb_n_entries(const CPUTLBDescFast *fast)
{
    return (fast->mask >> CPU_TLB_ENTRY_BITS) + 1;
}
