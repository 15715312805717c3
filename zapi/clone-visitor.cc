// Clone visitor: the generated walk runs over a copy whose containers this
// visitor duplicates as it enters them, so every node and string of the
// result is a new allocation.
#include "util/osdep.h"
#include "zapi/clone-visitor.h"
#include "zapi/visitor-impl.h"
#include "zobject/znull.h"

struct ZapiCloneVisitor {
    Visitor visitor;
    size_t depth;
};

static ZapiCloneVisitor *to_qcv(Visitor *v)
{
    return container_of(v, ZapiCloneVisitor, visitor);
}

static bool zapi_clone_start_struct(Visitor *v, const char *, void **obj, size_t size,
                                    Error **)
{
    ZapiCloneVisitor *qcv = to_qcv(v);

    if (!obj) {
        // The struct branch of an alternate: its memory came with the alternate.
        assert(qcv->depth);
        return true;
    }
    *obj = g_memdup2(*obj, size);
    qcv->depth++;
    return true;
}

static void zapi_clone_end(Visitor *v, void **obj)
{
    ZapiCloneVisitor *qcv = to_qcv(v);

    assert(qcv->depth);
    if (obj) {
        qcv->depth--;
    }
}

static bool zapi_clone_start_list(Visitor *v, const char *name, GenericList **listp,
                                  size_t size, Error **errp)
{
    return zapi_clone_start_struct(v, name, reinterpret_cast<void **>(listp), size, errp);
}

static GenericList *zapi_clone_next_list(Visitor *v, GenericList *tail, size_t size)
{
    ZapiCloneVisitor *qcv = to_qcv(v);

    assert(qcv->depth);
    // Unshare the node that follows, the first one was copied at the start.
    if (tail->next) {
        tail->next = static_cast<GenericList *>(g_memdup2(tail->next, size));
    }
    return tail->next;
}

static bool zapi_clone_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                                       size_t size, Error **errp)
{
    return zapi_clone_start_struct(v, name, reinterpret_cast<void **>(obj), size, errp);
}

static bool zapi_clone_type_int64(Visitor *v, const char *, int64_t *, Error **)
{
    assert(to_qcv(v)->depth);
    return true;
}

static bool zapi_clone_type_uint64(Visitor *v, const char *, uint64_t *, Error **)
{
    assert(to_qcv(v)->depth);
    return true;
}

static bool zapi_clone_type_bool(Visitor *v, const char *, bool *, Error **)
{
    assert(to_qcv(v)->depth);
    return true;
}

static bool zapi_clone_type_str(Visitor *v, const char *, char **obj, Error **)
{
    assert(to_qcv(v)->depth);
    // A null string becomes an empty one: a clone always owns a string.
    *obj = g_strdup(*obj ? *obj : "");
    return true;
}

static bool zapi_clone_type_number(Visitor *v, const char *, double *, Error **)
{
    assert(to_qcv(v)->depth);
    return true;
}

static bool zapi_clone_type_null(Visitor *v, const char *, ZNull **obj, Error **)
{
    assert(to_qcv(v)->depth);
    *obj = znull();
    return true;
}

static void zapi_clone_free(Visitor *v)
{
    g_free(to_qcv(v));
}

static Visitor *zapi_clone_visitor_new_depth(size_t depth)
{
    ZapiCloneVisitor *v = g_new0(ZapiCloneVisitor, 1);

    v->visitor.type = VISITOR_CLONE;
    v->visitor.start_struct = zapi_clone_start_struct;
    v->visitor.end_struct = zapi_clone_end;
    v->visitor.start_list = zapi_clone_start_list;
    v->visitor.next_list = zapi_clone_next_list;
    v->visitor.end_list = zapi_clone_end;
    v->visitor.start_alternate = zapi_clone_start_alternate;
    v->visitor.end_alternate = zapi_clone_end;
    v->visitor.type_int64 = zapi_clone_type_int64;
    v->visitor.type_uint64 = zapi_clone_type_uint64;
    v->visitor.type_bool = zapi_clone_type_bool;
    v->visitor.type_str = zapi_clone_type_str;
    v->visitor.type_number = zapi_clone_type_number;
    v->visitor.type_null = zapi_clone_type_null;
    v->visitor.free = zapi_clone_free;
    v->depth = depth;
    return &v->visitor;
}

Visitor *zapi_clone_visitor_new(void)
{
    return zapi_clone_visitor_new_depth(0);
}

Visitor *zapi_clone_members_visitor_new(void)
{
    return zapi_clone_visitor_new_depth(1);
}
