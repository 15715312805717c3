// The virtual clocks as the timers read them.  The clock value is an offset
// plus the real-time clock while ticks are enabled, published under a
// sequence lock so readers on any thread never see a torn value.  No
// accelerator brings a virtual clock of its own yet, so the virtual clock is
// the virtual real-time clock and cannot be set.
#include "util/osdep.h"
#include "system/cpu-timers.h"
#include "util/seqlock.h"
#include "util/thread.h"
#include "util/main-loop.h"
#include "accel/tcg/icount.h"

namespace {

struct TimersState {
    ZuvoSeqLock vm_clock_seqlock = {};
    ZuvoSpin vm_clock_lock = {};
    bool cpu_ticks_enabled = false;
    int64_t cpu_clock_offset = 0;
};

TimersState timers_state;

int64_t cpu_get_clock_locked(void)
{
    int64_t time = timers_state.cpu_clock_offset;
    if (timers_state.cpu_ticks_enabled) {
        time += zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    }
    return time;
}

} // namespace

int64_t cpu_get_clock(void)
{
    int64_t ti;
    unsigned start;
    do {
        start = seqlock_read_begin(&timers_state.vm_clock_seqlock);
        ti = cpu_get_clock_locked();
    } while (seqlock_read_retry(&timers_state.vm_clock_seqlock, start));
    return ti;
}

void cpu_enable_ticks(void)
{
    zuvo_spin_lock(&timers_state.vm_clock_lock);
    seqlock_write_begin(&timers_state.vm_clock_seqlock);
    if (!timers_state.cpu_ticks_enabled) {
        timers_state.cpu_clock_offset -= zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
        timers_state.cpu_ticks_enabled = true;
    }
    seqlock_write_end(&timers_state.vm_clock_seqlock);
    zuvo_spin_unlock(&timers_state.vm_clock_lock);
}

void cpu_disable_ticks(void)
{
    zuvo_spin_lock(&timers_state.vm_clock_lock);
    seqlock_write_begin(&timers_state.vm_clock_seqlock);
    if (timers_state.cpu_ticks_enabled) {
        timers_state.cpu_clock_offset = cpu_get_clock_locked();
        timers_state.cpu_ticks_enabled = false;
    }
    seqlock_write_end(&timers_state.vm_clock_seqlock);
    zuvo_spin_unlock(&timers_state.vm_clock_lock);
}

int64_t cpus_get_virtual_clock(void)
{
    return cpu_get_clock();
}

void cpus_set_virtual_clock(int64_t)
{
    // Only an accelerator with its own virtual clock can set it.
}

void zuvo_timer_notify_cb(void *, ZUVOClockType type)
{
    if (use_icount && type == ZUVO_CLOCK_VIRTUAL) {
        icount_notify_exit();
        return;
    }
    zuvo_notify_event();
}
