// Authorization objects: the abstract "authz" type and the question each
// kind answers, whether an identity may use a service.
#pragma once

#include "zom/object.h"

#define TYPE_ZAUTHZ "authz"

typedef struct ZAuthZ ZAuthZ;
typedef struct ZAuthZClass ZAuthZClass;

struct ZAuthZ {
    Object parent_obj = {};
};

struct ZAuthZClass {
    ObjectClass parent_class = {};
    bool (*is_allowed)(ZAuthZ *authz, const char *identity, Error **errp) = nullptr;
};

DECLARE_OBJ_CHECKERS(ZAuthZ, ZAuthZClass, ZAUTHZ, TYPE_ZAUTHZ)

// False is a denial when ERRP stays clear, a failure to decide when it is set.
[[nodiscard]] bool zauthz_is_allowed(ZAuthZ *authz, const char *identity, Error **errp);
// The same for the object AUTHZID under "/objects".
[[nodiscard]] bool zauthz_is_allowed_by_id(const char *authzid, const char *identity, Error **errp);
