// Dirty bitmaps of block nodes: which byte ranges were written since some
// point.  Every write through the request path marks the enabled bitmaps of
// its node; jobs, exports and migration freeze, merge, clear, serialise and
// query them from the main loop.  Functions named "_locked" expect the
// node's dirty_bitmap_mutex held; the others take it where they touch bits.
#pragma once

#include "block/block_int.h"
#include "block/co-wrapper.h"
#include "util/hbitmap.h"

#include <functional>

typedef struct BlockDirtyInfoList BlockDirtyInfoList;

typedef struct BdrvDirtyBitmapIter BdrvDirtyBitmapIter;

struct BdrvDirtyBitmap {
    BlockDriverState *bs = nullptr;
    HBitmap *bitmap = nullptr;
    bool busy = false;
    BdrvDirtyBitmap *successor = nullptr;
    char *name = nullptr;
    int64_t size = 0;
    bool disabled = false;
    int active_iterators = 0;
    bool readonly = false;
    bool persistent = false;
    bool inconsistent = false;
    bool skip_store = false;
    ZLIST_ENTRY(BdrvDirtyBitmap) list = {};
};

typedef enum BitmapCheckFlags {
    BDRV_BITMAP_BUSY = 1,
    BDRV_BITMAP_RO = 2,
    BDRV_BITMAP_INCONSISTENT = 4,
} BitmapCheckFlags;

#define BDRV_BITMAP_DEFAULT (BDRV_BITMAP_BUSY | BDRV_BITMAP_RO | BDRV_BITMAP_INCONSISTENT)
#define BDRV_BITMAP_ALLOW_RO (BDRV_BITMAP_BUSY | BDRV_BITMAP_INCONSISTENT)

#define BDRV_BITMAP_MAX_NAME_SIZE 1023

// ---- Creation, lookup, release ----
// GRANULARITY is a power of two of at least 512 (callers check first).
BdrvDirtyBitmap *bdrv_create_dirty_bitmap(BlockDriverState *bs, uint32_t granularity,
                                          const char *name, Error **errp);
// As bdrv_create_dirty_bitmap, for a bitmap whose bits are loaded whole by
// LOAD before the node sees it: LOAD gets it with the words not cleared
// first (see hbitmap_alloc_for_load) and deserializes every part and
// finishes, or fails with *ERRP set (no bitmap is made).
BdrvDirtyBitmap *
bdrv_create_loaded_dirty_bitmap(BlockDriverState *bs, uint32_t granularity, const char *name,
                                const std::function<bool(BdrvDirtyBitmap *, Error **)> &load,
                                Error **errp);
BdrvDirtyBitmap *bdrv_find_dirty_bitmap(BlockDriverState *bs, const char *name);
void bdrv_release_dirty_bitmap(BdrvDirtyBitmap *bitmap);
void bdrv_release_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap);
void bdrv_release_named_dirty_bitmaps(BlockDriverState *bs);
uint32_t bdrv_get_default_bitmap_granularity(BlockDriverState *bs);

