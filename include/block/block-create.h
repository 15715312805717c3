// Creating images: the generic creation steps by option set, host file
// creation through the protocol a name selects, the fallback for protocols
// that can only use an existing target, deletion, option amendment,
// emptying a node, and the image creation entry with its size and backing
// file rules.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "block/co-wrapper.h"

// The creation options of protocols that can only use an existing target.
extern ZuvoOptsList bdrv_create_opts_simple;

int coroutine_fn bdrv_co_create(BlockDriver *drv, const char *filename, ZuvoOpts *opts,
                                Error **errp);
int co_wrapper bdrv_create(BlockDriver *drv, const char *filename, ZuvoOpts *opts, Error **errp);
int coroutine_fn bdrv_co_create_file(const char *filename, ZuvoOpts *opts,
                                     bool allow_protocol_prefix, Error **errp);
int coroutine_fn bdrv_co_create_opts_simple(BlockDriver *drv, const char *filename,
                                            ZuvoOpts *opts, Error **errp);
// Creates FILENAME through its protocol, opens it as a resizable protocol
// node and makes an image of format DRIVER on it from ZDICT (taken over:
// the flat create options with keys already renamed), whose size SIZE_OF
// finds and which is rounded up to a sector, by CREATE.
int coroutine_fn bdrv_co_create_format_from_zdict(const char *driver, const char *filename,
                                                  ZuvoOpts *opts, ZDict *zdict,
                                                  uint64_t *(*size_of)(BlockdevCreateOptions *),
                                                  int (*create)(BlockdevCreateOptions *, Error **),
                                                  Error **errp);

int coroutine_fn bdrv_co_delete_file(BlockDriverState *bs, Error **errp);
// Removes a half-created file: a null node does nothing, a driver without
// deletion is silent, any other failure is reported.
void coroutine_fn bdrv_co_delete_file_noerr(BlockDriverState *bs);

int bdrv_amend_options(BlockDriverState *bs, ZuvoOpts *opts, BlockDriverAmendStatusCB *status_cb,
                       void *cb_opaque, bool force, Error **errp);
// C must hold write or unchanged-write permission.
int bdrv_make_empty(BdrvChild *c, Error **errp);

// Creates FILENAME in format FMT; SIZE is all ones for none.  Success
// means no error was set.
void bdrv_img_create(const char *filename, const char *fmt, const char *base_filename,
                     const char *base_fmt, char *options, uint64_t img_size, int flags,
                     bool quiet, Error **errp);
