// Dirty bitmaps of block nodes: creation and lookup, marking on the write
// path, the busy/read-only/inconsistent flags, successors that record writes
// while a job holds the parent frozen, merging, clearing with undo,
// serialisation and the management query.  The node's dirty_bitmap_mutex
// guards bits, flags and the list; the write path tests the list head
// without it so that a node without bitmaps pays nothing.
#include "util/osdep.h"
#include "block/dirty-bitmap.h"
#include "block/block.h"
#include "system/bzl.h"
#include "util/atomic.h"
#include "util/host-utils.h"
#include "util/error.h"
#include "util/rcu_queue.h"
#include "zapi/zapi-types-block-core.h"

#include <glib.h>

// ---- Locking ----

static void bdrv_dirty_bitmaps_lock(BlockDriverState *bs)
{
    zuvo_mutex_lock(&bs->dirty_bitmap_mutex);
}

static void bdrv_dirty_bitmaps_unlock(BlockDriverState *bs)
{
    zuvo_mutex_unlock(&bs->dirty_bitmap_mutex);
}

void bdrv_dirty_bitmap_lock(BdrvDirtyBitmap *bitmap)
{
    bdrv_dirty_bitmaps_lock(bitmap->bs);
}

void bdrv_dirty_bitmap_unlock(BdrvDirtyBitmap *bitmap)
{
    bdrv_dirty_bitmaps_unlock(bitmap->bs);
}

// ---- Creation, lookup, release ----

BdrvDirtyBitmap *bdrv_find_dirty_bitmap(BlockDriverState *bs, const char *name)
{
    assert(name);
    BdrvDirtyBitmap *bm;
    ZLIST_FOREACH(bm, &bs->dirty_bitmaps, list)
    {
        if (bm->name && strcmp(name, bm->name) == 0) {
            return bm;
        }
    }
    return nullptr;
}

static BdrvDirtyBitmap *
create_dirty_bitmap(BlockDriverState *bs, uint32_t granularity, const char *name,
                    const std::function<bool(BdrvDirtyBitmap *, Error **)> *load, Error **errp)
{
    assert(is_power_of_2(granularity) && granularity >= BDRV_SECTOR_SIZE);

    if (name) {
        if (bdrv_find_dirty_bitmap(bs, name)) {
            error_setg(errp, "Bitmap already exists: %s", name);
            return nullptr;
        }
        if (strlen(name) > BDRV_BITMAP_MAX_NAME_SIZE) {
            error_setg(errp, "Bitmap name too long: %s", name);
            return nullptr;
        }
    }

    int64_t bitmap_size = bdrv_getlength(bs);
    if (bitmap_size < 0) {
        error_setg_errno(errp, -bitmap_size, "could not get length of device");
        errno = -bitmap_size;
        return nullptr;
    }

    BdrvDirtyBitmap *bitmap = g_new0(BdrvDirtyBitmap, 1);
    bitmap->bs = bs;
    bitmap->bitmap = load ? hbitmap_alloc_for_load(bitmap_size, ctz32(granularity))
                          : hbitmap_alloc(bitmap_size, ctz32(granularity));
    bitmap->size = bitmap_size;
    bitmap->name = g_strdup(name);
    bitmap->disabled = false;
    if (load && !(*load)(bitmap, errp)) {
        hbitmap_free(bitmap->bitmap);
        g_free(bitmap->name);
        g_free(bitmap);
        return nullptr;
    }

    bdrv_dirty_bitmaps_lock(bs);
    // Published with release order: the write path reads the head unlocked.
    ZLIST_INSERT_HEAD_RCU(&bs->dirty_bitmaps, bitmap, list);
    bdrv_dirty_bitmaps_unlock(bs);
    return bitmap;
}

BdrvDirtyBitmap *bdrv_create_dirty_bitmap(BlockDriverState *bs, uint32_t granularity,
                                          const char *name, Error **errp)
{
    return create_dirty_bitmap(bs, granularity, name, nullptr, errp);
}

