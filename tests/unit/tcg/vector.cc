// Vector ops on the host against the per-element scalar reference of the
// interpreter, over every element size the host emits directly and the
// three vector widths; the compare forms without AVX-512 decoded.
#include <gtest/gtest.h>

#include <random>

#include "tcg-interp/interp.h"
#include "tcg-test.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-op.h"
#include "tcg/x86_64/tcg-target.h"
#include "util/cpuinfo.h"

namespace
{

// Tells the test which operands an op takes. CMPSEL_ZERO is the same op as CMPSEL with a constant
// zero as its if-true value, so that the back end also meets a constant operand there.
enum Shape { BINARY, UNARY, SHIFT_IMM, CMP, CMPSEL, CMPSEL_ZERO };

struct VecCase {
    TCGOpcode op;
    Shape shape;
};

const VecCase vec_cases[] = {
    {INDEX_op_add_vec, BINARY},     {INDEX_op_sub_vec, BINARY},
    {INDEX_op_mul_vec, BINARY},     {INDEX_op_and_vec, BINARY},
    {INDEX_op_or_vec, BINARY},      {INDEX_op_xor_vec, BINARY},
    {INDEX_op_andc_vec, BINARY},    {INDEX_op_smin_vec, BINARY},
    {INDEX_op_umin_vec, BINARY},    {INDEX_op_smax_vec, BINARY},
    {INDEX_op_umax_vec, BINARY},    {INDEX_op_ssadd_vec, BINARY},
    {INDEX_op_usadd_vec, BINARY},   {INDEX_op_sssub_vec, BINARY},
    {INDEX_op_ussub_vec, BINARY},   {INDEX_op_abs_vec, UNARY},
    {INDEX_op_shli_vec, SHIFT_IMM}, {INDEX_op_shri_vec, SHIFT_IMM},
    {INDEX_op_sari_vec, SHIFT_IMM}, {INDEX_op_cmp_vec, CMP},
    {INDEX_op_cmpsel_vec, CMPSEL},  {INDEX_op_cmpsel_vec, CMPSEL_ZERO},
};

// Ops without a condition run only in the EQ round. The TST conditions are not in this list.
const TCGCond vec_conds[] = {TCG_COND_EQ, TCG_COND_NE,  TCG_COND_LT,  TCG_COND_GE,  TCG_COND_GT,
                             TCG_COND_LE, TCG_COND_LTU, TCG_COND_GEU, TCG_COND_GTU, TCG_COND_LEU};

// Bytes and 16-bit elements need the BW feature, wider ones DQ, each on top of F and VL. The
// comparison with the full mask demands all of them, not just one.
bool have_avx512_for(unsigned vece)
{
    unsigned need =
        CPUINFO_AVX512F | CPUINFO_AVX512VL | (vece <= MO_16 ? CPUINFO_AVX512BW : CPUINFO_AVX512DQ);
    return (cpuinfo & need) == need;
}

// Whether the back end emits the op itself (the expansions of the
// op-emission layer are not exercised here).
bool emitted_directly(const VecCase &c, TCGType type, unsigned vece, TCGCond cond)
{
    // Compares are decided here and not by the capability query, which answers -1 for them even
    // though the back end accepts the op as it stands.
    if (c.shape == CMP || c.shape == CMPSEL || c.shape == CMPSEL_ZERO) {
        // 64-bit unsigned compares need the bias expansion without AVX-512.
        return !(vece == MO_64 && is_unsigned_cond(cond) && !have_avx512_for(vece));
    }
    if (c.op == INDEX_op_sari_vec && vece == MO_64) {
        return (cpuinfo & (CPUINFO_AVX512F | CPUINFO_AVX512VL)) ==
               (CPUINFO_AVX512F | CPUINFO_AVX512VL);
    }
    // Only 1 counts. An answer of -1 means the op needs its expansion first, which
    // ExpansionsMatchTheUnexpandedOp covers.
    return tcg_can_emit_vec_op(c.op, type, vece) == 1;
}

} // namespace

