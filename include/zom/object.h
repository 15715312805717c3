// The object model: registered types with lazily built classes, interfaces
// and checked casts; reference-counted instances with typed properties; the
// composition tree with child, link and alias properties.
//
// C++ keywords in the record layouts: the instance's class pointer is
// `class_` and an interface entry's name is `typename_`.
#pragma once

#include "util/osdep.h"

typedef struct Error Error;
typedef struct Visitor Visitor;
typedef struct ZObject ZObject;
typedef struct ZDict ZDict;
typedef struct ZAPITypeInfo ZAPITypeInfo;

typedef struct TypeImpl *Type;
typedef struct TypeInfo TypeInfo;
typedef struct InterfaceInfo InterfaceInfo;
typedef struct InterfaceClass InterfaceClass;
typedef struct ObjectClass ObjectClass;
typedef struct Object Object;
typedef struct ObjectProperty ObjectProperty;
typedef struct GlobalProperty GlobalProperty;

#define TYPE_OBJECT "object"
#define TYPE_INTERFACE "interface"
#define TYPE_CONTAINER "container"

// Property accessors: write the value to V (get) or read it from V (set).
typedef void(ObjectPropertyAccessor)(Object *obj, Visitor *v, const char *name, void *opaque,
                                     Error **errp);
typedef Object *(ObjectPropertyResolve)(Object *obj, void *opaque, const char *part);
typedef void(ObjectPropertyRelease)(Object *obj, const char *name, void *opaque);
typedef void(ObjectPropertyInit)(Object *obj, ObjectProperty *prop);

struct ObjectProperty {
    char *name = nullptr;
    char *type = nullptr;
    char *description = nullptr;
    const ZAPITypeInfo *zapi_type = nullptr;
    ObjectPropertyAccessor *get = nullptr;
    ObjectPropertyAccessor *set = nullptr;
    ObjectPropertyResolve *resolve = nullptr;
    ObjectPropertyRelease *release = nullptr;
    ObjectPropertyInit *init = nullptr;
    void *opaque = nullptr;
    ZObject *defval = nullptr;
};

typedef void(ObjectUnparent)(Object *obj);
typedef void(ObjectFree)(void *obj);

#define OBJECT_CLASS_CAST_CACHE 4

struct ObjectClass {
    Type type = nullptr;
    GSList *interfaces = nullptr;
    const char *object_cast_cache[OBJECT_CLASS_CAST_CACHE] = {};
    const char *class_cast_cache[OBJECT_CLASS_CAST_CACHE] = {};
    ObjectUnparent *unparent = nullptr;
    GHashTable *properties = nullptr;
};

struct Object {
    ObjectClass *class_ = nullptr;
    ObjectFree *free = nullptr;
    GHashTable *properties = nullptr;
    uint32_t ref = 0;
    Object *parent = nullptr;
};

struct InterfaceInfo {
    const char *type = nullptr;
};

struct TypeInfo {
    const char *name = nullptr;
    const char *parent = nullptr;
    size_t instance_size = 0;
    size_t instance_align = 0;
    void (*instance_init)(Object *obj) = nullptr;
    void (*instance_post_init)(Object *obj) = nullptr;
    void (*instance_finalize)(Object *obj) = nullptr;
    bool abstract = false;
    bool secure = false;
    size_t class_size = 0;
    void (*class_init)(ObjectClass *klass, const void *data) = nullptr;
    void (*class_base_init)(ObjectClass *klass, const void *data) = nullptr;
    const void *class_data = nullptr;
    bool (*is_available)(void) = nullptr;
    const InterfaceInfo *interfaces = nullptr;
};

struct InterfaceClass {
    ObjectClass parent_class = {};
    Type interface_type = nullptr;
};

// Iterates an object's own properties, then its class's and each ancestor's.
typedef struct ObjectPropertyIterator {
    ObjectClass *nextclass = nullptr;
    GHashTableIter iter = {};
} ObjectPropertyIterator;

struct GlobalProperty {
    const char *driver = nullptr;
    const char *property = nullptr;
    const char *value = nullptr;
    bool used = false;
    bool optional = false;
};

