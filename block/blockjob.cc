// The block job base: creation on a main node, the job's node edges, the
// job as a parent in the graph, the speed limit, the error policy and the
// BLOCK_JOB_* events.
#include "util/osdep.h"
#include "block/blockjob.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/timer.h"
#include "util/transactions.h"
#include "zapi/zapi-events-block-core.h"

#include <algorithm>
#include <glib.h>

// Runs long block operations as jobs that own edges to the nodes they work on and take part in the
// graph as those nodes' parent. block_job_create builds a job under the graph write lock, attaches
// its main node and sets its speed; block_job_free undoes this when the job is released. In
// between, the graph pauses, polls and moves the job through the child_job callbacks, while the
// driver throttles itself through the rate limit and hands I/O errors to the error policy.
// Functions ending in _locked expect the job lock held, and some drop it around driver callbacks,
// so job state can change across those calls. Notifiers on the generic job turn its state changes
// into BLOCK_JOB_* events.
bool is_block_job(Job *job)
{
    switch (job_type(job)) {
    case JOB_TYPE_COMMIT:
    case JOB_TYPE_STREAM:
    case JOB_TYPE_MIRROR:
    case JOB_TYPE_BACKUP:
        return true;
    default:
        return false;
    }
}

// Only valid for a job that is_block_job accepts, because container_of does pointer arithmetic and
// checks nothing at run time.
static BlockJob *to_block_job(Job *job)
{
    return container_of(job, BlockJob, job);
}

const BlockJobDriver *block_job_driver(BlockJob *job)
{
    return container_of(job->job.driver, BlockJobDriver, job_driver);
}

bool block_job_is_internal(BlockJob *job)
{
    return job->job.id == nullptr;
}

// Passing null starts at the first job. Jobs of other types are skipped, so a list of backup,
// other type, stream yields backup, then stream, then null.
BlockJob *block_job_next_locked(BlockJob *bjob)
{
    Job *job = bjob ? &bjob->job : nullptr;
    do {
        job = job_next_locked(job);
    } while (job && !is_block_job(job));
    return job ? to_block_job(job) : nullptr;
}

// An id that belongs to a job of another type gives null, just as an unknown id does.
BlockJob *block_job_get_locked(const char *id)
{
    Job *job = job_get_locked(id);
    return job && is_block_job(job) ? to_block_job(job) : nullptr;
}

BlockJob *block_job_get(const char *id)
{
    job_lock();
    BlockJob *job = block_job_get_locked(id);
    job_unlock();
    return job;
}

const char *block_job_id(BlockJob *job)
{
    return job->job.id;
}

GSList *block_job_nodes(BlockJob *job)
{
    return job->nodes;
}

AioContext *block_job_get_aio_context(BlockJob *job)
{
    assert(zuvo_in_main_thread());
    return job->job.aio_context;
}

// ---- The job as a parent of its nodes ----

static char *child_job_get_parent_desc(BdrvChild *c)
{
    BlockJob *job = static_cast<BlockJob *>(c->opaque);
    return g_strdup_printf("%s job '%s'", job_type_str(&job->job), job->job.id);
}

// Each drained edge adds its own pause, so a job with two drained nodes goes on only after both
// have ended their drain.
static void child_job_drained_begin(BdrvChild *c)
{
    job_pause(&static_cast<BlockJob *>(c->opaque)->job);
}

static void child_job_drained_end(BdrvChild *c)
{
    job_resume(&static_cast<BlockJob *>(c->opaque)->job);
}

// Returns true while the drain still has to wait for this job. A job that is not busy or has
// completed has nothing running that could issue requests.
static bool child_job_drained_poll(BdrvChild *c)
{
    BlockJob *bjob = static_cast<BlockJob *>(c->opaque);
    Job *job = &bjob->job;
    const BlockJobDriver *drv = block_job_driver(bjob);
    {
        job_lock();
        bool idle = !job->busy || job_is_completed_locked(job);
        job_unlock();
        if (idle) {
            return false;
        }
    }
    // The driver is asked without the job lock. One that has no callback counts as active until
    // the job stops being busy, which is the cautious answer.
    return drv->drained_poll ? drv->drained_poll(bjob) : true;
}

