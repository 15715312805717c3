// Test helper: what a loop iteration costs the thread that runs it, so
// that tests can tell a loop that sleeps from one that spins.
#pragma once

#include <stdint.h>
#include <time.h>

#include <functional>
#include <thread>

#include "util/timer.h"

inline int64_t thread_cpu_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs FN on another thread after DELAY_MS, while the caller's loop waits.
class LaterThread {
public:
    LaterThread(int delay_ms, std::function<void()> fn)
        : thread_([delay_ms, fn] {
              g_usleep(gulong(delay_ms) * 1000);
              fn();
          })
    {
    }
    ~LaterThread() { thread_.join(); }

private:
    std::thread thread_;
};

// One stretch of a loop: the wall time (realtime clock, nanoseconds) and
// the thread CPU time it took.
struct LoopStretch {
    int64_t start_ns = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    int64_t start_cpu_ns = thread_cpu_ns();
    int64_t elapsed_ns() const { return zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) - start_ns; }
    int64_t cpu_ns() const { return thread_cpu_ns() - start_cpu_ns; }
};
