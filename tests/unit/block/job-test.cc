// The job core with a scripted test driver: the event sequence and the
// driver-call order of every path of a job's life, the verb table through
// the monitor commands, the edge cases of cancellation, pausing, sleeping
// and transactions, a job moved between threads, and the creation and
// amendment jobs with a recording format driver.
#include "block-test.h"
#include "backends/iothread.h"
#include "block/block-drivers.h"
#include "block/blockdev-create.h"
#include "block/job.h"
#include "monitor/event-seam.h"
#include "util/coroutine.h"
#include "zapi/dealloc-visitor.h"
#include "zapi/zapi-commands-block-core.h"
#include "zapi/zapi-commands-job.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zmp-dispatch.h"
#include "zapi/zmp-registry.h"
#include "zobject/zdict.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace
{

using Log = std::vector<std::string>;

// What the body of a test job does.
enum class Body {
    Return,    // returns RET at once
    Yield,     // yields until woken, then returns RET
    Sleep,     // sleeps SLEEP_NS once, then returns RET
    Ready,     // goes ready, then yields until completed
    Park,      // yields (a pause point each time) until cancelled or released
};

// create() casts the pointer from job_create() straight to TestJob, so common has to stay the
// first member. It sets body and ret alone; test_run() and the callbacks read release, cancel_soft
// and hook_abort without any earlier write, so these must start out as zero.
struct TestJob {
    Job common;
    Body body;
    int ret;
    int64_t sleep_ns;
    bool release;        // ends a parking or ready body
    bool cancel_soft;    // the driver's cancel turns force off
    int64_t slept_ns;    // how long the sleep really took
    // A pointer rather than a function object, because the memory comes from instance_size and no
    // constructor runs on it. Null means no hook. The function it points to must live until the
    // job's abort has run.
    std::function<void(TestJob *)> *hook_abort;
};

// Shared by the driver callbacks and test_cb(), which add entries while holding calls_lock(). The
// tests clear it directly just at points where no job is left.
Log &calls()
{
    static Log log;
    return log;
}

// Jobs run in I/O threads too: the log is written under its own lock.
std::mutex &calls_lock()
{
    static std::mutex m;
    return m;
}

// Builds entries such as "run:j". A job without an id is logged as "run:internal", since a null id
// can't be added to a string.
void record(Job *job, const std::string &what)
{
    std::lock_guard<std::mutex> g(calls_lock());
    calls().push_back(what + ":" + (job->id ? job->id : "internal"));
}

// The result is s->ret even when the body ends because of a cancel. A cancelled Park job therefore
// returns 0 here, and it is the job core that has to turn this into -ECANCELED for the callback.
int coroutine_fn test_run(Job *job, Error **errp)
{
    TestJob *s = container_of(job, TestJob, common);
    record(job, "run");
    switch (s->body) {
    case Body::Return:
        break;
    case Body::Yield:
        // There is no loop here, so the first wake-up after the yield ends the body, whoever
        // caused it.
        job_yield(job);
        break;
    case Body::Sleep: {
        int64_t t0 = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
        job_sleep_ns(job, s->sleep_ns);
        s->slept_ns = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) - t0;
        break;
    }
    case Body::Ready:
        job_transition_to_ready(job);
        // A wake-up alone does not end the body: a pause and resume also pass through job_yield(),
        // and the job must then go on waiting. It leaves when test_complete() sets release or when
        // the job is cancelled.
        while (!s->release && !job_is_cancelled(job)) {
            job_yield(job);
        }
        break;
    case Body::Park:
        while (!s->release && !job_is_cancelled(job)) {
            job_yield(job);
        }
        break;
    }
    // A negative ret comes with a message, so the tests can tell "body failed" from the errno text
    // the core fills in when run leaves errp unset.
    if (s->ret < 0) {
        error_setg(errp, "body failed");
    }
    return s->ret;
}

void test_complete(Job *job, Error **)
{
    record(job, "complete");
    // Set before job_enter(), because the woken body tests release at once and would yield again
    // if it were still false.
    container_of(job, TestJob, common)->release = true;
    job_enter(job);
}

const JobDriver test_driver = {
    .instance_size = sizeof(TestJob),
    .job_type = JOB_TYPE_BACKUP,
    .run = test_run,
    .pause = [](Job *job) { record(job, "pause"); },
    .resume = [](Job *job) { record(job, "resume"); },
    .user_resume = [](Job *job) { record(job, "user_resume"); },
    .complete = test_complete,
    .prepare = [](Job *job) {
        record(job, "prepare");
        return 0;
    },
    .commit = [](Job *job) { record(job, "commit"); },
    .abort = [](Job *job) {
        // Logged before the hook runs, so "abort" comes ahead of anything the hook causes.
        record(job, "abort");
        TestJob *s = container_of(job, TestJob, common);
        if (s->hook_abort) {
            (*s->hook_abort)(s);
        }
    },
    .clean = [](Job *job) { record(job, "clean"); },
    .cancel = [](Job *job, bool force) {
        // The log shows the force that was asked for. The return value can differ: with
        // cancel_soft set, a forced request is logged as "cancel-force" but answered with false;
        // without it, force is handed back unchanged.
        record(job, force ? "cancel-force" : "cancel-soft");
        return container_of(job, TestJob, common)->cancel_soft ? false : force;
    },
    .free = [](Job *job) { record(job, "free"); },
};

// The same without complete, prepare failing.
JobDriver failing_prepare_driver()
{
    // A copy, so the shared table stays as it is for the other jobs. The tests keep the result in
    // a local variable that outlives the jobs using it.
    JobDriver d = test_driver;
    d.complete = nullptr;
    d.prepare = [](Job *job) {
        record(job, "prepare");
        return -EINVAL;
    };
    return d;
}

std::vector<std::string> &events()
{
    static std::vector<std::string> ev;
    return ev;
}

