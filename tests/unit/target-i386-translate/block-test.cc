// Block ends and the shape of the IR: the over-long instruction, the
// restart before a page-crossing instruction, single-stepping, the
// interrupt shadow, 16-bit jump wrap, chaining, the REP passes, and the
// instructions that must call no helper, one helper, or one atomic op.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "run-fixture.h"

namespace
{

// Translates BYTES as one block at ADDR with hidden flags FLAGS; returns
// the IR dump and leaves the context in *OUT.
struct Translated {
    DisasContext s{};
    TranslationBlock tb{};
    std::string ops;
    int insns = 0;
};

void translate(Translated *t, const std::vector<uint8_t> &bytes, uint32_t flags,
               uint32_t addr = 0x1000, int max_insns = 0x2000, uint32_t cs_base = 0,
               uint32_t cflags = 0)
{
    static thread_local const std::vector<uint8_t> *code;
    static thread_local uint32_t base;
    code = &bytes;
    base = addr;
    x86_test_start_block();
    t->s = DisasContext{};
    t->tb = TranslationBlock{};
    t->tb.pc = addr;
    t->tb.flags = flags;
    t->tb.cflags = cflags;
    t->tb.page_addr[0] = addr & ~0xfffu; // code in RAM
    tcg_ctx->gen_tb = &t->tb;
    t->s.base.tb = &t->tb;
    t->s.base.pc_first = t->s.base.pc_next = addr;
    t->s.base.max_insns = max_insns;
    t->s.ldub_code = [](DisasContext *, CPUX86State *, target_ulong a) -> uint8_t {
        uint32_t i = a - base;
        return i < code->size() ? (*code)[i] : 0x90;
    };
    static CPUX86State env_for_features;
    env_for_features.features[FEAT_1_EDX] = 0xffffffff;
    env_for_features.features[FEAT_1_ECX] = 0xffffffff;
    x86_init_disas(&t->s, &env_for_features, flags, cs_base);
    uint32_t end = addr + bytes.size();
    for (;;) {
        t->s.base.num_insns++;
        x86_insn_start(&t->s);
        x86_translate_insn(&t->s, &env_for_features);
        if (t->s.base.is_jmp != DISAS_NEXT) {
            break;
        }
        if (t->s.base.num_insns >= max_insns || t->s.base.pc_next >= end) {
            t->s.base.is_jmp = DISAS_TOO_MANY;
            break;
        }
    }
    t->insns = t->s.base.num_insns;
    x86_tb_stop(&t->s);
    t->ops = tcg_test_dump_ops();
    tcg_ctx->gen_tb = nullptr;
}

constexpr uint32_t FLAT32 = HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK | 3;

int count(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) {
        n++;
    }
    return n;
}

TEST(BlockEnd, SixteenByteInstructionRaisesGP)
{
    GuestRun run;
    std::vector<uint8_t> code(15, 0x66);
    code.push_back(0x90);
    run.code = code;
    run.set_regs(flat_regs());
    run.run();
    EXPECT_EQ(13, run.vector);
}

TEST(BlockEnd, APageCrossingInstructionStartsTheNextBlock)
{
    // NOPs up to 0x1ffe, then MOV EAX, imm32 across the page boundary.
    std::vector<uint8_t> code;
    for (int i = 0; i < 0xffe; i++) {
        code.push_back(0x90);
    }
    for (uint8_t b : {0xb8, 1, 2, 3, 4}) {
        code.push_back(b);
    }
    Translated t;
    translate(&t, code, FLAT32, 0x1000);
    EXPECT_EQ(0xffe, t.insns);
    EXPECT_EQ(0x1ffeu, t.s.base.pc_next);
    // The dropped instruction left no marker behind: 0xffe starts in all.
    EXPECT_EQ(0xffe, count(t.ops, "\n ----"));
    EXPECT_EQ(0, count(t.ops, "$0x4030201"));

    // As the first instruction of its own block it translates.
    std::vector<uint8_t> tail = {0xb8, 1, 2, 3, 4};
    translate(&t, tail, FLAT32, 0x1ffe);
    EXPECT_EQ(1, t.insns);
    EXPECT_EQ(1, count(t.ops, "$0x4030201"));
}

