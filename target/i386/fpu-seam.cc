// The floating-point set-up the x86 execution helpers provide, as the CPU
// needs it at reset and from the debugger.  The x87/SSE arithmetic and its
// status rules come with those helpers and the floating-point library, so
// the status set-ups change nothing yet: no arithmetic can run that would
// read them.  The host-x87 epoch is whole: bindings compare against it.
#include "util/osdep.h"
#include "util/atomic.h"
#include "target/i386/cpu.h"
#include "target/i386/fpu-seam.h"

uint32_t x86_hx87_epoch;
thread_local uint32_t x86_hx87_bound_epoch;
thread_local bool x86_hx87_bound;

void cpu_init_fp_statuses(CPUX86State *) {}

void update_fp_status(CPUX86State *) {}

void update_mxcsr_status(CPUX86State *) {}

void update_mxcsr_from_sse_status(CPUX86State *) {}

void x86_hx87_sync_sw(CPUX86State *) {}

void x86_hx87_flags_changed(void)
{
    x86_hx87_bound = false;
    zatomic_inc(&x86_hx87_epoch);
}
