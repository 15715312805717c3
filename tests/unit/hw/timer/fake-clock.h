// The virtual clock of timer tests, driven by a host clock that moves only
// when a test adds to fake_ns (atomically where other threads read it).
#pragma once

#include "util/osdep.h"
#include "system/cpu-timers.h"
#include "util/atomic.h"
#include "util/timer.h"

namespace test_clock
{
inline int64_t fake_ns = 1000000000;

// Starts the virtual clock on the fake host clock, once per process.
inline void start_virtual_clock()
{
    static bool started;
    if (!started) {
        cpu_timers_set_host_sources([] { return zatomic_read(&fake_ns); },
                                    [] { return zatomic_read(&fake_ns); });
        cpu_timers_init();
        cpu_enable_ticks();
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        started = true;
    }
}
} // namespace test_clock
