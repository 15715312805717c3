// Marks for the block layer's generated coroutine wrappers, and the state
// every blocking wrapper polls on.  A declaration marked
//   co_wrapper[_mixed][_bdrv_rdlock]            (a blocking function), or
//   no_co_wrapper[_bdrv_rdlock|_bdrv_wrlock]    (a coroutine function)
// gets its body from scripts/block-coroutine-wrapper.py: the blocking form
// runs the "_co_" function in a coroutine and polls until it finished, the
// coroutine form runs the main-loop function in a main-loop bottom half.
#pragma once

#include "util/osdep.h"

typedef struct AioContext AioContext;
typedef struct Coroutine Coroutine;

#define co_wrapper
#define co_wrapper_mixed
#define co_wrapper_bdrv_rdlock
#define co_wrapper_mixed_bdrv_rdlock
#define no_co_wrapper
#define no_co_wrapper_bdrv_rdlock
#define no_co_wrapper_bdrv_wrlock

typedef struct BdrvPollCo {
    AioContext *ctx = nullptr;
    bool in_progress = false;
    Coroutine *co = nullptr;
} BdrvPollCo;

// Enters the coroutine in S's context and polls until it finished: that
// context's own loop in its home thread (or the main one for the holder of
// the big lock), else the main loop from the main context.
void bdrv_poll_co(BdrvPollCo *s);
