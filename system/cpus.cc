// vCPU control: the accelerator's operations and their forwarders, kicks,
// the idle test and wait point of a vCPU thread, pause and resume of all
// vCPUs, vCPU creation and the fatal hardware-error report.  Everything is
// accelerator-neutral; the thread bodies belong to the accelerator.
#include "util/osdep.h"
#include "system/cpus.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "system/cpu-timers.h"
#include "hw/core/cpu.h"
#include "accel/tcg/cpu-work.h"
#include "accel/tcg/icount.h"
#include "exec/cpu-common.h"
#include "accel/accel.h"
#include "accel/cpu-target.h"
#include "gdbstub/gdbstub.h"
#include "replay/replay.h"
#include "util/atomic.h"
#include "util/host-facts.h"
#include "util/thread.h"
#include "util/timer.h"
#include "plugins/plugin.h"

namespace
{
// Signalled when a vCPU thread starts or ends, and when a vCPU stops.
// Statically initialised, like the BZL they are used with.
constinit ZuvoCond zuvo_cpu_cond = {CONDITION_VARIABLE_INIT, true};
constinit ZuvoCond zuvo_pause_cond = {CONDITION_VARIABLE_INIT, true};
ZuvoThread io_thread;
const AccelOpsClass *cpus_accel;
int threads_per_core = 1;
} // namespace

// ---- Accelerator operations -------------------------------------------------

void cpus_register_accel(const AccelOpsClass *ops)
{
    assert(ops != ((void *)0));
    assert(ops->create_vcpu_thread != ((void *)0));
    assert(ops->handle_interrupt);
    cpus_accel = ops;
}

const AccelOpsClass *cpus_get_accel(void)
{
    assert(cpus_accel);
    return cpus_accel;
}

void cpus_unregister_accel_for_test(void)
{
    cpus_accel = nullptr;
}

// Calls the operation OP of the registered accelerator if both exist.
#define CPUS_ACCEL_CALL(op, ...)                                                                   \
    do {                                                                                           \
        if (cpus_accel && cpus_accel->op) {                                                        \
            cpus_accel->op(__VA_ARGS__);                                                           \
        }                                                                                          \
    } while (0)

void cpu_synchronize_state(CPUState *cpu)
{
    CPUS_ACCEL_CALL(synchronize_state, cpu);
}

void cpu_synchronize_post_reset(CPUState *cpu)
{
    CPUS_ACCEL_CALL(synchronize_post_reset, cpu);
}

void cpu_synchronize_post_init(CPUState *cpu)
{
    CPUS_ACCEL_CALL(synchronize_post_init, cpu);
}

void cpu_synchronize_pre_loadvm(CPUState *cpu)
{
    CPUS_ACCEL_CALL(synchronize_pre_loadvm, cpu);
}

void cpu_exec_reset_hold(CPUState *cpu)
{
    CPUS_ACCEL_CALL(cpu_reset_hold, cpu);
}

static void for_each_cpu(void (*fn)(CPUState *cpu))
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        fn(cpu);
    }
}

void cpu_synchronize_all_states(void)
{
    for_each_cpu(cpu_synchronize_state);
}

void cpu_synchronize_all_post_reset(void)
{
    for_each_cpu(cpu_synchronize_post_reset);
}

void cpu_synchronize_all_post_init(void)
{
    for_each_cpu(cpu_synchronize_post_init);
}

void cpu_synchronize_all_pre_loadvm(void)
{
    for_each_cpu(cpu_synchronize_pre_loadvm);
}

bool cpus_are_resettable(void)
{
    if (cpus_accel && cpus_accel->cpus_are_resettable) {
        return cpus_accel->cpus_are_resettable();
    }
    return true;
}

int64_t cpus_get_virtual_clock(void)
{
    if (cpus_accel && cpus_accel->get_virtual_clock) {
        return cpus_accel->get_virtual_clock();
    }
    return cpu_get_clock();
}

void cpus_set_virtual_clock(int64_t new_time)
{
    CPUS_ACCEL_CALL(set_virtual_clock, new_time);
}

int64_t cpus_get_elapsed_ticks(void)
{
    if (cpus_accel && cpus_accel->get_elapsed_ticks) {
        return cpus_accel->get_elapsed_ticks();
    }
    return cpu_get_ticks();
}

// ---- Interrupts and kicks -------------------------------------------------

void cpu_set_interrupt(CPUState *cpu, int mask)
{
    zatomic_or(&cpu->interrupt_request, uint32_t(mask));
}

