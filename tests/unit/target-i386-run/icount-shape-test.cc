// Instruction counting in the faster shape against the reference: seeded
// programs of forward jumps, if/else arms, self loops, calls and returns
// (host frames in the faster shape), faults after a taken jump, on the
// fall-through and inside callees, a device write in mid-block and a timer
// interrupting at the budget's end, run under -icount shift=0 in each
// shape.  Every RDTSC there reads the instruction count, so the log of what
// each one, each fault handler and each timer interrupt saw (with the eip
// the timer interrupted) is the count at every exit the guest can see: it
// must be the same in both shapes.
#include <random>
#include <set>
#include <sstream>

#include "accel/tcg/icount.h"
#include "icount-util.h"
#include "run-fixture.h"
#include "system/cpu-timers.h"
#include "tcg/region.h"
#include "tcg/tcg.h"

namespace
{

// Where the guest logs (in the identity-mapped 4 MiB, between the page
// tables and the page at 0x200000): pairs of words (what, value), the
// program's own entries from LOG_AT on (EDI the next slot, its end stored at
// LOG_END_AT), the handlers' from HLOG_AT on (their next slot in memory at
// HLOG_END_AT: they change no register of the code they interrupt).
constexpr hwaddr LOG_AT = 0x110000, HLOG_AT = 0x180000, LOG_END_AT = 0x1f8000,
                 HLOG_END_AT = 0x1f8004;
constexpr uint32_t LOG_MAX = 0x70000;
enum LogWhat : uint32_t { LOG_TSC = 1, LOG_DE = 2, LOG_PF = 3, LOG_TIMER = 4, LOG_TIMER_EIP = 5 };

// The handlers and the timer set-up every program has.  EBP stays 0: DIV
// EBP faults (#DE) and [EBP + 0x40001000] is the page that is not present
// (#PF); each handler logs the count and steps over its 2- or 6-byte
// instruction.  The timer's handler logs the count, the eip it
// interrupted and ECX, EDI and ESI there (a repeat's place), and writes
// the EOI behind a forward jump (a device write in mid-block, run again as
// the block's last instruction).
const char *icount_frame = R"(
    SETGATE 0, de_handler
    SETGATE 0x40, timer_handler
    xor ebp, ebp
    mov edi, 0x110000
    mov dword [0x1f8004], 0x180000
    mov esp, 0x3f0000
    mov dword [0xfee000f0], 0x1ff
    mov dword [0xfee003e0], 0xb
    mov dword [0xfee00320], 0x20040
    mov dword [0xfee00380], TIMER_PERIOD
    sti
    jmp body
%macro LOGTSC 1
    push eax
    push edx
    rdtsc
    mov dword [edi], %1
    mov [edi + 4], eax
    add edi, 8
    pop edx
    pop eax
%endmacro
%macro HLOG 2
    push ebx
    mov ebx, [0x1f8004]
    mov dword [ebx], %1
    mov [ebx + 4], %2
    add dword [0x1f8004], 8
    pop ebx
%endmacro
%macro HLOGTSC 1
    push eax
    push edx
    rdtsc
    HLOG %1, eax
    pop edx
    pop eax
%endmacro
de_handler:
    HLOGTSC 2
    add dword [esp], 2
    iretd
pf_handler:
    HLOGTSC 3
    add dword [esp + 4], 6
    add esp, 4
    iretd
timer_handler:
    HLOGTSC 4
    push eax
    mov eax, [esp + 4]
    HLOG 5, eax
    HLOG 5, ecx
    HLOG 5, edi
    HLOG 5, esi
    test eax, 1
    jz .even
    add eax, 3
.even:
    mov dword [0xfee000b0], 0
    pop eax
    iretd
pc_thunk:
    mov eax, [esp]
    ret
fault_callee:
    add ebx, 3
    div ebp
    LOGTSC 1
    mov eax, [ebp + 0x40001000]
    ret
nest_callee:
    call pc_thunk
    add edx, eax
    call fault_callee
    ret
finish:
    cli
    mov dword [0xfee00320], 0x10000
    LOGTSC 1
    mov [0x1f8000], edi
    hlt
)";

