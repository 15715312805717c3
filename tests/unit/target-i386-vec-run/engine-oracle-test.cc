// The x87, MMX and SSE2 host-comparison cases once more, as host code on
// the real engine: the vector operations go through the code generator's
// back end, the helpers are called from generated code.  Each case runs at
// ring 0 after the boot prologue, from FNINIT with its control word,
// MXCSR 0x1F80 and zeroed XMM registers, and ends with FXSAVE and HLT.
#include "target-i386-fpu/x87-cases.h"
#include "fpu-on.h"
#include "target-i386-run/run-fixture.h"
#include "target-i386-vec/fpop-cases.h"
#include "target-i386-vec/intop-cases.h"
#include "target-i386-vec/sse-cases.h"
#include "target/i386/hx87.h"
#include "target/i386/tcg/emit-vec.h"
#include "tcg/tcg.h"
#include "tcg/x86-fpop.h"
#include "util/cpuinfo.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t kData = RUN_ORACLE_DATA;

const std::string case_setup = std::string(fpu_on_code) + R"(
    fldcw [0x20000a00]
    ldmxcsr [0x20000a08]
    pxor xmm0, xmm0
    pxor xmm1, xmm1
    pxor xmm2, xmm2
    pxor xmm3, xmm3
    pxor xmm4, xmm4
    pxor xmm5, xmm5
    pxor xmm6, xmm6
    pxor xmm7, xmm7
    xor eax, eax
    xor ebx, ebx
    xor ecx, ecx
    xor edx, edx
    xor esi, esi
    xor edi, edi
    xor ebp, ebp
    push dword 2
    popfd
%define D 0x20000000
)";

const char *const case_end = R"(
    mov [0x20000a10], eax
    pushfd
    pop dword [0x20000a14]
    fxsave [0x20000c00]
    hlt
)";

class X87EngineOracle : public X86RunTest
{
  protected:
    // YMM: each case starts with CR4.OSXSAVE set and the YMM state on in
    // XCR0, as the native runner's operating system leaves them.
    // What CASE leaves on this CPU.
    void run_on_engine(const OracleCase &c, bool ymm, NativeResult *ours)
    {
        std::vector<uint8_t> zero(0x1000);
        write_phys(kData, zero);
        write_phys(kData + 0xa00, &c.fcw, 2);
        uint32_t mxcsr = 0x1f80;
        write_phys(kData + 0xa08, &mxcsr, 4);
        cpu_reset(cs);
        if (ymm) {
            env->cr[4] |= CR4_OSXSAVE_MASK;
            env->xcr0 = 7;
            cpu_sync_avx_hflag(env);
        }
        cs->halted = 0;
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        load(RUN_BOOT_ORIGIN,
             boot_prologue() + "main:\n" + case_setup + c.source + "\n" + case_end);
        ASSERT_TRUE(run_until_halt());
        ASSERT_TRUE(run_ports().written(0xe5).empty())
            << "exception " << testing::PrintToString(run_ports().written(0xe5));
        *ours = NativeResult{};
        ASSERT_TRUE(X86RunMachine::read_phys(kData + 0xc00, ours->fx, sizeof(ours->fx)));
        ASSERT_TRUE(X86RunMachine::read_phys(kData, ours->data, sizeof(ours->data)));
        ours->eax = read_phys<uint32_t>(kData + 0xa10);
        ours->eflags = read_phys<uint32_t>(kData + 0xa14);
    }

    // YMM: each case starts with CR4.OSXSAVE set and the YMM state on in
    // XCR0, as the native runner's operating system leaves them.
    void compare_on_engine(const std::vector<OracleCase> &cases, bool ymm = false)
    {
        std::vector<std::vector<uint8_t>> codes;
        for (const OracleCase &c : cases) {
            codes.push_back(
                nasm_assemble("bits 32\norg 0x10000000\n%define D 0x20000000\n" + c.source));
            ASSERT_FALSE(codes.back().empty()) << c.what;
        }
        std::vector<NativeResult> native = run_native(codes, cases);
        ASSERT_EQ(native.size(), cases.size());
        for (size_t k = 0; k < cases.size(); k++) {
            const OracleCase &c = cases[k];
            SCOPED_TRACE(c.what + " fcw " + std::to_string(c.fcw));
            NativeResult ours;
            run_on_engine(c, ymm, &ours);
            if (HasFatalFailure()) {
                return;
            }
            compare_results(c, ours, native[k]);
        }
    }