void cpu_interrupt(CPUState *cpu, int mask)
{
    assert(bzl_locked());
    cpus_get_accel()->handle_interrupt(cpu, mask);
}

void generic_handle_interrupt(CPUState *cpu, int mask)
{
    cpu_set_interrupt(cpu, mask);
    if (!zuvo_cpu_is_self(cpu)) {
        zuvo_cpu_kick(cpu);
    }
}

void cpus_kick_thread(CPUState *cpu)
{
    if (zatomic_read(&cpu->thread_kicked)) {
        return;
    }
    zatomic_set(&cpu->thread_kicked, true);
    if (cpu->sem) {
        zuvo_sem_post(cpu->sem);
    }
}

void zuvo_cpu_kick(CPUState *cpu)
{
    // Published before the wake-up: a vCPU polling in its idle wait sees
    // the count change, and with it everything the kicker changed first.
    zatomic_inc(&cpu->halt_kicks);
    if (cpu->halt_cond) {
        zuvo_cond_broadcast(cpu->halt_cond);
    }
    if (cpus_accel && cpus_accel->kick_vcpu_thread) {
        cpus_accel->kick_vcpu_thread(cpu);
    } else {
        cpus_kick_thread(cpu);
    }
}

void zuvo_cpu_kick_self(void)
{
    assert(current_cpu);
    cpus_kick_thread(current_cpu);
}

bool zuvo_cpu_is_self(CPUState *cpu)
{
    return cpu->thread && zuvo_thread_is_self(cpu->thread);
}

bool zuvo_in_vcpu_thread(void)
{
    return current_cpu && zuvo_cpu_is_self(current_cpu);
}

void cpu_exit(CPUState *cpu)
{
    zatomic_set(&cpu->exit_request, true);
    zuvo_cpu_kick(cpu);
}

// ---- State queries --------------------------------------------------------

bool cpu_is_stopped(CPUState *cpu)
{
    return cpu->stopped || !runstate_is_running();
}

bool cpu_work_list_empty(CPUState *cpu)
{
    return cpu_work_queue_empty(cpu);
}

bool cpu_can_run(CPUState *cpu)
{
    return !cpu->stop && !cpu->stopped && runstate_is_running();
}

bool cpu_thread_is_idle(CPUState *cpu)
{
    if (cpu->stop || !cpu_work_list_empty(cpu)) {
        return false;
    }
    if (cpu_is_stopped(cpu)) {
        return true;
    }
    if (!cpu->halted || cpu_has_work(cpu)) {
        return false;
    }
    if (cpus_accel && cpus_accel->cpu_thread_is_idle) {
        return cpus_accel->cpu_thread_is_idle(cpu);
    }
    return true;
}

bool all_cpu_threads_idle(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        if (!cpu_thread_is_idle(cpu)) {
            return false;
        }
    }
    return true;
}

// ---- Thread life ----------------------------------------------------------

void zuvo_init_cpu_loop(void)
{
    // The conditions and the BZL are statically initialised (the RCU
    // thread takes the BZL before start-up runs).
    zuvo_thread_get_self(&io_thread);
}

void cpus_set_threads_per_core(int threads)
{
    threads_per_core = threads;
}

// Broadcast: a start-up waiting for one vCPU and a removal waiting for
// another may wait on the condition at once.
void cpu_thread_signal_created(CPUState *cpu)
{
    cpu->created = true;
    zuvo_cond_broadcast(&zuvo_cpu_cond);
}

void cpu_thread_signal_destroyed(CPUState *cpu)
{
    cpu->created = false;
    zuvo_cond_broadcast(&zuvo_cpu_cond);
}

void zuvo_init_vcpu(CPUState *cpu)
{
    cpu->nr_threads = threads_per_core;
    cpu->stopped = true;
    cpu->random_seed = zuvo_guest_random_seed_thread_part1();
    // A vCPU without a memory root (test vCPUs) reaches no guest memory.
    if (!cpu->as && cpu->memory) {
        cpu_address_space_init(cpu, 0, "cpu-memory", cpu->memory);
    }
    assert(cpus_accel != NULL && cpus_accel->create_vcpu_thread != NULL);
    cpus_accel->create_vcpu_thread(cpu);
    while (!cpu->created) {
        zuvo_cond_wait(&zuvo_cpu_cond, &bzl);
    }
}

void zuvo_process_cpu_events_common(CPUState *cpu)
{
    (void)zatomic_xchg(&cpu->thread_kicked, false);
    if (cpu->stop) {
        assert(zuvo_cpu_is_self(cpu));
        cpu->stop = false;
        cpu->stopped = true;
        zuvo_cond_broadcast(&zuvo_pause_cond);
    }
    process_queued_cpu_work(cpu);
}

