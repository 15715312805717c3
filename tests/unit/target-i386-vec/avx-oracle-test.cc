// Translated FMA, F16C, AVX and AVX2 code (fused multiply-adds, half
// precision, the upper-half clears, broadcasts, lane inserts and extracts,
// element inserts and extracts, masked stores, gathers) against the host
// CPU, on a CPU whose CPUID adds those features to the xp-p4 set; and the
// encodings that must raise #UD, with and without the CPUID bits.
#include "sse-cases.h"
#include "target-i386-fpu/x87-run.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// Bit positions in ECX of CPUID leaf 1, to be ORed into features[FEAT_1_ECX] only. The constant
// below belongs to another register, and its bit 5 would mean a different feature in this word.
constexpr uint32_t kSse3 = 1u << 0, kSsse3 = 1u << 9, kFma = 1u << 12, kSse41 = 1u << 19,
                   kSse42 = 1u << 20, kXsave = 1u << 26, kAvx = 1u << 28, kF16c = 1u << 29;
// A bit of EBX in CPUID leaf 7, subleaf 0, so it goes into features[FEAT_7_0_EBX]. It is kept
// apart from AVX because AVX2 forms have to fail when this bit alone is missing.
constexpr uint32_t kAvx2 = 1u << 5;

// The host leaves the upper YMM halves as they were: every case loads all
// eight registers whole from the pattern first.
const char *const kLoadYmm =
    "vmovdqu ymm0, [D]\nvmovdqu ymm1, [D+0x20]\nvmovdqu ymm2, [D+0x40]\nvmovdqu ymm3, [D+0x60]\n"
    "vmovdqu ymm4, [D+0x80]\nvmovdqu ymm5, [D+0xa0]\nvmovdqu ymm6, [D+0xc0]\n"
    "vmovdqu ymm7, [D+0xe0]\n";
// Every register stored whole over D+0x100 .. D+0x1FF.
const char *const kStoreYmm =
    "\nvmovdqu [D+0x100], ymm0\nvmovdqu [D+0x120], ymm1\nvmovdqu [D+0x140], ymm2\n"
    "vmovdqu [D+0x160], ymm3\nvmovdqu [D+0x180], ymm4\nvmovdqu [D+0x1a0], ymm5\n"
    "vmovdqu [D+0x1c0], ymm6\nvmovdqu [D+0x1e0], ymm7";

// One assembly fragment to run on both sides. avx_cases() puts the register load in front of the
// body, so a body may use any of ymm0 to ymm7 as input, but it has to reload from the pattern
// whatever an earlier instruction in it has overwritten.
struct AvxCase {
    const char *what;
    const char *body;
    // Set to false when the body's own results lie in D+0x100 .. D+0x1FF, which kStoreYmm would
    // overwrite. The VCVTPS2PH case fills that area with ones and then stores 8 bytes at D+0x104
    // and 16 at D+0x121; the ones left around them show that nothing more was written.
    bool store_all = true; // kStoreYmm after the body
};

