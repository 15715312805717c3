// The block job base with a test block job on a recording leaf node: the
// speed limit's quota and slice stretching, the error policy table with
// the I/O status and its resets, drained sections and context moves, the
// five BLOCK_JOB_* events with their members, and the block-job commands'
// lookups and refusals.
#include "block-test.h"
#include "backends/iothread.h"
#include "block/blockjob.h"
#include "monitor/event-seam.h"
#include "zapi/zapi-commands-block-core.h"
#include "zapi/util.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"

#include <atomic>
#include <functional>

namespace
{

// The driver tells the job core only how big this struct is, not where common sits inside it, so
// common has to stay the first member. tbj_run and tbj_complete find their way back from the Job
// with container_of. The knobs all start at zero values.
struct TestBlockJob {
    BlockJob common;
    // Read once, when the body starts, so it has to be set before job_start; a later change has no
    // effect.
    bool ready = false;   // goes ready first
    // Looked at before every pass of the body, so it works whether set before the start or while
    // the job runs.
    bool release = false; // ends the body
    // What the body returns, after a release or a cancel alike. A negative errno makes the job a
    // failed one, as -EIO does in the events test.
    int ret = 0;
    // Growth is the tests' proof that the body is running, and a steady value their proof that it
    // is parked. It has to be atomic because the context move test polls it from its own thread
    // while the body runs in an iothread.
    std::atomic<int> loops{0};  // read by the test while the job runs elsewhere
};

// The body does no I/O: it goes ready if asked, then counts and sleeps until released or
// cancelled. The repeated sleep gives pauses, drains and cancels a regular place to take hold.
int coroutine_fn tbj_run(Job *job, Error **)
{
    TestBlockJob *s = container_of(job, TestBlockJob, common.job);
    if (s->ready) {
        job_transition_to_ready(job);
    }
    // Both conditions are tested before the first pass, so a job released before its start returns
    // ret at once with loops still 0.
    while (!s->release && !job_is_cancelled(job)) {
        s->loops++;
        // One millisecond, so waiting 10 ms gives an unpaused job time for several passes.
        job_sleep_ns(job, 1000000);
    }
    return s->ret;
}

// The flag is set before the job is woken. The other way round, the body could wake, find release
// still false and go back to sleep.
void tbj_complete(Job *job, Error **)
{
    container_of(job, TestBlockJob, common.job)->release = true;
    job_enter(job);
}

// Filled in by a lambda that runs once at start-up. The stream type is what puts "stream" into the
// expected events, the blocker's message and the parent description. user_resume is the hook by
// which a user's resume also resets the I/O status, which the policy table test checks.
const BlockJobDriver tbj_driver = [] {
    BlockJobDriver d;
    d.job_driver.instance_size = sizeof(TestBlockJob);
    d.job_driver.job_type = JOB_TYPE_STREAM;
    d.job_driver.run = tbj_run;
    d.job_driver.user_resume = block_job_user_resume;
    d.job_driver.complete = tbj_complete;
    d.job_driver.free = block_job_free;
    return d;
}();

// The watcher is a plain function with no access to the fixture, so the recorded events live in
// this static list that both can reach. It outlives each test, hence the clear in SetUp.
std::vector<std::string> &events()
{
    static std::vector<std::string> ev;
    return ev;
}

// BLOCK_JOB_* events as "NAME {data}".
void watch(ZAPIEvent, ZDict *zmp)
{
    const char *name = zdict_get_str(zmp, "event");
    // Ten is the length of "BLOCK_JOB_", so this is a prefix match; events with other names are
    // dropped and can't disturb the exact lists the tests compare.
    if (strncmp(name, "BLOCK_JOB_", 10)) {
        return;
    }
    g_autoptr(GString) json = zobject_to_json(ZOBJECT(zdict_get_zdict(zmp, "data")));
    // The text is copied because json is freed when the function returns. The order of the members
    // is part of the recorded text, so the tests pin that too.
    events().push_back(std::string(name) + " " + json->str);
}

class BlockJobTest : public BlockTest
{
  protected:
    BlockDriverState *bs = nullptr;

