// Key-value option syntax.  Keys are fragments separated by "."; the first
// is a schema name, later ones names or list indices.  Values run to the
// next single comma (",," is a literal comma).  The first element may omit
// its key when the caller names an implied one.
#include "util/osdep.h"

#include "util/cutils.h"
#include "util/error.h"
#include "util/keyval.h"
#include "zapi/util.h"
#include "zobject/zlist.h"
#include "zobject/zstring.h"

// Every key fragment must fit this buffer, terminator included.
#define KEYVAL_FRAGMENT_MAX 128

// The index a key fragment names, capped at INT_MAX, or a negative errno
// when it is not an index.  Without end the whole text must be digits.
static int key_to_index(const char *key, const char **end)
{
    uint32_t index = 0;

    if (*key < '0' || *key > '9') {
        return -EINVAL;
    }
    int ret = zuvo_strtoul(key, end, 10, &index);
    if (ret) {
        return ret == -ERANGE ? INT_MAX : ret;
    }
    return index <= INT_MAX ? (int)index : INT_MAX;
}

// Stores value (a string) or, for a null value, makes sure a dictionary is
// there, under key_in_cur.  key .. key_end is the key text for the message.
static ZObject *keyval_parse_put(ZDict *cur, const char *key_in_cur, ZString *value,
                                 const char *key, const char *key_end, Error **errp)
{
    ZObject *old = zdict_get(cur, key_in_cur);
    ZObject *new_obj;

    if (old) {
        if (zobject_type(old) != (value ? ZTYPE_ZSTRING : ZTYPE_ZDICT)) {
            error_setg(errp, "Parameters '%.*s.*' used inconsistently", (int)(key_end - key),
                       key);
            zobject_unref(value);
            return nullptr;
        }
        if (!value) {
            return old;     // already a dictionary
        }
        new_obj = ZOBJECT(value);   // the last occurrence wins
    } else {
        new_obj = value ? ZOBJECT(value) : ZOBJECT(zdict_new());
    }
    zdict_put_obj(cur, key_in_cur, new_obj);
    return new_obj;
}

static size_t starts_with_help_option(const char *s)
{
    if (*s == '?') {
        return 1;
    }
    if (g_str_has_prefix(s, "help")) {
        return 4;
    }
    return 0;
}

static const char *keyval_parse_one(ZDict *qdict, const char *params, const char *implied_key,
                                    bool *help, Error **errp)
{
    const char *key = params;
    const char *val_end = nullptr;
    size_t len = strcspn(params, "=,");
    char key_in_cur[KEYVAL_FRAGMENT_MAX];
    const char *s;
    GString *val;

    if (len && key[len] != '=') {
        if (starts_with_help_option(key) == len) {
            *help = true;
            s = key + len;
            if (*s == ',') {
                s++;
            }
            return s;
        }
        if (implied_key) {
            key = implied_key;
            val_end = params + len;
            len = strlen(implied_key);
        }
    }
    const char *key_end = key + len;

    // s is the current fragment, which applies to cur; key_in_cur holds
    // the previous fragment.
    ZDict *cur = qdict;
    s = key;
    for (;;) {
        const char *end = nullptr;
        if (s != key && key_to_index(s, &end) >= 0) {
            len = end - s;
        } else {
            int ret = parse_zapi_name(s, false);
            len = ret < 0 ? 0 : ret;
        }
        assert(s + len <= key_end);
        if (!len || (s + len < key_end && s[len] != '.')) {
            assert(key != implied_key);
            error_setg(errp, "Invalid parameter '%.*s'", (int)(key_end - key), key);
            return nullptr;
        }
        if (len >= sizeof(key_in_cur)) {
            assert(key != implied_key);
            error_setg(errp, "Parameter%s '%.*s' is too long",
                       s == key && s + len == key_end ? "" : " fragment", (int)len, s);
            return nullptr;
        }

        if (s != key) {
            ZObject *next = keyval_parse_put(cur, key_in_cur, nullptr, key, s - 1, errp);
            if (!next) {
                return nullptr;
            }
            cur = zobject_to(ZDict, next);
            assert(cur);
        }

        memcpy(key_in_cur, s, len);
        key_in_cur[len] = 0;
        s += len;

        if (*s != '.') {
            break;
        }
        s++;
    }

    if (key == implied_key) {
        assert(!*s);
        val = g_string_new_len(params, val_end - params);
        s = val_end;
        if (*s == ',') {
            s++;
        }
    } else {
        if (*s != '=') {
            error_setg(errp, "Expected '=' after parameter '%.*s'", (int)(s - key), key);
            return nullptr;
        }
        s++;

        val = g_string_new(nullptr);
        for (;;) {
            if (!*s) {
                break;
            } else if (*s == ',') {
                s++;
                if (*s != ',') {
                    break;
                }
            }
            g_string_append_c(val, *s++);
        }
    }

    if (!keyval_parse_put(cur, key_in_cur, zstring_from_gstring(val), key, key_end, errp)) {
        return nullptr;
    }
    return s;
}

// The path of fragments, innermost first, as "a.b." (empty at the root).
static char *reassemble_key(GSList *key)
{
    GString *s = g_string_new("");

    for (GSList *p = key; p; p = p->next) {
        g_string_prepend_c(s, '.');
        g_string_prepend(s, static_cast<const char *>(p->data));
    }
    return g_string_free(s, false);
}

