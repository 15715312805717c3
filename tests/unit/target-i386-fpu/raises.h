// Running a helper as the execution loop would, to see the exception it
// leaves with.
#pragma once

#include "accel/tcg/cpu-loop-seam.h"
#include "target/i386/cpu.h"

#include <functional>

// Runs FN inside the execution loop of ENV's CPU; the exception number it
// left with, or -1 when it returned normally.
inline int helper_raises(CPUX86State *env, const std::function<void()> &fn)
{
    CPUState *cs = env_cpu(env);
    cs->exception_index = -1;
    // No delivery runs here, so no earlier raise is in progress either.
    env->old_exception = -1;
    bool left = cpu_loop_run(
        cs, [](void *opaque) { (*static_cast<const std::function<void()> *>(opaque))(); },
        const_cast<std::function<void()> *>(&fn));
    return left ? cs->exception_index : -1;
}

#define EXPECT_RAISES(env, expr, excp) EXPECT_EQ(helper_raises((env), [&] { expr; }), (excp))
