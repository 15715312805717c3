// The x86-64 vector ops: per-element-size instruction tables, VEX
// three-operand forms with EVEX where AVX-512 is present, compares through
// the opmask or the compare-and-invert forms, broadcasts and constants, and
// which ops and sizes the host can emit.
#include <cstring>

#include "tcg/tcg-internal.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg-pool.h"
#include "tcg/x86_64/tcg-target.h"
#include "tcg/x86-fpop.h"
#include "util/cpuinfo.h"

#define OP66(x) ((x) | P_EXT | P_DATA16)
#define OP38(x) ((x) | P_EXT38 | P_DATA16)
#define OP3A(x) ((x) | P_EXT3A | P_DATA16)
#define EVX(x) ((x) | P_EVEX)
static constexpr int UD2 = 0x0b | P_EXT;

static const int add_insn[4] = {OP66(0xfc), OP66(0xfd), OP66(0xfe), OP66(0xd4)};
static const int sub_insn[4] = {OP66(0xf8), OP66(0xf9), OP66(0xfa), OP66(0xfb)};
static const int mul_insn[4] = {UD2, OP66(0xd5), OP38(0x40), EVX(OP38(0x40) | P_REXW)};
static const int ssadd_insn[4] = {OP66(0xec), OP66(0xed), UD2, UD2};
static const int usadd_insn[4] = {OP66(0xdc), OP66(0xdd), UD2, UD2};
static const int sssub_insn[4] = {OP66(0xe8), OP66(0xe9), UD2, UD2};
static const int ussub_insn[4] = {OP66(0xd8), OP66(0xd9), UD2, UD2};
static const int smin_insn[4] = {OP38(0x38), OP66(0xea), OP38(0x39), EVX(OP38(0x39) | P_REXW)};
static const int umin_insn[4] = {OP66(0xda), OP38(0x3a), OP38(0x3b), EVX(OP38(0x3b) | P_REXW)};
static const int smax_insn[4] = {OP38(0x3c), OP66(0xee), OP38(0x3d), EVX(OP38(0x3d) | P_REXW)};
static const int umax_insn[4] = {OP66(0xde), OP38(0x3e), OP38(0x3f), EVX(OP38(0x3f) | P_REXW)};
static const int abs_insn[4] = {OP38(0x1c), OP38(0x1d), OP38(0x1e), EVX(OP38(0x1f) | P_REXW)};
static const int shls_insn[4] = {UD2, OP66(0xf1), OP66(0xf2), OP66(0xf3)};
static const int shrs_insn[4] = {UD2, OP66(0xd1), OP66(0xd2), OP66(0xd3)};
static const int sars_insn[4] = {UD2, OP66(0xe1), OP66(0xe2), EVX(OP66(0xe2) | P_REXW)};
static const int shlv_insn[4] = {UD2, EVX(OP38(0x12) | P_REXW), OP38(0x47), OP38(0x47) | P_REXW};
static const int shrv_insn[4] = {UD2, EVX(OP38(0x10) | P_REXW), OP38(0x45), OP38(0x45) | P_REXW};
static const int sarv_insn[4] = {UD2, EVX(OP38(0x11) | P_REXW), OP38(0x46),
                                 EVX(OP38(0x46) | P_REXW)};
static const int rotlv_insn[4] = {UD2, UD2, EVX(OP38(0x15)), EVX(OP38(0x15) | P_REXW)};
static const int rotrv_insn[4] = {UD2, UD2, EVX(OP38(0x14)), EVX(OP38(0x14) | P_REXW)};
static const int vpshldi_insn[4] = {UD2, EVX(OP3A(0x70) | P_REXW), EVX(OP3A(0x71)),
                                    EVX(OP3A(0x71) | P_REXW)};
static const int vpshldv_insn[4] = {UD2, EVX(OP38(0x70) | P_REXW), EVX(OP38(0x71)),
                                    EVX(OP38(0x71) | P_REXW)};
static const int vpshrdv_insn[4] = {UD2, EVX(OP38(0x72) | P_REXW), EVX(OP38(0x73)),
                                    EVX(OP38(0x73) | P_REXW)};
static const int cmpeq_insn[4] = {OP66(0x74), OP66(0x75), OP66(0x76), OP38(0x29)};
static const int cmpgt_insn[4] = {OP66(0x64), OP66(0x65), OP66(0x66), OP38(0x37)};
static const int punpckl_insn[4] = {OP66(0x60), OP66(0x61), OP66(0x62), OP66(0x6c)};
static const int punpckh_insn[4] = {OP66(0x68), OP66(0x69), OP66(0x6a), OP66(0x6d)};
static const int packss_insn[4] = {OP66(0x63), OP66(0x6b), UD2, UD2};
static const int packus_insn[4] = {OP66(0x67), OP38(0x2b), UD2, UD2};
static const int avx2_dup_insn[4] = {OP38(0x78), OP38(0x79), OP38(0x58), OP38(0x59)};
static const int cmpm_insn[2][4] = {
    {EVX(OP3A(0x3f)), EVX(OP3A(0x3f) | P_REXW), EVX(OP3A(0x1f)), EVX(OP3A(0x1f) | P_REXW)},
    {EVX(OP3A(0x3e)), EVX(OP3A(0x3e) | P_REXW), EVX(OP3A(0x1e)), EVX(OP3A(0x1e) | P_REXW)},
};
static const int testm_insn[4] = {EVX(OP38(0x26)), EVX(OP38(0x26) | P_REXW), EVX(OP38(0x27)),
                                  EVX(OP38(0x27) | P_REXW)};
static const int testnm_insn[4] = {
    EVX(0x26 | P_EXT38 | P_SIMDF3), EVX(0x26 | P_EXT38 | P_SIMDF3 | P_REXW),
    EVX(0x27 | P_EXT38 | P_SIMDF3), EVX(0x27 | P_EXT38 | P_SIMDF3 | P_REXW)};
static const int movm_insn[4] = {
    EVX(0x28 | P_EXT38 | P_SIMDF3), EVX(0x28 | P_EXT38 | P_SIMDF3 | P_REXW),
    EVX(0x38 | P_EXT38 | P_SIMDF3), EVX(0x38 | P_EXT38 | P_SIMDF3 | P_REXW)};
static const int vpblendm_insn[4] = {EVX(OP38(0x66)), EVX(OP38(0x66) | P_REXW), EVX(OP38(0x64)),
                                     EVX(OP38(0x64) | P_REXW)};

static constexpr int OPC_PAND = OP66(0xdb);
static constexpr int OPC_PANDN = OP66(0xdf);
static constexpr int OPC_POR = OP66(0xeb);
static constexpr int OPC_PXOR = OP66(0xef);
static constexpr int OPC_PCMPEQB = OP66(0x74);
static constexpr int OPC_VPTERNLOGQ = EVX(OP3A(0x25) | P_REXW);
static constexpr int OPC_PSHIFTW_Ib = OP66(0x71);
static constexpr int OPC_PSHIFTD_Ib = OP66(0x72);
static constexpr int OPC_PSHIFTQ_Ib = OP66(0x73);
static constexpr int OPC_VPSRAQ_Ib = EVX(OP66(0x72) | P_REXW);
static constexpr int OPC_SHUFPS = 0xc6 | P_EXT;
static constexpr int OPC_PSHUFD = OP66(0x70);
static constexpr int OPC_PSHUFLW = 0x70 | P_EXT | P_SIMDF2;
static constexpr int OPC_PSHUFHW = 0x70 | P_EXT | P_SIMDF3;
static constexpr int OPC_PBLENDW = OP3A(0x0e);
static constexpr int OPC_VPBLENDD = OP3A(0x02);
static constexpr int OPC_VPBLENDVB = OP3A(0x4c);
static constexpr int OPC_VPERM2I128 = OP3A(0x46) | P_VEXL;
static constexpr int OPC_GF2P8AFFINEQB = OP3A(0xce) | P_REXW;
static constexpr int OPC_VPBROADCASTQ = OP38(0x59);
static constexpr int OPC_MOVQ_VqWq = 0x7e | P_EXT | P_SIMDF3;
static constexpr int OPC_MOVD_EyVy = 0x7e | P_EXT | P_DATA16;
static constexpr int OPC_MOVDQU_VxWx = 0x6f | P_EXT | P_SIMDF3;
static constexpr int OPC_MOVDQU_WxVx = 0x7f | P_EXT | P_SIMDF3;
static constexpr int OPC_PTEST = OP38(0x17);
static constexpr int OPC_MOVL_GvEv = 0x8b;
static constexpr int OPC_GRP3_Eb = 0xf6, OPC_GRP3_Ev = 0xf7;
static constexpr int OPC_TESTL = 0x85;
// The host-unit ops' instructions, in opcode order from AESENC.
static constexpr int unit_insns[] = {
    OP38(0xdc),     // VAESENC
    OP38(0xdd),     // VAESENCLAST
    OP38(0xde),     // VAESDEC
    OP38(0xdf),     // VAESDECLAST
    OP38(0xdb),     // VAESIMC
    OP3A(0xdf),     // VAESKEYGENASSIST
    OP3A(0x44),     // VPCLMULQDQ
    OP3A(0x63),     // VPCMPISTRI
    OP3A(0x61),     // VPCMPESTRI
    OP3A(0x63),     // VPCMPISTRI, the index alone
    OP3A(0x61),     // VPCMPESTRI, the index alone
    0xcc | P_EXT3A, // SHA1RNDS4
    0xc8 | P_EXT38, // SHA1NEXTE
    0xc9 | P_EXT38, // SHA1MSG1
    0xca | P_EXT38, // SHA1MSG2
    0xcc | P_EXT38, // SHA256MSG1
    0xcd | P_EXT38, // SHA256MSG2
    0xcb | P_EXT38, // SHA256RNDS2
};
static_assert(INDEX_op_x86_sha256rnds2_vec - INDEX_op_x86_aesenc_vec + 1 ==
              sizeof(unit_insns) / sizeof(unit_insns[0]));
static int unit_insn(TCGOpcode opc)
{
    return unit_insns[opc - INDEX_op_x86_aesenc_vec];
}
// The instructions x86_intop_vec may name: the 0F-map averages, multiplies,
// sums of differences and shifts by a register, the 0F 38-map byte
// shuffle, horizontal adds and subtracts, signs and multiplies, and the
// 0F 3A-map PALIGNR (its immediate in bits 16-23).
static int intop_insn(unsigned which)
{
    if ((which & 0xffff) == 0x20f) {
        return OP3A(0x0f);
    }
    static constexpr uint16_t known[] = {
        0xd1,  0xd2,  0xd3,  0xe0,  0xe1,  0xe2,  0xe3,  0xe4,  0xe5,  0xf1,
        0xf2,  0xf3,  0xf4,  0xf5,  0xf6,  0x100, 0x101, 0x102, 0x103, 0x104,
        0x105, 0x106, 0x107, 0x108, 0x109, 0x10a, 0x10b, 0x128,
    };
    bool listed = false;
    for (uint16_t k : known) {
        listed |= k == which;
    }
    if (!listed) {
        tcg_unreachable("an integer instruction x86_intop_vec names");
    }
    return which & 0x100 ? OP38(which & 0xff) : OP66(which & 0xff);
}
static constexpr int OPC_PUSHF = 0x9c;
static constexpr int FLAGS_OSZAPC = 0x8d5;

enum { NEED_INV = 1, NEED_SWAP = 2, NEED_UMIN = 4, NEED_UMAX = 8, INVALID = 16 };

static const uint8_t cond_fixup[16] = {
    [TCG_COND_NEVER] = INVALID,
    [TCG_COND_ALWAYS] = INVALID,
    [TCG_COND_LT] = NEED_SWAP,
    [TCG_COND_GE] = NEED_SWAP | NEED_INV,
    [4] = INVALID,
    [5] = INVALID,
    [TCG_COND_GT] = 0,
    [TCG_COND_LE] = NEED_INV,
    [TCG_COND_EQ] = 0,
    [TCG_COND_NE] = NEED_INV,
    [TCG_COND_LTU] = NEED_UMAX | NEED_INV,
    [TCG_COND_GEU] = NEED_UMAX,
    [TCG_COND_TSTEQ] = INVALID,
    [TCG_COND_TSTNE] = INVALID,
    [TCG_COND_GTU] = NEED_UMIN | NEED_INV,
    [TCG_COND_LEU] = NEED_UMIN,
};

