// Running a helper as translated code would: inside an execution loop, so
// that a raised exception unwinds to the test.
#pragma once

#include "accel/tcg/cpu-exec.h"
#include "target/i386/cpu.h"

#include <functional>
#include <utility>

// True when FN left through the loop exit.
inline bool run_helper(X86CPU *cpu, const std::function<void()> &fn)
{
    return cpu_loop_run(
        &cpu->parent_obj, [](void *p) { (*static_cast<const std::function<void()> *>(p))(); },
        const_cast<std::function<void()> *>(&fn));
}

// Runs FN as a fresh instruction (no exception being delivered): the raised
// vector and error code, or {-1, 0} when it returned.
inline std::pair<int, int> raised_by(X86CPU *cpu, const std::function<void()> &fn)
{
    CPUState *cs = &cpu->parent_obj;
    cs->exception_index = -1;
    cpu->env.old_exception = -1;
    cpu->env.error_code = 0;
    if (!run_helper(cpu, fn)) {
        return {-1, 0};
    }
    return {cs->exception_index, cpu->env.error_code};
}
