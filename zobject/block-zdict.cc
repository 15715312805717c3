// Conversions between nested option trees and flat dictionaries with dotted
// keys, and the dictionary surgery the block layer does on its options.
#include "util/osdep.h"

#include "block/zdict.h"
#include "util/cutils.h"
#include "util/error.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

static bool key_starts_with(const char *key, const char *start, const char **rest)
{
    size_t len = strlen(start);
    if (strncmp(key, start, len)) {
        return false;
    }
    if (rest) {
        *rest = key + len;
    }
    return true;
}

void zdict_copy_default(ZDict *dst, ZDict *src, const char *key)
{
    if (zdict_haskey(dst, key)) {
        return;
    }
    ZObject *val = zdict_get(src, key);
    if (val) {
        zdict_put_obj(dst, key, zobject_ref(val));
    }
}

void zdict_set_default_str(ZDict *dst, const char *key, const char *val)
{
    if (zdict_haskey(dst, key)) {
        return;
    }
    zdict_put_str(dst, key, val);
}

static void zdict_flatten_zdict(ZDict *zdict, ZDict *target, const char *prefix);

static void zdict_flatten_zlist(ZList *zlist, ZDict *target, const char *prefix)
{
    // Always reached from a dictionary being flattened, which drops the
    // whole list afterwards, so the list itself is left alone.
    assert(prefix);

    int i = 0;
    for (const ZListEntry *entry = zlist_first(zlist); entry; entry = zlist_next(entry), i++) {
        ZObject *value = zlist_entry_obj(entry);
        ZDict *dict_val = zobject_to(ZDict, value);
        ZList *list_val = zobject_to(ZList, value);
        char *new_key = g_strdup_printf("%s.%i", prefix, i);

        // Empty containers are kept as values.
        if (dict_val && zdict_size(dict_val)) {
            zdict_flatten_zdict(dict_val, target, new_key);
        } else if (list_val && !zlist_empty(list_val)) {
            zdict_flatten_zlist(list_val, target, new_key);
        } else {
            zdict_put_obj(target, new_key, zobject_ref(value));
        }
        g_free(new_key);
    }
}

static void zdict_flatten_zdict(ZDict *zdict, ZDict *target, const char *prefix)
{
    const ZDictEntry *entry = zdict_first(zdict);

    while (entry) {
        const ZDictEntry *next = zdict_next(zdict, entry);
        ZObject *value = zdict_entry_value(entry);
        ZDict *dict_val = zobject_to(ZDict, value);
        ZList *list_val = zobject_to(ZList, value);
        char *new_key = prefix ? g_strdup_printf("%s.%s", prefix, entry->key) : nullptr;
        const char *key = new_key ? new_key : entry->key;

        if (dict_val && zdict_size(dict_val)) {
            zdict_flatten_zdict(dict_val, target, key);
            if (target == zdict) {
                zdict_del(zdict, entry->key);
            }
        } else if (list_val && !zlist_empty(list_val)) {
            zdict_flatten_zlist(list_val, target, key);
            if (target == zdict) {
                zdict_del(zdict, entry->key);
            }
        } else if (target != zdict) {
            zdict_put_obj(target, key, zobject_ref(value));
        }

        g_free(new_key);
        entry = next;
    }
}

void zdict_flatten(ZDict *zdict)
{
    zdict_flatten_zdict(zdict, zdict, nullptr);
}

void zdict_extract_subzdict(ZDict *src, ZDict **dst, const char *start)
{
    if (dst) {
        *dst = zdict_new();
    }
    const ZDictEntry *entry = zdict_first(src);
    while (entry) {
        const ZDictEntry *next = zdict_next(src, entry);
        const char *p;
        if (key_starts_with(entry->key, start, &p)) {
            if (dst) {
                zdict_put_obj(*dst, p, zobject_ref(entry->value));
            }
            zdict_del(src, entry->key);
        }
        entry = next;
    }
}

int zdict_count_prefixed_entries(const ZDict *src, const char *start)
{
    int count = 0;

    for (const ZDictEntry *e = zdict_first(src); e; e = zdict_next(src, e)) {
        if (key_starts_with(e->key, start, nullptr)) {
            if (count == INT_MAX) {
                return -ERANGE;
            }
            count++;
        }
    }
    return count;
}

