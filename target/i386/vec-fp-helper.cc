// SSE and SSE2 floating point on sse_status: packed and scalar arithmetic,
// minimum and maximum (the second source wins for NaNs and zeros),
// square roots, the exact reciprocals, the horizontal and alternating
// forms, the 32 compare predicates, COMIS/UCOMIS into EFLAGS, the
// conversions with the integer indefinite, and the single and double
// shuffles.  Elements are computed in software, in ascending order,
// except where ADD, SUB, MUL, DIV and SQRT may run on the host unit (the
// banded operands below), and the compares, MIN, MAX and COMIS/UCOMIS on
// operands that are neither NaNs nor denormals.
#include "util/osdep.h"
#include "fpu/softfloat.h"
#include "target/i386/fpu-helper.h"
#include "target/i386/tcg/helper-proto.h"
#include "target/i386/vec-fp-helper.h"

#include <cstring>
#include <immintrin.h>

namespace
{

// Reads element i of r, with i counted in elements of T and not in bytes: lane<uint64_t>(r, 1)
// covers bytes 8 to 15. The memcpy lets a register be read at any element width without breaking
// the aliasing or alignment rules. The index is not checked, so callers must stay within the
// register.
template <typename T> T lane(const ZMMReg *r, int i)
{
    T v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(r) + i * int(sizeof(T)), sizeof(T));
    return v;
}

// The write side of lane, but onto a plain byte buffer. Callers fill a local array with it and
// copy that to the destination at the end, so a destination that is also a source is not
// overwritten while elements are still being read.
template <typename T> void set_lane(uint8_t *r, int i, T v)
{
    memcpy(r + i * int(sizeof(T)), &v, sizeof(T));
}

// Returns a pointer into env, so flags raised through it stay in the guest's state and add to
// those already there.
float_status *st(CPUX86State *env)
{
    return &env->sse_status;
}

// Loads bytes 0 to 15 for half 0 and bytes 16 to 31 for half 1. The unaligned form is used, so
// nothing is asked of the register's address.
__m128i load16(const ZMMReg *r, int half)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(r->_b_ZMMReg + 16 * half));
}

// Writes 16 bytes and leaves the rest of the register as it was, which lets the scalar and 128-bit
// forms keep whatever lies above them.
void store16(ZMMReg *r, int half, __m128i x)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(r->_b_ZMMReg + 16 * half), x);
}

// ---- The host path of the compares, MIN and MAX -------------------------------------------
//
// These raise a flag only on a NaN (invalid) or a denormal (denormal, and
// DAZ would read it as zero); on zeros, normals and infinities the host
// instruction gives the software's result under any MXCSR, flags untouched.

// Lanes that hold a NaN or a denormal.
__m128i ps_odd(__m128i x)
{
    // A lane is odd when its exponent field is at either end, 0 or 0xFF, and its fraction is not
    // zero. For 0x00000001 the exponent is 0 and the fraction 1, so the lane becomes all ones. For
    // infinity, 0x7F800000, the exponent is 0xFF but the fraction is 0, so the lane stays zero, as
    // it does for zeros.
    __m128i zero = _mm_setzero_si128();
    __m128i e = _mm_and_si128(_mm_srli_epi32(x, 23), _mm_set1_epi32(0xFF));
    __m128i m = _mm_and_si128(x, _mm_set1_epi32(0x7FFFFF));
    __m128i edge = _mm_or_si128(_mm_cmpeq_epi32(e, zero), _mm_cmpeq_epi32(e, _mm_set1_epi32(0xFF)));
    return _mm_andnot_si128(_mm_cmpeq_epi32(m, zero), edge);
}

// The double form of ps_odd: an 11-bit exponent above a 52-bit fraction, compared as whole 64-bit
// lanes. The result is again a mask of all-ones or all-zero lanes, so the caller can OR the masks
// of two sources and test them at once.
__m128i pd_odd(__m128i x)
{
    __m128i zero = _mm_setzero_si128();
    __m128i e = _mm_and_si128(_mm_srli_epi64(x, 52), _mm_set1_epi64x(0x7FF));
    __m128i m = _mm_and_si128(x, _mm_set1_epi64x(0xFFFFFFFFFFFFFLL));
    __m128i edge =
        _mm_or_si128(_mm_cmpeq_epi64(e, zero), _mm_cmpeq_epi64(e, _mm_set1_epi64x(0x7FF)));
    return _mm_andnot_si128(_mm_cmpeq_epi64(m, zero), edge);
}

// The scalar opposite of ps_odd and pd_odd: true for zeros, normals and infinities, given as raw
// bits. 0x3F800000 passes at once because its fraction is 0; 0x7FC00000 has a fraction and the
// exponent 0xFF, so it fails, as does any denormal.
template <typename T> bool plain(T x)
{
    constexpr int mant = sizeof(T) == 8 ? 52 : 23;
    constexpr T emax = sizeof(T) == 8 ? 0x7FF : 0xFF;
    T e = (x >> mant) & emax, m = x & ((T(1) << mant) - 1);
    return m == 0 || (e != 0 && e != emax);
}

// Chosen at compile time, so each instance of plain_fast carries the code of one operation. MIN
// and MAX pass an ACCEPT of 0, which plain_half reads for PLAIN_CMP alone.
enum PlainOp { PLAIN_CMP, PLAIN_MIN, PLAIN_MAX };

// Bit r + 1 of ACCEPT is set when relation r (-1 less .. 2 unordered) holds.
constexpr unsigned L = 1, E = 2, G = 4, U = 8;

// The packed single and double forms of the host operations the plain
// path needs, chosen by the vector type.
// clang-format off
inline __m128 host_min(__m128 a, __m128 b) { return _mm_min_ps(a, b); }
// The order of the operands matters in the minimum and maximum: the host instruction returns its
// second operand when both are zeros. The minimum of +0 and -0 is thus -0, the same answer as fmin
// gives, and swapping a and b would change it.
inline __m128d host_min(__m128d a, __m128d b) { return _mm_min_pd(a, b); }
inline __m128 host_max(__m128 a, __m128 b) { return _mm_max_ps(a, b); }
inline __m128d host_max(__m128d a, __m128d b) { return _mm_max_pd(a, b); }
inline __m128 host_lt(__m128 a, __m128 b) { return _mm_cmplt_ps(a, b); }
// The host's less-than signals invalid on a quiet NaN too, whatever the guest's predicate asks
// for. That makes no difference here, because operands reach it after the NaN test.
inline __m128d host_lt(__m128d a, __m128d b) { return _mm_cmplt_pd(a, b); }
inline __m128 host_eq(__m128 a, __m128 b) { return _mm_cmpeq_ps(a, b); }
inline __m128d host_eq(__m128d a, __m128d b) { return _mm_cmpeq_pd(a, b); }
inline __m128 host_or(__m128 a, __m128 b) { return _mm_or_ps(a, b); }
inline __m128d host_or(__m128d a, __m128d b) { return _mm_or_pd(a, b); }
// clang-format on

// One 128-bit half (of singles or doubles) of V OP S; without NaNs only
// less, equal and greater remain.
template <PlainOp OP, unsigned ACCEPT, typename V> V plain_half(V a, V b)
{
    // OP and ACCEPT are template constants, so these tests settle at compile time and one sequence
    // of host instructions is left.
    if (OP == PLAIN_MIN) {
        return host_min(a, b);
    }
    if (OP == PLAIN_MAX) {
        return host_max(a, b);
    }
    // Starts with every lane false. An ACCEPT of 0, the false predicates, returns this as it is,
    // while L | E | G ORs three masks of which exactly one holds in each lane and so gives all
    // ones.
    V r{};
    if (ACCEPT & L) {
        r = host_or(r, host_lt(a, b));
    }
    if (ACCEPT & E) {
        r = host_or(r, host_eq(a, b));
    }
    if (ACCEPT & G) {
        // Greater is less-than with the operands exchanged. The U bit is not looked at, since
        // unordered cannot occur without a NaN; E | G | U therefore gives the same code here as E
        // | G.
        r = host_or(r, host_lt(b, a));
    }
    return r;
}

// N elements (SCALAR: element 0, the rest of 16 bytes from V) of D = V OP
// S on the host when every element computed is plain; false, nothing
// written, otherwise.
template <typename T, int N, bool SCALAR, PlainOp OP, unsigned ACCEPT>
bool plain_fast(ZMMReg *d, const ZMMReg *v, const ZMMReg *s)
{
    constexpr bool dbl = sizeof(T) == 8;
    // The switch that turns the host paths off. Returning false sends the caller to the software
    // form, which gives the same result.
    if (hx87_off) {
        return false;
    }
    if (SCALAR) {
        // Element 0 alone decides. The upper elements of v and s may hold NaNs or denormals,
        // because the result takes them over from v or ignores them.
        if (!plain(lane<T>(v, 0)) || !plain(lane<T>(s, 0))) {
            return false;
        }
        __m128i a = load16(v, 0), b = load16(s, 0);
        if (dbl) {
            __m128d x = _mm_castsi128_pd(a), y = _mm_castsi128_pd(b);
            // The scalar minimum and maximum keep the upper part of x by themselves. The compare
            // works on the whole vector, so _mm_move_sd takes its low element and restores the
            // rest from x, that is from v.
            __m128d r = OP == PLAIN_MIN   ? _mm_min_sd(x, y)
                        : OP == PLAIN_MAX ? _mm_max_sd(x, y)
                                          : _mm_move_sd(x, plain_half<OP, ACCEPT>(x, y));
            store16(d, 0, _mm_castpd_si128(r));
        } else {
            __m128 x = _mm_castsi128_ps(a), y = _mm_castsi128_ps(b);
            __m128 r = OP == PLAIN_MIN   ? _mm_min_ss(x, y)
                       : OP == PLAIN_MAX ? _mm_max_ss(x, y)
                                         : _mm_move_ss(x, plain_half<OP, ACCEPT>(x, y));
            store16(d, 0, _mm_castps_si128(r));
        }
        // Counts one per instruction here, however many elements it handled. The reciprocal and
        // conversion helpers below count one per element instead.
        sse_fast_count++;
        return true;
    }
    // The number of 16-byte halves: 8 singles give 8 * 4 / 16 = 2, and 2 doubles give 2 * 8 / 16 =
    // 1.
    constexpr int halves = N * int(sizeof(T)) / 16;
    // Both halves are tested before anything is stored. If the first were written and the second
    // then refused, the software form would start again from sources that d may already have
    // overwritten.
    for (int h = 0; h < halves; h++) {
        __m128i a = load16(v, h), b = load16(s, h);
        __m128i odd = dbl ? _mm_or_si128(pd_odd(a), pd_odd(b)) : _mm_or_si128(ps_odd(a), ps_odd(b));
        if (!_mm_testz_si128(odd, odd)) {
            return false;
        }
    }
    // The sources are loaded again for each half, just before that half is stored. Result half h
    // depends on half h of v and s and on nothing else, so d may be the same register as either
    // source.
    for (int h = 0; h < halves; h++) {
        __m128i a = load16(v, h), b = load16(s, h);
        store16(
            d, h,
            dbl ? _mm_castpd_si128(plain_half<OP, ACCEPT>(_mm_castsi128_pd(a), _mm_castsi128_pd(b)))
                : _mm_castps_si128(
                      plain_half<OP, ACCEPT>(_mm_castsi128_ps(a), _mm_castsi128_ps(b))));
    }
    sse_fast_count++;
    return true;
}

