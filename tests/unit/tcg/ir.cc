// The IR context: op definitions, temporaries and their reuse, interned
// constants, the restart at the 513th temporary, the pool, labels and ops,
// and the processed constraint sets.
#include <gtest/gtest.h>

#include "tcg-test.h"
#include "tcg/tcg-outop.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-op.h"
#include "tcg/x86_64/tcg-target.h"
#include "util/cpuinfo.h"

// The definition table as the ops' names, counts and flags: one row per
// group of the table, checked against what the list expands to.
struct DefRow {
    std::vector<TCGOpcode> ops;
    int o, i, c;
    unsigned flags;
};

TEST(TcgOpDefs, CountsAndFlagsByGroup)
{
    const unsigned MEM = TCG_OPF_CALL_CLOBBER | TCG_OPF_SIDE_EFFECTS;
    const DefRow rows[] = {
        {{INDEX_op_discard}, 1, 0, 0, TCG_OPF_NOT_PRESENT},
        {{INDEX_op_set_label, INDEX_op_br}, 0, 0, 1, TCG_OPF_BB_END | TCG_OPF_NOT_PRESENT},
        {{INDEX_op_call}, 0, 0, 3, TCG_OPF_CALL_CLOBBER | TCG_OPF_NOT_PRESENT},
        {{INDEX_op_brcond}, 0, 2, 2, TCG_OPF_BB_END | TCG_OPF_INT | TCG_OPF_COND_BRANCH},
        {{INDEX_op_mov}, 1, 1, 0, TCG_OPF_INT | TCG_OPF_NOT_PRESENT},
        {{INDEX_op_add, INDEX_op_clz, INDEX_op_xor, INDEX_op_umin}, 1, 2, 0, TCG_OPF_INT},
        {{INDEX_op_bswap16, INDEX_op_ld, INDEX_op_revbit32}, 1, 1, 1, TCG_OPF_INT},
        {{INDEX_op_deposit, INDEX_op_lea}, 1, 2, 2, TCG_OPF_INT},
        {{INDEX_op_divs2, INDEX_op_divu2}, 2, 3, 0, TCG_OPF_INT},
        {{INDEX_op_movcond}, 1, 4, 1, TCG_OPF_INT},
        {{INDEX_op_addco, INDEX_op_subb1o}, 1, 2, 0, TCG_OPF_INT | TCG_OPF_CARRY_OUT},
        {{INDEX_op_addci, INDEX_op_subbi}, 1, 2, 0, TCG_OPF_INT | TCG_OPF_CARRY_IN},
        {{INDEX_op_addcio, INDEX_op_subbio},
         1,
         2,
         0,
         TCG_OPF_INT | TCG_OPF_CARRY_OUT | TCG_OPF_CARRY_IN},
        {{INDEX_op_ext_i32_i64, INDEX_op_extrh_i64_i32}, 1, 1, 0, 0},
        {{INDEX_op_exit_tb, INDEX_op_goto_tb},
         0,
         0,
         1,
         TCG_OPF_BB_EXIT | TCG_OPF_BB_END | TCG_OPF_NOT_PRESENT},
        {{INDEX_op_goto_ptr}, 0, 1, 0, TCG_OPF_BB_EXIT | TCG_OPF_BB_END},
        {{INDEX_op_zuvo_ld}, 1, 1, 1, MEM | TCG_OPF_INT},
        {{INDEX_op_zuvo_st2}, 0, 3, 1, MEM | TCG_OPF_INT},
        // Old value; address, operand, compare value; MemOpIdx, kind.
        {{INDEX_op_zuvo_atomic}, 1, 3, 2, MEM | TCG_OPF_INT},
        {{INDEX_op_zuvo_ld_vec}, 1, 1, 1, MEM | TCG_OPF_VECTOR},
        {{INDEX_op_cmpsel_vec}, 1, 4, 1, TCG_OPF_VECTOR},
        {{INDEX_op_bitsel_vec, INDEX_op_x86_vpshrdv_vec}, 1, 3, 0, TCG_OPF_VECTOR},
        {{INDEX_op_last_generic}, 0, 0, 0, TCG_OPF_NOT_PRESENT},
        // The host-unit ops: PCMPxSTRI give ECX and the flags.
        {{INDEX_op_x86_aesenc_vec, INDEX_op_x86_sha256msg2_vec}, 1, 2, 0, TCG_OPF_VECTOR},
        {{INDEX_op_x86_aeskeygen_vec}, 1, 1, 1, TCG_OPF_VECTOR},
        {{INDEX_op_x86_pclmulqdq_vec, INDEX_op_x86_sha1rnds4_vec}, 1, 2, 1, TCG_OPF_VECTOR},
        {{INDEX_op_x86_pcmpistri_vec}, 2, 2, 1, TCG_OPF_VECTOR},
        {{INDEX_op_x86_pcmpestri_vec}, 2, 4, 1, TCG_OPF_VECTOR},
        {{INDEX_op_x86_pcmpistri_index_vec}, 1, 2, 1, TCG_OPF_VECTOR},
        {{INDEX_op_x86_pcmpestri_index_vec}, 1, 4, 1, TCG_OPF_VECTOR},
        {{INDEX_op_x86_sha256rnds2_vec}, 1, 3, 0, TCG_OPF_VECTOR},
        // The named integer instruction: the constant says which.
        {{INDEX_op_x86_intop_vec}, 1, 2, 1, TCG_OPF_VECTOR},
        // The float arithmetic with its scratch register and its slow path's
        // flags.
        {{INDEX_op_x86_fpop_vec}, 2, 2, 1, TCG_OPF_VECTOR | TCG_OPF_SIDE_EFFECTS},
        // The host call frames: block ends the code generator emits itself.
        {{INDEX_op_x86_frame_call}, 0, 1, 3, TCG_OPF_BB_END | TCG_OPF_NOT_PRESENT},
        {{INDEX_op_x86_frame_ret}, 0, 1, 1, TCG_OPF_BB_END | TCG_OPF_NOT_PRESENT},
    };
    for (const DefRow &r : rows) {
        for (TCGOpcode op : r.ops) {
            const TCGOpDef &d = tcg_op_defs[op];
            EXPECT_EQ(d.nb_oargs, r.o) << d.name;
            EXPECT_EQ(d.nb_iargs, r.i) << d.name;
            EXPECT_EQ(d.nb_cargs, r.c) << d.name;
            EXPECT_EQ(d.nb_args, r.o + r.i + r.c) << d.name;
            EXPECT_EQ(d.flags, r.flags) << d.name;
        }
    }
    EXPECT_STREQ(tcg_op_defs[0].name, "discard");
    EXPECT_STREQ(tcg_op_defs[INDEX_op_last_generic].name, "last_generic");
    EXPECT_STREQ(tcg_op_defs[150].name, "x86_vgf2p8affineqb_vec");
    EXPECT_STREQ(tcg_op_defs[168].name, "x86_sha256rnds2_vec");
    EXPECT_STREQ(tcg_op_defs[169].name, "x86_intop_vec");
    EXPECT_STREQ(tcg_op_defs[170].name, "x86_fpop_vec");
    EXPECT_STREQ(tcg_op_defs[171].name, "x86_frame_call");
    EXPECT_STREQ(tcg_op_defs[172].name, "x86_frame_ret");
    EXPECT_EQ(tcg_op_defs_max - tcg_op_defs, 173);
}