    // The software paths alone (the cases drawn first) against the host.
    void compare_with_host_paths_off(const std::vector<OracleCase> &cases, bool ymm = true)
    {
        struct Off {
            Off() { hx87_off = true; }
            ~Off() { hx87_off = false; }
        } off;
        compare_on_engine(cases, ymm);
    }

    // Each case with the host paths on and off: every byte of the FXSAVE
    // image but the instruction and operand pointers, the data page, EAX
    // and the flags agree.
    void compare_paths(const std::vector<OracleCase> &cases, bool ymm = false)
    {
        for (const OracleCase &c : cases) {
            SCOPED_TRACE(c.what);
            NativeResult on, off;
            run_on_engine(c, ymm, &on);
            hx87_off = true;
            run_on_engine(c, ymm, &off);
            hx87_off = false;
            if (HasFatalFailure()) {
                return;
            }
            EXPECT_EQ(memcmp(on.fx + 24, off.fx + 24, 4), 0) << "MXCSR";
            for (int r = 0; r < 8; r++) {
                EXPECT_EQ(memcmp(on.fx + 160 + 16 * r, off.fx + 160 + 16 * r, 16), 0) << "XMM" << r;
            }
            EXPECT_EQ(memcmp(on.data, off.data, sizeof(on.data)), 0) << "data page";
            EXPECT_EQ(on.eax, off.eax);
            EXPECT_EQ(on.eflags & 0x8d5, off.eflags & 0x8d5);
        }
    }
};

TEST_F(X87EngineOracle, X87CodeOnTheEngineMatchesTheHostCpu)
{
    compare_on_engine(x87_oracle_cases());
}

TEST_F(X87EngineOracle, Sse2IntegerCodeOnTheEngineMatchesTheHostCpu)
{
    compare_on_engine(sse_oracle_cases());
}

// The instructions the host's AES, carry-less multiply, SHA and string
// units run inline, register and memory forms (the legacy ones aligned),
// legacy and VEX, in runs
// long enough for the register allocator to juggle them; the string
// compares store ECX and the arithmetic flags after each one.

std::string keep_index(int slot)
{
    std::string at = std::to_string(0x80 + 8 * slot);
    return "pushfd\nand dword [esp], 0x8d5\npop dword [D+" + at + "]\nmov [D+" + at + "+4], ecx\n";
}

