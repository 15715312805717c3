// Fused multiply-add, ROUNDPS/PD/SS/SD, DPPS/DPPD and the F16C conversions
// against the host's instructions: result bits and the MXCSR flags, over
// random values mixed with signed zeros, denormals, infinities, NaNs and
// halfway cases, for every rounding control of interest.  The 3DNow!
// floating-point forms, which the host lacks, by their definitions.
#include <gtest/gtest.h>

#include <cstring>
#include <immintrin.h>
#include <random>
#include <string>

#include "target-i386-fpu/fp-guard.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

// Fills all 64 bytes in three passes: qwords with doubles of moderate size, then, unless dbl is
// set, a full overwrite with floats of the same range, then special values scattered over either.
// The first pass also initialises r. The result depends only on the generator's position, so a
// fixed seed repeats the same inputs.
ZMMReg float_reg(std::mt19937_64 &rng, bool dbl)
{
    // IEEE single bit patterns, kept as integers so that the signalling NaN 0x7F800001 is never
    // loaded as a float. 0x40200000 is 2.5, a tie when rounding to an integer. 0x477FF000 is
    // 65520, halfway between the largest half-precision value 65504 and 65536, so round-to-nearest
    // overflows to infinity while truncation gives 65504.
    static const uint32_t f32[] = {0x00000000, 0x80000000, 0x3F800000, 0x40200000, 0xC0300000,
                                   0x3F000000, 0x00000001, 0x807FFFFF, 0x7F800000, 0xFF800000,
                                   0x7FC00000, 0x7F800001, 0x4B800001, 0x7F7FFFFF, 0x477FF000};
    static const uint64_t f64[] = {0,
                                   1ULL << 63,
                                   0x3FF0000000000000ULL,
                                   0x4004000000000000ULL,
                                   0xC006000000000000ULL,
                                   0x3FE0000000000000ULL,
                                   1,
                                   0x800FFFFFFFFFFFFFULL,
                                   0x7FF0000000000000ULL,
                                   0xFFF0000000000000ULL,
                                   0x7FF8000000000000ULL,
                                   0x7FF0000000000001ULL,
                                   0x4330000000000001ULL};
    ZMMReg r;
    for (int i = 0; i < 8; i++) {
        // Moderate exponents mostly, so that products and sums stay finite.
        uint64_t q = rng();
        // The mask keeps the sign and the 52 fraction bits. The new biased exponent runs from
        // 0x3F0 to 0x40F, which with the bias 0x3FF means magnitudes from 2^-15 to just under
        // 2^17.
        q = (q & 0x800FFFFFFFFFFFFFULL) | (uint64_t(0x3F0 + rng() % 32) << 52);
        r.ZMM_Q(i) = q;
    }
    for (int i = 0; i < 16; i++) {
        if (!dbl) {
            uint32_t l = uint32_t(rng());
            // The single-precision counterpart: biased exponents 0x70 to 0x8F around the bias
            // 0x7F, again 2^-15 to just under 2^17.
            r.ZMM_L(i) = (l & 0x807FFFFF) | (uint32_t(0x70 + rng() % 32) << 23);
        }
    }
    for (int i = 0; i < 16; i++) {
        // Each 32-bit position has one chance in four of a special value. With doubles, positions
        // 2k and 2k+1 both map to qword k, so a qword gets two draws and is special with
        // probability 1 - (3/4)^2 = 7/16.
        if (rng() % 4 == 0) {
            if (dbl) {
                r.ZMM_Q(i / 2) = f64[rng() % (sizeof(f64) / 8)];
            } else {
                r.ZMM_L(i) = f32[rng() % (sizeof(f32) / 4)];
            }
        }
    }
    return r;
}

// The helper's MXCSR flags after a call from MXCSR.
template <typename Call> uint32_t helper_flags(CPUX86State *env, uint32_t mxcsr, Call call)
{
    env->mxcsr = mxcsr;
    // Has to follow the write of env->mxcsr, since it carries the rounding control over to the
    // status the helpers compute with.
    update_mxcsr_status(env);
    call();
    // Brings the exceptions gathered during the call back into env->mxcsr; reading the field
    // without this step would miss them. Bits 0-5 are the sticky exception flags, so the mask
    // drops the control bits.
    target_i386_helper_update_mxcsr(env);
    return env->mxcsr & 0x3F;
}

