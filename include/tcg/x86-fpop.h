// What x86_fpop_vec runs: the host's SSE/SSE2 float instruction on
// operands and under a guest state for which it is exactly the guest's
// result, and the translator's helper for every other case.
#pragma once

#include <cstdint>

struct TCGX86FpOp {
    // The 0F-map opcode: 0x51 SQRT, 0x58 ADD, 0x59 MUL, 0x5c SUB, 0x5d MIN,
    // 0x5e DIV, 0x5f MAX, 0xc2 CMP; the conversions 0x5a (PS2PD, PD2PS,
    // SS2SD, SD2SS), 0x5b (DQ2PS, PS2DQ, TPS2DQ) and 0xe6 (TPD2DQ, DQ2PD,
    // PD2DQ); the flag-writing compares 0x2e UCOMIS and 0x2f COMIS (SS or
    // SD).  0: no operation but the end of a run's shared inexact watch
    // (see X86FpWatch).
    uint8_t opcode;
    // The mandatory prefix: 0 none (PS), 1 66 (PD), 2 F3 (SS), 3 F2 (SD).
    uint8_t form;
    // env offsets of the guest's MXCSR and of its sticky exception flags
    // (a 16-bit word, inexact in bit INEXACT_BIT).
    int32_t mxcsr_ofs;
    int32_t flags_ofs;
    uint8_t inexact_bit;
    // The helper computing d = v OP s on 16-byte registers (the one-source
    // forms: d = OP s, their helper taking env, d, s), for the operands the
    // host path turns down.
    void (*helper)(void *env, void *d, void *v, void *s);
    // CMP (0xc2): the predicate, 0-31.
    uint8_t imm = 0;
    // COMIS, UCOMIS: the env offset where their helper, which takes
    // (env, v, s), leaves the arithmetic flags (ZF, PF and CF), the op's
    // second output.
    int32_t eflags_ofs = 0;
};

// How an op that may raise inexact alone (ADD, SUB, MUL, DIV, SQRT and the
// gated conversions, in their bands, every exception masked) learns
// whether it did, the op's vector element size field: on its own (the
// host's flags cleared before it and read after), or as one of a run of
// such ops that shares one clearing at the run's first op and one reading
// at the run's end (the descriptor with opcode 0), which records inexact
// when any op of the run raised it.  Between the two nothing else may
// touch the host's flags: the run's other ops are the host instructions
// that raise no inexact, integer code and the slow paths, which keep the
// host's MXCSR across their helper.
enum X86FpWatch : unsigned {
    X86_FP_WATCH_OWN = 0,
    X86_FP_WATCH_RUN_FIRST = 1,
    X86_FP_WATCH_RUN = 2,
};

// Over the watch in the same field: the op's second output is element 0
// (32 bits) of its result, for a conversion whose result goes to a general
// register (the flag-writing compares give their flags there instead).
constexpr unsigned X86_FP_WATCH_MASK = 3, X86_FP_LANE0 = 4;

// In the faster shape a run of float ops skips the checks of a conversion
// that earlier ops' checks already made on the same operand (see
// tcg-target-vec.cc); set, each op makes its own, as the rows compare.
extern bool tcg_fp_run_facts_disabled;
// The conversions translated so (for the rows that must know it ran).
extern uint64_t tcg_fp_run_known_checks;

inline bool x86_fpop_watch_end(const TCGX86FpOp *op)
{
    return op->opcode == 0;
}

// The forms computing from their last source alone: the packed square
// roots and every conversion but the two scalar ones (which keep the rest
// of their first source).
inline bool x86_fpop_writes_eflags(const TCGX86FpOp *op)
{
    return op->opcode == 0x2e || op->opcode == 0x2f;
}

inline bool x86_fpop_one_source(const TCGX86FpOp *op)
{
    switch (op->opcode) {
    case 0x51:
    case 0x5a:
        return op->form < 2;
    case 0x5b:
    case 0xe6:
        return true;
    default:
        return false;
    }
}
