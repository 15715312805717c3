// Division, BCD adjustments and bit deposit/extract against the host CPU in
// 32-bit mode (a static runner: the BCD instructions do not exist in 64-bit
// mode), over seeded random operands biased towards the edges.
#include "util/osdep.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/int-helper.h"
#include "target-i386/x86-ram-fixture.h"

#include "target-i386-tcg/helper-loop.h"

#include <cstdlib>
#include <nmmintrin.h>
#include <fstream>
#include <random>
#include <sstream>

namespace
{

enum class Kind { Div, Bcd, Aam, Aad, Bits };

struct OracleOp {
    const char *name;
    Kind kind;
    uint32_t undefined; // flags the architecture leaves undefined (BCD)
    void (*div)(CPUX86State *, target_ulong);
    void (*bcd)(CPUX86State *);
    uint32_t base; // AAM/AAD immediate
    target_ulong (*bits)(target_ulong, target_ulong);
};

const OracleOp oracle_ops[] = {
    {"divb", Kind::Div, 0, target_i386_helper_divb_AL, nullptr, 0, nullptr},
    {"idivb", Kind::Div, 0, target_i386_helper_idivb_AL, nullptr, 0, nullptr},
    {"divw", Kind::Div, 0, target_i386_helper_divw_AX, nullptr, 0, nullptr},
    {"idivw", Kind::Div, 0, target_i386_helper_idivw_AX, nullptr, 0, nullptr},
    {"divl", Kind::Div, 0, target_i386_helper_divl_EAX, nullptr, 0, nullptr},
    {"idivl", Kind::Div, 0, target_i386_helper_idivl_EAX, nullptr, 0, nullptr},
    {"aaa", Kind::Bcd, CC_O | CC_S | CC_Z | CC_P, nullptr, target_i386_helper_aaa, 0, nullptr},
    {"aas", Kind::Bcd, CC_O | CC_S | CC_Z | CC_P, nullptr, target_i386_helper_aas, 0, nullptr},
    {"daa", Kind::Bcd, CC_O, nullptr, target_i386_helper_daa, 0, nullptr},
    {"das", Kind::Bcd, CC_O, nullptr, target_i386_helper_das, 0, nullptr},
    {"aam10", Kind::Aam, 0, nullptr, nullptr, 10, nullptr},
    {"aam16", Kind::Aam, 0, nullptr, nullptr, 16, nullptr},
    {"aam7", Kind::Aam, 0, nullptr, nullptr, 7, nullptr},
    {"aad10", Kind::Aad, 0, nullptr, nullptr, 10, nullptr},
    {"aad16", Kind::Aad, 0, nullptr, nullptr, 16, nullptr},
    {"aad7", Kind::Aad, 0, nullptr, nullptr, 7, nullptr},
    {"pdep", Kind::Bits, 0, nullptr, nullptr, 0, target_i386_helper_pdep},
    {"pext", Kind::Bits, 0, nullptr, nullptr, 0, target_i386_helper_pext},
};

uint32_t pick(std::mt19937 &rng)
{
    static const uint32_t edges[] = {0,      1,      2,      0x7f,       0x80,       0xff,
                                     0x7fff, 0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff,
                                     0x99,   0x9a,   0xf9,   0xfa,       0x05,       0x06};
    switch (rng() % 4) {
    case 0:
        return edges[rng() % std::size(edges)];
    case 1:
        return rng() & 0xff;
    case 2:
        return rng() & 0xffff;
    default:
        return rng();
    }
}

struct Case {
    const OracleOp *op;
    uint32_t a, b, c;
};

std::string run_oracle(const std::vector<Case> &cases)
{
    {
        std::ofstream in("oracle32.in");
        char line[80];
        for (const Case &k : cases) {
            snprintf(line, sizeof(line), "%s %x %x %x\n", k.op->name, k.a, k.b, k.c);
            in << line;
        }
    }
    std::string cmd = std::string(ORACLE32_RUNNER) + " < oracle32.in > oracle32.out";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream out("oracle32.out");
    std::stringstream ss;
    ss << out.rdbuf();
    return ss.str();
}

TEST(IntOracle, DivisionBcdAndBitsMatchTheHost)
{
    const char *s = getenv("ZUVO_TEST_SEED");
    unsigned seed = s ? unsigned(strtoul(s, nullptr, 0)) : std::random_device{}();
    const char *r = getenv("ZUVO_TEST_ROUNDS");
    int rounds = r ? atoi(r) : 400;
    printf("integer oracle seed %u (ZUVO_TEST_SEED repeats it)\n", seed);
    std::mt19937 rng(seed);
    std::vector<Case> cases;
    for (const OracleOp &op : oracle_ops) {
        for (int i = 0; i < rounds; i++) {
            uint32_t c = op.kind == Kind::Bcd ? (rng() & CC_MASK) : pick(rng);
            cases.push_back({&op, pick(rng), pick(rng), c});
        }
    }
    std::istringstream out(run_oracle(cases));
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    int failures = 0;
    for (const Case &k : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(out, line)) << "runner output ends early";
        bool host_de = line == "DE";
        uint32_t heax = 0, hedx = 0, hfl = 0;
        if (!host_de) {
            ASSERT_EQ(sscanf(line.c_str(), "%x %x %x", &heax, &hedx, &hfl), 3) << line;
        }
        env->regs[R_EAX] = k.a;
        env->regs[R_EDX] = k.b;
        env->cc_op = CC_OP_EFLAGS;
        env->cc_src = k.c & CC_MASK;
        env->old_exception = -1;
        cpu->parent_obj.exception_index = -1;
        bool ok = true;
        switch (k.op->kind) {
        case Kind::Div: {
            bool de = run_helper(cpu.get(), [&] { k.op->div(env, k.c); });
            ok = de == host_de && (de ? cpu->parent_obj.exception_index == EXCP00_DIVZ &&
                                            env->regs[R_EAX] == k.a && env->regs[R_EDX] == k.b
                                      : env->regs[R_EAX] == heax && env->regs[R_EDX] == hedx);
            break;
        }
        case Kind::Bcd:
            k.op->bcd(env);
            ok = !host_de && env->regs[R_EAX] == heax && env->cc_op == CC_OP_EFLAGS &&
                 (env->cc_src & ~k.op->undefined) == (hfl & ~k.op->undefined);
            break;
        case Kind::Aam:
            ok = !host_de && target_i386_helper_aam(k.a & 0xff, k.op->base) == (heax & 0xffff);
            break;
        case Kind::Aad:
            ok = !host_de && target_i386_helper_aad(k.a & 0xffff, k.op->base) == (heax & 0xffff);
            break;
        case Kind::Bits:
            ok = !host_de && k.op->bits(k.a, k.b) == heax;
            break;
        }
        if (!ok && ++failures <= 10) {
            ADD_FAILURE() << k.op->name << std::hex << " a=0x" << k.a << " b=0x" << k.b << " c=0x"
                          << k.c << " host: " << line << " ours: eax=0x" << env->regs[R_EAX]
                          << " edx=0x" << env->regs[R_EDX] << " flags=0x" << env->cc_src
                          << " (seed " << std::dec << seed << ")";
        }
    }
    EXPECT_EQ(failures, 0);
}

