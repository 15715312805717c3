// The integer vector helpers of MMX, SSE2, SSSE3, SSE4.1, AVX2 and the
// 3DNow! integer forms: interleaves, packs with
// saturation, shuffles, shifts by a count register and whole-register byte
// shifts, high and widening multiplies, multiply-add, averages, sums of
// absolute differences, byte masked stores and the sign masks of floating
// point vectors.  One generic definition per operation, instantiated for
// 8 (_mmx), 16 (_xmm) and 32 bytes (_ymm, applied to each 128-bit lane
// where the operation works within a lane).  Every helper computes into a
// local result first, so the destination may be either source.
#include "util/osdep.h"
#include "target/i386/tcg/helper-proto.h"
#include "target/i386/tcg/linear-seam.h"
#include "target/i386/tcg/mmu-helper.h"
#include "target/i386/vec-fp-helper.h"

#include <cstring>
#include <immintrin.h>
#include <limits>
#include <type_traits>

namespace
{

// Element i of the vector at p, with i counted in elements rather than bytes. There is no bounds
// check, so callers keep i below N / sizeof(T).
template <typename T> T el(const uint8_t *p, int i)
{
    T v;
    // memcpy rather than a pointer cast: p needs no alignment for T, and reading register bytes as
    // another type breaks no aliasing rule.
    memcpy(&v, p + i * int(sizeof(T)), sizeof(T));
    return v;
}

// The counterpart of el. Callers name T explicitly, which fixes the width written whatever type
// the argument has: psadbw passes an unsigned sum and still fills a whole quadword.
template <typename T> void set_el(uint8_t *p, int i, T v)
{
    memcpy(p + i * int(sizeof(T)), &v, sizeof(T));
}

// Lets the templates index a register as plain bytes; byte access may alias any type. The bodies
// touch only the first N bytes, so the 16-byte forms leave the rest of d as it was.
template <typename R> uint8_t *bytes(R *r)
{
    return reinterpret_cast<uint8_t *>(r);
}

// The 128-bit lanes of an N-byte vector: one 8-byte lane for MMX.
constexpr int lane_size(int n)
{
    // 8 gives 8, while 16 and 32 both give 16. Loops that step by this value run once for MMX and
    // XMM and twice for YMM.
    return n < 16 ? n : 16;
}

// Clamps V to the range of T. The bounds are compared as 64-bit signed values, so each element
// type packed here fits exactly: 300 to int8_t gives 127, -5 to uint8_t gives 0, 70000 to uint16_t
// gives 65535.
template <typename T> T saturate(int64_t v)
{
    using L = std::numeric_limits<T>;
    return v < L::min() ? L::min() : v > L::max() ? L::max() : T(v);
}

// ---- Interleaves and packs, per lane ----------------------------------------------

template <int N, typename T, bool HIGH> void unpack(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    // Sized for the widest form; only the first N bytes are filled and copied. Writing straight to
    // d would break when d is v: the first element of s would land on element 1 of v before that
    // one is read.
    uint8_t r[32];
    constexpr int L = lane_size(N), per = L / int(sizeof(T));
    for (int lane = 0; lane < N; lane += L) {
        // The high forms start halfway up the lane. For words in a 16-byte lane per is 8 and base
        // 4, giving v4 s4 v5 s5 v6 s6 v7 s7.
        int base = HIGH ? per / 2 : 0;
        for (int i = 0; i < per / 2; i++) {
            // Elements of v take the even places and those of s the odd ones, so swapping v and s
            // changes the result.
            set_el<T>(r + lane, 2 * i, el<T>(v + lane, base + i));
            set_el<T>(r + lane, 2 * i + 1, el<T>(s + lane, base + i));
        }
    }
    memcpy(d, r, N);
}

// Narrows the elements of v into the low half of each lane and those of s into the high half. To
// must be half as wide as From, or per + i would miss the upper half.
template <int N, typename From, typename To>
void pack(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    constexpr int L = lane_size(N), per = L / int(sizeof(From));
    // Working by lane means the 32-byte form does not give all of v followed by all of s: its four
    // quadwords come from v low, s low, v high, s high.
    for (int lane = 0; lane < N; lane += L) {
        for (int i = 0; i < per; i++) {
            // From is signed in each instance, even when To is unsigned. For PACKUSWB the word
            // 0xFFFF is therefore -1 and becomes 0, not 255.
            set_el<To>(r + lane, i, saturate<To>(el<From>(v + lane, i)));
            set_el<To>(r + lane, per + i, saturate<To>(el<From>(s + lane, i)));
        }
    }
    memcpy(d, r, N);
}

// ---- Element-wise arithmetic ------------------------------------------------------

template <int N, typename T, typename F>
void map2(uint8_t *d, const uint8_t *v, const uint8_t *s, F f)
{
    // F gets two elements of type T and returns one. The instances pass unsigned types, and
    // functions that need a sign reinterpret the bits themselves.
    uint8_t r[32];
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        set_el<T>(r, i, f(el<T>(v, i), el<T>(s, i)));
    }
    memcpy(d, r, N);
}

// Multiplies signed words pairwise and adds neighbouring products, giving one doubleword for each
// pair.
template <int N> void pmaddwd(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    for (int i = 0; i < N / 4; i++) {
        // Summed in 64 bits because one case exceeds int32_t: with all four words -32768 the sum
        // is 2 * 2^30 = 2^31. The cast below keeps it as 0x80000000, wrapped and not saturated.
        int64_t sum = int64_t(el<int16_t>(v, 2 * i)) * el<int16_t>(s, 2 * i) +
                      int64_t(el<int16_t>(v, 2 * i + 1)) * el<int16_t>(s, 2 * i + 1);
        set_el<uint32_t>(r, i, uint32_t(sum));
    }
    memcpy(d, r, N);
}

// The 64-bit products of the even doublewords (T: their signedness).
template <int N, typename T> void mul_even(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    using W = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    uint8_t r[32];
    for (int i = 0; i < N / 8; i++) {
        // W has the signedness of T, so both factors are sign- or zero-extended before the
        // multiply. A product of two 32-bit values fits in 64 bits, so nothing is lost. The odd
        // doublewords are ignored.
        set_el<W>(r, i, W(el<T>(v, 2 * i)) * el<T>(s, 2 * i));
    }
    memcpy(d, r, N);
}

// One sum for each group of eight bytes. It is at most 8 * 255 = 2040, and storing it as a
// quadword clears the bits above it.
template <int N> void psadbw(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    for (int q = 0; q < N / 8; q++) {
        unsigned sum = 0;
        for (int i = 0; i < 8; i++) {
            // Widened to int so that the larger byte can be chosen and subtracted without
            // wrapping.
            int a = v[8 * q + i], b = s[8 * q + i];
            sum += unsigned(a > b ? a - b : b - a);
        }
        set_el<uint64_t>(r, q, sum);
    }
    memcpy(d, r, N);
}

