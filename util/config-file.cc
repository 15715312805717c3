// The registry of command-line option groups, the configuration-file reader
// ("[group "id"]" headers and "key = "value"" lines) and the conversion of
// flat dotted option dictionaries into option sets.
#include "util/osdep.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/option.h"
#include "block/zdict.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"

ZuvoOptsList *vm_config_groups[48];
ZuvoOptsList *drive_config_groups[5];

static ZuvoOptsList *find_list(ZuvoOptsList **lists, const char *group, Error **errp)
{
    zuvo_load_module_for_opts(group);
    for (int i = 0; lists[i] != nullptr; i++) {
        if (strcmp(lists[i]->name, group) == 0) {
            return lists[i];
        }
    }
    error_setg(errp, "There is no option group '%s'", group);
    return nullptr;
}

ZuvoOptsList *zuvo_find_opts(const char *group)
{
    Error *local_err = nullptr;
    ZuvoOptsList *ret = find_list(vm_config_groups, group, &local_err);

    if (local_err) {
        error_report_err(local_err);
    }
    return ret;
}

ZuvoOptsList *zuvo_find_opts_err(const char *group, Error **errp)
{
    return find_list(vm_config_groups, group, errp);
}

ZuvoOpts *zuvo_find_opts_singleton(const char *group)
{
    ZuvoOptsList *list = zuvo_find_opts(group);
    assert(list);

    ZuvoOpts *opts = zuvo_opts_find(list, nullptr);
    if (!opts) {
        opts = zuvo_opts_create(list, nullptr, false, &error_abort);
    }
    return opts;
}

// Fills the first free slot; the last slot always stays null.
static void add_to_groups(ZuvoOptsList **groups, size_t size, const char *what,
                          ZuvoOptsList *list)
{
    for (size_t i = 0; i < size - 1; i++) {
        if (groups[i] == nullptr) {
            groups[i] = list;
            return;
        }
    }
    fprintf(stderr, "ran out of space in %s\n", what);
    abort();
}

void zuvo_add_opts(ZuvoOptsList *list)
{
    add_to_groups(vm_config_groups, ARRAY_SIZE(vm_config_groups), "vm_config_groups", list);
}

void zuvo_add_drive_opts(ZuvoOptsList *list)
{
    add_to_groups(drive_config_groups, ARRAY_SIZE(drive_config_groups), "drive_config_groups",
                  list);
}

// ---- configuration files ----

// Reads one line into LINE.  False at the end of input.  A line longer than
// the buffer sets *too_long instead of being handed out in pieces, which
// would read its tail as a line of its own.
static bool config_read_line(FILE *fp, char *line, int size, bool *too_long)
{
    *too_long = false;
    if (fgets(line, size, fp) == nullptr) {
        return false;
    }
    size_t len = strlen(line);
    if (len == (size_t)size - 1 && line[len - 1] != '\n') {
        // a line of exactly the buffer's size may still end here
        int c = getc(fp);
        if (c != EOF && c != '\n') {
            *too_long = true;
        }
    }
    return true;
}

int zuvo_config_foreach(FILE *fp, ZuvoConfigCB *cb, void *opaque, const char *fname,
                        Error **errp)
{
    ERRP_GUARD();
    char group[64], arg[64], value[1024], line[1024];
    char section_group[64] = "";
    ZDict *zdict = nullptr;
    Location loc;
    int res = -EINVAL, lno = 0, count = 0;
    bool too_long;

    loc_push_none(&loc);
    while (config_read_line(fp, line, sizeof(line), &too_long)) {
        ++lno;
        if (too_long) {
            loc_set_file(fname, lno);
            error_setg(errp, "parse error");
            goto out;
        }
        if (line[0] == '\n' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            ZDict *section = nullptr;
            if (sscanf(line, "[%63s \"%63[^\"]\"]", group, value) == 2) {
                section = zdict_new();
                zdict_put_str(section, "id", value);
            } else if (sscanf(line, "[%63[^]]]", group) == 1) {
                section = zdict_new();
            }
            if (section) {
                count++;
                if (zdict) {
                    cb(section_group, zdict, opaque, errp);
                    zobject_unref(zdict);
                    zdict = nullptr;
                    if (*errp) {
                        zobject_unref(section);
                        goto out;
                    }
                }
                zdict = section;
                strcpy(section_group, group);
                continue;
            }
        }
        loc_set_file(fname, lno);
        value[0] = '\0';
        if (sscanf(line, " %63s = \"%1023[^\"]\"", arg, value) == 2 ||
            sscanf(line, " %63s = \"\"", arg) == 1) {
            if (zdict == nullptr) {
                error_setg(errp, "no group defined");
                goto out;
            }
            zdict_put_str(zdict, arg, value);
            continue;
        }
        error_setg(errp, "parse error");
        goto out;
    }
    if (ferror(fp)) {
        error_setg_errno(errp, errno, "Cannot read config file");
        goto out;
    }
    res = count;
    if (zdict) {
        cb(section_group, zdict, opaque, errp);
    }
out:
    loc_pop(&loc);
    zobject_unref(zdict);
    return res;
}