BdrvDirtyBitmap *
bdrv_create_loaded_dirty_bitmap(BlockDriverState *bs, uint32_t granularity, const char *name,
                                const std::function<bool(BdrvDirtyBitmap *, Error **)> &load,
                                Error **errp)
{
    return create_dirty_bitmap(bs, granularity, name, &load, errp);
}

void bdrv_release_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap)
{
    assert(!bitmap->active_iterators);
    assert(!bdrv_dirty_bitmap_busy(bitmap));
    assert(!bdrv_dirty_bitmap_has_successor(bitmap));
    ZLIST_REMOVE_RCU(bitmap, list);
    hbitmap_free(bitmap->bitmap);
    g_free(bitmap->name);
    g_free(bitmap);
}

void bdrv_release_dirty_bitmap(BdrvDirtyBitmap *bitmap)
{
    BlockDriverState *bs = bitmap->bs;
    bdrv_dirty_bitmaps_lock(bs);
    bdrv_release_dirty_bitmap_locked(bitmap);
    bdrv_dirty_bitmaps_unlock(bs);
}

void bdrv_release_named_dirty_bitmaps(BlockDriverState *bs)
{
    bdrv_dirty_bitmaps_lock(bs);
    BdrvDirtyBitmap *bm, *next;
    ZLIST_FOREACH_SAFE(bm, &bs->dirty_bitmaps, list, next)
    {
        if (bdrv_dirty_bitmap_name(bm)) {
            bdrv_release_dirty_bitmap_locked(bm);
        }
    }
    bdrv_dirty_bitmaps_unlock(bs);
}

uint32_t bdrv_get_default_bitmap_granularity(BlockDriverState *bs)
{
    BlockDriverInfo bdi;
    int ret = bdrv_get_info(bs, &bdi);
    if (ret >= 0 && bdi.cluster_size > 0) {
        return MIN(MAX((uint32_t)bdi.cluster_size, UINT32_C(4096)), UINT32_C(65536));
    }
    return 65536;
}

// ---- Accessors ----

int64_t bdrv_dirty_bitmap_size(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->size;
}

const char *bdrv_dirty_bitmap_name(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->name;
}

uint32_t bdrv_dirty_bitmap_granularity(const BdrvDirtyBitmap *bitmap)
{
    return UINT32_C(1) << hbitmap_granularity(bitmap->bitmap);
}

bool bdrv_dirty_bitmap_has_successor(BdrvDirtyBitmap *bitmap)
{
    return bitmap->successor;
}

bool bdrv_dirty_bitmap_busy(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->busy;
}

bool bdrv_dirty_bitmap_enabled(BdrvDirtyBitmap *bitmap)
{
    return !bitmap->disabled;
}

bool bdrv_dirty_bitmap_readonly(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->readonly;
}

bool bdrv_dirty_bitmap_inconsistent(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->inconsistent;
}

bool bdrv_dirty_bitmap_get_persistence(BdrvDirtyBitmap *bitmap)
{
    return bitmap->persistent && !bitmap->skip_store;
}

int64_t bdrv_get_dirty_count(BdrvDirtyBitmap *bitmap)
{
    return hbitmap_count(bitmap->bitmap);
}

BdrvDirtyBitmap *bdrv_dirty_bitmap_first(BlockDriverState *bs)
{
    return ZLIST_FIRST(&bs->dirty_bitmaps);
}

BdrvDirtyBitmap *bdrv_dirty_bitmap_next(BdrvDirtyBitmap *bitmap)
{
    return ZLIST_NEXT(bitmap, list);
}

bool bdrv_has_readonly_bitmaps(BlockDriverState *bs)
{
    if (ZLIST_EMPTY_RCU(&bs->dirty_bitmaps)) {
        return false;
    }
    bool found = false;
    bdrv_dirty_bitmaps_lock(bs);
    BdrvDirtyBitmap *bm;
    ZLIST_FOREACH(bm, &bs->dirty_bitmaps, list)
    {
        if (bm->readonly) {
            found = true;
            break;
        }
    }
    bdrv_dirty_bitmaps_unlock(bs);
    return found;
}

