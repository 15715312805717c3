// Set-up shared by the tests whose objects, back ends or channels need the
// object model's types and the main loop.
#pragma once

#include "util/osdep.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/event-notifier.h"
#include "util/module.h"
#include "system/bzl.h"

#include <chrono>
#include <functional>
#include <thread>

// The object model's types and the main loop, each set up once per test
// program whichever fixture comes first.
inline void zuvo_test_init_main_loop()
{
    module_call_init(MODULE_INIT_ZOM);
    if (!zuvo_get_aio_context()) {
        zuvo_init_main_loop(&error_abort);
    }
}

// Runs the main loop, as the big lock's holder, until DONE holds: the lock
// is released between the loop's turns so that other threads can take it.
// False after SECONDS.
inline bool zuvo_test_run_main_loop_until(const std::function<bool()> &done, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        main_loop_wait(true);
        bzl_unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bzl_lock();
    }
    return true;
}

// The loop's thread asleep in its poll on CTX, as aio_notify sees it, for
// the scope's life: a wake-up for it sets the context's event, which woken()
// reads and clears.
struct ZuvoTestLoopAsleep {
    AioContext *ctx;
    explicit ZuvoTestLoopAsleep(AioContext *c) : ctx(c)
    {
        event_notifier_test_and_clear(&ctx->notifier);
        zatomic_set(&ctx->notify_me, zatomic_read(&ctx->notify_me) + 2);
    }
    ~ZuvoTestLoopAsleep() { zatomic_set(&ctx->notify_me, zatomic_read(&ctx->notify_me) - 2); }
    bool woken() { return event_notifier_test_and_clear(&ctx->notifier); }
};
