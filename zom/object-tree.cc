// The composition tree: child properties that own their objects, link and
// alias properties that point elsewhere, canonical paths and path
// resolution, and object creation straight into the tree.
#include "util/osdep.h"

#include "zom/object.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/cutils.h"
#include "zapi/visitor.h"
#include "zapi/forward-visitor.h"
#include "zapi/zapi-builtin-types.h"
#include "zobject/zobject.h"
#include "zobject/znull.h"
#include "trace/trace-zom.h"

static bool object_property_is_child(const ObjectProperty *prop)
{
    return strstart(prop->type, "child<", NULL);
}

static bool object_property_is_link(const ObjectProperty *prop)
{
    return strstart(prop->type, "link<", NULL);
}

// ---- Roots and containers ----------------------------------------------------------

Object *object_get_root(void)
{
    static Object *root;
    if (!root) {
        root = object_new(TYPE_CONTAINER);
        static const char *const containers[] = {"audiodevs", "chardevs", "objects", "backend"};
        for (const char *name : containers) {
            object_property_add_new_container(root, name);
        }
    }
    return root;
}

Object *object_get_internal_root(void)
{
    static Object *internal_root;
    if (!internal_root) {
        internal_root = object_new(TYPE_CONTAINER);
    }
    return internal_root;
}

Object *object_get_container(const char *name)
{
    Object *container = object_resolve_path_component(object_get_root(), name);
    assert(object_dynamic_cast(container, "container"));
    return container;
}

Object *object_get_objects_root(void)
{
    return object_get_container("objects");
}

Object *object_property_add_new_container(Object *obj, const char *name)
{
    Object *child = object_new(TYPE_CONTAINER);
    object_property_add_child(obj, name, child);
    object_unref(child);
    return child;
}

// ---- Children ----------------------------------------------------------------------------

static void object_get_child_property(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    (void)obj;
    Object *child = static_cast<Object *>(opaque);
    char *path = object_get_canonical_path(child);
    visit_type_str(v, name, &path, errp);
    g_free(path);
}

static Object *object_resolve_child_property(Object *parent, void *opaque, const char *part)
{
    (void)parent;
    (void)part;
    return static_cast<Object *>(opaque);
}

static void object_finalize_child_property(Object *obj, const char *name, void *opaque)
{
    (void)obj;
    (void)name;
    Object *child = static_cast<Object *>(opaque);
    ObjectClass *klass = object_get_class(child);
    if (klass->unparent) {
        klass->unparent(child);
    }
    child->parent = NULL;
    object_unref(child);
}

ObjectProperty *object_property_try_add_child(Object *obj, const char *name, Object *child,
                                              Error **errp)
{
    trace_object_property_add_child(obj, object_get_typename(obj), name, child,
                                    object_get_typename(child));
    assert(!child->parent);

    char *type = g_strdup_printf("child<%s>", object_get_typename(child));
    ObjectProperty *op =
        object_property_try_add(obj, name, type, &str_type_info, object_get_child_property,
                                NULL, object_finalize_child_property, child, errp);
    g_free(type);
    if (!op) {
        return nullptr;
    }
    op->resolve = object_resolve_child_property;
    object_ref(child);
    child->parent = obj;
    return op;
}

ObjectProperty *object_property_add_child(Object *obj, const char *name, Object *child)
{
    return object_property_try_add_child(obj, name, child, &error_abort);
}

static void object_property_del_child(Object *obj, Object *child)
{
    GHashTableIter iter;
    gpointer key, value;

    trace_object_property_del_child(obj, object_get_typename(obj), child,
                                    object_get_typename(child));
    // The release drops the parent's reference and may change the table, so
    // the record is removed in a second walk.
    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = static_cast<ObjectProperty *>(value);
        if (object_property_is_child(prop) && prop->opaque == child) {
            trace_object_property_del(obj, object_get_typename(obj), prop->name, prop->opaque);
            if (prop->release) {
                prop->release(obj, prop->name, prop->opaque);
                prop->release = NULL;
            }
            break;
        }
    }
    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = static_cast<ObjectProperty *>(value);
        if (object_property_is_child(prop) && prop->opaque == child) {
            g_hash_table_iter_remove(&iter);
            break;
        }
    }
}

