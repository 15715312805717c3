// The MMX, SSE and SSE2 cases of the host comparison.
#pragma once

#include "target-i386-fpu/oracle-native.h"

namespace sse_cases
{

// Every case starts by filling D .. D+0xFF with a byte pattern and loading
// XMM0-7 from it (XMMi = the 16 bytes at D + 16 i).
inline const char *const prologue =
    "xor ecx, ecx\n"
    "fill: mov eax, ecx\nimul eax, eax, 0x9d\nadd eax, ecx\nxor al, 0x5a\n"
    "mov [D+ecx], al\ninc ecx\ncmp ecx, 256\njne fill\n"
    "movdqa xmm0, [D]\nmovdqa xmm1, [D+16]\nmovdqa xmm2, [D+32]\nmovdqa xmm3, [D+48]\n"
    "movdqa xmm4, [D+64]\nmovdqa xmm5, [D+80]\nmovdqa xmm6, [D+96]\nmovdqa xmm7, [D+112]\n"
    "xor eax, eax\nxor ecx, ecx\n";

// The same pattern into MM0-7 (MMi = the 8 bytes at D + 8 i).
inline const char *const mmx_prologue = "movq mm0, [D]\nmovq mm1, [D+8]\nmovq mm2, [D+16]\n"
                                        "movq mm3, [D+24]\nmovq mm4, [D+32]\nmovq mm5, [D+40]\n"
                                        "movq mm6, [D+48]\nmovq mm7, [D+56]\n";

// One named snippet of 32-bit assembly with the flag that picks its setup. sse_oracle_cases and
// the SSE4.1 test both turn these into OracleCase entries with the same concatenation, so a change
// to what a field means has to be carried into both loops. It stays a plain aggregate: the tables
// fill it by position, and entries with two values rely on the default of the third.
struct VecCase {
    // Label handed on as the first member of the OracleCase; it plays no part in the assembled
    // source.
    const char *what;
    // Runs straight after the prologue, so it starts with EAX and ECX zero and XMM0-7 holding the
    // first 128 pattern bytes. Pattern byte i is the low byte of i * 0x9e, XOR 0x5a: 0x5a, 0xc4,
    // 0x66 for i = 0, 1, 2. As 0x80 * 0x9e is a multiple of 256, the pattern repeats after 128
    // bytes, and [D+0x80] equals the initial XMM0. The prologue leaves D+0x100 and up alone, which
    // is where the bodies put their results. The label "fill" is already taken.
    const char *body;
    // Set for a body that expects MM0-7 to be loaded from the pattern; it is also passed on as the
    // last member of the OracleCase. The EMMS case uses MM0 but leaves this false: it loads MM0
    // itself and has gone back to x87 instructions by its end. Without its EMMS, the MMX use would
    // leave the whole x87 stack marked full and FLD1 would overflow it.
    bool mmx = false;
};

// Instructions within a body feed each other, so their order is part of the case, and stores in
// the middle save values that later steps overwrite. In the first case the store at D+0x113
// reaches D+0x122, and the aligned store at D+0x120 then replaces its last three bytes. The count
// 2^32 has a zero low half: a shift that read only 32 bits would leave the register unchanged,
// while the full 64-bit count clears it or, for PSRAD, fills it with sign bits. Legacy SSE memory
// operands of 16 bytes need 16-byte alignment, except in the unaligned moves.
inline const VecCase cases[] = {
    {"Whole-register moves, aligned and not",
     "movdqu xmm1, [D+3]\nmovups xmm3, [D+5]\nmovupd xmm5, [D+7]\nmovaps xmm2, [D+16]\n"
     "movapd xmm4, [D+32]\nmovdqa [D+0x100], xmm1\nmovdqu [D+0x113], xmm0\n"
     "movaps [D+0x120], xmm3\nmovups [D+0x131], xmm2\nmovntdq [D+0x140], xmm4\n"
     "movntps [D+0x150], xmm5\nmovdqa xmm6, xmm1\nmovaps xmm7, xmm3\nmovupd [D+0x161], xmm6\n"
     "movapd [D+0x170], xmm7"},
    {"MOVD, MOVQ, MOVQ2DQ, MOVDQ2Q",
     "mov eax, 0x12345678\nmovd xmm0, [D+4]\nmovd xmm1, eax\nmovd [D+0x100], xmm1\n"
     "movd ecx, xmm0\nmov [D+0x104], ecx\nmovq xmm2, [D+8]\nmovq xmm3, xmm1\n"
     "movq [D+0x108], xmm2\nmovq xmm4, xmm5\nmovq mm0, [D+16]\nmovq mm1, mm0\n"
     "movd mm2, eax\nmovd [D+0x110], mm0\nmovq [D+0x118], mm1\nmovq2dq xmm6, mm0\n"
     "movdq2q mm3, xmm2\nmovd mm4, [D+20]\nmovd eax, mm4\nmovq mm5, [D+40]\nmovq mm6, mm5\n"
     "movq mm7, mm3\nmovntq [D+0x120], mm2",
     true},
    {"Scalar and half-register moves",
     "movss xmm0, [D+0x40]\nmovss xmm1, xmm2\nmovss [D+0x100], xmm3\nmovsd xmm4, [D+0x48]\n"
     "movsd xmm5, xmm6\nmovsd [D+0x108], xmm7\nmovlps xmm2, [D+0x50]\nmovhps xmm3, [D+0x58]\n"
     "movlpd xmm6, [D+0x60]\nmovhpd xmm7, [D+0x68]\nmovlps [D+0x110], xmm1\n"
     "movhps [D+0x118], xmm1\nmovlpd [D+0x120], xmm5\nmovhpd [D+0x128], xmm5\n"
     "movhlps xmm0, xmm1\nmovlhps xmm4, xmm5\nmovhlps xmm7, xmm7"},
    {"Wrapping and saturating adds and subtracts",
     "paddb xmm0, xmm1\npaddw xmm1, xmm2\npaddd xmm2, xmm3\npaddq xmm3, xmm4\n"
     "psubb xmm4, xmm5\npsubw xmm5, xmm6\npsubd xmm6, xmm7\npsubq xmm7, xmm0\n"
     "movdqu [D+0x100], xmm0\nmovdqu [D+0x110], xmm7\n"
     "paddsb xmm0, xmm2\npaddsw xmm1, xmm3\npaddusb xmm2, xmm4\npaddusw xmm3, xmm5\n"
     "psubsb xmm4, xmm6\npsubsw xmm5, xmm7\npsubusb xmm6, xmm0\npsubusw xmm7, xmm1\n"
     "paddb xmm0, [D+0xc0]\npsubusw xmm1, [D+0xd0]\npaddsw xmm2, [D+0xe0]"},
    {"Multiplies, averages, sums of differences, minima and maxima",
     "pmullw xmm0, xmm1\npmulhw xmm1, xmm2\npmulhuw xmm2, xmm3\npmuludq xmm3, xmm4\n"
     "pmaddwd xmm4, xmm5\npavgb xmm5, xmm6\npavgw xmm6, xmm7\npsadbw xmm7, [D]\n"
     "pminub xmm0, xmm5\npmaxub xmm1, xmm6\npminsw xmm2, xmm7\npmaxsw xmm3, xmm0\n"
     "pmaddwd xmm5, xmm5\npmulhw xmm6, [D+0x10]"},
    {"Compares and logic, integer and packed single/double forms",
     "pcmpeqb xmm0, xmm0\npcmpeqw xmm1, xmm2\npcmpeqd xmm2, xmm2\npcmpgtb xmm3, xmm4\n"
     "pcmpgtw xmm4, xmm5\npcmpgtd xmm5, xmm6\npand xmm6, xmm7\npor xmm7, xmm0\n"
     "movdqu [D+0x100], xmm3\npxor xmm3, xmm1\npandn xmm4, xmm5\nandps xmm5, xmm6\n"
     "orps xmm6, xmm1\nxorps xmm1, xmm2\nandnps xmm2, xmm3\nandpd xmm0, xmm4\n"
     "orpd xmm3, [D+0x20]\nxorpd xmm4, xmm4\nandnpd xmm5, [D+0x30]\npxor xmm0, [D+0x40]"},
    {"Shifts by an immediate, including counts at and past the width",
     "psllw xmm0, 3\npsllw xmm1, 16\npsrlw xmm2, 15\npsraw xmm3, 200\npsraw xmm4, 16\n"
     "pslld xmm5, 31\npsrld xmm6, 32\npsrad xmm7, 32\nmovdqu [D+0x100], xmm3\n"
     "psrad xmm0, 7\npsllq xmm1, 63\npsrlq xmm2, 64\npsllq xmm3, 255\npsrlq xmm4, 1\n"
     "pslldq xmm5, 3\npsrldq xmm6, 5\npslldq xmm7, 16\npsrldq xmm0, 200\npsrld xmm1, 40"},
    {"Shifts by a register, including 16, 2^32 and 255",
     "mov dword [D+0x180], 16\nmov dword [D+0x188], 0\nmov dword [D+0x18c], 1\n"
     "mov dword [D+0x190], 255\nmov dword [D+0x194], 0\nmov dword [D+0x1a0], 3\nmov dword "
     "[D+0x1a4], 0\n"
     "movq xmm7, [D+0x180]\npsllw xmm0, xmm7\npsrld xmm1, xmm7\npsraw xmm2, xmm7\n"
     "movq xmm7, [D+0x188]\npsrlw xmm3, xmm7\npsrad xmm4, xmm7\npsllq xmm5, xmm7\n"
     "movq xmm7, [D+0x190]\npsrlq xmm6, xmm7\npsraw xmm0, [D+0x190]\n"
     "psllq xmm1, [D+0x1a0]\npslld xmm2, [D+0x1a0]\npsrlq xmm3, [D+0x1a0]\n"
     "psrad xmm4, [D+0x1a0]"},
    {"Interleaves, packs and shuffles",
     "punpcklbw xmm0, xmm1\npunpcklwd xmm1, xmm2\npunpckldq xmm2, xmm3\npunpcklqdq xmm3, xmm4\n"
     "punpckhbw xmm4, xmm5\npunpckhwd xmm5, xmm6\npunpckhdq xmm6, xmm7\n"
     "punpckhqdq xmm7, xmm0\nmovdqu [D+0x100], xmm0\npacksswb xmm0, xmm1\n"
     "packssdw xmm1, xmm2\npackuswb xmm2, xmm3\npshufd xmm3, xmm4, 0x1b\n"
     "pshuflw xmm4, xmm5, 0xb1\npshufhw xmm5, xmm6, 0x4e\npshufd xmm6, [D+0x40], 0x93\n"
     "punpcklbw xmm7, [D+0x50]\npacksswb xmm7, xmm7"},
    {"Sign masks, word inserts and extracts, masked stores",
     "pmovmskb eax, xmm0\nmov [D+0x100], eax\nmovmskps eax, xmm1\nmov [D+0x104], eax\n"
     "movmskpd eax, xmm2\nmov [D+0x108], eax\npextrw eax, xmm3, 5\nmov [D+0x10c], eax\n"
     "pinsrw xmm4, eax, 3\npinsrw xmm5, [D+0x20], 7\nmov edi, D+0x180\nmaskmovdqu xmm6, xmm7\n"
     "pextrw ecx, xmm6, 9\nmov [D+0x110], ecx\npcmpeqb xmm0, xmm0\npmovmskb eax, xmm0"},
    {"MMX arithmetic, logic, shifts, packs and masks",
     "paddb mm0, mm1\npaddw mm1, mm2\npaddd mm2, mm3\npaddq mm3, mm4\npsubusb mm4, mm5\n"
     "paddsw mm5, mm6\npmullw mm6, mm7\npmulhw mm7, mm0\npmaddwd mm0, [D+0x80]\n"
     "pcmpgtb mm1, mm2\npcmpeqw mm2, mm2\npandn mm3, mm4\npxor mm4, mm5\npor mm5, [D+0x88]\n"
     "psllw mm6, 4\npsrlq mm7, 33\npsrad mm0, 40\npsrlw mm1, [D+0x90]\npunpcklbw mm2, mm3\n"
     "punpckhdq mm3, mm4\npacksswb mm4, mm5\npackuswb mm5, mm6\npshufw mm6, mm7, 0x1b\n"
     "psadbw mm7, mm0\npavgb mm0, mm1\npminub mm1, mm2\npmaxsw mm2, mm3\n"
     "pmovmskb eax, mm4\npextrw ecx, mm5, 2\nmov [D+0x100], ecx\npinsrw mm6, ecx, 1\n"
     "mov edi, D+0x180\nmaskmovq mm7, mm6\npmuludq mm1, mm2",
     true},
    {"Packed and scalar arithmetic, minimum, maximum and square roots",
     "addps xmm0, xmm1\nsubpd xmm1, xmm2\nmulss xmm2, xmm3\ndivsd xmm3, xmm4\n"
     "minps xmm4, xmm5\nmaxpd xmm5, xmm6\nminss xmm6, xmm7\nmaxsd xmm7, xmm0\n"
     "stmxcsr [D+0x1f0]\nsqrtps xmm0, xmm2\nsqrtsd xmm1, xmm3\nsqrtpd xmm2, xmm4\n"
     "sqrtss xmm3, xmm5\naddps xmm4, [D+0x40]\naddss xmm5, [D+0x44]\ndivpd xmm6, [D+0x50]\n"
     "mulsd xmm7, [D+0x58]\nsubss xmm0, xmm0\ndivps xmm1, xmm6"},
    {"The same under every rounding control and with FZ and DAZ",
     "mov dword [D+0x1e0], 0x3f80\nmov dword [D+0x1e4], 0x5f80\nmov dword [D+0x1e8], 0x7f80\n"
     "mov dword [D+0x1ec], 0x9fc0\nldmxcsr [D+0x1e0]\naddps xmm0, xmm1\ndivpd xmm1, xmm2\n"
     "ldmxcsr [D+0x1e4]\nmulps xmm2, xmm3\nsubsd xmm3, xmm4\nldmxcsr [D+0x1e8]\n"
     "divss xmm4, xmm5\nsqrtpd xmm5, xmm6\nldmxcsr [D+0x1ec]\nmulps xmm6, xmm7\n"
     "addpd xmm7, xmm0\nmovdqu [D+0x100], xmm7\nmov dword [D+0x110], 0x00000001\n"
     "mov dword [D+0x114], 0x00800000\nmovss xmm0, [D+0x110]\nmulss xmm0, [D+0x114]\n"
     "addss xmm0, [D+0x110]"},
    {"Compare predicates 0-7 in every form",
     "cmpps xmm0, xmm1, 0\ncmpps xmm1, xmm2, 1\ncmpps xmm2, xmm3, 2\ncmpps xmm3, xmm4, 3\n"
     "cmppd xmm4, xmm5, 4\ncmppd xmm5, xmm6, 5\ncmppd xmm6, xmm7, 6\ncmppd xmm7, xmm0, 7\n"
     "movdqu [D+0x100], xmm7\nmovdqa xmm0, [D+0x80]\nmovdqa xmm1, [D+0x90]\n"
     "cmpss xmm0, xmm1, 1\ncmpsd xmm1, xmm2, 5\ncmpss xmm2, [D+0xa0], 6\n"
     "cmpsd xmm3, [D+0xa8], 3\ncmpps xmm4, [D+0xb0], 2"},
    {"COMISS, UCOMISS, COMISD, UCOMISD with ordered, equal and NaN operands",
     "mov dword [D+0x180], 0x3f800000\nmov dword [D+0x184], 0x40000000\n"
     "mov dword [D+0x188], 0x7fc00000\nmov dword [D+0x18c], 0x80000000\n"
     "mov dword [D+0x190], 0x7f800001\nmovss xmm0, [D+0x180]\nmovss xmm1, [D+0x184]\n"
     "movss xmm2, [D+0x188]\nmovss xmm3, [D+0x18c]\nmovss xmm4, [D+0x190]\n"
     "comiss xmm0, xmm1\nsetc [D+0x100]\nsetz [D+0x101]\nsetp [D+0x102]\n"
     "ucomiss xmm1, xmm0\nseta [D+0x103]\nucomiss xmm0, xmm2\nsetp [D+0x104]\n"
     "stmxcsr [D+0x110]\ncomiss xmm3, xmm3\nsetz [D+0x105]\ncomiss xmm0, xmm2\n"
     "stmxcsr [D+0x114]\nucomiss xmm4, xmm0\nsetb [D+0x106]\nlahf\nmov [D+0x118], ah\n"
     "comisd xmm5, xmm6\nsetb [D+0x107]\nucomisd xmm6, xmm6\nsete [D+0x108]\n"
     "comisd xmm0, [D+0x40]\nsetbe [D+0x109]"},
    {"Conversions between integers, singles and doubles",
     "mov eax, -7\ncvtsi2ss xmm0, eax\ncvtsi2sd xmm1, eax\ncvtsi2ss xmm2, [D+0x60]\n"
     "cvtss2si eax, xmm3\nmov [D+0x100], eax\ncvttss2si eax, xmm4\nmov [D+0x104], eax\n"
     "cvtsd2si eax, xmm5\nmov [D+0x108], eax\ncvttsd2si eax, [D+0x68]\nmov [D+0x10c], eax\n"
     "cvtps2pd xmm6, xmm7\ncvtpd2ps xmm7, xmm6\ncvtdq2ps xmm3, xmm4\ncvtps2dq xmm4, xmm5\n"
     "cvttps2dq xmm5, xmm0\ncvtdq2pd xmm0, xmm1\ncvtpd2dq xmm1, xmm2\ncvttpd2dq xmm2, xmm3\n"
     "cvtss2sd xmm3, xmm4\ncvtsd2ss xmm4, xmm5\ncvtps2dq xmm5, [D+0x70]\n"
     "mov dword [D+0x180], 0x4f32d05e\nmov dword [D+0x184], 0x40200000\n"
     "mov dword [D+0x188], 0xbff33333\nmov dword [D+0x18c], 0x7fc00000\n"
     "cvtps2dq xmm6, [D+0x180]\ncvttps2dq xmm7, [D+0x180]\ncvtss2si ecx, [D+0x184]\n"
     "mov [D+0x110], ecx\ncvttss2si ecx, [D+0x188]\nmov [D+0x114], ecx"},
    {"Conversions with MMX registers",
     "movq mm0, [D+0x20]\ncvtpi2ps xmm0, mm0\ncvtpi2pd xmm1, mm0\ncvtps2pi mm1, xmm2\n"
     "cvttps2pi mm2, xmm3\ncvtpd2pi mm3, xmm4\ncvttpd2pi mm4, xmm5\ncvtpi2ps xmm6, [D+0x28]\n"
     "movq mm5, mm1\nmovq mm6, mm2\nmovq mm7, mm3",
     true},
    {"SHUFPS, SHUFPD, the single and double interleaves and sign masks",
     "shufps xmm0, xmm1, 0x1b\nshufps xmm1, xmm1, 0xe4\nshufpd xmm2, xmm3, 1\n"
     "shufpd xmm3, xmm4, 2\nunpcklps xmm4, xmm5\nunpckhps xmm5, xmm6\nunpcklpd xmm6, xmm7\n"
     "unpckhpd xmm7, xmm0\nshufps xmm0, [D+0x40], 0x4e\nmovmskps eax, xmm1\n"
     "movmskpd ecx, xmm2\nmov [D+0x100], ecx"},
    {"MINSS and MAXSS of +0 and -0 return the second operand",
     "mov dword [D+0x180], 0x80000000\npxor xmm0, xmm0\nmovss xmm1, [D+0x180]\n"
     "movaps xmm2, xmm0\nminss xmm2, xmm1\nmovaps xmm3, xmm1\nminss xmm3, xmm0\n"
     "movaps xmm4, xmm0\nmaxss xmm4, xmm1\nmovaps xmm5, xmm1\nmaxps xmm5, xmm0"},
    {"EMMS empties the x87 stack after MMX use",
     "movq mm0, [D]\npaddb mm0, mm0\nmovq [D+0x100], mm0\nemms\nfld1\nfstp dword [D+0x108]"},
};

} // namespace sse_cases