// ---- Idle waits ------------------------------------------------------------
// A vCPU that goes idle right after starting a device request is usually
// woken within a few tens of microseconds, by the request's interrupt.
// Sleeping on the halt condition then costs a host wake-up of this thread,
// and often a second one for the BZL, which the kicker still holds.  So the
// wait first polls, without the BZL, for a kick (a change of halt_kicks)
// and then spins for the BZL, within a window that adapts per vCPU: it
// grows while idle waits end soon after it and shrinks while they last
// longer than the most it may be, down to nothing for an idle guest.
// Polling is a wait that may end early; every exit condition is checked
// again under the BZL, as after any wake-up.

namespace
{
constexpr int64_t HALT_POLL_START_NS = 10 * 1000;
constexpr int64_t HALT_POLL_MAX_NS = 200 * 1000;
// How long a kicked vCPU spins for the BZL before it sleeps on the lock.
constexpr int64_t HALT_POLL_LOCK_NS = 50 * 1000;

int64_t halt_poll_now(void)
{
    return zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
}
} // namespace

int64_t cpu_halt_poll_next(int64_t window, int64_t waited)
{
    if (waited > HALT_POLL_MAX_NS) {
        window /= 2;
        return window < HALT_POLL_START_NS ? 0 : window;
    }
    if (waited > window) {
        return window ? MIN(window * 2, HALT_POLL_MAX_NS) : HALT_POLL_START_NS;
    }
    return window;
}

// Polls until a kick after KICKS or until DEADLINE, with the BZL released;
// returns with the BZL held.
static void cpu_halt_poll(CPUState *cpu, uint32_t kicks, int64_t deadline)
{
    bzl_unlock();
    do {
        if (zatomic_load_acquire(&cpu->halt_kicks) != kicks) {
            // The kicker usually holds the BZL a moment longer.
            int64_t lock_deadline = halt_poll_now() + HALT_POLL_LOCK_NS;
            while (zuvo_mutex_trylock(&bzl) != 0) {
                if (halt_poll_now() >= lock_deadline) {
                    bzl_lock();
                    return;
                }
                __builtin_ia32_pause();
            }
            return;
        }
        __builtin_ia32_pause();
    } while (halt_poll_now() < deadline);
    bzl_lock();
}

static NotifierList cpu_idle_notifiers = NOTIFIER_LIST_INITIALIZER(cpu_idle_notifiers);

void cpu_idle_notifier_add(Notifier *n)
{
    notifier_list_add(&cpu_idle_notifiers, n);
}

void cpu_idle_notifier_remove(Notifier *n)
{
    notifier_remove(n);
}

// The main loop sleeps in whole milliseconds, so a virtual-clock timer
// due sooner than that (a NIC's interrupt-mitigation window, a transmit
// timer) would fire up to a millisecond late, while the guest sits idle
// waiting for what the timer signals.  An idle vCPU therefore polls, as in
// its halt window, until such a deadline and then wakes the main loop,
// which finds the timer due and runs it; a timer already past its
// deadline (due 0: the vCPU took longer to go idle than the timer had
// left) wakes the loop at once.  Under record/replay or icount the clock
// is not the host's and the main loop keeps its own time.
static void cpu_watch_due_timer(CPUState *cpu, uint32_t kicks)
{
    if (replay_mode != REPLAY_MODE_NONE || use_icount) {
        return;
    }
    int64_t due = zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL);
    if (due < 0 || due >= SCALE_MS) {
        return;
    }
    if (due > 0) {
        cpu_halt_poll(cpu, kicks, halt_poll_now() + due);
    }
    if (zatomic_load_acquire(&cpu->halt_kicks) == kicks) {
        zuvo_clock_notify(ZUVO_CLOCK_VIRTUAL);
    }
}

// Waits while CPU is idle; KICKS is the kick count read before the vCPU
// was last found idle.
static void cpu_idle_wait(CPUState *cpu, uint32_t kicks)
{
    notifier_list_notify(&cpu_idle_notifiers, cpu);
    cpu_watch_due_timer(cpu, kicks);
    if (!cpu_thread_is_idle(cpu)) {
        return;
    }
    int64_t start = halt_poll_now();
    int64_t window = cpu->halt_poll_ns;
    if (window > 0) {
        cpu_halt_poll(cpu, kicks, start + window);
    }
    while (cpu_thread_is_idle(cpu)) {
        zuvo_cond_wait(cpu->halt_cond, &bzl);
    }
    cpu->halt_poll_ns = cpu_halt_poll_next(window, halt_poll_now() - start);
}

