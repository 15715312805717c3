// Guest memory access emission: the canonical MemOp of each access, the
// MemOpIdx packing, the barrier a guest memory order needs, the 128-bit
// inline and helper forms (run on host code for the byte order), and the
// plug-in notifications.
#include "emit-util.h"

#include "accel/tcg/cpu-neg.h"
#include "exec/mmu-helpers.h"
#include "tcg/tcg-internal.h"
#include "util/cpuinfo.h"

namespace
{

// Each row passes in, is64 and st to tcg_canonicalize_memop and compares the result with want. The
// rows are positional initialisers, so reordering the fields changes their meaning, and three
// neighbouring bools give no compile error.
struct CanonCase {
    const char *what;
    MemOp in;
    // is64 is the width of the register side, st marks a store, and parallel is not an argument of
    // the call but the kind of block opened before it.
    bool is64, st, parallel;
    MemOp want;
};

} // namespace

TEST(SoftmmuMemOp, Canonicalisation)
{
    // A serial block replaces whatever atomicity was asked for with MO_ATOM_NONE, so each serial
    // row expects it; the two parallel rows at the end must not.
    const MemOp none = MO_ATOM_NONE;
    // A swap means nothing for one byte, and a sign means nothing for a store or for a value that
    // already fills its register. MO_SL therefore stays signed into 64 bits but becomes MO_UL into
    // 32, where no upper bits are left to extend. An alignment equal to the size is spelled
    // MO_ALIGN, unless MO_ALIGN_TLB_ONLY is set.
    const CanonCase cases[] = {
        {"byte load gets MO_ALIGN", MO_UB, false, false, false, MO_UB | MO_ALIGN | none},
        {"byte store gets MO_ALIGN", MO_UB, false, true, false, MO_UB | MO_ALIGN | none},
        {"byte loses the swap", MO_UB | MO_BSWAP, false, false, false, MO_UB | MO_ALIGN | none},
        {"explicit alignment of the size", MO_UL | MO_ALIGN_4, false, false, false,
         MO_UL | MO_ALIGN | none},
        {"smaller alignment kept", MO_UL | MO_ALIGN_2, false, false, false,
         MO_UL | MO_ALIGN_2 | none},
        {"MO_SL into 32 bits", MO_SL, false, false, false, MO_UL | none},
        {"MO_SL into 64 bits", MO_SL, true, false, false, MO_SL | none},
        {"MO_SQ into 64 bits", MO_SQ, true, false, false, MO_UQ | none},
        {"signed halfword load", MO_BESW, false, false, false, MO_BESW | none},
        {"stores lose the sign", MO_SW, false, true, false, MO_UW | none},
        {"stores lose the sign at 64 bits", MO_SL, true, true, false, MO_UL | none},
        {"TLB-only alignment counts as none", MO_UL | MO_ALIGN_4 | MO_ALIGN_TLB_ONLY, false, false,
         false, MO_UL | MO_ALIGN_4 | MO_ALIGN_TLB_ONLY | none},
        {"serial block: atomicity dropped", MO_UQ | MO_ATOM_WITHIN16, true, false, false,
         MO_UQ | none},
        {"parallel block: atomicity kept", MO_UQ | MO_ATOM_WITHIN16, true, false, true,
         MO_UQ | MO_ATOM_WITHIN16},
        {"parallel block: default atomicity kept", MO_LEUL, false, false, true, MO_LEUL},
    };
    for (const CanonCase &c : cases) {
        // The result depends on the current block's parallel setting, so a block has to be opened
        // for each row before the call.
        start_block(c.parallel);
        EXPECT_EQ(tcg_canonicalize_memop(c.in, c.is64, c.st), c.want) << c.what;
    }
}

TEST(SoftmmuMemOpDeathTest, ImpossibleSizesStop)
{
    start_block(false);
    // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
    // so the block opened above is still usable for the second check.
    EXPECT_DEATH(tcg_canonicalize_memop(MO_UQ, false, false), "64-bit access into a 32-bit");
    // Passing is64 as true does not admit sixteen bytes: this function handles single-register
    // values, and the limit holds for either register width.
    EXPECT_DEATH(tcg_canonicalize_memop(MO_UO, true, false), "above 64 bits");
}

