// A loop whose body crosses a page boundary, which the faster shape
// translates as one block on both pages that jumps back to its own start:
// a remapped or unmapped second page, stores into either page's code, a
// debugger's breakpoint and the guest's single-step on the second page
// behave as in the reference shape, which runs the body as two blocks.
#include "run-fixture.h"
#include "tcg/region.h"

#include <string>

namespace
{

// The page boundary the loop crosses (identity-mapped, 4 KiB pages).
constexpr uint32_t BOUNDARY = 0xa000;

// Paging with the first 4 MiB identity-mapped through one page table at
// 0x101000 (so that the page at BOUNDARY can be remapped on its own), and a
// #PF handler that records CR2, the faulting EIP, EAX and ECX at 0x600..0x60c.
const char *paging = R"(
    mov edi, 0x101000
    mov eax, 3
    mov ecx, 1024
.pt:
    mov [edi], eax
    add eax, 0x1000
    add edi, 4
    loop .pt
    mov dword [0x100000], 0x101003
    SETGATE 14, pf_handler
    PAGING_ON
)";

// The loop: ECX passes of EAX += ECX + 0x11111111 + 1 (the last immediate at
// pg2imm on the second page), T bytes of it before BOUNDARY: T = 1 splits
// the first ADD, T = 2 puts the boundary after it, 2 < T < 7 splits the
// second ADD, T = 7 starts the second page at pg2.  With STORE, each pass
// stores DL into the code at STORE's address after the ADD at pg2.  tramp,
// just before the loop on its first page, zeroes EAX and jumps to it: a
// direct jump on that page, which could chain to the loop's block.
std::string loop_code(int t, const std::string &store = "")
{
    return R"(
pf_handler:
    mov ebx, cr2
    mov [0x600], ebx
    mov ebx, [esp + 4]
    mov [0x604], ebx
    mov [0x608], eax
    mov [0x60c], ecx
    hlt
db_handler:
    inc dword [0x620]
    iretd
    times )" +
           std::to_string(BOUNDARY - RUN_BOOT_ORIGIN - t - 4) +
           R"( - ($ - $$) db 0xcc
tramp:
    xor eax, eax
    jmp short loop_top
loop_top:
    add eax, ecx
    add eax, 0x11111111
pg2:
    add eax, byte 1
pg2imm equ pg2 + 2
)" + (store.empty() ? "" : "    mov [" + store + "], dl\n") +
           R"(
    dec ecx
    jnz loop_top
    ret
)";
}

// The loop's first run, its EAX stored at 0x700.
const char *first_run = R"(
    mov ecx, 100
    call tramp
    mov [0x700], eax
)";

uint32_t loop_result(uint32_t passes, uint32_t first_imm, uint32_t last_imm)
{
    uint32_t eax = 0;
    for (uint32_t ecx = passes; ecx; ecx--) {
        eax += ecx + first_imm + last_imm;
    }
    return eax;
}

class X86PageLoop : public X86ShapeBootTest
{
  protected:
    // A fresh start in one shape, the results at 0x600..0x7ff zeroed; a
    // trace naming the shape and the split.
    std::string reset(bool reference, int t)
    {
        X86ShapeBootTest::reset(reference, 0x600, 0x200);
        return std::string(reference ? "reference" : "faster") + " shape, " + std::to_string(t) +
               " bytes before the page end";
    }
};

const int splits[] = {1, 2, 4, 7};

