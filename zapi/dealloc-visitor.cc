// The deallocation visitor: frees a schema value as the generated walk
// passes over it.  It tolerates null members, so a half-built value frees
// cleanly.
#include "util/osdep.h"
#include "zapi/dealloc-visitor.h"
#include "zapi/visitor-impl.h"
#include "zobject/zobject.h"
#include "zobject/znull.h"

struct ZapiDeallocVisitor {
    Visitor visitor;
};

static bool zapi_dealloc_start_struct(Visitor *, const char *, void **, size_t, Error **)
{
    return true;
}

static void zapi_dealloc_end_struct(Visitor *, void **obj)
{
    if (obj) {
        g_free(*obj);
    }
}

static void zapi_dealloc_end_alternate(Visitor *, void **obj)
{
    if (obj) {
        g_free(*obj);
    }
}

static bool zapi_dealloc_start_list(Visitor *, const char *, GenericList **, size_t, Error **)
{
    return true;
}

static GenericList *zapi_dealloc_next_list(Visitor *, GenericList *tail, size_t)
{
    GenericList *next = tail->next;
    g_free(tail);
    return next;
}

static void zapi_dealloc_end_list(Visitor *, void **)
{
}

static bool zapi_dealloc_type_str(Visitor *, const char *, char **obj, Error **)
{
    if (obj) {
        g_free(*obj);
    }
    return true;
}

static bool zapi_dealloc_type_int64(Visitor *, const char *, int64_t *, Error **)
{
    return true;
}

static bool zapi_dealloc_type_uint64(Visitor *, const char *, uint64_t *, Error **)
{
    return true;
}

static bool zapi_dealloc_type_bool(Visitor *, const char *, bool *, Error **)
{
    return true;
}

static bool zapi_dealloc_type_number(Visitor *, const char *, double *, Error **)
{
    return true;
}

static bool zapi_dealloc_type_anything(Visitor *, const char *, ZObject **obj, Error **)
{
    if (obj) {
        zobject_unref(*obj);
    }
    return true;
}

static bool zapi_dealloc_type_null(Visitor *, const char *, ZNull **obj, Error **)
{
    if (obj) {
        zobject_unref(*obj);
    }
    return true;
}

static void zapi_dealloc_free(Visitor *v)
{
    g_free(container_of(v, ZapiDeallocVisitor, visitor));
}

Visitor *zapi_dealloc_visitor_new(void)
{
    ZapiDeallocVisitor *v = g_new0(ZapiDeallocVisitor, 1);

    v->visitor.type = VISITOR_DEALLOC;
    v->visitor.start_struct = zapi_dealloc_start_struct;
    v->visitor.end_struct = zapi_dealloc_end_struct;
    v->visitor.end_alternate = zapi_dealloc_end_alternate;
    v->visitor.start_list = zapi_dealloc_start_list;
    v->visitor.next_list = zapi_dealloc_next_list;
    v->visitor.end_list = zapi_dealloc_end_list;
    v->visitor.type_int64 = zapi_dealloc_type_int64;
    v->visitor.type_uint64 = zapi_dealloc_type_uint64;
    v->visitor.type_bool = zapi_dealloc_type_bool;
    v->visitor.type_str = zapi_dealloc_type_str;
    v->visitor.type_number = zapi_dealloc_type_number;
    v->visitor.type_any = zapi_dealloc_type_anything;
    v->visitor.type_null = zapi_dealloc_type_null;
    v->visitor.free = zapi_dealloc_free;
    return &v->visitor;
}
