// The one shared null node of the value tree.
#pragma once

#include "zobject/zobject.h"

struct ZNull {
    struct ZObjectBase_ base;
};

// Never destroyed: it starts with one reference that nobody drops.
extern ZNull znull_;

static inline ZNull *znull(void)
{
    return zobject_ref(&znull_);
}

static inline void znull_unref(ZNull *q)
{
    zobject_unref(q);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZNull, znull_unref)
