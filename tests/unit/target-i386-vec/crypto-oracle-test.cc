// Translated AES, PCLMULQDQ, SHA and SSE4.2 string-compare code against the
// host CPU (the static 32-bit runner), on a CPU whose CPUID adds those
// features and AVX to the xp-p4 set: every opcode in its register and
// memory forms, legacy and VEX, every AESKEYGENASSIST and string-compare
// control byte, the PCLMULQDQ selectors and SHA1RNDS4 immediates 0-7.
// A host without one of the units skips that row and says why.
#include "sse-cases.h"
#include "target-i386-fpu/x87-run.h"
#include "target/i386/tcg/emit-vec.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t kSse3 = 1u << 0, kPclmul = 1u << 1, kSsse3 = 1u << 9, kSse41 = 1u << 19,
                   kSse42 = 1u << 20, kAes = 1u << 25, kAvx = 1u << 28;
constexpr uint32_t kAvx2 = 1u << 5, kShaNi = 1u << 29; // CPUID 7.0 EBX
constexpr uint32_t kVaes = 1u << 9;                    // CPUID 7.0 ECX

class CryptoOracle : public X87OracleTest
{
  protected:
    void SetUp() override
    {
        X87OracleTest::SetUp();
        env->features[FEAT_1_ECX] |= kSse3 | kPclmul | kSsse3 | kSse41 | kSse42 | kAes | kAvx;
        env->features[FEAT_7_0_EBX] |= kAvx2 | kShaNi;
        env->features[FEAT_7_0_ECX] |= kVaes;
        env->cr[4] |= CR4_OSXSAVE_MASK;
        env->xcr0 = 7;
        cpu_sync_avx_hflag(env);
    }
    static bool host_has(const char *feature, std::string *why)
    {
        __builtin_cpu_init();
        bool ok = std::string(feature) == "aes"      ? __builtin_cpu_supports("aes")
                  : std::string(feature) == "pclmul" ? __builtin_cpu_supports("pclmul")
                  : std::string(feature) == "sse4.2" ? __builtin_cpu_supports("sse4.2")
                  : std::string(feature) == "vaes"   ? __builtin_cpu_supports("vaes")
                  : std::string(feature) == "avx2"   ? __builtin_cpu_supports("avx2")
                                                     : sha_ni_on_host();
        if (!ok) {
            *why = std::string("the host CPU has no ") + feature + " unit to compare with";
        }
        return ok;
    }
    static bool sha_ni_on_host()
    {
        unsigned a, b, c, d;
        __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
        return b & kShaNi;
    }
    // For single encodings run without the runner: flat registers, SSE on.
    void start_raw()
    {
        run->set_regs(flat_regs());
        env->cr[4] |= CR4_OSFXSR_MASK;
        env->hflags |= HF_OSFXSR_MASK;
    }
    void compare(const std::vector<std::pair<std::string, std::string>> &bodies)
    {
        std::vector<OracleCase> list;
        for (const auto &[what, body] : bodies) {
            list.push_back({what, std::string(sse_cases::prologue) + body, {}, 0x037f, false});
        }
        compare_both_ways(list);
    }
    // Inline on the host's units where it has them, then every instruction
    // through its helper.
    void compare_both_ways(const std::vector<OracleCase> &list)
    {
        compare_with_host(list);
        x86_host_units_disabled = true;
        compare_with_host(list);
        x86_host_units_disabled = false;
    }
    void TearDown() override
    {
        x86_host_units_disabled = false;
        X87OracleTest::TearDown();
    }
};

