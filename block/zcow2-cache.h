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

// A slot given back and the age it stored.
typedef struct Zcow2CacheRelease {
    uint64_t age;
    uint32_t slot;
} Zcow2CacheRelease;

struct Zcow2Cache {
    Zcow2CachedTable *entries = nullptr;
    // Where each held table's slot is found by its offset (hashed).
    Zcow2CacheIndexPlace *index = nullptr;
    unsigned index_mask = 0;
    // The slot each give-back went to, by the age it stored: the clock
    // gives every age once, so the give-back of age A is at
    // releases[A & releases_mask] until the one of A + releases_mask + 1
    // takes its place.  The victim search goes up from releases_head, the
    // oldest age that may still hold, to the clock; a give-back holds while
    // its slot is released with that age.
    uint32_t *releases = nullptr;
    uint64_t releases_mask = 0;
    uint64_t releases_head = 1;
    // The give-backs older than the ring that held when it was last
    // overrun, oldest first, from survivors_head to survivors_count.
    Zcow2CacheRelease *survivors = nullptr;
    int survivors_head = 0;
    int survivors_count = 0;
    // The released slots of age 0 (empty), one bit each, and their count.
    uint64_t *zero_age = nullptr;
    int zero_age_count = 0;
    // Ages were set out of the clock's order: the victim is found by a
    // plain pass until the cache is emptied.
    bool ages_unordered = false;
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
// tests build states the clock never makes, such as equal ages.  Victims
// are then found by the plain pass over every slot until the cache is
// emptied.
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
        c->releases[age & c->releases_mask] = i;
    }
    *table = nullptr;
}
