// Option groups and option sets: the classic "name=value,..." configuration
// store behind command-line options and configuration-file sections.  A group
// (ZuvoOptsList) describes its known options; each occurrence of the option
// becomes a set (ZuvoOpts) of string pairs (ZuvoOpt) validated against it.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/error-report.h"

typedef struct Error Error;
typedef struct ZDict ZDict;

typedef enum ZuvoOptType {
    ZUVO_OPT_STRING = 0,
    ZUVO_OPT_BOOL = 1,
    ZUVO_OPT_NUMBER = 2,
    ZUVO_OPT_SIZE = 3,
} ZuvoOptType;

// One known option of a group; a null name ends a table.
typedef struct ZuvoOptDesc {
    const char *name = nullptr;
    ZuvoOptType type = ZUVO_OPT_STRING;
    const char *help = nullptr;
    const char *def_value_str = nullptr; // the default, in option syntax
} ZuvoOptDesc;

typedef struct ZuvoOpt ZuvoOpt;
typedef struct ZuvoOpts ZuvoOpts;

// An option group.  Define one statically as
//   static ZuvoOptsList g = { .name = "x", .head = ZTAILQ_HEAD_INITIALIZER(g.head),
//                             .desc = { { .name = "a" }, {} } };
// An empty description table (first name null) accepts any option unchecked.
typedef struct ZuvoOptsList {
    const char *name = nullptr;
    const char *implied_opt_name = nullptr;
    bool merge_lists = false;
    ZTAILQ_HEAD(, ZuvoOpts) head = {};
    ZuvoOptDesc desc[];
} ZuvoOptsList;

struct ZuvoOpt {
    char *name = nullptr;
    char *str = nullptr;
    const ZuvoOptDesc *desc = nullptr;
    union {
        bool boolean;
        uint64_t uint;
    } value = {};
    ZuvoOpts *opts = nullptr;
    ZTAILQ_ENTRY(ZuvoOpt) next = {};
};

struct ZuvoOpts {
    char *id = nullptr;
    ZuvoOptsList *list = nullptr;
    Location loc = {};
    ZTAILQ_HEAD(, ZuvoOpt) head = {};
    ZTAILQ_ENTRY(ZuvoOpts) next = {};
};

typedef struct ZuvoOptsIter {
    ZuvoOpts *opts = nullptr;
    ZuvoOpt *opt = nullptr;
    const char *name = nullptr;
} ZuvoOptsIter;

// Parsing option strings.
const char *get_opt_value(const char *p, char **value);
bool has_help_option(const char *param);
ZuvoOpts *zuvo_opts_parse_noisily(ZuvoOptsList *list, const char *params, bool permit_abbrev);
ZuvoOpts *zuvo_opts_parse(ZuvoOptsList *list, const char *params, bool permit_abbrev,
                          Error **errp);
bool zuvo_opts_do_parse(ZuvoOpts *opts, const char *params, const char *firstname,
                        Error **errp);

// Value parsers shared with the string and option-set visitors.
bool parse_option_number(const char *name, const char *value, uint64_t *ret, Error **errp);
bool parse_option_size(const char *name, const char *value, uint64_t *ret, Error **errp);

// Creating and finding sets.
ZuvoOpts *zuvo_opts_create(ZuvoOptsList *list, const char *id, bool fail_if_exists,
                           Error **errp);
// A set of the group's options that is not linked into the group, so that
// any thread may parse into it while others do the same; free it with
// zuvo_opts_del, which then leaves the group untouched.
ZuvoOpts *zuvo_opts_create_private(ZuvoOptsList *list);
ZuvoOpts *zuvo_opts_find(ZuvoOptsList *list, const char *id);
const char *zuvo_opts_id(ZuvoOpts *opts);
void zuvo_opts_set_id(ZuvoOpts *opts, char *id);
void zuvo_opts_loc_restore(ZuvoOpts *opts);
void zuvo_opts_del(ZuvoOpts *opts);
void zuvo_opts_reset(ZuvoOptsList *list);

typedef int (*zuvo_opts_loopfunc)(void *opaque, ZuvoOpts *opts, Error **errp);
int zuvo_opts_foreach(ZuvoOptsList *list, zuvo_opts_loopfunc func, void *opaque, Error **errp);

// Reading options: the last pair of a name wins.
ZuvoOpt *zuvo_opt_find(ZuvoOpts *opts, const char *name);
const char *zuvo_opt_get(ZuvoOpts *opts, const char *name);
char *zuvo_opt_get_del(ZuvoOpts *opts, const char *name);
bool zuvo_opt_get_bool(ZuvoOpts *opts, const char *name, bool defval);
uint64_t zuvo_opt_get_number(ZuvoOpts *opts, const char *name, uint64_t defval);
uint64_t zuvo_opt_get_size(ZuvoOpts *opts, const char *name, uint64_t defval);
bool zuvo_opt_get_bool_del(ZuvoOpts *opts, const char *name, bool defval);
uint64_t zuvo_opt_get_number_del(ZuvoOpts *opts, const char *name, uint64_t defval);
uint64_t zuvo_opt_get_size_del(ZuvoOpts *opts, const char *name, uint64_t defval);
bool zuvo_opt_has_any(ZuvoOpts *opts, const char *const *names);
bool zuvo_opt_has_help_opt(ZuvoOpts *opts);

void zuvo_opt_iter_init(ZuvoOptsIter *iter, ZuvoOpts *opts, const char *name);
const char *zuvo_opt_iter_next(ZuvoOptsIter *iter);

typedef int (*zuvo_opt_loopfunc)(void *opaque, const char *name, const char *value,
                                 Error **errp);
int zuvo_opt_foreach(ZuvoOpts *opts, zuvo_opt_loopfunc func, void *opaque, Error **errp);

// Setting options.
bool zuvo_opt_set(ZuvoOpts *opts, const char *name, const char *value, Error **errp);
bool zuvo_opt_set_bool(ZuvoOpts *opts, const char *name, bool val, Error **errp);
bool zuvo_opt_set_number(ZuvoOpts *opts, const char *name, int64_t val, Error **errp);
int zuvo_opt_unset(ZuvoOpts *opts, const char *name);

// Converting to and from dictionaries.
ZuvoOpts *zuvo_opts_from_zdict(ZuvoOptsList *list, const ZDict *zdict, Error **errp);
bool zuvo_opts_absorb_zdict(ZuvoOpts *opts, ZDict *zdict, Error **errp);
ZDict *zuvo_opts_to_zdict(ZuvoOpts *opts, ZDict *zdict);
ZDict *zuvo_opts_to_zdict_filtered(ZuvoOpts *opts, ZDict *zdict, ZuvoOptsList *list, bool del);
bool zuvo_opts_validate(ZuvoOpts *opts, const ZuvoOptDesc *desc, Error **errp);

// Printing, on standard output.
void zuvo_opts_print(ZuvoOpts *opts, const char *separator);
void zuvo_opts_print_help(ZuvoOptsList *list, bool print_caption);

// Merged description groups (descriptions only, allocated).
ZuvoOptsList *zuvo_opts_append(ZuvoOptsList *dst, ZuvoOptsList *list);
void zuvo_opts_free(ZuvoOptsList *list);
