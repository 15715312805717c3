// A self loop whose XMM registers stay in host vector registers across its
// back edge (the faster shape): NMIs sent from another thread are taken at
// the top of a pass, and the handler must find every XMM register the loop
// carries in the CPU state as the reference shape leaves it there (the
// pass count in integer and double lanes, and its complement), and the
// loop's results must reach the CPU state when it ends.  The second loop
// also takes a float op's slow path on every pass (a MIN with a NaN), whose
// helper call must leave the kept registers as they were.  (The count is
// kept with SUB: a DEC keeps the carry of the flags before it, which here
// is a helper call, and a block with calls keeps env's slots.)
#include "nmi-loop.h"
#include "target-i386-vec-run/fpu-on.h"
#include "tcg/tcg-liveness.h"
#include "tcg/tcg.h"

namespace
{

constexpr uint32_t PASSES = 100000000;
constexpr uint32_t SLOW_PASSES = 5000000;

class X86XmmLoop : public X86NmiLoopTest
{
  protected:
    // XMM0: the passes done in each dword, XMM2 its complement, XMM3 the
    // same count in each double; XMM1, XMM4 and XMM5 only read.  With SLOW,
    // XMM6 = MIN(XMM6, XMM7) with a NaN in XMM7 (the result is XMM7's).
    static std::string program(bool slow)
    {
        std::string passes = std::to_string(slow ? SLOW_PASSES : PASSES);
        std::string check = R"(
    ; the complement and the doubles, from what the handler stored
    mov eax, ebx
    not eax
    mov esi, 0x790
    call check_lanes
    cvttsd2si eax, [0x7a0]
    cmp eax, ebx
    jne .bad
    cvttsd2si eax, [0x7a8]
    cmp eax, ebx
    jne .bad
)";
        return std::string(fpu_on_code) + "    SETGATE 2, nmi_handler\n    mov ecx, " + passes +
               R"(
    mov dword [0x800], 0
    mov dword [0x804], 0
    mov dword [0x808], 0
    mov dword [0x720], 0
    mov dword [0x724], 0x3ff00000
    mov dword [0x728], 0
    mov dword [0x72c], 0x7ff80000
    pxor xmm0, xmm0
    pcmpeqd xmm1, xmm1
    pxor xmm5, xmm5
    psubd xmm5, xmm1
    movq xmm4, [0x720]
    movlhps xmm4, xmm4
    movq xmm7, [0x728]
    movlhps xmm7, xmm7
    movdqa xmm6, xmm4
    pxor xmm2, xmm2
    pxor xmm3, xmm3
    mov dword [0x814], 1
loop_head:
    paddd xmm0, xmm5
    addpd xmm3, xmm4
    movdqa xmm2, xmm0
    pxor xmm2, xmm1
)" + std::string(slow ? "    minpd xmm6, xmm7\n" : "") +
               R"(
    sub ecx, 1
    jnz loop_head
    mov dword [0x814], 0
    movdqu [0x740], xmm0
    movdqu [0x750], xmm2
    movdqu [0x760], xmm3
    movdqu [0x770], xmm6
    stmxcsr [0x780]
.halt:
    hlt
    jmp .halt
; the four dwords at ESI equal EAX
check_lanes:
    cmp [esi], eax
    jne lanes_bad
    cmp [esi + 4], eax
    jne lanes_bad
    cmp [esi + 8], eax
    jne lanes_bad
    cmp [esi + 12], eax
    jne lanes_bad
    ret
lanes_bad:
    inc dword [0x800]
    ret
nmi_handler:
    pushad
    cmp dword [esp + 32], loop_head
    jne .other
    inc dword [0x804]
    movdqu [0x790], xmm2
    movdqu [0x7a0], xmm3
    movdqu [0x7b0], xmm0
    mov ebx, )" +
               passes +
               R"(
    sub ebx, [esp + 24]
    mov eax, ebx
    mov esi, 0x7b0
    call check_lanes
)" + check + R"(
    jmp .done
)" + nmi_handler_tail;
    }
    void check(bool reference, bool slow)
    {
        const uint32_t passes = slow ? SLOW_PASSES : PASSES;
        uint64_t kept = tcg_loop_vector_blocks;
        int sent = run_with_nmis(reference, program(slow));
        EXPECT_EQ(read_phys<uint32_t>(0x800), 0u) << "NMIs that saw a broken invariant";
        EXPECT_GT(read_phys<uint32_t>(0x804), 5u)
            << sent << " sent, " << read_phys<uint32_t>(0x808) << " taken elsewhere";
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(read_phys<uint32_t>(0x740 + 4 * i), passes) << i;
            EXPECT_EQ(read_phys<uint32_t>(0x750 + 4 * i), ~passes) << i;
        }
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(read_phys<double>(0x760 + 8 * i), double(passes)) << i;
            // MIN gives the second source when either is a NaN.
            uint64_t min = read_phys<uint64_t>(0x770 + 8 * i);
            EXPECT_EQ(min, slow ? 0x7ff8000000000000ull : 0x3ff0000000000000ull) << i;
        }
        // The invalid flag MINPD raised on the NaN, nothing else.
        EXPECT_EQ(read_phys<uint32_t>(0x780), slow ? 0x1f81u : 0x1f80u);
        EXPECT_EQ(env->regs[R_ECX], 0u);
        EXPECT_TRUE(stub_vectors().empty()) << testing::PrintToString(stub_vectors());
        if (reference) {
            EXPECT_EQ(tcg_loop_vector_blocks, kept) << "the reference shape keeps env's slots";
        } else {
            EXPECT_GT(tcg_loop_vector_blocks, kept) << "the loop kept its XMM registers";
        }
    }
};

