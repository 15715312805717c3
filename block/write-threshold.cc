// The write threshold of a node.  It is set from the main loop and read and
// cleared by writes in whatever context runs them, so it is accessed with
// relaxed atomics; two racing writes may both pass it and send two events.
#include "util/osdep.h"
#include "block/write-threshold.h"
#include "block/block.h"
#include "util/atomic.h"
#include "util/error.h"
#include "zapi/zapi-commands-block-core.h"
#include "zapi/zapi-events-block-core.h"

uint64_t bdrv_write_threshold_get(const BlockDriverState *bs)
{
    return zatomic_read(&bs->write_threshold_offset);
}

void bdrv_write_threshold_set(BlockDriverState *bs, uint64_t threshold_bytes)
{
    zatomic_set(&bs->write_threshold_offset, threshold_bytes);
}

void zmp_block_set_write_threshold(const char *node_name, uint64_t threshold_bytes, Error **errp)
{
    BlockDriverState *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_setg(errp, "Device '%s' not found", node_name);
        return;
    }
    bdrv_write_threshold_set(bs, threshold_bytes);
}

void bdrv_write_threshold_check_write(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    uint64_t end = (uint64_t)offset + (uint64_t)bytes;
    uint64_t wtr = bdrv_write_threshold_get(bs);
    if (wtr > 0 && end > wtr) {
        zapi_event_send_block_write_threshold(bs->node_name, end - wtr, wtr);
        // One event per setting.
        bdrv_write_threshold_set(bs, 0);
    }
}
