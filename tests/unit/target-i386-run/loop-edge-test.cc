// A self loop's back edge: where the loop keeps its registers, the loop's
// conditional branch is the jump slot itself.  Unchained (its block
// invalidated while the vCPU runs round it) that branch must send the next
// pass out through the slot's exit, which stores the registers, so that
// the code written in the meantime runs.
#include "accel/tcg/cpu-exec.h"
#include "run-fixture.h"
#include "tcg/tcg.h"

namespace
{

class X86LoopEdge : public X86BootTest
{
  protected:
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86BootTest::TearDown();
    }
};

// The loop would run 2^32 passes; a write from outside the vCPU (as a
// device's DMA makes one) turns the NOPs at its top into a HLT while it
// runs.  The guest must halt there with the pass count it had reached and
// every register it keeps stored.
TEST_F(X86LoopEdge, ACodeWriteFromOutsideWhileTheLoopRunsSendsItOutOfTheBlock)
{
    const std::string main = R"(
    xor ecx, ecx
    xor ebx, ebx
    mov edx, 7
    jmp top
top:
    nop
    nop
    add ebx, 1
    add edx, 3
    dec ecx
    jnz top
    mov eax, 0x600d
    hlt
)";
    std::vector<uint8_t> code = nasm_assemble(boot_prologue() + "main:\n" + main);
    std::vector<uint8_t> top = nasm_assemble("bits 32\n add ebx, 1\n add edx, 3\n dec ecx\n");
    ASSERT_FALSE(HasFatalFailure());
    auto at = std::search(code.begin(), code.end(), top.begin(), top.end());
    ASSERT_NE(at, code.end());
    const hwaddr nops = RUN_BOOT_ORIGIN + (at - code.begin()) - 2;
    for (bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference shape" : "faster shape");
        tcg_reference_shape = reference;
        queue_tb_flush(cs);
        cpu_reset(cs);
        cs->halted = 0;
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        write_phys(RUN_BOOT_ORIGIN, code);
        if (!running) {
            vm_start();
            running = true;
        } else {
            resume_all_vcpus();
        }
        bool halted = false;
        for (int i = 0; i < 20000 && !halted; i++) {
            if (i == 50) {
                write_phys(nops, std::vector<uint8_t>{0xf4, 0x90}); // hlt; nop
            }
            halted = zatomic_read(&cs->halted) && !(zatomic_read(&env->eflags) & IF_MASK);
            bzl_unlock();
            g_usleep(1000);
            bzl_lock();
            main_loop_wait(true);
        }
        pause_all_vcpus();
        ASSERT_TRUE(halted);
        const uint32_t *r = (const uint32_t *)env->regs;
        EXPECT_EQ(env->eip, nops + 1);
        EXPECT_NE(r[R_EAX], 0x600du) << "the loop ran to its end in its old code";
        EXPECT_NE(r[R_ECX], 0u);
        // Pass k starts with EBX = k, EDX = 7 + 3k, ECX = -k.
        EXPECT_GT(r[R_EBX], 1000u);
        EXPECT_EQ(r[R_ECX], 0u - r[R_EBX]);
        EXPECT_EQ(r[R_EDX], 7 + 3 * r[R_EBX]);
    }
}

} // namespace