// A conditional jump a short way ahead on the block's page continues the
// block in the faster shape, its target joined where the translation
// reaches it; everywhere else the block ends with the jump's two exits.
TEST(BlockEnd, AForwardJumpContinuesTheBlockOnlyInTheFasterShapeAndWithinReach)
{
    // cmp eax, ebx; JUMP; then NOPS NOPs.  Kept, the block holds every
    // instruction and leaves past the code's end; else it ends with the
    // jump, with CHAINED of its exits on the block's page.
    struct Row {
        const char *what;
        std::vector<uint8_t> jump;
        int nops;
        bool reference;
        uint32_t addr, cflags;
        int max_insns;
        bool kept;
        int chained;
    } rows[] = {
        {"jz over three", {0x74, 0x03}, 6, false, 0x1000, 0, 0x2000, true, 1},
        {"the reference shape", {0x74, 0x03}, 6, true, 0x1000, 0, 0x2000, false, 2},
        {"counting instructions", {0x74, 0x03}, 6, false, 0x1000, CF_ICOUNT, 0x2000, false, 2},
        {"no chaining", {0x74, 0x03}, 6, false, 0x1000, CF_NO_CHAIN, 0x2000, false, 0},
        {"a block of two", {0x74, 0x03}, 6, false, 0x1000, 0, 2, false, 2},
        {"to the next instruction", {0x74, 0x00}, 6, false, 0x1000, 0, 0x2000, true, 1},
        {"backwards", {0x74, 0xfc}, 6, false, 0x1000, 0, 0x2000, false, 2},
        {"jz rel32, 256 ahead",
         {0x0f, 0x84, 0x00, 0x01, 0, 0},
         300,
         false,
         0x1000,
         0,
         0x2000,
         true,
         1},
        {"jz rel32, 257 ahead",
         {0x0f, 0x84, 0x01, 0x01, 0, 0},
         300,
         false,
         0x1000,
         0,
         0x2000,
         false,
         2},
        {"onto the next page", {0x74, 0x10}, 8, false, 0x1ff0, 0, 0x2000, false, 1},
        {"jecxz", {0xe3, 0x03}, 6, false, 0x1000, 0, 0x2000, true, 1},
        {"loop", {0xe2, 0x03}, 6, false, 0x1000, 0, 0x2000, true, 1},
        {"loopne", {0xe0, 0x03}, 6, false, 0x1000, 0, 0x2000, true, 1},
        {"jz rel16 ahead", {0x66, 0x0f, 0x84, 0x03, 0x00}, 6, false, 0x1000, 0, 0x2000, true, 1},
        // The 16-bit operand size wraps the target to eip 0x000a.
        {"jz rel16 wrapping",
         {0x66, 0x0f, 0x84, 0x03, 0x00},
         6,
         false,
         0x10000,
         0,
         0x2000,
         false,
         1},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> bytes(2 + r.jump.size() + r.nops, 0x90);
        bytes[0] = 0x39;
        bytes[1] = 0xd8;
        std::copy(r.jump.begin(), r.jump.end(), bytes.begin() + 2);
        tcg_reference_shape = r.reference;
        Translated t;
        translate(&t, bytes, FLAT32, r.addr, r.max_insns, 0, r.cflags);
        tcg_reference_shape = false;
        EXPECT_EQ(r.kept ? 2 + r.nops : 2, t.insns) << r.what;
        EXPECT_EQ(r.chained, count(t.ops, "goto_tb")) << r.what;
    }
}

