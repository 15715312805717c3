// The translator's side of the crypto, string-compare and 3DNow! forms:
// under the CPU line that announces AES, PCLMULQDQ, SHA and SSE4.2 every
// opcode those bits enable executes; and 3DNow! (no host reference here):
// the suffix table reaches its helpers after the switch to MMX use, the
// suffix, CR0.TS and CR0.EM checks come in that order, and the arithmetic
// agrees with a model of the documented operations.
#include "target-i386-fpu/x87-run.h"
#include "target-i386-translate/translate-fixture.h"
#include "target-i386/x86-cpu-fixture.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t k3dnow = 1u << 31; // CPUID 0x80000001 EDX

struct Op {
    std::vector<uint8_t> opcode; // through the ModRM byte's place
    bool imm;
    bool sse; // an SSE instruction (CRC32 and POPCNT are integer ones)
};
const Op kOps[] = {
    {{0x66, 0x0f, 0x38, 0xdb}, false, true}, {{0x66, 0x0f, 0x38, 0xdc}, false, true},
    {{0x66, 0x0f, 0x38, 0xdd}, false, true}, {{0x66, 0x0f, 0x38, 0xde}, false, true},
    {{0x66, 0x0f, 0x38, 0xdf}, false, true}, {{0x66, 0x0f, 0x3a, 0xdf}, true, true},
    {{0x66, 0x0f, 0x3a, 0x44}, true, true},  {{0x0f, 0x38, 0xc8}, false, true},
    {{0x0f, 0x38, 0xc9}, false, true},       {{0x0f, 0x38, 0xca}, false, true},
    {{0x0f, 0x38, 0xcb}, false, true},       {{0x0f, 0x38, 0xcc}, false, true},
    {{0x0f, 0x38, 0xcd}, false, true},       {{0x0f, 0x3a, 0xcc}, true, true},
    {{0x66, 0x0f, 0x3a, 0x60}, true, true},  {{0x66, 0x0f, 0x3a, 0x61}, true, true},
    {{0x66, 0x0f, 0x3a, 0x62}, true, true},  {{0x66, 0x0f, 0x3a, 0x63}, true, true},
    {{0x66, 0x0f, 0x38, 0x37}, false, true}, {{0xf2, 0x0f, 0x38, 0xf0}, false, false},
    {{0xf2, 0x0f, 0x38, 0xf1}, false, false}, {{0xf3, 0x0f, 0xb8}, false, false},
};

// The CPU line that announces every instruction above.
X86CPUPtr crypto_cpu()
{
    return x86_test_cpu("xp-p4", {{"sse3", "on"},
                                  {"ssse3", "on"},
                                  {"sse4.1", "on"},
                                  {"sse4.2", "on"},
                                  {"aes", "on"},
                                  {"pclmulqdq", "on"},
                                  {"sha-ni", "on"},
                                  {"popcnt", "on"}});
}

// OP with ModRM C1 (registers) and its immediate.
std::vector<uint8_t> register_form(const Op &op)
{
    std::vector<uint8_t> code = op.opcode;
    code.push_back(0xc1);
    if (op.imm) {
        code.push_back(0x03);
    }
    return code;
}

class CryptoTranslate : public X87RunTest
{
  protected:
    void start()
    {
        run->set_regs(flat_regs());
        env->cr[4] |= CR4_OSFXSR_MASK;
        env->hflags |= HF_OSFXSR_MASK;
    }
};

