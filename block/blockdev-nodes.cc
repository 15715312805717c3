// Block nodes managed by node name from the monitor: "blockdev-add" and
// "-blockdev" open a node tree whose root the monitor then owns (one
// reference per node, kept on a list until "blockdev-del" or shutdown),
// and the commands that reopen, (in)activate, reshape, move, resize and
// rewrite the backing name of nodes, plus the list of named nodes.
#include "util/osdep.h"
#include "block/blockdev.h"
#include "block/blockdev-nodes.h"
#include "block/block-backend.h"
#include "block/block-chain.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/block-reopen.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/block-query.h"
#include "block/zdict.h"
#include "backends/iothread.h"
#include "system/runstate.h"
#include "system/bzl.h"
#include "block/block-options.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-block-core.h"
#include "zapi/zapi-visit-block-core.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zdict.h"

#include <string.h>

static ZTAILQ_HEAD(, BlockDriverState)
    monitor_bdrv_states = ZTAILQ_HEAD_INITIALIZER(monitor_bdrv_states);

void bdrv_set_monitor_owned(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    ZTAILQ_INSERT_TAIL(&monitor_bdrv_states, bs, monitor_list);
}

static bool bdrv_is_monitor_owned(BlockDriverState *bs)
{
    BlockDriverState *it;
    ZTAILQ_FOREACH(it, &monitor_bdrv_states, monitor_list)
    {
        if (it == bs) {
            return true;
        }
    }
    return false;
}

BlockDriverState *bdrv_next_monitor_owned(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    return bs ? ZTAILQ_NEXT(bs, monitor_list) : ZTAILQ_FIRST(&monitor_bdrv_states);
}

void blockdev_close_all_bdrv_states(void)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *bs;
    while ((bs = ZTAILQ_FIRST(&monitor_bdrv_states))) {
        ZTAILQ_REMOVE(&monitor_bdrv_states, bs, monitor_list);
        bdrv_unref(bs);
    }
}

BlockDriverState *bds_tree_init(ZDict *bs_opts, Error **errp)
{
    assert(zuvo_in_main_thread());
    zdict_set_default_str(bs_opts, "cache.direct", "off");
    zdict_set_default_str(bs_opts, "cache.no-flush", "off");
    zdict_set_default_str(bs_opts, "read-only", "off");
    int bdrv_flags = runstate_check(RUN_STATE_INMIGRATE) ? BDRV_OPEN_INACTIVE : 0;
    return bdrv_open(nullptr, nullptr, bs_opts, bdrv_flags, errp);
}

ZDict *blockdev_options_to_zdict(BlockdevOptions *options)
{
    ZObject *obj = nullptr;
    Visitor *v = zobject_output_visitor_new(&obj);
    visit_type_BlockdevOptions(v, nullptr, &options, &error_abort);
    visit_complete(v, &obj);
    visit_free(v);
    ZDict *zdict = zobject_to(ZDict, obj);
    zdict_flatten(zdict);
    return zdict;
}

BlockDriverState *bdrv_open_blockdev_ref(BlockdevRef *ref, Error **errp)
{
    assert(zuvo_in_main_thread());
    const char *reference = nullptr;
    ZDict *zdict = nullptr;
    if (ref->type == ZTYPE_ZSTRING) {
        reference = ref->u.reference;
    } else {
        BlockdevOptions *options = &ref->u.definition;
        assert(ref->type == ZTYPE_ZDICT);
        zdict = blockdev_options_to_zdict(options);
        zdict_set_default_str(zdict, "cache.direct", "off");
        zdict_set_default_str(zdict, "cache.no-flush", "off");
        zdict_set_default_str(zdict, "read-only", "off");
        zdict_set_default_str(zdict, "auto-read-only", "off");
    }
    return bdrv_open(nullptr, reference, zdict, 0, errp);
}

// ---- blockdev-add, blockdev-del ----

void zmp_blockdev_add(BlockdevOptions *options, Error **errp)
{
    if (!options->node_name) {
        error_setg(errp, "'node-name' must be specified for the root node");
        return;
    }
    ZDict *zdict = blockdev_options_to_zdict(options);
    BlockDriverState *bs = bds_tree_init(zdict, errp);
    if (!bs) {
        return;
    }
    bdrv_set_monitor_owned(bs);
}