// ---- Locking ----
void bdrv_dirty_bitmap_lock(BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_unlock(BdrvDirtyBitmap *bitmap);

// ---- Accessors ----
int64_t bdrv_dirty_bitmap_size(const BdrvDirtyBitmap *bitmap);
const char *bdrv_dirty_bitmap_name(const BdrvDirtyBitmap *bitmap);
uint32_t bdrv_dirty_bitmap_granularity(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_has_successor(BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_busy(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_enabled(BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_readonly(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_inconsistent(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_get_persistence(BdrvDirtyBitmap *bitmap);
int64_t bdrv_get_dirty_count(BdrvDirtyBitmap *bitmap);
BdrvDirtyBitmap *bdrv_dirty_bitmap_first(BlockDriverState *bs);
BdrvDirtyBitmap *bdrv_dirty_bitmap_next(BdrvDirtyBitmap *bitmap);
// Whether BS carries a read-only bitmap (writes are then refused).
bool bdrv_has_readonly_bitmaps(BlockDriverState *bs);
bool bdrv_has_named_bitmaps(BlockDriverState *bs);

#define FOR_EACH_DIRTY_BITMAP(bs, bitmap)                                          \
    for (bitmap = bdrv_dirty_bitmap_first(bs); bitmap; bitmap = bdrv_dirty_bitmap_next(bitmap))

// ---- Flags ----
void bdrv_dirty_bitmap_set_busy(BdrvDirtyBitmap *bitmap, bool busy);
void bdrv_disable_dirty_bitmap(BdrvDirtyBitmap *bitmap);
void bdrv_enable_dirty_bitmap(BdrvDirtyBitmap *bitmap);
void bdrv_enable_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_set_readonly(BdrvDirtyBitmap *bitmap, bool value);
void bdrv_dirty_bitmap_set_persistence(BdrvDirtyBitmap *bitmap, bool persistent);
void bdrv_dirty_bitmap_skip_store(BdrvDirtyBitmap *bitmap, bool skip);
void bdrv_dirty_bitmap_set_inconsistent(BdrvDirtyBitmap *bitmap);
// 0, or -1 with the message of the first failing test of FLAGS.
[[nodiscard]] int bdrv_dirty_bitmap_check(const BdrvDirtyBitmap *bitmap, uint32_t flags,
                                          Error **errp);

// ---- Successors ----
[[nodiscard]] int bdrv_dirty_bitmap_create_successor(BdrvDirtyBitmap *bitmap, Error **errp);
void bdrv_dirty_bitmap_enable_successor(BdrvDirtyBitmap *bitmap);
BdrvDirtyBitmap *bdrv_dirty_bitmap_abdicate(BdrvDirtyBitmap *bitmap, Error **errp);
BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap(BdrvDirtyBitmap *bitmap, Error **errp);
BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, Error **errp);

// ---- Bits ----
// Marks [OFFSET, OFFSET + BYTES) in every enabled bitmap of BS.
void bdrv_set_dirty(BlockDriverState *bs, int64_t offset, int64_t bytes);
void bdrv_set_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_set_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_reset_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_reset_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
bool bdrv_dirty_bitmap_get(BdrvDirtyBitmap *bitmap, int64_t offset);
bool bdrv_dirty_bitmap_get_locked(BdrvDirtyBitmap *bitmap, int64_t offset);
// With OUT set, hands the current bits to the caller (undo with
// bdrv_restore_dirty_bitmap) and starts again empty.
void bdrv_clear_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap **out);
void bdrv_restore_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap *backup);
// Resizes every bitmap of BS to BYTES.
void bdrv_dirty_bitmap_truncate(BlockDriverState *bs, int64_t bytes);
int64_t bdrv_dirty_bitmap_next_dirty(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
int64_t bdrv_dirty_bitmap_next_zero(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
bool bdrv_dirty_bitmap_next_dirty_area(BdrvDirtyBitmap *bitmap, int64_t start, int64_t end,
                                       int64_t max_dirty_count, int64_t *dirty_start,
                                       int64_t *dirty_count);
bool bdrv_dirty_bitmap_status(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes,
                              int64_t *count);
char *bdrv_dirty_bitmap_sha256(const BdrvDirtyBitmap *bitmap, Error **errp);

// ---- Iteration ----
BdrvDirtyBitmapIter *bdrv_dirty_iter_new(BdrvDirtyBitmap *bitmap);
int64_t bdrv_dirty_iter_next(BdrvDirtyBitmapIter *iter);
void bdrv_set_dirty_iter(BdrvDirtyBitmapIter *iter, int64_t offset);
void bdrv_dirty_iter_free(BdrvDirtyBitmapIter *iter);

// ---- Merging ----
bool bdrv_merge_dirty_bitmap(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src,
                             HBitmap **backup, Error **errp);
void bdrv_dirty_bitmap_merge_internal(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src,
                                      HBitmap **backup, bool lock);

// ---- Serialisation ----
uint64_t bdrv_dirty_bitmap_serialization_size(const BdrvDirtyBitmap *bitmap, uint64_t offset,
                                              uint64_t bytes);
uint64_t bdrv_dirty_bitmap_serialization_align(const BdrvDirtyBitmap *bitmap);
uint64_t bdrv_dirty_bitmap_serialization_coverage(int serialized_chunk_size,
                                                  const BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_serialize_part(const BdrvDirtyBitmap *bitmap, uint8_t *buf,
                                      uint64_t offset, uint64_t bytes);
void bdrv_dirty_bitmap_deserialize_part(BdrvDirtyBitmap *bitmap, uint8_t *buf, uint64_t offset,
                                        uint64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_zeroes(BdrvDirtyBitmap *bitmap, uint64_t offset,
                                          uint64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_ones(BdrvDirtyBitmap *bitmap, uint64_t offset,
                                        uint64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_finish(BdrvDirtyBitmap *bitmap);
// The serialised form of all of BITMAP in place, or none (see
// hbitmap_serialized_words): the part of OFFSET starts at
// bdrv_dirty_bitmap_serialization_size(bitmap, 0, OFFSET) in it.
uint8_t *bdrv_dirty_bitmap_serialized_words(BdrvDirtyBitmap *bitmap);

// ---- Persistence hooks of the node's driver ----
bool bdrv_supports_persistent_dirty_bitmap(BlockDriverState *bs);
bool coroutine_fn bdrv_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                                     uint32_t granularity, Error **errp);
bool co_wrapper_bdrv_rdlock bdrv_can_store_new_dirty_bitmap(BlockDriverState *bs,
                                                            const char *name,
                                                            uint32_t granularity, Error **errp);
int coroutine_fn bdrv_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name,
                                                        Error **errp);
int co_wrapper_bdrv_rdlock bdrv_remove_persistent_dirty_bitmap(BlockDriverState *bs,
                                                               const char *name, Error **errp);

// ---- Management view ----
BlockDirtyInfoList *bdrv_query_dirty_bitmaps(BlockDriverState *bs);
