// Boolean nodes.
#include "util/osdep.h"

#include "zobject/zbool.h"

ZBool *zbool_from_bool(bool value)
{
    ZBool *qb = g_new0(ZBool, 1);
    qb->base.type = ZTYPE_ZBOOL;
    qb->base.refcnt = 1;
    qb->value = value;
    return qb;
}

bool zbool_get_bool(const ZBool *qb)
{
    return qb->value;
}

bool zbool_is_equal(const ZObject *x, const ZObject *y)
{
    return zobject_to(ZBool, x)->value == zobject_to(ZBool, y)->value;
}

void zbool_destroy_obj(ZObject *obj)
{
    assert(obj);
    g_free(zobject_to(ZBool, obj));
}
