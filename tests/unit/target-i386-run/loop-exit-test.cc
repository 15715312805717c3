// Self loops whose way out is the jump cache's lookup (the block ends on
// another page than it starts, so its fall-through is not chained): the
// multi-precision multiply-add and multiply-subtract loops in the shape gcc
// gives the kernel's generic code (the umul_ppmm of 16-bit halves, the
// frame's words as spill slots, every general register in use), the loop
// placed within a page and across a page end.  The lookup's miss helper
// runs only on the way out, so the faster shape keeps the call-clobbered
// host registers across the loop too, and the loop's env words next to
// EAX-EBX (the jump cache's, the stop flag) must not keep those out.
// Each row runs both code shapes and checks the limbs, carries and
// registers against the same arithmetic done here on the host: plain
// runs, a page fault on the last pass of a run (the handler sees
// the registers of the faulting instruction), the loop's own code rewritten
// between runs, and NMIs taken while it runs.
#include <cinttypes>

#include "mpi-loops.h"
#include "nmi-loop.h"
#include "tcg/region.h"

namespace
{

constexpr uint32_t LIMBS = 40;
// The source's last limb starts the page at S1_PAGE; results on the next.
constexpr uint32_t S1_PAGE = 0x401000;
constexpr uint32_t S1 = S1_PAGE - 4 * (LIMBS - 1);
constexpr uint32_t RES = 0x402000;
constexpr uint32_t PAGE_TABLE = 0x101000;
// What the driver leaves: the carries' sum, their xor, the runs, the
// faults taken, the fault's registers (PUSHAD order) and its EIP.
constexpr uint32_t OUT = 0x700;
constexpr uint32_t FAULT_REGS = 0x740;

// EVERY: a loop of every general register but ESP, each live after the
// loop's exit, with the flags its last SUB leaves.
enum class Op { add, sub, every };
// Where EVERY's function leaves the flags and EAX, EBX, ECX, EDX, ESI,
// EDI, EBP after the loop's exit.
// (A rotate there would call the flag helper inside the loop.)
constexpr uint32_t LAST = 0x780;
enum class Place { within_page, across_page_end };

uint32_t limb_of(uint32_t run)
{
    return run * 0x9e3779b9u + 0x7f4a7c15u;
}

uint32_t size_of(uint32_t run)
{
    return LIMBS - run % 5;
}

// EVERY's pass over N limbs, from the registers its function sets up from
// LIMB; LAST gets the flags and registers after the loop, the result its
// function returns.
uint32_t every_step(uint32_t *res, const uint32_t *s1, uint32_t n, uint32_t limb, uint32_t k,
                    uint32_t *last)
{
    uint32_t eax = limb, ebx = limb >> 3, edx = ~limb, ebp = limb ^ 0x5555;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t t = eax + s1[i];
        uint32_t c = t < eax;
        eax = t;
        edx = edx + ebx + c;
        ebx = ebx + 2 * eax + 1;
        ebp = (ebp ^ eax) * 5 + 7;
        res[i] = ebp;
        ebx = (ebx + k) * 3;
    }
    // SUB of 1 from 1: ZF and PF set, the others of the arithmetic clear.
    const uint32_t out[8] = {0x46, eax, ebx, 0, edx, S1 + 4 * n, RES + 4 * n, ebp};
    memcpy(last, out, sizeof(out));
    return eax ^ ebx ^ edx ^ ebp;
}

uint32_t source_limb(uint32_t i)
{
    return i * 0x85ebca6bu ^ 0xc2b2ae35u ^ (i << 29);
}

uint32_t result_limb(uint32_t i)
{
    return i * 0x27d4eb2fu + 0x165667b1u;
}

// The loop of every register; the function's epilogue pops what the loop
// changed but EAX, after storing them and the flags at LAST.
const char *every_prologue = R"(
    sub esp, 0x1c
    mov esi, edx
    mov edi, 0x402000
    mov eax, [ebp + 8]
    mov ebx, eax
    shr ebx, 3
    mov edx, eax
    not edx
    mov ebp, eax
    xor ebp, 0x5555
)";

