// The read-only image formats (cloop, Bochs growing images, DMG): their
// driver records, for the tests that register them directly, and the open
// and record shape the three share.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"

extern BlockDriver bdrv_cloop;
extern BlockDriver bdrv_bochs;
extern BlockDriver bdrv_dmg;

typedef struct z_stream_s z_stream;

// One inflate call of the IN_LEN bytes at IN into OUT through the reset
// stream ZS: 0 when the stream ends having given exactly OUT_LEN bytes.
[[nodiscard]] int inflate_exactly(z_stream *zs, uint8_t *in, uint32_t in_len, uint8_t *out,
                                  uint32_t out_len);

// Opens a read-only format node: the node made read-only by the
// auto-read-only rule, its "file" child opened, then OPEN_IMAGE run under
// the graph's read lock. Each failure ends the open with its code.
int readonly_format_open(BlockDriverState *bs, ZDict *options,
                         int (*open_image)(BlockDriverState *bs, Error **errp), Error **errp);

// A format record of FORMAT_NAME with the given entry points, 512-byte
// request alignment and the default child permissions; nothing writes.
BlockDriver
readonly_format_driver(const char *format_name, int instance_size,
                       int (*probe)(const uint8_t *buf, int buf_size, const char *filename),
                       int (*open)(BlockDriverState *bs, ZDict *options, int flags, Error **errp),
                       void (*close)(BlockDriverState *bs),
                       int (*preadv)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *qiov, BdrvRequestFlags flags));
