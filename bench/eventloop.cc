// Costs on the event loop's hot paths: scheduling and running a bottom
// half, arming and deleting a timer, a clock's deadline over all its lists
// (read on every pass of the vCPU loop under instruction counting), and a
// coroutine enter/yield round trip.
#include "util/osdep.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"

#include <benchmark/benchmark.h>

namespace
{

AioContext *main_ctx()
{
    if (!zuvo_get_aio_context()) {
        zuvo_init_main_loop(&error_abort);
    }
    return zuvo_get_aio_context();
}

void bh_noop(void *) {}

void BM_BottomHalfScheduleAndPoll(benchmark::State &state)
{
    AioContext *ctx = main_ctx();
    ZUVOBH *bh = aio_bh_new(ctx, bh_noop, nullptr);
    for (auto _ : state) {
        zuvo_bh_schedule(bh);
        benchmark::DoNotOptimize(aio_bh_poll(ctx));
    }
    zuvo_bh_delete(bh);
    aio_bh_poll(ctx);
}
BENCHMARK(BM_BottomHalfScheduleAndPoll);

void BM_TimerModDel(benchmark::State &state)
{
    AioContext *ctx = main_ctx();
    ZUVOTimer ts;
    timer_init_full(&ts, &ctx->tlg, ZUVO_CLOCK_REALTIME, SCALE_NS, 0, bh_noop, nullptr);
    int64_t t = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) + NANOSECONDS_PER_SECOND;
    for (auto _ : state) {
        timer_mod_ns(&ts, t++);
        timer_del(&ts);
    }
}
BENCHMARK(BM_TimerModDel);

// Arg 0: the deadline over all timers, which a thread reads from its copy
// while no first timer changes; arg 1: the same walk under a mask, which
// takes every list's lock as each read did before.  With two threads, the
// vCPU thread and the main loop reading at once.
void BM_ClockDeadline(benchmark::State &state)
{
    static AioContext *ctx = main_ctx();
    ZUVOTimer ts;
    timer_init_full(&ts, &ctx->tlg, ZUVO_CLOCK_REALTIME, SCALE_NS, 0, bh_noop, nullptr);
    timer_mod_ns(&ts, zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) + 3600 * NANOSECONDS_PER_SECOND);
    int mask = state.range(0) ? ~ZUVO_TIMER_ATTR_EXTERNAL : (int)ZUVO_TIMER_ATTR_ALL;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_REALTIME, mask));
    }
    timer_del(&ts);
}
BENCHMARK(BM_ClockDeadline)->Arg(0)->Arg(1)->ThreadRange(1, 2);

void co_yield_forever(void *)
{
    for (;;) {
        zuvo_coroutine_yield();
    }
}

void BM_CoroutineSwitch(benchmark::State &state)
{
    main_ctx();
    Coroutine *co = zuvo_coroutine_create(co_yield_forever, nullptr);
    for (auto _ : state) {
        zuvo_coroutine_enter(co);
    }
}
BENCHMARK(BM_CoroutineSwitch);

} // namespace
