// Forward conditional jumps kept inside a block (the faster shape): the
// block holds the stretch the jump skips, so a write to that stretch must
// invalidate it even when the pass that translated it jumped over it.
#include "accel/tcg/cpu-exec.h"
#include "run-fixture.h"
#include "tcg/tcg.h"

namespace
{

// EAX = 0x11 + 1 when ECX is not zero (the MOV at patch skipped), else
// 0x33333333 + 1; its 18 bytes start at a 64-byte boundary.
const char *skipping_block = R"(
align 64
blk:
    mov eax, 0x11
    test ecx, ecx
    jnz over
patch:
    mov eax, 0x33333333
over:
    add eax, 1
    ret
)";

// An if/else: EAX = 0x33333333 + 1 when ECX is zero (the then arm), else
// the else arm stores EAX = 0x11 at 0x710 and leaves 0x55555555 + 1; the
// JMP closing the then arm is kept inside the block in the faster shape.
// Its 30 bytes start at a 64-byte boundary.
const char *if_else_block = R"(
align 64
ifelse:
    mov eax, 0x11
    test ecx, ecx
    jnz .else
.then:
    mov eax, 0x33333333
    jmp .end
.else:
    mov [0x710], eax
    mov eax, 0x55555555
.end:
    add eax, 1
    ret
)";
// Offsets in if_else_block's code.
constexpr uint32_t IF_ELSE_SIZE = 30, IF_ELSE_THEN = 9, IF_ELSE_STORE = 16, IF_ELSE_MOV = 21;

class X86ForwardJump : public X86ShapeBootTest
{
  protected:
    // A fresh start in one shape, with the result words at 0x700 zeroed.
    void reset(bool reference) { X86ShapeBootTest::reset(reference, 0x700, 32); }
};

// The block at blk runs first with the jump taken (the MOV at patch
// skipped, but translated with the block), then its MOV's immediate is
// rewritten, then it runs with the jump not taken: the new immediate shows.
// The rewrite comes from another block and from the block itself (a store
// into its own skipped stretch, after the jump).
TEST_F(X86ForwardJump, AWriteToTheSkippedStretchInvalidatesTheBlock)
{
    for (bool reference : {true, false}) {
        reset(reference);
        ASSERT_TRUE(boot(R"(
    mov ecx, 1
    call blk
    mov [0x700], eax
    mov dword [patch + 1], 0x22222222
    xor ecx, ecx
    call blk
    mov [0x704], eax
    ; the block rewrites its own skipped stretch on a taken pass
    mov ecx, 1
    mov edx, 0x44444444
    call blk2
    xor ecx, ecx
    call blk2
    mov [0x708], eax
    hlt
align 64
blk2:
    mov eax, 0x11
    test ecx, ecx
    jnz over2
patch2:
    mov eax, 0x55555555
over2:
    mov [patch2 + 1], edx
    add eax, 1
    ret
)" + std::string(skipping_block)))
            << (reference ? "reference shape" : "faster shape");
        EXPECT_EQ(read_phys<uint32_t>(0x700), 0x12u) << reference;
        EXPECT_EQ(read_phys<uint32_t>(0x704), 0x22222223u) << reference;
        EXPECT_EQ(read_phys<uint32_t>(0x708), 0x44444445u) << reference;
    }
}

// A debugger's breakpoint on the MOV a taken jump skips: the pass that
// jumps over it runs on (the first result is stored), the pass that falls
// through stops on it, in both shapes.
TEST_F(X86ForwardJump, ABreakpointInTheSkippedStretchStopsOnlyThePassThatRunsIt)
{
    const std::string program = R"(
    mov ecx, 1
    call blk
    mov [0x700], eax
    xor ecx, ecx
    call blk
    mov [0x704], eax
    hlt
)" + std::string(skipping_block);
    std::vector<uint8_t> code = nasm_assemble(boot_prologue() + "main:\n" + program);
    for (bool reference : {true, false}) {
        reset(reference);
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        write_phys(RUN_BOOT_ORIGIN, code);
        // blk is the last 18 bytes of the code.
        uint32_t blk = RUN_BOOT_ORIGIN + (uint32_t)code.size() - 18;
        ASSERT_EQ(0u, blk % 64);
        ASSERT_EQ(0xb8, code[blk - RUN_BOOT_ORIGIN]) << "mov eax at blk";
        uint32_t patch = blk + 9;
        ASSERT_EQ(0xb8, code[patch - RUN_BOOT_ORIGIN]) << "mov eax at patch";
        cpu_breakpoint_insert(cs, patch, BP_GDB, nullptr);
        EXPECT_FALSE(run_until_halt(2)) << reference;
        cpu_breakpoint_remove_all(cs, BP_GDB);
        EXPECT_EQ(patch, env->eip) << reference;
        EXPECT_EQ(0x12u, read_phys<uint32_t>(0x700)) << reference;
        EXPECT_EQ(0u, read_phys<uint32_t>(0x704)) << reference;
    }
}