// Other events are dropped, so the expected lists hold status changes alone, written as
// "j:running".
void watch_jobs(ZAPIEvent, ZDict *zmp)
{
    if (strcmp(zdict_get_str(zmp, "event"), "JOB_STATUS_CHANGE")) {
        return;
    }
    ZDict *data = zdict_get_zdict(zmp, "data");
    events().push_back(std::string(zdict_get_str(data, "id")) + ":" +
                       zdict_get_str(data, "status"));
}

// The opaque pointer is the id string given to create(), not the job, so the entry does not depend
// on the job's memory. A body failing with EIO gives "cb:j:-5".
void test_cb(void *opaque, int ret)
{
    std::lock_guard<std::mutex> g(calls_lock());
    calls().push_back("cb:" + std::string(static_cast<const char *>(opaque)) + ":" +
                      std::to_string(ret));
}

// Each test starts with empty logs and must end with an empty job list. Jobs that a test leaves
// behind are cancelled in TearDown(), so a test may stop with a job still parked.
class JobTest : public BlockTest
{
  protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        calls().clear();
        events().clear();
        zapi_event_set_watcher(watch_jobs);
    }
    void TearDown() override
    {
        // The order matters: cancel the jobs, let their remaining work run, check that none is
        // left, and then remove the watcher, before the base class takes down what the jobs ran
        // on.
        job_cancel_sync_all();
        run_pending();
        EXPECT_EQ(job_next(nullptr), nullptr);
        zapi_event_set_watcher(nullptr);
        BlockTest::TearDown();
    }

    // Returns a job that is created but not started. The id string is also the callback's opaque
    // pointer, so it must stay valid until the job has finished; the tests pass literals. A null
    // ctx means the main context.
    static TestJob *create(const char *id, Body body, int ret = 0, int flags = 0,
                           JobTxn *txn = nullptr, const JobDriver *drv = &test_driver,
                           AioContext *ctx = nullptr)
    {
        Error *err = nullptr;
        TestJob *s = static_cast<TestJob *>(
            job_create(id, drv, txn, ctx ? ctx : zuvo_get_aio_context(), flags, test_cb,
                       const_cast<char *>(id ? id : "internal"), &err));
        EXPECT_NE(s, nullptr) << take_error(err);
        if (s) {
            // Setting these after job_create() is early enough, since the body does not run before
            // job_start().
            s->body = body;
            s->ret = ret;
        }
        return s;
    }

    // Takes the entries out of the log, so the next call returns just what was added since. The
    // tests use this to drop the calls of a set-up phase.
    static Log take_calls()
    {
        Log l;
        std::lock_guard<std::mutex> g(calls_lock());
        l.swap(calls());
        return l;
    }
    static Log take_events()
    {
        Log l;
        l.swap(events());
        return l;
    }
    // Copies the status while the lock is held, as the job may be gone once it is released. An
    // unknown id gives JOB_STATUS__MAX, which equals no real state, so a comparison with an
    // expected state fails cleanly.
    static JobStatus status(const char *id)
    {
        job_lock();
        Job *job = job_get_locked(id);
        JobStatus s = job ? job->status : JOB_STATUS__MAX;
        job_unlock();
        return s;
    }
    // For conditions that another thread or a timer brings about. The poll does not block, so cond
    // is tested about every 100 microseconds. It is called once more at the end and so must stay
    // true once it has become true. A failed ASSERT_TRUE leaves this helper, not the calling test.
    static void poll_until(const std::function<bool()> &cond, int max_ms = 5000)
    {
        // The cast comes before the multiplication: 5000 ms is 5000000000 ns, which does not fit
        // in a 32-bit int.
        int64_t end = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) + (int64_t)max_ms * 1000000;
        while (!cond() && zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) < end) {
            aio_poll(zuvo_get_aio_context(), false);
            g_usleep(100);
        }
        ASSERT_TRUE(cond());
    }
    // Runs a command by job id and gives back its error text; the tests read an empty string as
    // success.
    static std::string cmd(void (*fn)(const char *, Error **), const char *id)
    {
        Error *err = nullptr;
        fn(id, &err);
        return take_error(err);
    }
};

// ---- Life paths ----

TEST_F(JobTest, AutomaticLife)
{
    TestJob *s = create("j", Body::Return);
    EXPECT_EQ(take_events(), (Log{"j:created"}));
    job_lock();
    // A new job counts as paused, with one pause held on it, until job_start() lets it go. That is
    // why a pause_count of 1 is right before any user has paused it.
    EXPECT_TRUE(s->common.paused);
    EXPECT_EQ(s->common.pause_count, 1);
    job_unlock();
    job_start(&s->common);
    run_pending();
    EXPECT_EQ(take_events(),
              (Log{"j:running", "j:waiting", "j:pending", "j:concluded", "j:null"}));
    EXPECT_EQ(take_calls(),
              (Log{"run:j", "prepare:j", "commit:j", "clean:j", "cb:j:0", "free:j"}));
}

TEST_F(JobTest, ManualFinalizeAndDismiss)
{
    // The two flags make the job stop twice, in pending and in concluded, each time until a
    // command moves it on. Without them it would run through both states inside run_pending().
    TestJob *s = create("j", Body::Return, 0, JOB_MANUAL_FINALIZE | JOB_MANUAL_DISMISS);
    job_start(&s->common);
    run_pending();
    EXPECT_EQ(status("j"), JOB_STATUS_PENDING);
    EXPECT_EQ(cmd(zmp_job_dismiss, "j"),
              "Job 'j' in state 'pending' cannot accept command verb 'dismiss'");
    EXPECT_EQ(cmd(zmp_job_finalize, "j"), "");
    // No run_pending() in between: finalize carries the job to concluded before the command
    // returns.
    EXPECT_EQ(status("j"), JOB_STATUS_CONCLUDED);
    EXPECT_EQ(cmd(zmp_job_finalize, "j"),
              "Job 'j' in state 'concluded' cannot accept command verb 'finalize'");
    EXPECT_EQ(cmd(zmp_job_dismiss, "j"), "");
    EXPECT_EQ(take_events(), (Log{"j:created", "j:running", "j:waiting", "j:pending",
                                  "j:concluded", "j:null"}));
    EXPECT_EQ(take_calls(),
              (Log{"run:j", "prepare:j", "commit:j", "clean:j", "cb:j:0", "free:j"}));
}

