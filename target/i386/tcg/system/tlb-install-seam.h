// Installing a filled translation in the software TLB.  Until the software
// TLB exists no translated code runs, and every helper access translates
// through the page walk itself (target/i386/tcg/linear-seam.h), so there is
// nothing to install into; an observer (tests) sees each installation.
#pragma once

#include "target/i386/tcg/system/page-walk.h"

void x86_tlb_install(CPUState *cs, const X86TLBFill *fill);

typedef void (*X86TLBInstallObserver)(CPUState *cs, const X86TLBFill *fill);
// Null stops the observation.
void x86_tlb_install_set_observer(X86TLBInstallObserver observer);
