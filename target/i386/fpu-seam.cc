// The softfloat views of the x87 control word and of MXCSR, and the
// host-x87 bindings: rebinding, folding and dropping of host flags.
#include "util/osdep.h"
#include "util/atomic.h"
#include "target/i386/fpu-helper.h"

#include <cstdlib>

// Translates guest floating-point control and status into softfloat settings and back, and tracks
// which CPU owns the flags pending in the host x87. The control-word views are copies, so a new
// fpuc or mxcsr takes effect in softfloat once its update function has run. Host flags are folded
// into a CPU only while the binding's epoch is current, and raising x86_hx87_epoch makes older
// bindings stale.
uint32_t x86_hx87_epoch;
bool hx87_off;

const FloatRoundMode x86_round_mode[4] = {float_round_nearest_even, float_round_down,
                                          float_round_up, float_round_to_zero};

bool hx87_off_from_env(const char *value)
{
    // Setting the variable is enough: an empty value or "0" counts too.
    return value != nullptr;
}

__attribute__((constructor)) static void hx87_init(void)
{
    hx87_off = hx87_off_from_env(getenv("XPZUVO_NO_HX87"));
}

static void fp_status_common(float_status *s)
{
    set_float_default_nan_pattern(0xC0, s);
    set_float_ftz_before_rounding(false, s);
    set_float_2nan_prop_rule(float_2nan_prop_x87, s);
}

void cpu_init_fp_statuses(CPUX86State *env)
{
    fp_status_common(&env->fp_status);
    fp_status_common(&env->mmx_status);
    fp_status_common(&env->sse_status);
    set_float_3nan_prop_rule(float_3nan_prop_abc, &env->sse_status);
    set_float_infzeronan_rule(
        FloatInfZeroNaNRule(float_infzeronan_dnan_never | float_infzeronan_suppress_invalid),
        &env->sse_status);
}

void update_fp_status(CPUX86State *env)
{
    // The table is ordered by the two-bit rounding field, so the field indexes it directly. An
    // fpuc of 0x027F gives field 0, nearest, and precision field 2, double.
    set_float_rounding_mode(x86_round_mode[(env->fpuc >> 10) & 3], &env->fp_status);
    FloatX80RoundPrec prec;
    switch ((env->fpuc >> 8) & 3) {
    case 0:
        prec = floatx80_precision_s;
        break;
    case 2:
        prec = floatx80_precision_d;
        break;
    // Covers field 3 and also the remaining encoding, 1.
    default:
        prec = floatx80_precision_x;
        break;
    }
    set_floatx80_rounding_precision(prec, &env->fp_status);
}

void update_mxcsr_status(CPUX86State *env)
{
    uint32_t m = env->mxcsr;
    float_status *s = &env->sse_status;
    set_float_rounding_mode(x86_round_mode[(m >> 13) & 3], s);
    int flags = 0;
    flags |= (m & 0x01) ? float_flag_invalid : 0;
    flags |= (m & 0x02) ? float_flag_input_denormal_used : 0;
    flags |= (m & 0x04) ? float_flag_divbyzero : 0;
    flags |= (m & 0x08) ? float_flag_overflow : 0;
    flags |= (m & 0x10) ? float_flag_underflow : 0;
    flags |= (m & 0x20) ? float_flag_inexact : 0;
    // Replaces the softfloat flags, so any not yet copied to mxcsr are lost.
    set_float_exception_flags(flags, s);
    set_flush_inputs_to_zero((m & 0x0040) != 0, s);
    set_flush_to_zero((m & 0x8000) != 0, s);
}

void update_mxcsr_from_sse_status(CPUX86State *env)
{
    int f = get_float_exception_flags(&env->sse_status);
    uint32_t m = 0;
    m |= (f & float_flag_invalid) ? 0x01 : 0;
    m |= (f & float_flag_input_denormal_used) ? 0x02 : 0;
    m |= (f & float_flag_divbyzero) ? 0x04 : 0;
    m |= (f & float_flag_overflow) ? 0x08 : 0;
    m |= (f & float_flag_underflow) ? 0x10 : 0;
    m |= (f & float_flag_inexact) ? 0x20 : 0;
    // A flushed result counts as both underflow (0x10) and inexact (0x20).
    m |= (f & float_flag_output_denormal_flushed) ? 0x30 : 0;
    // ORed because the MXCSR flags are sticky; nothing is cleared here.
    env->mxcsr |= m;
}

void hx87_prepare_slow(CPUX86State *env, uint16_t want, uint32_t ep)
{
    HostX87 &h = hx87;
    if (h.owner != env || h.epoch != ep) {
        // The previous owner's flags must be read before hx87_host_clex wipes them. If its epoch
        // is stale they are dropped.
        if (h.sw_dirty && h.owner && h.epoch == ep) {
            hx87_fold(h.owner, hx87_host_sw());
        }
        hx87_host_clex();
        h.owner = env;
        h.epoch = ep;
    }
    // The control word is reloaded only on a change.
    if (h.cw != want) {
        hx87_host_ldcw(want);
        h.cw = want;
    }
    h.sw_dirty = true;
}

void x86_hx87_sync_sw(CPUX86State *env)
{
    HostX87 &h = hx87;
    if (!h.sw_dirty || h.owner != env) {
        return;
    }
    // Cleared even when the epoch is stale, so outdated flags cannot be folded later.
    h.sw_dirty = false;
    if (h.epoch == x86_hx87_epoch) {
        hx87_fold(env, hx87_host_sw());
    }
}

void x86_hx87_flags_changed(void)
{
    // Drops the calling thread's flags at once; the new epoch invalidates the other bindings when
    // they are next checked.
    hx87.sw_dirty = false;
    zatomic_inc(&x86_hx87_epoch);
}
