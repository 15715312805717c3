// The string input visitor: one scalar parsed from a text, or an integer list
// written as comma-separated values and inclusive ranges ("1,3-5,7").
#include "util/osdep.h"
#include "zapi/string-input-visitor.h"
#include "zapi/visitor-impl.h"
#include "zapi/util.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/option.h"
#include "zobject/znull.h"

#include <limits>

// A range may hand out at most this many values.
static constexpr uint64_t RANGE_MAX = 65536;

typedef enum ListMode {
    LM_NONE,          // no list open
    LM_UNPARSED,      // a list is open and text remains
    LM_INT64_RANGE,   // handing out a signed range
    LM_UINT64_RANGE,  // handing out an unsigned range
    LM_END,           // list exhausted
} ListMode;

struct StringInputVisitor {
    Visitor visitor;
    ListMode lm = LM_NONE;
    union {
        int64_t i64;
        uint64_t u64;
    } rangeNext = {}, rangeEnd = {};
    const char *unparsed_string = nullptr;
    void *list = nullptr;
    const char *string = nullptr;
};

static StringInputVisitor *to_siv(Visitor *v)
{
    return container_of(v, StringInputVisitor, visitor);
}

static const char *name_or_null(const char *name)
{
    return name ? name : "null";
}

static bool start_list(Visitor *v, const char *, GenericList **list, size_t size,
                       Error **)
{
    StringInputVisitor *siv = to_siv(v);

    // nested lists are not supported
    assert(siv->lm == LM_NONE);
    siv->list = list;
    siv->unparsed_string = siv->string;

    if (!siv->string[0]) {
        if (list) {
            *list = nullptr;
        }
        siv->lm = LM_END;
    } else {
        if (list) {
            *list = static_cast<GenericList *>(g_malloc0(size));
        }
        siv->lm = LM_UNPARSED;
    }
    return true;
}

static GenericList *next_list(Visitor *v, GenericList *tail, size_t size)
{
    StringInputVisitor *siv = to_siv(v);

    switch (siv->lm) {
    case LM_END:
        return nullptr;
    case LM_INT64_RANGE:
    case LM_UINT64_RANGE:
    case LM_UNPARSED:
        // more elements are still to come
        break;
    default:
        abort();
    }
    tail->next = static_cast<GenericList *>(g_malloc0(size));
    return tail->next;
}

static bool check_list(Visitor *v, Error **errp)
{
    const StringInputVisitor *siv = to_siv(v);

    switch (siv->lm) {
    case LM_INT64_RANGE:
    case LM_UINT64_RANGE:
    case LM_UNPARSED:
        error_setg(errp, "Fewer list elements expected");
        return false;
    case LM_END:
        return true;
    default:
        abort();
    }
}

static void end_list(Visitor *v, void **obj)
{
    StringInputVisitor *siv = to_siv(v);

    assert(siv->lm != LM_NONE);
    assert(siv->list == obj);
    siv->list = nullptr;
    siv->unparsed_string = nullptr;
    siv->lm = LM_NONE;
}

// After an entry's last number: the end of the text, or "," before the next.
static bool finish_list_entry(StringInputVisitor *siv, const char *endptr)
{
    switch (endptr[0]) {
    case '\0':
        siv->unparsed_string = endptr;
        return true;
    case ',':
        siv->unparsed_string = endptr + 1;
        return true;
    default:
        return false;
    }
}

// What differs between the signed and the unsigned integer callbacks.
template <typename T> struct IntKind;
template <> struct IntKind<int64_t> {
    static constexpr ListMode range_mode = LM_INT64_RANGE;
    static constexpr const char *single = "int64";
    static constexpr const char *list = "list of int64 values or ranges";
    static int parse(const char *s, const char **end, int64_t *val)
    {
        return zuvo_strtoi64(s, end, 0, val);
    }
    static int64_t &next(StringInputVisitor *siv) { return siv->rangeNext.i64; }
    static int64_t &last(StringInputVisitor *siv) { return siv->rangeEnd.i64; }
};
template <> struct IntKind<uint64_t> {
    static constexpr ListMode range_mode = LM_UINT64_RANGE;
    static constexpr const char *single = "uint64";
    static constexpr const char *list = "list of uint64 values or ranges";
    static int parse(const char *s, const char **end, uint64_t *val)
    {
        return zuvo_strtou64(s, end, 0, val);
    }
    static uint64_t &next(StringInputVisitor *siv) { return siv->rangeNext.u64; }
    static uint64_t &last(StringInputVisitor *siv) { return siv->rangeEnd.u64; }
};

