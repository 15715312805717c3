// Declarations shared by the code generator's own files: processed operand
// constraints, the constraint-set table of the back end, and the back end's
// entry points that the core calls.
#pragma once

#include "tcg/tcg.h"

// Constant classes of the back end live in bits 8-13 of ct.
enum {
    TCG_CT_CONST = 1,
    TCG_CT_REG_ZERO = 2,
};

typedef struct TCGArgConstraint {
    unsigned ct : 16;
    unsigned alias_index : 4;
    unsigned sort_index : 4;
    unsigned pair_index : 4;
    unsigned pair : 2;
    unsigned oalias : 1;
    unsigned ialias : 1;
    unsigned newreg : 1;
    TCGRegSet regs;
} TCGArgConstraint;

typedef struct TCGConstraintSet {
    uint8_t nb_oargs, nb_iargs;
    const char *args_ct_str[TCG_MAX_OP_ARGS];
} TCGConstraintSet;

typedef int TCGConstraintSetIndex;
#define C_NotImplemented (-1)
#define C_Dynamic (-2)
#define TCG_NB_CONSTRAINT_SETS 56

// The back end's table of constraint sets and the registers its letters name.
extern const TCGConstraintSet constraint_sets[TCG_NB_CONSTRAINT_SETS];
// Registers (or constant classes, returned in *ct) of one constraint letter;
// false for a letter the back end does not know.
bool tcg_target_con_letter(char c, TCGRegSet *regs, unsigned *ct);

extern TCGArgConstraint all_cts[TCG_NB_CONSTRAINT_SETS][TCG_MAX_OP_ARGS];
extern const TCGArgConstraint empty_cts[TCG_MAX_OP_ARGS];

void process_constraint_sets(void);
// The constraint set of an op for the type and flags, or C_NotImplemented.
TCGConstraintSetIndex tcg_target_op_constraint(TCGOpcode op, TCGType type, unsigned flags);
const TCGArgConstraint *opcode_args_ct(TCGOpcode op, TCGType type, unsigned flags);
static inline const TCGArgConstraint *op_args_ct(const TCGOp *op)
{
    return opcode_args_ct((TCGOpcode)op->opc, (TCGType)TCGOP_TYPE(op), TCGOP_FLAGS(op));
}

// Whether the back end accepts VAL for a constraint's constant classes.
bool tcg_target_const_match(int64_t val, int ct, TCGType type, TCGCond cond, int vece);

void tcg_target_init(TCGContext *s);

// Back-end entry points of the driver and the allocator.
void tcg_reg_alloc_start(TCGContext *s);
void tcg_out_exit_tb(TCGContext *s, uintptr_t a0);
void tcg_out_goto_tb(TCGContext *s, int which);
void tcg_out_goto_ptr(TCGContext *s, TCGReg a0);
// Host call frames of near calls: see tcg_gen_frame_call.
// KEY_LO holds the key's low word (before the call's KEY_LO_ADD); SCRATCH,
// another register, is free for the op's own use.
void tcg_out_frame_call(TCGContext *s, TCGReg key_lo, uint32_t key_lo_add, uint32_t key_hi,
                        TCGLabel *cont, TCGReg scratch);
void tcg_out_frame_ret(TCGContext *s, TCGReg key_lo, uint32_t key_hi, TCGReg scratch);
void tcg_out_mb(TCGContext *s, unsigned a0);
bool tcg_out_dup_vec(TCGContext *s, TCGType type, unsigned vece, TCGReg r, TCGReg a);
bool tcg_out_dupm_vec(TCGContext *s, TCGType type, unsigned vece, TCGReg r, TCGReg base,
                      intptr_t offset);
void tcg_out_dupi_vec(TCGContext *s, TCGType type, unsigned vece, TCGReg r, int64_t arg);
// The out-of-line guest memory slow paths after a block's code: 0 or -1.
int tcg_out_ldst_finalize(TCGContext *s);
void tcg_out_vec_op(TCGContext *s, TCGOpcode opc, TCGType type, unsigned vece, const TCGArg *args,
                    const int *const_args);
// Before each op is emitted: what the float ops' run keeps of their
// operands ends where OP could change it (a join, a call, a store to MXCSR
// or the guest's flags, a new value of a temporary).
void tcg_out_fp_run_note(TCGContext *s, const TCGOp *op);
// 1 emitted directly, -1 through an expansion, 0 not available.
int tcg_can_emit_vec_op(TCGOpcode opc, TCGType type, unsigned vece);
// A guest load or store of DATALO (and DATAHI, TCG_REG_NONE for one register).
void tcg_out_zuvo_ldst(TCGContext *s, bool is_ld, TCGType type, TCGReg datalo, TCGReg datahi,
                       TCGReg addr, MemOpIdx oi);
// What zuvo_atomic does to memory (its result is always the old value):
// the guest's locked operations that have one host locked instruction,
// and those done by a compare-exchange loop.
enum TCGAtomicKind : unsigned {
    TCG_ATOMIC_XCHG,
    TCG_ATOMIC_ADD,
    TCG_ATOMIC_CMPXCHG,
    TCG_ATOMIC_AND,
    TCG_ATOMIC_OR,
    TCG_ATOMIC_XOR,
    TCG_ATOMIC_RSUB,
    TCG_ATOMIC_NB_KINDS,
};
// A locked read-modify-write of guest memory into RET (RAX): the inline
// probe, one host locked instruction, the atomic helpers out of line.
void tcg_out_zuvo_atomic(TCGContext *s, TCGType type, TCGReg ret, TCGReg addr, TCGReg val,
                         TCGReg cmpv, MemOpIdx oi, TCGAtomicKind kind);
int tcg_out_cmp(TCGContext *s, TCGCond cond, TCGArg arg1, TCGArg arg2, int const_arg2, int rexw);
void tcg_out_setcond(TCGContext *s, TCGType type, TCGCond cond, TCGReg dest, TCGReg arg1,
                     TCGArg arg2, bool const_arg2, bool neg);
bool tcg_target_has_memory_bswap(MemOp memop);
// Emits, through other ops, an op tcg_can_emit_vec_op answered -1 for.
void tcg_expand_vec_op(TCGOpcode opc, TCGType type, unsigned vece, TCGArg a0, TCGArg a1, TCGArg a2,
                       TCGArg a3 = 0, TCGArg a4 = 0, TCGArg a5 = 0);
