// Option groups and option sets: the "name=value,..." syntax with its implied
// first name, flags and ",," escapes, the typed value parsers, the accessors,
// dictionary conversion and the help output.
#include "util/osdep.h"
#include "util/option.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/cutils.h"
#include "zapi/util.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

// ---- small helpers ----

static bool is_help_option(const char *s)
{
    return !strcmp(s, "?") || !strcmp(s, "help");
}

static bool opts_accepts_any(const ZuvoOptsList *list)
{
    return list->desc[0].name == nullptr;
}

static const ZuvoOptDesc *find_desc_by_name(const ZuvoOptDesc *desc, const char *name)
{
    for (int i = 0; desc[i].name != nullptr; i++) {
        if (strcmp(desc[i].name, name) == 0) {
            return &desc[i];
        }
    }
    return nullptr;
}

static const char *find_default_by_name(ZuvoOpts *opts, const char *name)
{
    const ZuvoOptDesc *desc = find_desc_by_name(opts->list->desc, name);
    return desc ? desc->def_value_str : nullptr;
}

// Statically defined groups may leave their set list zeroed.
static void opts_list_init_head(ZuvoOptsList *list)
{
    if (list->head.tqh_circ.tql_prev == nullptr) {
        ZTAILQ_INIT(&list->head);
    }
}

static void zuvo_opt_del(ZuvoOpt *opt)
{
    ZTAILQ_REMOVE(&opt->opts->head, opt, next);
    g_free(opt->name);
    g_free(opt->str);
    g_free(opt);
}

// Removes every pair named NAME.
static void zuvo_opt_del_all(ZuvoOpts *opts, const char *name)
{
    ZuvoOpt *opt, *next_opt;

    ZTAILQ_FOREACH_SAFE(opt, &opts->head, next, next_opt) {
        if (!strcmp(opt->name, name)) {
            zuvo_opt_del(opt);
        }
    }
}

// Appends a pair that takes over NAME and VALUE.
static ZuvoOpt *opt_create(ZuvoOpts *opts, char *name, char *value)
{
    ZuvoOpt *opt = g_new0(ZuvoOpt, 1);

    opt->name = name;
    opt->str = value;
    opt->opts = opts;
    ZTAILQ_INSERT_TAIL(&opts->head, opt, next);
    return opt;
}

// ---- value parsers ----

static bool parse_option_bool(const char *name, const char *value, bool *ret, Error **errp)
{
    return zapi_bool_parse(name, value, ret, errp);
}

bool parse_option_number(const char *name, const char *value, uint64_t *ret, Error **errp)
{
    uint64_t number;
    int err = zuvo_strtou64(value, nullptr, 0, &number);

    if (err == -ERANGE) {
        error_setg(errp, "Value '%s' is too large for parameter '%s'", value, name);
        return false;
    }
    if (err) {
        error_setg(errp, "Parameter '%s' expects %s", name, "a number");
        return false;
    }
    *ret = number;
    return true;
}

bool parse_option_size(const char *name, const char *value, uint64_t *ret, Error **errp)
{
    ERRP_GUARD();
    uint64_t size;
    int err = zuvo_strtosz(value, nullptr, &size);

    if (err == -ERANGE) {
        error_setg(errp, "Value '%s' is out of range for parameter '%s'", value, name);
        return false;
    }
    if (err) {
        error_setg(errp, "Parameter '%s' expects %s", name,
                   "a non-negative number below 2^64");
        error_append_hint(errp, "Optional suffix k, M, G, T, P or E means kilo-, mega-, "
                                "giga-, tera-, peta-\nand exabytes, respectively.\n");
        return false;
    }
    *ret = size;
    return true;
}

