// Running a helper as translated code would: inside an execution loop, so
// that a raised exception unwinds to the test.
#pragma once

#include "accel/tcg/cpu-exec.h"
#include "target/i386/cpu.h"

#include <functional>

// True when FN left through the loop exit.
inline bool run_helper(X86CPU *cpu, const std::function<void()> &fn)
{
    return cpu_loop_run(
        &cpu->parent_obj, [](void *p) { (*static_cast<const std::function<void()> *>(p))(); },
        const_cast<std::function<void()> *>(&fn));
}
