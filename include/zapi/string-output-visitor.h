// Output visitor that formats one value as text for people; integer lists
// come out sorted and compressed into ranges ("1-3,5").
#pragma once

#include "util/osdep.h"

typedef struct Visitor Visitor;
typedef struct StringOutputVisitor StringOutputVisitor;

// *RESULT is set to null now; visit_complete(v, result) stores the text,
// which then belongs to the caller.
Visitor *string_output_visitor_new(bool human, char **result);
