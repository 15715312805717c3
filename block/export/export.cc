// The block export registry: "block-export-add", "block-export-del" and
// "query-block-exports", reference counts, and deletion in the main loop with
// one BLOCK_EXPORT_DELETED per export.
#include "block/export.h"

#include <string.h>

#include "backends/iothread.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block.h"
#include "block/block-options.h"
#include "block/block_int.h"
#include "block/graph-lock.h"
#include "block/nbd.h"
#include "util/atomic.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "zapi/zapi-commands-block-export.h"
#include "zapi/zapi-events-block-export.h"

// Exports are created on a block node through a driver chosen by type, each with a block backend
// of its own, and kept in one list. The user holds the first reference, which a shutdown request
// gives up exactly once; other holders can keep the export alive after that. Dropping the last
// reference only schedules the deletion, so an export stays listed, and its id taken, until that
// callback has run.
static const BlockExportDriver *const blk_exp_drivers[] = {
    &blk_exp_nbd,
};

static ZLIST_HEAD(, BlockExport) block_exports = ZLIST_HEAD_INITIALIZER(block_exports);

static const BlockExportDriver *blk_exp_find_driver(BlockExportType type)
{
    for (const BlockExportDriver *drv : blk_exp_drivers) {
        if (drv->type == type) {
            return drv;
        }
    }
    return nullptr;
}

// Also finds exports that are shutting down, so their ids cannot be reused yet.
BlockExport *blk_exp_find(const char *id)
{
    BlockExport *exp;
    ZLIST_FOREACH(exp, &block_exports, next)
    {
        if (strcmp(id, exp->id) == 0) {
            return exp;
        }
    }
    return nullptr;
}

// The iothread contexts of a multi-threaded export, in the order given.
static bool blk_exp_collect_iothreads(strList *ids, AioContext ***ctxs, size_t *count, Error **errp)
{
    if (!ids) {
        error_setg(errp, "The set of I/O threads must not be empty");
        return false;
    }
    size_t n = 0;
    for (strList *e = ids; e; e = e->next) {
        n++;
    }
    // Freed automatically if a name is not found. On success the pointer is stolen, so the array
    // passes to the caller, who must free it.
    g_autofree AioContext **array = g_new0(AioContext *, n);
    size_t i = 0;
    for (strList *e = ids; e; e = e->next) {
        IOThread *iothread = iothread_by_id(e->value);
        if (!iothread) {
            error_setg(errp, "iothread \"%s\" not found", e->value);
            return false;
        }
        array[i++] = iothread_get_aio_context(iothread);
    }
    *ctxs = static_cast<AioContext **>(g_steal_pointer(&array));
    *count = n;
    return true;
}