static const uint8_t cond_ext[16] = {
    [TCG_COND_NEVER] = 3,
    [TCG_COND_ALWAYS] = 7,
    [TCG_COND_LT] = 1,
    [TCG_COND_GE] = 5,
    [4] = 0,
    [5] = 0,
    [TCG_COND_GT] = 6,
    [TCG_COND_LE] = 2,
    [TCG_COND_EQ] = 0,
    [TCG_COND_NE] = 4,
    [TCG_COND_LTU] = 1,
    [TCG_COND_GEU] = 5,
    [12] = 0,
    [13] = 0,
    [TCG_COND_GTU] = 6,
    [TCG_COND_LEU] = 2,
};

static bool have(unsigned bits)
{
    return (cpuinfo & bits) == bits;
}
static bool have_vl(void)
{
    return have(CPUINFO_AVX512F | CPUINFO_AVX512VL);
}
static bool have_avx512_for(unsigned vece)
{
    return have_vl() && have(vece <= MO_16 ? CPUINFO_AVX512BW : CPUINFO_AVX512DQ);
}

static int table_insn(const int *table, unsigned vece)
{
    int insn = table[vece];
    tcg_debug_assert(insn != UD2);
    return insn;
}

static void vex3(TCGContext *s, int insn, TCGType type, int a0, int a1, int a2)
{
    tcg_out_vex_modrm_type(s, insn, a0, a1, a2, type);
}

// R = the host's arithmetic flags, CF, PF, AF, ZF, SF and OF alone.
static void out_flags(TCGContext *s, TCGReg r)
{
    tcg_out8(s, OPC_PUSHF);
    tcg_out_pop(s, r);
    tgen_arithi(s, ARITH_AND, r, FLAGS_OSZAPC, false);
}

bool tcg_out_dup_vec(TCGContext *s, TCGType type, unsigned vece, TCGReg r, TCGReg a)
{
    tcg_debug_assert(a >= TCG_REG_XMM0);
    vex3(s, avx2_dup_insn[vece], type, r, 0, a);
    return true;
}

bool tcg_out_dupm_vec(TCGContext *s, TCGType type, unsigned vece, TCGReg r, TCGReg base,
                      intptr_t offset)
{
    int insn = avx2_dup_insn[vece] | (type == TCG_TYPE_V256 ? P_VEXL : 0);
    tcg_out_vex_modrm_offset(s, insn, r, 0, base, offset);
    return true;
}

void tcg_out_dupi_vec(TCGContext *s, TCGType type, unsigned vece, TCGReg r, int64_t arg)
{
    (void)vece;
    if (arg == 0) {
        tcg_out_vex_modrm(s, OPC_PXOR, r, r, r);
    } else if (arg == -1) {
        // All 256 bits: a 128-bit compare would clear the upper half.
        tcg_out_vex_modrm(s, OPC_PCMPEQB | (type == TCG_TYPE_V256 ? P_VEXL : 0), r, r, r);
    } else if (type == TCG_TYPE_V64) {
        tcg_out_vex_modrm_pool(s, OPC_MOVQ_VqWq, r);
        new_pool_label(s, arg, R_386_PC32, s->code_ptr - 4, -4);
    } else {
        tcg_out_vex_modrm_pool(s, OPC_VPBROADCASTQ | (type == TCG_TYPE_V256 ? P_VEXL : 0), r);
        new_pool_label(s, arg, R_386_PC32, s->code_ptr - 4, -4);
    }
}

// Opmask k1 = cond(a1, a2).
static void tcg_out_cmp_vec_k1(TCGContext *s, TCGType type, unsigned vece, TCGReg a1, TCGReg a2,
                               TCGCond cond)
{
    const int k1 = 1;
    int insn;
    switch (cond) {
    case TCG_COND_TSTEQ:
        insn = testnm_insn[vece];
        tcg_out_evex_opc(s, insn | (type == TCG_TYPE_V256 ? P_VEXL : 0), k1, a1, a2, 0, 0, 0);
        tcg_out8(s, 0xc0 | (k1 << 3) | (a2 & 7));
        return;
    case TCG_COND_TSTNE:
        insn = testm_insn[vece];
        tcg_out_evex_opc(s, insn | (type == TCG_TYPE_V256 ? P_VEXL : 0), k1, a1, a2, 0, 0, 0);
        tcg_out8(s, 0xc0 | (k1 << 3) | (a2 & 7));
        return;
    default:
        insn = cmpm_insn[is_unsigned_cond(cond)][vece];
        tcg_out_evex_opc(s, insn | (type == TCG_TYPE_V256 ? P_VEXL : 0), k1, a1, a2, 0, 0, 0);
        tcg_out8(s, 0xc0 | (k1 << 3) | (a2 & 7));
        tcg_out8(s, cond_ext[cond]);
        return;
    }
}

// The mask of cond(a1, a2) into a0 without AVX-512; true when inverted.
static bool tcg_out_cmp_vec_noinv(TCGContext *s, TCGType type, unsigned vece, TCGReg a0, TCGReg a1,
                                  TCGReg a2, TCGCond cond)
{
    int fixup = cond_fixup[cond];
    tcg_debug_assert(!(fixup & INVALID));
    if (fixup & NEED_SWAP) {
        TCGReg t = a1;
        a1 = a2;
        a2 = t;
        cond = tcg_swap_cond(cond);
    }
    if (fixup & (NEED_UMIN | NEED_UMAX)) {
        tcg_debug_assert(vece <= MO_32);
        vex3(s, (fixup & NEED_UMIN) ? umin_insn[vece] : umax_insn[vece], type, TCG_REG_XMM5, a1,
             a2);
        vex3(s, cmpeq_insn[vece], type, a0, a1, TCG_REG_XMM5);
    } else {
        TCGCond c = (fixup & NEED_INV) ? tcg_invert_cond(cond) : cond;
        vex3(s, c == TCG_COND_GT ? cmpgt_insn[vece] : cmpeq_insn[vece], type, a0, a1, a2);
    }
    return fixup & NEED_INV;
}

static void tcg_out_cmp_vec(TCGContext *s, TCGType type, unsigned vece, TCGReg a0, TCGReg a1,
                            TCGReg a2, TCGCond cond)
{
    if (have_avx512_for(vece) && cond != TCG_COND_LT && cond != TCG_COND_GT &&
        cond != TCG_COND_EQ) {
        tcg_out_cmp_vec_k1(s, type, vece, a1, a2, cond);
        tcg_out_evex_opc(s, movm_insn[vece] | (type == TCG_TYPE_V256 ? P_VEXL : 0), a0, 0, 1, 0, 0,
                         0);
        tcg_out8(s, 0xc0 | ((a0 & 7) << 3) | 1);
        return;
    }
    if (tcg_out_cmp_vec_noinv(s, type, vece, a0, a1, a2, cond)) {
        vex3(s, OPC_PCMPEQB, type, TCG_REG_XMM5, TCG_REG_XMM5, TCG_REG_XMM5);
        vex3(s, OPC_PXOR, type, a0, a0, TCG_REG_XMM5);
    }
}

static void tcg_out_cmpsel_vec(TCGContext *s, TCGType type, unsigned vece, TCGReg a0, TCGReg c1,
                               TCGReg c2, TCGArg v3, bool v3_const, TCGReg v4, TCGCond cond)
{
    if (!have_avx512_for(vece)) {
        bool inv = tcg_out_cmp_vec_noinv(s, type, vece, TCG_REG_XMM5, c1, c2, cond);
        if (!v3_const) {
            int t = inv ? (int)v3 : v4;
            int f = inv ? v4 : (int)v3;
            // VPBLENDVB picks its second source where the mask is set.
            vex3(s, OPC_VPBLENDVB, type, a0, t, f);
            tcg_out8(s, (TCG_REG_XMM5 & 15) << 4);
        } else {
            vex3(s, inv ? OPC_PAND : OPC_PANDN, type, a0, TCG_REG_XMM5, v4);
        }
        return;
    }
    if (v3_const) {
        tcg_out_cmp_vec_k1(s, type, vece, c1, c2, tcg_invert_cond(cond));
        tcg_out_evex_opc(s, vpblendm_insn[vece] | (type == TCG_TYPE_V256 ? P_VEXL : 0), a0, v4, v4,
                         0, 1, 1);
        tcg_out8(s, 0xc0 | ((a0 & 7) << 3) | (v4 & 7));
    } else {
        tcg_out_cmp_vec_k1(s, type, vece, c1, c2, cond);
        tcg_out_evex_opc(s, vpblendm_insn[vece] | (type == TCG_TYPE_V256 ? P_VEXL : 0), a0, v4,
                         (int)v3, 0, 1, 0);
        tcg_out8(s, 0xc0 | ((a0 & 7) << 3) | (v3 & 7));
    }
}

void tcg_out_zuvo_ldst_vec(TCGContext *s, TCGOpcode opc, TCGReg data, TCGReg addr, MemOpIdx oi);

// ---- Float arithmetic on the host unit, the helper out of line ---------------------------
//
// The host instruction gives the guest's result and flags exactly, for
// ADD, SUB, MUL, DIV and SQRT, when every exception is masked at round to
// nearest with inexact already recorded (the one flag the operands below
// can raise, so nothing is left to merge) and each element computed is a
// zero or has its biased exponent in the band where no operation of its
// class can overflow, underflow, meet a denormal or a NaN (the bands the
// helpers' own host paths use); for MIN, MAX and CMP, under any MXCSR, when
// each element computed is a zero, a normal or an infinity (nothing to
// raise).  Any other case jumps to a path after the block's code that
// saves every register that may be live, calls the helper on the saved
// copies and reloads them (the result with them), so the op keeps the
// allocator's view of every register and the XMM cache stays resident.

// Scratch vector registers outside the allocator's set.
static constexpr TCGReg FP_T = TCG_REG_XMM5, FP_U = TCG_REG_XMM6, FP_ACC = TCG_REG_XMM7,
                        FP_ZERO = TCG_REG_XMM8, FP_C = TCG_REG_XMM9, FP_K = TCG_REG_XMM10,
                        FP_NEG = TCG_REG_XMM11;
static_assert((TCG_TARGET_RESERVED_REGS >> TCG_REG_XMM5 & 0x7f) == 0x7f,
              "the scratch vector registers are the allocator's to take");

struct FpSlowPath {
    const TCGX86FpOp *op;
    TCGReg d, scratch, v, src;
    // The registers the slow path keeps across the helper call.
    TCGRegSet saved;
};

// Which elements pass, as two compare constants on t = x + x (the sign
// gone, the exponent on top): with u = t + C wrapping, t lies outside
// [LOW, HIGH] (unsigned) exactly when u > K, signed.
struct FpBand {
    uint64_t c, k;
    // The interval itself, of t.
    uint64_t low = 0, high = 0;
};

static FpBand fp_range(bool dbl, uint64_t low, uint64_t high)
{
    if (dbl) {
        return {(1ull << 63) - low, (high - low) - (1ull << 63), low, high};
    }
    uint32_t c = 0x80000000u - uint32_t(low), k = uint32_t(high - low) - 0x80000000u;
    return {uint64_t(c) << 32 | c, uint64_t(k) << 32 | k, low, high};
}

// Biased exponents LO .. LO + WIDTH.
static FpBand fp_band(bool dbl, uint64_t lo, uint64_t width)
{
    int shift = dbl ? 53 : 24;
    return fp_range(dbl, lo << shift, ((lo + width + 1) << shift) - 1);
}

// Normals and infinities: no denormal (DAZ would read it as zero, the
// denormal flag) and no NaN.
static FpBand fp_plain(bool dbl)
{
    return dbl ? fp_range(true, 1ull << 53, 0xffeull << 52)
               : fp_range(false, 1u << 24, 0xff000000u);
}

