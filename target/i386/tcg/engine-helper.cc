// The x86 side of the execution engine's hooks (see the header).
#include "util/osdep.h"
#include "util/log.h"
#include "hw/intc/apic.h"
#include "target/i386/tcg/bzl-helper.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/cpu-glue.h"
#include "target/i386/fpu-seam.h"
#include "target/i386/tcg/bpt-helper.h"
#include "target/i386/tcg/engine-helper.h"
#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/mmu-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target/i386/tcg/system/smm-helper.h"
#include "target/i386/tcg/system/page-walk.h"
#include "target/i386/tcg/system/svm-helper.h"

#define SVM_EXIT_NMI 0x061
#define SVM_EXIT_SMI 0x062
#define SVM_EXIT_INIT 0x063
#define SVM_EXIT_VINTR 0x064
#define VMCB_INT_VECTOR 0x64
#define V_IRQ_MASK 0x100

TCGTBCPUState x86_get_tb_cpu_state(CPUState *cs)
{
    CPUX86State *env = &X86_CPU(cs)->env;
    TCGTBCPUState s;
    s.flags = env->hflags | (env->eflags & (IOPL_MASK | TF_MASK | RF_MASK | VM_MASK | AC_MASK));
    if (env->hflags & HF_CS64_MASK) {
        s.cs_base = 0;
        s.pc = env->eip;
    } else {
        s.cs_base = env->segs[R_CS].base;
        s.pc = uint32_t(s.cs_base + env->eip);
    }
    s.cflags = 0;
    return s;
}

void x86_cpu_synchronize_from_tb(CPUState *cs, const TranslationBlock *tb)
{
    CPUX86State *env = &X86_CPU(cs)->env;
    if (tb->cflags & CF_PCREL) {
        return;
    }
    env->eip = (tb->flags & HF_CS64_MASK) ? target_ulong(tb->pc) : uint32_t(tb->pc - tb->cs_base);
}

void x86_restore_state_to_opc(CPUState *cs, const TranslationBlock *tb, const uint64_t *data)
{
    CPUX86State *env = &X86_CPU(cs)->env;
    uint64_t new_pc;
    if (tb->cflags & CF_PCREL) {
        new_pc = ((env->eip + tb->cs_base) & TARGET_PAGE_MASK) | data[0];
    } else {
        new_pc = data[0];
    }
    env->eip = (tb->flags & HF_CS64_MASK) ? target_ulong(new_pc) : uint32_t(new_pc - tb->cs_base);
    if (data[1] != CC_OP_DYNAMIC) {
        env->cc_op = uint32_t(data[1]);
    }
}

void x86_cpu_exec_enter(CPUState *cs)
{
    x86_cpu_eflags_enter_tcg(X86_CPU(cs));
}

void x86_cpu_exec_exit(CPUState *cs)
{
    X86CPU *cpu = X86_CPU(cs);
    // Host x87 exception flags join the status word before anyone outside
    // the loop can see it.
    x86_hx87_sync_sw(&cpu->env);
    x86_cpu_eflags_leave_tcg(cpu);
}

int x86_cpu_mmu_index(CPUState *cs, bool)
{
    return x86_cpu_mmu_index(&X86_CPU(cs)->env);
}

vaddr x86_pointer_wrap(CPUState *cs, int, vaddr result, vaddr)
{
    return (X86_CPU(cs)->env.hflags & HF_CS64_MASK) ? result : uint32_t(result);
}

void x86_cpu_poll_during_halt(CPUState *cs)
{
    if (cs->interrupt_request & CPU_INTERRUPT_POLL) {
        with_bzl([&] {
            apic_poll_irq(X86_CPU(cs)->apic_state);
            cpu_reset_interrupt(cs, CPU_INTERRUPT_POLL);
            return 0;
        });
    }
}

void x86_cpu_leaving_halt(CPUState *cs)
{
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;
    // HLT completes as a single-stepped instruction.
    if (env->eflags & TF_MASK) {
        env->dr[6] |= DR6_BS;
        do_interrupt_all(cpu, EXCP01_DB, 0, 0, env->eip, 0);
    }
}

void x86_cpu_exec_reset(CPUState *cs)
{
    X86CPU *cpu = X86_CPU(cs);
    cpu_svm_check_intercept_param(&cpu->env, SVM_EXIT_INIT, 0, 0);
    do_cpu_init(cpu);
    cs->exception_index = EXCP_HALTED;
}

bool x86_need_replay_interrupt(int interrupt_request)
{
    return !(interrupt_request & CPU_INTERRUPT_POLL);
}

bool x86_debug_check_breakpoint(CPUState *cs)
{
    return !(X86_CPU(cs)->env.eflags & RF_MASK);
}