// The host's result and flags for OP, run between LDMXCSR and STMXCSR; the
// inputs are read from memory inside that window.
template <typename Op> uint32_t host_flags(uint32_t mxcsr, Op op)
{
    // The memory clobbers here and on STMXCSR stop the compiler from moving loads and stores
    // across them. OP therefore has to load its inputs and store its result itself; arithmetic on
    // values already held in registers could drift out of the window and run under the wrong
    // rounding mode.
    asm volatile("ldmxcsr %0" : : "m"(mxcsr) : "memory");
    op();
    uint32_t out;
    asm volatile("stmxcsr %0" : "=m"(out) : : "memory");
    // The power-on value: round to nearest, all exceptions masked, flags clear. Putting it back
    // keeps the rounding mode under test from leaking into later host arithmetic.
    uint32_t dflt = 0x1F80;
    asm volatile("ldmxcsr %0" : : "m"(dflt) : "memory");
    return out & 0x3F;
}

// All exceptions masked and all flags clear, with the rounding control in bits 13-14 stepping
// through nearest, down, up and toward zero. Starting with clear flags means that whatever is set
// afterwards came from the operation.
const uint32_t kMxcsr[] = {0x1F80, 0x3F80, 0x5F80, 0x7F80};

// One helper with its element type and width, which select the host intrinsic to compare with. The
// helper's arguments after env are the destination, the factors a and b, the addend c, then flags
// and flip.
struct FmaRow {
    const char *name;
    bool dbl, ymm;
    void (*helper)(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *, ZMMReg *, int32_t, int32_t);
};

TEST(FmaRoundF16c, FusedMultiplyAddMatchesTheHost)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    std::mt19937_64 rng(12);
    const FmaRow rows[] = {
        {"fma4ps_xmm", false, false, target_i386_helper_fma4ps_xmm},
        {"fma4ps_ymm", false, true, target_i386_helper_fma4ps_ymm},
        {"fma4pd_xmm", true, false, target_i386_helper_fma4pd_xmm},
        {"fma4pd_ymm", true, true, target_i386_helper_fma4pd_ymm},
    };
    for (const FmaRow &row : rows) {
        for (uint32_t mx : kMxcsr) {
            for (int i = 0; i < 150; i++) {
                // r and h start as copies of the same random d, so bytes that neither side writes
                // still compare equal, and a stray write by the helper into compared bytes shows
                // up as a difference.
                ZMMReg a = float_reg(rng, row.dbl), b = float_reg(rng, row.dbl),
                       c = float_reg(rng, row.dbl), d = float_reg(rng, false), r = d, h = d;
                // flags 0 / flip 0: a * b + c; flags 1 / flip 1: alternately
                // a * b - c and a * b + c (VFMADDSUB); 2: -(a * b) + c.
                int variant = i % 3;
                // The host's fmaddsub subtracts in the even lanes, hence flags starts at 1 for
                // that variant: lane 0 is a * b - c, and flip turns lane 1 into a * b + c.
                int flags = variant == 1 ? 1 : variant == 2 ? 2 : 0, flip = variant == 1 ? 1 : 0;
                uint32_t got = helper_flags(
                    env.get(), mx, [&] { row.helper(env.get(), &r, &a, &b, &c, flags, flip); });
                // The loads and the store sit inside the lambda because host_flags only orders
                // memory accesses, and the unaligned intrinsics ask nothing of the alignment of
                // ZMMReg.
                uint32_t want = host_flags(mx, [&] {
                    if (row.dbl && row.ymm) {
                        __m256d x = _mm256_loadu_pd((double *)&a),
                                y = _mm256_loadu_pd((double *)&b),
                                z = _mm256_loadu_pd((double *)&c);
                        __m256d o = variant == 1   ? _mm256_fmaddsub_pd(x, y, z)
                                    : variant == 2 ? _mm256_fnmadd_pd(x, y, z)
                                                   : _mm256_fmadd_pd(x, y, z);
                        _mm256_storeu_pd((double *)&h, o);
                    } else if (row.dbl) {
                        __m128d x = _mm_loadu_pd((double *)&a), y = _mm_loadu_pd((double *)&b),
                                z = _mm_loadu_pd((double *)&c);
                        __m128d o = variant == 1   ? _mm_fmaddsub_pd(x, y, z)
                                    : variant == 2 ? _mm_fnmadd_pd(x, y, z)
                                                   : _mm_fmadd_pd(x, y, z);
                        _mm_storeu_pd((double *)&h, o);
                    } else if (row.ymm) {
                        __m256 x = _mm256_loadu_ps((float *)&a), y = _mm256_loadu_ps((float *)&b),
                               z = _mm256_loadu_ps((float *)&c);
                        __m256 o = variant == 1   ? _mm256_fmaddsub_ps(x, y, z)
                                   : variant == 2 ? _mm256_fnmadd_ps(x, y, z)
                                                  : _mm256_fmadd_ps(x, y, z);
                        _mm256_storeu_ps((float *)&h, o);
                    } else {
                        __m128 x = _mm_loadu_ps((float *)&a), y = _mm_loadu_ps((float *)&b),
                               z = _mm_loadu_ps((float *)&c);
                        __m128 o = variant == 1   ? _mm_fmaddsub_ps(x, y, z)
                                   : variant == 2 ? _mm_fnmadd_ps(x, y, z)
                                                  : _mm_fmadd_ps(x, y, z);
                        _mm_storeu_ps((float *)&h, o);
                    }
                });
                ASSERT_EQ(zmm_hex(r), zmm_hex(h))
                    << row.name << " variant " << variant << " mxcsr " << std::hex << mx;
                ASSERT_EQ(got, want) << row.name << " variant " << variant;
            }
        }
    }
}

