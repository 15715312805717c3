// The AES, carry-less multiply, SHA and string-compare helpers: the host
// and portable forms of the AES steps and the multiply agree byte for byte
// over random operands; the portable forms alone give the FIPS-197 known
// answer; and the edge cases of the control bytes and lengths.  Clearing
// the cpuinfo bits makes the helpers take the portable forms.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>

#include "target/i386/tcg/crypto-helper.h"
#include "target/i386/tcg/helper-proto.h"
#include "target/i386/tcg/pcmpstr-helper.h"
#include "util/cpuinfo.h"

namespace
{

// Restores the host capability word on leaving.
class CpuinfoBits
{
  public:
    CpuinfoBits() : saved_(cpuinfo) {}
    ~CpuinfoBits() { cpuinfo = saved_; }
    void clear(unsigned bits) { cpuinfo &= ~bits; }
    bool host_has(unsigned bits) const { return (saved_ & bits) == bits; }

  private:
    unsigned saved_;
};

ZMMReg from_hex(const char *hex)
{
    ZMMReg r{};
    for (int i = 0; i < 16; i++) {
        unsigned b;
        sscanf(hex + 2 * i, "%2x", &b);
        r.ZMM_B(i) = uint8_t(b);
    }
    return r;
}

// AES-128 of BLOCK under KEY by the guest helpers: the key schedule with
// AESKEYGENASSIST, ten rounds, and back through AESIMC and AESDEC.
void aes128(const ZMMReg &key, const ZMMReg &block, ZMMReg *cipher, ZMMReg *plain)
{
    static const uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
    ZMMReg rk[11];
    rk[0] = key;
    for (int i = 1; i <= 10; i++) {
        ZMMReg t;
        target_i386_helper_aeskeygenassist_xmm(nullptr, &t, &rk[i - 1], rcon[i - 1]);
        rk[i] = rk[i - 1];
        for (int w = 0; w < 4; w++) {
            rk[i].ZMM_L(w) = (w ? rk[i].ZMM_L(w - 1) : 0) ^ rk[i - 1].ZMM_L(w) ^ t.ZMM_L(3);
            if (w) {
                rk[i].ZMM_L(w) ^= t.ZMM_L(3);
            }
        }
    }
    ZMMReg s;
    for (int w = 0; w < 4; w++) {
        s.ZMM_L(w) = block.ZMM_L(w) ^ rk[0].ZMM_L(w);
    }
    for (int i = 1; i < 10; i++) {
        target_i386_helper_aesenc_xmm(nullptr, &s, &s, &rk[i]);
    }
    target_i386_helper_aesenclast_xmm(nullptr, &s, &s, &rk[10]);
    *cipher = s;
    for (int w = 0; w < 4; w++) {
        s.ZMM_L(w) ^= rk[10].ZMM_L(w);
    }
    for (int i = 9; i >= 1; i--) {
        ZMMReg dk;
        target_i386_helper_aesimc_xmm(nullptr, &dk, &rk[i]);
        target_i386_helper_aesdec_xmm(nullptr, &s, &s, &dk);
    }
    target_i386_helper_aesdeclast_xmm(nullptr, &s, &s, &rk[0]);
    *plain = s;
}

TEST(CryptoHelper, Aes128KnownAnswerOnBothForms)
{
    CpuinfoBits bits;
    ZMMReg key = from_hex("000102030405060708090a0b0c0d0e0f");
    ZMMReg pt = from_hex("00112233445566778899aabbccddeeff");
    ZMMReg want = from_hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    for (bool portable : {false, true}) {
        if (portable) {
            bits.clear(CPUINFO_AES);
        } else if (!bits.host_has(CPUINFO_AES)) {
            continue;
        }
        ZMMReg c, p;
        aes128(key, pt, &c, &p);
        EXPECT_EQ(memcmp(&c, &want, 16), 0) << (portable ? "portable" : "host");
        EXPECT_EQ(memcmp(&p, &pt, 16), 0) << (portable ? "portable" : "host");
    }
}

// The two forms of every AES step and of the multiply, with the result
// aliasing the state, the key or both.
TEST(CryptoHelper, HostAndPortableFormsAgreeOverRandomOperands)
{
    CpuinfoBits bits;
    if (!bits.host_has(CPUINFO_AES | CPUINFO_PCLMUL)) {
        GTEST_SKIP() << "the host has no AES-NI or PCLMULQDQ to compare the portable forms with";
    }
    using Step = void (*)(AESState *, const AESState *, const AESState *);
    const Step accel[4] = {aesenc_SB_SR_MC_AK_accel, aesenc_SB_SR_AK_accel,
                           aesdec_ISB_ISR_IMC_AK_accel, aesdec_ISB_ISR_AK_accel};
    const Step gen[4] = {aesenc_SB_SR_MC_AK_gen, aesenc_SB_SR_AK_gen, aesdec_ISB_ISR_IMC_AK_gen,
                         aesdec_ISB_ISR_AK_gen};
    std::mt19937_64 rng(167);
    for (int n = 0; n < 100000; n++) {
        AESState st, rk;
        for (int i = 0; i < 16; i++) {
            st.b[i] = uint8_t(rng());
            rk.b[i] = uint8_t(rng());
        }
        for (int f = 0; f < 4; f++) {
            AESState a, g;
            accel[f](&a, &st, &rk);
            gen[f](&g, &st, &rk);
            ASSERT_EQ(memcmp(&a, &g, 16), 0) << "step " << f << " case " << n;
            // In place, as the guest's AESENC xmm1, xmm1 does.
            AESState in = st;
            gen[f](&in, &in, &rk);
            ASSERT_EQ(memcmp(&in, &g, 16), 0) << "step " << f << " in place";
            in = rk;
            accel[f](&in, &st, &in);
            ASSERT_EQ(memcmp(&in, &g, 16), 0) << "step " << f << " key aliased";
        }
        AESState a, g;
        aesdec_IMC_accel(&a, &st);
        aesdec_IMC_gen(&g, &st);
        ASSERT_EQ(memcmp(&a, &g, 16), 0) << "InvMixColumns case " << n;
        uint64_t x = rng(), y = rng();
        if (n % 16 == 0) {
            x = n % 32 ? ~0ull : 1;
        }
        Clmul128 pa = clmul_64_accel(x, y), pg = clmul_64_gen(x, y);
        ASSERT_EQ(pa.lo, pg.lo) << std::hex << x << " * " << y;
        ASSERT_EQ(pa.hi, pg.hi) << std::hex << x << " * " << y;
    }
}

// The guest helpers with the cpuinfo bits set and cleared, on both lanes of
// the 256-bit forms.
TEST(CryptoHelper, GuestHelpersGiveTheSameBytesWithTheBitsCleared)
{
    CpuinfoBits bits;
    std::mt19937_64 rng(18);
    using Helper = void (*)(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *);
    const Helper helpers[] = {target_i386_helper_aesenc_ymm, target_i386_helper_aesenclast_ymm,
                              target_i386_helper_aesdec_ymm, target_i386_helper_aesdeclast_ymm};
    for (int n = 0; n < 2000; n++) {
        ZMMReg v{}, s{};
        for (int i = 0; i < 4; i++) {
            v.ZMM_Q(i) = rng();
            s.ZMM_Q(i) = rng();
        }
        uint32_t ctrl = uint32_t(rng() & 0xff);
        ZMMReg out[2][6];
        for (int pass = 0; pass < 2; pass++) {
            cpuinfo = pass ? 0 : bits.host_has(CPUINFO_AES | CPUINFO_PCLMUL) ? ~0u : 0;
            for (int h = 0; h < 4; h++) {
                out[pass][h] = ZMMReg{};
                helpers[h](nullptr, &out[pass][h], &v, &s);
            }
            out[pass][4] = ZMMReg{};
            target_i386_helper_pclmulqdq_ymm(nullptr, &out[pass][4], &v, &s, ctrl);
            out[pass][5] = ZMMReg{};
            target_i386_helper_aesimc_xmm(nullptr, &out[pass][5], &s);
        }
        for (int h = 0; h < 6; h++) {
            ASSERT_EQ(memcmp(&out[0][h], &out[1][h], 64), 0) << "helper " << h << " case " << n;
        }
        // Lane 1 is the 128-bit operation on lane 1's state and key.
        ZMMReg v1{}, s1{}, x{};
        memcpy(&v1, &v.ZMM_B(16), 16);
        memcpy(&s1, &s.ZMM_B(16), 16);
        target_i386_helper_aesenc_xmm(nullptr, &x, &v1, &s1);
        ASSERT_EQ(memcmp(&x, &out[1][0].ZMM_B(16), 16), 0);
        ASSERT_EQ(out[1][0].ZMM_Q(4), 0u) << "bytes 32 and up untouched";
    }
}

TEST(CryptoHelper, EdgeCases)
{
    CpuinfoBits bits;
    for (unsigned info : {~0u, 0u}) {
        cpuinfo = bits.host_has(CPUINFO_AES | CPUINFO_PCLMUL) ? info : 0;
        ZMMReg zero{}, d{};
        target_i386_helper_aesenc_xmm(nullptr, &d, &zero, &zero);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(d.ZMM_B(i), 0x63);
        }
        d = ZMMReg{};
        target_i386_helper_aesenclast_xmm(nullptr, &d, &zero, &zero);
        EXPECT_EQ(d.ZMM_Q(0), 0x6363636363636363ull);
        ZMMReg ones{};
        ones.ZMM_Q(0) = ones.ZMM_Q(1) = ~0ull;
        ZMMReg lo_only = ones;
        lo_only.ZMM_Q(0) = 0;
        target_i386_helper_pclmulqdq_xmm(nullptr, &d, &lo_only, &lo_only, 0x11);
        EXPECT_EQ(d.ZMM_Q(0), 0x5555555555555555ull);
        EXPECT_EQ(d.ZMM_Q(1), 0x5555555555555555ull);
        target_i386_helper_pclmulqdq_xmm(nullptr, &d, &lo_only, &lo_only, 0x00);
        EXPECT_EQ(d.ZMM_Q(0) | d.ZMM_Q(1), 0u) << "selector 0 takes the low (zero) elements";
    }
    // AESKEYGENASSIST with the destination the source: the source is read
    // whole first.
    ZMMReg k = from_hex("000102030405060708090a0b0c0d0e0f"), sep{};
    target_i386_helper_aeskeygenassist_xmm(nullptr, &sep, &k, 0x1b);
    target_i386_helper_aeskeygenassist_xmm(nullptr, &k, &k, 0x1b);
    EXPECT_EQ(memcmp(&sep, &k, 16), 0);
    EXPECT_EQ(sep.ZMM_L(0),
              uint32_t(AES_sbox[4] | AES_sbox[5] << 8 | AES_sbox[6] << 16 | AES_sbox[7] << 24));

