// The option-set visitor: fills a schema struct from one flat option set.
// Every member, nested structs included, is looked up by name in the set;
// an option given several times is a list, whose integer elements may be
// written as ranges; the set's id is offered as a member named "id".
#include "util/osdep.h"
#include "zapi/opts-visitor.h"
#include "zapi/visitor-impl.h"
#include "zapi/util.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/option.h"

// A range may hand out at most this many values.
static constexpr uint64_t OPTS_VISITOR_RANGE_MAX = 65536;

typedef enum OptsVisitorListMode {
    LM_NONE,              // no list open
    LM_IN_PROGRESS,       // walking the occurrences of a repeated option
    LM_SIGNED_INTERVAL,   // handing out a signed range of one occurrence
    LM_UNSIGNED_INTERVAL, // the same, unsigned
    LM_TRAVERSED,         // the occurrences are used up
} OptsVisitorListMode;

struct OptsVisitor {
    Visitor visitor;
    unsigned depth = 0;
    // option name -> GQueue of its ZuvoOpt occurrences, in the set's order;
    // an entry goes once its option has been consumed
    GHashTable *unprocessed_opts = nullptr;
    OptsVisitorListMode list_mode = LM_NONE;
    GQueue *repeated_opts = nullptr;
    union {
        int64_t s;
        uint64_t u;
    } range_next = {}, range_limit = {};
    const ZuvoOpts *opts_root = nullptr;
    ZuvoOpt *fake_id_opt = nullptr;
};

static OptsVisitor *to_ov(Visitor *v)
{
    return container_of(v, OptsVisitor, visitor);
}

static void destroy_list(gpointer list)
{
    g_queue_free(static_cast<GQueue *>(list));
}

static void opts_visitor_insert(GHashTable *unprocessed_opts, const ZuvoOpt *opt)
{
    GQueue *list = static_cast<GQueue *>(g_hash_table_lookup(unprocessed_opts, opt->name));

    if (list == nullptr) {
        list = g_queue_new();
        // the key belongs to the first occurrence, which outlives the table
        g_hash_table_insert(unprocessed_opts, opt->name, list);
    }
    g_queue_push_tail(list, const_cast<ZuvoOpt *>(opt));
}

static void free_fake_id(OptsVisitor *ov)
{
    if (ov->fake_id_opt) {
        g_free(ov->fake_id_opt->name);
        g_free(ov->fake_id_opt->str);
        g_free(ov->fake_id_opt);
        ov->fake_id_opt = nullptr;
    }
}

static bool opts_start_struct(Visitor *v, const char *, void **obj, size_t size,
                              Error **)
{
    OptsVisitor *ov = to_ov(v);
    const ZuvoOpt *opt;

    if (obj) {
        *obj = g_malloc0(size);
    }
    if (ov->depth++ > 0) {
        return true;
    }

    ov->unprocessed_opts = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, destroy_list);
    ZTAILQ_FOREACH(opt, &ov->opts_root->head, next) {
        // the option parser keeps the id apart
        assert(strcmp(opt->name, "id") != 0);
        opts_visitor_insert(ov->unprocessed_opts, opt);
    }
    if (ov->opts_root->id != nullptr) {
        ov->fake_id_opt = g_new0(ZuvoOpt, 1);
        ov->fake_id_opt->name = g_strdup("id");
        ov->fake_id_opt->str = g_strdup(ov->opts_root->id);
        opts_visitor_insert(ov->unprocessed_opts, ov->fake_id_opt);
    }
    return true;
}

static bool opts_check_struct(Visitor *v, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    GHashTableIter iter;
    gpointer any;

    // only the outermost struct sees every option
    if (ov->depth > 1) {
        return true;
    }
    g_hash_table_iter_init(&iter, ov->unprocessed_opts);
    if (g_hash_table_iter_next(&iter, nullptr, &any)) {
        const ZuvoOpt *first = static_cast<const ZuvoOpt *>(g_queue_peek_head((GQueue *)any));
        error_setg(errp, "Invalid parameter '%s'", first->name);
        return false;
    }
    return true;
}

static void opts_end_struct(Visitor *v, void **)
{
    OptsVisitor *ov = to_ov(v);

    if (--ov->depth > 0) {
        return;
    }
    g_hash_table_destroy(ov->unprocessed_opts);
    ov->unprocessed_opts = nullptr;
    free_fake_id(ov);
}

static GQueue *lookup_distinct(const OptsVisitor *ov, const char *name, Error **errp)
{
    GQueue *list = static_cast<GQueue *>(g_hash_table_lookup(ov->unprocessed_opts, name));

    if (!list) {
        error_setg(errp, "Parameter '%s' is missing", name);
    }
    return list;
}

