// A test-only CPU for the debugger stub: the 50 registers of the 32-bit
// x86 core description kept in one byte array, and RAM behind it for
// debugger memory access (addresses are physical; there is no paging).
#pragma once

#include "hw/core/cpu.h"
#include "util/thread.h"

#define TEST_CPU_NUM_REGS 50
#define TEST_CPU_RAM_SIZE (256 * 1024)

typedef struct TestCPU {
    CPUState parent_obj;
    uint8_t regs[344];
    uint8_t *ram;
    // The vCPU thread of a fake accelerator: "guest code" sleeps until the
    // vCPU is kicked out of it.
    ZuvoThread thread;
    ZuvoCond halt_cond;
    ZuvoSemaphore sem;
} TestCPU;

// Size and offset of register N in `regs`.
int test_cpu_reg_size(int n);
int test_cpu_reg_offset(int n);
// A new CPU with its own RAM and vCPU thread, added to the CPU list with
// its debugger registers set up.  Run control's services must be up and
// the caller must hold the BZL.
TestCPU *test_cpu_new(void);
