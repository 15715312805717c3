// The x86-64 instruction encoder: legacy (REX), VEX and EVEX forms with
// their memory operands, immediate loads, host loads and stores, jumps with
// relocations, and the relocation patcher.
#include "tcg/x86_64/tcg-target.h"

#include "tcg/tcg-internal.h"
#include "tcg/tcg-pool.h"

#define TCG_ASSERT(X) tcg_assert_in(X, "tcg/x86_64/tcg-target")

void tcg_out8(TCGContext *s, uint8_t v)
{
    *s->code_ptr++ = v;
}

void tcg_out16(TCGContext *s, uint16_t v)
{
    memcpy(s->code_ptr, &v, 2);
    s->code_ptr += 2;
}

void tcg_out32(TCGContext *s, uint32_t v)
{
    memcpy(s->code_ptr, &v, 4);
    s->code_ptr += 4;
}

void tcg_out64(TCGContext *s, uint64_t v)
{
    memcpy(s->code_ptr, &v, 8);
    s->code_ptr += 8;
}

static intptr_t tcg_pcrel_diff(TCGContext *s, const void *target)
{
    return (intptr_t)target - (intptr_t)s->code_ptr;
}

// ---- Legacy, VEX and EVEX prefixes -------------------------------------

void tcg_out_opc(TCGContext *s, int opc, int r, int rm, int x)
{
    int rex;

    if (opc & P_GS) {
        tcg_out8(s, 0x65);
    }
    if (opc & P_DATA16) {
        tcg_out8(s, 0x66);
    }
    if (opc & P_SIMDF3) {
        tcg_out8(s, 0xf3);
    } else if (opc & P_SIMDF2) {
        tcg_out8(s, 0xf2);
    }

    rex = 0;
    rex |= (opc & P_REXW) ? 0x8 : 0x0; // REX.W
    rex |= (r & 8) >> 1;               // REX.R
    rex |= (x & 8) >> 2;               // REX.X
    rex |= (rm & 8) >> 3;              // REX.B
    // Byte registers 4-7 are SPL..DIL only with a REX prefix, even a bare one.
    if ((opc & P_REXB_R) && (r & 15) >= 4) {
        rex |= 0x40;
    }
    if ((opc & P_REXB_RM) && (rm & 15) >= 4) {
        rex |= 0x40;
    }
    if (rex) {
        tcg_out8(s, (uint8_t)(0x40 | (rex & 0xf)));
    }

    if (opc & (P_EXT | P_EXT38 | P_EXT3A)) {
        tcg_out8(s, 0x0f);
        if (opc & P_EXT38) {
            tcg_out8(s, 0x38);
        } else if (opc & P_EXT3A) {
            tcg_out8(s, 0x3a);
        }
    }
    tcg_out8(s, opc);
}

void tcg_out_modrm(TCGContext *s, int opc, int r, int rm)
{
    tcg_out_opc(s, opc, r, rm, 0);
    tcg_out8(s, 0xc0 | ((r & 7) << 3) | (rm & 7));
}

static int vex_pp(int opc)
{
    if (opc & P_DATA16) {
        return 1;
    } else if (opc & P_SIMDF3) {
        return 2;
    } else if (opc & P_SIMDF2) {
        return 3;
    }
    return 0;
}

static int vex_map(int opc)
{
    if (opc & P_EXT38) {
        return 2;
    } else if (opc & P_EXT3A) {
        return 3;
    } else if (opc & P_EXT) {
        return 1;
    }
    TCG_ASSERT(opc & (P_EXT | P_EXT38 | P_EXT3A));
    return 0;
}

void tcg_out_vex_opc(TCGContext *s, int opc, int r, int v, int rm, int index)
{
    int tmp;

    if (opc & P_GS) {
        tcg_out8(s, 0x65);
    }
    int map = vex_map(opc);
    tmp = (r & 8 ? 0 : 0x80); // VEX.R
    // The 2-byte form has no X, B, W or map other than 0x0f.
    if (map == 1 && !(opc & P_REXW) && ((rm | index) & 8) == 0) {
        tcg_out8(s, 0xc5);
    } else {
        tcg_out8(s, 0xc4);
        tmp |= (index & 8 ? 0 : 0x40); // VEX.X
        tmp |= (rm & 8 ? 0 : 0x20);    // VEX.B
        tmp |= map;
        tcg_out8(s, tmp);
        tmp = (opc & P_REXW ? 0x80 : 0); // VEX.W
    }
    tmp |= (opc & P_VEXL ? 0x04 : 0); // VEX.L
    tmp |= (~v & 15) << 3;            // VEX.vvvv
    tmp |= vex_pp(opc);
    tcg_out8(s, tmp);
    tcg_out8(s, opc);
}

