// Direct exits to another guest page in both code shapes.  In the faster
// shape such an exit keeps the block it reached in an inline cache, so this
// is where a cached block that outlives a change of the target page's
// mapping or code, a block of one virtual address taken for another that
// shares its code, or a fault the cache skips would show.  Page A (ending
// at its page's end) runs passes that leave it for page B through every
// direct exit form (E8, E9, 0F 8x, 7x, the fall-through past the page end)
// and come back; a software interrupt at the top of each pass leaves
// through the execution loop.  Every exit adds its own weight of B's
// constant, so a wrong block on any exit changes the sums.  Page C ends
// with an instruction that reaches into page D, whose block is on both
// pages: a jump and a call's return on C go to it through the cache rather
// than a chaining slot, and a remap of D must reach it.
#include "run-fixture.h"
#include "tcg/tcg.h"

namespace
{

// Results (32-bit words from 0x700):
//  0 the passes with B on frame 0x201000 (constant 1)
//  1 B remapped to frame 0x202000 (0x100) by a PTE store and INVLPG
//  2 frame 0x202000's constant rewritten by a store to its code (0x40)
//  3 the alias: A's frame at 0x40002000 too, B there on 0x203000
//    (0x10000); runs alternating with A at 0x40000000
//  4-6 B unmapped: CR2, the faulting EIP, ECX at the fault
//  7 B back on 0x201000 by a CR3 reload
//  8 the end marker
//  9, 10 page C's passes, whose last instruction reaches into page D (a
//        block on two pages, entered by a jump and by a call's return),
//        with D on frame 0x205000 (constant 1), then remapped to 0x206000
//        (0x100)
constexpr uint32_t RESULTS = 0x700;
constexpr int NRESULTS = 11;
constexpr int PASSES = 8;

const char *program = R"(
    SETGATE 14, pf_handler
    SETGATE 0x41, int41_handler
    mov dword [0x100000], 0x00000083
    mov dword [0x100000 + (0x40000000 >> 22) * 4], 0x00101003
    mov dword [0x101000], 0x00200003
    mov dword [0x101004], 0x00201003
    mov dword [0x101008], 0x00200003
    mov dword [0x10100c], 0x00203003
    mov dword [0x101010], 0x00204003
    mov dword [0x101014], 0x00205003
    PAGING_ON
    mov esp, 0x3f0000
    mov esi, page_a
    mov edi, 0x201000 - (page_a_end - page_a)
    mov ecx, page_a_end - page_a
    rep movsb
    mov ebx, 1
    mov edi, 0x201000
    call put_b
    mov ebx, 0x100
    mov edi, 0x202000
    call put_b
    mov ebx, 0x10000
    mov edi, 0x203000
    call put_b
    mov esi, page_c
    mov edi, 0x205000 - (page_c_end - page_c)
    mov ecx, page_c_end - page_c
    rep movsb
    mov ebx, 1
    mov edi, 0x205000
    call put_d
    mov ebx, 0x100
    mov edi, 0x206000
    call put_d

    mov ebx, 0x40001000 - (page_a_end - page_a)
    call run_a
    mov [0x700], eax
    mov dword [0x101004], 0x00202003
    invlpg [0x40001000]
    call run_a
    mov [0x704], eax
    mov dword [0x202000 + b_call_imm - b_code], 0x40
    call run_a
    mov [0x708], eax

    xor edx, edx
    mov ebp, 4
.alias:
    mov ebx, 0x40003000 - (page_a_end - page_a)
    call run_a
    add edx, eax
    mov ebx, 0x40001000 - (page_a_end - page_a)
    call run_a
    add edx, eax
    dec ebp
    jnz .alias
    mov [0x70c], edx

