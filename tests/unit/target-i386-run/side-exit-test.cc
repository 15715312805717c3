// Loops whose body leaves through conditional jumps to code outside the
// loop (strlen's test of each word): the faster shape keeps such a loop one
// block that jumps back to its own start, each jump an exit of its own on
// its taken edge, where the reference ends a block at every one.  Each row
// runs both shapes and compares what the guest sees at the exit, fault or
// NMI with the reference and with the loop worked out here, the jumps'
// conditions taken from the host CPU's own: every condition code in its
// short and near forms (with and without an operand-size prefix) and JECXZ, JCXZ, LOOP (ECX and
// CX), LOOPE and LOOPNE, with one and with three exits, taken on the first pass, on a late one or
// never; a page fault after an exit; a store into the loop's own code; NMIs while the loop runs.
#include "accel/tcg/cpu-exec.h"
#include "nmi-loop.h"
#include "run-fixture.h"
#include "tcg/region.h"
#include "tcg/tcg.h"

#include <algorithm>
#include <functional>

namespace
{

// Whether condition code CC holds after the host's own CMP A, B.
bool host_cc(int cc, uint32_t a, uint32_t b)
{
    uint8_t r = 0;
#define HOST_CC(n, suffix)                                                                         \
    case n:                                                                                        \
        __asm__("cmpl %2, %1\n\tset" suffix " %0" : "=q"(r) : "r"(a), "r"(b) : "cc");              \
        break;
    switch (cc) {
        HOST_CC(0, "o")
        HOST_CC(1, "no")
        HOST_CC(2, "b")
        HOST_CC(3, "ae")
        HOST_CC(4, "e")
        HOST_CC(5, "ne")
        HOST_CC(6, "be")
        HOST_CC(7, "a")
        HOST_CC(8, "s")
        HOST_CC(9, "ns")
        HOST_CC(10, "p")
        HOST_CC(11, "np")
        HOST_CC(12, "l")
        HOST_CC(13, "ge")
        HOST_CC(14, "le")
        HOST_CC(15, "g")
    }
#undef HOST_CC
    return r != 0;
}

// The arithmetic flags (OF SF ZF AF PF CF) of the host's CMP A, B.
uint32_t host_cmp_flags(uint32_t a, uint32_t b)
{
    uint16_t ax;
    uint8_t of;
    __asm__("cmpl %3, %2\n\tlahf\n\tseto %1" : "=a"(ax), "=&q"(of) : "r"(a), "r"(b) : "cc");
    return ((ax >> 8) & 0xd5) | (of ? 0x800 : 0);
}

// One way out of the loop: the jump (to the label "%s"), what it runs on
// (ECX from the site's first word for the counter forms) and when it is
// taken, with A the first word and B the second (CMP A, B before it).
struct Exit {
    std::string name;
    std::string jump; // printf format, the exit label's name its argument
    bool counter;     // ECX = A before the CMP
    std::function<bool(uint32_t, uint32_t)> taken;
};

std::vector<Exit> every_exit()
{
    static const char *const cc_names[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                             "s", "ns", "p", "np", "l", "ge", "le", "g"};
    std::vector<Exit> v;
    for (int cc = 0; cc < 16; cc++) {
        // The operand-size forms too (the program lies below 64 KiB, so
        // their targets are the same).
        for (const char *form : {"short", "near", "o16 short", "o16 near"}) {
            bool o16 = form[0] == 'o';
            std::string jcc =
                std::string(o16 ? "o16 j" : "j") + cc_names[cc] + " " + (form + (o16 ? 4 : 0));
            std::string jump = jcc + " %s";
            if (o16 && form[4] == 'n') {
                // nasm gives "o16 jcc near" a 32-bit displacement: the
                // prefixed form's 16-bit one is written out.
                char bytes[64];
                snprintf(bytes, sizeof(bytes), "db 0x66, 0x0f, 0x%x\n    dw %%s - ($ + 2)",
                         0x80 + cc);
                jump = bytes;
            }
            v.push_back(
                {jcc, jump, false, [cc](uint32_t a, uint32_t b) { return host_cc(cc, a, b); }});
        }
    }
    v.push_back({"jecxz", "jecxz %s", true, [](uint32_t a, uint32_t) { return a == 0; }});
    v.push_back({"jcxz", "jcxz %s", true, [](uint32_t a, uint32_t) { return (a & 0xffff) == 0; }});
    v.push_back({"loop", "loop %s", true, [](uint32_t a, uint32_t) { return a - 1 != 0; }});
    v.push_back({"loop cx", "loop %s, cx", true,
                 [](uint32_t a, uint32_t) { return ((a - 1) & 0xffff) != 0; }});
    v.push_back(
        {"loope", "loope %s", true, [](uint32_t a, uint32_t b) { return a - 1 != 0 && a == b; }});
    v.push_back(
        {"loopne", "loopne %s", true, [](uint32_t a, uint32_t b) { return a - 1 != 0 && a != b; }});
    return v;
}

// The word pairs a site's jump is taken on and not taken on, from a few
// that between them make every form go either way.
bool pick_pairs(const Exit &e, uint32_t pair_taken[2], uint32_t pair_not[2])
{
    static const uint32_t pairs[][2] = {
        {1, 1},
        {2, 2},
        {2, 3},
        {1, 2},
        {0, 0},
        {0, 1},
        {0x80000000, 1},
        {1, 0x80000000},
        {0x7fffffff, 0xffffffff},
        {0xffffffff, 0x7fffffff},
        {0x10000, 0},
        {3, 1},
        {0x10001, 0x10001},
        {0x10001, 5},
        {6, 3},
    };
    bool got_taken = false, got_not = false;
    for (const auto &p : pairs) {
        bool t = e.taken(p[0], p[1]);
        if (t && !got_taken) {
            pair_taken[0] = p[0], pair_taken[1] = p[1];
            got_taken = true;
        }
        if (!t && !got_not) {
            pair_not[0] = p[0], pair_not[1] = p[1];
            got_not = true;
        }
    }
    return got_taken && got_not;
}

constexpr uint32_t PASSES = 50;
constexpr uint32_t OUT = 0x900; // flags, exit (0xff none), passes, sum, fault's CR2, EIP, site
constexpr uint32_t DATA = 0x300000;
// Paging's data: 0x40000000 on DATA_PHYS, the page after it not present.
constexpr uint32_t FAULT_DATA = 0x40000000;
constexpr uint32_t DATA_PHYS = 0x200000;

struct Scenario {
    int sites;     // exits in the loop body
    int exit_site; // 1-based; 0: none taken
    uint32_t exit_pass;
    bool fault = false;     // site 2's first word of EXIT_PASS lies on the absent page
    bool patch = false;     // the body rewrites its first ADD's immediate from 7 to 5
    bool far_exits = false; // the exits' code starts the page after the next
    // The passes' count ends the loop through its back edge's fall-through
    // (DEC, JNZ top) instead of an exit of its own (DEC, JZ; JMP top).
    bool jcc_back_edge = false;
};

// The loop: per pass ESI + 1, then per site two words from EBX on, the
// site's jump, and the sum EBP = (EBP + A + K) * 3 (K the ADD's immediate).
std::string loop_program(const Exit &e, const Scenario &sc, uint32_t data)
{
    std::string p;
    char line[256];
    if (sc.fault) {
        p += paging_one_page_at_1g();
    }
    snprintf(line, sizeof(line), R"(
    mov dword [0x%x], %s
    mov ebx, 0x%x
    xor esi, esi
    xor ebp, ebp
    mov edi, %u
    jmp top
top:
    inc esi
)",
             OUT + 24, sc.sites >= 2 ? "site2" : "0", data, PASSES);
    p += line;
    for (int k = 1; k <= sc.sites; k++) {
        snprintf(line, sizeof(line), "site%d:\n    mov eax, [ebx]\n    mov edx, [ebx + 4]\n", k);
        p += line;
        p += "    add ebx, 8\n";
        if (e.counter) {
            p += "    mov ecx, eax\n";
        }
        p += "    cmp eax, edx\n    ";
        snprintf(line, sizeof(line), e.jump.c_str(), ("exit" + std::to_string(k)).c_str());
        p += line;
        p += "\n    add ebp, eax\n";
        if (k == 1) {
            // INTO with OF clear brings env eip up to date in the middle of
            // the body: the exits before and after it leave from different
            // points of the lazily kept eip.
            p += "    test ebp, 0\n    into\n";
            p += "patch:\n    add ebp, strict dword 7\n";
            if (sc.patch) {
                p += "    mov dword [patch + 2], 5\n";
            }
        }
        p += "    lea ebp, [ebp + ebp * 2]\n";
    }
    if (sc.jcc_back_edge) {
        p += "    dec edi\n    jnz top\n";
    } else {
        p += "    dec edi\n    jz passes_done\n    jmp top\npasses_done:\n";
    }
    p += "    mov dword [0x904], 0xff\n    jmp done\n";
    if (sc.far_exits) {
        // Past the next page too: a breakpoint on the page after a block's
        // makes that block one instruction long (it might go on there).
        p += "    align 4096\n    times 4096 db 0xcc\n";
    }
    for (int k = 1; k <= sc.sites; k++) {
        snprintf(line, sizeof(line), "exit%d:\n    mov dword [0x904], %d\n    jmp done\n", k, k);
        p += line;
    }
    p += R"(
done:
    pushfd
    pop dword [0x900]
    mov [0x908], esi
    mov [0x90c], ebp
    cli
.halt:
    hlt
    jmp .halt
)";
    if (sc.fault) {
        p += R"(
pf_handler:
    mov eax, cr2
    mov [0x910], eax
    mov eax, [esp + 4]
    mov [0x914], eax
    mov [0x908], esi
    mov [0x90c], ebp
    mov dword [0x904], 0xfa
    cli
.halt:
    hlt
    jmp .halt
)";
    }
    return p;
}

