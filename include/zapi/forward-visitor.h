// Forward visitor: passes every call on to a target visitor, renaming one
// member at the top level.
#pragma once

#include "zapi/visitor.h"

typedef struct ForwardFieldVisitor ForwardFieldVisitor;

// TARGET is borrowed; it must be an input or output visitor.
Visitor *visitor_forward_field(Visitor *target, const char *from, const char *to);