std::vector<OracleCase> crypto_engine_cases()
{
    std::string p = sse_cases::prologue;
    std::vector<OracleCase> list = {
        {"AES rounds, legacy",
         p + "aesenc xmm0, xmm1\naesenc xmm0, xmm2\naesenc xmm0, xmm3\naesenc xmm0, xmm4\n"
             "aesenc xmm0, xmm5\naesenc xmm0, xmm6\naesenclast xmm0, xmm7\n"
             "aesdec xmm1, xmm2\naesdeclast xmm3, xmm1\naesenc xmm4, [D+0x40]\n"
             "aesdeclast xmm5, [D+0x50]\naesimc xmm6, xmm0\naesimc xmm7, [D+0x60]\n"
             "aeskeygenassist xmm2, xmm3, 0x1b\naeskeygenassist xmm1, [D+0x70], 0x80\n"
             "aesenc xmm2, xmm2\n",
         {}},
        {"AES rounds, VEX",
         p + "vaesenc xmm0, xmm1, xmm2\nvaesenclast xmm3, xmm4, [D+0x20]\n"
             "vaesdec xmm5, xmm6, xmm7\nvaesdeclast xmm1, xmm1, xmm0\nvaesimc xmm2, xmm3\n"
             "vaesimc xmm4, [D+0x33]\nvaeskeygenassist xmm6, xmm5, 0x36\n"
             "vaeskeygenassist xmm7, [D+0x44], 0x01\n",
         {}},
        {"PCLMULQDQ, the four selectors, legacy and VEX",
         p + "pclmulqdq xmm0, xmm1, 0x00\npclmulqdq xmm1, xmm2, 0x01\n"
             "pclmulqdq xmm2, xmm3, 0x10\npclmulqdq xmm3, [D+0x40], 0x11\n"
             "vpclmulqdq xmm4, xmm5, xmm6, 0x11\nvpclmulqdq xmm7, xmm7, [D+0x11], 0x01\n",
         {}},
        {"SHA-1 and SHA-256",
         p + "sha1rnds4 xmm0, xmm1, 0\nsha1rnds4 xmm1, xmm2, 1\nsha1rnds4 xmm2, xmm3, 2\n"
             "sha1rnds4 xmm3, [D+0x10], 3\nsha1nexte xmm4, xmm5\nsha1nexte xmm5, [D+0x20]\n"
             "sha1msg1 xmm6, xmm7\nsha1msg1 xmm7, [D+0x30]\nsha1msg2 xmm1, xmm6\n"
             "sha1msg2 xmm2, [D+0x40]\nsha256rnds2 xmm3, xmm4\nsha256rnds2 xmm0, xmm5\n"
             "sha256rnds2 xmm6, [D+0x50]\nsha256msg1 xmm7, xmm1\nsha256msg1 xmm2, [D+0x60]\n"
             "sha256msg2 xmm3, xmm7\nsha256msg2 xmm4, [D+0x70]\nsha256rnds2 xmm5, xmm0\n",
         {}},
    };
    // The string compares: zero bytes at two places, each control byte
    // family, implicit and explicit lengths (EAX and EDX below -16, beyond
    // 16 and at INT_MIN), legacy and VEX.
    std::string strings = p + "mov byte [D+0x29], 0\nmov word [D+0x5c], 0\n"
                              "movdqu xmm2, [D+0x20]\nmovdqu xmm5, [D+0x50]\n";
    const char *const ctrl[] = {"0x00", "0x0c", "0x18", "0x44", "0x3a", "0x01", "0x0d", "0x7d"};
    int slot = 0;
    for (const char *c : ctrl) {
        strings += std::string("pcmpistri xmm1, xmm2, ") + c + "\n" + keep_index(slot++);
        strings += std::string("pcmpistri xmm5, [D+0x23], ") + c + "\n" + keep_index(slot++);
        strings += std::string("vpcmpistri xmm2, xmm5, ") + c + "\n" + keep_index(slot++);
    }
    const char *const lengths[][2] = {
        {"5", "9"}, {"-20", "20"}, {"-16", "0x80000000"}, {"0", "16"}};
    int k = 0;
    for (const char *const *l : lengths) {
        const char *c = ctrl[k++ * 2 + 1];
        std::string set = std::string("mov eax, ") + l[0] + "\nmov edx, " + l[1] + "\n";
        strings += set + "pcmpestri xmm1, xmm2, " + c + "\n" + keep_index(slot++);
        strings += set + "pcmpestri xmm5, [D+0x31], " + c + "\n" + keep_index(slot++);
        strings += set + "vpcmpestri xmm2, xmm5, " + c + "\n" + keep_index(slot++);
    }
    list.push_back({"PCMPISTRI and PCMPESTRI: ECX and the flags", strings, {}});
    // The same where the next instruction replaces the flags unread: the
    // index alone reaches ECX.
    std::string index_only = p + "mov byte [D+0x29], 0\nmovdqu xmm2, [D+0x20]\n";
    slot = 0;
    for (const char *c : ctrl) {
        index_only += std::string("pcmpistri xmm5, [D+0x23], ") + c + "\nadd ecx, 0x100\n" +
                      keep_index(slot++);
        index_only += std::string("mov eax, -5\nmov edx, 9\nvpcmpestri xmm2, xmm1, ") + c +
                      "\nadd ecx, 0x100\n" + keep_index(slot++);
    }
    list.push_back({"PCMPISTRI and PCMPESTRI whose flags go unread: ECX", index_only, {}});
    return list;
}

