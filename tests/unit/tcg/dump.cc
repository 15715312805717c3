// The IR dump: one line per op in the log's text form.
#include <gtest/gtest.h>

#include "tcg-test.h"
#include "tcg/helper-info.h"
#include "tcg/tcg-op.h"

// Pads an op's text to 40 columns, where the expected dumps begin their liveness and preference
// notes. The " add_i32 eax,tmp3,$0x4" of the first test has 22 characters and gets 18 spaces.
// Longer text must pass through untouched, because resize would cut it.
static std::string pad40(std::string s)
{
    if (s.size() < 40) {
        s.resize(40, ' ');
    }
    return s;
}

// Globals for this test process only; created once in the thread's context.
static TCGv_i32 eax_global(void)
{
    static TCGv_i32 eax;
    tcg_test_start_block();
    if (!eax) {
        eax = tcg_global_mem_new_i32(tcg_env, 0, "eax");
        // The block is started afresh once the global exists, so the caller's temporaries are
        // numbered from 0 on the first call as on later ones.
        tcg_func_start(tcg_ctx);
    }
    return eax;
}

TEST(TcgDump, IntegerOpWithGlobalTemporaryConstantAndDeadInput)
{
    TCGv_i32 eax = eax_global();
    TCGTemp *t[4];
    // Four temporaries are made only so that the last one prints as tmp3.
    for (auto &x : t) {
        x = tcg_temp_new_internal(TCG_TYPE_I32, TEMP_EBB);
    }
    TCGOp *op = tcg_gen_op3(INDEX_op_add, TCG_TYPE_I32, tcgv_i32_arg(eax), temp_arg(t[3]),
                            tcgv_i32_arg(tcg_constant_i32(4)));
    // The life bits are set by hand. The shift by 1 selects argument 1, tmp3; argument 0 is the
    // output eax.
    op->life = DEAD_ARG << 1;
    EXPECT_EQ(tcg_test_dump_ops(false), pad40(" add_i32 eax,tmp3,$0x4") + "  dead: 1\n");
}

// Constants take numbers too, although they print by value: loc0 is followed by the 32-bit
// constant as 1, tmp2, the 64-bit constant as 3, then tmp4. The same -1 prints with 8 or 16 digits
// according to its type.
TEST(TcgDump, ConstantsByTypeAndTemporaryKinds)
{
    tcg_test_start_block();
    TCGv_i32 loc = tcg_temp_new_i32();
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, tcgv_i32_arg(loc), tcgv_i32_arg(tcg_constant_i32(-1)));
    TCGv_i64 tmp = tcg_temp_ebb_new_i64();
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, tcgv_i64_arg(tmp), tcgv_i64_arg(tcg_constant_i64(-1)));
    TCGv_vec v = tcg_temp_new_vec(TCG_TYPE_V128);
    // The constant's type differs from the op's on purpose: v128 and e32 come from the op, v256
    // from the constant itself, whose byte 0x11 is repeated across 64 bits.
    vec_gen_3(INDEX_op_dup_vec, TCG_TYPE_V128, MO_32, tcgv_vec_arg(v),
              tcgv_vec_arg(tcg_constant_vec(TCG_TYPE_V256, MO_8, 0x11)), 0);
    EXPECT_EQ(tcg_test_dump_ops(false), " mov_i32 loc0,$0xffffffff\n"
                                        " mov_i64 tmp2,$0xffffffffffffffff\n"
                                        "dup_vec v128,e32,tmp4,v256$0x1111111111111111\n");
}

