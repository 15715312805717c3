// "authz-simple": one configured identity, compared byte for byte.
#include "util/osdep.h"

#include "authz/simple.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object_interfaces.h"
#include "trace/trace-authz.h"

// Allows exactly one identity, the one held in the "identity" property. Completion fails when the
// property is missing, and the check refuses in that state too, so an object that is not yet
// configured allows nobody. The object owns its copy of the string, which the setter replaces and
// finalize frees.
static bool zauthz_simple_is_allowed(ZAuthZ *authz, const char *identity, Error **)
{
    ZAuthZSimple *sauthz = ZAUTHZ_SIMPLE(authz);
    trace_zauthz_simple_is_allowed(authz, sauthz->identity, identity);
    // g_strcmp0 counts two null pointers as equal, so without the first test an unconfigured
    // object would allow a null identity. Case matters: "Fred" does not match "fred".
    return sauthz->identity && g_strcmp0(identity, sauthz->identity) == 0;
}

static void zauthz_simple_prop_set_identity(Object *obj, const char *value, Error **)
{
    ZAuthZSimple *sauthz = ZAUTHZ_SIMPLE(obj);
    g_free(sauthz->identity);
    sauthz->identity = g_strdup(value);
}

static char *zauthz_simple_prop_get_identity(Object *obj, Error **)
{
    // Hands out a copy, so the caller can free it without touching the object's own string. With
    // nothing set, g_strdup passes the null through.
    return g_strdup(ZAUTHZ_SIMPLE(obj)->identity);
}

static void zauthz_simple_finalize(Object *obj)
{
    ZAuthZSimple *sauthz = ZAUTHZ_SIMPLE(obj);
    g_free(sauthz->identity);
    sauthz->identity = nullptr;
}

static void zauthz_simple_complete(UserCreatable *uc, Error **errp)
{
    if (!ZAUTHZ_SIMPLE(uc)->identity) {
        error_setg(errp, "The 'identity' property must be set");
    }
}

static void zauthz_simple_class_init(ObjectClass *oc, const void *)
{
    USER_CREATABLE_CLASS(oc)->complete = zauthz_simple_complete;
    ZAUTHZ_CLASS(oc)->is_allowed = zauthz_simple_is_allowed;
    object_class_property_add_str(oc, "identity", zauthz_simple_prop_get_identity,
                                  zauthz_simple_prop_set_identity);
}

ZAuthZSimple *zauthz_simple_new(const char *id, const char *identity, Error **errp)
{
    return ZAUTHZ_SIMPLE(object_new_with_props(TYPE_ZAUTHZ_SIMPLE, object_get_objects_root(), id,
                                               errp, "identity", identity, nullptr));
}

static void zauthz_simple_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_ZAUTHZ_SIMPLE,
        .parent = TYPE_ZAUTHZ,
        .instance_size = sizeof(ZAuthZSimple),
        .instance_finalize = zauthz_simple_finalize,
        .class_init = zauthz_simple_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}
type_init(zauthz_simple_register_types)