TEST_F(X87EngineOracle, CryptoAndStringCodeOnTheEngineMatchesTheHostCpu)
{
    __builtin_cpu_init();
    unsigned a, b, c, d;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
    if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("pclmul") || !(b & (1u << 29))) {
        GTEST_SKIP() << "the host CPU has no AES, PCLMULQDQ or SHA unit to compare with";
    }
    // SSE3, PCLMULQDQ, SSSE3, SSE4.1, SSE4.2, XSAVE, AES, AVX; AVX2, SHA.
    env->features[FEAT_1_ECX] |= (1u << 0) | (1u << 1) | (1u << 9) | (1u << 19) | (1u << 20) |
                                 (1u << 25) | (1u << 26) | (1u << 28);
    env->features[FEAT_7_0_EBX] |= (1u << 5) | (1u << 29);
    env->features[FEAT_XSAVE] |= 1;         // CR4.OSXSAVE may be set
    env->features[FEAT_XSAVE_XCR0_LO] |= 7; // and XCR0 hold the YMM state
    compare_on_engine(crypto_engine_cases(), true);
}

// The integer forms the back end emits as the host instruction of the same
// name (intop-cases.h): every register pair and a memory form per
// destination, legacy SSE, MMX, VEX.128 and VEX.256, through the register allocator
// and the back end's encodings.
TEST_F(X87EngineOracle, HostIntegerFormsOnTheEngineMatchTheHostCpu)
{
    // SSE3, SSSE3, SSE4.1, SSE4.2, XSAVE, AVX.
    env->features[FEAT_1_ECX] |=
        (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20) | (1u << 26) | (1u << 28);
    env->features[FEAT_XSAVE] |= 1;
    env->features[FEAT_XSAVE_XCR0_LO] |= 7;
    std::vector<OracleCase> list = intop_cases::all_cases(intop_cases::kSse);
    std::vector<OracleCase> mmx = intop_cases::all_cases(intop_cases::kMmx);
    std::vector<OracleCase> vex = intop_cases::all_cases(intop_cases::kVex);
    list.insert(list.end(), mmx.begin(), mmx.end());
    list.insert(list.end(), vex.begin(), vex.end());
    // VEX.256 (AVX2) where the host can check it.
    if (__builtin_cpu_supports("avx2")) {
        env->features[FEAT_7_0_EBX] |= 1u << 5;
        std::vector<OracleCase> ymm = intop_cases::all_cases(intop_cases::kVex256);
        list.insert(list.end(), ymm.begin(), ymm.end());
    }
    compare_on_engine(list, true);
}

// The same with the host paths off: the helpers' own bodies.
TEST_F(X87EngineOracle, HostIntegerFormsOnTheEngineWithTheHostPathsOffMatchTheHostCpu)
{
    env->features[FEAT_1_ECX] |= (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20);
    std::vector<OracleCase> list = intop_cases::all_cases(intop_cases::kSse);
    std::vector<OracleCase> mmx = intop_cases::all_cases(intop_cases::kMmx);
    list.insert(list.end(), mmx.begin(), mmx.end());
    compare_with_host_paths_off(list, false);
}

// The float operations the back end runs on the host unit behind its check
// (fpop-cases.h): every form, legacy and VEX.128, register and memory,
// alone under each masked MXCSR setting, against the host CPU with the
// host paths on and off, and the two paths against each other in runs the
// XMM cache keeps in host registers, between integer work and in a loop,
// under every setting, unmasked ones too.
void enable_avx(CPUX86State *env)
{
    // SSE3, SSSE3, SSE4.1, SSE4.2, XSAVE, AVX.
    env->features[FEAT_1_ECX] |=
        (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20) | (1u << 26) | (1u << 28);
    env->features[FEAT_XSAVE] |= 1;
    env->features[FEAT_XSAVE_XCR0_LO] |= 7;
}

TEST_F(X87EngineOracle, FloatArithmeticOnTheEngineMatchesTheHostCpu)
{
    enable_avx(env);
    compare_on_engine(fpop_cases::host_cases(1200, 239), true);
}

TEST_F(X87EngineOracle, FloatArithmeticWithTheHostPathsOffMatchesTheHostCpu)
{
    enable_avx(env);
    compare_with_host_paths_off(fpop_cases::host_cases(170, 932));
}