    // SHA1MSG2's last word uses the fresh W16.
    ZMMReg a{}, b{}, m{};
    a.ZMM_L(3) = 0x80000000u;
    target_i386_helper_sha1msg2(&m, &a, &b);
    EXPECT_EQ(m.ZMM_L(3), 1u);               // W16 = ROL1(a.L3)
    EXPECT_EQ(m.ZMM_L(0), 2u);               // W19 = ROL1(a.L0 ^ W16)
    target_i386_helper_sha1msg2(&a, &a, &b); // the destination a source
    EXPECT_EQ(memcmp(&a, &m, 16), 0);
}

// The explicit lengths: beyond +-K gives K (also at INT_MIN, whose absolute
// value overflows), else the absolute value.
TEST(CryptoHelper, ExplicitLengths)
{
    CPUX86State env{};
    ZMMReg d{}, s{};
    // Equal each with nothing equal: the result bits below the shorter
    // length are 0, those from the longer length up 1, so the index of the
    // lowest set bit is the longer of the two lengths (or K).
    struct Case {
        int32_t eax;
        uint32_t ctrl;
        uint32_t ecx;
    } cases[] = {
        {-20, 0x08, 16},     {20, 0x08, 16},      {-16, 0x08, 16}, {-5, 0x08, 5}, {9, 0x09, 8},
        {INT_MIN, 0x08, 16}, {INT_MAX, 0x08, 16}, {-8, 0x09, 8},   {-7, 0x09, 7}, {0, 0x08, 0},
    };
    for (int i = 0; i < 16; i++) {
        d.ZMM_B(i) = uint8_t(i + 1);
        s.ZMM_B(i) = uint8_t(i + 0x41);
    }
    for (const Case &c : cases) {
        env.regs[R_EAX] = uint32_t(c.eax);
        env.regs[R_EDX] = 0;
        target_i386_helper_pcmpestri_xmm(&env, &d, &s, c.ctrl);
        EXPECT_EQ(env.regs[R_ECX], c.ecx) << c.eax;
        env.regs[R_EAX] = 0;
        env.regs[R_EDX] = uint32_t(c.eax);
        target_i386_helper_pcmpestri_xmm(&env, &d, &s, c.ctrl);
        EXPECT_EQ(env.regs[R_ECX], c.ecx) << "EDX " << c.eax;
    }
}

