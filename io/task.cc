// Asynchronous tasks: a worker thread per task, completion handed back to
// the caller's main context through an idle source published under the
// task's lock, or taken over by a caller blocked in zio_task_wait_thread.
#include "util/osdep.h"

#include "io/task.h"
#include "util/atomic.h"
#include "util/error.h"
#include "trace/trace-io.h"

ZIOTask *zio_task_new(Object *source, ZIOTaskFunc func, gpointer opaque, GDestroyNotify destroy)
{
    ZIOTask *task = g_new0(ZIOTask, 1);

    task->source = source;
    object_ref(source);
    task->func = func;
    task->opaque = opaque;
    task->destroy = destroy;
    zuvo_mutex_init(&task->thread_lock);
    zuvo_cond_init(&task->thread_cond);

    trace_zio_task_new(task, source, reinterpret_cast<void *>(func), opaque);
    return task;
}

void zio_task_free(ZIOTask *task)
{
    if (!task) {
        return;
    }
    // A worker still inside its unlock has finished with the lock once we
    // hold it.
    zuvo_mutex_lock(&task->thread_lock);
    if (task->thread) {
        if (task->thread->destroy) {
            task->thread->destroy(task->thread->opaque);
        }
        if (task->thread->context) {
            g_main_context_unref(task->thread->context);
        }
        g_free(task->thread);
    }
    if (task->destroy) {
        task->destroy(task->opaque);
    }
    if (task->destroyResult) {
        task->destroyResult(task->result);
    }
    if (task->err) {
        error_free(task->err);
    }
    object_unref(task->source);
    zuvo_mutex_unlock(&task->thread_lock);
    zuvo_mutex_destroy(&task->thread_lock);
    zuvo_cond_destroy(&task->thread_cond);
    g_free(task);
}

static gboolean zio_task_thread_result(gpointer opaque)
{
    ZIOTask *task = static_cast<ZIOTask *>(opaque);

    trace_zio_task_thread_result(task);
    // Pairs with the worker's release: what the worker recorded (and what
    // the task's creator set up) is visible here, whichever thread runs the
    // context.  The context's own lock orders them as well, but unseen by
    // the thread sanitizer.
    (void)zatomic_load_acquire(&task->thread);
    zio_task_complete(task);
    zio_task_free(task);
    return FALSE;
}

static void *zio_task_thread_worker(void *opaque)
{
    ZIOTask *task = static_cast<ZIOTask *>(opaque);

    trace_zio_task_thread_run(task);
    task->thread->worker(task, task->thread->opaque);
    trace_zio_task_thread_exit(task);

    zuvo_mutex_lock(&task->thread_lock);
    GSource *idle = g_idle_source_new();
    g_source_set_callback(idle, zio_task_thread_result, task, nullptr);
    task->thread->completion = idle;
    zatomic_store_release(&task->thread, task->thread);
    g_source_attach(idle, task->thread->context);
    g_source_unref(idle);
    trace_zio_task_thread_source_attach(task, idle);
    zuvo_cond_signal(&task->thread_cond);
    zuvo_mutex_unlock(&task->thread_lock);
    return nullptr;
}

void zio_task_run_in_thread(ZIOTask *task, ZIOTaskWorker worker, gpointer opaque,
                            GDestroyNotify destroy, GMainContext *context)
{
    ZIOTaskThreadData *data = g_new0(ZIOTaskThreadData, 1);
    ZuvoThread thread;

    if (context) {
        g_main_context_ref(context);
    }
    data->worker = worker;
    data->opaque = opaque;
    data->destroy = destroy;
    data->context = context;
    task->thread = data;

    trace_zio_task_thread_start(task, reinterpret_cast<void *>(worker), opaque);
    zuvo_thread_create(&thread, "io-task-worker", zio_task_thread_worker, task,
                       ZUVO_THREAD_DETACHED);
}

void zio_task_wait_thread(ZIOTask *task)
{
    zuvo_mutex_lock(&task->thread_lock);
    g_assert(task->thread != nullptr);
    while (task->thread->completion == nullptr) {
        zuvo_cond_wait(&task->thread_cond, &task->thread_lock);
    }
    trace_zio_task_thread_source_cancel(task, task->thread->completion);
    g_source_destroy(task->thread->completion);
    zuvo_mutex_unlock(&task->thread_lock);

    zio_task_thread_result(task);
}

void zio_task_complete(ZIOTask *task)
{
    task->func(task, task->opaque);
    trace_zio_task_complete(task);
}

void zio_task_set_error(ZIOTask *task, Error *err)
{
    error_propagate(&task->err, err);
}

bool zio_task_propagate_error(ZIOTask *task, Error **errp)
{
    if (task->err) {
        error_propagate(errp, task->err);
        task->err = nullptr;
        return true;
    }
    return false;
}

void zio_task_set_result_pointer(ZIOTask *task, gpointer result, GDestroyNotify notify)
{
    task->result = result;
    task->destroyResult = notify;
}

gpointer zio_task_get_result_pointer(ZIOTask *task)
{
    return task->result;
}

Object *zio_task_get_source(ZIOTask *task)
{
    return task->source;
}
