// The "user-creatable" interface: completion and deletion of back-end
// objects under "/objects", their help texts, and the compatibility and
// shorthand property lists applied to new devices and back ends.
#include "util/osdep.h"

#include "zom/object_interfaces.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/module.h"
#include "zobject/zobject.h"
#include "zobject/zstring.h"
#include "zobject/zbool.h"
#include "zobject/json-writer.h"
#include "zobject/json-parser.h"
#include "zobject/zdict.h"
#include "util/keyval.h"
#include "zapi/visitor.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zapi/zapi-visit-zom.h"
#include "trace/trace-zom.h"

bool user_creatable_complete(UserCreatable *uc, Error **errp)
{
    ERRP_GUARD();
    UserCreatableClass *ucc = USER_CREATABLE_GET_CLASS(uc);

    trace_user_creatable_complete(uc, object_get_typename(OBJECT(uc)));
    if (ucc->complete) {
        ucc->complete(uc, errp);
    }
    return !*errp;
}

bool user_creatable_prepare_delete(UserCreatable *uc, Error **errp)
{
    UserCreatableClass *ucc = USER_CREATABLE_GET_CLASS(uc);
    Error *err = nullptr;
    bool ret = true;

    trace_user_creatable_prepare_delete(uc, object_get_typename(OBJECT(uc)));
    if (ucc->prepare_delete) {
        ret = ucc->prepare_delete(uc, &err);
    }
    trace_user_creatable_prepare_delete_result(uc, object_get_typename(OBJECT(uc)),
                                               err ? error_get_pretty(err) : "(null)");
    error_propagate(errp, err);
    return ret;
}

// ---- Creation from a schema value or option text ------------------------------

// The object type an option record creates: the schema's name for it,
// except where the schema's spelling differs from the type's.
static const char *user_creatable_type_name(ObjectType type)
{
    if (type == OBJECT_TYPE_AUTHZ_LISTFILE) {
        return "authz-list-file";
    }
    return zapi_enum_lookup(&ObjectType_lookup, type);
}

void user_creatable_add_zapi(ObjectOptions *options, Error **errp)
{
    ZObject *obj = nullptr;
    Visitor *v = zobject_output_visitor_new(&obj);
    visit_type_ObjectOptions(v, NULL, &options, &error_abort);
    visit_complete(v, &obj);
    visit_free(v);

    ZDict *props = zobject_to(ZDict, obj);
    zdict_del(props, "zom-type");
    zdict_del(props, "id");

    v = zobject_input_visitor_new(obj);
    object_new_with_props_from_zdict(user_creatable_type_name(options->zom_type),
                                     object_get_objects_root(), options->id, props, v, errp);
    visit_free(v);
    zobject_unref(obj);
}

ObjectOptions *user_creatable_parse_str(const char *str, Error **errp)
{
    ERRP_GUARD();
    ZObject *obj;
    Visitor *v;

    if (str[0] == '{') {
        obj = zobject_from_json(str, errp);
        if (!obj) {
            return nullptr;
        }
        v = zobject_input_visitor_new(obj);
    } else {
        bool help = false;
        ZDict *args = keyval_parse(str, "zom-type", &help, errp);
        if (*errp) {
            return nullptr;
        }
        if (help) {
            const char *type = zdict_get_try_str(args, "zom-type");
            if (!type || !type_print_class_properties(type)) {
                user_creatable_print_types();
            }
            zobject_unref(args);
            return nullptr;
        }
        obj = ZOBJECT(args);
        v = zobject_input_visitor_new_keyval(obj);
    }

    ObjectOptions *options = nullptr;
    visit_type_ObjectOptions(v, NULL, &options, errp);
    visit_free(v);
    zobject_unref(obj);
    return options;
}

bool user_creatable_add_from_str(const char *str, Error **errp)
{
    ERRP_GUARD();
    ObjectOptions *options = user_creatable_parse_str(str, errp);
    if (!options) {
        return false;
    }
    user_creatable_add_zapi(options, errp);
    zapi_free_ObjectOptions(options);
    return !*errp;
}

void user_creatable_process_cmdline(const char *cmdline)
{
    if (!user_creatable_add_from_str(cmdline, &error_fatal)) {
        // A help request was answered.
        exit(0);
    }
}

bool user_creatable_del(const char *id, Error **errp)
{
    Object *container = object_get_objects_root();
    Object *obj = object_resolve_path_component(container, id);
    if (!obj) {
        error_setg(errp, "object '%s' not found", id);
        return false;
    }
    if (!user_creatable_prepare_delete(USER_CREATABLE(obj), errp)) {
        return false;
    }

    // The option set goes too, so that "-object" may reuse the id.
    ZuvoOptsList *list = zuvo_find_opts_err("object", NULL);
    if (list) {
        ZuvoOpts *opts = zuvo_opts_find(list, id);
        if (opts) {
            zuvo_opts_del(opts);
        }
    }
    object_unparent(obj);
    return true;
}

