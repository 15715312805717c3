// Dictionary nodes: 512 fixed buckets, hashed with the classic
// shift-and-add hash, iterated bucket by bucket.
#include "util/osdep.h"

#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

ZDict *zdict_new(void)
{
    ZDict *qdict = g_new0(ZDict, 1);
    qdict->base.type = ZTYPE_ZDICT;
    qdict->base.refcnt = 1;
    return qdict;
}

// Wrapping 32-bit arithmetic; the order of dictionary members in every
// JSON reply depends on it, so it must not change.
static unsigned int tdb_hash(const char *name)
{
    uint32_t len = (uint32_t)strlen(name);
    uint32_t value = len * 0x238F13AFu;

    for (uint32_t i = 0; i < len; i++) {
        value += (uint32_t)(unsigned char)name[i] << ((i * 5) % 24);
    }
    return (1103515243u * value + 12345u);
}

static unsigned int zdict_bucket(const char *key)
{
    return tdb_hash(key) % ZDICT_BUCKET_MAX;
}

static ZDictEntry *alloc_entry(const char *key, ZObject *value)
{
    ZDictEntry *entry = g_new0(ZDictEntry, 1);
    entry->key = g_strdup(key);
    entry->value = value;
    return entry;
}

ZObject *zdict_entry_value(const ZDictEntry *entry)
{
    return entry->value;
}

const char *zdict_entry_key(const ZDictEntry *entry)
{
    return entry->key;
}

static ZDictEntry *zdict_find(const ZDict *qdict, const char *key, unsigned int bucket)
{
    ZDictEntry *entry;

    ZLIST_FOREACH(entry, &qdict->table[bucket], next) {
        if (!strcmp(entry->key, key)) {
            return entry;
        }
    }
    return nullptr;
}

void zdict_put_obj(ZDict *qdict, const char *key, ZObject *value)
{
    unsigned int bucket = zdict_bucket(key);
    ZDictEntry *entry = zdict_find(qdict, key, bucket);

    if (entry) {
        // The entry keeps its place in the iteration order.
        zobject_unref(entry->value);
        entry->value = value;
    } else {
        entry = alloc_entry(key, value);
        ZLIST_INSERT_HEAD(&qdict->table[bucket], entry, next);
        qdict->size++;
    }
}

void zdict_put_int(ZDict *qdict, const char *key, int64_t value)
{
    zdict_put(qdict, key, znum_from_int(value));
}

void zdict_put_bool(ZDict *qdict, const char *key, bool value)
{
    zdict_put(qdict, key, zbool_from_bool(value));
}

void zdict_put_str(ZDict *qdict, const char *key, const char *value)
{
    zdict_put(qdict, key, zstring_from_str(value));
}

void zdict_put_null(ZDict *qdict, const char *key)
{
    zdict_put(qdict, key, znull());
}

ZObject *zdict_get(const ZDict *qdict, const char *key)
{
    ZDictEntry *entry = zdict_find(qdict, key, zdict_bucket(key));
    return entry ? entry->value : nullptr;
}

bool zdict_haskey(const ZDict *qdict, const char *key)
{
    return zdict_find(qdict, key, zdict_bucket(key)) != nullptr;
}

size_t zdict_size(const ZDict *qdict)
{
    return qdict->size;
}

double zdict_get_double(const ZDict *qdict, const char *key)
{
    return znum_get_double(zobject_to(ZNum, zdict_get(qdict, key)));
}

int64_t zdict_get_int(const ZDict *qdict, const char *key)
{
    return znum_get_int(zobject_to(ZNum, zdict_get(qdict, key)));
}

uint64_t zdict_get_uint(const ZDict *qdict, const char *key)
{
    return znum_get_uint(zobject_to(ZNum, zdict_get(qdict, key)));
}

bool zdict_get_bool(const ZDict *qdict, const char *key)
{
    return zbool_get_bool(zobject_to(ZBool, zdict_get(qdict, key)));
}

