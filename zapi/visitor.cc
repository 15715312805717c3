// The visitor core: the public entry points with the rules they enforce on
// callers, narrow-integer and enumeration handling shared by all visitors,
// and the compatibility policy.
#include "util/osdep.h"
#include "util/error.h"
#include "util/error-report.h"
#include "zapi/visitor-impl.h"
#include "zapi/compat-policy.h"
#include "zobject/zobject.h"
#include "trace/trace-zapi.h"

CompatPolicy compat_policy;

static bool is_input_like(Visitor *v)
{
    return v->type & VISITOR_INPUT;
}

static bool is_output_like(Visitor *v)
{
    return v->type & VISITOR_OUTPUT;
}

void visit_complete(Visitor *v, void *opaque)
{
    assert(v->type != VISITOR_OUTPUT || v->complete);
    trace_visit_complete(v, opaque);
    if (v->complete) {
        v->complete(v, opaque);
    }
}

void visit_free(Visitor *v)
{
    trace_visit_free(v);
    if (v) {
        v->free(v);
    }
}

bool visit_start_struct(Visitor *v, const char *name, void **obj, size_t size, Error **errp)
{
    trace_visit_start_struct(v, name, obj, size);
    if (obj) {
        assert(size);
        assert(!is_output_like(v) || *obj);
    }
    bool ok = v->start_struct(v, name, obj, size, errp);
    if (obj && is_input_like(v)) {
        assert(ok != !*obj);
    }
    return ok;
}

bool visit_check_struct(Visitor *v, Error **errp)
{
    trace_visit_check_struct(v);
    return v->check_struct ? v->check_struct(v, errp) : true;
}

void visit_end_struct(Visitor *v, void **obj)
{
    trace_visit_end_struct(v, obj);
    v->end_struct(v, obj);
}

bool visit_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                      Error **errp)
{
    assert(!list || size >= sizeof(GenericList));
    trace_visit_start_list(v, name, list, size);
    bool ok = v->start_list(v, name, list, size, errp);
    if (list && is_input_like(v)) {
        assert(ok || !*list);
    }
    return ok;
}

GenericList *visit_next_list(Visitor *v, GenericList *tail, size_t size)
{
    assert(tail && size >= sizeof(GenericList));
    trace_visit_next_list(v, tail, size);
    return v->next_list(v, tail, size);
}

bool visit_check_list(Visitor *v, Error **errp)
{
    trace_visit_check_list(v);
    return v->check_list ? v->check_list(v, errp) : true;
}

void visit_end_list(Visitor *v, void **obj)
{
    trace_visit_end_list(v, obj);
    v->end_list(v, obj);
}

bool visit_start_alternate(Visitor *v, const char *name, GenericAlternate **obj, size_t size,
                           Error **errp)
{
    assert(obj && size >= sizeof(GenericAlternate));
    assert(!is_output_like(v) || *obj);
    trace_visit_start_alternate(v, name, obj, size);
    if (!v->start_alternate) {
        assert(!is_input_like(v));
        return true;
    }
    bool ok = v->start_alternate(v, name, obj, size, errp);
    if (is_input_like(v)) {
        assert(ok != !*obj);
    }
    return ok;
}

void visit_end_alternate(Visitor *v, void **obj)
{
    trace_visit_end_alternate(v, obj);
    if (v->end_alternate) {
        v->end_alternate(v, obj);
    }
}

bool visit_optional(Visitor *v, const char *name, bool *present)
{
    trace_visit_optional(v, name, present);
    if (v->optional) {
        v->optional(v, name, present);
    }
    return *present;
}

bool visit_policy_reject(Visitor *v, const char *name, uint64_t features, Error **errp)
{
    trace_visit_policy_reject(v, name);
    return v->policy_reject ? v->policy_reject(v, name, features, errp) : false;
}

bool visit_policy_skip(Visitor *v, const char *name, uint64_t features)
{
    trace_visit_policy_skip(v, name);
    return v->policy_skip ? v->policy_skip(v, name, features) : false;
}

void visit_set_policy(Visitor *v, const CompatPolicy *policy)
{
    v->compat_policy = *policy;
}