void zdict_array_split(ZDict *src, ZList **dst)
{
    *dst = zlist_new();

    for (unsigned i = 0; i < UINT_MAX; i++) {
        char indexstr[32], prefix[32];
        int ret;

        ret = snprintf(indexstr, sizeof(indexstr), "%u", i);
        assert(ret > 0 && (size_t)ret < sizeof(indexstr));
        ZObject *subzobj = zdict_get(src, indexstr);

        ret = snprintf(prefix, sizeof(prefix), "%u.", i);
        assert(ret > 0 && (size_t)ret < sizeof(prefix));
        // An overflowing count counts as present.
        bool is_subzdict = zdict_count_prefixed_entries(src, prefix) != 0;

        // Element i is either one entry "i" or entries "i.*", never both.
        if (!subzobj == !is_subzdict) {
            break;
        }

        ZObject *element;
        if (is_subzdict) {
            ZDict *subzdict;
            zdict_extract_subzdict(src, &subzdict, prefix);
            assert(zdict_size(subzdict) > 0);
            element = ZOBJECT(subzdict);
        } else {
            element = zobject_ref(subzobj);
            zdict_del(src, indexstr);
        }
        zlist_append_obj(*dst, element);
    }
}

int zdict_array_entries(ZDict *src, const char *subzdict)
{
    size_t subzdict_len = strlen(subzdict);
    uint64_t entries = 0;
    unsigned i;

    assert(!subzdict_len || subzdict[subzdict_len - 1] == '.');

    // Count the elements and make sure they are consecutive.
    for (i = 0; i < INT_MAX; i++) {
        char *prefix = g_strdup_printf("%s%u.", subzdict, i);
        int subzdict_entries = zdict_count_prefixed_entries(src, prefix);

        prefix[strlen(prefix) - 1] = 0;
        bool subzobj = zdict_haskey(src, prefix);
        g_free(prefix);

        if (subzdict_entries < 0) {
            return subzdict_entries;
        }
        if (subzobj && subzdict_entries) {
            return -EINVAL;
        } else if (!subzobj && !subzdict_entries) {
            break;
        }
        entries += subzdict_entries ? subzdict_entries : 1;
    }

    // Everything outside the prefix counts as handled.
    for (const ZDictEntry *e = zdict_first(src); e; e = zdict_next(src, e)) {
        if (!key_starts_with(zdict_entry_key(e), subzdict, nullptr)) {
            entries++;
        }
    }

    // Something under the prefix that is not a consecutive element?
    if (zdict_size(src) != entries) {
        return -EINVAL;
    }
    return (int)i;
}

// Splits at the first "." that is not part of a ".." pair; the prefix comes
// back unescaped, the suffix (or null) still escaped.
static void zdict_split_flat_key(const char *key, char **prefix, const char **suffix)
{
    const char *separator = nullptr;

    do {
        separator = separator ? separator + 2 : key;
        separator = strchr(separator, '.');
    } while (separator && separator[1] == '.');

    if (separator) {
        *prefix = g_strndup(key, separator - key);
        *suffix = separator + 1;
    } else {
        *prefix = g_strdup(key);
        *suffix = nullptr;
    }

    size_t i, j;
    for (i = 0, j = 0; (*prefix)[i] != '\0'; i++, j++) {
        if ((*prefix)[i] == '.') {
            assert((*prefix)[i + 1] == '.');
            i++;
        }
        (*prefix)[j] = (*prefix)[i];
    }
    (*prefix)[j] = '\0';
}

// 1 when every key is a list index, 0 when none is, -1 with an error
// otherwise.
static int zdict_is_list(ZDict *maybe_list, Error **errp)
{
    int64_t len = 0;
    int64_t max = -1;
    int is_list = -1;

    for (const ZDictEntry *e = zdict_first(maybe_list); e; e = zdict_next(maybe_list, e)) {
        int64_t val = 0;
        int is_index = !zuvo_strtoi64(e->key, nullptr, 10, &val);

        if (is_list == -1) {
            is_list = is_index;
        }
        if (is_index != is_list) {
            error_setg(errp, "Cannot mix list and non-list keys");
            return -1;
        }
        if (is_index) {
            len++;
            if (val > max) {
                max = val;
            }
        }
    }

    if (is_list == -1) {
        assert(!zdict_size(maybe_list));
        is_list = 0;
    }

    // Not a complete check ("1" and "01" count twice); the lookup by
    // index below catches what it misses.
    if (len != max + 1) {
        error_setg(errp, "List indices are not contiguous, saw %zd elements but %zd largest index",
                   (ssize_t)len, (ssize_t)max);
        return -1;
    }
    return is_list;
}

