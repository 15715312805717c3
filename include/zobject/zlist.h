// List nodes: values in insertion order, each owned by the list.
#pragma once

#include "zobject/zobject.h"
#include "util/queue.h"

typedef struct ZListEntry {
    ZObject *value = nullptr;
    ZTAILQ_ENTRY(ZListEntry) next = {};
} ZListEntry;

struct ZList {
    struct ZObjectBase_ base;
    ZTAILQ_HEAD(, ZListEntry) head = {};
};

#define ZLIST_FOREACH_ENTRY(zlist, var) ZTAILQ_FOREACH(var, &(zlist)->head, next)

ZList *zlist_new(void);
ZList *zlist_copy(ZList *src);

// Takes over the caller's reference to value.
void zlist_append_obj(ZList *qlist, ZObject *obj);
template <typename T> static inline void zlist_append(ZList *qlist, T *obj)
{
    zlist_append_obj(qlist, ZOBJECT(obj));
}
void zlist_append_int(ZList *qlist, int64_t value);
void zlist_append_bool(ZList *qlist, bool value);
void zlist_append_str(ZList *qlist, const char *value);
void zlist_append_null(ZList *qlist);

// Hands the list's reference to the caller.
ZObject *zlist_pop(ZList *qlist);
// Lends the first value.
ZObject *zlist_peek(ZList *qlist);
bool zlist_empty(const ZList *qlist);
size_t zlist_size(const ZList *qlist);

static inline const ZListEntry *zlist_first(const ZList *qlist)
{
    return ZTAILQ_FIRST(&qlist->head);
}
static inline const ZListEntry *zlist_next(const ZListEntry *entry)
{
    return ZTAILQ_NEXT(entry, next);
}
static inline ZObject *zlist_entry_obj(const ZListEntry *entry)
{
    return entry->value;
}

bool zlist_is_equal(const ZObject *x, const ZObject *y);
void zlist_destroy_obj(ZObject *obj);

static inline void zlist_unref(ZList *q)
{
    zobject_unref(q);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZList, zlist_unref)
