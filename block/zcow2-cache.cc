// The zcow2 metadata table cache.  Lookups probe the slots circularly from
// a start slot derived from the offset and take, on a miss, the released
// slot with the oldest give-back (empty slots first).  A table is written
// back only after the cache it depends on has been written and the file
// flushed, so that after a crash no L2 table points at clusters whose
// refcounts never reached the disk.
#include "util/osdep.h"
#include "block/zcow2-cache.h"
#include "block/zcow2.h"
#include "block/block.h"
#include "util/host-facts.h"
#include "util/host-utils.h"

#include <algorithm>

namespace
{

void *table_addr(Zcow2Cache *c, int i)
{
    return zcow2_cache_table_addr(c, (unsigned)i);
}

int table_index(Zcow2Cache *c, const void *table)
{
    ptrdiff_t off = static_cast<const uint8_t *>(table) - static_cast<uint8_t *>(c->table_array);
    assert(off >= 0 && !(off & (c->table_size - 1)) && (off >> c->table_bits) < c->size);
    return (int)(off >> c->table_bits);
}

const char *cache_name(BlockDriverState *bs, Zcow2Cache *c)
{
    BDRVZcow2State *s = static_cast<BDRVZcow2State *>(bs->opaque);
    if (c == s->refcount_block_cache) {
        return "refcount block";
    }
    if (c == s->l2_table_cache) {
        return "L2 table";
    }
    return "unknown";
}

int cache_kind(BlockDriverState *bs, Zcow2Cache *c)
{
    BDRVZcow2State *s = static_cast<BDRVZcow2State *>(bs->opaque);
    if (c == s->refcount_block_cache) {
        return ZCOW2_OL_REFCOUNT_BLOCK;
    }
    if (c == s->l2_table_cache) {
        return ZCOW2_OL_ACTIVE_L2;
    }
    return 0;
}

int coroutine_fn write_and_flush(BlockDriverState *bs, Zcow2Cache *c)
{
    int ret = zcow2_cache_write(bs, c);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_flush(bs->file->bs);
}

// The offset index: open addressing with linear probing over at least
// twice as many places as slots.  Only non-empty slots are in it.
uint32_t hash_of(uint64_t offset)
{
    return (uint32_t)(((offset >> 9) * 0x9e3779b97f4a7c15ULL) >> 32);
}

void index_remove(Zcow2Cache *c, int slot)
{
    unsigned i = hash_of((uint64_t)c->entries[slot].offset) & c->index_mask;
    while (c->index[i].slot1 != (uint32_t)slot + 1) {
        assert(c->index[i].slot1);
        i = (i + 1) & c->index_mask;
    }
    // Move later members of the probe run back into the hole, unless
    // their home place lies after the hole.
    for (unsigned j = i;;) {
        c->index[i].slot1 = 0;
        for (;;) {
            j = (j + 1) & c->index_mask;
            if (!c->index[j].slot1) {
                return;
            }
            unsigned h = c->index[j].hash & c->index_mask;
            bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (!stays) {
                break;
            }
        }
        c->index[i] = c->index[j];
        i = j;
    }
}

void set_offset(Zcow2Cache *c, int slot, int64_t offset)
{
    if (c->entries[slot].offset) {
        index_remove(c, slot);
    }
    c->entries[slot].offset = offset;
    if (offset) {
        uint32_t h = hash_of((uint64_t)offset);
        unsigned i = h & c->index_mask;
        while (c->index[i].slot1) {
            i = (i + 1) & c->index_mask;
        }
        c->index[i] = {(uint32_t)slot + 1, h};
    }
}

// The slot holding OFFSET, or -1.  A table is in at most one slot, so the
// order of the search does not matter.
int find(const Zcow2Cache *c, int64_t offset)
{
    uint32_t h = hash_of((uint64_t)offset);
    for (unsigned i = h & c->index_mask; c->index[i].slot1; i = (i + 1) & c->index_mask) {
        if (c->index[i].hash == h) {
            int slot = (int)c->index[i].slot1 - 1;
            if (c->entries[slot].offset == offset) {
                return slot;
            }
        }
    }
    return -1;
}

// ---- The victim search ----
//
// While the clock alone sets the ages, every released slot's age is 0 or
// unique: ages above 0 come from the clock, which only advances by one
// per give-back; only emptying turns the clock back, and it empties every
// slot.  So the smallest age is 0 when a released slot has it, the first
// such slot in probe order winning, and otherwise the age of the oldest
// give-back that still holds.

void set_zero_age(Zcow2Cache *c, int i, bool zero)
{
    uint64_t bit = 1ULL << (i & 63);
    uint64_t *w = &c->zero_age[i >> 6];
    if (zero != !!(*w & bit)) {
        *w ^= bit;
        c->zero_age_count += zero ? 1 : -1;
    }
}

// Slot I's age became 0 while released (emptied, discarded or cleaned).
void age_cleared(Zcow2Cache *c, int i)
{
    c->entries[i].lru_counter = 0;
    set_zero_age(c, i, true);
}

int words_of(const Zcow2Cache *c)
{
    return (c->size + 63) >> 6;
}

// Every slot released and empty, the clock at 0, nothing given back.
void reset_ages(Zcow2Cache *c)
{
    int words = words_of(c);
    for (int w = 0; w < words; w++) {
        int bits = MIN(64, c->size - (w << 6));
        c->zero_age[w] = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
    }
    c->zero_age_count = c->size;
    c->releases_head = 1;
    c->survivors_head = c->survivors_count = 0;
    c->ages_unordered = false;
    c->lru_counter = 0;
}

// The first released slot of age 0 in probe order from START, or -1.
int first_zero_age_from(const Zcow2Cache *c, int start)
{
    int words = words_of(c), w = start >> 6;
    uint64_t bits = c->zero_age[w] & (~0ULL << (start & 63));
    // One word more than there are: the start word again, for the slots
    // before START.
    for (int n = 0; n <= words; n++) {
        if (bits) {
            return (w << 6) + ctz64(bits);
        }
        w = w + 1 == words ? 0 : w + 1;
        bits = c->zero_age[w];
    }
    return -1;
}

// The rule itself: one circular pass from START, the released slot of the
// strictly smallest age, the first probed among equals; -1 when every
// slot is lent.
int plain_pass(const Zcow2Cache *c, int start)
{
    int victim = -1;
    for (int n = 0, i = start; n < c->size; n++, i = i + 1 == c->size ? 0 : i + 1) {
        const Zcow2CachedTable *t = &c->entries[i];
        if (t->ref == 0 && (victim < 0 || t->lru_counter < c->entries[victim].lru_counter)) {
            victim = i;
        }
    }
    return victim;
}

bool release_holds(const Zcow2Cache *c, uint64_t age, uint32_t slot)
{
    const Zcow2CachedTable *t = &c->entries[slot];
    return t->ref == 0 && t->lru_counter == age;
}

// More give-backs than the ring has places since the search last reached
// its oldest: the ones that still hold, but older than the newest half of
// the ring, become the survivors, taken from the slots themselves.  The
// other half is left free: the next overrun is at least as many
// give-backs as there are slots away.
void ring_overrun(Zcow2Cache *c)
{
    uint64_t head = c->lru_counter - (c->releases_mask >> 1);
    int n = 0;
    for (int i = 0; i < c->size; i++) {
        const Zcow2CachedTable *t = &c->entries[i];
        if (t->ref == 0 && t->lru_counter && t->lru_counter < head) {
            c->survivors[n++] = {t->lru_counter, (uint32_t)i};
        }
    }
    std::sort(c->survivors, c->survivors + n,
              [](const Zcow2CacheRelease &a, const Zcow2CacheRelease &b) { return a.age < b.age; });
    c->survivors_head = 0;
    c->survivors_count = n;
    c->releases_head = head;
}

// The victim of a miss from START; -1 when every slot is lent.  A
// give-back passed over here never holds again: its slot was lent or
// emptied since, and the clock does not give its age again.
int victim_of(Zcow2Cache *c, int start)
{
    if (unlikely(c->ages_unordered)) {
        return plain_pass(c, start);
    }
    if (c->zero_age_count) {
        return first_zero_age_from(c, start);
    }
    uint64_t clock = c->lru_counter;
    if (unlikely(c->releases_head <= clock && clock - c->releases_head > c->releases_mask)) {
        ring_overrun(c);
    }
    for (; c->survivors_head < c->survivors_count; c->survivors_head++) {
        const Zcow2CacheRelease &r = c->survivors[c->survivors_head];
        if (release_holds(c, r.age, r.slot)) {
            return (int)r.slot;
        }
    }
    for (; c->releases_head <= clock; c->releases_head++) {
        uint32_t slot = c->releases[c->releases_head & c->releases_mask];
        if (release_holds(c, c->releases_head, slot)) {
            return (int)slot;
        }
    }
    return -1;
}

// Kept out of line so that the lookup of a table held elsewhere than at
// its start slot stays short.
__attribute__((noinline)) int coroutine_fn miss(BlockDriverState *bs, Zcow2Cache *c,
                                                uint64_t offset, int start, void **table,
                                                bool read_from_disk)
{
    // Callers never hold every slot at once.
    int victim = victim_of(c, start);
    if (victim < 0) {
        abort();
    }
    int ret = zcow2_cache_entry_flush(bs, c, victim);
    if (ret < 0) {
        return ret;
    }
    set_offset(c, victim, 0);
    if (read_from_disk) {
        if (c == static_cast<BDRVZcow2State *>(bs->opaque)->l2_table_cache) {
            bdrv_co_debug_event(bs->file->bs, BLKDBG_L2_LOAD);
        }
        ret = bdrv_co_pread(bs->file, offset, c->table_size, table_addr(c, victim), 0);
        if (ret < 0) {
            return ret;
        }
    }
    set_offset(c, victim, (int64_t)offset);
    c->entries[victim].ref++;
    set_zero_age(c, victim, false);
    *table = table_addr(c, victim);
    return 0;
}

void free_cache(Zcow2Cache *c)
{
    zuvo_vfree(c->table_array);
    g_free(c->survivors);
    g_free(c->zero_age);
    g_free(c->releases);
    g_free(c->index);
    g_free(c->entries);
    g_free(c);
}

} // namespace

