// Literal trees: comparison with real trees and conversion into them.
#include "util/osdep.h"

#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/zlit.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

static bool zlit_equal_zdict(const ZLitObject *lhs, const ZDict *zdict)
{
    int i;

    for (i = 0; lhs->value.zdict[i].key; i++) {
        ZObject *obj = zdict_get(zdict, lhs->value.zdict[i].key);
        if (!zlit_equal_zobject(&lhs->value.zdict[i].value, obj)) {
            return false;
        }
    }
    // The sizes must match too, so the node has no extra keys.
    return (size_t)i == zdict_size(zdict);
}

static bool zlit_equal_zlist(const ZLitObject *lhs, const ZList *zlist)
{
    const ZListEntry *e = zlist_first(zlist);
    int i;

    for (i = 0; e && lhs->value.zlist[i].type != ZTYPE_NONE; i++, e = zlist_next(e)) {
        if (!zlit_equal_zobject(&lhs->value.zlist[i], zlist_entry_obj(e))) {
            return false;
        }
    }
    return !e && lhs->value.zlist[i].type == ZTYPE_NONE;
}

bool zlit_equal_zobject(const ZLitObject *lhs, const ZObject *rhs)
{
    if (!rhs || lhs->type != zobject_type(rhs)) {
        return false;
    }

    switch (lhs->type) {
    case ZTYPE_ZBOOL:
        return lhs->value.zbool == zbool_get_bool(zobject_to(ZBool, rhs));
    case ZTYPE_ZNUM: {
        int64_t val = 0;
        return znum_get_try_int(zobject_to(ZNum, rhs), &val) && lhs->value.znum == val;
    }
    case ZTYPE_ZSTRING:
        return !g_strcmp0(lhs->value.str, zstring_get_str(zobject_to(ZString, rhs)));
    case ZTYPE_ZDICT:
        return zlit_equal_zdict(lhs, zobject_to(ZDict, rhs));
    case ZTYPE_ZLIST:
        return zlit_equal_zlist(lhs, zobject_to(ZList, rhs));
    case ZTYPE_ZNULL:
        return true;
    default:
        break;
    }
    return false;
}

ZObject *zobject_from_zlit(const ZLitObject *qlit)
{
    switch (qlit->type) {
    case ZTYPE_ZNULL:
        return ZOBJECT(znull());
    case ZTYPE_ZNUM:
        return ZOBJECT(znum_from_int(qlit->value.znum));
    case ZTYPE_ZSTRING:
        return ZOBJECT(zstring_from_str(qlit->value.str));
    case ZTYPE_ZDICT: {
        ZDict *d = zdict_new();
        for (const ZLitDictEntry *e = qlit->value.zdict; e->key; e++) {
            zdict_put_obj(d, e->key, zobject_from_zlit(&e->value));
        }
        return ZOBJECT(d);
    }
    case ZTYPE_ZLIST: {
        ZList *l = zlist_new();
        for (const ZLitObject *e = qlit->value.zlist; e->type != ZTYPE_NONE; e++) {
            zlist_append_obj(l, zobject_from_zlit(e));
        }
        return ZOBJECT(l);
    }
    case ZTYPE_ZBOOL:
        return ZOBJECT(zbool_from_bool(qlit->value.zbool));
    default:
        g_assert_not_reached();
    }
}