void tcg_out_evex_opc(TCGContext *s, int opc, int r, int v, int rm, int index, int aaa, int z)
{
    (void)index; // never extended: only 16 registers are used
    int mm = vex_map(opc);
    uint8_t p0 = (r & 8 ? 0 : 0x80) | 0x40 | (rm & 8 ? 0 : 0x20) | 0x10 | mm;
    uint8_t p1 = (opc & P_REXW ? 0x80 : 0) | ((~v & 15) << 3) | 0x04 | vex_pp(opc);
    uint8_t p2 = (z ? 0x80 : 0) | (opc & P_VEXL ? 0x20 : 0) | 0x08 | (aaa & 7);
    tcg_out8(s, 0x62);
    tcg_out8(s, p0);
    tcg_out8(s, p1);
    tcg_out8(s, p2);
    tcg_out8(s, opc);
}

void tcg_out_vex_modrm(TCGContext *s, int opc, int r, int v, int rm)
{
    if (opc & P_EVEX) {
        tcg_out_evex_opc(s, opc, r, v, rm, 0, 0, 0);
    } else {
        tcg_out_vex_opc(s, opc, r, v, rm, 0);
    }
    tcg_out8(s, 0xc0 | ((r & 7) << 3) | (rm & 7));
}

void tcg_out_vex_modrm_type(TCGContext *s, int opc, int r, int v, int rm, TCGType type)
{
    if (type == TCG_TYPE_V256) {
        opc |= P_VEXL;
    }
    tcg_out_vex_modrm(s, opc, r, v, rm);
}

void tcg_out_evex_modrm_type(TCGContext *s, int opc, int r, int v, int rm, TCGType type)
{
    tcg_out_vex_modrm_type(s, opc | P_EVEX, r, v, rm, type);
}

// ---- Memory operands ---------------------------------------------------

void tcg_out_sib_offset(TCGContext *s, int r, int rm, int index, int shift, intptr_t offset)
{
    int mod, len;

    if (index < 0 && rm < 0) {
        // Prefer RIP-relative; the displacement is the last field here.
        intptr_t pc = (intptr_t)s->code_ptr + 5;
        intptr_t disp = offset - pc;
        if (disp == (int32_t)disp) {
            tcg_out8(s, (uint8_t)((r & 7) << 3 | 5));
            tcg_out32(s, disp);
            return;
        }
        TCG_ASSERT(offset == (int32_t)offset);
        tcg_out8(s, (uint8_t)((r & 7) << 3 | 4));
        tcg_out8(s, (4 << 3) | 5);
        tcg_out32(s, offset);
        return;
    }

    if (rm < 0) {
        // Index without base: SIB base 5 with mod 0 means disp32.
        tcg_out8(s, (uint8_t)((r & 7) << 3 | 4));
        tcg_out8(s, (uint8_t)(shift << 6 | (index & 7) << 3 | 5));
        tcg_out32(s, offset);
        return;
    }

    // RBP and R13 as base always need a displacement.
    if (offset == 0 && (rm & 7) != TCG_REG_RBP) {
        mod = 0, len = 0;
    } else if (offset == (int8_t)offset) {
        mod = 0x40, len = 1;
    } else {
        mod = 0x80, len = 4;
    }

    if (index < 0 && (rm & 7) != TCG_REG_RSP) {
        tcg_out8(s, (uint8_t)(mod | (r & 7) << 3 | (rm & 7)));
    } else {
        // RSP and R12 as base always need a SIB byte; index 4 is none.
        if (index < 0) {
            index = 4;
        } else {
            TCG_ASSERT(index != TCG_REG_RSP);
        }
        tcg_out8(s, (uint8_t)(mod | (r & 7) << 3 | 4));
        tcg_out8(s, (uint8_t)(shift << 6 | (index & 7) << 3 | (rm & 7)));
    }

    if (len == 1) {
        tcg_out8(s, offset);
    } else if (len == 4) {
        tcg_out32(s, offset);
    }
}