void object_unparent(Object *obj)
{
    if (obj->parent) {
        object_property_del_child(obj->parent, obj);
    }
}

static int do_object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque, bool recurse)
{
    GHashTableIter iter;
    gpointer key, value;
    int ret = 0;

    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = static_cast<ObjectProperty *>(value);
        if (!object_property_is_child(prop)) {
            continue;
        }
        Object *child = static_cast<Object *>(prop->opaque);
        ret = fn(child, opaque);
        if (ret != 0) {
            break;
        }
        if (recurse) {
            ret = do_object_child_foreach(child, fn, opaque, true);
            if (ret != 0) {
                break;
            }
        }
    }
    return ret;
}

int object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque), void *opaque)
{
    return do_object_child_foreach(obj, fn, opaque, false);
}

int object_child_foreach_recursive(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque)
{
    return do_object_child_foreach(obj, fn, opaque, true);
}

// ---- Canonical paths ------------------------------------------------------------------------

const char *object_get_canonical_path_component(const Object *obj)
{
    if (obj->parent == NULL) {
        return nullptr;
    }
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, obj->parent->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = static_cast<ObjectProperty *>(value);
        if (object_property_is_child(prop) && prop->opaque == obj) {
            return prop->name;
        }
    }
    // A parent pointer without the parent's child property.
    g_assert_not_reached();
}

char *object_get_canonical_path(const Object *obj)
{
    Object *root = object_get_root();
    if (obj == root) {
        return g_strdup("/");
    }
    GString *path = g_string_new("");
    do {
        const char *component = object_get_canonical_path_component(obj);
        if (!component) {
            // The object is outside the tree.
            g_string_free(path, true);
            return nullptr;
        }
        g_string_prepend(path, component);
        g_string_prepend_c(path, '/');
        obj = obj->parent;
    } while (obj != root);
    return g_string_free(path, false);
}

// ---- Path resolution -------------------------------------------------------------------------

Object *object_resolve_path_component(Object *parent, const char *part)
{
    ObjectProperty *prop = object_property_find(parent, part);
    if (prop == NULL) {
        return nullptr;
    }
    if (prop->resolve) {
        return prop->resolve(parent, prop->opaque, part);
    }
    return nullptr;
}

Object *object_resolve_abs_path(Object *parent, char **parts, const char *typename_)
{
    for (; *parts; parts++) {
        if (**parts == '\0') {
            continue;
        }
        parent = object_resolve_path_component(parent, *parts);
        if (!parent) {
            return nullptr;
        }
    }
    return object_dynamic_cast(parent, typename_);
}

static Object *object_resolve_partial_path(Object *parent, char **parts, const char *typename_,
                                           bool *ambiguous)
{
    GHashTableIter iter;
    gpointer key, value;

    Object *obj = object_resolve_abs_path(parent, parts, typename_);
    g_hash_table_iter_init(&iter, parent->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = static_cast<ObjectProperty *>(value);
        if (!object_property_is_child(prop)) {
            continue;
        }
        Object *found = object_resolve_partial_path(static_cast<Object *>(prop->opaque), parts,
                                                    typename_, ambiguous);
        if (found) {
            if (obj) {
                *ambiguous = true;
                return nullptr;
            }
            obj = found;
        }
        if (*ambiguous) {
            return nullptr;
        }
    }
    return obj;
}

Object *object_resolve_path_type(const char *path, const char *typename_, bool *ambiguousp)
{
    bool ambiguous = false;
    char **parts = g_strsplit(path, "/", 0);
    assert(parts);

    Object *obj;
    if (parts[0] == NULL || strcmp(parts[0], "") != 0) {
        obj = object_resolve_partial_path(object_get_root(), parts, typename_, &ambiguous);
    } else {
        obj = object_resolve_abs_path(object_get_root(), parts + 1, typename_);
    }
    g_strfreev(parts);
    if (ambiguousp) {
        *ambiguousp = ambiguous;
    }
    return obj;
}