// The words the loop reads, pass by pass and site by site.
std::vector<uint32_t> loop_data(const Exit &e, const Scenario &sc)
{
    uint32_t t[2], n[2];
    pick_pairs(e, t, n);
    std::vector<uint32_t> w;
    for (uint32_t pass = 1; pass <= PASSES; pass++) {
        for (int k = 1; k <= sc.sites; k++) {
            bool take = k == sc.exit_site && pass == sc.exit_pass;
            w.push_back(take ? t[0] : n[0]);
            w.push_back(take ? t[1] : n[1]);
        }
    }
    return w;
}

// The loop worked out here: where it leaves, after how many passes, with
// which sum, ECX and flags of its last CMP.
struct Model {
    uint32_t exit, passes, sum, ecx, flags, ebx;
};

Model run_model(const Exit &e, const Scenario &sc, const std::vector<uint32_t> &w, uint32_t data)
{
    Model m{0xff, 0, 0, 0, 0, data};
    uint32_t imm = 7;
    size_t at = 0;
    for (uint32_t pass = 1; pass <= PASSES; pass++) {
        m.passes = pass;
        for (int k = 1; k <= sc.sites; k++) {
            if (sc.fault && k == 2 && pass == sc.exit_pass) {
                m.exit = 0xfa;
                return m;
            }
            uint32_t a = w[at], b = w[at + 1];
            at += 2;
            m.ebx += 8;
            if (e.counter) {
                // LOOP's count down; the CX forms only the low half.
                bool loops = e.jump.rfind("loop", 0) == 0;
                bool cx = e.jump.find("cx") != std::string::npos;
                m.ecx = loops ? (cx ? (a & 0xffff0000) | ((a - 1) & 0xffff) : a - 1) : a;
            }
            m.flags = host_cmp_flags(a, b);
            if (e.taken(a, b)) {
                m.exit = (uint32_t)k;
                return m;
            }
            m.sum += a;
            if (k == 1) {
                m.sum += imm;
                imm = sc.patch ? 5 : imm;
            }
            m.sum *= 3;
        }
    }
    return m;
}

