// The out-of-line vector helpers: the descriptor, the edge values of each
// family, a random differential against the host's SSE instructions over
// operation sizes with tails and exactly aliased operands, and the call
// records the call layer reads.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "accel/tcg/tcg-runtime-gvec.h"
#include "exec/memop.h"
#include "tcg/tcg-op-gvec-desc.h"

namespace
{

// The low element of X replicated over 64 bits.
uint64_t dup_const_ref(unsigned vece, uint64_t x)
{
    // Element width in bits: vece 0, 1, 2 and 3 give 8, 16, 32 and 64.
    unsigned bits = 8 << vece;
    // A 64-bit element is taken whole, because building its mask would shift a 64-bit one by 64,
    // which C++ leaves undefined. Narrower elements lose their upper bits here, so the OR below
    // cannot mix neighbouring copies. With vece 1 and x 0x12345, e is 0x2345 and the result is
    // 0x2345234523452345.
    uint64_t e = bits == 64 ? x : x & ((1ull << bits) - 1), r = 0;
    for (unsigned i = 0; i < 64; i += bits) {
        r |= e << i;
    }
    return r;
}

// Pins the bit layout as well as the round trip. The low 8 bits hold maxsz / 8 - 1, the next two
// hold a code for oprsz, and the signed data takes the 22 bits above. Code 2 means oprsz equals
// maxsz; otherwise codes 0, 1 and 3 stand for 8, 16 and 32 bytes.
TEST(GvecDesc, EncodingAndDecoding)
{
    struct Case {
        uint32_t oprsz, maxsz;
        int32_t data;
        uint32_t desc;
    };
    // Worked row: oprsz 32, maxsz 64 and data 5 give 64 / 8 - 1 = 7, code 3 as 0x300 and 5 << 10 =
    // 0x1400, together 0x1707. The row for 2048 bytes fills the 8-bit size field with 0xff, and
    // the last two rows hold the largest and smallest data that fit in 22 signed bits.
    const Case cases[] = {
        {16, 16, 0, 0x201},
        {8, 32, 0, 0x003},
        {32, 64, 5, 0x1707},
        {16, 32, -1, 0xFFFFFD03},
        {8, 8, 0, 0x200},
        {24, 24, 0, 0x202},
        {32, 2048, 0, 0x3ff},
        {2048, 2048, 0, 0x2ff},
        {16, 256, (1 << 21) - 1, 0x7ffffd1f},
        {8, 16, -(1 << 21), 0x80000001},
    };
    for (const Case &c : cases) {
        uint32_t d = simd_desc(c.oprsz, c.maxsz, c.data);
        EXPECT_EQ(d, c.desc) << c.oprsz << "/" << c.maxsz << "/" << c.data;
        EXPECT_EQ(simd_oprsz(d), (intptr_t)c.oprsz) << std::hex << d;
        EXPECT_EQ(simd_maxsz(d), (intptr_t)c.maxsz) << std::hex << d;
        // The negative rows need the data to come back sign-extended: 0x80000001 must decode to
        // -(1 << 21), not to a large positive number.
        EXPECT_EQ(simd_data(d), c.data) << std::hex << d;
    }
}

// A buffer for one vector operand: the maximum size plus guard bytes.
struct Buf {
    // The largest maxsz used below is 256, which leaves 32 guard bytes. The total of 288 is a
    // multiple of the 32-byte alignment, so the struct has no padding and comparing sizeof(Buf)
    // bytes covers exactly this array.
    alignas(32) uint8_t b[256 + 32];
};

uint32_t desc(uint32_t oprsz, uint32_t maxsz, int32_t data = 0)
{
    return simd_desc(oprsz, maxsz, data);
}

// Signatures of the helpers by operand form: destination first, descriptor last, and for Fn2s a
// 64-bit scalar before the descriptor. The differential test casts a void pointer back to one of
// these, so they must match the real declarations exactly.
typedef void Fn3(void *, void *, void *, uint32_t);
typedef void Fn2(void *, void *, uint32_t);
typedef void Fn2s(void *, void *, uint64_t, uint32_t);

// Copies the bytes into typed elements, so no pointer of type T is ever formed to the byte buffer.
// The size n is in bytes and must be a multiple of sizeof(T), because the vector is sized by the
// quotient while the copy writes all n bytes.
template <typename T> std::vector<T> elems(const uint8_t *p, size_t n)
{
    std::vector<T> v(n / sizeof(T));
    memcpy(v.data(), p, n);
    return v;
}

// Each row: a helper applied to elements given as 64-bit words (the
// element size is the helper's), the data field, and the expected words.
TEST(GvecHelpers, EdgeValues)
{
    struct Case {
        const char *name;
        std::function<void(void *, void *, void *, uint32_t)> fn;
        // Element 0 sits in the lowest bits, so 0x019c64 as bytes means 0x64, then 0x9c, then
        // 0x01, and five zero elements that the helper also processes.
        uint64_t a, b;
        int32_t data;
        uint64_t want;
    };
    // These adapters give each helper form the one signature the table stores. f2 drops the second
    // source, and f2s drops it too but binds the scalar when the row is built.
    auto f3 = [](Fn3 *f) { return [f](void *d, void *a, void *b, uint32_t x) { f(d, a, b, x); }; };
    auto f2 = [](Fn2 *f) { return [f](void *d, void *a, void *, uint32_t x) { f(d, a, x); }; };
    auto f2s = [](Fn2s *f, uint64_t s) {
        return [f, s](void *d, void *a, void *, uint32_t x) { f(d, a, s, x); };
    };
    // Scalars wider than the element must be cut down: leus16 with 0x12348000 compares against
    // 0x8000, so 0x8000 passes, 0x8001 fails and the two zero elements pass. Comparisons yield all
    // ones or zero per element, and data 1 in the eqs8 row flips that: 0x42 differs from 0x41 and
    // gives 0xff, while the equal byte gives 0. The abs rows keep the most negative value as it
    // is, since its positive has no representation.
    const Case cases[] = {
        // 100 + 100, -100 + -100, 1 + 2 in the low bytes.
        {"ssadd8", f3(helper_gvec_ssadd8), 0x019c64, 0x029c64, 0, 0x03807f},
        {"sssub8", f3(helper_gvec_sssub8), 0x9c, 0x64, 0, 0x80},
        {"usadd8", f3(helper_gvec_usadd8), 0x01c8, 0x0264, 0, 0x03ff},
        {"ussub8", f3(helper_gvec_ussub8), 0x0564, 0x02c8, 0, 0x0300},
        {"ssadd32", f3(helper_gvec_ssadd32), 0x800000007fffffff, 0xffffffff00000001, 0,
         0x800000007fffffff},
        {"sssub32", f3(helper_gvec_sssub32), 0x7fffffff80000000, 0xffffffff00000001, 0,
         0x7fffffff80000000},
        {"ssadd64", f3(helper_gvec_ssadd64), 0x7fffffffffffffff, 1, 0, 0x7fffffffffffffff},
        {"sssub64", f3(helper_gvec_sssub64), 0x8000000000000000, 1, 0, 0x8000000000000000},
        {"usadd64", f3(helper_gvec_usadd64), ~0ull, 1, 0, ~0ull},
        {"ussub64", f3(helper_gvec_ussub64), 0, 1, 0, 0},
        {"abs8", f2(helper_gvec_abs8), 0x7f81ff80, 0, 0, 0x7f7f0180},
        {"neg8", f2(helper_gvec_neg8), 0x0180, 0, 0, 0xff80},
        {"abs64", f2(helper_gvec_abs64), 0x8000000000000000, 0, 0, 0x8000000000000000},
        {"lt8", f3(helper_gvec_lt8), 0x80, 0x7f, 0, 0xff},
        {"ltu8", f3(helper_gvec_ltu8), 0x80, 0x7f, 0, 0x00},
        {"le16", f3(helper_gvec_le16), 0x00018000, 0x00018000, 0, ~0ull},
        // A count element of 0x0111 shifts by 1; 9 rotates bytes by 1.
        {"shl16v", f3(helper_gvec_shl16v), 0x4001, 0x0111, 0, 0x8002},
        {"rotl8v", f3(helper_gvec_rotl8v), 0x81, 0x09, 0, 0x03},
        {"rotr32v", f3(helper_gvec_rotr32v), 0x00000001, 33, 0, 0x80000000},
        {"sar64v", f3(helper_gvec_sar64v), 0x8000000000000000, 127, 0, ~0ull},
        {"sar8i", f2(helper_gvec_sar8i), 0x7f80, 0, 7, 0x00ff},
        {"shr16i", f2(helper_gvec_shr16i), 0x80008000, 0, 15, 0x00010001},
        {"rotl16i", f2(helper_gvec_rotl16i), 0x8001, 0, 4, 0x0018},
        {"eqs8 inverted", f2s(helper_gvec_eqs8, 0x41), 0x4142, 0, 1, 0xffffffffffff00ff},
        {"lts32", f2s(helper_gvec_lts32, 0xffffffff), 0x00000000fffffffe, 0, 0, 0x00000000ffffffff},
        {"leus16", f2s(helper_gvec_leus16, 0x12348000), 0x80018000, 0, 0, 0xffffffff0000ffff},
        {"adds16", f2s(helper_gvec_adds16, 0x10001), 0xffff0002, 0, 0, 0x0001000100000003},
        {"muls8", f2s(helper_gvec_muls8, 0x110), 0x0380ff, 0, 0, 0x3000f0},
        {"mul16", f3(helper_gvec_mul16), 0xffff, 0xffff, 0, 1},
        {"andcs", f2s(helper_gvec_andcs, 0xff00), 0xffff, 0, 0, 0xff},
    };
    for (const Case &c : cases) {
        Buf d = {}, a = {}, b = {};
        memcpy(a.b, &c.a, 8);
        memcpy(b.b, &c.b, 8);
        // The fill differs from zero, so an overrun shows up whether the stray write stores zeros
        // or a result.
        memset(d.b, 0xee, sizeof(d.b));
        // Both sizes are 8, so there is no tail to clear and byte 8 is the first one the helper
        // must leave alone.
        c.fn(d.b, a.b, b.b, desc(8, 8, c.data));
        uint64_t got;
        memcpy(&got, d.b, 8);
        EXPECT_EQ(got, c.want) << c.name << std::hex << " got 0x" << got;
        EXPECT_EQ(d.b[8], 0xee) << c.name << ": wrote past the maximum size";
    }
}

TEST(GvecHelpers, BroadcastsMovesAndTails)
{
    Buf d, a;
    memset(d.b, 0xee, sizeof(d.b));
    // The dup helpers take the descriptor before the value, unlike the scalar forms above. Only
    // the low byte of 0x1234 is replicated, into 16 bytes; the next 16 are cleared and byte 32
    // keeps its fill.
    helper_gvec_dup8(d.b, desc(16, 32), 0x1234);
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(d.b[i], i < 16 ? 0x34 : 0) << i;
    }
    EXPECT_EQ(d.b[32], 0xee);