TEST_F(X87EngineOracle, FloatArithmeticMatchesTheSoftwarePath)
{
    enable_avx(env);
    compare_paths(fpop_cases::software_cases(24, 5), true);
}

// On a host with AVX-512 the checks run on opmasks (a class test, an
// unsigned range compare); without it on the compare-and-mask sequences.
// Each kind of form once more with the host's AVX-512 hidden from the back
// end, against the host CPU, so that both shapes of the checks stay tested.
TEST_F(X87EngineOracle, FloatFormsWithoutOpmasksMatchTheHostCpu)
{
    enable_avx(env);
    struct NoOpmasks {
        unsigned saved = cpuinfo;
        NoOpmasks()
        {
            cpuinfo &= ~(CPUINFO_AVX512F | CPUINFO_AVX512VL | CPUINFO_AVX512BW | CPUINFO_AVX512DQ |
                         CPUINFO_AVX512VBMI2);
        }
        ~NoOpmasks() { cpuinfo = saved; }
    } no_opmasks;
    const std::vector<OracleCase> kinds[] = {
        fpop_cases::host_cases(300, 4101),
        fpop_cases::cvt_host_cases(240, 4102),
        fpop_cases::gpr_cvt_host_cases(200, 4103),
    };
    for (const std::vector<OracleCase> &cases : kinds) {
        compare_on_engine(cases, true);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Runs of ADD, SUB, MUL, DIV and SQRT in the XMM cache share one inexact
// watch in the faster shape (the host's flag cleared at the run's first op,
// read at its end): MXCSR must come out as the host CPU leaves it for runs
// of exact results only, with one inexact op first, last or alone, with a
// slow path (a denormal addend) before or between them, over two runs split
// by integer work, and in a loop, under inexact clear and recorded, a
// directed rounding (every op on its slow path) and inexact unmasked.
TEST_F(X87EngineOracle, RunsSharingOneInexactWatchMatchTheHostCpu)
{
    const std::string setup = R"(
    mov dword [D+0x200], 0
    mov dword [D+0x204], 0x3ff00000
    mov dword [D+0x208], 0
    mov dword [D+0x20c], 0x40000000
    mov dword [D+0x210], 0
    mov dword [D+0x214], 0x40080000
    mov dword [D+0x218], 1
    mov dword [D+0x21c], 0
    movq xmm1, [D+0x200]
    movlhps xmm1, xmm1
    movq xmm2, [D+0x208]
    movlhps xmm2, xmm2
    movq xmm3, [D+0x210]
    movlhps xmm3, xmm3
    movq xmm4, [D+0x218]
    movlhps xmm4, xmm4
    pxor xmm5, xmm5
    movapd xmm0, xmm1
)";
    // XMM1 = 1, XMM2 = 2, XMM3 = 3, XMM4 a denormal, XMM5 = 0.
    const char *const runs[] = {
        "addpd xmm0, xmm1\n mulpd xmm0, xmm2\n subpd xmm0, xmm1\n",
        "addpd xmm0, xmm1\n mulpd xmm0, xmm2\n divpd xmm0, xmm3\n",
        "divpd xmm0, xmm3\n addpd xmm0, xmm1\n mulpd xmm0, xmm2\n",
        "divsd xmm0, xmm3\n",
        "addpd xmm0, xmm1\n addpd xmm5, xmm4\n mulpd xmm0, xmm2\n",
        "addpd xmm5, xmm4\n divpd xmm0, xmm3\n subpd xmm0, xmm1\n",
        "sqrtpd xmm6, xmm2\n addpd xmm0, xmm1\n",
        "divpd xmm0, xmm3\n add eax, 1\n addpd xmm1, xmm2\n mulpd xmm1, xmm2\n",
        "addpd xmm1, xmm2\n add eax, 1\n mulpd xmm1, xmm2\n divpd xmm0, xmm3\n",
        "mov ecx, 3\n.l: addpd xmm0, xmm1\n mulpd xmm0, xmm2\n sub ecx, 1\n jnz .l\n",
        "mov ecx, 3\n.l: addpd xmm0, xmm1\n divpd xmm0, xmm3\n sub ecx, 1\n jnz .l\n"
        " addpd xmm1, xmm2\n",
    };
    const uint32_t settings[] = {0x1f80, 0x1fa0, 0x3f80, 0x1f00};
    std::vector<OracleCase> cases;
    for (const char *run : runs) {
        for (uint32_t mxcsr : settings) {
            std::string src = setup + "mov dword [D+0x220], " + std::to_string(mxcsr) +
                              "\nldmxcsr [D+0x220]\n" + run + "stmxcsr [D+0x224]\n";
            cases.push_back({std::to_string(mxcsr) + ": " + run, src, {}});
        }
    }
    compare_on_engine(cases);
    compare_paths(cases);
}

// Runs of float forms with every encoding of the whole-register moves
// between them (the XMM cache keeps the register forms' registers in host
// registers), misaligned operands of the unaligned forms included.
TEST_F(X87EngineOracle, MovesAmongFloatFormsOnTheEngineMatchTheHostCpu)
{
    enable_avx(env);
    compare_on_engine(fpop_cases::move_cases(8, 2391), true);
}

TEST_F(X87EngineOracle, MovesAmongFloatFormsMatchTheSoftwarePath)
{
    enable_avx(env);
    compare_paths(fpop_cases::move_cases(8, 2392), true);
}

// An alignment fault (#GP) of MOVAPS, MOVAPD, MOVDQA and their VEX.128
// forms, loads and stores, right after a run of moves and float forms:
// the handler finds the run's registers in the CPU state as with the cache
// off, the faulting one unchanged.
TEST_F(X87EngineOracle, AMisalignedMoveAfterARunFaultsWithTheRunsRegisters)
{
    const std::string run = R"(
    mov eax, 0x3ff00000
    movd xmm0, eax
    pshufd xmm0, xmm0, 0x44
    mov eax, 0x12345678
    movd xmm1, eax
    pshufd xmm1, xmm1, 0x1b
    paddd xmm0, xmm1
    movaps xmm2, xmm0
    vmovdqu xmm4, xmm2
    db 0x66, 0x0f, 0x11, 0xe5
    addpd xmm5, xmm0
    movapd xmm3, xmm5
)";
    const char *const faults[] = {
        "movaps xmm3, [D+0x101]",  "movapd xmm6, [D+0x108]",  "movdqa xmm3, [D+0x104]",
        "movaps [D+0x10c], xmm3",  "movapd [D+0x102], xmm2",  "movdqa [D+0x108], xmm5",
        "vmovaps xmm3, [D+0x101]", "vmovapd [D+0x108], xmm5", "vmovdqa xmm3, [D+0x10f]",
    };
    for (const char *f : faults) {
        SCOPED_TRACE(f);
        ZMMReg regs[2][8];
        for (int off = 0; off < 2; off++) {
            x86_xmm_cache_disabled = off;
            run_ports().clear();
            cpu_reset(cs);
            enable_avx(env);
            env->cr[4] |= CR4_OSXSAVE_MASK;
            env->xcr0 = 7;
            cpu_sync_avx_hflag(env);
            cs->halted = 0;
            load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
            load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\n" + case_setup + run + f + "\nhlt\n");
            bool halted = run_until_halt();
            x86_xmm_cache_disabled = false;
            ASSERT_TRUE(halted);
            EXPECT_EQ(run_ports().written(0xe5), std::vector<uint32_t>{13});
            memcpy(regs[off], env->xmm_regs, sizeof(regs[off]));
        }
        for (int r = 0; r < 8; r++) {
            EXPECT_EQ(memcmp(&regs[0][r], &regs[1][r], 16), 0) << "XMM" << r;
        }
        // The run's last results reached the CPU state.
        EXPECT_EQ(memcmp(&regs[0][3], &regs[0][5], 16), 0);
        EXPECT_NE(regs[0][5].ZMM_Q(1), 0u);
    }
}

