// The x86-64 lowering's chosen forms, decoded: setcond, brcond and their
// TEST forms, add and shift forms, barriers, block exits, goto_tb padding
// and the patching of a chained jump while another thread runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tcg-test.h"
#include "tcg/tcg-outop.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg-pool.h"
#include "tcg/x86_64/tcg-target.h"

// Emitters for the x86-64 back end are called with fixed registers and operands, and the bytes
// they leave in an EmitBuffer are decoded to text and compared with exact instruction sequences.
// The condition tests are tables, while the arithmetic test sends ops through a local lambda that
// shares its operand arrays between calls. Block exits are emitted at the context's real code
// pointer, because their form depends on the distance to the epilogue. The last test generates two
// complete blocks and runs one while its jump is being patched.
struct SetcondCase {
    TCGType type;
    TCGCond cond;
    int64_t c;
    // When set, a true condition yields all ones instead of 1, as wide as the type.
    bool neg;
    std::vector<std::string> want; // dest rax, arg1 rbx
};

TEST(TcgLowering, SetcondForms)
{
    // cmp with 1 sets the carry only for an operand of 0, so sbb gives -1 for zero and 0
    // otherwise; neg turns that into 1 and 0, inc into 0 and 1. A 0/1 result can use eax even for
    // I64, as a 32-bit write clears the upper half, but the negated I64 form needs rax. In the
    // setcc forms the xor must precede the compare, because xor changes the flags and setcc writes
    // only al.
    const SetcondCase cases[] = {
        {TCG_TYPE_I32, TCG_COND_EQ, 0, false, {"cmp ebx,0x1", "sbb eax,eax", "neg eax"}},
        {TCG_TYPE_I32, TCG_COND_EQ, 0, true, {"cmp ebx,0x1", "sbb eax,eax"}},
        {TCG_TYPE_I64, TCG_COND_NE, 0, false, {"cmp rbx,0x1", "sbb eax,eax", "inc eax"}},
        {TCG_TYPE_I64, TCG_COND_NE, 0, true, {"cmp rbx,0x1", "sbb rax,rax", "not rax"}},
        {TCG_TYPE_I64,
         TCG_COND_TSTNE,
         0xffffffff,
         false,
         {"cmp ebx,0x1", "sbb eax,eax", "inc eax"}},
        {TCG_TYPE_I64, TCG_COND_LT, 0, false, {"mov rax,rbx", "shr rax,0x3f"}},
        {TCG_TYPE_I64, TCG_COND_LT, 0, true, {"mov rax,rbx", "sar rax,0x3f"}},
        {TCG_TYPE_I32, TCG_COND_GE, 0, false, {"mov eax,ebx", "not eax", "shr eax,0x1f"}},
        {TCG_TYPE_I64, TCG_COND_LTU, 5, false, {"cmp rbx,0x5", "sbb eax,eax", "neg eax"}},
        {TCG_TYPE_I64, TCG_COND_GT, 5, false, {"xor eax,eax", "cmp rbx,0x5", "setnle al"}},
        {TCG_TYPE_I32,
         TCG_COND_TSTEQ,
         0x10,
         true,
         {"xor eax,eax", "test bl,0x10", "setz al", "neg eax"}},
    };
    EmitBuffer e;
    for (const SetcondCase &c : cases) {
        e.reset();
        // The literal true marks c.c as a constant; the call after the loop passes false and a
        // register number there.
        tcg_out_setcond(e.s, c.type, c.cond, TCG_REG_RAX, TCG_REG_RBX, c.c, true, c.neg);
        EXPECT_EQ(e.decode(), c.want) << "cond " << c.cond << " neg " << c.neg;
    }
    // A register second operand equal to the destination: compare first.
    e.reset();
    // Clearing eax up front would destroy the second operand, so the upper bits are cleared by
    // movzx after setle.
    tcg_out_setcond(e.s, TCG_TYPE_I32, TCG_COND_LE, TCG_REG_RAX, TCG_REG_RBX, TCG_REG_RAX, false,
                    false);
    EXPECT_EQ(e.decode(), (std::vector<std::string>{"cmp ebx,eax", "setle al", "movzx eax,al"}));
}

