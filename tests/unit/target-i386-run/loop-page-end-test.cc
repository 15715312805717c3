// A self loop's access that runs over a page end into a page the loop
// touched on an earlier pass, with the two guest pages on frames that are
// not neighbours: the access's site remembers the second page's TLB entry
// from that pass, and the crossing access must still reach both frames as
// the reference shape's does, for loads, stores and read-modify-writes of
// each size and each overhang.
#include "accel/tcg/cpu-exec.h"
#include "run-fixture.h"
#include "tcg/tcg.h"

namespace
{

// Guest page 0x40000000 on frame 0x200000 and 0x40001000 on 0x300000; the
// frame after 0x200000 holds other bytes, so a crossing access that takes
// the second page's host address for its first bytes reads or writes the
// wrong ones.
constexpr uint32_t PAGE_A = 0x40000000, PAGE_B = 0x40001000;
constexpr uint32_t FRAME_A = 0x200000, FRAME_B = 0x300000;
constexpr uint32_t OUT = 0x700;

class X86LoopPageEnd : public X86BootTest
{
  protected:
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86BootTest::TearDown();
    }
    static uint8_t pattern(uint32_t phys) { return uint8_t(phys * 13 + (phys >> 8) * 7 + 1); }
    // The three frames around the crossing (A, the one after it, B), as
    // the guest left them.
    std::vector<uint8_t> frames()
    {
        std::vector<uint8_t> all;
        for (uint32_t f : {FRAME_A, FRAME_A + 0x1000, FRAME_B}) {
            std::vector<uint8_t> page(0x1000);
            EXPECT_TRUE(X86RunMachine::read_phys(f, page.data(), page.size()));
            all.insert(all.end(), page.begin(), page.end());
        }
        return all;
    }
    // Runs CODE in one shape from a fresh TLB and fresh blocks, with the
    // frames holding their pattern; true when the guest halted.
    bool run_shape(bool reference, const std::vector<uint8_t> &code)
    {
        tcg_reference_shape = reference;
        queue_tb_flush(cs);
        cpu_reset(cs);
        cs->halted = 0;
        write_phys(OUT, std::vector<uint8_t>(0x20, 0));
        for (uint32_t f : {FRAME_A, FRAME_A + 0x1000, FRAME_B}) {
            std::vector<uint8_t> page(0x1000);
            for (uint32_t i = 0; i < page.size(); i++) {
                page[i] = pattern(f + i);
            }
            write_phys(f, page);
        }
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        write_phys(RUN_BOOT_ORIGIN, code);
        return run_until_halt();
    }
};

TEST_F(X86LoopPageEnd, ACrossingAccessAfterAPassInTheNextPageReachesBothFrames)
{
    struct Op {
        const char *what;
        const char *insn; // on [esi] with EAX
        bool writes;
    };
    const Op ops[] = {
        {"load", "mov %s, [esi]", false},
        {"store", "mov [esi], %s", true},
        {"read-modify-write", "add [esi], %s", true},
    };
    for (const Op &op : ops) {
        for (int size : {2, 4}) {
            for (int over = 1; over < size; over++) {
                SCOPED_TRACE(testing::Message() << op.what << " of " << size << " bytes, " << over
                                                << " of them in the second page");
                char insn[64];
                snprintf(insn, sizeof(insn), op.insn, size == 2 ? "ax" : "eax");
                uint32_t crossing = PAGE_B - (size - over);
                // Pass 1 at PAGE_B + 8, pass 2 over the page end; each pass
                // stores EAX after its access to OUT + 4 * pass.
                char program[1024];
                snprintf(program, sizeof(program), R"(
    mov dword [0x100000], 0x00000083
    mov dword [0x100000 + (0x%x >> 22) * 4], 0x00101003
    mov dword [0x101000], 0x%x
    mov dword [0x101004], 0x%x
    PAGING_ON
    mov esi, 0x%x
    mov edx, 0x%x
    mov edi, 0x%x
    mov ecx, 2
    call lblk
    hlt
align 64
lblk:
    mov eax, 0x5a0f3c96
    %s
    mov [edi], eax
    add edi, 4
    add esi, edx
    dec ecx
    jnz lblk
    ret
)",
                         PAGE_A, FRAME_A | 3, FRAME_B | 3, PAGE_B + 8, crossing - (PAGE_B + 8), OUT,
                         insn);
                std::vector<uint8_t> code = nasm_assemble(boot_prologue() + "main:\n" + program);
                ASSERT_FALSE(code.empty());
                std::vector<uint8_t> seen[2];
                uint32_t eax[2][2];
                for (bool reference : {true, false}) {
                    SCOPED_TRACE(reference ? "reference shape" : "faster shape");
                    ASSERT_TRUE(run_shape(reference, code));
                    seen[reference] = frames();
                    eax[reference][0] = read_phys<uint32_t>(OUT);
                    eax[reference][1] = read_phys<uint32_t>(OUT + 4);
                }
                // What the crossing access found: the end of A's frame, then
                // the start of B's.
                uint64_t old = 0;
                for (int i = 0; i < size; i++) {
                    uint32_t phys = i < size - over ? FRAME_A + 0x1000 - (size - over) + i
                                                    : FRAME_B + (i - (size - over));
                    old |= uint64_t(pattern(phys)) << (8 * i);
                }
                uint32_t mask = size == 2 ? 0xffffu : 0xffffffffu;
                uint32_t reg = 0x5a0f3c96;
                uint32_t result = op.writes ? (op.insn[0] == 'a' ? uint32_t(old) + reg : reg) & mask
                                            : uint32_t(old);
                uint32_t want_eax = op.writes ? reg : (reg & ~mask) | result;
                EXPECT_EQ(eax[true][1], want_eax) << "reference shape";
                EXPECT_EQ(eax[false][1], want_eax) << "faster shape";
                EXPECT_EQ(eax[true][0], eax[false][0]) << "the pass in the second page";
                EXPECT_TRUE(seen[true] == seen[false]) << "the frames differ between the shapes";
                if (op.writes) {
                    for (int i = 0; i < size; i++) {
                        uint32_t at = i < size - over ? 0x1000 - (size - over) + i
                                                      : 0x2000 + (i - (size - over));
                        EXPECT_EQ(seen[false][at], uint8_t(result >> (8 * i))) << "byte " << i;
                    }
                }
            }
        }
    }
}

} // namespace