void tcg_out_modrm_sib_offset(TCGContext *s, int opc, int r, int rm, int index, int shift,
                              intptr_t offset)
{
    tcg_out_opc(s, opc, r, rm < 0 ? 0 : rm, index < 0 ? 0 : index);
    tcg_out_sib_offset(s, r, rm, index, shift, offset);
}

void tcg_out_modrm_offset(TCGContext *s, int opc, int r, int rm, intptr_t offset)
{
    tcg_out_modrm_sib_offset(s, opc, r, rm, -1, 0, offset);
}

void tcg_out_vex_modrm_sib_offset(TCGContext *s, int opc, int r, int v, int rm, int index,
                                  int shift, intptr_t offset)
{
    // EVEX scales 8-bit displacements: memory forms are VEX only.
    TCG_ASSERT(!(opc & P_EVEX));
    tcg_out_vex_opc(s, opc, r, v, rm < 0 ? 0 : rm, index < 0 ? 0 : index);
    tcg_out_sib_offset(s, r, rm, index, shift, offset);
}

void tcg_out_vex_modrm_offset(TCGContext *s, int opc, int r, int v, int rm, intptr_t offset)
{
    tcg_out_vex_modrm_sib_offset(s, opc, r, v, rm, -1, 0, offset);
}

void tcg_out_vex_modrm_pool(TCGContext *s, int opc, int r)
{
    tcg_out_vex_opc(s, opc, r, 0, 0, 0);
    tcg_out8(s, (uint8_t)(5 | (r & 7) << 3));
    tcg_out32(s, 0);
}

// ---- Arithmetic --------------------------------------------------------

void tgen_arithr(TCGContext *s, int subop, int dest, int src)
{
    int ext = subop & ~0x7;
    subop &= 0x7;
    tcg_out_modrm(s, (0x03 + (subop << 3)) + ext, dest, src);
}

void tgen_arithi(TCGContext *s, int c, int r0, int64_t val, bool cf)
{
    int rexw = 0;

    if (c & P_REXW) {
        rexw = P_REXW;
    }
    c &= 7;

    // INC, DEC and the -128 form change the carry differently.
    if ((c == ARITH_ADD || c == ARITH_SUB) && !cf) {
        if (val == 1 || val == -1) {
            int is_inc = (c == ARITH_ADD) ^ (val < 0);
            tcg_out_modrm(s, 0xff | rexw, is_inc ? EXT5_INC_Ev : EXT5_DEC_Ev, r0);
            return;
        }
        if (val == 128) {
            // -128 fits a byte; 128 does not.
            val = -128;
            c = c == ARITH_ADD ? ARITH_SUB : ARITH_ADD;
        }
    }

    if ((c == ARITH_OR || c == ARITH_XOR) && val >= 128 && val <= 255) {
        tcg_out_modrm(s, 0x80 | P_REXB_RM, c, r0);
        tcg_out8(s, val);
        return;
    }

    if (c == ARITH_AND) {
        if (rexw && val == 0xffffffffu) {
            tcg_out_ext32u(s, (TCGReg)r0, (TCGReg)r0);
            return;
        }
        if (val == 0xffu) {
            tcg_out_ext8u(s, (TCGReg)r0, (TCGReg)r0);
            return;
        }
        if (val == 0xffffu) {
            tcg_out_ext16u(s, (TCGReg)r0, (TCGReg)r0);
            return;
        }
        if (val >= 0 && val <= 0xffffffffll) {
            // The 32-bit form zero-extends, so it also serves 64 bits.
            rexw = 0;
            if (val > 127) {
                tcg_out_modrm(s, 0x81, c, r0);
                tcg_out32(s, val);
                return;
            }
        }
    }

    if (val == (int8_t)val) {
        tcg_out_modrm(s, 0x83 | rexw, c, r0);
        tcg_out8(s, val);
        return;
    }
    if (rexw == 0 || val == (int32_t)val) {
        tcg_out_modrm(s, 0x81 | rexw, c, r0);
        tcg_out32(s, val);
        return;
    }
    TCG_ASSERT(!"immediate fits an arithmetic form");
}