// FP_ACC (FIRST) or FP_ACC | the lanes of X outside the band (or, with
// POSITIVE, below zero), zeros inside when ZERO_OK.
static void fp_band_lanes(TCGContext *s, bool dbl, TCGReg x, bool zero_ok, bool first,
                          bool positive = false)
{
    const int add = dbl ? OP66(0xd4) : OP66(0xfe);
    const int gt = dbl ? OP38(0x37) : OP66(0x66);
    const int eq = dbl ? OP38(0x29) : OP66(0x76);
    TCGReg r = first ? FP_ACC : FP_U;
    vex3(s, add, TCG_TYPE_V128, FP_T, x, x);
    vex3(s, add, TCG_TYPE_V128, r, FP_T, FP_C);
    vex3(s, gt, TCG_TYPE_V128, r, r, FP_K);
    if (positive) {
        vex3(s, gt, TCG_TYPE_V128, FP_NEG, FP_ZERO, x);
        vex3(s, OPC_POR, TCG_TYPE_V128, r, r, FP_NEG);
    }
    if (zero_ok) {
        vex3(s, eq, TCG_TYPE_V128, FP_T, FP_T, FP_ZERO);
        vex3(s, OPC_PANDN, TCG_TYPE_V128, r, FP_T, r);
    }
    if (!first) {
        vex3(s, OPC_POR, TCG_TYPE_V128, FP_ACC, FP_ACC, FP_U);
    }
}

static tcg_insn_unit *fp_jcc(TCGContext *s, int cond)
{
    tcg_out_opc(s, (0x80 + cond) | P_EXT, 0, 0, 0);
    tcg_insn_unit *p = s->code_ptr;
    tcg_out32(s, 0);
    return p;
}

// The rel32 at AT jumps to the code emitted next.
static void fp_patch_here(TCGContext *s, tcg_insn_unit *at)
{
    tcg_patch_rel32(at, s->code_ptr);
}

static void fp_pool_broadcast(TCGContext *s, TCGReg r, uint64_t v)
{
    tcg_out_vex_modrm_pool(s, OPC_VPBROADCASTQ, r);
    new_pool_label(s, v, R_386_PC32, s->code_ptr - 4, -4);
}

// MIN, MAX, CMP, COMIS: FP_ACC = the lanes where V or SRC is a NaN (one unordered
// compare of the two) or a denormal.  For the denormals t = x + x (the sign
// gone) lies in [1, 2^53 - 1] (singles: 2^24 - 1), unsigned, exactly when
// u = t + (2^63 - 1) wrapping is below K = INT_MIN + 2^53 - 1, signed.  The
// host compare runs under the host's MXCSR (DAZ clear, every exception
// masked), so it reads a denormal as one and its flags are never read.
static void fp_plain_lanes(TCGContext *s, bool dbl, TCGReg v, TCGReg src)
{
    const int add = dbl ? OP66(0xd4) : OP66(0xfe);
    const int gt = dbl ? OP38(0x37) : OP66(0x66);
    fp_pool_broadcast(s, FP_C, dbl ? (1ull << 63) - 1 : 0x7fffffff7fffffffull);
    fp_pool_broadcast(s, FP_K, dbl ? (1ull << 63) + (1ull << 53) - 1 : 0x80ffffff80ffffffull);
    vex3(s, 0xc2 | P_EXT | (dbl ? P_DATA16 : 0), TCG_TYPE_V128, FP_ACC, v, src);
    tcg_out8(s, 3); // unordered
    const TCGReg sources[] = {v, src};
    for (TCGReg x : sources) {
        vex3(s, add, TCG_TYPE_V128, FP_T, x, x);
        vex3(s, add, TCG_TYPE_V128, FP_T, FP_T, FP_C);
        vex3(s, gt, TCG_TYPE_V128, FP_U, FP_K, FP_T);
        vex3(s, OPC_POR, TCG_TYPE_V128, FP_ACC, FP_ACC, FP_U);
    }
}

static constexpr int OPC_LDMXCSR = 0xae | P_EXT, OPC_STMXCSR = 0xae | P_EXT;

static constexpr TCGReg fp_saved_gprs[] = {TCG_REG_RAX, TCG_REG_RCX, TCG_REG_RDX,
                                           TCG_REG_RSI, TCG_REG_RDI, TCG_REG_R8,
                                           TCG_REG_R9,  TCG_REG_R10, TCG_REG_R11};
static constexpr int FP_GPR_AREA = 16 * 32;
static constexpr int FP_FRAME = FP_GPR_AREA + 8 * 10;
// After the general registers' slots.
static constexpr int FP_MXCSR_SLOT = FP_GPR_AREA + 8 * 9;
static_assert(FP_FRAME % 16 == 0, "calls keep the stack aligned");

static bool fp_saved_xmm(int i)
{
    return !tcg_regset_test_reg(TCG_TARGET_RESERVED_REGS, TCG_REG_XMM0 + i);
}

// The registers that may hold a live value at the op: those the allocator
// has given a temporary (the op's outputs among them), a self loop's
// pinned ones (its vector ones too), and the op's own (the copies of its sources are the
// helper's operands, its result comes back from its slot); of them the
// vector registers the allocator hands out (in full, for their upper
// halves) and the call-clobbered general ones.
static TCGRegSet fp_live_regs(TCGContext *s, TCGReg d, TCGReg v, TCGReg src)
{
    TCGRegSet set = s->loop_pinned_regs;
    for (int r = 0; r < TCG_TARGET_NB_REGS; r++) {
        if (s->reg_to_temp[r]) {
            tcg_regset_set_reg(set, r);
        }
    }
    tcg_regset_set_reg(set, d);
    tcg_regset_set_reg(set, v);
    tcg_regset_set_reg(set, src);
    TCGRegSet xmm = 0;
    for (int i = 0; i < 16; i++) {
        if (fp_saved_xmm(i)) {
            tcg_regset_set_reg(xmm, TCG_REG_XMM0 + i);
        }
    }
    TCGRegSet gpr = 0;
    for (TCGReg r : fp_saved_gprs) {
        tcg_regset_set_reg(gpr, r);
    }
    // A self loop's vector registers (tcg_pin_loop_vectors) are reserved,
    // and the helper may use any vector register.
    return (set & (xmm | gpr)) | s->loop_pinned_vec_regs;
}

// SAVED to their slots (STORE) or back from them.
static void fp_move_saved(TCGContext *s, TCGRegSet saved, bool store)
{
    for (int i = 0; i < 16; i++) {
        if (tcg_regset_test_reg(saved, TCG_REG_XMM0 + i)) {
            tcg_out_vex_modrm_offset(s, (store ? OPC_MOVDQU_WxVx : OPC_MOVDQU_VxWx) | P_VEXL,
                                     TCG_REG_XMM0 + i, 0, TCG_REG_RSP, 32 * i);
        }
    }
    for (size_t j = 0; j < sizeof(fp_saved_gprs) / sizeof(fp_saved_gprs[0]); j++) {
        if (!tcg_regset_test_reg(saved, fp_saved_gprs[j])) {
            continue;
        }
        if (store) {
            tcg_out_st(s, TCG_TYPE_I64, fp_saved_gprs[j], TCG_REG_RSP, FP_GPR_AREA + 8 * int(j));
        } else {
            tcg_out_ld(s, TCG_TYPE_I64, fp_saved_gprs[j], TCG_REG_RSP, FP_GPR_AREA + 8 * int(j));
        }
    }
}

static void fp_run_mark_slow(TCGContext *s);

static void fp_slow_path(TCGContext *s, const TCGLabelZuvoLdst *l)
{
    const FpSlowPath *f = (const FpSlowPath *)l->priv;
    tcg_out_ldst_patch_jumps(s, l);
    tcg_out_addi_ptr(s, TCG_REG_RSP, TCG_REG_RSP, -FP_FRAME);
    fp_move_saved(s, f->saved, true);
    tcg_out_mov(s, TCG_TYPE_PTR, TCG_REG_RDI, TCG_AREG0);
    tcg_out_addi_ptr(s, TCG_REG_RSI, TCG_REG_RSP, 32 * (f->d - TCG_REG_XMM0));
    // The one-source helpers take (env, d, s).
    bool unary = x86_fpop_one_source(f->op);
    tcg_out_addi_ptr(s, TCG_REG_RDX, TCG_REG_RSP, 32 * ((unary ? f->src : f->v) - TCG_REG_XMM0));
    tcg_out_addi_ptr(s, TCG_REG_RCX, TCG_REG_RSP, 32 * (f->src - TCG_REG_XMM0));
    if (x86_fpop_writes_eflags(f->op)) {
        // (env, v, s), the flags left in the CPU state.
        tcg_out_addi_ptr(s, TCG_REG_RSI, TCG_REG_RSP, 32 * (f->v - TCG_REG_XMM0));
        tcg_out_addi_ptr(s, TCG_REG_RDX, TCG_REG_RSP, 32 * (f->src - TCG_REG_XMM0));
    }
    // The helper may leave flags in the host's MXCSR, where a run's
    // shared inexact watch gathers its own.
    tcg_out_modrm_offset(s, OPC_STMXCSR, 3, TCG_REG_RSP, FP_MXCSR_SLOT);
    tcg_out_branch(s, 1, (const tcg_insn_unit *)(void *)f->op->helper);
    fp_run_mark_slow(s);
    tcg_out_modrm_offset(s, OPC_LDMXCSR, 2, TCG_REG_RSP, FP_MXCSR_SLOT);
    fp_move_saved(s, f->saved, false);
    if (x86_fpop_writes_eflags(f->op)) {
        tcg_out_ld(s, TCG_TYPE_I32, f->scratch, TCG_AREG0, f->op->eflags_ofs);
    }
    tcg_out_addi_ptr(s, TCG_REG_RSP, TCG_REG_RSP, FP_FRAME);
    tcg_out_jmp(s, l->raddr);
}

// The gate of the rounding forms: the MXCSR bits of MASK read 0x1f80 (every
// exception masked; with RC among them, round to nearest); else to the
// slow path through AT.
static void fp_out_gate(TCGContext *s, TCGReg scratch, const TCGX86FpOp *op, int mask,
                        tcg_insn_unit **at)
{
    tcg_out_modrm_offset(s, OPC_MOVL_GvEv, scratch, TCG_AREG0, op->mxcsr_ofs);
    tgen_arithi(s, ARITH_AND, scratch, mask, false);
    tgen_arithi(s, ARITH_CMP, scratch, 0x1f80, false);
    *at = fp_jcc(s, JCC_JNE);
}

// Z clear when a lane of FP_ACC checked is set: element 0 (of 4 or 8
// bytes), the low 8 bytes, or all 16.
enum FpLanes { FP_LANES_NONE, FP_LANES_FIRST4, FP_LANES_FIRST8, FP_LANES_ALL };

static void fp_test_lanes(TCGContext *s, TCGReg scratch, FpLanes lanes)
{
    if (lanes == FP_LANES_ALL) {
        vex3(s, OPC_PTEST, TCG_TYPE_V128, FP_ACC, 0, FP_ACC);
        return;
    }
    bool wide = lanes == FP_LANES_FIRST8;
    tcg_out_vex_modrm(s, OPC_MOVD_EyVy | (wide ? P_REXW : 0), FP_ACC, 0, scratch);
    tcg_out_modrm(s, OPC_TESTL | (wide ? P_REXW : 0), scratch, scratch);
}

// ---- The same checks on AVX-512's opmasks (DQ and VL), in the faster
// shape: a class test or an unsigned range compare per source in place of
// the compare-and-mask sequences and their constants' broadcasts; the
// lanes passing are the same.  Opmasks k1-k4 are scratch within one op.
static bool fp_opmask(const TCGContext *s)
{
    return !s->reference_shape && have_vl() && have(CPUINFO_AVX512DQ);
}

static constexpr int OPC_VFPCLASSP = EVX(OP3A(0x66)), OPC_VFPCLASSS = EVX(OP3A(0x67));
static constexpr int OPC_VPTESTMD = EVX(OP38(0x27)), OPC_VPCMPUD = EVX(OP3A(0x1e));
static constexpr int OPC_KORTESTB = 0x98 | P_EXT | P_DATA16;
static constexpr int OPC_KORB = 0x45 | P_EXT | P_DATA16 | P_VEXL;
static constexpr int OPC_KMOVB_GdK = 0x93 | P_EXT | P_DATA16;
// A quiet or signalling NaN, or a denormal (the host's MXCSR has DAZ
// clear; the class test does not look at it).
static constexpr int FPCLASS_NAN_OR_DENORMAL = 0x01 | 0x80 | 0x20;
// VPCMPU's predicate: above.
static constexpr int VPCMP_NLE = 6;

// Opmask K (under writemask AAA, 0 none) from register RM (and V).
static void fp_evex_k(TCGContext *s, int insn, int k, int aaa, TCGReg v, TCGReg rm, int imm)
{
    tcg_out_evex_opc(s, insn, k, v, rm, 0, aaa, 0);
    tcg_out8(s, 0xc0 | (k << 3) | (rm & 7));
    if (imm >= 0) {
        tcg_out8(s, imm);
    }
}

