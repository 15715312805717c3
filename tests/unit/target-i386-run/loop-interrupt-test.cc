// Interrupts arriving while a loop runs in one self-chained block: NMIs sent
// from another thread are taken where the block checks for them, at the
// top of every pass, and the handler finds the registers and memory of a
// pass boundary there (the loop's invariants), in both code shapes.  In the
// faster shape the loop's registers live in host registers across its back
// edge, so this is where a missing check on the back edge, or stores that
// lag behind, would show.  The second loop holds helper calls: a carry read
// at the top of the block (the flag helper, which reads no globals), an x87
// division of pi by 2 (its helpers read no globals either, but the soft
// float code under them uses the call-clobbered host registers) and
// a division through env (its helper reads and writes EDX:EAX there), so
// the registers kept across them must stay, or reach env before them and
// come back after.  The third loop uses every general register but ESP,
// each read and written on every pass, so that the faster shape keeps all
// of them (and the flag words) in host registers, the call-clobbered ones
// an access's slow path loads again among them.
#include "nmi-loop.h"
#include "tcg/region.h"
#include "tcg/tcg.h"

namespace
{

constexpr uint32_t PASSES = 100000000;
constexpr uint32_t CALL_PASSES = 10000000;

// flags_at_top: the plain loop reading the carry at its top (ADC ESI, 0,
// the carry always clear there), entered by a jump after an XOR, so that
// its block is translated for that entry and the loop for its back edge's
// kind.
enum class LoopKind { plain, calls, every_register, flags_at_top };

class X86LoopInterrupt : public X86NmiLoopTest
{
  protected:
    LoopKind kind = LoopKind::plain;
    int run_with_nmis(bool reference, LoopKind k)
    {
        kind = k;
        return X86NmiLoopTest::run_with_nmis(reference, program(k));
    }
    void while_running(int i) override
    {
        if (kind == LoopKind::every_register && i % 16 == 8) {
            pause_mid_loop();
        }
    }
    void check(bool reference, LoopKind kind);
    // The loop of every register paused from outside (an exit request, as
    // the debugger's stop or a snapshot makes): env must hold the registers
    // of a pass boundary, as the loop leaves only at the top of a pass.
    int paused_in_loop = 0, paused_broken = 0;
    void pause_mid_loop()
    {
        pause_all_vcpus();
        const uint32_t *r = (const uint32_t *)env->regs;
        uint32_t k = r[R_EAX];
        if (k > 0 && r[R_ECX] > 0 && r[R_ECX] + k == PASSES) {
            paused_in_loop++;
            paused_broken += r[R_ESI] != k || r[R_EDX] != 3 * k || r[R_EBP] != k + 5 ||
                             r[R_EBX] != 4 * k + 7 || r[R_EDI] != 0x700 ||
                             read_phys<uint32_t>(0x700) != 3 * k ||
                             read_phys<uint32_t>(0x714) != r[R_ECX] + 1;
        }
        resume_all_vcpus();
    }
    // At the top of pass k: EAX = ESI = k, EDX = 3k = [0x700], ECX = N - k.
    // With calls, the pass also recomputes EAX from EDX by a division,
    // divides pi by 2 on the x87 stack and adds the carry flag (always clear
    // there) to ESI first.  With every register, also EBP = k + 5 = [0x70c],
    // EBX = 4k + 7 = [0x710], [0x714] = ECX + 1 and EDI = 0x700 there.
    static std::string program(LoopKind kind)
    {
        const bool calls = kind == LoopKind::calls;
        const bool every = kind == LoopKind::every_register;
        const bool flags_at_top = kind == LoopKind::flags_at_top;
        std::string passes = std::to_string(calls ? CALL_PASSES : PASSES);
        std::string every_setup = every ? R"(
    mov ebp, 5
    mov ebx, 7
    mov dword [0x70c], 5
    mov dword [0x710], 7
    mov dword [0x714], )" + std::to_string(PASSES + 1)
                                        : "";
        std::string every_body = every ? R"(
    add ebp, 1
    mov [edi + 12], ebp
    lea ebx, [ebx + 4]
    mov [edi + 16], ebx
    mov [edi + 20], ecx)"
                                       : "";
        std::string every_checks = every ? R"(
    lea ebx, [eax + 5]
    cmp [esp + 8], ebx
    jne .bad
    cmp [0x70c], ebx
    jne .bad
    lea ebx, [eax * 4 + 7]
    cmp [esp + 16], ebx
    jne .bad
    cmp [0x710], ebx
    jne .bad
    cmp dword [esp], 0x700
    jne .bad
    mov ebx, [esp + 24]
    inc ebx
    cmp [0x714], ebx
    jne .bad)"
                                         : "";
        std::string call_body = calls ? R"(
    mov ebp, edx
    fld st0
    fdiv st0, st2
    fstp st0
    xor edx, edx
    mov eax, ebp
    div dword [edi + 8]
    mov edx, ebp
)"
                                      : "\n";
        return "    SETGATE 2, nmi_handler\n    mov ecx, " + passes + R"(
    fninit
    fld1
    fld1
    faddp
    fldpi
    mov dword [0x708], 3
    xor eax, eax
    mov [0x700], eax
    mov dword [0x704], 1
    mov [0x800], eax
    mov [0x804], eax
    mov [0x808], eax
    xor edx, edx
    xor esi, esi
    mov edi, 0x700)" +
               every_setup + R"(
    mov dword [0x814], 1
)" + std::string(flags_at_top ? "    xor ebx, ebx\n    jmp loop_head\n" : "") +
               "loop_head:\n" + std::string(calls || flags_at_top ? "    adc esi, 0\n" : "") +
               R"(
    add eax, 1
    lea edx, [eax + eax * 2]
    mov [edi], edx)" +
               call_body + R"(
    add esi, [edi + 4])" +
               every_body + R"(
    dec ecx
    jnz loop_head
    mov [0x80c], eax
    mov [0x810], esi
    ; An NMI sent as the loop ends may wake the halt: halt again rather
    ; than run on into the handler.
)" + nmi_loop_end +
               R"(
    mov eax, [esp + 28]
    cmp [esp + 4], eax
    jne .bad
    lea ebx, [eax + eax * 2]
    cmp [esp + 20], ebx
    jne .bad
    cmp [0x700], ebx
    jne .bad)" +
               every_checks +
               R"(
    mov ebx, [esp + 24]
    add ebx, eax
    cmp ebx, )" +
               passes + R"(
    jne .bad
    jmp .done
)" + nmi_handler_tail;
    }
};