// MODE is a template parameter because the host intrinsics need their immediate at compile time.
// Bits 0-1 choose the rounding, bit 2 takes it from MXCSR instead, and bit 3 suppresses the
// precision flag. A failed ASSERT leaves only this function, so the caller goes on to the next
// check with the generator at a different position.
template <int MODE> void check_round(CPUX86State *env, std::mt19937_64 &rng)
{
    SCOPED_TRACE(MODE);
    // With bit 2 of MODE clear, the result must not change with the MXCSR rounding control; with
    // it set (4 and 12), it must follow it.
    for (uint32_t mx : kMxcsr) {
        for (int i = 0; i < 60; i++) {
            ZMMReg s = float_reg(rng, false), sd = float_reg(rng, true), v = float_reg(rng, false);
            ZMMReg d = float_reg(rng, false), r = d, h = d;
            // Values with fractions to round.
            for (int k = 0; k < 8; k++) {
                if (k % 2) {
                    // Odd lanes get bit patterns from 0x3F000000 up to but not including
                    // 0x41000000, that is 0.5 to just under 8. Even lanes keep the mix from
                    // float_reg, so special values are still rounded too.
                    s.ZMM_L(k) = 0x3F000000 + uint32_t(rng() % 0x02000000);
                }
            }
            uint32_t got =
                helper_flags(env, mx, [&] { target_i386_helper_roundps_ymm(env, &r, &s, MODE); });
            uint32_t want = host_flags(mx, [&] {
                _mm256_storeu_ps((float *)&h, _mm256_round_ps(_mm256_loadu_ps((float *)&s), MODE));
            });
            ASSERT_EQ(zmm_hex(r), zmm_hex(h)) << "roundps mxcsr " << std::hex << mx;
            ASSERT_EQ(got, want) << "roundps flags";
            r = h = d;
            got =
                helper_flags(env, mx, [&] { target_i386_helper_roundpd_xmm(env, &r, &sd, MODE); });
            want = host_flags(mx, [&] {
                _mm_storeu_pd((double *)&h, _mm_round_pd(_mm_loadu_pd((double *)&sd), MODE));
            });
            ASSERT_EQ(zmm_hex(r), zmm_hex(h)) << "roundpd";
            ASSERT_EQ(got, want) << "roundpd flags";
            r = h = d;
            // The scalar form takes two sources: lane 0 is s rounded, lanes 1-3 come from v
            // unchanged.
            got = helper_flags(env, mx,
                               [&] { target_i386_helper_roundss_xmm(env, &r, &v, &s, MODE); });
            want = host_flags(mx, [&] {
                _mm_storeu_ps((float *)&h, _mm_round_ss(_mm_loadu_ps((float *)&v),
                                                        _mm_loadu_ps((float *)&s), MODE));
            });
            ASSERT_EQ(zmm_hex(r), zmm_hex(h)) << "roundss";
            ASSERT_EQ(got, want) << "roundss flags";
        }
    }
}

