// The passes between the optimizer and the allocator, shown as the dump
// with life data, and the restarts of code generation: the 513th byte of
// spill slots, more than 65535 bytes of code, and the high-water mark.
#include <gtest/gtest.h>

#include <random>

#include "tcg-test.h"
#include "tcg/helper-info.h"
#include "tcg/optimize.h"
#include "tcg/tcg-internal.h"
#include "tcg/region.h"
#include "tcg/tcg-liveness.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg-op-vec.h"
#include "tcg/tcg-pool.h"
#include "tcg/x86_64/tcg-target.h"

// Tests build small blocks of TCG ops in the shared tcg_ctx and check what the passes, the
// probe-sharing planner and the code generator make of them. After tcg_test_start_block a block is
// filled, then goes through single passes, compared as dump text or per-access roles, or through
// tcg_test_gen, which returns a code size or a negative restart code. This function removes
// unreachable ops, runs pass 0, then pass 1, and rewrites the dump with life data in brackets. The
// context outlives a block, so the high-water mark, pinned registers and reference shape are put
// back after a change.
static std::string dump_after_liveness(void)
{
    TCGContext *s = tcg_ctx;
    reachable_code_pass(s);
    liveness_pass_0(s);
    liveness_pass_1(s);
    std::string out = tcg_test_dump_ops();
    // Only the op text, without the padding and the life columns.
    std::string res;
    size_t p = 0;
    // The dump has to end in a newline, because the search for the next line resumes at e + 1.
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        std::string line = out.substr(p, e - p);
        // Op text is indented by one space at most, so the first double space is where the padding
        // before the life data begins. A line without one, such as an exit_tb, is kept whole and
        // gets no brackets.
        size_t k = line.find("  ");
        std::string life;
        if (k != std::string::npos) {
            life = line.substr(line.find_first_not_of(' ', k));
            line = line.substr(0, k);
            while (!line.empty() && line.back() == ' ') {
                line.pop_back();
            }
            line += " [" + life + "]";
        }
        res += line + "\n";
        p = e + 1;
    }
    return res;
}

static uint64_t pure_helper(uint64_t a)
{
    return a + 1;
}
// Promises neither to touch globals nor to have side effects, so a call whose result is unused may
// be removed, and no global has to be stored for it.
static TCGHelperInfo info_pure = {.func = (void *)pure_helper,
                                  .name = "pure",
                                  .init = 0,
                                  .typemask = tcg_typemask(dh_typecode_i64, dh_typecode_i64),
                                  .flags = TCG_CALL_NO_RWG | TCG_CALL_NO_SE,
                                  .nr_in = 0,
                                  .nr_out = 0,
                                  .out_kind = 0,
                                  .in = {}};
// Runs the same function as info_pure; only the flags differ. It may read globals, which forces
// modified ones into memory before the call, and it does not promise freedom from side effects, so
// the call survives an unused result.
static TCGHelperInfo info_side = {.func = (void *)pure_helper,
                                  .name = "side",
                                  .init = 0,
                                  .typemask = tcg_typemask(dh_typecode_i64, dh_typecode_i64),
                                  .flags = TCG_CALL_NO_WG,
                                  .nr_in = 0,
                                  .nr_out = 0,
                                  .out_kind = 0,
                                  .in = {}};

struct PassCase {
    const char *what;
    void (*build)(void);
    // Numbers in brackets are argument positions, outputs first. "sync" lists outputs that must be
    // stored to their memory slot at this op, "dead" lists arguments whose register is not needed
    // afterwards. In "add_i64 r0,r1,r2 [sync: 0  dead: 0 1 2]" r0 is written back and none of the
    // three stays in a register.
    const char *want;
};