// Bodies that keep store_all put an MXCSR they save below D+0x100, out of reach of the final
// store. In the rounds-once case the fused result is -2^-46, while the separate multiply rounds to
// 1 under round-to-nearest and the subtraction leaves 0. Gather indices are masked to stay inside
// the 256-byte pattern: 0x3f with scale 4 reaches at most bytes 0xfc .. 0xff, and 0x1f with scale
// 8 at most 0xf8 .. 0xff. A gather clears its mask register, so a mask is loaded again before it
// serves a second gather.
const AvxCase kCases[] = {
    {"FMA packed forms in the three orders, single and double, 128 and 256 bits",
     "vfmadd132ps ymm0, ymm1, ymm2\nvfmadd213pd ymm1, ymm2, ymm3\nvfmadd231ps xmm2, xmm3, xmm4\n"
     "vfmsub132pd xmm3, xmm4, xmm5\nvfmsub213ps ymm4, ymm5, ymm6\nvfmsub231pd ymm5, ymm6, ymm7\n"
     "vfnmadd132ps ymm6, ymm7, ymm0\nvfnmadd213pd xmm7, xmm0, xmm1\nvfnmadd231ps ymm0, ymm1, "
     "[D+0x40]\nvfnmsub132pd ymm1, ymm2, ymm3\nvfnmsub213ps xmm2, xmm3, [D+0x50]\n"
     "vfnmsub231pd ymm3, ymm4, ymm5\nstmxcsr [D+0xf8]"},
    {"FMA alternating forms",
     "vfmaddsub132ps ymm0, ymm1, ymm2\nvfmaddsub213pd ymm1, ymm2, ymm3\n"
     "vfmaddsub231ps xmm2, xmm3, xmm4\nvfmsubadd132pd xmm3, xmm4, xmm5\n"
     "vfmsubadd213ps ymm4, ymm5, [D+0x20]\nvfmsubadd231pd ymm5, ymm6, ymm7"},
    {"FMA scalar forms: one element read, the rest kept, VEX.L ignored",
     "vfmadd132ss xmm0, xmm1, xmm2\nvfmadd213sd xmm1, xmm2, xmm3\nvfmadd231ss xmm2, xmm3, "
     "[D+0x44]\n"
     "vfmsub132sd xmm3, xmm4, [D+0x48]\nvfmsub213ss xmm4, xmm5, xmm6\nvfmsub231sd xmm5, xmm6, "
     "xmm7\nvfnmadd132ss xmm6, xmm7, xmm0\nvfnmadd213sd xmm7, xmm0, xmm1\n"
     "vfnmadd231sd xmm0, xmm1, xmm2\nvfnmsub132ss xmm1, xmm2, xmm3\n"
     "vfnmsub213sd xmm2, xmm3, xmm4\nvfnmsub231ss xmm3, xmm4, xmm5\n"
     // vfmadd231ss xmm4, xmm5, xmm6 with VEX.L = 1
     "db 0xc4, 0xe2, 0x55, 0xb9, 0xe6\n"
     // A single at the last 4 bytes of the data page: nothing past it is read.
     "mov dword [D+0xffc], 0x3f800000\nvfmadd231ss xmm5, xmm6, [D+0xffc]\n"
     "mov dword [D+0xff8], 0x3ff00000\nmov dword [D+0xff4], 0\nvfmsub213sd xmm6, xmm7, "
     "[D+0xff8-4]"},
    {"FMA rounds once: (1 + 2^-23)(1 - 2^-23) - 1 is -2^-46",
     "mov dword [D+0xf0], 0x3f800001\nmov dword [D+0xf4], 0x3f7ffffe\n"
     "mov dword [D+0xf8], 0x3f800000\nvmovss xmm0, [D+0xf0]\nvmovss xmm1, [D+0xf4]\n"
     "vfmsub213ss xmm0, xmm1, [D+0xf8]\nvmovss xmm2, [D+0xf0]\nvmulss xmm2, xmm2, xmm1\n"
     "vsubss xmm2, xmm2, [D+0xf8]\nstmxcsr [D+0xfc]"},
    // Which NaN comes out depends on the operand order, and 0 * inf + NaN
    // on the NaN rules of the multiply-add.
    {"FMA with NaNs, infinities, zeros and denormals in every slot",
     "mov dword [D+0x00], 0x00000000\nmov dword [D+0x04], 0x7f800000\n"
     "mov dword [D+0x08], 0x7fc00001\nmov dword [D+0x0c], 0x7f800002\n"
     "mov dword [D+0x10], 0x3f800000\nmov dword [D+0x14], 0x80000000\n"
     "mov dword [D+0x18], 0x00000003\nmov dword [D+0x1c], 0xff800000\n"
     "mov dword [D+0x20], 0x7f800000\nmov dword [D+0x24], 0x00000000\n"
     "mov dword [D+0x28], 0x7fc00004\nmov dword [D+0x2c], 0x3f800000\n"
     "mov dword [D+0x30], 0xffc00005\nmov dword [D+0x34], 0x00000000\n"
     "mov dword [D+0x38], 0x00400000\nmov dword [D+0x3c], 0x7f800000\n"
     "mov dword [D+0x40], 0x7fc00006\nmov dword [D+0x44], 0x3f800000\n"
     "mov dword [D+0x48], 0x7f800007\nmov dword [D+0x4c], 0x7fc00008\n"
     "mov dword [D+0x50], 0x3f800000\nmov dword [D+0x54], 0x80000000\n"
     "mov dword [D+0x58], 0x80000001\nmov dword [D+0x5c], 0x7f800000\n"
     "vmovdqu ymm0, [D]\nvmovdqu ymm1, [D+0x20]\nvmovdqu ymm2, [D+0x40]\n"
     "vmovdqa ymm3, ymm0\nvfmadd132ps ymm3, ymm1, ymm2\nvmovdqa ymm4, ymm0\n"
     "vfmadd213ps ymm4, ymm1, ymm2\nvmovdqa ymm5, ymm0\nvfmadd231ps ymm5, ymm1, ymm2\n"
     "vmovdqa ymm6, ymm2\nvfnmsub231ps ymm6, ymm0, ymm1\nvmovdqa ymm7, ymm1\n"
     "vfmsubadd132ps ymm7, ymm2, ymm0\nvmovdqa ymm0, ymm2\nvfnmadd213ss xmm0, xmm1, [D+0x8]\n"
     "mov dword [D+0xf0], 0x9fc0\nldmxcsr [D+0xf0]\nvmovdqa ymm1, ymm2\n"
     "vfmadd231ps ymm1, ymm1, [D+0x20]\nstmxcsr [D+0xf4]"},
    {"F16C conversions, rounding by the immediate and by MXCSR",
     "vcvtph2ps ymm0, xmm0\nvcvtph2ps xmm1, [D+0x40]\nvcvtph2ps ymm2, [D+0x50]\n"
     "vcvtph2ps ymm3, xmm3\nvcvtps2ph xmm4, ymm5, 0\nvcvtps2ph xmm5, xmm6, 1\n"
     "vcvtps2ph xmm6, ymm7, 2\nvcvtps2ph xmm7, ymm1, 3\nmov dword [D+0xf0], 0x5f80\n"
     "ldmxcsr [D+0xf0]\nvcvtps2ph xmm0, ymm2, 4\nvcvtps2ph xmm1, ymm2, 0\nstmxcsr [D+0xf4]"},
    {"VCVTPS2PH to memory writes exactly 8 or 16 bytes",
     "vpcmpeqd ymm0, ymm0, ymm0\nvmovdqu [D+0x100], ymm0\nvmovdqu [D+0x120], ymm0\n"
     "vcvtps2ph [D+0x104], xmm1, 3\nvcvtps2ph [D+0x121], ymm2, 0",
     false},
    {"VZEROUPPER keeps the low halves", "vzeroupper"},
    {"VZEROALL clears everything", "vzeroall"},
    {"Broadcasts from registers and memory",
     "vbroadcastss xmm0, [D+0x04]\nvbroadcastss ymm1, xmm1\nvbroadcastsd ymm2, [D+0x08]\n"
     "vbroadcastsd ymm3, xmm2\nvbroadcastf128 ymm4, [D+0x33]\nvpbroadcastb ymm5, xmm3\n"
     "vpbroadcastb xmm6, [D+0x55]\nvpbroadcastw ymm7, [D+0x57]"},
    {"More broadcasts: words, doublewords, quadwords, 128-bit lanes, from themselves",
     "vpbroadcastw xmm0, xmm4\nvpbroadcastd ymm1, [D+0x0c]\nvpbroadcastd xmm2, xmm5\n"
     "vpbroadcastq ymm3, xmm6\nvpbroadcastq xmm4, [D+0x18]\nvbroadcasti128 ymm5, [D+0x60]\n"
     "vpbroadcastb ymm6, xmm6\nvbroadcastss ymm7, xmm7"},
    {"128-bit lane inserts and extracts",
     "vinsertf128 ymm0, ymm0, xmm0, 1\nvinsertf128 ymm1, ymm2, xmm3, 0\n"
     "vinserti128 ymm2, ymm3, [D+0x45], 1\nvinserti128 ymm3, ymm3, xmm3, 0\n"
     "vextractf128 xmm4, ymm5, 1\nvextracti128 xmm5, ymm6, 0\nvextractf128 [D+0xf1], ymm7, 1\n"
     "vinsertf128 ymm6, ymm7, xmm6, 1\nvextracti128 xmm7, ymm7, 1"},
    {"SSE4.1 element inserts and extracts, legacy forms",
     "mov eax, 0x89abcdef\nmov ecx, 0x01234567\npinsrb xmm0, eax, 17\npinsrb xmm1, [D+0x35], 3\n"
     "pinsrd xmm2, ecx, 6\npinsrd xmm3, [D+0x44], 1\nmov ecx, -1\npextrb ecx, xmm4, 31\n"
     "mov [D+0xf0], ecx\npextrb [D+0xf4], xmm5, 2\npextrd [D+0xf8], xmm6, 3\n"
     "pextrd edx, xmm7, 5\nmov [D+0xfc], edx\nmov edx, -1\n"
     // pextrw edx, xmm3, 9 in the 0F 3A 15 register form
     "db 0x66, 0x0f, 0x3a, 0x15, 0xda, 0x09\nmov [D+0xec], edx\npextrw [D+0xe8], xmm2, 6\n"
     "extractps eax, xmm1, 2\nextractps [D+0xe4], xmm0, 7\npinsrw xmm4, eax, 10\n"
     "pextrw ecx, xmm4, 2\nmov [D+0xe0], ecx"},
    {"INSERTPS zero masks and destinations, register and memory forms",
     "insertps xmm0, xmm1, 0x3f\ninsertps xmm1, xmm2, 0x30\ninsertps xmm2, xmm3, 0x18\n"
     "insertps xmm3, xmm4, 0x12\ninsertps xmm4, xmm5, 0xc7\ninsertps xmm5, [D+0x43], 0xe0\n"
     "insertps xmm6, xmm6, 0x4e\ninsertps xmm7, xmm0, 0x9a"},
    {"VEX element inserts and extracts clear the upper half",
     "mov eax, 0x89abcdef\nvpinsrb xmm0, xmm1, eax, 7\nvpinsrd xmm1, xmm2, [D+0x48], 2\n"
     "vpinsrw xmm2, xmm3, eax, 5\nvinsertps xmm3, xmm4, xmm5, 0x5a\n"
     "vinsertps xmm4, xmm5, [D+0x21], 0x20\nvpextrb ecx, xmm5, 12\nmov [D+0xf0], ecx\n"
     "vpextrd [D+0xf4], xmm6, 1\nvextractps [D+0xf8], xmm7, 3\nvpextrw [D+0xfc], xmm0, 3\n"
     "vpinsrb xmm5, xmm5, [D+0x11], 15\nvinsertps xmm6, xmm6, xmm6, 0x3f"},
    {"Masked stores touch only the selected elements",
     "vpcmpeqd ymm7, ymm7, ymm7\nvmovdqu [D+0x100], ymm7\nvmovdqu [D+0x120], ymm7\n"
     "vmovdqu [D+0x140], ymm7\nvmovdqu [D+0x160], ymm7\nvmovdqu [D+0x180], ymm7\n"
     "vmaskmovps [D+0x101], xmm2, xmm0\nvmaskmovps [D+0x120], ymm3, ymm1\n"
     "vmaskmovpd [D+0x143], xmm4, xmm2\nvmaskmovpd [D+0x160], ymm5, ymm3\n"
     "vpmaskmovd [D+0x182], ymm6, ymm4\nvpmaskmovq [D+0x1a0], ymm0, ymm5\n"
     "vpmaskmovd [D+0x1c4], xmm1, xmm6\nvpmaskmovq [D+0x1e0], xmm3, xmm2",
     false},
    // Each memory operand at the very end of the data page: an access
    // wider than the instruction's element would run past it.
    {"Element-sized memory operands read and write no more than the element",
     "mov dword [D+0xffc], 0x3fc0a55a\nmov dword [D+0xff8], 0x12345678\n"
     "vpbroadcastb xmm0, [D+0xfff]\nvpbroadcastw ymm1, [D+0xffe]\n"
     "vbroadcastss ymm2, [D+0xffc]\nvpbroadcastq xmm3, [D+0xff8]\n"
     "vcvtph2ps xmm4, [D+0xff8]\ninsertps xmm5, [D+0xffc], 0x20\npinsrb xmm6, [D+0xfff], 9\n"
     "vpinsrd xmm7, xmm7, [D+0xffc], 2\npextrb [D+0xfff], xmm1, 3\nvpextrd [D+0xffc], xmm2, 1\n"
     "vextractps [D+0xff8], xmm5, 2\nvcvtps2ph [D+0xff8], xmm2, 0\n"
     "vfnmadd231sd xmm0, xmm1, [D+0xff8]\nmov eax, [D+0xffc]\nxor eax, [D+0xff8]"},
    {"Gathers with 32-bit indices: selected elements loaded, the mask cleared",
     "mov eax, 0x3f\nvmovd xmm7, eax\nvpbroadcastd ymm7, xmm7\nvpand ymm5, ymm1, ymm7\n"
     "vpgatherdd ymm0, [D+ymm5*4], ymm2\nvpand ymm6, ymm3, ymm7\nmov ebx, D+2\n"
     "vmovdqu ymm4, [D+0x80]\nvgatherdps xmm1, [ebx+xmm6*2+0x10], xmm4\n"
     "vpsrld ymm5, ymm5, 1\nvmovdqu ymm4, [D+0xa0]\nvpgatherdq ymm3, [D+xmm5*8], ymm4\n"
     "vmovdqu ymm2, [D+0xc0]\nvgatherdpd xmm4, [ebx+xmm6*1-2], xmm2\n"
     // An all-zero mask loads nothing; VEX.128 still clears the upper halves.
     "vpgatherdd xmm6, [D+xmm5*4], xmm7"},
    {"Gathers with 64-bit indices, QD forms write half the destination",
     "mov eax, 0x1f\nvmovd xmm7, eax\nvpbroadcastq ymm7, xmm7\nvpand ymm5, ymm1, ymm7\n"
     "vpand ymm6, ymm4, ymm7\nvpgatherqq ymm0, [D+ymm5*8], ymm2\n"
     "vpgatherqd xmm1, [D+ymm6*4], xmm3\nvmovdqu ymm4, [D+0x80]\n"
     "vgatherqpd xmm2, [D+xmm6*8], xmm4\nvgatherqps xmm3, [D+xmm5*2+4], xmm0\n"
     "vpcmpeqd ymm7, ymm7, ymm7\nvpgatherqq ymm4, [D+ymm6*4], ymm7"},
};

