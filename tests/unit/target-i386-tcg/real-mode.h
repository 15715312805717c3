// A real-mode CPU state for delivery tests: code at 1000:0010, a 16-bit
// stack at 2000:1000, and an interrupt vector table whose vector V has its
// handler at F000:(0x100 + V).
#pragma once

#include "target/i386/cpu-arch.h"
#include "target/i386/gdbstub.h"

inline void x86_test_real_mode_ivt(X86CPU *cpu, int vectors)
{
    CPUX86State *env = &cpu->env;
    env->cr[0] = CR0_ET_MASK;
    env->idt = {0, 0, 0x3ff, 0};
    for (int v = 0; v < vectors; v++) {
        x86_stw_phys(cpu, v * 4, 0x100 + v);
        x86_stw_phys(cpu, v * 4 + 2, 0xf000);
    }
    cpu_x86_load_seg_cache(env, R_CS, 0x1000, 0x10000, 0xffff, 0x9b00);
    cpu_x86_load_seg_cache(env, R_SS, 0x2000, 0x20000, 0xffff, 0x9300);
    env->regs[R_ESP] = 0x1000;
    env->eip = 0x10;
}