// A flag-setting instruction and the jump that reads it only make sense as a pair: the same test
// instruction serves JS for one mask and JNE for another.
struct TestCase {
    TCGType type;
    TCGCond cond;
    int reg;
    int64_t c;
    std::vector<std::string> want; // the flag-setting instruction
    // The condition code tcg_out_cmp returns, under which the comparison is true.
    int jcc;
};

TEST(TcgLowering, TestFormsOfTestConditions)
{
    // A mask that is the top bit of a byte, word or wider part can test the part against itself
    // and read the sign flag: 0x80 is the sign of sil, 0x8000 that of bh. 0x1200 has an empty low
    // byte, so dh is tested with 0x12, but rsi has no high-byte register and needs the 32-bit
    // immediate. Other single bits use bt, which puts the bit in the carry: 1 << 40 is bit 0x28,
    // hence JAE for clear and JB for set.
    const TestCase cases[] = {
        {TCG_TYPE_I32, TCG_COND_TSTNE, TCG_REG_RSI, 0x80, {"test sil,sil"}, JCC_JS},
        {TCG_TYPE_I32, TCG_COND_TSTEQ, TCG_REG_RSI, 0x80, {"test sil,sil"}, JCC_JNS},
        {TCG_TYPE_I64, TCG_COND_TSTNE, TCG_REG_R9, 0xff, {"test r9b,r9b"}, JCC_JNE},
        {TCG_TYPE_I64, TCG_COND_TSTNE, TCG_REG_RDI, 0x12, {"test dil,0x12"}, JCC_JNE},
        {TCG_TYPE_I32, TCG_COND_TSTNE, TCG_REG_RBX, 0x8000, {"test bh,bh"}, JCC_JS},
        {TCG_TYPE_I32, TCG_COND_TSTEQ, TCG_REG_RCX, 0xff00, {"test ch,ch"}, JCC_JE},
        {TCG_TYPE_I32, TCG_COND_TSTEQ, TCG_REG_RDX, 0x1200, {"test dh,0x12"}, JCC_JE},
        {TCG_TYPE_I32, TCG_COND_TSTEQ, TCG_REG_RSI, 0x1200, {"test esi,0x1200"}, JCC_JE},
        {TCG_TYPE_I32, TCG_COND_TSTNE, TCG_REG_RAX, 0xffff, {"test ax,ax"}, JCC_JNE},
        {TCG_TYPE_I64, TCG_COND_TSTNE, TCG_REG_RAX, 0xffffffff, {"test eax,eax"}, JCC_JNE},
        {TCG_TYPE_I32, TCG_COND_TSTNE, TCG_REG_R12, 1u << 31, {"test r12d,r12d"}, JCC_JS},
        {TCG_TYPE_I64, TCG_COND_TSTEQ, TCG_REG_R12, INT64_MIN, {"test r12,r12"}, JCC_JNS},
        {TCG_TYPE_I64, TCG_COND_TSTEQ, TCG_REG_RBX, 1ll << 40, {"bt rbx,0x28"}, JCC_JAE},
        {TCG_TYPE_I32, TCG_COND_TSTNE, TCG_REG_RBX, 1 << 20, {"bt ebx,0x14"}, JCC_JB},
        // Above 32 bits only as a sign-extended immediate (the constraint).
        {TCG_TYPE_I64,
         TCG_COND_TSTNE,
         TCG_REG_RBX,
         (int64_t)0xffffffff80000000ull,
         {"test rbx,0xffffffff80000000"},
         JCC_JNE},
        {TCG_TYPE_I64, TCG_COND_EQ, TCG_REG_RBX, 0, {"test rbx,rbx"}, JCC_JE},
        {TCG_TYPE_I64, TCG_COND_LTU, TCG_REG_RBX, -5, {"cmp rbx,0xfffffffffffffffb"}, JCC_JB},
    };
    EmitBuffer e;
    for (const TestCase &c : cases) {
        e.reset();
        // P_REXW selects the 64-bit operand size; the emitter may still pick a narrower form when
        // the mask allows it.
        int jcc = tcg_out_cmp(e.s, c.cond, c.reg, c.c, 1, c.type == TCG_TYPE_I64 ? P_REXW : 0);
        EXPECT_EQ(e.decode(), c.want) << "c " << c.c;
        EXPECT_EQ(jcc, c.jcc) << "c " << c.c;
    }
}