TEST_F(JobTest, FailureKeepsItsErrorUntilDismissed)
{
    // A failed body skips waiting and pending and goes to aborting, so prepare and commit are
    // missing from the expected calls. Manual dismissal keeps the job, and with it the error text,
    // available to the query.
    TestJob *s = create("j", Body::Return, -EIO, JOB_MANUAL_DISMISS);
    job_start(&s->common);
    run_pending();
    JobInfoList *list = zmp_query_jobs(&error_abort);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->value->status, JOB_STATUS_CONCLUDED);
    EXPECT_STREQ(list->value->error, "body failed");
    zapi_free_JobInfoList(list);
    EXPECT_EQ(cmd(zmp_job_cancel, "j"),
              "Job 'j' in state 'concluded' cannot accept command verb 'cancel'");
    EXPECT_EQ(cmd(zmp_job_dismiss, "j"), "");
    EXPECT_EQ(zmp_query_jobs(&error_abort), nullptr);
    EXPECT_EQ(take_events(),
              (Log{"j:created", "j:running", "j:aborting", "j:concluded", "j:null"}));
    EXPECT_EQ(take_calls(), (Log{"run:j", "abort:j", "clean:j", "cb:j:-5", "free:j"}));
}

TEST_F(JobTest, ErrorWithoutMessageGetsTheErrnoText)
{
    JobDriver d = test_driver;
    // Fails without touching errp, which leaves the core to supply a message from the code.
    d.run = [](Job *, Error **) { return -ENOSPC; };
    TestJob *s = create("j", Body::Return, 0, JOB_MANUAL_DISMISS, nullptr, &d);
    job_start(&s->common);
    run_pending();
    job_lock();
    EXPECT_STREQ(error_get_pretty(s->common.err), strerror(ENOSPC));
    job_unlock();
    EXPECT_EQ(cmd(zmp_job_dismiss, "j"), "");
}

TEST_F(JobTest, ForcedCancelOfAYieldingJob)
{
    TestJob *s = create("j", Body::Yield);
    job_start(&s->common);
    run_pending();
    // Drops "run:j", so the list below starts with the cancel.
    take_calls();
    // The job command asks for a forced cancel, as the "cancel-force" entry shows. The body would
    // have returned 0, yet the callback must get -ECANCELED.
    EXPECT_EQ(cmd(zmp_job_cancel, "j"), "");
    run_pending();
    EXPECT_EQ(take_events(),
              (Log{"j:created", "j:running", "j:aborting", "j:concluded", "j:null"}));
    EXPECT_EQ(take_calls(), (Log{"cancel-force:j", "abort:j", "clean:j",
                                 "cb:j:" + std::to_string(-ECANCELED), "free:j"}));
}

TEST_F(JobTest, NeverStartedCancelRunsAbortCleanAndCallback)
{
    TestJob *s = create("j", Body::Return, 0, JOB_MANUAL_DISMISS);
    Notifier n;
    // Static, because a lambda turned into a plain function pointer cannot capture a local
    // variable. It is reset by hand since it keeps its value if the test is run again in the same
    // process.
    static int notified;
    notified = 0;
    n.notify = [](Notifier *, void *) { notified++; };
    job_lock();
    notifier_list_add(&s->common.on_finalize_cancelled, &n);
    // The whole end of the job happens inside this call, as there is no coroutine to wait for. The
    // job is already freed when it returns, so s must not be used after this.
    job_cancel_locked(&s->common, true);
    job_unlock();
    EXPECT_EQ(notified, 0) << "no notification for a job that never ran";
    EXPECT_EQ(take_events(), (Log{"j:created", "j:aborting", "j:concluded", "j:null"}))
        << "dismissed even with manual dismissal";
    EXPECT_EQ(take_calls(), (Log{"cancel-force:j", "abort:j", "clean:j",
                                 "cb:j:" + std::to_string(-ECANCELED), "free:j"}));
}

TEST_F(JobTest, EarlyFailRunsOnlyFree)
{
    TestJob *s = create("j", Body::Return);
    // For a job that was created but must not start: no abort, no clean and no callback, in
    // contrast to cancelling it in the same state.
    job_early_fail(&s->common);
    EXPECT_EQ(take_events(), (Log{"j:created", "j:null"}));
    EXPECT_EQ(take_calls(), (Log{"free:j"}));
}

TEST_F(JobTest, ReadyStandbyReady)
{
    TestJob *s = create("j", Body::Ready);
    job_start(&s->common);
    run_pending();
    EXPECT_EQ(status("j"), JOB_STATUS_READY);
    EXPECT_EQ(cmd(zmp_job_pause, "j"), "");
    run_pending();
    // Standby is the paused form of ready, so the resume has to lead back to ready and not to
    // running.
    EXPECT_EQ(status("j"), JOB_STATUS_STANDBY);
    EXPECT_EQ(cmd(zmp_job_pause, "j"), "Job is already paused");
    EXPECT_EQ(cmd(zmp_job_resume, "j"), "");
    run_pending();
    EXPECT_EQ(status("j"), JOB_STATUS_READY);
    EXPECT_EQ(cmd(zmp_job_complete, "j"), "");
    run_pending();
    EXPECT_EQ(take_events(),
              (Log{"j:created", "j:running", "j:ready", "j:standby", "j:ready", "j:waiting",
                   "j:pending", "j:concluded", "j:null"}));
    EXPECT_EQ(take_calls(), (Log{"run:j", "pause:j", "user_resume:j", "resume:j", "complete:j",
                                 "prepare:j", "commit:j", "clean:j", "cb:j:0", "free:j"}));
}

