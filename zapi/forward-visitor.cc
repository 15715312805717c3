// Forward visitor: passes every call on to a target visitor, renaming one
// member at the top level (alias properties reach their target through it).
#include "util/osdep.h"
#include "util/error.h"
#include "zapi/forward-visitor.h"
#include "zapi/visitor-impl.h"

struct ForwardFieldVisitor {
    Visitor visitor;
    Visitor *target;
    char *from;
    char *to;
    int depth;
};

static ForwardFieldVisitor *to_ffv(Visitor *v)
{
    return container_of(v, ForwardFieldVisitor, visitor);
}

static bool forward_field_translate_name(ForwardFieldVisitor *v, const char **name,
                                         Error **errp)
{
    if (v->depth) {
        return true;
    }
    if (g_str_equal(*name, v->from)) {
        *name = v->to;
        return true;
    }
    error_setg(errp, "Parameter '%s' is missing", *name);
    return false;
}

static bool forward_field_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                                       Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    if (!forward_field_translate_name(ffv, &name, errp)) {
        return false;
    }
    if (!visit_start_struct(ffv->target, name, obj, size, errp)) {
        return false;
    }
    ffv->depth++;
    return true;
}

static bool forward_field_check_struct(Visitor *v, Error **errp)
{
    return visit_check_struct(to_ffv(v)->target, errp);
}

static void forward_field_end_struct(Visitor *v, void **obj)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    assert(ffv->depth);
    ffv->depth--;
    visit_end_struct(ffv->target, obj);
}

static bool forward_field_start_list(Visitor *v, const char *name, GenericList **list,
                                     size_t size, Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    if (!forward_field_translate_name(ffv, &name, errp)) {
        return false;
    }
    ffv->depth++;
    return visit_start_list(ffv->target, name, list, size, errp);
}

static GenericList *forward_field_next_list(Visitor *v, GenericList *tail, size_t size)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    assert(ffv->depth);
    return visit_next_list(ffv->target, tail, size);
}

static bool forward_field_check_list(Visitor *v, Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    assert(ffv->depth);
    return visit_check_list(ffv->target, errp);
}

static void forward_field_end_list(Visitor *v, void **obj)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    assert(ffv->depth);
    ffv->depth--;
    visit_end_list(ffv->target, obj);
}

static bool forward_field_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                                          size_t size, Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    if (!forward_field_translate_name(ffv, &name, errp)) {
        return false;
    }
    return visit_start_alternate(ffv->target, name, obj, size, errp);
}

static void forward_field_end_alternate(Visitor *v, void **obj)
{
    visit_end_alternate(to_ffv(v)->target, obj);
}

// Scalars: translate, then forward to the target's entry point.
#define FORWARD_SCALAR(cb, ctype, entry)                                           \
    static bool forward_field_##cb(Visitor *v, const char *name, ctype *obj,        \
                                   Error **errp)                                   \
    {                                                                              \
        ForwardFieldVisitor *ffv = to_ffv(v);                                      \
        if (!forward_field_translate_name(ffv, &name, errp)) {                     \
            return false;                                                          \
        }                                                                          \
        return entry(ffv->target, name, obj, errp);                                \
    }

FORWARD_SCALAR(type_int64, int64_t, visit_type_int64)
FORWARD_SCALAR(type_uint64, uint64_t, visit_type_uint64)
FORWARD_SCALAR(type_size, uint64_t, visit_type_size)
FORWARD_SCALAR(type_bool, bool, visit_type_bool)
FORWARD_SCALAR(type_str, char *, visit_type_str)
FORWARD_SCALAR(type_number, double, visit_type_number)
FORWARD_SCALAR(type_any, ZObject *, visit_type_any)
FORWARD_SCALAR(type_null, ZNull *, visit_type_null)

static void forward_field_optional(Visitor *v, const char *name, bool *present)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    if (!forward_field_translate_name(ffv, &name, nullptr)) {
        *present = false;
        return;
    }
    visit_optional(ffv->target, name, present);
}

static bool forward_field_policy_reject(Visitor *v, const char *name, uint64_t features,
                                        Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    if (!forward_field_translate_name(ffv, &name, errp)) {
        return true;
    }
    return visit_policy_reject(ffv->target, name, features, errp);
}

static bool forward_field_policy_skip(Visitor *v, const char *name, uint64_t features)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    if (!forward_field_translate_name(ffv, &name, nullptr)) {
        return true;
    }
    return visit_policy_skip(ffv->target, name, features);
}

static void forward_field_complete(Visitor *, void *)
{
    // The caller completes the target itself.
}

static void forward_field_free(Visitor *v)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    g_free(ffv->from);
    g_free(ffv->to);
    g_free(ffv);
}

Visitor *visitor_forward_field(Visitor *target, const char *from, const char *to)
{
    ForwardFieldVisitor *v = g_new0(ForwardFieldVisitor, 1);

    assert(target->type == VISITOR_INPUT || target->type == VISITOR_OUTPUT);
    v->visitor.type = target->type;
    v->visitor.start_struct = forward_field_start_struct;
    v->visitor.check_struct = forward_field_check_struct;
    v->visitor.end_struct = forward_field_end_struct;
    v->visitor.start_list = forward_field_start_list;
    v->visitor.next_list = forward_field_next_list;
    v->visitor.check_list = forward_field_check_list;
    v->visitor.end_list = forward_field_end_list;
    v->visitor.start_alternate = forward_field_start_alternate;
    v->visitor.end_alternate = forward_field_end_alternate;
    v->visitor.type_int64 = forward_field_type_int64;
    v->visitor.type_uint64 = forward_field_type_uint64;
    v->visitor.type_size = forward_field_type_size;
    v->visitor.type_bool = forward_field_type_bool;
    v->visitor.type_str = forward_field_type_str;
    v->visitor.type_number = forward_field_type_number;
    v->visitor.type_any = forward_field_type_any;
    v->visitor.type_null = forward_field_type_null;
    v->visitor.optional = forward_field_optional;
    v->visitor.policy_reject = forward_field_policy_reject;
    v->visitor.policy_skip = forward_field_policy_skip;
    v->visitor.complete = forward_field_complete;
    v->visitor.free = forward_field_free;
    v->target = target;
    v->from = g_strdup(from);
    v->to = g_strdup(to);
    return &v->visitor;
}
