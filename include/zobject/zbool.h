// Boolean nodes.
#pragma once

#include "zobject/zobject.h"

struct ZBool {
    struct ZObjectBase_ base;
    bool value = false;
};

ZBool *zbool_from_bool(bool value);
bool zbool_get_bool(const ZBool *qb);
bool zbool_is_equal(const ZObject *x, const ZObject *y);
void zbool_destroy_obj(ZObject *obj);

static inline void zbool_unref(ZBool *q)
{
    zobject_unref(q);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZBool, zbool_unref)