    void SetUp() override
    {
        BlockTest::SetUp();
        // Cleared before the watcher goes in, as the previous test's TearDown cancels jobs with
        // the watcher still on and may leave events behind.
        events().clear();
        zapi_event_set_watcher(watch);
        bs = test_node_new(&bdrv_test_leaf, "n0");
    }
    // The order matters: jobs are cancelled and pending work is run first, so that the check for
    // leftover jobs is meaningful and no job still uses the node when its reference is dropped.
    void TearDown() override
    {
        job_cancel_sync_all();
        run_pending();
        EXPECT_EQ(job_next(nullptr), nullptr);
        zapi_event_set_watcher(nullptr);
        bdrv_unref(bs);
        BlockTest::TearDown();
    }

    // Makes a job on the fixture's node without starting it. Without why, a failure is a test
    // failure that shows the message. With why, the caller judges the result, which may be null,
    // and gets the error text, empty on success.
    TestBlockJob *create(const char *id, int flags = 0, int64_t speed = 0,
                         std::string *why = nullptr)
    {
        Error *err = nullptr;
        auto *s = static_cast<TestBlockJob *>(block_job_create(
            id, &tbj_driver, nullptr, bs, 0, BLK_PERM_ALL, speed, flags, nullptr, nullptr, &err));
        std::string msg = take_error(err);
        if (why) {
            *why = msg;
        } else {
            EXPECT_NE(s, nullptr) << msg;
        }
        return s;
    }
    // Swapping with an empty list also clears the record, so each check sees just the events since
    // the previous take.
    static std::vector<std::string> take_events()
    {
        std::vector<std::string> l;
        l.swap(events());
        return l;
    }
    // Drives the test thread's event loop without blocking, with 100 us naps in between, until
    // cond holds or the time is up. A failed ASSERT here leaves only this helper, so the calling
    // test carries on after it.
    static void poll_until(const std::function<bool()> &cond, int max_ms = 5000)
    {
        // Widened before multiplying: 5000 ms is 5000000000 ns, too much for a 32-bit int.
        int64_t end = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) + (int64_t)max_ms * 1000000;
        while (!cond() && zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) < end) {
            aio_poll(zuvo_get_aio_context(), false);
            g_usleep(100);
        }
        // Asked once more after the loop, so a condition that came true just as the time ran out
        // still passes.
        ASSERT_TRUE(cond());
    }
    // Takes the job lock that the _locked call needs. The caller frees the result with
    // zapi_free_BlockJobInfo. On refusal the result is null, and the reason is lost unless why is
    // given.
    static BlockJobInfo *query(BlockJob *job, std::string *why = nullptr)
    {
        Error *err = nullptr;
        job_lock();
        BlockJobInfo *info = block_job_query_locked(job, &err);
        job_unlock();
        std::string msg = take_error(err);
        if (why) {
            *why = msg;
        }
        return info;
    }
};

// ---- Speed ----

TEST_F(BlockJobTest, SpeedGivesAQuotaOfAtLeastOneBytePerSlice)
{
    // A slice is a tenth of a second, so the quota is speed / 10 rounded down, but at least 1: 11
    // gives 1, 20 gives 2, and 9 would give 0 and is raised to 1. Speed 0 keeps quota 0, which
    // means no limit.
    struct Row {
        int64_t speed;
        uint64_t quota;
    } rows[] = {
        {0, 0}, {1, 1}, {9, 1}, {10, 1}, {11, 1}, {20, 2}, {1000, 100}, {1000000000, 100000000},
    };
    TestBlockJob *s = create("j");
    for (const Row &r : rows) {
        Error *err = nullptr;
        job_lock();
        EXPECT_TRUE(block_job_set_speed_locked(&s->common, r.speed, &err)) << r.speed;
        job_unlock();
        EXPECT_EQ(take_error(err), "");
        EXPECT_EQ(s->common.limit.slice_quota, r.quota) << r.speed;
        EXPECT_EQ(s->common.limit.slice_ns, BLOCK_JOB_SLICE_TIME);
        EXPECT_EQ(s->common.speed, r.speed);
    }
    Error *err = nullptr;
    job_lock();
    EXPECT_FALSE(block_job_set_speed_locked(&s->common, -1, &err));
    job_unlock();
    EXPECT_EQ(take_error(err), "Parameter 'speed' expects a non-negative value");
    // The refused value leaves the speed of the table's last row in place.
    EXPECT_EQ(s->common.speed, 1000000000);

    std::string why;
    // The same check guards creation: a bad speed yields no job at all.
    EXPECT_EQ(create("k", 0, -5, &why), nullptr);
    EXPECT_EQ(why, "Parameter 'speed' expects a non-negative value");
}

