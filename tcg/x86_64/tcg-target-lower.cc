// The x86-64 lowering of integer ops: arithmetic, shifts, bit fields, byte
// swaps, compares with their TEST forms, setcond and movcond, carry chains,
// host loads and stores, and the address op lea.
#include <array>

#include "tcg/tcg-internal.h"
#include "tcg/tcg-outop.h"
#include "tcg/x86_64/tcg-target.h"

// Opcode records pair a register constraint set with the emitters for an op's register and
// constant forms, and make_all_outop gathers them by opcode into all_outop. The emitters append
// x86 bytes to the TCGContext and trust the constraint set to have put operands where the
// instruction needs them, which is why many leave a tied or fixed input unnamed. Compares go
// through tcg_out_cmp, which sets the flags and returns the condition nibble that the branch,
// setcond and movcond emitters then use. Carry ops hand their carry on in the CPU flags, so
// nothing that changes the flags may come between them.
static constexpr int OPC_ANDN = 0xf2 | P_EXT38;
static constexpr int OPC_MULX = 0xf6 | P_EXT38 | P_SIMDF2;
// The three VEX shifts share opcode byte 0xf7 and differ only in their prefix, so the prefix flag
// is part of the operation.
static constexpr int OPC_SHLX = 0xf7 | P_EXT38 | P_DATA16;
static constexpr int OPC_SHRX = 0xf7 | P_EXT38 | P_SIMDF2;
static constexpr int OPC_SARX = 0xf7 | P_EXT38 | P_SIMDF3;
// Without the F3 prefix these opcodes are BSR and BSF, which give no defined result for a zero
// input; the count emitters depend on the defined result and carry flag of LZCNT and TZCNT.
static constexpr int OPC_LZCNT = 0xbd | P_EXT | P_SIMDF3;
static constexpr int OPC_TZCNT = 0xbc | P_EXT | P_SIMDF3;
static constexpr int OPC_POPCNT = 0xb8 | P_EXT | P_SIMDF3;
// The low four bits of the CMOVcc and SETcc opcodes are left zero so that a JCC_* nibble can be
// ORed in.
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

