// Instruction counting: with "-icount" the virtual clock is bias + (count
// << shift), the count being the guest instructions executed.  Translated
// code counts a per-vCPU budget down and stops when it runs out, so timers
// fire at the instruction they are due.  In adaptive mode the shift follows
// real time; while every vCPU idles, the warp moves virtual time to the
// next timer.  The clock state lives in timers_state: writers take its spin
// lock and bump the sequence counter around their change, readers retry.
#include "util/osdep.h"
#include "accel/tcg/icount.h"
#include "accel/cpu-target.h"
#include "accel/dummy-cpus.h"
#include "accel/tcg/cpu-neg.h"
#include "accel/tcg/tcg-accel-ops.h"
#include "hw/core/cpu.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "system/cpu-timers.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/atomic.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/timer.h"

int use_icount;
bool icount_sleep = true;
bool icount_align_option;

int64_t max_delay;
int64_t max_advance;

namespace
{

// The drift the adaptive rule tolerates before it changes the shift.
constexpr int64_t ICOUNT_WOBBLE = 100 * 1000 * 1000;
constexpr int64_t ICOUNT_ADJUST_RT_PERIOD_MS = 1000;
constexpr int64_t ICOUNT_ADJUST_VM_PERIOD_NS = 100 * 1000 * 1000;
constexpr int ICOUNT_INITIAL_ADAPTIVE_SHIFT = 3;
// The align option sleeps off a lead above this.
constexpr int64_t VM_CLOCK_ADVANCE = 3000000;
constexpr int64_t MAX_DELAY_PRINT_RATE = 2000000000;
constexpr int MAX_NB_PRINTS = 100;
constexpr float THRESHOLD_REDUCE = 1.5f;

bool no_timer_warned;
float threshold_delay;
int64_t last_realtime_clock;
int nb_prints;

void default_align_sleep(uint64_t us)
{
    g_usleep(us);
}

void (*align_sleep)(uint64_t us) = default_align_sleep;

// Writers of the clock state.
struct ClockWriteGuard {
    ClockWriteGuard()
    {
        zuvo_spin_lock(&timers_state.vm_clock_lock);
        seqlock_write_begin(&timers_state.vm_clock_seqlock);
    }
    ~ClockWriteGuard()
    {
        seqlock_write_end(&timers_state.vm_clock_seqlock);
        zuvo_spin_unlock(&timers_state.vm_clock_lock);
    }
    ClockWriteGuard(const ClockWriteGuard &) = delete;
    ClockWriteGuard &operator=(const ClockWriteGuard &) = delete;
};

int icount_shift(void)
{
    return zatomic_read(&timers_state.icount_time_shift);
}

int64_t icount_get_executed(CPUState *cpu)
{
    return cpu->icount_budget - (cpu_neg(cpu)->icount_decr.u16.low + cpu->icount_extra);
}

// Only the thread that runs CPU changes its count, so the count itself
// needs no lock against that thread; other readers see it atomically.
void icount_update_locked(CPUState *cpu)
{
    int64_t executed = icount_get_executed(cpu);
    cpu->icount_budget -= executed;
    zatomic_set(&timers_state.zuvo_icount, zatomic_read(&timers_state.zuvo_icount) + executed);
}

int64_t icount_get_raw_locked(void)
{
    CPUState *cpu = current_cpu;
    if (cpu && cpu->running) {
        if (!cpu_neg(cpu)->can_do_io) {
            error_report("Bad icount read");
            exit(1);
        }
        icount_update_locked(cpu);
    }
    return zatomic_read(&timers_state.zuvo_icount);
}

int64_t icount_get_locked(void)
{
    int64_t icount = icount_get_raw_locked();
    return zatomic_read(&timers_state.zuvo_icount_bias) + icount_to_ns(icount);
}

int64_t replay_clock_virtual_rt_locked(void)
{
    int64_t now = cpu_get_clock_locked();
    if (replay_mode == REPLAY_MODE_PLAY) {
        return replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT, icount_get_raw_locked());
    }
    if (replay_mode == REPLAY_MODE_RECORD) {
        return replay_save_clock(REPLAY_CLOCK_VIRTUAL_RT, now, icount_get_raw_locked());
    }
    return now;
}