// The JMP that closes the then arm of an if/else continues the block in the
// faster shape, as the conditional jump to the else arm does; the
// look-ahead keeps neither when the translation would not reach their
// targets (a block end among the arms, a jump that could not be kept, too
// few instructions left), so that such a block is not translated twice.
TEST(BlockEnd, AnIfElseIsOneBlockOnlyWhereTheTranslationReachesItsEnd)
{
    using Bytes = std::vector<uint8_t>;
    const Bytes if_else = {0x39, 0xd8, 0x74, 0x04, 0x01, 0xc8, 0xeb, 0x02, 0x01, 0xd0, 0x90, 0x90};
    Bytes past_reach = {0x39, 0xd8, 0x74, 0x07, 0x01, 0xc8, 0xe9, 0x01, 0x01, 0, 0, 0x01, 0xd0};
    past_reach.resize(300, 0x90);
    struct Row {
        const char *what;
        Bytes code;
        bool reference = false, lookahead = true;
        int max_insns = 0x2000;
        int insns, chained; // what the translation holds, its chained exits
    } rows[] = {
        {"if/else, rel8", if_else, false, true, 0x2000, 7, 1},
        {"if/else, rel32",
         {0x39, 0xd8, 0x74, 0x07, 0x01, 0xc8, 0xe9, 0x02, 0, 0, 0, 0x01, 0xd0, 0x90, 0x90},
         false,
         true,
         0x2000,
         7,
         1},
        {"the reference shape", if_else, true, true, 0x2000, 2, 2},
        {"a JMP with no join after it",
         {0x39, 0xd8, 0xeb, 0x02, 0x90, 0x90, 0x90, 0x90},
         false,
         true,
         0x2000,
         2,
         1},
        {"the else arm returns",
         {0x39, 0xd8, 0x74, 0x04, 0x01, 0xc8, 0xeb, 0x01, 0xc3, 0x90, 0x90},
         false,
         true,
         0x2000,
         2,
         2},
        {"the then arm repeats a string move",
         {0x39, 0xd8, 0x74, 0x04, 0xf3, 0xa4, 0xeb, 0x02, 0x01, 0xd0, 0x90, 0x90},
         false,
         true,
         0x2000,
         2,
         2},
        {"the then arm loads DS",
         {0x39, 0xd8, 0x74, 0x04, 0x8e, 0xd8, 0xeb, 0x02, 0x01, 0xd0, 0x90, 0x90},
         false,
         true,
         0x2000,
         2,
         2},
        {"the closer goes backwards",
         {0x39, 0xd8, 0x74, 0x04, 0x01, 0xc8, 0xeb, 0xfc, 0x01, 0xd0, 0x90, 0x90},
         false,
         true,
         0x2000,
         2,
         2},
        {"the closer goes past reach", past_reach, false, true, 0x2000, 2, 2},
        {"one instruction too few for the else arm", if_else, false, true, 5, 2, 2},
        {"just enough for the else arm", if_else, false, true, 6, 6, 1},
        // The fallback the look-ahead spares: the JMP's target is not
        // reached, and it leaves from the block's end.
        {"the else arm returns, no look-ahead",
         {0x39, 0xd8, 0x74, 0x04, 0x01, 0xc8, 0xeb, 0x01, 0xc3, 0x90, 0x90},
         false,
         false,
         0x2000,
         5,
         1},
        {"nested",
         {0x39, 0xd8, 0x74, 0x0c, 0x39, 0xc1, 0x75, 0x04, 0x01, 0xc8,
          0xeb, 0x02, 0x01, 0xd0, 0xeb, 0x02, 0x01, 0xd8, 0x90, 0x90},
         false,
         true,
         0x2000,
         11,
         1},
    };
    for (const Row &r : rows) {
        tcg_reference_shape = r.reference;
        x86_join_lookahead = r.lookahead;
        Translated t;
        translate(&t, r.code, FLAT32, 0x1000, r.max_insns);
        tcg_reference_shape = false;
        x86_join_lookahead = true;
        EXPECT_EQ(r.insns, t.insns) << r.what;
        EXPECT_EQ(r.chained, count(t.ops, "goto_tb")) << r.what;
    }
}