// Builds the complete source of each entry in sse_cases::cases and returns the list by value, in
// table order, for compare_with_host. It is inline because the header is included by more than one
// test source, and a plain definition would then be defined twice at link time. The SSE4.1 test
// does not call it; that test walks its own table with a loop of the same shape.
inline std::vector<OracleCase> sse_oracle_cases()
{
    std::vector<OracleCase> list;
    // Each entry gets its own copy of the prologue, so the pattern and XMM0-7 are set afresh and
    // no body depends on registers left by the one before it. Entries can therefore be added or
    // reordered freely.
    for (const sse_cases::VecCase &c : sse_cases::cases) {
        // The order matters: the MMX prologue reads the pattern that the first prologue writes,
        // and it leaves EAX, ECX and the XMM registers untouched. Both prologues end in a newline,
        // which keeps their last instruction apart from the first one of the body. The std::string
        // conversion is needed since two C strings cannot be added, and the parentheses are needed
        // since + binds tighter than the conditional operator.
        std::string src =
            std::string(sse_cases::prologue) + (c.mmx ? sse_cases::mmx_prologue : "") + c.body;
        // Filled by position, so the values must follow the member order of OracleCase; cases_for
        // and the SSE4.1 tests build theirs in the same five-value shape, with the third left
        // empty.
        list.push_back({c.what, src, {}, 0x037f, c.mmx});
    }
    return list;
}
