// Dictionary nodes: a fixed table of 512 buckets that never grows.  The
// iteration order is the hash order (newest first within a bucket), not the
// order of insertion; JSON output follows it.
#pragma once

#include "zobject/zobject.h"
#include "util/queue.h"

#define ZDICT_BUCKET_MAX 512

typedef struct ZDictEntry {
    char *key = nullptr;
    ZObject *value = nullptr;
    ZLIST_ENTRY(ZDictEntry) next = {};
} ZDictEntry;

struct ZDict {
    struct ZObjectBase_ base;
    uint64_t size = 0;
    ZLIST_HEAD(, ZDictEntry) table[ZDICT_BUCKET_MAX] = {};
};

ZDict *zdict_new(void);
const char *zdict_entry_key(const ZDictEntry *entry);
ZObject *zdict_entry_value(const ZDictEntry *entry);
size_t zdict_size(const ZDict *qdict);

// Takes over the caller's reference to value.
void zdict_put_obj(ZDict *qdict, const char *key, ZObject *value);
template <typename T> static inline void zdict_put(ZDict *qdict, const char *key, T *obj)
{
    zdict_put_obj(qdict, key, ZOBJECT(obj));
}
void zdict_put_int(ZDict *qdict, const char *key, int64_t value);
void zdict_put_bool(ZDict *qdict, const char *key, bool value);
void zdict_put_str(ZDict *qdict, const char *key, const char *value);
void zdict_put_null(ZDict *qdict, const char *key);

void zdict_del(ZDict *qdict, const char *key);
bool zdict_haskey(const ZDict *qdict, const char *key);
// Lends the stored value, or null.
ZObject *zdict_get(const ZDict *qdict, const char *key);
bool zdict_is_equal(const ZObject *x, const ZObject *y);

const ZDictEntry *zdict_first(const ZDict *qdict);
const ZDictEntry *zdict_next(const ZDict *qdict, const ZDictEntry *entry);
void zdict_destroy_obj(ZObject *obj);

// The key must be present with the named kind.
double zdict_get_double(const ZDict *qdict, const char *key);
int64_t zdict_get_int(const ZDict *qdict, const char *key);
uint64_t zdict_get_uint(const ZDict *qdict, const char *key);
bool zdict_get_bool(const ZDict *qdict, const char *key);
const char *zdict_get_str(const ZDict *qdict, const char *key);

// These tolerate absence and other kinds.
ZList *zdict_get_zlist(const ZDict *qdict, const char *key);
ZDict *zdict_get_zdict(const ZDict *qdict, const char *key);
int64_t zdict_get_try_int(const ZDict *qdict, const char *key, int64_t def_value);
bool zdict_get_try_bool(const ZDict *qdict, const char *key, bool def_value);
const char *zdict_get_try_str(const ZDict *qdict, const char *key);

ZDict *zdict_clone_shallow(const ZDict *src);

static inline void zdict_unref(ZDict *q)
{
    zobject_unref(q);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZDict, zdict_unref)