// Where a block whose kept jumps did not all join is cut when translated
// again: at the first jump that did not join, or at an earlier one whose
// target lies past the cut (it would not join either), until none does.
TEST(BlockEnd, TheCutOfABlockWithAJumpThatDidNotJoin)
{
    struct Row {
        const char *what;
        std::vector<std::array<uint32_t, 3>> kept; // pc, target, joined
        uint32_t cut;
    } rows[] = {
        {"all joined", {{0x10, 0x30, 1}, {0x20, 0x30, 1}}, 0xffffffff},
        {"the second did not", {{0x10, 0x18, 1}, {0x20, 0x50, 0}, {0x30, 0x40, 1}}, 0x20},
        {"the first jumps past the cut", {{0x10, 0x40, 1}, {0x20, 0x30, 1}, {0x38, 0x60, 0}}, 0x10},
        {"a target at the cut joins", {{0x10, 0x38, 1}, {0x38, 0x60, 0}}, 0x38},
        {"moved twice", {{0x08, 0x28, 1}, {0x10, 0x38, 1}, {0x20, 0x24, 1}, {0x30, 0x90, 0}}, 0x08},
    };
    for (const Row &r : rows) {
        DisasContext s{};
        for (const auto &k : r.kept) {
            s.kept[s.nb_kept].pc = k[0];
            s.kept[s.nb_kept].target = k[1];
            s.kept[s.nb_kept].joined = k[2] != 0;
            s.nb_kept++;
        }
        EXPECT_EQ(r.cut, x86_join_cut(&s)) << r.what;
    }
}

TEST(BlockEnd, SingleSteppingEndsEveryInstructionWithTheTrap)
{
    Translated t;
    translate(&t, {0x40, 0x40, 0x40}, FLAT32 | HF_TF_MASK);
    EXPECT_EQ(1, t.insns);
    EXPECT_EQ(1, count_calls(&target_i386_helper_info_single_step));
    EXPECT_EQ(0, count(t.ops, "goto_tb"));
}

TEST(BlockEnd, MovSSInhibitsInterruptsForOneInstruction)
{
    Translated t;
    // Real mode: the segment load is inline.
    translate(&t, {0x8e, 0xd0, 0x40}, 0);
    EXPECT_EQ(1, t.insns) << "the block ends after MOV SS";
    EXPECT_EQ(DISAS_NORETURN, t.s.base.is_jmp);
    EXPECT_TRUE(t.s.flags & HF_INHIBIT_IRQ_MASK) << "hflags gains the shadow";
    EXPECT_EQ(1, count(t.ops, " or_i32 ")) << t.ops;

    // The next block starts inside the shadow: one instruction, the shadow
    // cleared at its end, and no jump-cache probe.
    translate(&t, {0xff, 0xe0}, HF_INHIBIT_IRQ_MASK | FLAT32);
    EXPECT_EQ(1, t.insns);
    EXPECT_FALSE(t.s.flags & HF_INHIBIT_IRQ_MASK);
    EXPECT_EQ(1, count(t.ops, "exit_tb $0x0")) << t.ops;
}

TEST(BlockEnd, SixteenBitJumpWrapsInThirtyTwoBitCode)
{
    Translated t;
    // At 0x12340: 66 E9 rel16 = 0x8000 -> (0x12344 + 0x8000) & 0xffff.
    translate(&t, {0x66, 0xe9, 0x00, 0x80}, FLAT32, 0x12340);
    EXPECT_EQ(1, count(t.ops, "mov_i32 eip,$0xa344")) << t.ops;
}

TEST(BlockEnd, DirectJumpsOnThePageChain)
{
    Translated t;
    translate(&t, {0xeb, 0x10}, FLAT32); // JMP +0x10, same page
    EXPECT_EQ(1, count(t.ops, "goto_tb")) << t.ops;
    translate(&t, {0xe9, 0x00, 0x10, 0x00, 0x00}, FLAT32); // to the next page
    EXPECT_EQ(0, count(t.ops, "goto_tb")) << t.ops;
    translate(&t, {0x74, 0x10}, FLAT32); // JZ: two chained exits
    EXPECT_EQ(2, count(t.ops, "goto_tb")) << t.ops;
}