TEST_F(X87EngineOracle, FloatConversionsOnTheEngineMatchTheHostCpu)
{
    enable_avx(env);
    compare_on_engine(fpop_cases::cvt_host_cases(800, 240), true);
}

// Runs of register conversions with nothing between them that could
// change what an earlier one's checks showed: in the faster shape a
// conversion whose source an earlier one already checked in a band that
// implies its own (the same temporary, or a narrowing's result) makes no
// checks but whether every op before it took its host path, and a gate
// passed stays passed.  Each run with one special element (a NaN, a
// denormal, an infinity, a zero of either sign, a magnitude past the
// integer bands, values past the narrowing band) at every element of its
// two sources, the rest in every band, under MXCSR settings that open and
// close the gates (inexact clear and recorded, directed rounding, DAZ,
// FTZ), against the host CPU and with the host paths off; with
// exceptions unmasked too (which the host CPU would raise), the host paths
// on against off.
std::vector<OracleCase> conversion_run_cases(bool unmasked)
{
    // XMM1 and XMM2 the sources (XMM6 = 2^40 in every single), the rest
    // results; the run's general and MMX results folded into EAX and the
    // FXSAVE image.
    const char *const runs[] = {
        "cvtps2dq xmm2, xmm1\n cvttps2dq xmm3, xmm1\n cvtss2sd xmm5, xmm1\n cvtdq2ps xmm4, xmm2\n",
        "cvtpd2ps xmm3, xmm1\n cvtps2pd xmm4, xmm3\n cvttpd2dq xmm5, xmm4\n cvtdq2pd xmm7, xmm5\n",
        "movaps xmm3, xmm2\n cvtsd2ss xmm3, xmm1\n cvtss2sd xmm4, xmm3\n cvtps2pd xmm5, xmm3\n"
        " cvtpd2ps xmm7, xmm2\n"
        " cvtps2pd xmm0, xmm7\n",
        "cvttps2dq xmm3, xmm1\n cvtps2dq xmm4, xmm1\n cvttpd2dq xmm5, xmm2\n cvtpd2dq xmm7, xmm2\n",
        "cvtps2dq xmm1, xmm1\n cvttps2dq xmm3, xmm1\n cvtpd2ps xmm2, xmm2\n cvtps2pd xmm4, xmm2\n",
        "cvtpd2dq xmm3, xmm2\n cvttpd2dq xmm4, xmm2\n cvtsd2ss xmm5, xmm2\n cvtpd2ps xmm7, xmm2\n"
        " cvtss2sd xmm0, xmm5\n",
        "cvtss2si eax, xmm1\n cvttss2si ecx, xmm1\n cvtsd2si edx, xmm2\n cvttsd2si ebx, xmm2\n"
        " cvttps2pi mm0, xmm1\n cvtps2pi mm1, xmm1\n cvtpd2pi mm2, xmm2\n cvttpd2pi mm3, xmm2\n"
        " cvtsi2ss xmm3, eax\n cvtsi2sd xmm4, edx\n rol eax, 7\n xor eax, ecx\n rol eax, 7\n"
        " xor eax, edx\n rol eax, 7\n xor eax, ebx\n emms\n",
        "mov ecx, 3\n.l: cvtps2dq xmm2, xmm1\n cvttps2dq xmm3, xmm1\n cvtss2sd xmm4, xmm1\n"
        " mulps xmm1, xmm6\n sub ecx, 1\n jnz .l\n",
    };
    // In every band: 1/3 as singles, about 8e-7 as doubles.
    const uint32_t fine = 0x3eaaaaab;
    const uint32_t specials[] = {0x7fc00000, 0x00000001, 0x7f800000, 0x80000000, 0x00000000,
                                 0x4f000000, 0xcf800000, 0x7ff80000, 0x7ff00000, 0x41e00000,
                                 0x38000000, 0x47f00000, 0x00100000, 0x80000001};
    const uint32_t masked[] = {0x1f80, 0x1fa0, 0x3fa0, 0x5f80, 0x7fa0, 0x1fc0, 0x9fa0};
    const uint32_t settings[] = {0x1f80, 0x1fa0, 0x1f00, 0x1d80, 0x1e80, 0x0fa0};
    std::vector<OracleCase> cases;
    int n = 0;
    for (const char *run : runs) {
        for (int at = 0; at < 8; at++) {
            for (uint32_t special : specials) {
                uint32_t words[8];
                for (uint32_t &w : words) {
                    w = fine;
                }
                words[at] = special;
                uint32_t mxcsr = unmasked ? settings[n++ % 6] : masked[n++ % 7];
                std::string src;
                for (int i = 0; i < 8; i++) {
                    src += "mov dword [D+" + std::to_string(0x200 + 4 * i) + "], " +
                           std::to_string(words[i]) + "\n";
                }
                src += "mov dword [D+0x220], " + std::to_string(mxcsr) +
                       "\n mov dword [D+0x230], 0x68000000\n movdqu xmm1, [D+0x200]\n"
                       " movdqu xmm2, [D+0x210]\n movd xmm6, [D+0x230]\n shufps xmm6, xmm6, 0\n"
                       " ldmxcsr [D+0x220]\n" +
                       run + " stmxcsr [D+0x224]\n";
                cases.push_back({std::to_string(mxcsr) + " element " + std::to_string(at) + " = " +
                                     std::to_string(special) + ": " + run,
                                 src,
                                 {}});
                cases.back().mmx = true;
            }
        }
    }
    return cases;
}