namespace
{

// One pending context change, carried by the transaction until it commits. It comes from g_new0
// and is released by the g_free in the action table.
struct BlockJobChangeAioContext {
    BlockJob *job = nullptr;
    AioContext *new_context = nullptr;
};

} // namespace

// Runs only once the whole transaction commits, so the job never switches while a sibling node can
// still refuse. The job's own context is set first, so the driver callback already sees the new
// one.
static void child_job_set_aio_ctx_commit(void *opaque)
{
    auto *s = static_cast<BlockJobChangeAioContext *>(opaque);
    job_set_aio_context(&s->job->job, s->new_context);
    const BlockJobDriver *drv = block_job_driver(s->job);
    if (drv->attached_aio_context) {
        drv->attached_aio_context(s->job, s->new_context);
    }
}

static TransactionActionDrv change_child_job_context = {
    .abort = nullptr,
    .commit = child_job_set_aio_ctx_commit,
    .clean = g_free,
};

// Moving one of the job's nodes moves the job, and so its other nodes have to follow. The visited
// table is handed on to each of them, because the walk can come back to this job through a sibling
// edge. The job's own switch is queued only after all edges agree; on a refusal the caller gets
// false and the transaction it has to settle.
static bool child_job_change_aio_ctx(BdrvChild *c, AioContext *ctx, GHashTable *visited,
                                     Transaction *tran, Error **errp)
{
    BlockJob *job = static_cast<BlockJob *>(c->opaque);
    for (GSList *l = job->nodes; l; l = l->next) {
        BdrvChild *sibling = static_cast<BdrvChild *>(l->data);
        if (!bdrv_child_change_aio_context(sibling, ctx, visited, tran, errp)) {
            return false;
        }
    }
    auto *s = g_new0(BlockJobChangeAioContext, 1);
    s->job = job;
    s->new_context = ctx;
    tran_add(tran, &change_child_job_context, s);
    return true;
}

static AioContext *child_job_get_parent_aio_context(BdrvChild *c)
{
    BlockJob *job = static_cast<BlockJob *>(c->opaque);
    job_lock();
    AioContext *ctx = job->job.aio_context;
    job_unlock();
    return ctx;
}

// The callbacks cast the edge's opaque pointer to BlockJob, which holds because block_job_add_bdrv
// passes the job itself when it attaches with this class.
static const BdrvChildClass child_job = {
    .stay_at_node = true,
    .parent_is_bds = false,
    .get_parent_desc = child_job_get_parent_desc,
    .drained_begin = child_job_drained_begin,
    .drained_end = child_job_drained_end,
    .drained_poll = child_job_drained_poll,
    .change_aio_ctx = child_job_change_aio_ctx,
    .get_parent_aio_context = child_job_get_parent_aio_context,
};

// The caller holds the graph write lock.
int block_job_add_bdrv(BlockJob *job, const char *name, BlockDriverState *bs, uint64_t perm,
                       uint64_t shared_perm, Error **errp)
{
    assert(zuvo_in_main_thread());
    bdrv_ref(bs);
    BdrvChild *c = bdrv_root_attach_child(bs, name, &child_job, 0, perm, shared_perm, job, errp);
    if (!c) {
        return -EPERM;
    }
    // The edge is listed and the node's operations are blocked only after the attach succeeded, so
    // a failed call leaves nothing here for block_job_remove_all_bdrv to undo.
    job->nodes = g_slist_prepend(job->nodes, c);
    bdrv_op_block_all(bs, job->blocker);
    return 0;
}

static void block_job_remove_all_bdrv_locked(BlockJob *job)
{
    // Unlinked before detaching: a drain on the detached edge's node must
    // not find it in the list any more.
    while (job->nodes) {
        GSList *l = job->nodes;
        BdrvChild *c = static_cast<BdrvChild *>(l->data);
        job->nodes = g_slist_delete_link(job->nodes, l);
        // The unblock has to come before the edge is dropped, since c->bs is read from the edge
        // and the edge may be gone afterwards. The blocker must be the same Error that blocked the
        // node.
        bdrv_op_unblock_all(c->bs, job->blocker);
        bdrv_root_unref_child(c);
    }
}