// Builds one block per op, type, element size and condition, then runs the same op list as host
// code and in the interpreter on identical CPU states. Only the stored result vectors are
// compared.
TEST(TcgVector, OpsMatchThePerElementReference)
{
    std::mt19937_64 rng(42);
    int ran = 0;
    for (const VecCase &c : vec_cases) {
        for (TCGType type : {TCG_TYPE_V64, TCG_TYPE_V128, TCG_TYPE_V256}) {
            for (unsigned vece = MO_8; vece <= MO_64; vece++) {
                bool has_cond = c.shape == CMP || c.shape == CMPSEL || c.shape == CMPSEL_ZERO;
                for (TCGCond cond : vec_conds) {
                    if (!has_cond && cond != TCG_COND_EQ) {
                        continue;
                    }
                    if (!emitted_directly(c, type, vece, cond)) {
                        continue;
                    }
                    tcg_test_start_block();
                    tcg_gen_insn_start(0, 0, 0);
                    TCGTemp *v[4];
                    // Offset 256 is the start of scratch, right behind the 32 registers of 8
                    // bytes. Each input has a 32-byte slot, enough for V256, so input 1 lies at
                    // scratch + 32 and the result at scratch + 128.
                    for (int i = 0; i < 4; i++) {
                        v[i] = tcg_temp_new_internal(type, TEMP_TB);
                        tcg_gen_op3(INDEX_op_ld_vec, type, temp_arg(v[i]), tcgv_ptr_arg(tcg_env),
                                    256 + 32 * i);
                    }
                    TCGTemp *o = tcg_temp_new_internal(type, TEMP_TB);
                    // Stays between 1 and the element width minus 1: for bytes 1 + (0..6), so 1 to
                    // 7. Counts of 0 or of the full width are not produced.
                    int shift = 1 + rng() % ((8 << vece) - 1);
                    switch (c.shape) {
                    case BINARY:
                        vec_gen_3(c.op, type, vece, temp_arg(o), temp_arg(v[0]), temp_arg(v[1]));
                        break;
                    case UNARY: {
                        TCGOp *op = tcg_gen_op2(c.op, type, temp_arg(o), temp_arg(v[0]));
                        // tcg_gen_op2 takes no element size, so it has to be set on the op
                        // afterwards; the vec_gen helpers get it as an argument.
                        TCGOP_VECE(op) = vece;
                        break;
                    }
                    case SHIFT_IMM:
                        vec_gen_3(c.op, type, vece, temp_arg(o), temp_arg(v[0]), shift);
                        break;
                    case CMP:
                        vec_gen_4(c.op, type, vece, temp_arg(o), temp_arg(v[0]), temp_arg(v[1]),
                                  cond);
                        break;
                    case CMPSEL:
                    case CMPSEL_ZERO: {
                        TCGTemp *t3 = c.shape == CMPSEL ? v[2] : tcg_constant_internal(type, 0);
                        vec_gen_6(c.op, type, vece, temp_arg(o), temp_arg(v[0]), temp_arg(v[1]),
                                  temp_arg(t3), temp_arg(v[3]), cond);
                        break;
                    }
                    }
                    tcg_gen_op3(INDEX_op_st_vec, type, temp_arg(o), tcgv_ptr_arg(tcg_env),
                                256 + 128);
                    tcg_gen_exit_tb(1);
                    TranslationBlock *tb;
                    // tcg_test_gen returns the code size or a negative error, so a positive value
                    // is required before the code may be run. The op list stays in the context for
                    // the interpreter.
                    ASSERT_GT(tcg_test_gen(&tb), 0) << tcg_op_defs[c.op].name;
                    for (int iter = 0; iter < 20; iter++) {
                        FakeCPU host = {};
                        for (size_t i = 0; i < sizeof(host.scratch); i++) {
                            host.scratch[i] = rng();
                        }
                        // Equal elements now and then, for the compares.
                        if (iter % 3 == 0) {
                            // Random wide elements would hardly ever be equal, leaving EQ and its
                            // relatives half tested. Copying 16 bytes makes the inputs equal for
                            // V64 and V128, and in the lower half for V256.
                            memcpy(host.scratch + 32, host.scratch, 16);
                        }
                        // Must be taken before the host run, which writes its result into
                        // host.scratch.
                        FakeCPU ref = host;
                        tcg_zuvo_tb_exec(fake_env(&host), tb->tc.ptr);
                        tcg_interp_run(tcg_ctx, fake_env(&ref));
                        // Compares 8, 16 or 32 bytes, the width of the vector type; the rest of
                        // scratch is not looked at.
                        ASSERT_EQ(memcmp(host.scratch + 128, ref.scratch + 128,
                                         8 << (type - TCG_TYPE_V64)),
                                  0)
                            << tcg_op_defs[c.op].name << " type " << type << " vece " << vece
                            << " cond " << cond << " shift " << shift;
                    }
                    ran++;
                }
            }
        }
    }
    // The number of combinations depends on the host's features, so only a lower bound is checked.
    // It catches a filter that skips nearly everything and lets the test pass without testing.
    EXPECT_GT(ran, 200);
}

