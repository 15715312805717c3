// The VDI image driver: its table and the entry points the tests reach
// directly.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "util/option.h"

extern BlockDriver bdrv_vdi;
extern ZuvoOptsList vdi_create_opts;

int coroutine_fn vdi_co_create(BlockdevCreateOptions *opts, Error **errp);
int coroutine_fn vdi_co_create_opts(BlockDriver *drv, const char *filename, ZuvoOpts *opts,
                                    Error **errp);