static bool zuvo_opt_parse(ZuvoOpt *opt, Error **errp)
{
    if (opt->desc == nullptr) {
        return true;
    }
    switch (opt->desc->type) {
    case ZUVO_OPT_STRING:
        return true;
    case ZUVO_OPT_BOOL:
        return parse_option_bool(opt->name, opt->str, &opt->value.boolean, errp);
    case ZUVO_OPT_NUMBER:
        return parse_option_number(opt->name, opt->str, &opt->value.uint, errp);
    case ZUVO_OPT_SIZE:
        return parse_option_size(opt->name, opt->str, &opt->value.uint, errp);
    }
    g_assert_not_reached();
}

static bool opt_validate(ZuvoOpt *opt, Error **errp)
{
    const ZuvoOptDesc *desc = find_desc_by_name(opt->opts->list->desc, opt->name);

    if (!desc && !opts_accepts_any(opt->opts->list)) {
        error_setg(errp, "Invalid parameter '%s'", opt->name);
        return false;
    }
    opt->desc = desc;
    return zuvo_opt_parse(opt, errp);
}

// ---- the option-string syntax ----

const char *get_opt_value(const char *p, char **value)
{
    GString *out = g_string_new(nullptr);

    for (;;) {
        const char *comma = strchrnul(p, ',');
        g_string_append_len(out, p, comma - p);
        if (comma[0] == ',' && comma[1] == ',') {
            // ",," is one literal comma
            g_string_append_c(out, ',');
            p = comma + 2;
            continue;
        }
        *value = g_string_free(out, false);
        return comma;
    }
}

// Splits off the element at PARAMS into *NAME and *VALUE; returns where the
// next element starts.
static const char *get_opt_name_value(const char *params, const char *firstname,
                                      bool warn_on_flag, bool *help_wanted, char **name,
                                      char **value)
{
    const char *p;
    size_t len = strcspn(params, "=,");
    bool is_help = false;

    if (params[len] == '=') {
        *name = g_strndup(params, len);
        p = get_opt_value(params + len + 1, value);
    } else if (firstname) {
        *name = g_strdup(firstname);
        p = get_opt_value(params, value);
    } else {
        // a flag: "name" is name=on, "noname" is name=off
        const char *prefix = "";
        p = params + len;
        if (strncmp(params, "no", 2) == 0) {
            prefix = "no";
            *name = g_strndup(params + 2, len - 2);
            *value = g_strdup("off");
        } else {
            *name = g_strndup(params, len);
            *value = g_strdup("on");
            is_help = is_help_option(*name);
        }
        if (!is_help && warn_on_flag) {
            warn_report("short-form boolean option '%s%s' deprecated", prefix, *name);
            if (strcmp(*name, "delay") == 0) {
                error_printf("Please use nodelay=%s instead\n", prefix[0] ? "on" : "off");
            } else {
                error_printf("Please use %s=%s instead\n", *name, *value);
            }
        }
    }

    assert(*p == '\0' || *p == ',');
    if (help_wanted && is_help) {
        *help_wanted = true;
    }
    if (*p == ',') {
        p++;
    }
    return p;
}

static bool opts_do_parse(ZuvoOpts *opts, const char *params, const char *firstname,
                          bool warn_on_flag, bool *help_wanted, Error **errp)
{
    for (const char *p = params; *p;) {
        char *option, *value;

        p = get_opt_name_value(p, firstname, warn_on_flag, help_wanted, &option, &value);
        if (help_wanted && *help_wanted) {
            g_free(option);
            g_free(value);
            return false;
        }
        firstname = nullptr;

        if (strcmp(option, "id") == 0) {
            // the id was taken when the set was created
            g_free(option);
            g_free(value);
            continue;
        }

        ZuvoOpt *opt = opt_create(opts, option, value);
        if (!opt_validate(opt, errp)) {
            zuvo_opt_del(opt);
            return false;
        }
    }
    return true;
}

static char *opts_parse_id(const char *params)
{
    for (const char *p = params; *p;) {
        char *name, *value;

        p = get_opt_name_value(p, nullptr, false, nullptr, &name, &value);
        if (strcmp(name, "id") == 0) {
            g_free(name);
            return value;
        }
        g_free(name);
        g_free(value);
    }
    return nullptr;
}

