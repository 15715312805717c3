// Small helpers shared by the schema runtime and the generated code: the
// enumeration name tables, type descriptors, name parsing and conversions.
#pragma once

#include "util/osdep.h"

typedef struct Error Error;
typedef struct strList strList;
typedef struct HumanReadableText HumanReadableText;

// Special-feature bits of schema members, enumeration values and commands.
enum {
    ZAPI_DEPRECATED = 1,
    ZAPI_UNSTABLE = 2,
};

// Name table of a schema enumeration; `features` is null when no value has any.
typedef struct ZEnumLookup {
    const char *const *array = nullptr;
    const uint64_t *features = nullptr;
    int32_t size = 0;
} ZEnumLookup;

// Schema type descriptor of a named type, as attached to object properties.
typedef struct ZAPITypeInfo {
    const char *name = nullptr;
    const char *masked_name = nullptr;
    const ZEnumLookup *lookup = nullptr;
} ZAPITypeInfo;

const char *zapi_enum_lookup(const ZEnumLookup *lookup, int val);
int zapi_enum_parse(const ZEnumLookup *lookup, const char *buf, int def, Error **errp);
bool zapi_bool_parse(const char *name, const char *value, bool *obj, Error **errp);

// Length of the schema name at the start of STR, or -1; with COMPLETE, the
// name must be all of STR.
int parse_zapi_name(const char *str, bool complete);

// A new NULL-terminated array of copies of the list's strings.
char **strv_from_str_list(const strList *list);

// Takes over STR's buffer; STR itself stays the caller's to free.
HumanReadableText *human_readable_text_from_str(GString *str);

// Puts VALUE at the head of the schema list *HEAD.
template <typename List, typename T> void zapi_list_prepend(List **head, T value)
{
    List *node = g_new0(List, 1);
    node->value = value;
    node->next = *head;
    *head = node;
}