TEST_F(X87EngineOracle, ConversionRunsOnTheEngineMatchTheHostCpu)
{
    enable_avx(env);
    uint64_t known = tcg_fp_run_known_checks;
    compare_on_engine(conversion_run_cases(false), true);
    // The checks skipped run on opmasks alone.
    if ((cpuinfo & CPUINFO_AVX512VL) && (cpuinfo & CPUINFO_AVX512DQ)) {
        EXPECT_GT(tcg_fp_run_known_checks, known) << "conversions whose checks the run knew";
    }
}

TEST_F(X87EngineOracle, ConversionRunsWithTheHostPathsOffMatchTheHostCpu)
{
    enable_avx(env);
    compare_with_host_paths_off(conversion_run_cases(false));
}

TEST_F(X87EngineOracle, ConversionRunsUnmaskedMatchTheSoftwarePath)
{
    enable_avx(env);
    compare_paths(conversion_run_cases(true), true);
}

TEST_F(X87EngineOracle, FloatConversionsWithTheHostPathsOffMatchTheHostCpu)
{
    enable_avx(env);
    compare_with_host_paths_off(fpop_cases::cvt_host_cases(120, 933));
}

TEST_F(X87EngineOracle, FloatConversionsMatchTheSoftwarePath)
{
    enable_avx(env);
    compare_paths(fpop_cases::cvt_software_cases(24, 6), true);
}

