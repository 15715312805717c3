// Concurrent hash table of opaque non-null pointers keyed by a 32-bit hash
// that the caller computes.  Lookups take no lock and store nothing (readers
// sit in an RCU read section and retry on a per-chain sequence counter);
// writers serialise on per-chain spin locks; the table doubles by itself
// when overflow buckets pile up.  The table never owns the objects.
#pragma once

#include "util/osdep.h"
#include "util/rcu.h"
#include "util/seqlock.h"
#include "util/thread.h"
#include "util/zdist.h"

typedef bool (*zht_cmp_func_t)(const void *a, const void *b);
typedef bool (*zht_lookup_func_t)(const void *obj, const void *userp);
typedef void (*zht_iter_func_t)(void *p, uint32_t hash, void *userp);
typedef bool (*zht_iter_bool_func_t)(void *p, uint32_t hash, void *userp);

#define ZHT_MODE_AUTO_GROW 0x1
// The resize lock bypasses the swappable (profiled) lock entry points.
#define ZHT_MODE_UNPROFILED_LOCK 0x2

#define ZHT_BUCKET_ENTRIES 4

struct zht_map;

struct zht {
    struct zht_map *map = nullptr;
    zht_cmp_func_t cmp = nullptr;
    ZuvoMutex lock = {};  // serialises resizes
    unsigned int mode = 0;
};

struct zht_stats {
    size_t head_buckets = 0;
    size_t used_head_buckets = 0;
    size_t entries = 0;
    struct zdist chain = {};
    struct zdist occupancy = {};
};

void zht_init(struct zht *ht, zht_cmp_func_t cmp, size_t n_elems, unsigned int mode);
void zht_destroy(struct zht *ht);

// False when an entry equal to P by cmp exists; it is stored in *EXISTING.
bool zht_insert(struct zht *ht, void *p, uint32_t hash, void **existing);
// Both need the caller inside an RCU read section.
void *zht_lookup(const struct zht *ht, const void *userp, uint32_t hash);
void *zht_lookup_custom(const struct zht *ht, const void *userp, uint32_t hash,
                        zht_lookup_func_t func);
// Removes the entry whose pointer is P (identity, not cmp).
bool zht_remove(struct zht *ht, const void *p, uint32_t hash);

// Callbacks run with every bucket lock held: they must not use the table.
void zht_iter(struct zht *ht, zht_iter_func_t func, void *userp);
void zht_iter_remove(struct zht *ht, zht_iter_bool_func_t func, void *userp);

void zht_reset(struct zht *ht);
bool zht_reset_size(struct zht *ht, size_t n_elems);
bool zht_resize(struct zht *ht, size_t n_elems);

void zht_statistics_init(const struct zht *ht, struct zht_stats *stats);
void zht_statistics_destroy(struct zht_stats *stats);
