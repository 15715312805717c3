// The key-value option syntax: "key=value,key.sub=value,list.0=x" parsed
// into a nested ZDict whose leaves are ZString values; dictionaries whose
// keys are all indices become lists.
#pragma once

#include "zobject/zdict.h"

typedef struct Error Error;

// A new dictionary, or null with an error.  With p_help, *p_help tells
// whether "help" or "?" was given; without it a help request is an error.
ZDict *keyval_parse(const char *params, const char *implied_key, bool *p_help, Error **errp);
// Parses into qdict; on failure the keys parsed so far stay there.
ZDict *keyval_parse_into(ZDict *qdict, const char *params, const char *implied_key, bool *p_help,
                         Error **errp);
// Merges a parsed dictionary into dest: dictionaries recursively, lists
// appended, strings replaced.  On error dest may already be partly changed.
void keyval_merge(ZDict *dest, const ZDict *merged, Error **errp);
