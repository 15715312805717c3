// The SSSE3 and SSE4.1 integer helpers against the host CPU's own
// instructions (MMX, 128- and 256-bit forms) over random registers mixed
// with the saturation edges; the SSE4a and 3DNow! forms, which this host
// lacks, and the documented edge cases as tables.
#include <gtest/gtest.h>

#include <cstring>
#include <immintrin.h>
#include <random>
#include <string>
#include <utility>

#include "target-i386-fpu/fp-guard.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

// Random bytes with the saturation edges of every element size mixed in.
ZMMReg edgy_reg(std::mt19937_64 &rng)
{
    // An entry also supplies its two bytes as operands: 0x7F and 0x80 are the signed byte edges,
    // 0xFF the unsigned one, 0x7FFF and 0x8000 the signed word edges. Drawing from so few values
    // also makes equal elements and overflowing sums far likelier than random bits would.
    static const uint16_t words[] = {0x0000, 0x0001, 0x007F, 0x0080, 0x00FF, 0x7FFF,
                                     0x8000, 0x8001, 0xFF80, 0xFFFF, 0x012C, 0xFF7F};
    ZMMReg r;
    for (auto &q : r._q_ZMMReg) {
        q = rng();
    }
    for (int i = 0; i < 32; i++) {
        if (rng() % 3 == 0) {
            r.ZMM_W(i) = words[rng() % (sizeof(words) / sizeof(words[0]))];
        }
    }
    return r;
}

__m128i x(const ZMMReg &r)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(&r));
}
__m256i y(const ZMMReg &r)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(&r));
}
__m64 m(const ZMMReg &r)
{
    __m64 v;
    memcpy(&v, &r, 8);
    return v;
}

// The host's answer as a register image (the bytes beyond it as the
// destination had them).
ZMMReg put(ZMMReg base, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&base), v);
    return base;
}
ZMMReg put(ZMMReg base, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(&base), v);
    return base;
}
ZMMReg put(ZMMReg base, __m64 v)
{
    memcpy(&base, &v, 8);
    // MMX instructions mark the x87 registers as in use, so EMMS has to run before any x87
    // arithmetic. It comes after v has been copied out, and each MMX comparison in the file passes
    // through here.
    _mm_empty();
    return base;
}

typedef void (*Xmm3)(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *);
typedef void (*Mmx3)(CPUX86State *, MMXReg *, MMXReg *, MMXReg *);

struct Binary {
    const char *name;
    Mmx3 mmx;
    Xmm3 xmm, ymm;
    __m64 (*host_mmx)(__m64, __m64);
    __m128i (*host_xmm)(__m128i, __m128i);
    __m256i (*host_ymm)(__m256i, __m256i);
};

#define ROW3(n, hm, hx, hy)                                                                          \
    {                                                                                                \
#n, target_i386_helper_##n##_mmx, target_i386_helper_##n##_xmm,                              \
            target_i386_helper_##n##_ymm,                                                            \
            [](__m64 a,                                                                              \
               __m64                                                                                 \
                   b) { return hm(a, b); },                                                          \
                                         [](__m128i a,                                               \
                                            __m128i                                                  \
                                                b) { return hx(a, b); },                             \
                                                                      [](__m256i a,                  \
                                                                         __m256i                     \
                                                                             b) { return hy(a, b); } \
    }

