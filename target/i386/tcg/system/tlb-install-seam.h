// Installing a filled translation in the software TLB (tlb_set_page_full),
// with an observer for tests.  A CPU whose TLB was never set up (a state
// fixture without the execution engine) has nothing to install into: the
// fill then only walks, and the observer sees the result.
#pragma once

#include "target/i386/tcg/system/page-walk.h"

void x86_tlb_install(CPUState *cs, const X86TLBFill *fill);

typedef void (*X86TLBInstallObserver)(CPUState *cs, const X86TLBFill *fill);
// Null stops the observation.
void x86_tlb_install_set_observer(X86TLBInstallObserver observer);