TEST_F(BlockJobTest, OverQuotaSlicesStretchInProportion)
{
    // A quota of one byte per slice (1 B/s): each byte costs a slice.
    BlockJobRateLimit one = {};
    one.slice_quota = 1;
    one.slice_ns = BLOCK_JOB_SLICE_TIME;
    const int64_t t0 = 5000000000;
    // Reaching the quota is enough to wait: 1 byte of 1 uses up the slice, so the delay is all of
    // its 100 ms.
    EXPECT_EQ(block_job_ratelimit_delay(&one, 1, t0), 100000000);
    // Adding 0 bytes just asks how long is left: 100 ms less the 40 ms gone by.
    EXPECT_EQ(block_job_ratelimit_delay(&one, 0, t0 + 40000000), 60000000);
    // The slice ended: a fresh one, and the next byte costs it again.
    EXPECT_EQ(block_job_ratelimit_delay(&one, 1, t0 + 100000001), 100000000);

    // Three quotas in one slice: asleep until 300 ms after it began.
    BlockJobRateLimit l = {};
    l.slice_quota = 1000;
    l.slice_ns = BLOCK_JOB_SLICE_TIME;
    // 999 of 1000 is still under the quota, so no wait.
    EXPECT_EQ(block_job_ratelimit_delay(&l, 999, t0), 0);
    // The total is now 3000, three quotas, so the slice grows to 300 ms counted from t0. 10 ms
    // have passed, which leaves 290.
    EXPECT_EQ(block_job_ratelimit_delay(&l, 2001, t0 + 10000000), 290000000);
    EXPECT_EQ(l.slice_end_time, t0 + 300000000);
    EXPECT_EQ(block_job_ratelimit_delay(&l, 0, t0 + 200000000), 100000000);
    // Unlimited never waits.
    BlockJobRateLimit none = {};
    EXPECT_EQ(block_job_ratelimit_delay(&none, 1ULL << 40, t0), 0);
}

TEST_F(BlockJobTest, ARunningJobSleepsAsTheLimitSays)
{
    TestBlockJob *s = create("j", 0, 1);
    job_start(&s->common.job);
    // 1 B/s and one byte per call: every sleep is a slice long.
    int64_t t0 = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    // Three bytes charged at once against a quota of one stretch the slice to three times 100 ms.
    block_job_ratelimit_processed_bytes(&s->common, 3);
    // The job has been started, so the limit's fields are read under the limit's own lock.
    zuvo_mutex_lock(&s->common.limit.lock);
    int64_t end = s->common.limit.slice_end_time;
    zuvo_mutex_unlock(&s->common.limit.lock);
    EXPECT_GE(end - t0, 300000000 - 1000000);
    // The call reads the clock itself, a little after t0 was taken, so the end may fall somewhat
    // beyond 300 ms.
    EXPECT_LE(end - t0, 300000000 + 50000000);
}

// ---- The error policy ----