bool visit_is_input(Visitor *v)
{
    return v->type == VISITOR_INPUT;
}

bool visit_is_dealloc(Visitor *v)
{
    return v->type == VISITOR_DEALLOC;
}

bool visit_type_int(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    assert(obj);
    trace_visit_type_int(v, name, obj);
    return v->type_int64(v, name, obj, errp);
}

bool visit_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    assert(obj);
    trace_visit_type_int64(v, name, obj);
    return v->type_int64(v, name, obj, errp);
}

// A narrow signed value travels through type_int64 and is stored back only
// when it fits.
static bool visit_type_intN(Visitor *v, int64_t *obj, const char *name, int64_t min,
                            int64_t max, const char *type, Error **errp)
{
    int64_t value = *obj;
    assert(v->type == VISITOR_INPUT || (value >= min && value <= max));
    if (!v->type_int64(v, name, &value, errp)) {
        return false;
    }
    if (value < min || value > max) {
        error_setg(errp, "Parameter '%s' expects %s", name ? name : "null", type);
        return false;
    }
    *obj = value;
    return true;
}

static bool visit_type_uintN(Visitor *v, uint64_t *obj, const char *name, uint64_t max,
                             const char *type, Error **errp)
{
    uint64_t value = *obj;
    assert(v->type == VISITOR_INPUT || value <= max);
    if (!v->type_uint64(v, name, &value, errp)) {
        return false;
    }
    if (value > max) {
        error_setg(errp, "Parameter '%s' expects %s", name ? name : "null", type);
        return false;
    }
    *obj = value;
    return true;
}

#define VISIT_SIGNED(bits)                                                         \
    bool visit_type_int##bits(Visitor *v, const char *name, int##bits##_t *obj,     \
                              Error **errp)                                        \
    {                                                                              \
        assert(obj);                                                               \
        trace_visit_type_int##bits(v, name, obj);                                  \
        int64_t value = *obj;                                                      \
        if (!visit_type_intN(v, &value, name, INT##bits##_MIN, INT##bits##_MAX,    \
                             "int" #bits "_t", errp)) {                            \
            return false;                                                          \
        }                                                                          \
        *obj = static_cast<int##bits##_t>(value);                                  \
        return true;                                                               \
    }

#define VISIT_UNSIGNED(bits)                                                       \
    bool visit_type_uint##bits(Visitor *v, const char *name, uint##bits##_t *obj,   \
                               Error **errp)                                       \
    {                                                                              \
        assert(obj);                                                               \
        trace_visit_type_uint##bits(v, name, obj);                                 \
        uint64_t value = *obj;                                                     \
        if (!visit_type_uintN(v, &value, name, UINT##bits##_MAX, "uint" #bits "_t", \
                              errp)) {                                             \
            return false;                                                          \
        }                                                                          \
        *obj = static_cast<uint##bits##_t>(value);                                 \
        return true;                                                               \
    }

VISIT_SIGNED(8)
VISIT_SIGNED(16)
VISIT_SIGNED(32)
VISIT_UNSIGNED(8)
VISIT_UNSIGNED(16)
VISIT_UNSIGNED(32)

bool visit_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    assert(obj);
    trace_visit_type_uint64(v, name, obj);
    return v->type_uint64(v, name, obj, errp);
}

bool visit_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    assert(obj);
    trace_visit_type_size(v, name, obj);
    if (v->type_size) {
        return v->type_size(v, name, obj, errp);
    }
    return v->type_uint64(v, name, obj, errp);
}

bool visit_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    assert(obj);
    trace_visit_type_bool(v, name, obj);
    return v->type_bool(v, name, obj, errp);
}

bool visit_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    assert(obj);
    trace_visit_type_str(v, name, obj);
    bool ok = v->type_str(v, name, obj, errp);
    if (is_input_like(v)) {
        assert(ok != !*obj);
    }
    return ok;
}

bool visit_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    assert(obj);
    trace_visit_type_number(v, name, obj);
    return v->type_number(v, name, obj, errp);
}