bool has_help_option(const char *params)
{
    bool ret = false;

    for (const char *p = params; *p;) {
        char *name, *value;

        p = get_opt_name_value(p, nullptr, false, &ret, &name, &value);
        g_free(name);
        g_free(value);
        if (ret) {
            return true;
        }
    }
    return false;
}

bool zuvo_opts_do_parse(ZuvoOpts *opts, const char *params, const char *firstname,
                        Error **errp)
{
    return opts_do_parse(opts, params, firstname, false, nullptr, errp);
}

static ZuvoOpts *opts_parse(ZuvoOptsList *list, const char *params, bool permit_abbrev,
                            bool warn_on_flag, bool *help_wanted, Error **errp)
{
    assert(!permit_abbrev || list->implied_opt_name);
    const char *firstname = permit_abbrev ? list->implied_opt_name : nullptr;
    char *id = opts_parse_id(params);

    // A merging group hands back its one set; a failed parse must not drop
    // what earlier parses put there, only what this one added.
    ZuvoOpts *existing = list->merge_lists && !id ? zuvo_opts_find(list, nullptr) : nullptr;
    ZuvoOpt *last_before = existing ? ZTAILQ_LAST(&existing->head) : nullptr;

    ZuvoOpts *opts = zuvo_opts_create(list, id, !list->merge_lists, errp);
    g_free(id);
    if (opts == nullptr) {
        return nullptr;
    }

    if (!opts_do_parse(opts, params, firstname, warn_on_flag, help_wanted, errp)) {
        if (opts != existing) {
            zuvo_opts_del(opts);
        } else {
            ZuvoOpt *opt = last_before ? ZTAILQ_NEXT(last_before, next)
                                       : ZTAILQ_FIRST(&opts->head);
            while (opt) {
                ZuvoOpt *next_opt = ZTAILQ_NEXT(opt, next);
                zuvo_opt_del(opt);
                opt = next_opt;
            }
        }
        return nullptr;
    }
    return opts;
}

ZuvoOpts *zuvo_opts_parse(ZuvoOptsList *list, const char *params, bool permit_abbrev,
                          Error **errp)
{
    return opts_parse(list, params, permit_abbrev, false, nullptr, errp);
}

ZuvoOpts *zuvo_opts_parse_noisily(ZuvoOptsList *list, const char *params, bool permit_abbrev)
{
    Error *err = nullptr;
    bool help_wanted = false;

    ZuvoOpts *opts = opts_parse(list, params, permit_abbrev, true,
                                opts_accepts_any(list) ? nullptr : &help_wanted, &err);
    if (opts == nullptr) {
        assert(!!err + !!help_wanted == 1);
        if (help_wanted) {
            zuvo_opts_print_help(list, true);
        } else {
            error_report_err(err);
        }
    }
    return opts;
}

// ---- sets ----

ZuvoOpts *zuvo_opts_find(ZuvoOptsList *list, const char *id)
{
    ZuvoOpts *opts;

    opts_list_init_head(list);
    ZTAILQ_FOREACH(opts, &list->head, next) {
        if (!opts->id) {
            if (!id) {
                return opts;
            }
            continue;
        }
        if (id && strcmp(opts->id, id) == 0) {
            return opts;
        }
    }
    return nullptr;
}