void zmp_blockdev_del(const char *node_name, Error **errp)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    BlockDriverState *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_setg(errp, "Failed to find node with node-name='%s'", node_name);
        goto out;
    }
    if (bdrv_has_blk(bs)) {
        error_setg(errp, "Node %s is in use", node_name);
        goto out;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_DRIVE_DEL, errp)) {
        goto out;
    }
    if (!bdrv_is_monitor_owned(bs)) {
        error_setg(errp, "Node %s is not owned by the monitor", bs->node_name);
        goto out;
    }
    if (bs->refcnt > 1) {
        error_setg(errp, "Block device %s is in use", bdrv_get_device_or_node_name(bs));
        goto out;
    }
    ZTAILQ_REMOVE(&monitor_bdrv_states, bs, monitor_list);
    bdrv_graph_rdunlock_main_loop();
    bdrv_unref(bs);
    return;
out:
    bdrv_graph_rdunlock_main_loop();
}

// ---- blockdev-reopen, blockdev-set-active ----

void zmp_blockdev_reopen(BlockdevOptionsList *reopen_list, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockReopenQueue *queue = nullptr;
    for (; reopen_list; reopen_list = reopen_list->next) {
        BlockdevOptions *options = reopen_list->value;
        if (!options->node_name) {
            error_setg(errp, "node-name not specified");
            goto fail;
        }
        BlockDriverState *bs = bdrv_find_node(options->node_name);
        if (!bs) {
            error_setg(errp, "Failed to find node with node-name='%s'", options->node_name);
            goto fail;
        }
        ZDict *zdict = blockdev_options_to_zdict(options);
        queue = bdrv_reopen_queue(queue, bs, zdict, false);
    }
    // Frees the queue whatever the outcome.
    bdrv_reopen_multiple(queue, errp);
    return;
fail:
    bdrv_reopen_queue_free(queue);
}

void zmp_blockdev_set_active(const char *node_name, bool active, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (!node_name) {
        if (active) {
            bdrv_activate_all(errp);
        } else {
            int ret = bdrv_inactivate_all();
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Failed to inactivate all nodes");
            }
        }
        return;
    }
    BlockDriverState *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_setg(errp, "Failed to find node with node-name='%s'", node_name);
        return;
    }
    if (active) {
        bdrv_activate(bs, errp);
    } else {
        bdrv_drain_all_begin();
        bdrv_graph_rdlock_main_loop();
        bdrv_inactivate(bs, errp);
        bdrv_graph_rdunlock_main_loop();
        bdrv_drain_all_end();
    }
}

// ---- x-blockdev-change, x-blockdev-set-iothread ----

void zmp_x_blockdev_change(const char *parent, const char *child, const char *node, Error **errp)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_wrlock_drained();
    BlockDriverState *parent_bs = bdrv_lookup_bs(parent, parent, errp);
    if (!parent_bs) {
        goto out;
    }
    if (child && node) {
        error_setg(errp, "The parameters child and node are in conflict");
        goto out;
    }
    if (!child && !node) {
        error_setg(errp, "Either child or node must be specified");
        goto out;
    }
    if (child) {
        BdrvChild *c, *found = nullptr;
        ZLIST_FOREACH(c, &parent_bs->children, next)
        {
            if (strcmp(c->name, child) == 0) {
                found = c;
                break;
            }
        }
        if (!found) {
            error_setg(errp, "Node '%s' does not have child '%s'", parent, child);
            goto out;
        }
        bdrv_del_child(parent_bs, found, errp);
    } else {
        BlockDriverState *new_bs = bdrv_find_node(node);
        if (!new_bs) {
            error_setg(errp, "Node '%s' not found", node);
            goto out;
        }
        bdrv_add_child(parent_bs, new_bs, errp);
    }
out:
    bdrv_graph_wrunlock();
}

void zmp_x_blockdev_set_iothread(const char *node_name, StrOrNull *iothread, bool has_force,
                                 bool force, Error **errp)
{
    assert(zuvo_in_main_thread());
    (void)has_force;
    bdrv_drain_all_begin();
    bdrv_graph_rdlock_main_loop();
    BlockDriverState *bs = bdrv_find_node(node_name);
    AioContext *new_context;
    if (!bs) {
        error_setg(errp, "Failed to find node with node-name='%s'", node_name);
        goto out;
    }
    // Moving a node a device uses can break the device.
    if (!force && bdrv_has_blk(bs)) {
        error_setg(errp,
                   "Node %s is associated with a BlockBackend and could be in use (use "
                   "force=true to override this check)",
                   node_name);
        goto out;
    }
    if (iothread->type == ZTYPE_ZSTRING) {
        IOThread *obj = iothread_by_id(iothread->u.s);
        if (!obj) {
            error_setg(errp, "Cannot find iothread %s", iothread->u.s);
            goto out;
        }
        new_context = iothread_get_aio_context(obj);
    } else {
        new_context = zuvo_get_aio_context();
    }
    bdrv_try_change_aio_context_locked(bs, new_context, nullptr, errp);
out:
    bdrv_graph_rdunlock_main_loop();
    bdrv_drain_all_end();
}

