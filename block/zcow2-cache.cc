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

#ifdef __AVX2__
#include <immintrin.h>
#endif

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
    unsigned i = c->slot_hash[slot] & c->index_mask;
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
        c->slot_hash[slot] = h;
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

constexpr int group_bits = zcow2_cache_group_bits;
constexpr int group_slots = 1 << group_bits;

void set_age(Zcow2Cache *c, int i, uint64_t age)
{
    zcow2_cache_set_age(c, (unsigned)i, age);
}

void sync_age(Zcow2Cache *c, int i)
{
    const Zcow2CachedTable *t = &c->entries[i];
    set_age(c, i, t->ref ? UINT64_MAX : t->lru_counter);
}

// The smallest value in [FROM, TO); UINT64_MAX for an empty range.
uint64_t min_of(const uint64_t *v, int from, int to)
{
    uint64_t m = UINT64_MAX;
    int i = from;
#ifdef __AVX2__
    if (to - i >= 8) {
        // Unsigned order through the signed compare: flip the top bit.
        const __m256i flip = _mm256_set1_epi64x(INT64_MIN);
        __m256i lo = _mm256_set1_epi64x(INT64_MAX), hi = lo;
        for (; i + 8 <= to; i += 8) {
            __m256i x = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)(v + i)), flip);
            __m256i y = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)(v + i + 4)), flip);
            lo = _mm256_blendv_epi8(lo, x, _mm256_cmpgt_epi64(lo, x));
            hi = _mm256_blendv_epi8(hi, y, _mm256_cmpgt_epi64(hi, y));
        }
        lo = _mm256_blendv_epi8(lo, hi, _mm256_cmpgt_epi64(lo, hi));
        alignas(32) uint64_t lanes[4];
        _mm256_store_si256((__m256i *)lanes, _mm256_xor_si256(lo, flip));
        for (uint64_t l : lanes) {
            m = l < m ? l : m;
        }
    }
#endif
    for (; i < to; i++) {
        m = v[i] < m ? v[i] : m;
    }
    return m;
}

// The first place in [FROM, TO) holding M, or -1.
int first_eq(const uint64_t *v, int from, int to, uint64_t m)
{
    int i = from;
#ifdef __AVX2__
    const __m256i want = _mm256_set1_epi64x((long long)m);
    for (; i + 4 <= to; i += 4) {
        __m256i eq = _mm256_cmpeq_epi64(_mm256_loadu_si256((const __m256i *)(v + i)), want);
        int bits = _mm256_movemask_pd(_mm256_castsi256_pd(eq));
        if (bits) {
            return i + ctz32((uint32_t)bits);
        }
    }
#endif
    for (; i < to; i++) {
        if (v[i] == m) {
            return i;
        }
    }
    return -1;
}

int groups_of(const Zcow2Cache *c)
{
    return (c->size + group_slots - 1) >> group_bits;
}

// Recomputes the minima of the groups marked stale (the last group may
// be partial).
void refresh_groups(Zcow2Cache *c)
{
    int groups = groups_of(c);
    for (int w = 0; w < (groups + 63) / 64; w++) {
        for (uint64_t bits = c->group_stale[w]; bits; bits &= bits - 1) {
            int g = w * 64 + ctz64(bits);
            int from = g << group_bits, to = MIN(from + group_slots, c->size);
            uint64_t m = min_of(c->ages, from, to);
            c->group_min[g] = m;
            c->group_first[g] = (uint8_t)(first_eq(c->ages, from, to, m) - from);
        }
        c->group_stale[w] = 0;
    }
}

// The first slot of the smallest age in one circular pass from START:
// the smallest of the group minima, then the first place holding it in
// probe order: the rest of START's group, the later groups, the earlier
// groups, the part of START's group before START.  Slot -1 when the
// smallest age is UINT64_MAX.
int first_min_from(Zcow2Cache *c, int start, uint64_t *age)
{
    refresh_groups(c);
    int groups = groups_of(c);
    uint64_t m = min_of(c->group_min, 0, groups);
    *age = m;
    if (m == UINT64_MAX) {
        return -1;
    }
    int gs = start >> group_bits, base = gs << group_bits;
    if (c->group_min[gs] == m) {
        int i = first_eq(c->ages, start, MIN(base + group_slots, c->size), m);
        if (i >= 0) {
            return i;
        }
    }
    int g = first_eq(c->group_min, gs + 1, groups, m);
    if (g < 0) {
        g = first_eq(c->group_min, 0, gs, m);
    }
    if (g >= 0) {
        return (g << group_bits) + c->group_first[g];
    }
    // Only the part of START's group before START holds it.
    return first_eq(c->ages, base, start, m);
}

// The victim of a miss: the released slot of the smallest use clock in one
// circular pass from START, the first probed among equals; -1 when every
// slot is lent.  A hit does not update the ages: a lent slot found here
// gets the age of a lent one and the search is repeated, at most once per
// lent slot.
int victim_of(Zcow2Cache *c, int start)
{
    for (;;) {
        uint64_t age;
        int best = first_min_from(c, start, &age);
        if (best < 0) {
            break;
        }
        if (c->entries[best].ref == 0) {
            return best;
        }
        set_age(c, best, UINT64_MAX);
    }
    // Every released slot, if any, has the largest age: the first probed.
    for (int n = 0, i = start; n < c->size; n++, i = i + 1 == c->size ? 0 : i + 1) {
        if (c->entries[i].ref == 0) {
            return i;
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
    sync_age(c, victim);
    *table = table_addr(c, victim);
    return 0;
}

void free_cache(Zcow2Cache *c)
{
    zuvo_vfree(c->table_array);
    g_free(c->group_stale);
    g_free(c->group_first);
    g_free(c->group_min);
    g_free(c->ages);
    g_free(c->slot_hash);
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
    c->slot_hash = g_try_new0(uint32_t, num_tables);
    // All slots start empty: ages and group minima 0, nothing stale.
    c->ages = g_try_new0(uint64_t, num_tables);
    int groups = (num_tables + group_slots - 1) >> group_bits;
    c->group_min = g_try_new0(uint64_t, groups);
    c->group_first = g_try_new0(uint8_t, groups);
    c->group_stale = g_try_new0(uint64_t, (groups + 63) / 64);
    c->table_array = zuvo_try_blockalign(bs->file->bs, (size_t)num_tables * table_size);
    if (!c->entries || !c->index || !c->slot_hash || !c->ages || !c->group_min || !c->group_first ||
        !c->group_stale || !c->table_array) {
        free_cache(c);
        return nullptr;
    }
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
        sync_age(c, i);
    }
    c->lru_counter = 0;
    return 0;
}

void zcow2_cache_clean_unused(Zcow2Cache *c)
{
    for (int i = 0; i < c->size; i++) {
        Zcow2CachedTable *t = &c->entries[i];
        if (t->ref == 0 && !t->dirty && t->offset && t->lru_counter <= c->cache_clean_lru_counter) {
            set_offset(c, i, 0);
            t->lru_counter = 0;
            sync_age(c, i);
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
    c->entries[i].lru_counter = 0;
    c->entries[i].dirty = false;
    sync_age(c, i);
}

void zcow2_cache_set_lru_counter(Zcow2Cache *c, int i, uint64_t age)
{
    assert(i >= 0 && i < c->size);
    c->entries[i].lru_counter = age;
    sync_age(c, i);
}