TEST(IrShape, CmpJbAndTestJzCallNoHelper)
{
    Translated t;
    translate(&t, {0x38, 0xd8, 0x72, 0x10}, FLAT32); // CMP AL, BL; JB
    EXPECT_EQ(0, count_calls_any()) << t.ops;
    translate(&t, {0x85, 0xc0, 0x74, 0x10}, FLAT32); // TEST EAX, EAX; JZ
    EXPECT_EQ(0, count_calls_any()) << t.ops;
    translate(&t, {0x39, 0xd8, 0x7c, 0x10}, FLAT32); // CMP EAX, EBX; JL
    EXPECT_EQ(0, count_calls_any()) << t.ops;
}

TEST(IrShape, JpCallsTheFlagHelper)
{
    Translated t;
    translate(&t, {0x39, 0xd8, 0x7a, 0x10}, FLAT32); // CMP; JP
    EXPECT_EQ(1, count_calls(&target_i386_helper_info_cc_compute_all)) << t.ops;
}

TEST(IrShape, AnAdcTestedTwiceComputesTheFlagsOnce)
{
    Translated t;
    // ADC EAX, EBX; SETO CL; SETZ DL
    translate(&t, {0x11, 0xd8, 0x0f, 0x90, 0xc1, 0x0f, 0x94, 0xc2}, FLAT32);
    EXPECT_EQ(1, count_calls(&target_i386_helper_info_cc_compute_all)) << t.ops;
}

TEST(IrShape, LockAddIsOneAtomicOp)
{
    Translated t;
    // LOCK ADD [EBX], EAX in a block that may run beside other vCPUs: one
    // atomic operation, no separate load and store: the inline host atomic
    // in the faster shape, the helper call in the reference shape.
    for (bool reference : {false, true}) {
        tcg_reference_shape = reference;
        translate(&t, {0xf0, 0x01, 0x03}, FLAT32, 0x1000, 0x2000, 0, CF_MULTI_THREADED);
        tcg_reference_shape = false;
        EXPECT_EQ(reference ? 1 : 0, count_calls_any()) << t.ops;
        EXPECT_EQ(reference ? 0 : 1, count(t.ops, "zuvo_atomic_i32 ")) << t.ops;
        EXPECT_EQ(0, count(t.ops, "zuvo_st")) << t.ops;
        EXPECT_EQ(0, count(t.ops, "zuvo_ld")) << t.ops;
    }
    // Without LOCK: a load, the add and a store.
    translate(&t, {0x01, 0x03}, FLAT32, 0x1000, 0x2000, 0, CF_MULTI_THREADED);
    EXPECT_EQ(0, count_calls_any()) << t.ops;
    EXPECT_EQ(1, count(t.ops, "zuvo_st")) << t.ops;
}

