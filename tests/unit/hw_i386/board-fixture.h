// Shared by the board's tests: the object types, and error texts.
#pragma once

#include "util/osdep.h"
#include "system/bzl.h"
#include "target/i386/cpu-arch.h"
#include "util/error.h"
#include "zom/zom-test-util.h"

#include <string>

inline void board_test_init_types()
{
    zom_test_register_once<x86_cpu_register_types>();
}

// Machines are made and dropped under the BZL, which the program's main
// thread holds: their devices' memory regions change the memory map.
struct BzlHeld {
    bool taken = !bzl_locked();
    BzlHeld()
    {
        if (taken) {
            bzl_lock();
        }
    }
    ~BzlHeld()
    {
        if (taken) {
            bzl_unlock();
        }
    }
};

// The error's text ("" without one); the error is freed.
inline std::string error_text(Error *&err)
{
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    err = nullptr;
    return s;
}
