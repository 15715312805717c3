// "authz-list-file": the rules of an "authz-list" read from a JSON file
// holding that object's properties, reloaded on change where the host can
// watch files.
#include "util/osdep.h"

#include "authz/listfile.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zdict.h"
#include "zobject/json-parser.h"
#include "zom/object_interfaces.h"
#include "trace/trace-authz.h"

// Authorises identities through an inner authz-list built from a JSON file, to which the checks
// are passed on. Completing the object loads the file and, with refresh set, starts a watch whose
// events discard the inner list and load a new one. While no list is loaded every check is
// refused, so a file that became unreadable or malformed shuts everyone out until a later event
// loads a good one. The object holds a reference to the inner list and drops it on reload and on
// finalize.
static bool zauthz_list_file_is_allowed(ZAuthZ *authz, const char *identity, Error **errp)
{
    ZAuthZListFile *fauthz = ZAUTHZ_LIST_FILE(authz);
    if (!fauthz->list) {
        return false;
    }
    return zauthz_is_allowed(fauthz->list, identity, errp);
}

// Returns a new list whose reference passes to the caller, or null with the reason in errp.
static ZAuthZ *zauthz_list_file_load(ZAuthZListFile *fauthz, Error **errp)
{
    trace_zauthz_list_file_load(fauthz, fauthz->filename);

    g_autofree char *content = nullptr;
    gsize len = 0;
    GError *gerr = nullptr;
    if (!g_file_get_contents(fauthz->filename, &content, &len, &gerr)) {
        error_setg(errp, "Unable to read '%s': %s", fauthz->filename, gerr->message);
        g_error_free(gerr);
        return nullptr;
    }

    // g_file_get_contents puts a zero byte after the data, so the buffer can be parsed as a
    // string.
    ZObject *obj = zobject_from_json(content, errp);
    if (!obj) {
        return nullptr;
    }
    // pdict is the same object seen under its own type and not a second reference, so releasing
    // obj is enough here and at the end.
    ZDict *pdict = zobject_to(ZDict, obj);
    if (!pdict) {
        zobject_unref(obj);
        error_setg(errp, "File '%s' must contain a JSON object", fauthz->filename);
        return nullptr;
    }

    Visitor *v = zobject_input_visitor_new(obj);
    // The file's keys become properties of the inner object, so it takes "policy" and "rules" just
    // as an authz-list does. Having no parent, the inner list is not among the objects found by
    // id.
    Object *list = object_new_with_props_from_zdict_parentless(TYPE_ZAUTHZ_LIST, pdict, v, errp);
    // The visitor was made over obj, so it goes before obj is released.
    visit_free(v);
    zobject_unref(obj);
    return list ? ZAUTHZ(list) : nullptr;
}

void zauthz_list_file_event(int64_t, int event, const char *, void *opaque)
{
    ZAuthZListFile *fauthz = static_cast<ZAuthZListFile *>(opaque);
    // Created or modified; deletions and attribute changes keep the rules.
    if (event != 0 && event != 1) {
        return;
    }

    // The old rules go before the new ones are read. A failed load thus leaves no list at all, and
    // not stale rules that might still allow an identity the edited file has dropped.
    object_unref(fauthz->list);
    Error *err = nullptr;
    fauthz->list = zauthz_list_file_load(fauthz, &err);
    trace_zauthz_list_file_refresh(fauthz, fauthz->filename, fauthz->list ? 1 : 0);
    if (!fauthz->list) {
        error_report_err(err);
    }
}

static void zauthz_list_file_watch(ZAuthZListFile *fauthz, Error **errp)
{
    fauthz->file_monitor = zuvo_file_monitor_new(errp);
    if (!fauthz->file_monitor) {
        return;
    }
    g_autofree char *dir = g_path_get_dirname(fauthz->filename);
    // g_path_get_dirname answers "." for a bare name such as "acl.json".
    if (g_str_equal(dir, ".")) {
        error_setg(errp, "Filename must be an absolute path");
        return;
    }
    g_autofree char *file = g_path_get_basename(fauthz->filename);
    if (g_str_equal(file, ".")) {
        error_setg(errp, "Path has no trailing filename component");
        return;
    }
    // The object itself is the callback's opaque pointer, so the watch must not outlive it.
    fauthz->file_watch = zuvo_file_monitor_add_watch(fauthz->file_monitor, dir, file,
                                                     zauthz_list_file_event, fauthz, errp);
}