TEST(SoftmmuMemOp, MemOpIdxPacking)
{
    MemOp op = MO_LEUL | MO_ALIGN | MO_ATOM_NONE;
    EXPECT_EQ((unsigned)op, 2786u);
    // The MMU index takes the low five bits and the MemOp sits above them: 2786 * 32 + 21 = 89173.
    // The two getters must undo exactly this.
    MemOpIdx oi = make_memop_idx(op, 21);
    EXPECT_EQ(oi, 89173u);
    EXPECT_EQ(get_memop(oi), op);
    EXPECT_EQ(get_mmuidx(oi), 21u);

    // The alignment bits as the soft MMU reads them.
    EXPECT_EQ(memop_alignment_bits(MO_UL), 0u);
    // The result is a log2. MO_ALIGN follows the access size, so eight bytes give 3, while
    // MO_ALIGN_16 gives 4 even for a single byte.
    EXPECT_EQ(memop_alignment_bits(MO_UQ | MO_ALIGN), 3u);
    EXPECT_EQ(memop_alignment_bits(MO_UB | MO_ALIGN_16), 4u);
}

TEST(SoftmmuMemOp, BarrierOnlyBeforeLoadsWhenTheGuestOrdersStoresBeforeLoads)
{
    // The value 13 leaves the store-before-load bit clear and the second value adds just that bit,
    // so any difference between the two rounds comes from it alone.
    for (unsigned mo : {13u, 13u | TCG_MO_ST_LD}) {
        bool want = mo & TCG_MO_ST_LD;
        start_block(false, mo);
        tcg_gen_zuvo_ld_chk_i32(tcg_test_e[1], tcgv_i32_temp(tcg_test_e[0]), 1, MO_LEUL,
                                TCG_TYPE_I32);
        std::vector<TCGOp *> ops = emitted_ops();
        ASSERT_EQ(ops.size(), want ? 2u : 1u) << "load, guest order " << mo;
        if (want) {
            // The barrier has to precede the load in the op list; placed after it, it would not
            // order earlier guest stores before this load.
            EXPECT_EQ(ops[0]->opc, INDEX_op_mb);
            EXPECT_EQ(ops[0]->args[0], 50u);
        }
        EXPECT_EQ(ops.back()->opc, INDEX_op_zuvo_ld);
        // The index holds the canonical MemOp, not the one passed in: the block is serial, so
        // MO_ATOM_NONE has been added.
        EXPECT_EQ(ops.back()->args[2], make_memop_idx(MO_LEUL | MO_ATOM_NONE, 1));

        start_block(false, mo);
        tcg_gen_zuvo_st_chk_i32(tcg_test_e[1], tcgv_i32_temp(tcg_test_e[0]), 1, MO_LEUL,
                                TCG_TYPE_I32);
        EXPECT_TRUE(ops_of(INDEX_op_mb).empty()) << "store, guest order " << mo;

        // 128-bit stores and vector accesses are fenced like loads.
        start_block(false, mo);
        TCGv_i128 v = tcg_temp_new_i128();
        tcg_gen_zuvo_st_chk_i128(v, tcgv_i32_temp(tcg_test_e[0]), 1, MO_LEUO, TCG_TYPE_I32);
        TCGv_vec x = tcg_temp_new_vec(TCG_TYPE_V128);
        tcg_gen_zuvo_st_chk_v128(x, tcgv_i32_temp(tcg_test_e[0]), 1, MO_LEUO, TCG_TYPE_I32);
        // The two stores share one block and each brings its own barrier, hence two when the guest
        // order asks for them.
        EXPECT_EQ(ops_of(INDEX_op_mb).size(), want ? 2u : 0u) << "guest order " << mo;
    }
}

