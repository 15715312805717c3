// Blends, PTEST/VTEST, the AVX permutes, the variable shifts and the masked
// loads against the host's instructions; the masked stores and the gathers
// on guest memory, by their definitions (selected elements only, the mask
// cleared element by element, the upper halves of the QD forms cleared).
#include <gtest/gtest.h>

#include <cstring>
#include <immintrin.h>
#include <random>

#include "target-i386-fpu/fp-guard.h"
#include "target-i386-fpu/x87-run.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

// Runs each vector helper directly on ZMMReg operands and compares the result, as zmm_hex text,
// with what the host's own intrinsic gives. Operands come from rand_reg; x and y view a register's
// low bytes as host vectors, and put lays the host's answer over a copy of the old destination, so
// bytes beyond the vector are expected to keep their old value. A table drives the two-source
// helpers, and a template is instantiated once per immediate. Masked stores and gathers use guest
// memory and hand-worked expectations instead. The generators have fixed seeds, so a failing case
// recurs.
ZMMReg rand_reg(std::mt19937_64 &rng)
{
    ZMMReg r;
    for (auto &q : r._q_ZMMReg) {
        q = rng();
    }
    // Small counts and selectors now and then.
    if (rng() % 2) {
        // A uniformly random dword is almost never below 32, so without this step the dword shifts
        // would nearly always get an out-of-range count. Values 0 to 69 fall on both sides of that
        // limit.
        for (int i = 0; i < 16; i++) {
            if (rng() % 2) {
                r.ZMM_L(i) = uint32_t(rng() % 70);
            }
        }
    }
    return r;
}

__m256i y(const ZMMReg &r)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(&r));
}
__m128i x(const ZMMReg &r)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(&r));
}
// The register is taken by value, so the caller's copy is unchanged. Bytes 32 and up come from
// base.
ZMMReg put(ZMMReg base, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(&base), v);
    return base;
}
// Chosen by overload for 128-bit results: bytes 16 and up stay as in base, so an xmm helper that
// cleared or wrote them would fail the comparison.
ZMMReg put(ZMMReg base, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&base), v);
    return base;
}

typedef void (*Ymm3)(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *);

// One helper pair with its host counterparts. The host functions get their operands in the
// helper's order, first source and then second.
struct Row {
    const char *name;
    Ymm3 xmm, ymm;
    __m128i (*hx)(__m128i, __m128i);
    __m256i (*hy)(__m256i, __m256i);
};

// The name is both the trace text and the middle of the two helper names, so it must complete an
// _xmm and a _ymm helper. The lambdas call the intrinsics instead of taking their address, which
// inline-only or macro intrinsics need not have.
#define ROW(n, hx, hy)                                                                             \
    {                                                                                              \
#n, target_i386_helper_##n##_xmm, target_i386_helper_##n##_ymm,                            \
            [](__m128i a, __m128i b) { return hx(a, b); }, [](__m256i a,                           \
                                                              __m256i b) { return hy(a, b); }      \
    }

__m128i permilps(__m128i a, __m128i b)
{
    return _mm_castps_si128(_mm_permutevar_ps(_mm_castsi128_ps(a), b));
}
__m256i permilps256(__m256i a, __m256i b)
{
    return _mm256_castps_si256(_mm256_permutevar_ps(_mm256_castsi256_ps(a), b));
}
// The selector is bit 1 of each control qword, not bit 0: a control of 2 picks the high element, a
// control of 1 the low one.
__m128i permilpd(__m128i a, __m128i b)
{
    return _mm_castpd_si128(_mm_permutevar_pd(_mm_castsi128_pd(a), b));
}
__m256i permilpd256(__m256i a, __m256i b)
{
    return _mm256_castpd_si256(_mm256_permutevar_pd(_mm256_castsi256_pd(a), b));
}
// VPMASKMOV loads: the mask in v, the data (the memory operand) in s.
__m128i maskd(__m128i m, __m128i data)
{
    // The intrinsic loads through a pointer, so the by-value copy serves as its memory. The top
    // bit of each mask element selects; unselected elements become zero.
    return _mm_maskload_epi32(reinterpret_cast<const int *>(&data), m);
}
__m256i maskd256(__m256i m, __m256i data)
{
    return _mm256_maskload_epi32(reinterpret_cast<const int *>(&data), m);
}
__m128i maskq(__m128i m, __m128i data)
{
    return _mm_maskload_epi64(reinterpret_cast<const long long *>(&data), m);
}
__m256i maskq256(__m256i m, __m256i data)
{
    return _mm256_maskload_epi64(reinterpret_cast<const long long *>(&data), m);
}