// The four basic operations by format.
struct F32 {
    using T = float32;
    static T add(T a, T b, float_status *s) { return float32_add(a, b, s); }
    static T sub(T a, T b, float_status *s) { return float32_sub(a, b, s); }
    static T mul(T a, T b, float_status *s) { return float32_mul(a, b, s); }
    static T div(T a, T b, float_status *s) { return float32_div(a, b, s); }
    static T sqrt(T a, float_status *s) { return float32_sqrt(a, s); }
    // cmp raises invalid for any NaN, quiet ones included, while cmpq raises it for signalling
    // NaNs alone. Both return the same relation, so the choice shows up in the flags and not in
    // the result.
    static FloatRelation cmp(T a, T b, float_status *s) { return float32_compare(a, b, s); }
    static FloatRelation cmpq(T a, T b, float_status *s) { return float32_compare_quiet(a, b, s); }
};

// Has the same member names as F32, so the templates below take either as F and get the width, the
// element type and the softfloat routines from it.
struct F64 {
    using T = float64;
    static T add(T a, T b, float_status *s) { return float64_add(a, b, s); }
    static T sub(T a, T b, float_status *s) { return float64_sub(a, b, s); }
    static T mul(T a, T b, float_status *s) { return float64_mul(a, b, s); }
    static T div(T a, T b, float_status *s) { return float64_div(a, b, s); }
    static T sqrt(T a, float_status *s) { return float64_sqrt(a, s); }
    static FloatRelation cmp(T a, T b, float_status *s) { return float64_compare(a, b, s); }
    static FloatRelation cmpq(T a, T b, float_status *s) { return float64_compare_quiet(a, b, s); }
};

// N elements of d = OP(v, s); with SCALAR only element 0 and the rest of
// the register copied from v.
template <typename F, int N, bool SCALAR, typename Op>
void binary(CPUX86State *env, ZMMReg *d, const ZMMReg *v, const ZMMReg *s, Op op)
{
    using T = typename F::T;
    // The number of elements in the register form that holds N: for singles, 4 when N is 4 or less
    // and 8 when N is 8; for doubles, 2 or 4. In the packed forms this equals N, so the copy loop
    // below has nothing to do.
    constexpr int all = 16 / int(sizeof(T)) * (N > 16 / int(sizeof(T)) ? 2 : 1);
    // Results gather here and reach d at the end, so d may be v or s. Flags gather in sse_status
    // as the loop runs, from the low element to the high one.
    uint8_t r[32];
    int n = SCALAR ? 1 : N;
    for (int i = 0; i < n; i++) {
        set_lane<T>(r, i, op(lane<T>(v, i), lane<T>(s, i), st(env)));
    }
    // Runs for the scalar forms: elements 1 to 3 of a single, or element 1 of a double, are taken
    // from v.
    for (int i = n; i < (SCALAR ? 16 / int(sizeof(T)) : all); i++) {
        set_lane<T>(r, i, lane<T>(v, i));
    }
    // The scalar forms write 16 bytes and the packed forms write N elements. Bytes of d above that
    // are left alone, so any clearing of the upper part has to happen outside this function.
    memcpy(d, r, SCALAR ? 16 : size_t(all) * sizeof(T));
}

// Returns a when it is strictly less and b in every other case. Equal and unordered both fall to
// b, so with a = +0 and b = -0 the result is -0, and if either operand is a NaN the result is b.
// The compare is the signalling one, so a quiet NaN raises invalid.
template <typename F> typename F::T fmin(typename F::T a, typename F::T b, float_status *s)
{
    return F::cmp(a, b, s) == float_relation_less ? a : b;
}

// Asks whether b is less than a, rather than reusing fmin's order, so that equal and unordered
// again fall to b.
template <typename F> typename F::T fmax(typename F::T a, typename F::T b, float_status *s)
{
    return F::cmp(b, a, s) == float_relation_less ? a : b;
}

// Drops the first operand so that a one-source root fits the two-operand shape binary expects. In
// the scalar form binary still uses v for the upper elements; in the packed form the same register
// is passed twice.
template <typename F> typename F::T fsqrt2(typename F::T, typename F::T b, float_status *s)
{
    return F::sqrt(b, s);
}

// 1 / x and 1 / sqrt(x), correctly rounded, flags left as they were.
// With the flags dropped only the rounding mode and FZ and DAZ can tell
// the host's division and root from the software's: at round to nearest
// the host computes every element that is not a denormal and, for the
// reciprocal, not above 2^126 (whose result FZ would flush).
__m128 host_one_over(__m128 x)
{
    return _mm_div_ss(_mm_set_ss(1.0f), x);
}

// Looks at the guest's rounding mode and not at its exception masks or sticky flags, as masked_pe
// does, because the reciprocals drop the flags anyway.
bool host_rounds_as(const float_status *s)
{
    return !hx87_off && get_float_rounding_mode(s) == float_round_nearest_even;
}

float32 rcp(float32, float32 x, float_status *s)
{
    uint32_t e = (x >> 23) & 0xFF;
    // Exponent field 253 begins at 2^126 (253 - 127 = 126), and the reciprocal of anything above
    // that lies below 2^-126, the least normal single. Field 252 is still fine, since its
    // reciprocals stay above 2^-126. Infinity has the field 255 and passes, giving zero; NaNs and
    // denormals are refused by plain.
    if (host_rounds_as(s) && plain(x) && e != 253 && e != 254) {
        sse_fast_count++;
        return uint32_t(_mm_cvtsi128_si32(
            _mm_castps_si128(host_one_over(_mm_castsi128_ps(_mm_cvtsi32_si128(int(x)))))));
    }
    // The division may raise flags such as inexact or divide by zero, and the reciprocal must not
    // show them. The flags are saved, the software division runs under the guest's own rounding
    // and denormal settings, and the saved flags go back. 0x3F800000 is 1.0 as bits.
    int flags = get_float_exception_flags(s);
    float32 r = float32_div(0x3F800000, x, s);
    set_float_exception_flags(flags, s);
    return r;
}

float32 rsqrt(float32, float32 x, float_status *s)
{
    // Infinities are already plain, so the second test adds the NaNs, which leaves the denormals
    // as the refused inputs. No range test like the one in rcp is needed: the root of a normal
    // single lies between 2^-63 and 2^64, so its reciprocal is always normal too.
    if (host_rounds_as(s) && (plain(x) || (x & 0x7F800000) == 0x7F800000)) {
        sse_fast_count++;
        __m128 v = _mm_castsi128_ps(_mm_cvtsi32_si128(int(x)));
        return uint32_t(_mm_cvtsi128_si32(_mm_castps_si128(host_one_over(_mm_sqrt_ss(v)))));
    }
    int flags = get_float_exception_flags(s);
    // Root first, then the division, each rounded to single. The host path performs the same two
    // steps, which keeps the two in agreement bit for bit. The flags of both steps are dropped
    // together by the line that follows.
    float32 r = float32_div(0x3F800000, float32_sqrt(x, s), s);
    set_float_exception_flags(flags, s);
    return r;
}

// Horizontal pairs per 128-bit lane: results from v then from s.
template <typename F, int LANES, bool SUB>
void horizontal(CPUX86State *env, ZMMReg *d, const ZMMReg *v, const ZMMReg *s)
{
    using T = typename F::T;
    // Elements in a 128-bit lane: 4 singles or 2 doubles. Pairs never cross a lane, so the 256-bit
    // form is the 128-bit one done twice.
    constexpr int per = 16 / int(sizeof(T));
    uint8_t r[32];
    for (int l = 0; l < LANES; l++) {
        for (int i = 0; i < per; i++) {
            const ZMMReg *src = i < per / 2 ? v : s;
            // The first half of each lane's results comes from pairs of v, the second half from
            // pairs of s. With singles, l = 1 and i = 3, the source is s and k = 4 + 2 * (3 % 2) =
            // 6, so result 7 is s[6] + s[7], or s[6] - s[7] when SUB is set.
            int k = l * per + 2 * (i % (per / 2));
            T a = lane<T>(src, k), b = lane<T>(src, k + 1);
            set_lane<T>(r, l * per + i, SUB ? F::sub(a, b, st(env)) : F::add(a, b, st(env)));
        }
    }
    // d is written once every pair has been read, because a result's slot can lie on top of a pair
    // still needed: result 1 comes from elements 2 and 3.
    memcpy(d, r, size_t(16 * LANES));
}

template <typename F, int N>
void addsub(CPUX86State *env, ZMMReg *d, const ZMMReg *v, const ZMMReg *s)
{
    using T = typename F::T;
    uint8_t r[32];
    for (int i = 0; i < N; i++) {
        T a = lane<T>(v, i), b = lane<T>(s, i);
        // Even elements subtract and odd ones add: (a0 - b0, a1 + b1, a2 - b2, a3 + b3) for four
        // singles. The host's addsub instruction uses the same order.
        set_lane<T>(r, i, (i & 1) ? F::add(a, b, st(env)) : F::sub(a, b, st(env)));
    }
    memcpy(d, r, size_t(N) * sizeof(T));
}

// ---- Compare predicates ------------------------------------------------------------

template <typename F, int N, bool SCALAR, bool QUIET, unsigned ACCEPT>
void compare(CPUX86State *env, ZMMReg *d, const ZMMReg *v, const ZMMReg *s)
{
    using T = typename F::T;
    // QUIET is not passed on. It matters for NaNs alone, and plain_fast refuses those, so the
    // quiet and signalling forms of a predicate share one host path.
    if (plain_fast<T, N, SCALAR, PLAIN_CMP, ACCEPT>(d, v, s)) {
        return;
    }
    // The comparison runs even when ACCEPT is 0 or covers every relation. The mask is then known
    // beforehand, but the flags raised by a NaN or a denormal still have to reach sse_status.
    binary<F, N, SCALAR>(env, d, v, s, [](T a, T b, float_status *fs) -> T {
        FloatRelation r = QUIET ? F::cmpq(a, b, fs) : F::cmp(a, b, fs);
        // The relation runs from -1 to 2, and adding 1 makes it a bit number. With ACCEPT = E | G
        // | U = 14, an unordered pair gives 14 >> 3 = 1 and a lane of all ones; a less pair gives
        // 14 >> 0, whose low bit is 0, and a lane of zeros.
        return (ACCEPT >> (int(r) + 1)) & 1 ? T(~T(0)) : T(0);
    });
}