// Checks the request, prepares the node, then builds the backend and the export. Returns null with
// ERRP set on failure; on success the one reference belongs to the user, not to the caller.
BlockExport *blk_exp_add(BlockExportOptions *export_, Error **errp)
{
    bool fixed_iothread = export_->has_fixed_iothread && export_->fixed_iothread;
    bool allow_inactive = export_->has_allow_inactive && export_->allow_inactive;
    bool multithread = export_->iothread && export_->iothread->type == ZTYPE_ZLIST;
    if (multithread && fixed_iothread) {
        error_setg(errp, "Cannot use fixed-iothread for a multi-threaded export");
        return nullptr;
    }
    if (!id_wellformed(export_->id)) {
        error_setg(errp, "Invalid block export id");
        return nullptr;
    }
    if (blk_exp_find(export_->id)) {
        error_setg(errp, "Block export id '%s' is already in use", export_->id);
        return nullptr;
    }
    const BlockExportDriver *drv = blk_exp_find_driver(export_->type);
    if (!drv) {
        error_setg(errp, "No driver found for the requested export type");
        return nullptr;
    }
    BlockDriverState *bs = bdrv_lookup_bs(nullptr, export_->node_name, errp);
    if (!bs) {
        return nullptr;
    }
    // The defaults are written into the options themselves, because the driver's create function
    // receives the same structure.
    if (!export_->has_writable) {
        export_->writable = false;
    }
    if (bdrv_is_read_only(bs) && export_->writable) {
        error_setg(errp, "Cannot export read-only node as writable");
        return nullptr;
    }

    // The node's present context is the fallback, used also by a multi-threaded export, whose
    // iothreads are handed to the driver separately.
    AioContext *ctx = bdrv_get_aio_context(bs);
    g_autofree AioContext **multithread_ctxs = nullptr;
    size_t multithread_count = 0;
    if (multithread) {
        if (!blk_exp_collect_iothreads(export_->iothread->u.multi, &multithread_ctxs,
                                       &multithread_count, errp)) {
            return nullptr;
        }
    } else if (export_->iothread) {
        const char *id = export_->iothread->u.single;
        IOThread *iothread = iothread_by_id(id);
        if (!iothread) {
            error_setg(errp, "iothread \"%s\" not found", id);
            return nullptr;
        }
        AioContext *new_ctx = iothread_get_aio_context(iothread);
        Error *move_err = nullptr;
        // Moving the node is a wish unless fixed-iothread is set. Without that, a refusal goes
        // into move_err and is dropped, and the export runs in the node's present context.
        int ret =
            bdrv_try_change_aio_context(bs, new_ctx, nullptr, fixed_iothread ? errp : &move_err);
        if (ret < 0 && fixed_iothread) {
            return nullptr;
        }
        if (ret < 0) {
            error_free(move_err);
        } else {
            ctx = new_ctx;
        }
    }

    if (!allow_inactive) {
        bdrv_graph_rdlock_main_loop();
        int ret = bdrv_activate(bs, errp);
        bdrv_graph_rdunlock_main_loop();
        if (ret < 0) {
            return nullptr;
        }
    }

    // Asks for consistent reads, plus writing if the export is writable, and shares all
    // permissions with the node's other users.
    uint64_t perm = BLK_PERM_CONSISTENT_READ | (export_->writable ? BLK_PERM_WRITE : 0);
    BlockBackend *blk = blk_new(ctx, perm, BLK_PERM_ALL);
    if (!fixed_iothread) {
        blk_set_allow_aio_context_change(blk, true);
    }
    if (allow_inactive) {
        blk_set_force_allow_inactivate(blk);
    }
    if (blk_insert_bs(blk, bs, errp) < 0) {
        blk_unref(blk);
        return nullptr;
    }
    if (!export_->has_writethrough) {
        export_->writethrough = false;
    }
    blk_set_enable_write_cache(blk, !export_->writethrough);

    // The driver states the size, so its own structure must begin with the BlockExport used here.
    // Zeroing gives its private fields a known start.
    auto *exp = static_cast<BlockExport *>(g_malloc0(drv->instance_size));
    exp->id = g_strdup(export_->id);
    exp->drv = drv;
    exp->ctx = ctx;
    exp->refcount = 1;
    exp->user_owned = true;
    exp->blk = blk;
    // The export is listed only after this succeeds. A failed one was therefore never visible by
    // id, and can be taken apart here directly without a deleted event.
    if (drv->create(exp, export_, multithread_ctxs, multithread_count, errp) < 0) {
        blk_set_dev_ops(blk, nullptr, nullptr);
        blk_unref(blk);
        g_free(exp->id);
        g_free(exp);
        return nullptr;
    }
    assert(exp->blk != nullptr);
    ZLIST_INSERT_HEAD(&block_exports, exp, next);
    return exp;
}

// Valid only while someone holds a reference: a count of zero means deletion is already scheduled
// and cannot be called back.
void blk_exp_ref(BlockExport *exp)
{
    assert(zatomic_read(&exp->refcount) > 0);
    zatomic_inc(&exp->refcount);
}

// The driver's del must leave exp->blk in place, as it is released afterwards. The event needs the
// id, so it is sent before the strings are freed.
static void blk_exp_delete_bh(void *opaque)
{
    auto *exp = static_cast<BlockExport *>(opaque);
    assert(exp->refcount == 0);
    ZLIST_REMOVE(exp, next);
    exp->drv->del(exp);
    blk_set_dev_ops(exp->blk, nullptr, nullptr);
    blk_unref(exp->blk);
    zapi_event_send_block_export_deleted(exp->id);
    g_free(exp->id);
    g_free(exp);
}