    mov dword [0x101004], 0
    invlpg [0x40001000]
    mov [jmp_esp], esp
    call run_a
    hlt
pf_resume:
    mov dword [0x101004], 0x00201003
    mov eax, cr3
    mov cr3, eax
    call run_a
    mov [0x71c], eax
    mov ebx, 0x40005000 - (page_c_end - page_c)
    call run_a
    mov [0x724], eax
    mov dword [0x101014], 0x00206003
    invlpg [0x40005000]
    call run_a
    mov [0x728], eax
    mov dword [0x720], 0x600d
    hlt

; D's code at EDI with its constant EBX
put_d:
    COPY_TO_EDI d_code, d_code_end
    imul eax, ebx, 7
    mov [edi + d_cross_imm - d_code], eax
    imul eax, ebx, 6
    mov [edi + d_six_imm - d_code], eax
    ret

; EAX = the sum of PASSES passes of page A at EBX
run_a:
    xor eax, eax
    mov ecx, PASSES
    call ebx
    ret

; B's code at EDI with its constant EBX: exit n adds n * EBX
put_b:
    COPY_TO_EDI b_code, b_code_end
    lea eax, [ebx * 2]
    mov [edi + b_call_imm - b_code], ebx
    mov [edi + b_jmp_imm - b_code], eax
    lea eax, [ebx * 3]
    mov [edi + b_jcc32_imm - b_code], eax
    lea eax, [ebx * 4]
    mov [edi + b_jcc8_imm - b_code], eax
    lea eax, [ebx * 5]
    mov [edi + b_fall_imm - b_code], eax
    ret

pf_handler:
    mov eax, cr2
    mov [0x710], eax
    mov eax, [esp + 4]
    mov [0x714], eax
    mov [0x718], ecx
    mov esp, [jmp_esp]
    jmp pf_resume

int41_handler:
    add eax, 0x1000000
    iretd

jmp_esp: dd 0

; Page A's code, placed to end at its page's end; B follows at +0x1000
; from page A's start, so B's labels are reached as b_code + offset.
page_a:
a_top:
    int 0x41
    call near B(b_call)
    jmp near B(b_jmp)
a_1:
    test cl, 1
    jnz near B(b_jcc32)
a_2:
    test cl, 2
    jnz short B(b_jcc8)
a_3:
    dec ecx
    jnz near a_top
page_a_end:

b_code:
b_fall:
    db 0x05
b_fall_imm: dd 0
    ret
b_call:
    db 0x05
b_call_imm: dd 0
    ret
b_jmp:
    db 0x05
b_jmp_imm: dd 0
    jmp near A(a_1)
b_jcc32:
    db 0x05
b_jcc32_imm: dd 0
    jmp near A(a_2)
b_jcc8:
    db 0x05
b_jcc8_imm: dd 0
    jmp near A(a_3)
b_code_end:

; Page C ends with an instruction that reaches into page D: on odd ECX a
; jump goes straight to it, on even ECX a call to D returns to it.
page_c:
c_top:
    test cl, 1
    jnz short c_cross
    call near D(d_six)
c_cross:
    db 0x05
page_c_end:

d_code:
d_cross_imm: dd 0
    dec ecx
    jnz near C(c_top)
    ret
d_six:
    db 0x05
d_six_imm: dd 0
    ret
d_code_end:
)";

// Copies the code from %1 to %2 to EDI, which it keeps.
const char *copy_macro = R"(
%macro COPY_TO_EDI 2
    push edi
    mov esi, %1
    mov ecx, %2 - %1
    rep movsb
    pop edi
%endmacro
)";

// B(label) from page A's code, A(label) from B's: the assembled address
// with the two copies' distance, page A's end being B's start.
const char *macros = R"(
%define B(l) (page_a_end + (l - b_code))
%define A(l) (b_code - (page_a_end - (l)))
%define D(l) (page_c_end + (l - d_code))
%define C(l) (d_code - (page_c_end - (l)))
)";

// What the passes leave with B's constant K: per pass the interrupt's
// 0x1000000, the call's K, the jump's 2K, 3K on odd ECX, 4K with ECX's
// bit 1; at the end the fall-through's 5K.
uint32_t passes_sum(uint32_t k)
{
    uint32_t sum = 0;
    for (uint32_t c = PASSES; c > 0; c--) {
        sum += 0x1000000 + k + 2 * k + ((c & 1) ? 3 * k : 0) + ((c & 2) ? 4 * k : 0);
    }
    return sum + 5 * k;
}

