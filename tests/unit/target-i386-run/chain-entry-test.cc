// Chained entries past a block's exit-request check.  In the faster shape
// a chaining slot that goes to a later block of its page enters it past
// that check; every cycle of chained blocks keeps an edge back that goes
// through it.  These rows run both shapes and compare where NMIs land: on
// a loop made of forward-chained blocks closed by a backward jump, and
// right after an OUT whose write raises one (an I/O instruction's block
// must leave through the check, so the NMI comes at the next instruction).
// The slots' targets are checked against that rule after each run.
#include "accel/tcg/cpu-exec.h"
#include "run-fixture.h"
#include "tcg/region.h"
#include "tcg/tcg.h"

namespace
{

// How the run's chained slots enter their blocks.
struct ChainCount {
    int past_check = 0;      // slots that enter their block past its check
    int backward_past = 0;   // of them, to a block not after the source
    int other_page_past = 0; // of them, to a block of another page
    int allowing_blocks = 0; // blocks whose slots may enter past a check
};

ChainCount count_chains()
{
    ChainCount c;
    tcg_tb_foreach(
        [](gpointer, gpointer value, gpointer data) -> gboolean {
            const auto *tb = static_cast<const TranslationBlock *>(value);
            auto &c = *static_cast<ChainCount *>(data);
            c.allowing_blocks += tb->chains_past_check;
            for (int n = 0; n < 2; n++) {
                uintptr_t dest = zatomic_read(&tb->jmp_dest[n]) & ~(uintptr_t)1;
                if (!dest || tb->jmp_insn_offset[n] == TB_JMP_OFFSET_INVALID) {
                    continue;
                }
                const auto *next = reinterpret_cast<const TranslationBlock *>(dest);
                if (!next->past_check_offset ||
                    tb->jmp_target_addr[n] != (uintptr_t)next->tc.ptr + next->past_check_offset) {
                    continue;
                }
                c.past_check++;
                c.backward_past += next->page_addr[0] <= tb->page_addr[0];
                c.other_page_past +=
                    ((next->page_addr[0] ^ tb->page_addr[0]) & TARGET_PAGE_MASK) != 0;
            }
            return FALSE;
        },
        &c);
    return c;
}

// Per pass: three blocks on the page, each ending in a JMP forward, then
// the back edge.  ESI + ECX is NMI_PASSES at a pass's boundary, one more
// inside it, which the handler checks.
const char *loop_program = R"(
    mov dword [0x814], 1
top:
    inc esi
    jmp .b
    ud2
.b:
    add edi, 3
    jmp .c
    ud2
.c:
    add edi, 5
    jmp .d
    ud2
.d:
    dec ecx
    jnz top
    mov [0x80c], esi
    mov [0x810], edi
.halt:
    hlt
    jmp .halt
nmi_handler:
    push eax
)";

class X86ChainEntry : public X86ShapeBootTest
{
  protected:
    void TearDown() override
    {
        run_ports().clear();
        X86ShapeBootTest::TearDown();
    }
    // The rule in either shape, and whether the faster shape used the
    // entries at all (else the rows would prove nothing).
    void check_chains(bool reference)
    {
        const char *shape = reference ? "reference shape" : "faster shape";
        ChainCount c = count_chains();
        EXPECT_EQ(0, c.backward_past) << shape;
        EXPECT_EQ(0, c.other_page_past) << shape;
        if (reference) {
            EXPECT_EQ(0, c.past_check) << shape;
            EXPECT_EQ(0, c.allowing_blocks) << shape;
        } else {
            EXPECT_GT(c.past_check, 0) << shape;
        }
    }
    // Both shapes' results are WANT; the faster shape leaves the
    // reference's registers, eip and (no) default stub vectors.
    void expect_outcomes(const ShapeOutcome &ref, const ShapeOutcome &fast,
                         const std::vector<uint32_t> &want)
    {
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(want[i], ref.results[i]) << "reference shape, result " << i;
            EXPECT_EQ(want[i], fast.results[i]) << "faster shape, result " << i;
        }
        expect_reference_state(ref, fast);
    }
};

