// What device properties need of the block layer: looking up a backend by
// name or a node by node name, attaching a device to a backend, and the
// names a backend is printed by.  No backend or node exists before the
// block layer does: the lookups find nothing, and the calls that take a
// backend are never reached.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "block/blockdev.h" // DriveInfo

typedef struct BlockBackend BlockBackend;
typedef struct BlockDriverState BlockDriverState;
typedef struct DeviceState DeviceState;
typedef struct AioContext AioContext;
typedef struct Error Error;

BlockBackend *blk_by_name(const char *name);
// The backend a device is attached to, or null.
BlockBackend *blk_by_dev(DeviceState *dev);
// Null with an error when no node has that name.
BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp);
BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm);
int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp);
int blk_replace_bs(BlockBackend *blk, BlockDriverState *new_bs, Error **errp);
int blk_attach_dev(BlockBackend *blk, DeviceState *dev);
void blk_detach_dev(BlockBackend *blk, DeviceState *dev);
DriveInfo *blk_legacy_dinfo(BlockBackend *blk);
const char *blk_name(const BlockBackend *blk);
BlockDriverState *blk_bs(BlockBackend *blk);
const char *bdrv_get_node_name(const BlockDriverState *bs);
AioContext *blk_get_aio_context(BlockBackend *blk);
AioContext *bdrv_get_aio_context(BlockDriverState *bs);
void blk_unref(BlockBackend *blk);
void blockdev_auto_del(BlockBackend *blk);

