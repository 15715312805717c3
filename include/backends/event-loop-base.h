// The abstract "event-loop-base": tuning values shared by I/O threads and the
// main loop's object (asynchronous I/O batch size, worker-pool limits).
#pragma once

#include "zom/object.h"

#define TYPE_EVENT_LOOP_BASE "event-loop-base"

typedef struct EventLoopBase EventLoopBase;
typedef struct EventLoopBaseClass EventLoopBaseClass;

struct EventLoopBaseClass {
    ObjectClass parent_class = {};
    // Builds the loop when the object is completed.
    void (*init)(EventLoopBase *base, Error **errp) = nullptr;
    // Applies changed values; runs on every change, also during creation.
    void (*update_params)(EventLoopBase *base, Error **errp) = nullptr;
    bool (*prepare_delete)(EventLoopBase *base, Error **errp) = nullptr;
};

struct EventLoopBase {
    Object parent = {};
    int64_t aio_max_batch = 0;
    int64_t thread_pool_min = 0;
    int64_t thread_pool_max = 0;
};

// Property "opaque": which signed 64-bit field of the instance it sets.
typedef struct EventLoopBaseParamInfo {
    const char *name = nullptr;
    ptrdiff_t offset = 0;
} EventLoopBaseParamInfo;

DECLARE_OBJ_CHECKERS(EventLoopBase, EventLoopBaseClass, EVENT_LOOP_BASE, TYPE_EVENT_LOOP_BASE)

// The "main-loop" object: the main loop's tuning values.
#define TYPE_MAIN_LOOP "main-loop"

typedef struct MainLoop {
    EventLoopBase parent_obj = {};
} MainLoop;

DECLARE_INSTANCE_CHECKER(MainLoop, MAIN_LOOP, TYPE_MAIN_LOOP)

// The single "main-loop" instance, or null.
extern MainLoop *mloop;
