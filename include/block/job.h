// Background jobs: a body that runs as one coroutine in one AioContext,
// reports progress, can be paused, resumed, cancelled and completed from
// the monitor, and finishes in the main loop together with the other jobs
// of its transaction.  One global mutex guards every job; functions whose
// name ends in "_locked" expect it held, the others take it themselves.
// Driver operations and completion callbacks run with it released.
#pragma once

#include "util/osdep.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/notify.h"
#include "util/queue.h"
#include "util/thread.h"
#include "util/timer.h"
#include "block/progress_meter.h"
#include "zapi/zapi-types-job.h"

typedef struct Job Job;
typedef struct JobDriver JobDriver;
typedef struct JobTxn JobTxn;
typedef struct BlockJob BlockJob;

// The first member of every concrete job record.
struct Job {
    char *id = nullptr;  // absent for internal jobs
    const JobDriver *driver = nullptr;
    Coroutine *co = nullptr;  // set exactly when the job has started
    bool auto_finalize = false;
    bool auto_dismiss = false;
    BlockCompletionFunc *cb = nullptr;
    void *opaque = nullptr;
    ProgressMeter progress = {};
    AioContext *aio_context = nullptr;
    int refcnt = 0;
    JobStatus status = JOB_STATUS_UNDEFINED;
    ZUVOTimer sleep_timer = {};
    int pause_count = 0;
    bool busy = false;
    bool paused = false;
    bool user_paused = false;
    bool cancelled = false;
    bool force_cancel = false;
    bool deferred_to_main_loop = false;
    int ret = 0;
    Error *err = nullptr;
    NotifierList on_finalize_cancelled = {};
    NotifierList on_finalize_completed = {};
    NotifierList on_pending = {};
    NotifierList on_ready = {};
    NotifierList on_idle = {};
    ZLIST_ENTRY(Job) job_list = {};
    JobTxn *txn = nullptr;
    ZLIST_ENTRY(Job) txn_list = {};
};

// A job's class.  Every operation but run is optional.
struct JobDriver {
    size_t instance_size = 0;
    JobType job_type = JOB_TYPE_COMMIT;
    int coroutine_fn (*run)(Job *job, Error **errp) = nullptr;
    void coroutine_fn (*pause)(Job *job) = nullptr;
    void coroutine_fn (*resume)(Job *job) = nullptr;
    void (*user_resume)(Job *job) = nullptr;
    void (*complete)(Job *job, Error **errp) = nullptr;
    int (*prepare)(Job *job) = nullptr;
    void (*commit)(Job *job) = nullptr;
    void (*abort)(Job *job) = nullptr;
    void (*clean)(Job *job) = nullptr;
    // The force flag that really applies.
    bool (*cancel)(Job *job, bool force) = nullptr;
    void (*free)(Job *job) = nullptr;
};

// Jobs that finish together.
struct JobTxn {
    bool aborting = false;
    ZLIST_HEAD(, Job) jobs = {};
    int refcnt = 0;
};

typedef enum JobCreateFlags {
    JOB_DEFAULT = 0x00,
    JOB_INTERNAL = 0x01,
    JOB_MANUAL_FINALIZE = 0x02,
    JOB_MANUAL_DISMISS = 0x04,
} JobCreateFlags;

// Guards every job, the job list and every transaction.
extern ZuvoMutex job_mutex;
void job_lock(void);
void job_unlock(void);

// Transactions: one reference from the start.
JobTxn *job_txn_new(void);
void job_txn_unref(JobTxn *txn);

// A new job in state "created" (not started), or null with an error.
void *job_create(const char *job_id, const JobDriver *driver, JobTxn *txn, AioContext *ctx,
                 int flags, BlockCompletionFunc *cb, void *opaque, Error **errp);
void job_ref_locked(Job *job);
void job_unref_locked(Job *job);
// Main thread: creates and enters the coroutine.
void job_start(Job *job);
// Disposes of a job whose set-up failed (still "created").
void job_early_fail(Job *job);

bool job_is_internal(Job *job);
JobType job_type(const Job *job);
const char *job_type_str(const Job *job);
// True for a forced cancellation only.
bool job_is_cancelled(Job *job);
bool job_is_cancelled_locked(Job *job);
bool job_cancel_requested(Job *job);
bool job_is_ready(Job *job);
bool job_is_ready_locked(Job *job);
bool job_is_completed_locked(Job *job);
bool job_is_paused(Job *job);

// The job list, newest first; null starts the walk.
Job *job_next(Job *job);
Job *job_next_locked(Job *job);
Job *job_get_locked(const char *id);

int job_apply_verb_locked(Job *job, JobVerb verb, Error **errp);
void job_state_transition_locked(Job *job, JobStatus s1);

void job_progress_update(Job *job, uint64_t done);
void job_progress_set_remaining(Job *job, uint64_t remaining);
void job_progress_increase_remaining(Job *job, uint64_t delta);

// Wakes the coroutine if it may run.
void job_enter(Job *job);
void job_enter_cond_locked(Job *job, bool (*fn)(Job *job));

// In the job's coroutine.
void coroutine_fn job_pause_point(Job *job);
void coroutine_fn job_yield(Job *job);
void coroutine_fn job_sleep_ns(Job *job, int64_t ns);
void job_transition_to_ready(Job *job);

void job_pause(Job *job);
void job_pause_locked(Job *job);
void job_resume(Job *job);
void job_resume_locked(Job *job);
void job_user_pause_locked(Job *job, Error **errp);
bool job_user_paused_locked(Job *job);
void job_user_resume_locked(Job *job, Error **errp);
void job_user_cancel_locked(Job *job, bool force, Error **errp);
void job_cancel_locked(Job *job, bool force);
void job_complete_locked(Job *job, Error **errp);
void job_finalize_locked(Job *job, Error **errp);
// Clears *JOBPTR on success.
void job_dismiss_locked(Job **jobptr, Error **errp);

// Main thread: applies FINISH (may be null), then waits for completion.
int job_finish_sync_locked(Job *job, void (*finish)(Job *, Error **errp), Error **errp);
int job_cancel_sync(Job *job, bool force);
int job_cancel_sync_locked(Job *job, bool force);
int job_complete_sync_locked(Job *job, Error **errp);
// Force-cancels every job and waits for each (shutdown).
void job_cancel_sync_all(void);
// Main thread: the job must be parked or completed.
void job_set_aio_context(Job *job, AioContext *ctx);

// Block jobs as the block graph sees them: none exists yet.  The caller
// holds job_mutex.
BlockJob *block_job_next_locked(BlockJob *job);
typedef struct _GSList GSList;
// A block job's id, and the edges to the nodes it works on.
const char *block_job_id(BlockJob *job);
GSList *block_job_nodes(BlockJob *job);
