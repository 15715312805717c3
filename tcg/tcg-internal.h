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
#define TCG_NB_CONSTRAINT_SETS 48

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
