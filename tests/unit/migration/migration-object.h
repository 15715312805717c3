// The migration object that the stream code reads its settings from,
// created once per test program as start-up does.
#pragma once

#include "util/osdep.h"
#include "migration/migration.h"
#include "util/module.h"

inline void zuvo_test_migration_object()
{
    module_call_init(MODULE_INIT_ZOM);
    if (!migration_object_exists()) {
        migration_object_init();
    }
}