// The one quotient that overflows even the wider type is refused before
// dividing (the host would trap in the helper itself).
TEST(IntDivision, MostNegativeByMinusOneIsADivideError)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    struct {
        void (*div)(CPUX86State *, target_ulong);
        uint32_t eax, edx;
    } cases[] = {
        {target_i386_helper_idivl_EAX, 0x00000000, 0x80000000},
        {target_i386_helper_idivw_AX, 0x12340000, 0x56788000},
        {target_i386_helper_idivb_AL, 0x12348000, 0},
    };
    for (const auto &t : cases) {
        env->regs[R_EAX] = t.eax;
        env->regs[R_EDX] = t.edx;
        env->old_exception = -1;
        EXPECT_TRUE(run_helper(cpu.get(), [&] { t.div(env, 0xffffffff); }));
        EXPECT_EQ(cpu->parent_obj.exception_index, EXCP00_DIVZ);
        EXPECT_EQ(env->regs[R_EAX], t.eax);
        EXPECT_EQ(env->regs[R_EDX], t.edx);
    }
}

} // namespace

namespace
{

TEST(IntRdrand, SetsOnlyCarryWithAFreshValue)
{
    CPUX86State env{};
    uint32_t values[4];
    for (uint32_t &v : values) {
        env.cc_op = CC_OP_SUBL;
        env.cc_src = 0xffffffff;
        v = target_i386_helper_rdrand(&env);
        EXPECT_EQ(env.cc_op, uint32_t(CC_OP_EFLAGS));
        EXPECT_EQ(env.cc_src, uint32_t(CC_C));
    }
    EXPECT_FALSE(values[0] == values[1] && values[1] == values[2] && values[2] == values[3]);
}

} // namespace

