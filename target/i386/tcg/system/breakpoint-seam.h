// The engine's instruction breakpoints and its no-exception loop exit, as
// the debug registers need them, until the execution engine provides them.
// Without translated code no breakpoint can stop anything: inserting one is
// refused (logged under "unimp"), so the slot stays without an engine
// object, as for any refused breakpoint.
#pragma once

#include "util/osdep.h"
#include "exec/vaddr.h"

typedef struct CPUState CPUState;
typedef struct CPUBreakpoint CPUBreakpoint;

// 0, or a negative errno with *HANDLE untouched.
int x86_engine_breakpoint_insert(CPUState *cs, vaddr pc, int flags, CPUBreakpoint **handle);
void x86_engine_breakpoint_remove_by_ref(CPUState *cs, CPUBreakpoint *bp);
bool x86_engine_breakpoint_test(CPUState *cs, vaddr pc, int flags);
// Leaves the execution loop with nothing pending.
[[noreturn]] void x86_engine_loop_exit_noexc(CPUState *cs);
