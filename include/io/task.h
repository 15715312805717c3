// Completion records of asynchronous channel operations.  Blocking work
// runs in a detached "io-task-worker" thread; its completion comes back to
// the caller's GLib main context as an idle source, or to a caller that
// waits for it with zio_task_wait_thread.
#pragma once

#include "util/osdep.h"

#include "zom/object.h"
#include "util/thread.h"

struct Error;

typedef struct ZIOTask ZIOTask;
typedef struct ZIOTaskThreadData ZIOTaskThreadData;

typedef void (*ZIOTaskFunc)(ZIOTask *task, gpointer opaque);
typedef void (*ZIOTaskWorker)(ZIOTask *task, gpointer opaque);

struct ZIOTaskThreadData {
    ZIOTaskWorker worker = nullptr;
    gpointer opaque = nullptr;
    GDestroyNotify destroy = nullptr;
    GMainContext *context = nullptr;
    GSource *completion = nullptr;
};

struct ZIOTask {
    Object *source = nullptr;
    ZIOTaskFunc func = nullptr;
    gpointer opaque = nullptr;
    GDestroyNotify destroy = nullptr;
    Error *err = nullptr;
    gpointer result = nullptr;
    GDestroyNotify destroyResult = nullptr;
    ZuvoMutex thread_lock = {};
    ZuvoCond thread_cond = {};
    ZIOTaskThreadData *thread = nullptr;
};

ZIOTask *zio_task_new(Object *source, ZIOTaskFunc func, gpointer opaque, GDestroyNotify destroy);
// Runs WORKER in a new detached thread; the completion is queued in CONTEXT
// (null: the default main context).  The task then belongs to the machinery.
void zio_task_run_in_thread(ZIOTask *task, ZIOTaskWorker worker, gpointer opaque,
                            GDestroyNotify destroy, GMainContext *context);
// Waits for the worker, then completes and frees the task in this thread;
// the queued idle source never runs.
void zio_task_wait_thread(ZIOTask *task);
void zio_task_complete(ZIOTask *task);
void zio_task_free(ZIOTask *task);
// The first error wins; a later one is discarded.
void zio_task_set_error(ZIOTask *task, Error *err);
bool zio_task_propagate_error(ZIOTask *task, Error **errp);
void zio_task_set_result_pointer(ZIOTask *task, gpointer result, GDestroyNotify notify);
gpointer zio_task_get_result_pointer(ZIOTask *task);
Object *zio_task_get_source(ZIOTask *task);