ZuvoOpts *zuvo_opts_create(ZuvoOptsList *list, const char *id, bool fail_if_exists,
                           Error **errp)
{
    ERRP_GUARD();
    ZuvoOpts *opts;

    opts_list_init_head(list);
    if (list->merge_lists) {
        if (id) {
            error_setg(errp, "Invalid parameter '%s'", "id");
            return nullptr;
        }
        opts = zuvo_opts_find(list, nullptr);
        if (opts) {
            return opts;
        }
    } else if (id) {
        assert(fail_if_exists);
        if (!id_wellformed(id)) {
            error_setg(errp, "Parameter '%s' expects %s", "id", "an identifier");
            error_append_hint(errp, "Identifiers consist of letters, digits, "
                                    "'-', '.', '_', starting with a letter.\n");
            return nullptr;
        }
        if (zuvo_opts_find(list, id)) {
            error_setg(errp, "Duplicate ID '%s' for %s", id, list->name);
            return nullptr;
        }
    }
    opts = g_new0(ZuvoOpts, 1);
    opts->id = g_strdup(id);
    opts->list = list;
    loc_save(&opts->loc);
    ZTAILQ_INIT(&opts->head);
    ZTAILQ_INSERT_TAIL(&list->head, opts, next);
    return opts;
}

ZuvoOpts *zuvo_opts_create_private(ZuvoOptsList *list)
{
    ZuvoOpts *opts = g_new0(ZuvoOpts, 1);
    opts->list = list;
    ZTAILQ_INIT(&opts->head);
    // Left unlinked (null back link): zuvo_opts_del then leaves the group alone.
    opts->next.tqe_circ.tql_prev = nullptr;
    return opts;
}

const char *zuvo_opts_id(ZuvoOpts *opts)
{
    return opts->id;
}

void zuvo_opts_set_id(ZuvoOpts *opts, char *id)
{
    if (opts->id != id) {
        g_free(opts->id);
    }
    opts->id = id;
}

void zuvo_opts_loc_restore(ZuvoOpts *opts)
{
    loc_restore(&opts->loc);
}

void zuvo_opts_del(ZuvoOpts *opts)
{
    ZuvoOpt *opt;

    if (opts == nullptr) {
        return;
    }
    while ((opt = ZTAILQ_FIRST(&opts->head)) != nullptr) {
        zuvo_opt_del(opt);
    }
    if (opts->next.tqe_circ.tql_prev) {
        ZTAILQ_REMOVE(&opts->list->head, opts, next);
    }
    g_free(opts->id);
    g_free(opts);
}

void zuvo_opts_reset(ZuvoOptsList *list)
{
    ZuvoOpts *opts, *next_opts;

    opts_list_init_head(list);
    ZTAILQ_FOREACH_SAFE(opts, &list->head, next, next_opts) {
        zuvo_opts_del(opts);
    }
}

int zuvo_opts_foreach(ZuvoOptsList *list, zuvo_opts_loopfunc func, void *opaque, Error **errp)
{
    Location loc;
    ZuvoOpts *opts, *next_opts;
    int rc = 0;

    opts_list_init_head(list);
    loc_push_none(&loc);
    ZTAILQ_FOREACH_SAFE(opts, &list->head, next, next_opts) {
        loc_restore(&opts->loc);
        rc = func(opaque, opts, errp);
        if (rc) {
            break;
        }
        assert(!errp || !*errp);
    }
    loc_pop(&loc);
    return rc;
}

// ---- reading options ----

ZuvoOpt *zuvo_opt_find(ZuvoOpts *opts, const char *name)
{
    ZuvoOpt *opt;

    ZTAILQ_FOREACH_REVERSE(opt, &opts->head, next) {
        if (strcmp(opt->name, name) == 0) {
            return opt;
        }
    }
    return nullptr;
}

const char *zuvo_opt_get(ZuvoOpts *opts, const char *name)
{
    if (opts == nullptr) {
        return nullptr;
    }
    ZuvoOpt *opt = zuvo_opt_find(opts, name);
    if (!opt) {
        return find_default_by_name(opts, name);
    }
    return opt->str;
}

char *zuvo_opt_get_del(ZuvoOpts *opts, const char *name)
{
    if (opts == nullptr) {
        return nullptr;
    }
    ZuvoOpt *opt = zuvo_opt_find(opts, name);
    if (!opt) {
        return g_strdup(find_default_by_name(opts, name));
    }
    char *str = opt->str;
    opt->str = nullptr;
    zuvo_opt_del_all(opts, name);
    return str;
}

