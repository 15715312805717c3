// The coroutine record shared by the core, the back end and the event loop.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"

typedef struct AioContext AioContext;
typedef struct Coroutine Coroutine;
typedef void CoroutineEntry(void *opaque);

typedef enum CoroutineAction {
    COROUTINE_YIELD = 1,
    COROUTINE_TERMINATE = 2,
    COROUTINE_ENTER = 3,
} CoroutineAction;

typedef ZSIMPLEQ_HEAD(, Coroutine) CoroutineQueue;

struct Coroutine {
    CoroutineEntry *entry = nullptr;
    void *entry_arg = nullptr;
    Coroutine *caller = nullptr;
    ZSLIST_ENTRY(Coroutine) pool_next = {};
    size_t locks_held = 0;
    AioContext *ctx = nullptr;
    // Name of the operation that queued it for a later entry, or null.
    const char *scheduled = nullptr;
    ZSIMPLEQ_ENTRY(Coroutine) co_queue_next = {};
    CoroutineQueue co_queue_wakeup = {};
    ZSLIST_ENTRY(Coroutine) co_scheduled_next = {};
};

// Back end.
Coroutine *zuvo_coroutine_new(void);
void zuvo_coroutine_delete(Coroutine *co);
CoroutineAction zuvo_coroutine_switch(Coroutine *from, Coroutine *to, CoroutineAction action);
