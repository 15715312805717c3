// The x87 cases of the host comparison: every form with its edge values,
// and the control words each runs under.
#pragma once

#include "oracle-native.h"

namespace x87_cases
{

// Supplies the x87 programs of the host comparison as data and expands them into the list of runs.
// A table row pairs a piece of assembly text with the byte ranges to skip and a flag that decides
// how many control words it is paired with. The function at the end crosses the rows with the
// control word array and emits one entry for each accepted pair. Nothing is executed here, and
// both tables are const, so building the list again gives the same entries in the same order. Rows
// are filled by position, which makes the field order part of the table's format.
struct X87Case {
    // Label of the case, passed on unchanged to its entries. A row marked for all control words
    // therefore yields six entries with the same label, and only the control word tells them
    // apart. Labels here are string literals, so the pointer stays valid for the whole run.
    const char *what;
    // Assembly text with one instruction per line. Adjacent literals are joined by the compiler,
    // so a piece that lacks its closing \n would run into the next instruction. Operands are
    // mostly written as raw bit patterns by integer moves, which lets a signalling NaN such as
    // 0x7f800001 reach memory without passing through the FPU first. A double takes two dwords,
    // low half first: 0x55555555 at D+0x48 and 0x3fd55555 at D+0x4c make about 1/3.
    const char *source;
    // Pairs of offsets from D, used by the rows that store an FPU environment. With a 32-bit
    // FNSTENV at D+0x100, the control, status and tag words sit at 0x100, 0x104 and 0x108; the
    // pairs at 0x102, 0x106 and 0x10a cover their reserved upper halves, and 0x10c to 0x11c covers
    // the instruction and data pointers. The 16-bit image has no such halves, so one pair from
    // 0x106 to 0x10e covers its pointers. The offsets must move with the store's address in the
    // source.
    std::vector<Skip> skip = {};
    // Worth setting where results depend on rounding or precision. Storing 1.5 (0x3fc00000) with
    // FIST gives 2 under 0x037f and 0x0b7f, but 1 under 0x077f and 0x0f7f. A row that sets this
    // without skips still has to write {} for them, because the values are positional.
    bool all_fcw = false; // also under every rounding and precision control
};

// Data at D.  Single values at D+0.., doubles at D+0x40.., results from D+0x100.
inline const X87Case cases[] = {
    {"FLD/FSTP m32 of exact values",
     "mov dword [D], 0x3f800000\nmov dword [D+4], 0xbf000000\nmov dword [D+8], 0x80000000\n"
     "mov dword [D+12], 0x7f7fffff\nmov dword [D+16], 0x00800000\n"
     "fld dword [D]\nfld dword [D+4]\nfld dword [D+8]\nfld dword [D+12]\nfld dword [D+16]\n"
     "fstp dword [D+0x100]\nfstp dword [D+0x104]\nfstp dword [D+0x108]\n"
     "fstp dword [D+0x10c]\nfst dword [D+0x110]",
     {},
     true},
    {"FLD m32 of denormals, infinities and NaNs (helper path)",
     "mov dword [D], 0x00000001\nmov dword [D+4], 0xff800000\nmov dword [D+8], 0x7fc00001\n"
     "mov dword [D+12], 0x807fffff\n"
     "fld dword [D]\nfld dword [D+4]\nfld dword [D+8]\nfld dword [D+12]\n"
     "fstp qword [D+0x100]\nfstp qword [D+0x108]\nfstp qword [D+0x110]\nfstp qword [D+0x118]",
     {},
     true},
    {"FLD m32 of a signalling NaN raises IE",
     "mov dword [D], 0x7f800001\nfld dword [D]\nfstp dword [D+0x100]"},
    {"FLD/FST m64 of normals, zeros and specials",
     "mov dword [D+0x40], 0\nmov dword [D+0x44], 0x3ff00000\n"
     "mov dword [D+0x48], 0x55555555\nmov dword [D+0x4c], 0x3fd55555\n"
     "mov dword [D+0x50], 0\nmov dword [D+0x54], 0x80000000\n"
     "mov dword [D+0x58], 1\nmov dword [D+0x5c], 0\n"
     "mov dword [D+0x60], 0\nmov dword [D+0x64], 0x7ff00000\n"
     "mov dword [D+0x68], 0xffffffff\nmov dword [D+0x6c], 0x7fefffff\n"
     "fld qword [D+0x40]\nfld qword [D+0x48]\nfld qword [D+0x50]\nfld qword [D+0x58]\n"
     "fld qword [D+0x60]\nfld qword [D+0x68]\n"
     "fst dword [D+0x180]\nfstp qword [D+0x100]\nfstp qword [D+0x108]\nfst dword [D+0x184]\n"
     "fstp qword [D+0x110]\nfstp qword [D+0x118]\nfst dword [D+0x188]\nfstp qword [D+0x120]\n"
     "fstp qword [D+0x128]",
     {},
     true},
    {"FST m32 of 1/3 rounds through the helper; of 0.5 inline",
     "mov dword [D], 0x40400000\nfld1\nfdiv dword [D]\nfst dword [D+0x100]\nfst qword [D+0x108]\n"
     "fld1\nfchs\nfst dword [D+0x110]",
     {},
     true},
    {"Arithmetic with every memory operand type",
     "mov dword [D], 0x40400000\nmov dword [D+0x40], 0\nmov dword [D+0x44], 0x40140000\n"
     "mov word [D+0x80], -7\nmov dword [D+0x84], 100000\n"
     "fld1\nfadd dword [D]\nfmul qword [D+0x40]\nfisub word [D+0x80]\nfidivr dword [D+0x84]\n"
     "fsubr dword [D]\nfdiv qword [D+0x40]\nfimul word [D+0x80]\nfiadd dword [D+0x84]\n"
     "fsub qword [D+0x40]\nfdivr dword [D]\nfisubr word [D+0x80]\nfidiv dword [D+0x84]\n"
     "fstp tword [D+0x100]",
     {},
     true},
    {"Register arithmetic and the popping forms",
     "fldpi\nfld1\nfldl2e\nfadd st0, st2\nfmul st1, st0\nfsub st0, st1\nfsubr st2, st0\n"
     "fdiv st0, st2\nfdivr st1, st0\nfaddp st2, st0\nfmulp st1, st0\nfld1\nfsubp st1, st0\n"
     "fld1\nfsubrp st1, st0\nfldlg2\nfdivp st1, st0\nfldln2\nfdivrp st1, st0\n"
     "fstp tword [D+0x100]",
     {},
     true},
    {"Compares set C0, C2, C3 and FNSTSW AX keeps the upper EAX",
     "mov eax, 0x12340000\nmov dword [D], 0x40400000\nfld1\nfcom dword [D]\nfnstsw ax\n"
     "mov [D+0x100], eax\nfld dword [D]\nfcom st1\nfnstsw [D+0x104]\nfcomp st1\n"
     "fnstsw [D+0x106]\nficom word [D+0x80]\nfnstsw [D+0x108]\nfldz\nftst\nfnstsw [D+0x10a]\n"
     "fcompp\nfnstsw [D+0x10c]"},
    {"Unordered compares with a quiet NaN",
     "mov dword [D], 0x7fc00000\nfld dword [D]\nfld1\nfucom st1\nfnstsw [D+0x100]\n"
     "fucomp st1\nfnstsw [D+0x102]\nfld1\nfucompp\nfnstsw [D+0x104]\nfld1\nfcomp dword [D]\n"
     "fnstsw [D+0x106]"},
    {"FCOMI and FUCOMI set ZF, PF and CF",
     "mov dword [D], 0x40400000\nfld dword [D]\nfld1\nfcomi st0, st1\nsetc [D+0x100]\n"
     "setz [D+0x101]\nfucomi st0, st0\nsetz [D+0x102]\nsetp [D+0x103]\nfcomip st0, st1\n"
     "seta [D+0x104]"},
    {"FCMOVcc after CMP",
     "fld1\nfldz\nmov eax, 1\ncmp eax, 2\nfcmovb st0, st1\nfstp dword [D+0x100]\nfldz\n"
     "fcmove st0, st1\nfstp dword [D+0x104]\nfldz\nfcmovnbe st0, st1\nfstp dword [D+0x108]\n"
     "fldz\nfcmovnb st0, st1\nfstp dword [D+0x10c]\nfldz\nfcmovbe st0, st1\n"
     "fstp dword [D+0x110]\nfldz\nfcmovne st0, st1\nfstp dword [D+0x114]\n"
     "fldz\nfcmovu st0, st1\nfcmovnu st0, st1\nfstp dword [D+0x118]"},
    {"FXCH, FLD ST(i), FST/FSTP ST(i), FCHS, FABS, FFREE, FDECSTP, FINCSTP",
     "fld1\nfldpi\nfldz\nfxch st2\nfld st1\nfst st3\nfchs\nfxch\nfabs\nfxch st0\nfstp st0\n"
     "fst st0\nfstp st2\nffree st1\nfdecstp\nfincstp\nfnstsw [D+0x1f0]"},
    {"Constants under every rounding control",
     "fld1\nfldl2t\nfldl2e\nfldpi\nfldlg2\nfldln2\nfldz",
     {},
     true},
    {"Integer loads and stores of every width",
     "mov word [D], -32768\nmov dword [D+4], 0x80000000\nmov dword [D+8], 0xffffffff\n"
     "mov dword [D+12], 0x7fffffff\nfild word [D]\nfild dword [D+4]\nfild qword [D+8]\n"
     "fistp word [D+0x100]\nfist dword [D+0x104]\nfistp qword [D+0x108]\n"
     "fist word [D+0x110]\nfistp dword [D+0x114]\n"
     "mov dword [D+0x20], 0x3fc00000\nfld dword [D+0x20]\nfist word [D+0x118]\n"
     "fist dword [D+0x11c]\nfistp qword [D+0x120]\nmov dword [D+0x24], 0x47200000\n"
     "fld dword [D+0x24]\nfistp word [D+0x128]\nmov dword [D+0x28], 0xbff33333\n"
     "fld dword [D+0x28]\nfisttp word [D+0x12a]\nfld dword [D+0x28]\nfisttp dword [D+0x12c]\n"
     "fld dword [D+0x28]\nfisttp qword [D+0x130]",
     {},
     true},
    {"FBLD and FBSTP",
     "mov dword [D], 0x4321\nmov byte [D+9], 0x80\nfbld [D]\nfld st0\nfbstp [D+0x100]\n"
     "mov dword [D+0x20], 0xbe800000\nfld dword [D+0x20]\nfbstp [D+0x110]\n"
     "mov dword [D+0x30], 0x5d5e0b6b\nfld dword [D+0x30]\nfbstp [D+0x120]\n"
     "fnstsw [D+0x130]"},
    {"FLD/FSTP m80 of raw patterns",
     "mov dword [D], 0x12345678\nmov dword [D+4], 0x9abcdef0\nmov word [D+8], 0xc001\n"
     "mov dword [D+0x10], 0x1\nmov word [D+0x18], 0x0000\nfld tword [D]\nfld tword [D+0x10]\n"
     "fstp tword [D+0x100]\nfstp tword [D+0x110]"},
    {"FNSTENV and FLDENV, 32-bit",
     "fld1\nfldz\nfldpi\nfnstenv [D+0x100]\nmov word [D+0x108], 0xffff\nfldenv [D+0x100]\n"
     "fnstsw [D+0x180]",
     {{0x102, 0x104}, {0x106, 0x108}, {0x10a, 0x10c}, {0x10c, 0x11c}}},
    {"FNSTENV and FLDENV, 16-bit",
     "fld1\nfldz\no16 fnstenv [D+0x100]\nfld1\no16 fldenv [D+0x100]\nfnstsw [D+0x180]",
     {{0x106, 0x10e}}},
    {"FNSAVE and FRSTOR, 32-bit",
     "fld1\nfldz\nfldpi\nfdecstp\nfnsave [D+0x100]\nfnstsw [D+0x1c0]\nfnstcw [D+0x1c2]\n"
     "frstor [D+0x100]",
     {{0x102, 0x104}, {0x106, 0x108}, {0x10a, 0x10c}, {0x10c, 0x11c}}},
    {"FNSAVE and FRSTOR, 16-bit",
     "fld1\nfldl2e\no16 fnsave [D+0x100]\nfld1\no16 frstor [D+0x100]",
     {{0x106, 0x10e}}},
    {"FLDCW, FNSTCW, FNCLEX, FNINIT",
     "mov word [D], 0x0c7f\nfldcw [D]\nfld1\nfldpi\nfdivp st1, st0\nfnstcw [D+0x100]\n"
     "fst dword [D+0x104]\nfnclex\nfnstsw [D+0x108]\nfninit\nfnstcw [D+0x10a]\n"
     "fnstsw [D+0x10c]\nfldz"},
    {"FXAM of zero, normal, infinity, NaN and empty",
     "fxam\nfnstsw [D+0x100]\nfldz\nfxam\nfnstsw [D+0x102]\nfld1\nfchs\nfxam\nfnstsw [D+0x104]\n"
     "mov dword [D], 0x7f800000\nfld dword [D]\nfxam\nfnstsw [D+0x106]\n"
     "mov dword [D+4], 0x7fc00000\nfld dword [D+4]\nfxam\nfnstsw [D+0x108]\n"
     "mov dword [D+8], 0x1\nfld dword [D+8]\nfxam\nfnstsw [D+0x10a]"},
    {"FSQRT and FENI/FDISI/FSETPM/FNOP",
     "fld1\nfldpi\nfsqrt\nfeni\nfdisi\ndb 0xdb, 0xe4\nfnop\nfsqrt\nfstp tword [D+0x100]",
     {},
     true},
    {"FPREM and FPREM1, complete and in a partial-remainder loop",
     "mov dword [D], 0x40000000\nmov dword [D+4], 0x40e00000\nfld dword [D]\nfld dword [D+4]\n"
     "fprem\nfnstsw [D+0x100]\nfstp tword [D+0x110]\nfld dword [D+4]\nfprem1\n"
     "fnstsw [D+0x102]\nfstp tword [D+0x120]\nfstp st0\n"
     "mov dword [D+8], 0x7149f2ca\nmov dword [D+12], 0x40400000\nfld dword [D+12]\n"
     "fld dword [D+8]\nfmul st0, st0\nfmul st0, st0\nfprem\nfnstsw [D+0x130]\n"
     "l1: fprem\nfnstsw ax\ntest ah, 4\njnz l1\nfnstsw [D+0x132]\nfstp tword [D+0x140]\n"
     "fld dword [D+8]\nl2: fprem1\nfnstsw ax\ntest ah, 4\njnz l2\nfstp tword [D+0x150]\n"
     "mov eax, 0"},
    {"FRNDINT, FSCALE and FXTRACT",
     "mov dword [D], 0x40200000\nmov dword [D+4], 0xc0200000\nmov dword [D+8], 0x40399999\n"
     "mov dword [D+12], 0x41400000\nmov dword [D+16], 0x00000003\n"
     "fld dword [D]\nfrndint\nfstp tword [D+0x100]\nfld dword [D+4]\nfrndint\n"
     "fstp tword [D+0x110]\nfld dword [D+8]\nfld1\nfscale\nfstp tword [D+0x120]\n"
     "fchs\nfld1\nfscale\nfstp tword [D+0x130]\nfstp st0\nfld dword [D+12]\nfxtract\n"
     "fstp tword [D+0x140]\nfstp tword [D+0x150]\nfld dword [D+16]\nfxtract\n"
     "fstp tword [D+0x160]\nfstp tword [D+0x170]\nfldz\nfchs\nfxtract\n"
     "fstp tword [D+0x180]\nfstp tword [D+0x190]\nfnstsw [D+0x1a0]",
     {},
     true},
    {"Stack full depth: eight pushes, eight pops",
     "fld1\nfld1\nfld1\nfld1\nfld1\nfld1\nfld1\nfld1\nfnstsw [D+0x100]\nfaddp\nfaddp\nfaddp\n"
     "faddp\nfaddp\nfaddp\nfaddp\nfstp dword [D+0x104]\nfnstsw [D+0x108]"},
};

// Control words of interest: all masked with each rounding control and
// each precision control.
inline const uint16_t fcws[] = {0x037f, 0x077f, 0x0b7f, 0x0f7f, 0x007f, 0x027f};

} // namespace x87_cases