TEST(TcgLiveness, PassesTable)
{
    const PassCase cases[] = {
        {"ops after br up to a used label go, insn_start stays",
         [] {
             TCGLabel *l = gen_new_label();
             tcg_gen_br(l);
             tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, R(0), R(1), R(2));
             // This op stands between the br and its label, so the br is not directly before the
             // label and stays. In the next case nothing stands between them, and both br and
             // label go.
             tcg_gen_insn_start(1, 0, 0);
             gen_set_label(l);
             tcg_gen_exit_tb(0);
         },
         " br $L0\n\n ---- 0000000000000001 0000000000000000 0000000000000000\n"
         " set_label $L0\n exit_tb $0x0\n"},
        {"a br to the next label goes and what follows is reachable",
         [] {
             TCGLabel *l = gen_new_label();
             tcg_gen_br(l);
             gen_set_label(l);
             tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, R(0), R(1), R(2));
             tcg_gen_exit_tb(0);
         },
         " add_i64 r0,r1,r2 [sync: 0  dead: 0 1 2]\n exit_tb $0x0\n"},
        {"adjacent labels merge",
         [] {
             TCGLabel *a = gen_new_label(), *b = gen_new_label();
             // Label a is $L0 and b is $L1. After the merge both branches must name $L1, or the
             // first would refer to a label that is no longer in the block. The second brcond has
             // r0 dead because the add overwrites it without reading it.
             tcg_gen_brcond(TCG_TYPE_I64, TCG_COND_EQ, tcgv_i64_temp(tcg_test_r[0]),
                            tcgv_i64_temp(tcg_test_r[1]), a);
             tcg_gen_brcond(TCG_TYPE_I64, TCG_COND_NE, tcgv_i64_temp(tcg_test_r[0]),
                            tcgv_i64_temp(tcg_test_r[1]), b);
             tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, R(0), R(1), R(2));
             gen_set_label(a);
             gen_set_label(b);
             tcg_gen_exit_tb(0);
         },
         " brcond_i64 r0,r1,eq,$L1\n brcond_i64 r0,r1,ne,$L1 [dead: 0]\n"
         " add_i64 r0,r1,r2 [sync: 0  dead: 0 1 2]\n set_label $L1\n exit_tb $0x0\n"},
        {"a pure call with an unused result goes; one with side effects stays",
         [] {
             TCGTemp *t = tcgv_i64_temp(tcg_temp_new_i64());
             // The result t is overwritten by the next call before anything reads it, which makes
             // this call removable.
             tcg_gen_call1((void *)pure_helper, &info_pure, t, tcgv_i64_temp(tcg_test_r[0]));
             tcg_gen_call1((void *)pure_helper, &info_side, t, tcgv_i64_temp(tcg_test_r[0]));
             tcg_gen_exit_tb(0);
         },
         " call side,$0x2,$1,tmp0,r0 [dead: 0 1]\n exit_tb $0x0\n"},
        {"mulu2 without its high half is mul; without its low half muluh",
         [] {
             TCGTemp *h = tcgv_i64_temp(tcg_temp_new_i64());
             TCGTemp *l = tcgv_i64_temp(tcg_temp_new_i64());
             // The outputs are the low half, then the high half. Here the high half is the unused
             // one; in the next op it is the low half. r1 and r2 are not dead at the first op
             // because the second still reads them.
             tcg_gen_op4(INDEX_op_mulu2, TCG_TYPE_I64, R(0), temp_arg(h), R(1), R(2));
             tcg_gen_op4(INDEX_op_mulu2, TCG_TYPE_I64, temp_arg(l), R(3), R(1), R(2));
             tcg_gen_exit_tb(0);
         },
         " mul_i64 r0,r1,r2 [sync: 0  dead: 0]\n muluh_i64 r3,r1,r2 [sync: 0  dead: 0 1 2]\n"
         " exit_tb $0x0\n"},
        {"muls2 without its low half stays: no mulsh on this host",
         [] {
             TCGTemp *l = tcgv_i64_temp(tcg_temp_new_i64());
             // The low half is unused here as well, but the op keeps both outputs: position 0 is
             // merely dead, while r3 at position 1 is synced.
             tcg_gen_op4(INDEX_op_muls2, TCG_TYPE_I64, temp_arg(l), R(3), R(1), R(2));
             tcg_gen_exit_tb(0);
         },
         " muls2_i64 tmp0,r3,r1,r2 [sync: 1  dead: 0 1 2 3]\n exit_tb $0x0\n"},
        {"an unused carry: addco is add, a dead add goes; subbo of a constant is add",
         [] {
             TCGTemp *t = tcgv_i64_temp(tcg_temp_new_i64());
             // Each of these ops sets the carry anew and none reads it, so the carry outputs are
             // all dead. Once the second op is gone, r2 has its last use in the first, hence
             // "dead: 0 2"; r1 is still read by the third. There r1 - 5 becomes r1 +
             // 0xfffffffffffffffb, which is -5 in 64 bits.
             tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, R(0), R(1), R(2));
             tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, temp_arg(t), R(1), R(2));
             tcg_gen_op3(INDEX_op_subbo, TCG_TYPE_I64, R(3), R(1), C64(5));
             tcg_gen_exit_tb(0);
         },
         " add_i64 r0,r1,r2 [sync: 0  dead: 0 2]\n add_i64 r3,r1,$0xfffffffffffffffb [sync: 0  "
         "dead: 0 1 2]\n exit_tb $0x0\n"},
        {"a carry that is consumed keeps the chain",
         [] {
             tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, R(0), R(1), R(2));
             // Reads the carry of the op before it, so turning that one into a plain add would
             // lose an input of this one.
             tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I64, R(3), R(4), R(5));
             tcg_gen_exit_tb(0);
         },
         " addco_i64 r0,r1,r2 [sync: 0  dead: 0 1 2]\n addci_i64 r3,r4,r5 [sync: 0  dead: 0 1 "
         "2]\n exit_tb $0x0\n"},
        {"PCMPxSTRI whose flags nobody reads give the index alone; read flags stay",
         [] {
             TCGv_vec a = tcg_temp_new_vec(TCG_TYPE_V128), b = tcg_temp_new_vec(TCG_TYPE_V128);
             tcg_gen_op3(INDEX_op_ld_vec, TCG_TYPE_V128, tcgv_vec_arg(a), tcgv_ptr_arg(tcg_env), 0);
             tcg_gen_op3(INDEX_op_ld_vec, TCG_TYPE_V128, tcgv_vec_arg(b), tcgv_ptr_arg(tcg_env),
                         16);
             // One temporary takes the flags of the first two compares and is never read. The
             // third compare writes its flags to the global E(5), which has to reach memory by the
             // end of the block, so that op keeps both outputs.
             TCGArg flags = tcgv_i32_arg(tcg_temp_new_i32());
             tcg_gen_op5(INDEX_op_x86_pcmpistri_vec, TCG_TYPE_V128, E(0), flags, tcgv_vec_arg(a),
                         tcgv_vec_arg(b), 0x0c);
             tcg_gen_op7(INDEX_op_x86_pcmpestri_vec, TCG_TYPE_V128, E(1), flags, tcgv_vec_arg(a),
                         tcgv_vec_arg(b), E(2), E(3), 0x40);
             tcg_gen_op5(INDEX_op_x86_pcmpistri_vec, TCG_TYPE_V128, E(4), E(5), tcgv_vec_arg(a),
                         tcgv_vec_arg(b), 0x1a);
             tcg_gen_exit_tb(0);
         },
         "ld_vec v128,e8,tmp0,env,$0x0\nld_vec v128,e8,tmp1,env,$0x10 [dead: 1]\n"
         "x86_pcmpistri_index_vec v128,e8,e0,tmp0,tmp1,$0xc [sync: 0  dead: 0]\n"
         "x86_pcmpestri_index_vec v128,e8,e1,tmp0,tmp1,e2,e3,$0x40 [sync: 0  dead: 0 3 4]\n"
         "x86_pcmpistri_vec v128,e8,e4,e5,tmp0,tmp1,$0x1a [sync: 0 1  dead: 0 1 2 3]\n"
         " exit_tb $0x0\n"},
        {"a global read after a call that reads globals is synced before it",
         [] {
             TCGTemp *t = tcgv_i64_temp(tcg_temp_new_i64());
             // r0 is synced here because the call may read globals from memory. It is missing from
             // the dead list because the add after the call still takes it from its register.
             tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, R(0), R(1), R(2));
             tcg_gen_call1((void *)pure_helper, &info_side, t, tcgv_i64_temp(tcg_test_r[3]));
             tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, R(4), R(0), temp_arg(t));
             tcg_gen_exit_tb(0);
         },
         " add_i64 r0,r1,r2 [sync: 0  dead: 1 2]\n call side,$0x2,$1,tmp0,r3 [dead: 1]\n"
         " add_i64 r4,r0,tmp0 [sync: 0  dead: 0 1 2]\n exit_tb $0x0\n"},
    };
    for (const PassCase &c : cases) {
        // A fresh block for each case restarts the numbering, which is why the expected texts can
        // name tmp0 and $L0 again and again.
        tcg_test_start_block();
        c.build();
        EXPECT_EQ(dump_after_liveness(), c.want) << c.what;
    }
}

