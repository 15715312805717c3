// The job core's costs: the whole life of an internal job whose body
// returns at once against one coroutine created and entered plus one
// bottom half scheduled and polled (aim: at most 4 times), the same for a
// job with an id whose events go to a client-less monitor (at most 8
// times); pausing a job asleep on its timer until it parks and resuming
// it, against two coroutine switches and a timer armed and deleted (at
// most 5 times); query-jobs with 100 concluded jobs against query-status
// (at most 3 times), both through the in-process dispatcher.
#include "util/osdep.h"
#include "block-bench.h"
#include "zmp-dispatch-bench.h"
#include "block/job.h"
#include "util/coroutine.h"

#include <benchmark/benchmark.h>

namespace
{

struct BenchJob {
    Job common;
    bool stop;
};

int coroutine_fn return_at_once(Job *, Error **)
{
    return 0;
}

int coroutine_fn sleep_until_stopped(Job *job, Error **)
{
    BenchJob *s = container_of(job, BenchJob, common);
    while (!s->stop && !job_is_cancelled(job)) {
        job_sleep_ns(job, 3600LL * 1000000000);
    }
    return 0;
}

const JobDriver quick_driver = {
    .instance_size = sizeof(BenchJob),
    .job_type = JOB_TYPE_CREATE,
    .run = return_at_once,
};

const JobDriver sleeping_driver = {
    .instance_size = sizeof(BenchJob),
    .job_type = JOB_TYPE_CREATE,
    .run = sleep_until_stopped,
};

void poll_all()
{
    while (aio_poll(zuvo_get_aio_context(), false)) {
    }
}

void job_life(benchmark::State &state, const char *id, int flags)
{
    block_bench_setup();
    for (auto _ : state) {
        Job *job = static_cast<Job *>(job_create(id, &quick_driver, nullptr,
                                                 zuvo_get_aio_context(), flags, nullptr,
                                                 nullptr, &error_abort));
        job_start(job);
        poll_all();
    }
    if (job_next(nullptr)) {
        state.SkipWithError("a job was left");
    }
}

void BM_InternalJobLife(benchmark::State &state)
{
    job_life(state, nullptr, JOB_INTERNAL);
}
BENCHMARK(BM_InternalJobLife);

void BM_JobWithIdAndEvents(benchmark::State &state)
{
    job_life(state, "bench", JOB_DEFAULT);
}
BENCHMARK(BM_JobWithIdAndEvents);

void BM_CoroutineAndBottomHalf(benchmark::State &state)
{
    block_bench_setup();
    int done = 0;
    for (auto _ : state) {
        Coroutine *co = zuvo_coroutine_create([](void *opaque) { (*(int *)opaque)++; }, &done);
        zuvo_coroutine_enter(co);
        aio_bh_schedule_oneshot(
            zuvo_get_aio_context(), [](void *opaque) { (*(int *)opaque)++; }, &done);
        poll_all();
    }
    benchmark::DoNotOptimize(done);
}
BENCHMARK(BM_CoroutineAndBottomHalf);

void BM_PauseSleeperAndResume(benchmark::State &state)
{
    block_bench_setup();
    BenchJob *s = static_cast<BenchJob *>(job_create(nullptr, &sleeping_driver, nullptr,
                                                     zuvo_get_aio_context(), JOB_INTERNAL,
                                                     nullptr, nullptr, &error_abort));
    job_start(&s->common);
    poll_all();
    for (auto _ : state) {
        job_pause(&s->common);
        while (!job_is_paused(&s->common)) {
            aio_poll(zuvo_get_aio_context(), true);
        }
        job_resume(&s->common);
        poll_all();
    }
    s->stop = true;
    job_cancel_sync(&s->common, true);
}
BENCHMARK(BM_PauseSleeperAndResume);

struct Switcher {
    Coroutine *co = nullptr;
};

void BM_TwoSwitchesAndTimer(benchmark::State &state)
{
    block_bench_setup();
    ZUVOTimer timer;
    timer_init_full(&timer, &zuvo_get_aio_context()->tlg, ZUVO_CLOCK_REALTIME, SCALE_NS, 0,
                    [](void *) {}, nullptr);
    bool stop = false;
    Coroutine *co = zuvo_coroutine_create(
        [](void *opaque) {
            bool *stop = static_cast<bool *>(opaque);
            while (!*stop) {
                zuvo_coroutine_yield();
            }
        },
        &stop);
    zuvo_coroutine_enter(co);
    for (auto _ : state) {
        timer_mod(&timer, zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) + 3600LL * 1000000000);
        zuvo_coroutine_enter(co);
        zuvo_coroutine_enter(co);
        timer_del(&timer);
    }
    stop = true;
    zuvo_coroutine_enter(co);
}
BENCHMARK(BM_TwoSwitchesAndTimer);


void dispatch_loop(benchmark::State &state, const char *json)
{
    ZObject *req = zobject_from_json(json, &error_abort);
    for (auto _ : state) {
        bench_zmp_dispatch(req, state);
    }
    zobject_unref(req);
}

void BM_QueryStatus(benchmark::State &state)
{
    block_bench_setup();
    dispatch_loop(state, R"({"execute": "query-status"})");
}
BENCHMARK(BM_QueryStatus);

void BM_QueryJobsHundredConcluded(benchmark::State &state)
{
    block_bench_setup();
    for (int i = 0; i < 100; i++) {
        std::string id = "j" + std::to_string(i);
        Job *job = static_cast<Job *>(job_create(id.c_str(), &quick_driver, nullptr,
                                                 zuvo_get_aio_context(), JOB_MANUAL_DISMISS,
                                                 nullptr, nullptr, &error_abort));
        job_start(job);
    }
    poll_all();
    dispatch_loop(state, R"({"execute": "query-jobs"})");
    job_cancel_sync_all();
}
BENCHMARK(BM_QueryJobsHundredConcluded);

}  // namespace