    memset(d.b, 0xee, sizeof(d.b));
    // With a zero value the replicated part and the cleared tail look the same, so the whole 32
    // bytes are checked as one run.
    helper_gvec_dup32(d.b, desc(16, 32), 0);
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(d.b[i], 0) << i;
    }
    EXPECT_EQ(d.b[32], 0xee);

    memset(d.b, 0xee, sizeof(d.b));
    // The halfword form keeps 0x1234 and drops 0xabcd: 8 bytes of operation size hold four copies,
    // and the other four halfwords are tail.
    helper_gvec_dup16(d.b, desc(8, 16), 0xabcd1234);
    EXPECT_EQ(elems<uint16_t>(d.b, 16),
              (std::vector<uint16_t>{0x1234, 0x1234, 0x1234, 0x1234, 0, 0, 0, 0}));
    helper_gvec_dup64(d.b, desc(16, 16), 0x0102030405060708);
    EXPECT_EQ(elems<uint64_t>(d.b, 16),
              (std::vector<uint64_t>{0x0102030405060708, 0x0102030405060708}));

    // A move onto itself only clears the tail.
    for (int i = 0; i < 64; i++) {
        // Values 1 to 64 are all nonzero, so a byte that was kept cannot be mistaken for one that
        // was cleared.
        a.b[i] = i + 1;
    }
    helper_gvec_mov(a.b, a.b, desc(32, 64));
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(a.b[i], i < 32 ? i + 1 : 0) << i;
    }

    // Operation size equal to the maximum size: every byte computed, none
    // cleared.
    Buf x, y;
    memset(x.b, 1, sizeof(x.b));
    memset(y.b, 2, sizeof(y.b));
    memset(d.b, 0xee, sizeof(d.b));
    // 24 bytes is a multiple of 8 but not of 16, so the helper has to finish on a half chunk
    // without reaching byte 24.
    helper_gvec_add8(d.b, x.b, y.b, desc(24, 24));
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(d.b[i], 3) << i;
    }
    EXPECT_EQ(d.b[24], 0xee);

    memset(x.b, 0xf0, sizeof(x.b));
    memset(y.b, 0xcc, sizeof(y.b));
    Buf sel;
    memset(sel.b, 0x0f, sizeof(sel.b));
    // Bits set in the selector come from x and the others from y: (0x0f & 0xf0) | (0xf0 & 0xcc) is
    // 0xc0. The destination is not refilled first; its bytes 8 to 15 still hold 3 from the
    // addition, so the zero second word shows that the tail was really cleared.
    helper_gvec_bitsel(d.b, sel.b, x.b, y.b, desc(8, 16));
    EXPECT_EQ(elems<uint64_t>(d.b, 16), (std::vector<uint64_t>{0xc0c0c0c0c0c0c0c0, 0}));
}

