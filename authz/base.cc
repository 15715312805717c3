// The abstract "authz" type and the lookups by object id.
#include "util/osdep.h"

#include "authz/base.h"
#include "util/error.h"
#include "util/module.h"
#include "trace/trace-authz.h"

// Answers whether an identity is authorised by passing the question to the is_allowed method of
// the object's class. zauthz_is_allowed_by_id first finds the object and checks its type, then
// takes the same path. A failed lookup returns false with an error set, so false alone does not
// tell a refusal from a missing object.
bool zauthz_is_allowed(ZAuthZ *authz, const char *identity, Error **errp)
{
    ZAuthZClass *cls = ZAUTHZ_GET_CLASS(authz);
    bool allowed = cls->is_allowed(authz, identity, errp);
    trace_zauthz_is_allowed(authz, identity, allowed);
    return allowed;
}

bool zauthz_is_allowed_by_id(const char *authzid, const char *identity, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_objects_root(), authzid);
    if (!obj) {
        error_setg(errp, "Cannot find ZAuthZ object ID %s", authzid);
        return false;
    }
    // Tested before the ZAUTHZ cast, so that an id naming another kind of object ends in an error
    // for the caller.
    if (!object_dynamic_cast(obj, TYPE_ZAUTHZ)) {
        error_setg(errp, "Object '%s' is not a ZAuthZ subclass", authzid);
        return false;
    }
    return zauthz_is_allowed(ZAUTHZ(obj), identity, errp);
}

static void zauthz_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZAUTHZ,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(ZAuthZ),
        .abstract = true,
        .class_size = sizeof(ZAuthZClass),
    };
    type_register_static(&info);
}
type_init(zauthz_register_types)