// The same against a 16-byte pool constant, both halves BOTH.
static void fp_evex_k_pool(TCGContext *s, int insn, int k, int aaa, TCGReg v, uint64_t both,
                           int imm)
{
    tcg_out_evex_opc(s, insn, k, v, 0, 0, aaa, 0);
    tcg_out8(s, 0x05 | (k << 3));
    tcg_out32(s, 0);
    // RIP-relative to the instruction's end, past the immediate.
    new_pool_l2(s, R_386_PC32, s->code_ptr - 4, imm >= 0 ? -5 : -4, both, both);
    if (imm >= 0) {
        tcg_out8(s, imm);
    }
}

// R = V op a 16-byte pool constant (VEX: no alignment needed).
static void fp_vex_pool(TCGContext *s, int insn, TCGReg r, TCGReg v, uint64_t both)
{
    tcg_out_vex_opc(s, insn, r, v, 0, 0);
    tcg_out8(s, 0x05 | ((r & 7) << 3));
    tcg_out32(s, 0);
    new_pool_l2(s, R_386_PC32, s->code_ptr - 4, -4, both, both);
}

// The band as t - LOW (wrapping) above WIDTH, unsigned, per element
// (replicated for singles): the same interval as FpBand's biased compare.
struct FpUBand {
    uint64_t low, width;
};

static FpUBand fp_uband(bool dbl, FpBand b)
{
    if (dbl) {
        return {(1ull << 63) - b.c, b.k + (1ull << 63)};
    }
    uint32_t low = 0x80000000u - uint32_t(b.c), width = uint32_t(b.k) + 0x80000000u;
    return {uint64_t(low) << 32 | low, uint64_t(width) << 32 | width};
}

// Opmask K = the lanes of X outside BAND (or, with POSITIVE, below zero),
// zeros inside when ZERO_OK; as fp_band_lanes.
static void fp_band_k(TCGContext *s, bool dbl, TCGReg x, FpBand band, bool zero_ok, int k,
                      bool positive = false)
{
    const int add = dbl ? OP66(0xd4) : OP66(0xfe), sub = dbl ? OP66(0xfb) : OP66(0xfa);
    const int w = dbl ? P_REXW : 0;
    FpUBand u = fp_uband(dbl, band);
    vex3(s, add, TCG_TYPE_V128, FP_T, x, x);
    fp_vex_pool(s, sub, FP_U, FP_T, u.low);
    int nonzero = 0;
    if (zero_ok) {
        fp_evex_k(s, OPC_VPTESTMD | w, 1, 0, FP_T, FP_T, -1);
        nonzero = 1;
    }
    fp_evex_k_pool(s, OPC_VPCMPUD | w, k, nonzero, FP_U, u.width, VPCMP_NLE);
    if (positive) {
        // The sign set (under the nonzero lanes: -0 passes).
        uint64_t sign = dbl ? 1ull << 63 : 0x8000000080000000ull;
        fp_evex_k_pool(s, OPC_VPTESTMD | w, 4, nonzero, x, sign, -1);
        tcg_out_vex_opc(s, OPC_KORB, k, k, 4, 0);
        tcg_out8(s, 0xc0 | (k << 3) | 4);
    }
}

// MIN, MAX, CMP, COMIS, the plain conversions: opmasks KV, KSRC = the
// lanes where V, SRC is a NaN or a denormal (SCALAR: element 0 alone).
static void fp_plain_k(TCGContext *s, bool dbl, bool scalar, TCGReg v, int kv, TCGReg src, int ksrc)
{
    int insn = (scalar ? OPC_VFPCLASSS : OPC_VFPCLASSP) | (dbl ? P_REXW : 0);
    fp_evex_k(s, insn, kv, 0, TCGReg(0), v, FPCLASS_NAN_OR_DENORMAL);
    if (ksrc != kv) {
        fp_evex_k(s, insn, ksrc, 0, TCGReg(0), src, FPCLASS_NAN_OR_DENORMAL);
    }
}

// Z clear when a lane of KA or KB that LANES checks is set.
static void fp_test_k(TCGContext *s, TCGReg scratch, FpLanes lanes, bool dbl, int ka, int kb)
{
    if (lanes == FP_LANES_ALL) {
        tcg_out_vex_opc(s, OPC_KORTESTB, ka, 0, kb, 0);
        tcg_out8(s, 0xc0 | (ka << 3) | kb);
        return;
    }
    if (kb != ka) {
        tcg_out_vex_opc(s, OPC_KORB, ka, ka, kb, 0);
        tcg_out8(s, 0xc0 | (ka << 3) | kb);
    }
    tcg_out_vex_opc(s, OPC_KMOVB_GdK, scratch, 0, ka, 0);
    tcg_out8(s, 0xc0 | ((scratch & 7) << 3) | ka);
    // TEST r32, imm32: element 0, or the two singles of the low 8 bytes.
    tcg_out_modrm(s, OPC_GRP3_Ev, 0, scratch);
    tcg_out32(s, lanes == FP_LANES_FIRST8 && !dbl ? 3 : 1);
}

// When a conversion may run on the host, by the bands of the helpers'
// own host paths: the elements of the source it reads (doubles or
// singles), the band each must lie in (zeros always pass), and the MXCSR
// bits of the gate (0: none).  Widening plain singles and integers to
// doubles are exact and raise nothing under any MXCSR; a double narrowed
// to a single that stays normal, and a float of magnitude below 2^29 made
// an integer (no invalid), raise at most inexact, so they need every
// exception masked, with round to nearest unless they truncate, and the
// host's inexact flag watched until the guest's is recorded.
struct FpCvtRule {
    bool dbl;
    FpLanes lanes;
    int gate;
    FpBand band;
    // The band is fp_plain's: a class test with opmasks.
    bool plain = false;
};

static FpCvtRule fp_cvt_rule(const TCGX86FpOp *op)
{
    const FpBand narrow = fp_band(true, 897, 252);
    const FpBand f32_int = fp_band(false, 1, 127 + 28), f64_int = fp_band(true, 1, 1023 + 28);
    static constexpr int rn = 0x7f80, any = 0x1f80;
    switch (op->opcode << 2 | op->form) {
    case 0x5a << 2 | 0: // CVTPS2PD: the two singles of the low half
        return {false, FP_LANES_FIRST8, 0, fp_plain(false), true};
    case 0x5a << 2 | 1: // CVTPD2PS
        return {true, FP_LANES_ALL, rn, narrow};
    case 0x5a << 2 | 2: // CVTSS2SD
        return {false, FP_LANES_FIRST4, 0, fp_plain(false), true};
    case 0x5a << 2 | 3: // CVTSD2SS
        return {true, FP_LANES_FIRST8, rn, narrow};
    case 0x5b << 2 | 1: // CVTPS2DQ
        return {false, FP_LANES_ALL, rn, f32_int};
    case 0x5b << 2 | 2: // CVTTPS2DQ
        return {false, FP_LANES_ALL, any, f32_int};
    case 0xe6 << 2 | 1: // CVTTPD2DQ
        return {true, FP_LANES_ALL, any, f64_int};
    case 0xe6 << 2 | 2: // CVTDQ2PD
        return {true, FP_LANES_NONE, 0, {}};
    case 0xe6 << 2 | 3: // CVTPD2DQ
        return {true, FP_LANES_ALL, rn, f64_int};
    default:
        tcg_unreachable("a conversion x86_fpop_vec names");
    }
}

static void fp_out_host(TCGContext *s, const TCGX86FpOp *op, TCGReg d, TCGReg v, TCGReg src)
{
    static constexpr int prefix[4] = {0, P_DATA16, P_SIMDF3, P_SIMDF2};
    vex3(s, op->opcode | P_EXT | prefix[op->form], TCG_TYPE_V128, d, v, src);
    if (op->opcode == 0xc2) {
        tcg_out8(s, op->imm);
    }
}

// The arithmetic in its band, every exception masked at round to nearest:
// inexact is the one flag it can raise, and the host's result is the
// guest's.  Once inexact is recorded the host instruction alone; before,
// the host's own flag (cleared first) says whether to record it, so that
// a run of exact results does not take the slow path.  In the faster
// shape the watched form runs out of line: a loop pays it until its first
// inexact result, and after that falls through to the host instruction
// with no branch taken.
static constexpr int OPC_PUSH_Iz = 0x68, OPC_ARITH_EbIb = 0x80;

struct FpWatchPath {
    const TCGX86FpOp *op;
    TCGReg d, scratch, v, src;
};

// The watched form: the op under the host's MXCSR as translated code keeps
// it with its flags clear, then inexact recorded when the host raised it.
// Returns the rel32 field of the jump taken when it did not.
static tcg_insn_unit *fp_out_watched(TCGContext *s, TCGReg scratch, const TCGX86FpOp *op, TCGReg d,
                                     TCGReg v, TCGReg src)
{
    tcg_out8(s, OPC_PUSH_Iz);
    tcg_out32(s, 0x1f80);
    tcg_out_modrm_offset(s, OPC_LDMXCSR, 2, TCG_REG_RSP, 0);
    fp_out_host(s, op, d, v, src);
    tcg_out_modrm_offset(s, OPC_STMXCSR, 3, TCG_REG_RSP, 0);
    tcg_out_pop(s, scratch);
    tgen_arithi(s, ARITH_AND, scratch, 0x20, false);
    tcg_insn_unit *exact = fp_jcc(s, JCC_JE);
    tcg_out_modrm_offset(s, OPC_ARITH_EbIb, ARITH_OR, TCG_AREG0,
                         op->flags_ofs + op->inexact_bit / 8);
    tcg_out8(s, uint8_t(1u << (op->inexact_bit % 8)));
    return exact;
}

static void fp_watch_path(TCGContext *s, const TCGLabelZuvoLdst *l)
{
    const FpWatchPath *w = (const FpWatchPath *)l->priv;
    tcg_out_ldst_patch_jumps(s, l);
    tcg_patch_rel32(fp_out_watched(s, w->scratch, w->op, w->d, w->v, w->src), l->raddr);
    tcg_out_jmp(s, l->raddr);
}

static void fp_out_watch_inexact(TCGContext *s, TCGReg scratch, const TCGX86FpOp *op, TCGReg d,
                                 TCGReg v, TCGReg src, unsigned watch)
{
    if (watch != X86_FP_WATCH_OWN) {
        // The run's watch: cleared at its first op, read at its end.
        fp_out_host(s, op, d, v, src);
        return;
    }
    int flag_ofs = op->flags_ofs + op->inexact_bit / 8;
    uint8_t flag_bit = uint8_t(1u << (op->inexact_bit % 8));
    if (s->reference_shape) {
        // Inline, the watched form first.
        tcg_out_modrm_offset(s, OPC_GRP3_Eb, 0, TCG_AREG0, flag_ofs);
        tcg_out8(s, flag_bit);
        tcg_insn_unit *recorded = fp_jcc(s, JCC_JNE);
        tcg_insn_unit *exact = fp_out_watched(s, scratch, op, d, v, src);
        tcg_out_opc(s, 0xe9, 0, 0, 0);
        tcg_insn_unit *done = s->code_ptr;
        tcg_out32(s, 0);
        fp_patch_here(s, recorded);
        fp_out_host(s, op, d, v, src);
        fp_patch_here(s, exact);
        fp_patch_here(s, done);
        return;
    }
    FpWatchPath *w = (FpWatchPath *)tcg_malloc(sizeof(*w));
    *w = FpWatchPath{.op = op, .d = d, .scratch = scratch, .v = v, .src = src};
    TCGLabelZuvoLdst *l = new_ldst_label(s);
    l->emit = fp_watch_path;
    l->priv = w;
    tcg_out_modrm_offset(s, OPC_GRP3_Eb, 0, TCG_AREG0, flag_ofs);
    tcg_out8(s, flag_bit);
    l->label_ptr[0] = fp_jcc(s, JCC_JE);
    fp_out_host(s, op, d, v, src);
    l->raddr = s->code_ptr;
}