// The last pair of NAME, whose description must have TYPE (a typed read of
// another type is a broken contract).
static ZuvoOpt *zuvo_opt_find_typed(ZuvoOpts *opts, const char *name, ZuvoOptType type)
{
    ZuvoOpt *opt = zuvo_opt_find(opts, name);

    if (opt) {
        switch (type) {
        case ZUVO_OPT_BOOL:
            assert(opt->desc && opt->desc->type == ZUVO_OPT_BOOL);
            break;
        case ZUVO_OPT_NUMBER:
            assert(opt->desc && opt->desc->type == ZUVO_OPT_NUMBER);
            break;
        case ZUVO_OPT_SIZE:
            assert(opt->desc && opt->desc->type == ZUVO_OPT_SIZE);
            break;
        default:
            g_assert_not_reached();
        }
    }
    return opt;
}

static bool zuvo_opt_get_bool_helper(ZuvoOpts *opts, const char *name, bool defval, bool del)
{
    if (opts == nullptr) {
        return defval;
    }
    ZuvoOpt *opt = zuvo_opt_find_typed(opts, name, ZUVO_OPT_BOOL);
    if (opt == nullptr) {
        const char *def_val = find_default_by_name(opts, name);
        if (def_val) {
            parse_option_bool(name, def_val, &defval, &error_abort);
        }
        return defval;
    }
    bool ret = opt->value.boolean;
    if (del) {
        zuvo_opt_del_all(opts, name);
    }
    return ret;
}

// Number and size options.
static uint64_t zuvo_opt_get_uint_helper(ZuvoOpts *opts, const char *name, uint64_t defval,
                                         bool del, ZuvoOptType type)
{
    if (opts == nullptr) {
        return defval;
    }
    ZuvoOpt *opt = zuvo_opt_find_typed(opts, name, type);
    if (opt == nullptr) {
        const char *def_val = find_default_by_name(opts, name);
        if (def_val) {
            auto parse = type == ZUVO_OPT_NUMBER ? parse_option_number : parse_option_size;
            parse(name, def_val, &defval, &error_abort);
        }
        return defval;
    }
    uint64_t ret = opt->value.uint;
    if (del) {
        zuvo_opt_del_all(opts, name);
    }
    return ret;
}

bool zuvo_opt_get_bool(ZuvoOpts *opts, const char *name, bool defval)
{
    return zuvo_opt_get_bool_helper(opts, name, defval, false);
}

uint64_t zuvo_opt_get_number(ZuvoOpts *opts, const char *name, uint64_t defval)
{
    return zuvo_opt_get_uint_helper(opts, name, defval, false, ZUVO_OPT_NUMBER);
}

uint64_t zuvo_opt_get_size(ZuvoOpts *opts, const char *name, uint64_t defval)
{
    return zuvo_opt_get_uint_helper(opts, name, defval, false, ZUVO_OPT_SIZE);
}

bool zuvo_opt_get_bool_del(ZuvoOpts *opts, const char *name, bool defval)
{
    return zuvo_opt_get_bool_helper(opts, name, defval, true);
}

uint64_t zuvo_opt_get_number_del(ZuvoOpts *opts, const char *name, uint64_t defval)
{
    return zuvo_opt_get_uint_helper(opts, name, defval, true, ZUVO_OPT_NUMBER);
}

uint64_t zuvo_opt_get_size_del(ZuvoOpts *opts, const char *name, uint64_t defval)
{
    return zuvo_opt_get_uint_helper(opts, name, defval, true, ZUVO_OPT_SIZE);
}

bool zuvo_opt_has_any(ZuvoOpts *opts, const char *const *names)
{
    for (int i = 0; names[i]; i++) {
        if (zuvo_opt_get(opts, names[i])) {
            return true;
        }
    }
    return false;
}

