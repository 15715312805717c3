// The information records of block devices, nodes, images, snapshots and
// statistics that the management queries return, and their text dumps.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "block/snapshot.h"
#include "zapi/zapi-types-block-core.h"

typedef struct BlockBackend BlockBackend;

// A node as a drive (BLK given) or a named node sees it; null with an error.
BlockDeviceInfo *bdrv_block_device_info(BlockBackend *blk, BlockDriverState *bs, bool flat,
                                        Error **errp);
// Every named node, the last named first.
BlockDeviceInfoList *bdrv_named_nodes_list(bool flat, Error **errp);
void bdrv_query_image_info(BlockDriverState *bs, ImageInfo **p_info, bool flat,
                           bool skip_implicit_filters, Error **errp);
void bdrv_query_block_graph_info(BlockDriverState *bs, BlockGraphInfo **p_info, Error **errp);
// The management form of one snapshot record (the VM clock split into
// seconds and nanoseconds, no instruction count when it is all ones).
SnapshotInfo *bdrv_snapshot_info_new(const ZUVOSnapshotInfo *sn);
int bdrv_query_snapshot_info_list(BlockDriverState *bs, SnapshotInfoList **p_list,
                                  Error **errp);

// ---- Text dumps (standard output) ----
// S with every C0 byte, DEL and U+0080..U+009F replaced by "?" (a new
// string): names from image files reach the terminal through it.
char *block_dump_printable(const char *s);
void bdrv_snapshot_dump(ZUVOSnapshotInfo *sn);
void bdrv_node_info_dump(BlockNodeInfo *info, int indentation, bool protocol);
void bdrv_image_info_specific_dump(ImageInfoSpecific *info_spec, const char *prefix,
                                   int indentation);
void dump_zobject(int indentation, ZObject *obj);
bool zobject_is_empty_dump(const ZObject *obj);