// ---- A run of float ops, in the faster shape with opmasks: from the
// first conversion on, up to a join, a call, a guest access or a store to
// MXCSR or the guest's flags (tcg_out_fp_run_note), what a conversion's
// checks passed show of its source (the temporary's elements in a band),
// and of its result for the narrowing ones (singles that are zeros or
// normals), stays known while the temporary keeps its value; so does a
// gate passed.  A later conversion whose checks that knowledge already
// passes makes none of its own: it only tests FP_RUN_K, cleared at the
// run's start and set by every float op's slow path (the one way an op of
// the run gives a result its checks did not pass), and takes its slow path
// when it is set.  So it lets through no operand its own checks would not.
static constexpr int FP_RUN_K = 7;
static constexpr int OPC_KXORB = 0x47 | P_EXT | P_DATA16 | P_VEXL;
static constexpr int OPC_KXNORB = 0x46 | P_EXT | P_DATA16 | P_VEXL;

bool tcg_fp_run_facts_disabled;
uint64_t tcg_fp_run_known_checks;

static void fp_kop(TCGContext *s, int insn, int k, int kv, int krm)
{
    tcg_out_vex_opc(s, insn, k, kv, krm, 0);
    tcg_out8(s, 0xc0 | (k << 3) | krm);
}

static bool fp_runs(const TCGContext *s)
{
    return fp_opmask(s) && !tcg_fp_run_facts_disabled;
}

static void fp_run_mark_slow(TCGContext *s)
{
    if (fp_runs(s)) {
        fp_kop(s, OPC_KXNORB, FP_RUN_K, FP_RUN_K, FP_RUN_K);
    }
}

static void fp_run_end(TCGContext *s)
{
    s->fp_run_live = false;
    s->nb_fp_facts = 0;
    s->fp_gate_known = 0;
}

static void fp_forget(TCGContext *s, const TCGTemp *t)
{
    int n = 0;
    for (int i = 0; i < s->nb_fp_facts; i++) {
        if (s->fp_facts[i].t != t) {
            s->fp_facts[n++] = s->fp_facts[i];
        }
    }
    s->nb_fp_facts = n;
}

void tcg_out_fp_run_note(TCGContext *s, const TCGOp *op)
{
    s->fp_op = op;
    if (!s->fp_run_live) {
        return;
    }
    TCGOpcode opc = (TCGOpcode)op->opc;
    if (opc == INDEX_op_set_label || opc == INDEX_op_call ||
        (tcg_op_defs[opc].flags & TCG_OPF_CALL_CLOBBER)) {
        fp_run_end(s);
        return;
    }
    if (opc == INDEX_op_discard) {
        fp_forget(s, arg_temp(op->args[0]));
        return;
    }
    if (opc == INDEX_op_x86_fpop_vec) {
        return; // tcg_out_fpop follows its own output
    }
    int nb_oargs, nb_iargs;
    tcg_op_counts(op, &nb_oargs, &nb_iargs);
    for (int i = 0; i < nb_oargs; i++) {
        fp_forget(s, arg_temp(op->args[i]));
    }
    int size = 0;
    switch (opc) {
    case INDEX_op_st8:
        size = 1;
        break;
    case INDEX_op_st16:
        size = 2;
        break;
    case INDEX_op_st32:
        size = 4;
        break;
    case INDEX_op_st:
        size = TCGOP_TYPE(op) == TCG_TYPE_I32 ? 4 : 8;
        break;
    case INDEX_op_st_vec:
        size = 32;
        break;
    default:
        return;
    }
    // A store anywhere but env's other words ends the run.
    intptr_t ofs = (intptr_t)op->args[2];
    auto hits = [&](intptr_t word) { return ofs < word + 4 && word < ofs + size; };
    if (arg_temp(op->args[1]) != tcgv_ptr_temp(tcg_env) || hits(s->fp_run_mxcsr_ofs) ||
        hits(s->fp_run_flags_ofs)) {
        fp_run_end(s);
    }
}

// The elements LANES checks, a bit each.
static unsigned fp_lane_elems(FpLanes lanes, bool dbl)
{
    switch (lanes) {
    case FP_LANES_ALL:
        return dbl ? 3 : 15;
    case FP_LANES_FIRST8:
        return dbl ? 1 : 3;
    case FP_LANES_FIRST4:
        return 1;
    default:
        return 0;
    }
}

static bool fp_known(const TCGContext *s, const TCGTemp *t, bool dbl, unsigned elems, uint64_t low,
                     uint64_t high)
{
    for (int i = 0; i < s->nb_fp_facts; i++) {
        const TCGContext::FpFact &f = s->fp_facts[i];
        if (f.t == t && f.dbl == dbl && (elems & ~f.elems) == 0 && f.low >= low && f.high <= high) {
            return true;
        }
    }
    return false;
}

static void fp_learn(TCGContext *s, TCGTemp *t, bool dbl, unsigned elems, uint64_t low,
                     uint64_t high)
{
    if (fp_known(s, t, dbl, elems, low, high)) {
        return;
    }
    int n = s->nb_fp_facts;
    if (n == int(sizeof(s->fp_facts) / sizeof(s->fp_facts[0]))) {
        // The oldest goes.
        memmove(&s->fp_facts[0], &s->fp_facts[1], sizeof(s->fp_facts[0]) * (n - 1));
        n--;
    }
    s->fp_facts[n] = TCGContext::FpFact{t, low, high, uint8_t(elems), dbl};
    s->nb_fp_facts = n + 1;
}

// The conversions: their checks, then the host instruction (CVTDQ2PS:
// integers of magnitude at most 2^24 convert exactly under any MXCSR, any
// other once the gate is open).  Behind a gate inexact is the one flag
// left, watched as the arithmetic does.
static void fp_out_cvt(TCGContext *s, TCGReg scratch, TCGReg d, TCGReg v, TCGReg src,
                       const TCGX86FpOp *op, TCGLabelZuvoLdst *l, unsigned watch)
{
    if (op->opcode == 0x5b && op->form == 0) {
        FpBand b = fp_range(false, uint32_t(-(1 << 24)), 1 << 24);
        if (fp_opmask(s)) {
            FpUBand u = fp_uband(false, b);
            fp_vex_pool(s, OP66(0xfa), FP_U, src, u.low);
            fp_evex_k_pool(s, OPC_VPCMPUD, 2, 0, FP_U, u.width, VPCMP_NLE);
            fp_test_k(s, scratch, FP_LANES_ALL, false, 2, 2);
        } else {
            fp_pool_broadcast(s, FP_C, b.c);
            fp_pool_broadcast(s, FP_K, b.k);
            vex3(s, OP66(0xfe), TCG_TYPE_V128, FP_ACC, src, FP_C);
            vex3(s, OP66(0x66), TCG_TYPE_V128, FP_ACC, FP_ACC, FP_K);
            fp_test_lanes(s, scratch, FP_LANES_ALL);
        }
        tcg_insn_unit *large = fp_jcc(s, JCC_JNE);
        fp_out_host(s, op, d, v, src);
        tcg_out_opc(s, 0xe9, 0, 0, 0);
        tcg_insn_unit *done = s->code_ptr;
        tcg_out32(s, 0);
        fp_patch_here(s, large);
        fp_out_gate(s, scratch, op, 0x7f80, &l->label_ptr[0]);
        fp_out_watch_inexact(s, scratch, op, d, v, src, watch);
        fp_patch_here(s, done);
        return;
    }
    FpCvtRule r = fp_cvt_rule(op);
    // What the run knows already (see fp_runs).
    bool runs = fp_runs(s), band_known = false, gate_known = false;
    TCGTemp *src_t = nullptr, *d_t = nullptr;
    unsigned elems = fp_lane_elems(r.lanes, r.dbl);
    if (runs) {
        tcg_debug_assert(s->fp_op && s->fp_op->opc == INDEX_op_x86_fpop_vec);
        src_t = arg_temp(s->fp_op->args[3]);
        d_t = arg_temp(s->fp_op->args[0]);
        if (!s->fp_run_live) {
            // Nothing known from before (another block's temporaries).
            fp_run_end(s);
            fp_kop(s, OPC_KXORB, FP_RUN_K, FP_RUN_K, FP_RUN_K);
            s->fp_run_live = true;
            s->fp_run_mxcsr_ofs = op->mxcsr_ofs;
            s->fp_run_flags_ofs = op->flags_ofs;
        }
        band_known = elems && fp_known(s, src_t, r.dbl, elems, r.band.low, r.band.high);
        gate_known = r.gate && (r.gate & ~s->fp_gate_known) == 0;
        // A new value (the source's is still the old one before the op).
        if (d_t != src_t) {
            fp_forget(s, d_t);
        }
    }
    if (r.gate && !gate_known) {
        fp_out_gate(s, scratch, op, r.gate, &l->label_ptr[0]);
    }
    if (band_known || (gate_known && r.lanes == FP_LANES_NONE)) {
        tcg_fp_run_known_checks += band_known;
        // Every check passed before: only whether every op since took its
        // host path.
        tcg_out_vex_opc(s, OPC_KORTESTB, FP_RUN_K, 0, FP_RUN_K, 0);
        tcg_out8(s, 0xc0 | (FP_RUN_K << 3) | FP_RUN_K);
        l->label_ptr[2] = fp_jcc(s, JCC_JNE);
    } else if (r.lanes != FP_LANES_NONE && fp_opmask(s)) {
        // With the gate known, FP_RUN_K joins the lanes tested.
        int kb = gate_known ? FP_RUN_K : 2;
        if (r.plain) {
            // The scalar class test looks at element 0 alone.
            bool scalar = r.lanes == FP_LANES_FIRST4;
            fp_plain_k(s, r.dbl, scalar, src, 2, src, 2);
            fp_test_k(s, scratch, scalar ? FP_LANES_ALL : r.lanes, r.dbl, 2, kb);
        } else {
            fp_band_k(s, r.dbl, src, r.band, true, 2);
            fp_test_k(s, scratch, r.lanes, r.dbl, 2, kb);
        }
        l->label_ptr[2] = fp_jcc(s, JCC_JNE);
    } else if (r.lanes != FP_LANES_NONE) {
        fp_pool_broadcast(s, FP_C, r.band.c);
        fp_pool_broadcast(s, FP_K, r.band.k);
        vex3(s, OPC_PXOR, TCG_TYPE_V128, FP_ZERO, FP_ZERO, FP_ZERO);
        fp_band_lanes(s, r.dbl, src, true, true);
        fp_test_lanes(s, scratch, r.lanes);
        l->label_ptr[2] = fp_jcc(s, JCC_JNE);
    }
    if (r.gate) {
        fp_out_watch_inexact(s, scratch, op, d, v, src, watch);
    } else {
        fp_out_host(s, op, d, v, src);
    }
    if (!runs) {
        return;
    }
    // On the host path, after the op.
    fp_forget(s, d_t);
    if (elems && d_t != src_t) {
        fp_learn(s, src_t, r.dbl, elems, r.band.low, r.band.high);
    }
    s->fp_gate_known |= r.gate;
    if (op->opcode == 0x5a && (op->form == 1 || op->form == 3)) {
        // Narrowed from the band: singles of biased exponent 1 to 254 (a
        // rounding up stays below the infinities) or zeros; the packed form
        // zeros the upper two.
        fp_learn(s, d_t, false, op->form == 1 ? 15 : 1, 1u << 24, (255u << 24) - 1);
    }
}

// ADD and SUB, SQRT, MUL and DIV: the exponents where no operation of the
// class can overflow, underflow, meet a denormal or a NaN.
static FpBand fp_arith_band(const TCGX86FpOp *op, bool dbl)
{
    if (op->opcode == 0x58 || op->opcode == 0x5c) {
        return dbl ? fp_band(true, 0x36, 1990) : fp_band(false, 0x19, 228);
    }
    if (op->opcode == 0x51) {
        return dbl ? fp_band(true, 1, 2045) : fp_band(false, 1, 253);
    }
    return dbl ? fp_band(true, 0x202, 1019) : fp_band(false, 0x41, 124);
}

static bool fp_is_cvt(const TCGX86FpOp *op)
{
    return op->opcode == 0x5a || op->opcode == 0x5b || op->opcode == 0xe6;
}

// The end of a run's shared watch: the host's inexact flag, cleared at the
// run's first op, recorded in the guest's flags when set.
static tcg_insn_unit *fp_out_test_recorded(TCGContext *s, const TCGX86FpOp *op)
{
    tcg_out_modrm_offset(s, OPC_GRP3_Eb, 0, TCG_AREG0, op->flags_ofs + op->inexact_bit / 8);
    tcg_out8(s, uint8_t(1u << (op->inexact_bit % 8)));
    return fp_jcc(s, JCC_JNE);
}

