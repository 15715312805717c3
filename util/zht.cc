// Concurrent hash table.  A bucket is one cache line: four hashes beside
// four pointers and the link to an overflow bucket.  Only a chain's head
// bucket lock and sequence counter are used; they guard the whole chain.
// The occupied slots of a chain are packed at its front, so removal moves
// the chain's last entry into the hole.  Maps are replaced under the resize
// lock with every head bucket of the old map locked, and freed after an RCU
// grace period, so readers never see freed memory.
//
// Writers take a short RCU read section of their own around finding and
// locking a head bucket: the map they read may be replaced and reclaimed by
// a concurrent resize before the bucket lock is theirs otherwise.
#include "util/osdep.h"
#include "util/zht.h"
#include "util/atomic.h"
#include "util/host-facts.h"
#include "util/host-utils.h"

#include <new>

struct alignas(64) zht_bucket {
    ZuvoSpin lock = {};
    ZuvoSeqLock sequence = {};
    uint32_t hashes[ZHT_BUCKET_ENTRIES] = {};
    void *pointers[ZHT_BUCKET_ENTRIES] = {};
    struct zht_bucket *next = nullptr;
};
static_assert(sizeof(struct zht_bucket) == 64, "a bucket is one cache line");

struct zht_map {
    struct rcu_head rcu = {};
    struct zht_bucket *buckets = nullptr;
    size_t n_buckets = 0;
    size_t n_added_buckets = 0;
    size_t n_added_buckets_threshold = 0;
};
static_assert(std::is_standard_layout_v<struct zht_map>);

enum zht_iter_type {
    ZHT_ITER_VOID = 0,
    ZHT_ITER_RM = 1,
};

struct zht_iter {
    union {
        zht_iter_func_t retvoid;
        zht_iter_bool_func_t retbool;
    } f;
    enum zht_iter_type type;
};

struct zht_map_copy_data {
    struct zht *ht;
    struct zht_map *new_map;
};

static inline void zht_lock(struct zht *ht)
{
    if (ht->mode & ZHT_MODE_UNPROFILED_LOCK) {
        zuvo_mutex_lock_impl(&ht->lock, __FILE__, __LINE__);
    } else {
        zuvo_mutex_lock(&ht->lock);
    }
}

// 0 when the lock was taken.
static inline int zht_trylock(struct zht *ht)
{
    if (ht->mode & ZHT_MODE_UNPROFILED_LOCK) {
        return zuvo_mutex_trylock_impl(&ht->lock, __FILE__, __LINE__);
    }
    return zuvo_mutex_trylock(&ht->lock);
}

static inline void zht_unlock(struct zht *ht)
{
    zuvo_mutex_unlock(&ht->lock);
}

static inline size_t zht_elems_to_buckets(size_t n_elems)
{
    return pow2ceil(n_elems / ZHT_BUCKET_ENTRIES);
}

static inline struct zht_bucket *zht_map_to_bucket(const struct zht_map *map, uint32_t hash)
{
    return &map->buckets[hash & (map->n_buckets - 1)];
}

static inline bool zht_map_needs_resize(const struct zht_map *map)
{
    return zatomic_read(&map->n_added_buckets) > map->n_added_buckets_threshold;
}

static struct zht_bucket *zht_bucket_new(void)
{
    void *mem = zuvo_memalign(64, sizeof(struct zht_bucket));
    return new (mem) zht_bucket();
}

static void zht_chain_destroy(struct zht_bucket *head)
{
    struct zht_bucket *b = head->next;
    while (b) {
        struct zht_bucket *next = b->next;
        zuvo_vfree(b);
        b = next;
    }
}

static void zht_map_destroy(struct zht_map *map)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        zht_chain_destroy(&map->buckets[i]);
    }
    zuvo_vfree(map->buckets);
    g_free(map);
}

static void zht_map_reclaim(struct rcu_head *head)
{
    zht_map_destroy(container_of(head, struct zht_map, rcu));
}

static struct zht_map *zht_map_create(size_t n_buckets)
{
    struct zht_map *map = new (g_malloc(sizeof(struct zht_map))) zht_map();
    map->n_buckets = n_buckets;
    map->n_added_buckets = 0;
    map->n_added_buckets_threshold = n_buckets / 8 ? n_buckets / 8 : 1;
    void *mem = zuvo_memalign(64, sizeof(struct zht_bucket) * n_buckets);
    map->buckets = static_cast<struct zht_bucket *>(mem);
    for (size_t i = 0; i < n_buckets; i++) {
        new (&map->buckets[i]) zht_bucket();
    }
    return map;
}

