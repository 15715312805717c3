// x87 integer loads and stores, register moves, sign changes and FXAM.
#pragma once

#include "target/i386/fpu-helper.h"
#include "target/i386/tcg/helper-proto.h"

// Declares helpers that take the CPU state through env and work on x87 registers. The integer
// stores hand the converted value back to the caller, and fist and fistt return int32_t just as
// fistl and fisttl do, so the return type does not tell those forms apart. Helpers with STN in
// their name also take an index i.
void target_i386_helper_fildll_ST0(CPUX86State *env, int64_t val);
int32_t target_i386_helper_fist_ST0(CPUX86State *env);
int32_t target_i386_helper_fistl_ST0(CPUX86State *env);
int64_t target_i386_helper_fistll_ST0(CPUX86State *env);
int32_t target_i386_helper_fistt_ST0(CPUX86State *env);
int32_t target_i386_helper_fisttl_ST0(CPUX86State *env);
int64_t target_i386_helper_fisttll_ST0(CPUX86State *env);
void target_i386_helper_fmov_ST0_FT0(CPUX86State *env);
void target_i386_helper_fmov_FT0_STN(CPUX86State *env, int i);
void target_i386_helper_fmov_ST0_STN(CPUX86State *env, int i);
void target_i386_helper_fmov_STN_ST0(CPUX86State *env, int i);
void target_i386_helper_fxchg_ST0_STN(CPUX86State *env, int i);
void target_i386_helper_fchs_ST0(CPUX86State *env);
void target_i386_helper_fabs_ST0(CPUX86State *env);
void target_i386_helper_fxam_ST0(CPUX86State *env);

// The constant loads take no operand besides env, so the constant and its destination are fixed by
// the helper called.
void target_i386_helper_fld1_ST0(CPUX86State *env);
void target_i386_helper_fldl2t_ST0(CPUX86State *env);
void target_i386_helper_fldl2e_ST0(CPUX86State *env);
void target_i386_helper_fldpi_ST0(CPUX86State *env);
void target_i386_helper_fldlg2_ST0(CPUX86State *env);
void target_i386_helper_fldln2_ST0(CPUX86State *env);
void target_i386_helper_fldz_ST0(CPUX86State *env);
void target_i386_helper_fldz_FT0(CPUX86State *env);