static void fp_out_watch_end(TCGContext *s, const TCGX86FpOp *op)
{
    int flag_ofs = op->flags_ofs + op->inexact_bit / 8;
    uint8_t flag_bit = uint8_t(1u << (op->inexact_bit % 8));
    // Inexact recorded (before the run, whose first op then left the
    // host's flags alone, or in it): nothing to add.
    tcg_insn_unit *recorded = fp_out_test_recorded(s, op);
    tcg_out8(s, OPC_PUSH_Iz);
    tcg_out32(s, 0);
    tcg_out_modrm_offset(s, OPC_STMXCSR, 3, TCG_REG_RSP, 0);
    tcg_out_modrm_offset(s, OPC_GRP3_Eb, 0, TCG_REG_RSP, 0);
    tcg_out8(s, 0x20);
    // LEA keeps the flags.
    tcg_out_modrm_offset(s, 0x8d | P_REXW, TCG_REG_RSP, TCG_REG_RSP, 8);
    tcg_insn_unit *exact = fp_jcc(s, JCC_JE);
    tcg_out_modrm_offset(s, OPC_ARITH_EbIb, ARITH_OR, TCG_AREG0, flag_ofs);
    tcg_out8(s, flag_bit);
    fp_patch_here(s, exact);
    fp_patch_here(s, recorded);
}

// The host's MXCSR as translated code keeps it, its flags clear, unless the
// guest's inexact is recorded already (it stays so through the run).
static void fp_out_clear_host_flags(TCGContext *s, TCGReg scratch, const TCGX86FpOp *op)
{
    tcg_insn_unit *recorded = fp_out_test_recorded(s, op);
    tcg_out8(s, OPC_PUSH_Iz);
    tcg_out32(s, 0x1f80);
    tcg_out_modrm_offset(s, OPC_LDMXCSR, 2, TCG_REG_RSP, 0);
    tcg_out_pop(s, scratch);
    fp_patch_here(s, recorded);
}

static void tcg_out_fpop(TCGContext *s, TCGReg d, TCGReg scratch, TCGReg v, TCGReg src,
                         const TCGX86FpOp *op, unsigned field)
{
    unsigned watch = field & X86_FP_WATCH_MASK;
    bool lane0 = field & X86_FP_LANE0;
    tcg_debug_assert(!lane0 || fp_is_cvt(op));
    // The run's knowledge of the result's temporary ends here, but for the
    // conversions by a rule (fp_out_cvt), which follow it themselves.
    bool by_rule = fp_is_cvt(op) && !(op->opcode == 0x5b && op->form == 0) &&
                   !(op->opcode == 0xe6 && op->form == 2);
    if (fp_runs(s) && !by_rule) {
        fp_forget(s, arg_temp(s->fp_op->args[0]));
    }
    if (x86_fpop_watch_end(op)) {
        fp_out_watch_end(s, op);
        return;
    }
    if (watch == X86_FP_WATCH_RUN_FIRST) {
        // On every path through the run, before any of its ops runs.
        fp_out_clear_host_flags(s, scratch, op);
    }
    static constexpr uint8_t known[] = {0x2e, 0x2f, 0x51, 0x58, 0x59, 0x5a, 0x5b,
                                        0x5c, 0x5d, 0x5e, 0x5f, 0xc2, 0xe6};
    bool listed = false;
    for (uint8_t k : known) {
        listed |= k == op->opcode;
    }
    if (!listed || op->form > 3 || op->imm > 31 || (op->opcode == 0x5b && op->form == 3) ||
        (op->opcode == 0xe6 && op->form == 0) || (x86_fpop_writes_eflags(op) && op->form > 1)) {
        tcg_unreachable("a float operation x86_fpop_vec names");
    }
    tcg_debug_assert(fp_saved_xmm(d - TCG_REG_XMM0) && fp_saved_xmm(v - TCG_REG_XMM0) &&
                     fp_saved_xmm(src - TCG_REG_XMM0));
    bool dbl = op->form & 1, scalar = op->form >= 2, one = x86_fpop_one_source(op);
    static constexpr int prefix[4] = {0, P_DATA16, P_SIMDF3, P_SIMDF2};
    // Integers to doubles: exact, nothing to raise, no slow path.
    if (op->opcode == 0xe6 && op->form == 2) {
        vex3(s, op->opcode | P_EXT | prefix[op->form], TCG_TYPE_V128, d, TCGReg(0), src);
        if (lane0) {
            tcg_out_vex_modrm(s, OPC_MOVD_EyVy, d, 0, scratch);
        }
        return;
    }
    FpSlowPath *f = (FpSlowPath *)tcg_malloc(sizeof(*f));
    *f = FpSlowPath{.op = op,
                    .d = d,
                    .scratch = scratch,
                    .v = v,
                    .src = src,
                    .saved = fp_live_regs(s, d, v, src)};
    TCGLabelZuvoLdst *l = new_ldst_label(s);
    l->emit = fp_slow_path;
    l->priv = f;

    if (fp_is_cvt(op)) {
        fp_out_cvt(s, scratch, d, one ? TCGReg(0) : v, src, op, l, watch);
        l->raddr = s->code_ptr;
        // On both paths: the slow one comes back with the result in D.
        if (lane0) {
            tcg_out_vex_modrm(s, OPC_MOVD_EyVy, d, 0, scratch);
        }
        return;
    } else if (x86_fpop_writes_eflags(op)) {
        // COMIS and UCOMIS raise a flag only on a NaN or a denormal, and
        // give the relation's flags under any MXCSR otherwise.
        bool dbl = op->form == 1;
        if (fp_opmask(s)) {
            fp_plain_k(s, dbl, true, v, 2, src, 3);
            fp_test_k(s, scratch, FP_LANES_ALL, dbl, 2, 3);
        } else {
            fp_plain_lanes(s, dbl, v, src);
            fp_test_lanes(s, scratch, dbl ? FP_LANES_FIRST8 : FP_LANES_FIRST4);
        }
        l->label_ptr[2] = fp_jcc(s, JCC_JNE);
        vex3(s, op->opcode | P_EXT | (dbl ? P_DATA16 : 0), TCG_TYPE_V128, v, TCGReg(0), src);
        // ZF, PF and CF; the host clears OF, AF and SF as the guest does.
        out_flags(s, scratch);
        l->raddr = s->code_ptr;
        return;
    } else {
        // MIN, MAX and the compares raise a flag only on a NaN or a
        // denormal, and compute the same under any MXCSR otherwise (MIN
        // and MAX give the second source on equal ones, zeros of either
        // sign among them, as the software does; without NaNs each
        // predicate is its relation's).
        bool minmax = op->opcode == 0x5d || op->opcode == 0x5f || op->opcode == 0xc2;
        if (!minmax) {
            fp_out_gate(s, scratch, op, 0x7f80, &l->label_ptr[0]);
        }
        bool sqrt = op->opcode == 0x51;
        FpLanes lanes = !scalar ? FP_LANES_ALL : dbl ? FP_LANES_FIRST8 : FP_LANES_FIRST4;
        if (fp_opmask(s)) {
            // The scalar class test looks at element 0 alone.
            if (minmax) {
                fp_plain_k(s, dbl, scalar, v, 2, src, 3);
                fp_test_k(s, scratch, scalar ? FP_LANES_ALL : lanes, dbl, 2, 3);
            } else {
                FpBand b = fp_arith_band(op, dbl);
                if (sqrt) {
                    fp_band_k(s, dbl, src, b, true, 2, true);
                    fp_test_k(s, scratch, lanes, dbl, 2, 2);
                } else {
                    fp_band_k(s, dbl, v, b, true, 2);
                    fp_band_k(s, dbl, src, b, op->opcode != 0x5e, 3);
                    fp_test_k(s, scratch, lanes, dbl, 2, 3);
                }
            }
        } else if (minmax) {
            fp_plain_lanes(s, dbl, v, src);
        } else {
            FpBand b = fp_arith_band(op, dbl);
            fp_pool_broadcast(s, FP_C, b.c);
            fp_pool_broadcast(s, FP_K, b.k);
            vex3(s, OPC_PXOR, TCG_TYPE_V128, FP_ZERO, FP_ZERO, FP_ZERO);
            if (sqrt) {
                // Zeros of either sign and positive normals: a denormal
                // would raise the denormal flag, a negative invalid.
                fp_band_lanes(s, dbl, src, true, true, true);
            } else {
                fp_band_lanes(s, dbl, v, true, true);
                // A quotient's divisor must not be zero (divide-by-zero,
                // or invalid).
                fp_band_lanes(s, dbl, src, op->opcode != 0x5e, false);
            }
        }
        if (!fp_opmask(s)) {
            fp_test_lanes(s, scratch, lanes);
        }
        l->label_ptr[2] = fp_jcc(s, JCC_JNE);
        if (!minmax) {
            fp_out_watch_inexact(s, scratch, op, d, one ? TCGReg(0) : v, src, watch);
            l->raddr = s->code_ptr;
            return;
        }
    }

    fp_out_host(s, op, d, one ? TCGReg(0) : v, src);
    l->raddr = s->code_ptr;
}