// Adds the AVX machine state to the x87 oracle fixture. The tests work on the fixture's one env,
// so what a step changes in the feature words, CR4 or XCR0 stays in force for the steps after it
// in the same test.
class AvxOracle : public X87OracleTest
{
  protected:
    // Puts env into the state of an OS that has enabled AVX. The arguments choose the optional
    // features: enable_avx(kF16c) leaves FMA out, and a second argument of 0 leaves AVX2 out.
    // Feature bits are only ever added here, so a caller that wants one absent must clear it
    // itself, before or after the call as the case needs.
    void enable_avx(uint32_t ecx_extra = kFma | kF16c, uint32_t ebx7_extra = kAvx2)
    {
        // AVX, XSAVE and the SSE levels are set whatever the arguments say; only FMA, F16C and
        // AVX2 can be left out by the caller.
        env->features[FEAT_1_ECX] |= kSse3 | kSsse3 | kSse41 | kSse42 | kXsave | kAvx | ecx_extra;
        env->features[FEAT_7_0_EBX] |= ebx7_extra;
        // CR4 is written straight into env and not by a guest MOV to CR4, so the hflags derived
        // from it do not follow by themselves. The next line and the sync call at the end bring
        // them into step.
        env->cr[4] |= CR4_OSXSAVE_MASK | CR4_OSFXSR_MASK;
        env->hflags |= HF_OSFXSR_MASK;
        // Bits 0, 1 and 2 of XCR0: x87, SSE and the upper YMM halves. VEX instructions need both
        // the SSE and the YMM bit, and XgetbvAndXsetbvChecks reads this 7 back.
        env->xcr0 = 7;
        // Has to come after the writes to CR4 and XCR0, since the AVX hflag is worked out from
        // both.
        cpu_sync_avx_hflag(env);
    }
};