// ---- change-backing-file ----

BlockDriverState *zmp_get_root_bs(const char *name, Error **errp)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    BlockDriverState *bs = bdrv_lookup_bs(name, name, errp);
    if (bs && !bdrv_is_root_node(bs)) {
        error_setg(errp, "Need a root block node");
        bs = nullptr;
    } else if (bs && !bdrv_is_inserted(bs)) {
        error_setg(errp, "Device has no medium");
        bs = nullptr;
    }
    bdrv_graph_rdunlock_main_loop();
    return bs;
}

void zmp_change_backing_file(const char *device, const char *image_node_name,
                             const char *backing_file, Error **errp)
{
    BlockDriverState *bs = zmp_get_root_bs(device, errp);
    if (!bs) {
        return;
    }
    bdrv_graph_rdlock_main_loop();
    Error *local_err = nullptr;
    BlockDriverState *image_bs = bdrv_lookup_bs(nullptr, image_node_name, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto out;
    }
    if (!image_bs) {
        error_setg(errp, "image file not found");
        goto out;
    }
    if (bdrv_find_base(image_bs) == image_bs) {
        error_setg(errp, "not allowing backing file change on an image without a backing file");
        goto out;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_CHANGE, errp)) {
        goto out;
    }
    if (!bdrv_chain_contains(bs, image_bs)) {
        error_setg(errp, "'%s' and image file are not in the same chain", device);
        goto out;
    }
    {
        bool ro = bdrv_is_read_only(image_bs);
        bdrv_graph_rdunlock_main_loop();
        if (ro && bdrv_reopen_set_read_only(image_bs, false, errp) != 0) {
            return;
        }
        bdrv_graph_rdlock_main_loop();
        const char *fmt = image_bs->drv ? image_bs->drv->format_name : "";
        int ret = bdrv_change_backing_file(image_bs, backing_file, fmt, false);
        bdrv_graph_rdunlock_main_loop();
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not change backing file to '%s'", backing_file);
        }
        // Back to read-only whether or not the change was written; a
        // failure here leaves the node writable and is reported.
        if (ro) {
            Error *ro_err = nullptr;
            bdrv_reopen_set_read_only(image_bs, true, &ro_err);
            if (ro_err && ret < 0) {
                error_free(ro_err);
            } else if (ro_err) {
                error_propagate(errp, ro_err);
            }
        }
        return;
    }
out:
    bdrv_graph_rdunlock_main_loop();
}

// ---- block_resize ----

void coroutine_fn zmp_block_resize(const char *device, const char *node_name, int64_t size,
                                   Error **errp)
{
    BlockDriverState *bs = bdrv_lookup_bs(device, node_name, errp);
    if (!bs) {
        return;
    }
    if (size < 0) {
        error_setg(errp, "Parameter '%s' expects %s", "size", "a >0 size");
        return;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, errp)) {
        return;
    }
    BlockBackend *blk = blk_co_new_with_bs(bs, BLK_PERM_RESIZE, BLK_PERM_ALL, errp);
    if (!blk) {
        return;
    }
    bdrv_drained_begin(bs);
    AioContext *old_ctx = zuvo_coroutine_get_aio_context(zuvo_coroutine_self());
    aio_co_reschedule_self(blk_get_aio_context(blk));
    blk_co_truncate(blk, size, false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, errp);
    aio_co_reschedule_self(old_ctx);
    bdrv_drained_end(bs);
    blk_co_unref(blk);
}

// ---- query-named-block-nodes ----

BlockDeviceInfoList *zmp_query_named_block_nodes(bool has_flat, bool flat, Error **errp)
{
    bool return_flat = has_flat && flat;
    bdrv_graph_rdlock_main_loop();
    BlockDeviceInfoList *list = bdrv_named_nodes_list(return_flat, errp);
    bdrv_graph_rdunlock_main_loop();
    return list;
}