bool bdrv_has_named_bitmaps(BlockDriverState *bs)
{
    BdrvDirtyBitmap *bm;
    ZLIST_FOREACH(bm, &bs->dirty_bitmaps, list)
    {
        if (bdrv_dirty_bitmap_name(bm)) {
            return true;
        }
    }
    return false;
}

// ---- Flags ----

void bdrv_dirty_bitmap_set_busy(BdrvDirtyBitmap *bitmap, bool busy)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bitmap->busy = busy;
    bdrv_dirty_bitmap_unlock(bitmap);
}

void bdrv_disable_dirty_bitmap(BdrvDirtyBitmap *bitmap)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bitmap->disabled = true;
    bdrv_dirty_bitmap_unlock(bitmap);
}

void bdrv_enable_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap)
{
    bitmap->disabled = false;
}

void bdrv_enable_dirty_bitmap(BdrvDirtyBitmap *bitmap)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bdrv_enable_dirty_bitmap_locked(bitmap);
    bdrv_dirty_bitmap_unlock(bitmap);
}

void bdrv_dirty_bitmap_set_readonly(BdrvDirtyBitmap *bitmap, bool value)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bitmap->readonly = value;
    bdrv_dirty_bitmap_unlock(bitmap);
}

void bdrv_dirty_bitmap_set_persistence(BdrvDirtyBitmap *bitmap, bool persistent)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bitmap->persistent = persistent;
    bdrv_dirty_bitmap_unlock(bitmap);
}

void bdrv_dirty_bitmap_skip_store(BdrvDirtyBitmap *bitmap, bool skip)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bitmap->skip_store = skip;
    bdrv_dirty_bitmap_unlock(bitmap);
}

void bdrv_dirty_bitmap_set_inconsistent(BdrvDirtyBitmap *bitmap)
{
    bdrv_dirty_bitmap_lock(bitmap);
    assert(bitmap->persistent);
    bitmap->inconsistent = true;
    bitmap->disabled = true;
    bdrv_dirty_bitmap_unlock(bitmap);
}

int bdrv_dirty_bitmap_check(const BdrvDirtyBitmap *bitmap, uint32_t flags, Error **errp)
{
    ERRP_GUARD();
    if ((flags & BDRV_BITMAP_BUSY) && bdrv_dirty_bitmap_busy(bitmap)) {
        error_setg(errp, "Bitmap '%s' is currently in use by another operation and cannot be used",
                   bitmap->name);
        return -1;
    }
    if ((flags & BDRV_BITMAP_RO) && bdrv_dirty_bitmap_readonly(bitmap)) {
        error_setg(errp, "Bitmap '%s' is readonly and cannot be modified", bitmap->name);
        return -1;
    }
    if ((flags & BDRV_BITMAP_INCONSISTENT) && bdrv_dirty_bitmap_inconsistent(bitmap)) {
        error_setg(errp, "Bitmap '%s' is inconsistent and cannot be used", bitmap->name);
        error_append_hint(errp, "Try block-dirty-bitmap-remove to delete this bitmap from disk\n");
        return -1;
    }
    return 0;
}

// ---- Successors ----

int bdrv_dirty_bitmap_create_successor(BdrvDirtyBitmap *bitmap, Error **errp)
{
    if (bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_BUSY, errp)) {
        return -1;
    }
    if (bdrv_dirty_bitmap_has_successor(bitmap)) {
        error_setg(errp, "Cannot create a successor for a bitmap that already has one");
        return -1;
    }

    BdrvDirtyBitmap *child =
        bdrv_create_dirty_bitmap(bitmap->bs, bdrv_dirty_bitmap_granularity(bitmap), nullptr, errp);
    if (!child) {
        return -1;
    }

    bdrv_dirty_bitmap_lock(bitmap);
    child->disabled = bitmap->disabled;
    bitmap->disabled = true;
    bitmap->successor = child;
    bitmap->busy = true;
    bdrv_dirty_bitmap_unlock(bitmap);
    return 0;
}