bool zuvo_opt_has_help_opt(ZuvoOpts *opts)
{
    ZuvoOpt *opt;

    ZTAILQ_FOREACH_REVERSE(opt, &opts->head, next) {
        if (is_help_option(opt->name)) {
            return true;
        }
    }
    return false;
}

void zuvo_opt_iter_init(ZuvoOptsIter *iter, ZuvoOpts *opts, const char *name)
{
    iter->opts = opts;
    iter->opt = ZTAILQ_FIRST(&opts->head);
    iter->name = name;
}

const char *zuvo_opt_iter_next(ZuvoOptsIter *iter)
{
    ZuvoOpt *opt = iter->opt;

    if (iter->name) {
        while (opt && strcmp(opt->name, iter->name) != 0) {
            opt = ZTAILQ_NEXT(opt, next);
        }
    }
    iter->opt = opt ? ZTAILQ_NEXT(opt, next) : nullptr;
    return opt ? opt->str : nullptr;
}

int zuvo_opt_foreach(ZuvoOpts *opts, zuvo_opt_loopfunc func, void *opaque, Error **errp)
{
    ZuvoOpt *opt;

    ZTAILQ_FOREACH(opt, &opts->head, next) {
        int rc = func(opaque, opt->name, opt->str, errp);
        if (rc) {
            return rc;
        }
        assert(!errp || !*errp);
    }
    return 0;
}

// ---- setting options ----

bool zuvo_opt_set(ZuvoOpts *opts, const char *name, const char *value, Error **errp)
{
    ZuvoOpt *opt = opt_create(opts, g_strdup(name), g_strdup(value));

    if (!opt_validate(opt, errp)) {
        zuvo_opt_del(opt);
        return false;
    }
    return true;
}

// Looks the description up for the typed setters.
static bool opt_find_desc_for_set(ZuvoOpts *opts, const char *name, const ZuvoOptDesc **desc,
                                  Error **errp)
{
    *desc = find_desc_by_name(opts->list->desc, name);
    if (!*desc && !opts_accepts_any(opts->list)) {
        error_setg(errp, "Invalid parameter '%s'", name);
        return false;
    }
    return true;
}

bool zuvo_opt_set_bool(ZuvoOpts *opts, const char *name, bool val, Error **errp)
{
    const ZuvoOptDesc *desc;

    if (!opt_find_desc_for_set(opts, name, &desc, errp)) {
        return false;
    }
    ZuvoOpt *opt = opt_create(opts, g_strdup(name), g_strdup(val ? "on" : "off"));
    opt->desc = desc;
    opt->value.boolean = val;
    return true;
}

bool zuvo_opt_set_number(ZuvoOpts *opts, const char *name, int64_t val, Error **errp)
{
    const ZuvoOptDesc *desc;

    if (!opt_find_desc_for_set(opts, name, &desc, errp)) {
        return false;
    }
    ZuvoOpt *opt = opt_create(opts, g_strdup(name), g_strdup_printf("%" PRId64, val));
    opt->desc = desc;
    opt->value.uint = val;
    return true;
}

int zuvo_opt_unset(ZuvoOpts *opts, const char *name)
{
    assert(opts_accepts_any(opts->list));
    ZuvoOpt *opt = zuvo_opt_find(opts, name);
    if (!opt) {
        return -1;
    }
    zuvo_opt_del(opt);
    return 0;
}

// ---- dictionaries ----

static bool zuvo_opts_from_zdict_entry(ZuvoOpts *opts, const ZDictEntry *entry, Error **errp)
{
    const char *key = zdict_entry_key(entry);
    ZObject *obj = zdict_entry_value(entry);
    g_autofree char *tmp = nullptr;
    const char *value;

    if (strcmp(key, "id") == 0) {
        return true;
    }
    switch (zobject_type(obj)) {
    case ZTYPE_ZSTRING:
        value = zstring_get_str(zobject_to(ZString, obj));
        break;
    case ZTYPE_ZNUM:
        tmp = znum_to_string(zobject_to(ZNum, obj));
        value = tmp;
        break;
    case ZTYPE_ZBOOL:
        value = zbool_get_bool(zobject_to(ZBool, obj)) ? "on" : "off";
        break;
    default:
        return true;
    }
    return zuvo_opt_set(opts, key, value, errp);
}