void user_creatable_cleanup(void)
{
    object_unparent(object_get_objects_root());
}

// ---- Help texts ----------------------------------------------------------------

void user_creatable_print_types(void)
{
    GSList *list = object_class_get_list_sorted(TYPE_USER_CREATABLE, false);
    zuvo_printf("List of user creatable objects:\n");
    for (GSList *l = list; l != NULL; l = l->next) {
        ObjectClass *oc = OBJECT_CLASS(l->data);
        zuvo_printf("  %s\n", object_class_get_name(oc));
    }
    g_slist_free(list);
}

char *object_property_help(const char *name, const char *type, ZObject *defval,
                           const char *description)
{
    GString *str = g_string_new(NULL);

    g_string_append_printf(str, "  %s=<%s>", name, type);
    if (description || defval) {
        if (str->len < 24) {
            g_string_append_printf(str, "%*s", 24 - (int)str->len, "");
        }
        g_string_append(str, " - ");
    }
    if (description) {
        g_string_append(str, description);
    }
    if (defval) {
        char *def_json;
        if (zobject_type(defval) == ZTYPE_ZSTRING) {
            def_json = g_strdup(zstring_get_str(zobject_to(ZString, defval)));
        } else if (zobject_type(defval) == ZTYPE_ZBOOL) {
            def_json = g_strdup(zbool_get_bool(zobject_to(ZBool, defval)) ? "on" : "off");
        } else {
            def_json = g_string_free(zobject_to_json(defval), false);
        }
        g_string_append_printf(str, " (default: %s)", def_json);
        g_free(def_json);
    }
    return g_string_free(str, false);
}

bool type_print_class_properties(const char *type)
{
    ObjectClass *klass = object_class_by_name(type);
    if (!klass) {
        return false;
    }

    GPtrArray *array = g_ptr_array_new_with_free_func(g_free);
    ObjectPropertyIterator iter;
    ObjectProperty *prop;
    object_class_property_iter_init(&iter, klass);
    while ((prop = object_property_iter_next(&iter))) {
        if (!prop->set) {
            continue;
        }
        g_ptr_array_add(array, object_property_help(prop->name, prop->type, prop->defval,
                                                    prop->description));
    }
    g_ptr_array_sort(array, (GCompareFunc)zuvo_pstrcmp0);
    if (array->len > 0) {
        zuvo_printf("%s options:\n", type);
    } else {
        zuvo_printf("There are no options for %s.\n", type);
    }
    for (guint i = 0; i < array->len; i++) {
        zuvo_printf("%s\n", (char *)array->pdata[i]);
    }
    g_ptr_array_free(array, true);
    return true;
}

bool user_creatable_print_help(const char *type, ZuvoOpts *opts)
{
    if (!strcmp(type, "help") || !strcmp(type, "?")) {
        user_creatable_print_types();
        return true;
    }
    if (zuvo_opt_has_help_opt(opts)) {
        return type_print_class_properties(type);
    }
    return false;
}

// ---- Compatibility and shorthand properties ---------------------------------------

// Slot 0: the accelerator's, 1: the machine type's, 2: command-line shorthands.
static GPtrArray *object_compat_props[3];

void object_register_sugar_prop(const char *driver, const char *prop, const char *value,
                                bool optional)
{
    if (!object_compat_props[2]) {
        object_compat_props[2] = g_ptr_array_new();
    }
    GlobalProperty *g = g_new0(GlobalProperty, 1);
    g->driver = g_strdup(driver);
    g->property = g_strdup(prop);
    g->value = g_strdup(value);
    g->optional = optional;
    g_ptr_array_add(object_compat_props[2], g);
}

void object_set_machine_compat_props(GPtrArray *compat_props)
{
    assert(!object_compat_props[1]);
    object_compat_props[1] = compat_props;
}

void object_set_accelerator_compat_props(GPtrArray *compat_props)
{
    assert(!object_compat_props[0]);
    object_compat_props[0] = compat_props;
}

void object_apply_compat_props(Object *obj)
{
    for (int i = 0; i < (int)ARRAY_SIZE(object_compat_props); i++) {
        object_apply_global_props(obj, object_compat_props[i],
                                  i == 2 ? &error_fatal : &error_abort);
    }
}

// ---- The interface type -------------------------------------------------------------

static void register_types(void)
{
    static const TypeInfo uc_interface_info = {
        .name = TYPE_USER_CREATABLE,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(UserCreatableClass),
    };
    type_register_static(&uc_interface_info);
}

type_init(register_types)
