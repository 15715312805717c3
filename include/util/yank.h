// Yank registry: owners of connections that can hang register an instance and
// the functions that shut those connections down; the "yank" command runs them.
#pragma once

#include "util/error.h"

typedef struct YankInstance YankInstance;

typedef void (*YankFn)(void *opaque);

[[nodiscard]] bool yank_register_instance(const YankInstance *instance, Error **errp);
void yank_unregister_instance(const YankInstance *instance);
void yank_register_function(const YankInstance *instance, YankFn func, void *opaque);
void yank_unregister_function(const YankInstance *instance, YankFn func, void *opaque);