static bool opts_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                            Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    // we can't traverse a list in a list
    assert(ov->list_mode == LM_NONE);
    // we don't support visits without a list
    assert(list);
    ov->repeated_opts = lookup_distinct(ov, name, errp);
    if (!ov->repeated_opts) {
        *list = nullptr;
        return false;
    }
    ov->list_mode = LM_IN_PROGRESS;
    *list = static_cast<GenericList *>(g_malloc0(size));
    return true;
}

static GenericList *opts_next_list(Visitor *v, GenericList *tail, size_t size)
{
    OptsVisitor *ov = to_ov(v);

    switch (ov->list_mode) {
    case LM_TRAVERSED:
        return nullptr;
    case LM_SIGNED_INTERVAL:
    case LM_UNSIGNED_INTERVAL:
        if (ov->list_mode == LM_SIGNED_INTERVAL) {
            if (ov->range_next.s < ov->range_limit.s) {
                ++ov->range_next.s;
                break;
            }
        } else if (ov->range_next.u < ov->range_limit.u) {
            ++ov->range_next.u;
            break;
        }
        // the range is done: move on to the next occurrence
        ov->list_mode = LM_IN_PROGRESS;
        [[fallthrough]];
    case LM_IN_PROGRESS: {
        const ZuvoOpt *opt = static_cast<const ZuvoOpt *>(g_queue_pop_head(ov->repeated_opts));
        if (g_queue_is_empty(ov->repeated_opts)) {
            g_hash_table_remove(ov->unprocessed_opts, opt->name);
            ov->repeated_opts = nullptr;
            ov->list_mode = LM_TRAVERSED;
            return nullptr;
        }
        break;
    }
    default:
        abort();
    }
    tail->next = static_cast<GenericList *>(g_malloc0(size));
    return tail->next;
}

static bool opts_check_list(Visitor *, Error **)
{
    // Unvisited list elements are caught by check_struct as unprocessed options.
    return true;
}

static void opts_end_list(Visitor *v, void **)
{
    OptsVisitor *ov = to_ov(v);

    assert(ov->list_mode == LM_IN_PROGRESS || ov->list_mode == LM_SIGNED_INTERVAL ||
           ov->list_mode == LM_UNSIGNED_INTERVAL || ov->list_mode == LM_TRAVERSED);
    ov->repeated_opts = nullptr;
    ov->list_mode = LM_NONE;
}

static const ZuvoOpt *lookup_scalar(const OptsVisitor *ov, const char *name, Error **errp)
{
    if (ov->list_mode == LM_NONE) {
        GQueue *list = lookup_distinct(ov, name, errp);
        // the last occurrence wins
        return list ? static_cast<const ZuvoOpt *>(g_queue_peek_tail(list)) : nullptr;
    }
    if (ov->list_mode == LM_TRAVERSED) {
        error_setg(errp, "Fewer list elements than expected");
        return nullptr;
    }
    assert(ov->list_mode == LM_IN_PROGRESS);
    return static_cast<const ZuvoOpt *>(g_queue_peek_head(ov->repeated_opts));
}

static void processed(OptsVisitor *ov, const char *name)
{
    if (ov->list_mode == LM_NONE) {
        g_hash_table_remove(ov->unprocessed_opts, name);
        return;
    }
    // in a list the list's end removes the name
    assert(ov->list_mode == LM_IN_PROGRESS);
}

static bool opts_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const ZuvoOpt *opt = lookup_scalar(ov, name, errp);

    if (!opt) {
        *obj = nullptr;
        return false;
    }
    *obj = g_strdup(opt->str ? opt->str : "");
    processed(ov, name);
    return true;
}

static bool opts_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const ZuvoOpt *opt = lookup_scalar(ov, name, errp);

    if (!opt) {
        return false;
    }
    if (opt->str) {
        if (!zapi_bool_parse(opt->name, opt->str, obj, errp)) {
            return false;
        }
    } else {
        *obj = true;
    }
    processed(ov, name);
    return true;
}