TEST(SoftmmuMemOp, SixteenBytesInlineOrThroughTheHelper)
{
    unsigned saved = cpuinfo;
    for (bool inline_ok : {true, false}) {
        // The emitter chooses between the inline and helper forms by this global flag. Nothing
        // emitted here is executed, so the flag can be forced on even where the host lacks the
        // instruction.
        cpuinfo = inline_ok ? (saved | CPUINFO_ATOMIC_VMOVDQA) : (saved & ~CPUINFO_ATOMIC_VMOVDQA);
        start_block(false);
        TCGv_i128 v = tcg_temp_new_i128();
        TCGTemp *addr = tcgv_i32_temp(tcg_test_e[0]);
        tcg_gen_zuvo_ld_chk_i128(v, addr, 3, MO_LEUO | MO_ALIGN_16, TCG_TYPE_I32);
        tcg_gen_zuvo_st_chk_i128(v, addr, 3, MO_LEUO, TCG_TYPE_I32);
        MemOpIdx ld_oi = make_memop_idx(MO_LEUO | MO_ALIGN_16 | MO_ATOM_NONE, 3);
        if (inline_ok) {
            std::vector<TCGOp *> ld = ops_of(INDEX_op_zuvo_ld2), st = ops_of(INDEX_op_zuvo_st2);
            ASSERT_EQ(ld.size(), 1u);
            ASSERT_EQ(st.size(), 1u);
            // The inline op lists its operands as low half, high half, address, then MemOpIdx.
            // With a little-endian access the halves are the value's own, with no exchange.
            EXPECT_EQ(ld[0]->args[0], tcgv_i64_arg(tcg_i128_low(v)));
            EXPECT_EQ(ld[0]->args[1], tcgv_i64_arg(tcg_i128_high(v)));
            EXPECT_EQ(ld[0]->args[3], ld_oi);
            EXPECT_EQ(TCGOP_FLAGS(ld[0]), (unsigned)MO_128);
            EXPECT_EQ(TCGOP_FLAGS(st[0]), (unsigned)MO_128);
            EXPECT_TRUE(ops_of(INDEX_op_call).empty());
        } else {
            std::vector<TCGOp *> calls = ops_of(INDEX_op_call);
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(tcg_call_info(calls[0]), &helper_info_ld_i128);
            EXPECT_EQ(tcg_call_info(calls[1]), &helper_info_st_i128);
            // The 32-bit address reaches the helpers zero-extended.
            EXPECT_EQ(ops_of(INDEX_op_extu_i32_i64).size(), 2u);
            // Input 1 is the guest address. The helpers take it as 64 bits whatever the guest's
            // address width, so each call needs its own extension op.
            EXPECT_EQ(call_in(calls[0], 1)->base_type, TCG_TYPE_I64);
            EXPECT_TRUE(ops_of(INDEX_op_zuvo_ld2).empty());
        }
    }
    // The host's real flags go back before the test ends, because the next test reads the same
    // global to decide whether it can run.
    cpuinfo = saved;
    EXPECT_EQ(helper_info_ld_i128.typemask, 0x537u);
    EXPECT_EQ(helper_info_st_i128.typemask, 0x2f30u);
}