// ---- Conversions ---------------------------------------------------------------------

// Element by element on the host where its instruction gives the
// software's bits and flags: widening plain singles (exact, no flag);
// integers to doubles (exact); integers to singles when exact or once
// inexact is recorded at round to nearest with every exception masked;
// doubles to singles whose result stays normal, and floats to integers of
// magnitude below 2^30 (no invalid), under that same gate (truncation
// under any rounding mode).
bool masked_pe(const CPUX86State *env)
{
    // 0x1F80 covers the six exception mask bits of MXCSR. With all of them set no exception can be
    // delivered, and with inexact already recorded another inexact result changes nothing, so the
    // host may run without its flags being read back. The rounding mode is not tested here;
    // to_int32_fast does that itself.
    return !hx87_off && (env->mxcsr & 0x1F80) == 0x1F80 &&
           (env->sse_status.float_exception_flags & float_flag_inexact);
}

uint64_t cvt_f32_f64(CPUX86State *env, uint32_t x)
{
    // NaNs and denormals go to the software because they may raise flags or be changed on the way,
    // a signalling NaN being made quiet for one. Any other single has an exact double, so the
    // rounding mode does not matter.
    if (!hx87_off && plain(x)) {
        sse_fast_count++;
        return uint64_t(_mm_cvtsi128_si64(_mm_castpd_si128(
            _mm_cvtss_sd(_mm_setzero_pd(), _mm_castsi128_ps(_mm_cvtsi32_si128(int(x)))))));
    }
    return float32_to_float64(x, st(env));
}

uint32_t cvt_f64_f32(CPUX86State *env, uint64_t x)
{
    // Exponent field 897 is 2^-126, since 897 - 1023 = -126, the least normal single; a double
    // below it would narrow to a denormal or to zero. Narrowing is seldom exact, which is why
    // sse_fast_ready must hold as well.
    if (sse_fast_ready(env) && (sse_f64_band<897, 252>(x))) {
        sse_fast_count++;
        return uint32_t(_mm_cvtsi128_si32(_mm_castps_si128(
            _mm_cvtsd_ss(_mm_setzero_ps(), _mm_castsi128_pd(_mm_cvtsi64_si128(int64_t(x)))))));
    }
    return float64_to_float32(x, st(env));
}

uint32_t cvt_i32_f32(CPUX86State *env, int32_t x)
{
    // A single has 24 significant bits, so every integer up to 2^24 = 16777216 in magnitude
    // converts exactly and needs no gate. 16777217 would have to be rounded, and from there on
    // sse_fast_ready decides.
    if (!hx87_off && ((x >= -(1 << 24) && x <= (1 << 24)) || sse_fast_ready(env))) {
        sse_fast_count++;
        return uint32_t(_mm_cvtsi128_si32(_mm_castps_si128(_mm_cvtsi32_ss(_mm_setzero_ps(), x))));
    }
    return int32_to_float32(x, st(env));
}

uint64_t cvt_i32_f64(CPUX86State *env, int32_t x)
{
    // A double has 53 significant bits, so every 32-bit integer is exact. No flag is raised and no
    // rounding mode applies, which leaves hx87_off as the one condition.
    if (!hx87_off) {
        sse_fast_count++;
        return uint64_t(_mm_cvtsi128_si64(_mm_castpd_si128(_mm_cvtsi32_sd(_mm_setzero_pd(), x))));
    }
    return int32_to_float64(x, st(env));
}

// The host conversion of X to an integer when it may run.
template <typename From, int32_t (*CONV)(From, float_status *)>
bool to_int32_fast(CPUX86State *env, From x, int32_t *r)
{
    constexpr bool dbl = sizeof(From) == 8;
    bool trunc;
    // CONV has a different type for singles and doubles, and a comparison with a routine of the
    // other width would not compile. The constexpr branch leaves that comparison out of the
    // instance.
    if constexpr (dbl) {
        trunc = CONV == float64_to_int32_round_to_zero;
    } else {
        trunc = CONV == float32_to_int32_round_to_zero;
    }
    // The upper limit keeps the value far enough below 2^31 that rounding cannot carry it out of
    // the int32 range. Invalid is therefore impossible on this path, and the INT32_MIN rule of
    // to_int32 need not be repeated.
    bool small = dbl ? sse_f64_band<1, 1023 + 29 - 1>(uint64_t(x))
                     : sse_f32_band<1, 127 + 29 - 1>(uint32_t(x));
    // 0x6000 is the rounding field of MXCSR, which is zero for round to nearest. A rounding
    // conversion needs it to be zero, while a truncating one ignores the mode. On a false return
    // *r has not been set, so the caller must not read it.
    if (!masked_pe(env) || !small || (!trunc && (env->mxcsr & 0x6000))) {
        return false;
    }
    if constexpr (dbl) {
        __m128d v = _mm_castsi128_pd(_mm_cvtsi64_si128(int64_t(x)));
        *r = trunc ? _mm_cvttsd_si32(v) : _mm_cvtsd_si32(v);
    } else {
        __m128 v = _mm_castsi128_ps(_mm_cvtsi32_si128(int(x)));
        *r = trunc ? _mm_cvttss_si32(v) : _mm_cvtss_si32(v);
    }
    sse_fast_count++;
    return true;
}

// The integer indefinite when the conversion raised invalid.
template <typename From, int32_t (*CONV)(From, float_status *)>
int32_t to_int32(CPUX86State *env, From x)
{
    int32_t fast;
    if (to_int32_fast<From, CONV>(env, x, &fast)) {
        return fast;
    }
    // The flags are cleared so that raised describes this one conversion. Otherwise an invalid
    // left sticky by an earlier instruction would turn a good result, say 3 from 3.0, into
    // INT32_MIN.
    int saved = get_float_exception_flags(st(env));
    set_float_exception_flags(0, st(env));
    int32_t r = CONV(x, st(env));
    int raised = get_float_exception_flags(st(env));
    // Puts the earlier flags back together with the new ones; the sticky flags may grow here but
    // not shrink.
    set_float_exception_flags(saved | raised, st(env));
    // The value of CONV is not used after invalid. For 3e9, which does not fit, and for a NaN the
    // result becomes 0x80000000, whatever the softfloat routine returned.
    return (raised & float_flag_invalid) ? INT32_MIN : r;
}

// N integers from N floats of S into D's doublewords; the rest of WIDTH
// bytes of D cleared.
template <typename From, int32_t (*CONV)(From, float_status *), int N>
void to_int32_vec(CPUX86State *env, uint8_t *d, const ZMMReg *s, int width)
{
    // Starts as zeros so that the part of WIDTH beyond N integers is cleared. Two doubles with a
    // width of 16 fill bytes 0 to 7 and leave 8 to 15 zero. WIDTH must not exceed the 32 bytes of
    // r, nor may N * 4.
    uint8_t r[32] = {};
    for (int i = 0; i < N; i++) {
        set_lane<int32_t>(r, i, to_int32<From, CONV>(env, lane<From>(s, i)));
    }
    memcpy(d, r, size_t(width));
}

uint32_t comis_eflags(FloatRelation r)
{
    // Indexed by the relation plus 1: less gives CF, equal gives ZF, greater gives no flag, and
    // unordered gives ZF, PF and CF together. PF is thus what tells an unordered result from an
    // equal or a less one.
    static const uint32_t table[4] = {CC_C, CC_Z, 0, CC_Z | CC_P | CC_C};
    return table[int(r) + 1];
}

template <typename F, bool QUIET> void comis(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    using T = typename F::T;
    T a = lane<T>(d, 0), b = lane<T>(s, 0);
    FloatRelation r;
    // With both operands plain the comparison raises nothing, so QUIET plays no part on this path.
    // Otherwise the software compare runs and sets the flags in sse_status.
    if (!hx87_off && plain(a) && plain(b)) {
        __m128i x = load16(d, 0), y = load16(s, 0);
        bool less = sizeof(T) == 8 ? _mm_comilt_sd(_mm_castsi128_pd(x), _mm_castsi128_pd(y))
                                   : _mm_comilt_ss(_mm_castsi128_ps(x), _mm_castsi128_ps(y));
        bool equal = sizeof(T) == 8 ? _mm_comieq_sd(_mm_castsi128_pd(x), _mm_castsi128_pd(y))
                                    : _mm_comieq_ss(_mm_castsi128_ps(x), _mm_castsi128_ps(y));
        // Neither less nor equal means greater, since NaNs have been ruled out. Without that test
        // an unordered pair would be reported as greater.
        r = less ? float_relation_less : equal ? float_relation_equal : float_relation_greater;
        sse_fast_count++;
    } else {
        r = QUIET ? F::cmpq(a, b, st(env)) : F::cmp(a, b, st(env));
    }
    // The two fields belong together: CC_OP_EFLAGS marks cc_src as holding the flag bits
    // themselves, not an operand to compute them from. The word written has no OF, SF or AF, so
    // those read as clear. Neither register is changed.
    env->cc_src = comis_eflags(r);
    env->cc_op = CC_OP_EFLAGS;
}

} // namespace

// ---- Arithmetic --------------------------------------------------------------------------

#define ARITH_SCALAR(name, F, op)                                                                  \
    void target_i386_helper_##name(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)              \
    {                                                                                              \
        binary<F, 1, true>(env, d, v, s, op);                                                      \
    }