// Parses the entry at the current position: a value or "first-last".
template <typename T> static bool try_parse_list_entry(StringInputVisitor *siv)
{
    using K = IntKind<T>;
    const char *endptr;
    T start, end;

    if (K::parse(siv->unparsed_string, &endptr, &start)) {
        return false;
    }
    end = start;
    if (endptr[0] == '-') {
        if (K::parse(endptr + 1, &endptr, &end)) {
            return false;
        }
        if (start > end || (uint64_t)end - (uint64_t)start >= RANGE_MAX) {
            return false;
        }
    }
    if (!finish_list_entry(siv, endptr)) {
        return false;
    }
    siv->lm = K::range_mode;
    K::next(siv) = start;
    K::last(siv) = end;
    return true;
}

template <typename T>
static bool parse_type_integer(Visitor *v, const char *name, T *obj, Error **errp)
{
    using K = IntKind<T>;
    StringInputVisitor *siv = to_siv(v);
    T val;

    switch (siv->lm) {
    case LM_NONE:
        // a single value, the whole text
        if (K::parse(siv->string, nullptr, &val)) {
            error_setg(errp, "Parameter '%s' expects %s", name_or_null(name), K::single);
            return false;
        }
        *obj = val;
        return true;
    case LM_UNPARSED:
        if (!try_parse_list_entry<T>(siv)) {
            error_setg(errp, "Parameter '%s' expects %s", name_or_null(name), K::list);
            return false;
        }
        break;
    case LM_END:
        error_setg(errp, "Fewer list elements expected");
        return false;
    default:
        break;
    }
    // the other kind's range here is a broken contract
    assert(siv->lm == K::range_mode);
    val = K::next(siv);
    *obj = val;
    if (val == std::numeric_limits<T>::max() || val + 1 > K::last(siv)) {
        // the range is done
        siv->lm = siv->unparsed_string[0] ? LM_UNPARSED : LM_END;
    } else {
        K::next(siv) = val + 1;
    }
    return true;
}

static bool parse_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    return parse_type_integer(v, name, obj, errp);
}

static bool parse_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    return parse_type_integer(v, name, obj, errp);
}

static bool parse_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    uint64_t val;

    assert(siv->lm == LM_NONE);
    if (!parse_option_size(name_or_null(name), siv->string, &val, errp)) {
        return false;
    }
    *obj = val;
    return true;
}

static bool parse_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);

    assert(siv->lm == LM_NONE);
    return zapi_bool_parse(name_or_null(name), siv->string, obj, errp);
}

static bool parse_type_str(Visitor *v, const char *, char **obj, Error **)
{
    StringInputVisitor *siv = to_siv(v);

    assert(siv->lm == LM_NONE);
    *obj = g_strdup(siv->string);
    return true;
}

static bool parse_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    double val;

    assert(siv->lm == LM_NONE);
    if (zuvo_strtod_finite(siv->string, nullptr, &val)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: number",
                   name_or_null(name));
        return false;
    }
    *obj = val;
    return true;
}

static bool parse_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);

    assert(siv->lm == LM_NONE);
    *obj = nullptr;
    if (siv->string[0]) {
        error_setg(errp, "Invalid parameter type for '%s', expected: null", name_or_null(name));
        return false;
    }
    *obj = znull();
    return true;
}

static void string_input_free(Visitor *v)
{
    StringInputVisitor *siv = to_siv(v);

    g_free(siv);
}

Visitor *string_input_visitor_new(const char *str)
{
    assert(str);
    StringInputVisitor *v = g_new0(StringInputVisitor, 1);

    v->visitor.type = VISITOR_INPUT;
    v->visitor.type_int64 = parse_type_int64;
    v->visitor.type_uint64 = parse_type_uint64;
    v->visitor.type_size = parse_type_size;
    v->visitor.type_bool = parse_type_bool;
    v->visitor.type_str = parse_type_str;
    v->visitor.type_number = parse_type_number;
    v->visitor.type_null = parse_type_null;
    v->visitor.start_list = start_list;
    v->visitor.next_list = next_list;
    v->visitor.check_list = check_list;
    v->visitor.end_list = end_list;
    v->visitor.free = string_input_free;

    v->string = str;
    v->lm = LM_NONE;
    return &v->visitor;
}
