// The x86-64 lowering of integer ops: arithmetic, shifts, bit fields, byte
// swaps, compares with their TEST forms, setcond and movcond, carry chains,
// host loads and stores, and the address op lea.
#include "tcg/tcg-internal.h"
#include "tcg/x86_64/tcg-target.h"

static constexpr int OPC_ANDN = 0xf2 | P_EXT38;
static constexpr int OPC_MULX = 0xf6 | P_EXT38 | P_SIMDF2;
static constexpr int OPC_SHLX = 0xf7 | P_EXT38 | P_DATA16;
static constexpr int OPC_SHRX = 0xf7 | P_EXT38 | P_SIMDF2;
static constexpr int OPC_SARX = 0xf7 | P_EXT38 | P_SIMDF3;
static constexpr int OPC_LZCNT = 0xbd | P_EXT | P_SIMDF3;
static constexpr int OPC_TZCNT = 0xbc | P_EXT | P_SIMDF3;
static constexpr int OPC_POPCNT = 0xb8 | P_EXT | P_SIMDF3;
static constexpr int OPC_CMOVCC = 0x40 | P_EXT;
static constexpr int OPC_SETCC = 0x90 | P_EXT | P_REXB_RM;
static constexpr int OPC_IMUL_GvEv = 0xaf | P_EXT;
static constexpr int OPC_IMUL_GvEvIb = 0x6b;
static constexpr int OPC_IMUL_GvEvIz = 0x69;
static constexpr int OPC_LEA = 0x8d;
static constexpr int OPC_SHRD_Ib = 0xac | P_EXT;
static constexpr int OPC_BT_Ib = 0xba | P_EXT;
static constexpr int OPC_TESTL = 0x85;
static constexpr int OPC_TESTB = 0x84 | P_REXB_R | P_REXB_RM;
static constexpr int OPC_GRP3_Eb = 0xf6;
static constexpr int OPC_GRP3_Ev = 0xf7;
static constexpr int OPC_SHIFT_cl = 0xd3;
static constexpr int OPC_MOVB_EvGv = 0x88;
static constexpr int OPC_MOVB_GvEv = 0x8a;
static constexpr int OPC_MOVL_GvEv = 0x8b;
static constexpr int OPC_MOVL_EvGv = 0x89;
static constexpr int OPC_MOVB_EvIz = 0xc6;
static constexpr int OPC_MOVL_EvIz = 0xc7;
static constexpr int OPC_MOVB_Ib = 0xb0;
static constexpr int OPC_MOVL_Iv = 0xb8;
static constexpr int OPC_MOVZBL = 0xb6 | P_EXT;
static constexpr int OPC_MOVZWL = 0xb7 | P_EXT;
static constexpr int OPC_MOVSBL = 0xbe | P_EXT;
static constexpr int OPC_MOVSWL = 0xbf | P_EXT;
static constexpr int OPC_MOVSLQ = 0x63 | P_REXW;
static constexpr int OPC_STC = 0xf9;
static constexpr int OPC_JMP_Ev = 0xff;

// x86 condition nibble of each condition (NEVER and ALWAYS have none).
static const int8_t tcg_cond_to_jcc[16] = {
    -1,     -1,      JCC_JL, JCC_JGE, -1,     -1,      JCC_JG, JCC_JLE,
    JCC_JE, JCC_JNE, JCC_JB, JCC_JAE, JCC_JE, JCC_JNE, JCC_JA, JCC_JBE,
};