TEST(TcgConstraints, ProcessedSetsMatchTheirLetters)
{
    tcg_test_start_block();
    const TCGRegSet ALL = 0xffff, L = 0xffff & ~0x6u, X = 0xffff0000u;
    // add: r; r, re.
    const TCGArgConstraint *c = all_cts[31];
    EXPECT_EQ(c[0].regs, ALL);
    EXPECT_EQ(c[2].ct, (unsigned)TCG_CT_CONST_S32);
    // sub: r; 0, r: the input aliases the output.
    c = all_cts[23];
    EXPECT_TRUE(c[0].oalias);
    EXPECT_EQ(c[0].alias_index, 1u);
    EXPECT_TRUE(c[1].ialias);
    EXPECT_EQ(c[1].alias_index, 0u);
    EXPECT_EQ(c[1].regs, ALL);
    // clz: &r; r, rW.
    c = all_cts[37];
    EXPECT_TRUE(c[0].newreg);
    EXPECT_EQ(c[2].ct, (unsigned)TCG_CT_CONST_WSZ);
    // lea: r; rz, r.
    EXPECT_EQ(all_cts[34][1].ct, (unsigned)TCG_CT_REG_ZERO);
    // Guest memory operands stay out of RCX and RDX.
    EXPECT_EQ(all_cts[14][1].regs, L);
    EXPECT_EQ(all_cts[7][0].regs, X);
    EXPECT_EQ(all_cts[7][1].regs, L);
    // Single registers: divs2 a, d; 0, 1, r.
    c = all_cts[47];
    EXPECT_EQ(c[0].regs, 1u << TCG_REG_RAX);
    EXPECT_EQ(c[1].regs, 1u << TCG_REG_RDX);
    EXPECT_EQ(c[2].regs, 1u << TCG_REG_RAX);
    EXPECT_EQ(c[3].regs, 1u << TCG_REG_RDX);
    // muluh r; r, d: the single-register input is allocated first.
    c = all_cts[29];
    EXPECT_EQ(c[1].sort_index, 2u);
    EXPECT_EQ(c[2].sort_index, 1u);
    // movcond: r; r, reT, r, 0: the aliased output first among outputs,
    // and the set letters combined.
    c = all_cts[41];
    EXPECT_EQ(c[2].ct, (unsigned)(TCG_CT_CONST_S32 | TCG_CT_CONST_TST));
    EXPECT_TRUE(c[4].ialias);
    // cmpsel_vec x; x, x, xO, x.
    EXPECT_EQ(all_cts[40][3].ct, (unsigned)TCG_CT_CONST_ZERO);
    EXPECT_EQ(all_cts[40][3].regs, X);
    // SHA256RNDS2's round keys in XMM0; PCMPESTRI's index in ECX, its
    // lengths in EAX and EDX.
    EXPECT_EQ(all_cts[49][3].regs, 1u << TCG_REG_XMM0);
    EXPECT_TRUE(all_cts[49][1].ialias);
    c = all_cts[51];
    EXPECT_EQ(c[0].regs, 1u << TCG_REG_RCX);
    EXPECT_EQ(c[1].regs, ALL);
    EXPECT_EQ(c[4].regs, 1u << TCG_REG_RAX);
    EXPECT_EQ(c[5].regs, 1u << TCG_REG_RDX);
    // Every set's string only uses known letters (else process aborts),
    // and each row's argument count matches the ops that use it.
    for (int op = 0; op < NB_OPS; op++) {
        const TCGOpDef &d = tcg_op_defs[op];
        TCGConstraintSetIndex ci = tcg_target_op_constraint((TCGOpcode)op, TCG_TYPE_I32, 0);
        if (ci < 0 || (d.flags & TCG_OPF_NOT_PRESENT)) {
            continue;
        }
        EXPECT_EQ(constraint_sets[ci].nb_oargs, d.nb_oargs) << d.name;
        EXPECT_EQ(constraint_sets[ci].nb_iargs, d.nb_iargs) << d.name;
    }
}