TEST(TcgLiveness, BlockWideTemporariesUsedInOneBlockBecomeEbb)
{
    tcg_test_start_block();
    TCGTemp *local = tcgv_i64_temp(tcg_temp_new_i64());
    TCGTemp *across = tcgv_i64_temp(tcg_temp_new_i64());
    TCGLabel *l = gen_new_label();
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, temp_arg(local), R(0));
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, R(1), temp_arg(local));
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, temp_arg(across), R(0));
    // The label after this branch starts a new block. By then local has had its last use, while
    // across is set before the label and read after it, so only local may be narrowed.
    tcg_gen_brcond(TCG_TYPE_I64, TCG_COND_EQ, tcgv_i64_temp(tcg_test_r[0]),
                   tcgv_i64_temp(tcg_test_r[2]), l);
    gen_set_label(l);
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, R(3), temp_arg(across));
    tcg_gen_exit_tb(0);
    // Pass 0 alone is enough, as it is the pass that changes the kind; running it directly also
    // leaves the branch and its label in place.
    liveness_pass_0(tcg_ctx);
    EXPECT_EQ(local->kind, TEMP_EBB);
    EXPECT_EQ(across->kind, TEMP_TB);
}

// Block-wide temporaries live across a label each take an 8-byte slot: 64
// of them fill the 512 bytes exactly, 65 restart with -2.
TEST(TcgRestart, SpillAreaOf512Bytes)
{
    for (int n : {64, 65}) {
        tcg_test_start_block();
        std::vector<TCGTemp *> t;
        tcg_gen_insn_start(0, 0, 0);
        for (int i = 0; i < n; i++) {
            t.push_back(tcgv_i64_temp(tcg_temp_new_i64()));
            // Temporary i holds r[i % 8] + i, so the temporaries hold differing sums and a mix-up
            // of spill slots would show in the total. All of them are set before the label and
            // read after it, which keeps them alive together.
            tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, temp_arg(t.back()), R(i % 8), C64(i));
        }
        TCGLabel *l = gen_new_label();
        // Whichever way the comparison goes, execution arrives at the label, so the outcome does
        // not affect the sum.
        tcg_gen_brcond(TCG_TYPE_I64, TCG_COND_EQ, tcgv_i64_temp(tcg_test_r[0]),
                       tcgv_i64_temp(tcg_test_r[1]), l);
        gen_set_label(l);
        for (int i = 0; i < n; i++) {
            tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, R(9), R(9), temp_arg(t[i]));
        }
        tcg_gen_exit_tb(0);
        TranslationBlock *tb;
        int rc = tcg_test_gen(&tb);
        if (n == 64) {
            ASSERT_GT(rc, 0);
            // Register 9 starts at zero and is no source of the first loop, so in the end it holds
            // just the sum of the temporaries. For 64 of them that is 8 * 28 * 1000 + 2016 =
            // 226016.
            FakeCPU cpu = {};
            for (int i = 0; i < 8; i++) {
                cpu.regs[i] = 1000 * i;
            }
            tcg_zuvo_tb_exec(fake_env(&cpu), tb->tc.ptr);
            uint64_t want = 0;
            for (int i = 0; i < n; i++) {
                want += 1000 * (i % 8) + i;
            }
            EXPECT_EQ(cpu.regs[9], want);
        } else {
            EXPECT_EQ(rc, -2);
        }
    }
}