namespace
{
// These four wrappers give the arithmetic a name that takes the format as its template argument,
// so ARITH_FAST can write opf<F32> and opf<F64> from one macro parameter.
template <typename F> typename F::T fadd(typename F::T a, typename F::T b, float_status *s)
{
    return F::add(a, b, s);
}
template <typename F> typename F::T fsub(typename F::T a, typename F::T b, float_status *s)
{
    return F::sub(a, b, s);
}
template <typename F> typename F::T fmul(typename F::T a, typename F::T b, float_status *s)
{
    return F::mul(a, b, s);
}
template <typename F> typename F::T fdiv(typename F::T a, typename F::T b, float_status *s)
{
    return F::div(a, b, s);
}

// ---- The host path of ADD, SUB, MUL, DIV and SQRT ----------------------------------------

enum HostOp {
    HOST_ADD,
    HOST_SUB,
    HOST_MUL,
    HOST_DIV,
    // Reads the second source alone. The packed helpers pass the same register twice, and the
    // scalar ones use the first source for the upper elements.
    HOST_SQRT,
    // From here on the operations exist in packed form alone; scalar_safe answers false for them.
    HOST_HADD,
    HOST_HSUB,
    HOST_ADDSUB
};

// All lanes of X are zeros or have an exponent field in [LO, HI].
template <int LO, int HI> bool ps_band(__m128i x)
{
    // Shifting left by one drops the sign, so -0 compares equal to zero and the top 8 bits become
    // the exponent field. For -1.0, 0xBF800000, twice is 0x7F000000 and e is 0x7F.
    __m128i twice = _mm_slli_epi32(x, 1);
    __m128i e = _mm_srli_epi32(twice, 24);
    __m128i out = _mm_or_si128(_mm_cmpgt_epi32(_mm_set1_epi32(LO), e),
                               _mm_cmpgt_epi32(e, _mm_set1_epi32(HI)));
    // Zeros have the exponent 0 and would fail any LO of 1 or more, so they are taken back out of
    // the failed lanes. Denormals also have the exponent 0 but are not zero, so they stay in; NaNs
    // and infinities, with 255, lie above the HI values used here.
    __m128i bad = _mm_andnot_si128(_mm_cmpeq_epi32(twice, _mm_setzero_si128()), out);
    return _mm_testz_si128(bad, bad);
}

// As ps_band, with a shift of 53 that leaves the 11 exponent bits. The lane comparisons are
// signed, which does no harm because e is at most 2047.
template <int LO, int HI> bool pd_band(__m128i x)
{
    __m128i twice = _mm_slli_epi64(x, 1);
    __m128i e = _mm_srli_epi64(twice, 53);
    __m128i out = _mm_or_si128(_mm_cmpgt_epi64(_mm_set1_epi64x(LO), e),
                               _mm_cmpgt_epi64(e, _mm_set1_epi64x(HI)));
    __m128i bad = _mm_andnot_si128(_mm_cmpeq_epi64(twice, _mm_setzero_si128()), out);
    return _mm_testz_si128(bad, bad);
}

// Lanes that are zeros of either sign; lanes with the sign bit set.
__m128i ps_zeros(__m128i x)
{
    return _mm_cmpeq_epi32(_mm_slli_epi32(x, 1), _mm_setzero_si128());
}
__m128i pd_zeros(__m128i x)
{
    return _mm_cmpeq_epi64(_mm_slli_epi64(x, 1), _mm_setzero_si128());
}
// M is a lane mask as the compares produce it; true when no lane is set.
bool none(__m128i m)
{
    return _mm_testz_si128(m, m);
}

// The vector forms of the bands of vec-fp-helper.h, by operation: V the
// first source (unused by SQRT), S the second.
template <HostOp OP> bool ps_safe(__m128i v, __m128i s)
{
    switch (OP) {
    case HOST_ADD:
    case HOST_SUB:
    case HOST_HADD:
    case HOST_HSUB:
    case HOST_ADDSUB:
        // The low end keeps differences normal: field 0x19 = 25 is 2^-102, whose last fraction bit
        // is worth 2^-125, so a difference that is not zero is at least that, above the 2^-126
        // limit. The high end, 253, means values below 2^127, so a sum cannot overflow. The
        // horizontal forms add within one source, and testing every element of both covers those
        // pairs too.
        return ps_band<0x19, 0x19 + 228>(v) && ps_band<0x19, 0x19 + 228>(s);
    case HOST_MUL:
        // Fields 65 to 189 are magnitudes from 2^-62 to just under 2^63. A product of two lies
        // between 2^-124 and 2^126, so it neither overflows nor becomes denormal.
        return ps_band<0x41, 0x41 + 124>(v) && ps_band<0x41, 0x41 + 124>(s);
    case HOST_DIV:
        // Over the band of the multiplication a quotient lies between 2^-125 and 2^125. A zero
        // divisor passes the band and has to be refused separately, since it raises divide by zero
        // or, for 0 / 0, invalid. A zero dividend is fine.
        return ps_band<0x41, 0x41 + 124>(v) && ps_band<0x41, 0x41 + 124>(s) && none(ps_zeros(s));
    case HOST_SQRT:
        // Any normal value will do, as a root moves the exponent towards the middle. The
        // arithmetic shift spreads the sign over the lane, and a negative lane is refused unless
        // it is -0, whose root is -0 without a flag.
        return ps_band<1, 254>(s) && none(_mm_andnot_si128(ps_zeros(s), _mm_srai_epi32(s, 31)));
    }
    return false;
}

template <HostOp OP> bool pd_safe(__m128i v, __m128i s)
{
    switch (OP) {
    case HOST_ADD:
    case HOST_SUB:
    case HOST_HADD:
    case HOST_HSUB:
    case HOST_ADDSUB:
        // The same reasoning as for singles: field 0x36 = 54 is 2^-969, whose last bit is worth
        // 2^-1021, so a nonzero difference stays above the normal limit of 2^-1022. The top field,
        // 2044, keeps values below 2^1022 and sums below 2^1023.
        return pd_band<0x36, 0x36 + 1990>(v) && pd_band<0x36, 0x36 + 1990>(s);
    case HOST_MUL:
        // Fields 514 to 1533 are magnitudes from 2^-509 to just under 2^511. Products stay between
        // 2^-1018 and 2^1022, and quotients, in the case below, between 2^-1020 and 2^1020.
        return pd_band<0x202, 0x202 + 1019>(v) && pd_band<0x202, 0x202 + 1019>(s);
    case HOST_DIV:
        return pd_band<0x202, 0x202 + 1019>(v) && pd_band<0x202, 0x202 + 1019>(s) &&
               none(pd_zeros(s));
    case HOST_SQRT:
        // SSE has no arithmetic shift for 64-bit lanes, so the sign mask comes from the signed
        // comparison 0 > s. That is false for +0 and true for -0, which the zero mask then lets
        // through.
        return pd_band<1, 2046>(s) &&
               none(_mm_andnot_si128(pd_zeros(s), _mm_cmpgt_epi64(_mm_setzero_si128(), s)));
    }
    return false;
}

template <HostOp OP> __m128 host_ps(__m128 a, __m128 b)
{
    switch (OP) {
    case HOST_ADD:
        return _mm_add_ps(a, b);
    case HOST_SUB:
        return _mm_sub_ps(a, b);
    case HOST_MUL:
        return _mm_mul_ps(a, b);
    case HOST_DIV:
        return _mm_div_ps(a, b);
    case HOST_SQRT:
        return _mm_sqrt_ps(b);
    // The host's horizontal instructions place the pairs of a first and those of b after them, as
    // horizontal does. Running them on each 128-bit half keeps pairs inside their lanes.
    case HOST_HADD:
        return _mm_hadd_ps(a, b);
    case HOST_HSUB:
        return _mm_hsub_ps(a, b);
    case HOST_ADDSUB:
        return _mm_addsub_ps(a, b);
    }
    // Every HostOp value returns from the switch; this line just gives the function a value on all
    // paths.
    return a;
}

template <HostOp OP> __m128d host_pd(__m128d a, __m128d b)
{
    switch (OP) {
    case HOST_ADD:
        return _mm_add_pd(a, b);
    case HOST_SUB:
        return _mm_sub_pd(a, b);
    case HOST_MUL:
        return _mm_mul_pd(a, b);
    case HOST_DIV:
        return _mm_div_pd(a, b);
    case HOST_SQRT:
        return _mm_sqrt_pd(b);
    case HOST_HADD:
        return _mm_hadd_pd(a, b);
    case HOST_HSUB:
        return _mm_hsub_pd(a, b);
    case HOST_ADDSUB:
        return _mm_addsub_pd(a, b);
    }
    return a;
}

// The scalar bands of element 0: T is uint32_t for single, uint64_t for
// double precision.
template <HostOp OP, typename T> bool scalar_safe(T v, T s)
{
    // Both arms of the conditionals are compiled for either T, and the casts to uint32_t keep the
    // single-precision calls well formed when T is 64 bits wide. The arm that runs matches T's
    // width, so no bits are lost.
    constexpr bool dbl = sizeof(T) == 8;
    auto add = [](T x) { return dbl ? sse_f64_safe_add(x) : sse_f32_safe_add(uint32_t(x)); };
    auto mul = [](T x) { return dbl ? sse_f64_safe_mul(x) : sse_f32_safe_mul(uint32_t(x)); };
    switch (OP) {
    case HOST_ADD:
    case HOST_SUB:
        return add(v) && add(s);
    case HOST_MUL:
        return mul(v) && mul(s);
    case HOST_DIV:
        // The dividend shares the multiplication's test, while the divisor has one of its own,
        // matching the packed form, where a zero divisor is refused and a zero dividend is not.
        return mul(v) && (dbl ? sse_f64_safe_divisor(s) : sse_f32_safe_divisor(uint32_t(s)));
    case HOST_SQRT:
        return dbl ? sse_f64_safe_sqrt(s) : sse_f32_safe_sqrt(uint32_t(s));
    default:
        return false;
    }
}

// HALVES 128-bit halves of D = V OP S on the host when every element of V
// and S passes its band; false, nothing written, otherwise.  Each half reads
// its own bytes of V and S before it writes D's.
template <HostOp OP, bool DOUBLE, int HALVES>
bool packed_fast(CPUX86State *env, ZMMReg *d, const ZMMReg *v, const ZMMReg *s)
{
    if (!sse_fast_ready(env)) {
        return false;
    }
    // The whole input is tested before the first store. On false the caller runs the software form
    // from v and s, and those must still be intact even when one of them is d.
    for (int h = 0; h < HALVES; h++) {
        __m128i a = load16(v, h), b = load16(s, h);
        bool ok = DOUBLE ? pd_safe<OP>(a, b) : ps_safe<OP>(a, b);
        if (!ok) {
            return false;
        }
    }
    for (int h = 0; h < HALVES; h++) {
        __m128i a = load16(v, h), b = load16(s, h), r;
        if (DOUBLE) {
            r = _mm_castpd_si128(host_pd<OP>(_mm_castsi128_pd(a), _mm_castsi128_pd(b)));
        } else {
            r = _mm_castps_si128(host_ps<OP>(_mm_castsi128_ps(a), _mm_castsi128_ps(b)));
        }
        // Writes HALVES * 16 bytes in all, the same number binary writes for this width, so the
        // two paths leave the same bytes of d untouched.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d->_b_ZMMReg + 16 * h), r);
    }
    sse_fast_count++;
    return true;
}

// Element 0 of V OP S with the rest of V's 16 bytes, as the host's scalar
// instruction gives it.
template <HostOp OP, bool DOUBLE>
bool scalar_fast(CPUX86State *env, ZMMReg *d, const ZMMReg *v, const ZMMReg *s)
{
    if (!sse_fast_ready(env)) {
        return false;
    }
    __m128i a = load16(v, 0), b = load16(s, 0), r;
    if (DOUBLE) {
        // Element 0 alone is tested: the scalar instructions do not compute the upper elements, so
        // whatever those hold raises nothing.
        if (!scalar_safe<OP, uint64_t>(v->ZMM_Q(0), s->ZMM_Q(0))) {
            return false;
        }
        __m128d x = _mm_castsi128_pd(a), y = _mm_castsi128_pd(b);
        // The scalar instructions copy the upper half from x, which is v, and that is the merge
        // binary does in software. The last arm is the root; any other operation has already been
        // refused by scalar_safe.
        r = _mm_castpd_si128(OP == HOST_ADD   ? _mm_add_sd(x, y)
                             : OP == HOST_SUB ? _mm_sub_sd(x, y)
                             : OP == HOST_MUL ? _mm_mul_sd(x, y)
                             : OP == HOST_DIV ? _mm_div_sd(x, y)
                                              : _mm_sqrt_sd(x, y));
    } else {
        if (!scalar_safe<OP, uint32_t>(v->ZMM_L(0), s->ZMM_L(0))) {
            return false;
        }
        __m128 x = _mm_castsi128_ps(a), y = _mm_castsi128_ps(b);
        // _mm_sqrt_ss has one operand and would keep the upper elements of y. _mm_move_ss puts its
        // low element onto x instead, so that elements 1 to 3 come from v as in the other cases.
        r = _mm_castps_si128(OP == HOST_ADD   ? _mm_add_ss(x, y)
                             : OP == HOST_SUB ? _mm_sub_ss(x, y)
                             : OP == HOST_MUL ? _mm_mul_ss(x, y)
                             : OP == HOST_DIV ? _mm_div_ss(x, y)
                                              : _mm_move_ss(x, _mm_sqrt_ss(y)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d->_b_ZMMReg), r);
    sse_fast_count++;
    return true;
}
} // namespace

// The software forms, kept out of line so that the host path stays small
// and a failed test costs one call; then the helpers that try the host
// first.
#define SLOW_PACKED(name, F, op)                                                                   \
    __attribute__((noinline)) void sse_slow_##name##_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *v,   \
                                                         ZMMReg *s)                                \
    {                                                                                              \
        binary<F, 16 / sizeof(F::T), false>(env, d, v, s, op);                                     \
    }                                                                                              \
    __attribute__((noinline)) void sse_slow_##name##_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *v,   \
                                                         ZMMReg *s)                                \
    {                                                                                              \
        binary<F, 32 / sizeof(F::T), false>(env, d, v, s, op);                                     \
    }