// A seeded program: loops of random statements with forward jumps over
// random stretches, if/else arms, logged RDTSCs, faults and device writes.
std::string random_body(unsigned seed)
{
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    int label = 0;
    std::ostringstream o;
    static const char *arith[] = {
        "add eax, ebx", "xor edx, eax", "imul esi, eax, 7",
        "rol ebx, 3",   "inc edx",      "lea eax, [eax + ebx * 2 + 5]",
        "sub esi, edx", "shr edx, 1",   "adc eax, esi",
        "neg ebx",      "or esi, 0x10", "and eax, 0xfff7f",
        "mov bl, al",   "add dl, bl",   "bswap esi",
        "not edx",      "sbb ebx, eax", "movzx eax, dh",
        "cmc",
    };
    static const char *tests[] = {"test eax, 1",   "test ebx, 6", "cmp dl, bl",     "cmp esi, eax",
                                  "test dh, 0x80", "bt eax, 3",   "cmp eax, 0x8000"};
    static const char *conds[] = {"jz", "jnz", "jc", "jnc", "js", "jns", "jo",
                                  "jp", "jle", "jg", "jb",  "ja", "jge", "jbe"};
    std::function<void(int)> stmts = [&](int depth) {
        int n = 1 + pick(5);
        for (int i = 0; i < n; i++) {
            int what = pick(depth > 1 ? 7 : 10);
            if (what < 3) {
                o << "    " << arith[pick(sizeof(arith) / sizeof(arith[0]))] << "\n";
            } else if (what == 3) {
                o << "    LOGTSC 1\n";
            } else if (what == 4) {
                o << (pick(2) ? "    div ebp\n" : "    mov eax, [ebp + 0x40001000]\n");
            } else if (what == 5) {
                o << "    mov dword [0xfee00080], 0\n";
            } else if (what == 6) {
                static const char *callees[] = {"pc_thunk", "fault_callee", "nest_callee"};
                o << "    call " << callees[pick(3)] << "\n";
            } else if (what < 9) {
                int l = label++;
                o << "    " << tests[pick(sizeof(tests) / sizeof(tests[0]))] << "\n"
                  << "    " << conds[pick(sizeof(conds) / sizeof(conds[0]))] << " .f" << l << "\n";
                stmts(depth + 1);
                o << ".f" << l << ":\n";
            } else {
                int l = label++;
                o << "    " << tests[pick(sizeof(tests) / sizeof(tests[0]))] << "\n"
                  << "    " << conds[pick(sizeof(conds) / sizeof(conds[0]))] << " .e" << l << "\n";
                stmts(depth + 1);
                o << "    jmp .d" << l << "\n.e" << l << ":\n";
                stmts(depth + 1);
                o << ".d" << l << ":\n";
            }
        }
    };
    o << "body:\n    mov eax, " << rng() << "\n    mov ebx, " << rng() << "\n    mov edx, " << rng()
      << "\n    mov esi, " << rng() << "\n";
    for (int loop = 0; loop < 3; loop++) {
        o << "    mov ecx, " << 40 + pick(60) << "\n.top" << loop << ":\n"
          << "    add ebx, ecx\n    rol eax, 5\n    xor edx, ecx\n";
        stmts(0);
        o << "    dec ecx\n    jnz .top" << loop << "\n";
        // A self loop whose start reads the flags of a kind it does not
        // know (its registers kept across passes).
        o << "    mov ecx, " << 300 + pick(300) << "\n    clc\n.self" << loop << ":\n"
          << "    adc eax, ebx\n    xor esi, eax\n    dec ecx\n    jnz .self" << loop << "\n";
    }
    o << "    jmp finish\n";
    return o.str();
}