// The 256-bit intrinsics work within each 128-bit lane: _mm256_hadd_epi16 puts sums from the low
// lanes of both sources in the low lane of the result. A ymm helper that treated the 32 bytes as
// one long vector would fail here.
const Binary kBinary[] = {
    ROW3(pshufb, _mm_shuffle_pi8, _mm_shuffle_epi8, _mm256_shuffle_epi8),
    ROW3(phaddw, _mm_hadd_pi16, _mm_hadd_epi16, _mm256_hadd_epi16),
    ROW3(phsubw, _mm_hsub_pi16, _mm_hsub_epi16, _mm256_hsub_epi16),
    ROW3(phaddsw, _mm_hadds_pi16, _mm_hadds_epi16, _mm256_hadds_epi16),
    ROW3(phsubsw, _mm_hsubs_pi16, _mm_hsubs_epi16, _mm256_hsubs_epi16),
    ROW3(phaddd, _mm_hadd_pi32, _mm_hadd_epi32, _mm256_hadd_epi32),
    ROW3(phsubd, _mm_hsub_pi32, _mm_hsub_epi32, _mm256_hsub_epi32),
    ROW3(pmaddubsw, _mm_maddubs_pi16, _mm_maddubs_epi16, _mm256_maddubs_epi16),
    ROW3(pmulhrsw, _mm_mulhrs_pi16, _mm_mulhrs_epi16, _mm256_mulhrs_epi16),
    ROW3(psignb, _mm_sign_pi8, _mm_sign_epi8, _mm256_sign_epi8),
    ROW3(psignw, _mm_sign_pi16, _mm_sign_epi16, _mm256_sign_epi16),
    ROW3(psignd, _mm_sign_pi32, _mm_sign_epi32, _mm256_sign_epi32),
};
#undef ROW3

TEST(Ssse3Sse41, BinaryFormsMatchTheHost)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    std::mt19937_64 rng(41);
    for (const Binary &b : kBinary) {
        SCOPED_TRACE(b.name);
        for (int i = 0; i < 300; i++) {
            ZMMReg v = edgy_reg(rng), s = edgy_reg(rng), d = edgy_reg(rng);
            // r starts as a copy of d and put() builds the expected image on the same d, so bytes
            // past the operand width are expected to stay unchanged.
            ZMMReg r = d;
            b.xmm(env.get(), &r, &v, &s);
            // Operand order matters to some rows: v is the data and s the selector in PSHUFB, v
            // holds the unsigned and s the signed bytes in PMADDUBSW, and s supplies the signs in
            // PSIGN. ASSERT leaves the whole test on the first mismatch, so later rows don't run
            // then.
            ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, b.host_xmm(x(v), x(s))))) << "xmm";
            r = d;
            b.ymm(env.get(), &r, &v, &s);
            ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, b.host_ymm(y(v), y(s))))) << "ymm";
            r = d;
            b.mmx(env.get(), reinterpret_cast<MMXReg *>(&r), reinterpret_cast<MMXReg *>(&v),
                  reinterpret_cast<MMXReg *>(&s));
            ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, b.host_mmx(m(v), m(s))))) << "mmx";
        }
    }
}

// PMULDQ is kept out of kBinary because that loop calls the mmx pointer of each row, and here
// there are only two widths. It multiplies the even-numbered dwords as signed values: 0xFFFFFFFF
// times 0xFFFFFFFF is 1, where an unsigned multiply would give 0xFFFFFFFE00000001.
TEST(Ssse3Sse41, PmuldqMatchesTheHost)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    std::mt19937_64 rng(42);
    for (int i = 0; i < 300; i++) {
        ZMMReg v = edgy_reg(rng), s = edgy_reg(rng), d = edgy_reg(rng), r = d;
        target_i386_helper_pmuldq_xmm(env.get(), &r, &v, &s);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm_mul_epi32(x(v), x(s)))));
        r = d;
        target_i386_helper_pmuldq_ymm(env.get(), &r, &v, &s);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm256_mul_epi32(y(v), y(s)))));
    }
}