// Each case under the default control word, and those marked so under
// every rounding and precision control too.
inline std::vector<OracleCase> x87_oracle_cases()
{
    // Built afresh on each call and handed over by value, so a caller may change its copy without
    // touching the tables.
    std::vector<OracleCase> list;
    // Cases form the outer loop, so the entries of one case stay adjacent. The first two rows are
    // marked and take entries 0 to 5 and 6 to 11, the unmarked signalling NaN row takes entry 12
    // alone, and the next row starts at 13.
    for (const x87_cases::X87Case &c : x87_cases::cases) {
        // The words vary one control at a time: four rounding modes at extended precision, then
        // single (0x007f) and double (0x027f) precision with rounding to nearest. Reduced
        // precision combined with directed rounding is not among them.
        for (uint16_t w : x87_cases::fcws) {
            // The test compares the value with the first array element, so that element must
            // remain the default word. Putting another word first would silently move all unmarked
            // rows to it, and repeating its value later in the array would list those rows twice.
            if (w == x87_cases::fcws[0] || c.all_fcw) {
                // The word travels in the entry and the source text is not altered. A source may
                // still replace it while running: the FLDCW row loads 0x0c7f itself, and its
                // FNINIT then restores 0x037f. The same skips go with every word, since the layout
                // of a stored environment does not depend on rounding or precision.
                list.push_back({c.what, c.source, c.skip, w, false});
            }
        }
    }
    // With the present table this holds 76 entries: 10 marked rows times 6 words, plus 16 unmarked
    // rows once each.
    return list;
}