// The loop runs, its second page is then mapped to a copy whose immediate
// at pg2imm is 2 and the mapping flushed (INVLPG of that page, or a CR3
// reload): the loop, entered through tramp's direct jump on its first page
// (a block the remapping leaves alone), runs the new code.  Then the page
// is made not present: the loop faults fetching it, at the instruction
// that reaches into it, with the registers of the first pass.
TEST_F(X86PageLoop, ASecondPageRemappedOrUnmappedBetweenRunsIsFetchedAnew)
{
    for (int t : splits) {
        for (bool cr3 : {false, true}) {
            for (bool reference : {true, false}) {
                const std::string shape = reset(reference, t);
                SCOPED_TRACE(shape + (cr3 ? ", CR3 reload" : ", INVLPG"));
                const std::string flush =
                    cr3 ? "    mov ebx, cr3\n    mov cr3, ebx\n" : "    invlpg [0xa000]\n";
                // The #PF handler halts with IF clear too.
                EXPECT_TRUE(boot(std::string(paging) + first_run + R"(
    mov esi, 0xa000
    mov edi, 0x50000
    mov ecx, 1024
    rep movsd
    mov byte [0x50000 + (pg2imm - 0xa000)], 2
    mov dword [0x101000 + (0xa000 >> 12) * 4], 0x50003
)" + flush + R"(
    mov ecx, 100
    call tramp
    mov [0x704], eax
    mov dword [0x101000 + (0xa000 >> 12) * 4], 0
)" + flush + R"(
    mov ecx, 100
    call tramp
    mov dword [0x708], 1
    hlt
)" + loop_code(t)));
                EXPECT_EQ(loop_result(100, 0x11111111, 1), read_phys<uint32_t>(0x700));
                EXPECT_EQ(loop_result(100, 0x11111111, 2), read_phys<uint32_t>(0x704));
                EXPECT_EQ(0u, read_phys<uint32_t>(0x708)) << "no fault on the unmapped page";
                EXPECT_EQ(BOUNDARY, read_phys<uint32_t>(0x600)) << "CR2";
                uint32_t top = BOUNDARY - t;
                uint32_t eip = t == 1 ? top : t < 7 && t > 2 ? top + 2 : BOUNDARY;
                EXPECT_EQ(eip, read_phys<uint32_t>(0x604)) << "the faulting EIP";
                uint32_t eax = t == 1 ? 0 : t < 7 ? 100 : 100 + 0x11111111;
                EXPECT_EQ(eax, read_phys<uint32_t>(0x608)) << "EAX at the fault";
                EXPECT_EQ(100u, read_phys<uint32_t>(0x60c)) << "ECX at the fault";
            }
        }
    }
}

// Each pass stores into the loop's code after the ADD at pg2: into that
// ADD's immediate on the second page, or into the first page's ADD
// immediate (its low byte).  Every later pass runs the stored byte.
TEST_F(X86PageLoop, AStoreIntoEitherPageOfTheLoopShowsOnTheNextPass)
{
    for (int t : splits) {
        for (bool second : {true, false}) {
            for (bool reference : {true, false}) {
                const std::string shape = reset(reference, t);
                SCOPED_TRACE(shape + ", a store into the " + (second ? "second" : "first") +
                             " page");
                ASSERT_TRUE(boot(std::string(paging) + R"(
    mov ecx, 10
    xor eax, eax
    mov dl, 5
    call loop_top
    mov [0x700], eax
    hlt
)" + loop_code(t, second ? "pg2imm" : "loop_top + 3")));
                EXPECT_TRUE(stub_vectors().empty());
                uint32_t expect = 0;
                for (uint32_t ecx = 10; ecx; ecx--) {
                    bool stored = ecx < 10;
                    expect += ecx + (!second && stored ? 0x11111105 : 0x11111111) +
                              (second && stored ? 5 : 1);
                }
                EXPECT_EQ(expect, read_phys<uint32_t>(0x700));
            }
        }
    }
}

// A debugger's breakpoint on the second page's first instruction, set
// after the loop has run once (its block translated and jumping back to
// itself): the next run stops there on its first pass, and resumed
// finishes.
TEST_F(X86PageLoop, ABreakpointOnTheSecondPageStopsTheLoopThere)
{
    for (int t : splits) {
        for (bool reference : {true, false}) {
            const std::string shape = reset(reference, t);
            SCOPED_TRACE(shape);
            ASSERT_TRUE(boot(std::string(paging) + first_run + R"(
    hlt
    mov ecx, 100
    xor eax, eax
    call loop_top
    mov [0x704], eax
    hlt
)" + loop_code(t)));
            EXPECT_EQ(loop_result(100, 0x11111111, 1), read_phys<uint32_t>(0x700));
            uint32_t pg2 = BOUNDARY + 7 - t;
            cpu_breakpoint_insert(cs, pg2, BP_GDB, nullptr);
            cs->halted = 0;
            EXPECT_FALSE(run_until_halt(2));
            cpu_breakpoint_remove_all(cs, BP_GDB);
            EXPECT_EQ(pg2, env->eip);
            EXPECT_EQ(100u, env->regs[R_ECX]);
            EXPECT_EQ(100u + 0x11111111, env->regs[R_EAX]);
            EXPECT_EQ(0u, read_phys<uint32_t>(0x704));
            EXPECT_TRUE(run_until_halt(2));
            EXPECT_EQ(loop_result(100, 0x11111111, 1), read_phys<uint32_t>(0x704));
        }
    }
}

// The guest single-steps the loop (TF set, a #DB handler counting the
// traps) after it has run once without: one trap per instruction, in both
// shapes the same count.
TEST_F(X86PageLoop, TheGuestSingleSteppingTheLoopTrapsOnEveryInstruction)
{
    for (int t : splits) {
        for (bool reference : {true, false}) {
            const std::string shape = reset(reference, t);
            SCOPED_TRACE(shape);
            ASSERT_TRUE(boot(std::string(paging) + R"(
    SETGATE 1, db_handler
    mov ecx, 100
    xor eax, eax
    call loop_top
    mov ecx, 3
    xor eax, eax
    pushfd
    or dword [esp], 0x100
    popfd
    call loop_top
    pushfd
    and dword [esp], ~0x100
    popfd
    mov [0x700], eax
    hlt
)" + loop_code(t)));
            EXPECT_TRUE(stub_vectors().empty());
            EXPECT_EQ(loop_result(3, 0x11111111, 1), read_phys<uint32_t>(0x700));
            // CALL, 5 instructions a pass, RET, PUSHFD, AND, POPFD.
            EXPECT_EQ(1u + 5 * 3 + 1 + 3, read_phys<uint32_t>(0x620));
        }
    }
}

// The block that starts at the loop's top after a run of the loop: on two
// pages, jumping back to its start, where the rest of the loop on the
// second page holds no other jump and nothing that ends a block; on its
// first page otherwise: a CALL there, a forward JCC, an OUT (which ends the
// block though the look-ahead lets it through: the block is translated
// again on its first page), the reference shape.
TEST_F(X86PageLoop, OnlyALoopWhoseRestEndsInItsBackEdgeIsOneBlockOnBothPages)
{
    const struct {
        const char *what;
        std::string code; // after the ADD at pg2, each pass
        bool reference;
        bool both_pages;
        int insns;
    } rows[] = {
        {"the plain loop", "", false, true, 5},
        {"a CALL", "    call sub\n", false, false, 2},
        {"a forward JCC", "    test ecx, 0\n    jnz $ + 2\n", false, false, 2},
        {"an OUT", "    out 0x80, al\n", false, false, 2},
        {"the reference shape", "", true, false, 2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        reset(row.reference, 7);
        std::string loop = loop_code(7);
        loop.insert(loop.find("\n    dec ecx"), "\n" + row.code);
        ASSERT_TRUE(boot(std::string(paging) + first_run + R"(
    hlt
sub:
    ret
)" + loop));
        EXPECT_EQ(loop_result(100, 0x11111111, 1), read_phys<uint32_t>(0x700));
        struct Found {
            int blocks = 0;
            bool both_pages = false;
            bool self_jump = false;
            int insns = 0;
        } found;
        tcg_tb_foreach(
            [](gpointer, gpointer value, gpointer data) -> gboolean {
                const auto *tb = static_cast<const TranslationBlock *>(value);
                auto *f = static_cast<Found *>(data);
                if (tb->page_addr[0] == BOUNDARY - 7 && !(tb_cflags(tb) & CF_INVALID)) {
                    f->blocks++;
                    f->both_pages = !tb_page_single(tb);
                    f->self_jump = tb->self_jump >= 0;
                    f->insns = tb->icount;
                }
                return FALSE;
            },
            &found);
        EXPECT_EQ(1, found.blocks);
        EXPECT_EQ(row.both_pages, found.both_pages);
        EXPECT_EQ(row.both_pages, found.self_jump);
        EXPECT_EQ(row.insns, found.insns);
    }
}

} // namespace
