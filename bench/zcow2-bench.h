// Set-up shared by the zcow2 benchmarks: the zcow2 driver and the
// in-memory protocol, and opening a node over a named in-memory image.
#pragma once

#include "block-bench.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/zcow2.h"
#include "zcow2-image-builder.h"
#include "zcow2-memfile.h"
#include "zobject/zdict.h"

inline void zcow2_bench_setup()
{
    static bool done;
    if (!done) {
        block_bench_setup();
        zcow2_mem_register();
        bdrv_register(&bdrv_zcow2);
        done = true;
    }
}

inline BlockDriverState *zcow2_bench_open(const char *name, int flags)
{
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "zcow2");
    zdict_put_str(options, "file.driver", "zcow2-mem");
    zdict_put_str(options, "file.filename", name);
    return bdrv_open(nullptr, nullptr, options, flags, &error_abort);
}
