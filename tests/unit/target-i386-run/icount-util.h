// Counting set up and taken down between rows that share one process.
#pragma once

#include "accel/tcg/icount.h"
#include "system/cpu-timers.h"
#include "util/timer.h"

// Back to a machine that does not count, its counting timers gone and its
// count at 0: a clock that an earlier row warped far ahead would keep the
// adaptive warp waiting for real time to catch up, and a later row's
// machine takes its counting from these when its vCPU starts.
inline void icount_test_uncount()
{
    use_icount = ICOUNT_DISABLED;
    icount_sleep = true;
    timers_state.icount_time_shift = 0;
    timers_state.zuvo_icount = 0;
    timers_state.zuvo_icount_bias = 0;
    timers_state.last_delta = 0;
    timers_state.vm_clock_warp_start = -1;
    for (ZUVOTimer **t : {&timers_state.icount_warp_timer, &timers_state.icount_rt_timer,
                          &timers_state.icount_vm_timer}) {
        if (*t) {
            timer_free(*t);
            *t = nullptr;
        }
    }
}