// A loop reading a part of one XMM register (MOVD) and writing a part of
// another (MOVSS), each also read and written whole, next to a third read
// and written only whole: the two with partial accesses must stay in env
// (a partial load would read a stale slot, a partial store would be lost
// under the host register), while the third is kept.  The loop runs INNER
// passes OUTER times, and after each run the code after it (reached by the
// chained jump out of the loop's block, once chained) adds XMM3 to XMM7,
// so that XMM3 must reach env on that way out too.  At the end, after
// N = INNER * OUTER passes: XMM0 = N in every dword, EAX = N,
// XMM2 = (N + 1, N, N, N), XMM3 = N and XMM7 = INNER * OUTER (OUTER + 1) / 2
// (modulo 2^32) in every dword.
constexpr uint32_t INNER = 1000, OUTER = 20000;

class X86XmmLoopPartial : public X86NmiLoopTest
{
  protected:
    void check(bool reference)
    {
        uint64_t kept = tcg_loop_vector_blocks;
        run_with_nmis(reference, std::string(fpu_on_code) + "    SETGATE 2, nmi_handler\n" +
                                     "    mov edi, " + std::to_string(OUTER) + R"(
    mov dword [0x800], 0
    mov dword [0x804], 0
    mov dword [0x808], 0
    pxor xmm0, xmm0
    pxor xmm2, xmm2
    pxor xmm3, xmm3
    pxor xmm7, xmm7
    pcmpeqd xmm1, xmm1
    pxor xmm5, xmm5
    psubd xmm5, xmm1
    xor eax, eax
    mov dword [0x814], 1
outer:
    mov ecx, )" + std::to_string(INNER) +
                                     R"(
loop_head:
    paddd xmm0, xmm5
    movd eax, xmm0
    movdqa xmm6, xmm0
    movss xmm2, xmm6
    paddd xmm2, xmm5
    psubd xmm3, xmm1
    sub ecx, 1
    jnz loop_head
    paddd xmm7, xmm3
    sub edi, 1
    jnz outer
    mov dword [0x814], 0
    movdqu [0x740], xmm0
    movdqu [0x750], xmm2
    movdqu [0x760], xmm3
    movdqu [0x780], xmm7
    mov [0x770], eax
)" + nmi_loop_end + "    jmp .done\n" +
                                     nmi_handler_tail);
        const uint32_t n = INNER * OUTER;
        const uint32_t sum = uint32_t(uint64_t(INNER) * OUTER * (OUTER + 1) / 2);
        EXPECT_GT(read_phys<uint32_t>(0x804), 0u) << "NMIs taken in the loop";
        EXPECT_EQ(read_phys<uint32_t>(0x770), n) << "EAX, from XMM0's low dword";
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(read_phys<uint32_t>(0x740 + 4 * i), n) << "XMM0 " << i;
            EXPECT_EQ(read_phys<uint32_t>(0x750 + 4 * i), i == 0 ? n + 1 : n) << "XMM2 " << i;
            EXPECT_EQ(read_phys<uint32_t>(0x760 + 4 * i), n) << "XMM3 " << i;
            EXPECT_EQ(read_phys<uint32_t>(0x780 + 4 * i), sum) << "XMM7 " << i;
        }
        EXPECT_TRUE(stub_vectors().empty()) << testing::PrintToString(stub_vectors());
        if (reference) {
            EXPECT_EQ(tcg_loop_vector_blocks, kept) << "the reference shape keeps env's slots";
        } else {
            EXPECT_GT(tcg_loop_vector_blocks, kept) << "the loop kept XMM3";
        }
    }
};

TEST_F(X86XmmLoopPartial, PartAccessesNextToAKeptRegisterAndAChainedWayOutInTheReferenceShape)
{
    check(true);
}

TEST_F(X86XmmLoopPartial, PartAccessesNextToAKeptRegisterAndAChainedWayOutWithItInAHostRegister)
{
    check(false);
}

TEST_F(X86XmmLoop, NmisMidLoopSeeTheXmmRegistersOfAPassBoundaryInTheReferenceShape)
{
    check(true, false);
}

TEST_F(X86XmmLoop, NmisMidLoopSeeTheXmmRegistersOfAPassBoundaryWithThemInHostRegisters)
{
    check(false, false);
}

TEST_F(X86XmmLoop, NmisMidALoopWithAFloatSlowPathSeeTheXmmRegistersInTheReferenceShape)
{
    check(true, true);
}

TEST_F(X86XmmLoop, NmisMidALoopWithAFloatSlowPathSeeTheXmmRegistersWithThemInHostRegisters)
{
    check(false, true);
}

} // namespace
