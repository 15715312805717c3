// Work for a vCPU's own thread: any thread queues a function, with or
// without waiting for it; the vCPU runs its queue at its wait point with
// the BZL held and wakes the waiters.
#include "util/osdep.h"
#include "accel/tcg/cpu-work.h"
#include "hw/core/cpu.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "util/atomic.h"
#include "util/thread.h"

namespace
{
// Broadcast when a vCPU has run its queued work.
constinit ZuvoCond zuvo_work_cond = {CONDITION_VARIABLE_INIT, true};
} // namespace

void zuvo_init_cpu_list(void)
{
    // The list lock and the work condition are statically initialised, so
    // work may be queued before start-up has run.
}

CPUState *cpus_queue_first(void)
{
    return ZTAILQ_FIRST(&cpus_queue);
}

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
    wi->done = false;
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
    // A vCPU without a thread runs no guest code, and nothing would ever
    // run its queue: the work is done here.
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
    do_run_on_cpu(cpu, func, data, &bzl);
}

void async_run_on_cpu(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data)
{
    zuvo_work_item *wi = new zuvo_work_item();
    wi->func = func;
    wi->data = data;
    wi->free = true;
    queue_work_on_cpu(cpu, wi);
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
        // Exclusive items are never queued: exclusive sections are not in
        // this build.
        assert(!wi->exclusive);
        wi->func(cpu, wi->data);
        zuvo_mutex_lock(&cpu->work_mutex);
        if (wi->free) {
            delete wi;
        } else {
            zatomic_store_release(&wi->done, true);
        }
    }
    zuvo_mutex_unlock(&cpu->work_mutex);
    zuvo_cond_broadcast(&zuvo_work_cond);
}

void free_queued_cpu_work(CPUState *cpu)
{
    zuvo_mutex_lock(&cpu->work_mutex);
    while (cpu->work_list_head) {
        zuvo_work_item *wi = take_first_item(cpu);
        if (wi->free) {
            delete wi;
        }
    }
    zuvo_mutex_unlock(&cpu->work_mutex);
}
