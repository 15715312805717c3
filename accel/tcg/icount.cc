// Instruction counting as seen from the runtime library.  The translator
// does not exist yet, so counting is never on and no vCPU runs; the entry
// points that only make sense with counting on keep their assertion.
#include "util/osdep.h"
#include "accel/tcg/icount.h"
#include "hw/core/cpu.h"

int use_icount;

int64_t icount_get_raw(void)
{
    // Nothing has executed: there is no translated code to count.
    return 0;
}

void icount_notify_exit(void)
{
    assert(use_icount);
}

void icount_start_warp_timer(void)
{
    assert(use_icount);
}