TEST(TcgLowering, AddShiftAndBarrierForms)
{
    EmitBuffer e;
    // Both arrays outlive a call to emit, which overwrites only the entries it is given. The
    // five-operand lea passes three flags and relies on the last two still being 0.
    TCGArg args[6];
    int consts[6] = {};
    auto emit = [&](TCGOpcode opc, TCGType t, std::initializer_list<TCGArg> a,
                    std::initializer_list<int> c) {
        e.reset();
        int i = 0;
        for (TCGArg x : a) {
            args[i++] = x;
        }
        i = 0;
        for (int x : c) {
            consts[i++] = x;
        }
        tcg_out_op_through_record(e.s, opc, t, args, consts);
        return e.decode();
    };
    using V = std::vector<std::string>;
    // The destination is also the second operand; addition commutes, so one add in place is
    // enough.
    EXPECT_EQ(emit(INDEX_op_add, TCG_TYPE_I64, {TCG_REG_RAX, TCG_REG_RBX, TCG_REG_RAX}, {0, 0, 0}),
              V{"add rax,rbx"});
    EXPECT_EQ(emit(INDEX_op_add, TCG_TYPE_I64, {TCG_REG_RAX, TCG_REG_RBX, TCG_REG_RCX}, {0, 0, 0}),
              V{"lea rax,m64[rbx+rcx*1]"});
    EXPECT_EQ(emit(INDEX_op_add, TCG_TYPE_I32, {TCG_REG_RAX, TCG_REG_RBX, 100}, {0, 0, 1}),
              V{"lea eax,m64[rbx+0x64]"});
    // A shift by 2 is a scale of 4. A shift by 1 uses rbx+rbx instead, which needs no
    // displacement, and a shift by 4 exceeds the largest scale, 8, so it takes mov and shl.
    EXPECT_EQ(emit(INDEX_op_shl, TCG_TYPE_I64, {TCG_REG_RAX, TCG_REG_RBX, 2}, {0, 0, 1}),
              V{"lea rax,m64[rbx*4+0x0]"});
    EXPECT_EQ(emit(INDEX_op_shl, TCG_TYPE_I64, {TCG_REG_RAX, TCG_REG_RBX, 1}, {0, 0, 1}),
              V{"lea rax,m64[rbx+rbx*1]"});
    EXPECT_EQ(emit(INDEX_op_shl, TCG_TYPE_I64, {TCG_REG_RAX, TCG_REG_RBX, 4}, {0, 0, 1}),
              (V{"mov rax,rbx", "shl rax,0x4"}));
    EXPECT_EQ(emit(INDEX_op_shr, TCG_TYPE_I32, {TCG_REG_RAX, TCG_REG_RBX, TCG_REG_R10}, {0, 0, 0}),
              V{"shrx eax,ebx,r10d"});
    // andn inverts its first source, so the operands appear swapped: rbx & ~rcx.
    EXPECT_EQ(emit(INDEX_op_andc, TCG_TYPE_I64, {TCG_REG_RAX, TCG_REG_RBX, TCG_REG_RCX}, {0, 0, 0}),
              V{"andn rax,rcx,rbx"});
    // lzcnt sets the carry for a zero source, and cmovb then takes the value-if-zero. The ctz
    // below needs no cmov, since tzcnt already gives 32 for a zero 32-bit source.
    EXPECT_EQ(emit(INDEX_op_clz, TCG_TYPE_I64, {TCG_REG_RAX, TCG_REG_RBX, TCG_REG_RCX}, {0, 0, 0}),
              (V{"lzcnt rax,rbx", "cmovb rax,rcx"}));
    EXPECT_EQ(emit(INDEX_op_ctz, TCG_TYPE_I32, {TCG_REG_RAX, TCG_REG_RBX, 32}, {0, 0, 1}),
              V{"tzcnt eax,ebx"});
    EXPECT_EQ(emit(INDEX_op_extract, TCG_TYPE_I32, {TCG_REG_RSI, TCG_REG_RBX, 8, 8}, {0, 0, 0, 0}),
              V{"movzx esi,bh"});
    // r8d needs a REX prefix, and bh cannot be encoded together with one, so the field is reached
    // by zero-extending 16 bits and shifting.
    EXPECT_EQ(emit(INDEX_op_extract, TCG_TYPE_I32, {TCG_REG_R8, TCG_REG_RBX, 8, 8}, {0, 0, 0, 0}),
              (V{"movzx r8d,bx", "shr r8d,0x8"}));
    EXPECT_EQ(emit(INDEX_op_lea, TCG_TYPE_I64,
                   {TCG_REG_RAX, (TCGArg)(intptr_t)TCG_REG_NONE, TCG_REG_RCX, 3, 16}, {0, 0, 0}),
              V{"lea rax,m64[rcx*8+0x10]"});

    e.reset();
    // x86 keeps these three orders by itself; a store followed by a load is the one that needs an
    // instruction.
    tcg_out_mb(e.s, TCG_MO_LD_LD | TCG_MO_LD_ST | TCG_MO_ST_ST);
    EXPECT_EQ(e.size(), 0u);
    tcg_out_mb(e.s, TCG_MO_ST_LD);
    EXPECT_EQ(e.decode(), V{"or m32[rsp],0x0"});
    // The decoded text does not show the prefix, so the byte is checked directly.
    EXPECT_EQ(e.buf[0], 0xf0) << "LOCK";
}