// ---- Random differential against SSE -------------------------------------------

enum Shape { S3, S2, S2I, S2S };

// One row of the differential: a helper and the host computation of the same operation on 16
// bytes. The shape decides how fn is cast and called, and what the second argument of sse holds.
struct Ref {
    const char *name;
    Shape shape;
    void *fn;
    // The 16-byte chunk the host computes; for S2I the count, for S2S the
    // scalar replicated at the element size.
    __m128i (*sse)(__m128i a, __m128i b, int imm);
    // Also passed as the data field of the descriptor, which is how an immediate shift count
    // reaches its helper. The other shapes leave it 0.
    int imm;
    unsigned vece; // of the scalar
};

// Swapped operands turn the signed greater-than instruction into less-than, as a < b is the same
// as b > a.
__m128i cmplt8(__m128i a, __m128i b)
{
    return _mm_cmpgt_epi8(b, a);
}

// Counts below the width of each element, as the per-element shifts take
// them modulo the width; the host instructions see the masked counts.
__m128i mask_counts(__m128i b, unsigned vece)
{
    // The multiplication puts width - 1 in every byte, and the second constant keeps one copy per
    // element: for vece 2, 0x1f1f1f1f1f1f1f1f becomes 0x0000001f0000001f. A count of 33 in a
    // 32-bit lane then shifts by 1, where the bare host instruction would shift everything out.
    // The table calls this with vece 2 and 3 only.
    return _mm_and_si128(b, _mm_set1_epi64x((int64_t)(0x0101010101010101ull * ((8 << vece) - 1)) &
                                            (vece == 2   ? 0x0000001f0000001fll
                                             : vece == 3 ? 0x3fll
                                                         : -1ll)));
}