typedef enum {
    OBJ_PROP_FLAG_READ = 1 << 0,
    OBJ_PROP_FLAG_WRITE = 1 << 1,
    OBJ_PROP_FLAG_READWRITE = (OBJ_PROP_FLAG_READ | OBJ_PROP_FLAG_WRITE),
} ObjectPropertyFlags;

typedef enum {
    OBJ_PROP_LINK_STRONG = 0x1,
    OBJ_PROP_LINK_DIRECT = 0x2,
    OBJ_PROP_LINK_CLASS = 0x4,
} ObjectPropertyLinkFlags;

typedef enum {
    OBJ_PROP_ALIAS_CLASS = 0x1,
} ObjectPropertyAliasFlags;

// ---- Casts -----------------------------------------------------------------

#define OBJECT(obj) ((Object *)(obj))
#define OBJECT_CLASS(klass) ((ObjectClass *)(klass))

#define OBJECT_CHECK(type, obj, name)                                                   \
    ((type *)object_dynamic_cast_assert(OBJECT(obj), (name), __FILE__, __LINE__, __func__))
#define OBJECT_CLASS_CHECK(class_type, klass, name)                                     \
    ((class_type *)object_class_dynamic_cast_assert(OBJECT_CLASS(klass), (name), __FILE__, \
                                                    __LINE__, __func__))
#define OBJECT_GET_CLASS(class_type, obj, name)                                         \
    OBJECT_CLASS_CHECK(class_type, object_get_class(OBJECT(obj)), name)
#define INTERFACE_CHECK(interface, obj, name)                                           \
    ((interface *)object_dynamic_cast_assert(OBJECT((obj)), (name), __FILE__, __LINE__,  \
                                             __func__))

// The capitalised per-type casts.  Each is an inline function so that the
// message names the function (its __func__) and the declaring header's line.
#define DECLARE_INSTANCE_CHECKER(InstanceType, OBJ_NAME, TYPENAME)                      \
    static ZUVO_ALWAYS_INLINE InstanceType *OBJ_NAME(const void *obj)            \
    {                                                                                   \
        return (InstanceType *)object_dynamic_cast_assert(OBJECT(obj), TYPENAME,        \
                                                          __FILE__, __LINE__, __func__); \
    }

#define DECLARE_CLASS_CHECKERS(ClassType, OBJ_NAME, TYPENAME)                           \
    static ZUVO_ALWAYS_INLINE ClassType *OBJ_NAME##_GET_CLASS(const void *obj)   \
    {                                                                                   \
        return (ClassType *)object_class_dynamic_cast_assert(                           \
            object_get_class(OBJECT(obj)), TYPENAME, __FILE__, __LINE__, __func__);     \
    }                                                                                   \
    static ZUVO_ALWAYS_INLINE ClassType *OBJ_NAME##_CLASS(const void *klass)     \
    {                                                                                   \
        return (ClassType *)object_class_dynamic_cast_assert(                           \
            OBJECT_CLASS(klass), TYPENAME, __FILE__, __LINE__, __func__);               \
    }

#define DECLARE_OBJ_CHECKERS(InstanceType, ClassType, OBJ_NAME, TYPENAME)               \
    DECLARE_INSTANCE_CHECKER(InstanceType, OBJ_NAME, TYPENAME)                          \
    DECLARE_CLASS_CHECKERS(ClassType, OBJ_NAME, TYPENAME)