// Emits one flag-setting instruction and returns the condition nibble to test. That nibble can
// differ from the table's entry: TSTEQ on a sign bit gives JCC_JNS, and TSTEQ done with BT gives
// JCC_JAE. Callers must use the returned value and must not change the flags before using it. rexw
// is 0 or P_REXW and is added to the opcode.
int tcg_out_cmp(TCGContext *s, TCGCond cond, TCGArg arg1, TCGArg arg2, int const_arg2, int rexw)
{
    // The -1 entries mark conditions with no x86 nibble; they stop at the assertion below rather
    // than being merged into an opcode.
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

        // A mask within the low byte needs only a byte test, because the higher bits of arg1
        // cannot affect the result. These cases come before the single-bit case further down, so a
        // mask such as 0x10 gets a byte TEST and not a BT.
        if (c <= 0xff) {
            // Testing the byte with itself copies bit 7 into the sign flag, so no immediate is
            // needed. With arg1 = 0x17f the low byte is 0x7f, the sign flag is clear, and TSTEQ
            // holds through JCC_JNS.
            if (c == 0x80) {
                tcg_out_modrm(s, OPC_TESTB, arg1, arg1);
                return eq ? JCC_JNS : JCC_JS;
            }
            if (c == 0xff) {
                tcg_out_modrm(s, OPC_TESTB, arg1, arg1);
                return jz;
            }
            // Byte registers 4 to 7 mean AH, CH, DH and BH unless a REX prefix is present, so
            // P_REXB_RM is needed to reach the low byte of those registers.
            tcg_out_modrm(s, OPC_GRP3_Eb | P_REXB_RM, EXT3_TESTi, arg1);
            tcg_out8(s, c);
            return jz;
        }
        // c is above 0xff here, so a mask confined to bits 8 to 15 can be tested on the high-byte
        // register, which only the first four registers have. For example, c = 0x1200 becomes a
        // byte test with 0x12.
        if ((c & ~0xff00ull) == 0 && arg1 < 4) {
            // The high-byte registers AH..BH are 4..7 without REX.
            int hb = arg1 + 4;
            if (c == 0x8000) {
                // The plain 0x84 opcode is used instead of OPC_TESTB because a REX prefix would
                // make numbers 4 to 7 name SPL to DIL instead of the high bytes.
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
        // c is not zero here, so this test means exactly one bit is set. Bits 31 and 63 are read
        // from the sign flag without an immediate. Other bits use BT, which copies the bit into
        // the carry, so a clear bit is JCC_JAE and a set bit is JCC_JB.
        if ((c & (c - 1)) == 0) {
            int sh = __builtin_ctzll(c);
            if (sh == 31 || sh == 63) {
                tcg_out_modrm(s, OPC_TESTL | (sh == 63 ? P_REXW : 0), arg1, arg1);
                return eq ? JCC_JNS : JCC_JS;
            }
            // The 32-bit BT takes its bit number modulo 32, so bits from 32 up need REX.W: for c =
            // 1 << 40 the 32-bit form would look at bit 8.
            tcg_out_modrm(s, OPC_BT_Ib | (sh >= 32 ? P_REXW : 0), 4, arg1);
            tcg_out8(s, sh);
            return eq ? JCC_JAE : JCC_JB;
        }
        // The 64-bit TEST sign-extends its 32-bit immediate, so a mask that gets here must itself
        // be a sign-extended 32-bit value. 0xffffffffffff0000 is written as 0xffff0000 and
        // extended back by the CPU.
        if (rexw && c > 0xffffffffu) {
            tcg_out_modrm(s, OPC_GRP3_Ev | P_REXW, EXT3_TESTi, arg1);
            tcg_out32(s, c);
            return jz;
        }
        // The mask fits in 32 bits, so the 32-bit form serves a 64-bit operation too. REX.W would
        // be wrong for a mask such as 0x80000001, since sign extension would bring the high half
        // into the test.
        tcg_out_modrm(s, OPC_GRP3_Ev, EXT3_TESTi, arg1);
        tcg_out32(s, c);
        return jz;
    }

    if (const_arg2) {
        // TEST of a register with itself leaves the zero and sign flags as CMP with 0 would, and
        // clears carry and overflow just as subtracting 0 does, so the table's nibble still
        // applies.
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

// Emits a compare and a conditional jump to label. When the label is the current loop edge, the
// jump is left to tcg_out_loop_edge_jcc, which is also given the address where the compare begins.
static void tcg_out_brcond(TCGContext *s, int rexw, TCGCond cond, TCGArg arg1, TCGArg arg2,
                           int const_arg2, TCGLabel *label)
{
    // This must be read before tcg_out_cmp, which moves code_ptr past the compare.
    tcg_insn_unit *start = s->code_ptr;
    int jcc = tcg_out_cmp(s, cond, arg1, arg2, const_arg2, rexw);
    if (s->loop_edge_now && label == s->loop_edge_label) {
        tcg_out_loop_edge_jcc(s, start, jcc);
        return;
    }
    tcg_out_jxx(s, jcc, label, false);
}

// Leaves 1 or 0 in dest, or -1 or 0 when neg is set. Conditions that can be turned into an
// unsigned below test take their result from the carry, and signed compares with 0 take it from
// the sign bit; the rest use SETcc. inv says that cond is the opposite of the case it falls into.
// Only the carry and sign paths read it, because the SETcc path still passes the original cond.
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
            // The 32-bit compare ignores the high half just as the mask does. For a 64-bit x =
            // 0x500000000 the masked value is 0, and the 32-bit compare of 0 with 1 sets the
            // carry.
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
        // With a constant the operands cannot be swapped, since CMP has no form with an immediate
        // on the left, so this case goes on to SETcc.
        break;

    case TCG_COND_GEU:
        inv = true;
        [[fallthrough]];
    case TCG_COND_LTU:
    do_ltu:
        // CMP sets the carry when below; SBB makes it 0 or -1.
        tcg_out_cmp(s, TCG_COND_LTU, arg1, arg2, const_arg2, rexw);
        // dest - dest - carry does not depend on the old value of dest. With neg the width comes
        // from type and not rexw, because rexw may have been cleared above while -1 must still
        // fill all 64 bits. Without neg the 32-bit form is enough, as it zeroes the upper half.
        tgen_arithr(s, ARITH_SBB + (neg ? (type == TCG_TYPE_I64 ? P_REXW : 0) : 0), dest, dest);
        // The carry result is now 0 or -1 and is turned into the wanted pair: NOT swaps 0 and -1,
        // adding 1 maps -1 to 0 and 0 to 1, and NEG maps -1 to 1. For x = 5 and NE against 0, 5 -
        // 1 does not borrow, SBB gives 0, and adding 1 gives 1.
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
            // For GE the sign bit is flipped before the shift. SHR then leaves 1 or 0 and SAR
            // leaves -1 or 0: for a 32-bit x = -5 with LT, 0xfffffffb shifted right by 31 is 1.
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
    // XOR changes the flags, so it has to come before the compare, and it destroys dest, so it is
    // allowed only when dest is not an input of that compare.
    if (dest != arg1 && (const_arg2 || dest != (TCGReg)arg2)) {
        tgen_arithr(s, ARITH_XOR, dest, dest);
        cleared = true;
    }
    jcc = tcg_out_cmp(s, cond, arg1, arg2, const_arg2, rexw);
    tcg_out_modrm(s, OPC_SETCC | jcc, 0, dest);
    // SETcc writes only the low byte. If dest could not be cleared beforehand, the old upper bits
    // are removed here by zero extension.
    if (!cleared) {
        tcg_out_ext8u(s, dest, dest);
    }
    if (neg) {
        tcg_out_modrm(s, OPC_GRP3_Ev + rexw, EXT3_NEG, dest);
    }
}

// For counts 1 to 3 into another register, a single LEA does the copy and the shift through its
// scale. Count 1 is written as in + in because an index without a base always carries a 32-bit
// displacement, which makes the instruction longer.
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

// Swaps the low two bytes of a0 in place; flags decide what happens above bit 15. For a sign- or
// zero-extended output the whole register is reversed, which puts the swapped pair at the top, and
// is then shifted down: 0xaaaa1234 becomes 0x3412aaaa and then 0x3412. If the input is already
// zero-extended, or no extension is asked for, rotating the low 16 bits by 8 is enough.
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

// Handles a fixed list of shapes: 8, 16 or 32 bits at offset 0, a field that ends at bit 32, and
// bits 8 to 15. Any other pair of ofs and len reaches tcg_unreachable, so ops must be limited to
// these shapes beforehand.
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
        // Zero extension from 32 bits drops what lies above the field, so one logical shift
        // finishes the job. With ofs = 20 and len = 12, bits 20 to 31 end up in bits 0 to 11.
        tcg_out_ext32u(s, a0, a1);
        tcg_out_shifti(s, SHIFT_SHR, a0, ofs);
        return;
    } else if (ofs == 8 && len == 8) {
        // The field is the high-byte register of a1, which can only be encoded without REX. Hence
        // a1 must be one of the first four registers and a0 must be below 8.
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

// The signed counterpart of tgen_extract, without the shape that ends at bit 32 at a non-zero
// offset.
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
        // A 64-bit result would need REX.W, and with any REX prefix the high-byte registers cannot
        // be named, so this form is for I32 only. Otherwise bits 0 to 15 are sign-extended and the
        // low byte is shifted out: 0x8012 gives -128.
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

// Writes only the opcode and address, with 0 as the opcode extension in the register field. The
// caller must emit the immediate straight afterwards, in the width the opcode expects.
static void tgen_st_imm(TCGContext *s, int opc, TCGReg base, intptr_t ofs)
{
    tcg_out_modrm_offset(s, opc, 0, base, ofs);
}

// A base of TCG_REG_NONE is passed on as -1, the same value tgen_shli uses for an address with an
// index and no base.
static void tgen_lea(TCGContext *s, TCGType type, TCGReg out, TCGArg base, TCGReg index, int shift,
                     intptr_t offset)
{
    int rexw = type == TCG_TYPE_I64 ? P_REXW : 0;
    int b = (TCGReg)(intptr_t)base == TCG_REG_NONE ? -1 : (int)base;
    tcg_out_modrm_sib_offset(s, OPC_LEA + rexw, out, b, index, shift, offset);
}

// ---- Emitters of the descriptor records ------------------------------------

static int rexw_of(TCGType type)
{
    // P_REXW is a flag bit that the opcode constants given to this helper's callers do not already
    // contain, so adding it has the same effect as ORing it.
    return type == TCG_TYPE_I64 ? P_REXW : 0;
}

// ADD when the output is an input, else LEA out, [a + b].
static void tgen_add(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2)
{
    int rexw = rexw_of(type);
    if (a0 == a1) {
        tgen_arithr(s, ARITH_ADD + rexw, a0, a2);
    } else if (a0 == a2) {
        tgen_arithr(s, ARITH_ADD + rexw, a0, a1);
    } else {
        tcg_out_modrm_sib_offset(s, OPC_LEA + rexw, a0, a1, a2, 0, 0);
    }
}
// With a different output, LEA does the copy and the addition in one instruction. The constant
// becomes a displacement, which is 32 bits and sign-extended, so it has to fit in an int32_t.
static void tgen_addi(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, int64_t a2)
{
    int rexw = rexw_of(type);
    if (a0 == a1) {
        tgen_arithi(s, ARITH_ADD + rexw, a0, a2, false);
    } else {
        tcg_out_modrm_offset(s, OPC_LEA + rexw, a0, a1, (int32_t)a2);
    }
}

// The unnamed first input is tied to a0, so the two-operand SUB computes a0 - a2 in place.
static void tgen_sub(TCGContext *s, TCGType type, TCGReg a0, TCGReg, TCGReg a2)
{
    tgen_arithr(s, ARITH_SUB + rexw_of(type), a0, a2);
}
// Fills the constant-first slot of the subtract record; its constraint set must never offer a
// constant there.
static void tgen_subi_first(TCGContext *, TCGType, TCGReg, int64_t, TCGReg)
{
    tcg_unreachable("sub with a constant first input under set 23");
}

// The logic ops with their output tied to the first input.
template <int SUB> static void tgen_logic(TCGContext *s, TCGType type, TCGReg a0, TCGReg, TCGReg a2)
{
    tgen_arithr(s, SUB + rexw_of(type), a0, a2);
}
template <int SUB>
static void tgen_logici(TCGContext *s, TCGType type, TCGReg a0, TCGReg, int64_t a2)
{
    // The Z letter admits 32-bit unsigned masks for I32.
    tgen_arithi(s, SUB + rexw_of(type), a0, type == TCG_TYPE_I32 ? (uint32_t)a2 : a2, false);
}

// ANDN inverts its VEX operand, so a2 has to go in that position to give a1 & ~a2.
static void tgen_andc(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2)
{
    tcg_out_vex_modrm(s, OPC_ANDN + rexw_of(type), a0, a2, a1);
}

static void tgen_mul(TCGContext *s, TCGType type, TCGReg a0, TCGReg, TCGReg a2)
{
    tcg_out_modrm(s, OPC_IMUL_GvEv + rexw_of(type), a0, a2);
}
// Picks the one-byte immediate when the value survives the round trip through int8_t. 100 does,
// while 200 would come back as -56 and so takes the four-byte form. The first input is tied to a0,
// which is why a0 is both source and destination.
static void tgen_muli(TCGContext *s, TCGType type, TCGReg a0, TCGReg, int64_t a2)
{
    int rexw = rexw_of(type);
    int32_t v = a2;
    if (v == (int8_t)v) {
        tcg_out_modrm(s, OPC_IMUL_GvEvIb + rexw, a0, a0);
        tcg_out8(s, v);
    } else {
        tcg_out_modrm(s, OPC_IMUL_GvEvIz + rexw, a0, a0);
        tcg_out32(s, v);
    }
}

// High half only: MULX into the output twice, b is in RDX.
static void tgen_muluh(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg)
{
    tcg_out_vex_modrm(s, OPC_MULX + rexw_of(type), a0, a0, a1);
}

// MULX multiplies a2 by RDX, the place of the unnamed last input, and writes the low half to its
// VEX operand and the high half to its register operand. So a0 receives the low half and a1 the
// high half.
static void tgen_mulu2(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2, TCGReg)
{
    tcg_out_vex_modrm(s, OPC_MULX + rexw_of(type), a1, a0, a2);
}
// The one-operand IMUL multiplies RAX by a3 and writes the product to RDX:RAX, so only a3 is free;
// both outputs and the other input are fixed registers.
static void tgen_muls2(TCGContext *s, TCGType type, TCGReg, TCGReg, TCGReg, TCGReg a3)
{
    tcg_out_modrm(s, OPC_GRP3_Ev + rexw_of(type), EXT3_IMUL, a3);
}

// Divides RDX:RAX by a4, leaving the quotient in RAX and the remainder in RDX. The CPU raises a
// divide error for a zero divisor or a quotient that does not fit, so the op's inputs must exclude
// both.
static void tgen_divs2(TCGContext *s, TCGType type, TCGReg, TCGReg, TCGReg a4)
{
    tcg_out_modrm(s, OPC_GRP3_Ev + rexw_of(type), EXT3_IDIV, a4);
}
static void tgen_divu2(TCGContext *s, TCGType type, TCGReg, TCGReg, TCGReg a4)
{
    tcg_out_modrm(s, OPC_GRP3_Ev + rexw_of(type), EXT3_DIV, a4);
}

template <int EXT> static void tgen_grp3(TCGContext *s, TCGType type, TCGReg a0, TCGReg)
{
    tcg_out_modrm(s, OPC_GRP3_Ev + rexw_of(type), EXT, a0);
}

// These shifts take the count from any register through the VEX operand, need no tied output, and
// leave the flags alone. The CPU reduces the count modulo the operation width.
template <TCGOpcode OPC>
static void tgen_shiftv(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2)
{
    int x = OPC == INDEX_op_shl ? OPC_SHLX : OPC == INDEX_op_shr ? OPC_SHRX : OPC_SARX;
    tcg_out_vex_modrm(s, x + rexw_of(type), a0, a2, a1);
}
template <TCGOpcode OPC>
static void tgen_shifti(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, int64_t a2)
{
    int rexw = rexw_of(type);
    // Reduces the count as the CPU would, so that tgen_shli sees the effective count: a 32-bit
    // shift by 33 becomes a shift by 1 and can use LEA.
    int count = a2 & (rexw ? 63 : 31);
    if (OPC == INDEX_op_shl) {
        tgen_shli(s, rexw, a0, a1, count);
    } else {
        tgen_shift_imm(s, rexw, OPC == INDEX_op_shr ? SHIFT_SHR : SHIFT_SAR, a0, a1, count);
    }
}

// The opcode reads its count from CL, so the unnamed count input must be in RCX; the value rotated
// is tied to a0.
template <int SUB> static void tgen_rot(TCGContext *s, TCGType type, TCGReg a0, TCGReg, TCGReg)
{
    tcg_out_modrm(s, OPC_SHIFT_cl + rexw_of(type), SUB, a0);
}
template <int SUB> static void tgen_roti(TCGContext *s, TCGType type, TCGReg a0, TCGReg, int64_t a2)
{
    int rexw = rexw_of(type);
    tcg_out_shifti(s, SUB + rexw, a0, a2 & (rexw ? 63 : 31));
}

// The count, then CMOVB of the zero value: the carry is set when the input
// was 0.  With the width as the zero value the count alone.
template <int OPC>
static void tgen_count(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2)
{
    int rexw = rexw_of(type);
    // The count overwrites a0 before CMOVB reads a2, so a0 and a2 must be different registers.
    tcg_out_modrm(s, OPC + rexw, a0, a1);
    tcg_out_modrm(s, OPC_CMOVCC | JCC_JB | rexw, a0, a2);
}
template <int OPC>
static void tgen_counti(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, int64_t)
{
    tcg_out_modrm(s, OPC + rexw_of(type), a0, a1);
}

static void tgen_ctpop(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1)
{
    tcg_out_modrm(s, OPC_POPCNT + rexw_of(type), a0, a1);
}

static void tgen_bswap16_rec(TCGContext *s, TCGType type, TCGReg a0, TCGReg, unsigned flags)
{
    tgen_bswap16(s, type, a0, flags);
}
// The 32-bit swap already zeroes the upper half, so extra work is needed only for a sign-extended
// 64-bit result.
static void tgen_bswap32(TCGContext *s, TCGType type, TCGReg a0, TCGReg, unsigned flags)
{
    tcg_out_bswap32(s, a0);
    if (type == TCG_TYPE_I64 && (flags & TCG_BSWAP_OS)) {
        tcg_out_ext32s(s, a0, a0);
    }
}
static void tgen_bswap64(TCGContext *s, TCGType, TCGReg a0, TCGReg)
{
    tcg_out_bswap64(s, a0);
}

// Replaces the low 8 or 16 bits of a0 and relies on x86 byte and word moves leaving the other bits
// as they were, so a0 must already hold the value being modified. Both registers of the byte move
// may need REX to name their low byte.
static void tgen_deposit(TCGContext *s, TCGType, TCGReg a0, TCGReg, TCGReg a2, unsigned ofs,
                         unsigned len)
{
    tcg_debug_assert(ofs == 0 && (len == 8 || len == 16));
    if (len == 8) {
        tcg_out_modrm(s, OPC_MOVB_GvEv | P_REXB_R | P_REXB_RM, a0, a2);
    } else {
        tcg_out_modrm(s, OPC_MOVL_GvEv | P_DATA16, a0, a2);
    }
}
// The register number is part of these opcodes: its low three bits are added to the opcode byte,
// and a0 is passed again as the r/m operand so that registers from 8 up get their REX bit. The
// immediate must be exactly as wide as the field.
static void tgen_depositi(TCGContext *s, TCGType, TCGReg a0, TCGReg, int64_t a2, unsigned ofs,
                          unsigned len)
{
    tcg_debug_assert(ofs == 0 && (len == 8 || len == 16));
    if (len == 8) {
        tcg_out_opc(s, (OPC_MOVB_Ib + (a0 & 7)) | P_REXB_RM, 0, a0, 0);
        tcg_out8(s, a2);
    } else {
        tcg_out_opc(s, (OPC_MOVL_Iv + (a0 & 7)) | P_DATA16, 0, a0, 0);
        tcg_out16(s, a2);
    }
}

// SHRD shifts a0 right by shr and fills the top from the low bits of a2. For I32 with a0 =
// 0x11223344, a2 = 0xaabbccdd and shr = 8, the result is 0xdd112233.
static void tgen_extract2(TCGContext *s, TCGType type, TCGReg a0, TCGReg, TCGReg a2, unsigned shr)
{
    tcg_out_modrm(s, OPC_SHRD_Ib + rexw_of(type), a2, a0);
    tcg_out8(s, shr);
}

// REXW_SIGN is set for loads whose sign extension must reach the width of type. Zero-extending
// loads leave it off, since writing a 32-bit register clears the upper half, and MOVSLQ has P_REXW
// in its opcode already.
template <int OPC, bool REXW_SIGN>
static void tgen_ld(TCGContext *s, TCGType type, TCGReg dest, TCGReg base, intptr_t offset)
{
    tcg_out_modrm_offset(s, OPC + (REXW_SIGN ? rexw_of(type) : 0), dest, base, offset);
}
static void tgen_ld_full(TCGContext *s, TCGType type, TCGReg dest, TCGReg base, intptr_t offset)
{
    tcg_out_ld(s, type, dest, base, offset);
}

// Only the data register needs the byte-register flag; base is an ordinary address register.
static void tgen_st8_r(TCGContext *s, TCGType, TCGReg data, TCGReg base, intptr_t offset)
{
    tcg_out_modrm_offset(s, OPC_MOVB_EvGv | P_REXB_R, data, base, offset);
}
static void tgen_st8_i(TCGContext *s, TCGType, int64_t data, TCGReg base, intptr_t offset)
{
    tgen_st_imm(s, OPC_MOVB_EvIz, base, offset);
    tcg_out8(s, data);
}
static void tgen_st16_r(TCGContext *s, TCGType, TCGReg data, TCGReg base, intptr_t offset)
{
    tcg_out_modrm_offset(s, OPC_MOVL_EvGv | P_DATA16, data, base, offset);
}
// The 16-bit prefix also shortens the immediate to two bytes, so it has to be followed by
// tcg_out16 and not tcg_out32.
static void tgen_st16_i(TCGContext *s, TCGType, int64_t data, TCGReg base, intptr_t offset)
{
    tgen_st_imm(s, OPC_MOVL_EvIz | P_DATA16, base, offset);
    tcg_out16(s, data);
}
static void tgen_st_r(TCGContext *s, TCGType type, TCGReg data, TCGReg base, intptr_t offset)
{
    tcg_out_st(s, type, data, base, offset);
}
// The immediate is four bytes even for a 64-bit store, where the CPU sign-extends it, so an I64
// constant must equal the sign extension of its low 32 bits.
static void tgen_st_i(TCGContext *s, TCGType type, int64_t data, TCGReg base, intptr_t offset)
{
    tgen_st_imm(s, OPC_MOVL_EvIz | rexw_of(type), base, offset);
    tcg_out32(s, data);
}

static void tgen_lea_rec(TCGContext *s, TCGType type, TCGReg a0, TCGArg base, bool, TCGReg index,
                         unsigned shift, intptr_t offset)
{
    tgen_lea(s, type, a0, base, index, shift, offset);
}

static void tgen_brcond(TCGContext *s, TCGType type, TCGCond cond, TCGReg a1, TCGReg a2,
                        TCGLabel *l)
{
    tcg_out_brcond(s, rexw_of(type), cond, a1, a2, false, l);
}
static void tgen_brcondi(TCGContext *s, TCGType type, TCGCond cond, TCGReg a1, int64_t a2,
                         TCGLabel *l)
{
    tcg_out_brcond(s, rexw_of(type), cond, a1, a2, true, l);
}

template <bool NEG>
static void tgen_setcond(TCGContext *s, TCGType type, TCGCond cond, TCGReg ret, TCGReg a1,
                         TCGReg a2)
{
    tcg_out_setcond(s, type, cond, ret, a1, a2, false, NEG);
}
template <bool NEG>
static void tgen_setcondi(TCGContext *s, TCGType type, TCGCond cond, TCGReg ret, TCGReg a1,
                          int64_t a2)
{
    tcg_out_setcond(s, type, cond, ret, a1, a2, true, NEG);
}

// The output already holds the false value.
static void tgen_movcond(TCGContext *s, TCGType type, TCGCond cond, TCGReg ret, TCGReg c1,
                         TCGArg c2, bool const_c2, TCGArg vt, bool, TCGArg, bool)
{
    int rexw = rexw_of(type);
    // CMOVcc reads the flags this leaves, so it must follow directly. vt is used as a register
    // number, so a constant true value cannot be handled here.
    int jcc = tcg_out_cmp(s, cond, c1, c2, const_c2, rexw);
    tcg_out_modrm(s, OPC_CMOVCC | jcc | rexw, ret, vt);
}

// Gives the next carry-consuming op a carry-in of 1.
void tcg_out_set_carry(TCGContext *s)
{
    tcg_out8(s, OPC_STC);
}
// x86 SUB and SBB use the carry flag itself as the borrow, so this is the same STC as for an
// addition.
void tcg_out_set_borrow(TCGContext *s)
{
    tcg_out8(s, OPC_STC);
}

// The carry ops with their output tied to the first input.
template <int SUB> static void tgen_carry(TCGContext *s, TCGType type, TCGReg a0, TCGReg, TCGReg a2)
{
    tgen_arithr(s, SUB + rexw_of(type), a0, a2);
}
// The last argument to tgen_arithi is true in the carry emitters, whose carry flag is a result or
// an input, and false in the plain arithmetic ones.
template <int SUB>
static void tgen_carryi(TCGContext *s, TCGType type, TCGReg a0, TCGReg, int64_t a2)
{
    tgen_arithi(s, SUB + rexw_of(type), a0, a2, true);
}
static void tgen_carry_rir(TCGContext *, TCGType, TCGReg, int64_t, TCGReg)
{
    tcg_unreachable("a constant first input under set 24");
}
static void tgen_carry_rii(TCGContext *, TCGType, TCGReg, int64_t, int64_t)
{
    tcg_unreachable("a constant first input under set 24");
}

// addci under set 33: the first input may be the constant 0.
static void tgen_addci_rrr(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2)
{
    int rexw = rexw_of(type);
    // When a0 is the second input, copying a1 into it first would destroy that input. Addition
    // commutes, so a1 is added to it instead. The copy in the other branch is harmless to the
    // carry because MOV does not change the flags.
    if (a0 == a2) {
        tgen_arithr(s, ARITH_ADC + rexw, a0, a1);
    } else {
        tcg_out_mov(s, type, a0, a1);
        tgen_arithr(s, ARITH_ADC + rexw, a0, a2);
    }
}
static void tgen_addci_rri(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, int64_t a2)
{
    tcg_out_mov(s, type, a0, a1);
    tgen_arithi(s, ARITH_ADC + rexw_of(type), a0, a2, true);
}
// The constant first input is 0, so the result is a2 plus the carry, made by adding an immediate 0
// with ADC.
static void tgen_addci_rir(TCGContext *s, TCGType type, TCGReg a0, int64_t, TCGReg a2)
{
    tcg_out_mov(s, type, a0, a2);
    tgen_arithi(s, ARITH_ADC + rexw_of(type), a0, 0, true);
}
// Both inputs are constants and the first is 0, which leaves a2 plus the carry.
static void tgen_addci_rii(TCGContext *s, TCGType type, TCGReg a0, int64_t, int64_t a2)
{
    if (a2 == 0) {
        // out = the carry.
        tgen_arithr(s, ARITH_SBB, a0, a0);
        // SBB of a register with itself gives 0 or -1, and NEG makes that 0 or 1. The 32-bit forms
        // are enough for I64 too, since they clear the upper half.
        tcg_out_modrm(s, OPC_GRP3_Ev, EXT3_NEG, a0);
    } else {
        // ADC below still needs the incoming carry, so loading the constant must not change the
        // flags.
        tcg_out_movi(s, type, a0, a2);
        tgen_arithi(s, ARITH_ADC + rexw_of(type), a0, 0, true);
    }
}

static void tgen_exts_i32_i64(TCGContext *s, TCGType, TCGReg a0, TCGReg a1)
{
    tcg_out_exts_i32_i64(s, a0, a1);
}
static void tgen_extu_i32_i64(TCGContext *s, TCGType, TCGReg a0, TCGReg a1)
{
    tcg_out_extu_i32_i64(s, a0, a1);
}
static void tgen_extrl_i64_i32(TCGContext *s, TCGType, TCGReg a0, TCGReg a1)
{
    tcg_out_extrl_i64_i32(s, a0, a1);
}
// The input is tied to a0, and the 64-bit logical shift leaves the high half zero-extended in the
// whole register.
static void tgen_extrh_i64_i32(TCGContext *s, TCGType, TCGReg a0, TCGReg)
{
    tcg_out_shifti(s, SHIFT_SHR + P_REXW, a0, 32);
}

// TCG_REG_NONE in the second data slot marks an access with a single data register;
// tgen_zuvo_ldst2 passes a real pair.
template <bool LD>
static void tgen_zuvo_ldst(TCGContext *s, TCGType type, TCGReg data, TCGReg addr, MemOpIdx oi)
{
    tcg_out_zuvo_ldst(s, LD, type, data, TCG_REG_NONE, addr, oi);
}
template <bool LD>
static void tgen_zuvo_ldst2(TCGContext *s, TCGType type, TCGReg lo, TCGReg hi, TCGReg addr,
                            MemOpIdx oi)
{
    tcg_out_zuvo_ldst(s, LD, type, lo, hi, addr, oi);
}

// ---- The records ---------------------------------------------------------------

// The dynamic choices are fixed at this host feature level.
template <TCGConstraintSetIndex SET> static TCGConstraintSetIndex fixed_set(TCGType, unsigned)
{
    return SET;
}
// Wraps a function that picks the constraint set. C_Dynamic in the static field marks that the
// function is to be used; outop_set is the reverse, with a fixed set and a null function.
static constexpr TCGOutOp dyn(TCGConstraintSetIndex (*f)(TCGType, unsigned))
{
    return {.static_constraint = C_Dynamic, .dynamic_constraint = f};
}
static constexpr TCGOutOp outop_set(TCGConstraintSetIndex c)
{
    return {.static_constraint = c, .dynamic_constraint = nullptr};
}

static constexpr TCGOutOpBinary outop_add = {outop_set(31), tgen_add, tgen_addi};
static constexpr TCGOutOpBinary outop_and = {outop_set(25), tgen_logic<ARITH_AND>,
                                             tgen_logici<ARITH_AND>};
static constexpr TCGOutOpBinary outop_or = {outop_set(24), tgen_logic<ARITH_OR>,
                                            tgen_logici<ARITH_OR>};
static constexpr TCGOutOpBinary outop_xor = {outop_set(24), tgen_logic<ARITH_XOR>,
                                             tgen_logici<ARITH_XOR>};
// A nullptr in the constant slot means there is no emitter for that form, so the constraint set
// must keep constants out of the second input. The same holds for muluh.
static constexpr TCGOutOpBinary outop_andc = {dyn(fixed_set<30>), tgen_andc, nullptr};
static constexpr TCGOutOpBinary outop_mul = {outop_set(24), tgen_mul, tgen_muli};
static constexpr TCGOutOpBinary outop_muluh = {dyn(fixed_set<29>), tgen_muluh, nullptr};
static constexpr TCGOutOpBinary outop_shl = {dyn(fixed_set<32>), tgen_shiftv<INDEX_op_shl>,
                                             tgen_shifti<INDEX_op_shl>};
static constexpr TCGOutOpBinary outop_shr = {dyn(fixed_set<32>), tgen_shiftv<INDEX_op_shr>,
                                             tgen_shifti<INDEX_op_shr>};
static constexpr TCGOutOpBinary outop_sar = {dyn(fixed_set<32>), tgen_shiftv<INDEX_op_sar>,
                                             tgen_shifti<INDEX_op_sar>};
static constexpr TCGOutOpBinary outop_rotl = {outop_set(22), tgen_rot<SHIFT_ROL>,
                                              tgen_roti<SHIFT_ROL>};
static constexpr TCGOutOpBinary outop_rotr = {outop_set(22), tgen_rot<SHIFT_ROR>,
                                              tgen_roti<SHIFT_ROR>};
static constexpr TCGOutOpBinary outop_clz = {dyn(fixed_set<37>), tgen_count<OPC_LZCNT>,
                                             tgen_counti<OPC_LZCNT>};
static constexpr TCGOutOpBinary outop_ctz = {dyn(fixed_set<37>), tgen_count<OPC_TZCNT>,
                                             tgen_counti<OPC_TZCNT>};
static constexpr TCGOutOpBinary outop_addco = {outop_set(24), tgen_carry<ARITH_ADD>,
                                               tgen_carryi<ARITH_ADD>};
static constexpr TCGOutOpBinary outop_addcio = {outop_set(24), tgen_carry<ARITH_ADC>,
                                                tgen_carryi<ARITH_ADC>};
// Only the register form and the constant-first slot are given, so there is no emitter here for
// subtracting a constant.
static constexpr TCGOutOpSubtract outop_sub = {outop_set(23), tgen_sub, tgen_subi_first};
static constexpr TCGOutOpAddSubCarry outop_addci = {outop_set(33), tgen_addci_rrr, tgen_addci_rri,
                                                    tgen_addci_rir, tgen_addci_rii};
// The last two slots take a constant first input and are filled with tcg_unreachable emitters,
// because the output is tied to that input and it must be in a register.
static constexpr TCGOutOpAddSubCarry outop_subbo = {
    outop_set(24), tgen_carry<ARITH_SUB>, tgen_carryi<ARITH_SUB>, tgen_carry_rir, tgen_carry_rii};
static constexpr TCGOutOpAddSubCarry outop_subbio = {
    outop_set(24), tgen_carry<ARITH_SBB>, tgen_carryi<ARITH_SBB>, tgen_carry_rir, tgen_carry_rii};
static constexpr TCGOutOpUnary outop_neg = {outop_set(13), tgen_grp3<EXT3_NEG>};
static constexpr TCGOutOpUnary outop_not = {outop_set(13), tgen_grp3<EXT3_NOT>};
static constexpr TCGOutOpUnary outop_ctpop = {dyn(fixed_set<16>), tgen_ctpop};
static constexpr TCGOutOpUnary outop_bswap64 = {outop_set(13), tgen_bswap64};
static constexpr TCGOutOpUnary outop_ext_i32_i64 = {outop_set(16), tgen_exts_i32_i64};
static constexpr TCGOutOpUnary outop_extu_i32_i64 = {outop_set(16), tgen_extu_i32_i64};
static constexpr TCGOutOpUnary outop_extrl_i64_i32 = {outop_set(16), tgen_extrl_i64_i32};
static constexpr TCGOutOpUnary outop_extrh_i64_i32 = {outop_set(13), tgen_extrh_i64_i32};
static constexpr TCGOutOpBswap outop_bswap16 = {outop_set(13), tgen_bswap16_rec};
static constexpr TCGOutOpBswap outop_bswap32 = {outop_set(13), tgen_bswap32};
// The third emitter slot is left null, so the constraint set must admit only the forms that
// tgen_deposit and tgen_depositi handle.
static constexpr TCGOutOpDeposit outop_deposit = {outop_set(20), tgen_deposit, tgen_depositi,
                                                  nullptr};
static constexpr TCGOutOpExtract outop_extract = {outop_set(16), tgen_extract};
static constexpr TCGOutOpExtract outop_sextract = {outop_set(16), tgen_sextract};
static constexpr TCGOutOpExtract2 outop_extract2 = {outop_set(23), tgen_extract2};
static constexpr TCGOutOpDivRem outop_divs2 = {outop_set(47), tgen_divs2};
static constexpr TCGOutOpDivRem outop_divu2 = {outop_set(47), tgen_divu2};
static constexpr TCGOutOpMul2 outop_muls2 = {outop_set(44), tgen_muls2};
static constexpr TCGOutOpMul2 outop_mulu2 = {dyn(fixed_set<45>), tgen_mulu2};
static constexpr TCGOutOpLoad outop_ld8u = {outop_set(16), tgen_ld<OPC_MOVZBL, false>};
static constexpr TCGOutOpLoad outop_ld8s = {outop_set(16), tgen_ld<OPC_MOVSBL, true>};
static constexpr TCGOutOpLoad outop_ld16u = {outop_set(16), tgen_ld<OPC_MOVZWL, false>};
static constexpr TCGOutOpLoad outop_ld16s = {outop_set(16), tgen_ld<OPC_MOVSWL, true>};
static constexpr TCGOutOpLoad outop_ld32u = {outop_set(16), tgen_ld<OPC_MOVL_GvEv, false>};
static constexpr TCGOutOpLoad outop_ld32s = {outop_set(16), tgen_ld<OPC_MOVSLQ, false>};
static constexpr TCGOutOpLoad outop_ld = {outop_set(16), tgen_ld_full};
static constexpr TCGOutOpStore outop_st8 = {outop_set(2), tgen_st8_r, tgen_st8_i};
static constexpr TCGOutOpStore outop_st16 = {outop_set(4), tgen_st16_r, tgen_st16_i};
static constexpr TCGOutOpStore outop_st = {outop_set(3), tgen_st_r, tgen_st_i};
static constexpr TCGOutOpLea outop_lea = {outop_set(34), tgen_lea_rec};
static constexpr TCGOutOpBrcond outop_brcond = {outop_set(5), tgen_brcond, tgen_brcondi};
static constexpr TCGOutOpSetcond outop_setcond = {outop_set(21), tgen_setcond<false>,
                                                  tgen_setcondi<false>};
static constexpr TCGOutOpSetcond outop_negsetcond = {outop_set(21), tgen_setcond<true>,
                                                     tgen_setcondi<true>};
static constexpr TCGOutOpMovcond outop_movcond = {outop_set(41), tgen_movcond};
// This record has a constraint set but no emitter, so the op can take its registers from the table
// but cannot be emitted through it.
static constexpr TCGOutOp outop_goto_ptr = outop_set(0);
static constexpr TCGOutOpZuvoLdSt outop_zuvo_ld = {outop_set(14), tgen_zuvo_ldst<true>};
static constexpr TCGOutOpZuvoLdSt outop_zuvo_st = {outop_set(1), tgen_zuvo_ldst<false>};
static constexpr TCGOutOpZuvoLdSt2 outop_zuvo_ld2 = {outop_set(43), tgen_zuvo_ldst2<true>};
static constexpr TCGOutOpZuvoLdSt2 outop_zuvo_st2 = {outop_set(9), tgen_zuvo_ldst2<false>};
static constexpr TCGOutOpZuvoAtomic outop_zuvo_atomic = {outop_set(55), tcg_out_zuvo_atomic};

// Every opcode's record, filled in opcode order.
static constexpr std::array<const TCGOutOp *, NB_OPS> make_all_outop()
{
    // The array starts with null pointers, so an opcode without an assignment below has a null
    // entry.
    std::array<const TCGOutOp *, NB_OPS> t{};
    t[INDEX_op_brcond] = &outop_brcond.base;
    t[INDEX_op_add] = &outop_add.base;
    t[INDEX_op_and] = &outop_and.base;
    t[INDEX_op_andc] = &outop_andc.base;
    t[INDEX_op_bswap16] = &outop_bswap16.base;
    t[INDEX_op_bswap32] = &outop_bswap32.base;
    t[INDEX_op_bswap64] = &outop_bswap64.base;
    t[INDEX_op_clz] = &outop_clz.base;
    t[INDEX_op_ctpop] = &outop_ctpop.base;
    t[INDEX_op_ctz] = &outop_ctz.base;
    t[INDEX_op_deposit] = &outop_deposit.base;
    t[INDEX_op_divs2] = &outop_divs2.base;
    t[INDEX_op_divu2] = &outop_divu2.base;
    t[INDEX_op_extract] = &outop_extract.base;
    t[INDEX_op_extract2] = &outop_extract2.base;
    t[INDEX_op_ld8u] = &outop_ld8u.base;
    t[INDEX_op_ld8s] = &outop_ld8s.base;
    t[INDEX_op_ld16u] = &outop_ld16u.base;
    t[INDEX_op_ld16s] = &outop_ld16s.base;
    t[INDEX_op_ld32u] = &outop_ld32u.base;
    t[INDEX_op_ld32s] = &outop_ld32s.base;
    t[INDEX_op_ld] = &outop_ld.base;
    t[INDEX_op_lea] = &outop_lea.base;
    t[INDEX_op_movcond] = &outop_movcond.base;
    t[INDEX_op_mul] = &outop_mul.base;
    t[INDEX_op_muls2] = &outop_muls2.base;
    t[INDEX_op_mulu2] = &outop_mulu2.base;
    t[INDEX_op_muluh] = &outop_muluh.base;
    t[INDEX_op_neg] = &outop_neg.base;
    t[INDEX_op_negsetcond] = &outop_negsetcond.base;
    t[INDEX_op_not] = &outop_not.base;
    t[INDEX_op_or] = &outop_or.base;
    t[INDEX_op_rotl] = &outop_rotl.base;
    t[INDEX_op_rotr] = &outop_rotr.base;
    t[INDEX_op_sar] = &outop_sar.base;
    t[INDEX_op_setcond] = &outop_setcond.base;
    t[INDEX_op_sextract] = &outop_sextract.base;
    t[INDEX_op_shl] = &outop_shl.base;
    t[INDEX_op_shr] = &outop_shr.base;
    t[INDEX_op_st8] = &outop_st8.base;
    t[INDEX_op_st16] = &outop_st16.base;
    // st32 and st share a record, and tgen_st_r and tgen_st_i take the store width from type, so
    // st32 has to be emitted with TCG_TYPE_I32.
    t[INDEX_op_st32] = &outop_st.base;
    t[INDEX_op_st] = &outop_st.base;
    t[INDEX_op_sub] = &outop_sub.base;
    t[INDEX_op_xor] = &outop_xor.base;
    t[INDEX_op_addco] = &outop_addco.base;
    // addc1o shares the addcio record and subb1o the subbio one. Both instructions read the carry
    // flag and neither record sets it first, so it must be set before they are emitted.
    t[INDEX_op_addc1o] = &outop_addcio.base;
    t[INDEX_op_addci] = &outop_addci.base;
    t[INDEX_op_addcio] = &outop_addcio.base;
    t[INDEX_op_subbo] = &outop_subbo.base;
    t[INDEX_op_subb1o] = &outop_subbio.base;
    // subbi uses the same SBB emitters as subbio; the borrow they leave in the flags is simply
    // extra.
    t[INDEX_op_subbi] = &outop_subbio.base;
    t[INDEX_op_subbio] = &outop_subbio.base;
    t[INDEX_op_ext_i32_i64] = &outop_ext_i32_i64.base;
    t[INDEX_op_extu_i32_i64] = &outop_extu_i32_i64.base;
    t[INDEX_op_extrl_i64_i32] = &outop_extrl_i64_i32.base;
    t[INDEX_op_extrh_i64_i32] = &outop_extrh_i64_i32.base;
    t[INDEX_op_goto_ptr] = &outop_goto_ptr;
    t[INDEX_op_zuvo_ld] = &outop_zuvo_ld.base;
    t[INDEX_op_zuvo_st] = &outop_zuvo_st.base;
    t[INDEX_op_zuvo_ld2] = &outop_zuvo_ld2.base;
    t[INDEX_op_zuvo_st2] = &outop_zuvo_st2.base;
    t[INDEX_op_zuvo_atomic] = &outop_zuvo_atomic.base;
    return t;
}
// The records have static storage, so their addresses are constant expressions and the table is
// built at compile time, with no dependence on initialization order.
constexpr std::array<const TCGOutOp *, NB_OPS> all_outop = make_all_outop();
