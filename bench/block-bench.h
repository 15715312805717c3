// Set-up shared by the block layer's benchmarks: the object model's
// types, the main loop, and the big lock held by the benchmark thread,
// which acts as the main thread.
#pragma once

#include "util/osdep.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

inline void block_bench_setup()
{
    module_call_init(MODULE_INIT_ZOM);
    if (!zuvo_get_aio_context()) {
        zuvo_init_main_loop(&error_abort);
    }
    if (!bzl_locked()) {
        bzl_lock();
    }
}