// A big-endian 16-byte access that must be atomic in a parallel block
// cannot be swapped by the host access: the IR swaps it, and host code
// still sees the 16 memory bytes reversed.
TEST(SoftmmuMemOp, BigEndianSixteenBytesSwappedInTheIR)
{
    // Unlike the previous test, this one executes the emitted code, so the host must really have
    // the instruction and the flag cannot be forced.
    if (!(cpuinfo & CPUINFO_ATOMIC_VMOVDQA)) {
        GTEST_SKIP() << "this host has no atomic 16-byte vector access";
    }
    trap_slow_paths();
    MemOp mop = MO_BE | MO_128 | MO_ALIGN_16 | MO_ATOM_IFALIGN;
    start_block(true);
    // This is the premise of the test: if the host access could swap, no bswap64 ops would be
    // emitted and the counts below would not apply.
    ASSERT_FALSE(tcg_target_has_memory_bswap(mop));
    TCGv_i128 v = tcg_temp_new_i128();
    TCGTemp *addr = tcgv_i32_temp(tcg_test_e[0]);
    tcg_gen_insn_start(0, 0, 0);
    tcg_gen_zuvo_ld_chk_i128(v, addr, 0, mop, TCG_TYPE_I32);
    // The halves are copied into guest registers so that the loaded value can be inspected after
    // the run, separately from the store that follows.
    tcg_gen_mov_i64(tcg_test_r[2], tcg_i128_low(v));
    tcg_gen_mov_i64(tcg_test_r[3], tcg_i128_high(v));
    tcg_gen_zuvo_st_chk_i128(v, tcgv_i32_temp(tcg_test_e[1]), 0, mop, TCG_TYPE_I32);
    ASSERT_EQ(ops_of(INDEX_op_zuvo_ld2).size(), 1u);
    EXPECT_EQ(get_memop(ops_of(INDEX_op_zuvo_ld2)[0]->args[3]) & MO_BSWAP, 0);
    // Reversing sixteen bytes takes a swap of each half plus an exchange of the halves: two swaps
    // for the load and two for the store.
    EXPECT_EQ(ops_of(INDEX_op_bswap64).size(), 4u);
    tcg_gen_exit_tb(1);

    static EmitTLB tlb;
    FakeCPU cpu = {};
    for (int i = 0; i < 16; i++) {
        tlb.page[0x40 + i] = 0xa0 + i;
    }
    // The TLB object is static and keeps its page between runs, so the destination is cleared;
    // otherwise bytes left by an earlier run could satisfy the final comparison.
    memset(tlb.page + 0x80, 0, 16);
    tlb.install(&cpu, 0);
    cpu.regs[16] = EMIT_GUEST_PAGE + 0x40;
    cpu.regs[17] = EMIT_GUEST_PAGE + 0x80;
    tcg_test_run(&cpu);
    // Byte 0 of memory is the most significant byte of the value.
    EXPECT_EQ(cpu.regs[3], 0xa0a1a2a3a4a5a6a7ull);
    // Memory holds a0 to af. An unswapped load gives low a7..a0 and high af..a8; swapping each
    // half and exchanging them puts a0..a7 in the high half and a8..af here.
    EXPECT_EQ(cpu.regs[2], 0xa8a9aaabacadaeafull);
    EXPECT_EQ(memcmp(tlb.page + 0x40, tlb.page + 0x80, 16), 0) << "stored back in memory order";
}

