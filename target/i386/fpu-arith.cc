// x87 arithmetic, comparisons, square root and the 32/64-bit loads and
// stores: a host-x87 or integer fast path where the operand classes and
// the gate allow it, else software floating point inside the flag
// protocol.
#include "util/osdep.h"
#include "target/i386/fpu-arith.h"

// Arithmetic fallback codes (register forms use 0, 1, 3, 4).
enum { FX_OP_ADD = 0, FX_OP_SUB = 1, FX_OP_SUBR = 2, FX_OP_MUL = 3, FX_OP_DIV = 4, FX_OP_DIVR = 5 };

// Both tables are indexed by the relation plus one, so less, equal, greater and unordered (-1, 0,
// 1, 2) select entries 0 to 3. Here the values are x87 status word bits: C0 for less, C3 for
// equal, none for greater, and C3, C2 and C0 together for unordered.
static const uint16_t fcom_ccval[4] = {0x0100, 0x4000, 0x0000, 0x4500};
// The same four outcomes as EFLAGS bits: CF for less, ZF for equal, none for greater, and ZF, PF
// and CF together for unordered.
static const uint16_t fcomi_ccval[4] = {0x01, 0x40, 0x00, 0x45};

// Widens a memory operand without letting the guest's precision control shorten it. The work runs
// on a copy of the status set to extended precision, so the guest's own precision setting is never
// touched. Only the exception flags travel back.
template <typename T, floatx80 (*CONV)(T, float_status *)>
static floatx80 fx_exact_conv(CPUX86State *env, T f)
{
    float_status s = env->fp_status;
    // Starting the copy with no flags means that what is read from it afterwards was raised by
    // this conversion alone.
    set_float_exception_flags(0, &s);
    set_floatx80_rounding_precision(floatx80_precision_x, &s);
    floatx80 r = CONV(f, &s);
    // The flags are ORed in, not assigned, so those already pending in fp_status survive. Callers
    // that bracket this with save and merge therefore see the conversion's flags together with
    // those of the operation that follows.
    set_float_exception_flags(get_float_exception_flags(&env->fp_status) |
                                  get_float_exception_flags(&s),
                              &env->fp_status);
    return r;
}

floatx80 fx_exact_conv32(CPUX86State *env, float32 f)
{
    return fx_exact_conv<float32, float32_to_floatx80>(env, f);
}

floatx80 fx_exact_conv64(CPUX86State *env, float64 f)
{
    return fx_exact_conv<float64, float64_to_floatx80>(env, f);
}

// What the 32- and 64-bit memory operand paths need of their format.
struct FxM32 {
    using T = uint32_t;
    // This test guards load: the fast paths call load only after noz has accepted the raw bits.
    // Everything else goes through conv, which can raise flags and so has to run between the flag
    // save and merge.
    static bool noz(T i) { return fx_f32_noz(i); }
    // Stricter than noz, for use where the memory operand is the divisor and zero has to be kept
    // off the host path.
    static bool normal(T i) { return fx_f32_normal(i); }
    static floatx80 load(T i) { return fx_ld32_noz(i); }
    static floatx80 conv(CPUX86State *env, T i) { return fx_exact_conv32(env, i); }
    // Takes the raw memory bits, not a widened value, and works in place: a is both the register
    // operand and the destination.
    static void host(HX87Op op, floatx80 *a, T m) { hx87_host_arith_m32_to(op, a, m); }
};

struct FxM64 {
    using T = uint64_t;
    static bool noz(T i) { return fx_f64_noz(i); }
    static bool normal(T i) { return fx_f64_normal(i); }
    static floatx80 load(T i) { return fx_ld64_noz(i); }
    static floatx80 conv(CPUX86State *env, T i) { return fx_exact_conv64(env, i); }
    static void host(HX87Op op, floatx80 *a, T m) { hx87_host_arith_m64_to(op, a, m); }
};