TEST(TcgConstraints, ConstantClasses)
{
    struct Case {
        int ct;
        TCGType type;
        TCGCond cond;
        int64_t val;
        bool match;
    };
    const Case cases[] = {
        {TCG_CT_CONST_S32, TCG_TYPE_I64, TCG_COND_ALWAYS, 0x7fffffff, true},
        {TCG_CT_CONST_S32, TCG_TYPE_I64, TCG_COND_ALWAYS, 0x80000000, false},
        {TCG_CT_CONST_S32, TCG_TYPE_I64, TCG_COND_ALWAYS, -0x80000000ll, true},
        {TCG_CT_CONST_S32, TCG_TYPE_I32, TCG_COND_ALWAYS, 0x80000000, true},
        {TCG_CT_CONST_U32, TCG_TYPE_I64, TCG_COND_ALWAYS, 0xffffffff, true},
        {TCG_CT_CONST_U32, TCG_TYPE_I64, TCG_COND_ALWAYS, -1, false},
        {TCG_CT_CONST_I32, TCG_TYPE_I64, TCG_COND_ALWAYS, ~0x7fffffffll, true},
        {TCG_CT_CONST_I32, TCG_TYPE_I64, TCG_COND_ALWAYS, 0x100000000ll, false},
        {TCG_CT_CONST_WSZ, TCG_TYPE_I32, TCG_COND_ALWAYS, 32, true},
        {TCG_CT_CONST_WSZ, TCG_TYPE_I64, TCG_COND_ALWAYS, 32, false},
        {TCG_CT_CONST_WSZ, TCG_TYPE_I64, TCG_COND_ALWAYS, 64, true},
        {TCG_CT_CONST_TST, TCG_TYPE_I64, TCG_COND_TSTNE, 1ll << 40, true},
        {TCG_CT_CONST_TST, TCG_TYPE_I64, TCG_COND_TSTNE, 0x300000000ll, false},
        {TCG_CT_CONST_TST, TCG_TYPE_I64, TCG_COND_EQ, 1ll << 40, false},
        {TCG_CT_CONST_ZERO, TCG_TYPE_I64, TCG_COND_ALWAYS, 0, true},
        {TCG_CT_CONST_ZERO, TCG_TYPE_I64, TCG_COND_ALWAYS, 1, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tcg_target_const_match(c.val, c.ct, c.type, c.cond, 0), c.match)
            << "ct " << c.ct << " val " << c.val;
    }
}