TEST_F(BlockJobTest, ThePolicyTable)
{
    // The status changes only when the action is to stop: ENOSPC then gives NOSPACE and EIO gives
    // FAILED. A reported or ignored ENOSPC leaves it OK. The enospc and auto policies stop for
    // ENOSPC and report EIO.
    struct Row {
        BlockdevOnError policy;
        int error;
        bool is_read;
        BlockErrorAction action;
        BlockDeviceIoStatus status;
        const char *event;
    } rows[] = {
        {BLOCKDEV_ON_ERROR_REPORT, ENOSPC, true, BLOCK_ERROR_ACTION_REPORT,
         BLOCK_DEVICE_IO_STATUS_OK,
         R"(BLOCK_JOB_ERROR {"device": "j", "operation": "read", "action": "report"})"},
        {BLOCKDEV_ON_ERROR_IGNORE, EIO, false, BLOCK_ERROR_ACTION_IGNORE, BLOCK_DEVICE_IO_STATUS_OK,
         R"(BLOCK_JOB_ERROR {"device": "j", "operation": "write", "action": "ignore"})"},
        {BLOCKDEV_ON_ERROR_ENOSPC, EIO, false, BLOCK_ERROR_ACTION_REPORT, BLOCK_DEVICE_IO_STATUS_OK,
         R"(BLOCK_JOB_ERROR {"device": "j", "operation": "write", "action": "report"})"},
        {BLOCKDEV_ON_ERROR_ENOSPC, ENOSPC, false, BLOCK_ERROR_ACTION_STOP,
         BLOCK_DEVICE_IO_STATUS_NOSPACE,
         R"(BLOCK_JOB_ERROR {"device": "j", "operation": "write", "action": "stop"})"},
        {BLOCKDEV_ON_ERROR_AUTO, EIO, true, BLOCK_ERROR_ACTION_REPORT, BLOCK_DEVICE_IO_STATUS_OK,
         R"(BLOCK_JOB_ERROR {"device": "j", "operation": "read", "action": "report"})"},
        {BLOCKDEV_ON_ERROR_AUTO, ENOSPC, true, BLOCK_ERROR_ACTION_STOP,
         BLOCK_DEVICE_IO_STATUS_NOSPACE,
         R"(BLOCK_JOB_ERROR {"device": "j", "operation": "read", "action": "stop"})"},
        {BLOCKDEV_ON_ERROR_STOP, EIO, false, BLOCK_ERROR_ACTION_STOP, BLOCK_DEVICE_IO_STATUS_FAILED,
         R"(BLOCK_JOB_ERROR {"device": "j", "operation": "write", "action": "stop"})"},
        {BLOCKDEV_ON_ERROR_STOP, ENOSPC, false, BLOCK_ERROR_ACTION_STOP,
         BLOCK_DEVICE_IO_STATUS_NOSPACE,
         R"(BLOCK_JOB_ERROR {"device": "j", "operation": "write", "action": "stop"})"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(zapi_enum_lookup(&BlockdevOnError_lookup, r.policy)) + " " +
                     strerror(r.error));
        TestBlockJob *s = create("j");
        job_start(&s->common.job);
        // Lets the body get going first, so the stop acts on a running job; events up to here are
        // thrown away.
        run_pending();
        take_events();
        EXPECT_EQ(block_job_error_action(&s->common, r.policy, r.is_read, r.error), r.action);
        EXPECT_EQ(take_events(), std::vector<std::string>{r.event});
        BlockJobInfo *info = query(&s->common);
        EXPECT_EQ(info->io_status, r.status);
        bool stopped = r.action == BLOCK_ERROR_ACTION_STOP;
        EXPECT_EQ(info->paused, stopped);
        zapi_free_BlockJobInfo(info);
        if (stopped) {
            // The query says paused as soon as the stop is requested, but the body parks only at
            // its next pause point, so that has to be waited for.
            poll_until([&] { return job_is_paused(&s->common.job); });
            Error *err = nullptr;
            zmp_block_job_resume("j", &err);
            EXPECT_EQ(take_error(err), "");
            info = query(&s->common);
            EXPECT_EQ(info->io_status, BLOCK_DEVICE_IO_STATUS_OK);
            EXPECT_FALSE(info->paused);
            zapi_free_BlockJobInfo(info);
        }
        job_lock();
        // The forced, synchronous cancel has the job gone before the next row, which creates
        // another one under the same id "j".
        job_cancel_sync_locked(&s->common.job, true);
        job_unlock();
        take_events();
    }
}