ZList *zdict_get_zlist(const ZDict *qdict, const char *key)
{
    return zobject_to(ZList, zdict_get(qdict, key));
}

ZDict *zdict_get_zdict(const ZDict *qdict, const char *key)
{
    return zobject_to(ZDict, zdict_get(qdict, key));
}

const char *zdict_get_str(const ZDict *qdict, const char *key)
{
    return zstring_get_str(zobject_to(ZString, zdict_get(qdict, key)));
}

int64_t zdict_get_try_int(const ZDict *qdict, const char *key, int64_t def_value)
{
    ZNum *qnum = zobject_to(ZNum, zdict_get(qdict, key));
    int64_t val = 0;

    if (!qnum || !znum_get_try_int(qnum, &val)) {
        return def_value;
    }
    return val;
}

bool zdict_get_try_bool(const ZDict *qdict, const char *key, bool def_value)
{
    ZBool *qbool = zobject_to(ZBool, zdict_get(qdict, key));
    return qbool ? zbool_get_bool(qbool) : def_value;
}

const char *zdict_get_try_str(const ZDict *qdict, const char *key)
{
    ZString *qstr = zobject_to(ZString, zdict_get(qdict, key));
    return qstr ? zstring_get_str(qstr) : nullptr;
}

static const ZDictEntry *zdict_next_entry(const ZDict *qdict, unsigned int first_bucket)
{
    for (unsigned int i = first_bucket; i < ZDICT_BUCKET_MAX; i++) {
        if (!ZLIST_EMPTY(&qdict->table[i])) {
            return ZLIST_FIRST(&qdict->table[i]);
        }
    }
    return nullptr;
}

const ZDictEntry *zdict_first(const ZDict *qdict)
{
    return zdict_next_entry(qdict, 0);
}

const ZDictEntry *zdict_next(const ZDict *qdict, const ZDictEntry *entry)
{
    const ZDictEntry *ret = ZLIST_NEXT(entry, next);
    if (!ret) {
        ret = zdict_next_entry(qdict, zdict_bucket(entry->key) + 1);
    }
    return ret;
}

ZDict *zdict_clone_shallow(const ZDict *src)
{
    ZDict *dest = zdict_new();

    for (const ZDictEntry *e = zdict_first(src); e; e = zdict_next(src, e)) {
        zdict_put_obj(dest, e->key, zobject_ref(e->value));
    }
    return dest;
}

static void zentry_destroy(ZDictEntry *e)
{
    assert(e && e->key && e->value);
    zobject_unref(e->value);
    g_free(e->key);
    g_free(e);
}

void zdict_del(ZDict *qdict, const char *key)
{
    ZDictEntry *entry = zdict_find(qdict, key, zdict_bucket(key));
    if (entry) {
        ZLIST_REMOVE(entry, next);
        zentry_destroy(entry);
        qdict->size--;
    }
}

bool zdict_is_equal(const ZObject *x, const ZObject *y)
{
    const ZDict *a = zobject_to(ZDict, x);
    const ZDict *b = zobject_to(ZDict, y);

    if (zdict_size(a) != zdict_size(b)) {
        return false;
    }
    for (const ZDictEntry *e = zdict_first(a); e; e = zdict_next(a, e)) {
        const ZObject *other = zdict_get(b, e->key);
        if (!other || !zobject_is_equal(e->value, other)) {
            return false;
        }
    }
    return true;
}

void zdict_destroy_obj(ZObject *obj)
{
    assert(obj);
    ZDict *qdict = zobject_to(ZDict, obj);

    for (unsigned int i = 0; i < ZDICT_BUCKET_MAX; i++) {
        ZDictEntry *entry = ZLIST_FIRST(&qdict->table[i]);
        while (entry) {
            ZDictEntry *tmp = ZLIST_NEXT(entry, next);
            ZLIST_REMOVE(entry, next);
            zentry_destroy(entry);
            entry = tmp;
        }
    }
    g_free(qdict);
}
