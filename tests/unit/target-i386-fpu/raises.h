// The exception a faulting helper leaves for the execution loop with.
#pragma once

#include "target-i386-tcg/helper-loop.h"

// Runs FN as translated code would; the exception number it left with, or
// -1 when it returned normally.
inline int helper_raises(CPUX86State *env, const std::function<void()> &fn)
{
    CPUState *cs = env_cpu(env);
    cs->exception_index = -1;
    // No delivery runs here, so no earlier raise is in progress either.
    env->old_exception = -1;
    return run_helper(env_archcpu(env), fn) ? cs->exception_index : -1;
}

#define EXPECT_RAISES(env, expr, excp) EXPECT_EQ(helper_raises((env), [&] { expr; }), (excp))