TEST_F(BlockJobTest, StopsKeepTheFirstStatusAndPauseOnce)
{
    TestBlockJob *s = create("j");
    job_start(&s->common.job);
    run_pending();
    EXPECT_EQ(block_job_error_action(&s->common, BLOCKDEV_ON_ERROR_ENOSPC, false, ENOSPC),
              BLOCK_ERROR_ACTION_STOP);
    // On its own this EIO would give FAILED. As the job is already stopped, the earlier NOSPACE
    // stands and pause_count stays at 1, so a single resume would be enough to get it going.
    EXPECT_EQ(block_job_error_action(&s->common, BLOCKDEV_ON_ERROR_STOP, false, EIO),
              BLOCK_ERROR_ACTION_STOP);
    job_lock();
    EXPECT_EQ(s->common.job.pause_count, 1);
    EXPECT_TRUE(s->common.job.user_paused);
    EXPECT_EQ(s->common.iostatus, BLOCK_DEVICE_IO_STATUS_NOSPACE);
    job_unlock();

    // A soft cancel of a user-paused job is refused.
    Error *err = nullptr;
    zmp_block_job_cancel("j", false, false, &err);
    EXPECT_EQ(take_error(err), "The block job for device 'j' is currently paused");

    // "cont" resets the status of every block job; the job stays paused.
    block_job_iostatus_reset_all();
    BlockJobInfo *info = query(&s->common);
    EXPECT_EQ(info->io_status, BLOCK_DEVICE_IO_STATUS_OK);
    EXPECT_TRUE(info->paused);
    zapi_free_BlockJobInfo(info);
    // With force the cancel goes through although the job is still paused.
    zmp_block_job_cancel("j", true, true, &err);
    EXPECT_EQ(take_error(err), "");
    run_pending();
    EXPECT_EQ(job_next(nullptr), nullptr);
}

// ---- The job as a parent ----

TEST_F(BlockJobTest, ADrainedSectionPausesAndItsEndResumes)
{
    TestBlockJob *s = create("j");
    job_start(&s->common.job);
    // The body must have run before the drain, or a steady count afterwards would prove nothing.
    poll_until([&] { return s->loops > 0; });
    bdrv_drained_begin(bs);
    EXPECT_TRUE(job_is_paused(&s->common.job)) << "the drain waited for the job to park";
    int loops = s->loops;
    // Twenty naps of 0.5 ms make at least 10 ms, in which a body that was not parked would have
    // counted on.
    for (int i = 0; i < 20; i++) {
        aio_poll(zuvo_get_aio_context(), false);
        g_usleep(500);
    }
    EXPECT_EQ(s->loops, loops);
    bdrv_drained_end(bs);
    poll_until([&] { return s->loops > loops; });
    EXPECT_FALSE(job_is_paused(&s->common.job));
}

TEST_F(BlockJobTest, TheJobMovesWithItsNodeWhilePaused)
{
    IOThread *io = iothread_create("bj-thread", &error_abort);
    AioContext *ioctx = iothread_get_aio_context(io);
    TestBlockJob *s = create("j");
    job_start(&s->common.job);
    poll_until([&] { return s->loops > 0; });
    job_lock();
    Error *err = nullptr;
    job_user_pause_locked(&s->common.job, &err);
    job_unlock();
    // The move is tried only once the body is parked, so it isn't running in the old context while
    // the node changes over.
    poll_until([&] { return job_is_paused(&s->common.job); });

    EXPECT_EQ(bdrv_try_change_aio_context(bs, ioctx, nullptr, &err), 0) << take_error(err);
    EXPECT_EQ(block_job_get_aio_context(&s->common), ioctx);
    EXPECT_EQ(bdrv_get_aio_context(bs), ioctx);
    // Taken after the move with the job parked, so any growth from here on happened in the
    // iothread.
    int loops = s->loops;
    job_lock();
    job_user_resume_locked(&s->common.job, &err);
    job_unlock();
    poll_until([&] { return s->loops > loops; });

    job_lock();
    job_user_pause_locked(&s->common.job, &err);
    job_unlock();
    poll_until([&] { return job_is_paused(&s->common.job); });
    // Node and job return to the main context, so that nothing is left in the iothread when it is
    // destroyed at the end.
    EXPECT_EQ(bdrv_try_change_aio_context(bs, zuvo_get_aio_context(), nullptr, &err), 0);
    EXPECT_EQ(block_job_get_aio_context(&s->common), zuvo_get_aio_context());
    job_lock();
    job_user_resume_locked(&s->common.job, &err);
    job_cancel_sync_locked(&s->common.job, true);
    job_unlock();
    EXPECT_EQ(take_error(err), "");
    iothread_destroy(io);
}

