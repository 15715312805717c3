// Dictionary surgery on block-layer option dictionaries: converting between
// nested trees and flat dictionaries with dotted keys ("file.driver"),
// extracting prefixes, numbered elements, joins and renames.
#pragma once

#include "zobject/zdict.h"

typedef struct Error Error;
typedef struct Visitor Visitor;

typedef struct ZDictRenames {
    const char *from = nullptr;     // a table ends with a rule whose from is null
    const char *to = nullptr;
} ZDictRenames;

void zdict_copy_default(ZDict *dst, ZDict *src, const char *key);
void zdict_set_default_str(ZDict *dst, const char *key, const char *val);

void zdict_join(ZDict *dest, ZDict *src, bool overwrite);

void zdict_extract_subzdict(ZDict *src, ZDict **dst, const char *start);
void zdict_array_split(ZDict *src, ZList **dst);
int zdict_array_entries(ZDict *src, const char *subzdict);
ZObject *zdict_crumple(const ZDict *src, Error **errp);
void zdict_flatten(ZDict *zdict);
int zdict_count_prefixed_entries(const ZDict *src, const char *start);

[[nodiscard]] bool zdict_rename_keys(ZDict *zdict, const ZDictRenames *renames, Error **errp);

// An input visitor over the crumpled form of a flat dictionary whose scalars
// may be strings, numbers or booleans (numbers and booleans are read as their
// text); null with an error when the keys do not crumple.
Visitor *zobject_input_visitor_new_flat_confused(ZDict *zdict, Error **errp);