// Page C's passes with D's constant K: 7K each, 6K more on even ECX.
uint32_t page_end_sum(uint32_t k)
{
    uint32_t sum = 0;
    for (uint32_t c = PASSES; c > 0; c--) {
        sum += 7 * k + ((c & 1) ? 0 : 6 * k);
    }
    return sum;
}

// The same with the call's constant rewritten to CALL_K.
uint32_t passes_sum_call(uint32_t k, uint32_t call_k)
{
    return passes_sum(k) - PASSES * k + PASSES * call_k;
}

// Both shapes ended alike, with the N results WANT and no stray exception.
template <typename Outcome>
void expect_same_outcome(const Outcome &ref, const Outcome &fast, const uint32_t *want, int n)
{
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(ref.results[i], fast.results[i]) << "result " << i;
        EXPECT_EQ(want[i], fast.results[i]) << "result " << i;
    }
    expect_reference_state(ref, fast);
}

class X86JumpIC : public X86ShapeBootTest
{
  protected:
    ShapeOutcome run(bool reference)
    {
        std::string source = std::string(copy_macro) + macros + "%define PASSES " +
                             std::to_string(PASSES) + "\n" + program;
        return run_shape(reference, source, RESULTS, NRESULTS);
    }
};

TEST_F(X86JumpIC, CrossPageExitsFollowRemapsRewritesAliasesAndFaults)
{
    ShapeOutcome ref = run(true);
    ShapeOutcome fast = run(false);
    const uint32_t b_call = 0x40001000 + 6;
    const uint32_t want[NRESULTS] = {
        passes_sum(1),
        passes_sum(0x100),
        passes_sum_call(0x100, 0x40),
        4 * (passes_sum(0x10000) + passes_sum_call(0x100, 0x40)),
        b_call,
        b_call,
        PASSES,
        passes_sum(1),
        0x600d,
        page_end_sum(1),
        page_end_sum(0x100),
    };
    expect_same_outcome(ref, fast, want, NRESULTS);
}

// Indirect transfers through a pointer at a fixed address, in both code
// shapes: the faster shape leaves them through an inline cache keyed on the
// eip they loaded.  Page A's passes (run at 0x40001000, ending at its page's
// end) leave for page B through every such form: JMP and CALL through a
// 32-bit address (FF 25, FF 15), JMP with a segment prefix (3E FF 25) and
// through a 16-bit address (67 FF 26).  The JMP's pointer alternates between
// two targets pass by pass, so a cache that went to the block it found the
// last time, whatever the pointer holds now, changes the sums; then B's code
// is rewritten, B remapped to another frame, B unmapped (the fault must be
// at the target, with the pass's ECX) and mapped again by a CR3 reload.
//
// Results (32-bit words from 0x700):
//  0 the passes with B on frame 0x202000
//  1 the first target's constant rewritten by a store to its code (0x40)
//  2 B remapped to frame 0x203000, a copy with the second target's
//    constant 0x300
//  3-5 B unmapped: CR2, the faulting EIP, ECX at the fault
//  6 B back on frame 0x202000 by a CR3 reload
//  7 the end marker
constexpr int NPOINTER_RESULTS = 8;