ZObject *zdict_crumple(const ZDict *src, Error **errp)
{
    ZDict *two_level = zdict_new();
    ZDict *multi_level = nullptr;
    ZObject *dst = nullptr;
    // The sub-dictionaries made here; a dictionary value taken from src
    // counts as a scalar, so it is never filled (src stays unchanged).
    GHashTable *made = g_hash_table_new(nullptr, nullptr);
    int is_list;

    // Step 1: split the flat dictionary into two levels.
    for (const ZDictEntry *ent = zdict_first(src); ent; ent = zdict_next(src, ent)) {
        ZDict *dict_val = zobject_to(ZDict, ent->value);
        ZList *list_val = zobject_to(ZList, ent->value);
        char *prefix = nullptr;
        const char *suffix = nullptr;

        if ((dict_val && zdict_size(dict_val)) || (list_val && !zlist_empty(list_val))) {
            error_setg(errp, "Value %s is not flat", ent->key);
            goto error;
        }

        zdict_split_flat_key(ent->key, &prefix, &suffix);
        ZObject *child = zdict_get(two_level, prefix);
        ZDict *child_dict = zobject_to(ZDict, child);
        if (child_dict && !g_hash_table_contains(made, child_dict)) {
            child_dict = nullptr;
        }

        if (child && (!child_dict || !suffix)) {
            g_free(prefix);
            error_setg(errp, "Cannot mix scalar and non-scalar keys");
            goto error;
        }

        if (suffix) {
            if (!child_dict) {
                child_dict = zdict_new();
                g_hash_table_add(made, child_dict);
                zdict_put(two_level, prefix, child_dict);
            }
            zdict_put_obj(child_dict, suffix, zobject_ref(ent->value));
        } else {
            zdict_put_obj(two_level, prefix, zobject_ref(ent->value));
        }
        g_free(prefix);
    }

    // Step 2: crumple the sub-dictionaries.
    multi_level = zdict_new();
    for (const ZDictEntry *ent = zdict_first(two_level); ent; ent = zdict_next(two_level, ent)) {
        ZDict *dict_val = zobject_to(ZDict, ent->value);
        if (dict_val && g_hash_table_contains(made, dict_val)) {
            ZObject *child = zdict_crumple(dict_val, errp);
            if (!child) {
                goto error;
            }
            zdict_put_obj(multi_level, ent->key, child);
        } else {
            zdict_put_obj(multi_level, ent->key, zobject_ref(ent->value));
        }
    }
    zobject_unref(two_level);
    two_level = nullptr;

    // Step 3: a dictionary of indices becomes a list.
    is_list = zdict_is_list(multi_level, errp);
    if (is_list < 0) {
        goto error;
    }

    if (is_list) {
        ZList *list = zlist_new();
        dst = ZOBJECT(list);
        for (size_t i = 0; i < zdict_size(multi_level); i++) {
            char *key = g_strdup_printf("%zu", i);
            ZObject *child = zdict_get(multi_level, key);
            g_free(key);
            if (!child) {
                error_setg(errp, "Missing list index %zu", i);
                goto error;
            }
            zlist_append_obj(list, zobject_ref(child));
        }
        zobject_unref(multi_level);
        multi_level = nullptr;
    } else {
        dst = ZOBJECT(multi_level);
    }
    g_hash_table_destroy(made);
    return dst;

error:
    g_hash_table_destroy(made);
    zobject_unref(two_level);
    zobject_unref(multi_level);
    zobject_unref(dst);
    return nullptr;
}

void zdict_join(ZDict *dest, ZDict *src, bool overwrite)
{
    const ZDictEntry *entry = zdict_first(src);

    while (entry) {
        const ZDictEntry *next = zdict_next(src, entry);
        if (overwrite || !zdict_haskey(dest, entry->key)) {
            zdict_put_obj(dest, entry->key, zobject_ref(entry->value));
            zdict_del(src, entry->key);
        }
        entry = next;
    }
}

bool zdict_rename_keys(ZDict *zdict, const ZDictRenames *renames, Error **errp)
{
    for (; renames->from; renames++) {
        if (!zdict_haskey(zdict, renames->from)) {
            continue;
        }
        if (zdict_haskey(zdict, renames->to)) {
            error_setg(errp, "'%s' and its alias '%s' can't be used at the same time",
                       renames->to, renames->from);
            return false;
        }
        ZObject *zobj = zdict_get(zdict, renames->from);
        zdict_put_obj(zdict, renames->to, zobject_ref(zobj));
        zdict_del(zdict, renames->from);
    }
    return true;
}