// ---- Shifts -----------------------------------------------------------------------

// One element X shifted by COUNT (unsigned; KIND 0 left, 1 logical right,
// 2 arithmetic right): logical shifts past the width give 0, arithmetic
// ones act as width - 1.
template <typename T, int KIND> T shift_elem(T x, uint64_t count)
{
    // C++ leaves a shift by the width or more undefined, so both branches below settle such counts
    // before they shift.
    constexpr unsigned bits = 8 * sizeof(T);
    if (KIND == 2) {
        using S = std::make_signed_t<T>;
        // Capping at bits - 1 fills the element with its sign: the word 0x8000 with count 20
        // shifts by 15 and gives 0xFFFF. The signed type is what makes the shift arithmetic.
        return T(S(x) >> (count >= bits ? bits - 1 : unsigned(count)));
    }
    // Compared as a full 64-bit value before any narrowing, so a count of 2^32 gives 0 instead of
    // acting like a count of 0.
    if (count >= bits) {
        return 0;
    }
    // Narrow types are promoted to int for the shift; the cast back to T drops the bits that moved
    // past the top of the element.
    return KIND == 0 ? T(x << count) : T(x >> count);
}

// Every element shifted by the 64-bit count in the low quadword of c.
template <int N, typename T, int KIND> void shift(uint8_t *d, const uint8_t *v, const uint8_t *c)
{
    // All 64 bits count, not just the low byte, and both lanes of the 32-byte form share this one
    // count.
    uint64_t count = el<uint64_t>(c, 0);
    uint8_t r[32];
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        set_el<T>(r, i, shift_elem<T, KIND>(el<T>(v, i), count));
    }
    memcpy(d, r, N);
}

// Byte shifts of each lane by the count in the low byte of c (above 15: 0).
template <int N, bool LEFT> void byte_shift(uint8_t *d, const uint8_t *v, const uint8_t *c)
{
    // 16 is already enough to move each byte out of its lane, so larger counts are cut to it. The
    // single count byte serves both lanes.
    unsigned k = c[0] > 16 ? 16 : c[0];
    uint8_t r[32] = {};
    for (int lane = 0; lane < N; lane += 16) {
        for (int i = 0; i < 16; i++) {
            // Result byte i comes from byte FROM of the same lane, or is 0 when that falls outside
            // it. Left by 3 puts v[0] in byte 3 and zeros in bytes 0 to 2; nothing crosses from
            // one lane into the other.
            int from = LEFT ? i - int(k) : i + int(k);
            r[lane + i] = from >= 0 && from < 16 ? v[lane + from] : 0;
        }
    }
    memcpy(d, r, N);
}

// ---- Shuffles ---------------------------------------------------------------------

template <int N> void pshufd(uint8_t *d, const uint8_t *s, int order)
{
    uint8_t r[32];
    for (int lane = 0; lane < N; lane += 16) {
        for (int i = 0; i < 4; i++) {
            // Each two-bit field of ORDER picks the source for one place, the lowest field first.
            // 0x1B gives 3, 2, 1, 0 and so reverses the lane; the upper lane repeats the same
            // pattern.
            set_el<uint32_t>(r + lane, i, el<uint32_t>(s + lane, (order >> (2 * i)) & 3));
        }
    }
    memcpy(d, r, N);
}

// The four words starting at word FIRST of each lane (0: PSHUFLW, 4:
// PSHUFHW; the MMX PSHUFW has one lane of four words) are reordered.
template <int N, int FIRST> void pshufw(uint8_t *d, const uint8_t *s, int order)
{
    uint8_t r[32];
    // The words outside the reordered four must pass through unchanged, so r starts as a copy. The
    // loop still reads from s, since r is being overwritten as it goes.
    memcpy(r, s, N);
    for (int lane = 0; lane < N; lane += lane_size(N)) {
        for (int i = 0; i < 4; i++) {
            set_el<uint16_t>(r + lane, FIRST + i,
                             el<uint16_t>(s + lane, FIRST + ((order >> (2 * i)) & 3)));
        }
    }
    memcpy(d, r, N);
}

// Gathers the top bit of each element, element 0 into bit 0; higher bits of the result are 0. Four
// floats of which elements 0 and 3 have the sign set give 9.
template <int N, typename T> uint32_t sign_mask(const uint8_t *s)
{
    uint32_t m = 0;
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        // T has to be unsigned: the shift then leaves exactly 0 or 1, where a signed type would
        // smear the sign over the other bits of the mask.
        m |= uint32_t(el<T>(s, i) >> (8 * sizeof(T) - 1)) << i;
    }
    return m;
}

// Here d is the data and s the mask, and neither is changed. A byte whose mask bit 7 is clear
// causes no guest access at all.
template <int N>
void maskmov(CPUX86State *env, const uint8_t *d, const uint8_t *s, uint32_t a0, uintptr_t ra)
{
    int mmu_idx = x86_cpu_mmu_index(env);
    for (int i = 0; i < N; i++) {
        if (s[i] & 0x80) {
            // The address is 32-bit arithmetic and wraps past 0xFFFFFFFF to 0.
            x86_linear_stb(env, a0 + uint32_t(i), d[i], mmu_idx, ra);
        }
    }
}

// The average rounded up: 1 and 2 give (1 + 2 + 1) >> 1 = 2. The sum is formed in unsigned, so its
// carry survives: 255 and 255 give 511 >> 1 = 255.
template <typename T> T avg(T a, T b)
{
    return T((unsigned(a) + unsigned(b) + 1) >> 1);
}

// The high 16 bits of a signed 16-bit product. T arrives unsigned from map2, so S restores the
// sign first: 0xFFFF times 1 is -1, whose high half is 0xFFFF, where an unsigned product would
// give 0.
template <typename T> T mulhi_signed(T a, T b)
{
    using S = std::make_signed_t<T>;
    return T((int32_t(S(a)) * int32_t(S(b))) >> 16);
}

template <typename T> T mulhi_unsigned(T a, T b)
{
    // The casts matter: uint16_t would be promoted to signed int, and 0xFFFF * 0xFFFF = 0xFFFE0001
    // overflows that. As uint32_t it fits, and the result is 0xFFFE.
    return T((uint32_t(a) * uint32_t(b)) >> 16);
}

} // namespace

// One instance of an operation on N bytes of register type R.
#define VEC_INSTANCE(name, suffix, R, n, body)                                                     \
    void target_i386_helper_##name##_##suffix(CPUX86State *, R *d, R *v, R *s)                     \
    {                                                                                              \
        constexpr int N = n;                                                                       \
        body(bytes(d), bytes(v), bytes(s));                                                        \
    }
