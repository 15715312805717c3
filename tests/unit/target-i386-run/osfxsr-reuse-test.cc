// Blocks used again after CR4.OSFXSR changes.  A block whose translation
// did not look at the bit serves both of its values, so this is where a
// block translated for one value that runs under the other would show: an
// SSE form that no longer raises #UD, or raises it where the kernel has
// just allowed it, reached through a chained slot, an exit's inline cache
// or the jump-cache probe.  Each round runs the same code under one value
// of the bit and flips it at its end (or rewrites it unchanged, for the
// row that counts translations without a change):
//  - plain: integer loops (sixteen of them), MMX, FXSAVE and FXRSTOR, no SSE form; its
//    blocks chain into the SSE block below and jump to another page's,
//  - sse: a block mixing integer code with MOVD, PADDD, LDMXCSR and
//    STMXCSR, reached from plain by a chaining slot and by an inline cache,
//  - an indirect jump's loop, whose exits go through the probe.
// The #UD handler counts the faults and checks each one's eip against the
// address the code named before the instruction.
#include "run-fixture.h"
#include "tcg/tcg.h"

namespace
{

constexpr uint32_t RESULTS = 0x700;
constexpr int ROUNDS = 6;
constexpr int PER_ROUND = 6;
constexpr int NRESULTS = ROUNDS * PER_ROUND + 1;
constexpr uint16_t MARK_PORT = 0xe7;
constexpr uint32_t TOGGLE = 0x6f0; // what each round's end XORs into CR4

// Per round r at RESULTS + 4 * (PER_ROUND * r + i):
//  0 the #UD faults in the round
//  1 EAX after the SSE block: 2 * (r + 5) when SSE forms run, r + 5 else
//  2 the FXSAVE image's XMM0 low dword (pattern 0x5a5a5a5a when not saved)
//  3 the image's MXCSR (pattern when not saved)
//  4 STMXCSR's store (pattern when it raised)
//  5 plain's integer and MMX checksum
// and after the rounds: the OR of every fault's eip XOR the named one.
const char *program = R"(
%macro LOOP3 0
    mov ecx, 3
%%loop:
    add ebx, ecx
    dec ecx
    jnz %%loop
%endmacro
    SETGATE 6, ud_handler
    mov eax, cr0
    and eax, ~0xc          ; EM and TS clear: x87, MMX and SSE run
    or eax, 0x22           ; MP, NE
    mov cr0, eax
    fninit
    xor ebp, ebp
    jmp round

; EAX = EBX, doubled by the SSE forms when they run.
sse_block:
    mov eax, ebx
    mov dword [ud_at], .s1
    mov dword [ud_resume], .s1_end
.s1:
    movd xmm0, ebx
.s1_end:
    mov dword [ud_at], .s2
    mov dword [ud_resume], .s2_end
.s2:
    paddd xmm0, xmm0
.s2_end:
    mov dword [ud_at], .s3
    mov dword [ud_resume], .s3_end
.s3:
    movd eax, xmm0
.s3_end:
    mov dword [mx_value], 0x1f80
    mov dword [ud_at], .s4
    mov dword [ud_resume], .s4_end
.s4:
    ldmxcsr [mx_value]
.s4_end:
    mov dword [ud_at], .s5
    mov dword [ud_resume], .s5_end
.s5:
    stmxcsr [mx_store]
.s5_end:
    jmp sse_back

round:
    mov dword [ud_count], 0
    mov al, 1
    out MARK_PORT, al      ; the round's first translation count
    mov edi, ebp
    imul edi, edi, PER_ROUND * 4
    add edi, RESULTS

