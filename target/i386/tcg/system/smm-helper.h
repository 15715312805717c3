// System-management mode: entry on an SMI with the 32-bit state-save map
// (revision 0x00020000) at SMBASE + 0xFE00, and RSM.
#pragma once

#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-proto.h"

#define SMM_REVISION_ID 0x00020000
#define SMM_SMBASE_RELOCATION (1 << 17)

void do_smm_enter(X86CPU *cpu);
void target_i386_helper_rsm(CPUX86State *env);
