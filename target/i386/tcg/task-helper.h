// Hardware task switches and the I/O permission bitmap of the TSS.
#pragma once

#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-proto.h"

#define SWITCH_TSS_JMP 0
#define SWITCH_TSS_IRET 1
#define SWITCH_TSS_CALL 2

// Switches to the task of the TSS or task-gate descriptor E1/E2 (selector
// TSS_SELECTOR).  Both TSS areas are probed before anything is written;
// faults from the LDT and segment loads on are raised in the new task.
// HAS_ERROR_CODE pushes ERROR_CODE on the new task's stack (delivery).
void switch_tss_ra(CPUX86State *env, int tss_selector, uint32_t e1, uint32_t e2, int source,
                   uint32_t next_eip, bool has_error_code, uint32_t error_code, uintptr_t retaddr);
void tss_set_busy(CPUX86State *env, int tss_selector, bool value, uintptr_t retaddr);

// IN/OUT at CPL above IOPL or in virtual-8086 mode: returns when the bitmap
// allows SIZE bytes at PORT, else #GP(0).  With the VMware backdoor device
// present its two ports bypass the bitmap, as the guest tools need.
void target_i386_helper_check_io(CPUX86State *env, uint32_t port, uint32_t size);