static void zht_map_lock_buckets(struct zht_map *map)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        zuvo_spin_lock(&map->buckets[i].lock);
    }
}

static void zht_map_unlock_buckets(struct zht_map *map)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        zuvo_spin_unlock(&map->buckets[i].lock);
    }
}

static inline bool zht_map_is_stale__locked(const struct zht *ht, const struct zht_map *map)
{
    return map != zatomic_read(&ht->map);
}

// Locks every head bucket of the current map; the caller is in an RCU read
// section so that the map it first reads stays allocated.
static struct zht_map *zht_map_lock_buckets__no_stale(struct zht *ht)
{
    struct zht_map *map = zatomic_rcu_read(&ht->map);
    zht_map_lock_buckets(map);
    if (likely(!zht_map_is_stale__locked(ht, map))) {
        return map;
    }
    zht_map_unlock_buckets(map);

    // A resize replaced the map; the resize lock keeps the next one.
    zht_lock(ht);
    map = ht->map;
    zht_map_lock_buckets(map);
    zht_unlock(ht);
    return map;
}

// Locks the head bucket of HASH in the current map (same rule as above).
static struct zht_bucket *zht_bucket_lock__no_stale(struct zht *ht, uint32_t hash,
                                                    struct zht_map **pmap)
{
    struct zht_map *map = zatomic_rcu_read(&ht->map);
    struct zht_bucket *b = zht_map_to_bucket(map, hash);
    zuvo_spin_lock(&b->lock);
    if (likely(!zht_map_is_stale__locked(ht, map))) {
        *pmap = map;
        return b;
    }
    zuvo_spin_unlock(&b->lock);

    zht_lock(ht);
    map = ht->map;
    b = zht_map_to_bucket(map, hash);
    zuvo_spin_lock(&b->lock);
    zht_unlock(ht);
    *pmap = map;
    return b;
}

void zht_init(struct zht *ht, zht_cmp_func_t cmp, size_t n_elems, unsigned int mode)
{
    assert(cmp);
    ht->cmp = cmp;
    ht->mode = mode;
    zuvo_mutex_init(&ht->lock);
    zatomic_rcu_set(&ht->map, zht_map_create(zht_elems_to_buckets(n_elems)));
}

void zht_destroy(struct zht *ht)
{
    zht_map_destroy(ht->map);
    zuvo_mutex_destroy(&ht->lock);
    *ht = {};
}

static inline void zht_slot_clear(struct zht_bucket *b, int i)
{
    zatomic_set(&b->hashes[i], 0u);
    zatomic_set(&b->pointers[i], nullptr);
}

// Clears the entries of one chain; the head bucket is locked.
static void zht_bucket_reset__locked(struct zht_bucket *head)
{
    seqlock_write_begin(&head->sequence);
    for (struct zht_bucket *b = head; b; b = b->next) {
        for (int i = 0; i < ZHT_BUCKET_ENTRIES; i++) {
            if (b->pointers[i] == nullptr) {
                seqlock_write_end(&head->sequence);
                return;
            }
            zht_slot_clear(b, i);
        }
    }
    seqlock_write_end(&head->sequence);
}

static void zht_map_reset__all_locked(struct zht_map *map)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        zht_bucket_reset__locked(&map->buckets[i]);
    }
}

void zht_reset(struct zht *ht)
{
    RCU_READ_LOCK_GUARD();
    struct zht_map *map = zht_map_lock_buckets__no_stale(ht);
    zht_map_reset__all_locked(map);
    zht_map_unlock_buckets(map);
}

static void *zht_do_lookup(const struct zht_bucket *head, zht_lookup_func_t func,
                           const void *userp, uint32_t hash)
{
    const struct zht_bucket *b = head;
    do {
        for (int i = 0; i < ZHT_BUCKET_ENTRIES; i++) {
            if (zatomic_read(&b->hashes[i]) != hash) {
                continue;
            }
            void *p = zatomic_rcu_read(&b->pointers[i]);
            if (likely(p) && likely(func(p, userp))) {
                return p;
            }
        }
        b = zatomic_rcu_read(&b->next);
    } while (b);
    return nullptr;
}

