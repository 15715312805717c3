// The guest's clocks: the virtual CPU clock in nanoseconds and the CPU tick
// counter, both frozen while the machine is stopped and continued from
// there when it runs again, and the notification through which a changed
// timer wakes its consumer.  Writers take the spin lock and bracket their
// changes with the sequence lock; clock readers take no lock.
#include "util/osdep.h"
#include "system/cpu-timers.h"
#include "system/cpus.h"
#include "hw/core/cpu.h"
#include "accel/tcg/cpu-work.h"
#include "accel/tcg/icount.h"
#include "util/main-loop.h"
#include "util/seqlock.h"
#include "util/thread.h"
#include "migration/vmstate.h"
#include "migration/vmstate-register.h"
#include "util/error.h"

#include <type_traits>

TimersState timers_state;

namespace
{

int64_t host_clock_ns(void)
{
    return zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
}

int64_t host_ticks(void)
{
    return int64_t(__builtin_ia32_rdtsc());
}

int64_t (*cpu_timers_host_clock)(void) = host_clock_ns;
int64_t (*cpu_timers_host_ticks)(void) = host_ticks;

} // namespace

void cpu_timers_set_host_sources(int64_t (*clock)(void), int64_t (*ticks)(void))
{
    cpu_timers_host_clock = clock ? clock : host_clock_ns;
    cpu_timers_host_ticks = ticks ? ticks : host_ticks;
}

// ---- The "timer" section of the snapshot and migration stream ----------

bool icount_state_needed(void *)
{
    return use_icount;
}

bool warp_timer_state_needed(void *opaque)
{
    return static_cast<TimersState *>(opaque)->icount_warp_timer != nullptr;
}

bool adjust_timers_state_needed(void *opaque)
{
    return static_cast<TimersState *>(opaque)->icount_rt_timer != nullptr;
}

bool icount_shift_state_needed(void *)
{
    // Adaptive instruction counting (shift "auto").
    return use_icount == 2;
}

static_assert(std::is_standard_layout_v<TimersState>);

// A loaded "timer/icount" is untrusted: a shift above the largest makes
// count << shift undefined, a negative count or clock runs time
// backwards, and a stream of a counting machine must not meet a process
// that does not count (or the reverse): the two clocks do not mix.  The
// subsections load before their parent's checks run.
namespace
{
bool icount_loaded;
bool icount_shift_loaded;

bool timers_pre_load(void *, Error **)
{
    icount_loaded = false;
    icount_shift_loaded = false;
    return true;
}

bool timers_post_load(void *, int, Error **errp)
{
    if (use_icount && !icount_loaded) {
        error_setg(errp, "timer: the stream was saved without instruction counting, "
                         "but this machine runs with -icount");
        return false;
    }
    return true;
}

const char *icount_mode_name(bool adaptive)
{
    return adaptive ? "adaptive (shift=auto)" : "a fixed shift";
}

bool icount_mode_mismatch(const char *name, bool stream_adaptive, Error **errp)
{
    error_setg(errp, "%s: the stream's instruction counting is %s, this machine's is %s", name,
               icount_mode_name(stream_adaptive), icount_mode_name(use_icount == ICOUNT_ADAPTATIVE));
    return false;
}

bool icount_pre_load(void *, Error **errp)
{
    if (!use_icount) {
        error_setg(errp, "timer/icount: the stream was saved with instruction counting (-icount), "
                         "but this machine runs without it");
        return false;
    }
    return true;
}

// The subsection's timers must exist here to take the saved expiry.
bool icount_warp_timer_pre_load(void *opaque, Error **errp)
{
    if (!static_cast<TimersState *>(opaque)->icount_warp_timer) {
        error_setg(errp, "timer/icount/warp_timer: this machine has no warp timer "
                         "(-icount sleep=off)");
        return false;
    }
    return true;
}

bool icount_warp_timer_post_load(void *opaque, int, Error **errp)
{
    int64_t start = static_cast<TimersState *>(opaque)->vm_clock_warp_start;
    if (start < -1) {
        error_setg(errp, "timer/icount/warp_timer: vm_clock_warp_start %" PRId64 " is invalid",
                   start);
        return false;
    }
    return true;
}

bool icount_adjust_timers_pre_load(void *opaque, Error **errp)
{
    TimersState *s = static_cast<TimersState *>(opaque);
    if (use_icount != ICOUNT_ADAPTATIVE || !s->icount_rt_timer || !s->icount_vm_timer) {
        return icount_mode_mismatch("timer/icount/timers", true, errp);
    }
    return true;
}

bool icount_shift_post_load(void *opaque, int, Error **errp)
{
    int shift = static_cast<TimersState *>(opaque)->icount_time_shift;
    if (shift < 0 || shift > ICOUNT_MAX_SHIFT) {
        error_setg(errp, "timer/icount/shift: icount_time_shift %d is outside 0-%d", shift,
                   ICOUNT_MAX_SHIFT);
        return false;
    }
    icount_shift_loaded = true;
    return true;
}

bool icount_post_load(void *opaque, int, Error **errp)
{
    TimersState *s = static_cast<TimersState *>(opaque);
    if (icount_shift_loaded != (use_icount == ICOUNT_ADAPTATIVE)) {
        return icount_mode_mismatch("timer/icount", icount_shift_loaded, errp);
    }
    if (s->zuvo_icount < 0) {
        error_setg(errp, "timer/icount: zuvo_icount %" PRId64 " is negative", s->zuvo_icount);
        return false;
    }
    // The clock the guest resumes at: bias + (count << shift).  The bias
    // alone may be negative after the adaptive shift grew.
    int64_t clock = 0;
    bool scaled_fits = s->zuvo_icount <= (INT64_MAX >> s->icount_time_shift);
    if (!scaled_fits ||
        __builtin_add_overflow(s->zuvo_icount_bias, s->zuvo_icount << s->icount_time_shift,
                               &clock) ||
        clock < 0) {
        error_setg(errp,
                   "timer/icount: zuvo_icount_bias %" PRId64 " with zuvo_icount %" PRId64
                   " gives no valid clock",
                   s->zuvo_icount_bias, s->zuvo_icount);
        return false;
    }
    icount_loaded = true;
    return true;
}
} // namespace

