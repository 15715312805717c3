// Input visitor over a value tree, in JSON mode (typed scalars) or keyval
// mode (every scalar a string, parsed to the type the schema asks for).
#pragma once

#include "zapi/visitor.h"

typedef struct ZObjectInputVisitor ZObjectInputVisitor;
typedef struct ZDict ZDict;

// Each takes its own reference to OBJ, which must not be null.
Visitor *zobject_input_visitor_new(ZObject *obj);
Visitor *zobject_input_visitor_new_keyval(ZObject *obj);
// JSON text when STR starts with "{", else key-value text; null on a parse error.
Visitor *zobject_input_visitor_new_str(const char *str, const char *implied_key, Error **errp);
// JSON mode with the process-wide compatibility policy.
Visitor *zobject_input_visitor_new_zmp(ZObject *args);