// The operand a is the register side and b the other one. The two reversed codes swap them here,
// so with a = 2 and b = 10, FX_OP_SUB gives -8 and FX_OP_SUBR gives 8. FX_OP_DIV has no case of
// its own and is handled by the default.
static floatx80 fx_soft(int op, floatx80 a, floatx80 b, float_status *s)
{
    switch (op) {
    case FX_OP_ADD:
        return floatx80_add(a, b, s);
    case FX_OP_SUB:
        return floatx80_sub(a, b, s);
    case FX_OP_SUBR:
        return floatx80_sub(b, a, s);
    case FX_OP_MUL:
        return floatx80_mul(a, b, s);
    case FX_OP_DIVR:
        return floatx80_div(b, a, s);
    default:
        return floatx80_div(a, b, s);
    }
}

// The register-form fallback expects operands already in computation order. The result may share
// storage with either operand, as when ST0 is both a source and the destination, so both are read
// into locals before anything is written.
void fx_arith_slow(CPUX86State *env, int op, floatx80 *res, const floatx80 *a, const floatx80 *b)
{
    floatx80 x = *a, y = *b;
    int old = save_exception_flags(env);
    *res = fx_soft(op == FX_OP_SUBR || op == FX_OP_DIVR ? FX_OP_DIV : op, x, y, &env->fp_status);
    merge_exception_flags(env, old);
}

template <typename F> static void fx_arith_m_slow(CPUX86State *env, int op, typename F::T raw)
{
    floatx80 *st0 = &fx_st(env, 0);
    // The save has to come before the operand conversion as well as the arithmetic. A signalling
    // NaN or denormal in memory raises its flag during conv, and that flag must reach the merge
    // along with those of the operation.
    int old = save_exception_flags(env);
    floatx80 m = F::conv(env, raw);
    *st0 = fx_soft(op, *st0, m, &env->fp_status);
    merge_exception_flags(env, old);
}

void fx_arith_m32_slow(CPUX86State *env, int op, uint32_t raw)
{
    fx_arith_m_slow<FxM32>(env, op, raw);
}

void fx_arith_m64_slow(CPUX86State *env, int op, uint64_t raw)
{
    fx_arith_m_slow<FxM64>(env, op, raw);
}

// RES = A OP B in computation order (OP one of add, sub, mul, div).
static inline void fx_arith(CPUX86State *env, HX87Op op, floatx80 *res, const floatx80 *a,
                            const floatx80 *b)
{
    // A zero divisor has to reach the software path, which raises the divide-by-zero flag, so
    // division demands a normal b. A zero dividend is acceptable, as are zeros on either side of
    // the other operations.
    bool divisor_ok = op == HX87_DIV ? fx_normal(*b) : fx_normal_or_zero(*b);
    // hx87_prepare comes last in the chain, so it runs only when the operands already qualify. If
    // it refuses, the same operands fall through to software.
    if (fx_normal_or_zero(*a) && divisor_ok && hx87_prepare(env)) {
        hx87_host_arith_to(op, res, a, b);
        return;
    }
    // Indexed by HX87Op in the order add, mul, sub, subr, div, divr. The reversed entries map to
    // the plain codes because operands arrive here already in computation order; swapping again in
    // fx_soft would undo the caller's swap.
    static const int code[] = {FX_OP_ADD, FX_OP_MUL, FX_OP_SUB, FX_OP_SUB, FX_OP_DIV, FX_OP_DIV};
    fx_arith_slow(env, code[op], res, a, b);
}

// Same index order as the table in fx_arith, but the reversed codes are kept. The memory path
// passes ST0 first and the memory operand second, so fx_soft has to do the swap.
static const int fx_mem_code[] = {FX_OP_ADD,  FX_OP_MUL, FX_OP_SUB,
                                  FX_OP_SUBR, FX_OP_DIV, FX_OP_DIVR};

