// Lazy condition codes: deriving the arithmetic flags from the recorded
// operation, and reading and loading the whole EFLAGS register.
#pragma once

#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-proto.h"

// The six arithmetic flags (bits of CC_MASK only) of the lazy state.
target_ulong target_i386_helper_cc_compute_all(target_ulong dst, target_ulong src1,
                                               target_ulong src2, int op);
// CF alone, 0 or 1; equal to bit 0 of compute-all for every recorded kind.
target_ulong target_i386_helper_cc_compute_c(target_ulong dst, target_ulong src1, target_ulong src2,
                                             int op);
// Non-zero exactly when ZF is clear.
target_ulong target_i386_helper_cc_compute_nz(target_ulong dst, target_ulong src1, int op);

// EFLAGS as the guest reads it (PUSHF): VM and RF read as 0.  Collapses the
// lazy state to CC_OP_EFLAGS as a side effect.
target_ulong target_i386_helper_read_eflags(CPUX86State *env);
// POPF and the like: cpu_load_eflags.
void target_i386_helper_write_eflags(CPUX86State *env, target_ulong t0, uint32_t update_mask);
// Installs EFLAGS: the arithmetic flags and DF always, the other bits where
// UPDATE_MASK has them.
void cpu_load_eflags(CPUX86State *env, int eflags, int update_mask);
// CLTS: clears CR0.TS and its hidden-flags copy.
void target_i386_helper_clts(CPUX86State *env);