// Turns every dictionary whose keys are all indices into a list, innermost
// first.  Returns cur itself, its list form, or null with an error.
static ZObject *keyval_listify(ZDict *cur, GSList *key_of_cur, Error **errp)
{
    GSList key_node = { .data = nullptr, .next = key_of_cur };
    bool has_index = false;
    bool has_member = false;

    for (const ZDictEntry *ent = zdict_first(cur); ent; ent = zdict_next(cur, ent)) {
        if (key_to_index(ent->key, nullptr) >= 0) {
            has_index = true;
        } else {
            has_member = true;
        }

        ZDict *zdict = zobject_to(ZDict, ent->value);
        if (!zdict) {
            continue;
        }
        key_node.data = ent->key;
        ZObject *val = keyval_listify(zdict, &key_node, errp);
        if (!val) {
            return nullptr;
        }
        if (val != ent->value) {
            zdict_put_obj(cur, ent->key, val);  // in place: the walk goes on
        }
    }

    if (has_index && has_member) {
        char *key = reassemble_key(key_of_cur);
        error_setg(errp, "Parameters '%s*' used inconsistently", key);
        g_free(key);
        return nullptr;
    }
    if (!has_index) {
        return ZOBJECT(cur);
    }

    // One slot more than there are entries, so that a gap always shows:
    // indices at or beyond the size are not stored but raise max_index.
    size_t nelt = zdict_size(cur) + 1;
    ZObject **elt = g_new0(ZObject *, nelt);
    int max_index = -1;
    for (const ZDictEntry *ent = zdict_first(cur); ent; ent = zdict_next(cur, ent)) {
        int index = key_to_index(ent->key, nullptr);
        assert(index >= 0);
        if (index > max_index) {
            max_index = index;
        }
        if ((size_t)index < nelt - 1) {
            elt[index] = ent->value;
        }
    }

    ZList *list = zlist_new();
    assert(!elt[nelt - 1]);
    for (int i = 0; (size_t)i < MIN(nelt, (size_t)max_index + 1); i++) {
        if (!elt[i]) {
            char *key = reassemble_key(key_of_cur);
            error_setg(errp, "Parameter '%s%d' missing", key, i);
            g_free(key);
            g_free(elt);
            zobject_unref(list);
            return nullptr;
        }
        zlist_append_obj(list, zobject_ref(elt[i]));
    }
    g_free(elt);
    return ZOBJECT(list);
}

ZDict *keyval_parse_into(ZDict *qdict, const char *params, const char *implied_key, bool *p_help,
                         Error **errp)
{
    bool help = false;

    for (const char *s = params; *s;) {
        s = keyval_parse_one(qdict, s, implied_key, &help, errp);
        if (!s) {
            return nullptr;
        }
        implied_key = nullptr;      // only the first element may omit its key
    }

    if (p_help) {
        *p_help = help;
    } else if (help) {
        error_setg(errp, "Help is not available for this option");
        return nullptr;
    }

    ZObject *listified = keyval_listify(qdict, nullptr, errp);
    if (!listified) {
        return nullptr;
    }
    // Top-level keys are names, never indices.
    assert(listified == ZOBJECT(qdict));
    return qdict;
}

ZDict *keyval_parse(const char *params, const char *implied_key, bool *p_help, Error **errp)
{
    ZDict *qdict = zdict_new();
    ZDict *ret = keyval_parse_into(qdict, params, implied_key, p_help, errp);

    if (!ret) {
        zobject_unref(qdict);
    }
    return ret;
}

static bool keyval_do_merge(ZDict *dest, const ZDict *merged, GString *path, Error **errp)
{
    size_t save_len = path->len;

    for (const ZDictEntry *ent = zdict_first(merged); ent; ent = zdict_next(merged, ent)) {
        ZObject *old_value = zdict_get(dest, ent->key);

        if (old_value) {
            if (zobject_type(old_value) != zobject_type(ent->value)) {
                error_setg(errp, "Parameter '%s%s' used inconsistently", path->str, ent->key);
                return false;
            }
            if (zobject_type(ent->value) == ZTYPE_ZDICT) {
                g_string_append(path, ent->key);
                g_string_append_c(path, '.');
                bool ok = keyval_do_merge(zobject_to(ZDict, old_value),
                                          zobject_to(ZDict, ent->value), path, errp);
                g_string_truncate(path, save_len);
                if (!ok) {
                    return false;
                }
                continue;
            }
            if (zobject_type(ent->value) == ZTYPE_ZLIST) {
                ZList *old_list = zobject_to(ZList, old_value);
                ZList *new_list = zobject_to(ZList, ent->value);
                for (const ZListEntry *item = zlist_first(new_list); item;
                     item = zlist_next(item)) {
                    zlist_append_obj(old_list, zobject_ref(item->value));
                }
                continue;
            }
            assert(zobject_type(ent->value) == ZTYPE_ZSTRING);
        }
        zdict_put_obj(dest, ent->key, zobject_ref(ent->value));
    }
    return true;
}

void keyval_merge(ZDict *dest, const ZDict *merged, Error **errp)
{
    GString *path = g_string_new("");

    keyval_do_merge(dest, merged, path, errp);
    g_string_free(path, true);
}
