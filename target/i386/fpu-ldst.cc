#include "util/osdep.h"
#include "target/i386/fpu-ldst.h"

void target_i386_helper_fildll_ST0(CPUX86State *env, int64_t val)
{
    FloatX80RoundPrec prec = env->fp_status.floatx80_rounding_precision;
    set_floatx80_rounding_precision(floatx80_precision_x, &env->fp_status);
    floatx80 v = int64_to_floatx80(val, &env->fp_status);
    set_floatx80_rounding_precision(prec, &env->fp_status);
    target_i386_helper_fpush(env);
    fx_st(env, 0) = v;
}

// 32-bit integer store of ST0: the indefinite when the conversion is invalid.
template <int32_t (*CONV)(floatx80, float_status *)> static int32_t fx_ist32(CPUX86State *env)
{
    int old = save_exception_flags(env);
    int32_t r = CONV(fx_st(env, 0), &env->fp_status);
    if (get_float_exception_flags(&env->fp_status) & float_flag_invalid) {
        r = INT32_MIN;
    }
    merge_exception_flags(env, old);
    return r;
}

template <int64_t (*CONV)(floatx80, float_status *)> static int64_t fx_ist64(CPUX86State *env)
{
    int old = save_exception_flags(env);
    int64_t r = CONV(fx_st(env, 0), &env->fp_status);
    if (get_float_exception_flags(&env->fp_status) & float_flag_invalid) {
        r = INT64_MIN;
    }
    merge_exception_flags(env, old);
    return r;
}

// 16-bit store: out of range reports invalid alone and -32768.
template <int32_t (*CONV)(floatx80, float_status *)> static int32_t fx_ist16(CPUX86State *env)
{
    int old = save_exception_flags(env);
    int32_t r = CONV(fx_st(env, 0), &env->fp_status);
    if (r != int16_t(r)) {
        set_float_exception_flags(float_flag_invalid, &env->fp_status);
        r = -32768;
    }
    merge_exception_flags(env, old);
    return r;
}

int32_t target_i386_helper_fist_ST0(CPUX86State *env)
{
    return fx_ist16<floatx80_to_int32>(env);
}

int32_t target_i386_helper_fistl_ST0(CPUX86State *env)
{
    return fx_ist32<floatx80_to_int32>(env);
}

int64_t target_i386_helper_fistll_ST0(CPUX86State *env)
{
    return fx_ist64<floatx80_to_int64>(env);
}

int32_t target_i386_helper_fistt_ST0(CPUX86State *env)
{
    return fx_ist16<floatx80_to_int32_round_to_zero>(env);
}

int32_t target_i386_helper_fisttl_ST0(CPUX86State *env)
{
    return fx_ist32<floatx80_to_int32_round_to_zero>(env);
}

int64_t target_i386_helper_fisttll_ST0(CPUX86State *env)
{
    return fx_ist64<floatx80_to_int64_round_to_zero>(env);
}

void target_i386_helper_fmov_ST0_FT0(CPUX86State *env)
{
    fx_st(env, 0) = env->ft0;
}

void target_i386_helper_fmov_FT0_STN(CPUX86State *env, int i)
{
    env->ft0 = fx_st(env, i);
}

void target_i386_helper_fmov_ST0_STN(CPUX86State *env, int i)
{
    fx_st(env, 0) = fx_st(env, i);
}

void target_i386_helper_fmov_STN_ST0(CPUX86State *env, int i)
{
    fx_st(env, i) = fx_st(env, 0);
    env->fptags[(env->fpstt + i) & 7] = 0;
}

void target_i386_helper_fxchg_ST0_STN(CPUX86State *env, int i)
{
    floatx80 t = fx_st(env, i);
    fx_st(env, i) = fx_st(env, 0);
    fx_st(env, 0) = t;
    env->fptags[env->fpstt & 7] = 0;
    env->fptags[(env->fpstt + i) & 7] = 0;
    env->fpus &= ~FPUS_C1;
}

void target_i386_helper_fchs_ST0(CPUX86State *env)
{
    fx_st(env, 0).high ^= 0x8000;
}

void target_i386_helper_fabs_ST0(CPUX86State *env)
{
    fx_st(env, 0).high &= 0x7FFF;
}

void target_i386_helper_fxam_ST0(CPUX86State *env)
{
    floatx80 v = fx_st(env, 0);
    uint16_t c = (v.high & 0x8000) ? FPUS_C1 : 0;
    uint16_t e = v.high & 0x7FFF;
    if (env->fptags[env->fpstt & 7]) {
        c |= 0x4100;
    } else if (e == 0x7FFF) {
        if (v.low == 0x8000000000000000ULL) {
            c |= 0x0500;
        } else if (v.low >> 63) {
            c |= 0x0100;
        }
    } else if (e == 0) {
        c |= v.low == 0 ? 0x4000 : 0x4400;
    } else if (v.low >> 63) {
        c |= 0x0400;
    }
    env->fpus = (env->fpus & ~0x4700) | c;
}

// The constants, rounded by the guest's rounding control alone: the stored
// significand is the value rounded down, plus 1 for the controls where the
// true value rounds up.
static void fx_const(CPUX86State *env, uint16_t exp, uint64_t sig, bool up_nearest, bool up_up)
{
    unsigned rc = (env->fpuc >> 10) & 3;
    if ((rc == 0 && up_nearest) || (rc == 2 && up_up)) {
        sig++;
    }
    fx_st(env, 0) = make_floatx80(exp, sig);
}

void target_i386_helper_fld1_ST0(CPUX86State *env)
{
    fx_const(env, 0x3FFF, 0x8000000000000000ULL, false, false);
}

void target_i386_helper_fldl2t_ST0(CPUX86State *env)
{
    fx_const(env, 0x4000, 0xD49A784BCD1B8AFEULL, false, true);
}

void target_i386_helper_fldl2e_ST0(CPUX86State *env)
{
    fx_const(env, 0x3FFF, 0xB8AA3B295C17F0BBULL, true, true);
}

void target_i386_helper_fldpi_ST0(CPUX86State *env)
{
    fx_const(env, 0x4000, 0xC90FDAA22168C234ULL, true, true);
}

void target_i386_helper_fldlg2_ST0(CPUX86State *env)
{
    fx_const(env, 0x3FFD, 0x9A209A84FBCFF798ULL, true, true);
}

void target_i386_helper_fldln2_ST0(CPUX86State *env)
{
    fx_const(env, 0x3FFE, 0xB17217F7D1CF79ABULL, true, true);
}

void target_i386_helper_fldz_ST0(CPUX86State *env)
{
    fx_st(env, 0) = make_floatx80(0, 0);
}

void target_i386_helper_fldz_FT0(CPUX86State *env)
{
    env->ft0 = make_floatx80(0, 0);
}