int tcg_out_cmp(TCGContext *s, TCGCond cond, TCGArg arg1, TCGArg arg2, int const_arg2, int rexw)
{
    int jz = tcg_cond_to_jcc[cond];
    tcg_debug_assert(jz >= 0);

    if (is_tst_cond(cond)) {
        if (!const_arg2) {
            tcg_out_modrm(s, OPC_TESTL + rexw, arg2, arg1);
            return jz;
        }
        // Mask the constant to the operation's width.
        uint64_t c = rexw ? (uint64_t)arg2 : (uint32_t)arg2;
        bool eq = cond == TCG_COND_TSTEQ;

        if (c <= 0xff) {
            if (c == 0x80) {
                tcg_out_modrm(s, OPC_TESTB, arg1, arg1);
                return eq ? JCC_JNS : JCC_JS;
            }
            if (c == 0xff) {
                tcg_out_modrm(s, OPC_TESTB, arg1, arg1);
                return jz;
            }
            tcg_out_modrm(s, OPC_GRP3_Eb | P_REXB_RM, EXT3_TESTi, arg1);
            tcg_out8(s, c);
            return jz;
        }
        if ((c & ~0xff00ull) == 0 && arg1 < 4) {
            // The high-byte registers AH..BH are 4..7 without REX.
            int hb = arg1 + 4;
            if (c == 0x8000) {
                tcg_out_modrm(s, 0x84, hb, hb);
                return eq ? JCC_JNS : JCC_JS;
            }
            if (c == 0xff00) {
                tcg_out_modrm(s, 0x84, hb, hb);
                return jz;
            }
            tcg_out_modrm(s, OPC_GRP3_Eb, EXT3_TESTi, hb);
            tcg_out8(s, c >> 8);
            return jz;
        }
        if (c == 0xffff) {
            tcg_out_modrm(s, OPC_TESTL | P_DATA16, arg1, arg1);
            return jz;
        }
        if (c == 0xffffffffu) {
            tcg_out_modrm(s, OPC_TESTL, arg1, arg1);
            return jz;
        }
        if ((c & (c - 1)) == 0) {
            int sh = __builtin_ctzll(c);
            if (sh == 31 || sh == 63) {
                tcg_out_modrm(s, OPC_TESTL | (sh == 63 ? P_REXW : 0), arg1, arg1);
                return eq ? JCC_JNS : JCC_JS;
            }
            tcg_out_modrm(s, OPC_BT_Ib | (sh >= 32 ? P_REXW : 0), 4, arg1);
            tcg_out8(s, sh);
            return eq ? JCC_JAE : JCC_JB;
        }
        if (rexw && c > 0xffffffffu) {
            tcg_out_modrm(s, OPC_GRP3_Ev | P_REXW, EXT3_TESTi, arg1);
            tcg_out32(s, c);
            return jz;
        }
        tcg_out_modrm(s, OPC_GRP3_Ev, EXT3_TESTi, arg1);
        tcg_out32(s, c);
        return jz;
    }

    if (const_arg2) {
        if (arg2 == 0) {
            tcg_out_modrm(s, OPC_TESTL + rexw, arg1, arg1);
        } else {
            tgen_arithi(s, ARITH_CMP + rexw, arg1, arg2, false);
        }
    } else {
        tgen_arithr(s, ARITH_CMP + rexw, arg1, arg2);
    }
    return jz;
}

static void tcg_out_brcond(TCGContext *s, int rexw, TCGCond cond, TCGArg arg1, TCGArg arg2,
                           int const_arg2, TCGLabel *label)
{
    int jcc = tcg_out_cmp(s, cond, arg1, arg2, const_arg2, rexw);
    tcg_out_jxx(s, jcc, label, false);
}