    ; plain: no SSE form.
    xor ebx, ebx
    mov ecx, 40
.p1:
    add ebx, ecx
    dec ecx
    jnz .p1
%rep 16
    LOOP3
%endrep
    movd mm0, ebx
    paddd mm0, mm0
    movd esi, mm0
    add ebx, esi
    emms
    mov eax, 0x5a5a5a5a
    mov ecx, 512 / 4
    push edi
    mov edi, fx_area
    rep stosd
    pop edi
    mov eax, ebp
    add eax, 0x1000
    movd mm1, eax
    fxsave [fx_area]
    fxrstor [fx_area]
    mov eax, [fx_area + 160]
    mov [edi + 8], eax
    mov eax, [fx_area + 24]
    mov [edi + 12], eax
    mov [edi + 20], ebx
    mov dword [mx_store], 0x5a5a5a5a
    mov ebx, ebp
    add ebx, 5
    ; Rounds 2 and 3 (one of each value) reach the SSE block from the
    ; next page, through the inline caches of two cross-page exits; the
    ; others straight from here, through a chaining slot (a jump back, so
    ; that the translation of this block does not go on into it).
    test ebp, 2
    jnz near far_page_entry
    jmp sse_block

sse_back:
    mov [edi + 4], eax
    mov eax, [mx_store]
    mov [edi + 16], eax

    ; an indirect jump's loop: its exits go through the probe.
    mov ecx, 30
.ind:
    mov eax, .ind_next
    jmp eax
.ind_next:
    dec ecx
    jnz .ind

    mov eax, [ud_count]
    mov [edi], eax
    mov al, 2
    out MARK_PORT, al      ; the round's last translation count
    mov eax, cr4
    xor eax, [TOGGLE]
    mov cr4, eax
    inc ebp
    cmp ebp, ROUNDS
    jb round
    mov eax, [ud_bad]
    mov [RESULTS + ROUNDS * PER_ROUND * 4], eax
    hlt

ud_handler:
    push eax
    mov eax, [esp + 4]
    xor eax, [ud_at]
    or [ud_bad], eax
    inc dword [ud_count]
    mov eax, [ud_resume]
    mov [esp + 4], eax
    pop eax
    iretd

align 4
ud_count: dd 0
ud_bad: dd 0
ud_at: dd 0
ud_resume: dd 0
mx_value: dd 0
mx_store: dd 0
align 16
fx_area: times 512 db 0

; On the next page: the cross-page exit's target, which goes on to the
; SSE block.
align 4096
far_page_entry:
    jmp near sse_block
)";

class X86OsfxsrReuse : public X86ShapeBootTest
{
  protected:
    struct Outcome {
        ShapeOutcome shape;
        // Translations and probe-miss helper calls in each round (between
        // its two marks).
        std::vector<uint64_t> translations, misses;
    };
    Outcome run(bool reference, uint32_t toggle)
    {
        Outcome o;
        uint64_t at_start = 0, misses_at_start = 0;
        run_ports().on_write = [&](uint16_t port, uint32_t value, unsigned) {
            if (port != MARK_PORT) {
                return;
            }
            uint64_t n = zatomic_read(&tb_gen_code_calls);
            uint64_t m = zatomic_read(&tb_lookup_miss_helper_calls);
            if (value == 1) {
                at_start = n;
                misses_at_start = m;
            } else {
                o.translations.push_back(n - at_start);
                o.misses.push_back(m - misses_at_start);
            }
        };
        std::string source = "%define RESULTS " + std::to_string(RESULTS) + "\n%define ROUNDS " +
                             std::to_string(ROUNDS) + "\n%define PER_ROUND " +
                             std::to_string(PER_ROUND) + "\n%define MARK_PORT " +
                             std::to_string(MARK_PORT) + "\n%define TOGGLE " +
                             std::to_string(TOGGLE) + "\n" + program;
        reset(reference, RESULTS, 4 * NRESULTS);
        write_phys(TOGGLE, &toggle, 4);
        o.shape.results.clear();
        EXPECT_TRUE(boot(source)) << (reference ? "reference shape" : "faster shape");
        for (int i = 0; i < NRESULTS; i++) {
            o.shape.results.push_back(read_phys<uint32_t>(RESULTS + 4 * i));
        }
        for (int i = 0; i < 8; i++) {
            o.shape.regs[i] = env->regs[i];
        }
        o.shape.vectors = stub_vectors();
        run_ports().on_write = nullptr;
        return o;
    }
    // What round R leaves with SSE forms enabled or not.
    static std::vector<uint32_t> expected_round(int r, bool sse)
    {
        const uint32_t pattern = 0x5a5a5a5a;
        uint32_t sum = 40 * 41 / 2 + 16 * 6;
        // XMM0 as the last round with SSE forms left it (the FXSAVE comes
        // before this round's): two rounds back, none before round 1.
        uint32_t xmm0 = r >= 3 ? 2u * (r - 2 + 5) : 0u;
        return {
            sse ? 0u : 5u,           sse ? 2u * (r + 5) : uint32_t(r + 5),
            sse ? xmm0 : pattern,    sse ? 0x1f80u : pattern,
            sse ? 0x1f80u : pattern, sum + 2 * sum,
        };
    }
};

