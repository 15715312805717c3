// The vector operands of the MMX, SSE and AVX forms as the driver loads
// and writes them back, and the vector store the move emitters share.
#pragma once

#include <cstddef>

#include "target/i386/tcg/translate.h"

// Operand OPN's place in the CPU state (X86DecodedOp::offset): its
// register, or the scratch register a memory operand is loaded into here.
void gen_load_vector_operand(DisasContext *s, X86DecodedInsn *d, int opn);
// After the emitter: a VEX.128 write clears bits 128-255 of its register.
void gen_writeback_vector_operand(DisasContext *s, X86DecodedInsn *d, int opn);
// Operand 0 = the vector at SRC_OFS: a register copy over the vector
// length, or a store of operand 0's size at A0.
void gen_store_sse(DisasContext *s, X86DecodedInsn *d, int src_ofs);
// The instruction's vector length in bytes (8 for MMX forms, 32 with
// VEX.L, else 16), and operand OPN's place in the CPU state as above.
int x86_vec_len(const DisasContext *s, const X86DecodedInsn *d);
int x86_vec_ofs(const X86DecodedInsn *d, int opn);
// A pointer to the CPU state at OFS, for a helper's vector argument.
TCGv_ptr x86_env_ptr(int ofs);
// The place of XMM register REG (with its upper lanes) and of MMX register
// REG in the CPU state.
static inline int x86_xmm_ofs(int reg)
{
    return int(offsetof(CPUX86State, xmm_regs) + reg * sizeof(ZMMReg));
}
static inline int x86_mmx_ofs(int reg)
{
    return int(offsetof(CPUX86State, fpregs) + reg * sizeof(FPReg) + offsetof(FPReg, mmx));
}
// The register of an MMX or XMM operand (never its memory scratch).
int x86_vec_reg_ofs(const X86DecodedOp *op);

// D = OPC (operand 1, operand 2 when NSRC is 2; IMM for the shuffles) as
// one 128-bit host vector operation: on the XMM register cache while the
// instruction runs on it, else on temporaries loaded from the CPU state.
void gen_x86_vec_op(DisasContext *s, X86DecodedInsn *d, TCGOpcode opc, unsigned vece, int nsrc,
                    TCGArg imm);

// The XMM register cache as the emitters use it while the instruction runs
// on it: a source or destination register's vector, and the mark that the
// destination changed.  X86_XMM_CACHE_DISABLED turns the cache off (tests).
// XMM_CACHE_DEF gives the vector of a register the instruction overwrites
// whole, without loading it.
TCGv_vec xmm_cache_get(DisasContext *s, int reg);
TCGv_vec xmm_cache_def(DisasContext *s, int reg);
void xmm_cache_mark_dirty(int reg, DisasContext *s);
extern bool x86_xmm_cache_disabled;
// The end of a cache run's shared inexact watch (X86FpWatch), on any live
// vector of the run.
void x86_gen_fp_watch_end(TCGv_vec any);

// Whether the host's AES, carry-less multiply, SHA or string unit runs OPC
// (one of the back end's unit ops) inline; a test hook sends every such
// instruction to its helper instead.
bool x86_host_unit(TCGOpcode opc);
extern bool x86_host_units_disabled;