int self_loop_blocks()
{
    int n = 0;
    tcg_tb_foreach(
        [](gpointer, gpointer value, gpointer data) -> gboolean {
            const auto *tb = static_cast<const TranslationBlock *>(value);
            *static_cast<int *>(data) += tb->self_jump >= 0 && tb->icount > 4;
            return FALSE;
        },
        &n);
    return n;
}

class X86SideExit : public X86ShapeBootTest
{
  protected:
    // Runs the scenario in both shapes; compares them with each other and
    // with the model.  Returns false once a row failed.
    bool check(const Exit &e, const Scenario &sc)
    {
        std::string what = e.name + ", " + std::to_string(sc.sites) + " exits, exit " +
                           std::to_string(sc.exit_site) + " on pass " +
                           std::to_string(sc.exit_pass) + (sc.fault ? ", fault" : "") +
                           (sc.patch ? ", code store" : "") +
                           (sc.jcc_back_edge ? ", conditional back edge" : "");
        SCOPED_TRACE(what);
        uint32_t t[2], n[2];
        EXPECT_TRUE(pick_pairs(e, t, n)) << "no pair for both ways";
        uint32_t data =
            sc.fault ? FAULT_DATA + 0x1000 - 8 * (sc.sites * (sc.exit_pass - 1) + 1) : DATA;
        hwaddr phys = sc.fault ? DATA_PHYS + (data - FAULT_DATA) : DATA;
        std::vector<uint32_t> words = loop_data(e, sc);
        if (sc.fault) {
            words.resize((DATA_PHYS + 0x1000 - phys) / 4);
        }
        std::string program = loop_program(e, sc, data);
        ShapeOutcome out[2];
        int loops[2];
        for (bool reference : {true, false}) {
            write_phys(phys, words.data(), 4 * words.size());
            out[reference] = run_shape(reference, program, OUT, 8);
            loops[reference] = self_loop_blocks();
        }
        const ShapeOutcome &ref = out[1], &fast = out[0];
        EXPECT_EQ(ref.results, fast.results);
        EXPECT_EQ(0, memcmp(ref.regs, fast.regs, sizeof(ref.regs)))
            << testing::PrintToString(std::vector<uint32_t>(ref.regs, ref.regs + 8)) << " vs "
            << testing::PrintToString(std::vector<uint32_t>(fast.regs, fast.regs + 8));
        EXPECT_EQ(ref.eip, fast.eip);
        EXPECT_TRUE(fast.vectors.empty()) << testing::PrintToString(fast.vectors);
        if (sc.jcc_back_edge) {
            // Such a loop's own way out is its back edge's: an exit in its
            // body may be its common way (a bit decoder's loop of a few
            // passes), where leaving a self loop costs more than the
            // reference's chained blocks.
            EXPECT_EQ(loops[0], loops[1]) << "no self loop with exits of its own";
        } else {
            EXPECT_GT(loops[0], loops[1]) << "the faster shape's loop is one self loop";
        }
        Model m = run_model(e, sc, words, data);
        const std::vector<uint32_t> &r = fast.results;
        EXPECT_EQ(r[1], m.exit);
        EXPECT_EQ(r[2], m.passes);
        EXPECT_EQ(r[3], m.sum);
        EXPECT_EQ(fast.regs[R_EBX], m.ebx);
        if (e.counter && m.exit != 0xfa) {
            EXPECT_EQ(fast.regs[R_ECX], m.ecx);
        }
        if (m.exit != 0xff && m.exit != 0xfa) {
            EXPECT_EQ(r[0] & 0x8d5, m.flags) << "the flags of the exit's CMP";
        }
        if (sc.fault) {
            EXPECT_EQ(r[4], FAULT_DATA + 0x1000u) << "CR2";
            EXPECT_EQ(r[5], r[6]) << "the fault's EIP is the second site's load";
        }
        return !HasFailure();
    }
};

