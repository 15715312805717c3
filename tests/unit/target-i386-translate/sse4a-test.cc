// The AMD SSE4a bit-field instructions against the host CPU, which runs the
// same instruction bytes on the same register values (skipped on a host
// without SSE4a); their decoding rules; and the 64-bit-only instructions
// that stay #UD in 32-bit code even on a CPU model that reports them.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <random>

#include "run-fixture.h"

namespace
{

constexpr uint32_t CPUID_8000_0001_ECX_SSE4A = 1u << 6;

// The host runs INSN (which names xmm0 and xmm1) on the two 16-byte values
// at V and leaves xmm0 back in V[0].
class HostRunner
{
  public:
    explicit HostRunner(const std::vector<uint8_t> &insn)
    {
        // movdqu xmm0, [rdi]; movdqu xmm1, [rdi + 16]; INSN; movdqu [rdi], xmm0; ret
        std::vector<uint8_t> code = {0xf3, 0x0f, 0x6f, 0x07, 0xf3, 0x0f, 0x6f, 0x4f, 0x10};
        code.insert(code.end(), insn.begin(), insn.end());
        code.insert(code.end(), {0xf3, 0x0f, 0x7f, 0x07, 0xc3});
        page_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
        if (page_ != MAP_FAILED) {
            memcpy(page_, code.data(), code.size());
        }
    }
    ~HostRunner()
    {
        if (page_ != MAP_FAILED) {
            munmap(page_, 4096);
        }
    }
    bool ok() const { return page_ != MAP_FAILED; }
    void run(uint64_t v[4]) const { reinterpret_cast<void (*)(uint64_t *)>(page_)(v); }