const char *pointer_program = R"(
    SETGATE 14, pf_handler
    mov dword [0x100000], 0x00000083
    mov dword [0x100000 + (0x40000000 >> 22) * 4], 0x00101003
    mov dword [0x101004], 0x00201003
    mov dword [0x101008], 0x00202003
    PAGING_ON
    mov esp, 0x3f0000
    mov esi, page_a
    mov edi, 0x202000 - (page_a_end - page_a)
    mov ecx, page_a_end - page_a
    rep movsb
    mov edi, 0x202000
    call put_b
    mov edi, 0x203000
    call put_b
    mov dword [0x203000 + t_j2_imm - b_code], 0x300
    mov dword [0x604], RB(t_c)
    mov dword [0x608], RB(t_s)
    mov dword [0x60c], RB(t_w)

    call run_a
    mov [0x700], eax
    mov dword [0x202000 + t_j1_imm - b_code], 0x40
    call run_a
    mov [0x704], eax
    mov dword [0x101008], 0x00203003
    invlpg [0x40002000]
    call run_a
    mov [0x708], eax
    mov dword [0x101008], 0
    invlpg [0x40002000]
    mov [jmp_esp], esp
    call run_a
    hlt
pf_resume:
    mov dword [0x101008], 0x00202003
    mov eax, cr3
    mov cr3, eax
    call run_a
    mov [0x718], eax
    mov dword [0x71c], 0x600d
    hlt

run_a:
    xor eax, eax
    mov ecx, PASSES
    mov ebx, 0x40002000 - (page_a_end - page_a)
    call ebx
    ret

; B's code at EDI with its constants
put_b:
    COPY_TO_EDI b_code, b_code_end
    mov dword [edi + t_j1_imm - b_code], J1
    mov dword [edi + t_j2_imm - b_code], J2
    mov dword [edi + t_c_imm - b_code], C
    mov dword [edi + t_s_imm - b_code], S
    mov dword [edi + t_w_imm - b_code], W
    ret

pf_handler:
    mov eax, cr2
    mov [0x70c], eax
    mov eax, [esp + 4]
    mov [0x710], eax
    mov [0x714], ecx
    mov esp, [jmp_esp]
    jmp pf_resume

jmp_esp: dd 0

page_a:
a_top:
    mov edx, RB(t_j1)
    test cl, 1
    jnz .odd
    mov edx, RB(t_j2)
.odd:
    mov [0x600], edx
    jmp [0x600]
a_1:
    call [0x604]
    db 0x3e
    jmp [0x608]
a_2:
    db 0x67, 0xff, 0x26
    dw 0x60c
a_3:
    dec ecx
    jnz near a_top
    ret
page_a_end:

b_code:
t_j1:
    db 0x05
t_j1_imm: dd 0
    jmp near A(a_1)
t_j2:
    db 0x05
t_j2_imm: dd 0
    jmp near A(a_1)
t_c:
    db 0x05
t_c_imm: dd 0
    ret
t_s:
    db 0x05
t_s_imm: dd 0
    jmp near A(a_2)
t_w:
    db 0x05
t_w_imm: dd 0
    jmp near A(a_3)
b_code_end:
)";

constexpr uint32_t J1 = 1, J2 = 0x100, C = 0x10000, S = 0x1000000, W = 0x10;

// The passes' sum: odd ECX goes to the first target, even to the second.
uint32_t pointer_sum(uint32_t j1, uint32_t j2)
{
    uint32_t sum = 0;
    for (uint32_t c = PASSES; c > 0; c--) {
        sum += ((c & 1) ? j1 : j2) + C + S + W;
    }
    return sum;
}

class X86PointerJumpIC : public X86ShapeBootTest
{
  protected:
    ShapeOutcome run(bool reference)
    {
        std::string source = copy_macro;
        for (auto [name, value] : {std::pair{"PASSES", uint32_t(PASSES)},
                                   {"J1", J1},
                                   {"J2", J2},
                                   {"C", C},
                                   {"S", S},
                                   {"W", W}}) {
            source += std::string("%define ") + name + " " + std::to_string(value) + "\n";
        }
        source += "%define RB(l) (0x40002000 + (l - b_code))\n"
                  "%define A(l) (b_code - (page_a_end - (l)))\n";
        source += pointer_program;
        return run_shape(reference, source, RESULTS, NPOINTER_RESULTS);
    }
};

