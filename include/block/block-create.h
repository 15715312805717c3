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
// The backend a structured creation writes the node named by FILE
// through: write and resize permission, everything shared, writes beyond
// the end allowed. Null with *RET -EIO (no node) or -EPERM (no backend).
BlockBackend *coroutine_fn bdrv_co_create_backend(BlockdevRef *file, int *ret, Error **errp);
struct ZDictRenames;
// The option-list creation of the format DRIVER through its structured
// creation CREATE: the options of LIST, keys renamed by RENAMES, become
// the structured options on a new protocol file FILENAME; ADJUST (when
// given) changes them before CREATE runs and may refuse them.
int coroutine_fn bdrv_co_create_opts_structured(
    const char *driver, const char *filename, ZuvoOpts *opts, ZuvoOptsList *list,
    const ZDictRenames *renames, int (*adjust)(BlockdevCreateOptions *, Error **),
    int coroutine_fn (*create)(BlockdevCreateOptions *, Error **), Error **errp);
// The same from ZDICT (taken over: the flat creation options, keys already
// renamed).
int coroutine_fn bdrv_co_create_from_zdict(
    const char *driver, const char *filename, ZuvoOpts *opts, ZDict *zdict,
    int (*adjust)(BlockdevCreateOptions *, Error **),
    int coroutine_fn (*create)(BlockdevCreateOptions *, Error **), Error **errp);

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