void tcg_out_vec_op(TCGContext *s, TCGOpcode opc, TCGType type, unsigned vece, const TCGArg *args,
                    const int *const_args)
{
    TCGReg a0 = (TCGReg)args[0], a1 = (TCGReg)args[1], a2 = (TCGReg)args[2];
    int insn, sub;

    switch (opc) {
    case INDEX_op_add_vec:
        insn = add_insn[vece];
        goto gen_simd;
    case INDEX_op_sub_vec:
        insn = sub_insn[vece];
        goto gen_simd;
    case INDEX_op_mul_vec:
        insn = mul_insn[vece];
        goto gen_simd;
    case INDEX_op_ssadd_vec:
        insn = ssadd_insn[vece];
        goto gen_simd;
    case INDEX_op_usadd_vec:
        insn = usadd_insn[vece];
        goto gen_simd;
    case INDEX_op_sssub_vec:
        insn = sssub_insn[vece];
        goto gen_simd;
    case INDEX_op_ussub_vec:
        insn = ussub_insn[vece];
        goto gen_simd;
    case INDEX_op_smin_vec:
        insn = smin_insn[vece];
        goto gen_simd;
    case INDEX_op_umin_vec:
        insn = umin_insn[vece];
        goto gen_simd;
    case INDEX_op_smax_vec:
        insn = smax_insn[vece];
        goto gen_simd;
    case INDEX_op_umax_vec:
        insn = umax_insn[vece];
        goto gen_simd;
    case INDEX_op_shls_vec:
        insn = shls_insn[vece];
        goto gen_shift_xmm;
    case INDEX_op_shrs_vec:
        insn = shrs_insn[vece];
        goto gen_shift_xmm;
    case INDEX_op_sars_vec:
        insn = sars_insn[vece];
        goto gen_shift_xmm;
    case INDEX_op_shlv_vec:
        insn = shlv_insn[vece];
        goto gen_simd;
    case INDEX_op_shrv_vec:
        insn = shrv_insn[vece];
        goto gen_simd;
    case INDEX_op_sarv_vec:
        insn = sarv_insn[vece];
        goto gen_simd;
    case INDEX_op_rotlv_vec:
        insn = rotlv_insn[vece];
        goto gen_simd;
    case INDEX_op_rotrv_vec:
        insn = rotrv_insn[vece];
        goto gen_simd;
    case INDEX_op_x86_punpckl_vec:
        insn = punpckl_insn[vece];
        goto gen_simd;
    case INDEX_op_x86_punpckh_vec:
        insn = punpckh_insn[vece];
        goto gen_simd;
    case INDEX_op_x86_packss_vec:
        insn = packss_insn[vece];
        goto gen_simd;
    case INDEX_op_x86_packus_vec:
        insn = packus_insn[vece];
        goto gen_simd;
    case INDEX_op_x86_vpshldv_vec:
        insn = vpshldv_insn[vece];
        // The output is also the first input.
        vex3(s, table_insn(&insn, 0), type, a0, a2, (TCGReg)args[3]);
        return;
    case INDEX_op_x86_vpshrdv_vec:
        insn = vpshrdv_insn[vece];
        vex3(s, table_insn(&insn, 0), type, a0, a2, (TCGReg)args[3]);
        return;
    case INDEX_op_and_vec:
        insn = OPC_PAND;
        goto gen_simd;
    case INDEX_op_or_vec:
        insn = OPC_POR;
        goto gen_simd;
    case INDEX_op_xor_vec:
        insn = OPC_PXOR;
        goto gen_simd;
    case INDEX_op_andc_vec:
        // a1 & ~a2
        vex3(s, OPC_PANDN, type, a0, a2, a1);
        return;
    gen_simd:
        tcg_debug_assert(insn != UD2);
        if (type == TCG_TYPE_V256) {
            insn |= P_VEXL;
        }
        tcg_out_vex_modrm(s, insn, a0, a1, a2);
        return;
    gen_shift_xmm:
        // The count is in the low element of a vector register.
        tcg_debug_assert(insn != UD2);
        vex3(s, insn, type, a0, a1, a2);
        return;

    case INDEX_op_abs_vec:
        vex3(s, table_insn(abs_insn, vece), type, a0, 0, a1);
        return;

    case INDEX_op_not_vec:
        vex3(s, OPC_VPTERNLOGQ, type, a0, a1, a1);
        tcg_out8(s, 0x33);
        return;
    case INDEX_op_orc_vec:
        vex3(s, OPC_VPTERNLOGQ, type, a0, a1, a2);
        tcg_out8(s, 0xdd);
        return;
    case INDEX_op_nand_vec:
        vex3(s, OPC_VPTERNLOGQ, type, a0, a1, a2);
        tcg_out8(s, 0x77);
        return;
    case INDEX_op_nor_vec:
        vex3(s, OPC_VPTERNLOGQ, type, a0, a1, a2);
        tcg_out8(s, 0x11);
        return;
    case INDEX_op_eqv_vec:
        vex3(s, OPC_VPTERNLOGQ, type, a0, a1, a2);
        tcg_out8(s, 0x99);
        return;
    case INDEX_op_bitsel_vec: {
        TCGReg a3 = (TCGReg)args[3];
        if (a0 == a1) {
            vex3(s, OPC_VPTERNLOGQ, type, a0, a2, a3);
            tcg_out8(s, 0xca);
        } else if (a0 == a2) {
            vex3(s, OPC_VPTERNLOGQ, type, a0, a1, a3);
            tcg_out8(s, 0xe2);
        } else {
            tcg_out_mov(s, type, a0, a3);
            vex3(s, OPC_VPTERNLOGQ, type, a0, a1, a2);
            tcg_out8(s, 0xb8);
        }
        return;
    }

    case INDEX_op_shli_vec:
        sub = 6;
        goto gen_shift;
    case INDEX_op_shri_vec:
        sub = 2;
        goto gen_shift;
    case INDEX_op_sari_vec:
        sub = 4;
        if (vece == MO_64) {
            vex3(s, OPC_VPSRAQ_Ib, type, sub, a0, a1);
            tcg_out8(s, a2);
            return;
        }
        goto gen_shift;
    case INDEX_op_rotli_vec:
        sub = 1;
        vex3(s, OPC_PSHIFTD_Ib | P_EVEX | (vece == MO_64 ? P_REXW : 0), type, sub, a0, a1);
        tcg_out8(s, a2);
        return;
    gen_shift:
        tcg_debug_assert(vece != MO_8);
        insn = vece == MO_16 ? OPC_PSHIFTW_Ib : vece == MO_32 ? OPC_PSHIFTD_Ib : OPC_PSHIFTQ_Ib;
        vex3(s, insn, type, sub, a0, a1);
        tcg_out8(s, a2);
        return;

    case INDEX_op_ld_vec:
        tcg_out_ld(s, type, a0, a1, (intptr_t)args[2]);
        return;
    case INDEX_op_st_vec:
        tcg_out_st(s, type, a0, a1, (intptr_t)args[2]);
        return;
    case INDEX_op_dupm_vec:
        tcg_out_dupm_vec(s, type, vece, a0, a1, (intptr_t)args[2]);
        return;
    case INDEX_op_zuvo_ld_vec:
    case INDEX_op_zuvo_st_vec:
        tcg_out_zuvo_ldst_vec(s, opc, a0, a1, args[2]);
        return;

    case INDEX_op_cmp_vec:
        tcg_out_cmp_vec(s, type, vece, a0, a1, a2, (TCGCond)args[3]);
        return;
    case INDEX_op_cmpsel_vec:
        tcg_out_cmpsel_vec(s, type, vece, a0, a1, a2, args[3], const_args[3], (TCGReg)args[4],
                           (TCGCond)args[5]);
        return;

    case INDEX_op_x86_shufps_vec:
        vex3(s, OPC_SHUFPS, type, a0, a1, a2);
        tcg_out8(s, args[3]);
        return;
    case INDEX_op_x86_pshufd_vec:
        vex3(s, OPC_PSHUFD, type, a0, 0, a1);
        tcg_out8(s, a2);
        return;
    case INDEX_op_x86_pshuflw_vec:
        vex3(s, OPC_PSHUFLW, type, a0, 0, a1);
        tcg_out8(s, a2);
        return;
    case INDEX_op_x86_pshufhw_vec:
        vex3(s, OPC_PSHUFHW, type, a0, 0, a1);
        tcg_out8(s, a2);
        return;
    case INDEX_op_x86_blend_vec:
        if (vece == MO_16) {
            insn = OPC_PBLENDW;
        } else if (vece == MO_32) {
            insn = OPC_VPBLENDD;
        } else {
            tcg_unreachable("blend of 16- or 32-bit elements");
        }
        vex3(s, insn, type, a0, a1, a2);
        tcg_out8(s, args[3]);
        return;
    case INDEX_op_x86_psrldq_vec:
        tcg_out_vex_modrm(s, OPC_PSHIFTQ_Ib, 3, a0, a1);
        tcg_out8(s, a2);
        return;
    case INDEX_op_x86_vperm2i128_vec:
        tcg_out_vex_modrm(s, OPC_VPERM2I128, a0, a1, a2);
        tcg_out8(s, args[3]);
        return;
    case INDEX_op_x86_vpshldi_vec:
        vex3(s, table_insn(vpshldi_insn, vece), type, a0, a1, a2);
        tcg_out8(s, args[3]);
        return;
    case INDEX_op_x86_vgf2p8affineqb_vec:
        vex3(s, OPC_GF2P8AFFINEQB, type, a0, a1, a2);
        tcg_out8(s, args[3]);
        return;

    // The host's AES and carry-less multiply units (VEX.128 forms); the
    // one-source forms leave VEX.vvvv unused.
    case INDEX_op_x86_aesenc_vec:
    case INDEX_op_x86_aesenclast_vec:
    case INDEX_op_x86_aesdec_vec:
    case INDEX_op_x86_aesdeclast_vec:
        vex3(s, unit_insn(opc), type, a0, a1, a2);
        return;
    case INDEX_op_x86_aesimc_vec:
        vex3(s, unit_insn(opc), type, a0, 0, a1);
        return;
    case INDEX_op_x86_aeskeygen_vec:
        vex3(s, unit_insn(opc), type, a0, 0, a1);
        tcg_out8(s, a2);
        return;
    case INDEX_op_x86_pclmulqdq_vec:
        vex3(s, unit_insn(opc), type, a0, a1, a2);
        tcg_out8(s, args[3]);
        return;

    // The string compares with an index result: ECX (the first output's
    // fixed register) and the flags, read back through the stack and cut to
    // CF, PF, AF, ZF, SF and OF.  PCMPESTRI takes its lengths in EAX and EDX
    // and its immediate after them.
    case INDEX_op_x86_pcmpistri_vec:
    case INDEX_op_x86_pcmpestri_vec:
        vex3(s, unit_insn(opc), TCG_TYPE_V128, (TCGReg)args[2], 0, (TCGReg)args[3]);
        tcg_out8(s, args[opc == INDEX_op_x86_pcmpistri_vec ? 4 : 6]);
        out_flags(s, a1);
        return;
    // Nobody reads the flags: reading them back costs more than the compare.
    case INDEX_op_x86_pcmpistri_index_vec:
    case INDEX_op_x86_pcmpestri_index_vec:
        vex3(s, unit_insn(opc), TCG_TYPE_V128, a1, 0, a2);
        tcg_out8(s, args[opc == INDEX_op_x86_pcmpistri_index_vec ? 3 : 5]);
        return;

    // SHA has legacy encodings only: the destination is the first source
    // (SHA256RNDS2's third input is XMM0 by its constraint).
    case INDEX_op_x86_sha1rnds4_vec:
        tcg_out_modrm(s, unit_insn(opc), a0, a2);
        tcg_out8(s, args[3]);
        return;
    case INDEX_op_x86_sha1nexte_vec:
    case INDEX_op_x86_sha1msg1_vec:
    case INDEX_op_x86_sha1msg2_vec:
    case INDEX_op_x86_sha256msg1_vec:
    case INDEX_op_x86_sha256msg2_vec:
    case INDEX_op_x86_sha256rnds2_vec:
        tcg_out_modrm(s, unit_insn(opc), a0, a2);
        return;

    // The VEX form of the named integer instruction.  The constant comes
    // from the translator, never from guest bytes: one outside the list is
    // a translator fault.
    case INDEX_op_x86_fpop_vec:
        tcg_out_fpop(s, a0, a1, a2, (TCGReg)args[3], (const TCGX86FpOp *)args[4], vece);
        return;

    case INDEX_op_x86_intop_vec:
        vex3(s, intop_insn(unsigned(args[3])), type, a0, a1, a2);
        if ((args[3] & 0xffff) == 0x20f) {
            tcg_out8(s, uint8_t(args[3] >> 16));
        }
        return;

    default:
        tcg_unreachable("vector op the back end emits");
    }
}

int tcg_can_emit_vec_op(TCGOpcode opc, TCGType type, unsigned vece)
{
    bool vl = have_vl();
    switch (opc) {
    case INDEX_op_add_vec:
    case INDEX_op_sub_vec:
    case INDEX_op_and_vec:
    case INDEX_op_or_vec:
    case INDEX_op_xor_vec:
    case INDEX_op_andc_vec:
    case INDEX_op_orc_vec:
    case INDEX_op_nand_vec:
    case INDEX_op_nor_vec:
    case INDEX_op_eqv_vec:
    case INDEX_op_not_vec:
    case INDEX_op_bitsel_vec:
        return 1;
    case INDEX_op_abs_vec:
    case INDEX_op_smin_vec:
    case INDEX_op_smax_vec:
    case INDEX_op_umin_vec:
    case INDEX_op_umax_vec:
        return vece <= MO_32 ? 1 : vl;
    case INDEX_op_ssadd_vec:
    case INDEX_op_usadd_vec:
    case INDEX_op_sssub_vec:
    case INDEX_op_ussub_vec:
        return vece <= MO_16;
    case INDEX_op_mul_vec:
        return vece == MO_8 ? -1 : vece <= MO_32 ? 1 : (vl && have(CPUINFO_AVX512DQ));
    case INDEX_op_shli_vec:
    case INDEX_op_shri_vec:
        return vece == MO_8 ? -1 : 1;
    case INDEX_op_sari_vec:
        if (vece == MO_8) {
            return -1;
        }
        if (vece <= MO_32) {
            return 1;
        }
        return vl ? 1 : type == TCG_TYPE_V256 ? -1 : 0;
    case INDEX_op_rotli_vec:
        return vl && vece >= MO_32 ? 1 : -1;
    case INDEX_op_shls_vec:
    case INDEX_op_shrs_vec:
        return vece != MO_8;
    case INDEX_op_sars_vec:
        return vece == MO_8 ? 0 : vece <= MO_32 ? 1 : vl;
    case INDEX_op_rotls_vec:
        return vece == MO_8 ? 0 : -1;
    case INDEX_op_shlv_vec:
    case INDEX_op_shrv_vec:
        return vece == MO_8 ? 0 : vece == MO_16 ? (vl && have(CPUINFO_AVX512BW)) : 1;
    case INDEX_op_sarv_vec:
        return vece == MO_8    ? 0
               : vece == MO_16 ? (vl && have(CPUINFO_AVX512BW))
               : vece == MO_32 ? 1
                               : vl;
    case INDEX_op_rotlv_vec:
    case INDEX_op_rotrv_vec:
        if (vece == MO_8) {
            return 0;
        }
        if (vece == MO_16) {
            return vl && have(CPUINFO_AVX512VBMI2) ? -1 : 0;
        }
        return vl ? 1 : -1;
    case INDEX_op_cmp_vec:
    case INDEX_op_cmpsel_vec:
        return -1;
    default:
        return 0;
    }
}