// ---- Moves -------------------------------------------------------------

static constexpr int OPC_MOVL_GvEv = 0x8b;
static constexpr int OPC_MOVL_EvGv = 0x89;
static constexpr int OPC_MOVD_VyEy = 0x6e | P_EXT | P_DATA16;
static constexpr int OPC_MOVD_EyVy = 0x7e | P_EXT | P_DATA16;
static constexpr int OPC_MOVQ_VqWq = 0x7e | P_EXT | P_SIMDF3;
static constexpr int OPC_MOVQ_WqVq = 0xd6 | P_EXT | P_DATA16;
static constexpr int OPC_MOVDQA_VxWx = 0x6f | P_EXT | P_DATA16;
static constexpr int OPC_MOVDQA_WxVx = 0x7f | P_EXT | P_DATA16;
static constexpr int OPC_MOVDQU_VxWx = 0x6f | P_EXT | P_SIMDF3;
static constexpr int OPC_MOVDQU_WxVx = 0x7f | P_EXT | P_SIMDF3;
static constexpr int OPC_PXOR = 0xef | P_EXT | P_DATA16;
static constexpr int OPC_PCMPEQB = 0x74 | P_EXT | P_DATA16;
static constexpr int OPC_LEA = 0x8d;
static constexpr int OPC_MOVZBL = 0xb6 | P_EXT;
static constexpr int OPC_MOVZWL = 0xb7 | P_EXT;
static constexpr int OPC_MOVSBL = 0xbe | P_EXT;
static constexpr int OPC_MOVSWL = 0xbf | P_EXT;
static constexpr int OPC_MOVSLQ = 0x63 | P_REXW;
static constexpr int OPC_XCHG_EvGv = 0x87;
static constexpr int OPC_BSWAP = 0xc8 | P_EXT;
static constexpr int OPC_MOVL_EvIz = 0xc7;
static constexpr int OPC_MOVL_Iv = 0xb8;
static constexpr int OPC_SHIFT_1 = 0xd1;
static constexpr int OPC_SHIFT_Ib = 0xc1;
static constexpr int OPC_PUSH_r32 = 0x50;
static constexpr int OPC_POP_r32 = 0x58;

static bool is_vec_reg(int r)
{
    return r >= TCG_REG_XMM0;
}

bool tcg_out_mov(TCGContext *s, TCGType type, TCGReg ret, TCGReg arg)
{
    int rexw = 0;

    if (arg == ret) {
        return true;
    }
    switch (type) {
    case TCG_TYPE_I64:
        rexw = P_REXW;
        [[fallthrough]];
    case TCG_TYPE_I32:
        if (!is_vec_reg(ret)) {
            if (!is_vec_reg(arg)) {
                tcg_out_modrm(s, OPC_MOVL_GvEv | rexw, ret, arg);
            } else {
                tcg_out_vex_modrm(s, OPC_MOVD_EyVy | rexw, arg, 0, ret);
            }
        } else if (!is_vec_reg(arg)) {
            tcg_out_vex_modrm(s, OPC_MOVD_VyEy | rexw, ret, 0, arg);
        } else {
            tcg_out_vex_modrm(s, OPC_MOVQ_VqWq, ret, 0, arg);
        }
        break;
    case TCG_TYPE_V64:
        TCG_ASSERT(is_vec_reg(ret) && is_vec_reg(arg));
        tcg_out_vex_modrm(s, OPC_MOVQ_VqWq, ret, 0, arg);
        break;
    case TCG_TYPE_V128:
        TCG_ASSERT(is_vec_reg(ret) && is_vec_reg(arg));
        tcg_out_vex_modrm(s, OPC_MOVDQA_VxWx, ret, 0, arg);
        break;
    case TCG_TYPE_V256:
        TCG_ASSERT(is_vec_reg(ret) && is_vec_reg(arg));
        tcg_out_vex_modrm(s, OPC_MOVDQA_VxWx | P_VEXL, ret, 0, arg);
        break;
    default:
        TCG_ASSERT(!"move of a known type");
    }
    return true;
}