TEST(TcgDump, DecodedConstantArguments)
{
    tcg_test_start_block();
    TCGTemp *a = tcg_temp_new_internal(TCG_TYPE_I64, TEMP_EBB);
    TCGTemp *b = tcg_temp_new_internal(TCG_TYPE_I64, TEMP_EBB);
    TCGLabel *l = gen_new_label();
    tcg_gen_insn_start(0x1000, 2, 0xffffffffffffffffull);
    tcg_gen_brcond(TCG_TYPE_I64, TCG_COND_LTU, a, b, l);
    // The bare 4 has no condition name in the dump and falls back to hex, while the brcond above
    // prints ltu.
    tcg_gen_op4(INDEX_op_setcond, TCG_TYPE_I64, temp_arg(a), temp_arg(a), temp_arg(b), 4);
    tcg_gen_op3(INDEX_op_bswap32, TCG_TYPE_I32, temp_arg(a), temp_arg(b),
                TCG_BSWAP_IZ | TCG_BSWAP_OS);
    tcg_gen_op3(INDEX_op_bswap16, TCG_TYPE_I32, temp_arg(a), temp_arg(b), 0);
    tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I32, temp_arg(a), temp_arg(b),
                make_memop_idx(MO_LEUL, 1));
    tcg_gen_op3(INDEX_op_zuvo_st, TCG_TYPE_I64, temp_arg(a), temp_arg(b),
                make_memop_idx((MemOp)(MO_BEUQ | MO_ALIGN | MO_ATOM_NONE | MO_ALIGN_TLB_ONLY), 21));
    // Atomicity 6 has no name either, so the whole memop prints as a number: 6 << 9 gives 0xc00,
    // and the size bits add 2. The trailing 3 is the index given to make_memop_idx.
    tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I32, temp_arg(a), temp_arg(b),
                make_memop_idx((MemOp)(MO_UL | (6 << MO_ATOM_SHIFT)), 3));
    tcg_gen_mb((TCGBar)(TCG_MO_ST_LD | TCG_MO_LD_LD | TCG_BAR_SC));
    tcg_gen_op4(INDEX_op_extract, TCG_TYPE_I64, temp_arg(a), temp_arg(b), 8, 16);
    gen_set_label(l);
    tcg_gen_exit_tb(0);
    EXPECT_EQ(tcg_test_dump_ops(false),
              "\n ---- 0000000000001000 0000000000000002 ffffffffffffffff\n"
              " brcond_i64 tmp0,tmp1,ltu,$L0\n"
              " setcond_i64 tmp0,tmp0,tmp1,$0x4\n"
              " bswap32_i32 tmp0,tmp1,iz,os\n"
              " bswap16_i32 tmp0,tmp1,$0x0\n"
              " zuvo_ld_i32 tmp0,tmp1,un+leul,1\n"
              " zuvo_st_i64 tmp0,tmp1,noat+al+tlb+beq,21\n"
              " zuvo_ld_i32 tmp0,tmp1,$0xc02,3\n"
              " mb seq:rr+wr\n"
              " extract_i64 tmp0,tmp1,$0x8,$0x10\n"
              " set_label $L0\n"
              " exit_tb $0x0\n");
}

TEST(TcgDump, CallsLifeAndPreferences)
{
    TCGv_i32 eax = eax_global();
    static TCGHelperInfo info = {
        .func = (void *)&abort,
        .name = "frob",
        .init = 0,
        .typemask = tcg_typemask(dh_typecode_i32, dh_typecode_ptr, dh_typecode_i32),
        .flags = TCG_CALL_NO_WG,
        .nr_in = 0,
        .nr_out = 0,
        .out_kind = 0,
        .in = {},
    };
    TCGTemp *r = tcg_temp_new_internal(TCG_TYPE_I32, TEMP_TB);
    tcg_gen_call2(info.func, &info, r, tcgv_ptr_temp(tcg_env), tcgv_i32_temp(eax));
    // The same info with another function pointer: the name frob is printed only when the pointer
    // called equals info.func. Otherwise the address appears as plugin(...), which is why the
    // expected text is formatted at run time.
    tcg_gen_call2((void *)&exit, &info, r, tcgv_ptr_temp(tcg_env), tcgv_i32_temp(eax));
    TCGOp *op = tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, tcgv_i32_arg(eax), temp_arg(r));
    // Argument 0, eax, is to be synced and argument 1 dies. The neg below gets no life bits and so
    // prints neither note.
    op->life = SYNC_ARG | (DEAD_ARG << 1);
    op->output_pref[0] = 0x8;
    TCGOp *op2 = tcg_gen_op2(INDEX_op_neg, TCG_TYPE_I32, temp_arg(r), temp_arg(r));
    op2->output_pref[0] = UINT32_MAX;
    char plugin[64];
    snprintf(plugin, sizeof(plugin), "plugin(%p)", (void *)&exit);
    EXPECT_EQ(tcg_test_dump_ops(true),
              pad40(" call frob,$0x2,$1,loc0,env,eax") + "  pref=none\n" +
                  pad40(std::string(" call ") + plugin + ",$0x2,$1,loc0,env,eax") +
                  "  pref=none\n" + pad40(" mov_i32 eax,loc0") + "  sync: 0  dead: 1  pref=0x8\n" +
                  pad40(" neg_i32 loc0,loc0") + "  pref=all\n");
}