void block_job_remove_all_bdrv(BlockJob *job)
{
    assert(zuvo_in_main_thread());
    // A job without edges returns early and spares the graph a drain. This also makes a second
    // call harmless, for instance when a driver removed its nodes before block_job_free runs.
    if (!job->nodes) {
        return;
    }
    bdrv_graph_wrlock_drained();
    block_job_remove_all_bdrv_locked(job);
    bdrv_graph_wrunlock();
}

bool block_job_has_bdrv(BlockJob *job, BlockDriverState *bs)
{
    for (GSList *l = job->nodes; l; l = l->next) {
        if (static_cast<BdrvChild *>(l->data)->bs == bs) {
            return true;
        }
    }
    return false;
}

// ---- Speed ----

int64_t block_job_ratelimit_delay(BlockJobRateLimit *limit, uint64_t n, int64_t now)
{
    // A zero quota means no limit, and nothing is counted while it lasts.
    if (!limit->slice_quota) {
        return 0;
    }
    assert(limit->slice_ns);
    // A finished slice is replaced by a new one starting now, with its count at zero. The
    // comparison is strict: at exactly the end time the old slice still stands and the delay comes
    // out as 0.
    if (limit->slice_end_time < now) {
        limit->slice_start_time = now;
        limit->slice_end_time = now + (int64_t)limit->slice_ns;
        limit->dispatched = 0;
    }
    limit->dispatched += n;
    if (limit->dispatched < limit->slice_quota) {
        return 0;
    }
    // Going over the quota stretches the slice in proportion. With a quota of 1000 bytes, a slice
    // of 100 ns starting at 0 and 2500 bytes dispatched, the end moves to 250; asked at 40, the
    // caller is told to wait 210 ns.
    limit->slice_end_time =
        limit->slice_start_time +
        (int64_t)((double)limit->dispatched / (double)limit->slice_quota * (double)limit->slice_ns);
    return limit->slice_end_time - now;
}

// The returned delay is dropped on purpose: the bytes stay counted in the limit, and
// block_job_ratelimit_sleep later derives the wait from them.
void block_job_ratelimit_processed_bytes(BlockJob *job, uint64_t n)
{
    zuvo_mutex_lock(&job->limit.lock);
    block_job_ratelimit_delay(&job->limit, n, zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME));
    zuvo_mutex_unlock(&job->limit.lock);
}

void coroutine_fn block_job_ratelimit_sleep(BlockJob *job)
{
    int64_t delay;
    // The delay is worked out again after each sleep, with 0 new bytes, because a speed change can
    // wake the job early. The mutex is released before sleeping so that block_job_set_speed_locked
    // can get in. Even a delay of 0 goes through job_sleep_ns once.
    do {
        zuvo_mutex_lock(&job->limit.lock);
        delay = block_job_ratelimit_delay(&job->limit, 0, zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME));
        zuvo_mutex_unlock(&job->limit.lock);
        job_sleep_ns(&job->job, delay);
    } while (delay && !job_is_cancelled(&job->job));
}

// Filter for job_enter_cond_locked: only a job sleeping on its timer is woken, not one that
// yielded for another reason.
static bool job_timer_pending(Job *job)
{
    return timer_pending(&job->sleep_timer);
}