#define OBJECT_DECLARE_TYPE(InstanceType, ClassType, MODULE_OBJ_NAME)                   \
    typedef struct InstanceType InstanceType;                                           \
    typedef struct ClassType ClassType;                                                 \
    DECLARE_OBJ_CHECKERS(InstanceType, ClassType, MODULE_OBJ_NAME, TYPE_##MODULE_OBJ_NAME)

#define OBJECT_DECLARE_SIMPLE_TYPE(InstanceType, MODULE_OBJ_NAME)                       \
    typedef struct InstanceType InstanceType;                                           \
    DECLARE_INSTANCE_CHECKER(InstanceType, MODULE_OBJ_NAME, TYPE_##MODULE_OBJ_NAME)

// ---- Types and classes (type registry) --------------------------------------

Type type_register_static(const TypeInfo *info);
void type_register_static_array(const TypeInfo *infos, int nr_infos);

ObjectClass *object_class_by_name(const char *typename_);
ObjectClass *module_object_class_by_name(const char *typename_);
ObjectClass *object_class_get_parent(ObjectClass *klass);
const char *object_class_get_name(ObjectClass *klass);
bool object_class_is_abstract(ObjectClass *klass);
bool object_class_is_secure(ObjectClass *klass);
ObjectClass *object_get_class(Object *obj);
const char *object_get_typename(const Object *obj);

ObjectClass *object_class_dynamic_cast(ObjectClass *klass, const char *typename_);
Object *object_dynamic_cast(Object *obj, const char *typename_);
ObjectClass *object_class_dynamic_cast_assert(ObjectClass *klass, const char *typename_,
                                              const char *file, int line, const char *func);
Object *object_dynamic_cast_assert(Object *obj, const char *typename_, const char *file,
                                   int line, const char *func);

void object_class_foreach(void (*fn)(ObjectClass *klass, void *opaque),
                          const char *implements_type, bool include_abstract, void *opaque);
GSList *object_class_get_list(const char *implements_type, bool include_abstract);
GSList *object_class_get_list_sorted(const char *implements_type, bool include_abstract);
bool object_class_check_security(ObjectClass *klass, Error **errp);

// ---- Instances ---------------------------------------------------------------

Object *object_new(const char *typename_);
Object *object_new_with_class(ObjectClass *klass);
Object *object_new_with_type(Type type);
void object_initialize(void *data, size_t size, const char *typename_);
Object *object_ref(void *obj);
void object_unref(void *obj);
// N references taken or dropped at once (N may be 0), with the same rules
// as N single calls: the drop that leaves none finalizes.
Object *object_ref_n(void *obj, uint32_t n);
void object_unref_n(void *obj, uint32_t n);

// ---- Properties ----------------------------------------------------------------

ObjectProperty *object_property_try_add(Object *obj, const char *name, const char *type,
                                        const ZAPITypeInfo *zapi_type,
                                        ObjectPropertyAccessor *get,
                                        ObjectPropertyAccessor *set,
                                        ObjectPropertyRelease *release, void *opaque,
                                        Error **errp);
ObjectProperty *object_property_add(Object *obj, const char *name, const char *type,
                                    const ZAPITypeInfo *zapi_type, ObjectPropertyAccessor *get,
                                    ObjectPropertyAccessor *set, ObjectPropertyRelease *release,
                                    void *opaque);
ObjectProperty *object_class_property_add(ObjectClass *klass, const char *name,
                                          const char *type, const ZAPITypeInfo *zapi_type,
                                          ObjectPropertyAccessor *get,
                                          ObjectPropertyAccessor *set,
                                          ObjectPropertyRelease *release, void *opaque);

ObjectProperty *object_property_find(Object *obj, const char *name);
ObjectProperty *object_property_find_err(Object *obj, const char *name, Error **errp);
ObjectProperty *object_class_property_find(ObjectClass *klass, const char *name);
ObjectProperty *object_class_property_find_err(ObjectClass *klass, const char *name,
                                               Error **errp);
void object_property_del(Object *obj, const char *name);

void object_property_iter_init(ObjectPropertyIterator *iter, Object *obj);
void object_class_property_iter_init(ObjectPropertyIterator *iter, ObjectClass *klass);
ObjectProperty *object_property_iter_next(ObjectPropertyIterator *iter);

bool object_property_get(Object *obj, const char *name, Visitor *v, Error **errp);
bool object_property_set(Object *obj, const char *name, Visitor *v, Error **errp);
ZObject *object_property_get_zobject(Object *obj, const char *name, Error **errp);
bool object_property_set_zobject(Object *obj, const char *name, ZObject *value, Error **errp);

bool object_property_set_str(Object *obj, const char *name, const char *value, Error **errp);
char *object_property_get_str(Object *obj, const char *name, Error **errp);
bool object_property_set_bool(Object *obj, const char *name, bool value, Error **errp);
bool object_property_get_bool(Object *obj, const char *name, Error **errp);
bool object_property_set_int(Object *obj, const char *name, int64_t value, Error **errp);
int64_t object_property_get_int(Object *obj, const char *name, Error **errp);
bool object_property_set_uint(Object *obj, const char *name, uint64_t value, Error **errp);
uint64_t object_property_get_uint(Object *obj, const char *name, Error **errp);
int object_property_get_enum(Object *obj, const char *name, const ZAPITypeInfo *type_info,
                             Error **errp);

bool object_property_parse(Object *obj, const char *name, const char *string, Error **errp);
char *object_property_print(Object *obj, const char *name, bool human, Error **errp);
const char *object_property_get_type(Object *obj, const char *name, Error **errp);

void object_property_set_default_bool(ObjectProperty *prop, bool value);
void object_property_set_default_str(ObjectProperty *prop, const char *value);
void object_property_set_default_list(ObjectProperty *prop);
void object_property_set_default_int(ObjectProperty *prop, int64_t value);
void object_property_set_default_uint(ObjectProperty *prop, uint64_t value);

void object_property_set_description(Object *obj, const char *name, const char *description);
void object_class_property_set_description(ObjectClass *klass, const char *name,
                                           const char *description);

ObjectProperty *object_property_add_str(Object *obj, const char *name,
                                        char *(*get)(Object *, Error **),
                                        void (*set)(Object *, const char *, Error **));
ObjectProperty *object_class_property_add_str(ObjectClass *klass, const char *name,
                                              char *(*get)(Object *, Error **),
                                              void (*set)(Object *, const char *, Error **));
ObjectProperty *object_property_add_bool(Object *obj, const char *name,
                                         bool (*get)(Object *, Error **),
                                         void (*set)(Object *, bool, Error **));
ObjectProperty *object_class_property_add_bool(ObjectClass *klass, const char *name,
                                               bool (*get)(Object *, Error **),
                                               void (*set)(Object *, bool, Error **));
ObjectProperty *object_property_add_enum(Object *obj, const char *name, const char *typename_,
                                         const ZAPITypeInfo *zapi_type,
                                         int (*get)(Object *, Error **),
                                         void (*set)(Object *, int, Error **));
ObjectProperty *object_class_property_add_enum(ObjectClass *klass, const char *name,
                                               const char *typename_,
                                               const ZAPITypeInfo *zapi_type,
                                               int (*get)(Object *, Error **),
                                               void (*set)(Object *, int, Error **));
ObjectProperty *object_class_property_add_bool_ptr(ObjectClass *klass, const char *name,
                                                   ptrdiff_t offset, ObjectPropertyFlags flags);

#define ZOM_DECLARE_UINT_PTR_ADDERS(bits)                                                   \
    ObjectProperty *object_property_add_uint##bits##_ptr(                                   \
        Object *obj, const char *name, const uint##bits##_t *v, ObjectPropertyFlags flags); \
    ObjectProperty *object_class_property_add_uint##bits##_ptr(                             \
        ObjectClass *klass, const char *name, ptrdiff_t offset, ObjectPropertyFlags flags); \
    ObjectProperty *object_class_static_property_add_uint##bits##_ptr(                      \
        ObjectClass *klass, const char *name, const uint##bits##_t *v,                      \
        ObjectPropertyFlags flags);