void bdrv_dirty_bitmap_enable_successor(BdrvDirtyBitmap *bitmap)
{
    assert(bitmap->bs == bitmap->successor->bs);
    bdrv_dirty_bitmap_lock(bitmap);
    bdrv_enable_dirty_bitmap_locked(bitmap->successor);
    bdrv_dirty_bitmap_unlock(bitmap);
}

// Frees PARENT and lets its successor stand in its place under its name.
static BdrvDirtyBitmap *bdrv_dirty_bitmap_abdicate_locked(BdrvDirtyBitmap *parent, Error **errp)
{
    BdrvDirtyBitmap *successor = parent->successor;
    if (!successor) {
        error_setg(errp, "Cannot relinquish control if there's no successor present");
        return nullptr;
    }

    successor->persistent = parent->persistent;
    parent->persistent = false;
    successor->name = parent->name;
    parent->name = nullptr;
    parent->busy = false;
    parent->successor = nullptr;

    bdrv_release_dirty_bitmap_locked(parent);
    return successor;
}

BdrvDirtyBitmap *bdrv_dirty_bitmap_abdicate(BdrvDirtyBitmap *bitmap, Error **errp)
{
    BlockDriverState *bs = bitmap->bs;
    bdrv_dirty_bitmaps_lock(bs);
    BdrvDirtyBitmap *ret = bdrv_dirty_bitmap_abdicate_locked(bitmap, errp);
    bdrv_dirty_bitmaps_unlock(bs);
    return ret;
}

BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap_locked(BdrvDirtyBitmap *parent, Error **errp)
{
    BdrvDirtyBitmap *successor = parent->successor;
    if (!successor) {
        error_setg(errp, "Cannot reclaim a successor when none is present");
        return nullptr;
    }

    hbitmap_merge(parent->bitmap, successor->bitmap, parent->bitmap);

    parent->disabled = successor->disabled;
    parent->busy = false;
    bdrv_release_dirty_bitmap_locked(successor);
    parent->successor = nullptr;
    return parent;
}

BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap(BdrvDirtyBitmap *parent, Error **errp)
{
    bdrv_dirty_bitmap_lock(parent);
    BdrvDirtyBitmap *ret = bdrv_reclaim_dirty_bitmap_locked(parent, errp);
    bdrv_dirty_bitmap_unlock(parent);
    return ret;
}

// ---- Bits ----

void bdrv_set_dirty(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    // Unlocked and atomic: a bitmap created concurrently in the main loop
    // is either seen here or created after this write started.
    if (ZLIST_EMPTY_RCU(&bs->dirty_bitmaps)) {
        return;
    }

    bdrv_dirty_bitmaps_lock(bs);
    BdrvDirtyBitmap *bitmap;
    ZLIST_FOREACH(bitmap, &bs->dirty_bitmaps, list)
    {
        if (!bdrv_dirty_bitmap_enabled(bitmap)) {
            continue;
        }
        assert(!bdrv_dirty_bitmap_readonly(bitmap));
        // A failed write past the end leaves the node's size alone; the
        // bytes beyond it are no part of the node.
        if (offset >= bitmap->size) {
            continue;
        }
        hbitmap_set(bitmap->bitmap, offset, MIN(bytes, bitmap->size - offset));
    }
    bdrv_dirty_bitmaps_unlock(bs);
}

void bdrv_set_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    assert(!bdrv_dirty_bitmap_readonly(bitmap));
    hbitmap_set(bitmap->bitmap, offset, bytes);
}

void bdrv_set_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bdrv_set_dirty_bitmap_locked(bitmap, offset, bytes);
    bdrv_dirty_bitmap_unlock(bitmap);
}

void bdrv_reset_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    assert(!bdrv_dirty_bitmap_readonly(bitmap));
    hbitmap_reset(bitmap->bitmap, offset, bytes);
}

void bdrv_reset_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bdrv_reset_dirty_bitmap_locked(bitmap, offset, bytes);
    bdrv_dirty_bitmap_unlock(bitmap);
}