// The row macros only stringize or paste NAME, and this must stay so: and, or, xor and not are
// operator words in C++ and could not stand alone as identifiers. The lambdas capture nothing,
// which lets them convert to the plain function pointer in Ref.
#define R3(NAME, EXPR)                                                                             \
    Ref                                                                                            \
    {                                                                                              \
#NAME, S3, (void *)helper_gvec_##NAME,                                                     \
            [](__m128i a, __m128i b, int) -> __m128i { return EXPR; }, 0, 0                        \
    }
#define R2(NAME, EXPR)                                                                             \
    Ref                                                                                            \
    {                                                                                              \
#NAME, S2, (void *)helper_gvec_##NAME,                                                     \
            [](__m128i a, __m128i, int) -> __m128i { return EXPR; }, 0, 0                          \
    }
// The count is given once as IMM and reaches EXPR as imm. The rotl32i row writes its counts out
// instead, hence the maybe_unused; its 7 must equal IMM and its 25 must be 32 - 7.
#define R2I(NAME, IMM, EXPR)                                                                       \
    Ref                                                                                            \
    {                                                                                              \
#NAME, S2I, (void *)helper_gvec_##NAME,                                                    \
            [](__m128i a, __m128i, [[maybe_unused]] int imm) -> __m128i { return EXPR; }, IMM, 0   \
    }
