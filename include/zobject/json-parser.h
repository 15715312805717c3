// Parsing one complete JSON text into a value tree.  The reader also takes
// single-quoted strings, the escape \' and, with an argument list,
// %-interpolation of C values.
#pragma once

#include "zobject/zobject.h"

typedef struct Error Error;

ZObject *zobject_from_json(const char *string, Error **errp);
ZObject *zobject_from_jsonv(const char *string, va_list *ap, Error **errp);

// Templates written by programmers: any error aborts the process.
ZObject *zobject_from_vjsonf_nofail(const char *string, va_list ap);
ZObject *zobject_from_jsonf_nofail(const char *string, ...);
ZDict *zdict_from_vjsonf_nofail(const char *string, va_list ap);
ZDict *zdict_from_jsonf_nofail(const char *string, ...);