// "-cpu xp-p4,+sse3,+ssse3,+sse4.1,+sse4.2,+aes,+pclmulqdq,+sha-ni,+popcnt":
// each opcode those bits enable, register and memory forms, runs without
// #UD (and the CPUID leaves announce the bits).
TEST_F(CryptoTranslate, EveryOpcodeTheCpuLineAnnouncesExecutes)
{
    X86CPUPtr model = crypto_cpu();
    CpuidRegs l1 = x86_test_cpuid(model.get(), 1), l7 = x86_test_cpuid(model.get(), 7);
    EXPECT_TRUE(l1.ecx & (1u << 25)) << "AES";
    EXPECT_TRUE(l1.ecx & (1u << 1)) << "PCLMULQDQ";
    EXPECT_TRUE(l1.ecx & (1u << 20)) << "SSE4.2";
    EXPECT_TRUE(l7.ebx & (1u << 29)) << "SHA";
    memcpy(env->features, model->env.features, sizeof(env->features));
    start();
    for (const Op &op : kOps) {
        // ModRM C1 (registers), and 05 with a 16-byte aligned disp32 into the data page.
        for (bool mem : {false, true}) {
            std::vector<uint8_t> code = op.opcode;
            if (mem) {
                code.insert(code.end(), {0x05, 0x00, 0x01, 0x00, 0x20});
            } else {
                code.push_back(0xc1);
            }
            if (op.imm) {
                code.push_back(0x03);
            }
            std::string hex;
            for (uint8_t b : code) {
                char t[4];
                snprintf(t, sizeof(t), "%02x ", b);
                hex += t;
            }
            EXPECT_EQ(run_code(code), -1) << hex;
        }
    }
}

// The SSE forms among them take the SSE checks: CR0.TS gives #NM, CR0.EM and
// a clear CR4.OSFXSR give #UD, a 16-byte operand must be aligned; the integer
// ones take none. The SHA forms have no VEX encoding: with a VEX prefix
// they are #UD.
TEST_F(CryptoTranslate, SseFormsTakeTheSseChecks)
{
    X86CPUPtr model = crypto_cpu();
    memcpy(env->features, model->env.features, sizeof(env->features));
    start();
    const uint32_t checks = HF_TS_MASK | HF_EM_MASK | HF_OSFXSR_MASK;
    struct State {
        uint32_t flags; // of the three above
        int sse_vector;
    } states[] = {
        {HF_OSFXSR_MASK, -1},
        {HF_OSFXSR_MASK | HF_TS_MASK, EXCP07_PREX},
        {HF_OSFXSR_MASK | HF_EM_MASK, EXCP06_ILLOP},
        {0, EXCP06_ILLOP},
    };
    for (const Op &op : kOps) {
        std::vector<uint8_t> code = register_form(op);
        for (const State &st : states) {
            env->hflags = (env->hflags & ~checks) | st.flags;
            EXPECT_EQ(run_code(code), op.sse ? st.sse_vector : -1)
                << "opcode " << std::hex << int(op.opcode.back()) << " flags " << st.flags;
        }
    }
    env->hflags = (env->hflags & ~checks) | HF_OSFXSR_MASK;
    // A 16-byte memory operand must be aligned for the legacy SSE forms but
    // the string compares, which take any address.
    for (const Op &op : kOps) {
        std::vector<uint8_t> code = op.opcode;
        code.insert(code.end(), {0x05, 0x00, 0x01, 0x00, 0x20});
        if (op.imm) {
            code.push_back(0x03);
        }
        bool string_compare = op.opcode.size() == 4 && op.opcode[2] == 0x3a &&
                              op.opcode[3] >= 0x60 && op.opcode[3] <= 0x63;
        std::vector<unsigned> want = {1}; // CRC32 and POPCNT: one access
        if (op.sse) {
            want = {string_compare ? 1u : 16u};
        }
        EXPECT_EQ(access_alignments(code), want) << "opcode " << std::hex << int(op.opcode.back());
    }
    // VEX.128.NP.0F38 C8..CD and VEX.128.NP.0F3A CC, ModRM C1.
    for (uint8_t b : {0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd}) {
        EXPECT_EQ(run_code({0xc4, 0xe2, 0x78, b, 0xc1}), EXCP06_ILLOP) << std::hex << int(b);
    }
    EXPECT_EQ(run_code({0xc4, 0xe3, 0x78, 0xcc, 0xc1, 0x03}), EXCP06_ILLOP);
}

// ---- 3DNow! ---------------------------------------------------------------------------