// Defines the software fallback that FAST_SCALAR calls under the same name; the two must be used
// as a pair.
#define SLOW_SCALAR(name, F, op)                                                                   \
    __attribute__((noinline)) void sse_slow_##name(CPUX86State *env, ZMMReg *d, ZMMReg *v,         \
                                                   ZMMReg *s)                                      \
    {                                                                                              \
        binary<F, 1, true>(env, d, v, s, op);                                                      \
    }
// Defines the 128-bit and 256-bit helpers of a name, trying one or two halves on the host. The
// matching SLOW_PACKED has to come first, because its functions are called here and are declared
// nowhere else in this file.
#define FAST_PACKED(name, hop, dbl)                                                                \
    void target_i386_helper_##name##_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)        \
    {                                                                                              \
        if (!packed_fast<hop, dbl, 1>(env, d, v, s)) {                                             \
            sse_slow_##name##_xmm(env, d, v, s);                                                   \
        }                                                                                          \
    }                                                                                              \
    void target_i386_helper_##name##_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)        \
    {                                                                                              \
        if (!packed_fast<hop, dbl, 2>(env, d, v, s)) {                                             \
            sse_slow_##name##_ymm(env, d, v, s);                                                   \
        }                                                                                          \
    }
// The host attempt writes nothing when it fails, so the fallback can be given the same registers.
#define FAST_SCALAR(name, hop, dbl)                                                                \
    void target_i386_helper_##name(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)              \
    {                                                                                              \
        if (!scalar_fast<hop, dbl>(env, d, v, s)) {                                                \
            sse_slow_##name(env, d, v, s);                                                         \
        }                                                                                          \
    }
