// The zcow2 metadata table cache: a small write-back cache of fixed-size
// tables of the image file (L2 tables and refcount blocks), lent out by
// file offset, with the write-back order between two caches.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"

typedef struct Zcow2Cache Zcow2Cache;

typedef struct Zcow2CachedTable {
    int64_t offset = 0;
    uint64_t lru_counter = 0;
    int ref = 0;
    bool dirty = false;
} Zcow2CachedTable;

struct Zcow2Cache {
    Zcow2CachedTable *entries = nullptr;
    // Where each held table's slot is found by its offset (hashed).
    int32_t *index = nullptr;
    unsigned index_mask = 0;
    // The victim search's view of each slot: its lru_counter while
    // released; while lent, UINT64_MAX or (until a search meets it) the
    // lru_counter it had.
    uint64_t *ages = nullptr;
    // The smallest age of each whole group of 32 slots, the first slot in
    // the group holding it, and one bit per group whose minimum must be
    // recomputed before it is used.
    uint64_t *group_min = nullptr;
    uint8_t *group_first = nullptr;
    uint64_t *group_stale = nullptr;
    Zcow2Cache *depends = nullptr;
    int size = 0;
    int table_size = 0;
    bool depends_on_flush = false;
    void *table_array = nullptr;
    uint64_t lru_counter = 0;
    uint64_t cache_clean_lru_counter = 0;
};

Zcow2Cache *zcow2_cache_create(BlockDriverState *bs, int num_tables, unsigned table_size);
int zcow2_cache_destroy(Zcow2Cache *c);
int coroutine_fn zcow2_cache_get(BlockDriverState *bs, Zcow2Cache *c, uint64_t offset,
                                 void **table);
int coroutine_fn zcow2_cache_get_empty(BlockDriverState *bs, Zcow2Cache *c, uint64_t offset,
                                       void **table);
void zcow2_cache_put(Zcow2Cache *c, void **table);
void zcow2_cache_entry_mark_dirty(Zcow2Cache *c, void *table);
int coroutine_fn zcow2_cache_write(BlockDriverState *bs, Zcow2Cache *c);
int coroutine_fn zcow2_cache_flush(BlockDriverState *bs, Zcow2Cache *c);
int coroutine_fn zcow2_cache_set_dependency(BlockDriverState *bs, Zcow2Cache *c,
                                            Zcow2Cache *dependency);
void zcow2_cache_depends_on_flush(Zcow2Cache *c);
int coroutine_fn zcow2_cache_empty(BlockDriverState *bs, Zcow2Cache *c);
void zcow2_cache_clean_unused(Zcow2Cache *c);
void *zcow2_cache_is_table_offset(Zcow2Cache *c, uint64_t offset);
void zcow2_cache_discard(Zcow2Cache *c, void *table);
// Whether TABLE is lent out.
bool zcow2_cache_table_in_use(Zcow2Cache *c, void *table);
// Sets slot I's use clock as if its last give-back had stored AGE: lets
// tests build states the clock never makes, such as equal ages.
void zcow2_cache_set_lru_counter(Zcow2Cache *c, int i, uint64_t age);
int coroutine_fn zcow2_cache_entry_flush(BlockDriverState *bs, Zcow2Cache *c, int i);