namespace
{

// BOUND against the host: seeded triples (value, low, high) around the edges,
// the bound pair in guest memory; a fault leaves no register changed.
class BoundOracle : public X86RamTest
{
};

TEST_F(BoundOracle, BoundMatchesTheHost)
{
    const char *s = getenv("ZUVO_TEST_SEED");
    unsigned seed = s ? unsigned(strtoul(s, nullptr, 0)) : std::random_device{}();
    printf("bound oracle seed %u (ZUVO_TEST_SEED repeats it)\n", seed);
    std::mt19937 rng(seed);
    struct Triple {
        bool wide;
        uint32_t v, low, high;
    };
    std::vector<Triple> triples;
    for (int i = 0; i < 400; i++) {
        bool wide = i & 1;
        uint32_t low = pick(rng), high = pick(rng);
        // Half the values sit on or next to a bound.
        uint32_t v = (i & 2) ? pick(rng) : (rng() & 1 ? low : high) + uint32_t(int(rng() % 3) - 1);
        if (!wide) {
            v &= 0xffff;
            low &= 0xffff;
            high &= 0xffff;
        }
        triples.push_back({wide, v, low, high});
    }
    {
        std::ofstream in("bound32.in");
        char line[80];
        for (const Triple &t : triples) {
            snprintf(line, sizeof(line), "%s %x %x %x\n", t.wide ? "boundl" : "boundw", t.v, t.low,
                     t.high);
            in << line;
        }
    }
    std::string cmd = std::string(ORACLE32_RUNNER) + " < bound32.in > bound32.out";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream out("bound32.out");
    env->a20_mask = -1;
    env->cr[0] = CR0_PE_MASK | CR0_ET_MASK;
    constexpr uint32_t kPair = 0x8000;
    int failures = 0;
    for (const Triple &t : triples) {
        std::string line;
        ASSERT_TRUE(std::getline(out, line));
        if (t.wide) {
            x86_stl_phys(cpu.get(), kPair, t.low);
            x86_stl_phys(cpu.get(), kPair + 4, t.high);
        } else {
            x86_stw_phys(cpu.get(), kPair, t.low);
            x86_stw_phys(cpu.get(), kPair + 2, t.high);
        }
        auto [exc, err] = raised_by(cpu.get(), [&] {
            t.wide ? target_i386_helper_boundl(env, kPair, int(t.v))
                   : target_i386_helper_boundw(env, kPair, int(t.v));
        });
        bool ours_br = exc == EXCP05_BOUND;
        if ((ours_br != (line == "BR") || (exc != -1 && !ours_br)) && ++failures <= 10) {
            ADD_FAILURE() << (t.wide ? "boundl" : "boundw") << std::hex << " v=0x" << t.v
                          << " low=0x" << t.low << " high=0x" << t.high << " host " << line
                          << " ours " << exc << " (seed " << std::dec << seed << ")";
        }
    }
    EXPECT_EQ(failures, 0);
}

} // namespace

namespace
{

// MPX bound tables in the 32-bit format over flat RAM.
class MpxTables : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        env->a20_mask = -1;
        env->cr[0] = CR0_PE_MASK | CR0_ET_MASK;
        env->msr_bndcfgs = 0x00100000 | 1; // directory at 1 MiB
        for (uint32_t a = 0x100000; a < 0x100000 + 0x4000; a += 4) {
            x86_stl_phys(cpu.get(), a, 0);
        }
    }
};

TEST_F(MpxTables, StoreLoadAndFaults)
{
    constexpr uint32_t kBase = 0x00403010, kTable = 0x00110000;
    uint32_t bde = 0x100000 + (kBase >> 12) * 4;
    // A directory entry without its valid bit: #BR with the entry's address.
    auto [exc, err] = raised_by(
        cpu.get(), [&] { target_i386_helper_bndstx32(env, kBase, 0x1234, 0x1000, 0x1fff); });
    EXPECT_EQ(exc, EXCP05_BOUND);
    EXPECT_EQ(env->bndcs_regs.sts, uint64_t(bde | 2));

    x86_stl_phys(cpu.get(), bde, kTable | 1);
    ASSERT_EQ(raised_by(cpu.get(),
                        [&] { target_i386_helper_bndstx32(env, kBase, 0x1234, 0x1000, 0x1fff); })
                  .first,
              -1);
    uint32_t bte = kTable + ((kBase >> 2) & 0x3ff) * 16;
    EXPECT_EQ(x86_ldl_phys(cpu.get(), bte), 0x1000u);
    EXPECT_EQ(x86_ldl_phys(cpu.get(), bte + 4), 0x1fffu);
    EXPECT_EQ(x86_ldl_phys(cpu.get(), bte + 8), 0x1234u);
    EXPECT_EQ(target_i386_helper_bndldx32(env, kBase, 0x1234), (uint64_t(0x1fff) << 32) | 0x1000);
    EXPECT_EQ(target_i386_helper_bndldx32(env, kBase, 0x1235), 0u) << "another pointer: no bounds";

    EXPECT_EQ(raised_by(cpu.get(), [&] { target_i386_helper_bndck(env, 1); }).first, EXCP05_BOUND);
    EXPECT_EQ(env->bndcs_regs.sts, 1u);
    EXPECT_EQ(raised_by(cpu.get(), [&] { target_i386_helper_bndck(env, 0); }).first, -1);

    env->bnd_regs[2] = {5, 6};
    env->hflags |= HF_MPX_IU_MASK;
    target_i386_helper_bnd_jmp(env);
    EXPECT_EQ(env->bnd_regs[2].ub, 0u);
    EXPECT_FALSE(env->hflags & HF_MPX_IU_MASK);
}

} // namespace

namespace
{

// CRC32 against the host's own instruction, every width, seeded operands.
TEST(IntOracle, Crc32MatchesTheHost)
{
    std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
    for (int i = 0; i < 20000; i++) {
        uint32_t crc = rng(), msg = rng();
        ASSERT_EQ(target_i386_helper_crc32(crc, msg, 8), _mm_crc32_u8(crc, uint8_t(msg)));
        ASSERT_EQ(target_i386_helper_crc32(crc, msg, 16), _mm_crc32_u16(crc, uint16_t(msg)));
        ASSERT_EQ(target_i386_helper_crc32(crc, msg, 32), _mm_crc32_u32(crc, msg))
            << std::hex << crc << msg;
    }
}

} // namespace