// ---- Verbs through the commands ----

const char *const verb_names[] = {"cancel", "pause", "resume", "complete", "dismiss",
                                  "finalize"};
// The arrays verb_names, verb_cmds and verbs run in parallel: one index stands for the same verb
// in all three, for example 1 for pause. A new verb needs an entry at the same place in each, and
// a higher loop bound in check_verbs().
void (*const verb_cmds[])(const char *, Error **) = {zmp_job_cancel, zmp_job_pause,
                                                      zmp_job_resume, zmp_job_complete,
                                                      zmp_job_dismiss, zmp_job_finalize};
const JobVerb verbs[] = {JOB_VERB_CANCEL, JOB_VERB_PAUSE, JOB_VERB_RESUME,
                         JOB_VERB_COMPLETE, JOB_VERB_DISMISS, JOB_VERB_FINALIZE};

// Every verb refused in STATE by the commands gets the table's message;
// the accepted ones pass the check.
void check_verbs(const char *id, const char *state, std::initializer_list<JobVerb> accepted)
{
    for (size_t i = 0; i < 6; i++) {
        bool ok = std::find(accepted.begin(), accepted.end(), verbs[i]) != accepted.end();
        // Accepted verbs are tried against the table alone. Running the command would change the
        // job, for example cancel it, and the remaining verbs would then be checked in another
        // state.
        if (ok) {
            job_lock();
            Job *job = job_get_locked(id);
            EXPECT_EQ(job_apply_verb_locked(job, verbs[i], &error_abort), 0)
                << state << " " << verb_names[i];
            job_unlock();
            continue;
        }
        Error *err = nullptr;
        // A refused command leaves the job's state alone, so it is run for real, which also checks
        // the message the user sees.
        verb_cmds[i](id, &err);
        std::string want = std::string("Job '") + id + "' in state '" + state +
                           "' cannot accept command verb '" + verb_names[i] + "'";
        std::string got = err ? error_get_pretty(err) : "";
        error_free(err);
        if (verbs[i] == JOB_VERB_RESUME && got == "Can't resume a job that was not paused") {
            continue;  // checked before the table
        }
        EXPECT_EQ(got, want) << state << " " << verb_names[i];
    }
}

TEST_F(JobTest, VerbTableInEveryHeldState)
{
    using V = JobVerb;
    // Resume belongs here even for a job that is not paused: the table lets it through, and the
    // resume command then refuses it with its own message.
    const std::initializer_list<V> live = {JOB_VERB_CANCEL, JOB_VERB_PAUSE, JOB_VERB_RESUME};
    // Park keeps the job running until released, and the two manual flags hold it in pending and
    // concluded, so each state lasts long enough to be checked.
    TestJob *s = create("j", Body::Park, 0, JOB_MANUAL_FINALIZE | JOB_MANUAL_DISMISS);
    check_verbs("j", "created", live);
    job_start(&s->common);
    run_pending();
    check_verbs("j", "running", live);
    EXPECT_EQ(cmd(zmp_job_complete, "j"),
              "Job 'j' in state 'running' cannot accept command verb 'complete'");
    EXPECT_EQ(cmd(zmp_job_resume, "j"), "Can't resume a job that was not paused");
    EXPECT_EQ(cmd(zmp_job_pause, "j"), "");
    run_pending();
    EXPECT_EQ(status("j"), JOB_STATUS_PAUSED);
    check_verbs("j", "paused", live);
    EXPECT_EQ(cmd(zmp_job_resume, "j"), "");
    run_pending();
    EXPECT_EQ(status("j"), JOB_STATUS_RUNNING);
    // Release first, then wake: a wake-up alone would send the parked body round its loop again.
    s->release = true;
    job_enter(&s->common);
    run_pending();
    EXPECT_EQ(status("j"), JOB_STATUS_PENDING);
    check_verbs("j", "pending", {JOB_VERB_CANCEL, JOB_VERB_FINALIZE});
    EXPECT_EQ(cmd(zmp_job_finalize, "j"), "");
    check_verbs("j", "concluded", {JOB_VERB_DISMISS});
    EXPECT_EQ(cmd(zmp_job_dismiss, "j"), "");

    // Ready and standby.
    TestJob *r = create("r", Body::Ready);
    job_start(&r->common);
    run_pending();
    check_verbs("r", "ready", {JOB_VERB_CANCEL, JOB_VERB_PAUSE, JOB_VERB_RESUME,
                               JOB_VERB_COMPLETE});
    EXPECT_EQ(cmd(zmp_job_pause, "r"), "");
    run_pending();
    check_verbs("r", "standby", {JOB_VERB_CANCEL, JOB_VERB_PAUSE, JOB_VERB_RESUME,
                                 JOB_VERB_COMPLETE});
    EXPECT_EQ(cmd(zmp_job_resume, "r"), "");
    EXPECT_EQ(cmd(zmp_job_complete, "r"), "");
    run_pending();

    // Waiting: a member whose partner has not finished.  Aborting: seen
    // from the driver's abort.
    JobTxn *txn = job_txn_new();
    // w returns at once and p yields. Since they share a transaction, w must wait for p, which
    // holds it in the waiting state.
    TestJob *w = create("w", Body::Return, 0, 0, txn);
    TestJob *p = create("p", Body::Yield, 0, 0, txn);
    // Drops the reference from job_txn_new(). The transaction still lives on with its two members,
    // so it needs no clean-up later.
    job_txn_unref(txn);
    job_start(&w->common);
    job_start(&p->common);
    run_pending();
    EXPECT_EQ(status("w"), JOB_STATUS_WAITING);
    check_verbs("w", "waiting", {JOB_VERB_CANCEL});
    // Aborting begins and ends within one run of pending work, so the test cannot look at it from
    // outside. The empty list means that even cancel is refused there.
    std::function<void(TestJob *)> in_abort = [](TestJob *) {
        check_verbs("p", "aborting", {});
    };
    p->hook_abort = &in_abort;
    EXPECT_EQ(cmd(zmp_job_cancel, "p"), "");
    run_pending();
    // Cancelling p also ended w, although w's own body had succeeded.
    EXPECT_EQ(job_next(nullptr), nullptr);

    EXPECT_EQ(cmd(zmp_job_pause, "nosuch"), "Job not found");
    // An internal job has no id and cannot be reached by the commands, so it has to finish on its
    // own.
    TestJob *internal = create(nullptr, Body::Return, 0, JOB_INTERNAL);
    EXPECT_EQ(zmp_query_jobs(&error_abort), nullptr) << "internal jobs are not listed";
    job_start(&internal->common);
    run_pending();
}

