// The back end's per-op descriptor records: the constraint set an op needs
// and the functions that emit it, one shape per combination of register and
// constant inputs.  The core allocates registers from the constraint set,
// then calls the member for the shape the allocation produced.
#pragma once

#include <array>

#include "tcg/tcg-internal.h"

typedef struct TCGOutOp {
    // A set number, C_NotImplemented, or C_Dynamic (ask dynamic_constraint).
    TCGConstraintSetIndex static_constraint;
    TCGConstraintSetIndex (*dynamic_constraint)(TCGType type, unsigned flags);
} TCGOutOp;

typedef struct TCGOutOpBinary {
    TCGOutOp base;
    void (*out_rrr)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2);
    void (*out_rri)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, int64_t a2);
} TCGOutOpBinary;

typedef struct TCGOutOpSubtract {
    TCGOutOp base;
    void (*out_rrr)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2);
    void (*out_rir)(TCGContext *s, TCGType type, TCGReg a0, int64_t a1, TCGReg a2);
} TCGOutOpSubtract;

typedef struct TCGOutOpAddSubCarry {
    TCGOutOp base;
    void (*out_rrr)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2);
    void (*out_rri)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, int64_t a2);
    void (*out_rir)(TCGContext *s, TCGType type, TCGReg a0, int64_t a1, TCGReg a2);
    void (*out_rii)(TCGContext *s, TCGType type, TCGReg a0, int64_t a1, int64_t a2);
} TCGOutOpAddSubCarry;

typedef struct TCGOutOpUnary {
    TCGOutOp base;
    void (*out_rr)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1);
} TCGOutOpUnary;

typedef struct TCGOutOpBswap {
    TCGOutOp base;
    void (*out_rr)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, unsigned flags);
} TCGOutOpBswap;

typedef struct TCGOutOpDeposit {
    TCGOutOp base;
    void (*out_rrr)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2, unsigned ofs,
                    unsigned len);
    void (*out_rri)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, int64_t a2, unsigned ofs,
                    unsigned len);
    // A zero first input; null where the constraint set never allows it.
    void (*out_rzr)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a2, unsigned ofs, unsigned len);
} TCGOutOpDeposit;

typedef struct TCGOutOpExtract {
    TCGOutOp base;
    void (*out_rr)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, unsigned ofs, unsigned len);
} TCGOutOpExtract;

typedef struct TCGOutOpExtract2 {
    TCGOutOp base;
    void (*out_rrr)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2, unsigned shr);
} TCGOutOpExtract2;

typedef struct TCGOutOpDivRem {
    TCGOutOp base;
    // The outputs are tied to the first two inputs.
    void (*out_rr01r)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a4);
} TCGOutOpDivRem;

typedef struct TCGOutOpMul2 {
    TCGOutOp base;
    void (*out_rrrr)(TCGContext *s, TCGType type, TCGReg a0, TCGReg a1, TCGReg a2, TCGReg a3);
} TCGOutOpMul2;

typedef struct TCGOutOpLoad {
    TCGOutOp base;
    void (*out)(TCGContext *s, TCGType type, TCGReg dest, TCGReg base, intptr_t offset);
} TCGOutOpLoad;

typedef struct TCGOutOpStore {
    TCGOutOp base;
    void (*out_r)(TCGContext *s, TCGType type, TCGReg data, TCGReg base, intptr_t offset);
    void (*out_i)(TCGContext *s, TCGType type, int64_t data, TCGReg base, intptr_t offset);
} TCGOutOpStore;

typedef struct TCGOutOpLea {
    TCGOutOp base;
    // BASE is a register, or with CONST_BASE the constant zero (no base).
    void (*out)(TCGContext *s, TCGType type, TCGReg a0, TCGArg base, bool const_base, TCGReg index,
                unsigned shift, intptr_t offset);
} TCGOutOpLea;

typedef struct TCGOutOpBrcond {
    TCGOutOp base;
    void (*out_rr)(TCGContext *s, TCGType type, TCGCond cond, TCGReg a1, TCGReg a2,
                   TCGLabel *label);
    void (*out_ri)(TCGContext *s, TCGType type, TCGCond cond, TCGReg a1, int64_t a2,
                   TCGLabel *label);
} TCGOutOpBrcond;

typedef struct TCGOutOpSetcond {
    TCGOutOp base;
    void (*out_rrr)(TCGContext *s, TCGType type, TCGCond cond, TCGReg ret, TCGReg a1, TCGReg a2);
    void (*out_rri)(TCGContext *s, TCGType type, TCGCond cond, TCGReg ret, TCGReg a1, int64_t a2);
} TCGOutOpSetcond;

typedef struct TCGOutOpMovcond {
    TCGOutOp base;
    void (*out)(TCGContext *s, TCGType type, TCGCond cond, TCGReg ret, TCGReg c1, TCGArg c2,
                bool const_c2, TCGArg vt, bool const_vt, TCGArg vf, bool const_vf);
} TCGOutOpMovcond;

typedef struct TCGOutOpZuvoLdSt {
    TCGOutOp base;
    void (*out)(TCGContext *s, TCGType type, TCGReg data, TCGReg addr, MemOpIdx oi);
} TCGOutOpZuvoLdSt;

typedef struct TCGOutOpZuvoLdSt2 {
    TCGOutOp base;
    void (*out)(TCGContext *s, TCGType type, TCGReg datalo, TCGReg datahi, TCGReg addr,
                MemOpIdx oi);
} TCGOutOpZuvoLdSt2;

typedef struct TCGOutOpZuvoAtomic {
    TCGOutOp base;
    void (*out)(TCGContext *s, TCGType type, TCGReg ret, TCGReg addr, TCGReg val, TCGReg cmpv,
                MemOpIdx oi, TCGAtomicKind kind);
} TCGOutOpZuvoAtomic;

// Every opcode's record, null for the ops the back end has none for (the
// core's own ops, and the vector ops, whose sets come from the vector table).
extern const std::array<const TCGOutOp *, NB_OPS> all_outop;

// The set an op's record gives for the type and flags: its static set, or
// the dynamic choice; C_NotImplemented without a record.
TCGConstraintSetIndex tcg_outop_constraint(TCGOpcode op, TCGType type, unsigned flags);

// Emits OP through its record, after register allocation: ARGS holds the
// allocated registers and constants, CONST_ARGS which inputs are constants.
void tcg_out_op_through_record(TCGContext *s, TCGOpcode op, TCGType type, const TCGArg *args,
                               const int *const_args);

// The carry setters of the carry-in-one ops (goto_ptr's record has only its
// set: the core emits it with tcg_out_goto_ptr).
void tcg_out_set_carry(TCGContext *s);
void tcg_out_set_borrow(TCGContext *s);
