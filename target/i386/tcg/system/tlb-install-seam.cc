// TLB installation (see the header).
#include "util/osdep.h"
#include "exec/cputlb.h"
#include "hw/core/cpu.h"
#include "target/i386/tcg/system/tlb-install-seam.h"

#include <atomic>

namespace
{
std::atomic<X86TLBInstallObserver> observer;
}

void x86_tlb_install(CPUState *cs, const X86TLBFill *fill)
{
    // The pointer is loaded once into a local, so setting the observer to null between the test
    // and the call cannot cause a null call. It runs before the TLB test, so fills that are not
    // installed are reported too.
    if (X86TLBInstallObserver fn = observer.load()) {
        fn(cs, fill);
    }
    if (!cs->tlb_initialized) {
        return;
    }
    CPUTLBEntryFull full = {};
    full.phys_addr = fill->phys_addr;
    full.attrs = fill->attrs;
    full.prot = uint8_t(fill->prot);
    full.lg_page_size = uint8_t(fill->lg_page_size);
    full.global = fill->global;
    tlb_set_page_full(cs, fill->mmu_idx, fill->page, &full);
}

void x86_tlb_install_set_observer(X86TLBInstallObserver fn)
{
    observer.store(fn);
}