// The software forms come before the fast ones because the fast ones call them. op is pasted with
// the suffixes ps, pd, ss and sd, opf is the softfloat wrapper and hop the host operation; the two
// must name the same arithmetic, or the result would depend on which path ran.
#define ARITH_FAST(op, opf, hop)                                                                   \
    SLOW_PACKED(op##ps, F32, opf<F32>)                                                             \
    SLOW_PACKED(op##pd, F64, opf<F64>)                                                             \
    SLOW_SCALAR(op##ss, F32, opf<F32>)                                                             \
    SLOW_SCALAR(op##sd, F64, opf<F64>)                                                             \
    FAST_PACKED(op##ps, hop, false)                                                                \
    FAST_PACKED(op##pd, hop, true)                                                                 \
    FAST_SCALAR(op##ss, hop, false)                                                                \
    FAST_SCALAR(op##sd, hop, true)

// Makes addps and addpd in _xmm and _ymm forms, plus addss and addsd, each with its sse_slow_
// partner.
ARITH_FAST(add, fadd, HOST_ADD)
ARITH_FAST(sub, fsub, HOST_SUB)
ARITH_FAST(mul, fmul, HOST_MUL)
ARITH_FAST(div, fdiv, HOST_DIV)

// MIN and MAX: the host first when every element computed is plain.
#define MINMAX_PACKED(name, F, op, pop, n)                                                         \
    void target_i386_helper_##name(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)              \
    {                                                                                              \
        if (!plain_fast<F::T, n, false, pop, 0>(d, v, s)) {                                        \
            binary<F, n, false>(env, d, v, s, op<F>);                                              \
        }                                                                                          \
    }
#define MINMAX_SCALAR(name, F, op, pop)                                                            \
    void target_i386_helper_##name(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)              \
    {                                                                                              \
        if (!plain_fast<F::T, 1, true, pop, 0>(d, v, s)) {                                         \
            binary<F, 1, true>(env, d, v, s, op<F>);                                               \
        }                                                                                          \
    }
#define MINMAX(op, pop)                                                                            \
    MINMAX_PACKED(op##ps_xmm, F32, f##op, pop, 4)                                                  \
    MINMAX_PACKED(op##ps_ymm, F32, f##op, pop, 8)                                                  \
    MINMAX_PACKED(op##pd_xmm, F64, f##op, pop, 2)                                                  \
    MINMAX_PACKED(op##pd_ymm, F64, f##op, pop, 4)                                                  \
    MINMAX_SCALAR(op##ss, F32, f##op, pop)                                                         \
    MINMAX_SCALAR(op##sd, F64, f##op, pop)
MINMAX(min, PLAIN_MIN)
MINMAX(max, PLAIN_MAX)
SLOW_SCALAR(sqrtss, F32, fsqrt2<F32>)
SLOW_SCALAR(sqrtsd, F64, fsqrt2<F64>)
FAST_SCALAR(sqrtss, HOST_SQRT, false)
FAST_SCALAR(sqrtsd, HOST_SQRT, true)
ARITH_SCALAR(rcpss, F32, rcp)
ARITH_SCALAR(rsqrtss, F32, rsqrt)

// One-source packed forms: d = op(s).
#define UNARY_PACKED(name, F, op)                                                                  \
    void target_i386_helper_##name##_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s)                   \
    {                                                                                              \
        binary<F, 16 / sizeof(F::T), false>(env, d, s, s, op);                                     \
    }                                                                                              \
    void target_i386_helper_##name##_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s)                   \
    {                                                                                              \
        binary<F, 32 / sizeof(F::T), false>(env, d, s, s, op);                                     \
    }

// The square roots' software forms and the helpers that try the host first.
#define SQRT_PACKED(name, F, dbl)                                                                  \
    __attribute__((noinline)) void sse_slow_##name##_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s)   \
    {                                                                                              \
        binary<F, 16 / sizeof(F::T), false>(env, d, s, s, fsqrt2<F>);                              \
    }                                                                                              \
    __attribute__((noinline)) void sse_slow_##name##_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s)   \
    {                                                                                              \
        binary<F, 32 / sizeof(F::T), false>(env, d, s, s, fsqrt2<F>);                              \
    }                                                                                              \
    void target_i386_helper_##name##_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s)                   \
    {                                                                                              \
        if (!packed_fast<HOST_SQRT, dbl, 1>(env, d, s, s)) {                                       \
            sse_slow_##name##_xmm(env, d, s);                                                      \
        }                                                                                          \
    }                                                                                              \
    void target_i386_helper_##name##_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s)                   \
    {                                                                                              \
        if (!packed_fast<HOST_SQRT, dbl, 2>(env, d, s, s)) {                                       \
            sse_slow_##name##_ymm(env, d, s);                                                      \
        }                                                                                          \
    }
SQRT_PACKED(sqrtps, F32, false)
SQRT_PACKED(sqrtpd, F64, true)
UNARY_PACKED(rcpps, F32, rcp)
UNARY_PACKED(rsqrtps, F32, rsqrt)

// The horizontal and alternating forms: the add band on every element of
// both sources, the host first.
#define HORIZONTAL(name, F, sub, hop, dbl)                                                         \
    void target_i386_helper_##name##_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)        \
    {                                                                                              \
        if (!packed_fast<hop, dbl, 1>(env, d, v, s)) {                                             \
            horizontal<F, 1, sub>(env, d, v, s);                                                   \
        }                                                                                          \
    }                                                                                              \
    void target_i386_helper_##name##_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)        \
    {                                                                                              \
        if (!packed_fast<hop, dbl, 2>(env, d, v, s)) {                                             \
            horizontal<F, 2, sub>(env, d, v, s);                                                   \
        }                                                                                          \
    }
HORIZONTAL(haddps, F32, false, HOST_HADD, false)
HORIZONTAL(hsubps, F32, true, HOST_HSUB, false)
HORIZONTAL(haddpd, F64, false, HOST_HADD, true)
HORIZONTAL(hsubpd, F64, true, HOST_HSUB, true)

#define ADDSUB(name, F, n, halves, dbl)                                                            \
    void target_i386_helper_##name(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)              \
    {                                                                                              \
        if (!packed_fast<HOST_ADDSUB, dbl, halves>(env, d, v, s)) {                                \
            addsub<F, n>(env, d, v, s);                                                            \
        }                                                                                          \
    }
ADDSUB(addsubps_xmm, F32, 4, 1, false)
ADDSUB(addsubps_ymm, F32, 8, 2, false)
ADDSUB(addsubpd_xmm, F64, 2, 1, true)
ADDSUB(addsubpd_ymm, F64, 4, 2, true)

// ---- The 32 predicates -------------------------------------------------------------------

#define CMP_FORMS(pred, quiet, accept)                                                             \
    void target_i386_helper_cmp##pred##ps_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)   \
    {                                                                                              \
        compare<F32, 4, false, quiet, accept>(env, d, v, s);                                       \
    }                                                                                              \
    void target_i386_helper_cmp##pred##ps_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)   \
    {                                                                                              \
        compare<F32, 8, false, quiet, accept>(env, d, v, s);                                       \
    }                                                                                              \
    void target_i386_helper_cmp##pred##pd_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)   \
    {                                                                                              \
        compare<F64, 2, false, quiet, accept>(env, d, v, s);                                       \
    }                                                                                              \
    void target_i386_helper_cmp##pred##pd_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)   \
    {                                                                                              \
        compare<F64, 4, false, quiet, accept>(env, d, v, s);                                       \
    }                                                                                              \
    void target_i386_helper_cmp##pred##ss(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)       \
    {                                                                                              \
        compare<F32, 1, true, quiet, accept>(env, d, v, s);                                        \
    }                                                                                              \
    void target_i386_helper_cmp##pred##sd(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)       \
    {                                                                                              \
        compare<F64, 1, true, quiet, accept>(env, d, v, s);                                        \
    }

CMP_FORMS(eq, true, E)
CMP_FORMS(lt, false, L)
CMP_FORMS(le, false, L | E)
CMP_FORMS(unord, true, U)
CMP_FORMS(neq, true, L | G | U)
CMP_FORMS(nlt, false, E | G | U)
CMP_FORMS(nle, false, G | U)
CMP_FORMS(ord, true, L | E | G)
CMP_FORMS(equ, true, E | U)
CMP_FORMS(nge, false, L | U)
CMP_FORMS(ngt, false, L | E | U)
CMP_FORMS(false, true, 0)
CMP_FORMS(nequ, true, L | G)
CMP_FORMS(ge, false, E | G)
CMP_FORMS(gt, false, G)
CMP_FORMS(true, true, L | E | G | U)
CMP_FORMS(eqs, false, E)
CMP_FORMS(ltq, true, L)
CMP_FORMS(leq, true, L | E)
CMP_FORMS(unords, false, U)
CMP_FORMS(neqq, false, L | G | U)
CMP_FORMS(nltq, true, E | G | U)
CMP_FORMS(nleq, true, G | U)
CMP_FORMS(ords, false, L | E | G)
CMP_FORMS(equs, false, E | U)
CMP_FORMS(ngeq, true, L | U)
CMP_FORMS(ngtq, true, L | E | U)
CMP_FORMS(falses, false, 0)
CMP_FORMS(nequs, false, L | G)
CMP_FORMS(geq, true, E | G)
CMP_FORMS(gtq, true, G)
CMP_FORMS(trues, false, L | E | G | U)

void target_i386_helper_comiss(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    // The signalling form: any NaN, quiet or not, raises invalid in addition to setting ZF, PF and
    // CF.
    comis<F32, false>(env, d, s);
}
// The quiet form: a quiet NaN gives the unordered flags without raising invalid, and a signalling
// NaN still raises it. The EFLAGS result is the same as that of comiss.
void target_i386_helper_ucomiss(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    comis<F32, true>(env, d, s);
}
void target_i386_helper_comisd(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    comis<F64, false>(env, d, s);
}
void target_i386_helper_ucomisd(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    comis<F64, true>(env, d, s);
}

// ---- Conversions ---------------------------------------------------------------------------

void target_i386_helper_cvtps2pd_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    // Goes from the top down because d may be s and each result is twice as wide as its source.
    // Writing quadword 0 first would overwrite single 1 before it was read; writing quadword 1
    // first touches bytes 8 to 15, which hold no source element.
    for (int i = 1; i >= 0; i--) {
        d->ZMM_Q(i) = cvt_f32_f64(env, lane<float32>(s, i));
    }
}
void target_i386_helper_cvtps2pd_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    // Top down again: quadword 3 covers singles 6 and 7, which are not sources, and each later
    // store falls on singles that have already been read.
    for (int i = 3; i >= 0; i--) {
        d->ZMM_Q(i) = cvt_f32_f64(env, lane<float32>(s, i));
    }
}
void target_i386_helper_cvtpd2ps_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    uint32_t r[2];
    for (int i = 0; i < 2; i++) {
        r[i] = cvt_f64_f32(env, s->ZMM_Q(i));
    }
    d->ZMM_L(0) = r[0];
    d->ZMM_L(1) = r[1];
    // Cleared after the loop, since with d the same register as s this quadword holds the second
    // source.
    d->ZMM_Q(1) = 0;
}
void target_i386_helper_cvtpd2ps_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    uint32_t r[4];
    for (int i = 0; i < 4; i++) {
        r[i] = cvt_f64_f32(env, s->ZMM_Q(i));
    }
    for (int i = 0; i < 4; i++) {
        d->ZMM_L(i) = r[i];
    }
    // Four doubles shrink to 16 bytes, and the upper 16 are zeroed. As in the 128-bit form this
    // waits until every source has been read.
    d->ZMM_Q(2) = d->ZMM_Q(3) = 0;
}
void target_i386_helper_cvtss2sd(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)
{
    // The conversion and the upper quadword are both taken before d changes, so d may be either
    // source. Bytes from 16 up are not written.
    uint64_t r = cvt_f32_f64(env, s->ZMM_L(0));
    uint64_t hi = v->ZMM_Q(1);
    d->ZMM_Q(0) = r;
    d->ZMM_Q(1) = hi;
}
void target_i386_helper_cvtsd2ss(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s)
{
    uint32_t r = cvt_f64_f32(env, s->ZMM_Q(0));
    // Elements 1 to 3 come from v, through a copy made before d is touched. The loop ends at
    // element 3, so anything above 16 bytes stays as it was.
    ZMMReg keep = *v;
    d->ZMM_L(0) = r;
    for (int i = 1; i < 4; i++) {
        d->ZMM_L(i) = keep.ZMM_L(i);
    }
}

void target_i386_helper_cvtdq2ps_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    // Source and result have the same width, so each element is read before its own slot is
    // replaced and d may be s without a buffer.
    for (int i = 0; i < 4; i++) {
        d->ZMM_L(i) = cvt_i32_f32(env, int32_t(s->ZMM_L(i)));
    }
}
void target_i386_helper_cvtdq2ps_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    for (int i = 0; i < 8; i++) {
        d->ZMM_L(i) = cvt_i32_f32(env, int32_t(s->ZMM_L(i)));
    }
}
void target_i386_helper_cvtdq2pd_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    // Top down for the reason given at cvtps2pd: the widened results would otherwise cover
    // integers not yet read.
    for (int i = 1; i >= 0; i--) {
        d->ZMM_Q(i) = cvt_i32_f64(env, int32_t(s->ZMM_L(i)));
    }
}
void target_i386_helper_cvtdq2pd_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    // With i = 3 the integer in bytes 12 to 15 goes to bytes 24 to 31, and the integers still to
    // be read lie below byte 12.
    for (int i = 3; i >= 0; i--) {
        d->ZMM_Q(i) = cvt_i32_f64(env, int32_t(s->ZMM_L(i)));
    }
}
// The MMX source is passed as a register slot: its two doublewords.
void target_i386_helper_cvtpi2ps(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    // Writes the two low singles; elements 2 and 3 of d keep their values.
    uint32_t a = s->ZMM_L(0), b = s->ZMM_L(1);
    d->ZMM_L(0) = cvt_i32_f32(env, int32_t(a));
    d->ZMM_L(1) = cvt_i32_f32(env, int32_t(b));
}
void target_i386_helper_cvtpi2pd(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    // Both integers are read first, because the first result fills 8 bytes and would cover the
    // second integer if the two slots were the same.
    uint32_t a = s->ZMM_L(0), b = s->ZMM_L(1);
    d->ZMM_Q(0) = cvt_i32_f64(env, int32_t(a));
    d->ZMM_Q(1) = cvt_i32_f64(env, int32_t(b));
}
void target_i386_helper_cvtsi2ss(CPUX86State *env, ZMMReg *d, uint32_t val)
{
    // The bits of val are taken as a signed integer, so 0xFFFFFFFF becomes -1.0. Element 0 alone
    // is written, and any merge with another source must already be in d.
    d->ZMM_L(0) = cvt_i32_f32(env, int32_t(val));
}
void target_i386_helper_cvtsi2sd(CPUX86State *env, ZMMReg *d, uint32_t val)
{
    d->ZMM_Q(0) = cvt_i32_f64(env, int32_t(val));
}

// n is the number of elements converted and width the number of bytes written to d. They differ
// for the doubles: cvtpd2dq_ymm converts 4 values into 16 bytes and clears the other 16. The MMX
// forms must pass 8, as their destination has no room for more.
#define TO_INT(name, From, conv, n, width)                                                         \
    void target_i386_helper_##name(CPUX86State *env, ZMMReg *d, ZMMReg *s)                         \
    {                                                                                              \
        to_int32_vec<From, conv, n>(env, reinterpret_cast<uint8_t *>(d), s, width);                \
    }
TO_INT(cvtps2dq_xmm, float32, float32_to_int32, 4, 16)
TO_INT(cvtps2dq_ymm, float32, float32_to_int32, 8, 32)
TO_INT(cvttps2dq_xmm, float32, float32_to_int32_round_to_zero, 4, 16)
TO_INT(cvttps2dq_ymm, float32, float32_to_int32_round_to_zero, 8, 32)
TO_INT(cvtpd2dq_xmm, float64, float64_to_int32, 2, 16)
TO_INT(cvtpd2dq_ymm, float64, float64_to_int32, 4, 32)
TO_INT(cvttpd2dq_xmm, float64, float64_to_int32_round_to_zero, 2, 16)
TO_INT(cvttpd2dq_ymm, float64, float64_to_int32_round_to_zero, 4, 32)
// MMX destinations: the 8 bytes of the register.
TO_INT(cvtps2pi, float32, float32_to_int32, 2, 8)
TO_INT(cvttps2pi, float32, float32_to_int32_round_to_zero, 2, 8)
TO_INT(cvtpd2pi, float64, float64_to_int32, 2, 8)
TO_INT(cvttpd2pi, float64, float64_to_int32_round_to_zero, 2, 8)

int32_t target_i386_helper_cvtss2si(CPUX86State *env, ZMMReg *s)
{
    // Takes the same path as one element of the packed forms, so a NaN or a value out of range
    // returns INT32_MIN with invalid raised.
    return to_int32<float32, float32_to_int32>(env, s->ZMM_L(0));
}
int32_t target_i386_helper_cvttss2si(CPUX86State *env, ZMMReg *s)
{
    // Drops the fraction whatever MXCSR says: -2.7 gives -2, where cvtss2si at round to nearest
    // gives -3.
    return to_int32<float32, float32_to_int32_round_to_zero>(env, s->ZMM_L(0));
}
int32_t target_i386_helper_cvtsd2si(CPUX86State *env, ZMMReg *s)
{
    return to_int32<float64, float64_to_int32>(env, s->ZMM_Q(0));
}
int32_t target_i386_helper_cvttsd2si(CPUX86State *env, ZMMReg *s)
{
    return to_int32<float64, float64_to_int32_round_to_zero>(env, s->ZMM_Q(0));
}

// ---- Single and double shuffles --------------------------------------------------------------

void target_i386_helper_shufps_xmm(ZMMReg *d, ZMMReg *v, ZMMReg *s, int32_t order)
{
    // The two low results come from v and the two high ones from s, each picked by two bits of
    // order. With order 0x1B the fields from the bottom are 3, 2, 1, 0, giving v[3], v[2], s[1],
    // s[0]. The array is complete before d is written, so d may be a source.
    uint32_t r[4] = {v->ZMM_L(order & 3), v->ZMM_L((order >> 2) & 3), s->ZMM_L((order >> 4) & 3),
                     s->ZMM_L((order >> 6) & 3)};
    memcpy(d, r, sizeof(r));
}
void target_i386_helper_shufps_ymm(ZMMReg *d, ZMMReg *v, ZMMReg *s, int32_t order)
{
    uint32_t r[8];
    // The same 8 bits serve both lanes, and the 4 * l offset keeps each lane choosing from its own
    // four elements.
    for (int l = 0; l < 2; l++) {
        r[4 * l] = v->ZMM_L(4 * l + (order & 3));
        r[4 * l + 1] = v->ZMM_L(4 * l + ((order >> 2) & 3));
        r[4 * l + 2] = s->ZMM_L(4 * l + ((order >> 4) & 3));
        r[4 * l + 3] = s->ZMM_L(4 * l + ((order >> 6) & 3));
    }
    memcpy(d, r, sizeof(r));
}
void target_i386_helper_shufpd_xmm(ZMMReg *d, ZMMReg *v, ZMMReg *s, int32_t order)
{
    // Two bits are used, one per result: bit 0 picks from v and bit 1 from s. Higher bits of order
    // are ignored.
    uint64_t r[2] = {v->ZMM_Q(order & 1), s->ZMM_Q((order >> 1) & 1)};
    memcpy(d, r, sizeof(r));
}
void target_i386_helper_shufpd_ymm(ZMMReg *d, ZMMReg *v, ZMMReg *s, int32_t order)
{
    // Unlike shufps, each lane has selector bits of its own, 0 and 1 for the low lane and 2 and 3
    // for the high one. Order 6 gives v[0], s[1], v[3], s[2].
    uint64_t r[4] = {v->ZMM_Q(order & 1), s->ZMM_Q((order >> 1) & 1),
                     v->ZMM_Q(2 + ((order >> 2) & 1)), s->ZMM_Q(2 + ((order >> 3) & 1))};
    memcpy(d, r, sizeof(r));
}

// ---- Fused multiply-add --------------------------------------------------------------------

namespace
{

// Declared without a body; the two specialisations below are the formats it supports.
template <typename F>
typename F::T muladd(typename F::T a, typename F::T b, typename F::T c, int flags, float_status *s);
template <> float32 muladd<F32>(float32 a, float32 b, float32 c, int flags, float_status *s)
{
    return float32_muladd(a, b, c, flags, s);
}
template <> float64 muladd<F64>(float64 a, float64 b, float64 c, int flags, float_status *s)
{
    return float64_muladd(a, b, c, flags, s);
}

// N elements a * b + c, the negations of FLAGS toggled by FLIP after each.
template <typename F, int N>
void fma(CPUX86State *env, ZMMReg *d, const ZMMReg *a, const ZMMReg *b, const ZMMReg *c, int flags,
         int flip)
{
    using T = typename F::T;
    // A buffer is needed because d may be any of the three sources. Each product and sum is
    // rounded once, by softfloat, under sse_status.
    uint8_t r[32];
    for (int i = 0; i < N; i++) {
        set_lane<T>(r, i, muladd<F>(lane<T>(a, i), lane<T>(b, i), lane<T>(c, i), flags, st(env)));
        // With flip 0 every element uses the same signs. If flip is the flag that negates c,
        // elements 0, 2, 4 use the sign given in flags and elements 1, 3, 5 the opposite, which
        // yields the alternating add and subtract forms.
        flags ^= flip;
    }
    // Copies N elements and no more. For the scalar forms that is 4 or 8 bytes, and the upper
    // elements of d stay as they were, with no merge from a source.
    memcpy(d, r, size_t(N) * sizeof(T));
}

} // namespace

// flags describes element 0, so a caller that wants the alternation to start the other way changes
// flags and leaves flip alone.
void target_i386_helper_fma4ps_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *a, ZMMReg *b, ZMMReg *c,
                                   int32_t flags, int32_t flip)
{
    fma<F32, 4>(env, d, a, b, c, flags, flip);
}
void target_i386_helper_fma4ps_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *a, ZMMReg *b, ZMMReg *c,
                                   int32_t flags, int32_t flip)
{
    fma<F32, 8>(env, d, a, b, c, flags, flip);
}
void target_i386_helper_fma4pd_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *a, ZMMReg *b, ZMMReg *c,
                                   int32_t flags, int32_t flip)
{
    fma<F64, 2>(env, d, a, b, c, flags, flip);
}
void target_i386_helper_fma4pd_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *a, ZMMReg *b, ZMMReg *c,
                                   int32_t flags, int32_t flip)
{
    fma<F64, 4>(env, d, a, b, c, flags, flip);
}
void target_i386_helper_fma4ss(CPUX86State *env, ZMMReg *d, ZMMReg *a, ZMMReg *b, ZMMReg *c,
                               int32_t flags)
{
    // With one element there is nothing to alternate, so flip is 0.
    fma<F32, 1>(env, d, a, b, c, flags, 0);
}
void target_i386_helper_fma4sd(CPUX86State *env, ZMMReg *d, ZMMReg *a, ZMMReg *b, ZMMReg *c,
                               int32_t flags)
{
    fma<F64, 1>(env, d, a, b, c, flags, 0);
}

// ---- Rounding to integral values, dot products, half precision -------------------------------

namespace
{

// MODE bit 2 set: the MXCSR rounding; else bits 0-1 choose.  Bit 3 keeps
// a clear inexact flag clear.
template <typename F, int N>
void round_elements(CPUX86State *env, uint8_t *r, const ZMMReg *s, uint32_t mode)
{
    using T = typename F::T;
    float_status *fs = st(env);
    // Kept to decide later whether inexact was already set before this instruction; the status is
    // the shared one in env, so both it and the rounding mode have to be put right at the end.
    int saved_flags = get_float_exception_flags(fs);
    FloatRoundMode saved_mode = get_float_rounding_mode(fs);
    if (!(mode & 4)) {
        set_float_rounding_mode(x86_round_mode[mode & 3], fs);
    }
    for (int i = 0; i < N; i++) {
        T x = lane<T>(s, i);
        set_lane<T>(r, i,
                    sizeof(T) == 4 ? float32_round_to_int(float32(x), fs)
                                   : float64_round_to_int(float64(x), fs));
    }
    // Removes inexact if this instruction raised it and leaves one that was sticky before. Other
    // flags, such as invalid from a signalling NaN, stay in either case. With mode 11, bit 2 is
    // clear and bit 3 set: x86_round_mode[3] is used and a result that had to be rounded leaves
    // inexact clear.
    if ((mode & 8) && !(saved_flags & float_flag_inexact)) {
        set_float_exception_flags(get_float_exception_flags(fs) & ~float_flag_inexact, fs);
    }
    // Runs even when the mode was not changed. Leaving it out would make later SSE instructions
    // round by this instruction's immediate instead of by MXCSR.
    set_float_rounding_mode(saved_mode, fs);
}

template <typename F, int N>
void round_packed(CPUX86State *env, ZMMReg *d, ZMMReg *s, uint32_t mode)
{
    uint8_t r[32];
    round_elements<F, N>(env, r, s, mode);
    memcpy(d, r, size_t(N) * sizeof(typename F::T));
}

template <typename F>
void round_scalar(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t mode)
{
    uint8_t r[16];
    // The buffer begins as a copy of v and element 0 is then replaced, so the upper elements come
    // from v even when d is s.
    memcpy(r, v, 16);
    round_elements<F, 1>(env, r, s, mode);
    memcpy(d, r, 16);
}

// One 128-bit lane of DPPS: products where MASK bits 4-7 say, summed in
// pairs, the sum where bits 0-3 say.
void dpps_lane(CPUX86State *env, uint8_t *r, const uint8_t *v, const uint8_t *s, uint32_t mask)
{
    float32 p[4];
    for (int i = 0; i < 4; i++) {
        float32 a, b;
        memcpy(&a, v + 4 * i, 4);
        memcpy(&b, s + 4 * i, 4);
        // A product that is masked off is not computed at all, so a NaN or an overflow in that
        // pair raises no flag. With mask 0x71, bits 4 to 6 select products 0, 1 and 2, p[3] is
        // zero, and bit 0 sends the sum to element 0 alone.
        p[i] = (mask >> (4 + i)) & 1 ? float32_mul(a, b, st(env)) : float32(0);
    }
    // The order (p0 + p1) + (p2 + p3) is part of the result: floating-point addition is not
    // associative, and adding from left to right could round differently. The additions run even
    // when some products are masked off.
    float32 lo = float32_add(p[0], p[1], st(env));
    float32 hi = float32_add(p[2], p[3], st(env));
    float32 sum = float32_add(lo, hi, st(env));
    for (int i = 0; i < 4; i++) {
        float32 out = (mask >> i) & 1 ? sum : float32(0);
        memcpy(r + 4 * i, &out, 4);
    }
}

} // namespace

void target_i386_helper_roundps_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s, uint32_t mode)
{
    round_packed<F32, 4>(env, d, s, mode);
}
void target_i386_helper_roundps_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s, uint32_t mode)
{
    round_packed<F32, 8>(env, d, s, mode);
}
void target_i386_helper_roundpd_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s, uint32_t mode)
{
    round_packed<F64, 2>(env, d, s, mode);
}
void target_i386_helper_roundpd_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s, uint32_t mode)
{
    round_packed<F64, 4>(env, d, s, mode);
}
void target_i386_helper_roundss_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s,
                                    uint32_t mode)
{
    round_scalar<F32>(env, d, v, s, mode);
}
void target_i386_helper_roundsd_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s,
                                    uint32_t mode)
{
    round_scalar<F64>(env, d, v, s, mode);
}