// ---- Edge cases ----

TEST_F(JobTest, IdChecksAndReuseOnlyAfterDismiss)
{
    // One row for each reason to refuse an id: given for an internal job, starting with a digit,
    // holding a space, and missing. The id "a.b-c_1" further down shows that dots, dashes and
    // underscores are accepted after the first letter.
    struct Case {
        const char *id;
        int flags;
        const char *error;
    } cases[] = {
        {"x", JOB_INTERNAL, "Cannot specify job ID for internal job"},
        {"1abc", 0, "Invalid job ID '1abc'"},
        {"a b", 0, "Invalid job ID 'a b'"},
        {nullptr, 0, "An explicit job ID is required"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(job_create(c.id, &test_driver, nullptr, zuvo_get_aio_context(), c.flags,
                             nullptr, nullptr, &err),
                  nullptr);
        EXPECT_EQ(take_error(err), c.error);
    }
    EXPECT_EQ(take_events(), Log{}) << "a refused id leaves no trace";
    // Manual dismissal keeps the finished job in the list, so its id stays taken until the dismiss
    // command.
    TestJob *s = create("a.b-c_1", Body::Return, 0, JOB_MANUAL_DISMISS);
    job_start(&s->common);
    run_pending();
    Error *err = nullptr;
    EXPECT_EQ(job_create("a.b-c_1", &test_driver, nullptr, zuvo_get_aio_context(), 0, nullptr,
                         nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Job ID 'a.b-c_1' already in use");
    EXPECT_EQ(cmd(zmp_job_dismiss, "a.b-c_1"), "");
    TestJob *again = create("a.b-c_1", Body::Return);
    // Ends the second job without running it; that it could be created is all that matters here.
    job_early_fail(&again->common);
}

TEST_F(JobTest, SoftCancelAfterReturnIsIgnoredAndNeverClearsForce)
{
    // Manual finalize holds the job in pending, which gives a point where the body has returned
    // but the outcome is not yet settled.
    TestJob *s = create("j", Body::Return, 0, JOB_MANUAL_FINALIZE);
    job_start(&s->common);
    run_pending();
    EXPECT_EQ(status("j"), JOB_STATUS_PENDING);
    job_lock();
    s->cancel_soft = true;
    job_cancel_locked(&s->common, false);
    EXPECT_FALSE(s->common.cancelled) << "a soft request after the body returned";
    job_unlock();
    EXPECT_EQ(cmd(zmp_job_finalize, "j"), "");
    // The driver still hears of the soft request, but the job goes on to commit and reports 0.
    EXPECT_EQ(take_calls(), (Log{"run:j", "cancel-soft:j", "prepare:j", "commit:j", "clean:j",
                                 "cb:j:0", "free:j"}));

    TestJob *f = create("f", Body::Park);
    job_start(&f->common);
    run_pending();
    job_lock();
    // The flags are set by hand because a real forced cancel would also wake the job and end it.
    // This way it is still parked when the soft request arrives.
    f->common.cancelled = true;
    f->common.force_cancel = true;
    f->cancel_soft = true;
    job_cancel_locked(&f->common, false);
    EXPECT_TRUE(job_is_cancelled_locked(&f->common)) << "the forced request stays";
    job_unlock();
    run_pending();
}

TEST_F(JobTest, CancelUndoesAUserPauseWithoutWaking)
{
    TestJob *s = create("j", Body::Park);
    job_start(&s->common);
    run_pending();
    EXPECT_EQ(cmd(zmp_job_pause, "j"), "");
    run_pending();
    take_calls();
    job_lock();
    s->cancel_soft = true;
    // Not busy means that the coroutine is resting in its pause, so the cancel below meets a job
    // that is not running.
    bool busy_before = s->common.busy;
    job_unlock();
    EXPECT_FALSE(busy_before);
    // The soft cancel goes through the driver, which keeps it soft.
    job_lock();
    job_cancel_locked(&s->common, false);
    EXPECT_FALSE(s->common.user_paused);
    EXPECT_EQ(s->common.pause_count, 0);
    job_unlock();
    // Nothing was run since the cancel, so these entries come from that call itself: first the
    // driver is asked, then the user's pause is undone.
    Log got = take_calls();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "cancel-soft:j");
    EXPECT_EQ(got[1], "user_resume:j");
    // With the pause gone, this release and wake-up are enough to finish the job; a leftover pause
    // count would have kept it still.
    s->release = true;
    job_enter(&s->common);
    run_pending();
}

TEST_F(JobTest, TwoMembersFinishTogetherNewestFirst)
{
    JobTxn *txn = job_txn_new();
    TestJob *a = create("a", Body::Return, 0, 0, txn);
    TestJob *b = create("b", Body::Yield, 0, 0, txn);
    job_txn_unref(txn);
    job_start(&a->common);
    job_start(&b->common);
    run_pending();
    EXPECT_EQ(status("a"), JOB_STATUS_WAITING);
    take_calls();
    // The last member to finish sets off the end of the whole transaction.
    job_enter(&b->common);
    run_pending();
    // Both prepares come before the first commit, so a failing prepare can still stop the pair.
    // After that each job does commit, clean and callback as a block, b before a.
    EXPECT_EQ(take_calls(), (Log{"prepare:b", "prepare:a", "commit:b", "clean:b", "cb:b:0",
                                 "commit:a", "clean:a", "cb:a:0", "free:a", "free:b"}));
}

TEST_F(JobTest, AFailingMemberAbortsTheOther)
{
    JobTxn *txn = job_txn_new();
    // Nothing releases a, so it can end just because b's failure cancels it.
    TestJob *a = create("a", Body::Park, 0, 0, txn);
    TestJob *b = create("b", Body::Return, -EIO, 0, txn);
    job_txn_unref(txn);
    job_start(&a->common);
    job_start(&b->common);
    run_pending();
    Log ev = take_events();
    EXPECT_NE(std::find(ev.begin(), ev.end(), "a:aborting"), ev.end());
    EXPECT_NE(std::find(ev.begin(), ev.end(), "b:aborting"), ev.end());
    Log c = take_calls();
    EXPECT_NE(std::find(c.begin(), c.end(), "abort:a"), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "abort:b"), c.end());
    EXPECT_EQ(std::find(c.begin(), c.end(), "commit:a"), c.end());
    // Compares positions in the log: the cancel must come before the abort. If "cancel-force:a"
    // were missing, find() would give end(), which is not below any position, and the check would
    // fail.
    EXPECT_EQ(std::find(c.begin(), c.end(), "cancel-force:a") < std::find(c.begin(), c.end(),
                                                                         "abort:a"),
              true);
}

TEST_F(JobTest, OneMemberWithoutAutoFinalizeHoldsBoth)
{
    JobTxn *txn = job_txn_new();
    // The manual flag of a also holds b, which on its own would have gone straight on.
    TestJob *a = create("a", Body::Return, 0, JOB_MANUAL_FINALIZE, txn);
    TestJob *b = create("b", Body::Return, 0, 0, txn);
    job_txn_unref(txn);
    job_start(&a->common);
    job_start(&b->common);
    run_pending();
    EXPECT_EQ(status("a"), JOB_STATUS_PENDING);
    EXPECT_EQ(status("b"), JOB_STATUS_PENDING);
    EXPECT_EQ(cmd(zmp_job_finalize, "b"), "") << "any member finalises the transaction";
    EXPECT_EQ(job_next(nullptr), nullptr);
}

TEST_F(JobTest, FailingPrepareAbortsThePreparedToo)
{
    JobDriver bad = failing_prepare_driver();
    JobTxn *txn = job_txn_new();
    // Created first and so prepared last: b has already been prepared when this one returns
    // -EINVAL, and that is the case under test.
    TestJob *a = create("a", Body::Return, 0, 0, txn, &bad);
    TestJob *b = create("b", Body::Return, 0, 0, txn);
    job_txn_unref(txn);
    job_start(&a->common);
    job_start(&b->common);
    run_pending();
    Log c = take_calls();
    // b (newest) prepares, a fails: both abort, nothing commits.
    EXPECT_NE(std::find(c.begin(), c.end(), "prepare:b"), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "abort:b"), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "abort:a"), c.end());
    EXPECT_EQ(std::find(c.begin(), c.end(), "commit:b"), c.end());
}

