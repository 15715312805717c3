// The out-of-line vector helpers: one straight element loop each, in
// ascending order so that a destination equal to a source is safe, then
// the tail from the operation size to the maximum size cleared.  Elements
// are read and written through memcpy: the CPU state gives no alignment
// promise beyond 8 bytes.  Saturation and shifts stay in defined integer
// arithmetic for every in-contract input.
#include "accel/tcg/tcg-runtime-gvec.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "tcg/tcg-op-gvec-desc.h"
#include "tcg/tcg-op.h"

// The loops have run-time trip counts: let the vectoriser weigh them.
#pragma GCC optimize("vect-cost-model=dynamic")

namespace
{

template <typename T> inline T load(const void *p, intptr_t i)
{
    T x;
    memcpy(&x, (const char *)p + i, sizeof(x));
    return x;
}

template <typename T> inline void store(void *p, intptr_t i, T x)
{
    memcpy((char *)p + i, &x, sizeof(x));
}

inline void clear_high(void *d, intptr_t oprsz, uint32_t desc)
{
    intptr_t maxsz = simd_maxsz(desc);
    if (oprsz < maxsz) {
        memset((char *)d + oprsz, 0, maxsz - oprsz);
    }
}

template <typename T, typename F> inline void loop2(void *d, void *a, uint32_t desc, F f)
{
    intptr_t oprsz = simd_oprsz(desc);
    for (intptr_t i = 0; i < oprsz; i += sizeof(T)) {
        store<T>(d, i, f(load<T>(a, i)));
    }
    clear_high(d, oprsz, desc);
}

template <typename T, typename F> inline void loop3(void *d, void *a, void *b, uint32_t desc, F f)
{
    intptr_t oprsz = simd_oprsz(desc);
    for (intptr_t i = 0; i < oprsz; i += sizeof(T)) {
        store<T>(d, i, f(load<T>(a, i), load<T>(b, i)));
    }
    clear_high(d, oprsz, desc);
}

// Elements as unsigned values; S is the signed type of the same width and
// W the type arithmetic on them is done in (no promotion to plain int).
template <typename T> struct Elem {
    using S = std::make_signed_t<T>;
    using W = std::conditional_t<(sizeof(T) < 4), uint32_t, T>;
    using SW = std::make_signed_t<W>;
    static constexpr unsigned bits = 8 * sizeof(T);
    static constexpr T ones = (T) ~(T)0;
};

template <typename T> inline T mask_of(bool t)
{
    return t ? Elem<T>::ones : (T)0;
}

template <typename T> inline T rotl(T x, unsigned c)
{
    constexpr unsigned n = Elem<T>::bits;
    c &= n - 1;
    return c ? (T)((x << c) | (x >> (n - c))) : x;
}

// Bytes and halfwords: the exact result in 32 bits, clamped.  Wider
// elements: a sum overflows towards the common sign of its operands, a
// difference towards the sign of the minuend, so either way towards the
// sign of x.
template <typename T, bool SUB> inline T ssarith(T x, T y)
{
    using S = typename Elem<T>::S;
    if constexpr (sizeof(T) < 4) {
        int32_t r = SUB ? (int32_t)(S)x - (S)y : (int32_t)(S)x + (S)y;
        r = r < std::numeric_limits<S>::min() ? std::numeric_limits<S>::min() : r;
        r = r > std::numeric_limits<S>::max() ? std::numeric_limits<S>::max() : r;
        return (T)r;
    } else {
        S r;
        bool ovf =
            SUB ? __builtin_sub_overflow((S)x, (S)y, &r) : __builtin_add_overflow((S)x, (S)y, &r);
        if (ovf) {
            r = (S)x < 0 ? std::numeric_limits<S>::min() : std::numeric_limits<S>::max();
        }
        return (T)r;
    }
}

template <typename T> inline T usadd(T x, T y)
{
    if constexpr (sizeof(T) < 4) {
        uint32_t r = (uint32_t)x + y;
        return r > Elem<T>::ones ? Elem<T>::ones : (T)r;
    } else {
        T r;
        return __builtin_add_overflow(x, y, &r) ? Elem<T>::ones : r;
    }
}

} // namespace