// A locked instruction is the full barrier the guest asked for.  Where it
// is a plain load and store (the exclusive step's block) that is one
// sequentially consistent barrier after its store, before anything the
// next instruction loads.  Elsewhere, serial blocks as well as those beside
// other vCPUs, it is one host atomic, which is the barrier: no second one.
// That is one zuvo_atomic in the faster shape (one locked host instruction
// or compare-exchange loop, whatever the operation), a call of the atomic
// helpers in the reference shape.
TEST(IrShape, LockedInstructionsInASerialBlockEndWithAFullBarrier)
{
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        int barriers; // in the exclusive step's block
    } rows[] = {
        {"LOCK ADD [EBX], EAX", {0xf0, 0x01, 0x03}, 1},
        {"LOCK ADD [ESP-4], 0 (a kernel's barrier)", {0xf0, 0x83, 0x44, 0x24, 0xfc, 0x00}, 1},
        {"XCHG [EBX], EAX (locked without the prefix)", {0x87, 0x03}, 1},
        {"LOCK CMPXCHG [EBX], ECX", {0xf0, 0x0f, 0xb1, 0x0b}, 1},
        {"LOCK XADD [EBX], EAX", {0xf0, 0x0f, 0xc1, 0x03}, 1},
        {"LOCK BTS [EBX], EAX", {0xf0, 0x0f, 0xab, 0x03}, 1},
        {"LOCK INC dword [EBX]", {0xf0, 0xff, 0x03}, 1},
        {"LOCK NEG dword [EBX]", {0xf0, 0xf7, 0x1b}, 1},
        {"LOCK CMPXCHG8B [EBX]", {0xf0, 0x0f, 0xc7, 0x0b}, 1},
        {"ADD [EBX], EAX", {0x01, 0x03}, 0},
        {"CMPXCHG [EBX], ECX", {0x0f, 0xb1, 0x0b}, 0},
        {"CMPXCHG8B [EBX]", {0x0f, 0xc7, 0x0b}, 0},
        {"XCHG EBX, EAX", {0x93}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        Translated t;
        // The instruction, then a load the barrier must stay ahead of.
        std::vector<uint8_t> code = r.bytes;
        code.insert(code.end(), {0x8b, 0x16}); // MOV EDX, [ESI]
        translate(&t, code, FLAT32, 0x1000, 0x2000, 0, CF_EXCLUSIVE_STEP);
        ASSERT_EQ(t.insns, 2) << t.ops;
        EXPECT_EQ(r.barriers, count(t.ops, "mb seq:all")) << t.ops;
        if (r.barriers) {
            size_t mb = t.ops.find("mb seq:all");
            size_t last_store = t.ops.rfind("zuvo_st", mb);
            size_t last_call = t.ops.rfind("call ", mb);
            size_t next_load = t.ops.rfind("zuvo_ld");
            EXPECT_TRUE(last_store != std::string::npos || last_call != std::string::npos) << t.ops;
            EXPECT_EQ(std::string::npos, t.ops.find("zuvo_st", mb)) << t.ops;
            EXPECT_LT(mb, next_load) << t.ops;
        }
        // In a serial block and beside other vCPUs the atomic operation
        // itself orders: the locked instruction calls a helper, stores
        // nothing itself, and has no barrier.
        for (bool reference : {false, true}) {
            for (uint32_t cflags : {0u, unsigned(CF_MULTI_THREADED)}) {
                tcg_reference_shape = reference;
                translate(&t, code, FLAT32, 0x1000, 0x2000, 0, cflags);
                tcg_reference_shape = false;
                EXPECT_EQ(0, count(t.ops, "mb seq:all")) << t.ops;
                if (r.barriers) {
                    if (reference) {
                        EXPECT_LE(1, count_calls_any()) << t.ops;
                    }
                    EXPECT_EQ(reference ? 0 : 1, count(t.ops, "zuvo_atomic_")) << t.ops;
                    EXPECT_EQ(0, count(t.ops, "zuvo_st")) << t.ops;
                } else {
                    EXPECT_EQ(0, count(t.ops, "zuvo_atomic_")) << t.ops;
                }
            }
        }
    }
}

TEST(IrShape, ACsOverrideAddsANonZeroCsBaseInFlatMode)
{
    Translated t;
    // MOV EAX, CS:[EBX] with CS based at 0x10000 and flat DS/ES/SS.
    translate(&t, {0x2e, 0x8b, 0x03}, FLAT32, 0x11000, 512, 0x10000);
    EXPECT_EQ(1, count(t.ops, "cs_base")) << t.ops;
    // DS: in the same block adds nothing.
    translate(&t, {0x3e, 0x8b, 0x03}, FLAT32, 0x11000, 512, 0x10000);
    EXPECT_EQ(0, count(t.ops, "ds_base")) << t.ops;
    // With CS based at 0 the override adds nothing either.
    translate(&t, {0x2e, 0x8b, 0x03}, FLAT32);
    EXPECT_EQ(0, count(t.ops, "cs_base")) << t.ops;
}