template <typename F> static inline void fx_arith_m(CPUX86State *env, HX87Op op, typename F::T raw)
{
    floatx80 *st0 = &fx_st(env, 0);
    bool ok;
    // Whichever operand is the divisor must be normal and nonzero: the memory value for HX87_DIV,
    // ST0 for HX87_DIVR. The dividend may be zero.
    if (op == HX87_DIV) {
        ok = fx_normal_or_zero(*st0) && F::normal(raw);
    } else if (op == HX87_DIVR) {
        ok = fx_normal(*st0) && F::noz(raw);
    } else {
        ok = fx_normal_or_zero(*st0) && F::noz(raw);
    }
    if (ok && hx87_prepare(env)) {
        F::host(op, st0, raw);
        return;
    }
    fx_arith_m_slow<F>(env, fx_mem_code[op], raw);
}

// One family per operation: BASE is the host operation in computation
// order, REV swaps the operands (FSUBR, FDIVR), MOP the memory-form code.
#define FX_ARITH_FAMILY(name, BASE, REV, MOP)                                                      \
    void target_i386_helper_##name##_ST0_FT0(CPUX86State *env)                                     \
    {                                                                                              \
        floatx80 *st0 = &fx_st(env, 0);                                                            \
        if (REV) {                                                                                 \
            fx_arith(env, BASE, st0, &env->ft0, st0);                                              \
        } else {                                                                                   \
            fx_arith(env, BASE, st0, st0, &env->ft0);                                              \
        }                                                                                          \
    }                                                                                              \
    void target_i386_helper_##name##_ST0_STN(CPUX86State *env, int i)                              \
    {                                                                                              \
        floatx80 *st0 = &fx_st(env, 0), *sti = &fx_st(env, i);                                     \
        if (REV) {                                                                                 \
            fx_arith(env, BASE, st0, sti, st0);                                                    \
        } else {                                                                                   \
            fx_arith(env, BASE, st0, st0, sti);                                                    \
        }                                                                                          \
    }                                                                                              \
    void target_i386_helper_##name##_STN_ST0(CPUX86State *env, int i)                              \
    {                                                                                              \
        floatx80 *st0 = &fx_st(env, 0), *sti = &fx_st(env, i);                                     \
        if (REV) {                                                                                 \
            fx_arith(env, BASE, sti, st0, sti);                                                    \
        } else {                                                                                   \
            fx_arith(env, BASE, sti, sti, st0);                                                    \
        }                                                                                          \
    }                                                                                              \
    void target_i386_helper_##name##p_STN_ST0(CPUX86State *env, int i)                             \
    {                                                                                              \
        target_i386_helper_##name##_STN_ST0(env, i);                                               \
        target_i386_helper_fpop(env);                                                              \
    }                                                                                              \
    void target_i386_helper_##name##s_ST0(CPUX86State *env, uint32_t raw)                          \
    {                                                                                              \
        fx_arith_m<FxM32>(env, MOP, raw);                                                          \
    }                                                                                              \
    void target_i386_helper_##name##l_ST0(CPUX86State *env, uint64_t raw)                          \
    {                                                                                              \
        fx_arith_m<FxM64>(env, MOP, raw);                                                          \
    }

// With ST0 = 5 and ST1 = 3, fsub_STN_ST0 leaves ST1 = 3 - 5 = -2, while fsubr_STN_ST0 leaves ST1 =
// 5 - 3 = 2. The popping forms store first and pop afterwards, because i counts from the top of
// stack as it stood before the pop. REV affects only the register forms; memory forms carry the
// reversal in MOP.
FX_ARITH_FAMILY(fadd, HX87_ADD, false, HX87_ADD)
FX_ARITH_FAMILY(fmul, HX87_MUL, false, HX87_MUL)
FX_ARITH_FAMILY(fsub, HX87_SUB, false, HX87_SUB)
FX_ARITH_FAMILY(fsubr, HX87_SUB, true, HX87_SUBR)
FX_ARITH_FAMILY(fdiv, HX87_DIV, false, HX87_DIV)
FX_ARITH_FAMILY(fdivr, HX87_DIV, true, HX87_DIVR)

// --- Comparisons -------------------------------------------------------------

