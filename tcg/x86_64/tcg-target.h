// The x86-64 back end: opcode-word flags, constant classes, register sets
// and the encoder entry points the rest of the code generator uses.
#pragma once

#include "tcg/tcg.h"

enum {
    TCG_CT_CONST_S32 = 0x100,
    TCG_CT_CONST_U32 = 0x200,
    TCG_CT_CONST_I32 = 0x400,
    TCG_CT_CONST_WSZ = 0x800,
    TCG_CT_CONST_TST = 0x1000,
    TCG_CT_CONST_ZERO = 0x2000,
};

// Opcode word: the opcode byte in bits 0-7 and the flags above.
static constexpr int P_EXT = 0x100;      // 0x0f escape
static constexpr int P_EXT38 = 0x200;    // 0x0f 0x38
static constexpr int P_DATA16 = 0x400;   // 0x66
static constexpr int P_REXW = 0x1000;    // REX.W / VEX.W / EVEX.W
static constexpr int P_REXB_R = 0x2000;  // reg field is a byte register
static constexpr int P_REXB_RM = 0x4000; // r/m field is a byte register
static constexpr int P_GS = 0x8000;      // 0x65
static constexpr int P_EXT3A = 0x10000;  // 0x0f 0x3a
static constexpr int P_SIMDF3 = 0x20000; // 0xf3
static constexpr int P_SIMDF2 = 0x40000; // 0xf2
static constexpr int P_VEXL = 0x80000;   // 256-bit vector length
static constexpr int P_EVEX = 0x100000;  // EVEX prefix instead of VEX
#define X86_OPC_0F P_EXT
#define X86_OPC_0F38 P_EXT38
#define X86_OPC_DATA16 P_DATA16
#define X86_OPC_REXW P_REXW
#define X86_OPC_REXB_REG P_REXB_R
#define X86_OPC_REXB_RM P_REXB_RM
#define X86_OPC_GS P_GS
#define X86_OPC_0F3A P_EXT3A
#define X86_OPC_REPZ P_SIMDF3
#define X86_OPC_REPNZ P_SIMDF2
#define X86_OPC_VEXL P_VEXL
#define X86_OPC_EVEX P_EVEX

// Arithmetic group sub-ops.
enum {
    ARITH_ADD = 0,
    ARITH_OR = 1,
    ARITH_ADC = 2,
    ARITH_SBB = 3,
    ARITH_AND = 4,
    ARITH_SUB = 5,
    ARITH_XOR = 6,
    ARITH_CMP = 7
};
// Shift group sub-ops.
enum { SHIFT_ROL = 0, SHIFT_ROR = 1, SHIFT_SHL = 4, SHIFT_SHR = 5, SHIFT_SAR = 7 };
// 0xf7 group sub-ops.
enum {
    EXT3_TESTi = 0,
    EXT3_NOT = 2,
    EXT3_NEG = 3,
    EXT3_MUL = 4,
    EXT3_IMUL = 5,
    EXT3_DIV = 6,
    EXT3_IDIV = 7
};
// 0xff group sub-ops.
enum { EXT5_INC_Ev = 0, EXT5_DEC_Ev = 1, EXT5_CALLN_Ev = 2, EXT5_JMPN_Ev = 4 };

// x86 condition nibbles.
enum {
    JCC_JMP = -1,
    JCC_JO = 0,
    JCC_JNO,
    JCC_JB,
    JCC_JAE,
    JCC_JE,
    JCC_JNE,
    JCC_JBE,
    JCC_JA,
    JCC_JS,
    JCC_JNS,
    JCC_JP,
    JCC_JNP,
    JCC_JL,
    JCC_JGE,
    JCC_JLE,
    JCC_JG
};

// Relocation kinds (ELF i386 numbers).
#define R_386_PC32 2
#define R_386_PC8 23

static constexpr TCGRegSet TCG_TARGET_CALL_CLOBBER_REGS = 0xffff0fc7u;
static constexpr TCGRegSet TCG_TARGET_RESERVED_REGS = 0xffe00010u;

// Encoder (every emitter appends at s->code_ptr).
void tcg_out8(TCGContext *s, uint8_t v);
void tcg_out16(TCGContext *s, uint16_t v);
void tcg_out32(TCGContext *s, uint32_t v);
void tcg_out64(TCGContext *s, uint64_t v);
void tcg_out_opc(TCGContext *s, int opc, int r, int rm, int x);
void tcg_out_modrm(TCGContext *s, int opc, int r, int rm);
void tcg_out_sib_offset(TCGContext *s, int r, int rm, int index, int shift, intptr_t offset);
void tcg_out_modrm_sib_offset(TCGContext *s, int opc, int r, int rm, int index, int shift,
                              intptr_t offset);