// The loop's invariants at every NMI taken at its top, and its results.
void X86LoopInterrupt::check(bool reference, LoopKind kind)
{
    const uint32_t passes = kind == LoopKind::calls ? CALL_PASSES : PASSES;
    int sent = run_with_nmis(reference, kind);
    EXPECT_EQ(read_phys<uint32_t>(0x800), 0u) << "NMIs that saw a broken invariant";
    EXPECT_GT(read_phys<uint32_t>(0x804), 5u)
        << sent << " sent, " << read_phys<uint32_t>(0x808) << " taken elsewhere";
    EXPECT_EQ(read_phys<uint32_t>(0x80c), passes);
    EXPECT_EQ(read_phys<uint32_t>(0x810), passes);
    EXPECT_EQ(read_phys<uint32_t>(0x700), 3 * passes);
    EXPECT_EQ(env->regs[R_ECX], 0u);
    if (kind == LoopKind::every_register) {
        int most = most_loop_pinned();
        // More globals than there are registers for: all eight kept.
        EXPECT_EQ(most, reference ? 0 : 8);
        EXPECT_GT(paused_in_loop, 5);
        EXPECT_EQ(paused_broken, 0) << "pauses that saw a broken invariant";
        EXPECT_EQ(env->regs[R_EBP], passes + 5);
        EXPECT_EQ(env->regs[R_EBX], 4 * passes + 7);
        EXPECT_EQ(read_phys<uint32_t>(0x714), 1u);
    }
    if (kind == LoopKind::flags_at_top) {
        // The faster shape's loop block holds the first pass and the loop,
        // seven instructions each.
        int twice = 0;
        tcg_tb_foreach(
            [](gpointer, gpointer value, gpointer data) -> gboolean {
                const auto *tb = static_cast<const TranslationBlock *>(value);
                *static_cast<int *>(data) += tb->loop_jump >= 0 && tb->icount == 14;
                return FALSE;
            },
            &twice);
        EXPECT_EQ(twice, reference ? 0 : 1);
    }
    EXPECT_TRUE(stub_vectors().empty()) << testing::PrintToString(stub_vectors());
}

TEST_F(X86LoopInterrupt, NmisMidLoopSeeAPassBoundaryInTheReferenceShape)
{
    check(true, LoopKind::plain);
}

TEST_F(X86LoopInterrupt, NmisMidLoopSeeAPassBoundaryWithTheLoopInRegisters)
{
    check(false, LoopKind::plain);
}

TEST_F(X86LoopInterrupt, NmisMidALoopOfHelperCallsSeeAPassBoundaryInTheReferenceShape)
{
    check(true, LoopKind::calls);
}

TEST_F(X86LoopInterrupt, NmisMidALoopOfHelperCallsSeeAPassBoundaryWithTheLoopInRegisters)
{
    check(false, LoopKind::calls);
}

TEST_F(X86LoopInterrupt, NmisMidALoopReadingTheFlagsAtItsTopSeeAPassBoundaryInTheReferenceShape)
{
    check(true, LoopKind::flags_at_top);
}

TEST_F(X86LoopInterrupt, NmisMidALoopReadingTheFlagsAtItsTopSeeAPassBoundaryWithTheLoopInRegisters)
{
    check(false, LoopKind::flags_at_top);
}

TEST_F(X86LoopInterrupt, NmisMidALoopOfEveryRegisterSeeAPassBoundaryInTheReferenceShape)
{
    check(true, LoopKind::every_register);
}

TEST_F(X86LoopInterrupt, NmisMidALoopOfEveryRegisterSeeAPassBoundaryWithTheLoopInRegisters)
{
    check(false, LoopKind::every_register);
}

} // namespace