TEST(TcgLowering, BlockExits)
{
    // In the code region, so that the epilogues are in reach of rel32.
    tcg_test_start_block();
    TCGContext *s = tcg_ctx;
    uint8_t *code = (uint8_t *)s->code_gen_ptr;
    s->code_buf = s->code_ptr = code;
    // A value of 0 needs no mov and goes to tcg_code_gen_epilogue; another value is loaded into
    // eax and leaves through tb_ret_addr.
    tcg_out_exit_tb(s, 0);
    char want[64];
    snprintf(want, sizeof(want), "jmp 0x%llx",
             (unsigned long long)(uintptr_t)tcg_code_gen_epilogue);
    auto d = tcg_test_decode(code, s->code_ptr - code);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0], want);
    s->code_ptr = code;
    tcg_out_exit_tb(s, 0x1234);
    snprintf(want, sizeof(want), "jmp 0x%llx", (unsigned long long)(uintptr_t)tb_ret_addr);
    d = tcg_test_decode(code, s->code_ptr - code);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0], "mov eax,0x1234");
    EXPECT_EQ(d[1], want);
    // Out of reach: through a pool word.
    EmitBuffer e;
    e.reset();
    e.s->pool_labels = nullptr;
    tcg_out_exit_tb(e.s, 0);
    EXPECT_EQ(e.one().substr(0, 8), "jmp m64[");
}