static const VMStateField icount_warp_timer_fields[] = {
    VMSTATE_INT64(vm_clock_warp_start, TimersState),
    VMSTATE_TIMER_PTR(icount_warp_timer, TimersState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription icount_vmstate_warp_timer = {
    .name = "timer/icount/warp_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load_errp = icount_warp_timer_pre_load,
    .post_load_errp = icount_warp_timer_post_load,
    .needed = warp_timer_state_needed,
    .fields = icount_warp_timer_fields,
};

static const VMStateField icount_adjust_timers_fields[] = {
    VMSTATE_TIMER_PTR(icount_rt_timer, TimersState),
    VMSTATE_TIMER_PTR(icount_vm_timer, TimersState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription icount_vmstate_adjust_timers = {
    .name = "timer/icount/timers",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load_errp = icount_adjust_timers_pre_load,
    .needed = adjust_timers_state_needed,
    .fields = icount_adjust_timers_fields,
};

static const VMStateField icount_shift_fields[] = {
    VMSTATE_INT16(icount_time_shift, TimersState),
    VMSTATE_INT64(last_delta, TimersState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription icount_vmstate_shift = {
    .name = "timer/icount/shift",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load_errp = icount_shift_post_load,
    .needed = icount_shift_state_needed,
    .fields = icount_shift_fields,
};

static const VMStateDescription *const icount_subsections[] = {
    &icount_vmstate_warp_timer,
    &icount_vmstate_adjust_timers,
    &icount_vmstate_shift,
    nullptr,
};

static const VMStateField icount_fields[] = {
    VMSTATE_INT64(zuvo_icount_bias, TimersState),
    VMSTATE_INT64(zuvo_icount, TimersState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription icount_vmstate_timers = {
    .name = "timer/icount",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load_errp = icount_pre_load,
    .post_load_errp = icount_post_load,
    .needed = icount_state_needed,
    .fields = icount_fields,
    .subsections = icount_subsections,
};

static const VMStateDescription *const timers_subsections[] = {
    &icount_vmstate_timers,
    nullptr,
};

static const VMStateField timers_fields[] = {
    VMSTATE_INT64(cpu_ticks_offset, TimersState),
    VMSTATE_UNUSED(8),
    // A version-1 stream has no clock offset: the current value stays.
    VMSTATE_INT64_V(cpu_clock_offset, TimersState, 2),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_timers = {
    .name = "timer",
    .version_id = 2,
    .minimum_version_id = 1,
    .pre_load_errp = timers_pre_load,
    .post_load_errp = timers_post_load,
    .fields = timers_fields,
    .subsections = timers_subsections,
};

void cpu_timers_init(void)
{
    seqlock_init(&timers_state.vm_clock_seqlock);
    zuvo_spin_init(&timers_state.vm_clock_lock);
    // Both offsets travel with the machine: a destination that started its
    // clocks at zero would show the guest a time-stamp counter and a
    // virtual clock far behind what it last read, and the guest would wait
    // for them to catch up.
    if (!vmstate_is_registered(&vmstate_timers, &timers_state)) {
        vmstate_register_with_alias_id(nullptr, 0, &vmstate_timers, &timers_state, -1, 0,
                                       &error_abort);
    }
}

int64_t cpu_get_ticks(void)
{
    zuvo_spin_lock(&timers_state.vm_clock_lock);
    int64_t ticks = timers_state.cpu_ticks_offset;
    if (timers_state.cpu_ticks_enabled) {
        ticks += cpu_timers_host_ticks();
    }
    if (timers_state.cpu_ticks_prev > ticks) {
        // The host counter went backwards (another processor, a resume):
        // absorb the step so that guest ticks never do.
        timers_state.cpu_ticks_offset += timers_state.cpu_ticks_prev - ticks;
        ticks = timers_state.cpu_ticks_prev;
    }
    timers_state.cpu_ticks_prev = ticks;
    zuvo_spin_unlock(&timers_state.vm_clock_lock);
    return ticks;
}

// Readers outside the lock (cpu_get_clock, any thread computing a virtual
// timer's deadline) retry on the sequence count; the fields they read are
// accessed atomically so that such a read is never a data race.
int64_t cpu_get_clock_locked(void)
{
    int64_t time = zatomic_read(&timers_state.cpu_clock_offset);
    if (zatomic_read(&timers_state.cpu_ticks_enabled)) {
        time += cpu_timers_host_clock();
    }
    return time;
}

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
        timers_state.cpu_ticks_offset -= cpu_timers_host_ticks();
        zatomic_set(&timers_state.cpu_clock_offset,
                    timers_state.cpu_clock_offset - cpu_timers_host_clock());
        zatomic_set(&timers_state.cpu_ticks_enabled, (int16_t)1);
    }
    seqlock_write_end(&timers_state.vm_clock_seqlock);
    zuvo_spin_unlock(&timers_state.vm_clock_lock);
}

void cpu_disable_ticks(void)
{
    zuvo_spin_lock(&timers_state.vm_clock_lock);
    seqlock_write_begin(&timers_state.vm_clock_seqlock);
    if (timers_state.cpu_ticks_enabled) {
        timers_state.cpu_ticks_offset += cpu_timers_host_ticks();
        zatomic_set(&timers_state.cpu_clock_offset,
                    timers_state.cpu_clock_offset + cpu_timers_host_clock());
        zatomic_set(&timers_state.cpu_ticks_enabled, (int16_t)0);
    }
    seqlock_write_end(&timers_state.vm_clock_seqlock);
    zuvo_spin_unlock(&timers_state.vm_clock_lock);
}

static void do_nothing(CPUState *, run_on_cpu_data) {}

void zuvo_timer_notify_cb(void *, ZUVOClockType type)
{
    if (!use_icount || type != ZUVO_CLOCK_VIRTUAL) {
        // Armed on the loop's own thread after its wait, the timer is in the
        // deadline the loop reads before it sleeps again.
        if (!main_loop_reads_deadline_next()) {
            zuvo_notify_event();
        }
        return;
    }
    if (zuvo_in_vcpu_thread()) {
        // Leave guest code so that the instruction deadline is recomputed.
        cpu_exit(current_cpu);
        return;
    }
    // Make the first vCPU's thread non-idle: it wakes and recomputes it.
    CPUState *first = cpus_queue_first();
    if (first) {
        async_run_on_cpu(first, do_nothing, RUN_ON_CPU_NULL);
    }
}