TEST(TcgOpSupport, AnswersByTypeAndHost)
{
    tcg_test_start_block();
    EXPECT_TRUE(tcg_op_supported(INDEX_op_zuvo_ld_vec, TCG_TYPE_V128, 0));
    EXPECT_FALSE(tcg_op_supported(INDEX_op_zuvo_ld_vec, TCG_TYPE_V256, 0));
    EXPECT_TRUE(tcg_op_supported(INDEX_op_add, TCG_TYPE_I64, 0));
    EXPECT_FALSE(tcg_op_supported(INDEX_op_add, TCG_TYPE_I128, 0));
    EXPECT_TRUE(tcg_op_supported(INDEX_op_ext_i32_i64, TCG_TYPE_I128, 0));
    EXPECT_FALSE(tcg_op_supported(INDEX_op_divs, TCG_TYPE_I32, 0));
    EXPECT_TRUE(tcg_op_supported(INDEX_op_muluh, TCG_TYPE_I64, 0));
    EXPECT_FALSE(tcg_op_supported(INDEX_op_mulsh, TCG_TYPE_I64, 0));
    EXPECT_FALSE(tcg_op_supported(INDEX_op_neg_vec, TCG_TYPE_V128, 0));
    EXPECT_TRUE(tcg_op_supported(INDEX_op_x86_pshufd_vec, TCG_TYPE_I128, 0));
    bool vl =
        (cpuinfo & (CPUINFO_AVX512F | CPUINFO_AVX512VL)) == (CPUINFO_AVX512F | CPUINFO_AVX512VL);
    EXPECT_EQ(tcg_op_supported(INDEX_op_not_vec, TCG_TYPE_V128, 0), vl);
    EXPECT_EQ(tcg_op_supported(INDEX_op_bitsel_vec, TCG_TYPE_V256, 0), vl);
    EXPECT_TRUE(tcg_op_deposit_valid(TCG_TYPE_I32, 0, 8));
    EXPECT_TRUE(tcg_op_deposit_valid(TCG_TYPE_I64, 0, 16));
    EXPECT_FALSE(tcg_op_deposit_valid(TCG_TYPE_I32, 8, 8));
    EXPECT_FALSE(tcg_op_deposit_valid(TCG_TYPE_I64, 0, 32));
    EXPECT_TRUE(tcg_op_imm_match(INDEX_op_add, TCG_TYPE_I64, -0x80000000ll));
    EXPECT_FALSE(tcg_op_imm_match(INDEX_op_add, TCG_TYPE_I64, 0x80000000ll));
    EXPECT_TRUE(tcg_op_imm_match(INDEX_op_and, TCG_TYPE_I64, 0xffffffffll));
}

TEST(TcgOpSupportDeath, LastGenericIsAnInternalError)
{
    EXPECT_DEATH(tcg_op_supported(INDEX_op_last_generic, TCG_TYPE_I32, 0), "below last_generic");
}

TEST(TcgInit, InitialContextAndRegisterSets)
{
    tcg_test_start_block();
    EXPECT_EQ(tcg_init_ctx.reserved_regs, (1u << TCG_REG_RSP) | (1u << TCG_REG_RBP) | 0xffe00000u);
    EXPECT_STREQ(tcg_init_ctx.temps[0].name, "env");
    EXPECT_STREQ(tcg_init_ctx.temps[1].name, "_frame");
    EXPECT_EQ(tcg_init_ctx.temps[0].reg, TCG_REG_RBP);
    EXPECT_EQ(tcg_init_ctx.temps[1].reg, TCG_REG_RSP);
    EXPECT_EQ(tcg_init_ctx.frame_start, 128);
    EXPECT_EQ(tcg_init_ctx.frame_end, 640);
    EXPECT_EQ(tcg_target_call_clobber_regs, 0xffff0fc7u);
    const TCGReg want[21] = {TCG_REG_R15,  TCG_REG_R14,  TCG_REG_R13,  TCG_REG_R12,  TCG_REG_RBX,
                             TCG_REG_RBP,  TCG_REG_R10,  TCG_REG_R11,  TCG_REG_R9,   TCG_REG_R8,
                             TCG_REG_RCX,  TCG_REG_RDX,  TCG_REG_RSI,  TCG_REG_RDI,  TCG_REG_RAX,
                             TCG_REG_XMM0, TCG_REG_XMM1, TCG_REG_XMM2, TCG_REG_XMM3, TCG_REG_XMM4,
                             TCG_REG_XMM5};
    for (int i = 0; i < 21; i++) {
        EXPECT_EQ(indirect_reg_alloc_order[i], want[i]) << i;
    }
    // The thread's context is a copy: the same handle names "env" there.
    EXPECT_NE(tcg_ctx, &tcg_init_ctx);
    EXPECT_STREQ(tcgv_ptr_temp(tcg_env)->name, "env");
    EXPECT_EQ(tcgv_ptr_temp(tcg_env), &tcg_ctx->temps[0]);
}

