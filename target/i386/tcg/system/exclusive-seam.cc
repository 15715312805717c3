// Exclusive sections for a single vCPU (see the header).
#include "util/osdep.h"
#include "hw/core/cpu.h"
#include "target/i386/tcg/system/exclusive-seam.h"

void x86_exclusive_begin(CPUState *cs)
{
    CPUState *other;
    CPU_FOREACH(other)
    {
        if (other != cs) {
            fprintf(stderr, "exclusive section with %s vCPU: needs the execution engine\n",
                    "more than one");
            abort();
        }
    }
}

void x86_exclusive_end(CPUState *) {}
