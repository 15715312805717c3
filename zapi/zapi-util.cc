// Schema helpers: enumeration tables, booleans, schema names and small
// conversions of generated types.
#include "util/osdep.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/zapi-builtin-types.h"
#include "zapi/zapi-types-common.h"

const char *zapi_enum_lookup(const ZEnumLookup *lookup, int val)
{
    assert(val >= 0 && val < lookup->size);
    return lookup->array[val];
}

int zapi_enum_parse(const ZEnumLookup *lookup, const char *buf, int def, Error **errp)
{
    if (!buf) {
        return def;
    }
    for (int i = 0; i < lookup->size; i++) {
        if (!strcmp(buf, lookup->array[i])) {
            return i;
        }
    }
    error_setg(errp, "invalid parameter value: %s", buf);
    return def;
}

bool zapi_bool_parse(const char *name, const char *value, bool *obj, Error **errp)
{
    static const char *const yes[] = {"on", "yes", "true", "y"};
    static const char *const no[] = {"off", "no", "false", "n"};
    for (const char *s : yes) {
        if (!strcmp(value, s)) {
            *obj = true;
            return true;
        }
    }
    for (const char *s : no) {
        if (!strcmp(value, s)) {
            *obj = false;
            return true;
        }
    }
    error_setg(errp, "Parameter '%s' expects %s", name, "'on' or 'off'");
    return false;
}

static bool is_name_char(char c)
{
    return g_ascii_isalnum(c) || c == '-' || c == '_';
}

int parse_zapi_name(const char *str, bool complete)
{
    const char *p = str;

    if (*p == '_') {
        // Downstream prefix: "__" then a domain of letters, digits, '-', '.', then "_".
        p++;
        if (*p != '_') {
            return -1;
        }
        while (*++p) {
            if (!g_ascii_isalnum(*p) && *p != '-' && *p != '.') {
                break;
            }
        }
        if (*p != '_') {
            return -1;
        }
        p++;
    }
    if (!g_ascii_isalpha(*p)) {
        return -1;
    }
    while (*++p && is_name_char(*p)) {
    }
    if (complete && *p) {
        return -1;
    }
    return p - str;
}

char **strv_from_str_list(const strList *list)
{
    size_t n = 0;
    for (const strList *l = list; l; l = l->next) {
        n++;
    }
    char **strv = g_new(char *, n + 1);
    size_t i = 0;
    for (const strList *l = list; l; l = l->next) {
        strv[i++] = g_strdup(l->value);
    }
    strv[i] = nullptr;
    return strv;
}

HumanReadableText *human_readable_text_from_str(GString *str)
{
    HumanReadableText *ret = g_new0(HumanReadableText, 1);
    // The string object stays the caller's, now without a buffer.
    ret->human_readable_text = str->str;
    str->str = nullptr;
    str->len = 0;
    str->allocated_len = 0;
    return ret;
}