TEST(TcgRestart, CodeOver65535BytesAndTheHighWaterMark)
{
    // Stores of constants that need a register: about 7 bytes each;
    // no store repeats the value its slot already holds.
    auto build = [](int n) {
        tcg_test_start_block();
        tcg_gen_insn_start(0, 0, 0);
        for (int i = 0; i < n; i++) {
            // The constants are wider than 32 bits, so a store cannot take them as an immediate. A
            // slot is written again 16 stores later, when i % 7 has moved on by 2, so the new
            // value always differs from the old one and the store cannot be dropped as redundant.
            tcg_gen_op3(INDEX_op_st, TCG_TYPE_I64, C64(0x1234567890ll << (i % 7)),
                        tcgv_ptr_arg(tcg_env), 256 + 8 * (i % 16));
        }
        tcg_gen_exit_tb(0);
    };
    TranslationBlock *tb;
    // At about 7 bytes a store, 1000 stores give some 7000 bytes, which fits, and 12000 give some
    // 84000, which does not. The lower bound of 5000 makes sure the stores are really emitted;
    // otherwise the large block would not reach the limit either.
    build(1000);
    int rc = tcg_test_gen(&tb);
    ASSERT_GT(rc, 5000);
    ASSERT_LT(rc, 65536);
    build(12000);
    EXPECT_EQ(tcg_test_gen(&tb), -2);

    // A lowered high-water mark: the region is exhausted.
    build(200);
    TCGContext *s = tcg_ctx;
    void *saved = s->code_gen_highwater;
    // The block is allocated by hand instead of through tcg_test_gen, because the mark has to be
    // lowered between the allocation and the generation of code.
    tb = tcg_tb_alloc(s);
    ASSERT_NE(tb, nullptr);
    tb->icount = 1;
    tb->tc.ptr = s->code_gen_ptr;
    // Counted from code_gen_ptr as it stands after the allocation. 200 stores need some 1400
    // bytes, so generation passes the mark long before it ends.
    s->code_gen_highwater = (char *)s->code_gen_ptr + 100;
    // Exhaustion must come back as the return value -1. A jump to jmp_trans would make sigsetjmp
    // return nonzero and land in the failing branch.
    if (sigsetjmp(s->jmp_trans, 0) == 0) {
        EXPECT_EQ(tcg_gen_code(s, tb, 0), -1);
    } else {
        ADD_FAILURE() << "no restart jump expected";
    }
    // Later tests use the same context, so the real mark must return. From the lowering to this
    // line only non-fatal checks are used, as an ASSERT that failed would leave the function
    // before the mark is restored.
    s->code_gen_highwater = saved;
}

TEST(TcgCodegen, InstructionEndOffsetsAndEmptyBlocks)
{
    tcg_test_start_block();
    // This guest instruction has no ops of its own, which is the case behind the zero end offset
    // checked below.
    tcg_gen_insn_start(0x100, 1, 2);
    tcg_gen_insn_start(0x104, 3, 4);
    tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, R(0), R(1), R(2));
    tcg_gen_insn_start(0x108, 5, 6);
    tcg_gen_exit_tb(0);
    TranslationBlock *tb;
    int rc = tcg_test_gen(&tb, 3);
    ASSERT_GT(rc, 0);
    TCGContext *s = tcg_ctx;
    EXPECT_EQ(s->gen_insn_end_off[0], 0);
    EXPECT_GT(s->gen_insn_end_off[1], 0);
    // The returned size may also cover what follows the last instruction's code, so the last end
    // offset is only bounded by it.
    EXPECT_LE(s->gen_insn_end_off[2], rc);
    EXPECT_GT(s->gen_insn_end_off[2], s->gen_insn_end_off[1]);
    // Each instruction owns three consecutive words, those given to its insn_start. Index 3 is
    // word 0 of instruction 1, and index 7 = 2 * 3 + 1 is word 1 of instruction 2.
    EXPECT_EQ(s->gen_insn_data[3], 0x104u);
    EXPECT_EQ(s->gen_insn_data[7], 5u);
    // The block contains no goto_tb, so its jump offsets read 0xffff.
    EXPECT_EQ(tb->jmp_insn_offset[0], 0xffff);
    EXPECT_EQ(tb->jmp_reset_offset[1], 0xffff);
}