TEST(TcgVector, CompareFormsWithoutAvx512)
{
    if (have_avx512_for(MO_8)) {
        GTEST_SKIP() << "the host has AVX-512: the opmask forms are used";
    }
    EmitBuffer e;
    // Output, two inputs and the condition, with registers fixed by hand, so the encoder is called
    // without register allocation.
    TCGArg args[6] = {TCG_REG_XMM0, TCG_REG_XMM1, TCG_REG_XMM2, TCG_COND_GEU};
    int consts[6] = {};
    e.reset();
    // AVX2 has no unsigned compare. a >= b holds exactly when max(a, b) equals a, which takes a
    // maximum into xmm5 and an equality test.
    tcg_out_vec_op(e.s, INDEX_op_cmp_vec, TCG_TYPE_V128, MO_8, args, consts);
    EXPECT_EQ(e.decode(),
              (std::vector<std::string>{"vpmaxub xmm5,xmm1,xmm2", "vpcmpeqb xmm0,xmm1,xmm5"}));
    // LTU is the opposite of GEU, so the same two instructions are followed by an inversion: xmm5
    // is set to all ones and xored into the result.
    args[3] = TCG_COND_LTU;
    e.reset();
    tcg_out_vec_op(e.s, INDEX_op_cmp_vec, TCG_TYPE_V128, MO_8, args, consts);
    EXPECT_EQ(e.decode(),
              (std::vector<std::string>{"vpmaxub xmm5,xmm1,xmm2", "vpcmpeqb xmm0,xmm1,xmm5",
                                        "vpcmpeqb xmm5,xmm5,xmm5", "vpxor xmm0,xmm0,xmm5"}));
    // Only a signed greater-than exists, so a < b is emitted as b > a with the inputs swapped.
    args[3] = TCG_COND_LT;
    e.reset();
    tcg_out_vec_op(e.s, INDEX_op_cmp_vec, TCG_TYPE_V256, MO_32, args, consts);
    EXPECT_EQ(e.decode(), (std::vector<std::string>{"vpcmpgtd ymm0,ymm2,ymm1"}));
}