TEST(TcgLowering, GotoTbPadsTheDisplacementToFourBytes)
{
    EmitBuffer e;
    for (int residue = 0; residue < 4; residue++) {
        TranslationBlock tb = {};
        e.reset();
        e.s->gen_tb = &tb;
        e.s->code_ptr += residue;
        uint8_t *start = e.s->code_ptr;
        // The residue's low bit picks the jump slot, so both slots are exercised.
        tcg_out_goto_tb(e.s, residue & 1);
        // The jump itself is 5 bytes, opcode and displacement. At residue 1, two bytes of padding
        // put 0xe9 at offset 3 and the field at 4.
        size_t pad = e.s->code_ptr - start - 5;
        // The field after 0xe9 is aligned; NOP of gap - 1 bytes when gap > 1.
        EXPECT_EQ(pad, residue == 3 ? 0u : (size_t)(3 - residue)) << "residue " << residue;
        uint16_t field = tb.jmp_insn_offset[residue & 1];
        EXPECT_EQ((uintptr_t)(e.buf + field) % 4, 0u) << "residue " << residue;
        EXPECT_EQ(tb.jmp_reset_offset[residue & 1], field + 4);
        // tb started out zeroed, so 0xffff in the other slot shows that it was marked as having no
        // jump.
        EXPECT_EQ(tb.jmp_insn_offset[!(residue & 1)], 0xffff);
        // Unchained: the jump goes to the next instruction.
        auto d = tcg_test_decode(e.buf + field - 1, 5);
        char want[64];
        snprintf(want, sizeof(want), "jmp 0x%llx",
                 (unsigned long long)(uintptr_t)(e.buf + field + 4));
        EXPECT_EQ(d[0], want);
    }
}

// A chained jump is patched back and forth with single stores while
// another thread keeps running it: every run ends in one of the two exits.
TEST(TcgLowering, GotoTbPatchedWhileRunning)
{
    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    // The target returns 2 and the unchained path of the second block returns 1, so the return
    // value tells which way a run went.
    tcg_gen_op1(INDEX_op_exit_tb, TCG_TYPE_I64, 2);
    TranslationBlock *target;
    ASSERT_GT(tcg_test_gen(&target), 0);

    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    tcg_gen_op1(INDEX_op_goto_tb, TCG_TYPE_I64, 0);
    tcg_gen_exit_tb(1);
    TranslationBlock *tb;
    ASSERT_GT(tcg_test_gen(&tb), 0);
    ASSERT_NE(tb->jmp_insn_offset[0], 0xffff);

    uintptr_t field = (uintptr_t)tb->tc.ptr + tb->jmp_insn_offset[0];
    // The end of the jump instruction: jumping here is the unchained state and falls into the exit
    // with 1.
    uintptr_t reset = (uintptr_t)tb->tc.ptr + tb->jmp_reset_offset[0];
    std::atomic<bool> stop{false};
    std::atomic<long> ones{0}, twos{0}, bad{0};
    std::thread runner([&] {
        FakeCPU cpu = {};
        while (!stop.load(std::memory_order_relaxed)) {
            uintptr_t r = tcg_zuvo_tb_exec(fake_env(&cpu), tb->tc.ptr);
            (r == 1 ? ones : r == 2 ? twos : bad)++;
        }
    });
    for (int i = 0; i < 20000; i++) {
        // The patch call is not passed a target, so the slot must be set first. Even rounds chain;
        // the last round, 19999, is odd and unchains, which is why the jump is chained once more
        // after the loop.
        tb->jmp_target_addr[0] = (i & 1) ? reset : (uintptr_t)target->tc.ptr;
        tb_target_set_jmp_target(tb, 0, field, field);
    }
    tb->jmp_target_addr[0] = (uintptr_t)target->tc.ptr;
    tb_target_set_jmp_target(tb, 0, field, field);
    // Let the runner see the last patch.
    while (twos.load() == 0) {
        std::this_thread::yield();
    }
    stop = true;
    runner.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(twos.load(), 0);
    FakeCPU cpu = {};
    // With the runner joined and the jump chained, this run must return 2.
    EXPECT_EQ(tcg_zuvo_tb_exec(fake_env(&cpu), tb->tc.ptr), 2u);
}