TEST_F(X86PointerJumpIC, FixedPointerTransfersFollowThePointerRewritesRemapsAndFaults)
{
    ShapeOutcome ref = run(true);
    ShapeOutcome fast = run(false);
    const uint32_t second_target = 0x40002000 + 5 + 5;
    const uint32_t want[NPOINTER_RESULTS] = {
        pointer_sum(J1, J2),    pointer_sum(0x40, J2),
        pointer_sum(J1, 0x300), second_target,
        second_target,          PASSES,
        pointer_sum(0x40, J2),  0x600d,
    };
    expect_same_outcome(ref, fast, want, NPOINTER_RESULTS);
}

// NMIs sent from another thread while the guest runs a loop whose every
// exit is a transfer through a fixed pointer (a CALL whose callee drops
// the return address, JMPs on to the next block and back to the top):
// each must be taken at a block's start although no exit goes back to the
// execution loop or through the probe.  At
// every NMI ESI + ECX is N, or one more inside a pass; the handler's call
// through a pointer adds to EDI; the loop ends with ESI = N.
constexpr uint32_t POINTER_NMI_PASSES = 10000000;

const std::string pointer_nmi_program = R"(
    mov dword [0x814], 1
top:
    call [p_add]
back:
    dec ecx
    jz .done
    jmp [p_top]
.done:
    mov [0x80c], esi
.halt:
    hlt
    jmp .halt
add_one:
    add esp, 4
    jmp [p_inc]
inc_esi:
    inc esi
    jmp [p_back]
nmi_handler:
    push eax
)" + nmi_passes_check + R"(    call [p_count]
    pop eax
    iretd
count:
    inc edi
    ret
p_add: dd add_one
p_inc: dd inc_esi
p_back: dd back
p_top: dd top
p_count: dd count
)";

// A loop of PASSES passes under NMIs whose handler adds one to EDI per NMI
// and whose end stores ESI = PASSES.
class ExitCacheNmiTest : public X86ShapeBootTest
{
  protected:
    void check(bool reference, const std::string &program, uint32_t passes)
    {
        uint32_t taken = run_nmi_passes(reference, program, passes, passes);
        EXPECT_EQ(env->regs[R_EDI], taken) << (reference ? "reference shape" : "faster shape");
    }
};

class X86PointerJumpICNmi : public ExitCacheNmiTest
{
};

TEST_F(X86PointerJumpICNmi, NmisAmongFixedPointerTransfersInTheReferenceShape)
{
    check(true, pointer_nmi_program, POINTER_NMI_PASSES);
}

TEST_F(X86PointerJumpICNmi, NmisAmongFixedPointerTransfersThroughInlineCaches)
{
    check(false, pointer_nmi_program, POINTER_NMI_PASSES);
}

// NMIs sent from another thread while the guest runs a loop of two blocks
// on two pages whose every pass leaves each block through a direct exit to
// the other page (a JMP, then a taken JNZ), so that every exit of the loop
// is an inline cache's hit: each NMI must still be taken at a block's
// start, as a hit enters its block where the block checks for an exit
// request.  At every NMI ESI + ECX is N, or one more inside a pass; the
// handler adds to EDI; the loop ends with ESI = N.
constexpr uint32_t PAGES_NMI_PASSES = 40000000;

const std::string pages_nmi_program = R"(
    mov dword [0x814], 1
    jmp top
nmi_handler:
    push eax
)" + nmi_passes_check + R"(    inc edi
    pop eax
    iretd
    align 4096
top:
    inc esi
    jmp other_page
    align 4096
other_page:
    dec ecx
    jnz top
    mov [0x80c], esi
.halt:
    hlt
    jmp .halt
)";

class X86JumpICNmi : public ExitCacheNmiTest
{
};

TEST_F(X86JumpICNmi, NmisAmongExitsToAnotherPageInTheReferenceShape)
{
    check(true, pages_nmi_program, PAGES_NMI_PASSES);
}

TEST_F(X86JumpICNmi, NmisAmongExitsToAnotherPageThroughInlineCaches)
{
    check(false, pages_nmi_program, PAGES_NMI_PASSES);
}

} // namespace