TEST_F(JobTest, PauseWakesASleeperThatSkipsTheRest)
{
    TestJob *s = create("j", Body::Sleep);
    // One minute, far above the 5 seconds poll_until() allows. If the job slept out the rest after
    // the resume, the wait below would time out. The LL suffix keeps the product from overflowing
    // an int.
    s->sleep_ns = 60LL * 1000000000;
    job_start(&s->common);
    run_pending();
    job_lock();
    // Shows that the job is really asleep on its timer, so the pause below has a sleeper to wake.
    EXPECT_TRUE(timer_pending(&s->common.sleep_timer));
    job_unlock();
    job_pause(&s->common);
    run_pending();
    EXPECT_EQ(status("j"), JOB_STATUS_PAUSED);
    job_resume(&s->common);
    poll_until([&] { return job_next(nullptr) == nullptr; });
    EXPECT_EQ(take_calls().front(), "run:j");

    // A resume alone does not wake a sleeper; 0 ns is one yield.
    TestJob *z = create("z", Body::Sleep);
    z->sleep_ns = 0;
    job_start(&z->common);
    poll_until([&] { return job_next(nullptr) == nullptr; });
}

TEST_F(JobTest, CancelSyncAllEmptiesTheListWithManualDismiss)
{
    // Three different stages: a has concluded and waits for a dismissal, b is parked and c was
    // never started. All must go without a dismiss command.
    TestJob *a = create("a", Body::Return, 0, JOB_MANUAL_DISMISS);
    TestJob *b = create("b", Body::Park, 0, JOB_MANUAL_DISMISS);
    create("c", Body::Return, 0, JOB_MANUAL_DISMISS);  // never started
    job_start(&a->common);
    job_start(&b->common);
    run_pending();
    EXPECT_EQ(status("a"), JOB_STATUS_CONCLUDED);
    job_cancel_sync_all();
    EXPECT_EQ(job_next(nullptr), nullptr);
}