TEST_F(X86SideExit, EveryConditionalJumpFormLeavesALoopOnTheFirstOnALateOrOnNoPass)
{
    const Scenario scenarios[] = {
        {1, 1, 1},          // one exit, taken at once
        {3, 2, PASSES - 1}, // the middle of three, late
        {3, 3, 2},          // the last of three, on the second pass
        {3, 0, 0},          // none: out through the passes' count
        {3, 2, PASSES - 1, false, false, false, true},
        {3, 0, 0, false, false, false, true},
    };
    for (const Exit &e : every_exit()) {
        for (const Scenario &sc : scenarios) {
            if (!check(e, sc)) {
                return;
            }
        }
    }
}

TEST_F(X86SideExit, APageFaultAfterAnExitSeesTheRegistersOfItsPass)
{
    std::vector<Exit> exits = every_exit();
    for (const Exit &e :
         {exits[4 * 4], exits[4 * 5 + 1], exits[4 * 2 + 3], exits[exits.size() - 4]}) {
        for (uint32_t pass : {1u, 2u, PASSES - 3}) {
            Scenario sc{3, 0, pass, true};
            if (!check(e, sc)) {
                return;
            }
        }
    }
}

TEST_F(X86SideExit, AStoreIntoTheLoopsOwnCodeTakesEffectOnTheNextPass)
{
    std::vector<Exit> exits = every_exit();
    for (const Exit &e : {exits[4 * 4], exits[exits.size() - 4]}) {
        for (const Scenario &sc :
             {Scenario{2, 2, PASSES - 2, false, true}, Scenario{3, 0, 0, false, true}}) {
            if (!check(e, sc)) {
                return;
            }
        }
    }
}

