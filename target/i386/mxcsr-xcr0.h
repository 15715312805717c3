// MXCSR loads and stores, XCR0 (XGETBV, XSETBV) and the MMX tag switch.
#pragma once

#include "target/i386/fpu-helper.h"
#include "target/i386/tcg/helper-proto.h"

// The MXCSR bits this CPU implements (the MXCSR_MASK it reports).
#define MXCSR_MASK_SUPPORTED 0x0000FFFFu

void target_i386_helper_ldmxcsr(CPUX86State *env, uint32_t val);
void target_i386_helper_update_mxcsr(CPUX86State *env);
void target_i386_helper_enter_mmx(CPUX86State *env);
void target_i386_helper_emms(CPUX86State *env);
uint64_t target_i386_helper_xgetbv(CPUX86State *env, uint32_t ecx);
// Whether XSETBV takes MASK for XCR0 on this CPU.
bool x86_xcr0_settable(CPUX86State *env, uint64_t mask);
void target_i386_helper_xsetbv(CPUX86State *env, uint32_t ecx, uint64_t mask);