bool bdrv_dirty_bitmap_get_locked(BdrvDirtyBitmap *bitmap, int64_t offset)
{
    return hbitmap_get(bitmap->bitmap, offset);
}

bool bdrv_dirty_bitmap_get(BdrvDirtyBitmap *bitmap, int64_t offset)
{
    bdrv_dirty_bitmap_lock(bitmap);
    bool ret = bdrv_dirty_bitmap_get_locked(bitmap, offset);
    bdrv_dirty_bitmap_unlock(bitmap);
    return ret;
}

// An empty bitmap shaped like BITMAP's own bits.
static HBitmap *bdrv_dirty_bitmap_new_bits(const BdrvDirtyBitmap *bitmap)
{
    return hbitmap_alloc(bitmap->size, hbitmap_granularity(bitmap->bitmap));
}

void bdrv_clear_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap **out)
{
    assert(!bdrv_dirty_bitmap_readonly(bitmap));
    bdrv_dirty_bitmap_lock(bitmap);
    if (!out) {
        hbitmap_reset_all(bitmap->bitmap);
    } else {
        HBitmap *backup = bitmap->bitmap;
        bitmap->bitmap = bdrv_dirty_bitmap_new_bits(bitmap);
        *out = backup;
    }
    bdrv_dirty_bitmap_unlock(bitmap);
}

void bdrv_restore_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap *backup)
{
    assert(zuvo_in_main_thread());
    assert(!bdrv_dirty_bitmap_readonly(bitmap));
    bdrv_dirty_bitmap_lock(bitmap);
    HBitmap *tmp = bitmap->bitmap;
    bitmap->bitmap = backup;
    bdrv_dirty_bitmap_unlock(bitmap);
    hbitmap_free(tmp);
}

void bdrv_dirty_bitmap_truncate(BlockDriverState *bs, int64_t bytes)
{
    bdrv_dirty_bitmaps_lock(bs);
    BdrvDirtyBitmap *bitmap;
    ZLIST_FOREACH(bitmap, &bs->dirty_bitmaps, list)
    {
        assert(!bdrv_dirty_bitmap_busy(bitmap));
        assert(!bdrv_dirty_bitmap_has_successor(bitmap));
        assert(!bitmap->active_iterators);
        hbitmap_truncate(bitmap->bitmap, bytes);
        bitmap->size = bytes;
    }
    bdrv_dirty_bitmaps_unlock(bs);
}

int64_t bdrv_dirty_bitmap_next_dirty(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    return hbitmap_next_dirty(bitmap->bitmap, offset, bytes);
}

int64_t bdrv_dirty_bitmap_next_zero(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    return hbitmap_next_zero(bitmap->bitmap, offset, bytes);
}

bool bdrv_dirty_bitmap_next_dirty_area(BdrvDirtyBitmap *bitmap, int64_t start, int64_t end,
                                       int64_t max_dirty_count, int64_t *dirty_start,
                                       int64_t *dirty_count)
{
    return hbitmap_next_dirty_area(bitmap->bitmap, start, end, max_dirty_count, dirty_start,
                                   dirty_count);
}

bool bdrv_dirty_bitmap_status(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes,
                              int64_t *count)
{
    return hbitmap_status(bitmap->bitmap, offset, bytes, count);
}

char *bdrv_dirty_bitmap_sha256(const BdrvDirtyBitmap *bitmap, Error **errp)
{
    return hbitmap_sha256(bitmap->bitmap, errp);
}

// ---- Iteration ----

struct BdrvDirtyBitmapIter {
    HBitmapIter hbi = {};
    BdrvDirtyBitmap *bitmap = nullptr;
};

BdrvDirtyBitmapIter *bdrv_dirty_iter_new(BdrvDirtyBitmap *bitmap)
{
    BdrvDirtyBitmapIter *iter = g_new0(BdrvDirtyBitmapIter, 1);
    hbitmap_iter_init(&iter->hbi, bitmap->bitmap, 0);
    iter->bitmap = bitmap;
    bitmap->active_iterators++;
    return iter;
}