Object *object_resolve_path(const char *path, bool *ambiguous)
{
    return object_resolve_path_type(path, TYPE_OBJECT, ambiguous);
}

Object *object_resolve_path_at(Object *parent, const char *path)
{
    char **parts = g_strsplit(path, "/", 0);
    Object *obj;
    if (*path == '/') {
        obj = object_resolve_abs_path(object_get_root(), parts + 1, TYPE_OBJECT);
    } else {
        obj = object_resolve_abs_path(parent, parts, TYPE_OBJECT);
    }
    g_strfreev(parts);
    return obj;
}

Object *object_resolve_type_unambiguous(const char *typename_, Error **errp)
{
    bool ambig = false;
    Object *o = object_resolve_path_type("", typename_, &ambig);
    if (ambig) {
        error_setg(errp, "More than one object of type %s", typename_);
        return nullptr;
    }
    if (!o) {
        error_setg(errp, "No object found of type %s", typename_);
        return nullptr;
    }
    return o;
}

Object *object_resolve_and_typecheck(const char *path, const char *name,
                                     const char *target_type, Error **errp)
{
    bool ambiguous = false;
    Object *target = object_resolve_path_type(path, target_type, &ambiguous);
    if (ambiguous) {
        error_setg(errp, "Path '%s' does not uniquely identify an object", path);
        return nullptr;
    }
    if (!target) {
        target = object_resolve_path(path, &ambiguous);
        if (target || ambiguous) {
            error_setg(errp, "Invalid parameter type for '%s', expected: %s", name,
                       target_type);
        } else {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
        }
        return nullptr;
    }
    return target;
}

// ---- Links ----------------------------------------------------------------------------------

typedef struct LinkProperty {
    union {
        Object **targetp;
        Object *target; // for OBJ_PROP_LINK_DIRECT
        ptrdiff_t offset; // for OBJ_PROP_LINK_CLASS
    };
    ObjectLinkCheck *check = nullptr;
    ObjectPropertyLinkFlags flags = {};
} LinkProperty;

static Object **object_link_get_targetp(Object *obj, LinkProperty *lprop)
{
    if (lprop->flags & OBJ_PROP_LINK_DIRECT) {
        return &lprop->target;
    }
    if (lprop->flags & OBJ_PROP_LINK_CLASS) {
        return reinterpret_cast<Object **>(reinterpret_cast<char *>(obj) + lprop->offset);
    }
    return lprop->targetp;
}

void object_property_allow_set_link(const Object *obj, const char *name, Object *val,
                                    Error **errp)
{
    (void)obj;
    (void)name;
    (void)val;
    (void)errp;
}

static void object_get_link_property(Object *obj, Visitor *v, const char *name, void *opaque,
                                     Error **errp)
{
    LinkProperty *lprop = static_cast<LinkProperty *>(opaque);
    Object **targetp = object_link_get_targetp(obj, lprop);
    char *path = *targetp ? object_get_canonical_path(*targetp) : nullptr;
    // A target that left the tree reads like no target.
    if (!path) {
        path = g_strdup("");
    }
    visit_type_str(v, name, &path, errp);
    g_free(path);
}

static Object *object_resolve_link(Object *obj, const char *name, const char *path,
                                   Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name);
    assert(prop && object_property_is_link(prop));
    const char *type = prop->type;
    // Strip "link<" and ">".
    char *target_type = g_strndup(&type[5], strlen(type) - 6);
    Object *target = object_resolve_and_typecheck(path, name, target_type, errp);
    g_free(target_type);
    return target;
}