const char *every_body = R"(
.l: add eax, [esi]
    adc edx, ebx
    lea ebx, [ebx + eax * 2 + 1]
    xor ebp, eax
    lea ebp, [ebp + ebp * 4 + 7]
    mov [edi], ebp
    add edi, 4
    add esi, 4
.k: add ebx, strict dword 0x10000
    imul ebx, ebx, 3
    sub ecx, 1
    jnz .l
    pushfd
    pop dword [0x780]
    mov [0x784], eax
    mov [0x788], ebx
    mov [0x78c], ecx
    mov [0x790], edx
    mov [0x794], esi
    mov [0x798], edi
    mov [0x79c], ebp
    xor eax, ebx
    xor eax, edx
    xor eax, ebp
    lea esp, [esp + 0x1c]
)";

struct Variant {
    bool fault = false;     // the source's last page absent at first
    uint32_t patch_run = 0; // before this run, .k adds 0 (never if 0)
    uint32_t runs = 60;
    bool nmis = false; // the driver opens the NMI gate at 0x814
};

std::string program(Op op, Place place, const Variant &v)
{
    char head[4096];
    snprintf(head, sizeof(head), R"(
    SETGATE 14, pf_handler
    SETGATE 2, nmi_handler
    mov dword [0x100000], 0x83
    mov dword [0x100004], 0x%x
    mov edi, 0x%x
    mov eax, 0x400003
    mov ecx, 1024
.pt: mov [edi], eax
    add eax, 0x1000
    add edi, 4
    loop .pt
    %s
    PAGING_ON
    mov dword [0x814], %d
    xor esi, esi
    xor edi, edi
    xor ebp, ebp
    mov ebx, 1
drive:
    cmp ebx, %u
    jne .nopatch
    mov dword [..@k_site + 2], 0
.nopatch:
    mov eax, ebx
    imul eax, eax, 0x9e3779b9
    add eax, 0x7f4a7c15
    push ebx
    push esi
    push edi
    push eax
    mov eax, ebx
    xor edx, edx
    mov ecx, 5
    div ecx
    mov ecx, %u
    sub ecx, edx
    mov eax, 0x%x
    mov edx, 0x%x
    call mul_fn
    add esp, 4
    pop edi
    pop esi
    pop ebx
    add esi, eax
    xor edi, eax
    inc ebp
    inc ebx
    cmp ebx, %u
    jbe drive
    mov dword [0x814], 0
    mov [0x%x], esi
    mov [0x%x + 4], edi
    mov [0x%x + 8], ebp
    cli
.halt:
    hlt
    jmp .halt
pf_handler:
    pushad
    inc dword [0x%x + 12]
    cmp dword [0x%x + 12], 1
    jne .again
    mov esi, esp
    mov edi, 0x%x
    mov ecx, 8
    cld
    rep movsd
    mov eax, [esp + 36]
    mov [0x%x + 32], eax
.again:
    mov dword [0x%x + (0x%x - 0x400000) / 0x1000 * 4], 0x%x
    mov eax, cr2
    invlpg [eax]
    popad
    add esp, 4
    iretd
nmi_handler:
    inc dword [0x804]
    iretd
mul_fn:)",
             PAGE_TABLE | 3, PAGE_TABLE,
             v.fault ? "mov dword [0x101000 + (0x401000 - 0x400000) / 0x1000 * 4], 0" : "",
             v.nmis ? 1 : 0, v.patch_run ? v.patch_run : 0xffffffffu, LIMBS, RES, S1, v.runs, OUT,
             OUT, OUT, OUT, OUT, FAULT_REGS, FAULT_REGS, PAGE_TABLE, S1_PAGE, S1_PAGE | 3);
    std::string prologue = op == Op::every ? every_prologue
                           : op == Op::add ? mpi_addmul_prologue
                                           : mpi_submul_prologue;
    // The loop's first byte 0x30 bytes (EVERY's, which is shorter: 0x18)
    // before a page end: its block runs into the next page, as the
    // kernel's does; or at 0x100, all in one page.
    const unsigned at = place == Place::within_page ? 0x100 : op == Op::every ? 0xfe8 : 0xfd0;
    char pad[128];
    snprintf(pad, sizeof(pad),
             "    jmp .l\n    times (0x%x - (($ - $$) & 0xfff)) %% 0x1000 db 0xcc\n", 0x1000 + at);
    std::string body = op == Op::every ? every_body
                       : op == Op::add ? mpi_addmul_body
                                       : mpi_submul_body;
    // The driver rewrites the ADD's immediate through this label (one that
    // leaves the local labels their scope).
    body.replace(body.find(".k:"), 3, "..@k_site:");
    return std::string(head) + mpi_frame(prologue + pad + body);
}

