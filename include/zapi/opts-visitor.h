// Input visitor that reads a schema struct from one option set: members are
// looked up by name in the flat set, a repeated option is a list, and list
// integers may be written as ranges.
#pragma once

#include "util/osdep.h"

typedef struct Visitor Visitor;
typedef struct ZuvoOpts ZuvoOpts;
typedef struct OptsVisitor OptsVisitor;

// OPTS is borrowed and must outlive the visitor.
Visitor *opts_visitor_new(const ZuvoOpts *opts);