// Turns the table into complete programs for compare_with_host(). Two tests run the same list
// under different feature words, so a form that fails in only one of them points at the CPU model
// and not at the translation of the form.
std::vector<OracleCase> avx_cases()
{
    std::vector<OracleCase> list;
    for (const AvxCase &c : kCases) {
        // The order matters: the prologue comes first, then the whole-register load that removes
        // leftovers in the upper halves, then the body, and last the store that makes the
        // registers visible in memory for the comparison.
        std::string src =
            std::string(sse_cases::prologue) + kLoadYmm + c.body + (c.store_all ? kStoreYmm : "");
        list.push_back({c.what, src, {}, 0x037f, false});
    }
    return list;
}

TEST_F(AvxOracle, TranslatedFmaF16cAndAvx2FormsMatchTheHostCpu)
{
    // The feature bits and the AVX state must be in place before any case is run, or the VEX forms
    // would raise #UD and never reach the comparison.
    enable_avx();
    compare_with_host(avx_cases());
}

// The "max" model offers all of these: the same code under its feature
// words as its realize leaves them.
TEST_F(AvxOracle, UnderTheMaxModelTheFormsMatchTheHostCpu)
{
    X86CPUPtr max = x86_test_cpu("max");
    // Stops here if the model lacks AVX2, with the cause in plain sight; otherwise the AVX2 cases
    // would fail one after another.
    ASSERT_NE(max->env.features[FEAT_7_0_EBX] & kAvx2, 0u);
    // Replaces every feature word and adds nothing to the old ones, so no bit of the fixture's own
    // CPU can stand in for one that the model does not offer.
    memcpy(env->features, max->env.features, sizeof(env->features));
    // The same state that enable_avx() sets, written out by hand: calling it would OR in the
    // feature bits too and hide a bit missing from the model.
    env->cr[4] |= CR4_OSXSAVE_MASK | CR4_OSFXSR_MASK;
    env->hflags |= HF_OSFXSR_MASK;
    env->xcr0 = 7;
    cpu_sync_avx_hflag(env);
    compare_with_host(avx_cases());
}

