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

class X86ForwardJump : public X86BootTest
{
  protected:
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86BootTest::TearDown();
    }
    // A fresh start in one shape, with the result words at 0x700 zeroed.
    void reset(bool reference)
    {
        tcg_reference_shape = reference;
        queue_tb_flush(cs);
        cpu_reset(cs);
        cs->halted = 0;
        write_phys(0x700, std::vector<uint8_t>(16, 0));
    }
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

} // namespace
