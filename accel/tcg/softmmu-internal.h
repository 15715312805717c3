// What the software MMU's helpers share: the vCPU behind an architecture
// state pointer, its negative-offset words, and the host return address of
// a helper called from generated code.
#pragma once

#include "util/osdep.h"
#include "accel/tcg/cpu-neg.h"
#include "hw/core/cpu.h"

// Every guest CPU record is laid out as the CPU base state, then the
// negative-offset words, then the architecture state (env).
static inline size_t mmu_neg_offset(void)
{
    return ROUND_UP(sizeof(CPUState), alignof(CPUNegativeOffsetState));
}
static inline CPUState *mmu_env_cpu(void *env)
{
    return (CPUState *)((char *)env - sizeof(CPUNegativeOffsetState) - mmu_neg_offset());
}
static inline CPUNegativeOffsetState *mmu_cpu_neg(CPUState *cpu)
{
    return (CPUNegativeOffsetState *)((char *)cpu + mmu_neg_offset());
}

#define MMU_GETPC() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))
