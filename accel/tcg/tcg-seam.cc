// The execution engine as the memory API sees it until the engine exists:
// guest code is always translated, no hardware accelerator is present, the
// x86 guest is little-endian with 4 KiB pages.  No software TLB exists
// yet, so TLB re-arming has nothing to act on; flush requests reach the
// observer set with tlb_seam_set_observer, so that the callers' choice of
// flush can be checked.
#include "util/osdep.h"
#include "exec/cpu-common.h"
#include "accel/tcg/tlb-seam.h"
#include "exec/cputlb.h"
#include "hw/core/cpu.h"

static const TLBSeamObserver *tlb_observer;

void tlb_reset_dirty(CPUState *, uintptr_t, uintptr_t)
{
}

void tlb_seam_set_observer(const TLBSeamObserver *observer)
{
    tlb_observer = observer;
}

void tlb_flush(CPUState *cpu)
{
    if (tlb_observer && tlb_observer->flush) {
        tlb_observer->flush(cpu);
    }
}

void tlb_flush_page(CPUState *cpu, vaddr addr)
{
    if (tlb_observer && tlb_observer->flush_page) {
        tlb_observer->flush_page(cpu, addr);
    }
}

void tlb_flush_by_mmuidx(CPUState *cpu, MMUIdxMap idxmap)
{
    if (tlb_observer && tlb_observer->flush_by_mmuidx) {
        tlb_observer->flush_by_mmuidx(cpu, idxmap);
    }
}

void tlb_flush_by_mmuidx_nonglobal(CPUState *cpu, MMUIdxMap idxmap)
{
    if (tlb_observer && tlb_observer->flush_by_mmuidx_nonglobal) {
        tlb_observer->flush_by_mmuidx_nonglobal(cpu, idxmap);
    }
}
