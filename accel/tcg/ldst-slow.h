// The soft MMU's slow path as the load and store workers and the atomic
// helpers use it: the lookup of the pages of one access, the fill, the
// not-dirty write and the device accesses of one page.
#pragma once

#include "util/osdep.h"
#include "accel/tcg/cpu-ops.h"
#include "exec/int128.h"
#include "exec/memop.h"
#include "exec/tlb-common.h"

typedef struct CPUState CPUState;

// One page of an access.
typedef struct MMULookupPageData {
    CPUTLBEntryFull *full = nullptr;
    // Guest address plus the entry's addend (RAM and ROM-device pages).
    void *haddr = nullptr;
    vaddr addr = 0;
    // TLBF_INVALID and TLBF_NOTDIRTY of the comparator, the slow flags of
    // the access type.
    int flags = 0;
    int size = 0;
} MMULookupPageData;

typedef struct MMULookupLocals {
    MMULookupPageData page[2] = {};
    MemOp memop = MO_8;
    int mmu_idx = 0;
} MMULookupLocals;

bool tlb_fill_align(CPUState *cpu, vaddr addr, MMUAccessType type, int mmu_idx, MemOp memop,
                    int size, bool probe, uintptr_t ra);
// True when the access crosses into a second page.
bool mmu_lookup(CPUState *cpu, vaddr addr, MemOpIdx oi, uintptr_t ra, MMUAccessType type,
                MMULookupLocals *l);
void notdirty_write(CPUState *cpu, vaddr mem_vaddr, unsigned size, CPUTLBEntryFull *full,
                    uintptr_t retaddr);

uint64_t do_ld_mmio_beN(CPUState *cpu, CPUTLBEntryFull *full, uint64_t ret_be, vaddr addr, int size,
                        int mmu_idx, MMUAccessType type, uintptr_t ra);
Int128 do_ld16_mmio_beN(CPUState *cpu, CPUTLBEntryFull *full, uint64_t ret_be, vaddr addr, int size,
                        int mmu_idx, uintptr_t ra);
uint64_t do_st_mmio_leN(CPUState *cpu, CPUTLBEntryFull *full, uint64_t val_le, vaddr addr, int size,
                        int mmu_idx, uintptr_t ra);
uint64_t do_st16_mmio_leN(CPUState *cpu, CPUTLBEntryFull *full, Int128 val_le, vaddr addr, int size,
                          int mmu_idx, uintptr_t ra);

// Whether a RAM access of this vCPU at host address P needs more than byte
// atomicity (see memop_required_atomicity).
int required_atomicity(CPUState *cpu, uintptr_t p, MemOp memop);