// The immediate forms, instantiated per immediate for the host intrinsics.
template <int IMM> void check_palignr(CPUX86State *env, std::mt19937_64 &rng)
{
    // A failed ASSERT below returns from this one instantiation only; the trace tells which
    // immediate failed and the remaining ones still run.
    SCOPED_TRACE(IMM);
    for (int i = 0; i < 40; i++) {
        ZMMReg v = edgy_reg(rng), s = edgy_reg(rng), d = edgy_reg(rng), r = d;
        target_i386_helper_palignr_xmm(env, &r, &v, &s, IMM);
        // v is the high half and s the low half of a double-width value shifted right by IMM
        // bytes. With IMM 5 the result is bytes 5 to 15 of s followed by bytes 0 to 4 of v.
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm_alignr_epi8(x(v), x(s), IMM))));
        r = d;
        target_i386_helper_palignr_ymm(env, &r, &v, &s, IMM);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm256_alignr_epi8(y(v), y(s), IMM))));
        r = d;
        target_i386_helper_palignr_mmx(env, reinterpret_cast<MMXReg *>(&r),
                                       reinterpret_cast<MMXReg *>(&v),
                                       reinterpret_cast<MMXReg *>(&s), IMM);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm_alignr_pi8(m(v), m(s), IMM))));
    }
}

template <int IMM> void check_mpsadbw(CPUX86State *env, std::mt19937_64 &rng)
{
    SCOPED_TRACE(IMM);
    for (int i = 0; i < 40; i++) {
        ZMMReg v = edgy_reg(rng), s = edgy_reg(rng), d = edgy_reg(rng), r = d;
        target_i386_helper_mpsadbw_xmm(env, &r, &v, &s, IMM);
        // Bits 0 and 1 pick a 4-byte block of s, and bit 2 starts v at byte 0 or 4. With IMM 5,
        // word 0 sums the differences of v bytes 4 to 7 and s bytes 4 to 7, and word 1 those of v
        // bytes 5 to 8 and the same block. The helper gets IMM unmasked, so it has to ignore bits
        // 3 and up in this form.
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm_mpsadbw_epu8(x(v), x(s), IMM & 7))));
        r = d;
        target_i386_helper_mpsadbw_ymm(env, &r, &v, &s, IMM);
        // The 32-byte form takes the high lane's offsets from bits 3 to 5: 0x28 means 0 for the
        // low lane and 5 for the high one.
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm256_mpsadbw_epu8(y(v), y(s), IMM))));
    }
}

// The comma fold runs the checks from left to right, so the generator is drawn on in a fixed
// order.
template <int... IMM> void each_imm(CPUX86State *env, std::mt19937_64 &rng)
{
    (check_palignr<IMM>(env, rng), ...);
}
template <int... I> void each_offset(CPUX86State *env, std::mt19937_64 &rng)
{
    (check_mpsadbw<I>(env, rng), ...);
}

TEST(Ssse3Sse41, ImmediateFormsMatchTheHost)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    std::mt19937_64 rng(43);
    // The values lie around the points where a form changes: 8 and 16 for MMX, 16 and 32 for the
    // wider forms. 200 and 255 check that the whole immediate byte counts; cut to five bits, 200
    // would act as 8.
    each_imm<0, 1, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 200, 255>(env.get(), rng);
    each_offset<0, 1, 2, 3, 4, 5, 6, 7, 0x28, 0x3F, 0x11, 0x2A>(env.get(), rng);
}

TEST(Ssse3Sse41, ExtensionsDuplicatesAndMinimumMatchTheHost)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    typedef void (*Xmm2)(CPUX86State *, ZMMReg *, ZMMReg *);
    struct Row {
        const char *name;
        Xmm2 xmm, ymm;
        __m128i (*hx)(__m128i);
        // Takes 16 source bytes even for a 32-byte result, since an extension at least doubles the
        // element size; both widths therefore read x(s) below.
        __m256i (*hy)(__m128i);
    };
