// The dirty-bitmap commands: named bitmaps of a node are added, removed,
// cleared, enabled, disabled and merged from the monitor, and a debugging
// command returns the digest of one.  Lookup, removal and merge are shared
// with the transaction actions, which undo them through a backup.
#include "util/osdep.h"
#include "block/bitmap-zmp.h"
#include "block/block.h"
#include "block/dirty-bitmap.h"
#include "system/bzl.h"
#include "block/block-options.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "zapi/zapi-commands-block-core.h"

BdrvDirtyBitmap *block_dirty_bitmap_lookup(const char *node, const char *name,
                                           BlockDriverState **pbs, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (!node) {
        error_setg(errp, "Node cannot be NULL");
        return nullptr;
    }
    if (!name) {
        error_setg(errp, "Bitmap name cannot be NULL");
        return nullptr;
    }
    BlockDriverState *bs = bdrv_lookup_bs(node, node, nullptr);
    if (!bs) {
        error_setg(errp, "Node '%s' not found", node);
        return nullptr;
    }
    BdrvDirtyBitmap *bitmap = bdrv_find_dirty_bitmap(bs, name);
    if (!bitmap) {
        error_setg(errp, "Dirty bitmap '%s' not found", name);
        return nullptr;
    }
    if (pbs) {
        *pbs = bs;
    }
    return bitmap;
}

void zmp_block_dirty_bitmap_add(const char *node, const char *name, bool has_granularity,
                                uint32_t granularity, bool has_persistent, bool persistent,
                                bool has_disabled, bool disabled, Error **errp)
{
    if (!name || name[0] == '\0') {
        error_setg(errp, "Bitmap name cannot be empty");
        return;
    }
    BlockDriverState *bs = bdrv_lookup_bs(node, node, errp);
    if (!bs) {
        return;
    }
    if (has_granularity) {
        if (granularity < 512 || !is_power_of_2(granularity)) {
            error_setg(errp, "Granularity must be power of 2 and at least 512");
            return;
        }
    } else {
        granularity = bdrv_get_default_bitmap_granularity(bs);
    }
    persistent = has_persistent && persistent;
    disabled = has_disabled && disabled;
    if (persistent) {
        if (bdrv_is_read_only(bs) || bdrv_is_inactive(bs)) {
            error_setg(errp, "Cannot add a persistent bitmap to read-only or inactive node '%s'",
                       bs->node_name);
            return;
        }
        if (!bdrv_can_store_new_dirty_bitmap(bs, name, granularity, errp)) {
            return;
        }
    }
    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs, granularity, name, errp);
    if (!bitmap) {
        return;
    }
    if (disabled) {
        bdrv_disable_dirty_bitmap(bitmap);
    }
    bdrv_dirty_bitmap_set_persistence(bitmap, persistent);
}

BdrvDirtyBitmap *block_dirty_bitmap_remove(const char *node, const char *name, bool release,
                                           BlockDriverState **bitmap_bs, Error **errp)
{
    BlockDriverState *bs;
    BdrvDirtyBitmap *bitmap = block_dirty_bitmap_lookup(node, name, &bs, errp);
    if (!bitmap) {
        return nullptr;
    }
    if (bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_BUSY, errp)) {
        return nullptr;
    }
    if (bdrv_dirty_bitmap_get_persistence(bitmap)) {
        if (bdrv_remove_persistent_dirty_bitmap(bs, name, errp) < 0) {
            return nullptr;
        }
    }
    if (bitmap_bs) {
        *bitmap_bs = bs;
    }
    if (release) {
        bdrv_release_dirty_bitmap(bitmap);
        return nullptr;
    }
    return bitmap;
}

void zmp_block_dirty_bitmap_remove(const char *node, const char *name, Error **errp)
{
    block_dirty_bitmap_remove(node, name, true, nullptr, errp);
}

void zmp_block_dirty_bitmap_clear(const char *node, const char *name, Error **errp)
{
    BdrvDirtyBitmap *bitmap = block_dirty_bitmap_lookup(node, name, nullptr, errp);
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_DEFAULT, errp)) {
        return;
    }
    bdrv_clear_dirty_bitmap(bitmap, nullptr);
}

void zmp_block_dirty_bitmap_enable(const char *node, const char *name, Error **errp)
{
    BdrvDirtyBitmap *bitmap = block_dirty_bitmap_lookup(node, name, nullptr, errp);
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_ALLOW_RO, errp)) {
        return;
    }
    bdrv_enable_dirty_bitmap(bitmap);
}

void zmp_block_dirty_bitmap_disable(const char *node, const char *name, Error **errp)
{
    BdrvDirtyBitmap *bitmap = block_dirty_bitmap_lookup(node, name, nullptr, errp);
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_ALLOW_RO, errp)) {
        return;
    }
    bdrv_disable_dirty_bitmap(bitmap);
}

BdrvDirtyBitmap *block_dirty_bitmap_merge(const char *dst_node, const char *dst_bitmap,
                                          BlockDirtyBitmapOrStrList *bms, HBitmap **backup,
                                          Error **errp)
{
    BlockDriverState *bs;
    BdrvDirtyBitmap *dst = block_dirty_bitmap_lookup(dst_node, dst_bitmap, &bs, errp);
    if (!dst) {
        return nullptr;
    }
    HBitmap *local_backup = nullptr;
    bool first = true;
    for (BlockDirtyBitmapOrStrList *lst = bms; lst; lst = lst->next) {
        BdrvDirtyBitmap *src;
        if (lst->value->type == ZTYPE_ZSTRING) {
            const char *name = lst->value->u.local;
            src = bdrv_find_dirty_bitmap(bs, name);
            if (!src) {
                error_setg(errp, "Dirty bitmap '%s' not found", name);
                goto fail;
            }
        } else {
            assert(lst->value->type == ZTYPE_ZDICT);
            src = block_dirty_bitmap_lookup(lst->value->u.external.node,
                                            lst->value->u.external.name, nullptr, errp);
            if (!src) {
                goto fail;
            }
        }
        if (!bdrv_merge_dirty_bitmap(dst, src, first ? &local_backup : nullptr, errp)) {
            goto fail;
        }
        first = false;
    }
    if (backup) {
        *backup = local_backup;
    } else {
        hbitmap_free(local_backup);
    }
    return dst;

fail:
    if (local_backup) {
        bdrv_restore_dirty_bitmap(dst, local_backup);
    }
    return nullptr;
}

void zmp_block_dirty_bitmap_merge(const char *node, const char *target,
                                  BlockDirtyBitmapOrStrList *bitmaps, Error **errp)
{
    block_dirty_bitmap_merge(node, target, bitmaps, nullptr, errp);
}

BlockDirtyBitmapSha256 *zmp_x_debug_block_dirty_bitmap_sha256(const char *node, const char *name,
                                                              Error **errp)
{
    BdrvDirtyBitmap *bitmap = block_dirty_bitmap_lookup(node, name, nullptr, errp);
    if (!bitmap) {
        return nullptr;
    }
    char *sha256 = bdrv_dirty_bitmap_sha256(bitmap, errp);
    if (!sha256) {
        return nullptr;
    }
    BlockDirtyBitmapSha256 *ret = g_new0(BlockDirtyBitmapSha256, 1);
    ret->sha256 = sha256;
    return ret;
}
