// Shared by the board's tests: the object types, and error texts.
#pragma once

#include "util/osdep.h"
#include "target/i386/cpu-arch.h"
#include "util/error.h"
#include "util/module.h"

#include <string>

inline void board_test_init_types()
{
    static bool done;
    if (!done) {
        done = true;
        module_call_init(MODULE_INIT_ZOM);
        x86_cpu_register_types();
    }
}

// The error's text ("" without one); the error is freed.
inline std::string error_text(Error *&err)
{
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    err = nullptr;
    return s;
}