// The 16- and 32-byte instances, and with the MMX one.
#define VEC2(name, body)                                                                           \
    VEC_INSTANCE(name, xmm, ZMMReg, 16, body)                                                      \
    VEC_INSTANCE(name, ymm, ZMMReg, 32, body)
// BODY is pasted into each expanded function, where the name N means that function's own constant.
// A body with commas in its template arguments needs its own parentheses, or the preprocessor
// would split it.
#define VEC3(name, body)                                                                           \
    VEC_INSTANCE(name, mmx, MMXReg, 8, body)                                                       \
    VEC2(name, body)

// The 16- and 32-byte instances that run the host's own instruction, the
// same x86 operation, unless the host paths are off (the generic body is
// then the one that runs, and what the tests compare with).  The MMX forms
// stay generic: host MMX instructions would take the x87 unit that may
// hold the guest's x87 state.
#define VEC_HOST_INSTANCE(name, suffix, n, V, load, store, host, body)                             \
    void target_i386_helper_##name##_##suffix(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s)      \
    {                                                                                              \
        if (!hx87_off) {                                                                           \
            V a = load(reinterpret_cast<const V *>(v)), b = load(reinterpret_cast<const V *>(s));  \
            store(reinterpret_cast<V *>(d), host(a, b));                                           \
            sse_fast_count++;                                                                      \
            return;                                                                                \
        }                                                                                          \
        constexpr int N = n;                                                                       \
        body(bytes(d), bytes(v), bytes(s));                                                        \
    }
// HX and HY must give the same result as BODY for any input, since hx87_off alone decides which
// runs. Both operands are loaded before the store, so d may be v or s here too, and the 16-byte
// store leaves the higher bytes of d alone, as the generic copy does.
#define VEC2_HOST(name, body, hx, hy)                                                              \
    VEC_HOST_INSTANCE(name, xmm, 16, __m128i, _mm_loadu_si128, _mm_storeu_si128, hx, body)         \
    VEC_HOST_INSTANCE(name, ymm, 32, __m256i, _mm256_loadu_si256, _mm256_storeu_si256, hy, body)
// The MMX instance does not test hx87_off and does not add to sse_fast_count; only the two wider
// ones do.
#define VEC3_HOST(name, body, hx, hy)                                                              \
    VEC_INSTANCE(name, mmx, MMXReg, 8, body)                                                       \
    VEC2_HOST(name, body, hx, hy)

// The 256-bit shifts take their count from the low 64 bits of the source.
#define SHIFT256(f) [](__m256i a, __m256i c) { return f(a, _mm256_castsi256_si128(c)); }

// The quadword interleaves have no MMX form: one 8-byte lane holds a single quadword, so per / 2
// would be 0 and nothing would be written.
VEC3_HOST(punpcklbw, (unpack<N, uint8_t, false>), _mm_unpacklo_epi8, _mm256_unpacklo_epi8)
VEC3_HOST(punpcklwd, (unpack<N, uint16_t, false>), _mm_unpacklo_epi16, _mm256_unpacklo_epi16)
VEC3_HOST(punpckldq, (unpack<N, uint32_t, false>), _mm_unpacklo_epi32, _mm256_unpacklo_epi32)
VEC2_HOST(punpcklqdq, (unpack<N, uint64_t, false>), _mm_unpacklo_epi64, _mm256_unpacklo_epi64)
VEC3_HOST(punpckhbw, (unpack<N, uint8_t, true>), _mm_unpackhi_epi8, _mm256_unpackhi_epi8)
VEC3_HOST(punpckhwd, (unpack<N, uint16_t, true>), _mm_unpackhi_epi16, _mm256_unpackhi_epi16)
VEC3_HOST(punpckhdq, (unpack<N, uint32_t, true>), _mm_unpackhi_epi32, _mm256_unpackhi_epi32)
VEC2_HOST(punpckhqdq, (unpack<N, uint64_t, true>), _mm_unpackhi_epi64, _mm256_unpackhi_epi64)
VEC3_HOST(packsswb, (pack<N, int16_t, int8_t>), _mm_packs_epi16, _mm256_packs_epi16)
VEC3_HOST(packssdw, (pack<N, int32_t, int16_t>), _mm_packs_epi32, _mm256_packs_epi32)
VEC3_HOST(packuswb, (pack<N, int16_t, uint8_t>), _mm_packus_epi16, _mm256_packus_epi16)
VEC2_HOST(packusdw, (pack<N, int32_t, uint16_t>), _mm_packus_epi32, _mm256_packus_epi32)

#define MAP2(T, f)                                                                                 \
    ([](uint8_t *d, const uint8_t *v, const uint8_t *s) { map2<N, T>(d, v, s, f<T>); })
VEC3_HOST(pavgb, MAP2(uint8_t, avg), _mm_avg_epu8, _mm256_avg_epu8)
VEC3_HOST(pavgw, MAP2(uint16_t, avg), _mm_avg_epu16, _mm256_avg_epu16)
VEC3_HOST(pmulhw, MAP2(uint16_t, mulhi_signed), _mm_mulhi_epi16, _mm256_mulhi_epi16)
VEC3_HOST(pmulhuw, MAP2(uint16_t, mulhi_unsigned), _mm_mulhi_epu16, _mm256_mulhi_epu16)
VEC3_HOST(pmaddwd, pmaddwd<N>, _mm_madd_epi16, _mm256_madd_epi16)
VEC3_HOST(pmuludq, (mul_even<N, uint32_t>), _mm_mul_epu32, _mm256_mul_epu32)
VEC3_HOST(psadbw, psadbw<N>, _mm_sad_epu8, _mm256_sad_epu8)

VEC3_HOST(psllw, (shift<N, uint16_t, 0>), _mm_sll_epi16, SHIFT256(_mm256_sll_epi16))
VEC3_HOST(pslld, (shift<N, uint32_t, 0>), _mm_sll_epi32, SHIFT256(_mm256_sll_epi32))
VEC3_HOST(psllq, (shift<N, uint64_t, 0>), _mm_sll_epi64, SHIFT256(_mm256_sll_epi64))
VEC3_HOST(psrlw, (shift<N, uint16_t, 1>), _mm_srl_epi16, SHIFT256(_mm256_srl_epi16))
VEC3_HOST(psrld, (shift<N, uint32_t, 1>), _mm_srl_epi32, SHIFT256(_mm256_srl_epi32))
VEC3_HOST(psrlq, (shift<N, uint64_t, 1>), _mm_srl_epi64, SHIFT256(_mm256_srl_epi64))
VEC3_HOST(psraw, (shift<N, uint16_t, 2>), _mm_sra_epi16, SHIFT256(_mm256_sra_epi16))
VEC3_HOST(psrad, (shift<N, uint32_t, 2>), _mm_sra_epi32, SHIFT256(_mm256_sra_epi32))
VEC2(pslldq, (byte_shift<N, true>))
VEC2(psrldq, (byte_shift<N, false>))