void tcg_out_movi_int(TCGContext *s, TCGType type, TCGReg ret, int64_t arg)
{
    if (arg == 0) {
        if (!s->carry_live) {
            tgen_arithr(s, ARITH_XOR, ret, ret);
        } else {
            // XOR would destroy the live carry.
            tcg_out_opc(s, OPC_MOVL_Iv + (ret & 7), 0, ret, 0);
            tcg_out32(s, 0);
        }
        return;
    }
    if (type == TCG_TYPE_I32 || arg == (uint32_t)arg) {
        tcg_out_opc(s, OPC_MOVL_Iv + (ret & 7), 0, ret, 0);
        tcg_out32(s, arg);
        return;
    }
    if (arg == (int32_t)arg) {
        tcg_out_modrm(s, OPC_MOVL_EvIz + P_REXW, 0, ret);
        tcg_out32(s, arg);
        return;
    }
    // Try a RIP-relative LEA of 7 bytes.
    intptr_t diff = arg - ((uintptr_t)s->code_ptr + 7);
    if (diff == (int32_t)diff) {
        tcg_out_opc(s, OPC_LEA | P_REXW, ret, 0, 0);
        tcg_out8(s, (uint8_t)((ret & 7) << 3 | 5));
        tcg_out32(s, diff);
        return;
    }
    tcg_out_opc(s, OPC_MOVL_Iv + P_REXW + (ret & 7), 0, ret, 0);
    tcg_out64(s, arg);
}

void tcg_out_movi(TCGContext *s, TCGType type, TCGReg ret, int64_t arg)
{
    TCG_ASSERT(type == TCG_TYPE_I32 || type == TCG_TYPE_I64);
    if (!is_vec_reg(ret)) {
        tcg_out_movi_int(s, type, ret, arg);
        return;
    }
    if (arg == 0) {
        tcg_out_vex_modrm(s, OPC_PXOR, ret, ret, ret);
    } else if (arg == -1 || (type == TCG_TYPE_I32 && (uint32_t)arg == UINT32_MAX)) {
        tcg_out_vex_modrm(s, OPC_PCMPEQB, ret, ret, ret);
    } else {
        int rexw = type == TCG_TYPE_I64 ? P_REXW : 0;
        tcg_out_vex_modrm_pool(s, OPC_MOVD_VyEy | rexw, ret);
        new_pool_label(s, arg, R_386_PC32, s->code_ptr - 4, -4);
    }
}

void tcg_out_ld(TCGContext *s, TCGType type, TCGReg ret, TCGReg arg1, intptr_t arg2)
{
    switch (type) {
    case TCG_TYPE_I32:
        if (!is_vec_reg(ret)) {
            tcg_out_modrm_offset(s, OPC_MOVL_GvEv, ret, arg1, arg2);
        } else {
            tcg_out_vex_modrm_offset(s, OPC_MOVD_VyEy, ret, 0, arg1, arg2);
        }
        break;
    case TCG_TYPE_I64:
        if (!is_vec_reg(ret)) {
            tcg_out_modrm_offset(s, OPC_MOVL_GvEv | P_REXW, ret, arg1, arg2);
            break;
        }
        [[fallthrough]];
    case TCG_TYPE_V64:
        TCG_ASSERT(is_vec_reg(ret));
        tcg_out_vex_modrm_offset(s, OPC_MOVQ_VqWq, ret, 0, arg1, arg2);
        break;
    case TCG_TYPE_V128:
        TCG_ASSERT(is_vec_reg(ret));
        tcg_out_vex_modrm_offset(s, OPC_MOVDQA_VxWx, ret, 0, arg1, arg2);
        break;
    case TCG_TYPE_V256:
        TCG_ASSERT(is_vec_reg(ret));
        tcg_out_vex_modrm_offset(s, OPC_MOVDQU_VxWx | P_VEXL, ret, 0, arg1, arg2);
        break;
    default:
        TCG_ASSERT(!"load of a known type");
    }
}