// Pins the three answers other code branches on: 1 for emitted directly, -1 for available through
// tcg_expand_vec_op, 0 for neither.
TEST(TcgVector, CapabilityAnswers)
{
    bool vl =
        (cpuinfo & (CPUINFO_AVX512F | CPUINFO_AVX512VL)) == (CPUINFO_AVX512F | CPUINFO_AVX512VL);
    EXPECT_EQ(tcg_can_emit_vec_op(INDEX_op_mul_vec, TCG_TYPE_V128, MO_8), -1);
    EXPECT_EQ(tcg_can_emit_vec_op(INDEX_op_mul_vec, TCG_TYPE_V128, MO_16), 1);
    EXPECT_EQ(tcg_can_emit_vec_op(INDEX_op_shli_vec, TCG_TYPE_V128, MO_8), -1);
    // This 0 is what the death test in vec-emit.cc depends on: a byte shift by a scalar count
    // cannot be emitted.
    EXPECT_EQ(tcg_can_emit_vec_op(INDEX_op_shls_vec, TCG_TYPE_V128, MO_8), 0);
    // Without AVX-512 the 64-bit arithmetic shift depends on the vector width: V256 can be
    // expanded, V128 is refused.
    EXPECT_EQ(tcg_can_emit_vec_op(INDEX_op_sari_vec, TCG_TYPE_V256, MO_64), vl ? 1 : -1);
    EXPECT_EQ(tcg_can_emit_vec_op(INDEX_op_sari_vec, TCG_TYPE_V128, MO_64), vl ? 1 : 0);
    EXPECT_EQ(tcg_can_emit_vec_op(INDEX_op_smin_vec, TCG_TYPE_V128, MO_64), vl ? 1 : 0);
    EXPECT_EQ(tcg_can_emit_vec_op(INDEX_op_rotlv_vec, TCG_TYPE_V128, MO_32), vl ? 1 : -1);
    EXPECT_EQ(tcg_can_emit_vec_op(INDEX_op_cmp_vec, TCG_TYPE_V128, MO_8), -1);
    EXPECT_EQ(tcg_can_emit_vec_op(INDEX_op_neg_vec, TCG_TYPE_V128, MO_8), 0);
}