void target_i386_helper_pshufd_xmm(ZMMReg *d, ZMMReg *s, int32_t order)
{
    // The immediate shuffles have no host path; the generic body runs whatever hx87_off says.
    pshufd<16>(bytes(d), bytes(s), order);
}
void target_i386_helper_pshufd_ymm(ZMMReg *d, ZMMReg *s, int32_t order)
{
    pshufd<32>(bytes(d), bytes(s), order);
}
void target_i386_helper_pshuflw_xmm(ZMMReg *d, ZMMReg *s, int32_t order)
{
    pshufw<16, 0>(bytes(d), bytes(s), order);
}
void target_i386_helper_pshuflw_ymm(ZMMReg *d, ZMMReg *s, int32_t order)
{
    pshufw<32, 0>(bytes(d), bytes(s), order);
}
void target_i386_helper_pshufhw_xmm(ZMMReg *d, ZMMReg *s, int32_t order)
{
    pshufw<16, 4>(bytes(d), bytes(s), order);
}
void target_i386_helper_pshufhw_ymm(ZMMReg *d, ZMMReg *s, int32_t order)
{
    pshufw<32, 4>(bytes(d), bytes(s), order);
}
void target_i386_helper_pshufw_mmx(MMXReg *d, MMXReg *s, int32_t order)
{
    // With one lane of four words and FIRST 0, the reordered words are the whole register, so
    // nothing of the initial copy remains.
    pshufw<8, 0>(bytes(d), bytes(s), order);
}

// The single-precision masks have 4 or 8 significant bits, the double-precision ones below 2 or 4.
// Only sign bits are looked at, so -0.0 and negative NaNs count as set.
uint32_t target_i386_helper_movmskps_xmm(CPUX86State *, ZMMReg *s)
{
    return sign_mask<16, uint32_t>(bytes(s));
}
uint32_t target_i386_helper_movmskps_ymm(CPUX86State *, ZMMReg *s)
{
    return sign_mask<32, uint32_t>(bytes(s));
}
uint32_t target_i386_helper_movmskpd_xmm(CPUX86State *, ZMMReg *s)
{
    return sign_mask<16, uint64_t>(bytes(s));
}
uint32_t target_i386_helper_movmskpd_ymm(CPUX86State *, ZMMReg *s)
{
    return sign_mask<32, uint64_t>(bytes(s));
}

void target_i386_helper_maskmov_mmx(CPUX86State *env, MMXReg *d, MMXReg *s, uint32_t a0)
{
    // The return address is taken here and handed down. Taken inside maskmov it could be an
    // address within this helper instead of the one in its caller.
    maskmov<8>(env, bytes(d), bytes(s), a0, uintptr_t(__builtin_return_address(0)));
}
void target_i386_helper_maskmov_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s, uint32_t a0)
{
    maskmov<16>(env, bytes(d), bytes(s), a0, uintptr_t(__builtin_return_address(0)));
}

// ---- SSSE3 and SSE4.1, and the 3DNow! integer forms ---------------------------------------

namespace
{

// PSHUFB: a selector byte with bit 7 set gives 0, else it picks a byte of
// v within its own lane (MMX: of the 8 bytes).
template <int N> void pshufb(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    constexpr int L = lane_size(N);
    for (int i = 0; i < N; i++) {
        // Start of the lane that holds byte i. For i = 20 it is 16, so a selector of 5 there picks
        // v[21] and not v[5].
        int lane = i / L * L;
        // L - 1 keeps three selector bits for MMX and four otherwise. The bits between those and
        // bit 7 are ignored: 0x1F picks byte 15 of a 16-byte lane.
        r[i] = (s[i] & 0x80) ? 0 : v[lane + (s[i] & (L - 1))];
    }
    memcpy(d, r, N);
}

// Horizontal pairs per lane, those of v first: OP on elements 2i, 2i + 1;
// SAT saturates the exact 16-bit results.
template <int N, typename T, bool SUB, bool SAT>
void horizontal(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    constexpr int L = lane_size(N), per = L / int(sizeof(T));
    using S = std::make_signed_t<T>;
    for (int lane = 0; lane < N; lane += L) {
        for (int i = 0; i < per; i++) {
            // The first half of each result lane comes from v, the second from s. With words in a
            // 16-byte lane, i = 5 takes s and k = 2 * (5 % 4) = 2, so it combines words 2 and 3 of
            // s.
            const uint8_t *src = (i < per / 2 ? v : s) + lane;
            int k = 2 * (i % (per / 2));
            int64_t a = S(el<T>(src, k)), b = S(el<T>(src, k + 1));
            // Exact in 64 bits. The subtracting forms take the higher-numbered element from the
            // lower one.
            int64_t x = SUB ? a - b : a + b;
            // 30000 + 10000 gives 32767 with SAT and wraps to 0x9C40 without. The clamp is to
            // int16_t whatever T is, so SAT may only be used with 16-bit elements.
            set_el<T>(r + lane, i, SAT ? T(saturate<int16_t>(x)) : T(x));
        }
    }
    memcpy(d, r, N);
}

// The bytes of v are unsigned and those of s signed, so the operands cannot be swapped.
template <int N> void pmaddubsw(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    for (int i = 0; i < N / 2; i++) {
        int32_t x =
            int32_t(v[2 * i]) * int8_t(s[2 * i]) + int32_t(v[2 * i + 1]) * int8_t(s[2 * i + 1]);
        // Two products can pass the 16-bit range in either direction: 2 * 255 * 127 = 64770
        // becomes 32767, and 2 * 255 * -128 = -65280 becomes -32768.
        set_el<int16_t>(r, i, saturate<int16_t>(x));
    }
    memcpy(d, r, N);
}

template <typename T> T mulhrs(T a, T b)
{
    // 0x4000 is half of the 2^15 divided out, so the result is rounded: 0x4000 times 0x4000 gives
    // 0x2000, as 0.5 * 0.5 = 0.25. The one result out of range, -32768 squared, gives 32768 and
    // wraps to 0x8000.
    return T((int32_t(int16_t(a)) * int16_t(b) + 0x4000) >> 15);
}

// Only the sign of b counts, not its size: a is negated, zeroed or kept.
template <typename T> T sign_of(T a, T b)
{
    using S = std::make_signed_t<T>;
    // Negating in the unsigned type wraps without overflow, so the most negative value stays as it
    // is: byte 0x80 gives 0x80.
    return S(b) < 0 ? T(T(0) - a) : b == 0 ? T(0) : a;
}

// v:s shifted right by IMM bytes, per lane, the low half kept.
template <int N> void palignr(uint8_t *d, const uint8_t *v, const uint8_t *s, uint32_t imm)
{
    uint8_t r[32];
    constexpr int L = lane_size(N);
    for (int lane = 0; lane < N; lane += L) {
        for (int i = 0; i < L; i++) {
            uint32_t k = uint32_t(i) + imm;
            // s supplies the low bytes and v those above. With L = 16 and IMM = 5, byte 10 is
            // s[15] and byte 11 is v[0]; with IMM = 20, byte 0 is v[4] and bytes from 12 up are 0.
            // From 2 * L on the whole lane is 0.
            r[lane + i] = k < uint32_t(L) ? s[lane + k] : k < uint32_t(2 * L) ? v[lane + k - L] : 0;
        }
    }
    memcpy(d, r, N);
}

// Eight sums of four absolute byte differences per lane: v from byte a + j,
// s from byte b, with a and b from three bits of OFFSET.
template <int N> void mpsadbw(uint8_t *d, const uint8_t *v, const uint8_t *s, uint32_t offset)
{
    uint8_t r[32];
    for (int lane = 0; lane < N; lane += 16) {
        // The lower lane uses bits 0 to 2 of OFFSET and the upper one bits 3 to 5, so the two
        // lanes can compare different blocks.
        uint32_t bits = lane ? offset >> 3 : offset;
        // An offset of 5 gives a = 4 and b = 4. The highest byte read from v is 4 + 7 + 3 = 14 and
        // from s 12 + 3 = 15, so reads stay inside the lane.
        int a = (bits & 4) ? 4 : 0, b = 4 * int(bits & 3);
        for (int j = 0; j < 8; j++) {
            int sum = 0;
            for (int k = 0; k < 4; k++) {
                int x = v[lane + a + j + k], y = s[lane + b + k];
                sum += x > y ? x - y : y - x;
            }
            // The sum is at most 4 * 255 = 1020, so the word holds it without saturation.
            set_el<uint16_t>(r + lane, j, uint16_t(sum));
        }
    }
    memcpy(d, r, N);
}

// The lowest elements of s widened (signed or not), the highest first.
template <int N, typename From, typename To> void widen(uint8_t *d, const uint8_t *s)
{
    uint8_t r[32];
    for (int i = N / int(sizeof(To)) - 1; i >= 0; i--) {
        // The signedness of From decides the extension: byte 0x80 becomes 0xFF80 from int8_t and
        // 0x0080 from uint8_t. Only N / sizeof(To) elements of s are read, so the 16-byte PMOVSXBQ
        // uses just two bytes.
        set_el<To>(r, i, To(el<From>(s, i)));
    }
    memcpy(d, r, N);
}

// MOVSLDUP (ODD 0), MOVSHDUP (ODD 1): each pair of doublewords from one.
template <int N, int ODD> void dup32(uint8_t *d, const uint8_t *s)
{
    uint8_t r[32];
    for (int i = 0; i < N / 4; i += 2) {
        // i steps by two, so ODD 0 gives elements 0, 0, 2, 2 and ODD 1 gives 1, 1, 3, 3.
        uint32_t x = el<uint32_t>(s, i + ODD);
        set_el<uint32_t>(r, i, x);
        set_el<uint32_t>(r, i + 1, x);
    }
    memcpy(d, r, N);
}

// MOVDDUP: the low quadword of each lane twice.
template <int N> void dup64(uint8_t *d, const uint8_t *s)
{
    uint8_t r[32];
    for (int i = 0; i < N / 8; i += 2) {
        // Two quadwords make one lane, so i = 2 is the low quadword of the upper lane.
        uint64_t x = el<uint64_t>(s, i);
        set_el<uint64_t>(r, i, x);
        set_el<uint64_t>(r, i + 1, x);
    }
    memcpy(d, r, N);
}

} // namespace