TEST(TcgTemps, EbbTemporariesAreReusedLowestFirst)
{
    tcg_test_start_block();
    TCGv_i32 a = tcg_temp_ebb_new_i32();
    TCGv_i32 b = tcg_temp_ebb_new_i32();
    TCGv_i64 c = tcg_temp_ebb_new_i64();
    tcg_temp_free_i32(b);
    tcg_temp_free_i32(a);
    // Lowest free index of the same type first.
    EXPECT_EQ(tcg_temp_ebb_new_i32(), a);
    EXPECT_EQ(tcg_temp_ebb_new_i32(), b);
    // Another type does not take it.
    tcg_temp_free_i64(c);
    TCGv_i32 d = tcg_temp_ebb_new_i32();
    EXPECT_NE((void *)d, (void *)c);
    // TB temporaries are never freed.
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_temp_free_i32(t);
    EXPECT_NE(tcg_temp_new_i32(), t);
    EXPECT_EQ(tcgv_i32_temp(t)->kind, TEMP_TB);
}

TEST(TcgTemps, I128TakesTwoPiecesAndIsReusedWhole)
{
    tcg_test_start_block();
    TCGv_i128 v = tcg_temp_ebb_new_i128();
    TCGTemp *ts = tcgv_i128_temp(v);
    EXPECT_EQ(ts[0].base_type, TCG_TYPE_I128);
    EXPECT_EQ(ts[0].type, TCG_TYPE_I64);
    EXPECT_EQ(ts[1].base_type, TCG_TYPE_I128);
    EXPECT_EQ(ts[0].temp_subindex, 0u);
    EXPECT_EQ(ts[1].temp_subindex, 1u);
    int before = tcg_ctx->nb_temps;
    tcg_temp_free_i128(v);
    EXPECT_TRUE(tcg_tempset_test(&tcg_ctx->free_temps[TCG_TYPE_I128], temp_idx(ts)));
    EXPECT_FALSE(tcg_tempset_test(&tcg_ctx->free_temps[TCG_TYPE_I128], temp_idx(ts) + 1));
    EXPECT_EQ(tcg_temp_ebb_new_i128(), v);
    EXPECT_EQ(tcg_ctx->nb_temps, before);
}

TEST(TcgTemps, ConstantsAreInternedPerTypeAndValue)
{
    tcg_test_start_block();
    TCGTemp *m1 = tcgv_i32_temp(tcg_constant_i32(-1));
    EXPECT_EQ(tcg_constant_internal(TCG_TYPE_I32, 0xffffffff), m1);
    TCGTemp *m64 = tcgv_i64_temp(tcg_constant_i64(-1));
    EXPECT_NE(m64, m1);
    EXPECT_NE(tcg_constant_internal(TCG_TYPE_I64, 0xffffffff), m64);
    EXPECT_EQ(m1->kind, TEMP_CONST);
    EXPECT_EQ(m1->val, -1);
    // Vector constants replicate the element first.
    TCGTemp *v = tcgv_vec_temp(tcg_constant_vec(TCG_TYPE_V128, MO_16, 0x12345));
    EXPECT_EQ((uint64_t)v->val, 0x2345234523452345ull);
    // A new block forgets them.
    tcg_func_start(tcg_ctx);
    EXPECT_EQ(tcg_ctx->nb_temps, tcg_ctx->nb_globals);
    TCGTemp *again = tcgv_i32_temp(tcg_constant_i32(7));
    EXPECT_EQ(temp_idx(again), (size_t)tcg_ctx->nb_globals);
}