struct Expected {
    std::vector<uint32_t> res;
    uint32_t sum = 0, xored = 0;
    uint32_t last[8] = {};
};

Expected expected(Op op, const Variant &v)
{
    std::vector<uint32_t> s1(LIMBS);
    Expected e;
    e.res.resize(LIMBS);
    for (uint32_t i = 0; i < LIMBS; i++) {
        s1[i] = source_limb(i);
        e.res[i] = result_limb(i);
    }
    for (uint32_t run = 1; run <= v.runs; run++) {
        uint32_t k = v.patch_run && run >= v.patch_run ? 0 : 0x10000;
        uint32_t cy =
            op == Op::every
                ? every_step(e.res.data(), s1.data(), size_of(run), limb_of(run), k, e.last)
                : mpi_mul_step(op == Op::add ? MpiOp::add : MpiOp::sub, e.res.data(), s1.data(),
                               size_of(run), limb_of(run), k);
        e.sum += cy;
        e.xored ^= cy;
    }
    return e;
}

struct Seen {
    std::vector<uint32_t> res;
    uint32_t out[4] = {};
    uint32_t fault[9] = {};
    uint32_t regs[8] = {};
    uint32_t last[8] = {};
    int most_pinned = 0;
    bool operator==(const Seen &o) const
    {
        return res == o.res && !memcmp(out, o.out, sizeof(out)) &&
               !memcmp(last, o.last, sizeof(last)) && !memcmp(fault, o.fault, sizeof(fault)) &&
               !memcmp(regs, o.regs, sizeof(regs));
    }
};

std::string describe(const Seen &s)
{
    char b[512];
    snprintf(b, sizeof(b),
             "sum %08x xor %08x runs %u faults %u; fault eip %08x edi %08x esi %08x ebp %08x "
             "ebx %08x edx %08x ecx %08x eax %08x; end eax %08x ebx %08x ecx %08x edx %08x "
             "esi %08x edi %08x ebp %08x",
             s.out[0], s.out[1], s.out[2], s.out[3], s.fault[8], s.fault[0], s.fault[1], s.fault[2],
             s.fault[4], s.fault[5], s.fault[6], s.fault[7], s.regs[R_EAX], s.regs[R_EBX],
             s.regs[R_ECX], s.regs[R_EDX], s.regs[R_ESI], s.regs[R_EDI], s.regs[R_EBP]);
    return b;
}

