// String nodes.
#include "util/osdep.h"

#include "zobject/zstring.h"

static ZString *zstring_take(char *str)
{
    ZString *qs = g_new0(ZString, 1);
    qs->base.type = ZTYPE_ZSTRING;
    qs->base.refcnt = 1;
    qs->string = str;
    return qs;
}

ZString *zstring_new(void)
{
    return zstring_from_str("");
}

ZString *zstring_from_substr(const char *str, size_t start, size_t end)
{
    assert(start <= end);
    return zstring_take(g_strndup(str + start, end - start));
}

ZString *zstring_from_str(const char *str)
{
    return zstring_take(g_strdup(str));
}

ZString *zstring_from_gstring(GString *gstr)
{
    return zstring_take(g_string_free(gstr, false));
}

const char *zstring_get_str(const ZString *qstring)
{
    return qstring->string;
}

bool zstring_is_equal(const ZObject *x, const ZObject *y)
{
    return !strcmp(zobject_to(ZString, x)->string, zobject_to(ZString, y)->string);
}

void zstring_destroy_obj(ZObject *obj)
{
    assert(obj);
    ZString *qs = zobject_to(ZString, obj);
    g_free(const_cast<char *>(qs->string));
    g_free(qs);
}