void tcg_out_setcond(TCGContext *s, TCGType type, TCGCond cond, TCGReg dest, TCGReg arg1,
                     TCGArg arg2, bool const_arg2, bool neg)
{
    int rexw = type == TCG_TYPE_I64 ? P_REXW : 0;
    bool inv = false;
    bool cleared;
    int jcc;

    switch (cond) {
    case TCG_COND_NE:
        inv = true;
        [[fallthrough]];
    case TCG_COND_EQ:
        // x == 0 is x <u 1.
        if (const_arg2 && arg2 == 0) {
            arg2 = 1;
            goto do_ltu;
        }
        break;

    case TCG_COND_TSTNE:
        inv = true;
        [[fallthrough]];
    case TCG_COND_TSTEQ:
        // (x & 0xffffffff) == 0 is (u32)x <u 1.
        if (const_arg2 && (uint32_t)arg2 == 0xffffffffu && (rexw == 0 || arg2 == 0xffffffffu)) {
            arg2 = 1;
            rexw = 0;
            goto do_ltu;
        }
        break;

    case TCG_COND_LEU:
        inv = true;
        [[fallthrough]];
    case TCG_COND_GTU:
        // x >u y is y <u x.
        if (!const_arg2) {
            TCGReg t = arg1;
            arg1 = (TCGReg)arg2;
            arg2 = t;
            goto do_ltu;
        }
        break;

    case TCG_COND_GEU:
        inv = true;
        [[fallthrough]];
    case TCG_COND_LTU:
    do_ltu:
        // CMP sets the carry when below; SBB makes it 0 or -1.
        tcg_out_cmp(s, TCG_COND_LTU, arg1, arg2, const_arg2, rexw);
        tgen_arithr(s, ARITH_SBB + (neg ? (type == TCG_TYPE_I64 ? P_REXW : 0) : 0), dest, dest);
        if (inv && neg) {
            tcg_out_modrm(s, OPC_GRP3_Ev + (type == TCG_TYPE_I64 ? P_REXW : 0), EXT3_NOT, dest);
        } else if (inv) {
            tgen_arithi(s, ARITH_ADD, dest, 1, false);
        } else if (!neg) {
            tcg_out_modrm(s, OPC_GRP3_Ev, EXT3_NEG, dest);
        }
        return;

    case TCG_COND_GE:
        inv = true;
        [[fallthrough]];
    case TCG_COND_LT:
        // The sign bit, shifted down.
        if (const_arg2 && arg2 == 0) {
            tcg_out_mov(s, type, dest, arg1);
            if (inv) {
                tcg_out_modrm(s, OPC_GRP3_Ev + rexw, EXT3_NOT, dest);
            }
            tcg_out_shifti(s, (neg ? SHIFT_SAR : SHIFT_SHR) + rexw, dest, rexw ? 63 : 31);
            return;
        }
        break;

    default:
        break;
    }

    // SETcc: clear the destination before the compare when possible.
    cleared = false;
    if (dest != arg1 && (const_arg2 || dest != (TCGReg)arg2)) {
        tgen_arithr(s, ARITH_XOR, dest, dest);
        cleared = true;
    }
    jcc = tcg_out_cmp(s, cond, arg1, arg2, const_arg2, rexw);
    tcg_out_modrm(s, OPC_SETCC | jcc, 0, dest);
    if (!cleared) {
        tcg_out_ext8u(s, dest, dest);
    }
    if (neg) {
        tcg_out_modrm(s, OPC_GRP3_Ev + rexw, EXT3_NEG, dest);
    }
}

static void tgen_shli(TCGContext *s, int rexw, TCGReg out, TCGReg in, int count)
{
    if (count >= 1 && count <= 3 && out != in) {
        if (count == 1) {
            tcg_out_modrm_sib_offset(s, OPC_LEA + rexw, out, in, in, 0, 0);
        } else {
            tcg_out_modrm_sib_offset(s, OPC_LEA + rexw, out, -1, in, count, 0);
        }
        return;
    }
    tcg_out_mov(s, rexw ? TCG_TYPE_I64 : TCG_TYPE_I32, out, in);
    tcg_out_shifti(s, SHIFT_SHL + rexw, out, count);
}

static void tgen_shift_imm(TCGContext *s, int rexw, int subop, TCGReg out, TCGReg in, int count)
{
    tcg_out_mov(s, rexw ? TCG_TYPE_I64 : TCG_TYPE_I32, out, in);
    tcg_out_shifti(s, subop + rexw, out, count);
}

static void tgen_bswap16(TCGContext *s, TCGType type, TCGReg a0, unsigned flags)
{
    if (flags & TCG_BSWAP_OS) {
        if (type == TCG_TYPE_I64) {
            tcg_out_bswap64(s, a0);
            tcg_out_shifti(s, SHIFT_SAR + P_REXW, a0, 48);
        } else {
            tcg_out_bswap32(s, a0);
            tcg_out_shifti(s, SHIFT_SAR, a0, 16);
        }
    } else if ((flags & (TCG_BSWAP_IZ | TCG_BSWAP_OZ)) == TCG_BSWAP_OZ) {
        tcg_out_bswap32(s, a0);
        tcg_out_shifti(s, SHIFT_SHR, a0, 16);
    } else {
        tcg_out_rolw_8(s, a0);
    }
}