TEST_F(JobTest, FailingFinishingOperationReturnsEbusy)
{
    // Without a complete callback the job can get ready but cannot be told to finish.
    JobDriver d = test_driver;
    d.complete = nullptr;
    TestJob *s = create("j", Body::Ready, 0, 0, nullptr, &d);
    job_start(&s->common);
    run_pending();
    Error *err = nullptr;
    job_lock();
    EXPECT_EQ(job_complete_sync_locked(&s->common, &err), -EBUSY);
    job_unlock();
    EXPECT_EQ(take_error(err), "The active block job 'j' cannot be completed");
    EXPECT_EQ(status("j"), JOB_STATUS_READY) << "the job goes on";
    job_lock();
    // The refused completion left the job alive in ready, so it has to be cancelled here to end.
    EXPECT_EQ(job_cancel_sync_locked(&s->common, true), -ECANCELED);
    job_unlock();
}

TEST_F(JobTest, CommandFlags)
{
    ZmpCommandList cmds = ZTAILQ_HEAD_INITIALIZER(cmds);
    // Fills a list local to the test, so the loop at the end has to free its entries.
    zmp_init_marshal(&cmds);
    for (const char *name : {"job-pause", "job-resume", "job-cancel", "job-complete",
                             "job-dismiss", "job-finalize", "query-jobs"}) {
        ZmpCommand *c = zmp_find_command(&cmds, name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(c->options, 0) << name << " is refused before the machine is configured";
    }
    for (const char *name : {"blockdev-create", "x-blockdev-amend", "query-block-jobs"}) {
        ZmpCommand *c = zmp_find_command(&cmds, name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(c->options, ZCO_ALLOW_PRECONFIG) << name;
    }
    EXPECT_NE(zmp_find_command(&cmds, "x-blockdev-amend")->features, 0u) << "unstable";
    ZmpCommand *c;
    // The head is read afresh on each turn, and an entry is unlinked before it is freed because
    // the link is stored inside it.
    while ((c = ZTAILQ_FIRST(&cmds))) {
        ZTAILQ_REMOVE(&cmds, c, node);
        g_free(c);
    }
}

// ---- A job in an I/O thread ----

TEST_F(JobTest, PauseMoveResumeCancelAcrossThreads)
{
    // The thread must outlive the jobs that run in it, so it is destroyed after the last round.
    IOThread *io = iothread_create("job-thread", &error_abort);
    AioContext *ioctx = iothread_get_aio_context(io);
    for (int round = 0; round < 1000; round++) {
        TestJob *s = create("t", Body::Park, 0, 0, nullptr, &test_driver, ioctx);
        job_start(&s->common);
        // Follows the start directly, so the pause may reach the job before, during or after its
        // first steps in the other thread. The many rounds are there to meet these different
        // timings.
        job_pause(&s->common);
        // The job is moved only once it rests in a pause, as its coroutine must not be running in
        // the old context when the context changes.
        poll_until([&] { return job_is_paused(&s->common); });
        // Round 0 moves the job to the main context, round 1 sets the I/O thread again, and so on
        // in turn.
        job_set_aio_context(&s->common, round % 2 ? ioctx : zuvo_get_aio_context());
        job_resume(&s->common);
        job_lock();
        // Comes right after the resume, so the cancel may meet a job that has not left its pause
        // yet. The synchronous form ends it before the next round uses the id "t" again.
        job_cancel_sync_locked(&s->common, true);
        job_unlock();
        ASSERT_EQ(job_next(nullptr), nullptr) << round;
    }
    calls().clear();
    events().clear();
    iothread_destroy(io);
}

// ---- Creation and amendment ----

struct CreateRecord {
    // 99 is neither of the values the test expects, 0 and 1, so a match shows that the snapshot
    // was really written.
    uint64_t cur = 99, total = 99;
    std::string filename;
    int ret = 0;
    bool in_main = false;
};
// The driver function has no argument for test data, so the wanted result goes in and the
// observations come out through this global.
CreateRecord create_rec;

// Runs as the body of the creation job and finds that job by its fixed id, so the test has to
// start it as "c". The job cannot go away during the call, since it is still running.
int coroutine_fn rec_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    create_rec.in_main = zuvo_get_current_aio_context() == zuvo_get_aio_context();
    job_lock();
    Job *job = job_get_locked("c");
    job_unlock();
    progress_get_snapshot(&job->progress, &create_rec.cur, &create_rec.total);
    create_rec.filename = opts->u.file.filename;
    if (create_rec.ret) {
        error_setg(errp, "creation refused by the driver");
    }
    return create_rec.ret;
}

TEST_F(JobTest, CreationJobProgressCopyAndError)
{
    BlockDriver drv = {};
    drv.format_name = "file";
    drv.bdrv_co_create = rec_co_create;
    for (int ret : {0, -EIO}) {
        create_rec = {};
        // Set after the reset above, which would otherwise put it back to 0.
        create_rec.ret = ret;
        BlockdevCreateOptions *opts = g_new0(BlockdevCreateOptions, 1);
        opts->driver = BLOCKDEV_DRIVER_FILE;
        opts->u.file.filename = g_strdup("made.img");
        opts->u.file.size = 4096;
        ASSERT_TRUE(blockdev_create_start("c", &drv, opts, &error_abort));
        zapi_free_BlockdevCreateOptions(opts);  // the job has its own copy
        run_pending();
        // The caller's options were freed before the job ran, so the right name here proves that
        // the job used its copy.
        EXPECT_EQ(create_rec.filename, "made.img");
        EXPECT_EQ(create_rec.cur, 0u);
        EXPECT_EQ(create_rec.total, 1u);
        EXPECT_TRUE(create_rec.in_main);
        JobInfoList *list = zmp_query_jobs(&error_abort);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->value->type, JOB_TYPE_CREATE);
        EXPECT_EQ(list->value->status, JOB_STATUS_CONCLUDED) << "kept until dismissed";
        // Progress goes from 0 of 1 inside the driver to 1 of 1 afterwards, in the failing round
        // too.
        EXPECT_EQ(list->value->current_progress, 1);
        EXPECT_EQ(list->value->total_progress, 1);
        if (ret) {
            EXPECT_STREQ(list->value->error, "creation refused by the driver");
        } else {
            EXPECT_EQ(list->value->error, nullptr);
        }
        zapi_free_JobInfoList(list);
        EXPECT_EQ(cmd(zmp_job_dismiss, "c"), "");
    }
    Log ev = take_events();
    EXPECT_EQ(ev[0], "c:created");
    // The log covers both rounds. The first one, which succeeds, gives created, running, waiting,
    // pending and concluded, so concluded has index 4.
    EXPECT_EQ(ev[4], "c:concluded");
}

