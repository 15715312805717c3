// The deallocation visitor: walks a schema value and frees it.
#pragma once

#include "zapi/visitor.h"

typedef struct ZapiDeallocVisitor ZapiDeallocVisitor;

Visitor *zapi_dealloc_visitor_new(void);