#define EXT(n, hx, hy)                                                                             \
    {                                                                                              \
#n, target_i386_helper_##n##_xmm, target_i386_helper_##n##_ymm,                            \
            [](__m128i a) { return hx(a); }, [](__m128i a) { return hy(a); }                       \
    }
    // The edge bytes tell the two families apart: 0x80 becomes 0xFF80 under PMOVSXBW and 0x0080
    // under PMOVZXBW.
    const Row rows[] = {
        EXT(pmovsxbw, _mm_cvtepi8_epi16, _mm256_cvtepi8_epi16),
        EXT(pmovsxbd, _mm_cvtepi8_epi32, _mm256_cvtepi8_epi32),
        EXT(pmovsxbq, _mm_cvtepi8_epi64, _mm256_cvtepi8_epi64),
        EXT(pmovsxwd, _mm_cvtepi16_epi32, _mm256_cvtepi16_epi32),
        EXT(pmovsxwq, _mm_cvtepi16_epi64, _mm256_cvtepi16_epi64),
        EXT(pmovsxdq, _mm_cvtepi32_epi64, _mm256_cvtepi32_epi64),
        EXT(pmovzxbw, _mm_cvtepu8_epi16, _mm256_cvtepu8_epi16),
        EXT(pmovzxbd, _mm_cvtepu8_epi32, _mm256_cvtepu8_epi32),
        EXT(pmovzxbq, _mm_cvtepu8_epi64, _mm256_cvtepu8_epi64),
        EXT(pmovzxwd, _mm_cvtepu16_epi32, _mm256_cvtepu16_epi32),
        EXT(pmovzxwq, _mm_cvtepu16_epi64, _mm256_cvtepu16_epi64),
        EXT(pmovzxdq, _mm_cvtepu32_epi64, _mm256_cvtepu32_epi64),
    };
#undef EXT
    std::mt19937_64 rng(44);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < 100; i++) {
            ZMMReg s = edgy_reg(rng), d = edgy_reg(rng), r = d;
            row.xmm(env.get(), &r, &s);
            ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, row.hx(x(s)))));
            r = d;
            row.ymm(env.get(), &r, &s);
            ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, row.hy(x(s)))));
        }
    }
    for (int i = 0; i < 200; i++) {
        ZMMReg s = edgy_reg(rng), d = edgy_reg(rng), r = d;
        if (i % 4 == 0) {
            for (int k = 0; k < 8; k++) {
                s.ZMM_W(k) = s.ZMM_W(0); // equal words: the first index wins
            }
        }
        // Taken after the equal-words step, so that they hold the same bits as the s given to the
        // helpers. The casts reinterpret without converting, which keeps NaN patterns as they are.
        __m128 fs = _mm_castsi128_ps(x(s));
        __m256 fy = _mm256_castsi256_ps(y(s));
        target_i386_helper_phminposuw_xmm(env.get(), &r, &s);
        // The minimum goes to word 0, its index to word 1, and the rest of the 16 bytes is
        // cleared.
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm_minpos_epu16(x(s)))));
        r = d;
        target_i386_helper_pmovsldup_xmm(env.get(), &r, &s);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm_castps_si128(_mm_moveldup_ps(fs)))));
        r = d;
        target_i386_helper_pmovshdup_ymm(env.get(), &r, &s);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm256_castps_si256(_mm256_movehdup_ps(fy)))));
        r = d;
        target_i386_helper_pmovdldup_ymm(env.get(), &r, &s);
        ASSERT_EQ(
            zmm_hex(r),
            zmm_hex(put(d, _mm256_castpd_si256(_mm256_movedup_pd(_mm256_castsi256_pd(y(s)))))));
    }
}

