// Supervisor accesses to guest-linear memory as interrupt delivery needs
// them until the page walk and the engine's TLB exist: with paging off the
// linear address (A20-masked) is the physical one.  With paging on the
// access cannot be translated yet, and the program stops with a message
// rather than read the wrong memory.
#pragma once

#include "target/i386/cpu.h"

uint32_t x86_linear_lduw(CPUX86State *env, target_ulong addr);
uint32_t x86_linear_ldl(CPUX86State *env, target_ulong addr);
void x86_linear_stw(CPUX86State *env, target_ulong addr, uint32_t val);
void x86_linear_stl(CPUX86State *env, target_ulong addr, uint32_t val);