int coroutine_fn zcow2_cache_lookup(BlockDriverState *bs, Zcow2Cache *c, uint64_t offset,
                                    void **table, bool read_from_disk)
{
    if (offset & (c->table_size - 1)) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Cannot get entry from %s cache: Offset %#" PRIx64 " is unaligned",
                                cache_name(bs, c), offset);
        return -EIO;
    }
    assert(offset != 0);

    int start = (int)zcow2_cache_start_slot(c, offset);
    // The pass would find a table at its start slot first: no need to
    // track a victim for it.
    int hit = c->entries[start].offset == (int64_t)offset ? start : find(c, (int64_t)offset);
    if (hit >= 0) {
        c->entries[hit].ref++;
        *table = table_addr(c, hit);
        return 0;
    }
    return miss(bs, c, offset, start, table, read_from_disk);
}

Zcow2Cache *zcow2_cache_create(BlockDriverState *bs, int num_tables, unsigned table_size)
{
    BDRVZcow2State *s = static_cast<BDRVZcow2State *>(bs->opaque);
    assert(num_tables > 0);
    assert(is_power_of_2(table_size) && table_size >= 512 &&
           table_size <= (unsigned)s->cluster_size);

    auto *c = g_new0(Zcow2Cache, 1);
    c->size = num_tables;
    c->table_size = table_size;
    c->table_bits = ctz32(table_size);
    c->slot_mask = is_power_of_2((uint64_t)num_tables) ? (uint64_t)num_tables - 1 : 0;
    c->entries = g_try_new0(Zcow2CachedTable, num_tables);
    // At most 2^32 places for 2^31 - 1 slots: counted in 64 bits.
    uint64_t places = 2;
    while (places < 2 * (uint64_t)num_tables) {
        places *= 2;
    }
    c->index_mask = (unsigned)(places - 1);
    c->index = g_try_new0(Zcow2CacheIndexPlace, places);
    // A ring of at least twice the slots.
    c->releases_mask = places - 1;
    c->releases = g_try_new0(uint32_t, places);
    c->survivors = g_try_new0(Zcow2CacheRelease, num_tables);
    c->zero_age = g_try_new0(uint64_t, ((uint64_t)num_tables + 63) / 64);
    c->table_array = zuvo_try_blockalign(bs->file->bs, (size_t)num_tables * table_size);
    if (!c->entries || !c->index || !c->releases || !c->survivors || !c->zero_age || !c->table_array) {
        free_cache(c);
        return nullptr;
    }
    reset_ages(c);
    return c;
}