// Which NaN a dot product returns when NaNs meet in its sums differs
// between the host's dot-product unit (which may return the default NaN or
// the other operand's) and the sum order the helpers follow; elements
// that are NaN on both sides are taken as equal.
template <typename T> void same_nans_as_host(ZMMReg *r, const ZMMReg &h)
{
    constexpr int bits = 8 * sizeof(T);
    // Exponent bits only, moved to the top: 0xFF000000 for 32-bit elements. Shifting an element
    // left by one drops its sign, so infinity (0x7F800000) gives exactly this value and a NaN such
    // as 0x7FC00000 gives 0xFF800000, which is greater.
    constexpr T exp_all = T(~T(0)) >> (bits == 32 ? 24 : 53) << (bits == 32 ? 24 : 53);
    for (int k = 0; k < 32 / int(sizeof(T)); k++) {
        T a, b;
        memcpy(&a, r->_b_ZMMReg + k * sizeof(T), sizeof(T));
        memcpy(&b, h._b_ZMMReg + k * sizeof(T), sizeof(T));
        if (T(a << 1) > exp_all && T(b << 1) > exp_all) {
            // Copies the host's NaN into r so that the whole-register comparison afterwards can
            // stay exact. An element that is NaN on one side only is left alone and still fails.
            memcpy(r->_b_ZMMReg + k * sizeof(T), &b, sizeof(T));
        }
    }
}

// The high four bits of MASK choose which products enter the sum, the low four which result
// elements receive it; the others become zero. The 256-bit form applies the same mask to each
// 128-bit half. Only the default MXCSR is used here.
template <int MASK> void check_dp(CPUX86State *env, std::mt19937_64 &rng)
{
    SCOPED_TRACE(MASK);
    for (int i = 0; i < 80; i++) {
        ZMMReg v = float_reg(rng, false), s = float_reg(rng, false), vd = float_reg(rng, true),
               sd = float_reg(rng, true), d = float_reg(rng, false), r = d, h = d;
        uint32_t got =
            helper_flags(env, 0x1F80, [&] { target_i386_helper_dpps_ymm(env, &r, &v, &s, MASK); });
        uint32_t want = host_flags(0x1F80, [&] {
            _mm256_storeu_ps((float *)&h, _mm256_dp_ps(_mm256_loadu_ps((float *)&v),
                                                       _mm256_loadu_ps((float *)&s), MASK));
        });
        same_nans_as_host<uint32_t>(&r, h);
        ASSERT_EQ(zmm_hex(r), zmm_hex(h)) << "dpps";
        ASSERT_EQ(got, want) << "dpps flags";
        r = h = d;
        got = helper_flags(env, 0x1F80,
                           [&] { target_i386_helper_dppd_xmm(env, &r, &vd, &sd, MASK); });
        want = host_flags(0x1F80, [&] {
            // DPPD has two elements, so only bits 0-1 and 4-5 count. The helper gets the whole
            // MASK and must ignore the rest: 0x3C acts as 0x30, which sums both products but
            // writes zero to both elements.
            _mm_storeu_pd((double *)&h, _mm_dp_pd(_mm_loadu_pd((double *)&vd),
                                                  _mm_loadu_pd((double *)&sd), MASK & 0x33));
        });
        same_nans_as_host<uint64_t>(&r, h);
        ASSERT_EQ(zmm_hex(r), zmm_hex(h)) << "dppd";
        ASSERT_EQ(got, want) << "dppd flags";
    }
}