TEST_F(BlockJobTest, TheJobBlocksItsNodesOperationsAndNamesItself)
{
    TestBlockJob *s = create("j");
    Error *err = nullptr;
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, &err));
    EXPECT_EQ(take_error(err), "Node 'n0' is busy: block device is in use by block job: stream");
    EXPECT_TRUE(block_job_has_bdrv(&s->common, bs));
    // The job's list of nodes holds BdrvChild links; the first is the node the job was created on.
    BdrvChild *c = static_cast<BdrvChild *>(s->common.nodes->data);
    g_autofree char *desc = c->klass->get_parent_desc(c);
    EXPECT_STREQ(desc, "stream job 'j'");
    EXPECT_STREQ(c->name, "main node");
    // Disposes of a job that was never started. The operation blocker goes with it, as the next
    // check shows.
    job_early_fail(&s->common.job);
    EXPECT_FALSE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, nullptr));
}

// ---- Ids and the query ----

TEST_F(BlockJobTest, JobsWithoutIdsOnANodeWithoutABackend)
{
    std::string why;
    // With neither an id nor JOB_INTERNAL, the job ends up with an empty id, which is refused.
    EXPECT_EQ(create(nullptr, 0, 0, &why), nullptr);
    EXPECT_EQ(why, "Invalid job ID ''");
    TestBlockJob *s = create(nullptr, JOB_INTERNAL);
    EXPECT_EQ(query(&s->common, &why), nullptr);
    EXPECT_EQ(why, "Cannot query ZUVO internal jobs");
    // A null list is an empty one here; a real error would abort through error_abort.
    EXPECT_EQ(zmp_query_block_jobs(&error_abort), nullptr) << "internal jobs are not listed";
    job_early_fail(&s->common.job);
}

TEST_F(BlockJobTest, CommandsFindOnlyBlockJobs)
{
    Error *err = nullptr;
    zmp_block_job_set_speed("nope", 1, &err);
    // An ASSERT, because the next line reads the error's class and needs an error to read it from.
    // The class is checked before take_error consumes the error.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_ACTIVE);
    EXPECT_EQ(take_error(err), "Block job 'nope' not found");
    std::string long_id(1000, 'x');
    // These five share one signature, so a single loop can check that each reports an unknown id
    // in full, at 1000 characters and with bytes that aren't valid UTF-8.
    for (auto fn : {zmp_block_job_pause, zmp_block_job_resume, zmp_block_job_complete,
                    zmp_block_job_finalize, zmp_block_job_dismiss}) {
        fn(long_id.c_str(), &err);
        EXPECT_EQ(take_error(err), "Block job '" + long_id + "' not found");
        fn("\xff\xfe", &err);
        EXPECT_EQ(take_error(err), "Block job '\xff\xfe' not found");
    }
    TestBlockJob *s = create("j");
    BlockJobChangeOptions opts = {};
    opts.id = const_cast<char *>("j");
    opts.type = JOB_TYPE_STREAM;
    zmp_block_job_change(&opts, &err);
    EXPECT_EQ(take_error(err), "Job type does not support change");
    zmp_block_job_set_speed("j", -1, &err);
    EXPECT_EQ(take_error(err), "Parameter 'speed' expects a non-negative value");
    // Refused because of the job's state, before the driver's complete hook could set release.
    zmp_block_job_complete("j", &err);
    EXPECT_EQ(take_error(err), "Job 'j' in state 'created' cannot accept command verb 'complete'");
    job_early_fail(&s->common.job);
}

// ---- Events ----