// What an encoding needs beyond what the decoder's VEX rules check, so
// that taking it away makes a valid encoding invalid.
enum class Need { Fma, F16c, Avx, Avx2, Sse41, YmmState };

// One instruction with the expected verdict. Two tests read it: the first runs every entry as it
// stands, the second only the valid ones, each with its need removed.
struct Encoding {
    const char *what;
    std::vector<uint8_t> bytes; // 32-bit code; EAX points at the data page
    // Checked against the host's answer as well as the emulator's, so a wrong entry in the table
    // shows up as a disagreement with the host.
    bool valid;                 // the host CPU (with FMA, F16C, AVX2) agrees
    // Read only when valid is true; the invalid entries just keep the default. YmmState is the one
    // need that is removed through XCR0 and not through a CPUID bit.
    Need need = Need::Avx;
};

// Many invalid entries change one field of a valid neighbour. In the last byte of a C4 prefix, bit
// 7 is W, bits 6 to 3 are vvvv inverted, bit 2 is L and the low two stand for the 66, F3 or F2
// prefix. From 0x79, 0xf9 sets W, 0x7d sets L, and 0x71 names register 1 in vvvv where 1111 means
// unused. For the gathers vvvv is the mask: 0x69 gives xmm2, 0x79 gives xmm0, which is also the
// destination. The order of entries fixes the order of the host's answers.
const Encoding kEncodings[] = {
    {"vfmadd231ps xmm0, xmm1, xmm2", {0xc4, 0xe2, 0x71, 0xb8, 0xc2}, true, Need::Fma},
    {"vfmadd231pd (VEX.W = 1)", {0xc4, 0xe2, 0xf5, 0xb8, 0xc2}, true, Need::Fma},
    {"vfmadd231ss with VEX.L = 1", {0xc4, 0xe2, 0x75, 0xb9, 0xc2}, true, Need::Fma},
    {"FMA without VEX", {0x66, 0x0f, 0x38, 0xb8, 0xc2}, false},
    {"FMA without the 66 prefix", {0xc4, 0xe2, 0x70, 0xb8, 0xc2}, false},
    {"vcvtph2ps xmm0, xmm1", {0xc4, 0xe2, 0x79, 0x13, 0xc1}, true, Need::F16c},
    {"vcvtph2ps with VEX.W = 1", {0xc4, 0xe2, 0xf9, 0x13, 0xc1}, false},
    {"vcvtps2ph xmm1, xmm0, 0", {0xc4, 0xe3, 0x79, 0x1d, 0xc1, 0x00}, true, Need::F16c},
    {"vcvtps2ph with VEX.W = 1", {0xc4, 0xe3, 0xf9, 0x1d, 0xc1, 0x00}, false},
    {"vcvtps2ph with VEX.vvvv in use", {0xc4, 0xe3, 0x71, 0x1d, 0xc1, 0x00}, false},
    {"vzeroupper", {0xc5, 0xf8, 0x77}, true, Need::YmmState},
    {"vzeroall", {0xc5, 0xfc, 0x77}, true, Need::YmmState},
    {"vzeroupper with VEX.vvvv in use", {0xc5, 0xf0, 0x77}, false},
    {"vzeroall with VEX.vvvv in use", {0xc5, 0xf4, 0x77}, false},
    {"vzeroupper with a 66 prefix", {0xc5, 0xf9, 0x77}, false},
    {"vzeroall with an F3 prefix", {0xc5, 0xfe, 0x77}, false},
    {"vbroadcastss xmm0, [eax]", {0xc4, 0xe2, 0x79, 0x18, 0x00}, true, Need::Avx},
    {"vbroadcastss xmm0, xmm1", {0xc4, 0xe2, 0x79, 0x18, 0xc1}, true, Need::YmmState},
    {"vbroadcastss with VEX.W = 1", {0xc4, 0xe2, 0xf9, 0x18, 0x00}, false},
    {"vbroadcastsd ymm0, [eax]", {0xc4, 0xe2, 0x7d, 0x19, 0x00}, true, Need::Avx},
    {"vbroadcastsd ymm0, xmm1", {0xc4, 0xe2, 0x7d, 0x19, 0xc1}, true, Need::YmmState},
    {"vbroadcastsd with VEX.L = 0", {0xc4, 0xe2, 0x79, 0x19, 0x00}, false},
    {"vbroadcastf128 ymm0, [eax]", {0xc4, 0xe2, 0x7d, 0x1a, 0x00}, true, Need::Avx},
    {"vbroadcastf128 from a register", {0xc4, 0xe2, 0x7d, 0x1a, 0xc1}, false},
    {"vbroadcastf128 with VEX.L = 0", {0xc4, 0xe2, 0x79, 0x1a, 0x00}, false},
    {"vbroadcasti128 from a register", {0xc4, 0xe2, 0x7d, 0x5a, 0xc1}, false},
    {"vpbroadcastb with VEX.W = 1", {0xc4, 0xe2, 0xf9, 0x78, 0xc1}, false},
    {"vinsertf128 ymm0, ymm1, xmm2, 1", {0xc4, 0xe3, 0x75, 0x18, 0xc2, 0x01}, true, Need::Avx},
    {"vinsertf128 with VEX.L = 0", {0xc4, 0xe3, 0x71, 0x18, 0xc2, 0x01}, false},
    {"vinsertf128 with VEX.W = 1", {0xc4, 0xe3, 0xf5, 0x18, 0xc2, 0x01}, false},
    {"vextractf128 xmm2, ymm0, 1", {0xc4, 0xe3, 0x7d, 0x19, 0xc2, 0x01}, true, Need::Avx},
    {"vextractf128 with VEX.L = 0", {0xc4, 0xe3, 0x79, 0x19, 0xc2, 0x01}, false},
    {"vextractf128 with VEX.vvvv in use", {0xc4, 0xe3, 0x75, 0x19, 0xc2, 0x01}, false},
    {"vextracti128 with VEX.W = 1", {0xc4, 0xe3, 0xfd, 0x39, 0xc2, 0x01}, false},
    {"insertps xmm0, xmm1, 0x10", {0x66, 0x0f, 0x3a, 0x21, 0xc1, 0x10}, true, Need::Sse41},
    {"insertps without 66", {0x0f, 0x3a, 0x21, 0xc1, 0x10}, false},
    {"insertps with F3", {0xf3, 0x0f, 0x3a, 0x21, 0xc1, 0x10}, false},
    {"vinsertps with VEX.L = 1", {0xc4, 0xe3, 0x75, 0x21, 0xc2, 0x10}, false},
    {"pinsrb xmm0, eax, 1", {0x66, 0x0f, 0x3a, 0x20, 0xc0, 0x01}, true, Need::Sse41},
    {"pextrb eax, xmm0, 1", {0x66, 0x0f, 0x3a, 0x14, 0xc0, 0x01}, true, Need::Sse41},
    {"vpinsrb xmm0, xmm1, eax, 1", {0xc4, 0xe3, 0x71, 0x20, 0xc0, 0x01}, true, Need::YmmState},
    {"vpinsrb with VEX.L = 1", {0xc4, 0xe3, 0x75, 0x20, 0xc0, 0x01}, false},
    {"vpinsrd xmm0, xmm1, eax, 1", {0xc4, 0xe3, 0x71, 0x22, 0xc0, 0x01}, true, Need::YmmState},
    {"vpextrb eax, xmm0, 1", {0xc4, 0xe3, 0x79, 0x14, 0xc0, 0x01}, true, Need::YmmState},
    {"vpextrb with VEX.vvvv in use", {0xc4, 0xe3, 0x71, 0x14, 0xc0, 0x01}, false},
    {"vpextrb with VEX.L = 1", {0xc4, 0xe3, 0x7d, 0x14, 0xc0, 0x01}, false},
    {"vpextrd eax, xmm0, 1", {0xc4, 0xe3, 0x79, 0x16, 0xc0, 0x01}, true, Need::YmmState},
    {"vextractps eax, xmm0, 1", {0xc4, 0xe3, 0x79, 0x17, 0xc0, 0x01}, true, Need::YmmState},
    {"vmaskmovps [eax], xmm1, xmm2", {0xc4, 0xe2, 0x71, 0x2e, 0x10}, true, Need::Avx},
    {"vmaskmovps store to a register", {0xc4, 0xe2, 0x71, 0x2e, 0xd0}, false},
    {"vmaskmovps store with VEX.W = 1", {0xc4, 0xe2, 0xf1, 0x2e, 0x10}, false},
    {"vpmaskmovd [eax], xmm1, xmm2", {0xc4, 0xe2, 0x71, 0x8e, 0x10}, true, Need::Avx2},
    {"vpmaskmovq [eax], xmm1, xmm2", {0xc4, 0xe2, 0xf1, 0x8e, 0x10}, true, Need::Avx2},
    {"vpgatherdd xmm0, [eax+xmm1*4], xmm2", {0xc4, 0xe2, 0x69, 0x90, 0x04, 0x88}, true, Need::Avx2},
    {"gather with destination = mask", {0xc4, 0xe2, 0x79, 0x90, 0x04, 0x88}, false},
    {"gather with destination = index", {0xc4, 0xe2, 0x69, 0x90, 0x04, 0x80}, false},
    {"gather with mask = index", {0xc4, 0xe2, 0x71, 0x90, 0x04, 0x88}, false},
    {"gather without a SIB byte", {0xc4, 0xe2, 0x69, 0x90, 0x00}, false},
    {"gather from a register", {0xc4, 0xe2, 0x69, 0x90, 0xc1}, false},
    {"gather with 16-bit addressing", {0x67, 0xc4, 0xe2, 0x69, 0x90, 0x04, 0x88}, false},
};

