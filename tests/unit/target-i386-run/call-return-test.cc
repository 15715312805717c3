// Near calls and returns in both code shapes.  In the faster shape a
// direct near call opens a host call frame and a return that leaves the
// frame's state returns through it (a host RET into the call's block,
// which jumps on to the return address), so this is where a frame taken
// for the wrong return, a frame that outlives a change of mappings or
// flags, a stack that overflows or is left misaligned, or guest state the
// frame path forgets would show.  One program runs every case, recording
// its results; both shapes must leave the same results, registers and
// faults, and the values the program's own arithmetic gives.
#include "run-fixture.h"
#include "tcg/region.h"
#include "tcg/tcg.h"

namespace
{

// Results (32-bit words from 0x700):
//  0 the nested calls' sum (every encoding of near call and return)
//  1 ESP after them
//  2, 3 recursions 100 and 100000 deep: r = 3 * r + k on the way back
//  4 a callee that moves its return address on by one instruction
//  5 returns to a pushed address (no call), and the real return after
//  6 a callee that returns past its caller to the caller's caller
//    (4-6 summed over passes that alternate with ordinary returns from
//    the same call sites)
//  7 a longjmp out of a 50-deep recursion, then calls again
//  8 the instruction at a return address, rewritten by the callee
//  9, 10 the code at a return address when its page is mapped elsewhere
//        by the callee (first the same page, then another)
//  11-13 a return whose pop faults: CR2, the faulting EIP, the handler's ESP
//  14-16 a callee that switches to a 16-bit stack before it returns (in
//        passes that alternate with ones that do not): ESP after the last
//        push on return, and the words the last 16- and 32-bit pushes wrote
//  17 a callee whose software interrupt's handler calls in turn
//  18 a recursion through a helper call (the x87 stack), 100 deep
//  19 the end marker
//  20, 21 returns to 32-bit and to 16-bit code (a callee that jumps to a
//         16-bit code segment before it returns), in alternate passes
constexpr uint32_t RESULTS = 0x700;
constexpr int NRESULTS = 22;

const char *program = R"(
    mov esp, 0x3f0000
    SETGATE 0x41, int41_handler
    ; ---- every encoding, nested
    xor eax, eax
    call f_a                ; E8 rel32
    mov ebx, f_b
    call ebx                ; FF /2 register
    call [fptr]             ; FF /2 memory
    call word f16           ; 66 E8 rel16, returned by 66 C3
    mov bx, f16
    call bx                 ; 66 FF /2 register
    call word [fptr16]      ; 66 FF /2 memory
    push word 3
    call word f16b          ; returned by 66 C2
    push 5
    push 7
    call f_c                ; returned by C2 imm16
    mov [0x700], eax
    mov [0x704], esp
    ; ---- recursion below and beyond any frame limit
    mov ecx, 100
    xor eax, eax
    call rec
    mov [0x708], eax
    mov ecx, 100000
    xor eax, eax
    call rec
    mov [0x70c], eax
    ; ---- returns elsewhere than pushed: each call site returns as
    ; pushed with ECX even, elsewhere with ECX odd; by the last pass every
    ; edge of the code has run (none leaves through the execution loop)
    mov ecx, 4
.other_returns:
    mov eax, 0x1234
    call skipper
    mov eax, 0xdead
    add [0x710], eax
    call push_ret
    add dword [0x714], 0x100
    mov eax, 0x10
    call outer_skip
    add eax, 0x1000
    add [0x718], eax
    loop .other_returns
    ; ---- longjmp-like ESP reload
    mov [jmp_esp], esp
    mov ecx, 50
    call deep
    hlt
resume:
    xor eax, eax
    call f_a
    call f_a
    add eax, [0x71c]
    mov [0x71c], eax
    ; ---- the callee rewrites the instruction at its return address
    call smc_caller
    ; ---- the callee maps the return address's page elsewhere
    mov dword [0x100000], 0x00000083
    mov dword [0x100000 + (0x40000000 >> 22) * 4], 0x00101003
    mov dword [0x101000], 0x00200003
    PAGING_ON
    mov esi, snip_a
    mov edi, 0x200000
    mov ecx, snip_end - snip_a
    rep movsb
    mov esi, snip_b
    mov edi, 0x201000
    mov ecx, snip_end - snip_a
    rep movsb
    mov dword [remap_pass], 0
    mov ebx, 0x40000000
    jmp ebx
after_remap:
    cmp dword [remap_pass], 2
    je .remapped
    mov [0x724], eax
    mov dword [remap_pass], 2
    mov ebx, 0x40000000
    jmp ebx
.remapped:
    mov [0x728], eax
    ; ---- a return whose pop faults (the page after 0x40000000 is absent)
    mov dword [0x101000], 0x00200003
    invlpg [0x40000000]
    SETGATE 14, pf_handler
    mov [jmp_esp], esp
    call pop_fault
    hlt
pf_resume:
    ; ---- a 16-bit stack at the return with EBP odd, the 32-bit one
    ; with EBP even
    mov ebp, 4
.stack16:
    mov esp, 0x7000
    call to_ss16
    mov esp, 0x17000
    push ebp
    mov [0x738], esp
    mov ax, 0x10
    mov ss, ax
    nop
    dec ebp
    jnz .stack16
    mov esp, 0x3f0000
    ; ---- a 16-bit code segment at the return with EBP odd: the callee
    ; jumps to one and returns from there to the same eip; the bytes there
    ; take one way in 32-bit code and another in 16-bit code
    mov ebp, 4
.code16:
    call to_cs16
    db 0xb8, 0x01, 0x00, 0xeb, .in16 - .in32
.in32:
    inc dword [0x750]
    jmp 0x08:.code16_next
bits 16
.in16:
    inc dword [0x754]
    jmp dword 0x08:.code16_next
bits 32
.code16_next:
    dec ebp
    jnz .code16
    mov eax, [0x6ffc]
    mov [0x73c], eax
    mov eax, [0x16ffc]
    mov [0x740], eax
    ; ---- a software interrupt inside a callee
    xor eax, eax
    call with_int
    mov [0x744], eax
    ; ---- helper calls under open frames
    fninit
    fld1
    mov ecx, 100
    call xrec
    fistp dword [0x748]
    mov dword [0x74c], 0x600d
    hlt

f_a:
    add eax, 1
    call f_a2
    add eax, 0x10
    ret
f_a2:
    add eax, 0x100
    ret
f_b:
    add eax, 0x1000
    call f_a
    ret
f16:
    add eax, 0x10000
    o16 ret
f16b:
    add ax, [esp + 2]
    add eax, 0x100000
    o16 ret 2
f_c:
    add eax, [esp + 4]
    add eax, [esp + 8]
    ret 8
fptr:
    dd f_a
fptr16:
    dw f16

rec:
    test ecx, ecx
    jz .out
    dec ecx
    push ecx
    call rec
    pop edx
    imul eax, eax, 3
    add eax, edx
.out:
    ret

skipper:
    test ecx, 1
    jz .back
    add dword [esp], 5      ; past the MOV EAX of the caller
.back:
    add eax, 1
    ret
push_ret:
    test ecx, 1
    jz .back
    push .landing
    ret
.landing:
    add dword [0x714], 1
.back:
    ret
outer_skip:
    call mid_skip
    add eax, 0x100000       ; skipped when mid_skip returns past it
    ret
mid_skip:
    add eax, 1
    test ecx, 1
    jz .back
    add esp, 4              ; drop the return into outer_skip
.back:
    ret

deep:
    dec ecx
    jz .jump
    call deep
    hlt
.jump:
    mov esp, [jmp_esp]
    mov dword [0x71c], 0x50000
    jmp resume

jmp_esp:
    dd 0
remap_pass:
    dd 0

align 4096
smc_caller:
    call smc_patch
.site:
    mov eax, 0x11111111
    mov [0x720], eax
    ret
align 4096
smc_patch:
    mov dword [smc_caller.site + 1], 0x22222222
    ret

; Copied to 0x200000 and 0x201000 and run at 0x40000000: the same layout,
; another EAX after the call.
snip_a:
    mov ebx, remapper
    call ebx
    mov eax, 0xa
    mov ebx, after_remap
    jmp ebx
snip_b:
    mov ebx, remapper
    call ebx
    mov eax, 0xb
    mov ebx, after_remap
    jmp ebx
snip_end:
remapper:
    cmp dword [remap_pass], 2
    jne .keep
    mov dword [0x101000], 0x00201003
    invlpg [0x40000000]
.keep:
    ret

pop_fault:
    mov esp, 0x40001000
    ret
pf_handler:
    mov eax, cr2
    mov [0x72c], eax
    mov eax, [esp + 4]
    mov [0x730], eax
    mov [0x734], esp
    mov esp, [jmp_esp]
    jmp pf_resume

to_ss16:
    test ebp, 1
    jz .back
    mov ax, 0x30
    mov ss, ax
    nop
.back:
    ret

to_cs16:
    test ebp, 1
    jz .back
    jmp 0x28:.in16
.back:
    ret
bits 16
.in16:
    o32 ret
bits 32

with_int:
    call f_a
    int 0x41
    call f_a
    ret
int41_handler:
    call f_a
    add eax, 0x1000000
    iretd

xrec:
    test ecx, ecx
    jz .out
    dec ecx
    fadd st0, st0
    call xrec
    fld1
    faddp
.out:
    ret
)";