// FIRST appears in the IR of BYTES before SECOND.
void expect_before(const std::vector<uint8_t> &bytes, const char *first, const char *second)
{
    Translated t;
    translate(&t, bytes, FLAT32);
    size_t a = t.ops.find(first), b = t.ops.find(second);
    ASSERT_NE(std::string::npos, a) << t.ops;
    ASSERT_NE(std::string::npos, b) << t.ops;
    EXPECT_LT(a, b) << t.ops;
}

TEST(IrShape, InsStoresToTheDestinationBeforeReadingThePort)
{
    expect_before({0x6c}, "zuvo_st", "call inb");
}

TEST(IrShape, PortAccessAtCpl3ConsultsThePermissionBitmap)
{
    Translated t;
    translate(&t, {0xe4, 0x60}, FLAT32); // IN AL, 0x60 at CPL 3, IOPL 0
    EXPECT_EQ(1, count_calls(&target_i386_helper_info_check_io)) << t.ops;
    translate(&t, {0xe4, 0x60}, 0); // real mode
    EXPECT_EQ(0, count_calls(&target_i386_helper_info_check_io)) << t.ops;
    translate(&t, {0xe4, 0x60}, FLAT32 | (3 << HF_IOPL_SHIFT)); // IOPL 3
    EXPECT_EQ(0, count_calls(&target_i386_helper_info_check_io)) << t.ops;
}

// A dword ADD, SUB, ADC or SBB followed at once by a dword ADC or SBB, or
// by INC or DEC (which read the carry to keep it): the faster shape gives
// the first op its carry out and the second takes it as its carry in; not
// across an access or another instruction, not at
// another size, not from adds to subtracts, never in the reference shape.
TEST(IrShape, AdjacentDwordCarriesStayInTheHostCarry)
{
    using Bytes = std::vector<uint8_t>;
    struct Row {
        const char *what;
        Bytes code;
        bool reference;
        int carry_out, carry_in; // ops of each kind in the block
    } rows[] = {
        {"add; adc", {0x01, 0xd8, 0x11, 0xca}, false, 1, 1},
        {"add; adc r32, 0", {0x01, 0xd8, 0x83, 0xd2, 0x00}, false, 1, 1},
        {"sub; sbb", {0x29, 0xd8, 0x19, 0xca}, false, 1, 1},
        {"cmp; sbb imm32", {0x39, 0xd8, 0x81, 0xda, 0x78, 0x56, 0x34, 0x12}, false, 1, 1},
        {"add; adc; adc", {0x01, 0xd8, 0x11, 0xca, 0x11, 0xce}, false, 2, 2},
        {"sub; sbb; sbb", {0x29, 0xd8, 0x19, 0xca, 0x1b, 0xf1}, false, 2, 2},
        {"add r32, mem; adc", {0x03, 0x03, 0x11, 0xca}, false, 1, 1},
        {"the reference shape", {0x01, 0xd8, 0x11, 0xca, 0x11, 0xce}, true, 0, 0},
        {"add; adc r32, mem", {0x01, 0xd8, 0x13, 0x13}, false, 0, 0},
        {"add mem, r32; adc", {0x01, 0x03, 0x11, 0xca}, false, 0, 0},
        {"add; mov; adc", {0x01, 0xd8, 0x89, 0xce, 0x11, 0xca}, false, 0, 0},
        {"add; clc; adc", {0x01, 0xd8, 0xf8, 0x11, 0xca}, false, 0, 0},
        {"add; inc; adc", {0x01, 0xd8, 0x41, 0x11, 0xca}, false, 1, 1},
        {"add; dec", {0x01, 0xd8, 0x49}, false, 1, 1},
        {"sub; inc", {0x29, 0xd8, 0x41}, false, 1, 1},
        {"add; adc; dec", {0x01, 0xd8, 0x11, 0xca, 0x4e}, false, 2, 2},
        {"add; mov; dec", {0x01, 0xd8, 0x89, 0xce, 0x49}, false, 0, 0},
        {"add r16; inc r16", {0x66, 0x01, 0xd8, 0x66, 0x41}, false, 0, 0},
        {"add; inc r8", {0x01, 0xd8, 0xfe, 0xc1}, false, 1, 1},
        {"add; dec mem", {0x01, 0xd8, 0xff, 0x0b}, false, 0, 0},
        {"add r16; adc r16", {0x66, 0x01, 0xd8, 0x66, 0x11, 0xca}, false, 0, 0},
        {"add r8; adc r8", {0x00, 0xd8, 0x10, 0xca}, false, 0, 0},
        {"add r32; adc r16", {0x01, 0xd8, 0x66, 0x11, 0xca}, false, 0, 0},
        {"add; sbb", {0x01, 0xd8, 0x19, 0xca}, false, 0, 0},
        {"sub; adc", {0x29, 0xd8, 0x11, 0xca}, false, 0, 0},
        {"adc; adc at the block start", {0x11, 0xca, 0x11, 0xce}, false, 0, 0},
        {"lock adc after add", {0x01, 0xd8, 0xf0, 0x11, 0x0b}, false, 0, 0},
    };
    for (const Row &r : rows) {
        tcg_reference_shape = r.reference;
        Translated t;
        translate(&t, r.code, FLAT32);
        tcg_reference_shape = false;
        EXPECT_EQ(r.carry_out, count(t.ops, " addco_i32 ") + count(t.ops, " addcio_i32 ") +
                                   count(t.ops, " subbo_i32 ") + count(t.ops, " subbio_i32 "))
            << r.what << "\n"
            << t.ops;
        EXPECT_EQ(r.carry_in, count(t.ops, " addci_i32 ") + count(t.ops, " addcio_i32 ") +
                                  count(t.ops, " subbi_i32 ") + count(t.ops, " subbio_i32 "))
            << r.what << "\n"
            << t.ops;
    }
}