int zcow2_cache_destroy(Zcow2Cache *c)
{
    for (int i = 0; i < c->size; i++) {
        assert(c->entries[i].ref == 0);
    }
    free_cache(c);
    return 0;
}

int coroutine_fn zcow2_cache_entry_flush(BlockDriverState *bs, Zcow2Cache *c, int i)
{
    Zcow2CachedTable *t = &c->entries[i];
    if (!t->dirty || !t->offset) {
        return 0;
    }
    int ret;
    if (c->depends) {
        ret = write_and_flush(bs, c->depends);
        if (ret < 0) {
            return ret;
        }
        c->depends = nullptr;
        c->depends_on_flush = false;
    } else if (c->depends_on_flush) {
        ret = bdrv_co_flush(bs->file->bs);
        if (ret < 0) {
            return ret;
        }
        c->depends_on_flush = false;
    }
    ret = zcow2_pre_write_overlap_check(bs, cache_kind(bs, c), t->offset, c->table_size, false);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_co_pwrite(bs->file, t->offset, c->table_size, table_addr(c, i), 0);
    if (ret < 0) {
        return ret;
    }
    t->dirty = false;
    return 0;
}

int coroutine_fn zcow2_cache_write(BlockDriverState *bs, Zcow2Cache *c)
{
    int result = 0;
    for (int i = 0; i < c->size; i++) {
        int ret = zcow2_cache_entry_flush(bs, c, i);
        if (ret < 0 && result != -ENOSPC) {
            result = ret;
        }
    }
    return result;
}