static void object_set_link_property(Object *obj, Visitor *v, const char *name, void *opaque,
                                     Error **errp)
{
    ERRP_GUARD();
    LinkProperty *prop = static_cast<LinkProperty *>(opaque);
    Object **targetp = object_link_get_targetp(obj, prop);
    Object *old_target = *targetp;
    Object *new_target = nullptr;
    char *path = nullptr;

    if (!visit_type_str(v, name, &path, errp)) {
        return;
    }
    if (*path) {
        new_target = object_resolve_link(obj, name, path, errp);
        if (!new_target) {
            g_free(path);
            return;
        }
    }
    g_free(path);

    prop->check(obj, name, new_target, errp);
    if (*errp) {
        return;
    }
    *targetp = new_target;
    if (prop->flags & OBJ_PROP_LINK_STRONG) {
        object_ref(new_target);
        object_unref(old_target);
    }
}

static Object *object_resolve_link_property(Object *parent, void *opaque, const char *part)
{
    (void)part;
    LinkProperty *lprop = static_cast<LinkProperty *>(opaque);
    return *object_link_get_targetp(parent, lprop);
}

static void object_release_link_property(Object *obj, const char *name, void *opaque)
{
    (void)name;
    LinkProperty *prop = static_cast<LinkProperty *>(opaque);
    Object **targetp = object_link_get_targetp(obj, prop);
    if ((prop->flags & OBJ_PROP_LINK_STRONG) && *targetp) {
        object_unref(*targetp);
    }
    if (!(prop->flags & OBJ_PROP_LINK_CLASS)) {
        g_free(prop);
    }
}

// Link and alias properties go into an object's or a class's table alike;
// these overloads let one helper serve both.
static ObjectProperty *property_add_to(Object *obj, const char *name, const char *type,
                                       const ZAPITypeInfo *zapi_type, ObjectPropertyAccessor *get,
                                       ObjectPropertyAccessor *set,
                                       ObjectPropertyRelease *release, void *opaque)
{
    return object_property_add(obj, name, type, zapi_type, get, set, release, opaque);
}

static ObjectProperty *property_add_to(ObjectClass *klass, const char *name, const char *type,
                                       const ZAPITypeInfo *zapi_type, ObjectPropertyAccessor *get,
                                       ObjectPropertyAccessor *set,
                                       ObjectPropertyRelease *release, void *opaque)
{
    return object_class_property_add(klass, name, type, zapi_type, get, set, release, opaque);
}

static void property_set_description_of(Object *obj, const char *name, const char *description)
{
    object_property_set_description(obj, name, description);
}

static void property_set_description_of(ObjectClass *klass, const char *name,
                                        const char *description)
{
    object_class_property_set_description(klass, name, description);
}

template <typename Owner>
static ObjectProperty *link_prop_add(Owner *owner, const char *name, const char *type,
                                     LinkProperty *prop)
{
    char *full_type = g_strdup_printf("link<%s>", type);
    ObjectProperty *op = property_add_to(owner, name, full_type, &str_type_info,
                                         object_get_link_property,
                                         prop->check ? object_set_link_property : NULL,
                                         object_release_link_property, prop);
    op->resolve = object_resolve_link_property;
    g_free(full_type);
    return op;
}

static ObjectProperty *object_add_link_prop(Object *obj, const char *name, const char *type,
                                            void *ptr, ObjectLinkCheck *check,
                                            ObjectPropertyLinkFlags flags)
{
    LinkProperty *prop = g_new0(LinkProperty, 1);
    if (flags & OBJ_PROP_LINK_DIRECT) {
        prop->target = static_cast<Object *>(ptr);
    } else {
        prop->targetp = static_cast<Object **>(ptr);
    }
    prop->check = check;
    prop->flags = flags;
    return link_prop_add(obj, name, type, prop);
}

ObjectProperty *object_property_add_link(Object *obj, const char *name, const char *type,
                                         Object **targetp, ObjectLinkCheck *check,
                                         ObjectPropertyLinkFlags flags)
{
    return object_add_link_prop(obj, name, type, targetp, check, flags);
}

ObjectProperty *object_class_property_add_link(ObjectClass *klass, const char *name,
                                               const char *type, ptrdiff_t offset,
                                               ObjectLinkCheck *check,
                                               ObjectPropertyLinkFlags flags)
{
    LinkProperty *prop = g_new0(LinkProperty, 1);
    prop->offset = offset;
    prop->check = check;
    prop->flags = static_cast<ObjectPropertyLinkFlags>(flags | OBJ_PROP_LINK_CLASS);
    return link_prop_add(klass, name, type, prop);
}