static void tgen_extract(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, unsigned ofs,
                         unsigned len)
{
    if (ofs == 0) {
        switch (len) {
        case 8:
            tcg_out_ext8u(s, a0, a1);
            return;
        case 16:
            tcg_out_ext16u(s, a0, a1);
            return;
        case 32:
            tcg_out_ext32u(s, a0, a1);
            return;
        }
    } else if (ofs + len == 32) {
        tcg_out_ext32u(s, a0, a1);
        tcg_out_shifti(s, SHIFT_SHR, a0, ofs);
        return;
    } else if (ofs == 8 && len == 8) {
        if (a1 < 4 && a0 < 8) {
            tcg_out_modrm(s, OPC_MOVZBL, a0, a1 + 4);
        } else {
            tcg_out_ext16u(s, a0, a1);
            tcg_out_shifti(s, SHIFT_SHR, a0, 8);
        }
        return;
    }
    (void)type;
    tcg_unreachable("extract of a supported shape");
}

static void tgen_sextract(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, unsigned ofs,
                          unsigned len)
{
    int rexw = type == TCG_TYPE_I64 ? P_REXW : 0;
    if (ofs == 0) {
        switch (len) {
        case 8:
            tcg_out_ext8s(s, type, a0, a1);
            return;
        case 16:
            tcg_out_ext16s(s, type, a0, a1);
            return;
        case 32:
            tcg_out_ext32s(s, a0, a1);
            return;
        }
    } else if (ofs == 8 && len == 8) {
        if (type == TCG_TYPE_I32 && a1 < 4 && a0 < 8) {
            tcg_out_modrm(s, OPC_MOVSBL, a0, a1 + 4);
        } else {
            tcg_out_ext16s(s, type, a0, a1);
            tcg_out_shifti(s, SHIFT_SAR + rexw, a0, 8);
        }
        return;
    }
    tcg_unreachable("sextract of a supported shape");
}

static void tgen_st_imm(TCGContext *s, int opc, TCGReg base, intptr_t ofs)
{
    tcg_out_modrm_offset(s, opc, 0, base, ofs);
}

static void tgen_lea(TCGContext *s, TCGType type, TCGReg out, TCGArg base, TCGReg index, int shift,
                     intptr_t offset)
{
    int rexw = type == TCG_TYPE_I64 ? P_REXW : 0;
    int b = (TCGReg)(intptr_t)base == TCG_REG_NONE ? -1 : (int)base;
    tcg_out_modrm_sib_offset(s, OPC_LEA + rexw, out, b, index, shift, offset);
}