// The helper each listed suffix calls (nullptr: the 64-bit copy).
struct Suffix {
    uint8_t byte;
    const char *helper;
};
const Suffix kSuffixes[] = {
    {0x0c, "pi2fw"},   {0x0d, "pi2fd"},       {0x1c, "pf2iw"},   {0x1d, "pf2id"},
    {0x8a, "pfnacc"},  {0x8e, "pfpnacc"},     {0x90, "pfcmpge"}, {0x94, "pfmin"},
    {0x96, "pfrcp"},   {0x97, "pfrsqrt"},     {0x9a, "pfsub"},   {0x9e, "pfadd"},
    {0xa0, "pfcmpgt"}, {0xa4, "pfmax"},       {0xa6, nullptr},   {0xa7, nullptr},
    {0xaa, "pfsubr"},  {0xae, "pfacc"},       {0xb0, "pfcmpeq"}, {0xb4, "pfmul"},
    {0xb6, nullptr},   {0xb7, "pmulhrw_mmx"}, {0xbb, "pswapd"},  {0xbf, "pavgb_mmx"},
};

const TCGHelperInfo *helper_named(const std::string &name)
{
    for (size_t i = 0; i < x86_helper_info_count; i++) {
        if (name == x86_helper_infos[i]->name) {
            return x86_helper_infos[i];
        }
    }
    ADD_FAILURE() << "no helper " << name;
    return nullptr;
}

// The names of the helpers the last translated block calls, in order.
std::vector<std::string> calls_of_block()
{
    std::vector<std::string> names;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
    {
        if (op->opc == INDEX_op_call) {
            names.push_back(tcg_call_info(op)->name);
        }
    }
    return names;
}

// Every suffix 0-255: a listed one calls enter_mmx and then its helper (or
// copies, calling nothing else), any other raises #UD.
TEST_F(CryptoTranslate, EverySuffixReachesItsHelperAfterEnterMmx)
{
    env->features[FEAT_8000_0001_EDX] |= k3dnow;
    start();
    for (int b = 0; b < 256; b++) {
        const Suffix *listed = nullptr;
        for (const Suffix &s : kSuffixes) {
            listed = s.byte == b ? &s : listed;
        }
        std::vector<uint8_t> code = {0x0f, 0x0f, 0xc1, uint8_t(b)}; // mm0, mm1
        SCOPED_TRACE("suffix " + std::to_string(b));
        if (!listed) {
            EXPECT_EQ(run_code(code), EXCP06_ILLOP);
            continue;
        }
        env->hflags = (env->hflags & ~(HF_TS_MASK | HF_EM_MASK));
        translate_insns(code, 1, false);
        std::vector<std::string> calls = calls_of_block();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], "enter_mmx");
        if (listed->helper) {
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[1], listed->helper);
            EXPECT_EQ(1, count_calls(helper_named(listed->helper)));
        } else {
            EXPECT_EQ(calls.size(), 1u) << "a copy calls no helper";
        }
        EXPECT_EQ(run_code(code), -1);
    }
}

// The order of the checks: suffix, then CR0.TS (#NM), then CR0.EM (#UD).
TEST_F(CryptoTranslate, SuffixThenTsThenEm)
{
    env->features[FEAT_8000_0001_EDX] |= k3dnow;
    start();
    struct Case {
        const char *source;
        bool ts, em;
        int vector;
    } cases[] = {
        {"pfadd mm0, mm1", false, false, -1},
        {"pfadd mm0, mm1", true, false, EXCP07_PREX},
        {"pfadd mm0, mm1", false, true, EXCP06_ILLOP},
        {"pfadd mm0, mm1", true, true, EXCP07_PREX},
        {"pfrcpit1 mm2, [D+8]", true, true, EXCP07_PREX},
        {"pavgusb mm3, mm4", false, true, EXCP06_ILLOP},
        {"db 0x0f, 0x0f, 0xc1, 0x00", false, false, EXCP06_ILLOP},
        {"db 0x0f, 0x0f, 0xc1, 0x0e", true, true, EXCP06_ILLOP},
        {"db 0x0f, 0x0f, 0xc1, 0xb5", true, false, EXCP06_ILLOP},
        {"db 0x0f, 0x0f, 0xc1, 0xc0", true, true, EXCP06_ILLOP},
        {"db 0x0f, 0x0f, 0xc1, 0xff", false, false, EXCP06_ILLOP},
        {"db 0x0f, 0x0f, 0x05, 0x00, 0x00, 0x00, 0x20, 0xe0", true, false, EXCP06_ILLOP},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> code = assemble(c.source);
        env->hflags &= ~(HF_TS_MASK | HF_EM_MASK);
        env->hflags |= (c.ts ? HF_TS_MASK : 0) | (c.em ? HF_EM_MASK : 0);
        EXPECT_EQ(run_code(code), c.vector) << c.source << " TS " << c.ts << " EM " << c.em;
    }
}