// The order (v, s) matches that of the host intrinsics, which matters for the unequal pairs: data
// then selector for PSHUFB, unsigned then signed for PMADDUBSW, value then sign for PSIGN. The two
// flags of horizontal are SUB, then SAT.
VEC3_HOST(pshufb, pshufb<N>, _mm_shuffle_epi8, _mm256_shuffle_epi8)
VEC3_HOST(phaddw, (horizontal<N, uint16_t, false, false>), _mm_hadd_epi16, _mm256_hadd_epi16)
VEC3_HOST(phsubw, (horizontal<N, uint16_t, true, false>), _mm_hsub_epi16, _mm256_hsub_epi16)
VEC3_HOST(phaddsw, (horizontal<N, uint16_t, false, true>), _mm_hadds_epi16, _mm256_hadds_epi16)
VEC3_HOST(phsubsw, (horizontal<N, uint16_t, true, true>), _mm_hsubs_epi16, _mm256_hsubs_epi16)
VEC3_HOST(phaddd, (horizontal<N, uint32_t, false, false>), _mm_hadd_epi32, _mm256_hadd_epi32)
VEC3_HOST(phsubd, (horizontal<N, uint32_t, true, false>), _mm_hsub_epi32, _mm256_hsub_epi32)
VEC3_HOST(pmaddubsw, pmaddubsw<N>, _mm_maddubs_epi16, _mm256_maddubs_epi16)
VEC3_HOST(pmulhrsw, MAP2(uint16_t, mulhrs), _mm_mulhrs_epi16, _mm256_mulhrs_epi16)
VEC3_HOST(psignb, MAP2(uint8_t, sign_of), _mm_sign_epi8, _mm256_sign_epi8)
VEC3_HOST(psignw, MAP2(uint16_t, sign_of), _mm_sign_epi16, _mm256_sign_epi16)
VEC3_HOST(psignd, MAP2(uint32_t, sign_of), _mm_sign_epi32, _mm256_sign_epi32)
#undef MAP2
VEC2_HOST(pmuldq, (mul_even<N, int32_t>), _mm_mul_epi32, _mm256_mul_epi32)

void target_i386_helper_palignr_mmx(CPUX86State *, MMXReg *d, MMXReg *v, MMXReg *s, uint32_t imm)
{
    // With 8-byte lanes an immediate of 16 or more already gives 0, against 32 in the wider forms.
    palignr<8>(bytes(d), bytes(v), bytes(s), imm);
}
void target_i386_helper_palignr_xmm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t imm)
{
    palignr<16>(bytes(d), bytes(v), bytes(s), imm);
}
void target_i386_helper_palignr_ymm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t imm)
{
    palignr<32>(bytes(d), bytes(v), bytes(s), imm);
}
void target_i386_helper_mpsadbw_xmm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t off)
{
    mpsadbw<16>(bytes(d), bytes(v), bytes(s), off);
}
void target_i386_helper_mpsadbw_ymm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t off)
{
    mpsadbw<32>(bytes(d), bytes(v), bytes(s), off);
}