TEST(IrShape, StackStoresComeBeforeEspMoves)
{
    expect_before({0x50}, "zuvo_st", "mov_i32 esp,");       // PUSH EAX
    expect_before({0x8f, 0x00}, "zuvo_st", "mov_i32 esp,"); // POP [EAX]
}

TEST(RepString, StosdOf0x30000RunsInThreePassesWithRF)
{
    GuestRun run;
    run.big.assign(0x30000 * 4, 0xcc);
    // MOV EDI, big; MOV ECX, 0x30000; REP STOSD
    run.code = {0xbf, 0, 0, 0, 0x30, 0xb9, 0, 0, 3, 0, 0xf3, 0xab};
    GuestRegs g = flat_regs();
    g.r[R_EAX] = 0x11223344;
    run.set_regs(g);
    run.run();
    EXPECT_EQ(-1, run.vector);
    EXPECT_EQ(0u, run.env->regs[R_ECX]);
    EXPECT_EQ(0x30000000u + 0x30000 * 4, run.env->regs[R_EDI]);
    EXPECT_EQ(0x44, run.big[0]);
    EXPECT_EQ(0x11, run.big.back());
    // Two MOVs, then the three passes of the REP.
    ASSERT_EQ(5, run.blocks);
    EXPECT_TRUE(run.eflags_after[2] & RF_MASK) << "RF set between passes";
    EXPECT_TRUE(run.eflags_after[3] & RF_MASK);
    EXPECT_FALSE(run.eflags_after[4] & RF_MASK) << "RF cleared at the end";
}

TEST(RepString, ZeroCountLeavesTheFlags)
{
    GuestRun run;
    // CMP EAX, EBX leaves ZF clear; REPZ CMPSB with ECX 0 keeps it.
    run.code = {0x39, 0xd8, 0xb9, 0, 0, 0, 0, 0xf3, 0xa6};
    GuestRegs g = flat_regs();
    g.r[R_EAX] = 1;
    g.r[R_EBX] = 2;
    run.set_regs(g);
    run.run();
    EXPECT_EQ(-1, run.vector);
    EXPECT_EQ(CC_S | CC_C | CC_A | CC_P, cpu_compute_eflags(run.env) & CC_MASK);
}

} // namespace