void zuvo_process_cpu_events(CPUState *cpu)
{
    zatomic_set(&cpu->exit_request, false);
    // Read before the idle test: a kick after it shows as a changed count.
    uint32_t kicks = zatomic_load_acquire(&cpu->halt_kicks);
    if (cpu_thread_is_idle(cpu)) {
        zuvo_plugin_vcpu_idle_cb(cpu);
        cpu_idle_wait(cpu, kicks);
        zuvo_plugin_vcpu_resume_cb(cpu);
    }
    zuvo_process_cpu_events_common(cpu);
}

// Whether another vCPU that its thread still serves shares CPU's thread
// (the round-robin thread runs them all).
static bool cpu_thread_serves_others(CPUState *cpu)
{
    CPUState *other;
    CPU_FOREACH(other)
    {
        if (other != cpu && other->thread == cpu->thread && other->created) {
            return true;
        }
    }
    return false;
}

// The vCPU's thread sees stop and unplug after the kick, stops the vCPU and
// lets go of it.  A thread of its own then ends, and is joined.  A shared
// thread lets go of it by reporting it gone (created false, signalled on
// the vCPU condition) and goes on for the others; it ends, and is joined,
// only with the last of them.  Both sides decide under the BZL, so the
// thread's choice to end and this test of whom it still serves agree.
void cpu_remove_sync(CPUState *cpu)
{
    cpu->stop = true;
    cpu->unplug = true;
    cpu_exit(cpu);
    if (cpu_thread_serves_others(cpu)) {
        while (cpu->created) {
            zuvo_cond_wait(&zuvo_cpu_cond, &bzl);
        }
        if (cpu_thread_serves_others(cpu)) {
            return;
        }
    }
    bzl_unlock();
    zuvo_thread_join(cpu->thread);
    bzl_lock();
}

// ---- Pausing and resuming -------------------------------------------------

static void pause_one_cpu(CPUState *cpu)
{
    if (zuvo_cpu_is_self(cpu)) {
        cpu->stop = false;
        cpu->stopped = true;
        cpu_exit(cpu);
        zuvo_cond_broadcast(&zuvo_pause_cond);
        return;
    }
    cpu->stop = true;
    cpu_exit(cpu);
}

static bool all_vcpus_paused(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        if (!cpu->stopped) {
            return false;
        }
    }
    return true;
}

void pause_all_vcpus(void)
{
    CPUState *cpu;

    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
    CPU_FOREACH(cpu)
    {
        pause_one_cpu(cpu);
    }
    // Woken vCPU threads may need the replay mutex to finish their step.
    replay_mutex_unlock();
    while (!all_vcpus_paused()) {
        zuvo_cond_wait(&zuvo_pause_cond, &bzl);
        CPU_FOREACH(cpu)
        {
            zuvo_cpu_kick(cpu);
        }
    }
    // Back to the lock order: replay mutex before the BZL.
    bzl_unlock();
    replay_mutex_lock();
    bzl_lock();
}

void cpu_resume(CPUState *cpu)
{
    cpu->stop = false;
    cpu->stopped = false;
    cpu->exception_index = -1;
    zuvo_cpu_kick(cpu);
}

void resume_all_vcpus(void)
{
    if (!runstate_is_running()) {
        return;
    }
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        cpu_resume(cpu);
    }
}

void cpu_stop_current(void)
{
    if (current_cpu) {
        current_cpu->stop = true;
        cpu_exit(current_cpu);
    }
}

void cpu_handle_guest_debug(CPUState *cpu)
{
    if (replay_running_debug()) {
        // A reverse step or continue replays forwards through the debugger's
        // breakpoints: a hit is only noted, and the instruction under it is
        // stepped over before the run goes on.
        if (cpu->singlestep_flags & ACCEL_SSTEP_ENABLE) {
            cpu_single_step(cpu, 0);
        } else {
            replay_breakpoint();
            cpu_single_step(cpu, ACCEL_SSTEP_ENABLE);
        }
        return;
    }
    gdb_set_stop_cpu(cpu);
    zuvo_system_debug_request();
    cpu->stopped = true;
}

void hw_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "zuvo: hardware error: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        fprintf(stderr, "CPU #%d:\n", cpu->cpu_index);
        if (cpu->cc && cpu->cc->dump_state) {
            cpu->cc->dump_state(cpu, stderr, CPU_DUMP_FPU);
        }
    }
    abort();
}