// Lowers the shift when the guest runs ahead of real time and raises it
// when it falls behind; the bias keeps the clock where it was.
void icount_adjust(void)
{
    if (!runstate_is_running()) {
        return;
    }
    ClockWriteGuard guard;
    int64_t cur_time = replay_clock_virtual_rt_locked();
    int64_t cur_icount = icount_get_locked();
    int64_t delta = cur_icount - cur_time;
    int shift = timers_state.icount_time_shift;
    if (delta > 0 && timers_state.last_delta + ICOUNT_WOBBLE < delta * 2 && shift > 0) {
        shift--;
    }
    if (delta < 0 && timers_state.last_delta - ICOUNT_WOBBLE > delta * 2 &&
        shift < ICOUNT_MAX_SHIFT) {
        shift++;
    }
    zatomic_set(&timers_state.icount_time_shift, int16_t(shift));
    timers_state.last_delta = delta;
    zatomic_set(&timers_state.zuvo_icount_bias,
                cur_icount - (zatomic_read(&timers_state.zuvo_icount) << shift));
}

void icount_adjust_rt(void *)
{
    timer_mod(timers_state.icount_rt_timer,
              zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL_RT) + ICOUNT_ADJUST_RT_PERIOD_MS);
    icount_adjust();
}

void icount_adjust_vm(void *)
{
    timer_mod(timers_state.icount_vm_timer,
              zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + ICOUNT_ADJUST_VM_PERIOD_NS);
    icount_adjust();
}

// Ends a warp: the real time waited since it began goes to the bias; in
// adaptive mode no further than real time.
void icount_warp_rt(void)
{
    int64_t warp_start;
    unsigned seq;
    do {
        seq = seqlock_read_begin(&timers_state.vm_clock_seqlock);
        warp_start = zatomic_read(&timers_state.vm_clock_warp_start);
    } while (seqlock_read_retry(&timers_state.vm_clock_seqlock, seq));
    if (warp_start == -1) {
        return;
    }
    {
        ClockWriteGuard guard;
        if (runstate_is_running()) {
            int64_t clock = replay_clock_virtual_rt_locked();
            int64_t warp_delta = clock - timers_state.vm_clock_warp_start;
            if (use_icount == ICOUNT_ADAPTATIVE) {
                // The wait, but never past real time: a guest that ran
                // ahead gets less of it.  Time the guest lost before it
                // went idle is the adjustment's to make up, not the warp's.
                warp_delta = MIN(warp_delta, MAX(int64_t(0), clock - icount_get_locked()));
            }
            zatomic_set(&timers_state.zuvo_icount_bias,
                        zatomic_read(&timers_state.zuvo_icount_bias) + warp_delta);
        }
        zatomic_set(&timers_state.vm_clock_warp_start, int64_t(-1));
    }
    if (zuvo_clock_expired(ZUVO_CLOCK_VIRTUAL)) {
        zuvo_clock_notify(ZUVO_CLOCK_VIRTUAL);
    }
}

// When the warp timer may fire for a timer DEADLINE ns of virtual time
// ahead.  In adaptive mode the warp takes virtual time no further than
// real time, so a guest that ran ahead first waits out its lead: a timer
// armed at CLOCK + DEADLINE would end a warp short of the guest's timer,
// and nothing would start the next one while the guest idles.
int64_t icount_warp_expiry(int64_t clock, int64_t deadline)
{
    if (use_icount != ICOUNT_ADAPTATIVE) {
        return clock + deadline;
    }
    return MAX(clock, icount_get()) + deadline;
}

void icount_timer_cb(void *)
{
    icount_warp_rt();
}