// The verb check comes first, so a job in the wrong state reports that before a bad value is
// looked at. A failure in either check leaves the old speed and quota in place.
bool block_job_set_speed_locked(BlockJob *job, int64_t speed, Error **errp)
{
    if (job_apply_verb_locked(&job->job, JOB_VERB_SET_SPEED, errp) < 0) {
        return false;
    }
    if (speed < 0) {
        error_setg(errp, "Parameter '%s' expects %s", "speed", "a non-negative value");
        return false;
    }
    zuvo_mutex_lock(&job->limit.lock);
    job->limit.slice_ns = BLOCK_JOB_SLICE_TIME;
    if (speed == 0) {
        job->limit.slice_quota = 0;
    } else {
        double quota = (double)speed * (double)BLOCK_JOB_SLICE_TIME / 1000000000.0;
        // The quota is bytes per slice, not per second. A low speed can truncate to 0, which would
        // mean unlimited, so it is raised to 1: with a slice of a tenth of a second, a speed of 5
        // gives 0.5 and ends up as 1.
        job->limit.slice_quota = std::max<uint64_t>(1, (uint64_t)quota);
    }
    zuvo_mutex_unlock(&job->limit.lock);

    int64_t old_speed = job->speed;
    job->speed = speed;
    const BlockJobDriver *drv = block_job_driver(job);
    if (drv->set_speed) {
        // The driver callback runs without the job lock. The old speed was saved before that, so
        // the comparison below still uses the value this call replaced.
        job_unlock();
        drv->set_speed(job, speed);
        job_lock();
    }
    // A lower or equal limit needs no wakeup, since a sleeping job meets the new quota when its
    // timer fires. Going from 100 to 50 returns here; 50 to 100, or anything to 0, wakes the
    // sleeper.
    if (speed && speed <= old_speed) {
        return true;
    }
    // Unlimited or faster: a job sleeping for the old limit recomputes.
    job_enter_cond_locked(&job->job, job_timer_pending);
    return true;
}

void block_job_change_locked(BlockJob *job, BlockJobChangeOptions *opts, Error **errp)
{
    // Any nonzero result means the verb is refused in the job's current state, with errp already
    // set.
    if (job_apply_verb_locked(&job->job, JOB_VERB_CHANGE, errp)) {
        return;
    }
    const BlockJobDriver *drv = block_job_driver(job);
    if (!drv->change) {
        error_setg(errp, "Job type does not support change");
        return;
    }
    job_unlock();
    drv->change(job, opts, errp);
    job_lock();
}

// ---- I/O status and the error policy ----

void block_job_iostatus_reset_locked(BlockJob *job)
{
    if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        return;
    }
    // A recorded error implies a user-visible pause, because block_job_error_action sets both
    // under one hold of the job lock. The status therefore has to be cleared before the pause is
    // lifted.
    assert(job->job.user_paused && job->job.pause_count > 0);
    job->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
}

void block_job_iostatus_reset_all(void)
{
    assert(zuvo_in_main_thread());
    job_lock();
    for (BlockJob *job = block_job_next_locked(nullptr); job; job = block_job_next_locked(job)) {
        block_job_iostatus_reset_locked(job);
    }
    job_unlock();
}

void block_job_user_resume(Job *job)
{
    BlockJob *bjob = to_block_job(job);
    assert(zuvo_in_main_thread());
    block_job_iostatus_reset_locked(bjob);
}

static void block_job_iostatus_set_err_locked(BlockJob *job, int error)
{
    // The first error sticks until a reset. If ENOSPC is followed by EIO, the status remains
    // NOSPACE.
    if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        job->iostatus =
            error == ENOSPC ? BLOCK_DEVICE_IO_STATUS_NOSPACE : BLOCK_DEVICE_IO_STATUS_FAILED;
    }
}

BlockErrorAction block_job_error_action(BlockJob *job, BlockdevOnError on_err, int is_read,
                                        int error)
{
    BlockErrorAction action;
    switch (on_err) {
    case BLOCKDEV_ON_ERROR_ENOSPC:
    case BLOCKDEV_ON_ERROR_AUTO:
        // Both policies stop only when space ran out, which a user can remedy before resuming;
        // EIO, for example, is reported instead.
        action = error == ENOSPC ? BLOCK_ERROR_ACTION_STOP : BLOCK_ERROR_ACTION_REPORT;
        break;
    case BLOCKDEV_ON_ERROR_STOP:
        action = BLOCK_ERROR_ACTION_STOP;
        break;
    case BLOCKDEV_ON_ERROR_REPORT:
        action = BLOCK_ERROR_ACTION_REPORT;
        break;
    case BLOCKDEV_ON_ERROR_IGNORE:
        action = BLOCK_ERROR_ACTION_IGNORE;
        break;
    default:
        abort();
    }
    if (!block_job_is_internal(job)) {
        zapi_event_send_block_job_error(
            job->job.id, is_read ? IO_OPERATION_TYPE_READ : IO_OPERATION_TYPE_WRITE, action);
    }
    if (action == BLOCK_ERROR_ACTION_STOP) {
        job_lock();
        // Several requests can fail before the job halts. Pausing only once matters, because one
        // user resume takes back one pause, and a second would leave the job stuck.
        if (!job->job.user_paused) {
            job_pause_locked(&job->job);
            // Only a user resume (or a cancellation) lets it go on.
            job->job.user_paused = true;
        }
        block_job_iostatus_set_err_locked(job, error);
        job_unlock();
    }
    return action;
}

