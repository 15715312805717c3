// File names of block nodes and of their backing files.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "block/co-wrapper.h"

// True for drive names, drive-letter paths and names starting with a
// separator.
bool path_is_absolute(const char *path);
// FILENAME when absolute, else BASE_PATH's directory part (after any
// "protocol:" prefix) followed by FILENAME; a new string.
char *path_combine(const char *base_path, const char *filename);
// Null without error for an empty backing name.
char *bdrv_get_full_backing_filename_from_filename(const char *backed, const char *backing,
                                                   Error **errp);
char *bdrv_get_full_backing_filename(BlockDriverState *bs, Error **errp);
// The directory relative names are resolved in, ending in a separator.
char *bdrv_dirname(BlockDriverState *bs, Error **errp);
void bdrv_get_backing_filename(BlockDriverState *bs, char *filename, int filename_size);
// Rewrites the image's backing link through its driver; a name that does
// not fit the node's fields is refused with -ENAMETOOLONG.
int coroutine_fn bdrv_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                             const char *backing_fmt, bool require);
int co_wrapper_bdrv_rdlock bdrv_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                                    const char *backing_fmt, bool require);
// The next node down the backing chain, filters skipped, or null.
BlockDriverState *bdrv_backing_chain_next(BlockDriverState *bs);
// The node of BS's backing chain that BACKING_FILE names, or null.
BlockDriverState *bdrv_find_backing_image(BlockDriverState *bs, const char *backing_file);
