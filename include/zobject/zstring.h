// String nodes: an owned NUL-terminated byte string (UTF-8 by convention,
// never checked here).
#pragma once

#include "zobject/zobject.h"

struct ZString {
    struct ZObjectBase_ base;
    const char *string = nullptr;
};

ZString *zstring_new(void);
ZString *zstring_from_str(const char *str);
ZString *zstring_from_substr(const char *str, size_t start, size_t end);
ZString *zstring_from_gstring(GString *gstr);
const char *zstring_get_str(const ZString *qstring);
bool zstring_is_equal(const ZObject *x, const ZObject *y);
void zstring_destroy_obj(ZObject *obj);

static inline void zstring_unref(ZString *q)
{
    zobject_unref(q);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZString, zstring_unref)