// What differs between the signed and the unsigned integer callbacks.
template <typename T> struct IntKind;
template <> struct IntKind<int64_t> {
    static constexpr OptsVisitorListMode interval = LM_SIGNED_INTERVAL;
    static constexpr const char *single = "an int64 value";
    static constexpr const char *in_list = "an int64 value or range";
    static int parse_first(const char *s, const char **end, int64_t *val)
    {
        return zuvo_strtoi64(s, end, 0, val);
    }
    static int parse_whole(const char *s, int64_t *val) { return zuvo_strtoi64(s, nullptr, 0, val); }
    static int64_t &next(OptsVisitor *ov) { return ov->range_next.s; }
    static int64_t &limit(OptsVisitor *ov) { return ov->range_limit.s; }
};
template <> struct IntKind<uint64_t> {
    static constexpr OptsVisitorListMode interval = LM_UNSIGNED_INTERVAL;
    static constexpr const char *single = "a uint64 value";
    static constexpr const char *in_list = "a uint64 value or range";
    // leading blanks are skipped and a minus sign is refused
    static int parse_first(const char *s, const char **end, uint64_t *val)
    {
        return parse_uint(s, end, 0, val);
    }
    static int parse_whole(const char *s, uint64_t *val) { return parse_uint_full(s, 0, val); }
    static uint64_t &next(OptsVisitor *ov) { return ov->range_next.u; }
    static uint64_t &limit(OptsVisitor *ov) { return ov->range_limit.u; }
};

template <typename T>
static bool opts_type_integer(Visitor *v, const char *name, T *obj, Error **errp)
{
    using K = IntKind<T>;
    OptsVisitor *ov = to_ov(v);

    if (ov->list_mode == K::interval) {
        *obj = K::next(ov);
        return true;
    }
    const ZuvoOpt *opt = lookup_scalar(ov, name, errp);
    if (!opt) {
        return false;
    }
    assert(ov->list_mode == LM_NONE || ov->list_mode == LM_IN_PROGRESS);

    const char *str = opt->str ? opt->str : "";
    const char *endptr;
    T val, val2;
    if (K::parse_first(str, &endptr, &val) == 0) {
        if (*endptr == '\0') {
            *obj = val;
            processed(ov, name);
            return true;
        }
        if (*endptr == '-' && ov->list_mode == LM_IN_PROGRESS &&
            K::parse_whole(endptr + 1, &val2) == 0 && val <= val2 &&
            (uint64_t)val2 - (uint64_t)val < OPTS_VISITOR_RANGE_MAX) {
            K::next(ov) = val;
            K::limit(ov) = val2;
            ov->list_mode = K::interval;
            // as if entering on the top
            *obj = val;
            return true;
        }
    }
    error_setg(errp, "Parameter '%s' expects %s", opt->name,
               ov->list_mode == LM_NONE ? K::single : K::in_list);
    return false;
}

static bool opts_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    return opts_type_integer(v, name, obj, errp);
}

static bool opts_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    return opts_type_integer(v, name, obj, errp);
}

static bool opts_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const ZuvoOpt *opt = lookup_scalar(ov, name, errp);

    if (!opt) {
        return false;
    }
    if (zuvo_strtosz(opt->str ? opt->str : "", nullptr, obj) < 0) {
        error_setg(errp, "Parameter '%s' expects %s", opt->name, "a size value");
        return false;
    }
    processed(ov, name);
    return true;
}

static void opts_optional(Visitor *v, const char *name, bool *present)
{
    OptsVisitor *ov = to_ov(v);

    // we only support a single mandatory scalar field in a list node
    assert(ov->list_mode == LM_NONE);
    *present = g_hash_table_contains(ov->unprocessed_opts, name);
}

static void opts_free(Visitor *v)
{
    OptsVisitor *ov = to_ov(v);

    if (ov->unprocessed_opts != nullptr) {
        g_hash_table_destroy(ov->unprocessed_opts);
    }
    free_fake_id(ov);
    g_free(ov);
}

Visitor *opts_visitor_new(const ZuvoOpts *opts)
{
    assert(opts);
    OptsVisitor *ov = g_new0(OptsVisitor, 1);

    ov->visitor.type = VISITOR_INPUT;
    ov->visitor.start_struct = opts_start_struct;
    ov->visitor.check_struct = opts_check_struct;
    ov->visitor.end_struct = opts_end_struct;
    ov->visitor.start_list = opts_start_list;
    ov->visitor.next_list = opts_next_list;
    ov->visitor.check_list = opts_check_list;
    ov->visitor.end_list = opts_end_list;
    ov->visitor.type_int64 = opts_type_int64;
    ov->visitor.type_uint64 = opts_type_uint64;
    ov->visitor.type_size = opts_type_size;
    ov->visitor.type_bool = opts_type_bool;
    ov->visitor.type_str = opts_type_str;
    ov->visitor.optional = opts_optional;
    ov->visitor.free = opts_free;

    ov->opts_root = opts;
    return &ov->visitor;
}