// The aggregation and polarity edge cases, through pcmpxstrx directly.
TEST(CryptoHelper, StringCompareAggregationsAndPolarity)
{
    CPUX86State env{};
    ZMMReg d{}, s{};
    const char text[] = "abcdefghijklmnop", needle[] = "opxyzxyzxyzxyzxy";
    memcpy(s._b_ZMMReg, text, 16);
    memcpy(d._b_ZMMReg, needle, 16);
    // Equal any, no valid element of s: R = 0, ZF, no CF or OF.
    EXPECT_EQ(pcmpxstrx(&env, &d, &s, 0x00, 0, 16), 0u);
    EXPECT_EQ(env.cc_src, uint32_t(CC_Z));
    EXPECT_EQ(env.cc_op, uint32_t(CC_OP_EFLAGS));
    // The same negated: all 16 bits, CF and OF.
    EXPECT_EQ(pcmpxstrx(&env, &d, &s, 0x10, 0, 16), 0xffffu);
    EXPECT_EQ(env.cc_src, uint32_t(CC_Z | CC_C | CC_O));
    // Masked negative inverts only the valid elements.
    EXPECT_EQ(pcmpxstrx(&env, &d, &s, 0x30, 5, 16), 0x1fu);
    // Equal ordered, empty needle: all ones.
    EXPECT_EQ(pcmpxstrx(&env, &d, &s, 0x0c, 16, 0), 0xffffu);
    EXPECT_EQ(env.cc_src, uint32_t(CC_S | CC_C | CC_O));
    // A needle whose first two elements match the last two of s: bit 14
    // (and nothing below, where the third element does not match).
    EXPECT_EQ(pcmpxstrx(&env, &d, &s, 0x0c, 16, 16), 0x4000u);
    // valids 3 < validd 5: nothing.
    EXPECT_EQ(pcmpxstrx(&env, &d, &s, 0x0c, 3, 5), 0u);
    // Ranges with validd 3: only (d[0], d[1]) = ('o', 'p').
    EXPECT_EQ(pcmpxstrx(&env, &d, &s, 0x04, 16, 3), 0xc000u);
    // Equal each, valids 4, validd 6: bits 4-5 0, 6-15 1 whatever the data.
    EXPECT_EQ(pcmpxstrx(&env, &d, &s, 0x08, 4, 6) & 0xfff0u, 0xffc0u);
    // Words, masks: eight 16-bit masks with bit 6, R alone without.
    ZMMReg w{}, x{};
    for (int i = 0; i < 8; i++) {
        w.ZMM_W(i) = uint16_t(i & 1 ? 7 : 9);
        x.ZMM_W(i) = 7;
    }
    env.xmm_regs[0].ZMM_Q(2) = 0x1234;
    target_i386_helper_pcmpistrm_xmm(&env, &w, &x, 0x49); // equal each, words, element mask
    EXPECT_EQ(env.xmm_regs[0].ZMM_Q(0), 0xffff0000ffff0000ull);
    EXPECT_EQ(env.xmm_regs[0].ZMM_Q(1), 0xffff0000ffff0000ull);
    target_i386_helper_pcmpistrm_xmm(&env, &w, &x, 0x09);
    EXPECT_EQ(env.xmm_regs[0].ZMM_Q(0), 0xaau);
    EXPECT_EQ(env.xmm_regs[0].ZMM_Q(1), 0u);
    EXPECT_EQ(env.xmm_regs[0].ZMM_Q(2), 0x1234u) << "bytes 16 and up untouched";
}

} // namespace