int64_t bdrv_dirty_iter_next(BdrvDirtyBitmapIter *iter)
{
    return hbitmap_iter_next(&iter->hbi);
}

void bdrv_set_dirty_iter(BdrvDirtyBitmapIter *iter, int64_t offset)
{
    hbitmap_iter_init(&iter->hbi, iter->hbi.hb, offset);
}

void bdrv_dirty_iter_free(BdrvDirtyBitmapIter *iter)
{
    if (!iter) {
        return;
    }
    assert(iter->bitmap->active_iterators > 0);
    iter->bitmap->active_iterators--;
    g_free(iter);
}

// ---- Merging ----

// Takes DEST's node lock, then SRC's when it lives on another node.
static void bdrv_dirty_bitmap_lock_pair(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src)
{
    bdrv_dirty_bitmaps_lock(dest->bs);
    if (src->bs != dest->bs) {
        bdrv_dirty_bitmaps_lock(src->bs);
    }
}

static void bdrv_dirty_bitmap_unlock_pair(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src)
{
    bdrv_dirty_bitmaps_unlock(dest->bs);
    if (src->bs != dest->bs) {
        bdrv_dirty_bitmaps_unlock(src->bs);
    }
}

bool bdrv_merge_dirty_bitmap(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src,
                             HBitmap **backup, Error **errp)
{
    bool ret = false;
    bdrv_dirty_bitmap_lock_pair(dest, src);

    if (bdrv_dirty_bitmap_check(dest, BDRV_BITMAP_DEFAULT, errp)) {
        goto out;
    }
    if (bdrv_dirty_bitmap_check(src, BDRV_BITMAP_ALLOW_RO, errp)) {
        goto out;
    }
    if (bdrv_dirty_bitmap_size(src) != bdrv_dirty_bitmap_size(dest)) {
        error_setg(errp,
                   "Bitmaps are of different sizes (destination size is %lld, source size is "
                   "%lld) and can't be merged",
                   (long long)bdrv_dirty_bitmap_size(dest), (long long)bdrv_dirty_bitmap_size(src));
        goto out;
    }

    bdrv_dirty_bitmap_merge_internal(dest, src, backup, false);
    ret = true;

out:
    bdrv_dirty_bitmap_unlock_pair(dest, src);
    return ret;
}

void bdrv_dirty_bitmap_merge_internal(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src,
                                      HBitmap **backup, bool lock)
{
    assert(!bdrv_dirty_bitmap_readonly(dest));
    assert(!bdrv_dirty_bitmap_inconsistent(dest));
    assert(!bdrv_dirty_bitmap_inconsistent(src));

    if (lock) {
        bdrv_dirty_bitmap_lock_pair(dest, src);
    }

    if (backup) {
        *backup = dest->bitmap;
        dest->bitmap = bdrv_dirty_bitmap_new_bits(dest);
        hbitmap_merge(*backup, src->bitmap, dest->bitmap);
    } else {
        hbitmap_merge(dest->bitmap, src->bitmap, dest->bitmap);
    }

    if (lock) {
        bdrv_dirty_bitmap_unlock_pair(dest, src);
    }
}

// ---- Serialisation ----

uint64_t bdrv_dirty_bitmap_serialization_size(const BdrvDirtyBitmap *bitmap, uint64_t offset,
                                              uint64_t bytes)
{
    return hbitmap_serialization_size(bitmap->bitmap, offset, bytes);
}

uint64_t bdrv_dirty_bitmap_serialization_align(const BdrvDirtyBitmap *bitmap)
{
    return hbitmap_serialization_align(bitmap->bitmap);
}

uint64_t bdrv_dirty_bitmap_serialization_coverage(int serialized_chunk_size,
                                                  const BdrvDirtyBitmap *bitmap)
{
    uint64_t granularity = bdrv_dirty_bitmap_granularity(bitmap);
    uint64_t limit = granularity * ((uint64_t)serialized_chunk_size << 3);
    assert(limit % bdrv_dirty_bitmap_serialization_align(bitmap) == 0);
    return limit;
}