FloatRelation fx_cmp_noz_fast(floatx80 a, floatx80 b)
{
    // Both inputs must be zero or normal, which callers check first. A zero exponent can then be
    // read as zero, and no unordered result is needed: a NaN passed in here would be ranked as if
    // it were a number.
    bool az = (a.high & 0x7FFF) == 0, bz = (b.high & 0x7FFF) == 0;
    bool an = a.high >> 15, bn = b.high >> 15;
    // Signs are ignored here, so +0 and -0 compare equal.
    if (az && bz) {
        return float_relation_equal;
    }
    // Against a zero a, the sign of b alone decides: zero is greater than a negative b and less
    // than a positive one.
    if (az) {
        return bn ? float_relation_greater : float_relation_less;
    }
    if (bz) {
        return an ? float_relation_less : float_relation_greater;
    }
    if (an != bn) {
        return an ? float_relation_less : float_relation_greater;
    }
    // Equality has to be settled before the magnitude test below, which has only two outcomes and
    // would report equal values as less or greater.
    if (a.high == b.high && a.low == b.low) {
        return float_relation_equal;
    }
    // Signs match from here on, so magnitude decides: the exponent first, then the significand. A
    // larger magnitude means a smaller value when both are negative. For -3 against -2 the
    // exponents are equal and the significand of -3 is larger, so bigger and an are both true and
    // the result is less.
    uint16_t ae = a.high & 0x7FFF, be = b.high & 0x7FFF;
    bool bigger = ae != be ? ae > be : a.low > b.low;
    return bigger == an ? float_relation_less : float_relation_greater;
}

static inline void fx_set_fcom(CPUX86State *env, FloatRelation rel)
{
    // The mask clears C0, C1, C2 and C3 together, so no bit of an earlier comparison remains. The
    // stack top field and the exception bits in fpus are left as they were.
    env->fpus = (env->fpus & ~0x4700) | fcom_ccval[rel + 1];
}

static inline void fx_set_fcomi(CPUX86State *env, FloatRelation rel)
{
    // cc_src is replaced as a whole, so flags other than ZF, PF and CF become zero. Setting cc_op
    // to CC_OP_EFLAGS marks cc_src as holding the flag bits themselves, so both assignments belong
    // together.
    env->cc_src = fcomi_ccval[rel + 1];
    env->cc_op = CC_OP_EFLAGS;
}

static FloatRelation fx_compare_soft(CPUX86State *env, floatx80 a, floatx80 b, bool quiet)
{
    // The two differ only for quiet NaNs: the ordinary compare raises invalid for them, the quiet
    // one does not. Signalling NaNs raise it in both, and both return unordered.
    return quiet ? floatx80_compare_quiet(a, b, &env->fp_status)
                 : floatx80_compare(a, b, &env->fp_status);
}

void fx_fcom_slow(CPUX86State *env, floatx80 a, floatx80 b, bool quiet)
{
    int old = save_exception_flags(env);
    FloatRelation rel = fx_compare_soft(env, a, b, quiet);
    fx_set_fcom(env, rel);
    merge_exception_flags(env, old);
}

void fx_fcomi_slow(CPUX86State *env, floatx80 a, floatx80 b, bool quiet)
{
    int old = save_exception_flags(env);
    FloatRelation rel = fx_compare_soft(env, a, b, quiet);
    fx_set_fcomi(env, rel);
    merge_exception_flags(env, old);
}

template <typename F> static void fx_fcom_m_slow(CPUX86State *env, typename F::T raw)
{
    int old = save_exception_flags(env);
    floatx80 m = F::conv(env, raw);
    // The memory forms use the signalling compare, as FCOM does, so there is no quiet parameter to
    // pass.
    fx_set_fcom(env, floatx80_compare(fx_st(env, 0), m, &env->fp_status));
    merge_exception_flags(env, old);
}

void fx_fcoms_slow(CPUX86State *env, uint32_t raw)
{
    fx_fcom_m_slow<FxM32>(env, raw);
}

