// Clone visitor: deep copy of a native schema value.
#pragma once

#include "zapi/visitor.h"
#include "util/error.h"

typedef struct ZapiCloneVisitor ZapiCloneVisitor;

Visitor *zapi_clone_visitor_new(void);
// For the members of an object whose top level the caller copied already.
Visitor *zapi_clone_members_visitor_new(void);

// Deep copy of SRC through its generated visitor; null for a null source.  A
// clone cannot fail, hence the abort sentinel.
template <typename T>
static inline T *zapi_clone(const T *src, bool (*visit_type)(Visitor *, const char *, T **,
                                                             Error **))
{
    if (!src) {
        return nullptr;
    }
    Visitor *v = zapi_clone_visitor_new();
    T *dst = const_cast<T *>(src);
    visit_type(v, nullptr, &dst, &error_abort);
    visit_free(v);
    return dst;
}

#define ZAPI_CLONE(type, src) zapi_clone<type>((src), visit_type_##type)
