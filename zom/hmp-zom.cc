// The object model on the human monitor: creating and deleting user
// objects, listing, reading and writing properties by path, the
// composition tree, and completion of object types and ids.
#include "util/osdep.h"

#include "hw/core/zdev.h"
#include "monitor/hmp.h"
#include "util/cutils.h"
#include "util/error.h"
#include "zapi/zapi-commands-zom.h"
#include "zapi/zapi-types-zom.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

#include <algorithm>
#include <vector>

void hmp_object_add(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    user_creatable_add_from_str(zdict_get_str(zdict, "object"), &err);
    hmp_handle_error(mon, err);
}

void hmp_object_del(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    user_creatable_del(zdict_get_str(zdict, "id"), &err);
    hmp_handle_error(mon, err);
}

void hmp_zom_list(MonitorHMP *mon, const ZDict *zdict)
{
    const char *path = zdict_get_try_str(zdict, "path");
    if (!path) {
        monitor_hmp_printf(mon, "/\n");
        return;
    }
    Error *err = nullptr;
    ObjectPropertyInfoList *list = zmp_zom_list(path, &err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    for (ObjectPropertyInfoList *start = list; start; start = start->next) {
        monitor_hmp_printf(mon, "%s (%s)\n", start->value->name, start->value->type);
    }
    zapi_free_ObjectPropertyInfoList(list);
}

void hmp_zom_get(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    ZObject *obj = zmp_zom_get(zdict_get_str(zdict, "path"), zdict_get_str(zdict, "property"),
                               &err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    GString *str = zobject_to_json_pretty(obj, true);
    monitor_hmp_printf(mon, "%s\n", str->str);
    g_string_free(str, true);
    zobject_unref(obj);
}

void hmp_zom_set(MonitorHMP *mon, const ZDict *zdict)
{
    const char *path = zdict_get_str(zdict, "path");
    const char *property = zdict_get_str(zdict, "property");
    const char *value = zdict_get_str(zdict, "value");
    Error *err = nullptr;

    if (zdict_get_try_bool(zdict, "json", false)) {
        ZObject *obj = zobject_from_json(value, &err);
        if (!err) {
            zmp_zom_set(path, property, obj, &err);
        }
        zobject_unref(obj);
        hmp_handle_error(mon, err);
        return;
    }
    Object *obj = object_resolve_path(path, nullptr);
    if (!obj) {
        error_set(&err, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
    } else {
        object_property_parse(obj, property, value, &err);
    }
    hmp_handle_error(mon, err);
}

namespace
{

void print_zom_composition(MonitorHMP *mon, Object *obj, int indent)
{
    const char *name = obj->parent ? object_get_canonical_path_component(obj) : "";
    monitor_hmp_printf(mon, "%*s/%s (%s)\n", indent, "", name, object_get_typename(obj));

    std::vector<Object *> children;
    object_child_foreach(
        obj,
        [](Object *child, void *opaque) {
            static_cast<std::vector<Object *> *>(opaque)->push_back(child);
            return 0;
        },
        &children);
    std::sort(children.begin(), children.end(), [](Object *a, Object *b) {
        return strcmp(object_get_canonical_path_component(a),
                      object_get_canonical_path_component(b)) < 0;
    });
    for (Object *child : children) {
        print_zom_composition(mon, child, indent + 2);
    }
}

} // namespace

void hmp_info_zom_tree(MonitorHMP *mon, const ZDict *zdict)
{
    const char *path = zdict_get_try_str(zdict, "path");
    Object *obj;
    if (path) {
        bool ambiguous = false;
        obj = object_resolve_path(path, &ambiguous);
        if (ambiguous) {
            monitor_hmp_printf(mon, "Warning: Path '%s' is ambiguous.\n", path);
            return;
        }
        if (!obj) {
            monitor_hmp_printf(mon, "Path '%s' could not be resolved.\n", path);
            return;
        }
    } else {
        obj = zdev_get_machine();
    }
    print_zom_composition(mon, obj, 0);
}

void object_add_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    GSList *list = object_class_get_list(TYPE_USER_CREATABLE, false);
    for (GSList *elt = list; elt; elt = elt->next) {
        const char *name = object_class_get_name(static_cast<ObjectClass *>(elt->data));
        if (strcmp(name, TYPE_USER_CREATABLE) != 0) {
            readline_add_completion_of(rs, str, name);
        }
    }
    g_slist_free(list);
}

void object_del_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, object_get_objects_root());
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        if (strstart(prop->type, "child", nullptr)) {
            readline_add_completion_of(rs, str, prop->name);
        }
    }
}