uint32_t fbits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
float fval(uint32_t u)
{
    float f;
    memcpy(&f, &u, 4);
    return f;
}
uint64_t pair(uint32_t lo, uint32_t hi)
{
    return uint64_t(hi) << 32 | lo;
}
uint64_t fpair(float lo, float hi)
{
    return pair(fbits(lo), fbits(hi));
}
uint32_t lo(uint64_t v)
{
    return uint32_t(v);
}
uint32_t hi(uint64_t v)
{
    return uint32_t(v >> 32);
}

// The documented operations on (destination, source), with values every
// one of which is exact or rounds the same in single precision.
using Model = std::function<uint64_t(uint64_t, uint64_t)>;
uint64_t lanes(uint64_t d, uint64_t s, float (*f)(float, float))
{
    return fpair(f(fval(lo(d)), fval(lo(s))), f(fval(hi(d)), fval(hi(s))));
}
uint32_t mask(bool c)
{
    return c ? 0xffffffffu : 0;
}
int32_t trunc_sat(float f, int32_t lo_, int32_t hi_)
{
    if (f >= float(hi_)) {
        return hi_;
    }
    if (f <= float(lo_)) {
        return lo_;
    }
    return int32_t(f);
}

struct Row {
    const char *mnemonic;
    Model model;
    bool any_bits = false; // integer or copy forms: every input, not only the floats
};

const Row kRows[] = {
    {"pfadd",
     [](uint64_t d, uint64_t s) { return lanes(d, s, [](float a, float b) { return a + b; }); }},
    {"pfsub",
     [](uint64_t d, uint64_t s) { return lanes(d, s, [](float a, float b) { return a - b; }); }},
    {"pfsubr",
     [](uint64_t d, uint64_t s) { return lanes(d, s, [](float a, float b) { return b - a; }); }},
    {"pfmul",
     [](uint64_t d, uint64_t s) { return lanes(d, s, [](float a, float b) { return a * b; }); }},
    {"pfmin",
     [](uint64_t d, uint64_t s) {
         return lanes(d, s, [](float a, float b) { return b < a ? b : a; });
     }},
    {"pfmax",
     [](uint64_t d, uint64_t s) {
         return lanes(d, s, [](float a, float b) { return a < b ? b : a; });
     }},
    {"pfcmpeq",
     [](uint64_t d, uint64_t s) {
         return pair(mask(fval(lo(d)) == fval(lo(s))), mask(fval(hi(d)) == fval(hi(s))));
     }},
    {"pfcmpge",
     [](uint64_t d, uint64_t s) {
         return pair(mask(fval(lo(d)) >= fval(lo(s))), mask(fval(hi(d)) >= fval(hi(s))));
     }},
    {"pfcmpgt",
     [](uint64_t d, uint64_t s) {
         return pair(mask(fval(lo(d)) > fval(lo(s))), mask(fval(hi(d)) > fval(hi(s))));
     }},
    {"pfacc",
     [](uint64_t d, uint64_t s) {
         return fpair(fval(lo(d)) + fval(hi(d)), fval(lo(s)) + fval(hi(s)));
     }},
    {"pfnacc",
     [](uint64_t d, uint64_t s) {
         return fpair(fval(lo(d)) - fval(hi(d)), fval(lo(s)) - fval(hi(s)));
     }},
    {"pfpnacc",
     [](uint64_t d, uint64_t s) {
         return fpair(fval(lo(d)) - fval(hi(d)), fval(lo(s)) + fval(hi(s)));
     }},
    {"pi2fd",
     [](uint64_t, uint64_t s) { return fpair(float(int32_t(lo(s))), float(int32_t(hi(s)))); },
     true},
    {"pi2fw",
     [](uint64_t, uint64_t s) { return fpair(float(int16_t(lo(s))), float(int16_t(hi(s)))); },
     true},
    {"pf2id",
     [](uint64_t, uint64_t s) {
         return pair(uint32_t(trunc_sat(fval(lo(s)), INT32_MIN, INT32_MAX)),
                     uint32_t(trunc_sat(fval(hi(s)), INT32_MIN, INT32_MAX)));
     }},
    {"pf2iw",
     [](uint64_t, uint64_t s) {
         return pair(uint32_t(trunc_sat(fval(lo(s)), -32768, 32767)),
                     uint32_t(trunc_sat(fval(hi(s)), -32768, 32767)));
     }},
    {"pfrcp",
     [](uint64_t, uint64_t s) {
         float r = 1.0f / fval(lo(s));
         return fpair(r, r);
     }},
    {"pfrsqrt",
     [](uint64_t, uint64_t s) {
         float x = fval(lo(s));
         float r = std::copysign(1.0f / std::sqrt(std::fabs(x)), x);
         return fpair(r, r);
     }},
    {"pfrcpit1", [](uint64_t, uint64_t s) { return s; }, true},
    {"pfrsqit1", [](uint64_t, uint64_t s) { return s; }, true},
    {"pfrcpit2", [](uint64_t, uint64_t s) { return s; }, true},
    {"pmulhrwa",
     [](uint64_t d, uint64_t s) {
         uint64_t r = 0;
         for (int i = 0; i < 4; i++) {
             int32_t p = int32_t(int16_t(d >> 16 * i)) * int16_t(s >> 16 * i) + 0x8000;
             r |= uint64_t(uint16_t(p >> 16)) << 16 * i;
         }
         return r;
     },
     true},
    {"pswapd", [](uint64_t, uint64_t s) { return pair(hi(s), lo(s)); }, true},
    {"pavgusb",
     [](uint64_t d, uint64_t s) {
         uint64_t r = 0;
         for (int i = 0; i < 8; i++) {
             r |= uint64_t(((d >> 8 * i & 0xff) + (s >> 8 * i & 0xff) + 1) >> 1) << 8 * i;
         }
         return r;
     },
     true},
};

