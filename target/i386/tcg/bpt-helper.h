// The debug registers: DR0-DR3 slots mapped onto the engine's breakpoints
// and watchpoints (owned by the CPU, flag BP_CPU), I/O breakpoints tested
// after port accesses, single step and general detect.
#pragma once

#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-proto.h"

#define DR6_BD (1 << 13)
#define DR6_BS (1 << 14)
#define DR6_BT (1 << 15)
#define DR6_FIXED_1 0xffff0ff0
#define DR7_GD (1 << 13)
#define DR7_FIXED_1 0x00000400
#define DR7_LOCAL_BP_MASK 0x55

// R/W kinds of a DR7 slot.
#define DR7_TYPE_BP_INST 0
#define DR7_TYPE_DATA_WR 1
#define DR7_TYPE_IO_RW 2
#define DR7_TYPE_DATA_RW 3

static inline bool hw_breakpoint_enabled(uint32_t dr7, int index)
{
    return (dr7 >> (index * 2)) & 3;
}

static inline int hw_breakpoint_type(uint32_t dr7, int index)
{
    return (dr7 >> (16 + index * 4)) & 3;
}

// LEN 0, 1, 3, 2 give 1, 2, 4, 8 bytes.
static inline int hw_breakpoint_len(uint32_t dr7, int index)
{
    int len = (dr7 >> (18 + index * 4)) & 3;
    return len == 2 ? 8 : len + 1;
}

uint32_t hw_breakpoint_insert(CPUX86State *env, int index);
void hw_breakpoint_remove(CPUX86State *env, int index);
void cpu_x86_update_dr7(CPUX86State *env, uint32_t new_dr7);
bool check_hw_breakpoints(CPUX86State *env, bool force_dr6_update);
void breakpoint_handler(CPUState *cs);

target_ulong target_i386_helper_get_dr(CPUX86State *env, int reg);
void target_i386_helper_set_dr(CPUX86State *env, int reg, target_ulong t0);
void target_i386_helper_bpt_io(CPUX86State *env, uint32_t port, uint32_t size,
                               target_ulong next_eip);
[[noreturn]] void target_i386_helper_single_step(CPUX86State *env);
void target_i386_helper_rechecking_single_step(CPUX86State *env);