// SSE4a and 3DNow! (not on this host) by their definitions, and the edge
// cases the instruction descriptions single out.
TEST(Ssse3Sse41, FieldsThreeDNowAndEdges)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    ZMMReg d{}, s{};
    d.ZMM_Q(0) = 0x1122334455667788ULL;
    d.ZMM_Q(1) = 0xAAAAAAAAAAAAAAAAULL;
    s.ZMM_B(0) = 0; // length 0: 64 bits
    s.ZMM_B(1) = 8; // index 8
    // A length of 64 makes this a plain shift right by 8 bits, so the low byte 0x88 drops out.
    target_i386_helper_extrq_r(env.get(), &d, &s);
    EXPECT_EQ(d.ZMM_Q(0), 0x0011223344556677ULL);
    EXPECT_EQ(d.ZMM_Q(1), 0xAAAAAAAAAAAAAAAAULL);
    // The arguments are index, then length: 0x0011223344556677 shifted right by 4 ends in 0x67,
    // and 8 bits of it are kept.
    target_i386_helper_extrq_i(env.get(), &d, 4, 8);
    EXPECT_EQ(d.ZMM_Q(0), 0x67ULL);
    // Replaces the field bytes set for EXTRQ. INSERTQ reads its length and index from bytes 8 and
    // 9, which leaves the low quadword free for the data.
    s.ZMM_Q(0) = 0xFFFFULL;
    s.ZMM_B(8) = 4;  // length 4
    s.ZMM_B(9) = 60; // index 60
    target_i386_helper_insertq_r(env.get(), &d, &s);
    EXPECT_EQ(d.ZMM_Q(0), 0xF000000000000067ULL);
    // 76 modulo 64 is 12, so twelve one bits go to bits 8 to 19, and the top nibble from the step
    // before survives.
    target_i386_helper_insertq_i(env.get(), &d, &s, 8, 64 + 12); // length taken modulo 64
    EXPECT_EQ(d.ZMM_Q(0), 0xF0000000000FFF67ULL);

    MMXReg a{}, b{};
    a.MMX_W(0) = 0x8000;
    b.MMX_W(0) = 0x8000; // (2^30 + 2^15) >> 16
    // The rounding term decides this lane: a plain arithmetic shift of -3 by 16 would give 0xFFFF.
    a.MMX_W(1) = 0x0003;
    b.MMX_W(1) = 0xFFFF; // -3 + 0x8000 >> 16 = 0
    a.MMX_W(2) = 0x4000;
    b.MMX_W(2) = 0x0002; // 0x8000 + 0x8000 >> 16 = 1
    // 0x3FFF0001 + 0x8000 is 0x3FFF8001, whose high word is 0x3FFF.
    a.MMX_W(3) = 0x7FFF;
    b.MMX_W(3) = 0x7FFF;
    target_i386_helper_pmulhrw_mmx(env.get(), &a, &b);
    EXPECT_EQ(a.MMX_W(0), 0x4000);
    EXPECT_EQ(a.MMX_W(1), 0x0000);
    EXPECT_EQ(a.MMX_W(2), 0x0001);
    EXPECT_EQ(a.MMX_W(3), 0x3FFF);
    b.MMX_Q(0) = 0x1111111122222222ULL;
    target_i386_helper_pswapd(env.get(), &a, &b);
    EXPECT_EQ(a.MMX_Q(0), 0x2222222211111111ULL);

    // PSHUFB selectors 0x80 and 0x8F give 0, 0x1F picks byte 15.
    ZMMReg v{}, sel{}, r{};
    for (int i = 0; i < 16; i++) {
        v.ZMM_B(i) = uint8_t(0xA0 + i);
    }
    sel.ZMM_B(0) = 0x80;
    sel.ZMM_B(1) = 0x8F;
    // Bits 4 to 6 of a selector are ignored: 0x1F & 0x0F is 15, and byte 15 of v holds 0xAF.
    sel.ZMM_B(2) = 0x1F;
    target_i386_helper_pshufb_xmm(env.get(), &r, &v, &sel);
    EXPECT_EQ(r.ZMM_B(0), 0);
    EXPECT_EQ(r.ZMM_B(1), 0);
    EXPECT_EQ(r.ZMM_B(2), 0xAF);
    // PALIGNR 24 gives the high 8 bytes of v then zeros; 32 gives 0.
    ZMMReg lo{};
    target_i386_helper_palignr_xmm(env.get(), &r, &v, &lo, 24);
    EXPECT_EQ(r.ZMM_Q(0), v.ZMM_Q(1));
    EXPECT_EQ(r.ZMM_Q(1), 0u);
}

} // namespace