// The host's answer for each encoding ("valid", "ud" or "fault"), from the
// 32-bit runner.
std::vector<std::string> host_answers()
{
    // The input goes through a file because popen() gives a pipe in one direction only, and that
    // one is needed for the answers.
    std::string in = zuvo_test_tmpdir() + "/ud-run32.in";
    {
        // The inner block closes the stream, and so flushes it, before the runner starts; without
        // it the runner could read a file that is still incomplete.
        std::ofstream f(in);
        // One line per encoding, in table order, with the bytes in hex and a space after each:
        // vzeroupper becomes "c5 f8 77 ". Single digits are not padded, so 0x0f is written as "f".
        for (const Encoding &e : kEncodings) {
            for (uint8_t b : e.bytes) {
                // The cast is needed because a uint8_t is streamed as a character, not as a
                // number.
                f << std::hex << unsigned(b) << ' ';
            }
            f << '\n';
        }
    }
    std::string cmd = std::string(UD_RUN32) + " < " + in;
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        // An empty list cannot match the size of the table, so the caller's size check turns a
        // runner that did not start into a test failure.
        return out;
    }
    char line[64];
    while (fgets(line, sizeof(line), p)) {
        // Takes the text up to the newline, or the whole of it if the last line has none, so that
        // the answers compare equal to plain words.
        out.emplace_back(line, strcspn(line, "\n"));
    }
    // Not fatal: the answers read so far are still returned, and the size check in the caller
    // decides whether they can be used.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

