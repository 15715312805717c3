// Work for a vCPU's own thread (queued by any thread, with or without
// waiting), safe work run with every other vCPU out of guest code,
// exclusive sections with the cpu_exec_start/end hand-shake, and each
// vCPU's breakpoint list.
//
// Lock order: the BZL is released before start_exclusive in queued safe
// work, so no thread waits for the list lock while it holds the BZL there.
// running and pending_cpus are published with full fences: either the
// section sees a vCPU running and waits for it, or the vCPU sees the
// section and waits before it runs.
#include "util/osdep.h"
#include "accel/tcg/cpu-work.h"
#include "accel/tcg/internal.h"
#include "hw/core/cpu.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "util/atomic.h"
#include "util/thread.h"
#include "trace/trace-accel_tcg.h"

namespace
{
// Broadcast when a vCPU has run its queued work.
constinit ZuvoCond zuvo_work_cond = {CONDITION_VARIABLE_INIT, true};
// Signalled when the last vCPU an exclusive section waits for stops.
constinit ZuvoCond exclusive_cond = {CONDITION_VARIABLE_INIT, true};
// Broadcast when an exclusive section ends.
constinit ZuvoCond exclusive_resume = {CONDITION_VARIABLE_INIT, true};
// 0: no section; else 1 plus the vCPUs the section still waits for.
int pending_cpus;
} // namespace

void zuvo_init_cpu_list(void)
{
    // The lock and the conditions are statically initialised, so work may
    // be queued before start-up has run.
    pending_cpus = 0;
}

CPUState *cpus_queue_first(void)
{
    return ZTAILQ_FIRST(&cpus_queue);
}

// ---- Queued work -----------------------------------------------------------------

static void queue_work_on_cpu(CPUState *cpu, zuvo_work_item *wi)
{
    assert(cpu); // work needs a vCPU to run it
    zuvo_mutex_lock(&cpu->work_mutex);
    wi->node = nullptr;
    if (cpu->work_list_tail) {
        cpu->work_list_tail->node = wi;
    } else {
        cpu->work_list_head = wi;
    }
    cpu->work_list_tail = wi;
    zatomic_set(&wi->done, false);
    zuvo_mutex_unlock(&cpu->work_mutex);
    cpu_exit(cpu);
}

bool cpu_work_queue_empty(CPUState *cpu)
{
    zuvo_mutex_lock(&cpu->work_mutex);
    bool empty = cpu->work_list_head == nullptr;
    zuvo_mutex_unlock(&cpu->work_mutex);
    return empty;
}

void do_run_on_cpu(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data, ZuvoMutex *mutex)
{
    // A vCPU whose thread does not exist runs no guest code and nothing
    // would ever run its queue: the work is done here instead of waiting
    // for ever.
    if (zuvo_cpu_is_self(cpu) || !cpu->thread) {
        func(cpu, data);
        return;
    }
    zuvo_work_item wi;
    wi.func = func;
    wi.data = data;
    queue_work_on_cpu(cpu, &wi);
    while (!zatomic_load_acquire(&wi.done)) {
        CPUState *self_cpu = current_cpu;
        zuvo_cond_wait(&zuvo_work_cond, mutex);
        current_cpu = self_cpu;
    }
}

void run_on_cpu(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data)
{
    // Under record/replay a vCPU thread takes the replay mutex before the
    // BZL on its way to its queue: a caller holding it (the main loop, a
    // snapshot load resetting devices) lets it go while it waits, and takes
    // it back in the lock order.
    bool replay_held = replay_mutex_locked();
    if (replay_held) {
        replay_mutex_unlock();
    }
    do_run_on_cpu(cpu, func, data, &bzl);
    if (replay_held) {
        bzl_unlock();
        replay_mutex_lock();
        bzl_lock();
    }
}

static void queue_allocated(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data,
                            bool exclusive)
{
    zuvo_work_item *wi = new zuvo_work_item();
    wi->func = func;
    wi->data = data;
    wi->free = true;
    wi->exclusive = exclusive;
    queue_work_on_cpu(cpu, wi);
}