void fx_fcoml_slow(CPUX86State *env, uint64_t raw)
{
    fx_fcom_m_slow<FxM64>(env, raw);
}

template <typename F> static inline void fx_fcom_m(CPUX86State *env, typename F::T raw)
{
    floatx80 st0 = fx_st(env, 0);
    // Only hx87_off is tested, not hx87_prepare, because the comparison is done on integers and
    // never runs on the host unit. The class tests must precede F::load and fx_cmp_noz_fast, which
    // depend on them.
    if (!hx87_off && F::noz(raw) && fx_normal_or_zero(st0)) {
        fx_set_fcom(env, fx_cmp_noz_fast(st0, F::load(raw)));
    } else {
        fx_fcom_m_slow<F>(env, raw);
    }
}

static inline void fx_fcom(CPUX86State *env, floatx80 a, floatx80 b, bool quiet)
{
    // The quiet argument matters only on the slow path, since no NaN passes these class tests.
    if (!hx87_off && fx_normal_or_zero(a) && fx_normal_or_zero(b)) {
        fx_set_fcom(env, fx_cmp_noz_fast(a, b));
    } else {
        fx_fcom_slow(env, a, b, quiet);
    }
}

static inline void fx_fcomi(CPUX86State *env, floatx80 a, floatx80 b, bool quiet)
{
    if (!hx87_off && fx_normal_or_zero(a) && fx_normal_or_zero(b)) {
        fx_set_fcomi(env, fx_cmp_noz_fast(a, b));
    } else {
        fx_fcomi_slow(env, a, b, quiet);
    }
}

void target_i386_helper_fcom_ST0_FT0(CPUX86State *env)
{
    fx_fcom(env, fx_st(env, 0), env->ft0, false);
}

void target_i386_helper_fucom_ST0_FT0(CPUX86State *env)
{
    fx_fcom(env, fx_st(env, 0), env->ft0, true);
}

void target_i386_helper_fcomi_ST0_FT0(CPUX86State *env)
{
    fx_fcomi(env, fx_st(env, 0), env->ft0, false);
}

void target_i386_helper_fucomi_ST0_FT0(CPUX86State *env)
{
    fx_fcomi(env, fx_st(env, 0), env->ft0, true);
}

void target_i386_helper_fcom_ST0_STN(CPUX86State *env, int i)
{
    fx_fcom(env, fx_st(env, 0), fx_st(env, i), false);
}

void target_i386_helper_fcomp_ST0_STN(CPUX86State *env, int i)
{
    // Comparing before popping matters, since the pop changes which register each stack index
    // names.
    target_i386_helper_fcom_ST0_STN(env, i);
    target_i386_helper_fpop(env);
}

void target_i386_helper_fcompp_ST0_ST1(CPUX86State *env)
{
    target_i386_helper_fcom_ST0_STN(env, 1);
    target_i386_helper_fpop(env);
    target_i386_helper_fpop(env);
}

void target_i386_helper_fucom_ST0_STN(CPUX86State *env, int i)
{
    fx_fcom(env, fx_st(env, 0), fx_st(env, i), true);
}

void target_i386_helper_fcomi_ST0_STN(CPUX86State *env, int i)
{
    fx_fcomi(env, fx_st(env, 0), fx_st(env, i), false);
}

void target_i386_helper_fucomi_ST0_STN(CPUX86State *env, int i)
{
    fx_fcomi(env, fx_st(env, 0), fx_st(env, i), true);
}

void target_i386_helper_fcoms_ST0(CPUX86State *env, uint32_t raw)
{
    fx_fcom_m<FxM32>(env, raw);
}

void target_i386_helper_fcomps_ST0(CPUX86State *env, uint32_t raw)
{
    target_i386_helper_fcoms_ST0(env, raw);
    target_i386_helper_fpop(env);
}

void target_i386_helper_fcoml_ST0(CPUX86State *env, uint64_t raw)
{
    fx_fcom_m<FxM64>(env, raw);
}