TEST(TcgCodegen, DuplicatePoolValuesShareOneCopy)
{
    tcg_test_start_block();
    TCGContext *s = tcg_ctx;
    uint8_t *code = (uint8_t *)s->code_gen_ptr;
    // The emitter is called directly, without tcg_gen_code, so the buffer start, the write
    // position and the list of pool entries must be set here first.
    s->code_buf = s->code_ptr = code;
    s->pool_labels = nullptr;
    // Three bytes of filler put the code that follows off its alignment.
    tcg_out_nop_fill(code, 3);
    s->code_ptr += 3;
    tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_XMM1, 0x55);
    // The load's 32-bit displacement is the last field of the instruction, so its address must be
    // taken right after the instruction is emitted, before the write position moves on.
    uint8_t *f1 = s->code_ptr - 4;
    tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_XMM2, 0x66);
    tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_XMM3, 0x55);
    uint8_t *f3 = s->code_ptr - 4;
    uint8_t *end = s->code_ptr;
    // Places the pool after the code and fills in the displacements; before this call the fields
    // at f1 and f3 do not yet point to their values.
    ASSERT_EQ(tcg_out_pool_finalize(s), 0);
    // Two distinct values, 8-byte aligned, NOP padding before them.
    EXPECT_EQ((uintptr_t)s->data_gen_ptr % 8, 0u);
    // 0x55 and 0x66 take 8 bytes each. A separate copy for the third load would make it 24.
    EXPECT_EQ((uint8_t *)s->code_ptr - (uint8_t *)s->data_gen_ptr, 16);
    for (uint8_t *p = end; p < (uint8_t *)s->data_gen_ptr; p++) {
        EXPECT_EQ(*p, 0x90);
    }
    int32_t d1, d3;
    memcpy(&d1, f1, 4);
    memcpy(&d3, f3, 4);
    // A RIP-relative displacement counts from the end of the instruction, 4 bytes past the start
    // of the field. The two fields therefore hold different numbers and only the computed targets
    // can be equal.
    EXPECT_EQ(f1 + 4 + d1, f3 + 4 + d3) << "both refer to one copy";
}

namespace
{
// A 4-byte load of E(BASE) + D at MMU index MMU into DST.
void share_load(TCGArg dst, int base, int32_t d, int mmu = 3)
{
    // The sum goes into a new temporary for each load, so no two loads share an address operand.
    // The planner has to trace the address back through the add to find the common base and the
    // displacement.
    TCGv_i32 a = tcg_temp_new_i32();
    tcg_gen_addi_i32(a, tcg_test_e[base], d);
    tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I32, dst, tcgv_i32_arg(a), make_memop_idx(MO_LEUL, mmu));
}

// A block of three loads off E0 (at 0, at D2 off E(BASE2) with MMU index
// MMU2, at 8) with BETWEEN after the first, planned in one shape, as a
// self loop that pins a register where SELF_LOOP.
TCGContext *plan_three_loads(void (*between)(), int base2, int32_t d2, int mmu2, bool reference,
                             bool self_loop)
{
    tcg_test_start_block();
    TCGContext *s = tcg_ctx;
    s->addr_type = TCG_TYPE_I32;
    tcg_gen_insn_start(0, 0, 0);
    share_load(E(1), 0, 0);
    between();
    share_load(E(2), base2, d2, mmu2);
    share_load(E(3), 0, 8);
    tcg_gen_exit_tb(0);
    // Set before tcg_optimize, so it is in force for all the passes as well as for the planner.
    s->reference_shape = reference;
    tcg_optimize(s);
    reachable_code_pass(s);
    liveness_pass_0(s);
    liveness_pass_1(s);
    // The pinned registers are set only around the planner, which looks for load groups when there
    // are some and for shared probes when there are none. The roles stay in the returned context,
    // where the caller must read them before it builds the next block.
    s->loop_pinned_regs = self_loop ? (TCGRegSet)1 << TCG_REG_R12 : 0;
    tcg_plan_probe_sharing(s);
    s->loop_pinned_regs = 0;
    s->reference_shape = false;
    return s;
}
} // namespace

