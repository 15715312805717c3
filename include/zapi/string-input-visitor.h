// Input visitor over one text: a scalar, or a list of integers written as
// values and inclusive ranges ("1,3-5").
#pragma once

#include "util/osdep.h"

typedef struct Visitor Visitor;
typedef struct StringInputVisitor StringInputVisitor;

// STR is borrowed and must outlive the visitor.
Visitor *string_input_visitor_new(const char *str);