class X86LoopExitLookup : public X86NmiLoopTest
{
  protected:
    Seen run_shape(bool reference, Op op, Place place, const Variant &v)
    {
        std::vector<uint8_t> s1(4 * LIMBS), res(4 * LIMBS);
        for (uint32_t i = 0; i < LIMBS; i++) {
            uint32_t a = source_limb(i), b = result_limb(i);
            memcpy(&s1[4 * i], &a, 4);
            memcpy(&res[4 * i], &b, 4);
        }
        write_phys(S1, s1);
        write_phys(RES, res);
        write_phys(OUT, std::vector<uint8_t>(0x100, 0));
        static_assert(FAULT_REGS + 36 <= LAST && LAST + 32 <= OUT + 0x100);
        write_phys(0x800, std::vector<uint8_t>(0x20, 0));
        cpu_reset(cs);
        cs->halted = 0;
        if (v.nmis) {
            run_with_nmis(reference, program(op, place, v));
        } else {
            tcg_reference_shape = reference;
            queue_tb_flush(cs);
            load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
            load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\n" + program(op, place, v));
            EXPECT_TRUE(run_until_halt());
        }
        Seen s;
        s.res.resize(LIMBS);
        EXPECT_TRUE(X86RunMachine::read_phys(RES, s.res.data(), 4 * LIMBS));
        EXPECT_TRUE(X86RunMachine::read_phys(OUT, s.out, sizeof(s.out)));
        EXPECT_TRUE(X86RunMachine::read_phys(FAULT_REGS, s.fault, sizeof(s.fault)));
        EXPECT_TRUE(X86RunMachine::read_phys(LAST, s.last, sizeof(s.last)));
        for (int r = 0; r < 8; r++) {
            s.regs[r] = env->regs[r];
        }
        s.most_pinned = most_loop_pinned();
        EXPECT_TRUE(stub_vectors().empty()) << testing::PrintToString(stub_vectors());
        return s;
    }

    void check(const Variant &v)
    {
        for (Op op : {Op::add, Op::sub, Op::every}) {
            for (Place place : {Place::within_page, Place::across_page_end}) {
                SCOPED_TRACE(
                    testing::Message()
                    << (op == Op::add   ? "multiply-add"
                        : op == Op::sub ? "multiply-subtract"
                                        : "every register")
                    << ", "
                    << (place == Place::within_page ? "within a page" : "across a page end"));
                Expected e = expected(op, v);
                Seen ref = run_shape(true, op, place, v);
                Seen fast = run_shape(false, op, place, v);
                EXPECT_EQ(ref.res, e.res) << "reference shape against the host's arithmetic";
                EXPECT_EQ(fast.res, e.res) << "faster shape against the host's arithmetic";
                EXPECT_EQ(ref.out[0], e.sum);
                EXPECT_EQ(ref.out[1], e.xored);
                EXPECT_EQ(ref.out[2], v.runs);
                EXPECT_EQ(ref.out[3], v.fault ? 1u : 0u);
                if (op == Op::every) {
                    EXPECT_EQ(std::vector<uint32_t>(e.last, e.last + 8),
                              std::vector<uint32_t>(ref.last, ref.last + 8))
                        << "the flags and registers after the last run's loop";
                }
                EXPECT_TRUE(ref == fast)
                    << "reference: " << describe(ref) << "\nfaster:    " << describe(fast);
                EXPECT_EQ(ref.most_pinned, 0);
                // Every general register but ESP is the loop's; the lookup's
                // call on the way out leaves it the call-clobbered host
                // registers as well as the call-saved ones, and what the
                // lookup keeps live there leaves the pass its room: all
                // eight kept.
                if (place == Place::across_page_end) {
                    EXPECT_EQ(fast.most_pinned, 8);
                }
            }
        }
    }
};

TEST_F(X86LoopExitLookup, MultiplyLoopsLeavingThroughTheLookupMatchTheHostInBothShapes)
{
    check(Variant{});
}

TEST_F(X86LoopExitLookup, APageFaultOnALastPassSeesTheFaultingInstructionsRegisters)
{
    Variant v;
    v.fault = true;
    check(v);
}

TEST_F(X86LoopExitLookup, TheLoopsCodeRewrittenBetweenRunsRunsAsWritten)
{
    Variant v;
    v.patch_run = 31;
    check(v);
}

TEST_F(X86LoopExitLookup, NmisWhileTheLoopsRunLeaveTheirResultsAsTheHostsArithmetic)
{
    Variant v;
    v.nmis = true;
    v.runs = 200000;
    check(v);
    EXPECT_GT(read_phys<uint32_t>(0x804), 5u) << "NMIs taken";
}

} // namespace