class X86CallReturn : public X86ShapeBootTest
{
  protected:
    using Outcome = ShapeOutcome;
    Outcome run(bool reference) { return run_shape(reference, program, RESULTS, NRESULTS); }
};

uint32_t recursion(uint32_t n)
{
    uint32_t r = 0;
    for (uint32_t k = 0; k < n; k++) {
        r = 3 * r + k;
    }
    return r;
}

TEST_F(X86CallReturn, EveryCaseLeavesTheSameStateInBothShapes)
{
    Outcome ref = run(true);
    Outcome fast = run(false);
    const uint32_t f_a = 0x111;
    const uint32_t want[NRESULTS] = {
        // f_a, f_b, [fptr], f16 twice, f16b with its 3, f_c with 5 + 7
        f_a + (0x1000 + f_a) + f_a + 0x20000 + 0x10000 + 0x100003 + 12,
        0x3f0000,
        recursion(100),
        recursion(100000),
        2 * 0xdead + 2 * 0x1235,
        0x400 + 2,
        2 * (0x10 + 1 + 0x100000 + 0x1000) + 2 * (0x10 + 1 + 0x1000),
        0x50000 + 2 * f_a,
        0x22222222,
        0xa,
        0xb,
        0x40001000,
        0, // the RET's address: checked below against the shapes
        0x40001000 - 16,
        0x16ffc,
        1,
        2,
        2 * f_a + f_a + 0x1000000,
        // x87: x = 1; x = 2x down 100 levels, then x + 1 up each: 2^100 +
        // 100 does not fit; fistp stores the integer indefinite.
        0x80000000,
        0x600d,
        2,
        2,
    };
    for (int i = 0; i < NRESULTS; i++) {
        EXPECT_EQ(ref.results[i], fast.results[i]) << "result " << i;
        if (i != 12) {
            EXPECT_EQ(want[i], fast.results[i]) << "result " << i;
        }
    }
    EXPECT_NE(0u, fast.results[12]);
    expect_reference_state(ref, fast);
}

