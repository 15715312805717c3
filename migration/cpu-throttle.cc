// The CPU throttle. The timer queues one sleep per vCPU and re-arms so that
// each period is 10 ms of running plus the sleep: a vCPU at p percent runs
// 10 ms, then sleeps p / (1 - p) x 10 ms.
#include "util/osdep.h"
#include "migration/cpu-throttle.h"
#include "accel/tcg/cpu-work.h"
#include "hw/core/cpu.h"
#include "migration/migration-stats.h"
#include "migration/ram.h"
#include "system/bzl.h"
#include "util/atomic.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/timer.h"
#include "trace/trace-migration.h"

#include <atomic>

namespace
{

constexpr int kThrottlePctMin = 1;
constexpr int kThrottlePctMax = 99;
constexpr double kThrottleTimeslice = 10000000; // ns: the running share
constexpr int64_t kDirtySyncPeriodMs = 5000;

ZUVOTimer *throttle_timer;
ZUVOTimer *throttle_dirty_sync_timer;
std::atomic<unsigned> throttle_percentage{0};
bool throttle_dirty_sync_timer_active;
std::atomic<uint64_t> throttle_dirty_sync_count_prev{0};

void cpu_throttle_thread(CPUState *cpu, run_on_cpu_data)
{
    int pct = cpu_throttle_get_percentage();
    if (!pct) {
        return;
    }
    int64_t sleeptime_ns = cpu_throttle_sleep_ns(pct);
    int64_t endtime_ns = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) + sleeptime_ns;
    while (sleeptime_ns > 0 && !zatomic_read(&cpu->stop)) {
        if (sleeptime_ns > SCALE_MS) {
            zuvo_cond_timedwait(cpu->halt_cond, &bzl, int(sleeptime_ns / SCALE_MS));
        } else {
            bzl_unlock();
            g_usleep(gulong(sleeptime_ns / SCALE_US));
            bzl_lock();
        }
        sleeptime_ns = endtime_ns - zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    }
    zatomic_set(&cpu->throttle_thread_scheduled, false);
}

void cpu_throttle_timer_tick(void *)
{
    int pct = cpu_throttle_get_percentage();
    if (!pct) {
        return;
    }
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        if (!zatomic_xchg(&cpu->throttle_thread_scheduled, true)) {
            async_run_on_cpu(cpu, cpu_throttle_thread, RUN_ON_CPU_NULL);
        }
    }
    timer_mod(throttle_timer,
              zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL_RT) + cpu_throttle_period_ns(pct));
}

void cpu_throttle_dirty_sync_timer_tick(void *)
{
    uint64_t sync_cnt = mig_stats.dirty_sync_count.load();
    // No sync for a whole period: the iteration is stuck sending, and the
    // rates (and the throttle) would go stale without one.
    if (sync_cnt > 1 && sync_cnt == throttle_dirty_sync_count_prev) {
        trace_cpu_throttle_dirty_sync();
        WITH_RCU_READ_LOCK_GUARD()
        {
            migration_bitmap_sync_precopy(false);
        }
    }
    throttle_dirty_sync_count_prev = sync_cnt;
    timer_mod(throttle_dirty_sync_timer,
              zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL_RT) + kDirtySyncPeriodMs);
}

} // namespace

int64_t cpu_throttle_sleep_ns(int pct)
{
    double p = pct / 100.0;
    return int64_t(p / (1 - p) * kThrottleTimeslice + 1);
}

int64_t cpu_throttle_period_ns(int pct)
{
    double p = pct / 100.0;
    return int64_t(kThrottleTimeslice / (1 - p));
}

void cpu_throttle_set(int new_throttle_pct)
{
    bool throttle_active = cpu_throttle_active();
    trace_cpu_throttle_set(new_throttle_pct);
    new_throttle_pct = MIN(new_throttle_pct, kThrottlePctMax);
    new_throttle_pct = MAX(new_throttle_pct, kThrottlePctMin);
    throttle_percentage.store(unsigned(new_throttle_pct));
    if (!throttle_active) {
        cpu_throttle_timer_tick(nullptr);
    }
}

void cpu_throttle_stop(void)
{
    assert(throttle_timer && throttle_dirty_sync_timer);
    throttle_percentage.store(0);
    cpu_throttle_dirty_sync_timer(false);
}

bool cpu_throttle_active(void)
{
    return cpu_throttle_get_percentage() != 0;
}

int cpu_throttle_get_percentage(void)
{
    return int(throttle_percentage.load());
}

void cpu_throttle_dirty_sync_timer(bool enable)
{
    assert(throttle_dirty_sync_timer);
    if (enable) {
        if (!throttle_dirty_sync_timer_active) {
            throttle_dirty_sync_count_prev = 0;
            timer_mod(throttle_dirty_sync_timer,
                      zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL_RT) + kDirtySyncPeriodMs);
            throttle_dirty_sync_timer_active = true;
        }
    } else if (throttle_dirty_sync_timer_active) {
        timer_del(throttle_dirty_sync_timer);
        throttle_dirty_sync_timer_active = false;
    }
}

void cpu_throttle_init(void)
{
    if (throttle_timer) {
        return;
    }
    throttle_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL_RT, cpu_throttle_timer_tick, nullptr);
    throttle_dirty_sync_timer =
        timer_new_ms(ZUVO_CLOCK_VIRTUAL_RT, cpu_throttle_dirty_sync_timer_tick, nullptr);
}
