// The execution loop's exit point until the engine exists (see the header).
#include "util/osdep.h"
#include "accel/tcg/cpu-loop-seam.h"

#include <csetjmp>

namespace
{

struct LoopFrame {
    sigjmp_buf jmp;
    LoopFrame *outer;
    CPUState *cpu;
};

thread_local LoopFrame *innermost;

} // namespace

bool cpu_loop_run(CPUState *cpu, void (*body)(void *opaque), void *opaque)
{
    LoopFrame frame;
    frame.outer = innermost;
    frame.cpu = cpu;
    if (sigsetjmp(frame.jmp, 0)) {
        innermost = frame.outer;
        return true;
    }
    innermost = &frame;
    body(opaque);
    innermost = frame.outer;
    return false;
}

bool cpu_loop_active(void)
{
    return innermost != nullptr;
}

void cpu_loop_exit(CPUState *cpu)
{
    if (!innermost) {
        fprintf(stderr, "cpu_loop_exit: cpu %d left a helper outside an execution loop\n",
                cpu ? cpu->cpu_index : -1);
        abort();
    }
    siglongjmp(innermost->jmp, 1);
}

bool cpu_restore_state(CPUState *, uintptr_t)
{
    // No translated code exists: no host address belongs to a block.
    return false;
}

void cpu_loop_exit_restore(CPUState *cpu, uintptr_t retaddr)
{
    if (retaddr) {
        cpu_restore_state(cpu, retaddr);
    }
    cpu_loop_exit(cpu);
}