class X86IcountShape : public X86ShapeBootTest
{
  protected:
    void TearDown() override
    {
        X86ShapeBootTest::TearDown();
        icount_test_uncount();
    }
    // Runs ROWS on a machine of its own that counts instructions (-icount
    // shift=0, sleep=off).
    void in_counting_machine(const std::function<void()> &rows)
    {
        stop();
        icount_test_uncount();
        // The vCPU thread takes its counting from these when it starts.
        use_icount = ICOUNT_PRECISE;
        icount_sleep = false;
        std::string error;
        ASSERT_TRUE(start(&error)) << error;
        drive_runstate_to(RUN_STATE_PRELAUNCH);
        rows();
    }
    struct Outcome {
        std::vector<uint32_t> log; // counts made relative to the first
        uint32_t regs[8];
        std::vector<uint8_t> mem; // the regions of scratch_regions, one after the other
    };
    // Memory the programs may write besides their logs: the repeats'
    // scratch, the page at 0x40000000 and the one a fault handler maps
    // after it.  Cleared before each run, compared after it.
    static constexpr std::pair<hwaddr, size_t> scratch_regions[] = {
        {0x4000, 0x2000}, {0x1f0000, 0x4000}, {0x200000, 0x1000}, {0x300000, 0x1000}};
    // Runs BODY after icount_frame in one shape.
    Outcome run(bool reference, const std::string &body, int period)
    {
        reset(reference, LOG_END_AT, 8);
        // The vCPU's reset leaves its APIC alone: a timer interrupt the last
        // run raised after its CLI would still be pending in the IRR and
        // taken at this run's STI, in whichever shape runs second.
        device_cold_reset(cpu->apic_state);
        write_phys(LOG_AT, std::vector<uint8_t>(HLOG_AT + LOG_MAX - LOG_AT, 0));
        for (auto [at, len] : scratch_regions) {
            write_phys(at, std::vector<uint8_t>(len, 0));
        }
        Outcome out;
        // The APIC's page mapped (one 4 MiB page) before paging goes on.
        std::string program = "TIMER_PERIOD equ " + std::to_string(period) +
                              "\n    mov dword [0x100000 + (0xfec00000 >> 22) * 4], 0xfec00083\n" +
                              paging_one_page_at_1g() + icount_frame + body;
        EXPECT_TRUE(boot(program))
            << (reference ? "reference" : "faster") << " shape, eip " << std::hex << env->eip;
        EXPECT_TRUE(stub_vectors().empty())
            << testing::PrintToString(stub_vectors()) << " eip " << std::hex << env->eip;
        // The program's entries, then the handlers', the counts made
        // relative to the program's first.
        uint32_t first = 0;
        for (auto [at, end_at] : {std::pair{LOG_AT, LOG_END_AT}, std::pair{HLOG_AT, HLOG_END_AT}}) {
            uint32_t end = read_phys<uint32_t>(end_at);
            EXPECT_GT(end, at);
            EXPECT_LT(end, at + LOG_MAX);
            if (end <= at || end >= at + LOG_MAX) {
                return out;
            }
            std::vector<uint32_t> words((end - at) / 4);
            EXPECT_TRUE(X86RunMachine::read_phys(at, words.data(), words.size() * 4));
            for (size_t i = 0; i + 1 < words.size(); i += 2) {
                EXPECT_TRUE(words[i] >= LOG_TSC && words[i] <= LOG_TIMER_EIP) << i;
                uint32_t v = words[i + 1];
                if (words[i] != LOG_TIMER_EIP) {
                    if (!first) {
                        first = v;
                    }
                    v -= first;
                }
                out.log.push_back(words[i]);
                out.log.push_back(v);
            }
            out.log.push_back(0); // where the handlers' log starts
            out.log.push_back(0);
        }
        for (int i = 0; i < 8; i++) {
            out.regs[i] = env->regs[i];
        }
        for (auto [at, len] : scratch_regions) {
            size_t from = out.mem.size();
            out.mem.resize(from + len);
            EXPECT_TRUE(X86RunMachine::read_phys(at, out.mem.data() + from, len));
        }
        return out;
    }
    // The kinds of entry the compared logs held.
    std::set<uint32_t> kinds_logged;
    // Logs without faults or timer interrupts would compare nothing but
    // the programs' own counts.
    void expect_faults_and_timers_logged()
    {
        for (uint32_t what : {LOG_DE, LOG_PF, LOG_TIMER}) {
            EXPECT_TRUE(kinds_logged.count(what)) << "nothing of kind " << what << " logged";
        }
    }
    // Compares the two shapes' runs of BODY; the first difference in the
    // log is reported with its place.
    void compare(const std::string &context, const std::string &body, int period)
    {
        Outcome ref = run(true, body, period);
        Outcome fast = run(false, body, period);
        ASSERT_FALSE(ref.log.empty() || fast.log.empty()) << context;
        for (size_t k = 0; k < ref.log.size(); k += 2) {
            kinds_logged.insert(ref.log[k]);
        }
        size_t n = std::min(ref.log.size(), fast.log.size());
        size_t i = 0;
        while (i < n && ref.log[i] == fast.log[i]) {
            i++;
        }
        if (i < n || ref.log.size() != fast.log.size()) {
            std::ostringstream why;
            why << context << ": the logs part at entry " << i / 2 << " of " << ref.log.size() / 2
                << " / " << fast.log.size() / 2;
            for (size_t k = (i & ~size_t(1)) - std::min<size_t>(i & ~size_t(1), 8);
                 k < std::min(n, (i & ~size_t(1)) + 8); k += 2) {
                why << "\n  (" << ref.log[k] << ", 0x" << std::hex << ref.log[k + 1] << ") vs ("
                    << std::dec << fast.log[k] << ", 0x" << std::hex << fast.log[k + 1] << ")"
                    << std::dec;
            }
            ADD_FAILURE() << why.str();
        }
        for (int r = 0; r < 8; r++) {
            EXPECT_EQ(ref.regs[r], fast.regs[r]) << context << " reg" << r;
        }
        auto [ref_at, fast_at] = std::mismatch(ref.mem.begin(), ref.mem.end(), fast.mem.begin());
        EXPECT_TRUE(ref_at == ref.mem.end())
            << context << ": memory differs at byte " << ref_at - ref.mem.begin()
            << " of the scratch regions";
        if (getenv("ICOUNT_SHAPE_TRACE")) {
            fprintf(stderr, "%s: %zu entries compared\n", context.c_str(), ref.log.size() / 2);
        }
    }
};

