// Interrupt and exception delivery and the legacy fast system calls.
#pragma once

#include "target/i386/cpu.h"

#define EXCP_VMEXIT 0x100
#define DESC_TSS_BUSY_MASK (1 << 9)

// Base and limit (granularity applied) of a descriptor's two words.
uint32_t get_seg_base(uint32_t e1, uint32_t e2);
uint32_t get_seg_limit(uint32_t e1, uint32_t e2);
// The two words of SELECTOR's descriptor, read with the faults of RETADDR;
// non-zero when it lies beyond its table's limit.
int load_segment_ra(CPUX86State *env, uint32_t *e1, uint32_t *e2, uint32_t selector,
                    uintptr_t retaddr);
// The same for delivery (no return address); false beyond the limit.
bool load_segment(CPUX86State *env, uint32_t *e1, uint32_t *e2, uint32_t selector);
// The stack for privilege level DPL from the current TSS; #TS when the TSS
// is too short.
void get_ss_esp_from_tss(CPUX86State *env, uint32_t *ss, uint32_t *esp, int dpl, uintptr_t retaddr);

// 1 for the vectors that push an error code (8, 10-14, 17).
int exception_has_error_code(int intno);
// The one delivery routine: real-mode delivery through the interrupt vector
// table, protected-mode delivery through the IDT.
void do_interrupt_all(X86CPU *cpu, int intno, int is_int, int error_code, target_ulong next_eip,
                      int is_hw);
void do_interrupt_x86_hardirq(CPUX86State *env, int intno, int is_hw);
// Delivers the exception recorded in the CPU state and ends its nesting.
void x86_cpu_do_interrupt(CPUState *cs);

void target_i386_helper_syscall(CPUX86State *env, int next_eip_addend);
void target_i386_helper_sysret(CPUX86State *env, int dflag);

// Protected-mode loads of ES, SS, DS, FS and GS; LLDT and LTR.  Each check
// raises with the helper's return address before anything changes.
void target_i386_helper_load_seg(CPUX86State *env, int seg_reg, int selector);
void target_i386_helper_lldt(CPUX86State *env, int selector);
void target_i386_helper_ltr(CPUX86State *env, int selector);
// LAR and LSL: the rights or the limit, ZF set in cc_src (which must hold
// computed flags) on success.  VERR and VERW: ZF computed into cc_src.
target_ulong target_i386_helper_lar(CPUX86State *env, target_ulong selector);
target_ulong target_i386_helper_lsl(CPUX86State *env, target_ulong selector);
void target_i386_helper_verr(CPUX86State *env, target_ulong selector);
void target_i386_helper_verw(CPUX86State *env, target_ulong selector);
void target_i386_helper_sysenter(CPUX86State *env);
void target_i386_helper_sysexit(CPUX86State *env, int dflag);