// Wakes the virtual clock's consumers and runs its expired timers.
void icount_notify_aio_contexts(void)
{
    zuvo_clock_notify(ZUVO_CLOCK_VIRTUAL);
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
}

// Instructions until the next timer of the virtual or real-time clock,
// at most 2^31 - 1 ns of them; in replay, until the log's next event.
int64_t icount_get_limit(void)
{
    if (replay_mode == REPLAY_MODE_PLAY) {
        return replay_get_instructions();
    }
    int64_t deadline = zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL);
    deadline = zuvo_soonest_timeout(
        deadline, zuvo_clock_deadline_ns_all(ZUVO_CLOCK_REALTIME, ZUVO_TIMER_ATTR_ALL));
    if (deadline < 0 || deadline > INT32_MAX) {
        deadline = INT32_MAX;
    }
    return icount_round(deadline);
}

} // namespace

// ---- Configuration --------------------------------------------------------------

bool icount_configure(ZuvoOpts *opts, Error **errp)
{
    const char *option = zuvo_opt_get(opts, "shift");
    bool sleep = zuvo_opt_get_bool(opts, "sleep", true);
    bool align = zuvo_opt_get_bool(opts, "align", false);
    int32_t time_shift = -1;

    if (!option) {
        if (zuvo_opt_get(opts, "align")) {
            error_setg(errp, "Please specify shift option when using align");
            return false;
        }
        return true;
    }
    if (align && !sleep) {
        error_setg(errp, "align=on and sleep=off are incompatible");
        return false;
    }
    if (strcmp(option, "auto") != 0) {
        if (zuvo_strtol(option, nullptr, 0, &time_shift) < 0 || time_shift < 0 ||
            time_shift > ICOUNT_MAX_SHIFT) {
            error_setg(errp, "icount: Invalid shift value");
            return false;
        }
    } else if (align) {
        error_setg(errp, "shift=auto and align=on are incompatible");
        return false;
    } else if (!sleep) {
        error_setg(errp, "shift=auto and sleep=off are incompatible");
        return false;
    }

    icount_sleep = sleep;
    if (icount_sleep && !timers_state.icount_warp_timer) {
        timers_state.icount_warp_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL_RT, icount_timer_cb, nullptr);
    }
    icount_align_option = align;
    // No warp has begun: a first warp must not count the whole run so far.
    timers_state.vm_clock_warp_start = -1;
    if (time_shift >= 0) {
        timers_state.icount_time_shift = int16_t(time_shift);
        use_icount = ICOUNT_PRECISE;
        return true;
    }

    use_icount = ICOUNT_ADAPTATIVE;
    timers_state.icount_time_shift = ICOUNT_INITIAL_ADAPTIVE_SHIFT;
    // Real-time triggers catch a clock running too slowly (they fire while
    // idle, hence less often), virtual-time ones a clock running too fast.
    timers_state.icount_rt_timer = timer_new_ms(ZUVO_CLOCK_VIRTUAL_RT, icount_adjust_rt, nullptr);
    timer_mod(timers_state.icount_rt_timer,
              zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL_RT) + ICOUNT_ADJUST_RT_PERIOD_MS);
    timers_state.icount_vm_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, icount_adjust_vm, nullptr);
    timer_mod(timers_state.icount_vm_timer,
              zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + ICOUNT_ADJUST_VM_PERIOD_NS);
    return true;
}

// ---- The clock ------------------------------------------------------------------

int64_t icount_get_raw(void)
{
    int64_t icount;
    unsigned start;
    do {
        start = seqlock_read_begin(&timers_state.vm_clock_seqlock);
        icount = icount_get_raw_locked();
    } while (seqlock_read_retry(&timers_state.vm_clock_seqlock, start));
    return icount;
}

int64_t icount_get(void)
{
    int64_t icount;
    unsigned start;
    do {
        start = seqlock_read_begin(&timers_state.vm_clock_seqlock);
        icount = icount_get_locked();
    } while (seqlock_read_retry(&timers_state.vm_clock_seqlock, start));
    return icount;
}