// ---- Query ----

BlockJobInfo *block_job_query_locked(BlockJob *job, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (block_job_is_internal(job)) {
        error_setg(errp, "Cannot query ZUVO internal jobs");
        return nullptr;
    }
    // Current and total come from one snapshot, so the offset and length reported belong together.
    uint64_t progress_current, progress_total;
    progress_get_snapshot(&job->job.progress, &progress_current, &progress_total);

    BlockJobInfo *info = g_new0(BlockJobInfo, 1);
    info->type = job_type(&job->job);
    // Strings are copied, so the result does not depend on the job staying alive; the caller owns
    // it.
    info->device = g_strdup(job->job.id);
    info->busy = job->job.busy;
    info->paused = job->job.pause_count > 0;
    info->offset = (int64_t)progress_current;
    info->len = (int64_t)progress_total;
    info->speed = job->speed;
    info->io_status = job->iostatus;
    info->ready = job_is_ready_locked(&job->job);
    info->status = job->job.status;
    info->auto_finalize = job->job.auto_finalize;
    info->auto_dismiss = job->job.auto_dismiss;
    if (job->job.ret) {
        // A job that failed with only an error code gets the system's text for it: a ret of
        // -ENOSPC becomes the message for ENOSPC.
        info->error = job->job.err ? g_strdup(error_get_pretty(job->job.err))
                                   : g_strdup(strerror(-job->job.ret));
    }
    const BlockJobDriver *drv = block_job_driver(job);
    // The driver fills in its type-specific part last, on top of the common fields, and without
    // the job lock.
    if (drv->query) {
        job_unlock();
        drv->query(job, info);
        job_lock();
    }
    return info;
}

// ---- Events ----

template <typename Send> static void block_job_event(BlockJob *job, Send send)
{
    // Internal jobs have no id by which a client could know them, so they send nothing.
    if (block_job_is_internal(job)) {
        return;
    }
    uint64_t current, total;
    progress_get_snapshot(&job->job.progress, &current, &total);
    send((int64_t)current, (int64_t)total);
}

static void block_job_event_cancelled(Notifier *n, void *)
{
    BlockJob *job = container_of(n, BlockJob, finalize_cancelled_notifier);
    block_job_event(job, [&](int64_t offset, int64_t len) {
        // The helper passes offset then len, while the event takes len first. Both are int64_t, so
        // swapping them would compile without complaint.
        zapi_event_send_block_job_cancelled(job_type(&job->job), job->job.id, len, offset,
                                            job->speed);
    });
}

static void block_job_event_completed(Notifier *n, void *)
{
    BlockJob *job = container_of(n, BlockJob, finalize_completed_notifier);
    block_job_event(job, [&](int64_t offset, int64_t len) {
        const char *msg = nullptr;
        // A message is attached only on failure; after success it stays null.
        if (job->job.ret < 0) {
            msg = job->job.err ? error_get_pretty(job->job.err) : strerror(-job->job.ret);
        }
        zapi_event_send_block_job_completed(job_type(&job->job), job->job.id, len, offset,
                                            job->speed, msg);
    });
}

static void block_job_event_pending(Notifier *n, void *)
{
    BlockJob *job = container_of(n, BlockJob, pending_notifier);
    if (!block_job_is_internal(job)) {
        zapi_event_send_block_job_pending(job_type(&job->job), job->job.id);
    }
}