void target_i386_helper_fcompl_ST0(CPUX86State *env, uint64_t raw)
{
    target_i386_helper_fcoml_ST0(env, raw);
    target_i386_helper_fpop(env);
}

// --- Square root -------------------------------------------------------------

void fx_sqrt_slow(CPUX86State *env)
{
    floatx80 *st0 = &fx_st(env, 0);
    int old = save_exception_flags(env);
    // Any set sign bit counts here, including -0 and negative NaNs: C2 is set and C0, C1 and C3
    // are cleared. The test has to read ST0 before the root overwrites it.
    if (st0->high & 0x8000) {
        env->fpus = (env->fpus & ~0x4300) | FPUS_C2;
    }
    *st0 = floatx80_sqrt(*st0, &env->fp_status);
    merge_exception_flags(env, old);
}

void target_i386_helper_fsqrt(CPUX86State *env)
{
    floatx80 *st0 = &fx_st(env, 0);
    if (!hx87_off) {
        // Operands with the sign bit set are kept off the host path because the slow path also has
        // to update the condition bits for them.
        if (!(st0->high & 0x8000) && fx_normal(*st0) && hx87_prepare(env)) {
            *st0 = hx87_host_sqrt(*st0);
            return;
        }
        // The root of +0 is +0 with no flags, so the register can stay as it is. -0 has high equal
        // to 0x8000 and a denormal has a nonzero low, so both miss this test and go to software.
        if (st0->high == 0 && st0->low == 0) {
            return;
        }
    }
    fx_sqrt_slow(env);
}

// --- 32- and 64-bit loads and stores -----------------------------------------

static inline floatx80 *fx_push_slot(CPUX86State *env)
{
    // The address must be taken after the push, because fpush moves the stack top and ST0 then
    // names a different register.
    target_i386_helper_fpush(env);
    return &fx_st(env, 0);
}

template <typename F> static floatx80 fx_ld_slow(CPUX86State *env, typename F::T raw, bool push)
{
    int old = save_exception_flags(env);
    floatx80 v = F::conv(env, raw);
    if (push) {
        *fx_push_slot(env) = v;
    } else {
        env->ft0 = v;
    }
    merge_exception_flags(env, old);
    return v;
}

void fx_flds_FT0_slow(CPUX86State *env, uint32_t raw)
{
    fx_ld_slow<FxM32>(env, raw, false);
}

void fx_flds_ST0_slow(CPUX86State *env, uint32_t raw)
{
    fx_ld_slow<FxM32>(env, raw, true);
}

void fx_fldl_FT0_slow(CPUX86State *env, uint64_t raw)
{
    fx_ld_slow<FxM64>(env, raw, false);
}

void fx_fldl_ST0_slow(CPUX86State *env, uint64_t raw)
{
    fx_ld_slow<FxM64>(env, raw, true);
}

// SLOW has its destination built in, so it has to agree with push: an ST0 routine with true, an
// FT0 routine with false. A mismatched pair would send denormals, infinities and NaNs to a
// different place from ordinary values.
template <typename F, void (*SLOW)(CPUX86State *, typename F::T)>
static inline void fx_ld(CPUX86State *env, typename F::T raw, bool push)
{
    if (hx87_off || !F::noz(raw)) {
        SLOW(env, raw);
    } else if (push) {
        *fx_push_slot(env) = F::load(raw);
    } else {
        env->ft0 = F::load(raw);
    }
}

void target_i386_helper_flds_FT0(CPUX86State *env, uint32_t raw)
{
    fx_ld<FxM32, fx_flds_FT0_slow>(env, raw, false);
}

void target_i386_helper_flds_ST0(CPUX86State *env, uint32_t raw)
{
    fx_ld<FxM32, fx_flds_ST0_slow>(env, raw, true);
}

void target_i386_helper_fldl_FT0(CPUX86State *env, uint64_t raw)
{
    fx_ld<FxM64, fx_fldl_FT0_slow>(env, raw, false);
}

void target_i386_helper_fldl_ST0(CPUX86State *env, uint64_t raw)
{
    fx_ld<FxM64, fx_fldl_ST0_slow>(env, raw, true);
}

