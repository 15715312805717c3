// The integer vector helpers of MMX and SSE2: interleaves, packs with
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

#include <cstring>
#include <limits>
#include <type_traits>

namespace
{

template <typename T> T el(const uint8_t *p, int i)
{
    T v;
    memcpy(&v, p + i * int(sizeof(T)), sizeof(T));
    return v;
}

template <typename T> void set_el(uint8_t *p, int i, T v)
{
    memcpy(p + i * int(sizeof(T)), &v, sizeof(T));
}

template <typename R> uint8_t *bytes(R *r)
{
    return reinterpret_cast<uint8_t *>(r);
}

// The 128-bit lanes of an N-byte vector: one 8-byte lane for MMX.
constexpr int lane_size(int n)
{
    return n < 16 ? n : 16;
}

template <typename T> T saturate(int64_t v)
{
    using L = std::numeric_limits<T>;
    return v < L::min() ? L::min() : v > L::max() ? L::max() : T(v);
}

// ---- Interleaves and packs, per lane ----------------------------------------------

template <int N, typename T, bool HIGH> void unpack(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    constexpr int L = lane_size(N), per = L / int(sizeof(T));
    for (int lane = 0; lane < N; lane += L) {
        int base = HIGH ? per / 2 : 0;
        for (int i = 0; i < per / 2; i++) {
            set_el<T>(r + lane, 2 * i, el<T>(v + lane, base + i));
            set_el<T>(r + lane, 2 * i + 1, el<T>(s + lane, base + i));
        }
    }
    memcpy(d, r, N);
}

template <int N, typename From, typename To>
void pack(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    constexpr int L = lane_size(N), per = L / int(sizeof(From));
    for (int lane = 0; lane < N; lane += L) {
        for (int i = 0; i < per; i++) {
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
    uint8_t r[32];
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        set_el<T>(r, i, f(el<T>(v, i), el<T>(s, i)));
    }
    memcpy(d, r, N);
}

template <int N> void pmaddwd(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    for (int i = 0; i < N / 4; i++) {
        int64_t sum = int64_t(el<int16_t>(v, 2 * i)) * el<int16_t>(s, 2 * i) +
                      int64_t(el<int16_t>(v, 2 * i + 1)) * el<int16_t>(s, 2 * i + 1);
        set_el<uint32_t>(r, i, uint32_t(sum));
    }
    memcpy(d, r, N);
}

template <int N> void pmuludq(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    for (int i = 0; i < N / 8; i++) {
        set_el<uint64_t>(r, i, uint64_t(el<uint32_t>(v, 2 * i)) * el<uint32_t>(s, 2 * i));
    }
    memcpy(d, r, N);
}

template <int N> void psadbw(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[32];
    for (int q = 0; q < N / 8; q++) {
        unsigned sum = 0;
        for (int i = 0; i < 8; i++) {
            int a = v[8 * q + i], b = s[8 * q + i];
            sum += unsigned(a > b ? a - b : b - a);
        }
        set_el<uint64_t>(r, q, sum);
    }
    memcpy(d, r, N);
}

// ---- Shifts -----------------------------------------------------------------------

// A shift of every element by the 64-bit count in the low quadword of c:
// logical shifts past the width give 0, arithmetic ones act as width - 1.
template <int N, typename T, int KIND> void shift(uint8_t *d, const uint8_t *v, const uint8_t *c)
{
    uint64_t count = el<uint64_t>(c, 0);
    constexpr unsigned bits = 8 * sizeof(T);
    uint8_t r[32];
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        T x = el<T>(v, i);
        T out;
        if (KIND == 2) { // arithmetic right
            using S = std::make_signed_t<T>;
            unsigned k = count >= bits ? bits - 1 : unsigned(count);
            out = T(S(x) >> k);
        } else if (count >= bits) {
            out = 0;
        } else if (KIND == 0) {
            out = T(x << count);
        } else {
            out = T(x >> count);
        }
        set_el<T>(r, i, out);
    }
    memcpy(d, r, N);
}

// Byte shifts of each lane by the count in the low byte of c (above 15: 0).
template <int N, bool LEFT> void byte_shift(uint8_t *d, const uint8_t *v, const uint8_t *c)
{
    unsigned k = c[0] > 16 ? 16 : c[0];
    uint8_t r[32] = {};
    for (int lane = 0; lane < N; lane += 16) {
        for (int i = 0; i < 16; i++) {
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
    memcpy(r, s, N);
    for (int lane = 0; lane < N; lane += lane_size(N)) {
        for (int i = 0; i < 4; i++) {
            set_el<uint16_t>(r + lane, FIRST + i,
                             el<uint16_t>(s + lane, FIRST + ((order >> (2 * i)) & 3)));
        }
    }
    memcpy(d, r, N);
}

template <int N, typename T> uint32_t sign_mask(const uint8_t *s)
{
    uint32_t m = 0;
    for (int i = 0; i < N / int(sizeof(T)); i++) {
        m |= uint32_t(el<T>(s, i) >> (8 * sizeof(T) - 1)) << i;
    }
    return m;
}

template <int N>
void maskmov(CPUX86State *env, const uint8_t *d, const uint8_t *s, uint32_t a0, uintptr_t ra)
{
    int mmu_idx = x86_cpu_mmu_index(env);
    for (int i = 0; i < N; i++) {
        if (s[i] & 0x80) {
            x86_linear_stb(env, a0 + uint32_t(i), d[i], mmu_idx, ra);
        }
    }
}

template <typename T> T avg(T a, T b)
{
    return T((unsigned(a) + unsigned(b) + 1) >> 1);
}

template <typename T> T mulhi_signed(T a, T b)
{
    using S = std::make_signed_t<T>;
    return T((int32_t(S(a)) * int32_t(S(b))) >> 16);
}

template <typename T> T mulhi_unsigned(T a, T b)
{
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
#define VEC3(name, body)                                                                           \
    VEC_INSTANCE(name, mmx, MMXReg, 8, body)                                                       \
    VEC2(name, body)

VEC3(punpcklbw, (unpack<N, uint8_t, false>))
VEC3(punpcklwd, (unpack<N, uint16_t, false>))
VEC3(punpckldq, (unpack<N, uint32_t, false>))
VEC2(punpcklqdq, (unpack<N, uint64_t, false>))
VEC3(punpckhbw, (unpack<N, uint8_t, true>))
VEC3(punpckhwd, (unpack<N, uint16_t, true>))
VEC3(punpckhdq, (unpack<N, uint32_t, true>))
VEC2(punpckhqdq, (unpack<N, uint64_t, true>))
VEC3(packsswb, (pack<N, int16_t, int8_t>))
VEC3(packssdw, (pack<N, int32_t, int16_t>))
VEC3(packuswb, (pack<N, int16_t, uint8_t>))
VEC2(packusdw, (pack<N, int32_t, uint16_t>))

#define MAP2(T, f)                                                                                 \
    ([](uint8_t *d, const uint8_t *v, const uint8_t *s) { map2<N, T>(d, v, s, f<T>); })
VEC3(pavgb, MAP2(uint8_t, avg))
VEC3(pavgw, MAP2(uint16_t, avg))
VEC3(pmulhw, MAP2(uint16_t, mulhi_signed))
VEC3(pmulhuw, MAP2(uint16_t, mulhi_unsigned))
#undef MAP2
VEC3(pmaddwd, pmaddwd<N>)
VEC3(pmuludq, pmuludq<N>)
VEC3(psadbw, psadbw<N>)

VEC3(psllw, (shift<N, uint16_t, 0>))
VEC3(pslld, (shift<N, uint32_t, 0>))
VEC3(psllq, (shift<N, uint64_t, 0>))
VEC3(psrlw, (shift<N, uint16_t, 1>))
VEC3(psrld, (shift<N, uint32_t, 1>))
VEC3(psrlq, (shift<N, uint64_t, 1>))
VEC3(psraw, (shift<N, uint16_t, 2>))
VEC3(psrad, (shift<N, uint32_t, 2>))
VEC2(pslldq, (byte_shift<N, true>))
VEC2(psrldq, (byte_shift<N, false>))

void target_i386_helper_pshufd_xmm(ZMMReg *d, ZMMReg *s, int32_t order)
{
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
    pshufw<8, 0>(bytes(d), bytes(s), order);
}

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
    maskmov<8>(env, bytes(d), bytes(s), a0, uintptr_t(__builtin_return_address(0)));
}
void target_i386_helper_maskmov_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s, uint32_t a0)
{
    maskmov<16>(env, bytes(d), bytes(s), a0, uintptr_t(__builtin_return_address(0)));
}