// As many constants as a block can hold, of values that share their low
// or their high bits, each interned once and found again; the next block
// starts empty, also when the table's block stamp wraps.
TEST(TcgTemps, ConstantTableHoldsAFullBlockAndForgetsItAtTheNext)
{
    tcg_test_start_block();
    std::vector<int64_t> vals;
    for (int i = 1; vals.size() < (size_t)(TCG_MAX_TEMPS - tcg_ctx->nb_globals); i++) {
        vals.push_back((int64_t)i << 40);
        vals.push_back(i * 1024);
        vals.push_back(-i - 1);
    }
    vals.resize(TCG_MAX_TEMPS - tcg_ctx->nb_globals);
    std::vector<TCGTemp *> first;
    for (int64_t v : vals) {
        first.push_back(tcg_constant_internal(TCG_TYPE_I64, v));
    }
    EXPECT_EQ(tcg_ctx->nb_temps, TCG_MAX_TEMPS);
    for (size_t i = 0; i < vals.size(); i++) {
        ASSERT_EQ(tcg_constant_internal(TCG_TYPE_I64, vals[i]), first[i]) << vals[i];
        ASSERT_EQ(first[i]->val, vals[i]);
    }
    EXPECT_EQ(tcg_ctx->nb_temps, TCG_MAX_TEMPS);

    TCGConstTable *t = tcg_ctx->const_table[TCG_TYPE_I64];
    ASSERT_TRUE(t);
    // The stamp a block interns 5 under, then the stamp the table has when
    // the next block starts.  The last row wraps to the stamp the first
    // block had: what that block left must not be found again.
    struct Row {
        uint32_t interned, before_next;
    };
    for (Row r : {Row{0x1234u, 0x1234u}, Row{UINT32_MAX, UINT32_MAX}, Row{1, UINT32_MAX}}) {
        SCOPED_TRACE(r.interned);
        tcg_func_start(tcg_ctx);
        t->stamp = r.interned;
        tcg_constant_internal(TCG_TYPE_I64, 5);
        t->stamp = r.before_next;
        tcg_func_start(tcg_ctx);
        EXPECT_NE(t->stamp, 0u);
        TCGTemp *again = tcg_constant_internal(TCG_TYPE_I64, 5);
        // A slot of the earlier block would hand back its temp, which has
        // the same index but was never allocated in this block.
        EXPECT_EQ(tcg_ctx->nb_temps, tcg_ctx->nb_globals + 1);
        EXPECT_EQ(temp_idx(again), (size_t)tcg_ctx->nb_globals);
        EXPECT_EQ(again->kind, TEMP_CONST);
        EXPECT_EQ(tcg_constant_internal(TCG_TYPE_I64, 5), again);
    }
}

// Runs MAKE for 0..LIMIT-1 under a restart point: 0, or the restart code.
static int run_with_restart(void (*make)(int), int limit, volatile int *made)
{
    if (int rc = sigsetjmp(tcg_ctx->jmp_trans, 0)) {
        return rc;
    }
    for (int i = 0; i < limit; i++) {
        make(i);
        *made = *made + 1;
    }
    return 0;
}

// The 512th temporary succeeds, the 513th restarts with -2; both halves
// of 128-bit values and constants count.
TEST(TcgTemps, The513thTemporaryRestartsGeneration)
{
    struct Case {
        const char *what;
        void (*make)(int i);
        int step;
    };
    const Case cases[] = {
        {"i32", [](int) { tcg_temp_new_i32(); }, 1},
        {"const",
         [](int) {
             static int64_t n; // a new value every time
             tcg_constant_i64(++n);
         },
         1},
        {"i128", [](int) { tcg_temp_new_i128(); }, 2},
    };
    for (const Case &c : cases) {
        tcg_test_start_block();
        volatile int made = 0;
        int free_slots = TCG_MAX_TEMPS - tcg_ctx->nb_globals;
        ASSERT_EQ(run_with_restart(c.make, free_slots / c.step, &made), 0) << c.what;
        EXPECT_EQ(tcg_ctx->nb_temps, TCG_MAX_TEMPS - free_slots % c.step) << c.what;
        made = 0;
        EXPECT_EQ(run_with_restart(c.make, 1, &made), -2) << c.what;
        EXPECT_EQ(made, 0) << c.what;
    }
}

TEST(TcgPool, ChunkAndOversizedAllocations)
{
    tcg_test_start_block();
    TCGContext *s = tcg_ctx;
    void *a = tcg_malloc(3);
    void *b = tcg_malloc(1);
    EXPECT_EQ((char *)b - (char *)a, 8);
    // Exactly a chunk: served from a chunk (a fresh one).
    void *c = tcg_malloc(TCG_POOL_CHUNK_SIZE);
    EXPECT_EQ(s->pool_first_large, nullptr);
    EXPECT_EQ(c, s->pool_current->data);
    // One byte more: a block of its own, freed at the next block start.
    void *d = tcg_malloc(TCG_POOL_CHUNK_SIZE + 1);
    ASSERT_NE(s->pool_first_large, nullptr);
    EXPECT_EQ(d, s->pool_first_large->data);
    memset(d, 0xa5, TCG_POOL_CHUNK_SIZE + 1);
    TCGPool *first = s->pool_first;
    tcg_func_start(s);
    EXPECT_EQ(s->pool_first_large, nullptr);
    // Chunks are kept and reused from the first.
    EXPECT_EQ(tcg_malloc(8), (void *)first->data);
}