// Every encoding of the conversions with a general or MMX register: the
// result, MXCSR and the x87 tag word (in the FXSAVE image) the host's.
TEST_F(X87EngineOracle, GprAndMmxConversionsOnTheEngineMatchTheHostCpu)
{
    enable_avx(env);
    compare_on_engine(fpop_cases::gpr_cvt_host_cases(800, 2391), true);
}

TEST_F(X87EngineOracle, GprAndMmxConversionsInTheReferenceShapeMatchTheHostCpu)
{
    enable_avx(env);
    struct Reference {
        Reference() { tcg_reference_shape = true; }
        ~Reference() { tcg_reference_shape = false; }
    } reference;
    compare_on_engine(fpop_cases::gpr_cvt_host_cases(240, 5077), true);
}

TEST_F(X87EngineOracle, GprAndMmxConversionsWithTheHostPathsOffMatchTheHostCpu)
{
    enable_avx(env);
    compare_with_host_paths_off(fpop_cases::gpr_cvt_host_cases(160, 71));
}

// With exceptions unmasked (recorded, as the software path records them)
// and under the host's settings: the host paths on against off.
TEST_F(X87EngineOracle, GprAndMmxConversionsMatchTheSoftwarePath)
{
    enable_avx(env);
    auto cases = fpop_cases::gpr_cvt_host_cases(120, 404, true);
    auto masked = fpop_cases::gpr_cvt_host_cases(60, 405);
    cases.insert(cases.end(), masked.begin(), masked.end());
    compare_paths(cases, true);
}

} // namespace