void tcg_out_st(TCGContext *s, TCGType type, TCGReg arg, TCGReg arg1, intptr_t arg2)
{
    switch (type) {
    case TCG_TYPE_I32:
        if (!is_vec_reg(arg)) {
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv, arg, arg1, arg2);
        } else {
            tcg_out_vex_modrm_offset(s, OPC_MOVD_EyVy, arg, 0, arg1, arg2);
        }
        break;
    case TCG_TYPE_I64:
        if (!is_vec_reg(arg)) {
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv | P_REXW, arg, arg1, arg2);
            break;
        }
        [[fallthrough]];
    case TCG_TYPE_V64:
        TCG_ASSERT(is_vec_reg(arg));
        tcg_out_vex_modrm_offset(s, OPC_MOVQ_WqVq, arg, 0, arg1, arg2);
        break;
    case TCG_TYPE_V128:
        TCG_ASSERT(is_vec_reg(arg));
        tcg_out_vex_modrm_offset(s, OPC_MOVDQA_WxVx, arg, 0, arg1, arg2);
        break;
    case TCG_TYPE_V256:
        TCG_ASSERT(is_vec_reg(arg));
        tcg_out_vex_modrm_offset(s, OPC_MOVDQU_WxVx | P_VEXL, arg, 0, arg1, arg2);
        break;
    default:
        TCG_ASSERT(!"store of a known type");
    }
}

bool tcg_out_sti(TCGContext *s, TCGType type, int64_t val, TCGReg base, intptr_t ofs)
{
    int rexw = 0;
    if (type == TCG_TYPE_I64) {
        if (val != (int32_t)val) {
            return false;
        }
        rexw = P_REXW;
    } else if (type != TCG_TYPE_I32) {
        return false;
    }
    tcg_out_modrm_offset(s, OPC_MOVL_EvIz | rexw, 0, base, ofs);
    tcg_out32(s, val);
    return true;
}

void tcg_out_xchg(TCGContext *s, TCGType type, TCGReg r1, TCGReg r2)
{
    int rexw = type == TCG_TYPE_I32 ? 0 : P_REXW;
    tcg_out_modrm(s, OPC_XCHG_EvGv + rexw, r1, r2);
}

void tcg_out_addi_ptr(TCGContext *s, TCGReg rd, TCGReg rs, int64_t imm)
{
    tcg_out_modrm_offset(s, OPC_LEA | P_REXW, rd, rs, imm);
}

void tcg_out_push(TCGContext *s, int reg)
{
    tcg_out_opc(s, OPC_PUSH_r32 + (reg & 7), 0, reg, 0);
}

void tcg_out_pop(TCGContext *s, int reg)
{
    tcg_out_opc(s, OPC_POP_r32 + (reg & 7), 0, reg, 0);
}

void tcg_out_shifti(TCGContext *s, int subopc, int reg, int count)
{
    int ext = subopc & ~0x7;
    subopc &= 0x7;
    if (count == 1) {
        tcg_out_modrm(s, OPC_SHIFT_1 + ext, subopc, reg);
    } else {
        tcg_out_modrm(s, OPC_SHIFT_Ib + ext, subopc, reg);
        tcg_out8(s, count);
    }
}

void tcg_out_ext8u(TCGContext *s, TCGReg dest, TCGReg src)
{
    tcg_out_modrm(s, OPC_MOVZBL + P_REXB_RM, dest, src);
}

void tcg_out_ext8s(TCGContext *s, TCGType type, TCGReg dest, TCGReg src)
{
    int rexw = type == TCG_TYPE_I32 ? 0 : P_REXW;
    tcg_out_modrm(s, OPC_MOVSBL + P_REXB_RM + rexw, dest, src);
}

void tcg_out_ext16u(TCGContext *s, TCGReg dest, TCGReg src)
{
    tcg_out_modrm(s, OPC_MOVZWL, dest, src);
}

void tcg_out_ext16s(TCGContext *s, TCGType type, TCGReg dest, TCGReg src)
{
    int rexw = type == TCG_TYPE_I32 ? 0 : P_REXW;
    tcg_out_modrm(s, OPC_MOVSWL + rexw, dest, src);
}

void tcg_out_ext32u(TCGContext *s, TCGReg dest, TCGReg src)
{
    // A 32-bit move zero-extends.
    tcg_out_modrm(s, OPC_MOVL_GvEv, dest, src);
}

void tcg_out_ext32s(TCGContext *s, TCGReg dest, TCGReg src)
{
    tcg_out_modrm(s, OPC_MOVSLQ, dest, src);
}

void tcg_out_exts_i32_i64(TCGContext *s, TCGReg dest, TCGReg src)
{
    tcg_out_ext32s(s, dest, src);
}

