// System helpers: control-register writes.
#pragma once

#include "target/i386/cpu.h"

// CR4 bits this CPU refuses: the always-reserved ones and those of
// features its CPUID does not offer.
uint32_t cr4_reserved_bits(const CPUX86State *env);
// MOV to CRn for n = 0, 3, 4.  A refused CR4 value raises #GP(0) with
// nothing changed.
void target_i386_helper_write_crN(CPUX86State *env, int reg, target_ulong t0);