void x86_cpu_do_unaligned_access(CPUState *cs, vaddr addr, MMUAccessType access_type, int,
                                 uintptr_t retaddr)
{
    handle_unaligned_access(&X86_CPU(cs)->env, addr, access_type, retaddr);
}

bool x86_cpu_exec_interrupt(CPUState *cs, int interrupt_request)
{
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;
    int intno;

    interrupt_request = x86_cpu_pending_interrupt(cs, interrupt_request);
    switch (interrupt_request) {
    case 0:
        return false;
    case CPU_INTERRUPT_POLL:
        cpu_reset_interrupt(cs, CPU_INTERRUPT_POLL);
        apic_poll_irq(cpu->apic_state);
        break;
    case CPU_INTERRUPT_SIPI:
        cpu_reset_interrupt(cs, CPU_INTERRUPT_SIPI);
        do_cpu_sipi(cpu);
        break;
    case CPU_INTERRUPT_SMI:
        cpu_svm_check_intercept_param(env, SVM_EXIT_SMI, 0, 0);
        cpu_reset_interrupt(cs, CPU_INTERRUPT_SMI);
        do_smm_enter(cpu);
        break;
    case CPU_INTERRUPT_NMI:
        cpu_svm_check_intercept_param(env, SVM_EXIT_NMI, 0, 0);
        cpu_reset_interrupt(cs, CPU_INTERRUPT_NMI);
        env->hflags2 |= HF2_NMI_MASK;
        do_interrupt_x86_hardirq(env, EXCP02_NMI, 1);
        break;
    case CPU_INTERRUPT_MCE:
        cpu_reset_interrupt(cs, CPU_INTERRUPT_MCE);
        do_interrupt_x86_hardirq(env, EXCP12_MCHK, 0);
        break;
    case CPU_INTERRUPT_HARD:
        cpu_svm_check_intercept_param(env, SVM_EXIT_INTR, 0, 0);
        cpu_reset_interrupt(cs, CPU_INTERRUPT_HARD | CPU_INTERRUPT_VIRQ);
        intno = cpu_get_pic_interrupt(env);
        // The request may have been withdrawn meanwhile: nothing to take.
        if (intno < 0) {
            break;
        }
        zuvo_log_mask(CPU_LOG_INT, "Servicing hardware INT=0x%02x\n", intno);
        do_interrupt_x86_hardirq(env, intno, 1);
        break;
    case CPU_INTERRUPT_VIRQ:
        cpu_svm_check_intercept_param(env, SVM_EXIT_VINTR, 0, 0);
        intno = int(x86_ldl_phys(cpu, env->vm_vmcb + VMCB_INT_VECTOR));
        zuvo_log_mask(CPU_LOG_INT, "Servicing virtual hardware INT=0x%02x\n", intno);
        do_interrupt_x86_hardirq(env, intno, 1);
        cpu_reset_interrupt(cs, CPU_INTERRUPT_VIRQ);
        env->int_ctl &= ~uint32_t(V_IRQ_MASK);
        break;
    }
    // The program flow changed.
    return true;
}

const TCGCPUOps x86_tcg_ops = {
    .mttcg_supported = true,
    .precise_smc = true,
    // Every order but store-before-load: total store order.
    .guest_default_memory_order = TCGBar(TCG_MO_LD_LD | TCG_MO_LD_ST | TCG_MO_ST_ST),
    .initialize = tcg_x86_init,
    .translate_code = x86_translate_code,
    .get_tb_cpu_state = x86_get_tb_cpu_state,
    .synchronize_from_tb = x86_cpu_synchronize_from_tb,
    .restore_state_to_opc = x86_restore_state_to_opc,
    .cpu_exec_enter = x86_cpu_exec_enter,
    .cpu_exec_exit = x86_cpu_exec_exit,
    .debug_excp_handler = breakpoint_handler,
    .mmu_index = x86_cpu_mmu_index,
    .poll_during_halt = x86_cpu_poll_during_halt,
    .leaving_halt = x86_cpu_leaving_halt,
    .do_interrupt = x86_cpu_do_interrupt,
    .cpu_exec_interrupt = x86_cpu_exec_interrupt,
    .cpu_exec_reset = x86_cpu_exec_reset,
    .tlb_fill_align = nullptr,
    .tlb_fill = x86_cpu_tlb_fill,
    .pointer_wrap = x86_pointer_wrap,
    .do_transaction_failed = nullptr,
    .do_unaligned_access = x86_cpu_do_unaligned_access,
    .adjust_watchpoint_address = nullptr,
    .debug_check_watchpoint = nullptr,
    .debug_check_breakpoint = x86_debug_check_breakpoint,
    .io_recompile_replay_branch = nullptr,
    .need_replay_interrupt = x86_need_replay_interrupt,
};