const Row kRows[] = {
    ROW(vpsllvd, _mm_sllv_epi32, _mm256_sllv_epi32),
    ROW(vpsrlvd, _mm_srlv_epi32, _mm256_srlv_epi32),
    ROW(vpsravd, _mm_srav_epi32, _mm256_srav_epi32),
    ROW(vpsllvq, _mm_sllv_epi64, _mm256_sllv_epi64),
    ROW(vpsrlvq, _mm_srlv_epi64, _mm256_srlv_epi64),
    ROW(vpermilps, permilps, permilps256),
    ROW(vpermilpd, permilpd, permilpd256),
    ROW(vpmaskmovd, maskd, maskd256),
    ROW(vpmaskmovq, maskq, maskq256),
};
#undef ROW

TEST(BlendPermute, RegisterFormsMatchTheHost)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    std::mt19937_64 rng(125);
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < 300; i++) {
            // The old destination stays in d while the helper writes r, so d can still serve as
            // the base of the expected value.
            ZMMReg v = rand_reg(rng), s = rand_reg(rng), d = rand_reg(rng), r = d;
            row.xmm(env.get(), &r, &v, &s);
            ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, row.hx(x(v), x(s))))) << "xmm";
            r = d;
            row.ymm(env.get(), &r, &v, &s);
            ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, row.hy(y(v), y(s))))) << "ymm";
        }
    }
    // VPSRAVQ has no host instruction below AVX-512: by definition.
    ZMMReg v{}, s{}, r{};
    // A count above 63 fills with the sign, so element 0 becomes all ones. Element 1 is 2^62
    // shifted right by 62, which is 1.
    v.ZMM_Q(0) = 0x8000000000000010ULL;
    v.ZMM_Q(1) = 0x4000000000000000ULL;
    s.ZMM_Q(0) = 64;
    s.ZMM_Q(1) = 62;
    target_i386_helper_vpsravq_xmm(env.get(), &r, &v, &s);
    EXPECT_EQ(r.ZMM_Q(0), ~0ULL);
    EXPECT_EQ(r.ZMM_Q(1), 1u);
}

// The immediate is a template parameter because the host intrinsics encode it in the instruction
// and need a compile-time constant.
template <int IMM> void check_imm(CPUX86State *env, std::mt19937_64 &rng)
{
    SCOPED_TRACE(IMM);
    for (int i = 0; i < 30; i++) {
        ZMMReg v = rand_reg(rng), s = rand_reg(rng), m = rand_reg(rng), d = rand_reg(rng), r = d;
        target_i386_helper_blendps_ymm(env, &r, &v, &s, IMM);
        ASSERT_EQ(zmm_hex(r),
                  zmm_hex(put(d, _mm256_castps_si256(_mm256_blend_ps(
                                     _mm256_castsi256_ps(y(v)), _mm256_castsi256_ps(y(s)), IMM)))))
            << "blendps";
        r = d;
        // The helper gets the whole immediate, but the host form has only four selector bits. The
        // helper must therefore ignore bits 4-7: 0x31 has to act as 0x01.
        target_i386_helper_blendpd_ymm(env, &r, &v, &s, IMM);
        ASSERT_EQ(
            zmm_hex(r),
            zmm_hex(put(d, _mm256_castpd_si256(_mm256_blend_pd(
                               _mm256_castsi256_pd(y(v)), _mm256_castsi256_pd(y(s)), IMM & 15)))))
            << "blendpd";
        r = d;
        target_i386_helper_pblendw_ymm(env, &r, &v, &s, IMM);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm256_blend_epi16(y(v), y(s), IMM)))) << "pblendw";
        r = d;
        target_i386_helper_pblendw_xmm(env, &r, &v, &s, IMM);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm_blend_epi16(x(v), x(s), IMM)))) << "pblendw xmm";
        r = d;
        // Each immediate nibble picks one 128-bit half, and its bit 3 zeroes that half. 0x31 joins
        // the high halves of v and s; 0x88 gives zero in both.
        target_i386_helper_vpermdq_ymm(&r, &v, &s, IMM);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm256_permute2x128_si256(y(v), y(s), IMM))))
            << "vperm2i128";
        r = d;
        // Two immediate bits pick each qword: 0x1B reverses the four, 0x4E swaps the halves.
        target_i386_helper_vpermq_ymm(&r, &s, IMM);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm256_permute4x64_epi64(y(s), IMM)))) << "vpermq";
        r = d;
        target_i386_helper_vpermilps_imm_ymm(&r, &s, IMM);
        ASSERT_EQ(
            zmm_hex(r),
            zmm_hex(put(d, _mm256_castps_si256(_mm256_permute_ps(_mm256_castsi256_ps(y(s)), IMM)))))
            << "vpermilps";
        r = d;
        target_i386_helper_vpermilpd_imm_ymm(&r, &s, IMM);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm256_castpd_si256(_mm256_permute_pd(
                                                 _mm256_castsi256_pd(y(s)), IMM & 15)))))
            << "vpermilpd";
        r = d;
        target_i386_helper_pblendvb_ymm(env, &r, &v, &s, &m);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm256_blendv_epi8(y(v), y(s), y(m))))) << "pblendvb";
        r = d;
        target_i386_helper_blendvps_xmm(env, &r, &v, &s, &m);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm_castps_si128(_mm_blendv_ps(
                                                 _mm_castsi128_ps(x(v)), _mm_castsi128_ps(x(s)),
                                                 _mm_castsi128_ps(x(m)))))))
            << "blendvps";
        r = d;
        target_i386_helper_blendvpd_ymm(env, &r, &v, &s, &m);
        ASSERT_EQ(zmm_hex(r),
                  zmm_hex(put(d, _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(y(v)),
                                                                      _mm256_castsi256_pd(y(s)),
                                                                      _mm256_castsi256_pd(y(m)))))))
            << "blendvpd";
        r = d;
        // Here v holds the indices and s the data, while the intrinsic takes the data first, hence
        // the swapped order in the expectation.
        target_i386_helper_vpermd_ymm(&r, &v, &s);
        ASSERT_EQ(zmm_hex(r), zmm_hex(put(d, _mm256_permutevar8x32_epi32(y(s), y(v))))) << "vpermd";
    }
}