static ZUVO_NOINLINE void *zht_lookup__slowpath(const struct zht_bucket *b,
                                                zht_lookup_func_t func, const void *userp,
                                                uint32_t hash)
{
    unsigned version;
    void *ret;
    do {
        version = seqlock_read_begin(&b->sequence);
        ret = zht_do_lookup(b, func, userp, hash);
    } while (seqlock_read_retry(&b->sequence, version));
    return ret;
}

void *zht_lookup_custom(const struct zht *ht, const void *userp, uint32_t hash,
                        zht_lookup_func_t func)
{
    const struct zht_map *map = zatomic_rcu_read(&ht->map);
    const struct zht_bucket *b = zht_map_to_bucket(map, hash);

    unsigned version = seqlock_read_begin(&b->sequence);
    void *ret = zht_do_lookup(b, func, userp, hash);
    if (likely(!seqlock_read_retry(&b->sequence, version))) {
        return ret;
    }
    // A writer was active: retry until a walk saw no writer.
    return zht_lookup__slowpath(b, func, userp, hash);
}

void *zht_lookup(const struct zht *ht, const void *userp, uint32_t hash)
{
    return zht_lookup_custom(ht, userp, hash, ht->cmp);
}

// Returns the stored entry equal to P, or null when P was added.  NEEDS_RESIZE
// (when not null) is set when this insertion took the map over its threshold.
static void *zht_insert__locked(const struct zht *ht, struct zht_map *map,
                                struct zht_bucket *head, void *p, uint32_t hash,
                                bool *needs_resize)
{
    struct zht_bucket *b = head;
    struct zht_bucket *prev = nullptr;
    struct zht_bucket *new_b = nullptr;
    int slot = -1;

    while (b && slot < 0) {
        for (int i = 0; i < ZHT_BUCKET_ENTRIES; i++) {
            if (b->pointers[i] == nullptr) {
                slot = i;
                break;
            }
            if (unlikely(b->hashes[i] == hash && ht->cmp(b->pointers[i], p))) {
                return b->pointers[i];
            }
        }
        if (slot < 0) {
            prev = b;
            b = b->next;
        }
    }

    if (slot < 0) {
        // Every slot of the chain is in use.
        new_b = zht_bucket_new();
        b = new_b;
        slot = 0;
        size_t n = zatomic_add_fetch(&map->n_added_buckets, (size_t)1);
        if (unlikely(n > map->n_added_buckets_threshold) && needs_resize) {
            *needs_resize = true;
        }
    }

    seqlock_write_begin(&head->sequence);
    if (new_b) {
        zatomic_rcu_set(&prev->next, new_b);
    }
    zatomic_set(&b->hashes[slot], hash);
    zatomic_rcu_set(&b->pointers[slot], p);
    seqlock_write_end(&head->sequence);
    return nullptr;
}

static void zht_map_copy(void *p, uint32_t hash, void *userp)
{
    struct zht_map_copy_data *data = static_cast<struct zht_map_copy_data *>(userp);
    struct zht_bucket *b = zht_map_to_bucket(data->new_map, hash);
    // The new map is not yet published: nobody else can reach it.
    zht_insert__locked(data->ht, data->new_map, b, p, hash, nullptr);
}

static void zht_map_iter__all_locked(struct zht_map *map, const struct zht_iter *iter,
                                     void *userp);

// The resize lock is held.  With NEW_MAP the entries move to it and the old
// map goes after a grace period; with RESET the old map is emptied first.
static void zht_do_resize_reset(struct zht *ht, struct zht_map *new_map, bool reset)
{
    struct zht_map *old = ht->map;
    zht_map_lock_buckets(old);

    if (reset) {
        zht_map_reset__all_locked(old);
    }
    if (new_map == nullptr) {
        zht_map_unlock_buckets(old);
        return;
    }

    assert(new_map->n_buckets != old->n_buckets);
    struct zht_map_copy_data data = {.ht = ht, .new_map = new_map};
    struct zht_iter iter = {.f = {.retvoid = zht_map_copy}, .type = ZHT_ITER_VOID};
    zht_map_iter__all_locked(old, &iter, &data);

    zatomic_rcu_set(&ht->map, new_map);
    zht_map_unlock_buckets(old);
    call_rcu1(&old->rcu, zht_map_reclaim);
}

