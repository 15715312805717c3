// "authz-simple": admits exactly one identity.
#pragma once

#include "authz/base.h"

#define TYPE_ZAUTHZ_SIMPLE "authz-simple"

typedef struct ZAuthZSimple ZAuthZSimple;

struct ZAuthZSimple {
    // Has to stay the first member: the checked casts view the same address as a ZAuthZ or a plain
    // Object.
    ZAuthZ parent_obj = {};
    char *identity = nullptr;
};

DECLARE_INSTANCE_CHECKER(ZAuthZSimple, ZAUTHZ_SIMPLE, TYPE_ZAUTHZ_SIMPLE)

ZAuthZSimple *zauthz_simple_new(const char *id, const char *identity, Error **errp);
