// The management commands "snapshot-save", "snapshot-load" and
// "snapshot-delete": each starts a job that hops from its coroutine to a
// main-loop bottom half, does the work there under the big lock, and
// wakes the coroutine again with the outcome.  The client reads the
// outcome with query-jobs and dismisses the job itself.
#include "util/osdep.h"
#include "block/job.h"
#include "block/snapshot.h"
#include "migration/snapshot.h"
#include "system/runstate.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-builtin-visit.h"
#include "zapi/zapi-commands-migration.h"

namespace
{

struct SnapshotJob {
    Job common;
    char *tag;
    char *vmstate;
    strList *devices;
    Coroutine *co;
    Error **errp;
    bool ret;
};

SnapshotJob *snapshot_job_of(Job *job)
{
    return container_of(job, SnapshotJob, common);
}

// The end of every bottom half: progress done, the copies freed and the
// coroutine woken with the outcome in RET.
void snapshot_job_done(SnapshotJob *s)
{
    job_progress_update(&s->common, 1);
    g_free(s->tag);
    s->tag = nullptr;
    g_free(s->vmstate);
    s->vmstate = nullptr;
    zapi_free_strList(s->devices);
    s->devices = nullptr;
    aio_co_wake(s->co);
}

void snapshot_save_job_bh(void *opaque)
{
    SnapshotJob *s = static_cast<SnapshotJob *>(opaque);
    job_progress_set_remaining(&s->common, 1);
    s->ret = save_snapshot(s->tag, false, s->vmstate, true, s->devices, s->errp);
    snapshot_job_done(s);
}

// A failed load leaves the machine stopped in "restore-vm".
void snapshot_load_job_bh(void *opaque)
{
    SnapshotJob *s = static_cast<SnapshotJob *>(opaque);
    job_progress_set_remaining(&s->common, 1);
    RunState saved = runstate_get();
    vm_stop(RUN_STATE_RESTORE_VM);
    s->ret = load_snapshot(s->tag, s->vmstate, true, s->devices, s->errp);
    if (s->ret) {
        load_snapshot_resume(saved);
    }
    snapshot_job_done(s);
}

void snapshot_delete_job_bh(void *opaque)
{
    SnapshotJob *s = static_cast<SnapshotJob *>(opaque);
    job_progress_set_remaining(&s->common, 1);
    s->ret = delete_snapshot(s->tag, true, s->devices, s->errp);
    snapshot_job_done(s);
}

// Runs BH in the main loop and waits for it there.
int coroutine_fn snapshot_job_hop(Job *job, Error **errp, void (*bh)(void *))
{
    SnapshotJob *s = snapshot_job_of(job);
    s->errp = errp;
    s->co = zuvo_coroutine_self();
    aio_bh_schedule_oneshot(zuvo_get_aio_context(), bh, s);
    zuvo_coroutine_yield();
    return s->ret ? 0 : -1;
}

int coroutine_fn snapshot_save_job_run(Job *job, Error **errp)
{
    return snapshot_job_hop(job, errp, snapshot_save_job_bh);
}

int coroutine_fn snapshot_load_job_run(Job *job, Error **errp)
{
    return snapshot_job_hop(job, errp, snapshot_load_job_bh);
}

int coroutine_fn snapshot_delete_job_run(Job *job, Error **errp)
{
    return snapshot_job_hop(job, errp, snapshot_delete_job_bh);
}

const JobDriver snapshot_save_job_driver = {
    .instance_size = sizeof(SnapshotJob),
    .job_type = JOB_TYPE_SNAPSHOT_SAVE,
    .run = snapshot_save_job_run,
};

const JobDriver snapshot_load_job_driver = {
    .instance_size = sizeof(SnapshotJob),
    .job_type = JOB_TYPE_SNAPSHOT_LOAD,
    .run = snapshot_load_job_run,
};

const JobDriver snapshot_delete_job_driver = {
    .instance_size = sizeof(SnapshotJob),
    .job_type = JOB_TYPE_SNAPSHOT_DELETE,
    .run = snapshot_delete_job_run,
};

// Creates and starts the job; the job layer's error (a taken or invalid
// id) otherwise.
void snapshot_job_start(const JobDriver *driver, const char *job_id, const char *tag,
                        const char *vmstate, strList *devices, Error **errp)
{
    SnapshotJob *s = static_cast<SnapshotJob *>(job_create(
        job_id, driver, nullptr, zuvo_get_aio_context(), JOB_MANUAL_DISMISS, nullptr, nullptr,
        errp));
    if (!s) {
        return;
    }
    s->tag = g_strdup(tag);
    s->vmstate = g_strdup(vmstate);
    s->devices = ZAPI_CLONE(strList, devices);
    job_start(&s->common);
}

} // namespace

void zmp_snapshot_save(const char *job_id, const char *tag, const char *vmstate,
                       strList *devices, Error **errp)
{
    snapshot_job_start(&snapshot_save_job_driver, job_id, tag, vmstate, devices, errp);
}

void zmp_snapshot_load(const char *job_id, const char *tag, const char *vmstate,
                       strList *devices, Error **errp)
{
    snapshot_job_start(&snapshot_load_job_driver, job_id, tag, vmstate, devices, errp);
}

void zmp_snapshot_delete(const char *job_id, const char *tag, strList *devices, Error **errp)
{
    snapshot_job_start(&snapshot_delete_job_driver, job_id, tag, nullptr, devices, errp);
}
