// What the software TLB needs of the execution engine before the engine's
// jump cache and exclusive sections exist.  Weak, so that the engine's own
// definitions take their place.  No vCPU has a jump cache yet, so there is
// nothing to flush; exclusive work cannot run without exclusive sections,
// so a synced flush stops the program with a clear message instead of
// pretending that every vCPU flushed.
#include "util/osdep.h"
#include "accel/tcg/cpu-work.h"

__attribute__((weak)) void tcg_flush_jmp_cache(CPUState *) {}

__attribute__((weak)) void tcg_flush_jmp_cache_nonglobal(CPUState *) {}

__attribute__((weak)) void async_safe_run_on_cpu(CPUState *, run_on_cpu_func, run_on_cpu_data)
{
    fprintf(stderr, "async_safe_run_on_cpu: exclusive sections are not available\n");
    abort();
}