int coroutine_fn zcow2_cache_flush(BlockDriverState *bs, Zcow2Cache *c)
{
    int result = zcow2_cache_write(bs, c);
    if (result == 0) {
        result = bdrv_co_flush(bs->file->bs);
    }
    return result;
}

int coroutine_fn zcow2_cache_set_dependency(BlockDriverState *bs, Zcow2Cache *c,
                                            Zcow2Cache *dependency)
{
    int ret;
    if (dependency->depends) {
        ret = write_and_flush(bs, dependency->depends);
        if (ret < 0) {
            return ret;
        }
        dependency->depends = nullptr;
        dependency->depends_on_flush = false;
    }
    if (c->depends && c->depends != dependency) {
        ret = write_and_flush(bs, c->depends);
        if (ret < 0) {
            return ret;
        }
        c->depends_on_flush = false;
    }
    c->depends = dependency;
    return 0;
}

void zcow2_cache_depends_on_flush(Zcow2Cache *c)
{
    c->depends_on_flush = true;
}

int coroutine_fn zcow2_cache_empty(BlockDriverState *bs, Zcow2Cache *c)
{
    int ret = zcow2_cache_flush(bs, c);
    if (ret < 0) {
        return ret;
    }
    for (int i = 0; i < c->size; i++) {
        assert(c->entries[i].ref == 0);
        set_offset(c, i, 0);
        c->entries[i].lru_counter = 0;
    }
    reset_ages(c);
    return 0;
}

void zcow2_cache_clean_unused(Zcow2Cache *c)
{
    for (int i = 0; i < c->size; i++) {
        Zcow2CachedTable *t = &c->entries[i];
        if (t->ref == 0 && !t->dirty && t->offset && t->lru_counter <= c->cache_clean_lru_counter) {
            set_offset(c, i, 0);
            age_cleared(c, i);
        }
    }
    c->cache_clean_lru_counter = c->lru_counter;
}

int coroutine_fn zcow2_cache_get_empty(BlockDriverState *bs, Zcow2Cache *c, uint64_t offset,
                                       void **table)
{
    return zcow2_cache_lookup(bs, c, offset, table, false);
}

void zcow2_cache_entry_mark_dirty(Zcow2Cache *c, void *table)
{
    int i = table_index(c, table);
    assert(c->entries[i].offset != 0);
    c->entries[i].dirty = true;
}

void *zcow2_cache_is_table_offset(Zcow2Cache *c, uint64_t offset)
{
    int i = offset ? find(c, (int64_t)offset) : -1;
    return i >= 0 ? table_addr(c, i) : nullptr;
}

bool zcow2_cache_table_in_use(Zcow2Cache *c, void *table)
{
    return c->entries[table_index(c, table)].ref > 0;
}

void zcow2_cache_discard(Zcow2Cache *c, void *table)
{
    int i = table_index(c, table);
    assert(c->entries[i].ref == 0);
    set_offset(c, i, 0);
    age_cleared(c, i);
    c->entries[i].dirty = false;
}

void zcow2_cache_set_lru_counter(Zcow2Cache *c, int i, uint64_t age)
{
    assert(i >= 0 && i < c->size);
    c->entries[i].lru_counter = age;
    c->ages_unordered = true;
}
