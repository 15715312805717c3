// Finding block nodes: by node name, by the name of the backend they are
// the medium of, and iterating over the named nodes.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-backend-lookup.h"
#include "system/bzl.h"
#include "util/error.h"

const char *bdrv_get_node_name(const BlockDriverState *bs)
{
    return bs->node_name;
}

BlockDriverState *bdrv_find_node(const char *node_name)
{
    assert(node_name);
    assert(zuvo_in_main_thread());
    BlockDriverState *bs;
    ZTAILQ_FOREACH(bs, &graph_bdrv_states, node_list)
    {
        if (!strcmp(node_name, bs->node_name)) {
            return bs;
        }
    }
    return nullptr;
}

BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (device) {
        BlockBackend *blk = blk_by_name(device);
        if (blk) {
            BlockDriverState *bs = blk_bs(blk);
            // A named backend is what the user meant: its node name is
            // not tried instead.
            if (!bs) {
                error_setg(errp, "Device '%s' has no medium", device);
            }
            return bs;
        }
    }
    if (node_name) {
        BlockDriverState *bs = bdrv_find_node(node_name);
        if (bs) {
            return bs;
        }
    }
    error_setg(errp, "Cannot find device='%s' nor node-name='%s'", device ? device : "",
               node_name ? node_name : "");
    return nullptr;
}

BlockDriverState *bdrv_next_node(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    return bs ? ZTAILQ_NEXT(bs, node_list) : ZTAILQ_FIRST(&graph_bdrv_states);
}