TEST_F(AvxOracle, InvalidEncodingsRaiseUdAsOnTheHost)
{
    std::vector<std::string> host = host_answers();
    // Answers are matched to encodings by position alone, so a count that differs must end the
    // test before host[i] is read.
    ASSERT_EQ(host.size(), std::size(kEncodings));
    enable_avx();
    for (size_t i = 0; i < std::size(kEncodings); i++) {
        const Encoding &e = kEncodings[i];
        SCOPED_TRACE(e.what);
        // A third answer, "fault", matches neither word, so a valid encoding must also get through
        // the runner without faulting.
        EXPECT_EQ(host[i], e.valid ? "valid" : "ud");
        clear_data();
        run->set_regs(flat_regs());
        // Comes after set_regs(), which loads the register file. The forms with [eax] operands
        // need it to point at the data page so that a valid one does not fault on its address.
        env->regs[R_EAX] = X87_DATA;
        // run_code() gives -1 when the code finishes without an exception, and the vector number
        // otherwise.
        EXPECT_EQ(run_code(e.bytes), e.valid ? -1 : EXCP06_ILLOP);
    }
}

// Each valid encoding raises #UD once what it needs is taken away: its
// CPUID bit, or the YMM state that CR4.OSXSAVE and XCR0 enable.
TEST_F(AvxOracle, WithoutTheirFeatureTheFormsAreInvalid)
{
    for (const Encoding &e : kEncodings) {
        if (!e.valid) {
            continue;
        }
        SCOPED_TRACE(e.what);
        // enable_avx() only adds bits, so both words start from zero for each encoding; otherwise
        // a feature granted in one round would still be there in the round meant to lack it.
        env->features[FEAT_1_ECX] = 0;
        env->features[FEAT_7_0_EBX] = 0;
        switch (e.need) {
        case Need::Fma:
            // Everything but FMA: F16C is passed alone, and AVX2 comes in by default.
            enable_avx(kF16c);
            break;
        case Need::F16c:
            enable_avx(kFma);
            break;
        case Need::Avx2:
            // AVX itself stays on, so the #UD can only come from the missing leaf 7 bit.
            enable_avx(kFma | kF16c, 0);
            break;
        case Need::Avx:
            enable_avx();
            // enable_avx() always sets this bit, so it can only be taken away after the call.
            env->features[FEAT_1_ECX] &= ~kAvx;
            break;
        case Need::Sse41:
            enable_avx();
            // Cleared after the call for the same reason. These entries are the legacy 66 0F 3A
            // forms, which depend on SSE4.1 and not on AVX, so AVX stays set.
            env->features[FEAT_1_ECX] &= ~kSse41;
            break;
        case Need::YmmState:
            enable_avx();
            // Leaves only the x87 bit while every CPUID bit stays set, so the #UD has to come from
            // the state check. The next encoding's enable_avx() puts 7 back.
            env->xcr0 = 1;
            // Without this the hflag would still hold the enabled state from enable_avx() just
            // above, and the change to XCR0 would go unnoticed.
            cpu_sync_avx_hflag(env);
            break;
        }
        run->set_regs(flat_regs());
        env->regs[R_EAX] = X87_DATA;
        EXPECT_EQ(run_code(e.bytes), EXCP06_ILLOP);
    }
}