TEST(TcgOps, EmissionRemovalAndLabelUses)
{
    tcg_test_start_block();
    TCGContext *s = tcg_ctx;
    TCGv_i32 t = tcg_temp_new_i32();
    TCGLabel *l = gen_new_label();
    TCGLabel *l2 = gen_new_label();
    EXPECT_EQ(l->id, 0);
    EXPECT_EQ(l2->id, 1);
    EXPECT_EQ(s->labels, l);
    EXPECT_EQ(l->next, l2);

    tcg_gen_insn_start(1, 2, 3);
    TCGOp *mark = tcg_last_op();
    tcg_gen_brcond(TCG_TYPE_I32, TCG_COND_EQ, tcgv_i32_temp(t), tcgv_i32_temp(t), l);
    tcg_gen_br(l);
    EXPECT_NE(l->branches, nullptr);
    EXPECT_EQ(s->nb_ops, 3);
    // Removing both branches empties the label's uses.
    tcg_remove_ops_after(mark);
    EXPECT_EQ(l->branches, nullptr);
    EXPECT_EQ(s->nb_ops, 1);
    EXPECT_EQ(tcg_last_op(), mark);
    // Recycled ops keep their larger capacity: first fit.
    TCGOp *op = tcg_emit_op(INDEX_op_add, 3);
    EXPECT_GE(op->nargs, 4u);
    // Insertion before a marked op.
    s->emit_before_op = mark;
    TCGOp *before = tcg_gen_op1(INDEX_op_discard, TCG_TYPE_I32, tcgv_i32_arg(t));
    s->emit_before_op = nullptr;
    EXPECT_EQ(ZTAILQ_FIRST(&s->ops), before);

    // Uses move between labels, rewriting each branch.
    tcg_gen_br(l);
    TCGOp *br = tcg_last_op();
    tcg_gen_brcond(TCG_TYPE_I32, TCG_COND_NE, tcgv_i32_temp(t), tcgv_i32_temp(t), l);
    TCGOp *bc = tcg_last_op();
    move_label_uses(l2, l);
    EXPECT_EQ(arg_label(br->args[0]), l2);
    EXPECT_EQ(arg_label(bc->args[3]), l2);
    EXPECT_EQ(l->branches, nullptr);
    int n = 0;
    for (TCGLabelUse *u = l2->branches; u; u = u->next) {
        n++;
    }
    EXPECT_EQ(n, 2);
}

TEST(TcgOpsDeath, MisuseIsAnInternalError)
{
    tcg_test_start_block();
    EXPECT_DEATH(tcg_temp_free_internal(tcgv_ptr_temp(tcg_env)), "EBB and TB");
    EXPECT_DEATH(
        {
            TCGv_i32 t = tcg_temp_new_i32();
            tcg_global_mem_new_i32(temp_tcgv_ptr(tcgv_i32_temp(t)), 0, "bad");
        },
        "TEMP_FIXED or TEMP_GLOBAL");
    EXPECT_DEATH(
        {
            TCGLabel *l = gen_new_label();
            TCGOp *op = tcg_gen_op1(INDEX_op_br, TCG_TYPE_I32, label_arg(l));
            remove_label_use(op, 0);
        },
        "label use exists");
}

TEST(TcgDupConst, ReplicatesEachElementSize)
{
    EXPECT_EQ(dup_const(MO_8, 0x1ab), 0xababababababababull);
    EXPECT_EQ(dup_const(MO_16, 0x12345), 0x2345234523452345ull);
    EXPECT_EQ(dup_const(MO_32, 0x123456789ull), 0x2345678923456789ull);
    EXPECT_EQ(dup_const(MO_64, 0x123456789ull), 0x123456789ull);
}

