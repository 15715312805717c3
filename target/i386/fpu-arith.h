// x87 arithmetic, comparisons, square root and the 32/64-bit real loads
// and stores with their host-x87 and integer fast paths.
#pragma once

#include "target/i386/fpu-helper.h"
#include "target/i386/tcg/helper-proto.h"

floatx80 fx_exact_conv32(CPUX86State *env, float32 f);
floatx80 fx_exact_conv64(CPUX86State *env, float64 f);
FloatRelation fx_cmp_noz_fast(floatx80 a, floatx80 b);

// Software paths (flag protocol), called by the helpers when the fast path
// may not be used.
__attribute__((noinline)) void fx_arith_slow(CPUX86State *env, int op, floatx80 *res,
                                             const floatx80 *a, const floatx80 *b);
__attribute__((noinline)) void fx_arith_m32_slow(CPUX86State *env, int op, uint32_t raw);
__attribute__((noinline)) void fx_arith_m64_slow(CPUX86State *env, int op, uint64_t raw);
__attribute__((noinline)) void fx_sqrt_slow(CPUX86State *env);
__attribute__((noinline)) uint32_t fx_store32_slow(CPUX86State *env);
__attribute__((noinline)) uint64_t fx_store64_slow(CPUX86State *env);
__attribute__((noinline)) void fx_flds_FT0_slow(CPUX86State *env, uint32_t raw);
__attribute__((noinline)) void fx_flds_ST0_slow(CPUX86State *env, uint32_t raw);
__attribute__((noinline)) void fx_fldl_FT0_slow(CPUX86State *env, uint64_t raw);
__attribute__((noinline)) void fx_fldl_ST0_slow(CPUX86State *env, uint64_t raw);
__attribute__((noinline)) void fx_fcom_slow(CPUX86State *env, floatx80 a, floatx80 b, bool quiet);
__attribute__((noinline)) void fx_fcomi_slow(CPUX86State *env, floatx80 a, floatx80 b, bool quiet);
__attribute__((noinline)) void fx_fcoms_slow(CPUX86State *env, uint32_t raw);
__attribute__((noinline)) void fx_fcoml_slow(CPUX86State *env, uint64_t raw);

#define FX_ARITH_DECLS(name)                                                                       \
    void target_i386_helper_##name##_ST0_FT0(CPUX86State *env);                                    \
    void target_i386_helper_##name##_ST0_STN(CPUX86State *env, int i);                             \
    void target_i386_helper_##name##_STN_ST0(CPUX86State *env, int i);                             \
    void target_i386_helper_##name##p_STN_ST0(CPUX86State *env, int i);                            \
    void target_i386_helper_##name##s_ST0(CPUX86State *env, uint32_t raw);                         \
    void target_i386_helper_##name##l_ST0(CPUX86State *env, uint64_t raw);
FX_ARITH_DECLS(fadd)
FX_ARITH_DECLS(fmul)
FX_ARITH_DECLS(fsub)
FX_ARITH_DECLS(fsubr)
FX_ARITH_DECLS(fdiv)
FX_ARITH_DECLS(fdivr)
#undef FX_ARITH_DECLS

void target_i386_helper_fcom_ST0_FT0(CPUX86State *env);
void target_i386_helper_fucom_ST0_FT0(CPUX86State *env);
void target_i386_helper_fcomi_ST0_FT0(CPUX86State *env);
void target_i386_helper_fucomi_ST0_FT0(CPUX86State *env);
void target_i386_helper_fcom_ST0_STN(CPUX86State *env, int i);
void target_i386_helper_fcomp_ST0_STN(CPUX86State *env, int i);
void target_i386_helper_fcompp_ST0_ST1(CPUX86State *env);
void target_i386_helper_fucom_ST0_STN(CPUX86State *env, int i);
void target_i386_helper_fcomi_ST0_STN(CPUX86State *env, int i);
void target_i386_helper_fucomi_ST0_STN(CPUX86State *env, int i);
void target_i386_helper_fcoms_ST0(CPUX86State *env, uint32_t raw);
void target_i386_helper_fcomps_ST0(CPUX86State *env, uint32_t raw);
void target_i386_helper_fcoml_ST0(CPUX86State *env, uint64_t raw);
void target_i386_helper_fcompl_ST0(CPUX86State *env, uint64_t raw);

void target_i386_helper_fsqrt(CPUX86State *env);
void target_i386_helper_flds_FT0(CPUX86State *env, uint32_t raw);
void target_i386_helper_flds_ST0(CPUX86State *env, uint32_t raw);
void target_i386_helper_fldl_FT0(CPUX86State *env, uint64_t raw);
void target_i386_helper_fldl_ST0(CPUX86State *env, uint64_t raw);
void target_i386_helper_fildl_FT0(CPUX86State *env, int32_t val);
void target_i386_helper_fildl_ST0(CPUX86State *env, int32_t val);
uint32_t target_i386_helper_fsts_ST0(CPUX86State *env);
uint64_t target_i386_helper_fstl_ST0(CPUX86State *env);