void zuvo_config_do_parse(const char *group, ZDict *zdict, void *opaque, Error **errp)
{
    ZuvoOptsList **lists = static_cast<ZuvoOptsList **>(opaque);
    ZuvoOptsList *list = find_list(lists, group, errp);

    if (list) {
        zuvo_opts_from_zdict(list, zdict, errp);
    }
}

int zuvo_config_parse(FILE *fp, ZuvoOptsList **lists, const char *fname, Error **errp)
{
    return zuvo_config_foreach(fp, zuvo_config_do_parse, lists, fname, errp);
}

int zuvo_read_config_file(const char *filename, ZuvoConfigCB *cb, Error **errp)
{
    FILE *f = fopen(filename, "r");

    if (f == nullptr) {
        int err = errno;
        error_setg_file_open(errp, err, filename);
        return -err;
    }
    int ret = zuvo_config_foreach(f, cb, vm_config_groups, filename, errp);
    fclose(f);
    return ret;
}

// ---- flat dotted dictionaries ----

static bool config_parse_zdict_section(ZDict *options, ZuvoOptsList *opts, Error **errp)
{
    g_autoptr(ZDict) subzdict = nullptr;
    g_autoptr(ZList) list = nullptr;
    g_autofree char *prefix = g_strdup_printf("%s.", opts->name);

    zdict_extract_subzdict(options, &subzdict, prefix);
    size_t orig_size = zdict_size(subzdict);
    if (!orig_size) {
        return true;
    }

    ZuvoOpts *subopts = zuvo_opts_create(opts, nullptr, false, errp);
    if (!subopts) {
        return false;
    }
    if (!zuvo_opts_absorb_zdict(subopts, subzdict, errp)) {
        return false;
    }

    size_t enum_size = zdict_size(subzdict);
    if (enum_size == 0) {
        return true;
    }
    if (enum_size < orig_size) {
        error_setg(errp, "Unknown option '%s' for [%s]",
                   zdict_entry_key(zdict_first(subzdict)), opts->name);
        return false;
    }

    // Nothing matched directly: the keys are numbered sections "N.i.key".
    zuvo_opts_del(subopts);
    zdict_array_split(subzdict, &list);
    if (zdict_size(subzdict)) {
        error_setg(errp, "Unused option '%s' for [%s]",
                   zdict_entry_key(zdict_first(subzdict)), opts->name);
        return false;
    }

    unsigned i = 0;
    for (const ZListEntry *entry = zlist_first(list); entry; entry = zlist_next(entry), i++) {
        ZDict *section = zobject_to(ZDict, zlist_entry_obj(entry));
        if (!section) {
            error_setg(errp, "[%s] section (index %u) does not consist of keys", opts->name,
                       i);
            return false;
        }
        g_autofree char *opt_name = g_strdup_printf("%s.%u", opts->name, i);
        subopts = zuvo_opts_create(opts, opt_name, true, errp);
        if (!subopts) {
            return false;
        }
        if (!zuvo_opts_absorb_zdict(subopts, section, errp)) {
            zuvo_opts_del(subopts);
            return false;
        }
        if (zdict_size(section)) {
            error_setg(errp, "[%s] section doesn't support the option '%s'", opts->name,
                       zdict_entry_key(zdict_first(section)));
            zuvo_opts_del(subopts);
            return false;
        }
    }
    return true;
}

bool zuvo_config_parse_zdict(ZDict *options, ZuvoOptsList **lists, Error **errp)
{
    for (int i = 0; lists[i]; i++) {
        if (!config_parse_zdict_section(options, lists[i], errp)) {
            return false;
        }
    }
    return true;
}
