// Interrupts arriving while a loop runs in one self-chained block: NMIs sent
// from another thread are taken where the block checks for them, at the
// top of every pass, and the handler finds the registers and memory of a
// pass boundary there (the loop's invariants), in both code shapes.  In the
// faster shape the loop's registers live in host registers across its back
// edge, so this is where a missing check on the back edge, or stores that
// lag behind, would show.
#include "accel/tcg/cpu-exec.h"
#include "run-fixture.h"
#include "tcg/tcg.h"

namespace
{

constexpr uint32_t PASSES = 100000000;

class X86LoopInterrupt : public X86BootTest
{
  protected:
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86BootTest::TearDown();
    }
    // Runs the loop in one shape, sending NMIs until the guest halts;
    // returns how many were sent.
    int run_with_nmis(bool reference)
    {
        tcg_reference_shape = reference;
        queue_tb_flush(cs);
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\n" + program());
        vm_start();
        running = true;
        int sent = 0;
        bool halted = false;
        for (int i = 0; i < 60000 && !halted; i++) {
            bzl_unlock();
            g_usleep(200);
            bzl_lock();
            main_loop_wait(true);
            halted = zatomic_read(&cs->halted) && !(zatomic_read(&env->eflags) & IF_MASK);
            // Once the gate is set and the loop about to start.
            uint32_t ready = 0;
            bool read = X86RunMachine::read_phys(0x814, &ready, 4);
            if (!halted && read && ready == 1) {
                cpu_interrupt(cs, CPU_INTERRUPT_NMI);
                sent++;
            }
        }
        pause_all_vcpus();
        EXPECT_TRUE(halted) << (reference ? "reference shape" : "faster shape");
        return sent;
    }
    void check(bool reference);
    static std::string program()
    {
        return "    SETGATE 2, nmi_handler\n    mov ecx, " + std::to_string(PASSES) + R"(
    xor eax, eax
    mov [0x700], eax
    mov dword [0x704], 1
    mov [0x800], eax
    mov [0x804], eax
    mov [0x808], eax
    xor edx, edx
    xor esi, esi
    mov edi, 0x700
    mov dword [0x814], 1
loop_head:
    add eax, 1
    lea edx, [eax + eax * 2]
    mov [edi], edx
    add esi, [edi + 4]
    dec ecx
    jnz loop_head
    mov [0x80c], eax
    mov [0x810], esi
    hlt
nmi_handler:
    pushad
    cmp dword [esp + 32], loop_head
    jne .other
    inc dword [0x804]
    mov eax, [esp + 28]
    cmp [esp + 4], eax
    jne .bad
    lea ebx, [eax + eax * 2]
    cmp [esp + 20], ebx
    jne .bad
    cmp [0x700], ebx
    jne .bad
    mov ebx, [esp + 24]
    add ebx, eax
    cmp ebx, )" +
               std::to_string(PASSES) +
               R"(
    jne .bad
    jmp .done
.bad:
    inc dword [0x800]
    jmp .done
.other:
    inc dword [0x808]
.done:
    popad
    iretd
)";
    }
};

// The loop's invariants at every NMI taken at its top, and its results.
void X86LoopInterrupt::check(bool reference)
{
    int sent = run_with_nmis(reference);
    EXPECT_EQ(read_phys<uint32_t>(0x800), 0u) << "NMIs that saw a broken invariant";
    EXPECT_GT(read_phys<uint32_t>(0x804), 5u)
        << sent << " sent, " << read_phys<uint32_t>(0x808) << " taken elsewhere";
    EXPECT_EQ(read_phys<uint32_t>(0x80c), PASSES);
    EXPECT_EQ(read_phys<uint32_t>(0x810), PASSES);
    EXPECT_EQ(read_phys<uint32_t>(0x700), 3 * PASSES);
    EXPECT_EQ(env->regs[R_ECX], 0u);
    EXPECT_TRUE(stub_vectors().empty());
}

TEST_F(X86LoopInterrupt, NmisMidLoopSeeAPassBoundaryInTheReferenceShape)
{
    check(true);
}

TEST_F(X86LoopInterrupt, NmisMidLoopSeeAPassBoundaryWithTheLoopInRegisters)
{
    check(false);
}

} // namespace