void tcg_out_extu_i32_i64(TCGContext *s, TCGReg dest, TCGReg src)
{
    // The upper half of a register holding an I32 value is zero.
    if (dest != src) {
        tcg_out_ext32u(s, dest, src);
    }
}

void tcg_out_extrl_i64_i32(TCGContext *s, TCGReg dest, TCGReg src)
{
    tcg_out_ext32u(s, dest, src);
}

void tcg_out_bswap32(TCGContext *s, TCGReg reg)
{
    tcg_out_opc(s, OPC_BSWAP + (reg & 7), 0, reg, 0);
}

void tcg_out_bswap64(TCGContext *s, TCGReg reg)
{
    tcg_out_opc(s, OPC_BSWAP + P_REXW + (reg & 7), 0, reg, 0);
}

void tcg_out_rolw_8(TCGContext *s, TCGReg reg)
{
    tcg_out_shifti(s, SHIFT_ROL + P_DATA16, reg, 8);
}

// ---- Jumps and calls ---------------------------------------------------

void tcg_out_jxx(TCGContext *s, int opc, TCGLabel *l, bool small)
{
    if (l->has_value) {
        intptr_t val = tcg_pcrel_diff(s, l->u.value_ptr);
        intptr_t val1 = val - 2;
        if ((int8_t)val1 == val1) {
            tcg_out8(s, opc == -1 ? 0xeb : 0x70 + opc);
            tcg_out8(s, val1);
        } else if (opc == -1) {
            tcg_out8(s, 0xe9);
            tcg_out32(s, val - 5);
        } else {
            tcg_out8(s, 0x0f);
            tcg_out8(s, 0x80 + opc);
            tcg_out32(s, val - 6);
        }
    } else if (small) {
        tcg_out8(s, opc == -1 ? 0xeb : 0x70 + opc);
        tcg_out_reloc(s, s->code_ptr, R_386_PC8, l, -1);
        tcg_out8(s, 0);
    } else {
        if (opc == -1) {
            tcg_out8(s, 0xe9);
        } else {
            tcg_out8(s, 0x0f);
            tcg_out8(s, 0x80 + opc);
        }
        tcg_out_reloc(s, s->code_ptr, R_386_PC32, l, -4);
        tcg_out32(s, 0);
    }
}

void tcg_out_branch(TCGContext *s, int call, const tcg_insn_unit *dest)
{
    intptr_t disp = tcg_pcrel_diff(s, dest) - 5;

    if (disp == (int32_t)disp) {
        tcg_out_opc(s, call ? 0xe8 : 0xe9, 0, 0, 0);
        tcg_out32(s, disp);
    } else {
        // Out of reach: through a constant-pool word holding the address.
        tcg_out8(s, 0xff);
        tcg_out8(s, call ? 0x15 : 0x25);
        new_pool_label(s, (uintptr_t)dest, R_386_PC32, s->code_ptr, -4);
        tcg_out32(s, 0);
    }
}

void tcg_out_call_addr(TCGContext *s, const tcg_insn_unit *dest)
{
    tcg_out_branch(s, 1, dest);
}

void tcg_out_jmp(TCGContext *s, const tcg_insn_unit *dest)
{
    tcg_out_branch(s, 0, dest);
}

void tcg_out_nopn(TCGContext *s, int n)
{
    TCG_ASSERT(n >= 1);
    // One NOP of length n: operand-size prefixes on 0x90.
    for (int i = 1; i < n; ++i) {
        tcg_out8(s, 0x66);
    }
    tcg_out8(s, 0x90);
}

void tcg_out_nop_fill(tcg_insn_unit *p, int count)
{
    memset(p, 0x90, count);
}

bool patch_reloc(tcg_insn_unit *code_ptr, int type, intptr_t value, intptr_t addend)
{
    value += addend;
    switch (type) {
    case R_386_PC32: {
        value -= (uintptr_t)code_ptr;
        if (value != (int32_t)value) {
            return false;
        }
        int32_t v = value;
        memcpy(code_ptr, &v, 4);
        return true;
    }
    case R_386_PC8:
        value -= (uintptr_t)code_ptr;
        if (value != (int8_t)value) {
            return false;
        }
        *code_ptr = (uint8_t)value;
        return true;
    default:
        TCG_ASSERT(!"known relocation type");
    }
    return false;
}
