// Guest-linear accesses of the helpers until the software MMU's load and
// store helpers exist: each access translates its page(s) through the TLB
// fill's page walk (raising #PF with CR2 through RETADDR on a fault) and
// then reads or writes guest physical memory.  An access that crosses a
// page translates both pages before touching either.
#pragma once

#include "target/i386/cpu.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-ops.h"

uint32_t x86_linear_ldub(CPUX86State *env, target_ulong addr, int mmu_idx, uintptr_t ra);
uint32_t x86_linear_lduw(CPUX86State *env, target_ulong addr, int mmu_idx, uintptr_t ra);
uint32_t x86_linear_ldl(CPUX86State *env, target_ulong addr, int mmu_idx, uintptr_t ra);
uint64_t x86_linear_ldq(CPUX86State *env, target_ulong addr, int mmu_idx, uintptr_t ra);
void x86_linear_stb(CPUX86State *env, target_ulong addr, uint32_t val, int mmu_idx, uintptr_t ra);
void x86_linear_stw(CPUX86State *env, target_ulong addr, uint32_t val, int mmu_idx, uintptr_t ra);
void x86_linear_stl(CPUX86State *env, target_ulong addr, uint32_t val, int mmu_idx, uintptr_t ra);
void x86_linear_stq(CPUX86State *env, target_ulong addr, uint64_t val, int mmu_idx, uintptr_t ra);

// Checks ACCESS to [ADDR, ADDR + SIZE), which lies within one page, raising
// its fault; returns the host address of the range when it is writable RAM
// (readable RAM for a load), else null (use the accesses above).
void *x86_linear_probe(CPUX86State *env, target_ulong addr, int size, MMUAccessType access,
                       int mmu_idx, uintptr_t ra);
