// Opening block nodes: a file name and/or an option dictionary become a
// node with its driver running and its children attached; children opened
// for a parent, backing files named by image headers, and format probing
// of a protocol node.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "block/co-wrapper.h"

typedef struct BlockBackend BlockBackend;

// Deepest backing chain an open follows from image headers.
#define BDRV_MAX_BACKING_DEPTH 256

// A new reference, or null.  OPTIONS are taken over (null: none).
BlockDriverState *bdrv_open(const char *filename, const char *reference, ZDict *options, int flags,
                            Error **errp);
// The same from a coroutine: the open runs in the main loop.
BlockDriverState *coroutine_fn no_co_wrapper bdrv_co_open(const char *filename,
                                                          const char *reference, ZDict *options,
                                                          int flags, Error **errp);
BlockDriverState *bdrv_open_child_bs(const char *filename, ZDict *options, const char *bdref_key,
                                     BlockDriverState *parent, const BdrvChildClass *child_class,
                                     BdrvChildRole child_role, bool allow_none, bool parse_filename,
                                     Error **errp);
BdrvChild *bdrv_open_child(const char *filename, ZDict *options, const char *bdref_key,
                           BlockDriverState *parent, const BdrvChildClass *child_class,
                           BdrvChildRole child_role, bool allow_none, Error **errp);
// The same from a coroutine: the open runs in the main loop.
BdrvChild *coroutine_fn no_co_wrapper bdrv_co_open_child(
    const char *filename, ZDict *options, const char *bdref_key, BlockDriverState *parent,
    const BdrvChildClass *child_class, BdrvChildRole child_role, bool allow_none, Error **errp);
// A format or filter driver's "file" child: 0 or a negative errno.
int bdrv_open_file_child(const char *filename, ZDict *options, const char *bdref_key,
                         BlockDriverState *parent, Error **errp);
int bdrv_open_backing_file(BlockDriverState *bs, ZDict *parent_options, const char *bdref_key,
                           Error **errp);
int bdrv_open_driver(BlockDriverState *bs, BlockDriver *drv, const char *node_name, ZDict *options,
                     int open_flags, Error **errp);
BlockDriverState *bdrv_new_open_driver_opts(BlockDriver *drv, const char *node_name, ZDict *options,
                                            int flags, Error **errp);
BlockDriverState *bdrv_new_open_driver(BlockDriver *drv, const char *node_name, int flags,
                                       Error **errp);
// A fresh empty temporary file, alone in a private directory; null with
// an error.
char *create_tmp_file(Error **errp);
// Deletes FILENAME, and its private directory when create_tmp_file made it.
void bdrv_remove_tmp_file(const char *filename);
// The format of temporary overlays ("zcow2"); tests choose another.
void bdrv_set_temp_snapshot_format(const char *format);

// The format of the node under FILE: raw without a read for an empty,
// medium-less or SCSI-generic node, else the best probe of its header.
int find_image_format(BlockBackend *file, const char *filename, BlockDriver **pdrv, Error **errp);

// A node from a schema reference: an existing node's name, or an inline
// definition opened with "off" defaults for the cache modes, "read-only"
// and "auto-read-only".  A new reference, or null.
BlockDriverState *bdrv_open_blockdev_ref(BlockdevRef *ref, Error **errp);
// The same from a coroutine: the open runs in the main loop.
BlockDriverState *coroutine_fn no_co_wrapper bdrv_co_open_blockdev_ref(BlockdevRef *ref,
                                                                       Error **errp);