// Rounds alternate between the two values of the bit, starting with SSE off;
// both shapes give what the architecture says, with the reuse in place.
TEST_F(X86OsfxsrReuse, SseFormsFollowTheBitAcrossBlocksTranslatedForTheOther)
{
    for (bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference shape" : "faster shape");
        Outcome o = run(reference, CR4_OSFXSR_MASK);
        ASSERT_EQ(o.shape.results.size(), size_t(NRESULTS));
        for (int r = 0; r < ROUNDS; r++) {
            SCOPED_TRACE(testing::Message() << "round " << r);
            bool sse = r & 1;
            std::vector<uint32_t> want = expected_round(r, sse);
            for (int i = 0; i < PER_ROUND; i++) {
                EXPECT_EQ(o.shape.results[PER_ROUND * r + i], want[i]) << "result " << i;
            }
        }
        EXPECT_EQ(o.shape.results[ROUNDS * PER_ROUND], 0u) << "a #UD at another instruction";
        EXPECT_TRUE(o.shape.vectors.empty()) << testing::PrintToString(o.shape.vectors);
    }
}

// The blocks of plain and the loop's are translated once for both values:
// after the first change only the SSE block and the blocks that carry their
// flags word in their code are translated again, and after both values
// have been seen nothing is.  The same rounds without a change are the
// measure of what a round translates anyway.
TEST_F(X86OsfxsrReuse, BlocksThatDoNotReadTheBitAreTranslatedOnce)
{
    Outcome flip = run(false, CR4_OSFXSR_MASK);
    Outcome same = run(false, 0);
    ASSERT_EQ(flip.translations.size(), size_t(ROUNDS));
    ASSERT_EQ(same.translations.size(), size_t(ROUNDS));
    // Round 0 translates plain's blocks (its seventeen loops', its MMX and
    // FXSAVE code's, the indirect loop's) as well as the SSE block's.
    EXPECT_GE(flip.translations[0], 20u);
    EXPECT_EQ(flip.translations[0], same.translations[0]);
    EXPECT_EQ(same.translations[1], 0u);
    // Round 1 runs under the other value: the SSE block is translated again
    // (its forms now decode), and the few blocks holding the flags word in
    // their code; plain's loops are not.
    EXPECT_GE(flip.translations[1], 1u);
    EXPECT_LE(flip.translations[1], 6u);
    for (int r = 2; r < ROUNDS; r++) {
        // Rounds 2 and 3 first reach the SSE block from the other page.
        EXPECT_LE(flip.translations[r], r < 4 ? 2u : 0u) << "round " << r;
        // The indirect loop's probe finds its block inline: a reused block
        // probing with the flags word it was translated under would miss
        // on every pass.
        EXPECT_LE(flip.misses[r], 6u) << "round " << r;
    }
}

} // namespace