// Here b is the scalar already replicated at VECE, so EXPR can treat it like any vector. VECE must
// match the element size of the helper; the bitwise ands takes all 64 bits.
#define R2S(NAME, VECE, EXPR)                                                                      \
    Ref                                                                                            \
    {                                                                                              \
#NAME, S2S, (void *)helper_gvec_##NAME,                                                    \
            [](__m128i a, __m128i b, int) -> __m128i { return EXPR; }, 0, VECE                     \
    }

// Operations with no direct instruction are rebuilt from others. Less-or-equal is an inverted
// greater-than, or for unsigned words a test that min(a, b) equals a. Unsigned less-than flips the
// top bit of both sides and compares signed: 0x80 and 0x7f become 0 and -1, so 0x80 < 0x7f is
// false. The per-element shifts are AVX2 instructions, so the host must have it.
const Ref refs[] = {
    R3(add8, _mm_add_epi8(a, b)),
    R3(add16, _mm_add_epi16(a, b)),
    R3(add32, _mm_add_epi32(a, b)),
    R3(add64, _mm_add_epi64(a, b)),
    R3(sub8, _mm_sub_epi8(a, b)),
    R3(sub64, _mm_sub_epi64(a, b)),
    R3(mul16, _mm_mullo_epi16(a, b)),
    R3(mul32, _mm_mullo_epi32(a, b)),
    R3(ssadd8, _mm_adds_epi8(a, b)),
    R3(ssadd16, _mm_adds_epi16(a, b)),
    R3(sssub8, _mm_subs_epi8(a, b)),
    R3(sssub16, _mm_subs_epi16(a, b)),
    R3(usadd8, _mm_adds_epu8(a, b)),
    R3(usadd16, _mm_adds_epu16(a, b)),
    R3(ussub8, _mm_subs_epu8(a, b)),
    R3(ussub16, _mm_subs_epu16(a, b)),
    R3(smin8, _mm_min_epi8(a, b)),
    R3(smin16, _mm_min_epi16(a, b)),
    R3(smin32, _mm_min_epi32(a, b)),
    R3(umin8, _mm_min_epu8(a, b)),
    R3(umin32, _mm_min_epu32(a, b)),
    R3(smax8, _mm_max_epi8(a, b)),
    R3(smax32, _mm_max_epi32(a, b)),
    R3(umax16, _mm_max_epu16(a, b)),
    R3(umax32, _mm_max_epu32(a, b)),
    R3(eq8, _mm_cmpeq_epi8(a, b)),
    R3(eq16, _mm_cmpeq_epi16(a, b)),
    R3(eq32, _mm_cmpeq_epi32(a, b)),
    R3(eq64, _mm_cmpeq_epi64(a, b)),
    R3(ne32, _mm_xor_si128(_mm_cmpeq_epi32(a, b), _mm_set1_epi32(-1))),
    R3(lt8, cmplt8(a, b)),
    R3(lt32, _mm_cmpgt_epi32(b, a)),
    R3(lt64, _mm_cmpgt_epi64(b, a)),
    R3(le16, _mm_xor_si128(_mm_cmpgt_epi16(a, b), _mm_set1_epi32(-1))),
    R3(ltu8, _mm_cmpgt_epi8(_mm_xor_si128(b, _mm_set1_epi8(-128)),
                            _mm_xor_si128(a, _mm_set1_epi8(-128)))),
    R3(leu32, _mm_cmpeq_epi32(_mm_min_epu32(a, b), a)),
    R3(and, _mm_and_si128(a, b)),
    R3(or, _mm_or_si128(a, b)),
    R3(xor, _mm_xor_si128(a, b)),
    R3(andc, _mm_andnot_si128(b, a)),
    R3(nor, _mm_xor_si128(_mm_or_si128(a, b), _mm_set1_epi32(-1))),
    R3(shl32v, _mm_sllv_epi32(a, mask_counts(b, 2))),
    R3(shr64v, _mm_srlv_epi64(a, mask_counts(b, 3))),
    R3(sar32v, _mm_srav_epi32(a, mask_counts(b, 2))),
    R2(abs8, _mm_abs_epi8(a)),
    R2(abs16, _mm_abs_epi16(a)),
    R2(abs32, _mm_abs_epi32(a)),
    R2(neg16, _mm_sub_epi16(_mm_setzero_si128(), a)),
    R2(not, _mm_xor_si128(a, _mm_set1_epi32(-1))),
    R2I(shl16i, 5, _mm_sll_epi16(a, _mm_cvtsi32_si128(imm))),
    R2I(shr32i, 31, _mm_srl_epi32(a, _mm_cvtsi32_si128(imm))),
    R2I(sar16i, 9, _mm_sra_epi16(a, _mm_cvtsi32_si128(imm))),
    R2I(sar32i, 1, _mm_sra_epi32(a, _mm_cvtsi32_si128(imm))),
    R2I(shl64i, 63, _mm_sll_epi64(a, _mm_cvtsi32_si128(imm))),
    R2I(rotl32i, 7, _mm_or_si128(_mm_slli_epi32(a, 7), _mm_srli_epi32(a, 25))),
    R2S(adds8, MO_8, _mm_add_epi8(a, b)),
    R2S(subs32, MO_32, _mm_sub_epi32(a, b)),
    R2S(muls16, MO_16, _mm_mullo_epi16(a, b)),
    R2S(eqs16, MO_16, _mm_cmpeq_epi16(a, b)),
    R2S(lts8, MO_8, _mm_cmpgt_epi8(b, a)),
    R2S(ands, MO_64, _mm_and_si128(a, b)),
};