static void block_job_event_ready(Notifier *n, void *)
{
    BlockJob *job = container_of(n, BlockJob, ready_notifier);
    block_job_event(job, [&](int64_t offset, int64_t len) {
        zapi_event_send_block_job_ready(job_type(&job->job), job->job.id, len, offset, job->speed);
    });
}

static void block_job_on_idle(Notifier *, void *)
{
    // Wakes threads waiting in an AIO wait loop so that they test their condition again now that
    // the job is idle.
    aio_wait_kick();
}

// ---- Life ----

void *block_job_create(const char *job_id, const BlockJobDriver *driver, JobTxn *txn,
                       BlockDriverState *bs, uint64_t perm, uint64_t shared_perm, int64_t speed,
                       int flags, BlockCompletionFunc *cb, void *opaque, Error **errp)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_wrlock_drained();

    // An unnamed job takes the device name of its node, unless it is internal; an internal job
    // keeps its null id, which block_job_is_internal tests for.
    if (job_id == nullptr && !(flags & JOB_INTERNAL)) {
        job_id = bdrv_get_device_name(bs);
    }
    BlockJob *job = static_cast<BlockJob *>(job_create(
        job_id, &driver->job_driver, txn, bdrv_get_aio_context(bs), flags, cb, opaque, errp));
    if (!job) {
        bdrv_graph_wrunlock();
        return nullptr;
    }
    // The generic job code knows only the driver's callbacks. Without block_job_free the edges,
    // blocker and mutex would never be released, and without block_job_user_resume an error status
    // would outlive the pause, so a mismatch aborts at creation.
    if (!is_block_job(&job->job) || driver->job_driver.free != block_job_free ||
        driver->job_driver.user_resume != block_job_user_resume) {
        fprintf(stderr, "%s: driver of job type %s is not a block job driver\n", __func__,
                job_type_str(&job->job));
        abort();
    }

    zuvo_mutex_init(&job->limit.lock);
    // The callbacks are filled in before the notifiers are listed, so a notification can never
    // reach an empty one.
    job->finalize_cancelled_notifier.notify = block_job_event_cancelled;
    job->finalize_completed_notifier.notify = block_job_event_completed;
    job->pending_notifier.notify = block_job_event_pending;
    job->ready_notifier.notify = block_job_event_ready;
    job->idle_notifier.notify = block_job_on_idle;
    job_lock();
    notifier_list_add(&job->job.on_finalize_cancelled, &job->finalize_cancelled_notifier);
    notifier_list_add(&job->job.on_finalize_completed, &job->finalize_completed_notifier);
    notifier_list_add(&job->job.on_pending, &job->pending_notifier);
    notifier_list_add(&job->job.on_ready, &job->ready_notifier);
    notifier_list_add(&job->job.on_idle, &job->idle_notifier);
    job_unlock();

    // This must exist before the main node is attached, as block_job_add_bdrv blocks the node's
    // operations with it.
    error_setg(&job->blocker, "block device is in use by block job: %s", job_type_str(&job->job));

    bool ok = block_job_add_bdrv(job, "main node", bs, perm, shared_perm, errp) == 0;
    if (ok) {
        job_lock();
        ok = block_job_set_speed_locked(job, speed, errp);
        job_unlock();
    }
    bdrv_graph_wrunlock();
    // The graph lock is already released here, which cleanup depends on: block_job_free takes the
    // write lock itself if the main node was attached before the speed was rejected.
    if (!ok) {
        job_early_fail(&job->job);
        return nullptr;
    }
    return job;
}

void block_job_free(Job *job)
{
    BlockJob *bjob = to_block_job(job);
    assert(zuvo_in_main_thread());
    // The edges go first, because unblocking their nodes still needs the blocker freed below. The
    // graph write lock is taken inside, so the caller must not hold it.
    block_job_remove_all_bdrv(bjob);
    zuvo_mutex_destroy(&bjob->limit.lock);
    error_free(bjob->blocker);
    bjob->blocker = nullptr;
}
