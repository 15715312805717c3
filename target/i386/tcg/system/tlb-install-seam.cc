// TLB installation before the software TLB exists (see the header).
#include "util/osdep.h"
#include "target/i386/tcg/system/tlb-install-seam.h"

#include <atomic>

namespace
{
std::atomic<X86TLBInstallObserver> observer;
}

void x86_tlb_install(CPUState *cs, const X86TLBFill *fill)
{
    if (X86TLBInstallObserver fn = observer.load()) {
        fn(cs, fill);
    }
}

void x86_tlb_install_set_observer(X86TLBInstallObserver fn)
{
    observer.store(fn);
}