int64_t icount_to_ns(int64_t icount)
{
    return icount << icount_shift();
}

int64_t icount_round(int64_t ns)
{
    int shift = icount_shift();
    return (ns + (int64_t(1) << shift) - 1) >> shift;
}

void icount_update(CPUState *cpu)
{
    ClockWriteGuard guard;
    icount_update_locked(cpu);
}

void icount_notify_exit(void)
{
    assert(use_icount && "(use_icount)");
    if (current_cpu) {
        zuvo_cpu_kick(current_cpu);
        zuvo_clock_notify(ZUVO_CLOCK_VIRTUAL);
    }
}

// ---- The warp -------------------------------------------------------------------

void icount_start_warp_timer(void)
{
    assert(use_icount && "(use_icount)");
    if (!runstate_is_running()) {
        return;
    }
    if (replay_mode != REPLAY_MODE_PLAY) {
        if (!all_cpu_threads_idle()) {
            return;
        }
        // The test accelerator drives the virtual clock itself.
        if (ztest_allowed) {
            return;
        }
        if (!replay_checkpoint(CHECKPOINT_CLOCK_WARP_START)) {
            return;
        }
    } else if (!replay_checkpoint(CHECKPOINT_CLOCK_WARP_START)) {
        if (replay_has_event()) {
            zuvo_clock_notify(ZUVO_CLOCK_VIRTUAL);
        }
        return;
    }

    int64_t clock = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL_RT);
    int64_t deadline = zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ~ZUVO_TIMER_ATTR_EXTERNAL);
    if (deadline < 0) {
        if (!icount_sleep) {
            warn_report_once_cond(&no_timer_warned, "icount sleep disabled and no active timers");
        }
        return;
    }
    if (deadline == 0) {
        zuvo_clock_notify(ZUVO_CLOCK_VIRTUAL);
        return;
    }
    if (!icount_sleep) {
        // Nothing happens until the next timer: go there at once.
        {
            ClockWriteGuard guard;
            zatomic_set(&timers_state.zuvo_icount_bias,
                        zatomic_read(&timers_state.zuvo_icount_bias) + deadline);
        }
        zuvo_clock_notify(ZUVO_CLOCK_VIRTUAL);
        return;
    }
    {
        ClockWriteGuard guard;
        if (timers_state.vm_clock_warp_start == -1 || timers_state.vm_clock_warp_start > clock) {
            zatomic_set(&timers_state.vm_clock_warp_start, clock);
        }
    }
    timer_mod_anticipate(timers_state.icount_warp_timer, icount_warp_expiry(clock, deadline));
}

void icount_account_warp_timer(void)
{
    if (!icount_sleep || !runstate_is_running()) {
        return;
    }
    replay_async_events();
    if (!replay_checkpoint(CHECKPOINT_CLOCK_WARP_ACCOUNT)) {
        return;
    }
    timer_del(timers_state.icount_warp_timer);
    icount_warp_rt();
}

// ---- The round-robin thread's budgets -------------------------------------------

void icount_handle_deadline(void)
{
    assert(zuvo_in_vcpu_thread() && "zuvo_in_vcpu_thread()");
    int64_t deadline = zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL);
    if (deadline != 0) {
        return;
    }
    if (replay_mode == REPLAY_MODE_PLAY) {
        // The log, not the deadline, says when the vCPU stops: a kick for a
        // timer whose checkpoint lies after the instructions still to run
        // would stop the vCPU before it ran any, pass after pass.
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
        replay_check_waiting_timers();
        return;
    }
    icount_notify_aio_contexts();
}

int64_t icount_percpu_budget(int cpu_count)
{
    int64_t limit = icount_get_limit();
    int64_t timeslice = cpu_count > 0 ? limit / cpu_count : limit;
    return timeslice ? timeslice : limit;
}