// The comma fold runs the immediates left to right on one generator, so reordering the list
// changes the operands each one sees. A failed ASSERT leaves only its own check_imm; the later
// immediates still run.
template <int... I> void each(CPUX86State *env, std::mt19937_64 &rng)
{
    (check_imm<I>(env, rng), ...);
}

TEST(BlendPermute, ImmediateAndMaskFormsMatchTheHost)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    std::mt19937_64 rng(126);
    each<0x00, 0x01, 0x31, 0x88, 0x1B, 0x4E, 0xA5, 0xFF, 0x20, 0x13, 0x02, 0x80>(env.get(), rng);
}

TEST(BlendPermute, TestsMatchTheHost)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    std::mt19937_64 rng(127);
    // Both flag fields are preset so that stale contents show. The result is compared whole, so
    // flags other than ZF and CF must come back clear.
    auto flags = [&](void (*h)(CPUX86State *, ZMMReg *, ZMMReg *), ZMMReg a, ZMMReg b) {
        env->cc_src = 0xFFFF;
        env->cc_op = 99;
        h(env.get(), &a, &b);
        EXPECT_EQ(env->cc_op, uint32_t(CC_OP_EFLAGS));
        return env->cc_src;
    };
    for (int i = 0; i < 400; i++) {
        ZMMReg a = rand_reg(rng), b = rand_reg(rng);
        int kind = i % 4;
        if (kind == 1) {
            b = a; // CF depends on b AND NOT a: all clear
        } else if (kind == 2) {
            for (int k = 0; k < 8; k++) {
                b.ZMM_L(k) = ~a.ZMM_L(k); // ZF set
            }
        } else if (kind == 3) {
            // With a zero, a AND b is zero and ZF is set, while CF stays clear unless b is zero
            // too.
            memset(&a, 0, sizeof(a));
        }
        auto want = [](int z, int c) { return uint32_t((z ? CC_Z : 0) | (c ? CC_C : 0)); };
        __m256 fa = _mm256_castsi256_ps(y(a)), fb = _mm256_castsi256_ps(y(b));
        __m256d da = _mm256_castsi256_pd(y(a)), db = _mm256_castsi256_pd(y(b));
        EXPECT_EQ(flags(target_i386_helper_ptest_xmm, a, b),
                  want(_mm_testz_si128(x(a), x(b)), _mm_testc_si128(x(a), x(b))));
        EXPECT_EQ(flags(target_i386_helper_ptest_ymm, a, b),
                  want(_mm256_testz_si256(y(a), y(b)), _mm256_testc_si256(y(a), y(b))));
        // The VTEST forms look only at the sign bit of each element, so they can set ZF or CF
        // where PTEST on the same operands does not.
        EXPECT_EQ(flags(target_i386_helper_vtestps_ymm, a, b),
                  want(_mm256_testz_ps(fa, fb), _mm256_testc_ps(fa, fb)));
        EXPECT_EQ(flags(target_i386_helper_vtestpd_ymm, a, b),
                  want(_mm256_testz_pd(da, db), _mm256_testc_pd(da, db)));
        EXPECT_EQ(flags(target_i386_helper_vtestps_xmm, a, b),
                  want(_mm_testz_ps(_mm256_castps256_ps128(fa), _mm256_castps256_ps128(fb)),
                       _mm_testc_ps(_mm256_castps256_ps128(fa), _mm256_castps256_ps128(fb))));
    }
}

