// The "user-creatable" interface: back-end objects made by name from
// "-object", object-add or object_add, which live under "/objects"; and the
// compatibility and shorthand property lists applied to new objects.
#pragma once

#include "zom/object.h"

typedef struct ZuvoOpts ZuvoOpts;
typedef struct ObjectOptions ObjectOptions;

#define TYPE_USER_CREATABLE "user-creatable"

typedef struct UserCreatable UserCreatable;
typedef struct UserCreatableClass UserCreatableClass;

struct UserCreatableClass {
    InterfaceClass parent_class = {};
    void (*complete)(UserCreatable *uc, Error **errp) = nullptr;
    bool (*prepare_delete)(UserCreatable *uc, Error **errp) = nullptr;
};

DECLARE_CLASS_CHECKERS(UserCreatableClass, USER_CREATABLE, TYPE_USER_CREATABLE)
DECLARE_INSTANCE_CHECKER(UserCreatable, USER_CREATABLE, TYPE_USER_CREATABLE)

bool user_creatable_complete(UserCreatable *uc, Error **errp);
bool user_creatable_prepare_delete(UserCreatable *uc, Error **errp);

void user_creatable_add_zapi(ObjectOptions *options, Error **errp);
ObjectOptions *user_creatable_parse_str(const char *str, Error **errp);
bool user_creatable_add_from_str(const char *str, Error **errp);
void user_creatable_process_cmdline(const char *cmdline);
bool user_creatable_del(const char *id, Error **errp);
void user_creatable_cleanup(void);

void user_creatable_print_types(void);
bool user_creatable_print_help(const char *type, ZuvoOpts *opts);
bool type_print_class_properties(const char *type);
char *object_property_help(const char *name, const char *type, ZObject *defval,
                           const char *description);

void object_register_sugar_prop(const char *driver, const char *prop, const char *value,
                                bool optional);
void object_set_machine_compat_props(GPtrArray *compat_props);
void object_set_accelerator_compat_props(GPtrArray *compat_props);
void object_apply_compat_props(Object *obj);
