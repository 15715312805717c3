// Management commands over the object model: listing and reading or writing
// properties by path, listing types and the properties of a type, and
// creating and deleting user objects.
#include "util/osdep.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"
#include "hw/core/zdev.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-zom.h"
#include "zapi/zapi-visit-zom.h"
#include "zobject/zobject.h"

static Object *zom_resolve_path(const char *path, Error **errp)
{
    bool ambiguous = false;
    Object *obj = object_resolve_path_type(path, TYPE_OBJECT, &ambiguous);
    if (obj) {
        return obj;
    }
    if (ambiguous) {
        error_setg(errp, "Path '%s' is ambiguous", path);
    } else {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
    }
    return nullptr;
}

// zom-get and zom-set do not tell an ambiguous path from a missing one.
static Object *zom_resolve_path_any(const char *path, Error **errp)
{
    Object *obj = object_resolve_path(path, nullptr);
    if (!obj) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
    }
    return obj;
}

static char *zom_property_zapi_type(const ObjectProperty *prop)
{
    if (!prop->zapi_type) {
        return nullptr;
    }
    assert(prop->zapi_type->masked_name);
    return g_strdup(prop->zapi_type->masked_name);
}

static ObjectPropertyInfo *zom_property_info(const ObjectProperty *prop)
{
    ObjectPropertyInfo *info = g_new0(ObjectPropertyInfo, 1);
    info->name = g_strdup(prop->name);
    info->type = g_strdup(prop->type);
    info->description = g_strdup(prop->description);
    info->default_value = prop->defval ? zobject_ref(prop->defval) : nullptr;
    info->zapi_type = zom_property_zapi_type(prop);
    return info;
}

// Descriptions of every property ITER yields except those in SKIP, prepended.
static ObjectPropertyInfoList *zom_property_info_list(ObjectPropertyIterator *iter,
                                                      const char *const *skip = nullptr)
{
    ObjectPropertyInfoList *props = nullptr;
    while (ObjectProperty *prop = object_property_iter_next(iter)) {
        if (skip && g_strv_contains(skip, prop->name)) {
            continue;
        }
        zapi_list_prepend(&props, zom_property_info(prop));
    }
    return props;
}

ObjectPropertyInfoList *zmp_zom_list(const char *path, Error **errp)
{
    Object *obj = zom_resolve_path(path, errp);
    if (!obj) {
        return nullptr;
    }
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    return zom_property_info_list(&iter);
}

static ObjectPropertiesValues *zom_property_values(const char *path, Error **errp)
{
    Object *obj = zom_resolve_path(path, errp);
    if (!obj) {
        return nullptr;
    }
    ObjectPropertiesValues *values = g_new0(ObjectPropertiesValues, 1);
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        ObjectPropertyValue *value = g_new0(ObjectPropertyValue, 1);
        value->name = g_strdup(prop->name);
        value->type = g_strdup(prop->type);
        value->zapi_type = zom_property_zapi_type(prop);
        // An unreadable property is listed without a value.
        value->value = object_property_get_zobject(obj, prop->name, nullptr);
        zapi_list_prepend(&values->properties, value);
    }
    return values;
}

ObjectPropertiesValuesList *zmp_zom_list_get(strList *paths, Error **errp)
{
    ObjectPropertiesValuesList *head = nullptr;
    ObjectPropertiesValuesList **tail = &head;
    for (strList *p = paths; p; p = p->next) {
        ObjectPropertiesValues *values = zom_property_values(p->value, errp);
        if (!values) {
            zapi_free_ObjectPropertiesValuesList(head);
            return nullptr;
        }
        ObjectPropertiesValuesList *node = g_new0(ObjectPropertiesValuesList, 1);
        node->value = values;
        *tail = node;
        tail = &node->next;
    }
    return head;
}

ZObject *zmp_zom_get(const char *path, const char *property, Error **errp)
{
    Object *obj = zom_resolve_path_any(path, errp);
    if (!obj) {
        return nullptr;
    }
    return object_property_get_zobject(obj, property, errp);
}

void zmp_zom_set(const char *path, const char *property, ZObject *value, Error **errp)
{
    Object *obj = zom_resolve_path_any(path, errp);
    if (!obj) {
        return;
    }
    object_property_set_zobject(obj, property, value, errp);
}

typedef struct ZomTypeFilter {
    bool has_secure = false;
    bool secure = false;
    ObjectTypeInfoList *list = nullptr;
} ZomTypeFilter;

static void zom_list_one_type(ObjectClass *klass, void *opaque)
{
    ZomTypeFilter *filter = static_cast<ZomTypeFilter *>(opaque);
    bool secure = object_class_is_secure(klass);
    if (filter->has_secure && secure != filter->secure) {
        return;
    }
    ObjectTypeInfo *info = g_new0(ObjectTypeInfo, 1);
    info->name = g_strdup(object_class_get_name(klass));
    info->has_abstract = info->abstract = object_class_is_abstract(klass);
    info->has_secure = info->secure = secure;
    if (ObjectClass *parent = object_class_get_parent(klass)) {
        info->parent = g_strdup(object_class_get_name(parent));
    }
    zapi_list_prepend(&filter->list, info);
}

ObjectTypeInfoList *zmp_zom_list_types(const char *implements, bool has_abstract, bool abstract,
                                       bool has_secure, bool secure, Error **)
{
    module_load_zom_all();
    ZomTypeFilter filter = {.has_secure = has_secure, .secure = secure};
    object_class_foreach(zom_list_one_type, implements, has_abstract && abstract, &filter);
    return filter.list;
}

ObjectPropertyInfoList *zmp_zom_list_properties(const char *z_typename, Error **errp)
{
    ObjectClass *klass = module_object_class_by_name(z_typename);
    if (!klass) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Class '%s' not found", z_typename);
        return nullptr;
    }
    if (!object_class_dynamic_cast(klass, TYPE_OBJECT)) {
        error_setg(errp, "Parameter '%s' expects %s", "typename", "a ZOM type");
        return nullptr;
    }
    ObjectPropertyIterator iter;
    if (object_class_is_abstract(klass)) {
        object_class_property_iter_init(&iter, klass);
        return zom_property_info_list(&iter);
    }
    Object *obj = object_new_with_class(klass);
    object_property_iter_init(&iter, obj);
    ObjectPropertyInfoList *props = zom_property_info_list(&iter);
    object_unref(obj);
    return props;
}

ObjectPropertyInfoList *zmp_device_list_properties(const char *z_typename, Error **errp)
{
    static const char *const internal_props[] = {
        "type", "realized", "hotpluggable", "hotplugged", "parent_bus", nullptr,
    };
    ObjectClass *klass = module_object_class_by_name(z_typename);
    if (!klass) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", z_typename);
        return nullptr;
    }
    if (!object_class_dynamic_cast(klass, TYPE_DEVICE) || object_class_is_abstract(klass)) {
        error_setg(errp, "Parameter '%s' expects %s", "typename", "a non-abstract device type");
        return nullptr;
    }
    Object *obj = object_new_with_class(klass);
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    ObjectPropertyInfoList *props = zom_property_info_list(&iter, internal_props);
    object_unref(obj);
    return props;
}

void zmp_object_add(ObjectOptions *options, Error **errp)
{
    user_creatable_add_zapi(options, errp);
}

void zmp_object_del(const char *id, Error **errp)
{
    user_creatable_del(id, errp);
}
