// A pool that runs a bounded number of coroutine tasks at once and keeps
// the first failure.  Only the coroutine that created a pool may wait on it.
#pragma once

#include "util/osdep.h"
#include "util/coroutine.h"

typedef struct AioTaskPool AioTaskPool;
typedef struct AioTask AioTask;
typedef int coroutine_fn (*AioTaskFunc)(AioTask *task);

// Allocated on the heap by the submitter (usually as the first member of a
// larger record, which must be trivially destructible or free itself from
// FUNC); the pool frees it with g_free when the task ends.
struct AioTask {
    AioTaskPool *pool = nullptr;
    AioTaskFunc func = nullptr;
    int ret = 0;
};

AioTaskPool *coroutine_fn aio_task_pool_new(int max_busy_tasks);
void aio_task_pool_free(AioTaskPool *pool);
// Waits for a free slot, then enters the task's coroutine at once: it runs
// to its first yield before this returns.
void coroutine_fn aio_task_pool_start_task(AioTaskPool *pool, AioTask *task);
void coroutine_fn aio_task_pool_wait_slot(AioTaskPool *pool);
void coroutine_fn aio_task_pool_wait_all(AioTaskPool *pool);
// The first negative task result, else 0; 0 for no pool.
int aio_task_pool_status(AioTaskPool *pool);
