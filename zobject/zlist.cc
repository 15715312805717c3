// List nodes.
#include "util/osdep.h"

#include "zobject/zbool.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

ZList *zlist_new(void)
{
    ZList *qlist = g_new0(ZList, 1);
    qlist->base.type = ZTYPE_ZLIST;
    qlist->base.refcnt = 1;
    ZTAILQ_INIT(&qlist->head);
    return qlist;
}

ZList *zlist_copy(ZList *src)
{
    ZList *dst = zlist_new();
    ZListEntry *entry;

    ZLIST_FOREACH_ENTRY(src, entry) {
        zlist_append_obj(dst, zobject_ref(entry->value));
    }
    return dst;
}

void zlist_append_obj(ZList *qlist, ZObject *value)
{
    ZListEntry *entry = g_new0(ZListEntry, 1);
    entry->value = value;
    ZTAILQ_INSERT_TAIL(&qlist->head, entry, next);
}

void zlist_append_int(ZList *qlist, int64_t value)
{
    zlist_append(qlist, znum_from_int(value));
}

void zlist_append_bool(ZList *qlist, bool value)
{
    zlist_append(qlist, zbool_from_bool(value));
}

void zlist_append_str(ZList *qlist, const char *value)
{
    zlist_append(qlist, zstring_from_str(value));
}

void zlist_append_null(ZList *qlist)
{
    zlist_append(qlist, znull());
}

ZObject *zlist_pop(ZList *qlist)
{
    if (!qlist || ZTAILQ_EMPTY(&qlist->head)) {
        return nullptr;
    }
    ZListEntry *entry = ZTAILQ_FIRST(&qlist->head);
    ZTAILQ_REMOVE(&qlist->head, entry, next);
    ZObject *ret = entry->value;
    g_free(entry);
    return ret;
}

ZObject *zlist_peek(ZList *qlist)
{
    if (!qlist || ZTAILQ_EMPTY(&qlist->head)) {
        return nullptr;
    }
    return ZTAILQ_FIRST(&qlist->head)->value;
}

bool zlist_empty(const ZList *qlist)
{
    return ZTAILQ_EMPTY(&qlist->head);
}

size_t zlist_size(const ZList *qlist)
{
    size_t count = 0;
    for (const ZListEntry *e = zlist_first(qlist); e; e = zlist_next(e)) {
        count++;
    }
    return count;
}

bool zlist_is_equal(const ZObject *x, const ZObject *y)
{
    const ZList *a = zobject_to(ZList, x);
    const ZList *b = zobject_to(ZList, y);
    const ZListEntry *ea = zlist_first(a);
    const ZListEntry *eb = zlist_first(b);

    while (ea && eb) {
        if (!zobject_is_equal(zlist_entry_obj(ea), zlist_entry_obj(eb))) {
            return false;
        }
        ea = zlist_next(ea);
        eb = zlist_next(eb);
    }
    return !ea && !eb;
}

void zlist_destroy_obj(ZObject *obj)
{
    assert(obj);
    ZList *qlist = zobject_to(ZList, obj);
    ZListEntry *entry, *next_entry;

    ZTAILQ_FOREACH_SAFE(entry, &qlist->head, next, next_entry) {
        ZTAILQ_REMOVE(&qlist->head, entry, next);
        zobject_unref(entry->value);
        g_free(entry);
    }
    g_free(qlist);
}