// Ops the host lacks, through their expansions, against the interpreter
// on the unexpanded op.
TEST(TcgVector, ExpansionsMatchTheUnexpandedOp)
{
    struct Case {
        TCGOpcode op;
        TCGType type;
        unsigned vece;
        int imm;     // immediate count, or the condition
        bool binary; // a second vector input
    };
    // The 64-bit sari counts lie below, at and above 32, plus the largest count, 63, so both
    // halves of an element are shifted across.
    const Case cases[] = {
        {INDEX_op_mul_vec, TCG_TYPE_V64, MO_8, 0, true},
        {INDEX_op_mul_vec, TCG_TYPE_V128, MO_8, 0, true},
        {INDEX_op_mul_vec, TCG_TYPE_V256, MO_8, 0, true},
        {INDEX_op_shli_vec, TCG_TYPE_V128, MO_8, 3, false},
        {INDEX_op_shli_vec, TCG_TYPE_V256, MO_8, 7, false},
        {INDEX_op_shri_vec, TCG_TYPE_V128, MO_8, 3, false},
        {INDEX_op_shri_vec, TCG_TYPE_V64, MO_8, 1, false},
        {INDEX_op_sari_vec, TCG_TYPE_V128, MO_8, 3, false},
        {INDEX_op_sari_vec, TCG_TYPE_V128, MO_8, 7, false},
        {INDEX_op_sari_vec, TCG_TYPE_V256, MO_64, 5, false},
        {INDEX_op_sari_vec, TCG_TYPE_V256, MO_64, 32, false},
        {INDEX_op_sari_vec, TCG_TYPE_V256, MO_64, 40, false},
        {INDEX_op_sari_vec, TCG_TYPE_V256, MO_64, 63, false},
        {INDEX_op_rotli_vec, TCG_TYPE_V128, MO_8, 3, false},
        {INDEX_op_rotli_vec, TCG_TYPE_V128, MO_16, 5, false},
        {INDEX_op_rotli_vec, TCG_TYPE_V256, MO_32, 13, false},
        {INDEX_op_rotli_vec, TCG_TYPE_V128, MO_64, 33, false},
        {INDEX_op_rotlv_vec, TCG_TYPE_V128, MO_32, 0, true},
        {INDEX_op_rotrv_vec, TCG_TYPE_V256, MO_64, 0, true},
        {INDEX_op_cmp_vec, TCG_TYPE_V128, MO_64, TCG_COND_LTU, true},
        {INDEX_op_cmp_vec, TCG_TYPE_V256, MO_64, TCG_COND_GEU, true},
        {INDEX_op_cmp_vec, TCG_TYPE_V128, MO_64, TCG_COND_GTU, true},
        {INDEX_op_cmp_vec, TCG_TYPE_V128, MO_64, TCG_COND_LEU, true},
        {INDEX_op_cmpsel_vec, TCG_TYPE_V128, MO_64, TCG_COND_LTU, true},
    };
    std::mt19937_64 rng(7);
    for (const Case &c : cases) {
        TCGTemp *in[4], *out;
        // Both variants share loads, store and exit and differ only in the middle. Each call
        // starts a new block, which replaces the op list and the temps of the previous one.
        auto build = [&](bool expand) {
            tcg_test_start_block();
            tcg_gen_insn_start(0, 0, 0);
            for (int i = 0; i < 4; i++) {
                in[i] = tcg_temp_new_internal(c.type, TEMP_TB);
                tcg_gen_op3(INDEX_op_ld_vec, c.type, temp_arg(in[i]), tcgv_ptr_arg(tcg_env),
                            256 + 32 * i);
            }
            out = tcg_temp_new_internal(c.type, TEMP_TB);
            TCGArg a0 = temp_arg(out), a1 = temp_arg(in[0]), a2 = temp_arg(in[1]);
            bool is_cmp = c.op == INDEX_op_cmp_vec || c.op == INDEX_op_cmpsel_vec;
            if (!c.binary) {
                // For immediate forms the third argument is the count itself, not a temp.
                a2 = c.imm;
            }
            if (expand) {
                if (c.op == INDEX_op_cmpsel_vec) {
                    tcg_expand_vec_op(c.op, c.type, c.vece, a0, a1, a2, temp_arg(in[2]),
                                      temp_arg(in[3]), c.imm);
                } else {
                    // The trailing argument is the condition for cmp; the other ops here have no
                    // use for it and get 0.
                    tcg_expand_vec_op(c.op, c.type, c.vece, a0, a1, a2, is_cmp ? c.imm : 0);
                }
            } else if (c.op == INDEX_op_cmpsel_vec) {
                vec_gen_6(c.op, c.type, c.vece, a0, a1, a2, temp_arg(in[2]), temp_arg(in[3]),
                          c.imm);
            } else if (is_cmp) {
                vec_gen_4(c.op, c.type, c.vece, a0, a1, a2, c.imm);
            } else {
                vec_gen_3(c.op, c.type, c.vece, a0, a1, a2);
            }
            tcg_gen_op3(INDEX_op_st_vec, c.type, a0, tcgv_ptr_arg(tcg_env), 256 + 128);
            tcg_gen_exit_tb(1);
        };
        for (int iter = 0; iter < 10; iter++) {
            FakeCPU host = {};
            for (size_t i = 0; i < sizeof(host.scratch); i++) {
                host.scratch[i] = rng();
            }
            if (iter % 3 == 0) {
                memcpy(host.scratch + 32, host.scratch, 8);
            }
            if (c.op == INDEX_op_rotlv_vec || c.op == INDEX_op_rotrv_vec) {
                // Counts below the element width.
                for (int i = 0; i < 32; i++) {
                    // Keeps one count per element: its lowest byte is masked to the width minus 1,
                    // 31 for 32-bit elements, and its other bytes are cleared. On a little-endian
                    // host that leaves a value from 0 to 31.
                    host.scratch[32 + i] &= (8 << c.vece) - 1;
                    if (i % (1 << c.vece)) {
                        host.scratch[32 + i] = 0;
                    }
                }
            }
            FakeCPU ref = host;
            build(false);
            // The interpreter has to run before the second build, which discards this op list. The
            // unexpanded op is only interpreted and never handed to the code generator.
            tcg_interp_run(tcg_ctx, fake_env(&ref));
            build(true);
            TranslationBlock *tb;
            ASSERT_GT(tcg_test_gen(&tb), 0) << tcg_op_defs[c.op].name;
            tcg_zuvo_tb_exec(fake_env(&host), tb->tc.ptr);
            ASSERT_EQ(memcmp(host.scratch + 128, ref.scratch + 128, 8 << (c.type - TCG_TYPE_V64)),
                      0)
                << tcg_op_defs[c.op].name << " type " << c.type << " vece " << c.vece << " imm "
                << c.imm;
        }
    }
}