ZuvoOpts *zuvo_opts_from_zdict(ZuvoOptsList *list, const ZDict *zdict, Error **errp)
{
    ZuvoOpts *opts = zuvo_opts_create(list, zdict_get_try_str(zdict, "id"), true, errp);

    if (opts == nullptr) {
        return nullptr;
    }
    for (const ZDictEntry *entry = zdict_first(zdict); entry; entry = zdict_next(zdict, entry)) {
        if (!zuvo_opts_from_zdict_entry(opts, entry, errp)) {
            zuvo_opts_del(opts);
            return nullptr;
        }
    }
    return opts;
}

bool zuvo_opts_absorb_zdict(ZuvoOpts *opts, ZDict *zdict, Error **errp)
{
    const ZDictEntry *entry = zdict_first(zdict);

    while (entry != nullptr) {
        const ZDictEntry *next_entry = zdict_next(zdict, entry);
        const char *key = zdict_entry_key(entry);

        if (opts_accepts_any(opts->list) || find_desc_by_name(opts->list->desc, key)) {
            if (!zuvo_opts_from_zdict_entry(opts, entry, errp)) {
                return false;
            }
            g_autofree char *k = g_strdup(key);
            zdict_del(zdict, k);
        }
        entry = next_entry;
    }
    return true;
}

ZDict *zuvo_opts_to_zdict_filtered(ZuvoOpts *opts, ZDict *zdict, ZuvoOptsList *list, bool del)
{
    ZuvoOpt *opt, *next_opt;

    if (!zdict) {
        zdict = zdict_new();
    }
    if (opts->id) {
        zdict_put_str(zdict, "id", opts->id);
    }
    ZTAILQ_FOREACH_SAFE(opt, &opts->head, next, next_opt) {
        if (list && !find_desc_by_name(list->desc, opt->name)) {
            continue;
        }
        zdict_put_str(zdict, opt->name, opt->str);
        if (del) {
            zuvo_opt_del(opt);
        }
    }
    return zdict;
}

ZDict *zuvo_opts_to_zdict(ZuvoOpts *opts, ZDict *zdict)
{
    return zuvo_opts_to_zdict_filtered(opts, zdict, nullptr, false);
}

bool zuvo_opts_validate(ZuvoOpts *opts, const ZuvoOptDesc *desc, Error **errp)
{
    ZuvoOpt *opt;

    assert(opts_accepts_any(opts->list));
    ZTAILQ_FOREACH(opt, &opts->head, next) {
        opt->desc = find_desc_by_name(desc, opt->name);
        if (!opt->desc) {
            error_setg(errp, "Invalid parameter '%s'", opt->name);
            return false;
        }
        if (!zuvo_opt_parse(opt, errp)) {
            return false;
        }
    }
    return true;
}

// ---- printing ----

// Prints VALUE with every comma doubled, so the output parses back.
static void escaped_print(const char *value)
{
    for (const char *p = value; *p; p++) {
        if (*p == ',') {
            putchar(',');
        }
        putchar(*p);
    }
}