// Seeded random programs, each under two timer periods (the budget runs out
// at other places), in both shapes: forward jumps, if/else arms, calls (to a
// pc thunk, to a callee that faults and to one that calls both, so that
// host frames open and return with the budget ending anywhere in them),
// faults, device writes and logged counts.
TEST_F(X86IcountShape, EveryCountTheGuestSeesIsTheReferences)
{
    unsigned seed0 = testing::UnitTest::GetInstance()->random_seed();
    in_counting_machine([&] {
        for (unsigned k = 0; k < 6 && !HasFailure(); k++) {
            unsigned seed = seed0 * 7919u + k;
            std::string body = random_body(seed);
            for (int period : {613, 1201}) {
                compare("seed " + std::to_string(seed) + ", period " + std::to_string(period), body,
                        period);
            }
        }
        expect_faults_and_timers_logged();
    });
}

// Hand-made blocks, each under short timer periods so that the budget ends
// inside most of them:
// - a jump over a stretch with a fault in it and after it, a fault right
//   after a taken jump's target, a device write past a join, and an
//   if/else whose closing JMP skips the other arm;
// - a scanning loop (its back edge a JMP to the block's start) with two
//   ways out after a varying number of passes, a fault on the fall-through
//   past both, and a fault and a logged count right where each lands;
// - calls: a pc thunk's return, a callee that faults before and after a
//   logged count, and nested calls whose returns come back one after the
//   other.
TEST_F(X86IcountShape, HandMadeBlocksAroundJumpsCallsAndFaults)
{
    const struct {
        const char *name;
        const char *body;
    } cases[] = {
        {"kept jumps", R"(
body:
    mov ecx, 200
    xor eax, eax
.top:
    inc eax
    test eax, 1
    jnz .over
    div ebp
    add ebx, eax
    mov eax, [ebp + 0x40001000]
.over:
    div ebp
    test eax, 2
    jz .skip2
    add esi, 3
    add esi, 5
.skip2:
    mov dword [0xfee00080], 0
    add esi, eax
    test eax, 4
    jnz .else
    add edx, 1
    mov eax, [ebp + 0x40001000]
    jmp .end
.else:
    add edx, 2
    add edx, 3
    div ebp
.end:
    LOGTSC 1
    dec ecx
    jnz .top
    jmp finish
)"},
        {"scanning loop", R"(
body:
    mov ecx, 300
.outer:
    mov eax, ecx
    and eax, 15
    xor esi, esi
.scan:
    inc esi
    cmp esi, eax
    jae .out1
    test esi, 7
    jz .out2
    div ebp
    add ebx, esi
    jmp .scan
.out1:
    LOGTSC 2
    div ebp
    jmp .next
.out2:
    mov edx, [ebp + 0x40001000]
    LOGTSC 3
.next:
    dec ecx
    jnz .outer
    jmp finish
)"},
        {"calls", R"(
body:
    mov ecx, 300
.top:
    call pc_thunk
    add esi, eax
    test ecx, 3
    jnz .one
    call nest_callee
.one:
    call fault_callee
    call pc_thunk
    LOGTSC 1
    dec ecx
    jnz .top
    jmp finish
)"},
    };
    in_counting_machine([&] {
        for (const auto &c : cases) {
            for (int period : {97, 211, 1000}) {
                compare(std::string(c.name) + ", period " + std::to_string(period), c.body, period);
            }
        }
        expect_faults_and_timers_logged();
    });
}

} // namespace