void target_i386_helper_dpps_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t mask)
{
    uint8_t r[16];
    dpps_lane(env, r, v->_b_ZMMReg, s->_b_ZMMReg, mask);
    memcpy(d, r, 16);
}
void target_i386_helper_dpps_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t mask)
{
    uint8_t r[32];
    // Each lane forms its own sum under the same mask; nothing is added across the lanes. The
    // buffer keeps v and s whole until both are done.
    dpps_lane(env, r, v->_b_ZMMReg, s->_b_ZMMReg, mask);
    dpps_lane(env, r + 16, v->_b_ZMMReg + 16, s->_b_ZMMReg + 16, mask);
    memcpy(d, r, 32);
}
void target_i386_helper_dppd_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t mask)
{
    float64 p[2];
    for (int i = 0; i < 2; i++) {
        // Uses mask bits 4 and 5 for the products and, below, bits 0 and 1 for the results. A
        // deselected pair contributes zero and raises no flag. Both products exist before d is
        // written, so d may be v or s.
        p[i] = (mask >> (4 + i)) & 1 ? float64_mul(v->ZMM_Q(i), s->ZMM_Q(i), st(env)) : float64(0);
    }
    float64 sum = float64_add(p[0], p[1], st(env));
    d->ZMM_Q(0) = (mask & 1) ? sum : 0;
    d->ZMM_Q(1) = (mask & 2) ? sum : 0;
}