struct Size {
    uint32_t oprsz, maxsz;
};
// Every oprsz must be at most its maxsz, since the tail length below is an unsigned difference,
// and maxsz at most 256 to leave the guard bytes. The list mixes full-size operations, short ones
// with a tail to clear, and sizes such as 48 and 80 that are not powers of two.
const Size sizes[] = {{8, 8},   {8, 16},  {8, 32},  {16, 16},   {16, 32},   {32, 32},  {32, 64},
                      {48, 48}, {64, 64}, {80, 80}, {128, 128}, {256, 256}, {16, 256}, {32, 256}};

enum Alias { NONE, D_IS_A, D_IS_B };

TEST(GvecHelpers, MatchTheHostInstructions)
{
    // The fixed seed makes each run draw the same operands, so a reported row and iteration can be
    // reproduced.
    std::mt19937_64 rng(2023);
    for (const Ref &r : refs) {
        for (const Size &sz : sizes) {
            for (Alias alias : {NONE, D_IS_A, D_IS_B}) {
                // Only the S3 forms read a second vector, so only they can have the destination on
                // top of it.
                if (alias == D_IS_B && r.shape != S3) {
                    continue;
                }
                for (int iter = 0; iter < 8; iter++) {
                    Buf a, b, d;
                    for (size_t i = 0; i < sizeof(a.b); i++) {
                        a.b[i] = rng();
                        // In iterations 0, 3 and 6, b is a copy of a with the lowest bit flipped
                        // in about a quarter of the bytes. Independent random words would almost
                        // never be equal, and the equality and ordering helpers would go untested
                        // on that side.
                        b.b[i] = iter % 3 == 0 ? a.b[i] ^ (rng() % 4 == 0) : rng();
                        d.b[i] = 0xee;
                    }
                    // The 64-bit scalar of the S2S forms, and its replication.
                    uint64_t s = iter % 2 ? rng() : (uint64_t)(int64_t)(int8_t)a.b[0];
                    // Odd iterations use a fully random scalar, whose upper bits a narrow element
                    // must ignore. Even ones sign-extend the first byte of a, so a byte comparison
                    // meets an equal element.
                    __m128i srep = _mm_set1_epi64x((int64_t)dup_const_ref(r.vece, s));
                    // Expected: chunks of 16 bytes from the host, then zeros.
                    uint8_t want[256 + 32];
                    memset(want, 0xee, sizeof(want));
                    // This has to run before the helper, which overwrites a or b when the
                    // destination is aliased. An oprsz of 8 still loads 16 bytes, which the
                    // buffers can supply, and the copy at the end of the loop keeps only the first
                    // min(16, 8) = 8.
                    for (uint32_t i = 0; i < sz.oprsz; i += 16) {
                        __m128i x = _mm_loadu_si128((const __m128i *)(a.b + i));
                        __m128i y =
                            r.shape == S2S ? srep : _mm_loadu_si128((const __m128i *)(b.b + i));
                        __m128i z = r.sse(x, y, r.imm);
                        uint8_t tmp[16];
                        _mm_storeu_si128((__m128i *)tmp, z);
                        memcpy(want + i, tmp, std::min<uint32_t>(16, sz.oprsz - i));
                    }
                    memset(want + sz.oprsz, 0, sz.maxsz - sz.oprsz);
                    void *dp = alias == D_IS_A ? a.b : alias == D_IS_B ? b.b : d.b;
                    if (alias != NONE) {
                        // An aliased destination holds random operand bytes past maxsz, so they
                        // are set to the fill that want has there. The bytes between oprsz and
                        // maxsz stay random, which makes a missing tail clear visible.
                        memset((uint8_t *)dp + sz.maxsz, 0xee, sizeof(Buf) - sz.maxsz);
                    }
                    uint32_t x = desc(sz.oprsz, sz.maxsz, r.imm);
                    // S2 and S2I share a signature because the count travels inside the
                    // descriptor. The S2S call passes the raw s, not its replication, leaving the
                    // helper to cut it to the element size.
                    switch (r.shape) {
                    case S3:
                        ((Fn3 *)r.fn)(dp, a.b, b.b, x);
                        break;
                    case S2:
                    case S2I:
                        ((Fn2 *)r.fn)(dp, a.b, x);
                        break;
                    case S2S:
                        ((Fn2s *)r.fn)(dp, a.b, s, x);
                        break;
                    }
                    // One comparison covers the result, the cleared tail and the guard bytes.
                    // ASSERT ends the test at the first mismatch instead of repeating it for each
                    // size and iteration.
                    ASSERT_EQ(memcmp(dp, want, sizeof(Buf)), 0)
                        << r.name << " oprsz " << sz.oprsz << " maxsz " << sz.maxsz << " alias "
                        << alias << " iter " << iter;
                }
            }
        }
    }
}