ObjectProperty *object_property_add_const_link(Object *obj, const char *name, Object *target)
{
    return object_add_link_prop(obj, name, object_get_typename(target), target, NULL,
                                OBJ_PROP_LINK_DIRECT);
}

bool object_property_set_link(Object *obj, const char *name, Object *value, Error **errp)
{
    char *path = value ? object_get_canonical_path(value) : nullptr;
    bool ok = object_property_set_str(obj, name, path ? path : "", errp);
    g_free(path);
    return ok;
}

Object *object_property_get_link(Object *obj, const char *name, Error **errp)
{
    char *str = object_property_get_str(obj, name, errp);
    Object *target = nullptr;
    if (str && *str) {
        target = object_resolve_path(str, NULL);
        if (!target) {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", str);
        }
    }
    g_free(str);
    return target;
}

// ---- Aliases ----------------------------------------------------------------------------------

typedef struct AliasProperty {
    union {
        Object *target_obj;
        ptrdiff_t offset; // for OBJ_PROP_ALIAS_CLASS
    };
    char *target_name = nullptr;
    ObjectPropertyAliasFlags flags = {};
} AliasProperty;

static Object **alias_target_slot(Object *obj, AliasProperty *prop)
{
    if (prop->flags & OBJ_PROP_ALIAS_CLASS) {
        return reinterpret_cast<Object **>(reinterpret_cast<char *>(obj) + prop->offset);
    }
    return &prop->target_obj;
}

// A class alias holds a reference on its target unless the target is the
// object itself or reaches the aliased property as one of its children.
static bool alias_holds_ref(Object *obj, AliasProperty *prop, Object *target)
{
    if (!target || target == obj) {
        return false;
    }
    ObjectProperty *tp = object_property_find_err(target, prop->target_name, &error_abort);
    return !object_property_is_child(tp);
}

static void property_get_alias(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    AliasProperty *prop = static_cast<AliasProperty *>(opaque);
    Object *target = *alias_target_slot(obj, prop);
    if (!target) {
        ZNull *null = znull();
        visit_type_null(v, NULL, &null, errp);
        znull_unref(null);
        return;
    }
    Visitor *alias_v = visitor_forward_field(v, prop->target_name, name);
    object_property_get(target, prop->target_name, alias_v, errp);
    visit_free(alias_v);
}

static void property_set_alias(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    AliasProperty *prop = static_cast<AliasProperty *>(opaque);
    Object *target = *alias_target_slot(obj, prop);
    if (!target) {
        error_setg(errp, "unable to resolve alias property target");
        return;
    }
    Visitor *alias_v = visitor_forward_field(v, prop->target_name, name);
    object_property_set(target, prop->target_name, alias_v, errp);
    visit_free(alias_v);
}

static Object *property_resolve_alias(Object *obj, void *opaque, const char *part)
{
    (void)part;
    AliasProperty *prop = static_cast<AliasProperty *>(opaque);
    Object *target = *alias_target_slot(obj, prop);
    if (!target) {
        return nullptr;
    }
    return object_resolve_path_component(target, prop->target_name);
}

static void property_release_alias(Object *obj, const char *name, void *opaque)
{
    (void)name;
    AliasProperty *prop = static_cast<AliasProperty *>(opaque);
    if (prop->flags & OBJ_PROP_ALIAS_CLASS) {
        Object **slot = alias_target_slot(obj, prop);
        if (alias_holds_ref(obj, prop, *slot)) {
            object_unref(*slot);
        }
        *slot = nullptr;
        return;
    }
    g_free(prop->target_name);
    g_free(prop);
}

static char *alias_type_text(const ObjectProperty *target_prop)
{
    if (object_property_is_child(target_prop)) {
        return g_strdup_printf("link%s", target_prop->type + strlen("child"));
    }
    return g_strdup(target_prop->type);
}

