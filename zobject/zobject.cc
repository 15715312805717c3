// The operations common to every value-tree node: reference counting, the
// checked tag, destruction by kind and deep equality.
#include "util/osdep.h"

#include "util/atomic.h"

#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

void zobject_ref_impl(ZObject *obj)
{
    if (obj) {
        zatomic_inc(&obj->base.refcnt);
    }
}

void zobject_unref_impl(ZObject *obj)
{
    assert(!obj || obj->base.refcnt);
    if (obj && zatomic_fetch_dec(&obj->base.refcnt) == 1) {
        zobject_destroy(obj);
    }
}

ZType zobject_type(const ZObject *obj)
{
    assert(ZTYPE_NONE < obj->base.type && obj->base.type < ZTYPE__MAX);
    return obj->base.type;
}

static void (*const zdestroy[ZTYPE__MAX])(ZObject *) = {
    nullptr,            // ZTYPE_NONE
    nullptr,            // ZTYPE_ZNULL: the shared null is never destroyed
    znum_destroy_obj,
    zstring_destroy_obj,
    zdict_destroy_obj,
    zlist_destroy_obj,
    zbool_destroy_obj,
};

void zobject_destroy(ZObject *obj)
{
    assert(!obj->base.refcnt);
    assert(ZTYPE_ZNULL < obj->base.type && obj->base.type < ZTYPE__MAX);
    zdestroy[obj->base.type](obj);
}

static bool znull_is_equal(const ZObject *, const ZObject *)
{
    return true;
}

static bool (*const zis_equal[ZTYPE__MAX])(const ZObject *, const ZObject *) = {
    nullptr,            // ZTYPE_NONE
    znull_is_equal,
    znum_is_equal,
    zstring_is_equal,
    zdict_is_equal,
    zlist_is_equal,
    zbool_is_equal,
};

bool zobject_is_equal(const ZObject *x, const ZObject *y)
{
    // Identity is no shortcut: a NaN is not equal to itself.
    if (!x && !y) {
        return true;
    }
    if (!x || !y || zobject_type(x) != zobject_type(y)) {
        return false;
    }
    return zis_equal[zobject_type(x)](x, y);
}
