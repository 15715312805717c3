// Output visitor: builds a value tree from a native schema value.  Command
// results and event data leave through it.
#include "util/osdep.h"
#include "zapi/compat-policy.h"
#include "zapi/visitor-impl.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

typedef struct ZStackEntry {
    ZObject *value = nullptr;   // container being filled, owned through the tree
    void *zapi = nullptr;
    ZSLIST_ENTRY(ZStackEntry) node = {};
} ZStackEntry;

struct ZObjectOutputVisitor {
    Visitor visitor;
    ZSLIST_HEAD(, ZStackEntry) stack;
    ZObject *root;
    ZObject **result;
};

static ZObjectOutputVisitor *to_qov(Visitor *v)
{
    return container_of(v, ZObjectOutputVisitor, visitor);
}

static void zobject_output_push_obj(ZObjectOutputVisitor *qov, ZObject *value, void *zapi)
{
    assert(qov->root);
    assert(value);
    ZStackEntry *e = g_new0(ZStackEntry, 1);
    e->value = value;
    e->zapi = zapi;
    ZSLIST_INSERT_HEAD(&qov->stack, e, node);
}

static ZObject *zobject_output_pop(ZObjectOutputVisitor *qov, void *zapi)
{
    ZStackEntry *e = qov->stack.slh_first;
    assert(e);
    assert(e->zapi == zapi);
    ZSLIST_REMOVE_HEAD(&qov->stack, node);
    ZObject *value = e->value;
    assert(value);
    g_free(e);
    return value;
}

// Takes over VALUE's reference.
static void zobject_output_add_obj(ZObjectOutputVisitor *qov, const char *name, ZObject *value)
{
    ZStackEntry *e = qov->stack.slh_first;
    if (!e) {
        assert(!qov->root);
        qov->root = value;
        return;
    }
    if (ZDict *dict = zobject_to(ZDict, e->value)) {
        assert(name);
        zdict_put_obj(dict, name, value);
    } else {
        ZList *list = zobject_to(ZList, e->value);
        assert(list);
        assert(!name);
        zlist_append_obj(list, value);
    }
}

template <typename T> static void zobject_output_add(ZObjectOutputVisitor *qov,
                                                     const char *name, T *value)
{
    zobject_output_add_obj(qov, name, ZOBJECT(value));
}

static bool zobject_output_start_struct(Visitor *v, const char *name, void **obj, size_t,
                                        Error **)
{
    ZObjectOutputVisitor *qov = to_qov(v);
    ZDict *dict = zdict_new();
    zobject_output_add(qov, name, dict);
    zobject_output_push_obj(qov, ZOBJECT(dict), obj);
    return true;
}

static void zobject_output_end_struct(Visitor *v, void **obj)
{
    ZObject *value = zobject_output_pop(to_qov(v), obj);
    assert(zobject_type(value) == ZTYPE_ZDICT);
}

static bool zobject_output_start_list(Visitor *v, const char *name, GenericList **listp,
                                      size_t, Error **)
{
    ZObjectOutputVisitor *qov = to_qov(v);
    ZList *list = zlist_new();
    zobject_output_add(qov, name, list);
    zobject_output_push_obj(qov, ZOBJECT(list), listp);
    return true;
}

static GenericList *zobject_output_next_list(Visitor *, GenericList *tail, size_t)
{
    return tail->next;
}

static void zobject_output_end_list(Visitor *v, void **obj)
{
    ZObject *value = zobject_output_pop(to_qov(v), obj);
    assert(zobject_type(value) == ZTYPE_ZLIST);
}

static bool zobject_output_type_int64(Visitor *v, const char *name, int64_t *obj, Error **)
{
    zobject_output_add(to_qov(v), name, znum_from_int(*obj));
    return true;
}

static bool zobject_output_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **)
{
    zobject_output_add(to_qov(v), name, znum_from_uint(*obj));
    return true;
}

static bool zobject_output_type_bool(Visitor *v, const char *name, bool *obj, Error **)
{
    zobject_output_add(to_qov(v), name, zbool_from_bool(*obj));
    return true;
}

static bool zobject_output_type_str(Visitor *v, const char *name, char **obj, Error **)
{
    zobject_output_add(to_qov(v), name, zstring_from_str(*obj ? *obj : ""));
    return true;
}

static bool zobject_output_type_number(Visitor *v, const char *name, double *obj, Error **)
{
    zobject_output_add(to_qov(v), name, znum_from_double(*obj));
    return true;
}

static bool zobject_output_type_any(Visitor *v, const char *name, ZObject **obj, Error **)
{
    zobject_output_add_obj(to_qov(v), name, zobject_ref(*obj));
    return true;
}

static bool zobject_output_type_null(Visitor *v, const char *name, ZNull **, Error **)
{
    zobject_output_add(to_qov(v), name, znull());
    return true;
}

static bool zobject_output_policy_skip(Visitor *v, const char *, uint64_t features)
{
    CompatPolicy *pol = &v->compat_policy;
    return ((features & ZAPI_DEPRECATED) &&
            pol->deprecated_output == COMPAT_POLICY_OUTPUT_HIDE) ||
           ((features & ZAPI_UNSTABLE) && pol->unstable_output == COMPAT_POLICY_OUTPUT_HIDE);
}

static void zobject_output_complete(Visitor *v, void *opaque)
{
    ZObjectOutputVisitor *qov = to_qov(v);

    assert(qov->root && !qov->stack.slh_first);
    assert(opaque == qov->result);
    *qov->result = zobject_ref(qov->root);
    qov->result = nullptr;
}

static void zobject_output_free(Visitor *v)
{
    ZObjectOutputVisitor *qov = to_qov(v);

    while (ZStackEntry *e = qov->stack.slh_first) {
        ZSLIST_REMOVE_HEAD(&qov->stack, node);
        g_free(e);
    }
    zobject_unref(qov->root);
    g_free(qov);
}

Visitor *zobject_output_visitor_new(ZObject **result)
{
    ZObjectOutputVisitor *v = g_new0(ZObjectOutputVisitor, 1);

    v->visitor.type = VISITOR_OUTPUT;
    v->visitor.start_struct = zobject_output_start_struct;
    v->visitor.end_struct = zobject_output_end_struct;
    v->visitor.start_list = zobject_output_start_list;
    v->visitor.next_list = zobject_output_next_list;
    v->visitor.end_list = zobject_output_end_list;
    v->visitor.type_int64 = zobject_output_type_int64;
    v->visitor.type_uint64 = zobject_output_type_uint64;
    v->visitor.type_bool = zobject_output_type_bool;
    v->visitor.type_str = zobject_output_type_str;
    v->visitor.type_number = zobject_output_type_number;
    v->visitor.type_any = zobject_output_type_any;
    v->visitor.type_null = zobject_output_type_null;
    v->visitor.policy_skip = zobject_output_policy_skip;
    v->visitor.complete = zobject_output_complete;
    v->visitor.free = zobject_output_free;

    *result = nullptr;
    v->result = result;
    return &v->visitor;
}

Visitor *zobject_output_visitor_new_zmp(ZObject **result)
{
    Visitor *v = zobject_output_visitor_new(result);
    visit_set_policy(v, &compat_policy);
    return v;
}
