// Floating-point status set-up of the x86 execution helpers (see
// fpu-seam.cc for what exists yet).
#pragma once

#include "target/i386/cpu.h"

void cpu_init_fp_statuses(CPUX86State *env);
void update_fp_status(CPUX86State *env);
void update_mxcsr_status(CPUX86State *env);
void update_mxcsr_from_sse_status(CPUX86State *env);
void x86_hx87_sync_sw(CPUX86State *env);

// Every thread re-binds its host x87 state once this moved on.
extern uint32_t x86_hx87_epoch;
extern thread_local uint32_t x86_hx87_bound_epoch;
extern thread_local bool x86_hx87_bound;
void x86_hx87_flags_changed(void);