// Which accesses share the probe of the access before them: three loads
// off E0 (at 0, then at the second one's displacement, then at 8), with
// something between the first two.  A run of shared accesses ends at
// anything that may write RCX (a call, an op that needs RCX for an
// operand, a vector op), at a branch and its label (another path may
// enter there), at
// another base value, MMU index, or a displacement guessed to be on
// another page; the reference shape shares nothing.
TEST(TcgProbeShare, RunsEndWhereTheEntryMayNotBeInRcx)
{
    using Roles = std::vector<uint8_t>;
    // L opens a run, M joins it and is followed by another access, J joins it last. S marks the
    // second of the two registers that can hold an entry, and 0 is an access that shares with
    // none. In {L, S, J} the middle access uses the other register, so the third can still join
    // the first.
    const uint8_t L = TCG_PROBE_SHARE_CONT, M = TCG_PROBE_SHARE_CONT | TCG_PROBE_SHARE_JOIN,
                  J = TCG_PROBE_SHARE_JOIN, S = TCG_PROBE_SHARE_SECOND;
    const struct {
        const char *what;
        void (*between)();
        int base2;
        int32_t d2;
        int mmu2;
        Roles want;
    } cases[] = {
        {"nothing", [] {}, 0, 4, 3, {L, M, J}},
        {"arithmetic and a move",
         [] {
             // The second load lies 0x300 below the first and still joins it, so a displacement
             // may also go down; 0x400 above, in a later case, is already taken for another page.
             tcg_gen_op3(INDEX_op_add, TCG_TYPE_I32, E(5), E(6), E(7));
             tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, E(8), E(5));
         },
         0,
         -0x300,
         3,
         {L, M, J}},
        {"a helper call",
         [] {
             TCGTemp *t = tcgv_i64_temp(tcg_temp_new_i64());
             tcg_gen_call1((void *)pure_helper, &info_side, t, tcgv_i64_temp(tcg_test_r[0]));
         },
         0,
         4,
         3,
         {0, L, J}},
        {"a branch",
         [] {
             TCGLabel *l = gen_new_label();
             tcg_gen_brcond(TCG_TYPE_I32, TCG_COND_NE, tcgv_i32_temp(tcg_test_e[5]),
                            tcgv_i32_temp(tcg_test_e[6]), l);
             gen_set_label(l);
         },
         0,
         4,
         3,
         {0, L, J}},
        {"a rotate by a register count (in CL)",
         [] { tcg_gen_op3(INDEX_op_rotl, TCG_TYPE_I32, E(5), E(5), E(6)); },
         0,
         4,
         3,
         {0, L, J}},
        {"a vector op",
         [] {
             TCGv_vec v = tcg_temp_new_vec(TCG_TYPE_V128);
             tcg_gen_dupi_vec(MO_32, v, 7);
             tcg_gen_st_vec(v, tcg_env, 64);
         },
         0,
         4,
         3,
         {0, L, J}},
        {"the base changed",
         [] { tcg_gen_op3(INDEX_op_add, TCG_TYPE_I32, E(0), E(0), C32(4)); },
         0,
         4,
         3,
         {0, S | L, S | J}},
        // The other access opens a second run, in the other register.
        {"another base", [] {}, 4, 4, 3, {L, S, J}},
        {"another page, guessed", [] {}, 0, 0x400, 3, {L, S, J}},
        {"further on another page", [] {}, 0, 0x1000, 3, {L, S, J}},
        {"another MMU index", [] {}, 0, 4, 2, {L, S, J}},
        {"an access off another base", [] { share_load(E(9), 4, 0); }, 0, 4, 3, {L, S, M, J}},
        // The third run takes the register used longest ago.
        {"accesses off two other bases",
         [] {
             // Traced: the load off E0 takes the first register, E4 the second, and E5 replaces
             // E0's entry in the first. The next load off E0 finds no entry and replaces E4's, the
             // older one, so it opens a run there (S | L), which the last load joins (S | J).
             share_load(E(9), 4, 0);
             share_load(E(10), 5, 0);
         },
         0,
         4,
         3,
         {0, S, 0, S | L, S | J}},
    };
    for (bool reference : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (reference ? ", reference shape" : ""));
            TCGContext *s = plan_three_loads(c.between, c.base2, c.d2, c.mmu2, reference, false);
            // The rotate case only means something if the count, operand 2, is really bound to RCX
            // on this host, so that is checked first.
            const TCGArgConstraint *rot = opcode_args_ct(INDEX_op_rotl, TCG_TYPE_I32, 0);
            ASSERT_EQ(rot[2].regs, (TCGRegSet)1 << TCG_REG_RCX) << "the rotate needs CL";
            // There is one role per guest access in block order, so loads added between the first
            // two lengthen the list. In the reference shape the count must be zero.
            Roles got(s->probe_share_roles, s->probe_share_roles + s->probe_share_count);
            EXPECT_EQ(got, reference ? Roles{} : c.want);
        }
    }
}