// The same for an if/else: a write to the arm the pass skipped (the then
// arm, then the else arm) shows on the next pass that runs it.
TEST_F(X86ForwardJump, AWriteToASkippedArmInvalidatesTheBlock)
{
    for (bool reference : {true, false}) {
        reset(reference);
        ASSERT_TRUE(boot(R"(
    mov ecx, 1
    call ifelse
    mov [0x700], eax
    mov dword [ifelse.then + 1], 0x22222222
    xor ecx, ecx
    call ifelse
    mov [0x704], eax
    mov dword [ifelse.else + 6], 0x44444444
    mov ecx, 1
    call ifelse
    mov [0x708], eax
    hlt
)" + std::string(if_else_block)))
            << (reference ? "reference shape" : "faster shape");
        EXPECT_EQ(read_phys<uint32_t>(0x700), 0x55555556u) << reference;
        EXPECT_EQ(read_phys<uint32_t>(0x704), 0x22222223u) << reference;
        EXPECT_EQ(read_phys<uint32_t>(0x708), 0x44444445u) << reference;
    }
}

// A debugger's breakpoint on the else arm's second instruction: the pass
// through the then arm runs on (its result stored), the pass through the
// else arm stops there (after its store), in both shapes, and resumed
// finishes as it would have.
TEST_F(X86ForwardJump, ABreakpointInASkippedArmStopsOnlyThePassThatRunsIt)
{
    const std::string program = R"(
    xor ecx, ecx
    call ifelse
    mov [0x700], eax
    mov ecx, 1
    call ifelse
    mov [0x704], eax
    hlt
)" + std::string(if_else_block);
    std::vector<uint8_t> code = nasm_assemble(boot_prologue() + "main:\n" + program);
    uint32_t blk = RUN_BOOT_ORIGIN + (uint32_t)code.size() - IF_ELSE_SIZE;
    ASSERT_EQ(0u, blk % 64);
    ASSERT_EQ(0xb8, code[blk + IF_ELSE_THEN - RUN_BOOT_ORIGIN]) << "mov eax in the then arm";
    ASSERT_EQ(0xeb, code[blk + IF_ELSE_THEN + 5 - RUN_BOOT_ORIGIN]) << "jmp rel8 closing it";
    ASSERT_EQ(0xa3, code[blk + IF_ELSE_STORE - RUN_BOOT_ORIGIN]) << "the else arm's store";
    ASSERT_EQ(0xb8, code[blk + IF_ELSE_MOV - RUN_BOOT_ORIGIN]) << "the else arm's mov";
    for (bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference shape" : "faster shape");
        reset(reference);
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        write_phys(RUN_BOOT_ORIGIN, code);
        cpu_breakpoint_insert(cs, blk + IF_ELSE_MOV, BP_GDB, nullptr);
        EXPECT_FALSE(run_until_halt(2));
        cpu_breakpoint_remove_all(cs, BP_GDB);
        EXPECT_EQ(blk + IF_ELSE_MOV, env->eip);
        EXPECT_EQ(1u, env->regs[R_ECX]);
        EXPECT_EQ(0x33333334u, read_phys<uint32_t>(0x700));
        EXPECT_EQ(0u, read_phys<uint32_t>(0x704));
        EXPECT_EQ(0x11u, read_phys<uint32_t>(0x710)) << "the else arm's store ran";
        EXPECT_TRUE(run_until_halt(2));
        EXPECT_EQ(0x55555556u, read_phys<uint32_t>(0x704));
    }
}

} // namespace