void bdrv_dirty_bitmap_serialize_part(const BdrvDirtyBitmap *bitmap, uint8_t *buf,
                                      uint64_t offset, uint64_t bytes)
{
    hbitmap_serialize_part(bitmap->bitmap, buf, offset, bytes);
}

void bdrv_dirty_bitmap_deserialize_part(BdrvDirtyBitmap *bitmap, uint8_t *buf, uint64_t offset,
                                        uint64_t bytes, bool finish)
{
    hbitmap_deserialize_part(bitmap->bitmap, buf, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_zeroes(BdrvDirtyBitmap *bitmap, uint64_t offset,
                                          uint64_t bytes, bool finish)
{
    hbitmap_deserialize_zeroes(bitmap->bitmap, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_ones(BdrvDirtyBitmap *bitmap, uint64_t offset,
                                        uint64_t bytes, bool finish)
{
    hbitmap_deserialize_ones(bitmap->bitmap, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_finish(BdrvDirtyBitmap *bitmap)
{
    hbitmap_deserialize_finish(bitmap->bitmap);
}

uint8_t *bdrv_dirty_bitmap_serialized_words(BdrvDirtyBitmap *bitmap)
{
    return hbitmap_serialized_words(bitmap->bitmap);
}

// ---- Persistence hooks ----

bool bdrv_supports_persistent_dirty_bitmap(BlockDriverState *bs)
{
    if (bs->drv && bs->drv->bdrv_supports_persistent_dirty_bitmap) {
        return bs->drv->bdrv_supports_persistent_dirty_bitmap(bs);
    }
    return false;
}

bool coroutine_fn bdrv_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                                     uint32_t granularity, Error **errp)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_setg_errno(errp, ENOMEDIUM, "Can't store persistent bitmaps to %s",
                         bdrv_get_device_or_node_name(bs));
        return false;
    }
    if (!drv->bdrv_co_can_store_new_dirty_bitmap) {
        error_setg_errno(errp, ENOTSUP, "Can't store persistent bitmaps to %s",
                         bdrv_get_device_or_node_name(bs));
        return false;
    }
    return drv->bdrv_co_can_store_new_dirty_bitmap(bs, name, granularity, errp);
}

int coroutine_fn bdrv_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name,
                                                        Error **errp)
{
    if (bs->drv && bs->drv->bdrv_co_remove_persistent_dirty_bitmap) {
        return bs->drv->bdrv_co_remove_persistent_dirty_bitmap(bs, name, errp);
    }
    return 0;
}

// ---- Management view ----

static bool bdrv_dirty_bitmap_recording(BdrvDirtyBitmap *bm)
{
    return bdrv_dirty_bitmap_enabled(bm) ||
           (bm->successor && bdrv_dirty_bitmap_enabled(bm->successor));
}

BlockDirtyInfoList *bdrv_query_dirty_bitmaps(BlockDriverState *bs)
{
    BlockDirtyInfoList *list = nullptr;
    BlockDirtyInfoList **tail = &list;

    bdrv_dirty_bitmaps_lock(bs);
    BdrvDirtyBitmap *bm;
    ZLIST_FOREACH(bm, &bs->dirty_bitmaps, list)
    {
        BlockDirtyInfo *info = g_new0(BlockDirtyInfo, 1);
        info->count = bdrv_get_dirty_count(bm);
        info->granularity = bdrv_dirty_bitmap_granularity(bm);
        info->name = g_strdup(bm->name);
        info->recording = bdrv_dirty_bitmap_recording(bm);
        info->busy = bdrv_dirty_bitmap_busy(bm);
        info->persistent = bm->persistent;
        info->has_inconsistent = bm->inconsistent;
        info->inconsistent = bm->inconsistent;

        BlockDirtyInfoList *entry = g_new0(BlockDirtyInfoList, 1);
        entry->value = info;
        *tail = entry;
        tail = &entry->next;
    }
    bdrv_dirty_bitmaps_unlock(bs);
    return list;
}
