// The lazy condition-code evaluation as the CPU state needs it until the x86
// execution helpers exist: only the stored-flags kind can be evaluated; any
// other kind means translated code ran, which cannot happen yet.
#include "util/osdep.h"
#include "target/i386/cpu.h"

uint32_t cpu_cc_compute_all(const CPUX86State *env)
{
    if (env->cc_op == CC_OP_EFLAGS) {
        return env->cc_src & CC_MASK;
    }
    fprintf(stderr, "cpu_cc_compute_all: condition-code kind %u needs the x86 helpers\n",
            env->cc_op);
    abort();
}