// ---- Call records -------------------------------------------------------------------

TEST(GvecHelpers, CallRecords)
{
    struct Rec {
        const char *name;
        const TCGHelperInfo *info;
        void *func;
        // Three bits per entry, the result lowest and then the arguments in order. 0x2db0 reads
        // from the bottom as 0, 6, 6, 6, 2: no result, three pointers and the 32-bit descriptor.
        uint32_t mask;
    };
    // No result; 6 pointer, 4 64-bit, 2 32-bit arguments in order.
    const uint32_t mask_2 = 0x5b0, mask_2I = 0x29b0, mask_3 = 0x2db0, mask_4 = 0x16db0,
                   mask_DUP = 0x4b0, mask_DUP64 = 0x8b0;
// The shape in the helper list selects one of the mask constants above by name, so a new shape
// there needs a constant here.
#define REC(NAME, SHAPE)                                                                           \
    {#NAME, &helper_info_gvec_##NAME, (void *)helper_gvec_##NAME, mask_##SHAPE},
    const Rec recs[] = {GVEC_HELPER_LIST(REC)};
#undef REC
    // The total and the three positions pin the length and order of the list; adding or moving a
    // helper means updating them together with the counts at the end.
    ASSERT_EQ(std::size(recs), 163u);
    EXPECT_STREQ(recs[0].name, "add8");
    EXPECT_STREQ(recs[33].name, "dup64");
    EXPECT_STREQ(recs[162].name, "bitsel");
    int with3 = 0, with4 = 0, with5 = 0;
    for (const Rec &r : recs) {
        EXPECT_EQ(r.info->func, r.func) << r.name;
        EXPECT_EQ(std::string(r.info->name), std::string("gvec_") + r.name);
        EXPECT_EQ(r.info->typemask, r.mask) << r.name;
        EXPECT_EQ(r.info->flags, 1) << r.name;
        int nargs = 0;
        // The first shift drops the result, and each later one drops an argument. No argument code
        // is 0, so the loop ends exactly after the last: 0x2db0 >> 3 leaves four groups and counts
        // 4.
        for (uint32_t m = r.mask >> 3; m; m >>= 3) {
            nargs++;
        }
        // dup64 also has three arguments but is kept out of the tally, so the counts sum to 162,
        // one less than the list.
        if (std::string(r.name) != "dup64") {
            with3 += nargs == 3;
            with4 += nargs == 4;
            with5 += nargs == 5;
        }
    }
    // The stubs: 29 of three arguments, 132 of four, one of five.
    EXPECT_EQ(with3, 29);
    EXPECT_EQ(with4, 132);
    EXPECT_EQ(with5, 1);
}

} // namespace
