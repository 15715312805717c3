// The dynamic value tree: reference-counted nodes (null, numbers, strings,
// booleans, lists, dictionaries) shared by the JSON reader and writer, the
// option syntaxes and the schema visitors.
#pragma once

#include "util/osdep.h"

typedef enum ZType {
    ZTYPE_NONE = 0,
    ZTYPE_ZNULL = 1,
    ZTYPE_ZNUM = 2,
    ZTYPE_ZSTRING = 3,
    ZTYPE_ZDICT = 4,
    ZTYPE_ZLIST = 5,
    ZTYPE_ZBOOL = 6,
    ZTYPE__MAX = 7,
} ZType;
static_assert(sizeof(ZType) == 4);

// Common header of every node.  The count changes atomically; nothing
// else about a node is synchronised.
struct ZObjectBase_ {
    ZType type = ZTYPE_NONE;
    uint64_t refcnt = 0;
};

typedef struct ZObject {
    struct ZObjectBase_ base;
} ZObject;

typedef struct ZNull ZNull;
typedef struct ZNum ZNum;
typedef struct ZString ZString;
typedef struct ZDict ZDict;
typedef struct ZList ZList;
typedef struct ZBool ZBool;

// Tags used by zobject_to() to check a cast.
#define ZTYPE_CAST_TO_ZNull ZTYPE_ZNULL
#define ZTYPE_CAST_TO_ZNum ZTYPE_ZNUM
#define ZTYPE_CAST_TO_ZString ZTYPE_ZSTRING
#define ZTYPE_CAST_TO_ZDict ZTYPE_ZDICT
#define ZTYPE_CAST_TO_ZList ZTYPE_ZLIST
#define ZTYPE_CAST_TO_ZBool ZTYPE_ZBOOL

// Every node kind starts with `base`, so a pointer to it is a ZObject.
template <typename T> static inline ZObject *ZOBJECT(T *obj)
{
    static_assert(std::is_standard_layout_v<T> && offsetof(T, base) == 0);
    return obj ? reinterpret_cast<ZObject *>(&obj->base) : nullptr;
}
template <typename T> static inline const ZObject *ZOBJECT(const T *obj)
{
    static_assert(std::is_standard_layout_v<T> && offsetof(T, base) == 0);
    return obj ? reinterpret_cast<const ZObject *>(&obj->base) : nullptr;
}
static inline ZObject *ZOBJECT(std::nullptr_t) { return nullptr; }

void zobject_ref_impl(ZObject *obj);
void zobject_unref_impl(ZObject *obj);

// Adds one reference and returns obj with its own type.
template <typename T> static inline T *zobject_ref(T *obj)
{
    zobject_ref_impl(ZOBJECT(obj));
    return obj;
}

// Drops one reference; null is ignored.
template <typename T> static inline void zobject_unref(T *obj)
{
    zobject_unref_impl(ZOBJECT(obj));
}
static inline void zobject_unref(std::nullptr_t) {}

ZType zobject_type(const ZObject *obj);
bool zobject_is_equal(const ZObject *x, const ZObject *y);
void zobject_destroy(ZObject *obj);

static inline ZObject *zobject_check_type(const ZObject *obj, ZType type)
{
    if (obj && zobject_type(obj) == type) {
        return const_cast<ZObject *>(obj);
    }
    return nullptr;
}

// obj viewed as `type` when its tag matches, else null.
#define zobject_to(type, obj)                                                      \
    (reinterpret_cast<type *>(zobject_check_type(ZOBJECT(obj), glue(ZTYPE_CAST_TO_, type))))