ZOM_DECLARE_UINT_PTR_ADDERS(8)
ZOM_DECLARE_UINT_PTR_ADDERS(16)
ZOM_DECLARE_UINT_PTR_ADDERS(32)
ZOM_DECLARE_UINT_PTR_ADDERS(64)
#undef ZOM_DECLARE_UINT_PTR_ADDERS

bool object_set_props(Object *obj, Error **errp, ...) ZUVO_SENTINEL;
bool object_set_propv(Object *obj, va_list vargs, Error **errp);
bool object_set_props_from_zdict(Object *obj, const ZDict *zdict, Visitor *v, Error **errp);
bool object_set_props_from_keyval(Object *obj, const ZDict *zdict, bool from_json,
                                  Error **errp);
bool object_apply_global_props(Object *obj, const GPtrArray *props, Error **errp);

// ---- Composition tree ----------------------------------------------------------

Object *object_get_root(void);
Object *object_get_internal_root(void);
Object *object_get_container(const char *name);
Object *object_get_objects_root(void);
Object *object_property_add_new_container(Object *obj, const char *name);

ObjectProperty *object_property_try_add_child(Object *obj, const char *name, Object *child,
                                              Error **errp);
ObjectProperty *object_property_add_child(Object *obj, const char *name, Object *child);
void object_unparent(Object *obj);
int object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque), void *opaque);
int object_child_foreach_recursive(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque);