void async_run_on_cpu(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data)
{
    queue_allocated(cpu, func, data, false);
}

void async_safe_run_on_cpu(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data)
{
    queue_allocated(cpu, func, data, true);
}

static zuvo_work_item *take_first_item(CPUState *cpu)
{
    zuvo_work_item *wi = cpu->work_list_head;
    cpu->work_list_head = wi->node;
    if (!cpu->work_list_head) {
        cpu->work_list_tail = nullptr;
    }
    return wi;
}

// Marks a waited-for item as run; the waiter owns it from then on.
static void finish_item(zuvo_work_item *wi)
{
    if (wi->free) {
        delete wi;
    } else {
        zatomic_store_release(&wi->done, true);
    }
}

void process_queued_cpu_work(CPUState *cpu)
{
    zuvo_mutex_lock(&cpu->work_mutex);
    if (!cpu->work_list_head) {
        zuvo_mutex_unlock(&cpu->work_mutex);
        return;
    }
    while (cpu->work_list_head) {
        zuvo_work_item *wi = take_first_item(cpu);
        zuvo_mutex_unlock(&cpu->work_mutex);
        if (wi->exclusive) {
            // Other vCPUs may be waiting for the BZL to reach cpu_exec_end.
            bool had_bzl = bzl_locked();
            if (had_bzl) {
                bzl_unlock();
            }
            start_exclusive();
            wi->func(cpu, wi->data);
            end_exclusive();
            if (had_bzl) {
                bzl_lock();
            }
        } else {
            wi->func(cpu, wi->data);
        }
        zuvo_mutex_lock(&cpu->work_mutex);
        finish_item(wi);
    }
    zuvo_mutex_unlock(&cpu->work_mutex);
    zuvo_cond_broadcast(&zuvo_work_cond);
}

void free_queued_cpu_work(CPUState *cpu)
{
    zuvo_mutex_lock(&cpu->work_mutex);
    bool had_waiter = false;
    while (cpu->work_list_head) {
        zuvo_work_item *wi = take_first_item(cpu);
        had_waiter |= !wi->free;
        // A waiting do_run_on_cpu caller must not wait for ever: its item
        // is marked done like one that ran.
        finish_item(wi);
    }
    zuvo_mutex_unlock(&cpu->work_mutex);
    if (had_waiter) {
        zuvo_cond_broadcast(&zuvo_work_cond);
    }
}

// ---- Exclusive sections -------------------------------------------------------------

void start_exclusive(void)
{
    CPUState *self = current_cpu;
    assert(self && !self->running && "!current_cpu->running");
    if (self->exclusive_context_count) {
        self->exclusive_context_count++;
        return;
    }
    cpu_list_lock();
    while (pending_cpus) {
        zuvo_cond_wait(&exclusive_resume, &zuvo_cpu_list_lock);
    }
    zatomic_set(&pending_cpus, 1);
    smp_mb();
    int running_cpus = 0;
    CPUState *other;
    CPU_FOREACH(other)
    {
        if (zatomic_read(&other->running)) {
            other->has_waiter = true;
            running_cpus++;
            zuvo_cpu_kick(other);
        }
    }
    zatomic_set(&pending_cpus, running_cpus + 1);
    while (pending_cpus > 1) {
        zuvo_cond_wait(&exclusive_cond, &zuvo_cpu_list_lock);
    }
    cpu_list_unlock();
    self->exclusive_context_count = 1;
}

void end_exclusive(void)
{
    CPUState *self = current_cpu;
    assert(self->exclusive_context_count > 0);
    if (--self->exclusive_context_count) {
        return;
    }
    cpu_list_lock();
    zatomic_set(&pending_cpus, 0);
    zuvo_cond_broadcast(&exclusive_resume);
    cpu_list_unlock();
}

