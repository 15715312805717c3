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

// A place of the offset index: the slot number + 1 (0 for a free place)
// and the hash of the slot's offset, so that probing and moving places
// need not look at the slots.
typedef struct Zcow2CacheIndexPlace {
    uint32_t slot1;
    uint32_t hash;
} Zcow2CacheIndexPlace;

struct Zcow2Cache {
    Zcow2CachedTable *entries = nullptr;
    // Where each held table's slot is found by its offset (hashed).
    Zcow2CacheIndexPlace *index = nullptr;
    // Each held slot's hash: its place is found without reading the slot.
    uint32_t *slot_hash = nullptr;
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
    // log2 of table_size, and size - 1 when size is a power of two (else
    // 0): the lookup path needs no division.
    unsigned table_bits = 0;
    uint64_t slot_mask = 0;
};

Zcow2Cache *zcow2_cache_create(BlockDriverState *bs, int num_tables, unsigned table_size);
int zcow2_cache_destroy(Zcow2Cache *c);
// The lookup past the start slot, kept out of line: the search of the
// other slots, or on a miss the victim, its write-back and the table read.
int coroutine_fn zcow2_cache_lookup(BlockDriverState *bs, Zcow2Cache *c, uint64_t offset,
                                    void **table, bool read_from_disk);
int coroutine_fn zcow2_cache_get_empty(BlockDriverState *bs, Zcow2Cache *c, uint64_t offset,
                                       void **table);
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

// The slot a lookup of OFFSET probes first: ((offset / table_size) * 4)
// mod size, in unsigned 64-bit arithmetic (the product wraps as a shift).
inline unsigned zcow2_cache_start_slot(const Zcow2Cache *c, uint64_t offset)
{
    uint64_t lookup_index = (offset >> c->table_bits) << 2;
    return (unsigned)(c->slot_mask ? lookup_index & c->slot_mask
                                   : lookup_index % (uint64_t)c->size);
}

inline void *zcow2_cache_table_addr(const Zcow2Cache *c, unsigned i)
{
    return static_cast<uint8_t *>(c->table_array) + ((size_t)i << c->table_bits);
}

// Lends the table at OFFSET, read from the file on a miss.  A table at
// its start slot is the first one the probe pass meets: found here, with
// no call.  Offset 0 never names a table (an empty slot holds 0); an
// unaligned offset matches no slot and is refused by the lookup.
inline int coroutine_fn zcow2_cache_get(BlockDriverState *bs, Zcow2Cache *c, uint64_t offset,
                                        void **table)
{
    unsigned start = zcow2_cache_start_slot(c, offset);
    Zcow2CachedTable *t = &c->entries[start];
    if ((uint64_t)t->offset == offset && offset) {
        t->ref++;
        *table = zcow2_cache_table_addr(c, start);
        return 0;
    }
    return zcow2_cache_lookup(bs, c, offset, table, true);
}

// Slots are grouped by 32 for the victim search: a group's smallest age
// and the first slot holding it are kept up to date while ages only fall,
// and marked for recomputing once the smallest may have risen.
constexpr int zcow2_cache_group_bits = 5;

inline __attribute__((always_inline)) void zcow2_cache_set_age(Zcow2Cache *c, unsigned i,
                                                               uint64_t age)
{
    uint64_t old = c->ages[i];
    unsigned g = i >> zcow2_cache_group_bits;
    c->ages[i] = age;
    if (age < old) {
        // A stale minimum is recomputed anyway: lowering it does no harm.
        unsigned at = i & ((1u << zcow2_cache_group_bits) - 1);
        if (age < c->group_min[g] || (age == c->group_min[g] && at < c->group_first[g])) {
            c->group_min[g] = age;
            c->group_first[g] = (uint8_t)at;
        }
    } else if (age > old && old == c->group_min[g]) {
        // Only a store when the bit changes: lookups of the same few
        // tables would otherwise chain on this word.
        uint64_t bit = 1ULL << (g % 64);
        if (!(c->group_stale[g / 64] & bit)) {
            c->group_stale[g / 64] |= bit;
        }
    }
}

// Gives a lent table back; the last give-back stores the advanced clock.
inline __attribute__((always_inline)) void zcow2_cache_put(Zcow2Cache *c, void **table)
{
    size_t off = (size_t)(static_cast<uint8_t *>(*table) - static_cast<uint8_t *>(c->table_array));
    unsigned i = (unsigned)(off >> c->table_bits);
    assert(!(off & (((size_t)1 << c->table_bits) - 1)) && i < (unsigned)c->size);
    Zcow2CachedTable *t = &c->entries[i];
    assert(t->ref > 0);
    if (--t->ref == 0) {
        uint64_t age = ++c->lru_counter;
        t->lru_counter = age;
        zcow2_cache_set_age(c, i, age);
    }
    *table = nullptr;
}
