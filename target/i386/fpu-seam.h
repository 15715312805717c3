// Floating-point status of the x86 CPU as the CPU model, the debugger and
// the execution loop see it: the softfloat views of the x87 control word
// and of MXCSR, and the host-x87 bindings (hx87.h) they fold or drop.
#pragma once

#include "target/i386/cpu.h"

// Fixed rules of fp_status, mmx_status and sse_status (CPU reset).
void cpu_init_fp_statuses(CPUX86State *env);
// Rounding mode and x87 precision of fp_status from fpuc.
void update_fp_status(CPUX86State *env);
// sse_status from mxcsr (after every MXCSR load).
void update_mxcsr_status(CPUX86State *env);
// ORs the sse_status flags into mxcsr (before MXCSR is read).
void update_mxcsr_from_sse_status(CPUX86State *env);
// Folds this thread's pending host-x87 flags of ENV into env->fpus and ends
// the live binding.
void x86_hx87_sync_sw(CPUX86State *env);

// Moves on whenever a CPU's x87 status is replaced from outside the
// arithmetic helpers; a binding made under an older value is stale.
extern uint32_t x86_hx87_epoch;
// Drops every thread's host-x87 binding (state load, reset, debugger write).
void x86_hx87_flags_changed(void);