static inline void zht_do_resize(struct zht *ht, struct zht_map *new_map)
{
    zht_do_resize_reset(ht, new_map, false);
}

static inline void zht_do_resize_and_reset(struct zht *ht, struct zht_map *new_map)
{
    zht_do_resize_reset(ht, new_map, true);
}

static void zht_grow_maybe(struct zht *ht)
{
    // Somebody else's resize is under way: nothing to wait for.
    if (zht_trylock(ht)) {
        return;
    }
    struct zht_map *map = ht->map;
    if (zht_map_needs_resize(map)) {
        zht_do_resize(ht, zht_map_create(map->n_buckets * 2));
    }
    zht_unlock(ht);
}

bool zht_insert(struct zht *ht, void *p, uint32_t hash, void **existing)
{
    // Null marks an empty slot.
    assert(p);

    bool needs_resize = false;
    void *prev;
    {
        RCU_READ_LOCK_GUARD();
        struct zht_map *map;
        struct zht_bucket *b = zht_bucket_lock__no_stale(ht, hash, &map);
        prev = zht_insert__locked(ht, map, b, p, hash, &needs_resize);
        zuvo_spin_unlock(&b->lock);
    }

    if (unlikely(needs_resize) && (ht->mode & ZHT_MODE_AUTO_GROW)) {
        zht_grow_maybe(ht);
    }
    if (likely(prev == nullptr)) {
        return true;
    }
    if (existing) {
        *existing = prev;
    }
    return false;
}

static inline bool zht_entry_is_last(const struct zht_bucket *b, int pos)
{
    if (pos == ZHT_BUCKET_ENTRIES - 1) {
        return b->next == nullptr || b->next->pointers[0] == nullptr;
    }
    return b->pointers[pos + 1] == nullptr;
}

static inline void zht_entry_move(struct zht_bucket *to, int i, struct zht_bucket *from, int j)
{
    zatomic_set(&to->hashes[i], from->hashes[j]);
    zatomic_set(&to->pointers[i], from->pointers[j]);
    zht_slot_clear(from, j);
}

// Fills the hole at ORIG[POS] with the chain's last entry, keeping the chain
// packed.  The caller brackets this with the head's sequence counter.
static void zht_bucket_remove_entry(struct zht_bucket *orig, int pos)
{
    if (zht_entry_is_last(orig, pos)) {
        zht_slot_clear(orig, pos);
        return;
    }

    struct zht_bucket *prev = nullptr;
    struct zht_bucket *b = orig;
    do {
        for (int i = 0; i < ZHT_BUCKET_ENTRIES; i++) {
            if (b->pointers[i]) {
                continue;
            }
            if (i > 0) {
                zht_entry_move(orig, pos, b, i - 1);
                return;
            }
            assert(prev);
            zht_entry_move(orig, pos, prev, ZHT_BUCKET_ENTRIES - 1);
            return;
        }
        prev = b;
        b = b->next;
    } while (b);
    // No empty slot: the last entry is the last bucket's final slot.
    zht_entry_move(orig, pos, prev, ZHT_BUCKET_ENTRIES - 1);
}

static bool zht_remove__locked(struct zht_bucket *head, const void *p)
{
    for (struct zht_bucket *b = head; b; b = b->next) {
        for (int i = 0; i < ZHT_BUCKET_ENTRIES; i++) {
            void *q = b->pointers[i];
            if (q == nullptr) {
                return false;
            }
            if (q == p) {
                seqlock_write_begin(&head->sequence);
                zht_bucket_remove_entry(b, i);
                seqlock_write_end(&head->sequence);
                return true;
            }
        }
    }
    return false;
}

bool zht_remove(struct zht *ht, const void *p, uint32_t hash)
{
    RCU_READ_LOCK_GUARD();
    struct zht_map *map;
    struct zht_bucket *b = zht_bucket_lock__no_stale(ht, hash, &map);
    bool ret = zht_remove__locked(b, p);
    zuvo_spin_unlock(&b->lock);
    return ret;
}

