// An access that starts just below a page whose entry it compares against:
// its last byte is on that page, so the page compare alone matches, and
// only the check that it starts on that page sends it to the slow path,
// where it faults on the unmapped page before.  Two ways an access gets
// such an entry in the faster shape: it shares the entry an access before
// it off the same base found (the block reads [EBX + 0x10] first), or its
// site's own slot holds the entry its last run at that site found (the
// crossing access comes first in the block, run once on the page before
// it runs across the page start).  Every size and kind that can cross:
// word and doubleword loads, stores and additions to memory, zero- and
// sign-extending loads, starting one to three bytes below the page.  The
// block runs in rounds, so that from the second round on the table holds
// the page.  Each crossing run must fault with CR2 its first byte and EIP
// the crossing instruction; no byte of it may be read or written, neither
// the destination register nor the frame before the data frame (where a
// fast path that kept the access would have reached).
#include "run-fixture.h"

#include <cstdio>

namespace
{

constexpr int ROUNDS = 4;
constexpr uint32_t DATA = 0x40001000; // on frame 0x201000; 0x40000000 not mapped
constexpr uint32_t FRAME_BEFORE = 0x200000;
constexpr uint32_t EDX_BEFORE = 0x55667788;
// Results: CR2 of the last fault, its EIP, the faults taken, the crossing
// access's own address.
constexpr uint32_t RESULTS = 0x700;
constexpr int NRESULTS = 4;

const char *program = R"(
    SETGATE 14, pf_handler
    mov dword [0x100000], 0x00000083
    mov dword [0x100000 + (0x40000000 >> 22) * 4], 0x00101003
    mov dword [0x101004], 0x00201003
    ; A marker in the frame before the data frame: a load that kept the
    ; crossing access would read it.
    mov dword [0x200ffc], 0xa5a5a5a5
    mov dword [0x201000], 0
    PAGING_ON
    mov esp, 0x3f0000
    mov dword [0x70c], fault_at
    mov dword [0x40001010], 0x11223344
    mov ecx, ROUNDS
round:
    mov ebx, 0x40001020
    call access
    mov edx, 0x55667788
    mov ebx, 0x40001000
    call access
    dec ecx
    jnz round
    hlt

pf_handler:
    push eax
    mov eax, cr2
    mov [0x700], eax
    mov eax, [esp + 8]
    mov [0x704], eax
    inc dword [0x708]
    pop eax
    add esp, 4
    mov dword [esp], resume
    iret

access:
%if CROSSING_FIRST
fault_at:
    INSN
resume:
    mov eax, [ebx + 0x10]
%else
    mov eax, [ebx + 0x10]
fault_at:
    INSN
resume:
%endif
    ret
)";

struct Case {
    const char *insn; // with %d for the bytes below the page
    int below;
};

const Case cases[] = {
    {"mov dx, [ebx - %d]", 1},  {"movzx edx, word [ebx - %d]", 1}, {"mov [ebx - %d], dx", 1},
    {"add [ebx - %d], dx", 1},  {"mov edx, [ebx - %d]", 1},        {"mov edx, [ebx - %d]", 2},
    {"mov edx, [ebx - %d]", 3}, {"mov [ebx - %d], edx", 1},        {"mov [ebx - %d], edx", 2},
    {"mov [ebx - %d], edx", 3}, {"add [ebx - %d], edx", 1},        {"add [ebx - %d], edx", 2},
    {"add [ebx - %d], edx", 3}, {"movsx edx, word [ebx - %d]", 1},
};

class X86ProbeJoin : public X86ShapeBootTest
{
  protected:
    void TearDown() override
    {
        tcg_short_probe_in_every_block = false;
        X86ShapeBootTest::TearDown();
    }
    ShapeOutcome run(bool reference, const Case &c, bool crossing_first)
    {
        char insn[64];
        snprintf(insn, sizeof(insn), c.insn, c.below);
        std::string source = "%define ROUNDS " + std::to_string(ROUNDS) + "\n%define INSN " + insn +
                             "\n%define CROSSING_FIRST " + (crossing_first ? "1" : "0") + "\n" +
                             program;
        return run_shape(reference, source, RESULTS, NRESULTS);
    }
};

// Outside self loops the faster shape shares entries within a block and,
// with a short probe in every block, gives each other site a slot.
TEST_F(X86ProbeJoin, AnAccessStartingBelowThePageOfItsEntryFaultsThere)
{
    for (bool short_probe : {false, true}) {
        tcg_short_probe_in_every_block = short_probe;
        for (bool crossing_first : {false, true}) {
            for (const Case &c : cases) {
                char insn[64];
                snprintf(insn, sizeof(insn), c.insn, c.below);
                for (bool reference : {true, false}) {
                    SCOPED_TRACE(std::string(insn) +
                                 (crossing_first ? ", first in its block" : ", after a load") +
                                 (reference ? ", reference shape" : ", faster shape") +
                                 (short_probe ? ", short probe in every block" : ""));
                    ShapeOutcome o = run(reference, c, crossing_first);
                    ASSERT_EQ(o.results.size(), size_t(NRESULTS));
                    EXPECT_EQ(o.results[2], uint32_t(ROUNDS)) << "faults taken";
                    EXPECT_EQ(o.results[0], DATA - c.below) << "CR2";
                    EXPECT_EQ(o.results[1], o.results[3]) << "the faulting EIP";
                    EXPECT_EQ(o.regs[R_EDX], EDX_BEFORE);
                    EXPECT_EQ(read_phys<uint32_t>(FRAME_BEFORE + 0xffc), 0xa5a5a5a5u)
                        << "the frame before the data frame";
                    EXPECT_EQ(read_phys<uint32_t>(0x201000), 0u) << "the data page's first bytes";
                    EXPECT_EQ(read_phys<uint32_t>(0x201010), 0x11223344u);
                    EXPECT_TRUE(o.vectors.empty()) << testing::PrintToString(o.vectors);
                }
            }
        }
    }
}

} // namespace
