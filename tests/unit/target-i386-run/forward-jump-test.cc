// Forward conditional jumps kept inside a block (the faster shape): the
// block holds the stretch the jump skips, so a write to that stretch must
// invalidate it even when the pass that translated it jumped over it.
#include "accel/tcg/cpu-exec.h"
#include "run-fixture.h"
#include "tcg/tcg.h"

namespace
{

class X86ForwardJump : public X86BootTest
{
  protected:
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86BootTest::TearDown();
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
        tcg_reference_shape = reference;
        queue_tb_flush(cs);
        cpu_reset(cs);
        cs->halted = 0;
        write_phys(0x700, std::vector<uint8_t>(16, 0));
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
blk:
    mov eax, 0x11
    test ecx, ecx
    jnz over
patch:
    mov eax, 0x33333333
over:
    add eax, 1
    ret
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
)")) << (reference ? "reference shape" : "faster shape");
        EXPECT_EQ(read_phys<uint32_t>(0x700), 0x12u) << reference;
        EXPECT_EQ(read_phys<uint32_t>(0x704), 0x22222223u) << reference;
        EXPECT_EQ(read_phys<uint32_t>(0x708), 0x44444445u) << reference;
    }
}

} // namespace