// The alias reads as the target's type (a child as a link) with its default
// and description.
template <typename Owner>
static ObjectProperty *alias_prop_add(Owner *owner, const char *name,
                                      const ObjectProperty *target_prop, AliasProperty *prop)
{
    char *prop_type = alias_type_text(target_prop);
    ObjectProperty *op = property_add_to(owner, name, prop_type, target_prop->zapi_type,
                                         property_get_alias, property_set_alias,
                                         property_release_alias, prop);
    op->resolve = property_resolve_alias;
    if (target_prop->defval) {
        op->defval = zobject_ref(target_prop->defval);
    }
    property_set_description_of(owner, op->name, target_prop->description);
    g_free(prop_type);
    return op;
}

ObjectProperty *object_property_add_alias(Object *obj, const char *name, Object *target_obj,
                                          const char *target_name)
{
    ObjectProperty *target_prop = object_property_find_err(target_obj, target_name,
                                                           &error_abort);
    AliasProperty *prop = g_new0(AliasProperty, 1);
    prop->target_obj = target_obj;
    prop->target_name = g_strdup(target_name);
    return alias_prop_add(obj, name, target_prop, prop);
}

ObjectProperty *object_class_property_add_alias(ObjectClass *klass, const char *name,
                                                ptrdiff_t offset, const char *target_type,
                                                const char *target_name)
{
    ObjectClass *target_class = object_class_by_name(target_type);
    assert(target_class);
    ObjectProperty *target_prop = object_class_property_find(target_class, target_name);
    assert(target_prop);
    AliasProperty *prop = g_new0(AliasProperty, 1);
    prop->offset = offset;
    prop->target_name = g_strdup(target_name);
    prop->flags = OBJ_PROP_ALIAS_CLASS;
    return alias_prop_add(klass, name, target_prop, prop);
}

void object_property_set_alias(Object *obj, const char *name, Object *target_obj)
{
    ObjectProperty *op = object_property_find_err(obj, name, &error_abort);
    AliasProperty *prop = static_cast<AliasProperty *>(op->opaque);
    assert(prop->flags & OBJ_PROP_ALIAS_CLASS);

    Object **slot = alias_target_slot(obj, prop);
    if (alias_holds_ref(obj, prop, *slot)) {
        object_unref(*slot);
    }
    *slot = target_obj;
    if (alias_holds_ref(obj, prop, target_obj)) {
        object_ref(target_obj);
    }
}

// ---- Creation into the tree ------------------------------------------------------------------

namespace {
// How the creation helper sets the new object's properties.
struct PropSource {
    va_list *vargs = nullptr;
    const ZDict *props = nullptr;
    Visitor *v = nullptr;
};
} // namespace

static Object *object_new_with_props_helper(const char *typename_, Object *parent,
                                            const char *id, const PropSource &src, Error **errp)
{
    ERRP_GUARD();
    assert((id != NULL) == (parent != NULL));

    if (id != NULL && !id_wellformed(id)) {
        error_setg(errp, "Parameter '%s' expects %s", "id", "an identifier");
        error_append_hint(errp, "Identifiers consist of letters, digits, "
                                "'-', '.', '_', starting with a letter.\n");
        return nullptr;
    }

    ObjectClass *klass = module_object_class_by_name(typename_);
    if (!klass) {
        error_setg(errp, "invalid object type: %s", typename_);
        return nullptr;
    }
    if (object_class_is_abstract(klass)) {
        error_setg(errp, "object type '%s' is abstract", typename_);
        return nullptr;
    }

    Object *obj = object_new_with_type(klass->type);
    bool ok = src.v ? object_set_props_from_zdict(obj, src.props, src.v, errp)
                    : object_set_propv(obj, *src.vargs, errp);
    if (!ok) {
        object_unref(obj);
        return nullptr;
    }
    if (id != NULL && !object_property_try_add_child(parent, id, obj, errp)) {
        object_unref(obj);
        return nullptr;
    }
    if (object_dynamic_cast(obj, TYPE_USER_CREATABLE)) {
        if (!user_creatable_complete(USER_CREATABLE(obj), errp)) {
            if (id != NULL) {
                object_unparent(obj);
            }
            object_unref(obj);
            return nullptr;
        }
    }
    return obj;
}

