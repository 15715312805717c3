// The string output visitor: one value as text for people.  Integer lists are
// collected into runs and written sorted and merged as ranges ("1-3,5"),
// structs are shown as "<omitted>".
#include "util/osdep.h"
#include "zapi/string-output-visitor.h"
#include "zapi/visitor-impl.h"
#include "util/cutils.h"
#include "util/range.h"

typedef enum ListMode {
    LM_NONE,         // not inside a list of two or more
    LM_STARTED,      // such a list was entered, no element printed yet
    LM_IN_PROGRESS,  // between its first and last element
    LM_END,          // the element being visited is the last one
} ListMode;

struct StringOutputVisitor {
    Visitor visitor;
    bool human = false;
    GString *string = nullptr;
    char **result = nullptr;
    ListMode list_mode = LM_NONE;
    union {
        int64_t s;
        uint64_t u;
    } range_start = {}, range_end = {};
    GList *ranges = nullptr;
    void *list = nullptr;
    unsigned struct_nesting = 0;
};

static StringOutputVisitor *to_sov(Visitor *v)
{
    return container_of(v, StringOutputVisitor, visitor);
}

// Takes over STRING.
static void string_output_set(StringOutputVisitor *sov, char *string)
{
    switch (sov->list_mode) {
    case LM_STARTED:
        sov->list_mode = LM_IN_PROGRESS;
        [[fallthrough]];
    case LM_NONE:
        g_string_assign(sov->string, string);
        break;
    case LM_IN_PROGRESS:
    case LM_END:
        g_string_append(sov->string, ", ");
        g_string_append(sov->string, string);
        break;
    default:
        abort();
    }
    g_free(string);
}

static void string_output_append_range(StringOutputVisitor *sov, uint64_t s, uint64_t e)
{
    Range *r = g_new0(Range, 1);

    range_set_bounds(r, s, e);
    sov->ranges = range_list_insert(sov->ranges, r);
}

static void string_output_append(StringOutputVisitor *sov, uint64_t a)
{
    string_output_append_range(sov, a, a);
}

// A signed run from a negative value to a non-negative one wraps as unsigned
// bounds, so it is stored as its negative and its non-negative part.
static void flush_run(StringOutputVisitor *sov, bool is_signed)
{
    uint64_t s = sov->range_start.u, e = sov->range_end.u;

    if (is_signed && sov->range_start.s < 0 && sov->range_end.s >= 0) {
        string_output_append_range(sov, s, UINT64_MAX);
        string_output_append_range(sov, 0, e);
        return;
    }
    string_output_append_range(sov, s, e);
}

static void format_range(GString *out, const Range *r, bool is_signed, bool hex)
{
    if (hex) {
        if (r->lob == r->upb) {
            g_string_append_printf(out, "0x%" PRIx64, r->lob);
        } else {
            g_string_append_printf(out, "0x%" PRIx64 "-0x%" PRIx64, r->lob, r->upb);
        }
    } else if (is_signed) {
        if (r->lob == r->upb) {
            g_string_append_printf(out, "%" PRId64, (int64_t)r->lob);
        } else {
            g_string_append_printf(out, "%" PRId64 "-%" PRId64, (int64_t)r->lob,
                                   (int64_t)r->upb);
        }
    } else {
        if (r->lob == r->upb) {
            g_string_append_printf(out, "%" PRIu64, r->lob);
        } else {
            g_string_append_printf(out, "%" PRIu64 "-%" PRIu64, r->lob, r->upb);
        }
    }
}

// Ranges merge as unsigned bounds, so for signed values INT64_MAX and
// INT64_MIN may share one; it is written as the two pieces it stands for.
static void write_range_list(GString *out, GList *ranges, bool is_signed, bool hex)
{
    const uint64_t signed_top = INT64_MAX;
    bool first = true;

    for (GList *l = ranges; l; l = l->next) {
        const Range *r = static_cast<Range *>(l->data);
        Range pieces[2] = { *r, {} };
        int n = 1;
        if (is_signed && r->lob <= signed_top && r->upb > signed_top) {
            pieces[0].upb = signed_top;
            pieces[1].lob = signed_top + 1;
            pieces[1].upb = r->upb;
            n = 2;
        }
        for (int i = 0; i < n; i++) {
            if (!first) {
                g_string_append_c(out, ',');
            }
            first = false;
            format_range(out, &pieces[i], is_signed, hex);
        }
    }
}

static void write_ranges(StringOutputVisitor *sov, bool is_signed)
{
    write_range_list(sov->string, sov->ranges, is_signed, false);
    if (sov->human) {
        g_string_append(sov->string, " (");
        write_range_list(sov->string, sov->ranges, is_signed, true);
        g_string_append(sov->string, ")");
    }
}

// The run grows by one when VAL follows its end (never across the top of
// the type's range, which would wrap).
static bool run_extends(const StringOutputVisitor *sov, uint64_t val, bool is_signed)
{
    uint64_t top = is_signed ? (uint64_t)INT64_MAX : UINT64_MAX;
    return sov->range_end.u != top && sov->range_end.u + 1 == val;
}

