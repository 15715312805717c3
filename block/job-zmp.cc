// The monitor commands on any job by its id, and the job listing.
#include "util/osdep.h"
#include "block/job.h"
#include "util/error.h"
#include "zapi/zapi-commands-job.h"
#include "trace/trace-block.h"

// The job ID names, or null with "Job not found" (internal jobs have no
// id and are never found).
static Job *find_job_locked(const char *id, Error **errp)
{
    Job *job = job_get_locked(id);
    if (!job) {
        error_setg(errp, "Job not found");
    }
    return job;
}

// Runs OP on the job ID names, under the job mutex.
template <typename Op>
static void with_job(const char *id, Error **errp, Op op)
{
    job_lock();
    Job *job = find_job_locked(id, errp);
    if (job) {
        op(job);
    }
    job_unlock();
}

void zmp_job_cancel(const char *id, Error **errp)
{
    with_job(id, errp, [&](Job *job) {
        trace_zmp_job_cancel(job);
        job_user_cancel_locked(job, true, errp);
    });
}

void zmp_job_pause(const char *id, Error **errp)
{
    with_job(id, errp, [&](Job *job) {
        trace_zmp_job_pause(job);
        job_user_pause_locked(job, errp);
    });
}

void zmp_job_resume(const char *id, Error **errp)
{
    with_job(id, errp, [&](Job *job) {
        trace_zmp_job_resume(job);
        job_user_resume_locked(job, errp);
    });
}

void zmp_job_complete(const char *id, Error **errp)
{
    with_job(id, errp, [&](Job *job) {
        trace_zmp_job_complete(job);
        job_complete_locked(job, errp);
    });
}

void zmp_job_finalize(const char *id, Error **errp)
{
    with_job(id, errp, [&](Job *job) {
        trace_zmp_job_finalize(job);
        // Finalisation may drop the job's own reference.
        job_ref_locked(job);
        job_finalize_locked(job, errp);
        job_unref_locked(job);
    });
}

void zmp_job_dismiss(const char *id, Error **errp)
{
    with_job(id, errp, [&](Job *job) {
        trace_zmp_job_dismiss(job);
        job_dismiss_locked(&job, errp);
    });
}

static JobInfo *job_query_single_locked(Job *job)
{
    uint64_t progress_current, progress_total;
    progress_get_snapshot(&job->progress, &progress_current, &progress_total);
    JobInfo *info = g_new0(JobInfo, 1);
    info->id = g_strdup(job->id);
    info->type = job_type(job);
    info->status = job->status;
    info->current_progress = (int64_t)progress_current;
    info->total_progress = (int64_t)progress_total;
    info->error = job->err ? g_strdup(error_get_pretty(job->err)) : nullptr;
    return info;
}

JobInfoList *zmp_query_jobs(Error **)
{
    JobInfoList *head = nullptr, **tail = &head;
    job_lock();
    for (Job *job = job_next_locked(nullptr); job; job = job_next_locked(job)) {
        if (job_is_internal(job)) {
            continue;
        }
        JobInfoList *el = g_new0(JobInfoList, 1);
        el->value = job_query_single_locked(job);
        *tail = el;
        tail = &el->next;
    }
    job_unlock();
    return head;
}
