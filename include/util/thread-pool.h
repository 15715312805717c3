// Worker pools for blocking work.  A context's pool runs functions on
// "worker" threads and delivers their results back in the submitting
// context through a bottom half; the generic pool wraps a GLib thread pool
// for work a caller can later wait for as a whole.
#pragma once

#include "util/osdep.h"
#include "util/aio.h"

typedef int ThreadPoolFunc(void *opaque);

#define THREAD_POOL_MAX_THREADS_DEFAULT 64

typedef struct ThreadPoolAio ThreadPoolAio;

ThreadPoolAio *thread_pool_new_aio(AioContext *ctx);
void thread_pool_free_aio(ThreadPoolAio *pool);
void thread_pool_update_params(ThreadPoolAio *pool, AioContext *ctx);

// CB (OPAQUE, ret) runs in the caller's current context once FUNC is done;
// CB may be null.
BlockAIOCB *thread_pool_submit_aio(ThreadPoolFunc *func, void *arg, BlockCompletionFunc *cb,
                                   void *opaque);
int thread_pool_submit_co(ThreadPoolFunc *func, void *arg);
// A request the caller finished itself on the context's thread, with
// result RET: CB (OPAQUE, RET) runs from the pool's completion bottom half
// as for a worker's request, never inside this call.
BlockAIOCB *thread_pool_complete_aio(int ret, BlockCompletionFunc *cb, void *opaque);
// Brackets one device access by a thread that took the BZL for it (a vCPU's
// port or MMIO access): requests completed by thread_pool_complete_aio inside
// it complete on this thread at the end, instead of waking the loop's thread.
void thread_pool_device_access_begin(void);
void thread_pool_device_access_end(void);
// Whether this thread is inside such an access: it holds the BZL for the
// main context's handlers, and what it finishes completes at the access end.
bool thread_pool_device_access_is_open(void);

// Generic pool.
typedef struct ThreadPool ThreadPool;
ThreadPool *thread_pool_new(void);
void thread_pool_free(ThreadPool *pool);
void thread_pool_submit(ThreadPool *pool, GFunc func, void *opaque, GDestroyNotify opaque_destroy);
void thread_pool_submit_immediate(ThreadPool *pool, GFunc func, void *opaque,
                                  GDestroyNotify opaque_destroy);
void thread_pool_wait(ThreadPool *pool);
bool thread_pool_set_max_threads(ThreadPool *pool, int max_threads);
bool thread_pool_adjust_max_threads_to_work(ThreadPool *pool);