static bool print_integer(Visitor *v, uint64_t val, bool is_signed)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_nesting) {
        return true;
    }
    switch (sov->list_mode) {
    case LM_NONE:
        string_output_append(sov, val);
        break;
    case LM_STARTED:
        sov->range_start.u = sov->range_end.u = val;
        sov->list_mode = LM_IN_PROGRESS;
        return true;
    case LM_IN_PROGRESS:
        if (run_extends(sov, val, is_signed)) {
            sov->range_end.u++;
        } else {
            flush_run(sov, is_signed);
            sov->range_start.u = sov->range_end.u = val;
        }
        return true;
    case LM_END:
        if (run_extends(sov, val, is_signed)) {
            sov->range_end.u++;
            flush_run(sov, is_signed);
        } else {
            flush_run(sov, is_signed);
            string_output_append(sov, val);
        }
        break;
    default:
        abort();
    }
    write_ranges(sov, is_signed);
    return true;
}

static bool print_type_int64(Visitor *v, const char *, int64_t *obj, Error **)
{
    return print_integer(v, (uint64_t)*obj, true);
}

static bool print_type_uint64(Visitor *v, const char *, uint64_t *obj, Error **)
{
    return print_integer(v, *obj, false);
}

static bool print_type_size(Visitor *v, const char *, uint64_t *obj, Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_nesting) {
        return true;
    }
    if (!sov->human) {
        string_output_set(sov, g_strdup_printf("%" PRIu64, *obj));
        return true;
    }
    g_autofree char *psize = size_to_str(*obj);
    string_output_set(sov, g_strdup_printf("%" PRIu64 " (%s)", *obj, psize));
    return true;
}

static bool print_type_bool(Visitor *v, const char *, bool *obj, Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_nesting) {
        return true;
    }
    string_output_set(sov, g_strdup(*obj ? "true" : "false"));
    return true;
}

static bool print_type_str(Visitor *v, const char *, char **obj, Error **)
{
    StringOutputVisitor *sov = to_sov(v);
    char *out;

    if (sov->struct_nesting) {
        return true;
    }
    if (sov->human) {
        out = *obj ? g_strdup_printf("\"%s\"", *obj) : g_strdup("<null>");
    } else {
        out = g_strdup(*obj ? *obj : "");
    }
    string_output_set(sov, out);
    return true;
}

static bool print_type_number(Visitor *v, const char *, double *obj, Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_nesting) {
        return true;
    }
    string_output_set(sov, g_strdup_printf("%.17g", *obj));
    return true;
}

static bool print_type_null(Visitor *v, const char *, ZNull **, Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_nesting) {
        return true;
    }
    string_output_set(sov, g_strdup(sov->human ? "<null>" : ""));
    return true;
}

static bool start_struct(Visitor *v, const char *, void **, size_t, Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    sov->struct_nesting++;
    return true;
}

static void end_struct(Visitor *v, void **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (--sov->struct_nesting) {
        return;
    }
    // only the outermost struct leaves a mark
    string_output_set(sov, g_strdup("<omitted>"));
}

static bool start_list(Visitor *v, const char *, GenericList **list, size_t,
                       Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_nesting) {
        return true;
    }
    // we can't traverse a list in a list
    assert(sov->list_mode == LM_NONE);
    // as an output visitor, the caller hands us the list
    assert(list);
    sov->list = list;
    // List handling is only needed if there are at least two elements
    if (*list && (*list)->next) {
        sov->list_mode = LM_STARTED;
    }
    return true;
}

static GenericList *next_list(Visitor *v, GenericList *tail, size_t)
{
    StringOutputVisitor *sov = to_sov(v);
    GenericList *ret = tail->next;

    if (sov->struct_nesting) {
        return ret;
    }
    if (ret && !ret->next) {
        sov->list_mode = LM_END;
    }
    return ret;
}

static void end_list(Visitor *v, void **obj)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_nesting) {
        return;
    }
    assert(sov->list == obj);
    sov->list_mode = LM_NONE;
    sov->list = nullptr;
}

static void string_output_complete(Visitor *v, void *opaque)
{
    StringOutputVisitor *sov = to_sov(v);

    assert(opaque == sov->result);
    *sov->result = g_string_free(sov->string, false);
    sov->string = nullptr;
}

static void free_range(void *range, void *)
{
    g_free(range);
}

static void string_output_free(Visitor *v)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->string) {
        g_string_free(sov->string, true);
    }
    g_list_foreach(sov->ranges, free_range, nullptr);
    g_list_free(sov->ranges);
    g_free(sov);
}

Visitor *string_output_visitor_new(bool human, char **result)
{
    StringOutputVisitor *v = g_new0(StringOutputVisitor, 1);

    v->string = g_string_new(nullptr);
    v->human = human;
    v->result = result;
    *result = nullptr;

    v->visitor.type = VISITOR_OUTPUT;
    v->visitor.type_int64 = print_type_int64;
    v->visitor.type_uint64 = print_type_uint64;
    v->visitor.type_size = print_type_size;
    v->visitor.type_bool = print_type_bool;
    v->visitor.type_str = print_type_str;
    v->visitor.type_number = print_type_number;
    v->visitor.type_null = print_type_null;
    v->visitor.start_struct = start_struct;
    v->visitor.end_struct = end_struct;
    v->visitor.start_list = start_list;
    v->visitor.next_list = next_list;
    v->visitor.end_list = end_list;
    v->visitor.complete = string_output_complete;
    v->visitor.free = string_output_free;
    return &v->visitor;
}