namespace
{

// The repeated string forms that may run in bulk under counting and their
// neighbours that may not: STOS and MOVS of every element size, with REP
// and REPNE (which these take as REP), 32- and 16-bit addresses (CX, SI
// and DI, the high halves kept), and MOVS with a CS override on the source.
struct RepForm {
    std::string name, bytes;
    unsigned size;
    bool movs, a16;
};
std::vector<RepForm> rep_forms()
{
    std::vector<RepForm> forms;
    for (bool movs : {false, true}) {
        for (unsigned size : {1u, 2u, 4u}) {
            for (const char *rep : {"0xf3", "0xf2"}) {
                for (bool a16 : {false, true}) {
                    std::string op =
                        movs ? (size == 1 ? "0xa4" : "0xa5") : (size == 1 ? "0xaa" : "0xab");
                    std::string bytes = std::string(size == 2 ? "0x66, " : "") +
                                        (a16 ? "0x67, " : "") + rep + ", " + op;
                    std::string name = std::string(a16 ? "a16 " : "") +
                                       (rep[3] == '3' ? "rep " : "repne ") +
                                       (movs ? "movs" : "stos") + "bwd"[size / 2];
                    forms.push_back({name, bytes, size, movs, a16});
                    if (movs && !a16 && rep[3] == '3') {
                        forms.push_back({"cs " + name, "0x2e, " + bytes, size, movs, a16});
                    }
                }
            }
        }
    }
    return forms;
}

// One run of FORM: ECX from COUNT (a register or a number), EDI at DST,
// ESI at SRC, DF from BACK, then the state logged.  A16 forms keep a mark
// in the high halves of the registers, which they must leave alone.
std::string rep_run(const RepForm &f, const std::string &count, uint32_t dst, uint32_t src,
                    bool back, unsigned tag)
{
    std::ostringstream o;
    // A repeat that took all of ECX would run too long; one that took all
    // of EDI and ESI would reach other RAM, at 0x10000 on.
    uint32_t high = f.a16 ? 0xabcd0000u : 0, index_high = f.a16 ? 0x10000u : 0;
    o << "    mov ecx, 0x" << std::hex << high << std::dec << "\n"
      << "    " << (f.a16 ? "mov cx, " : "or ecx, ") << count << "\n"
      << "    mov edi, 0x" << std::hex << (index_high | dst) << "\n"
      << "    mov esi, 0x" << (index_high | src) << std::dec << "\n"
      << "    mov eax, 0x" << std::hex << 0x5a6b7c8du + tag * 0x01020304u << std::dec << "\n"
      << (back ? "    std\n" : "    cld\n") << "    db " << f.bytes << "\n"
      << "    cld\n"
      << "    call log_state\n";
    return o.str();
}

// Every form, in both directions: a sweep of counts 64 down to 0 (so that
// the budget ends before, at and after a repeat's last iteration, and at
// the pass that finds the count at 0), a long run across a page boundary,
// and, with 32-bit addresses, runs into the page at 0x40001000, not
// present until the fault handler maps it: a destination that faults in
// mid-repeat, a source that does, and a backward run whose first element
// faults.  Then a repeat over a page of translated code, which must run
// afterwards as rewritten.
std::string rep_body()
{
    std::ostringstream o;
    o << R"(
body:
    SETGATE 14, rep_pf_handler
    mov [0x1f8010], edi
    call smc_f
    call log_state
)";
    unsigned tag = 0;
    for (const RepForm &f : rep_forms()) {
        for (bool back : {false, true}) {
            uint32_t dst = f.a16 ? (back ? 0x5ff0 : 0x4f00) : (back ? 0x1f2ff0 : 0x1f0f00);
            uint32_t src = back ? 0x8800 : 0x8000;
            unsigned l = tag++;
            o << "    ; " << f.name << (back ? ", backward\n" : "\n") << "    mov ebx, 65\n.sweep"
              << l << ":\n    dec ebx\n"
              << rep_run(f, f.a16 ? "bx" : "ebx", dst, src, back, l) << "    test ebx, ebx\n"
              << "    jnz .sweep" << l << "\n"
              << rep_run(f, "900", dst, src, back, l);
            if (!f.a16) {
                uint32_t edge = 0x40001000;
                o << rep_run(f, "100", back ? edge + 40 * f.size : edge - 40 * f.size, src, back, l)
                  << "    call unmap\n";
                if (f.movs) {
                    o << rep_run(f, "100", dst, back ? edge + 24 * f.size : edge - 24 * f.size,
                                 back, l)
                      << "    call unmap\n";
                }
            }
        }
    }
    o << R"(
    ; the repeat's stores make a function of NOPs before its RET
    mov edi, smc_f
    mov ecx, 5
    mov al, 0x90
    rep stosb
    mov eax, 7
    call smc_f
    call log_state
    mov edi, [0x1f8010]
    jmp finish
log_state:
    push ebx
    mov ebx, [0x1f8010]
    push eax
    push edx
    rdtsc
    mov dword [ebx], 1
    mov [ebx + 4], eax
    pop edx
    pop eax
    mov dword [ebx + 8], 5
    mov [ebx + 12], ecx
    mov dword [ebx + 16], 5
    mov [ebx + 20], edi
    mov dword [ebx + 24], 5
    mov [ebx + 28], esi
    mov dword [ebx + 32], 5
    mov [ebx + 36], eax
    add ebx, 40
    mov [0x1f8010], ebx
    pop ebx
    ret
; The page after 0x40000000 is mapped (on 0x300000) by the fault
; handler and taken away again after each run that faults there.
unmap:
    mov dword [0x101004], 0
    invlpg [0x40001000]
    ret
rep_pf_handler:
    HLOGTSC 3
    push eax
    mov eax, cr2
    HLOG 5, eax
    pop eax
    HLOG 5, ecx
    HLOG 5, edi
    HLOG 5, esi
    mov dword [0x101004], 0x00300003
    invlpg [0x40001000]
    add esp, 4
    iretd
align 4096
smc_f:
    mov eax, 1
    ret
)";
    return o.str();
}

// Repeats under counting, each form under timer periods short enough that
// the budget ends inside many of them: the faster shape's repeats (STOS
// and MOVS forward with 32-bit addresses run in bulk up to the budget's
// end) must leave every count, every interrupted repeat's registers, every
// fault's and the memory as the reference's one pass per iteration.
TEST_F(X86IcountShape, RepeatedStringsEndWhereTheReferencesIterationsDo)
{
    std::string body = rep_body();
    in_counting_machine([&] {
        for (int period : {97, 211, 1000}) {
            compare("repeats, period " + std::to_string(period), body, period);
        }
        for (uint32_t what : {LOG_PF, LOG_TIMER}) {
            EXPECT_TRUE(kinds_logged.count(what)) << "nothing of kind " << what << " logged";
        }
    });
}

} // namespace