// A self loop's load groups, in the same blocks: three loads off E0 (at 0,
// at the second one's displacement, at 8) with something between the first
// two.  A group ends where its register may be written (a call, a branch
// and its label).  A load off another value of the base, with another MMU
// index or further than the group's span is none of the group's: it goes
// between the group's loads once the group has two, else it starts a group
// of its own (a group of one load is none).  A store or a load that needs
// an alignment check is no load group's.  The first load's bounds cover the
// group.
TEST(TcgProbeShare, SelfLoopsGroupTheirLoadsOffOneBase)
{
    using Roles = std::vector<uint8_t>;
    // H is the group's first load, G | C one that has more of its group after it, and a bare G the
    // last. Zero means the access belongs to no group.
    const uint8_t G = TCG_PROBE_SHARE_GROUP, C = TCG_PROBE_SHARE_CONT,
                  H = TCG_PROBE_SHARE_GROUP_HEAD | G | C;
    const struct {
        const char *what;
        void (*between)();
        int base2;
        int32_t d2;
        int mmu2;
        Roles want;
        // Lowest byte any load of the group reads, relative to the address of the first load, and
        // so negative when a later load lies below it.
        int32_t head_lo;
        // Bytes from head_lo to the end of the highest load. Loads at 0, -0x20 and 8 give -0x20
        // and 0x2c. With loads at 0, 0x100 and 8, the first two would span 0x104 bytes, which is
        // too far, so the second starts a group; the third lies 0xf8 below it, and bytes 8 to
        // 0x104 make a span of 0xfc.
        uint16_t head_span;
    } cases[] = {
        {"nothing", [] {}, 0, 4, 3, {H, G | C, G}, 0, 12},
        {"below the first", [] {}, 0, -0x20, 3, {H, G | C, G}, -0x20, 0x2c},
        {"arithmetic and a move",
         [] {
             tcg_gen_op3(INDEX_op_add, TCG_TYPE_I32, E(5), E(6), E(7));
             tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, E(8), E(5));
         },
         0,
         4,
         3,
         {H, G | C, G},
         0,
         12},
        {"a helper call",
         [] {
             TCGTemp *t = tcgv_i64_temp(tcg_temp_new_i64());
             // The group starts anew after the call, with the load at 4 as its first. Bounds are
             // relative to that load, so the loads at 4 and 8 give 0 and 8 and not 4 and 8.
             tcg_gen_call1((void *)pure_helper, &info_side, t, tcgv_i64_temp(tcg_test_r[0]));
         },
         0,
         4,
         3,
         {0, H, G},
         0,
         8},
        {"a branch",
         [] {
             TCGLabel *l = gen_new_label();
             tcg_gen_brcond(TCG_TYPE_I32, TCG_COND_NE, tcgv_i32_temp(tcg_test_e[5]),
                            tcgv_i32_temp(tcg_test_e[6]), l);
             gen_set_label(l);
         },
         0,
         4,
         3,
         {0, H, G},
         0,
         8},
        {"the base changed",
         [] { tcg_gen_op3(INDEX_op_add, TCG_TYPE_I32, E(0), E(0), C32(4)); },
         0,
         4,
         3,
         {0, H, G},
         0,
         8},
        {"another base", [] {}, 4, 4, 3, {0, 0, 0}, 0, 0},
        {"beyond the span, with the third", [] {}, 0, 0x100, 3, {0, H, G}, 8 - 0x100, 0xfc},
        {"another MMU index", [] {}, 0, 4, 2, {0, 0, 0}, 0, 0},
        {"an access off another base", [] { share_load(E(9), 4, 0); }, 0, 4, 3, {0, 0, H, G}, 0, 8},
        {"an access off another base after the second",
         [] {
             // The group has two loads by the time the load off E4 comes, so it stays open across
             // it. In the case before this one it had only one and was given up.
             share_load(E(10), 0, 4);
             share_load(E(9), 4, 0);
         },
         0,
         6,
         3,
         {H, G | C, 0, G | C, G},
         0,
         12},
        {"a store off the base",
         [] {
             // The store gets role 0 but does not end the group, although the group has only one
             // load so far. A load off another base would have ended it there.
             TCGv_i32 a = tcg_temp_new_i32();
             tcg_gen_addi_i32(a, tcg_test_e[0], 4);
             tcg_gen_op3(INDEX_op_zuvo_st, TCG_TYPE_I32, E(9), tcgv_i32_arg(a),
                         make_memop_idx(MO_LEUL, 3));
         },
         0,
         4,
         3,
         {H, 0, G | C, G},
         0,
         12},
        {"an aligned load off the base",
         [] {
             TCGv_i32 a = tcg_temp_new_i32();
             tcg_gen_addi_i32(a, tcg_test_e[0], 4);
             tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I32, E(9), tcgv_i32_arg(a),
                         make_memop_idx(MemOp(MO_LEUL | MO_ALIGN), 3));
         },
         0,
         4,
         3,
         {H, 0, G | C, G},
         0,
         12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TCGContext *s = plan_three_loads(c.between, c.base2, c.d2, c.mmu2, false, true);
        Roles got(s->probe_share_roles, s->probe_share_roles + s->probe_share_count);
        EXPECT_EQ(got, c.want);
        for (unsigned k = 0; k < got.size(); k++) {
            // Bounds are compared only at a group's first load, so the zeros in the cases without
            // a group are not checked.
            if (got[k] & TCG_PROBE_SHARE_GROUP_HEAD) {
                EXPECT_EQ(c.head_lo, s->probe_group_lo[k]);
                EXPECT_EQ(c.head_span, s->probe_group_span[k]);
            }
        }
    }
}

