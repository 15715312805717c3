// Shared set-up of the object-model tests: the registered start-up types.
#pragma once

#include "util/osdep.h"
#include "util/module.h"
#include "zom/object.h"

#include <set>

static inline void zom_test_init(void)
{
    module_call_init(MODULE_INIT_ZOM);
}

// Registers the test's own types once per process, after the start-up ones.
template <void (*RegisterTypes)()> void zom_test_register_once()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    zom_test_init();
    RegisterTypes();
}

// Registers the N types of INFOS the first time they come here, so that the
// set-up of each test can ask for them.
inline void zom_test_register_static_once(const TypeInfo *infos, int n = 1)
{
    static auto *registered = new std::set<const TypeInfo *>;
    if (registered->insert(infos).second) {
        type_register_static_array(infos, n);
    }
}