static void zauthz_list_file_complete(UserCreatable *uc, Error **errp)
{
    ZAuthZListFile *fauthz = ZAUTHZ_LIST_FILE(uc);
    if (!fauthz->filename) {
        error_setg(errp, "filename not provided");
        return;
    }
    // Loaded before the watch is set up, so that a bad file makes completion fail and no event can
    // come ahead of the first load.
    fauthz->list = zauthz_list_file_load(fauthz, errp);
    if (!fauthz->list) {
        return;
    }
    if (fauthz->refresh) {
        zauthz_list_file_watch(fauthz, errp);
    }
}

static void zauthz_list_file_prop_set_filename(Object *obj, const char *value, Error **)
{
    ZAuthZListFile *fauthz = ZAUTHZ_LIST_FILE(obj);
    g_free(fauthz->filename);
    fauthz->filename = g_strdup(value);
}

static char *zauthz_list_file_prop_get_filename(Object *obj, Error **)
{
    return g_strdup(ZAUTHZ_LIST_FILE(obj)->filename);
}

static void zauthz_list_file_prop_set_refresh(Object *obj, bool value, Error **)
{
    ZAUTHZ_LIST_FILE(obj)->refresh = value;
}

static bool zauthz_list_file_prop_get_refresh(Object *obj, Error **)
{
    return ZAUTHZ_LIST_FILE(obj)->refresh;
}

static void zauthz_list_file_init(Object *obj)
{
    // Zero could be taken for a watch id, so -1 stands for "no watch" and finalize tests for it.
    ZAUTHZ_LIST_FILE(obj)->file_watch = -1;
}

static void zauthz_list_file_finalize(Object *obj)
{
    ZAuthZListFile *fauthz = ZAUTHZ_LIST_FILE(obj);
    object_unref(fauthz->list);
    fauthz->list = nullptr;
    if (fauthz->file_monitor) {
        // A monitor can exist without a watch, when zauthz_list_file_watch gave up after creating
        // it. The monitor must still be freed.
        if (fauthz->file_watch != -1) {
            g_autofree char *dir = g_path_get_dirname(fauthz->filename);
            zuvo_file_monitor_remove_watch(fauthz->file_monitor, dir, fauthz->file_watch);
        }
        zuvo_file_monitor_free(fauthz->file_monitor);
        fauthz->file_monitor = nullptr;
    }
    // Released last, since the directory above is worked out from it.
    g_free(fauthz->filename);
    fauthz->filename = nullptr;
}

static void zauthz_list_file_class_init(ObjectClass *oc, const void *)
{
    USER_CREATABLE_CLASS(oc)->complete = zauthz_list_file_complete;
    ZAUTHZ_CLASS(oc)->is_allowed = zauthz_list_file_is_allowed;
    object_class_property_add_str(oc, "filename", zauthz_list_file_prop_get_filename,
                                  zauthz_list_file_prop_set_filename);
    object_class_property_add_bool(oc, "refresh", zauthz_list_file_prop_get_refresh,
                                   zauthz_list_file_prop_set_refresh);
}

ZAuthZListFile *zauthz_list_file_new(const char *id, const char *filename, bool refresh,
                                     Error **errp)
{
    // The flag travels as "yes" or "no" because the property values are given as strings.
    return ZAUTHZ_LIST_FILE(object_new_with_props(TYPE_ZAUTHZ_LIST_FILE, object_get_objects_root(),
                                                  id, errp, "filename", filename, "refresh",
                                                  refresh ? "yes" : "no", nullptr));
}

static void zauthz_list_file_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_ZAUTHZ_LIST_FILE,
        .parent = TYPE_ZAUTHZ,
        .instance_size = sizeof(ZAuthZListFile),
        .instance_init = zauthz_list_file_init,
        .instance_finalize = zauthz_list_file_finalize,
        .class_init = zauthz_list_file_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}
type_init(zauthz_list_file_register_types)