void target_i386_helper_phminposuw_xmm(CPUX86State *, ZMMReg *d, ZMMReg *s)
{
    uint16_t m = s->ZMM_W(0), p = 0;
    for (uint16_t i = 1; i < 8; i++) {
        // The strict comparison keeps the lowest index on a tie: 5, 3, 3 followed by larger words
        // gives minimum 3 at index 1.
        if (s->ZMM_W(i) < m) {
            m = s->ZMM_W(i);
            p = i;
        }
    }
    // Minimum and index are already in locals, so d may be s. The clear leaves words 2 to 7 zero
    // and does not reach past byte 15.
    memset(d, 0, 16);
    d->ZMM_W(0) = m;
    d->ZMM_W(1) = p;
}

// One-source instances (env, d, s).
#define UNARY_INSTANCES(name, body)                                                                \
    void target_i386_helper_##name##_xmm(CPUX86State *, ZMMReg *d, ZMMReg *s)                      \
    {                                                                                              \
        constexpr int N = 16;                                                                      \
        body(bytes(d), bytes(s));                                                                  \
    }                                                                                              \
    void target_i386_helper_##name##_ymm(CPUX86State *, ZMMReg *d, ZMMReg *s)                      \
    {                                                                                              \
        constexpr int N = 32;                                                                      \
        body(bytes(d), bytes(s));                                                                  \
    }
// These instances have generic bodies only. The template arguments carry the whole difference
// between the sign- and zero-extending forms.
UNARY_INSTANCES(pmovsxbw, (widen<N, int8_t, int16_t>))
UNARY_INSTANCES(pmovsxbd, (widen<N, int8_t, int32_t>))
UNARY_INSTANCES(pmovsxbq, (widen<N, int8_t, int64_t>))
UNARY_INSTANCES(pmovsxwd, (widen<N, int16_t, int32_t>))
UNARY_INSTANCES(pmovsxwq, (widen<N, int16_t, int64_t>))
UNARY_INSTANCES(pmovsxdq, (widen<N, int32_t, int64_t>))
UNARY_INSTANCES(pmovzxbw, (widen<N, uint8_t, uint16_t>))
UNARY_INSTANCES(pmovzxbd, (widen<N, uint8_t, uint32_t>))
UNARY_INSTANCES(pmovzxbq, (widen<N, uint8_t, uint64_t>))
UNARY_INSTANCES(pmovzxwd, (widen<N, uint16_t, uint32_t>))
UNARY_INSTANCES(pmovzxwq, (widen<N, uint16_t, uint64_t>))
UNARY_INSTANCES(pmovzxdq, (widen<N, uint32_t, uint64_t>))
UNARY_INSTANCES(pmovsldup, (dup32<N, 0>))
UNARY_INSTANCES(pmovshdup, (dup32<N, 1>))
UNARY_INSTANCES(pmovdldup, dup64<N>)
#undef UNARY_INSTANCES

void target_i386_helper_pmulhrw_mmx(CPUX86State *, MMXReg *d, MMXReg *s)
{
    // A two-operand form: d is also the first source, so the result is built in r and copied at
    // the end.
    uint8_t r[8];
    for (int i = 0; i < 4; i++) {
        // 0x8000 is half of the 2^16 divided out below, so the high word is rounded and not cut
        // off: 3 * 0x4000 = 0xC000 gives 1, where PMULHW would give 0.
        int32_t p = int32_t(int16_t(d->MMX_W(i))) * int16_t(s->MMX_W(i)) + 0x8000;
        set_el<uint16_t>(r, i, uint16_t(p >> 16));
    }
    memcpy(d, r, 8);
}

void target_i386_helper_pswapd(CPUX86State *, MMXReg *d, MMXReg *s)
{
    // Both halves are read before either is written, because d may be s.
    uint32_t lo = s->MMX_L(0), hi = s->MMX_L(1);
    d->MMX_L(0) = hi;
    d->MMX_L(1) = lo;
}

// ---- Blends, tests, AVX permutes, variable shifts, masked moves, gathers ------------------

namespace
{

// Element i from s when SELECT(i) holds, else from v.
template <int N, typename T, typename Sel>
void blend(uint8_t *d, const uint8_t *v, const uint8_t *s, Sel select)
{
    uint8_t r[32];
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        // SELECT sees only the index, so one loop serves both blends by register mask and those by
        // immediate.
        set_el<T>(r, i, select(i) ? el<T>(s, i) : el<T>(v, i));
    }
    memcpy(d, r, N);
}

// The selection test shared by blendv, maskload, maskstore and gather. T must be unsigned, and the
// lower bits of the mask element have no effect.
template <typename T> bool top_bit(const uint8_t *m, int i)
{
    return el<T>(m, i) >> (8 * sizeof(T) - 1);
}

template <int N, typename T>
void blendv(uint8_t *d, const uint8_t *v, const uint8_t *s, const uint8_t *m)
{
    // T sets how many mask bits count: one for each byte in PBLENDVB, but only bit 31 or bit 63 of
    // each element in the floating-point forms.
    blend<N, T>(d, v, s, [m](int i) { return top_bit<T>(m, i); });
}

template <int N, typename T>
void blendi(uint8_t *d, const uint8_t *v, const uint8_t *s, uint32_t imm)
{
    // Doublewords and quadwords use bit i itself, up to eight and four bits. For words in the
    // 32-byte form an immediate of 0x01 takes words 0 and 8 from s.
    constexpr int per_lane = 16 / int(sizeof(T));
    // Words take bit (i AND 7), so both lanes use the same 8 bits.
    blend<N, T>(d, v, s, [imm](int i) { return (imm >> (per_lane == 8 ? i & 7 : i)) & 1; });
}

// ZF when D AND S has no bit of MASK set in any element, CF when S AND NOT D
// has none.
template <int N, typename T>
void test_flags(CPUX86State *env, const uint8_t *d, const uint8_t *s, T mask)
{
    bool any_and = false, any_andn = false;
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        T a = el<T>(d, i), b = el<T>(s, i);
        any_and |= (a & b & mask) != 0;
        // The andn term inverts d, not s, so swapping the operands changes CF but not ZF.
        any_andn |= (b & ~a & mask) != 0;
    }
    // The whole flags value is replaced, so the other arithmetic flags become 0. With d = 3 and s
    // = 1 the AND is nonzero and s has no bit outside d: ZF is 0 and CF is 1. An all-zero s sets
    // both.
    env->cc_src = (any_and ? 0 : CC_Z) | (any_andn ? 0 : CC_C);
    // Marks cc_src as holding the flags themselves, so it has to be set together with the line
    // above.
    env->cc_op = CC_OP_EFLAGS;
}

// d[i] = v[lane base + selector(i)], per 128-bit lane.
template <int N, typename T, typename Sel> void permil(uint8_t *d, const uint8_t *v, Sel sel)
{
    uint8_t r[32];
    constexpr int per = 16 / int(sizeof(T));
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        // i / per * per is the first element of the lane: for doublewords, i = 6 reads from 4 +
        // sel(6). SEL must return less than per, or the read would leave the lane.
        set_el<T>(r, i, el<T>(v, i / per * per + sel(i)));
    }
    memcpy(d, r, N);
}