  private:
    void *page_;
};

GuestRun sse4a_run()
{
    GuestRun run;
    run.env->cr[4] |= CR4_OSFXSR_MASK;
    run.env->hflags |= HF_OSFXSR_MASK;
    run.env->features[FEAT_8000_0001_ECX] |= CPUID_8000_0001_ECX_SSE4A;
    return run;
}

struct Form {
    const char *what;
    std::vector<uint8_t> insn; // on xmm0 (destination) and xmm1
    bool imm;                  // two immediate bytes follow: length, index
};

const Form forms[] = {
    {"EXTRQ xmm0, imm, imm", {0x66, 0x0f, 0x78, 0xc0}, true},
    {"INSERTQ xmm0, xmm1, imm, imm", {0xf2, 0x0f, 0x78, 0xc1}, true},
    {"EXTRQ xmm0, xmm1", {0x66, 0x0f, 0x79, 0xc1}, false},
    {"INSERTQ xmm0, xmm1", {0xf2, 0x0f, 0x79, 0xc1}, false},
};

// Seeded random values and fields, with the fields that stay within bit
// 63 (beyond it the result is undefined) and the lengths of 0 (64 bits)
// and the immediate bytes' ignored top bits among them.  Compared: the low
// quadword of the destination; the upper one is undefined after both.
TEST(Sse4a, BitFieldInstructionsAgreeWithTheHost)
{
    if (!__builtin_cpu_supports("sse4a")) {
        GTEST_SKIP() << "the host has no SSE4a";
    }
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    std::mt19937_64 rng(seed);
    int rounds = getenv("ZUVO_SSE4A_ROUNDS") ? atoi(getenv("ZUVO_SSE4A_ROUNDS")) : 40;
    for (const Form &f : forms) {
        for (int i = 0; i < rounds; i++) {
            unsigned length = rng() % 64, index = rng() % 64;
            if (i % 8 == 0) {
                length = 0;
                index = 0;
            }
            if (length + index > 64 || (length == 0 && index != 0)) {
                index = length ? 64 - length - rng() % (65 - length) : 0;
            }
            // The top two bits of each immediate or control byte are ignored.
            uint8_t len_byte = uint8_t(length | (rng() & 0xc0)),
                    idx_byte = uint8_t(index | (rng() & 0xc0));
            uint64_t v[4] = {rng(), rng(), rng(), rng()};
            if (!f.imm) {
                // The source register's control bytes: EXTRQ reads bytes 0
                // and 1, INSERTQ bytes 8 and 9.
                int at = f.insn[0] == 0x66 ? 0 : 8;
                uint8_t *src = reinterpret_cast<uint8_t *>(&v[2]);
                src[at] = len_byte;
                src[at + 1] = idx_byte;
            }
            std::vector<uint8_t> insn = f.insn;
            if (f.imm) {
                insn.push_back(len_byte);
                insn.push_back(idx_byte);
            }
            uint64_t host[4];
            memcpy(host, v, sizeof(host));
            HostRunner runner(insn);
            ASSERT_TRUE(runner.ok());
            runner.run(host);

            GuestRun run = sse4a_run();
            memcpy(&run.env->xmm_regs[0], &v[0], 16);
            memcpy(&run.env->xmm_regs[1], &v[2], 16);
            run.code = insn;
            run.run();
            ASSERT_EQ(run.vector, -1) << f.what;
            EXPECT_EQ(run.env->xmm_regs[0].ZMM_Q(0), host[0])
                << f.what << " seed " << seed << std::hex << " value " << v[0] << " source " << v[2]
                << " length " << length << " index " << index;
            // The source is only read.
            EXPECT_EQ(memcmp(&run.env->xmm_regs[1], &v[2], 16), 0) << f.what;
        }
    }
}

// Known results, independent of the host.
TEST(Sse4a, FieldsOfTheEdges)
{
    struct Row {
        const char *what;
        std::vector<uint8_t> code;
        uint64_t dst, src, want;
    } rows[] = {
        {"EXTRQ 8 bits at 4", {0x66, 0x0f, 0x78, 0xc0, 8, 4}, 0x123456789abcdef0, 0, 0xef},
        {"EXTRQ length 0 is 64 bits",
         {0x66, 0x0f, 0x78, 0xc0, 0, 8},
         0x123456789abcdef0,
         0,
         0x00123456789abcde},
        {"EXTRQ top bits of the bytes ignored", {0x66, 0x0f, 0x78, 0xc0, 0x41, 0xc0}, 0x3, 0, 0x1},
        {"INSERTQ 4 bits at 60",
         {0xf2, 0x0f, 0x78, 0xc1, 4, 60},
         0x0fffffffffffffff,
         0xa,
         0xafffffffffffffff},
        {"EXTRQ by register, 16 bits at 16",
         {0x66, 0x0f, 0x79, 0xc1},
         0x123456789abcdef0,
         0x1010,
         0x9abc},
    };
    for (const Row &r : rows) {
        GuestRun run = sse4a_run();
        run.env->xmm_regs[0].ZMM_Q(0) = r.dst;
        run.env->xmm_regs[0].ZMM_Q(1) = 0x1111222233334444;
        run.env->xmm_regs[1].ZMM_Q(0) = r.src;
        run.code = r.code;
        run.run();
        ASSERT_EQ(run.vector, -1) << r.what;
        EXPECT_EQ(run.env->xmm_regs[0].ZMM_Q(0), r.want) << r.what;
        EXPECT_EQ(run.env->xmm_regs[0].ZMM_Q(1), 0x1111222233334444u) << r.what;
    }
}

// Without the SSE4a bit (the xp-p4 model), with a memory operand, with the
// wrong prefix or a ModRM.reg other than 0 for the EXTRQ immediate form:
// #UD.  INSERTQ's F2 wins over 66.
TEST(Sse4a, DecodingRules)
{
    struct Row {
        const char *what;
        std::vector<uint8_t> code;
        bool sse4a;
        int vector;
    } rows[] = {
        {"EXTRQ without the feature", {0x66, 0x0f, 0x78, 0xc0, 1, 1}, false, 6},
        {"INSERTQ without the feature", {0xf2, 0x0f, 0x79, 0xc1}, false, 6},
        {"EXTRQ with a memory operand", {0x66, 0x0f, 0x79, 0x00}, true, 6},
        {"INSERTQ with a memory operand", {0xf2, 0x0f, 0x78, 0x00, 1, 1}, true, 6},
        {"EXTRQ immediate with ModRM.reg 1", {0x66, 0x0f, 0x78, 0xc8, 1, 1}, true, 6},
        {"F3 0F 78", {0xf3, 0x0f, 0x78, 0xc0, 1, 1}, true, 6},
        {"F3 0F 79", {0xf3, 0x0f, 0x79, 0xc1}, true, 6},
        {"66 F2 0F 79 is INSERTQ", {0x66, 0xf2, 0x0f, 0x79, 0xc1}, true, -1},
    };
    for (const Row &r : rows) {
        GuestRun run = r.sse4a ? sse4a_run() : GuestRun();
        if (!r.sse4a) {
            run.env->cr[4] |= CR4_OSFXSR_MASK;
            run.env->hflags |= HF_OSFXSR_MASK;
        }
        run.code = r.code;
        run.run();
        EXPECT_EQ(run.vector, r.vector) << r.what;
    }
}

// The "max" model reports SSE4a, FSGSBASE and CMPccXADD; the last two exist
// only in 64-bit code and stay #UD here.
TEST(Sse4a, SixtyFourBitOnlyInstructionsStayUndefinedOnMax)
{
    X86CPUPtr max = x86_test_cpu("max");
    EXPECT_TRUE(max->env.features[FEAT_8000_0001_ECX] & CPUID_8000_0001_ECX_SSE4A);
    EXPECT_TRUE(max->env.features[FEAT_7_0_EBX] & (1u << 0)); // FSGSBASE
    EXPECT_TRUE(max->env.features[FEAT_7_1_EAX] & (1u << 7)); // CMPccXADD
    struct Row {
        const char *what;
        std::vector<uint8_t> code;
    } rows[] = {
        {"RDFSBASE eax", {0xf3, 0x0f, 0xae, 0xc0}},
        {"WRGSBASE eax", {0xf3, 0x0f, 0xae, 0xd8}},
        {"CMPBEXADD [eax], ecx, edx", {0xc4, 0xe2, 0x69, 0xe6, 0x08}},
    };
    for (const Row &r : rows) {
        GuestRun run;
        for (FeatureWord w : {FEAT_7_0_EBX, FEAT_7_1_EAX, FEAT_8000_0001_ECX, FEAT_1_ECX}) {
            run.env->features[w] = max->env.features[w];
        }
        run.env->cr[4] |= CR4_OSFXSR_MASK | CR4_FSGSBASE_MASK | CR4_OSXSAVE_MASK;
        run.env->hflags |= HF_OSFXSR_MASK;
        run.code = r.code;
        run.run();
        EXPECT_EQ(run.vector, 6) << r.what;
    }
}

} // namespace