// XGETBV reads XCR0 into EDX:EAX; XSETBV is for CPL 0; both need CPUID
// XSAVE and refuse a 66 prefix, and XGETBV needs CR4.OSXSAVE.
TEST_F(AvxOracle, XgetbvAndXsetbvChecks)
{
    // The checks below build on each other: the state set once at the top is taken away piece by
    // piece and not restored, so their order cannot be changed freely.
    const std::vector<uint8_t> xgetbv = {0x0f, 0x01, 0xd0}, xsetbv = {0x0f, 0x01, 0xd1};
    enable_avx();
    run->set_regs(flat_regs());
    // A nonzero value, so that the 0 expected afterwards shows that XGETBV wrote EDX and did not
    // merely leave it alone.
    env->regs[R_EDX] = 0x5555;
    EXPECT_EQ(run_code(xgetbv), -1);
    EXPECT_EQ(env->regs[R_EAX], 7u);
    EXPECT_EQ(env->regs[R_EDX], 0u);
    // With EDX at 0 from the XGETBV before, this asks for x87 and SSE state, a value XCR0 accepts,
    // so the #GP is owed to the privilege level and not to the value.
    env->regs[R_EAX] = 3;
    EXPECT_EQ(run_code(xsetbv), EXCP0D_GPF); // CPL 3
    // The refused write must leave XCR0 at the 7 from enable_avx().
    EXPECT_EQ(env->xcr0, 7u);
    // CR4.OSXSAVE and the CPUID bit are still set here and the plain form ran above, so the prefix
    // is what makes this one invalid.
    EXPECT_EQ(run_code({0x66, 0x0f, 0x01, 0xd0}), EXCP06_ILLOP);
    env->cr[4] &= ~CR4_OSXSAVE_MASK;
    EXPECT_EQ(run_code(xgetbv), EXCP06_ILLOP);
    env->features[FEAT_1_ECX] &= ~kXsave;
    // The code still runs at CPL 3, where the same instruction gave #GP above; #UD here means that
    // the availability check comes before the privilege check.
    EXPECT_EQ(run_code(xsetbv), EXCP06_ILLOP);
}

} // namespace