template <int MODE> void check_cvtps2ph(CPUX86State *env, std::mt19937_64 &rng)
{
    SCOPED_TRACE(MODE);
    for (uint32_t mx : kMxcsr) {
        for (int i = 0; i < 60; i++) {
            ZMMReg s = float_reg(rng, false), d = float_reg(rng, false), r = d, h = d;
            for (int k = 0; k < 8; k += 3) {
                // Lanes 0, 3 and 6 get biased exponents 0x60 to 0x87, magnitudes from 2^-31 to
                // just under 2^9. Half precision has its smallest normal at 2^-14 and its smallest
                // denormal at 2^-24, so these lanes cover underflow, denormal and normal results;
                // overflow comes from the larger values in the other lanes.
                s.ZMM_L(k) = (s.ZMM_L(k) & 0x807FFFFF) | (uint32_t(0x60 + rng() % 40) << 23);
            }
            uint32_t got =
                helper_flags(env, mx, [&] { target_i386_helper_cvtps2ph_ymm(env, &r, &s, MODE); });
            uint32_t want = host_flags(mx, [&] {
                _mm_storeu_si128((__m128i *)&h,
                                 _mm256_cvtps_ph(_mm256_loadu_ps((float *)&s), MODE));
            });
            // The 256-bit form writes 16 bytes and clears 16-31.
            memset(h._b_ZMMReg + 16, 0, 16);
            ASSERT_EQ(zmm_hex(r), zmm_hex(h)) << "cvtps2ph mxcsr " << std::hex << mx;
            ASSERT_EQ(got, want) << "cvtps2ph flags";
        }
    }
}

TEST(FmaRoundF16c, RoundDotProductsAndHalvesMatchTheHost)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    std::mt19937_64 rng(13);
    // Modes 0-3 name the rounding directly and 4 defers to MXCSR; 8, 9 and 12 are 0, 1 and 4 with
    // the precision flag suppressed.
    check_round<0>(env.get(), rng);
    check_round<1>(env.get(), rng);
    check_round<2>(env.get(), rng);
    check_round<3>(env.get(), rng);
    check_round<4>(env.get(), rng);
    check_round<8>(env.get(), rng);
    check_round<9>(env.get(), rng);
    check_round<12>(env.get(), rng);
    check_dp<0xFF>(env.get(), rng);
    check_dp<0xF1>(env.get(), rng);
    check_dp<0x0F>(env.get(), rng);
    check_dp<0x3C>(env.get(), rng);
    check_dp<0xA5>(env.get(), rng);
    check_dp<0x31>(env.get(), rng);
    check_cvtps2ph<0>(env.get(), rng);
    check_cvtps2ph<1>(env.get(), rng);
    check_cvtps2ph<2>(env.get(), rng);
    check_cvtps2ph<3>(env.get(), rng);
    check_cvtps2ph<4>(env.get(), rng);
    for (int i = 0; i < 200; i++) {
        ZMMReg s, d = float_reg(rng, false), r = d, h = d;
        for (auto &q : s._q_ZMMReg) {
            // Raw random bits, as every 16-bit pattern is a valid half: about one lane in 32 has
            // the all-ones exponent of infinities and NaNs, and as many have the zero exponent.
            // Only the low 16 bytes are converted. One MXCSR value is enough because widening a
            // half to a single is exact.
            q = rng();
        }
        uint32_t got = helper_flags(env.get(), 0x1F80,
                                    [&] { target_i386_helper_cvtph2ps_ymm(env.get(), &r, &s); });
        uint32_t want = host_flags(0x1F80, [&] {
            _mm256_storeu_ps((float *)&h, _mm256_cvtph_ps(_mm_loadu_si128((__m128i *)&s)));
        });
        ASSERT_EQ(zmm_hex(r), zmm_hex(h)) << "cvtph2ps";
        ASSERT_EQ(got, want) << "cvtph2ps flags";
    }
}

