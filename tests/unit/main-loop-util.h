// Set-up shared by the tests whose objects, back ends or channels need the
// object model's types and the main loop.
#pragma once

#include "util/osdep.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

// The object model's types and the main loop, each set up once per test
// program whichever fixture comes first.
inline void zuvo_test_init_main_loop()
{
    module_call_init(MODULE_INIT_ZOM);
    if (!zuvo_get_aio_context()) {
        zuvo_init_main_loop(&error_abort);
    }
}