#define REQUIRE_HOST(feature)                                                                      \
    do {                                                                                           \
        std::string why;                                                                           \
        if (!host_has(feature, &why)) {                                                            \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    } while (0)

// Each body's results: XMM0-7 at the end, and the intermediate values it
// stores over D+0x100 .. D+0x1FF.
TEST_F(CryptoOracle, AesRoundsAndInverseMixColumnsMatchTheHostCpu)
{
    REQUIRE_HOST("aes");
    REQUIRE_HOST("vaes");
    compare({
        {"legacy AES, register sources",
         "aesenc xmm0, xmm1\naesenclast xmm2, xmm3\naesdec xmm4, xmm5\naesdeclast xmm6, xmm7\n"
         "aesimc xmm1, xmm2\naesenc xmm3, xmm3\naesimc xmm5, xmm5\naesdec xmm7, xmm0"},
        {"legacy AES, memory sources",
         "aesenc xmm0, [D+0x10]\naesenclast xmm2, [D+0x20]\naesdec xmm4, [D+0x30]\n"
         "aesdeclast xmm6, [D+0x40]\naesimc xmm1, [D+0x50]"},
        {"VEX AES, three operands, unaligned memory",
         "vaesenc xmm0, xmm1, xmm2\nvaesenclast xmm3, xmm3, [D+0x31]\nvaesdec xmm4, xmm5, "
         "[D+0x17]\n"
         "vaesdeclast xmm6, xmm7, xmm0\nvaesimc xmm1, [D+0x29]\nvaesimc xmm2, xmm6\n"
         "vmovdqu ymm7, [D+0x80]\nvaesenc xmm7, xmm7, xmm1\nvmovdqu [D+0x100], ymm7"},
        {"VAES on both 128-bit lanes",
         "vmovdqu ymm0, [D]\nvmovdqu ymm1, [D+0x20]\nvmovdqu ymm2, [D+0x40]\n"
         "vaesenc ymm3, ymm0, ymm1\nvaesenclast ymm4, ymm1, [D+0x43]\nvaesdec ymm5, ymm2, ymm0\n"
         "vaesdeclast ymm6, ymm0, [D+0x61]\nvaesenc ymm2, ymm2, ymm2\n"
         "vmovdqu [D+0x100], ymm3\nvmovdqu [D+0x120], ymm4\nvmovdqu [D+0x140], ymm5\n"
         "vmovdqu [D+0x160], ymm6\nvmovdqu [D+0x180], ymm2"},
        {"AESENC and AESENCLAST of zeros",
         "pxor xmm0, xmm0\npxor xmm1, xmm1\naesenc xmm0, xmm1\npxor xmm2, xmm2\n"
         "aesenclast xmm2, xmm1"},
    });
}

// Without VAES the 256-bit form is invalid; without AVX every VEX form.
TEST_F(CryptoOracle, VaesNeedsItsCpuidBit)
{
    start_raw();
    const std::vector<uint8_t> vaesenc_ymm = {0xc4, 0xe2, 0x7d, 0xdc,
                                              0xc1}; // vaesenc ymm0, ymm0, ymm1
    EXPECT_EQ(run_code(vaesenc_ymm), -1);
    env->features[FEAT_7_0_ECX] &= ~kVaes;
    EXPECT_EQ(run_code(vaesenc_ymm), EXCP06_ILLOP);
    EXPECT_EQ(run_code({0xc4, 0xe2, 0x79, 0xdc, 0xc1}), -1); // the 128-bit form stays
    env->features[FEAT_1_ECX] &= ~kAvx;
    EXPECT_EQ(run_code({0xc4, 0xe2, 0x79, 0xdc, 0xc1}), EXCP06_ILLOP);
    EXPECT_EQ(run_code({0x66, 0x0f, 0x38, 0xdc, 0xc1}), -1); // legacy AESENC
}

TEST_F(CryptoOracle, AesKeygenAssistMatchesTheHostCpuForEveryControlByte)
{
    REQUIRE_HOST("aes");
    std::vector<std::pair<std::string, std::string>> bodies;
    for (int base = 0; base < 256; base += 16) {
        std::string body;
        char line[256];
        for (int k = 0; k < 16; k++) {
            int ctrl = base + k;
            // Register, memory and VEX forms in turn; the destination the
            // source as well every fourth time.
            switch (k % 4) {
            case 0:
                snprintf(line, sizeof(line), "aeskeygenassist xmm1, xmm%d, 0x%02x\n", k % 8, ctrl);
                break;
            case 1:
                snprintf(line, sizeof(line), "aeskeygenassist xmm1, [D+0x%x], 0x%02x\n", k * 16,
                         ctrl);
                break;
            case 2:
                snprintf(line, sizeof(line), "vaeskeygenassist xmm1, [D+0x%x], 0x%02x\n",
                         k * 16 + 3, ctrl);
                break;
            default:
                snprintf(line, sizeof(line),
                         "movdqa xmm1, xmm%d\naeskeygenassist xmm1, xmm1, 0x%02x\n", k % 8, ctrl);
                break;
            }
            body += line;
            snprintf(line, sizeof(line), "movdqu [D+0x%x], xmm1\n", 0x100 + 16 * k);
            body += line;
        }
        bodies.push_back({"AESKEYGENASSIST control bytes from " + std::to_string(base), body});
    }
    compare(bodies);
}

TEST_F(CryptoOracle, PclmulqdqMatchesTheHostCpuForEverySelector)
{
    REQUIRE_HOST("pclmul");
    std::string reg, mem;
    int slot = 0;
    char line[256];
    // The four selectors and immediates whose other bits are set.
    for (int imm : {0x00, 0x01, 0x10, 0x11, 0xee, 0xff, 0x0e, 0xf1}) {
        snprintf(line, sizeof(line),
                 "movdqa xmm1, xmm%d\npclmulqdq xmm1, xmm%d, 0x%02x\nmovdqu [D+0x%x], xmm1\n",
                 slot % 8, (slot + 3) % 8, imm, 0x100 + 16 * slot);
        reg += line;
        snprintf(line, sizeof(line),
                 "movdqa xmm2, xmm%d\npclmulqdq xmm2, [D+0x%x], 0x%02x\n"
                 "vpclmulqdq xmm3, xmm%d, [D+0x%x], 0x%02x\nmovdqu [D+0x%x], xmm2\n"
                 "movdqu [D+0x%x], xmm3\n",
                 slot % 8, 16 * slot, imm, (slot + 1) % 8, 16 * slot + 5, imm,
                 0x100 + 32 * (slot / 2) + 0, 0x110 + 32 * (slot / 2));
        mem += line;
        slot++;
    }
    compare(
        {{"PCLMULQDQ register forms", reg},
         {"PCLMULQDQ and VPCLMULQDQ memory forms", mem},
         {"PCLMULQDQ destination as source", "pclmulqdq xmm4, xmm4, 0x11\n"
                                             "pcmpeqd xmm5, xmm5\npclmulqdq xmm5, xmm5, 0x11"}});
}

TEST_F(CryptoOracle, ShaInstructionsMatchTheHostCpu)
{
    REQUIRE_HOST("sha-ni");
    std::string rnds4;
    char line[256];
    for (int imm = 0; imm < 8; imm++) {
        snprintf(line, sizeof(line), "sha1rnds4 xmm%d, xmm%d, %d\nmovdqu [D+0x%x], xmm%d\n",
                 imm % 8, (imm + 5) % 8, imm, 0x100 + 16 * imm, imm % 8);
        rnds4 += line;
    }
    rnds4 += "sha1rnds4 xmm1, [D+0x70], 7\nsha1rnds4 xmm2, [D+0x20], 1\nsha1rnds4 xmm3, xmm3, 2";
    compare({
        {"SHA1RNDS4 immediates 0-7", rnds4},
        {"SHA-1 message and next-E, register forms",
         "sha1nexte xmm0, xmm1\nmovdqu [D+0x100], xmm0\nsha1msg1 xmm2, xmm3\n"
         "movdqu [D+0x110], xmm2\nsha1msg2 xmm4, xmm5\nmovdqu [D+0x120], xmm4\n"
         "sha1msg2 xmm6, xmm6\nsha1nexte xmm7, xmm7\nsha1msg1 xmm1, xmm1"},
        {"SHA-1 memory forms",
         "sha1nexte xmm0, [D+0x10]\nsha1msg1 xmm2, [D+0x30]\nsha1msg2 xmm4, [D+0x50]"},
        {"SHA-256 rounds and messages, register forms",
         "sha256rnds2 xmm1, xmm2\nmovdqu [D+0x100], xmm1\nsha256msg1 xmm3, xmm4\n"
         "movdqu [D+0x110], xmm3\nsha256msg2 xmm5, xmm6\nmovdqu [D+0x120], xmm5\n"
         "sha256rnds2 xmm7, xmm7\nsha256msg1 xmm6, xmm6\nsha256msg2 xmm2, xmm2\n"
         "sha256rnds2 xmm0, xmm3"},
        {"SHA-256 memory forms, and XMM0's upper half not read",
         "sha256rnds2 xmm1, [D+0x20]\nsha256msg1 xmm3, [D+0x40]\nsha256msg2 xmm5, [D+0x60]\n"
         "movdqa xmm6, xmm2\npinsrd xmm0, eax, 2\npinsrd xmm0, eax, 3\nsha256rnds2 xmm2, xmm4\n"
         "pcmpeqd xmm7, xmm7\npblendw xmm0, xmm7, 0xf0\nsha256rnds2 xmm6, xmm4\n"
         "pxor xmm6, xmm2"},
    });
}

// VEX encodings of the SHA instructions do not exist.
TEST_F(CryptoOracle, VexEncodedShaIsInvalid)
{
    start_raw();
    for (uint8_t op : {0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd}) {
        EXPECT_EQ(run_code({0x0f, 0x38, op, 0xc1}), -1) << std::hex << int(op);
        EXPECT_EQ(run_code({0xc4, 0xe2, 0x78, op, 0xc1}), EXCP06_ILLOP) << std::hex << int(op);
    }
    EXPECT_EQ(run_code({0x0f, 0x3a, 0xcc, 0xc1, 0x01}), -1);
    EXPECT_EQ(run_code({0xc4, 0xe3, 0x78, 0xcc, 0xc1, 0x01}), EXCP06_ILLOP);
}

// ---- The packed string compares ------------------------------------------------------

// The lengths EAX and EDX take: -20 .. 20 and the 32-bit extremes.
std::vector<int64_t> lengths()
{
    std::vector<int64_t> v;
    for (int i = -20; i <= 20; i++) {
        v.push_back(i);
    }
    v.push_back(INT_MIN);
    v.push_back(INT_MAX);
    return v;
}

// A 16-byte operand of byte or word elements from a small alphabet (so
// that equalities and ranges hit), with its first zero element at ZERO
// (none when ZERO is the element count).
std::vector<uint8_t> operand(std::mt19937 &rng, bool words, int zero, const uint8_t *like)
{
    static const uint16_t byte_alpha[] = {0x41, 0x42, 0x43, 0x80, 0xff, 0x7f, 0x01, 0x61};
    static const uint16_t word_alpha[] = {0x0041, 0x0042, 0x4100, 0x8000,
                                          0xffff, 0x7fff, 0x0001, 0x0080};
    std::vector<uint8_t> v(16);
    int n = words ? 8 : 16;
    for (int i = 0; i < n; i++) {
        uint16_t e = (words ? word_alpha : byte_alpha)[rng() % 8];
        if (like && rng() % 3) {
            // A copy of the other operand shifted, for the ordered and
            // each-element aggregations.
            int from = (i + int(rng() % 3)) % n;
            e = words ? uint16_t(like[2 * from] | like[2 * from + 1] << 8) : like[from];
            if (e == 0) {
                e = 0x42;
            }
        }
        if (i == zero) {
            e = 0;
        } else if (i > zero && rng() % 2) {
            e = uint16_t(rng()); // after the terminator: anything
        }
        if (words) {
            v[2 * i] = uint8_t(e);
            v[2 * i + 1] = uint8_t(e >> 8);
        } else {
            v[i] = uint8_t(e);
        }
    }
    return v;
}

// The arithmetic flags (SF ZF AF PF CF and OF) as a word at a data offset,
// EAX reloaded with the length after (the stack is in the data page here).
#define FLAGS_TO "lahf\nseto al\nmov [D+0x%x], ax\nmov eax, %d\n"

// One case per control byte: 46 operand pairs and lengths, each through the
// four instructions (register or memory second operand, legacy or VEX in
// turn).  ECX and the flags of each go to the data page, the masks are
// folded into XMM6 and XMM7, which the comparison covers at the end.
std::string string_compare_case(int ctrl, std::mt19937 &rng)
{
    static const std::vector<int64_t> lens = lengths();
    bool words = ctrl & 1;
    int n = words ? 8 : 16;
    std::string src = "pxor xmm6, xmm6\npxor xmm7, xmm7\n";
    char line[256];
    for (int i = 0; i < 46; i++) {
        std::vector<uint8_t> s = operand(rng, words, (i * 3 + 5) % (n + 1), nullptr);
        std::vector<uint8_t> d = operand(rng, words, i % (n + 1), s.data());
        for (int k = 0; k < 4; k++) {
            uint32_t dw, sw;
            memcpy(&dw, &d[4 * k], 4);
            memcpy(&sw, &s[4 * k], 4);
            snprintf(line, sizeof(line), "mov dword [D+0x%x], 0x%08x\nmov dword [D+0x%x], 0x%08x\n",
                     0x1d0 + 4 * k, dw, 0x1e9 + 4 * k, sw);
            src += line;
        }
        int64_t eax = lens[(i + ctrl) % lens.size()], edx = lens[(i * 5 + 7 + ctrl) % lens.size()];
        snprintf(line, sizeof(line),
                 "movdqu xmm1, [D+0x1d0]\nmovdqu xmm2, [D+0x1e9]\nmov eax, %" PRId64
                 "\nmov edx, %" PRId64 "\n",
                 eax, edx);
        src += line;
        const char *v = i % 4 == 3 ? "v" : "";
        const char *second = i % 2 ? "[D+0x1e9]" : "xmm2";
        int out = 10 * i;
        // The explicit-length forms, then the implicit ones: the index
        // form's ECX and flags, the mask form's flags and its XMM0 folded in.
        struct Form {
            const char *index, *mask, *fold;
        } forms[2] = {{"pcmpestri", "pcmpestrm", "pshufd xmm7, xmm7, 0x39\npaddd xmm7, xmm0\n"},
                      {"pcmpistri", "pcmpistrm", "pshufd xmm6, xmm6, 0x93\npaddd xmm6, xmm0\n"}};
        for (int f = 0; f < 2; f++) {
            int at = out + 5 * f;
            snprintf(line, sizeof(line),
                     "%s%s xmm1, %s, 0x%02x\nmov [D+0x%x], cl\n" FLAGS_TO
                     "%s%s xmm1, %s, 0x%02x\n" FLAGS_TO "%s",
                     v, forms[f].index, second, ctrl, at, at + 1, int(eax), v, forms[f].mask,
                     second, ctrl, at + 3, int(eax), forms[f].fold);
            src += line;
        }
    }
    return src;
}

TEST_F(CryptoOracle, StringComparesMatchTheHostCpuForEveryControlByte)
{
    REQUIRE_HOST("sse4.2");
    std::mt19937 rng(149);
    std::vector<OracleCase> list;
    for (int ctrl = 0; ctrl < 256; ctrl++) {
        char what[64];
        snprintf(what, sizeof(what), "string compares, control byte 0x%02x", ctrl);
        list.push_back({what, string_compare_case(ctrl, rng), {}, 0x037f, false});
    }
    compare_both_ways(list);
}

// The mask forms' implicit XMM0: VEX.128 clears its upper lane, the legacy
// encoding leaves it; the index forms leave XMM0 alone.
TEST_F(CryptoOracle, StringCompareMasksAndTheUpperLaneOfXmm0)
{
    REQUIRE_HOST("sse4.2");
    std::string body = "vpcmpeqd ymm0, ymm0, ymm0\nmov eax, 5\nmov edx, 9\n";
    const char *const forms[] = {"pcmpestrm xmm1, xmm2, 0x40", "vpcmpestrm xmm1, xmm2, 0x00",
                                 "pcmpistrm xmm1, xmm2, 0x41", "vpcmpistrm xmm1, [D+0x33], 0x4d",
                                 "pcmpestri xmm1, xmm2, 0x00", "vpcmpistri xmm1, xmm2, 0x40"};
    char line[256];
    int k = 0;
    for (const char *f : forms) {
        snprintf(line, sizeof(line),
                 "vpcmpeqd ymm0, ymm0, ymm0\n%s\nvmovdqu [D+0x%x], ymm0\nmov [D+0x%x], ecx\n", f,
                 0x100 + 32 * k, 0x1f0 + 2 * k);
        body += line;
        k++;
    }
    compare({{"XMM0 and its upper lane after each form", body}});
}

// The memory operand may cross a page boundary (the data area is two pages
// here): its 16 bytes are the last 8 of the first page and 8 of the next.
TEST_F(CryptoOracle, MemoryOperandsCrossingAPageBoundary)
{
    REQUIRE_HOST("aes");
    REQUIRE_HOST("sha-ni");
    REQUIRE_HOST("pclmul");
    std::string body = "xor ecx, ecx\n"
                       "cross: mov eax, ecx\nimul eax, eax, 0x3b\nxor al, 0xa5\n"
                       "mov [D+0xff0+ecx], al\ninc ecx\ncmp ecx, 32\njne cross\n"
                       "mov eax, 7\nmov edx, 11\n";
    body += "vaesenc xmm0, xmm1, [D+0xff8]\nvaesimc xmm1, [D+0xffb]\n"
            "vaeskeygenassist xmm2, [D+0xff9], 0x1b\nvpclmulqdq xmm3, xmm3, [D+0xffc], 0x10\n"
            "sha1msg1 xmm4, [D+0xff7]\nsha256rnds2 xmm5, [D+0xff8]\n"
            "pcmpestri xmm6, [D+0xff5], 0x0c\nmov [D+0x100], ecx\n"
            "pcmpistrm xmm7, [D+0xffa], 0x44\nmovdqu [D+0x110], xmm0\n"
            "movdqu xmm0, [D+0xff1]\nmovdqu [D+0x120], xmm0";
    compare({{"memory operands across the page end", body}});
}

} // namespace
