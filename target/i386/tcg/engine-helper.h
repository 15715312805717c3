// What the execution engine asks of the x86 CPU: the translation-block
// selector, restoring EIP and the lazy-flag kind at a faulting instruction,
// entering and leaving the loop, halt, INIT, the interrupt choice and the
// debug hooks, gathered in the engine's hook table x86_tcg_ops.
#pragma once

#include "target/i386/cpu.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-ops.h"

// The table the x86 CPU class gives the engine; its translator entries
// (initialize, translate_code) are the instruction translator's.
extern const TCGCPUOps x86_tcg_ops;

TCGTBCPUState x86_get_tb_cpu_state(CPUState *cs);
// EIP from a block that starts at its pc.
void x86_cpu_synchronize_from_tb(CPUState *cs, const TranslationBlock *tb);
// DATA: the instruction's recorded pc (or page offset) and cc_op.
void x86_restore_state_to_opc(CPUState *cs, const TranslationBlock *tb, const uint64_t *data);

void x86_cpu_exec_enter(CPUState *cs);
void x86_cpu_exec_exit(CPUState *cs);
int x86_cpu_mmu_index(CPUState *cs, bool ifetch);
vaddr x86_pointer_wrap(CPUState *cs, int mmu_idx, vaddr result, vaddr base);
void x86_cpu_poll_during_halt(CPUState *cs);
void x86_cpu_leaving_halt(CPUState *cs);
void x86_cpu_exec_reset(CPUState *cs);
bool x86_need_replay_interrupt(int interrupt_request);
bool x86_debug_check_breakpoint(CPUState *cs);
[[noreturn]] void x86_cpu_do_unaligned_access(CPUState *cs, vaddr addr, MMUAccessType access_type,
                                              int mmu_idx, uintptr_t retaddr);
// Takes one pending request; true when the program flow changed.  Called
// with the BZL held.
bool x86_cpu_exec_interrupt(CPUState *cs, int interrupt_request);