// ---- Expansions of the ops answered -1 ------------------------------------

static TCGArg new_vec(TCGType type)
{
    return temp_arg(tcg_temp_new_internal(type, TEMP_EBB));
}
static void free_vec(TCGArg a)
{
    tcg_temp_free_internal(arg_temp(a));
}
static TCGArg vec_const(TCGType type, unsigned vece, uint64_t v)
{
    return temp_arg(tcg_constant_internal(type, dup_const(vece, v)));
}

static bool have_gfni(void)
{
    return cpuinfo & CPUINFO_GFNI;
}

// The affine matrix whose byte 7 - i selects the source bits of result bit i.
static uint64_t gf2_matrix(int kind, int n)
{
    uint64_t m = 0;
    for (int i = 0; i < 8; i++) {
        int src;
        switch (kind) {
        case 0: // shift left by n
            src = i - n;
            break;
        case 1: // logical shift right by n
            src = i + n;
            break;
        case 2: // arithmetic shift right by n
            src = MIN(i + n, 7);
            break;
        default: // rotate left by n
            src = (i - n) & 7;
            break;
        }
        if (src >= 0 && src <= 7) {
            m |= (uint64_t)(1u << src) << (8 * (7 - i));
        }
    }
    return m;
}

static void expand_gf2(TCGType type, TCGArg r, TCGArg a, int kind, int n)
{
    vec_gen_4(INDEX_op_x86_vgf2p8affineqb_vec, type, MO_8, r, a,
              vec_const(type, MO_64, gf2_matrix(kind, n)), 0);
}

static void expand_vec_shi(TCGType type, unsigned vece, bool right, TCGArg r, TCGArg a, int n)
{
    tcg_debug_assert(vece == MO_8);
    if (have_gfni()) {
        expand_gf2(type, r, a, right ? 1 : 0, n);
        return;
    }
    // A 16-bit shift, then the bits that crossed from the neighbour cleared.
    vec_gen_3(right ? INDEX_op_shri_vec : INDEX_op_shli_vec, type, MO_16, r, a, n);
    uint64_t byte_mask = right ? (0xffu >> n) : (0xffu << n) & 0xff;
    vec_gen_3(INDEX_op_and_vec, type, MO_8, r, r, vec_const(type, MO_8, byte_mask));
}

static void expand_vec_sari(TCGType type, unsigned vece, TCGArg r, TCGArg a, int n)
{
    int bits = 8 << vece;
    if (n >= bits - 1) {
        // Every bit a copy of the sign.
        vec_gen_4(INDEX_op_cmp_vec, type, vece, r, a, vec_const(type, vece, 0), TCG_COND_LT);
        return;
    }
    if (vece == MO_8) {
        if (have_gfni()) {
            expand_gf2(type, r, a, 2, n);
            return;
        }
        TCGArg t = new_vec(type), u = new_vec(type);
        vec_gen_3(INDEX_op_x86_punpckl_vec, type, MO_8, t, a, a);
        vec_gen_3(INDEX_op_x86_punpckh_vec, type, MO_8, u, a, a);
        vec_gen_3(INDEX_op_sari_vec, type, MO_16, t, t, n + 8);
        vec_gen_3(INDEX_op_sari_vec, type, MO_16, u, u, n + 8);
        vec_gen_3(INDEX_op_x86_packss_vec, type, MO_8, r, t, u);
        free_vec(t);
        free_vec(u);
        return;
    }
    tcg_debug_assert(vece == MO_64);
    TCGArg t = new_vec(type);
    if (n > 32) {
        TCGArg u = new_vec(type);
        vec_gen_4(INDEX_op_cmp_vec, type, MO_64, t, a, vec_const(type, MO_64, 0), TCG_COND_LT);
        vec_gen_3(INDEX_op_shri_vec, type, MO_64, u, a, n);
        vec_gen_3(INDEX_op_shli_vec, type, MO_64, t, t, 64 - n);
        vec_gen_3(INDEX_op_or_vec, type, MO_64, r, u, t);
        free_vec(u);
    } else {
        TCGArg u = new_vec(type);
        vec_gen_3(INDEX_op_sari_vec, type, MO_32, t, a, MIN(n, 31));
        vec_gen_3(INDEX_op_shri_vec, type, MO_64, u, a, n);
        // The odd doublewords (the high halves) from the 32-bit shift.
        vec_gen_4(INDEX_op_x86_blend_vec, type, MO_32, r, u, t, 0xaa);
        free_vec(u);
    }
    free_vec(t);
}

static void expand_shift_imm(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a, int n)
{
    if (tcg_can_emit_vec_op(opc, type, vece) == 1) {
        vec_gen_3(opc, type, vece, r, a, n);
    } else if (opc == INDEX_op_sari_vec) {
        expand_vec_sari(type, vece, r, a, n);
    } else {
        expand_vec_shi(type, vece, opc == INDEX_op_shri_vec, r, a, n);
    }
}

static void expand_vec_rotli(TCGType type, unsigned vece, TCGArg r, TCGArg a, int n)
{
    int bits = 8 << vece;
    if (vece == MO_8 && have_gfni()) {
        expand_gf2(type, r, a, 3, n);
        return;
    }
    if (vece >= MO_16 && have_vl() && have(CPUINFO_AVX512VBMI2)) {
        vec_gen_4(INDEX_op_x86_vpshldi_vec, type, vece, r, a, a, n);
        return;
    }
    TCGArg t = new_vec(type);
    expand_shift_imm(INDEX_op_shli_vec, type, vece, t, a, n);
    expand_shift_imm(INDEX_op_shri_vec, type, vece, r, a, bits - n);
    vec_gen_3(INDEX_op_or_vec, type, vece, r, r, t);
    free_vec(t);
}

static void expand_vec_rotv(TCGType type, unsigned vece, TCGArg r, TCGArg a, TCGArg c, bool right)
{
    if (have_vl() && have(CPUINFO_AVX512VBMI2)) {
        vec_gen_4(right ? INDEX_op_x86_vpshrdv_vec : INDEX_op_x86_vpshldv_vec, type, vece, r, a, a,
                  c);
        return;
    }
    int bits = 8 << vece;
    TCGArg t = new_vec(type);
    vec_gen_3(INDEX_op_sub_vec, type, vece, t, vec_const(type, vece, bits), c);
    if (right) {
        vec_gen_3(INDEX_op_shlv_vec, type, vece, t, a, t);
        vec_gen_3(INDEX_op_shrv_vec, type, vece, r, a, c);
    } else {
        vec_gen_3(INDEX_op_shrv_vec, type, vece, t, a, t);
        vec_gen_3(INDEX_op_shlv_vec, type, vece, r, a, c);
    }
    vec_gen_3(INDEX_op_or_vec, type, vece, r, r, t);
    free_vec(t);
}

static void expand_vec_mul8(TCGType type, TCGArg r, TCGArg a, TCGArg b)
{
    TCGArg zero = vec_const(type, MO_8, 0);
    // Words of a V64 product fill a whole 128-bit register.
    TCGType wide = type == TCG_TYPE_V64 ? TCG_TYPE_V128 : type;
    TCGArg t = new_vec(wide), u = new_vec(wide);
    switch (type) {
    case TCG_TYPE_V64:
        vec_gen_3(INDEX_op_x86_punpckl_vec, TCG_TYPE_V128, MO_8, t, a, zero);
        vec_gen_3(INDEX_op_x86_punpckl_vec, TCG_TYPE_V128, MO_8, u, zero, b);
        vec_gen_3(INDEX_op_mul_vec, TCG_TYPE_V128, MO_16, t, t, u);
        vec_gen_3(INDEX_op_shri_vec, TCG_TYPE_V128, MO_16, t, t, 8);
        vec_gen_3(INDEX_op_x86_packus_vec, TCG_TYPE_V128, MO_8, r, t, t);
        break;
    case TCG_TYPE_V128:
    case TCG_TYPE_V256: {
        TCGArg v = new_vec(type), w = new_vec(type);
        vec_gen_3(INDEX_op_x86_punpckl_vec, type, MO_8, t, a, zero);
        vec_gen_3(INDEX_op_x86_punpckh_vec, type, MO_8, u, a, zero);
        vec_gen_3(INDEX_op_x86_punpckl_vec, type, MO_8, v, zero, b);
        vec_gen_3(INDEX_op_x86_punpckh_vec, type, MO_8, w, zero, b);
        vec_gen_3(INDEX_op_mul_vec, type, MO_16, t, t, v);
        vec_gen_3(INDEX_op_mul_vec, type, MO_16, u, u, w);
        vec_gen_3(INDEX_op_shri_vec, type, MO_16, t, t, 8);
        vec_gen_3(INDEX_op_shri_vec, type, MO_16, u, u, 8);
        vec_gen_3(INDEX_op_x86_packus_vec, type, MO_8, r, t, u);
        free_vec(v);
        free_vec(w);
        break;
    }
    default:
        tcg_unreachable("byte multiply of a vector type");
    }
    free_vec(t);
    free_vec(u);
}

// 64-bit unsigned compares without AVX-512: both sides biased by 2^63.
static TCGCond expand_vec_cond(TCGType type, unsigned vece, TCGArg *c1, TCGArg *c2, TCGCond cond,
                               TCGArg *t1, TCGArg *t2)
{
    *t1 = *t2 = 0;
    if (vece == MO_64 && is_unsigned_cond(cond) && !have_avx512_for(MO_64)) {
        TCGArg bias = vec_const(type, MO_64, 0x8000000000000000ull);
        *t1 = new_vec(type);
        *t2 = new_vec(type);
        vec_gen_3(INDEX_op_sub_vec, type, MO_64, *t1, *c1, bias);
        vec_gen_3(INDEX_op_sub_vec, type, MO_64, *t2, *c2, bias);
        *c1 = *t1;
        *c2 = *t2;
        cond = tcg_signed_cond(cond);
    }
    return cond;
}

void tcg_expand_vec_op(TCGOpcode opc, TCGType type, unsigned vece, TCGArg a0, TCGArg a1, TCGArg a2,
                       TCGArg a3, TCGArg a4, TCGArg a5)
{
    switch (opc) {
    case INDEX_op_mul_vec:
        expand_vec_mul8(type, a0, a1, a2);
        break;
    case INDEX_op_shli_vec:
    case INDEX_op_shri_vec:
    case INDEX_op_sari_vec:
        expand_shift_imm(opc, type, vece, a0, a1, a2);
        break;
    case INDEX_op_rotli_vec:
        expand_vec_rotli(type, vece, a0, a1, a2);
        break;
    case INDEX_op_rotls_vec: {
        // Rotate by a scalar count: (-count) & (width - 1) the other way.
        int bits = 8 << vece;
        TCGv_i32 neg = tcg_temp_ebb_new_i32();
        tcg_gen_neg_i32(neg, temp_tcgv_i32(arg_temp(a2)));
        tcg_gen_andi_i32(neg, neg, bits - 1);
        TCGArg t = new_vec(type);
        vec_gen_3(INDEX_op_shls_vec, type, vece, t, a1, a2);
        vec_gen_3(INDEX_op_shrs_vec, type, vece, a0, a1, tcgv_i32_arg(neg));
        vec_gen_3(INDEX_op_or_vec, type, vece, a0, a0, t);
        free_vec(t);
        tcg_temp_free_i32(neg);
        break;
    }
    case INDEX_op_rotlv_vec:
    case INDEX_op_rotrv_vec:
        expand_vec_rotv(type, vece, a0, a1, a2, opc == INDEX_op_rotrv_vec);
        break;
    case INDEX_op_cmp_vec: {
        TCGArg t1, t2;
        TCGCond c = expand_vec_cond(type, vece, &a1, &a2, (TCGCond)a3, &t1, &t2);
        vec_gen_4(INDEX_op_cmp_vec, type, vece, a0, a1, a2, c);
        if (t1) {
            free_vec(t1);
            free_vec(t2);
        }
        break;
    }
    case INDEX_op_cmpsel_vec: {
        TCGArg t1, t2;
        TCGCond c = expand_vec_cond(type, vece, &a1, &a2, (TCGCond)a5, &t1, &t2);
        vec_gen_6(INDEX_op_cmpsel_vec, type, vece, a0, a1, a2, a3, a4, c);
        if (t1) {
            free_vec(t1);
            free_vec(t2);
        }
        break;
    }
    default:
        tcg_unreachable("op with an expansion");
    }
}