// 3DNow! on mmx_status, by definition.
TEST(FmaRoundF16c, ThreeDNowFloatingPoint)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    // The registers hold raw bits, so expected values are compared as bit patterns, which also
    // tells -0 from +0.
    auto f = [](float x) {
        uint32_t u;
        memcpy(&u, &x, 4);
        return u;
    };
    MMXReg d{}, s{};
    s.MMX_L(0) = f(-4.0f);
    // The root is taken of the magnitude and the sign put back: -4 gives 1 / sqrt(4) = 0.5, then
    // -0.5. Both result lanes come from source lane 0, and no invalid exception may be raised for
    // the negative input.
    target_i386_helper_pfrsqrt(env.get(), &d, &s);
    EXPECT_EQ(d.MMX_L(0), f(-0.5f));
    EXPECT_EQ(d.MMX_L(1), f(-0.5f));
    EXPECT_FALSE(get_float_exception_flags(&env->mmx_status) & float_flag_invalid);
    s.MMX_L(0) = f(4.0f);
    target_i386_helper_pfrcp(env.get(), &d, &s);
    EXPECT_EQ(d.MMX_L(0), f(0.25f));
    EXPECT_EQ(d.MMX_L(1), f(0.25f));

    // Operands are given as floats but results as bits, so that the all-ones and zero masks of the
    // compares fit the same table. In the horizontal forms the low result comes from the
    // destination pair and the high one from the source pair: pfpnacc on (1, 2) and (3, 5) gives 1
    // - 2 = -1 and 3 + 5 = 8.
    struct {
        void (*h)(CPUX86State *, MMXReg *, MMXReg *);
        float d0, d1, s0, s1;
        uint32_t r0, r1;
    } rows[] = {
        {target_i386_helper_pfadd, 1, 2, 3, 4, f(4), f(6)},
        {target_i386_helper_pfsub, 1, 2, 3, 5, f(-2), f(-3)},
        {target_i386_helper_pfsubr, 1, 2, 3, 5, f(2), f(3)},
        {target_i386_helper_pfmul, 1.5f, 2, 3, -5, f(4.5f), f(-10)},
        {target_i386_helper_pfmin, 1, 7, 3, 5, f(1), f(5)},
        {target_i386_helper_pfmax, 1, 7, 3, 5, f(3), f(7)},
        {target_i386_helper_pfacc, 1, 2, 3, 4, f(3), f(7)},
        {target_i386_helper_pfnacc, 1, 2, 3, 5, f(-1), f(-2)},
        {target_i386_helper_pfpnacc, 1, 2, 3, 5, f(-1), f(8)},
        {target_i386_helper_pfcmpeq, 1, 2, 1, 3, 0xFFFFFFFF, 0},
        {target_i386_helper_pfcmpge, 1, 3, 1, 2, 0xFFFFFFFF, 0xFFFFFFFF},
        {target_i386_helper_pfcmpgt, 1, 3, 1, 2, 0, 0xFFFFFFFF},
    };
    for (auto &c : rows) {
        // Both operands are reloaded for each row, since the helper overwrites d with its result.
        d.MMX_L(0) = f(c.d0);
        d.MMX_L(1) = f(c.d1);
        s.MMX_L(0) = f(c.s0);
        s.MMX_L(1) = f(c.s1);
        c.h(env.get(), &d, &s);
        EXPECT_EQ(d.MMX_L(0), c.r0) << c.d0 << " " << c.s0;
        EXPECT_EQ(d.MMX_L(1), c.r1) << c.d1 << " " << c.s1;
    }
    // The same register as both operands.
    d.MMX_L(0) = f(1);
    d.MMX_L(1) = f(2);
    // Both sums must be 1 + 2 = 3. A helper that stored the low lane before reading its source
    // would add 3 + 2 and leave 5 in the high lane.
    target_i386_helper_pfacc(env.get(), &d, &d);
    EXPECT_EQ(d.MMX_L(0), f(3));
    EXPECT_EQ(d.MMX_L(1), f(3));
    // Conversions: truncation, the word clamp, the integer indefinite.
    s.MMX_L(0) = f(-1.9f);
    s.MMX_L(1) = f(70000.5f);
    // -1.9 truncates to -1, sign-extended to 32 bits, and 70000.5 is clamped to the largest signed
    // word.
    target_i386_helper_pf2iw(env.get(), &d, &s);
    EXPECT_EQ(d.MMX_L(0), uint32_t(-1));
    EXPECT_EQ(d.MMX_L(1), 32767u);
    // 3e9 lies above the int32 range, while lane 0 still holds -1.9 from before.
    s.MMX_L(1) = f(3e9f);
    target_i386_helper_pf2id(env.get(), &d, &s);
    EXPECT_EQ(d.MMX_L(0), uint32_t(-1));
    // A separate status, so that computing the expected value leaves the flags in env alone.
    float_status plain{};
    EXPECT_EQ(d.MMX_L(1), uint32_t(float32_to_int32_round_to_zero(f(3e9f), &plain)))
        << "the conversion's own result";
    // Only words 0 and 2 are set; words 1 and 3 keep the upper halves of the earlier floats. The
    // results are -2 and 7 only if each low word is sign-extended by itself.
    s.MMX_W(0) = 0xFFFE; // -2
    s.MMX_W(2) = 0x0007;
    target_i386_helper_pi2fw(env.get(), &d, &s);
    EXPECT_EQ(d.MMX_L(0), f(-2));
    EXPECT_EQ(d.MMX_L(1), f(7));
}

} // namespace