void zuvo_opts_print(ZuvoOpts *opts, const char *separator)
{
    const ZuvoOptDesc *desc = opts->list->desc;
    const char *sep = "";
    ZuvoOpt *opt;

    if (opts->id) {
        printf("id=%s", opts->id);
        sep = separator;
    }

    if (desc[0].name == nullptr) {
        ZTAILQ_FOREACH(opt, &opts->head, next) {
            printf("%s%s=", sep, opt->name);
            escaped_print(opt->str);
            sep = separator;
        }
        return;
    }
    for (; desc->name; desc++) {
        opt = zuvo_opt_find(opts, desc->name);
        const char *value = opt ? opt->str : desc->def_value_str;
        if (!value) {
            continue;
        }
        if (desc->type == ZUVO_OPT_STRING) {
            printf("%s%s=", sep, desc->name);
            escaped_print(value);
        } else if ((desc->type == ZUVO_OPT_SIZE || desc->type == ZUVO_OPT_NUMBER) && opt) {
            printf("%s%s=%lld", sep, desc->name, (long long)opt->value.uint);
        } else {
            printf("%s%s=%s", sep, desc->name, value);
        }
        sep = separator;
    }
}

static const char *opt_type_to_string(ZuvoOptType type)
{
    switch (type) {
    case ZUVO_OPT_STRING:
        return "str";
    case ZUVO_OPT_BOOL:
        return "bool (on/off)";
    case ZUVO_OPT_NUMBER:
        return "num";
    case ZUVO_OPT_SIZE:
        return "size";
    }
    g_assert_not_reached();
}

void zuvo_opts_print_help(ZuvoOptsList *list, bool print_caption)
{
    GPtrArray *lines = g_ptr_array_new_with_free_func(g_free);

    for (const ZuvoOptDesc *desc = list->desc; desc && desc->name; desc++) {
        GString *str = g_string_new(nullptr);
        g_string_append_printf(str, "  %s=<%s>", desc->name, opt_type_to_string(desc->type));
        if (desc->help) {
            if (str->len < 24) {
                g_string_append_printf(str, "%*s", 24 - (int)str->len, "");
            }
            g_string_append_printf(str, " - %s", desc->help);
        }
        g_ptr_array_add(lines, g_string_free(str, false));
    }

    g_ptr_array_sort(lines, (GCompareFunc)zuvo_pstrcmp0);
    if (print_caption && lines->len > 0) {
        if (list->name) {
            printf("%s options:\n", list->name);
        } else {
            printf("Options:\n");
        }
    } else if (lines->len == 0) {
        if (list->name) {
            printf("There are no options for %s.\n", list->name);
        } else {
            printf("No options available.\n");
        }
    }
    for (guint i = 0; i < lines->len; i++) {
        printf("%s\n", (const char *)lines->pdata[i]);
    }
    g_ptr_array_free(lines, true);
}

// ---- merged description groups ----

static size_t count_opts_list(const ZuvoOptsList *list)
{
    size_t n = 0;

    if (!list) {
        return 0;
    }
    while (list->desc[n].name) {
        n++;
    }
    return n;
}

ZuvoOptsList *zuvo_opts_append(ZuvoOptsList *dst, ZuvoOptsList *list)
{
    if (!list) {
        return dst;
    }
    size_t num_dst = count_opts_list(dst);
    size_t num_opts = num_dst + count_opts_list(list);
    bool fresh = dst == nullptr;
    bool empty = fresh || ZTAILQ_EMPTY(&dst->head);

    dst = static_cast<ZuvoOptsList *>(
        g_realloc(dst, sizeof(ZuvoOptsList) + (num_opts + 1) * sizeof(ZuvoOptDesc)));
    if (fresh) {
        dst->name = nullptr;
        dst->implied_opt_name = nullptr;
        dst->merge_lists = false;
    }
    if (empty) {
        // an empty list's head points at itself, which moved with the block
        ZTAILQ_INIT(&dst->head);
    }
    dst->desc[num_dst].name = nullptr;

    for (size_t i = 0; list->desc[i].name; i++) {
        if (!find_desc_by_name(dst->desc, list->desc[i].name)) {
            dst->desc[num_dst++] = list->desc[i];
            dst->desc[num_dst].name = nullptr;
        }
    }
    return dst;
}

void zuvo_opts_free(ZuvoOptsList *list)
{
    g_free(list);
}