// Four helpers per family, one per element size: BODY sees the elements x
// (and y) of type T, with S, W and SW from Elem<T>.
#define GVEC_FOR_SIZES_SFX(DEF, NAME, SFX, BODY)                                                   \
    DEF(NAME##8##SFX, uint8_t, BODY)                                                               \
    DEF(NAME##16##SFX, uint16_t, BODY)                                                             \
    DEF(NAME##32##SFX, uint32_t, BODY)                                                             \
    DEF(NAME##64##SFX, uint64_t, BODY)
#define GVEC_FOR_SIZES(DEF, NAME, BODY) GVEC_FOR_SIZES_SFX(DEF, NAME, , BODY)

#define DEF3(NAME, TYPE, BODY)                                                                     \
    void helper_gvec_##NAME(void *d, void *a, void *b, uint32_t desc)                              \
    {                                                                                              \
        using T = TYPE;                                                                            \
        using S [[maybe_unused]] = Elem<T>::S;                                                     \
        using W [[maybe_unused]] = Elem<T>::W;                                                     \
        using SW [[maybe_unused]] = Elem<T>::SW;                                                   \
        loop3<T>(d, a, b, desc, [](T x, T y) -> T { return BODY; });                               \
    }

// The vector-and-scalar forms: the scalar truncated to the element.
#define DEF2S(NAME, TYPE, BODY)                                                                    \
    void helper_gvec_##NAME(void *d, void *a, uint64_t b, uint32_t desc)                           \
    {                                                                                              \
        using T = TYPE;                                                                            \
        using W [[maybe_unused]] = Elem<T>::W;                                                     \
        T y = (T)b;                                                                                \
        loop2<T>(d, a, desc, [=](T x) -> T { return BODY; });                                      \
    }

#define DEF2(NAME, TYPE, BODY)                                                                     \
    void helper_gvec_##NAME(void *d, void *a, uint32_t desc)                                       \
    {                                                                                              \
        using T = TYPE;                                                                            \
        using S [[maybe_unused]] = Elem<T>::S;                                                     \
        using W [[maybe_unused]] = Elem<T>::W;                                                     \
        using SW [[maybe_unused]] = Elem<T>::SW;                                                   \
        [[maybe_unused]] const unsigned c = simd_data(desc);                                       \
        loop2<T>(d, a, desc, [=](T x) -> T { return BODY; });                                      \
    }

// Arithmetic modulo the element width.
GVEC_FOR_SIZES(DEF3, add, (T)((W)x + y))
GVEC_FOR_SIZES(DEF2S, adds, (T)((W)x + y))
GVEC_FOR_SIZES(DEF3, sub, (T)((W)x - y))
GVEC_FOR_SIZES(DEF2S, subs, (T)((W)x - y))
GVEC_FOR_SIZES(DEF3, mul, (T)((W)x *y))
GVEC_FOR_SIZES(DEF2S, muls, (T)((W)x *y))
GVEC_FOR_SIZES(DEF2, neg, (T)((W)0 - x))
// The most negative element stays itself.
GVEC_FOR_SIZES(DEF2, abs, (S)x < 0 ? (T)((W)0 - x) : x)

void helper_gvec_mov(void *d, void *a, uint32_t desc)
{
    intptr_t oprsz = simd_oprsz(desc);
    // A copy onto itself is no copy (and undefined for memcpy).
    if (d != a) {
        memcpy(d, a, oprsz);
    }
    clear_high(d, oprsz, desc);
}

// A zero value clears the whole maximum size at once.
template <typename T> static void dup(void *d, uint32_t desc, T c)
{
    intptr_t oprsz = simd_oprsz(desc);
    if (c == 0) {
        oprsz = 0;
    }
    for (intptr_t i = 0; i < oprsz; i += sizeof(T)) {
        store<T>(d, i, c);
    }
    clear_high(d, oprsz, desc);
}

void helper_gvec_dup64(void *d, uint32_t desc, uint64_t c)
{
    dup<uint64_t>(d, desc, c);
}

void helper_gvec_dup32(void *d, uint32_t desc, uint32_t c)
{
    dup<uint32_t>(d, desc, c);
}

void helper_gvec_dup16(void *d, uint32_t desc, uint32_t c)
{
    helper_gvec_dup32(d, desc, 0x00010001u * (c & 0xffff));
}

void helper_gvec_dup8(void *d, uint32_t desc, uint32_t c)
{
    helper_gvec_dup32(d, desc, 0x01010101u * (c & 0xff));
}

// Bitwise operations on whole 64-bit words.
#define DEF3_WORDS(NAME, BODY) DEF3(NAME, uint64_t, BODY)
#define DEF2_WORDS(NAME, BODY) DEF2(NAME, uint64_t, BODY)
#define DEF2S_WORDS(NAME, BODY) DEF2S(NAME, uint64_t, BODY)

DEF2_WORDS(not, ~x)
DEF3_WORDS(and, x &y)
DEF3_WORDS(or, x | y)
DEF3_WORDS(xor, x ^ y)
DEF3_WORDS(andc, x & ~y)
DEF3_WORDS(orc, x | ~y)
DEF3_WORDS(nand, ~(x &y))
DEF3_WORDS(nor, ~(x | y))
DEF3_WORDS(eqv, ~(x ^ y))
DEF2S_WORDS(ands, x &y)
DEF2S_WORDS(andcs, x & ~y)
DEF2S_WORDS(xors, x ^ y)
DEF2S_WORDS(ors, x | y)

// Shifts by the data field, on the element widened to 32 bits (64-bit
// elements as they are); rotates by the count modulo the width.
GVEC_FOR_SIZES_SFX(DEF2, shl, i, (T)((W)x << c))
GVEC_FOR_SIZES_SFX(DEF2, shr, i, (T)((W)x >> c))
GVEC_FOR_SIZES_SFX(DEF2, sar, i, (T)((SW)(S)x >> c))
GVEC_FOR_SIZES_SFX(DEF2, rotl, i, rotl<T>(x, c))

// Shifts and rotates by the element of b modulo the width.
#define VCOUNT ((unsigned)y & (Elem<T>::bits - 1))
GVEC_FOR_SIZES_SFX(DEF3, shl, v, (T)((W)x << VCOUNT))
GVEC_FOR_SIZES_SFX(DEF3, shr, v, (T)((W)x >> VCOUNT))
GVEC_FOR_SIZES_SFX(DEF3, sar, v, (T)((SW)(S)x >> VCOUNT))
GVEC_FOR_SIZES_SFX(DEF3, rotl, v, rotl<T>(x, VCOUNT))
GVEC_FOR_SIZES_SFX(DEF3, rotr, v, rotl<T>(x, Elem<T>::bits - VCOUNT))
#undef VCOUNT

// Compares: all ones where the condition holds.
GVEC_FOR_SIZES(DEF3, eq, mask_of<T>(x == y))
GVEC_FOR_SIZES(DEF3, ne, mask_of<T>(x != y))
GVEC_FOR_SIZES(DEF3, lt, mask_of<T>((S)x < (S)y))
GVEC_FOR_SIZES(DEF3, le, mask_of<T>((S)x <= (S)y))
GVEC_FOR_SIZES(DEF3, ltu, mask_of<T>(x < y))
GVEC_FOR_SIZES(DEF3, leu, mask_of<T>(x <= y))

// Compares with a scalar; a data field of 1 inverts the result.
#define DEF2SC(NAME, TYPE, BODY)                                                                   \
    void helper_gvec_##NAME(void *d, void *a, uint64_t b, uint32_t desc)                           \
    {                                                                                              \
        using T = TYPE;                                                                            \
        using S [[maybe_unused]] = Elem<T>::S;                                                     \
        T y = (T)b;                                                                                \
        bool inv = simd_data(desc) & 1;                                                            \
        loop2<T>(d, a, desc, [=](T x) -> T { return mask_of<T>((BODY) != inv); });                 \
    }
GVEC_FOR_SIZES(DEF2SC, eqs, x == y)
GVEC_FOR_SIZES(DEF2SC, lts, (S)x < (S)y)
GVEC_FOR_SIZES(DEF2SC, les, (S)x <= (S)y)
GVEC_FOR_SIZES(DEF2SC, ltus, x < y)
GVEC_FOR_SIZES(DEF2SC, leus, x <= y)

// Saturating arithmetic, minimum and maximum.
GVEC_FOR_SIZES(DEF3, ssadd, (ssarith<T, false>(x, y)))
GVEC_FOR_SIZES(DEF3, sssub, (ssarith<T, true>(x, y)))
GVEC_FOR_SIZES(DEF3, usadd, usadd<T>(x, y))
GVEC_FOR_SIZES(DEF3, ussub, x < y ? (T)0 : (T)(x - y))
GVEC_FOR_SIZES(DEF3, smin, (S)x < (S)y ? x : y)
GVEC_FOR_SIZES(DEF3, smax, (S)x > (S)y ? x : y)
GVEC_FOR_SIZES(DEF3, umin, x < y ? x : y)
GVEC_FOR_SIZES(DEF3, umax, x > y ? x : y)

void helper_gvec_bitsel(void *d, void *a, void *b, void *c, uint32_t desc)
{
    intptr_t oprsz = simd_oprsz(desc);
    for (intptr_t i = 0; i < oprsz; i += 8) {
        uint64_t sel = load<uint64_t>(a, i);
        store<uint64_t>(d, i, (load<uint64_t>(b, i) & sel) | (load<uint64_t>(c, i) & ~sel));
    }
    clear_high(d, oprsz, desc);
}

// ---- Call records and stubs ------------------------------------------------

// Type masks: no result, then 6 for a pointer, 4 for a 64-bit and 2 for a
// 32-bit argument.  Flag 1: the helpers touch no IR global.
#define GVEC_MASK_2                                                                                \
    tcg_typemask(dh_typecode_void, dh_typecode_ptr, dh_typecode_ptr, dh_typecode_i32)
#define GVEC_MASK_2I                                                                               \
    tcg_typemask(dh_typecode_void, dh_typecode_ptr, dh_typecode_ptr, dh_typecode_i64,              \
                 dh_typecode_i32)
#define GVEC_MASK_3                                                                                \
    tcg_typemask(dh_typecode_void, dh_typecode_ptr, dh_typecode_ptr, dh_typecode_ptr,              \
                 dh_typecode_i32)
#define GVEC_MASK_4                                                                                \
    tcg_typemask(dh_typecode_void, dh_typecode_ptr, dh_typecode_ptr, dh_typecode_ptr,              \
                 dh_typecode_ptr, dh_typecode_i32)
#define GVEC_MASK_DUP                                                                              \
    tcg_typemask(dh_typecode_void, dh_typecode_ptr, dh_typecode_i32, dh_typecode_i32)
#define GVEC_MASK_DUP64                                                                            \
    tcg_typemask(dh_typecode_void, dh_typecode_ptr, dh_typecode_i32, dh_typecode_i64)

#define GVEC_RECORD(NAME, SHAPE)                                                                   \
    TCGHelperInfo helper_info_gvec_##NAME = {(void *)helper_gvec_##NAME,                           \
                                             "gvec_" #NAME,                                        \
                                             0,                                                    \
                                             GVEC_MASK_##SHAPE,                                    \
                                             TCG_CALL_NO_RWG,                                      \
                                             0,                                                    \
                                             0,                                                    \
                                             0,                                                    \
                                             {}};
GVEC_HELPER_LIST(GVEC_RECORD)

static inline TCGTemp *P(TCGv_ptr v)
{
    return tcgv_ptr_temp(v);
}

#define GVEC_STUB(NAME, SHAPE) GVEC_STUB_##SHAPE(NAME)
#define GVEC_CALL(NAME, N, ...)                                                                    \
    tcg_gen_call##N((void *)helper_gvec_##NAME, &helper_info_gvec_##NAME, nullptr, __VA_ARGS__)
#define GVEC_STUB_2(NAME)                                                                          \
    void gen_helper_gvec_##NAME(GVEC_STUB_ARGS_2)                                                  \
    {                                                                                              \
        GVEC_CALL(NAME, 3, P(d), P(a), tcgv_i32_temp(desc));                                       \
    }
#define GVEC_STUB_2I(NAME)                                                                         \
    void gen_helper_gvec_##NAME(GVEC_STUB_ARGS_2I)                                                 \
    {                                                                                              \
        GVEC_CALL(NAME, 4, P(d), P(a), tcgv_i64_temp(b), tcgv_i32_temp(desc));                     \
    }
#define GVEC_STUB_3(NAME)                                                                          \
    void gen_helper_gvec_##NAME(GVEC_STUB_ARGS_3)                                                  \
    {                                                                                              \
        GVEC_CALL(NAME, 4, P(d), P(a), P(b), tcgv_i32_temp(desc));                                 \
    }
#define GVEC_STUB_4(NAME)                                                                          \
    void gen_helper_gvec_##NAME(GVEC_STUB_ARGS_4)                                                  \
    {                                                                                              \
        GVEC_CALL(NAME, 5, P(d), P(a), P(b), P(c), tcgv_i32_temp(desc));                           \
    }
#define GVEC_STUB_DUP(NAME)                                                                        \
    void gen_helper_gvec_##NAME(GVEC_STUB_ARGS_DUP)                                                \
    {                                                                                              \
        GVEC_CALL(NAME, 3, P(d), tcgv_i32_temp(desc), tcgv_i32_temp(c));                           \
    }
#define GVEC_STUB_DUP64(NAME)
GVEC_HELPER_LIST(GVEC_STUB)
