// Integer helpers: division with its divide-error rules, the BCD
// adjustments, bit deposit and extract.
#pragma once

#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-proto.h"

void target_i386_helper_divb_AL(CPUX86State *env, target_ulong t0);
void target_i386_helper_idivb_AL(CPUX86State *env, target_ulong t0);
void target_i386_helper_divw_AX(CPUX86State *env, target_ulong t0);
void target_i386_helper_idivw_AX(CPUX86State *env, target_ulong t0);
void target_i386_helper_divl_EAX(CPUX86State *env, target_ulong t0);
void target_i386_helper_idivl_EAX(CPUX86State *env, target_ulong t0);

// The new AX after AAM and the new AL after AAD (AH becomes 0).
target_ulong target_i386_helper_aam(target_ulong al, target_ulong base);
target_ulong target_i386_helper_aad(target_ulong ax, target_ulong base);
void target_i386_helper_aaa(CPUX86State *env);
void target_i386_helper_aas(CPUX86State *env);
void target_i386_helper_daa(CPUX86State *env);
void target_i386_helper_das(CPUX86State *env);

target_ulong target_i386_helper_pdep(target_ulong src, target_ulong mask);
target_ulong target_i386_helper_pext(target_ulong src, target_ulong mask);

// RDRAND of a 32-bit operand: CF set with a random value, or CF clear and 0
// when the random source fails.
target_ulong target_i386_helper_rdrand(CPUX86State *env);

// BOUND: #BR when V lies outside the signed pair at A0 (16- or 32-bit).
void target_i386_helper_boundw(CPUX86State *env, target_ulong a0, int v);
void target_i386_helper_boundl(CPUX86State *env, target_ulong a0, int v);
// MPX: a failed bound check, the bound-table loads and stores, and the
// bound registers' reset on a BND-prefixed branch.
void target_i386_helper_bndck(CPUX86State *env, uint32_t fail);
uint64_t target_i386_helper_bndldx32(CPUX86State *env, target_ulong base, target_ulong ptr);
uint64_t target_i386_helper_bndldx64(CPUX86State *env, target_ulong base, target_ulong ptr);
void target_i386_helper_bndstx32(CPUX86State *env, target_ulong base, target_ulong ptr, uint64_t lb,
                                 uint64_t ub);
void target_i386_helper_bndstx64(CPUX86State *env, target_ulong base, target_ulong ptr, uint64_t lb,
                                 uint64_t ub);
void target_i386_helper_bnd_jmp(CPUX86State *env);