void tcg_out_op(TCGContext *s, TCGOpcode opc, TCGType type, unsigned vece, const TCGArg *args,
                const int *const_args)
{
    int rexw = type == TCG_TYPE_I64 ? P_REXW : 0;
    TCGArg a0 = args[0], a1 = args[1], a2 = args[2];
    int c2 = const_args[2];

    if (tcg_op_defs[opc].flags & TCG_OPF_VECTOR) {
        tcg_out_vec_op(s, opc, type, vece, args, const_args);
        return;
    }

    switch (opc) {
    case INDEX_op_add:
        if (c2) {
            if (a0 == a1) {
                tgen_arithi(s, ARITH_ADD + rexw, a0, a2, false);
            } else {
                tcg_out_modrm_offset(s, OPC_LEA + rexw, a0, a1, (int32_t)a2);
            }
        } else if (a0 == a1) {
            tgen_arithr(s, ARITH_ADD + rexw, a0, a2);
        } else if (a0 == a2) {
            tgen_arithr(s, ARITH_ADD + rexw, a0, a1);
        } else {
            tcg_out_modrm_sib_offset(s, OPC_LEA + rexw, a0, a1, a2, 0, 0);
        }
        break;
    case INDEX_op_sub:
        tgen_arithr(s, ARITH_SUB + rexw, a0, a2);
        break;
    case INDEX_op_and:
    case INDEX_op_or:
    case INDEX_op_xor: {
        int sub = opc == INDEX_op_and ? ARITH_AND : opc == INDEX_op_or ? ARITH_OR : ARITH_XOR;
        if (c2) {
            int64_t v = a2;
            if (type == TCG_TYPE_I32) {
                v = (uint32_t)v;
            }
            tgen_arithi(s, sub + rexw, a0, v, false);
        } else {
            tgen_arithr(s, sub + rexw, a0, a2);
        }
        break;
    }
    case INDEX_op_andc:
        tcg_out_vex_modrm(s, OPC_ANDN + rexw, a0, a2, a1);
        break;
    case INDEX_op_mul:
        if (c2) {
            int32_t v = a2;
            if (v == (int8_t)v) {
                tcg_out_modrm(s, OPC_IMUL_GvEvIb + rexw, a0, a0);
                tcg_out8(s, v);
            } else {
                tcg_out_modrm(s, OPC_IMUL_GvEvIz + rexw, a0, a0);
                tcg_out32(s, v);
            }
        } else {
            tcg_out_modrm(s, OPC_IMUL_GvEv + rexw, a0, a2);
        }
        break;
    case INDEX_op_muluh:
        // High half only: MULX into the output twice, b is in RDX.
        tcg_out_vex_modrm(s, OPC_MULX + rexw, a0, a0, a1);
        break;
    case INDEX_op_mulu2:
        tcg_out_vex_modrm(s, OPC_MULX + rexw, a1, a0, args[2]);
        break;
    case INDEX_op_muls2:
        tcg_out_modrm(s, OPC_GRP3_Ev + rexw, EXT3_IMUL, args[3]);
        break;
    case INDEX_op_divs2:
        tcg_out_modrm(s, OPC_GRP3_Ev + rexw, EXT3_IDIV, args[4]);
        break;
    case INDEX_op_divu2:
        tcg_out_modrm(s, OPC_GRP3_Ev + rexw, EXT3_DIV, args[4]);
        break;
    case INDEX_op_neg:
        tcg_out_modrm(s, OPC_GRP3_Ev + rexw, EXT3_NEG, a0);
        break;
    case INDEX_op_not:
        tcg_out_modrm(s, OPC_GRP3_Ev + rexw, EXT3_NOT, a0);
        break;
    case INDEX_op_shl:
    case INDEX_op_shr:
    case INDEX_op_sar:
        if (c2) {
            int count = a2 & (rexw ? 63 : 31);
            if (opc == INDEX_op_shl) {
                tgen_shli(s, rexw, (TCGReg)a0, (TCGReg)a1, count);
            } else {
                tgen_shift_imm(s, rexw, opc == INDEX_op_shr ? SHIFT_SHR : SHIFT_SAR, (TCGReg)a0,
                               (TCGReg)a1, count);
            }
        } else {
            int x = opc == INDEX_op_shl ? OPC_SHLX : opc == INDEX_op_shr ? OPC_SHRX : OPC_SARX;
            tcg_out_vex_modrm(s, x + rexw, a0, a2, a1);
        }
        break;
    case INDEX_op_rotl:
    case INDEX_op_rotr: {
        int sub = opc == INDEX_op_rotl ? SHIFT_ROL : SHIFT_ROR;
        if (c2) {
            tcg_out_shifti(s, sub + rexw, a0, a2 & (rexw ? 63 : 31));
        } else {
            tcg_out_modrm(s, OPC_SHIFT_cl + rexw, sub, a0);
        }
        break;
    }
    case INDEX_op_clz:
    case INDEX_op_ctz:
        tcg_out_modrm(s, (opc == INDEX_op_clz ? OPC_LZCNT : OPC_TZCNT) + rexw, a0, a1);
        if (!c2) {
            // The carry is set when the input was 0.
            tcg_out_modrm(s, OPC_CMOVCC | JCC_JB | rexw, a0, a2);
        }
        break;
    case INDEX_op_ctpop:
        tcg_out_modrm(s, OPC_POPCNT + rexw, a0, a1);
        break;
    case INDEX_op_bswap16:
        tgen_bswap16(s, type, (TCGReg)a0, a2);
        break;
    case INDEX_op_bswap32:
        tcg_out_bswap32(s, (TCGReg)a0);
        if (rexw && (a2 & TCG_BSWAP_OS)) {
            tcg_out_ext32s(s, (TCGReg)a0, (TCGReg)a0);
        }
        break;
    case INDEX_op_bswap64:
        tcg_out_bswap64(s, (TCGReg)a0);
        break;
    case INDEX_op_deposit: {
        unsigned ofs = args[3], len = args[4];
        tcg_debug_assert(ofs == 0 && (len == 8 || len == 16));
        if (c2) {
            if (len == 8) {
                tcg_out_opc(s, (OPC_MOVB_Ib + (a0 & 7)) | P_REXB_RM, 0, a0, 0);
                tcg_out8(s, a2);
            } else {
                tcg_out_opc(s, (OPC_MOVL_Iv + (a0 & 7)) | P_DATA16, 0, a0, 0);
                tcg_out16(s, a2);
            }
        } else if (len == 8) {
            tcg_out_modrm(s, OPC_MOVB_GvEv | P_REXB_R | P_REXB_RM, a0, a2);
        } else {
            tcg_out_modrm(s, OPC_MOVL_GvEv | P_DATA16, a0, a2);
        }
        break;
    }
    case INDEX_op_extract:
        tgen_extract(s, type, (TCGReg)a0, (TCGReg)a1, a2, args[3]);
        break;
    case INDEX_op_sextract:
        tgen_sextract(s, type, (TCGReg)a0, (TCGReg)a1, a2, args[3]);
        break;
    case INDEX_op_extract2:
        tcg_out_modrm(s, OPC_SHRD_Ib + rexw, a2, a0);
        tcg_out8(s, args[3]);
        break;
    case INDEX_op_ld8u:
        tcg_out_modrm_offset(s, OPC_MOVZBL, a0, a1, (intptr_t)a2);
        break;
    case INDEX_op_ld8s:
        tcg_out_modrm_offset(s, OPC_MOVSBL + rexw, a0, a1, (intptr_t)a2);
        break;
    case INDEX_op_ld16u:
        tcg_out_modrm_offset(s, OPC_MOVZWL, a0, a1, (intptr_t)a2);
        break;
    case INDEX_op_ld16s:
        tcg_out_modrm_offset(s, OPC_MOVSWL + rexw, a0, a1, (intptr_t)a2);
        break;
    case INDEX_op_ld32u:
        tcg_out_modrm_offset(s, OPC_MOVL_GvEv, a0, a1, (intptr_t)a2);
        break;
    case INDEX_op_ld32s:
        tcg_out_modrm_offset(s, OPC_MOVSLQ, a0, a1, (intptr_t)a2);
        break;
    case INDEX_op_ld:
        tcg_out_ld(s, type, (TCGReg)a0, (TCGReg)a1, (intptr_t)a2);
        break;
    case INDEX_op_st8:
        if (const_args[0]) {
            tgen_st_imm(s, OPC_MOVB_EvIz, (TCGReg)a1, (intptr_t)a2);
            tcg_out8(s, a0);
        } else {
            tcg_out_modrm_offset(s, OPC_MOVB_EvGv | P_REXB_R, a0, a1, (intptr_t)a2);
        }
        break;
    case INDEX_op_st16:
        if (const_args[0]) {
            tgen_st_imm(s, OPC_MOVL_EvIz | P_DATA16, (TCGReg)a1, (intptr_t)a2);
            tcg_out16(s, a0);
        } else {
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv | P_DATA16, a0, a1, (intptr_t)a2);
        }
        break;
    case INDEX_op_st32:
    case INDEX_op_st: {
        TCGType t = opc == INDEX_op_st32 ? TCG_TYPE_I32 : type;
        if (const_args[0]) {
            tgen_st_imm(s, OPC_MOVL_EvIz | (t == TCG_TYPE_I64 ? P_REXW : 0), (TCGReg)a1,
                        (intptr_t)a2);
            tcg_out32(s, a0);
        } else {
            tcg_out_st(s, t, (TCGReg)a0, (TCGReg)a1, (intptr_t)a2);
        }
        break;
    }
    case INDEX_op_lea:
        tgen_lea(s, type, (TCGReg)a0, a1, (TCGReg)a2, args[3], (intptr_t)args[4]);
        break;
    case INDEX_op_brcond:
        tcg_out_brcond(s, rexw, (TCGCond)a2, a0, a1, const_args[1], arg_label(args[3]));
        break;
    case INDEX_op_setcond:
    case INDEX_op_negsetcond:
        tcg_out_setcond(s, type, (TCGCond)args[3], (TCGReg)a0, (TCGReg)a1, a2, c2,
                        opc == INDEX_op_negsetcond);
        break;
    case INDEX_op_movcond: {
        // a0 already holds the false value.
        int jcc = tcg_out_cmp(s, (TCGCond)args[5], a1, a2, c2, rexw);
        tcg_out_modrm(s, OPC_CMOVCC | jcc | rexw, a0, args[3]);
        break;
    }
    case INDEX_op_addco:
    case INDEX_op_addcio:
    case INDEX_op_addc1o:
    case INDEX_op_subbo:
    case INDEX_op_subbio:
    case INDEX_op_subbi:
    case INDEX_op_subb1o: {
        bool add = opc == INDEX_op_addco || opc == INDEX_op_addcio || opc == INDEX_op_addc1o;
        bool with_carry = opc != INDEX_op_addco && opc != INDEX_op_subbo;
        if (opc == INDEX_op_addc1o || opc == INDEX_op_subb1o) {
            tcg_out8(s, OPC_STC);
        }
        int sub = add ? (with_carry ? ARITH_ADC : ARITH_ADD) : (with_carry ? ARITH_SBB : ARITH_SUB);
        if (c2) {
            tgen_arithi(s, sub + rexw, a0, a2, true);
        } else {
            tgen_arithr(s, sub + rexw, a0, a2);
        }
        break;
    }
    case INDEX_op_addci:
        if (const_args[1]) {
            // a1 is the constant 0.
            if (c2 && a2 == 0) {
                // out = the carry.
                tgen_arithr(s, ARITH_SBB, a0, a0);
                tcg_out_modrm(s, OPC_GRP3_Ev, EXT3_NEG, a0);
            } else if (c2) {
                tcg_out_movi(s, type, (TCGReg)a0, a2);
                tgen_arithi(s, ARITH_ADC + rexw, a0, 0, true);
            } else {
                tcg_out_mov(s, type, (TCGReg)a0, (TCGReg)a2);
                tgen_arithi(s, ARITH_ADC + rexw, a0, 0, true);
            }
        } else if (c2) {
            tcg_out_mov(s, type, (TCGReg)a0, (TCGReg)a1);
            tgen_arithi(s, ARITH_ADC + rexw, a0, a2, true);
        } else if (a0 == a2) {
            tgen_arithr(s, ARITH_ADC + rexw, a0, a1);
        } else {
            tcg_out_mov(s, type, (TCGReg)a0, (TCGReg)a1);
            tgen_arithr(s, ARITH_ADC + rexw, a0, a2);
        }
        break;
    case INDEX_op_ext_i32_i64:
        tcg_out_exts_i32_i64(s, (TCGReg)a0, (TCGReg)a1);
        break;
    case INDEX_op_extu_i32_i64:
        tcg_out_extu_i32_i64(s, (TCGReg)a0, (TCGReg)a1);
        break;
    case INDEX_op_extrl_i64_i32:
        tcg_out_extrl_i64_i32(s, (TCGReg)a0, (TCGReg)a1);
        break;
    case INDEX_op_extrh_i64_i32:
        tcg_out_shifti(s, SHIFT_SHR + P_REXW, a0, 32);
        break;
    case INDEX_op_goto_ptr:
        tcg_out_modrm(s, OPC_JMP_Ev, EXT5_JMPN_Ev, a0);
        break;
    case INDEX_op_zuvo_ld:
    case INDEX_op_zuvo_st:
    case INDEX_op_zuvo_ld2:
    case INDEX_op_zuvo_st2:
        tcg_out_zuvo_ldst(s, opc, type, args);
        break;
    default:
        tcg_unreachable("op the back end emits");
    }
}