// NMIs sent from another thread while the guest runs nested calls: each
// is taken at a block's start, in the middle of a call chain, and drops
// the open frames; the handler calls in turn.  At every NMI ESI + 2 * ECX
// is 2 * N, or one or two more inside a pass; the calls the handler makes
// add to EDI; the loop ends with ESI = 2 * N.
constexpr uint32_t NMI_PASSES = 20000000;

const char *nmi_program = R"(
    mov dword [0x814], 1
top:
    call add_one
    call add_one
    dec ecx
    jnz top
    mov [0x80c], esi
    mov [0x810], edi
.halt:
    hlt
    jmp .halt
add_one:
    call inc_esi
    ret
inc_esi:
    inc esi
    ret
nmi_handler:
    push eax
    inc dword [0x804]
    lea eax, [esi + ecx * 2 - 2 * NMI_PASSES]
    cmp eax, 2
    jbe .ok
    inc dword [0x800]
.ok:
    call count
    call count
    pop eax
    iretd
count:
    inc edi
    ret
)";

class X86CallReturnNmi : public X86ShapeBootTest
{
  protected:
    void check(bool reference)
    {
        uint32_t taken = run_nmi_passes(reference, nmi_program, NMI_PASSES, 2 * NMI_PASSES);
        // An NMI sent as the loop ended may come after the guest stored EDI
        // (the check of the halt and the NMI race the guest's last
        // instructions), so the handler's calls are counted in EDI itself.
        EXPECT_EQ(env->regs[R_EDI], 2 * taken) << (reference ? "reference shape" : "faster shape");
    }
};

TEST_F(X86CallReturnNmi, NmisAmongNestedCallsInTheReferenceShape)
{
    check(true);
}

TEST_F(X86CallReturnNmi, NmisAmongNestedCallsThroughHostFrames)
{
    check(false);
}

} // namespace