// The integer ops' descriptor records: the set each one gives, as the back
// end's table lists them, and an emitter for every operand shape its set
// admits.
TEST(TcgOutOp, RecordsGiveTheSetOfEachOp)
{
    tcg_test_start_block();
    struct Case {
        TCGOpcode op;
        TCGConstraintSetIndex set;
    };
    const Case cases[] = {
        {INDEX_op_add, 31},
        {INDEX_op_sub, 23},
        {INDEX_op_and, 25},
        {INDEX_op_or, 24},
        {INDEX_op_xor, 24},
        {INDEX_op_andc, 30},
        {INDEX_op_mul, 24},
        {INDEX_op_muluh, 29},
        {INDEX_op_mulu2, 45},
        {INDEX_op_muls2, 44},
        {INDEX_op_divs2, 47},
        {INDEX_op_divu2, 47},
        {INDEX_op_neg, 13},
        {INDEX_op_not, 13},
        {INDEX_op_shl, 32},
        {INDEX_op_shr, 32},
        {INDEX_op_sar, 32},
        {INDEX_op_rotl, 22},
        {INDEX_op_rotr, 22},
        {INDEX_op_clz, 37},
        {INDEX_op_ctz, 37},
        {INDEX_op_ctpop, 16},
        {INDEX_op_bswap16, 13},
        {INDEX_op_bswap32, 13},
        {INDEX_op_bswap64, 13},
        {INDEX_op_deposit, 20},
        {INDEX_op_extract, 16},
        {INDEX_op_sextract, 16},
        {INDEX_op_extract2, 23},
        {INDEX_op_ld8u, 16},
        {INDEX_op_ld32s, 16},
        {INDEX_op_ld, 16},
        {INDEX_op_st8, 2},
        {INDEX_op_st16, 4},
        {INDEX_op_st32, 3},
        {INDEX_op_st, 3},
        {INDEX_op_lea, 34},
        {INDEX_op_brcond, 5},
        {INDEX_op_setcond, 21},
        {INDEX_op_negsetcond, 21},
        {INDEX_op_movcond, 41},
        {INDEX_op_addco, 24},
        {INDEX_op_addc1o, 24},
        {INDEX_op_addcio, 24},
        {INDEX_op_addci, 33},
        {INDEX_op_subbo, 24},
        {INDEX_op_subb1o, 24},
        {INDEX_op_subbi, 24},
        {INDEX_op_subbio, 24},
        {INDEX_op_ext_i32_i64, 16},
        {INDEX_op_extu_i32_i64, 16},
        {INDEX_op_extrl_i64_i32, 16},
        {INDEX_op_extrh_i64_i32, 13},
        {INDEX_op_goto_ptr, 0},
        {INDEX_op_zuvo_ld, 14},
        {INDEX_op_zuvo_st, 1},
        {INDEX_op_zuvo_ld2, 43},
        {INDEX_op_zuvo_st2, 9},
        {INDEX_op_zuvo_atomic, 55},
        // Expanded by the op-emission layer.
        {INDEX_op_divs, C_NotImplemented},
        {INDEX_op_divu, C_NotImplemented},
        {INDEX_op_rems, C_NotImplemented},
        {INDEX_op_remu, C_NotImplemented},
        {INDEX_op_eqv, C_NotImplemented},
        {INDEX_op_nand, C_NotImplemented},
        {INDEX_op_nor, C_NotImplemented},
        {INDEX_op_orc, C_NotImplemented},
        {INDEX_op_mulsh, C_NotImplemented},
        {INDEX_op_smin, C_NotImplemented},
        {INDEX_op_umax, C_NotImplemented},
        {INDEX_op_revbit8, C_NotImplemented},
        {INDEX_op_revbit32, C_NotImplemented},
        {INDEX_op_revbit64, C_NotImplemented},
        // The core's own ops have no record.
        {INDEX_op_mov, C_NotImplemented},
        {INDEX_op_call, C_NotImplemented},
        {INDEX_op_exit_tb, C_NotImplemented},
    };
    for (const Case &c : cases) {
        const char *name = tcg_op_defs[c.op].name;
        EXPECT_EQ(tcg_target_op_constraint(c.op, TCG_TYPE_I64, 0), c.set) << name;
        const TCGOutOp *o = all_outop[c.op];
        EXPECT_EQ(o != nullptr, c.set != C_NotImplemented) << name;
        if (o && o->static_constraint == C_Dynamic) {
            EXPECT_NE(o->dynamic_constraint, nullptr) << name;
        }
    }
    // Binary ops: an immediate form exactly where the set takes a constant
    // second input.
    const TCGOpcode binary[] = {INDEX_op_add,   INDEX_op_and, INDEX_op_or,    INDEX_op_xor,
                                INDEX_op_andc,  INDEX_op_mul, INDEX_op_muluh, INDEX_op_shl,
                                INDEX_op_shr,   INDEX_op_sar, INDEX_op_rotl,  INDEX_op_rotr,
                                INDEX_op_clz,   INDEX_op_ctz, INDEX_op_addco, INDEX_op_addcio,
                                INDEX_op_addc1o};
    for (TCGOpcode op : binary) {
        const TCGOutOpBinary *b = reinterpret_cast<const TCGOutOpBinary *>(all_outop[op]);
        TCGConstraintSetIndex set = tcg_target_op_constraint(op, TCG_TYPE_I64, 0);
        bool takes_const = (all_cts[set][2].ct & ~(unsigned)TCG_CT_REG_ZERO) != 0;
        EXPECT_NE(b->out_rrr, nullptr) << tcg_op_defs[op].name;
        EXPECT_EQ(b->out_rri != nullptr, takes_const) << tcg_op_defs[op].name;
    }
}