class MaskedMemory : public X87RunTest
{
};

TEST_F(MaskedMemory, StoresTouchOnlySelectedElements)
{
    uint8_t fill[64];
    memset(fill, 0xEE, sizeof(fill));
    write_data(0, fill, sizeof(fill));
    ZMMReg mask{}, data{};
    for (int i = 0; i < 8; i++) {
        data.ZMM_L(i) = 0x11111111u * uint32_t(i + 1);
        // Elements 0, 3 and 6 are selected. The others have every bit but the top one set, so a
        // helper testing for a nonzero mask would store too much.
        mask.ZMM_L(i) = (i % 3 == 0) ? 0x80000000u : 0x7FFFFFFFu;
    }
    // The store covers bytes 4 to 35, leaving the dword at 0 as a guard below it and the fill at
    // 40 intact for the next check.
    target_i386_helper_vpmaskmovd_st_ymm(env, &mask, &data, X87_DATA + 4);
    for (int i = 0; i < 8; i++) {
        uint32_t got = data_at<uint32_t>(4 + 4 * i);
        EXPECT_EQ(got, i % 3 == 0 ? data.ZMM_L(i) : 0xEEEEEEEEu) << i;
    }
    EXPECT_EQ(data_at<uint32_t>(0), 0xEEEEEEEEu);
    // All clear: no access at all.
    ZMMReg none{};
    target_i386_helper_vpmaskmovq_st_xmm(env, &none, &data, X87_DATA + 40);
    EXPECT_EQ(data_at<uint32_t>(40), 0xEEEEEEEEu);
}

TEST_F(MaskedMemory, GathersLoadSelectedElementsAndClearTheMask)
{
    uint32_t table[64];
    for (int i = 0; i < 64; i++) {
        // Each entry carries its own index, so a wrong address shows in the loaded value.
        table[i] = 0xA0000000u + uint32_t(i);
    }
    write_data(0, table, sizeof(table));
    ZMMReg d{}, mask{}, index{};
    for (int i = 0; i < 8; i++) {
        d.ZMM_L(i) = 0xDDDDDDDDu;
        mask.ZMM_L(i) = i == 5 ? 0 : 0x80000000u;
        // The largest index is 49, inside the 64 entries. Element 3 has index 21, so it reads byte
        // offset 84 and gets 0xA0000015.
        index.ZMM_L(i) = uint32_t(7 * i);
    }
    // Scale 2 (times 4), base X87_DATA.
    target_i386_helper_vpgatherdd_ymm(env, &d, &mask, &index, X87_DATA, 2, 0xFFFFFFFFu);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(d.ZMM_L(i), i == 5 ? 0xDDDDDDDDu : table[7 * i]) << i;
        EXPECT_EQ(mask.ZMM_L(i), 0u) << i;
    }
    // The QD form clears the upper half of destination and mask even with
    // nothing selected.
    ZMMReg d2, m2{}, idx2{};
    // A nonzero pattern makes both outcomes visible: the low qword must keep it, as its mask
    // elements are clear, and the upper one must lose it.
    memset(&d2, 0x77, sizeof(d2));
    for (int i = 0; i < 4; i++) {
        m2.ZMM_L(i + 4) = 0x80000000u;
    }
    target_i386_helper_vpgatherqd_xmm(env, &d2, &m2, &idx2, X87_DATA, 0, 0xFFFFFFFFu);
    EXPECT_EQ(d2.ZMM_Q(0), 0x7777777777777777ULL);
    EXPECT_EQ(d2.ZMM_Q(1), 0u);
    EXPECT_EQ(m2.ZMM_Q(1), 0u);
    // QQ with 64-bit indices, only the low 32 bits of which count.
    ZMMReg d3{}, m3{}, idx3{};
    m3.ZMM_Q(0) = m3.ZMM_Q(1) = 1ULL << 63;
    // Scaled by 8, the low half gives byte offset 16, which is table[4] and table[5]. The set
    // upper half must not move the address.
    idx3.ZMM_Q(0) = 0xFFFFFFFF00000002ULL;
    idx3.ZMM_Q(1) = 3;
    target_i386_helper_vpgatherqq_xmm(env, &d3, &m3, &idx3, X87_DATA, 3, 0xFFFFFFFFu);
    EXPECT_EQ(d3.ZMM_Q(0), uint64_t(table[5]) << 32 | table[4]);
    EXPECT_EQ(d3.ZMM_Q(1), uint64_t(table[7]) << 32 | table[6]);
}

} // namespace
