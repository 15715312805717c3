// I/O threads: user-creatable objects that run their own event-loop context
// (and, on request, a GLib main loop) on a host thread named "IO <id>".
#pragma once

#include "backends/event-loop-base.h"
#include "util/aio.h"
#include "util/main-loop.h"
#include "util/thread.h"

#define TYPE_IOTHREAD "iothread"

typedef struct IOThread {
    EventLoopBase parent_obj = {};
    ZuvoThread thread = {};
    AioContext *ctx = nullptr;
    bool run_gcontext = false;
    GMainContext *worker_context = nullptr;
    GMainLoop *main_loop = nullptr;
    ZuvoSemaphore init_done_sem = {};
    bool stopping = false;
    bool running = false;
    int thread_id = -1;
    int64_t poll_max_ns = 0;
    int64_t poll_grow = 0;
    int64_t poll_shrink = 0;
    int64_t poll_weight = 0;
} IOThread;

typedef struct IOThreadParamInfo {
    const char *name = nullptr;
    ptrdiff_t offset = 0;
} IOThreadParamInfo;

DECLARE_INSTANCE_CHECKER(IOThread, IOTHREAD, TYPE_IOTHREAD)

IOThread *iothread_create(const char *id, Error **errp);
void iothread_destroy(IOThread *iothread);
IOThread *iothread_by_id(const char *id);
char *iothread_get_id(IOThread *iothread);
AioContext *iothread_get_aio_context(IOThread *iothread);
GMainContext *iothread_get_g_main_context(IOThread *iothread);
void iothread_stop(IOThread *iothread);
// True when the calling thread's current context is not the main loop's.
// Inline: every completion of a virtio device asks.
static inline bool zuvo_in_iothread(void)
{
    return zuvo_get_current_aio_context_inline() != zuvo_aio_context;
}
