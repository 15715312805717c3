// System helpers: CPUID, RDTSC, RDPMC, RDPID, HLT, PAUSE, MONITOR, MWAIT,
// INVLPG, MOV to and from control registers, INTO, RDPKRU, WRPKRU.
#pragma once

#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-proto.h"

// CR4 bits this CPU refuses: the always-reserved ones and those of
// features its CPUID does not offer.
uint32_t cr4_reserved_bits(const CPUX86State *env);
// MOV to CRn for n = 0, 3, 4, 8 (others store the value).  A refused CR4
// value raises #GP(0) with nothing changed.
void target_i386_helper_write_crN(CPUX86State *env, int reg, target_ulong t0);
target_ulong target_i386_helper_read_cr8(CPUX86State *env);
void target_i386_helper_cpuid(CPUX86State *env);
void target_i386_helper_rdtsc(CPUX86State *env);
[[noreturn]] void target_i386_helper_rdpmc(CPUX86State *env);
target_ulong target_i386_helper_rdpid(CPUX86State *env);
[[noreturn]] void target_i386_helper_hlt(CPUX86State *env);
[[noreturn]] void target_i386_helper_pause(CPUX86State *env);
void target_i386_helper_monitor(CPUX86State *env, target_ulong ptr);
[[noreturn]] void target_i386_helper_mwait(CPUX86State *env, int next_eip_addend);
void target_i386_helper_flush_page(CPUX86State *env, target_ulong addr);
void target_i386_helper_into(CPUX86State *env, int next_eip_addend);
uint64_t target_i386_helper_rdpkru(CPUX86State *env, uint32_t ecx);
void target_i386_helper_wrpkru(CPUX86State *env, uint32_t ecx, uint64_t val);
void target_i386_helper_cr4_testbit(CPUX86State *env, uint32_t bit);
