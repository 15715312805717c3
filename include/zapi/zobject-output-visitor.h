// Output visitor: turns a native schema value into a value tree.
#pragma once

#include "zapi/visitor.h"

typedef struct ZObjectOutputVisitor ZObjectOutputVisitor;

// *RESULT is cleared now and receives the tree at visit_complete(v, RESULT).
Visitor *zobject_output_visitor_new(ZObject **result);
// The same with the process-wide compatibility policy.
Visitor *zobject_output_visitor_new_zmp(ZObject **result);