struct AmendRecord {
    int pre_run_ret = 0;
    int cleans = 0;
    bool ran_in_thread = false;
    AioContext *want = nullptr;
};
AmendRecord amend_rec;

TEST_F(JobTest, AmendmentChecksPreRunAndReferences)
{
    IOThread *io = iothread_create("amend-thread", &error_abort);
    // Static storage keeps the driver valid for the global driver list and the node that point to
    // it. The assignment below clears what an earlier run of this test may have left.
    static BlockDriver drv;
    drv = BlockDriver();
    drv.format_name = "raw";
    drv.bdrv_co_amend = [](BlockDriverState *, BlockdevAmendOptions *, bool force,
                           Error **) {
        amend_rec.ran_in_thread = zuvo_get_current_aio_context() == amend_rec.want;
        // Sets no error on failure, so the text the job reports must come from the code. The
        // result also shows which force value arrived.
        return force ? 0 : -EINVAL;
    };
    drv.bdrv_amend_pre_run = [](BlockDriverState *, Error **errp) {
        if (amend_rec.pre_run_ret) {
            error_setg(errp, "pre-run refused");
        }
        return amend_rec.pre_run_ret;
    };
    drv.bdrv_amend_clean = [](BlockDriverState *) { amend_rec.cleans++; };
    // The global list is put aside and replaced by one that holds this driver alone, so the name
    // "raw" leads here and "file" is not found. It has to be restored at the end for the tests
    // that follow.
    BdrvDrivers saved = bdrv_drivers;
    ZLIST_INIT(&bdrv_drivers);
    bdrv_register(&drv);
    BlockDriverState *bs = test_node_new(&bdrv_test_leaf, "amend-node", BDRV_OPEN_READ_WRITE,
                                         65536, 512);
    // Moved while the node still has its own driver; the job is then expected to run in the node's
    // thread.
    bdrv_try_change_aio_context(bs, iothread_get_aio_context(io), nullptr, &error_abort);
    bs->drv = &drv;  // the node's format is the amending driver
    amend_rec = {};
    amend_rec.want = iothread_get_aio_context(io);
    // The baseline for the checks below: a refused amendment leaves the count unchanged, and a
    // live job adds one.
    int refs = bs->refcnt;

    BlockdevAmendOptions opts = {};
    opts.driver = BLOCKDEV_DRIVER_FILE;
    Error *err = nullptr;
    zmp_x_blockdev_amend("a", "amend-node", &opts, false, false, &err);
    EXPECT_EQ(take_error(err), "Block driver 'file' not found or not supported");
    opts.driver = BLOCKDEV_DRIVER_RAW;
    zmp_x_blockdev_amend("a", "nx", &opts, false, false, &err);
    EXPECT_EQ(take_error(err), "Cannot find device='' nor node-name='nx'");

    // The pre-run hook fails after the job has been created, so the command has to undo the job
    // and its reference to the node by itself.
    amend_rec.pre_run_ret = -EPERM;
    zmp_x_blockdev_amend("a", "amend-node", &opts, false, false, &err);
    EXPECT_EQ(take_error(err), "pre-run refused");
    EXPECT_EQ(job_next(nullptr), nullptr) << "no job remains";
    EXPECT_EQ(amend_rec.cleans, 1) << "the clean hook ran";
    EXPECT_EQ(bs->refcnt, refs);

    amend_rec.pre_run_ret = 0;
    // The last two flags say that force is given and what it is.
    zmp_x_blockdev_amend("a", "amend-node", &opts, true, true, &error_abort);
    EXPECT_EQ(bs->refcnt, refs + 1) << "the job holds the node";
    // The job runs in the I/O thread, so its end has to be waited for and not just run here.
    poll_until([&] { return status("a") == JOB_STATUS_CONCLUDED; });
    EXPECT_TRUE(amend_rec.ran_in_thread);
    EXPECT_EQ(cmd(zmp_job_dismiss, "a"), "");
    EXPECT_EQ(bs->refcnt, refs) << "released at dismissal";
    // One from the refused attempt and one from this job: the clean hook runs once for each
    // attempt that got as far as pre-run.
    EXPECT_EQ(amend_rec.cleans, 2);

    // "force" absent means false: this driver then fails.
    zmp_x_blockdev_amend("a", "amend-node", &opts, false, true, &error_abort);
    poll_until([&] { return status("a") == JOB_STATUS_CONCLUDED; });
    JobInfoList *list = zmp_query_jobs(&error_abort);
    // The force value passed was true but marked as absent, so the driver saw false and returned
    // -EINVAL.
    EXPECT_STREQ(list->value->error, strerror(EINVAL));
    zapi_free_JobInfoList(list);
    EXPECT_EQ(cmd(zmp_job_dismiss, "a"), "");

    // Undone in reverse: the node gets back the driver it was opened with and returns to the main
    // context before it is released, and the thread goes last, when nothing uses it any more.
    bs->drv = &bdrv_test_leaf;
    bdrv_try_change_aio_context(bs, zuvo_get_aio_context(), nullptr, &error_abort);
    bdrv_unref(bs);
    bdrv_drivers = saved;
    iothread_destroy(io);
    take_events();
}

}  // namespace