void cpu_exec_start(CPUState *cpu)
{
    trace_cpu_exec_start(cpu->cpu_index);
    zatomic_set(&cpu->running, true);
    smp_mb();
    if (zatomic_read(&pending_cpus)) {
        cpu_list_lock();
        if (!cpu->has_waiter) {
            // The section did not count this vCPU: wait until it ends.
            zatomic_set(&cpu->running, false);
            while (pending_cpus) {
                zuvo_cond_wait(&exclusive_resume, &zuvo_cpu_list_lock);
            }
            zatomic_set(&cpu->running, true);
        }
        cpu_list_unlock();
    }
}

void cpu_exec_end(CPUState *cpu)
{
    zatomic_set(&cpu->running, false);
    smp_mb();
    if (zatomic_read(&pending_cpus)) {
        cpu_list_lock();
        if (cpu->has_waiter) {
            cpu->has_waiter = false;
            zatomic_set(&pending_cpus, pending_cpus - 1);
            if (pending_cpus == 1) {
                zuvo_cond_signal(&exclusive_cond);
            }
        }
        cpu_list_unlock();
    }
    trace_cpu_exec_end(cpu->cpu_index);
}

// ---- Breakpoints -------------------------------------------------------------------

static vaddr adjust_breakpoint(CPUState *cpu, vaddr pc)
{
    return cpu->cc->gdb_adjust_breakpoint ? cpu->cc->gdb_adjust_breakpoint(cpu, pc) : pc;
}

// The inline probe must not run past a breakpoint: it stays off until the
// vCPU stores a jump-cache entry with no breakpoints left.
static void breakpoints_changed(CPUState *cpu)
{
    smp_mb();
    zatomic_set(&cpu_neg(cpu)->tb_jmp_cache_fast_gen, 0u);
}

int cpu_breakpoint_insert(CPUState *cpu, vaddr pc, int flags, CPUBreakpoint **breakpoint)
{
    pc = adjust_breakpoint(cpu, pc);
    CPUBreakpoint *bp = new CPUBreakpoint();
    bp->pc = pc;
    bp->flags = flags;
    if (flags & BP_GDB) {
        ZTAILQ_INSERT_HEAD(&cpu->breakpoints, bp, entry);
    } else {
        ZTAILQ_INSERT_TAIL(&cpu->breakpoints, bp, entry);
    }
    breakpoints_changed(cpu);
    trace_breakpoint_insert(cpu->cpu_index, pc, flags);
    if (breakpoint) {
        *breakpoint = bp;
    }
    return 0;
}

void cpu_breakpoint_remove_by_ref(CPUState *cpu, CPUBreakpoint *bp)
{
    ZTAILQ_REMOVE(&cpu->breakpoints, bp, entry);
    breakpoints_changed(cpu);
    trace_breakpoint_remove(cpu->cpu_index, bp->pc, bp->flags);
    delete bp;
}

int cpu_breakpoint_remove(CPUState *cpu, vaddr pc, int flags)
{
    pc = adjust_breakpoint(cpu, pc);
    CPUBreakpoint *bp;
    ZTAILQ_FOREACH(bp, &cpu->breakpoints, entry)
    {
        if (bp->pc == pc && bp->flags == flags) {
            cpu_breakpoint_remove_by_ref(cpu, bp);
            return 0;
        }
    }
    return -ENOENT;
}

void cpu_breakpoint_remove_all(CPUState *cpu, int mask)
{
    CPUBreakpoint *bp, *next;
    ZTAILQ_FOREACH_SAFE(bp, &cpu->breakpoints, entry, next)
    {
        if (bp->flags & mask) {
            cpu_breakpoint_remove_by_ref(cpu, bp);
        }
    }
}

bool cpu_breakpoint_test(CPUState *cpu, vaddr pc, int mask)
{
    CPUBreakpoint *bp;
    ZTAILQ_FOREACH(bp, &cpu->breakpoints, entry)
    {
        if (bp->pc == pc && (bp->flags & mask)) {
            return true;
        }
    }
    return false;
}