void tcg_out_modrm_offset(TCGContext *s, int opc, int r, int rm, intptr_t offset);
void tcg_out_vex_opc(TCGContext *s, int opc, int r, int v, int rm, int index);
void tcg_out_evex_opc(TCGContext *s, int opc, int r, int v, int rm, int index, int aaa, int z);
void tcg_out_vex_modrm(TCGContext *s, int opc, int r, int v, int rm);
void tcg_out_vex_modrm_type(TCGContext *s, int opc, int r, int v, int rm, TCGType type);
void tcg_out_evex_modrm_type(TCGContext *s, int opc, int r, int v, int rm, TCGType type);
void tcg_out_vex_modrm_sib_offset(TCGContext *s, int opc, int r, int v, int rm, int index,
                                  int shift, intptr_t offset);
void tcg_out_vex_modrm_offset(TCGContext *s, int opc, int r, int v, int rm, intptr_t offset);
void tcg_out_vex_modrm_pool(TCGContext *s, int opc, int r);
// Points the fast path's jumps of L (its label_ptr) at the code about to
// be emitted: its slow path.
void tcg_out_ldst_patch_jumps(TCGContext *s, const struct TCGLabelZuvoLdst *l);
void tgen_arithr(TCGContext *s, int subop, int dest, int src);
void tgen_arithi(TCGContext *s, int c, int r0, int64_t val, bool cf);
bool tcg_out_mov(TCGContext *s, TCGType type, TCGReg ret, TCGReg arg);
void tcg_out_movi(TCGContext *s, TCGType type, TCGReg ret, int64_t arg);
void tcg_out_movi_int(TCGContext *s, TCGType type, TCGReg ret, int64_t arg);
void tcg_out_ld(TCGContext *s, TCGType type, TCGReg ret, TCGReg arg1, intptr_t arg2);
void tcg_out_st(TCGContext *s, TCGType type, TCGReg arg, TCGReg arg1, intptr_t arg2);
bool tcg_out_sti(TCGContext *s, TCGType type, int64_t val, TCGReg base, intptr_t ofs);
void tcg_out_xchg(TCGContext *s, TCGType type, TCGReg r1, TCGReg r2);
void tcg_out_addi_ptr(TCGContext *s, TCGReg rd, TCGReg rs, int64_t imm);
void tcg_out_push(TCGContext *s, int reg);
void tcg_out_pop(TCGContext *s, int reg);
void tcg_out_shifti(TCGContext *s, int subopc, int reg, int count);
void tcg_out_ext8u(TCGContext *s, TCGReg dest, TCGReg src);
void tcg_out_ext8s(TCGContext *s, TCGType type, TCGReg dest, TCGReg src);
void tcg_out_ext16u(TCGContext *s, TCGReg dest, TCGReg src);
void tcg_out_ext16s(TCGContext *s, TCGType type, TCGReg dest, TCGReg src);
void tcg_out_ext32u(TCGContext *s, TCGReg dest, TCGReg src);
void tcg_out_ext32s(TCGContext *s, TCGReg dest, TCGReg src);
void tcg_out_exts_i32_i64(TCGContext *s, TCGReg dest, TCGReg src);
void tcg_out_extu_i32_i64(TCGContext *s, TCGReg dest, TCGReg src);
void tcg_out_extrl_i64_i32(TCGContext *s, TCGReg dest, TCGReg src);
void tcg_out_bswap32(TCGContext *s, TCGReg reg);
void tcg_out_bswap64(TCGContext *s, TCGReg reg);
void tcg_out_rolw_8(TCGContext *s, TCGReg reg);
void tcg_out_jxx(TCGContext *s, int opc, TCGLabel *l, bool small);
// Pads the code up to a self loop's head (the back edge's target).
void tcg_out_loop_head_align(TCGContext *s);
// Puts a register of a shared or kept probe check on "no check": the next
// access through it probes in full (the value each role reads as none).
void tcg_out_probe_reg_forget(TCGContext *s, TCGReg r);
// The rel32 field AT made to reach TARGET.
static inline void tcg_patch_rel32(tcg_insn_unit *at, const tcg_insn_unit *target)
{
    int32_t rel = int32_t(target - (at + 4));
    memcpy(at, &rel, 4);
}
// The conditional branch JCC after the comparison emitted from CMP on,
// as the self loop's jump slot (see TCGContext::loop_edge_label).
void tcg_out_loop_edge_jcc(TCGContext *s, tcg_insn_unit *cmp, int jcc);
void tcg_out_branch(TCGContext *s, int call, const tcg_insn_unit *dest);
void tcg_out_call_addr(TCGContext *s, const tcg_insn_unit *dest);
void tcg_out_jmp(TCGContext *s, const tcg_insn_unit *dest);
void tcg_out_nopn(TCGContext *s, int n);
void tcg_out_nop_fill(tcg_insn_unit *p, int count);
bool patch_reloc(tcg_insn_unit *code_ptr, int type, intptr_t value, intptr_t addend);