namespace
{
// Half-precision denormal inputs convert exactly and, as on the hardware,
// without the denormal flag; every other flag of the conversions stays.
template <int N> void cvtph2ps(CPUX86State *env, ZMMReg *d, const ZMMReg *s)
{
    float_status *fs = st(env);
    int saved = get_float_exception_flags(fs);
    // Top down because each single covers two half-precision values: with d the same as s, writing
    // single 0 would destroy value 1 before its turn.
    for (int i = N - 1; i >= 0; i--) {
        d->ZMM_L(i) = float16_to_float32(s->ZMM_W(i), true, fs);
    }
    // Keeps just the flags that are new, so that the next line can drop a denormal flag raised
    // here without losing one that was already sticky.
    int raised = get_float_exception_flags(fs) & ~saved;
    set_float_exception_flags(saved | (raised & ~float_flag_input_denormal_used), fs);
}
} // namespace

void target_i386_helper_cvtph2ps_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    cvtph2ps<4>(env, d, s);
}
void target_i386_helper_cvtph2ps_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    cvtph2ps<8>(env, d, s);
}

namespace
{
// MODE bit 2 clear: bits 0-1 choose the rounding; the rest of the
// destination width is cleared.
template <int N> void cvtps2ph(CPUX86State *env, ZMMReg *d, const ZMMReg *s, int32_t mode)
{
    float_status *fs = st(env);
    FloatRoundMode saved = get_float_rounding_mode(fs);
    // The same immediate rule as in round_elements, but bit 3 has no meaning here: an inexact
    // conversion always leaves its flag.
    if (!(mode & 4)) {
        set_float_rounding_mode(x86_round_mode[mode & 3], fs);
    }
    uint16_t r[N];
    for (int i = 0; i < N; i++) {
        r[i] = float32_to_float16(s->ZMM_L(i), true, fs);
    }
    // Twice the size of the results. Four values give 8 bytes of data and 8 of zeros, eight values
    // give 16 and 16, so d gets a full 16 or 32 bytes. Building it aside also lets d be s.
    uint8_t out[2 * 2 * N] = {};
    memcpy(out, r, sizeof(r));
    memcpy(d, out, sizeof(out));
    // Restored for the same reason as in round_elements, since sse_status is shared with every
    // later SSE instruction.
    set_float_rounding_mode(saved, fs);
}
} // namespace

void target_i386_helper_cvtps2ph_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s, int32_t mode)
{
    cvtps2ph<4>(env, d, s, mode);
}
void target_i386_helper_cvtps2ph_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s, int32_t mode)
{
    cvtps2ph<8>(env, d, s, mode);
}

// ---- 3DNow! floating point on mmx_status ---------------------------------------------------

namespace
{

// The counterpart of st for the 3DNow! helpers. Their flags and rounding live in a separate
// status, so they do not disturb what MXCSR reports.
float_status *mst(CPUX86State *env)
{
    return &env->mmx_status;
}

// d[i] = OP(d[i], s[i]) for both elements, from the sources as they were.
template <typename Op> void pf2(CPUX86State *env, MMXReg *d, const MMXReg *s, Op op)
{
    // Both registers are copied first, so d and s may be the same register.
    uint32_t a[2] = {d->MMX_L(0), d->MMX_L(1)}, b[2] = {s->MMX_L(0), s->MMX_L(1)};
    for (int i = 0; i < 2; i++) {
        d->MMX_L(i) = op(a[i], b[i], mst(env));
    }
}

uint32_t mask_if(bool c)
{
    return c ? 0xFFFFFFFFu : 0;
}

} // namespace

void target_i386_helper_pfadd(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    pf2(env, d, s, float32_add);
}
void target_i386_helper_pfsub(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    pf2(env, d, s, float32_sub);
}
void target_i386_helper_pfsubr(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    // The reverse subtraction: s - d, still stored in d.
    pf2(env, d, s, [](float32 a, float32 b, float_status *fs) { return float32_sub(b, a, fs); });
}
void target_i386_helper_pfmul(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    pf2(env, d, s, float32_mul);
}
void target_i386_helper_pfmin(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    pf2(env, d, s, [](float32 a, float32 b, float_status *fs) {
        // Keeps a, the destination, when the two are equal or unordered. This is the opposite of
        // fmin above, which falls to the second source, so the two cannot share code.
        return float32_compare(b, a, fs) == float_relation_less ? b : a;
    });
}
void target_i386_helper_pfmax(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    pf2(env, d, s, [](float32 a, float32 b, float_status *fs) {
        // Replaces a when it is strictly less than b; a tie or a NaN leaves the destination's
        // value.
        return float32_compare(a, b, fs) == float_relation_less ? b : a;
    });
}
void target_i386_helper_pfcmpeq(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    pf2(env, d, s, [](float32 a, float32 b, float_status *fs) {
        // The quiet compare, so a quiet NaN gives a zero mask without invalid. The two ordered
        // compares below use the signalling one.
        return mask_if(float32_compare_quiet(a, b, fs) == float_relation_equal);
    });
}
void target_i386_helper_pfcmpge(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    pf2(env, d, s, [](float32 a, float32 b, float_status *fs) {
        // Tests b <= a by naming both relations. Writing it as not (a < b) would be wrong for a
        // NaN, which would then count as greater or equal.
        FloatRelation r = float32_compare(b, a, fs);
        return mask_if(r == float_relation_less || r == float_relation_equal);
    });
}
void target_i386_helper_pfcmpgt(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    pf2(env, d, s, [](float32 a, float32 b, float_status *fs) {
        return mask_if(float32_compare(b, a, fs) == float_relation_less);
    });
}

// The pair forms: (D0 OP1 D1, S0 OP2 S1), both from the sources as they
// were.
template <float32 (*OP1)(float32, float32, float_status *),
          float32 (*OP2)(float32, float32, float_status *)>
void pf_pairs(CPUX86State *env, MMXReg *d, const MMXReg *s)
{
    // The low result comes from d alone and the high one from s alone. With d = (1, 2) and s = (3,
    // 5), pfnacc gives (-1, -2) and pfpnacc gives (-1, 8). Both are computed before d is written,
    // as d may be s.
    uint32_t r0 = OP1(d->MMX_L(0), d->MMX_L(1), mst(env));
    uint32_t r1 = OP2(s->MMX_L(0), s->MMX_L(1), mst(env));
    d->MMX_L(0) = r0;
    d->MMX_L(1) = r1;
}
void target_i386_helper_pfacc(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    pf_pairs<float32_add, float32_add>(env, d, s);
}
void target_i386_helper_pfnacc(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    pf_pairs<float32_sub, float32_sub>(env, d, s);
}
void target_i386_helper_pfpnacc(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    pf_pairs<float32_sub, float32_add>(env, d, s);
}

void target_i386_helper_pfrcp(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    // Computes the full-precision quotient from the low element of s and stores it twice; the high
    // element of s is not read. Unlike rcp, it leaves the flags of the division in its status.
    uint32_t r = float32_div(0x3F800000, s->MMX_L(0), mst(env));
    d->MMX_L(0) = d->MMX_L(1) = r;
}
void target_i386_helper_pfrsqrt(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    uint32_t x = s->MMX_L(0);
    // The root is taken of the magnitude, and the sign of x is put back on the result. For x =
    // -4.0 this gives 1 / 2 = 0.5 and then -0.5, with no invalid for the negative input.
    uint32_t r = float32_div(0x3F800000, float32_sqrt(x & 0x7FFFFFFFu, mst(env)), mst(env));
    r = (r & 0x7FFFFFFFu) | (x & 0x80000000u);
    d->MMX_L(0) = d->MMX_L(1) = r;
}

void target_i386_helper_pf2id(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    uint32_t a = s->MMX_L(0), b = s->MMX_L(1);
    // A value out of range keeps what the softfloat routine returns; the INT32_MIN rule of
    // to_int32 is not applied here.
    d->MMX_L(0) = uint32_t(float32_to_int32_round_to_zero(a, mst(env)));
    d->MMX_L(1) = uint32_t(float32_to_int32_round_to_zero(b, mst(env)));
}
void target_i386_helper_pf2iw(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    uint32_t a = s->MMX_L(0), b = s->MMX_L(1);
    int32_t x = float32_to_int32_round_to_zero(a, mst(env));
    int32_t y = float32_to_int32_round_to_zero(b, mst(env));
    // Saturates to the 16-bit range but stores the result sign-extended to 32 bits: 40000.0 gives
    // 32767, and -40000.0 gives -32768, stored as 0xFFFF8000.
    auto clamp = [](int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; };
    d->MMX_L(0) = uint32_t(clamp(x));
    d->MMX_L(1) = uint32_t(clamp(y));
}
void target_i386_helper_pi2fd(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    uint32_t a = s->MMX_L(0), b = s->MMX_L(1);
    // Integers above 2^24 in magnitude may not fit a single and are then rounded by the mode in
    // mmx_status.
    d->MMX_L(0) = int32_to_float32(int32_t(a), mst(env));
    d->MMX_L(1) = int32_to_float32(int32_t(b), mst(env));
}
void target_i386_helper_pi2fw(CPUX86State *env, MMXReg *d, MMXReg *s)
{
    // Words 0 and 2 are the low halves of the two doublewords, and the high halves are ignored.
    // The cast makes them signed, so a doubleword of 0x0001FFFF gives -1.0. Sixteen bits fit a
    // single exactly, so no rounding occurs.
    int16_t a = int16_t(s->MMX_W(0)), b = int16_t(s->MMX_W(2));
    d->MMX_L(0) = int32_to_float32(a, mst(env));
    d->MMX_L(1) = int32_to_float32(b, mst(env));
}