// The first four pairs are finite floats, the rest raw bit patterns (NaNs
// among them) for the integer and copy forms only.
constexpr size_t kFloatInputs = 4;
// Operand pairs: ordinary floats (exact sums and products), signs, equal
// lanes, powers of two for the reciprocals, integers beyond 16 bits, and
// raw patterns for the integer forms.
const std::pair<uint64_t, uint64_t> kInputs[] = {
    {fpair(1.5f, -2.25f), fpair(4.0f, 0.5f)},
    {fpair(-3.0f, 8.0f), fpair(-3.0f, 16.0f)},
    {fpair(100000.0f, -0.75f), fpair(-70000.5f, 2.0f)},
    {fpair(0.25f, 3e9f), fpair(64.0f, -5e9f)},
    {pair(0x00017fffu, 0xffff8001u), pair(0x12345678u, 0x8000ffffu)},
    {pair(0x80007fffu, 0x7fff0001u), pair(0xfffe0002u, 0x00ff8000u)},
};

// Each row on each input pair, register and memory source, against the model.
TEST_F(CryptoTranslate, ThreeDNowArithmeticMatchesTheModel)
{
    env->features[FEAT_8000_0001_EDX] |= k3dnow;
    for (const Row &row : kRows) {
        for (size_t in = 0; in < std::size(kInputs); in++) {
            const auto &[d, s] = kInputs[in];
            if (in >= kFloatInputs && !row.any_bits) {
                continue;
            }
            for (bool mem : {false, true}) {
                start();
                env->fpregs[2].mmx.MMX_Q(0) = d;
                env->fpregs[5].mmx.MMX_Q(0) = s;
                write_data(0x18, &s, 8);
                std::string src = std::string(row.mnemonic) + " mm2, " + (mem ? "[D+0x18]" : "mm5");
                ASSERT_EQ(run_code(assemble(src)), -1) << src;
                uint64_t want = row.model(d, s);
                EXPECT_EQ(env->fpregs[2].mmx.MMX_Q(0), want)
                    << src << std::hex << " d " << d << " s " << s;
                EXPECT_EQ(env->fpstt, 0u) << "MMX use: stack top 0";
                for (int i = 0; i < 8; i++) {
                    EXPECT_EQ(env->fptags[i], 0) << "MMX use: every tag valid";
                }
            }
        }
    }
}

} // namespace