// Element i of v shifted by element i of s.
template <int N, typename T, int KIND> void shiftv(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        // The count is the whole element, zero-extended to 64 bits because T is unsigned.
        // 0xFFFFFFFF is thus a huge count and not -1: logical shifts give 0 and arithmetic ones
        // the sign.
        set_el<T>(r, i, shift_elem<T, KIND>(el<T>(v, i), el<T>(s, i)));
    }
    memcpy(d, r, N);
}

// v is the mask and s already holds the data, so no guest memory is read here. Elements that are
// not selected become 0 and do not keep their old value.
template <int N, typename T> void maskload(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        set_el<T>(r, i, top_bit<T>(v, i) ? el<T>(s, i) : T(0));
    }
    memcpy(d, r, N);
}

template <typename T> void store_elem(CPUX86State *env, uint32_t addr, T val, uintptr_t ra)
{
    int mmu_idx = x86_cpu_mmu_index(env);
    // T is 4 or 8 bytes wide. Both branches are compiled for either type, which is why the value
    // is cast to the width each call takes.
    if (sizeof(T) == 4) {
        x86_linear_stl(env, addr, uint32_t(val), mmu_idx, ra);
    } else {
        x86_linear_stq(env, addr, uint64_t(val), mmu_idx, ra);
    }
}

// The reading counterpart of store_elem, used by gather for each selected element.
template <typename T> T load_elem(CPUX86State *env, uint32_t addr, uintptr_t ra)
{
    int mmu_idx = x86_cpu_mmu_index(env);
    if (sizeof(T) == 4) {
        return T(x86_linear_ldl(env, addr, mmu_idx, ra));
    }
    return T(x86_linear_ldq(env, addr, mmu_idx, ra));
}

// Only the selected elements are stored, in ascending order.
template <int N, typename T>
void maskstore(CPUX86State *env, const uint8_t *v, const uint8_t *s, uint32_t a0, uintptr_t ra)
{
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        if (top_bit<T>(v, i)) {
            // The byte offset is i times the element size, and the sum wraps at 32 bits. Elements
            // that are not selected cause no access.
            store_elem<T>(env, a0 + uint32_t(i * int(sizeof(T))), el<T>(s, i), ra);
        }
    }
}

// Each selected element loaded, then its mask element cleared, so that a
// fault leaves the elements still to load selected.  INDEX is the index
// element type (32 or 64 bits), DATA that of the data and mask elements;
// COUNT elements.
template <typename INDEX, typename DATA, int COUNT>
void gather(CPUX86State *env, uint8_t *d, uint8_t *v, const uint8_t *s, uint32_t a0, uint32_t scale,
            uint32_t amask, uintptr_t ra)
{
    // COUNT is passed in because index and data widths can differ: the 32-byte VPGATHERDQ uses
    // just the low four indexes. The forms with 64-bit indexes and 32-bit data fill count * 4
    // bytes, and their wrapper then zeroes as many again in d and v.
    for (int i = 0; i < COUNT; i++) {
        if (top_bit<DATA>(v, i)) {
            // The low 32 bits are enough since addresses are 32-bit, and signed indexes work by
            // wrapping: index 0xFFFFFFFF with scale 2 gives a0 - 4.
            uint32_t index = uint32_t(el<INDEX>(s, i));
            // SCALE is a shift count from 0 to 3, not a factor. AMASK is applied last, to the
            // complete sum, so the address wraps at the mask's size.
            uint32_t addr = ((index << (scale & 3)) + a0) & amask;
            // Unlike the other vector helpers, this writes d and v as it goes, so that finished
            // elements survive a fault. d, v and s must therefore be three different registers, or
            // indexes and mask bits still to be read would be overwritten.
            set_el<DATA>(d, i, load_elem<DATA>(env, addr, ra));
        }
        // Cleared for unselected elements too, whose data in d stays as it was; after a full run
        // the mask elements are all 0. After a fault at element 2, a repeat finds elements 0 and 1
        // unselected and does not load them again.
        set_el<DATA>(v, i, DATA(0));
    }
}

} // namespace

// The mask m is a register of its own beside the two sources; blendv builds its result locally, so
// d may be any of the three.
#define ENV4_INSTANCES(name, body)                                                                 \
    void target_i386_helper_##name##_xmm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s,           \
                                         ZMMReg *m)                                                \
    {                                                                                              \
        constexpr int N = 16;                                                                      \
        body(bytes(d), bytes(v), bytes(s), bytes(m));                                              \
    }                                                                                              \
    void target_i386_helper_##name##_ymm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s,           \
                                         ZMMReg *m)                                                \
    {                                                                                              \
        constexpr int N = 32;                                                                      \
        body(bytes(d), bytes(v), bytes(s), bytes(m));                                              \
    }
ENV4_INSTANCES(pblendvb, (blendv<N, uint8_t>))
ENV4_INSTANCES(blendvps, (blendv<N, uint32_t>))
ENV4_INSTANCES(blendvpd, (blendv<N, uint64_t>))
#undef ENV4_INSTANCES

#define IMM_INSTANCES(name, body)                                                                  \
    void target_i386_helper_##name##_xmm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s,           \
                                         uint32_t imm)                                             \
    {                                                                                              \
        constexpr int N = 16;                                                                      \
        body(bytes(d), bytes(v), bytes(s), imm);                                                   \
    }                                                                                              \
    void target_i386_helper_##name##_ymm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s,           \
                                         uint32_t imm)                                             \
    {                                                                                              \
        constexpr int N = 32;                                                                      \
        body(bytes(d), bytes(v), bytes(s), imm);                                                   \
    }
IMM_INSTANCES(blendps, (blendi<N, uint32_t>))
IMM_INSTANCES(blendpd, (blendi<N, uint64_t>))
IMM_INSTANCES(pblendw, (blendi<N, uint16_t>))
#undef IMM_INSTANCES

void target_i386_helper_ptest_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    // With all bits in the mask the element width does not matter; quadwords just need the fewest
    // steps.
    test_flags<16, uint64_t>(env, bytes(d), bytes(s), ~0ULL);
}
void target_i386_helper_ptest_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    test_flags<32, uint64_t>(env, bytes(d), bytes(s), ~0ULL);
}
void target_i386_helper_vtestps_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    // Only the sign bit of each float takes part, so differences in the other bits leave ZF and CF
    // alone.
    test_flags<16, uint32_t>(env, bytes(d), bytes(s), 0x80000000u);
}
void target_i386_helper_vtestps_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    test_flags<32, uint32_t>(env, bytes(d), bytes(s), 0x80000000u);
}
void target_i386_helper_vtestpd_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    test_flags<16, uint64_t>(env, bytes(d), bytes(s), 1ULL << 63);
}
void target_i386_helper_vtestpd_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    test_flags<32, uint64_t>(env, bytes(d), bytes(s), 1ULL << 63);
}