static void zht_bucket_iter(struct zht_bucket *head, const struct zht_iter *iter, void *userp)
{
    for (struct zht_bucket *b = head; b; b = b->next) {
        int i = 0;
        while (i < ZHT_BUCKET_ENTRIES) {
            void *p = b->pointers[i];
            if (p == nullptr) {
                return;
            }
            if (iter->type == ZHT_ITER_VOID) {
                iter->f.retvoid(p, b->hashes[i], userp);
            } else if (iter->f.retbool(p, b->hashes[i], userp)) {
                seqlock_write_begin(&head->sequence);
                zht_bucket_remove_entry(b, i);
                seqlock_write_end(&head->sequence);
                // The slot now holds the moved last entry: look at it again.
                continue;
            }
            i++;
        }
    }
}

static void zht_map_iter__all_locked(struct zht_map *map, const struct zht_iter *iter,
                                     void *userp)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        zht_bucket_iter(&map->buckets[i], iter, userp);
    }
}

// The current map, not one a concurrent resize has just replaced: removals
// from a replaced map would be lost, and its memory is already on its way out.
static void zht_do_iter(struct zht *ht, const struct zht_iter *iter, void *userp)
{
    RCU_READ_LOCK_GUARD();
    struct zht_map *map = zht_map_lock_buckets__no_stale(ht);
    zht_map_iter__all_locked(map, iter, userp);
    zht_map_unlock_buckets(map);
}

void zht_iter(struct zht *ht, zht_iter_func_t func, void *userp)
{
    const struct zht_iter iter = {.f = {.retvoid = func}, .type = ZHT_ITER_VOID};
    zht_do_iter(ht, &iter, userp);
}

void zht_iter_remove(struct zht *ht, zht_iter_bool_func_t func, void *userp)
{
    struct zht_iter iter = {.f = {.retvoid = nullptr}, .type = ZHT_ITER_RM};
    iter.f.retbool = func;
    zht_do_iter(ht, &iter, userp);
}

bool zht_reset_size(struct zht *ht, size_t n_elems)
{
    size_t n_buckets = zht_elems_to_buckets(n_elems);
    struct zht_map *new_map = nullptr;

    zht_lock(ht);
    if (n_buckets != ht->map->n_buckets) {
        new_map = zht_map_create(n_buckets);
    }
    zht_do_resize_and_reset(ht, new_map);
    zht_unlock(ht);
    return new_map != nullptr;
}

bool zht_resize(struct zht *ht, size_t n_elems)
{
    size_t n_buckets = zht_elems_to_buckets(n_elems);
    bool ret = false;

    zht_lock(ht);
    if (n_buckets != ht->map->n_buckets) {
        zht_do_resize(ht, zht_map_create(n_buckets));
        ret = true;
    }
    zht_unlock(ht);
    return ret;
}

void zht_statistics_init(const struct zht *ht, struct zht_stats *stats)
{
    const struct zht_map *map = zatomic_rcu_read(&ht->map);

    stats->used_head_buckets = 0;
    stats->entries = 0;
    zdist_init(&stats->chain);
    zdist_init(&stats->occupancy);
    if (unlikely(map == nullptr)) {
        stats->head_buckets = 0;
        return;
    }
    stats->head_buckets = map->n_buckets;

    for (size_t i = 0; i < map->n_buckets; i++) {
        const struct zht_bucket *head = &map->buckets[i];
        unsigned version;
        size_t buckets;
        size_t entries;

        do {
            version = seqlock_read_begin(&head->sequence);
            buckets = 0;
            entries = 0;
            const struct zht_bucket *b = head;
            do {
                for (int j = 0; j < ZHT_BUCKET_ENTRIES; j++) {
                    if (zatomic_read(&b->pointers[j]) == nullptr) {
                        break;
                    }
                    entries++;
                }
                buckets++;
                b = zatomic_rcu_read(&b->next);
            } while (b);
        } while (seqlock_read_retry(&head->sequence, version));

        if (entries) {
            zdist_inc(&stats->chain, buckets);
            zdist_inc(&stats->occupancy, (double)entries / ZHT_BUCKET_ENTRIES / buckets);
            stats->used_head_buckets++;
            stats->entries += entries;
        } else {
            zdist_inc(&stats->occupancy, 0);
        }
    }
}

void zht_statistics_destroy(struct zht_stats *stats)
{
    zdist_destroy(&stats->occupancy);
    zdist_destroy(&stats->chain);
}