void blk_exp_unref(BlockExport *exp)
{
    assert(zatomic_read(&exp->refcount) > 0);
    // The fetch returns the count before the decrement, so 1 means that this was the last
    // reference. EXP must not be used by the caller afterwards.
    if (zatomic_fetch_dec(&exp->refcount) == 1) {
        aio_bh_schedule_oneshot(zuvo_get_aio_context(), blk_exp_delete_bh, exp);
    }
}

// Repeated calls do nothing, as user_owned is cleared the first time. The user's reference is
// dropped only after the driver's request_shutdown, so the count cannot reach zero during that
// call.
void blk_exp_request_shutdown(BlockExport *exp)
{
    if (!exp->user_owned) {
        return;
    }
    exp->drv->request_shutdown(exp);
    assert(exp->user_owned);
    exp->user_owned = false;
    blk_exp_unref(exp);
}

static bool blk_exp_has_type(BlockExportType type)
{
    BlockExport *exp;
    ZLIST_FOREACH(exp, &block_exports, next)
    {
        if (type == BLOCK_EXPORT_TYPE__MAX || exp->drv->type == type) {
            return true;
        }
    }
    return false;
}

// BLOCK_EXPORT_TYPE__MAX stands for every type. The requests only begin the shutdown; the wait at
// the end lasts until the scheduled deletions have unlinked all matching exports.
void blk_exp_close_all_type(BlockExportType type)
{
    BlockExport *exp, *next;
    ZLIST_FOREACH_SAFE(exp, &block_exports, next, next)
    {
        if (type != BLOCK_EXPORT_TYPE__MAX && exp->drv->type != type) {
            continue;
        }
        blk_exp_request_shutdown(exp);
    }
    AIO_WAIT_WHILE(nullptr, blk_exp_has_type(type));
}

void blk_exp_close_all(void)
{
    blk_exp_close_all_type(BLOCK_EXPORT_TYPE__MAX);
}

void zmp_block_export_add(BlockExportOptions *export_, Error **errp)
{
    blk_exp_add(export_, errp);
}

void zmp_block_export_del(const char *id, bool has_mode, BlockExportRemoveMode mode, Error **errp)
{
    BlockExport *exp = blk_exp_find(id);
    if (!exp) {
        error_setg(errp, "Export '%s' is not found", id);
        return;
    }
    if (!exp->user_owned) {
        error_setg(errp, "Export '%s' is already shutting down", id);
        return;
    }
    if (!has_mode) {
        mode = BLOCK_EXPORT_REMOVE_MODE_SAFE;
    }
    // A count of 1 is the user's own reference; 2 or more means something else still uses the
    // export, and the default safe mode then refuses. Hard mode skips this test.
    if (mode == BLOCK_EXPORT_REMOVE_MODE_SAFE && zatomic_read(&exp->refcount) > 1) {
        error_setg(errp, "export '%s' still in use", exp->id);
        error_append_hint(errp, "Use mode='hard' to force client disconnect\n");
        return;
    }
    blk_exp_request_shutdown(exp);
}

// Exports being shut down are included and marked as such, until they are deleted. Ids and node
// names are copied, so the result does not depend on the exports living on.
BlockExportInfoList *zmp_query_block_exports(Error **)
{
    BlockExportInfoList *head = nullptr, **tail = &head;
    BlockExport *exp;
    ZLIST_FOREACH(exp, &block_exports, next)
    {
        auto *info = g_new0(BlockExportInfo, 1);
        info->id = g_strdup(exp->id);
        info->type = exp->drv->type;
        info->node_name = g_strdup(bdrv_get_node_name(blk_bs(exp->blk)));
        info->shutting_down = !exp->user_owned;
        auto *entry = g_new0(BlockExportInfoList, 1);
        entry->value = info;
        *tail = entry;
        tail = &entry->next;
    }
    return head;
}