VEC2(vpermilps, ([](uint8_t *d, const uint8_t *v, const uint8_t *s) {
         // v is the data and s the control. The low two bits of each control element count and the
         // rest are ignored.
         permil<N, uint32_t>(d, v, [s](int i) { return int(el<uint32_t>(s, i) & 3); });
     }))
VEC2(vpermilpd, ([](uint8_t *d, const uint8_t *v, const uint8_t *s) {
         // The selector is bit 1 of the control quadword, not bit 0: a control of 2 picks the high
         // element of the lane and a control of 1 the low one.
         permil<N, uint64_t>(d, v, [s](int i) { return int((el<uint64_t>(s, i) >> 1) & 1); });
     }))

void target_i386_helper_vpermilps_imm_xmm(ZMMReg *d, ZMMReg *s, uint32_t order)
{
    permil<16, uint32_t>(bytes(d), bytes(s),
                         [order](int i) { return int(order >> (2 * (i & 3))) & 3; });
}
void target_i386_helper_vpermilps_imm_ymm(ZMMReg *d, ZMMReg *s, uint32_t order)
{
    // i & 3 makes the upper lane reuse the four two-bit fields of the lower one, so eight bits of
    // ORDER describe all eight elements.
    permil<32, uint32_t>(bytes(d), bytes(s),
                         [order](int i) { return int(order >> (2 * (i & 3))) & 3; });
}
void target_i386_helper_vpermilpd_imm_xmm(ZMMReg *d, ZMMReg *s, uint32_t order)
{
    permil<16, uint64_t>(bytes(d), bytes(s), [order](int i) { return int(order >> i) & 1; });
}
void target_i386_helper_vpermilpd_imm_ymm(ZMMReg *d, ZMMReg *s, uint32_t order)
{
    // Here each element has its own bit, so the lanes can differ. ORDER 5 gives elements 1, 0, 3,
    // 2: bits 0 and 2 pick the high element of their lane, bits 1 and 3 the low one.
    permil<32, uint64_t>(bytes(d), bytes(s), [order](int i) { return int(order >> i) & 1; });
}

void target_i386_helper_vpermdq_ymm(ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t order)
{
    // The four possible halves, numbered as ORDER numbers them: 0 and 1 from v, 2 and 3 from s.
    // Copying them out first lets d be either source.
    uint8_t halves[4][16], r[32];
    memcpy(halves[0], v, 16);
    memcpy(halves[1], bytes(v) + 16, 16);
    memcpy(halves[2], s, 16);
    memcpy(halves[3], bytes(s) + 16, 16);
    // An order of 0x21 puts the high half of v at the bottom and the low half of s on top.
    memcpy(r, halves[order & 3], 16);
    memcpy(r + 16, halves[(order >> 4) & 3], 16);
    // Bits 3 and 7 zero a result half and override its selection, so they have to be applied after
    // the copies.
    if (order & 0x08) {
        memset(r, 0, 16);
    }
    if (order & 0x80) {
        memset(r + 16, 0, 16);
    }
    memcpy(d, r, 32);
}
void target_i386_helper_vpermq_ymm(ZMMReg *d, ZMMReg *s, uint32_t order)
{
    uint64_t r[4];
    for (int i = 0; i < 4; i++) {
        // Unlike the permil forms this crosses lanes: an order of 0x4E gives quadwords 2, 3, 0, 1
        // and so swaps the two halves.
        r[i] = s->ZMM_Q((order >> (2 * i)) & 3);
    }
    memcpy(d, r, 32);
}
void target_i386_helper_vpermd_ymm(ZMMReg *d, ZMMReg *v, ZMMReg *s)
{
    uint32_t r[8];
    for (int i = 0; i < 8; i++) {
        // v holds the indexes and s the data, the reverse of VPERMILPS. Three index bits reach all
        // eight doublewords, across both lanes.
        r[i] = s->ZMM_L(v->ZMM_L(i) & 7);
    }
    memcpy(d, r, 32);
}

// In the variable shifts v is the value and s the counts; in the VPMASKMOV loads at the end v is
// the mask and s the data. None of these has a host path.
VEC2(vpsllvd, (shiftv<N, uint32_t, 0>))
VEC2(vpsrlvd, (shiftv<N, uint32_t, 1>))
VEC2(vpsravd, (shiftv<N, uint32_t, 2>))
VEC2(vpsllvq, (shiftv<N, uint64_t, 0>))
VEC2(vpsrlvq, (shiftv<N, uint64_t, 1>))
VEC2(vpsravq, (shiftv<N, uint64_t, 2>))
VEC2(vpmaskmovd, (maskload<N, uint32_t>))
VEC2(vpmaskmovq, (maskload<N, uint64_t>))

#define MASKSTORE(name, n, T)                                                                      \
    void target_i386_helper_##name(CPUX86State *env, ZMMReg *v, ZMMReg *s, uint32_t a0)            \
    {                                                                                              \
        maskstore<n, T>(env, bytes(v), bytes(s), a0, uintptr_t(__builtin_return_address(0)));      \
    }
MASKSTORE(vpmaskmovd_st_xmm, 16, uint32_t)
MASKSTORE(vpmaskmovd_st_ymm, 32, uint32_t)
MASKSTORE(vpmaskmovq_st_xmm, 16, uint64_t)
MASKSTORE(vpmaskmovq_st_ymm, 32, uint64_t)
#undef MASKSTORE

#define GATHER(name, INDEX, DATA, count, clear_upper)                                              \
    void target_i386_helper_##name(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t a0, \
                                   uint32_t scale, uint32_t amask)                                 \
    {                                                                                              \
        gather<INDEX, DATA, count>(env, bytes(d), bytes(v), bytes(s), a0, scale, amask,            \
                                   uintptr_t(__builtin_return_address(0)));                        \
        if (clear_upper) {                                                                         \
            memset(bytes(d) + count * 4, 0, count * 4);                                            \
            memset(bytes(v) + count * 4, 0, count * 4);                                            \
        }                                                                                          \
    }
GATHER(vpgatherdd_xmm, uint32_t, uint32_t, 4, false)
GATHER(vpgatherdd_ymm, uint32_t, uint32_t, 8, false)
GATHER(vpgatherdq_xmm, uint32_t, uint64_t, 2, false)
GATHER(vpgatherdq_ymm, uint32_t, uint64_t, 4, false)
GATHER(vpgatherqd_xmm, uint64_t, uint32_t, 2, true)
GATHER(vpgatherqd_ymm, uint64_t, uint32_t, 4, true)
GATHER(vpgatherqq_xmm, uint64_t, uint64_t, 2, false)
GATHER(vpgatherqq_ymm, uint64_t, uint64_t, 4, false)
#undef GATHER
