// Block jobs: jobs that work on block nodes (mirror, active commit, commit,
// stream, backup).  A block job holds edges to the nodes it works on, with
// their permissions and operation blockers; it is a parent of those nodes
// in the graph, so drained sections pause it and context moves carry it.
// It adds a speed limit, the I/O error policy with its I/O status, and the
// BLOCK_JOB_* events to the generic job.
#pragma once

#include "block/block.h"
#include "block/block_int.h"
#include "block/job.h"
#include "zapi/zapi-types-block-core.h"

typedef struct BlockJobDriver BlockJobDriver;

// Bytes allowed per time slice.
struct BlockJobRateLimit {
    ZuvoMutex lock = {};
    int64_t slice_start_time = 0;
    int64_t slice_end_time = 0;
    uint64_t slice_quota = 0; // 0: unlimited
    uint64_t slice_ns = 0;
    uint64_t dispatched = 0;
};

struct BlockJob {
    Job job;
    BlockDeviceIoStatus iostatus = BLOCK_DEVICE_IO_STATUS_OK;
    int64_t speed = 0;
    BlockJobRateLimit limit = {};
    Error *blocker = nullptr;
    Notifier finalize_cancelled_notifier = {};
    Notifier finalize_completed_notifier = {};
    Notifier pending_notifier = {};
    Notifier ready_notifier = {};
    Notifier idle_notifier = {};
    GSList *nodes = nullptr; // BdrvChild *, newest first
};

struct BlockJobDriver {
    JobDriver job_driver;
    // Whether the job still has requests in flight a drained section must
    // wait for.
    bool (*drained_poll)(BlockJob *job) = nullptr;
    void (*attached_aio_context)(BlockJob *job, AioContext *new_context) = nullptr;
    void (*set_speed)(BlockJob *job, int64_t speed) = nullptr;
    bool (*change)(BlockJob *job, BlockJobChangeOptions *opts, Error **errp) = nullptr;
    void (*query)(BlockJob *job, BlockJobInfo *info) = nullptr;
};

// Block jobs measure their speed in slices of this length.
constexpr uint64_t BLOCK_JOB_SLICE_TIME = 100000000ULL;

bool is_block_job(Job *job);

// Main thread.  ID may be null (a job named after the main node's backend
// unless JOB_INTERNAL); the job is returned in "created", or null.
void *block_job_create(const char *job_id, const BlockJobDriver *driver, JobTxn *txn,
                       BlockDriverState *bs, uint64_t perm, uint64_t shared_perm, int64_t speed,
                       int flags, BlockCompletionFunc *cb, void *opaque, Error **errp);
int block_job_add_bdrv(BlockJob *job, const char *name, BlockDriverState *bs, uint64_t perm,
                       uint64_t shared_perm, Error **errp);
void block_job_remove_all_bdrv(BlockJob *job);
bool block_job_has_bdrv(BlockJob *job, BlockDriverState *bs);

// The free and user_resume operations of every block-job driver.
void block_job_free(Job *job);
void block_job_user_resume(Job *job);

void block_job_iostatus_reset_locked(BlockJob *job);
// Resets the I/O status of every block job ("cont").
void block_job_iostatus_reset_all(void);
bool block_job_set_speed_locked(BlockJob *job, int64_t speed, Error **errp);
void block_job_change_locked(BlockJob *job, BlockJobChangeOptions *opts, Error **errp);

void block_job_ratelimit_processed_bytes(BlockJob *job, uint64_t n);
void coroutine_fn block_job_ratelimit_sleep(BlockJob *job);
// The rate limit's delay for N more bytes at NOW (ns), 0 while in quota.
int64_t block_job_ratelimit_delay(BlockJobRateLimit *limit, uint64_t n, int64_t now);

BlockErrorAction block_job_error_action(BlockJob *job, BlockdevOnError on_err, int is_read,
                                        int error);

BlockJobInfo *block_job_query_locked(BlockJob *job, Error **errp);
BlockJob *block_job_get_locked(const char *id);
BlockJob *block_job_get(const char *id);
bool block_job_is_internal(BlockJob *job);
const BlockJobDriver *block_job_driver(BlockJob *job);
AioContext *block_job_get_aio_context(BlockJob *job);