typedef void(ObjectLinkCheck)(const Object *obj, const char *name, Object *val, Error **errp);
void object_property_allow_set_link(const Object *obj, const char *name, Object *val,
                                    Error **errp);
ObjectProperty *object_property_add_link(Object *obj, const char *name, const char *type,
                                         Object **targetp, ObjectLinkCheck *check,
                                         ObjectPropertyLinkFlags flags);
ObjectProperty *object_class_property_add_link(ObjectClass *klass, const char *name,
                                               const char *type, ptrdiff_t offset,
                                               ObjectLinkCheck *check,
                                               ObjectPropertyLinkFlags flags);
ObjectProperty *object_property_add_const_link(Object *obj, const char *name, Object *target);
bool object_property_set_link(Object *obj, const char *name, Object *value, Error **errp);
Object *object_property_get_link(Object *obj, const char *name, Error **errp);

ObjectProperty *object_property_add_alias(Object *obj, const char *name, Object *target_obj,
                                          const char *target_name);
ObjectProperty *object_class_property_add_alias(ObjectClass *klass, const char *name,
                                                ptrdiff_t offset, const char *target_type,
                                                const char *target_name);
void object_property_set_alias(Object *obj, const char *name, Object *target_obj);

const char *object_get_canonical_path_component(const Object *obj);
char *object_get_canonical_path(const Object *obj);

Object *object_resolve_path_component(Object *parent, const char *part);
Object *object_resolve_abs_path(Object *parent, char **parts, const char *typename_);
Object *object_resolve_path_type(const char *path, const char *typename_, bool *ambiguous);
Object *object_resolve_path(const char *path, bool *ambiguous);
Object *object_resolve_path_at(Object *parent, const char *path);
Object *object_resolve_type_unambiguous(const char *typename_, Error **errp);
Object *object_resolve_and_typecheck(const char *path, const char *name,
                                     const char *target_type, Error **errp);

Object *object_new_with_props(const char *typename_, Object *parent, const char *id,
                              Error **errp, ...) ZUVO_SENTINEL;
Object *object_new_with_propv(const char *typename_, Object *parent, const char *id,
                              Error **errp, va_list vargs);
Object *object_new_with_props_from_zdict(const char *typename_, Object *parent,
                                         const char *id, const ZDict *props, Visitor *v,
                                         Error **errp);
Object *object_new_with_props_parentless(const char *typename_, Error **errp, ...)
    ZUVO_SENTINEL;
Object *object_new_with_propv_parentless(const char *typename_, Error **errp, va_list vargs);
Object *object_new_with_props_from_zdict_parentless(const char *typename_, const ZDict *props,
                                                    Visitor *v, Error **errp);
bool object_initialize_child_with_props(Object *parentobj, const char *propname,
                                        void *childobj, size_t size, const char *type,
                                        Error **errp, ...) ZUVO_SENTINEL;
bool object_initialize_child_with_propsv(Object *parentobj, const char *propname,
                                         void *childobj, size_t size, const char *type,
                                         Error **errp, va_list vargs);
void object_initialize_child_internal(Object *parent, const char *propname, void *child,
                                      size_t size, const char *type);
