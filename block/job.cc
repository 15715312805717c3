// The job core: the job list, the state machine and its verb table, the
// coroutine's life with its pause points, yields and sleeps, cancellation,
// and the completion and finalisation of a transaction's jobs in the main
// loop.
#include "util/osdep.h"
#include "block/job.h"
#include "system/bzl.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/util.h"
#include "zapi/zapi-events-job.h"
#include "trace/trace-block.h"

#include <new>
#include <string.h>

ZuvoMutex job_mutex;

static ZLIST_HEAD(, Job) jobs = ZLIST_HEAD_INITIALIZER(jobs);

ZUVO_CONSTRUCTOR(job_init)
{
    zuvo_mutex_init(&job_mutex);
}

void job_lock(void)
{
    zuvo_mutex_lock(&job_mutex);
}

void job_unlock(void)
{
    zuvo_mutex_unlock(&job_mutex);
}

// Runs STMT with the job mutex released.
#define WITHOUT_JOB_LOCK(stmt)                                                                   \
    do {                                                                                         \
        job_unlock();                                                                            \
        stmt;                                                                                    \
        job_lock();                                                                              \
    } while (0)

// ---- The two tables ----

constexpr bool JobSTT[JOB_STATUS__MAX][JOB_STATUS__MAX] = {
    //          U  C  R  P  Y  S  W  D  X  E  N
    /* U: */ {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* C: */ {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    /* R: */ {0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0},
    /* P: */ {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    /* Y: */ {0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0},
    /* S: */ {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    /* W: */ {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
    /* D: */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* X: */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* E: */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    /* N: */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

constexpr bool JobVerbTable[JOB_VERB__MAX][JOB_STATUS__MAX] = {
    //                 U  C  R  P  Y  S  W  D  X  E  N
    /* cancel */    {0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
    /* pause */     {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* resume */    {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* set-speed */ {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* complete */  {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
    /* dismiss */   {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    /* finalize */  {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
    /* change */    {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
};

// A broken invariant of the job core: reported with the value, then fatal.
#define JOB_ASSERT(cond, fmt, ...)                                                               \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            error_report("job: %s: " fmt, #cond, ##__VA_ARGS__);                                 \
            abort();                                                                             \
        }                                                                                        \
    } while (0)

static const char *status_str(JobStatus s)
{
    return zapi_enum_lookup(&JobStatus_lookup, s);
}

// ---- Transactions ----

JobTxn *job_txn_new(void)
{
    JobTxn *txn = new JobTxn();
    ZLIST_INIT(&txn->jobs);
    txn->refcnt = 1;
    return txn;
}

static void job_txn_ref_locked(JobTxn *txn)
{
    txn->refcnt++;
}

static void job_txn_unref_locked(JobTxn *txn)
{
    if (txn && --txn->refcnt == 0) {
        delete txn;
    }
}

void job_txn_unref(JobTxn *txn)
{
    job_lock();
    job_txn_unref_locked(txn);
    job_unlock();
}

static void job_txn_add_job_locked(JobTxn *txn, Job *job)
{
    JOB_ASSERT(!job->txn, "job %p already in transaction %p", job, job->txn);
    job->txn = txn;
    ZLIST_INSERT_HEAD(&txn->jobs, job, txn_list);
    job_txn_ref_locked(txn);
}

static void job_txn_del_job_locked(Job *job)
{
    if (job->txn) {
        ZLIST_REMOVE(job, txn_list);
        job_txn_unref_locked(job->txn);
        job->txn = nullptr;
    }
}

// Applies FN to every member of JOB's transaction; stops at the first
// non-zero result and returns it.
static int job_txn_apply_locked(Job *job, int fn(Job *))
{
    Job *other_job, *next;
    JobTxn *txn = job->txn;
    int rc = 0;
    // A temporary reference: FN may drop the last member's.
    job_ref_locked(job);
    ZLIST_FOREACH_SAFE(other_job, &txn->jobs, txn_list, next)
    {
        rc = fn(other_job);
        if (rc) {
            break;
        }
    }
    job_unref_locked(job);
    return rc;
}

// ---- State and verbs ----

void job_state_transition_locked(Job *job, JobStatus s1)
{
    JobStatus s0 = job->status;
    bool valid = s1 >= 0 && s1 < JOB_STATUS__MAX;
    bool allowed = valid && JobSTT[s0][s1];
    trace_job_state_transition(job, job->ret, allowed ? "allowed" : "disallowed",
                               status_str(s0), valid ? status_str(s1) : "?");
    JOB_ASSERT(allowed, "transition %d --> %d", (int)s0, (int)s1);
    job->status = s1;
    if (!job_is_internal(job) && s1 != s0) {
        zapi_event_send_job_status_change(job->id, job->status);
    }
}

int job_apply_verb_locked(Job *job, JobVerb verb, Error **errp)
{
    JOB_ASSERT(verb >= 0 && verb < JOB_VERB__MAX, "verb %d", (int)verb);
    const char *verb_name = zapi_enum_lookup(&JobVerb_lookup, verb);
    bool allowed = JobVerbTable[verb][job->status];
    trace_job_apply_verb(job, status_str(job->status), verb_name,
                         allowed ? "allowed" : "prohibited");
    if (allowed) {
        return 0;
    }
    error_setg(errp, "Job '%s' in state '%s' cannot accept command verb '%s'", job->id,
               status_str(job->status), verb_name);
    return -EPERM;
}

JobType job_type(const Job *job)
{
    return job->driver->job_type;
}

const char *job_type_str(const Job *job)
{
    return zapi_enum_lookup(&JobType_lookup, job_type(job));
}

bool job_is_internal(Job *job)
{
    return job->id == nullptr;
}

bool job_is_cancelled_locked(Job *job)
{
    JOB_ASSERT(job->cancelled || !job->force_cancel, "force_cancel without cancelled");
    return job->force_cancel;
}

bool job_is_cancelled(Job *job)
{
    job_lock();
    bool r = job_is_cancelled_locked(job);
    job_unlock();
    return r;
}

bool job_cancel_requested(Job *job)
{
    job_lock();
    bool r = job->cancelled;
    job_unlock();
    return r;
}

bool job_is_ready_locked(Job *job)
{
    return job->status == JOB_STATUS_READY || job->status == JOB_STATUS_STANDBY;
}

bool job_is_ready(Job *job)
{
    job_lock();
    bool r = job_is_ready_locked(job);
    job_unlock();
    return r;
}

bool job_is_completed_locked(Job *job)
{
    switch (job->status) {
    case JOB_STATUS_WAITING:
    case JOB_STATUS_PENDING:
    case JOB_STATUS_ABORTING:
    case JOB_STATUS_CONCLUDED:
    case JOB_STATUS_NULL:
        return true;
    default:
        return false;
    }
}

bool job_is_paused(Job *job)
{
    job_lock();
    bool r = job->paused;
    job_unlock();
    return r;
}

static bool job_started_locked(Job *job)
{
    return job->co != nullptr;
}

static bool job_should_pause_locked(Job *job)
{
    return job->pause_count > 0;
}

Job *job_next_locked(Job *job)
{
    return job ? ZLIST_NEXT(job, job_list) : ZLIST_FIRST(&jobs);
}

Job *job_next(Job *job)
{
    job_lock();
    Job *next = job_next_locked(job);
    job_unlock();
    return next;
}

Job *job_get_locked(const char *id)
{
    Job *job;
    ZLIST_FOREACH(job, &jobs, job_list)
    {
        if (job->id && strcmp(id, job->id) == 0) {
            return job;
        }
    }
    return nullptr;
}

// ---- Creation and references ----

static void job_sleep_timer_cb(void *opaque)
{
    Job *job = static_cast<Job *>(opaque);
    job_lock();
    job_enter_cond_locked(job, nullptr);
    job_unlock();
}

void *job_create(const char *job_id, const JobDriver *driver, JobTxn *txn, AioContext *ctx,
                 int flags, BlockCompletionFunc *cb, void *opaque, Error **errp)
{
    assert(driver->instance_size >= sizeof(Job));
    job_lock();
    if (job_id) {
        if (flags & JOB_INTERNAL) {
            error_setg(errp, "Cannot specify job ID for internal job");
            job_unlock();
            return nullptr;
        }
        if (!id_wellformed(job_id)) {
            error_setg(errp, "Invalid job ID '%s'", job_id);
            job_unlock();
            return nullptr;
        }
        if (job_get_locked(job_id)) {
            error_setg(errp, "Job ID '%s' already in use", job_id);
            job_unlock();
            return nullptr;
        }
    } else if (!(flags & JOB_INTERNAL)) {
        error_setg(errp, "An explicit job ID is required");
        job_unlock();
        return nullptr;
    }

    // The concrete record is zeroed; its Job part is constructed in place.
    void *mem = g_malloc0(driver->instance_size);
    Job *job = new (mem) Job();
    job->driver = driver;
    job->id = g_strdup(job_id);
    job->refcnt = 1;
    job->aio_context = ctx;
    job->busy = false;
    job->paused = true;
    job->pause_count = 1;
    job->auto_finalize = !(flags & JOB_MANUAL_FINALIZE);
    job->auto_dismiss = !(flags & JOB_MANUAL_DISMISS);
    job->cb = cb;
    job->opaque = opaque;
    progress_init(&job->progress);
    notifier_list_init(&job->on_finalize_cancelled);
    notifier_list_init(&job->on_finalize_completed);
    notifier_list_init(&job->on_pending);
    notifier_list_init(&job->on_ready);
    notifier_list_init(&job->on_idle);

    job_state_transition_locked(job, JOB_STATUS_CREATED);
    timer_init_full(&job->sleep_timer, &zuvo_get_aio_context()->tlg, ZUVO_CLOCK_REALTIME,
                    SCALE_NS, 0, job_sleep_timer_cb, job);

    ZLIST_INSERT_HEAD(&jobs, job, job_list);

    if (txn) {
        job_txn_add_job_locked(txn, job);
    } else {
        txn = job_txn_new();
        job_txn_add_job_locked(txn, job);
        job_txn_unref_locked(txn);
    }
    job_unlock();
    return job;
}

void job_ref_locked(Job *job)
{
    ++job->refcnt;
}

void job_unref_locked(Job *job)
{
    assert(zuvo_in_main_thread());
    if (--job->refcnt == 0) {
        JOB_ASSERT(job->status == JOB_STATUS_NULL, "freeing a job in state %s",
                   status_str(job->status));
        JOB_ASSERT(!timer_pending(&job->sleep_timer), "freeing a job with its timer armed");
        JOB_ASSERT(!job->txn, "freeing a job still in a transaction");
        if (job->driver->free) {
            WITHOUT_JOB_LOCK(job->driver->free(job));
        }
        ZLIST_REMOVE(job, job_list);
        progress_destroy(&job->progress);
        error_free(job->err);
        g_free(job->id);
        job->~Job();
        g_free(job);
    }
}

// ---- Progress ----

void job_progress_update(Job *job, uint64_t done)
{
    progress_work_done(&job->progress, done);
}

void job_progress_set_remaining(Job *job, uint64_t remaining)
{
    progress_set_remaining(&job->progress, remaining);
}

void job_progress_increase_remaining(Job *job, uint64_t delta)
{
    progress_increase_remaining(&job->progress, delta);
}

// ---- Waking, yielding, pausing ----

void job_enter_cond_locked(Job *job, bool (*fn)(Job *job))
{
    if (!job_started_locked(job) || job->deferred_to_main_loop) {
        return;
    }
    if (job->busy) {
        return;
    }
    if (fn && !fn(job)) {
        return;
    }
    assert(!job->deferred_to_main_loop);
    timer_del(&job->sleep_timer);
    job->busy = true;
    Coroutine *co = job->co;
    job_unlock();
    aio_co_wake(co);
    job_lock();
}

void job_enter(Job *job)
{
    job_lock();
    job_enter_cond_locked(job, nullptr);
    job_unlock();
}

// Yields until woken; NS is an absolute realtime wake time, or -1.
static void coroutine_fn job_do_yield_locked(Job *job, int64_t ns)
{
    AioContext *next_aio_context;
    if (ns != -1) {
        timer_mod(&job->sleep_timer, ns);
    }
    job->busy = false;
    notifier_list_notify(&job->on_idle, job);
    job_unlock();
    zuvo_coroutine_yield();
    job_lock();
    // The job may have been moved while it slept: follow it.
    next_aio_context = job->aio_context;
    while (zuvo_get_current_aio_context() != next_aio_context) {
        job_unlock();
        aio_co_reschedule_self(next_aio_context);
        job_lock();
        next_aio_context = job->aio_context;
    }
    JOB_ASSERT(job->busy, "job %p woken but not busy", job);
}

static void coroutine_fn job_pause_point_locked(Job *job)
{
    JOB_ASSERT(job_started_locked(job), "pause point of a job that has not started");
    if (!job_should_pause_locked(job) || job_is_cancelled_locked(job)) {
        return;
    }
    if (job->driver->pause) {
        WITHOUT_JOB_LOCK(job->driver->pause(job));
    }
    if (job_should_pause_locked(job) && !job_is_cancelled_locked(job)) {
        JobStatus status = job->status;
        job_state_transition_locked(job, status == JOB_STATUS_READY ? JOB_STATUS_STANDBY
                                                                    : JOB_STATUS_PAUSED);
        job->paused = true;
        do {
            job_do_yield_locked(job, -1);
        } while (job_should_pause_locked(job) && !job_is_cancelled_locked(job));
        job->paused = false;
        job_state_transition_locked(job, status);
    }
    if (job->driver->resume) {
        WITHOUT_JOB_LOCK(job->driver->resume(job));
    }
}

void coroutine_fn job_pause_point(Job *job)
{
    job_lock();
    job_pause_point_locked(job);
    job_unlock();
}

void coroutine_fn job_yield(Job *job)
{
    job_lock();
    JOB_ASSERT(job->busy, "yield of a job that is not busy");
    if (job_is_cancelled_locked(job)) {
        job_unlock();
        return;
    }
    if (!job_should_pause_locked(job)) {
        job_do_yield_locked(job, -1);
    }
    job_pause_point_locked(job);
    job_unlock();
}

void coroutine_fn job_sleep_ns(Job *job, int64_t ns)
{
    job_lock();
    JOB_ASSERT(job->busy, "sleep of a job that is not busy");
    if (job_is_cancelled_locked(job)) {
        job_unlock();
        return;
    }
    if (!job_should_pause_locked(job)) {
        job_do_yield_locked(job, zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) + ns);
    }
    job_pause_point_locked(job);
    job_unlock();
}

void job_transition_to_ready(Job *job)
{
    job_lock();
    job_state_transition_locked(job, JOB_STATUS_READY);
    notifier_list_notify(&job->on_ready, job);
    job_unlock();
}

void job_pause_locked(Job *job)
{
    job->pause_count++;
    if (!job->paused) {
        job_enter_cond_locked(job, nullptr);
    }
}

void job_pause(Job *job)
{
    job_lock();
    job_pause_locked(job);
    job_unlock();
}

void job_resume_locked(Job *job)
{
    JOB_ASSERT(job->pause_count > 0, "resume without a pause (count %d)", job->pause_count);
    job->pause_count--;
    if (job->pause_count) {
        return;
    }
    // A sleeping job keeps sleeping.
    job_enter_cond_locked(job, [](Job *j) { return !timer_pending(&j->sleep_timer); });
}

void job_resume(Job *job)
{
    job_lock();
    job_resume_locked(job);
    job_unlock();
}

void job_user_pause_locked(Job *job, Error **errp)
{
    if (job_apply_verb_locked(job, JOB_VERB_PAUSE, errp)) {
        return;
    }
    if (job->user_paused) {
        error_setg(errp, "Job is already paused");
        return;
    }
    job->user_paused = true;
    job_pause_locked(job);
}

bool job_user_paused_locked(Job *job)
{
    return job->user_paused;
}

void job_user_resume_locked(Job *job, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (!job->user_paused || job->pause_count <= 0) {
        error_setg(errp, "Can't resume a job that was not paused");
        return;
    }
    if (job_apply_verb_locked(job, JOB_VERB_RESUME, errp)) {
        return;
    }
    if (job->driver->user_resume) {
        WITHOUT_JOB_LOCK(job->driver->user_resume(job));
    }
    job->user_paused = false;
    job_resume_locked(job);
}

// ---- Start and the end of the coroutine ----

static void job_exit(void *opaque);

static void coroutine_fn job_co_entry(void *opaque)
{
    Job *job = static_cast<Job *>(opaque);
    JOB_ASSERT(job && job->driver && job->driver->run, "job without a body");
    JOB_ASSERT(zuvo_get_current_aio_context() == job->aio_context,
               "job coroutine outside its context");
    job_pause_point(job);
    int ret = job->driver->run(job, &job->err);
    job_lock();
    job->ret = ret;
    job->deferred_to_main_loop = true;
    job->busy = true;
    job_unlock();
    aio_bh_schedule_oneshot(zuvo_get_aio_context(), job_exit, job);
}

void job_start(Job *job)
{
    assert(zuvo_in_main_thread());
    job_lock();
    JOB_ASSERT(!job_started_locked(job), "job started twice");
    JOB_ASSERT(job->paused, "job not parked at start");
    JOB_ASSERT(job->driver->run, "job driver without run");
    job->co = zuvo_coroutine_create(job_co_entry, job);
    job->pause_count--;
    job->busy = true;
    job->paused = false;
    job_state_transition_locked(job, JOB_STATUS_RUNNING);
    Coroutine *co = job->co;
    AioContext *ctx = job->aio_context;
    job_unlock();
    aio_co_enter(ctx, co);
}

// ---- Completion and finalisation ----

static void job_update_rc_locked(Job *job)
{
    if (!job->ret && job_is_cancelled_locked(job)) {
        job->ret = -ECANCELED;
    }
    if (job->ret) {
        if (!job->err) {
            error_setg(&job->err, "%s", strerror(-job->ret));
        }
        job_state_transition_locked(job, JOB_STATUS_ABORTING);
    }
}

static void job_do_dismiss_locked(Job *job)
{
    assert(job);
    job->busy = false;
    job->paused = false;
    job->deferred_to_main_loop = true;
    job_txn_del_job_locked(job);
    job_state_transition_locked(job, JOB_STATUS_NULL);
    job_unref_locked(job);
}

void job_dismiss_locked(Job **jobptr, Error **errp)
{
    Job *job = *jobptr;
    JOB_ASSERT(job->id, "dismiss of an internal job");
    if (job_apply_verb_locked(job, JOB_VERB_DISMISS, errp)) {
        return;
    }
    job_do_dismiss_locked(job);
    *jobptr = nullptr;
}

void job_early_fail(Job *job)
{
    job_lock();
    JOB_ASSERT(job->status == JOB_STATUS_CREATED, "early failure in state %s",
               status_str(job->status));
    job_do_dismiss_locked(job);
    job_unlock();
}

static void job_conclude_locked(Job *job)
{
    job_state_transition_locked(job, JOB_STATUS_CONCLUDED);
    if (job->auto_dismiss || !job_started_locked(job)) {
        job_do_dismiss_locked(job);
    }
}

static void job_finalize_single_locked(Job *job)
{
    JOB_ASSERT(job_is_completed_locked(job), "finalising a job in state %s",
               status_str(job->status));
    job_update_rc_locked(job);
    int job_ret = job->ret;
    job_unlock();
    if (!job_ret) {
        if (job->driver->commit) {
            job->driver->commit(job);
        }
    } else if (job->driver->abort) {
        job->driver->abort(job);
    }
    if (job->driver->clean) {
        job->driver->clean(job);
    }
    if (job->cb) {
        job->cb(job->opaque, job_ret);
    }
    job_lock();
    // Notifications only for a job that ran.
    if (job_started_locked(job)) {
        if (job_is_cancelled_locked(job)) {
            notifier_list_notify(&job->on_finalize_cancelled, job);
        } else {
            notifier_list_notify(&job->on_finalize_completed, job);
        }
    }
    job_txn_del_job_locked(job);
    job_conclude_locked(job);
}

static void job_cancel_async_locked(Job *job, bool force)
{
    assert(zuvo_in_main_thread());
    if (job->driver->cancel) {
        WITHOUT_JOB_LOCK(force = job->driver->cancel(job, force));
    } else {
        // Without a cancel operation every cancellation is forced.
        force = true;
    }
    if (job->user_paused) {
        // Undo the user's pause without waking the job.
        if (job->driver->user_resume) {
            WITHOUT_JOB_LOCK(job->driver->user_resume(job));
        }
        job->user_paused = false;
        JOB_ASSERT(job->pause_count > 0, "user pause without a pause (count %d)",
                   job->pause_count);
        job->pause_count--;
    }
    // A soft request after the coroutine returned is ignored, and never
    // withdraws a forced one.
    if (force || !job->deferred_to_main_loop) {
        job->cancelled = true;
        job->force_cancel |= force;
    }
}

static void job_completed_txn_abort_locked(Job *job)
{
    JobTxn *txn = job->txn;
    if (txn->aborting) {
        // The job that began the abort does all the work.
        return;
    }
    txn->aborting = true;
    job_txn_ref_locked(txn);
    job_ref_locked(job);

    Job *other_job;
    ZLIST_FOREACH(other_job, &txn->jobs, txn_list)
    {
        if (other_job != job) {
            job_cancel_async_locked(other_job, true);
        }
    }
    while (!ZLIST_EMPTY(&txn->jobs)) {
        other_job = ZLIST_FIRST(&txn->jobs);
        if (!job_is_completed_locked(other_job)) {
            JOB_ASSERT(other_job->cancelled,
                       "uncompleted member %p without a cancel request", other_job);
            job_finish_sync_locked(other_job, nullptr, nullptr);
        }
        job_finalize_single_locked(other_job);
    }
    job_unref_locked(job);
    job_txn_unref_locked(txn);
}

static int job_prepare_locked(Job *job)
{
    if (job->ret == 0 && job->driver->prepare) {
        int ret;
        WITHOUT_JOB_LOCK(ret = job->driver->prepare(job));
        job->ret = ret;
        job_update_rc_locked(job);
    }
    return job->ret;
}

static int job_needs_finalize_locked(Job *job)
{
    return !job->auto_finalize;
}

static int job_finalize_one_locked(Job *job)
{
    job_finalize_single_locked(job);
    return 0;
}

static void job_do_finalize_locked(Job *job)
{
    assert(job && job->txn);
    // A temporary reference while the members are walked.
    job_ref_locked(job);
    int rc = job_txn_apply_locked(job, job_prepare_locked);
    if (rc) {
        job_completed_txn_abort_locked(job);
    } else {
        job_txn_apply_locked(job, job_finalize_one_locked);
    }
    job_unref_locked(job);
}

void job_finalize_locked(Job *job, Error **errp)
{
    assert(job && job->id);
    if (job_apply_verb_locked(job, JOB_VERB_FINALIZE, errp)) {
        return;
    }
    job_do_finalize_locked(job);
}

static int job_transition_to_pending_locked(Job *job)
{
    job_state_transition_locked(job, JOB_STATUS_PENDING);
    if (!job->auto_finalize) {
        notifier_list_notify(&job->on_pending, job);
    }
    return 0;
}

static void job_completed_txn_success_locked(Job *job)
{
    JobTxn *txn = job->txn;
    Job *other_job;
    job_state_transition_locked(job, JOB_STATUS_WAITING);
    // The last member to complete carries on.
    ZLIST_FOREACH(other_job, &txn->jobs, txn_list)
    {
        if (!job_is_completed_locked(other_job)) {
            return;
        }
        JOB_ASSERT(other_job->ret == 0, "completed member %p with ret %d", other_job,
                   other_job->ret);
    }
    job_txn_apply_locked(job, job_transition_to_pending_locked);
    if (job_txn_apply_locked(job, job_needs_finalize_locked) == 0) {
        job_do_finalize_locked(job);
    }
}

static void job_completed_locked(Job *job)
{
    JOB_ASSERT(job && job->txn && !job_is_completed_locked(job),
               "completion of job %p in state %s", job, job ? status_str(job->status) : "?");
    job_update_rc_locked(job);
    trace_job_completed(job, job->ret);
    if (job->ret) {
        job_completed_txn_abort_locked(job);
    } else {
        job_completed_txn_success_locked(job);
    }
}

static void job_exit(void *opaque)
{
    Job *job = static_cast<Job *>(opaque);
    job_lock();
    job_ref_locked(job);
    // Not quiescent yet, but drained sections must not wait for it.
    job->busy = false;
    notifier_list_notify(&job->on_idle, job);
    job_completed_locked(job);
    job_unref_locked(job);
    job_unlock();
}

// ---- Cancellation and completion requests ----

void job_cancel_locked(Job *job, bool force)
{
    if (job->status == JOB_STATUS_CONCLUDED) {
        job_do_dismiss_locked(job);
        return;
    }
    job_cancel_async_locked(job, force);
    if (!job_started_locked(job)) {
        job_completed_locked(job);
    } else if (job->deferred_to_main_loop) {
        // The coroutine has returned: only a forced request still counts.
        if (job_is_cancelled_locked(job)) {
            job_completed_txn_abort_locked(job);
        }
    } else {
        job_enter_cond_locked(job, nullptr);
    }
}

void job_user_cancel_locked(Job *job, bool force, Error **errp)
{
    if (job_apply_verb_locked(job, JOB_VERB_CANCEL, errp)) {
        return;
    }
    job_cancel_locked(job, force);
}

void job_complete_locked(Job *job, Error **errp)
{
    assert(zuvo_in_main_thread());
    JOB_ASSERT(job->id, "completion of an internal job");
    if (job_apply_verb_locked(job, JOB_VERB_COMPLETE, errp)) {
        return;
    }
    if (job->cancelled || !job->driver->complete) {
        error_setg(errp, "The active block job '%s' cannot be completed", job->id);
        return;
    }
    WITHOUT_JOB_LOCK(job->driver->complete(job, errp));
}

// ---- Waiting ----

int job_finish_sync_locked(Job *job, void (*finish)(Job *, Error **errp), Error **errp)
{
    assert(zuvo_in_main_thread());
    Error *local_err = nullptr;
    job_ref_locked(job);
    if (finish) {
        finish(job, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        job_unref_locked(job);
        return -EBUSY;
    }
    job_unlock();
    zatomic_inc(&global_aio_wait.num_waiters);
    for (;;) {
        job_lock();
        bool done = job_is_completed_locked(job);
        job_unlock();
        if (done) {
            break;
        }
        job_enter(job);
        AioContext *ctx = job->aio_context;
        if (ctx == zuvo_get_current_aio_context() ||
            (ctx == zuvo_get_aio_context() && bzl_locked())) {
            aio_poll(ctx, true);
        } else {
            JOB_ASSERT(zuvo_get_current_aio_context() == zuvo_get_aio_context(),
                       "waiting for a job outside the main context");
            aio_poll(zuvo_get_aio_context(), true);
        }
    }
    zatomic_dec(&global_aio_wait.num_waiters);
    job_lock();
    int ret = (job_is_cancelled_locked(job) && job->ret == 0) ? -ECANCELED : job->ret;
    job_unref_locked(job);
    return ret;
}

static void job_cancel_err_locked(Job *job, Error **)
{
    job_cancel_locked(job, false);
}

static void job_force_cancel_err_locked(Job *job, Error **)
{
    job_cancel_locked(job, true);
}

int job_cancel_sync_locked(Job *job, bool force)
{
    if (force) {
        return job_finish_sync_locked(job, &job_force_cancel_err_locked, nullptr);
    }
    return job_finish_sync_locked(job, &job_cancel_err_locked, nullptr);
}

int job_cancel_sync(Job *job, bool force)
{
    job_lock();
    int ret = job_cancel_sync_locked(job, force);
    job_unlock();
    return ret;
}

void job_cancel_sync_all(void)
{
    job_lock();
    Job *job;
    while ((job = ZLIST_FIRST(&jobs))) {
        job_cancel_sync_locked(job, true);
    }
    job_unlock();
}

int job_complete_sync_locked(Job *job, Error **errp)
{
    return job_finish_sync_locked(job, job_complete_locked, errp);
}

void job_set_aio_context(Job *job, AioContext *ctx)
{
    assert(zuvo_in_main_thread());
    job_lock();
    JOB_ASSERT(job->paused || job_is_completed_locked(job),
               "moving a job that is neither parked nor completed (state %s)",
               status_str(job->status));
    job->aio_context = ctx;
    job_unlock();
}