constexpr uint32_t LOOP_PASSES = 20000000;

// NMIs sent from another thread reach a loop whose blocks enter one
// another past the check, and each sees a pass's boundary.
TEST_F(X86ChainEntry, NmisReachALoopOfForwardChainedBlocksInBothShapes)
{
    std::string program = std::string(loop_program) + nmi_passes_check + "    pop eax\n    iretd\n";
    for (bool reference : {true, false}) {
        run_nmi_passes(reference, program, LOOP_PASSES, LOOP_PASSES);
        EXPECT_EQ(8u * LOOP_PASSES, read_phys<uint32_t>(0x810));
        check_chains(reference);
    }
}

// Results (32-bit words from 0x700): NMIs taken at the instruction after
// the OUT that raised them, NMIs taken elsewhere, EBX (two per pass).
constexpr uint32_t RESULTS = 0x700;
constexpr int NRESULTS = 3;
constexpr int OUT_PASSES = 50;

const char *out_program = R"(
    SETGATE 2, nmi_handler
    mov esp, 0x3f0000
    mov ecx, 50
    xor ebx, ebx
top:
    mov eax, ecx
    and al, 1
    out 0x80, al
after_out:
    jmp .b
    ud2
.b:
    inc ebx
    jmp .c
    ud2
.c:
    inc ebx
    dec ecx
    jnz top
    mov [0x708], ebx
    hlt
nmi_handler:
    cmp dword [esp], after_out
    jne .late
    inc dword [0x700]
    iretd
.late:
    inc dword [0x704]
    iretd
)";

// A write of 1 to port 0x80 raises an NMI on the vCPU's own thread while
// the OUT runs: the reference takes it at the next instruction, the block
// after the OUT's.  Every other pass writes 0 and raises none, so the
// OUT's block is chained to the next (a pending NMI makes the next block's
// check leave before any chain is made).  A faster shape that entered the
// following blocks past their checks would take it at the loop's top.
TEST_F(X86ChainEntry, AnNmiRaisedByAnOutIsTakenAtTheNextInstructionInBothShapes)
{
    run_ports().on_write = [this](uint16_t port, uint32_t value, unsigned) {
        if (port == 0x80 && value == 1) {
            cpu_interrupt(cs, CPU_INTERRUPT_NMI);
        }
    };
    ShapeOutcome ref = run_shape(true, out_program, RESULTS, NRESULTS);
    check_chains(true);
    ShapeOutcome fast = run_shape(false, out_program, RESULTS, NRESULTS);
    check_chains(false);
    expect_outcomes(ref, fast, {OUT_PASSES / 2, 0, 2 * OUT_PASSES});
}

// A self loop whose block keeps its globals in host registers, loaded
// ahead of the block's check, entered on each outer pass by a chained JMP
// forward: that entry must not skip the loads.  Results: ESI, EDI.
const char *pinned_program = R"(
    mov esp, 0x3f0000
    mov ecx, 200
    xor esi, esi
    xor edi, edi
outer:
    mov edx, 37
    mov ebx, ecx
    jmp inner
    ud2
inner:
    add esi, ebx
    add edi, edx
    dec edx
    jnz inner
    dec ecx
    jnz outer
    mov [0x700], esi
    mov [0x704], edi
    hlt
)";

TEST_F(X86ChainEntry, ALoopEnteredByAForwardChainStartsWithItsRegistersInBothShapes)
{
    ShapeOutcome ref = run_shape(true, pinned_program, RESULTS, 2);
    check_chains(true);
    ShapeOutcome fast = run_shape(false, pinned_program, RESULTS, 2);
    check_chains(false);
    // ESI: 37 times each outer count; EDI: 37 + 36 + ... + 1 per pass.
    expect_outcomes(ref, fast, {37 * 200 * 201 / 2, 200 * (37 * 38 / 2)});
}

} // namespace
