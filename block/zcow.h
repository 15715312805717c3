// The zcow version-1 image driver: its table and the entry points that
// the tests and the directory-as-disk driver reach directly.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "util/option.h"

extern BlockDriver bdrv_zcow;
extern ZuvoOptsList zcow_create_opts;

int coroutine_fn zcow_co_create(BlockdevCreateOptions *opts, Error **errp);
int coroutine_fn zcow_co_create_opts(BlockDriver *drv, const char *filename, ZuvoOpts *opts,
                                     Error **errp);
