// The open and record shape of the read-only image formats.
#include "util/osdep.h"
#include "block/readonly-formats.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/block.h"
#include "block/graph-lock.h"

#include <zlib.h>

int inflate_exactly(z_stream *zs, uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_len)
{
    if (inflateReset(zs) != Z_OK) {
        return -1;
    }
    zs->next_in = in;
    zs->avail_in = in_len;
    zs->next_out = out;
    zs->avail_out = out_len;
    int ret = inflate(zs, Z_FINISH);
    return ret == Z_STREAM_END && zs->total_out == out_len ? 0 : -1;
}

int readonly_format_open(BlockDriverState *bs, ZDict *options,
                         int (*open_image)(BlockDriverState *bs, Error **errp), Error **errp)
{
    int ret = bdrv_apply_auto_read_only(bs, nullptr, errp);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    bdrv_graph_rdlock_main_loop();
    ret = open_image(bs, errp);
    bdrv_graph_rdunlock_main_loop();
    return ret;
}

static void readonly_format_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

BlockDriver readonly_format_driver(
    const char *format_name, int instance_size, int (*probe)(const uint8_t *, int, const char *),
    int (*open)(BlockDriverState *, ZDict *, int, Error **), void (*close)(BlockDriverState *),
    int (*preadv)(BlockDriverState *, int64_t, int64_t, ZUVOIOVector *, BdrvRequestFlags))
{
    BlockDriver drv;
    drv.format_name = format_name;
    drv.instance_size = instance_size;
    drv.is_format = true;
    drv.bdrv_probe = probe;
    drv.bdrv_open = open;
    drv.bdrv_close = close;
    drv.bdrv_refresh_limits = readonly_format_refresh_limits;
    drv.bdrv_child_perm = bdrv_default_perms;
    drv.bdrv_co_preadv = preadv;
    return drv;
}
