// The coroutine task pool.
#include "util/osdep.h"
#include "block/aio_task.h"
#include "util/aio.h"

struct AioTaskPool {
    Coroutine *main_co = nullptr;
    int status = 0;
    int max_busy_tasks = 0;
    int busy_tasks = 0;
    bool waiting = false;
};

static void coroutine_fn aio_task_co(void *opaque)
{
    AioTask *task = static_cast<AioTask *>(opaque);
    AioTaskPool *pool = task->pool;

    assert(pool->busy_tasks < pool->max_busy_tasks);
    pool->busy_tasks++;

    task->ret = task->func(task);

    pool->busy_tasks--;
    if (task->ret < 0 && pool->status == 0) {
        pool->status = task->ret;
    }
    g_free(task);

    if (pool->waiting) {
        pool->waiting = false;
        aio_co_wake(pool->main_co);
    }
}

static void coroutine_fn aio_task_pool_wait_one(AioTaskPool *pool)
{
    assert(pool->busy_tasks > 0);
    assert(zuvo_coroutine_self() == pool->main_co);

    pool->waiting = true;
    zuvo_coroutine_yield();

    assert(!pool->waiting);
    assert(pool->busy_tasks < pool->max_busy_tasks);
}

void coroutine_fn aio_task_pool_wait_slot(AioTaskPool *pool)
{
    if (pool->busy_tasks < pool->max_busy_tasks) {
        return;
    }
    aio_task_pool_wait_one(pool);
}

void coroutine_fn aio_task_pool_wait_all(AioTaskPool *pool)
{
    while (pool->busy_tasks > 0) {
        aio_task_pool_wait_one(pool);
    }
}

void coroutine_fn aio_task_pool_start_task(AioTaskPool *pool, AioTask *task)
{
    aio_task_pool_wait_slot(pool);
    task->pool = pool;
    zuvo_coroutine_enter(zuvo_coroutine_create(aio_task_co, task));
}

AioTaskPool *coroutine_fn aio_task_pool_new(int max_busy_tasks)
{
    assert(max_busy_tasks > 0);
    AioTaskPool *pool = g_new0(AioTaskPool, 1);
    pool->main_co = zuvo_coroutine_self();
    pool->max_busy_tasks = max_busy_tasks;
    return pool;
}

void aio_task_pool_free(AioTaskPool *pool)
{
    if (pool) {
        assert(pool->busy_tasks == 0);
    }
    g_free(pool);
}

int aio_task_pool_status(AioTaskPool *pool)
{
    return pool ? pool->status : 0;
}