// The parent's reference is the only one left; the result is borrowed.
static Object *object_new_into_parent(const char *typename_, Object *parent, const char *id,
                                      const PropSource &src, Error **errp)
{
    assert(parent && id);
    Object *obj = object_new_with_props_helper(typename_, parent, id, src, errp);
    if (obj) {
        object_unref(obj);
    }
    return obj;
}

Object *object_new_with_propv(const char *typename_, Object *parent, const char *id,
                              Error **errp, va_list vargs)
{
    va_list copy;
    va_copy(copy, vargs);
    PropSource src = {.vargs = &copy};
    Object *obj = object_new_into_parent(typename_, parent, id, src, errp);
    va_end(copy);
    return obj;
}

Object *object_new_with_props(const char *typename_, Object *parent, const char *id,
                              Error **errp, ...)
{
    va_list vargs;
    va_start(vargs, errp);
    Object *obj = object_new_with_propv(typename_, parent, id, errp, vargs);
    va_end(vargs);
    return obj;
}

Object *object_new_with_props_from_zdict(const char *typename_, Object *parent,
                                         const char *id, const ZDict *props, Visitor *v,
                                         Error **errp)
{
    PropSource src = {.props = props, .v = v};
    return object_new_into_parent(typename_, parent, id, src, errp);
}

Object *object_new_with_propv_parentless(const char *typename_, Error **errp, va_list vargs)
{
    va_list copy;
    va_copy(copy, vargs);
    PropSource src = {.vargs = &copy};
    Object *obj = object_new_with_props_helper(typename_, NULL, NULL, src, errp);
    va_end(copy);
    return obj;
}

Object *object_new_with_props_parentless(const char *typename_, Error **errp, ...)
{
    va_list vargs;
    va_start(vargs, errp);
    Object *obj = object_new_with_propv_parentless(typename_, errp, vargs);
    va_end(vargs);
    return obj;
}

Object *object_new_with_props_from_zdict_parentless(const char *typename_, const ZDict *props,
                                                    Visitor *v, Error **errp)
{
    PropSource src = {.props = props, .v = v};
    return object_new_with_props_helper(typename_, NULL, NULL, src, errp);
}

bool object_initialize_child_with_propsv(Object *parentobj, const char *propname,
                                         void *childobj, size_t size, const char *type,
                                         Error **errp, va_list vargs)
{
    bool ok = false;
    object_initialize(childobj, size, type);
    Object *obj = OBJECT(childobj);

    if (!object_set_propv(obj, vargs, errp)) {
        goto out;
    }
    object_property_add_child(parentobj, propname, obj);
    if (object_dynamic_cast(obj, TYPE_USER_CREATABLE)) {
        if (!user_creatable_complete(USER_CREATABLE(obj), errp)) {
            object_unparent(obj);
            goto out;
        }
    }
    ok = true;
out:
    // On success the parent's reference is the only one; on failure this
    // finalises the object.
    object_unref(obj);
    return ok;
}

bool object_initialize_child_with_props(Object *parentobj, const char *propname,
                                        void *childobj, size_t size, const char *type,
                                        Error **errp, ...)
{
    va_list vargs;
    va_start(vargs, errp);
    bool ok = object_initialize_child_with_propsv(parentobj, propname, childobj, size, type,
                                                  errp, vargs);
    va_end(vargs);
    return ok;
}

void object_initialize_child_internal(Object *parent, const char *propname, void *child,
                                      size_t size, const char *type)
{
    object_initialize_child_with_props(parent, propname, child, size, type, &error_abort,
                                       NULL);
}

// ---- The container type ----------------------------------------------------------------------

static void container_register_types(void)
{
    static const TypeInfo container_info = {
        .name = TYPE_CONTAINER,
        .parent = TYPE_OBJECT,
    };
    type_register_static(&container_info);
}

type_init(container_register_types)
