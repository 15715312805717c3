// The x87, MMX and SSE2 host-comparison cases once more, as host code on
// the real engine: the vector operations go through the code generator's
// back end, the helpers are called from generated code.  Each case runs at
// ring 0 after the boot prologue, from FNINIT with its control word,
// MXCSR 0x1F80 and zeroed XMM registers, and ends with FXSAVE and HLT.
#include "target-i386-fpu/x87-cases.h"
#include "fpu-on.h"
#include "target-i386-run/run-fixture.h"
#include "target-i386-vec/sse-cases.h"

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
    void compare_on_engine(const std::vector<OracleCase> &cases)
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
            std::vector<uint8_t> zero(0x1000);
            write_phys(kData, zero);
            write_phys(kData + 0xa00, &c.fcw, 2);
            uint32_t mxcsr = 0x1f80;
            write_phys(kData + 0xa08, &mxcsr, 4);
            cpu_reset(cs);
            cs->halted = 0;
            load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
            load(RUN_BOOT_ORIGIN,
                 boot_prologue() + "main:\n" + case_setup + c.source + "\n" + case_end);
            ASSERT_TRUE(run_until_halt());
            ASSERT_TRUE(run_ports().written(0xe5).empty()) << "exception";
            NativeResult ours{};
            ASSERT_TRUE(X86RunMachine::read_phys(kData + 0xc00, ours.fx, sizeof(ours.fx)));
            ASSERT_TRUE(X86RunMachine::read_phys(kData, ours.data, sizeof(ours.data)));
            ours.eax = read_phys<uint32_t>(kData + 0xa10);
            ours.eflags = read_phys<uint32_t>(kData + 0xa14);
            compare_results(c, ours, native[k]);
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

} // namespace
