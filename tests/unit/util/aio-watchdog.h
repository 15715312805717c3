// Test helper: turns a lost event-loop wake-up into a failure instead of a
// hang.
#pragma once

#include "util/osdep.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/thread.h"

// Turns a lost wake-up into a failure instead of a hang: if the test does
// not finish in time, the watchdog marks it and wakes the loop itself.
class LoopWatchdog {
public:
    explicit LoopWatchdog(AioContext *ctx) : ctx_(ctx)
    {
        zuvo_sem_init(&finished_, 0);
        zuvo_thread_create(&thread_, "watchdog", run, this, ZUVO_THREAD_JOINABLE);
    }
    ~LoopWatchdog()
    {
        zuvo_sem_post(&finished_);
        zuvo_thread_join(&thread_);
        zuvo_sem_destroy(&finished_);
    }
    bool fired() const { return zatomic_read(&fired_); }

private:
    static void *run(void *opaque)
    {
        LoopWatchdog *w = static_cast<LoopWatchdog *>(opaque);
        while (zuvo_sem_timedwait(&w->finished_, 20000) < 0) {
            zatomic_set(&w->fired_, true);
            event_notifier_set(&w->ctx_->notifier);
        }
        return nullptr;
    }
    AioContext *ctx_;
    ZuvoSemaphore finished_;
    ZuvoThread thread_;
    bool fired_ = false;
};