TEST(SoftmmuMemOp, PlugInNotificationsOfAnInstrumentedInstruction)
{
    zuvo_plugin_insn insn;
    // The state lies directly below the env pointer, so the field's offset from env is its offset
    // in the structure minus the structure's size, a negative number.
    intptr_t low_ofs = (intptr_t)offsetof(CPUNegativeOffsetState, plugin_mem_value_low) -
                       (intptr_t)sizeof(CPUNegativeOffsetState);

    // A load into its own address temporary reports the address it had.
    start_block(false);
    tcg_ctx->plugin_insn = &insn;
    TCGTemp *a = tcgv_i32_temp(tcg_test_e[0]);
    tcg_gen_zuvo_ld_chk(TCG_TYPE_I32, a, a, 2, MO_BEUW, TCG_TYPE_I32);
    std::vector<TCGOp *> ops = emitted_ops();
    // The four ops are the address copy, the load, the store of the loaded value into the vCPU's
    // state, and the callback. The copy has to come first because the load overwrites the address
    // temporary.
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0]->opc, INDEX_op_extu_i32_i64) << "the address copied before the load";
    EXPECT_EQ(arg_temp(ops[0]->args[1]), a);
    EXPECT_EQ(ops[1]->opc, INDEX_op_zuvo_ld);
    EXPECT_EQ(ops[2]->opc, INDEX_op_st);
    EXPECT_EQ((intptr_t)ops[2]->args[2], low_ofs);
    EXPECT_EQ(ops[3]->opc, INDEX_op_plugin_mem_cb);
    EXPECT_EQ(ops[3]->args[0], ops[0]->args[0]) << "the copy, not the loaded value";
    MemOpIdx oi = make_memop_idx(MO_BEUW | MO_ATOM_NONE, 2);
    EXPECT_EQ(ops[3]->args[1], oi | (ZUVO_PLUGIN_MEM_R << 16));

    // A store reports the write kind with a widened address.
    start_block(false);
    tcg_ctx->plugin_insn = &insn;
    tcg_gen_zuvo_st_chk_i64(tcg_test_r[1], a, 2, MO_LEUQ, TCG_TYPE_I32);
    std::vector<TCGOp *> cb = ops_of(INDEX_op_plugin_mem_cb);
    ASSERT_EQ(cb.size(), 1u);
    EXPECT_EQ(cb[0]->args[1],
              make_memop_idx(MO_LEUQ | MO_ATOM_NONE, 2) | (ZUVO_PLUGIN_MEM_W << 16));
    EXPECT_EQ(ops_of(INDEX_op_extu_i32_i64).size(), 1u);

    // Sixteen bytes report both halves; vector accesses report nothing.
    start_block(false);
    tcg_ctx->plugin_insn = &insn;
    TCGv_i128 v = tcg_temp_new_i128();
    tcg_gen_zuvo_ld_chk_i128(v, a, 2, MO_LEUO, TCG_TYPE_I32);
    // One store for each 64-bit half of the value, but a single callback for the whole access.
    EXPECT_EQ(ops_of(INDEX_op_st).size(), 2u);
    EXPECT_EQ(ops_of(INDEX_op_plugin_mem_cb).size(), 1u);
    start_block(false);
    tcg_ctx->plugin_insn = &insn;
    TCGv_vec x = tcg_temp_new_vec(TCG_TYPE_V128);
    tcg_gen_zuvo_ld_chk_v128(x, a, 2, MO_LEUO | MO_ALIGN_16, TCG_TYPE_I32);
    ops = emitted_ops();
    // A single op shows that neither the address copy, the value stores nor the callback were
    // emitted.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->opc, INDEX_op_zuvo_ld_vec);
    EXPECT_EQ(TCGOP_FLAGS(ops[0]), (unsigned)MO_128);
    // The emitter instruments accesses while this pointer is set, and insn is a local of this
    // test, so the pointer must not outlive it.
    tcg_ctx->plugin_insn = nullptr;
}

// The hit path of an emitted load is the inline probe and one host load:
// every call sits behind the probe's branch to the slow path.
TEST(SoftmmuMemOp, ALoadsHitPathHasNoCall)
{
    start_block(false);
    tcg_gen_insn_start(0, 0, 0);
    tcg_gen_zuvo_ld_chk_i32(tcg_test_e[1], tcgv_i32_temp(tcg_test_e[0]), 1, MO_LEUL, TCG_TYPE_I32);
    tcg_gen_exit_tb(0);
    TranslationBlock *tb;
    int rc = tcg_test_gen(&tb);
    ASSERT_GT(rc, 0);
    std::vector<std::string> insns = tcg_test_decode((const uint8_t *)tb->tc.ptr, rc);
    bool probe = false, load = false;
    for (const std::string &i : insns) {
        // Instructions are listed in address order and the slow path follows the main code, so the
        // first unconditional jump or return ends the hit path. A conditional jnz does not match.
        if (i.rfind("jmp", 0) == 0 || i.rfind("ret", 0) == 0) {
            break; // the end of the hit path
        }
        EXPECT_EQ(i.find("call"), std::string::npos) << i;
        probe |= i.rfind("jnz", 0) == 0;
        // The trailing space keeps out other mnemonics that begin with mov. A 32-bit memory
        // operand with an index scaled by one is the host address formed from two registers, which
        // tells the guest load from the probe's own reads.
        load |= i.rfind("mov ", 0) == 0 && i.find("m32[") != std::string::npos &&
                i.find("*1") != std::string::npos;
    }
    EXPECT_TRUE(probe) << "the TLB compare branches to the slow path";
    EXPECT_TRUE(load) << "the guest load through the addend";
    bool slow_call = false;
    // The scan starts again from the first instruction, since the loop above stopped before
    // reaching the slow path.
    for (const std::string &i : insns) {
        slow_call |= i.rfind("call", 0) == 0;
    }
    EXPECT_TRUE(slow_call) << "the slow path calls the helper";
}