// Random blocks of globals, block-wide and block-local temporaries,
// constants, branches, labels, calls, guest accesses, discards and exits
// (32-bit globals among them):
// liveness that visits only the temporaries that can change at each block
// end and call, after one walk for both the removal of unreachable code and
// pass 0, must leave the same ops, life words and preferences as one that
// visits all of them after a walk for each.  Some block-wide temporaries
// are pinned, as a self loop pins them.
static std::string random_block_after_liveness(unsigned seed, bool sweep_all)
{
    // The block has to depend on the seed alone, since the caller builds it twice and compares the
    // results. sweep_all must therefore not be consulted until all the ops are generated.
    std::mt19937 rng(seed);
    // A plain remainder keeps the draws the same with any standard library, which the standard's
    // distributions do not promise.
    auto pick = [&rng](size_t n) { return size_t(rng() % n); };
    tcg_test_start_block();
    std::vector<TCGTemp *> pool;
    for (int i = 0; i < 16; i++) {
        pool.push_back(tcgv_i64_temp(tcg_test_r[i]));
    }
    std::vector<TCGTemp *> pinned;
    for (int i = 0; i < 12; i++) {
        TCGTemp *t = tcgv_i64_temp(tcg_temp_new_i64());
        pool.push_back(t);
        if (i < 2 && pick(2)) {
            pinned.push_back(t);
        }
    }
    for (int i = 0; i < 12; i++) {
        pool.push_back(tcgv_i64_temp(tcg_temp_ebb_new_i64()));
    }
    auto any = [&]() { return pool[pick(pool.size())]; };
    // One input in five is a constant from 0 to 2. Outputs are drawn with any(), whose pool holds
    // no constants, so no op writes to one.
    auto input = [&]() { return pick(5) ? any() : tcgv_i64_temp(tcg_constant_i64(pick(3))); };
    // 32-bit globals, the last one most: the pass keeps globals in word
    // sets, which must end exactly at the last global.
    auto global32 = [&]() { return tcgv_i32_temp(tcg_test_e[pick(2) ? 15 : pick(16)]); };
    std::vector<TCGLabel *> labels;
    for (int i = 0; i < 6; i++) {
        labels.push_back(gen_new_label());
    }
    std::vector<bool> placed(labels.size());
    int nops = 30 + int(pick(90));
    for (int n = 0; n < nops; n++) {
        switch (pick(16)) {
        case 0:
        case 1:
        case 2:
            tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, temp_arg(any()), temp_arg(input()),
                        temp_arg(input()));
            break;
        case 3:
        case 4:
            tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, temp_arg(any()), temp_arg(any()));
            break;
        case 5:
            tcg_gen_op4(INDEX_op_mulu2, TCG_TYPE_I64, temp_arg(any()), temp_arg(any()),
                        temp_arg(any()), temp_arg(input()));
            break;
        case 6:
            tcg_gen_brcond(TCG_TYPE_I64, TCG_COND_NE, any(), input(), labels[pick(labels.size())]);
            break;
        case 7: {
            size_t l = pick(labels.size());
            // A label may be set only once, so a second draw of the same one adds nothing.
            // Branches may name it before or after this point, which gives both forward and
            // backward jumps.
            if (!placed[l]) {
                gen_set_label(labels[l]);
                placed[l] = true;
            }
            break;
        }
        case 8:
            tcg_gen_call1((void *)pure_helper, pick(2) ? &info_pure : &info_side, any(), any());
            break;
        case 9:
            tcg_gen_op3(pick(2) ? INDEX_op_zuvo_ld : INDEX_op_zuvo_st, TCG_TYPE_I64,
                        temp_arg(any()), temp_arg(any()), make_memop_idx(MO_64, 1));
            break;
        case 10:
            tcg_gen_discard(TCG_TYPE_I64, any());
            break;
        case 11:
            tcg_gen_insn_start(n, 0, 0);
            break;
        case 12:
            // Ops after an unconditional exit are unreachable up to the next label that is used,
            // so exits, like the br below, are made four times rarer to leave enough live code.
            if (pick(4) == 0) {
                tcg_gen_exit_tb(0);
            }
            break;
        case 13:
            if (pick(4) == 0) {
                tcg_gen_br(labels[pick(labels.size())]);
            }
            break;
        case 14:
            tcg_gen_op3(INDEX_op_add, TCG_TYPE_I32, temp_arg(global32()), temp_arg(global32()),
                        temp_arg(global32()));
            break;
        default:
            tcg_gen_op3(INDEX_op_sub, TCG_TYPE_I64, temp_arg(any()), temp_arg(any()),
                        temp_arg(input()));
            break;
        }
    }
    // Ends the random part, so that it does not run on into the labels added below.
    tcg_gen_exit_tb(0);
    // Branches may have picked labels that were never placed. Each of these is set here with an
    // exit of its own, so that no branch is left without a target.
    for (size_t l = 0; l < labels.size(); l++) {
        if (!placed[l]) {
            gen_set_label(labels[l]);
            tcg_gen_exit_tb(0);
        }
    }
    for (TCGTemp *t : pinned) {
        t->loop_pinned = 1;
    }
    TCGContext *s = tcg_ctx;
    tcg_liveness_sweep_all = sweep_all;
    // The reference way differs in two points at once, two separate walks and a visit to all
    // temporaries, so one comparison covers both shortcuts.
    if (sweep_all) {
        reachable_code_pass(s);
        liveness_pass_0(s);
    } else {
        reachable_code_and_pass_0(s);
    }
    liveness_pass_1(s);
    // The switch is global and the passes read it, so it is cleared, along with the marks on the
    // pinned temporaries, before another block is built.
    tcg_liveness_sweep_all = false;
    for (TCGTemp *t : pinned) {
        t->loop_pinned = 0;
    }
    return tcg_test_dump_ops(true);
}

TEST(TcgLiveness, VisitingOnlyTheTemporariesThatChangeGivesTheSameLife)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    for (unsigned i = 0; i < 3000; i++) {
        // Each seed has a range of 3000 blocks to itself: seed 1 covers 3000 to 5999. The number
        // printed on a mismatch is the whole seed of the block and is enough to build it again.
        unsigned block = seed * 3000 + i;
        std::string fast = random_block_after_liveness(block, false);
        std::string all = random_block_after_liveness(block, true);
        ASSERT_EQ(fast, all) << "block " << block;
    }
}
