// Set-up shared by the block layer's benchmarks: the object model's
// types, the main loop, and the big lock held by the benchmark thread,
// which acts as the main thread.
#pragma once

#include "util/osdep.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zobject/zdict.h"

#include <string>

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

// Options of a raw node NODE_NAME over the host file PATH.
inline ZDict *raw_options(const std::string &path, const char *node_name)
{
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", "raw");
    zdict_put_str(d, "node-name", node_name);
    zdict_put_str(d, "file.driver", "file");
    zdict_put_str(d, "file.filename", path.c_str());
    return d;
}