bool visit_type_any(Visitor *v, const char *name, ZObject **obj, Error **errp)
{
    assert(obj);
    assert(v->type != VISITOR_OUTPUT || *obj);
    // Values of the "any" type cannot be cloned.
    assert(v->type_any);
    trace_visit_type_any(v, name, obj);
    bool ok = v->type_any(v, name, obj, errp);
    if (v->type == VISITOR_INPUT) {
        assert(ok != !*obj);
    }
    return ok;
}

bool visit_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp)
{
    trace_visit_type_null(v, name, obj);
    return v->type_null(v, name, obj, errp);
}

static bool output_type_enum(Visitor *v, const char *name, int *obj, const ZEnumLookup *lookup,
                             Error **errp)
{
    char *enum_str = const_cast<char *>(zapi_enum_lookup(lookup, *obj));
    return visit_type_str(v, name, &enum_str, errp);
}

static bool input_type_enum(Visitor *v, const char *name, int *obj, const ZEnumLookup *lookup,
                            Error **errp)
{
    char *enum_str = nullptr;
    if (!visit_type_str(v, name, &enum_str, errp)) {
        return false;
    }
    int value = zapi_enum_parse(lookup, enum_str, -1, nullptr);
    bool ok = false;
    if (value < 0) {
        error_setg(errp, "Parameter '%s' does not accept value '%s'", name ? name : "null",
                   enum_str);
    } else if (lookup->features &&
               !compat_policy_input_ok(&v->compat_policy, lookup->features[value],
                                       ERROR_CLASS_GENERIC_ERROR, "value", enum_str, errp)) {
        // refused by policy, error set
    } else {
        *obj = value;
        ok = true;
    }
    g_free(enum_str);
    return ok;
}

bool visit_type_enum(Visitor *v, const char *name, int *obj, const ZEnumLookup *lookup,
                     Error **errp)
{
    assert(obj && lookup);
    trace_visit_type_enum(v, name, obj);
    switch (v->type) {
    case VISITOR_INPUT:
        return input_type_enum(v, name, obj, lookup, errp);
    case VISITOR_OUTPUT:
        return output_type_enum(v, name, obj, lookup, errp);
    case VISITOR_CLONE:
    case VISITOR_DEALLOC:
        // The value was copied with its container, and owns nothing.
        return true;
    }
    abort();
}

// One rule of the policy; ADJECTIVE, KIND and NAME fill the messages.
static bool compat_policy_input_ok1(const char *adjective, CompatPolicyInput policy,
                                    ErrorClass error_class, const char *kind, const char *name,
                                    Error **errp)
{
    switch (policy) {
    case COMPAT_POLICY_INPUT_ACCEPT:
        return true;
    case COMPAT_POLICY_INPUT_REJECT:
        error_set(errp, error_class, "%s %s %s disabled by policy", adjective, kind, name);
        return false;
    case COMPAT_POLICY_INPUT_CRASH:
        error_report("%s %s %s disabled by policy, aborting", adjective, kind, name);
        abort();
    case COMPAT_POLICY_INPUT_WARN:
        warn_report("%s %s %s accepted by policy", adjective, kind, name);
        return true;
    default:
        abort();
    }
}

bool compat_policy_input_ok(const CompatPolicy *policy, uint64_t features,
                            ErrorClass error_class, const char *kind, const char *name,
                            Error **errp)
{
    if ((features & ZAPI_DEPRECATED) &&
        !compat_policy_input_ok1("Deprecated", policy->deprecated_input, error_class, kind,
                                 name, errp)) {
        return false;
    }
    if (features & ZAPI_UNSTABLE) {
        return compat_policy_input_ok1("Unstable", policy->unstable_input, error_class, kind,
                                       name, errp);
    }
    return true;
}

bool compat_policy_security_ok(const CompatPolicy *policy, bool is_secure,
                               const char *typename_, Error **errp)
{
    ERRP_GUARD();
    if (is_secure) {
        return true;
    }
    if (!compat_policy_input_ok1("Insecure", policy->insecure_input, ERROR_CLASS_GENERIC_ERROR,
                                 "ZOM type", typename_, errp)) {
        error_append_hint(errp, "This type does does not provide a security boundary to "
                                "protect against untrusted data or actions\n");
        return false;
    }
    return true;
}