// A debugger's breakpoint on the code a side exit goes to, two pages after
// the loop's (the loop's blocks stay as they are): the vCPU stops there on
// the pass that takes the exit, with the registers and flags of that pass,
// in both shapes, and runs on to the end when resumed.
TEST_F(X86SideExit, ABreakpointWhereAnExitGoesStopsThePassThatTakesIt)
{
    const Exit e = every_exit()[4 * 4 + 1]; // je near
    Scenario sc{3, 2, PASSES - 1};
    sc.far_exits = true;
    std::vector<uint8_t> code =
        nasm_assemble(boot_prologue() + "main:\n" + loop_program(e, sc, DATA));
    ASSERT_FALSE(HasFatalFailure());
    // exit2: mov dword [0x904], 2
    const std::vector<uint8_t> stub = {0xc7, 0x05, 0x04, 0x09, 0, 0, 2, 0, 0, 0};
    auto at = std::search(code.begin(), code.end(), stub.begin(), stub.end());
    ASSERT_NE(at, code.end());
    const uint32_t exit2 = RUN_BOOT_ORIGIN + (uint32_t)(at - code.begin());
    ASSERT_EQ(0x1000u, exit2 - (exit2 & ~0xfffu) + 0x1000 - 12)
        << "exit2 after exit1 on a page start";
    std::vector<uint32_t> words = loop_data(e, sc);
    Model m = run_model(e, sc, words, DATA);
    int loops[2];
    for (bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference shape" : "faster shape");
        reset(reference, OUT, 32);
        write_phys(DATA, words.data(), 4 * words.size());
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        write_phys(RUN_BOOT_ORIGIN, code);
        cpu_breakpoint_insert(cs, exit2, BP_GDB, nullptr);
        EXPECT_FALSE(run_until_halt(2));
        cpu_breakpoint_remove_all(cs, BP_GDB);
        EXPECT_EQ(env->eip, exit2);
        EXPECT_EQ(env->regs[R_ESI], m.passes);
        EXPECT_EQ(env->regs[R_EBP], m.sum);
        EXPECT_EQ(env->regs[R_EBX], m.ebx);
        EXPECT_EQ(cpu_compute_eflags(env) & 0x8d5, m.flags);
        EXPECT_EQ(read_phys<uint32_t>(OUT + 4), 0u) << "stopped before the exit's store";
        loops[reference] = self_loop_blocks();
        EXPECT_TRUE(run_until_halt());
        EXPECT_EQ(read_phys<uint32_t>(OUT + 4), 2u);
    }
    EXPECT_GT(loops[0], loops[1]) << "the faster shape's loop is one self loop";
}

// A loop of NMI_PASSES passes whose way out is a side exit on the last
// pass; the handler checks that ESI + ECX, the passes done and left, is
// what a pass boundary or a point inside one leaves.
const std::string nmi_program = R"(
    mov dword [0x814], 1
loop_head:
    inc esi
    cmp esi, NMI_PASSES
    jae .out
    test esi, 0x40000000
    jnz .never
    dec ecx
    jmp loop_head
.never:
    inc dword [0x800]
.out:
    mov [0x80c], esi
    mov dword [0x814], 0
    cli
.halt:
    hlt
    jmp .halt
nmi_handler:
    push eax
)" + nmi_passes_check + R"(    pop eax
    iretd
)";

TEST_F(X86SideExit, NmisTakenWhileALoopWithExitsRunsSeeItsPassesAdd)
{
    const uint32_t passes = 20000000;
    int loops[2];
    for (bool reference : {true, false}) {
        run_nmi_passes(reference, nmi_program, (int)passes, passes);
        EXPECT_EQ(env->regs[R_ECX], 1u);
        loops[reference] = self_loop_blocks();
    }
    EXPECT_GT(loops[0], loops[1]) << "the faster shape's loop is one self loop";
}

} // namespace