static floatx80 fx_i32_soft(CPUX86State *env, int32_t val)
{
    // An int32 can need more bits than reduced precision offers: 16777217 takes 25, so a 24-bit
    // setting would round it. Precision is raised to extended for the conversion and then put
    // back. The result is exact for every input, so no flag save and merge is needed.
    FloatX80RoundPrec prec = env->fp_status.floatx80_rounding_precision;
    set_floatx80_rounding_precision(floatx80_precision_x, &env->fp_status);
    floatx80 r = int32_to_floatx80(val, &env->fp_status);
    set_floatx80_rounding_precision(prec, &env->fp_status);
    return r;
}

void target_i386_helper_fildl_FT0(CPUX86State *env, int32_t val)
{
    env->ft0 = hx87_off ? fx_i32_soft(env, val) : fx_from_i32(val);
}

void target_i386_helper_fildl_ST0(CPUX86State *env, int32_t val)
{
    floatx80 v = hx87_off ? fx_i32_soft(env, val) : fx_from_i32(val);
    *fx_push_slot(env) = v;
}

// A real store signals no denormal operand (the host unit reports only
// underflow and precision for a denormal source), though the conversion
// notes that it used one.
static inline void fx_drop_store_denormal(CPUX86State *env)
{
    set_float_exception_flags(get_float_exception_flags(&env->fp_status) &
                                  ~float_flag_input_denormal_used,
                              &env->fp_status);
}

uint32_t fx_store32_slow(CPUX86State *env)
{
    int old = save_exception_flags(env);
    uint32_t r = floatx80_to_float32(fx_st(env, 0), &env->fp_status);
    // This must sit between the conversion and the merge; once merged, the denormal flag would
    // already have been passed on.
    fx_drop_store_denormal(env);
    merge_exception_flags(env, old);
    return r;
}

uint64_t fx_store64_slow(CPUX86State *env)
{
    int old = save_exception_flags(env);
    uint64_t r = floatx80_to_float64(fx_st(env, 0), &env->fp_status);
    fx_drop_store_denormal(env);
    merge_exception_flags(env, old);
    return r;
}

uint32_t target_i386_helper_fsts_ST0(CPUX86State *env)
{
    floatx80 st0 = fx_st(env, 0);
    if (!hx87_off) {
        uint16_t e = st0.high & 0x7FFF;
        // The lower bound 0x3F81 is the exponent of 2^-126, the smallest normal float32. The upper
        // bound 0x407D stops one below the largest float32 exponent, so rounding up gives at most
        // 2^127 and cannot overflow. The top significand bit must be set, which rejects encodings
        // without their integer bit.
        if (e >= 0x3F81 && e <= 0x407D && (st0.low >> 63) && hx87_prepare(env)) {
            return hx87_host_st32(st0);
        }
        // A zero keeps only its sign: for -0, high >> 15 is 1 and the result is 0x80000000.
        // Denormals have a nonzero low and go on to the slow path.
        if (e == 0 && st0.low == 0) {
            return uint32_t(st0.high >> 15) << 31;
        }
    }
    return fx_store32_slow(env);
}

uint64_t target_i386_helper_fstl_ST0(CPUX86State *env)
{
    floatx80 st0 = fx_st(env, 0);
    if (!hx87_off) {
        uint16_t e = st0.high & 0x7FFF;
        // The same limits for float64: 0x3C01 is the exponent of 2^-1022, the smallest normal, and
        // 0x43FD is that of 2^1022, one below the largest, which leaves room for rounding up.
        if (e >= 0x3C01 && e <= 0x43FD && (st0.low >> 63) && hx87_prepare(env)) {
            return hx87_host_st64(st0);
        }
        if (e == 0 && st0.low == 0) {
            // The sign is widened to 64 bits before the shift, since shifting an int by 63 would
            // be undefined.
            return uint64_t(st0.high >> 15) << 63;
        }
    }
    return fx_store64_slow(env);
}