void icount_prepare_for_run(CPUState *cpu, int64_t cpu_budget)
{
    // icount_process_data clears these after every run; only the high half
    // may have been raised meanwhile (a kick, an interrupt).
    assert(cpu_neg(cpu)->icount_decr.u16.low == 0 && "cpu->neg.icount_decr.u16.low == 0");
    assert(cpu->icount_extra == 0 && "cpu->icount_extra == 0");

    replay_mutex_lock();
    cpu->icount_budget = MIN(icount_get_limit(), cpu_budget);
    int64_t insns_left = MIN(int64_t(0xffff), cpu->icount_budget);
    cpu_neg(cpu)->icount_decr.u16.low = uint16_t(insns_left);
    cpu->icount_extra = cpu->icount_budget - insns_left;
    if (cpu->icount_budget == 0) {
        // A timer is due now; its handler runs under the BZL.
        bzl_lock();
        icount_notify_aio_contexts();
        bzl_unlock();
    }
}

void icount_process_data(CPUState *cpu)
{
    icount_update(cpu);
    cpu_neg(cpu)->icount_decr.u16.low = 0;
    cpu->icount_extra = 0;
    cpu->icount_budget = 0;
    replay_account_executed_instructions();
    replay_mutex_unlock();
}

void icount_handle_interrupt(CPUState *cpu, int mask)
{
    int old_mask = int(zatomic_read(&cpu->interrupt_request));
    tcg_handle_interrupt(cpu, mask);
    if (zuvo_cpu_is_self(cpu) && !cpu_neg(cpu)->can_do_io && (mask & ~old_mask) != 0) {
        cpu_abort(cpu, "Raised interrupt while not in I/O function");
    }
}

// ---- The align option -----------------------------------------------------------

void print_delay(const SyncClocks *sc)
{
    if (!icount_align_option || sc->realtime_clock - last_realtime_clock < MAX_DELAY_PRINT_RATE ||
        nb_prints >= MAX_NB_PRINTS) {
        return;
    }
    float late = -sc->diff_clk / 1e9f;
    if (late > threshold_delay || late < threshold_delay - THRESHOLD_REDUCE) {
        threshold_delay = float(-sc->diff_clk / 1000000000LL + 1);
        zuvo_printf("Warning: The guest is now late by %.1f to %.1f seconds\n",
                    threshold_delay - 1, threshold_delay);
        nb_prints++;
        last_realtime_clock = sc->realtime_clock;
    }
}

void init_delay_params(SyncClocks *sc, CPUState *cpu)
{
    if (!icount_align_option) {
        return;
    }
    sc->realtime_clock = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL_RT);
    sc->diff_clk = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) - sc->realtime_clock;
    sc->last_cpu_icount = cpu->icount_extra + cpu_neg(cpu)->icount_decr.u16.low;
    max_delay = MIN(max_delay, sc->diff_clk);
    max_advance = MAX(max_advance, sc->diff_clk);
    print_delay(sc);
}

void align_clocks(SyncClocks *sc, CPUState *cpu)
{
    if (!icount_align_option) {
        return;
    }
    int64_t cpu_icount = cpu->icount_extra + cpu_neg(cpu)->icount_decr.u16.low;
    sc->diff_clk += icount_to_ns(sc->last_cpu_icount - cpu_icount);
    sc->last_cpu_icount = cpu_icount;
    if (sc->diff_clk > VM_CLOCK_ADVANCE) {
        align_sleep(uint64_t(sc->diff_clk / 1000000) * 1000);
        sc->diff_clk = 0;
    }
}

void icount_set_align_sleep(void (*sleep_us)(uint64_t us))
{
    align_sleep = sleep_us ? sleep_us : default_align_sleep;
}

void icount_reset_for_test(void)
{
    no_timer_warned = false;
    threshold_delay = 0;
    last_realtime_clock = 0;
    nb_prints = 0;
    max_delay = 0;
    max_advance = 0;
}