TEST_F(BlockJobTest, TheFiveEventsAndTheirMembers)
{
    // Ready, then completed.
    TestBlockJob *s = create("r", JOB_MANUAL_FINALIZE, 4096);
    s->ready = true;
    // The body never touches the progress, so these numbers appear as len 100 and offset 40 in
    // both the ready and the completed event.
    job_progress_set_remaining(&s->common.job, 100);
    job_progress_update(&s->common.job, 40);
    job_start(&s->common.job);
    poll_until([&] { return job_is_ready(&s->common.job); });
    EXPECT_EQ(take_events(), std::vector<std::string>{
                                 R"(BLOCK_JOB_READY {"device": "r", "len": 100, "offset": 40, )"
                                 R"("speed": 4096, "type": "stream"})"});
    BlockJobInfo *info = query(&s->common);
    EXPECT_TRUE(info->ready);
    EXPECT_EQ(info->status, JOB_STATUS_READY);
    EXPECT_EQ(info->speed, 4096);
    EXPECT_FALSE(info->auto_finalize);
    EXPECT_TRUE(info->auto_dismiss);
    EXPECT_EQ(info->error, nullptr);
    zapi_free_BlockJobInfo(info);
    Error *err = nullptr;
    // Runs tbj_complete, which releases the body; it returns 0 and the job then waits for the
    // finalize below.
    zmp_block_job_complete("r", &err);
    EXPECT_EQ(take_error(err), "");
    poll_until([&] { return !events().empty(); });
    EXPECT_EQ(take_events(),
              std::vector<std::string>{R"(BLOCK_JOB_PENDING {"type": "stream", "id": "r"})"});
    zmp_block_job_finalize("r", &err);
    EXPECT_EQ(take_error(err), "");
    run_pending();
    EXPECT_EQ(take_events(),
              std::vector<std::string>{R"(BLOCK_JOB_COMPLETED {"device": "r", "len": 100, )"
                                       R"("offset": 40, "speed": 4096, "type": "stream"})"});

    // A failure: completed with the error's text, kept until dismissed.
    s = create("f", JOB_MANUAL_DISMISS);
    s->ret = -EIO;
    // Released before the start, so the body returns -EIO without a single pass.
    s->release = true;
    job_start(&s->common.job);
    poll_until([&] { return !events().empty(); });
    EXPECT_EQ(take_events(), std::vector<std::string>{
                                 R"(BLOCK_JOB_COMPLETED {"device": "f", "len": 0, "offset": 0, )"
                                 R"("speed": 0, "type": "stream", "error": ")" +
                                 std::string(strerror(EIO)) + "\"}"});
    // Manual dismiss keeps the concluded job, so s may still be queried here. After the dismiss
    // below it must not be touched.
    info = query(&s->common);
    EXPECT_STREQ(info->error, strerror(EIO));
    EXPECT_EQ(info->status, JOB_STATUS_CONCLUDED);
    zapi_free_BlockJobInfo(info);
    zmp_block_job_dismiss("f", &err);
    EXPECT_EQ(take_error(err), "");

    // A forced cancel: cancelled.
    s = create("c");
    job_start(&s->common.job);
    poll_until([&] { return s->loops > 0; });
    zmp_block_job_cancel("c", true, true, &err);
    EXPECT_EQ(take_error(err), "");
    // Waits on the job list rather than on s, as the cancelled job is freed when it leaves the
    // list.
    poll_until([&] { return job_next(nullptr) == nullptr; });
    EXPECT_EQ(take_events(), std::vector<std::string>{
                                 R"(BLOCK_JOB_CANCELLED {"device": "c", "len": 0, "offset": 0, )"
                                 R"("speed": 0, "type": "stream"})"});

    // Internal jobs emit nothing.
    s = create(nullptr, JOB_INTERNAL);
    job_start(&s->common.job);
    // The policy still picks an action for an internal job; just the event is left out.
    EXPECT_EQ(block_job_error_action(&s->common, BLOCKDEV_ON_ERROR_REPORT, true, EIO),
              BLOCK_ERROR_ACTION_REPORT);
    job_cancel_sync(&s->common.job, true);
    EXPECT_EQ(take_events(), std::vector<std::string>{});
}

} // namespace
