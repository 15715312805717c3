// Engine breakpoints before the engine exists (see the header).
#include "util/osdep.h"
#include "util/log.h"
#include "accel/tcg/cpu-exec.h"
#include "hw/core/cpu.h"
#include "target/i386/tcg/system/breakpoint-seam.h"

// Insertion logs and fails with -ENOSYS without writing the CPUBreakpoint pointer, so a caller
// must check the result before using it; removal and test accordingly have nothing to act on.
int x86_engine_breakpoint_insert(CPUState *, vaddr pc, int, CPUBreakpoint **)
{
    zuvo_log_mask(LOG_UNIMP,
                  "instruction breakpoint at 0x%" PRIx64 ": engine breakpoints are not available\n",
                  uint64_t(pc));
    return -ENOSYS;
}

void x86_engine_breakpoint_remove_by_ref(CPUState *, CPUBreakpoint *)
{
    // Nothing was ever inserted.
}

bool x86_engine_breakpoint_test(CPUState *, vaddr, int)
{
    return false;
}

void x86_engine_loop_exit_noexc(CPUState *cs)
{
    // Must precede the exit: -1 means no exception is pending, so a stale index is not delivered
    // once the loop is left.
    cs->exception_index = -1;
    cpu_loop_exit(cs);
}
