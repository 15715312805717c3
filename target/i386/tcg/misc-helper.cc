// System helpers: CPUID, the time-stamp and performance counters, HLT,
// PAUSE, MONITOR/MWAIT, INVLPG, control-register writes, CR8, INTO and
// PKRU.  Every fault is raised before anything changes.  The translator
// declares write_crN as a helper that may fault, so a refusal restarts the
// instruction exactly.
#include "util/osdep.h"
#include "util/log.h"
#include "exec/cpu-common.h"
#include "exec/cputlb.h"
#include "hw/intc/apic.h"
#include "target/i386/tcg/bzl-helper.h"
#include "system/cpus.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/cpu-glue.h"
#include "target/i386/tcg/bpt-helper.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/misc-helper.h"
#include "target/i386/tcg/system/svm-helper.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

// A CR4 bit and the feature words that offer it (either one suffices).
struct Cr4Feature {
    uint32_t cr4_bit;
    FeatureWord w1;
    uint32_t bit1;
    FeatureWord w2;
    uint32_t bit2;
};

// A bit that depends on one feature repeats the same word and mask in both pairs. CET is the row
// that uses two: either shadow stacks or indirect-branch tracking makes the bit available.
constexpr Cr4Feature cr4_features[] = {
    {CR4_SMEP_MASK, FEAT_7_0_EBX, 1u << 7, FEAT_7_0_EBX, 1u << 7},
    {CR4_SMAP_MASK, FEAT_7_0_EBX, CPUID_7_0_EBX_SMAP, FEAT_7_0_EBX, CPUID_7_0_EBX_SMAP},
    {CR4_FSGSBASE_MASK, FEAT_7_0_EBX, 1u << 0, FEAT_7_0_EBX, 1u << 0},
    {CR4_PKE_MASK, FEAT_7_0_ECX, CPUID_7_0_ECX_PKU, FEAT_7_0_ECX, CPUID_7_0_ECX_PKU},
    {CR4_LA57_MASK, FEAT_7_0_ECX, CPUID_7_0_ECX_LA57, FEAT_7_0_ECX, CPUID_7_0_ECX_LA57},
    {CR4_UMIP_MASK, FEAT_7_0_ECX, CPUID_7_0_ECX_UMIP, FEAT_7_0_ECX, CPUID_7_0_ECX_UMIP},
    {CR4_PKS_MASK, FEAT_7_0_ECX, CPUID_7_0_ECX_PKS, FEAT_7_0_ECX, CPUID_7_0_ECX_PKS},
    {CR4_LAM_SUP_MASK, FEAT_7_1_EAX, CPUID_7_1_EAX_LAM, FEAT_7_1_EAX, CPUID_7_1_EAX_LAM},
    {CR4_CET_MASK, FEAT_7_0_ECX, CPUID_7_0_ECX_CET_SHSTK, FEAT_7_0_EDX, CPUID_7_0_EDX_CET_IBT},
};

// Bits refused whatever features the CPU model has; cr4_reserved_bits starts from this and adds to
// it.
constexpr uint32_t kCr4AlwaysReserved = 0xee08e000;

#define SVM_EXIT_CR0_SEL_WRITE 0x065
#define SVM_EXIT_RDTSC 0x06e
#define SVM_EXIT_RDPMC 0x06f
#define SVM_EXIT_CPUID 0x072
#define SVM_EXIT_PAUSE 0x077
#define SVM_EXIT_MONITOR 0x08a
#define SVM_EXIT_MWAIT 0x08b
#define V_TPR_MASK 0x0f
#define V_IRQ_MASK 0x100
#define V_INTR_PRIO_SHIFT 16
#define V_INTR_PRIO_MASK (0x0f << V_INTR_PRIO_SHIFT)
#define V_IGN_TPR_MASK (1 << 20)

void write_cr8(CPUX86State *env, target_ulong t0)
{
    CPUState *cs = env_cpu(env);
    // With virtual interrupt masking on, the guest's priority lives only in int_ctl and the real
    // APIC must not see it.
    if (!(env->hflags2 & HF2_VINTR_MASK)) {
        with_bzl([&] {
            cpu_set_apic_tpr(env_archcpu(env)->apic_state, uint8_t(t0));
            return 0;
        });
    }
    env->int_ctl = (env->int_ctl & ~uint32_t(V_TPR_MASK)) | (t0 & V_TPR_MASK);
    uint32_t prio = (env->int_ctl & V_INTR_PRIO_MASK) >> V_INTR_PRIO_SHIFT;
    // A pending virtual interrupt is raised when it ignores the TPR or its priority is at least
    // the new TPR, and withdrawn otherwise. Priority 5 stays raised at TPR 5 but is withdrawn at
    // TPR 6.
    if ((env->int_ctl & V_IRQ_MASK) &&
        ((env->int_ctl & V_IGN_TPR_MASK) || prio >= (env->int_ctl & V_TPR_MASK))) {
        with_bzl([&] {
            cpu_interrupt(cs, CPU_INTERRUPT_VIRQ);
            return 0;
        });
    } else {
        cpu_reset_interrupt(cs, CPU_INTERRUPT_VIRQ);
    }
}

// The end of HLT, PAUSE and MWAIT: the instruction is complete.
[[noreturn]] void end_instruction_and_leave(CPUX86State *env, int exception_index, bool halt)
{
    CPUState *cs = env_cpu(env);
    do_end_instruction(env);
    if (halt) {
        cs->halted = 1;
    }
    // Set before leaving, because cpu_loop_exit does not return and the main loop reads this index
    // to learn why the CPU stopped.
    cs->exception_index = exception_index;
    cpu_loop_exit(cs);
}

} // namespace

uint32_t cr4_reserved_bits(const CPUX86State *env)
{
    uint32_t reserved = kCr4AlwaysReserved;
    // OSXSAVE depends on a whole feature word rather than one bit, so it cannot be a table row.
    if (env->features[FEAT_XSAVE] == 0) {
        reserved |= CR4_OSXSAVE_MASK;
    }
    for (const Cr4Feature &f : cr4_features) {
        // A bit becomes reserved only when both of its alternatives are absent.
        if (!(env->features[f.w1] & f.bit1) && !(env->features[f.w2] & f.bit2)) {
            reserved |= f.cr4_bit;
        }
    }
    return reserved;
}

void target_i386_helper_write_crN(CPUX86State *env, int reg, target_ulong t0)
{
    switch (reg) {
    case 0:
        // The selective CR0-write intercept exists only in guest mode.
        if ((env->hflags & HF_GUEST_MASK) && ((env->cr[0] ^ t0) & ~(CR0_TS_MASK | 0x2u))) {
            cpu_vmexit(env, SVM_EXIT_CR0_SEL_WRITE, 0, GETPC());
        }
        cpu_x86_update_cr0(env, t0);
        break;
    case 3:
        // EFER.LMA is never set on this 32-bit CPU: every value is accepted.
        cpu_x86_update_cr3_nonglobal(env, t0);
        break;
    case 4:
        // Refused before the update, so CR4 and everything derived from it are unchanged when #GP
        // is raised.
        if (t0 & cr4_reserved_bits(env)) {
            raise_exception_ra(env, EXCP0D_GPF, GETPC());
        }
        cpu_x86_update_cr4(env, t0);
        break;
    case 8:
        write_cr8(env, t0);
        break;
    default:
        // CR2 in practice; the translator sends no other register.
        assert(reg >= 0 && reg < 5);
        env->cr[reg] = t0;
        break;
    }
}

// Mirrors the split in write_cr8: the virtual TPR under interrupt masking, the APIC's own
// otherwise.
target_ulong target_i386_helper_read_cr8(CPUX86State *env)
{
    if (env->hflags2 & HF2_VINTR_MASK) {
        return env->int_ctl & V_TPR_MASK;
    }
    return cpu_get_apic_tpr(env_archcpu(env)->apic_state);
}

void target_i386_helper_cpuid(CPUX86State *env)
{
    cpu_svm_check_intercept_param(env, SVM_EXIT_CPUID, 0, GETPC());
    // Results go to locals first, because EAX and ECX are both inputs and outputs. The intercept
    // check above comes before any register is overwritten, so a hypervisor still sees the
    // requested leaf.
    uint32_t eax, ebx, ecx, edx;
    cpu_x86_cpuid(env, env->regs[R_EAX], env->regs[R_ECX], &eax, &ebx, &ecx, &edx);
    env->regs[R_EAX] = eax;
    env->regs[R_EBX] = ebx;
    env->regs[R_ECX] = ecx;
    env->regs[R_EDX] = edx;
}

void target_i386_helper_rdtsc(CPUX86State *env)
{
    uintptr_t ra = GETPC();
    // TSD restricts the counter to CPL 0. This privilege check precedes the intercept, so a
    // refused read gives #GP rather than a VM exit.
    if ((env->cr[4] & CR4_TSD_MASK) && (env->hflags & HF_CPL_MASK) != 0) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
    cpu_svm_check_intercept_param(env, SVM_EXIT_RDTSC, 0, ra);
    // The offset is added in 64 bits before splitting, so a carry out of the low half reaches EDX.
    uint64_t val = cpu_get_tsc(env) + env->tsc_offset;
    env->regs[R_EAX] = uint32_t(val);
    env->regs[R_EDX] = uint32_t(val >> 32);
}

void target_i386_helper_rdpmc(CPUX86State *env)
{
    uintptr_t ra = GETPC();
    // The sense is opposite to TSD: PCE set permits reads outside CPL 0.
    if (!(env->cr[4] & CR4_PCE_MASK) && (env->hflags & HF_CPL_MASK) != 0) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
    cpu_svm_check_intercept_param(env, SVM_EXIT_RDPMC, 0, ra);
    zuvo_log_mask(LOG_UNIMP, "x86: unimplemented rdpmc\n");
    // No counter is modelled, so even a permitted read ends in an invalid-opcode exception after
    // the log entry.
    raise_exception_err(env, EXCP06_ILLOP, 0);
}

target_ulong target_i386_helper_rdpid(CPUX86State *env)
{
    return uint32_t(env->tsc_aux);
}

void target_i386_helper_hlt(CPUX86State *env)
{
    end_instruction_and_leave(env, EXCP_HLT, true);
}

void target_i386_helper_pause(CPUX86State *env)
{
    do_end_instruction(env);
    target_i386_helper_rechecking_single_step(env);
    // EXCP_INTERRUPT leaves the execution loop without halting, so this CPU stays runnable while
    // others get a turn.
    end_instruction_and_leave(env, EXCP_INTERRUPT, false);
}

// The address is ignored and no watch is set up; only the ECX check and the intercept have any
// effect. MWAIT therefore cannot wait for a particular store.
void target_i386_helper_monitor(CPUX86State *env, target_ulong)
{
    uintptr_t ra = GETPC();
    if (env->regs[R_ECX] != 0) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
    cpu_svm_check_intercept_param(env, SVM_EXIT_MONITOR, 0, ra);
}

void target_i386_helper_mwait(CPUX86State *env, int next_eip_addend)
{
    uintptr_t ra = GETPC();
    CPUState *cs = env_cpu(env);
    if (env->regs[R_ECX] != 0) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
    cpu_svm_check_intercept_param(env, SVM_EXIT_MWAIT, 0, ra);
    // Control does not return to translated code from here, so EIP is moved past the instruction
    // by hand. It comes after the checks so that a fault still reports the MWAIT itself.
    env->eip += uint32_t(next_eip_addend);
    // With other CPUs, a wait for a store is only a pause; alone, a halt.
    if (cs->cpu_index != 0 || CPU_NEXT(cs)) {
        // This call never returns, so the halt below is reached only when there is a single CPU.
        target_i386_helper_pause(env);
    }
    target_i386_helper_hlt(env);
}

void target_i386_helper_flush_page(CPUX86State *env, target_ulong addr)
{
    tlb_flush_page_by_mmuidx(env_cpu(env), addr, MMU_GUEST_IDXMAP);
}

void target_i386_helper_into(CPUX86State *env, int next_eip_addend)
{
    // Flags are kept lazily, so the overflow bit has to be computed before it can be tested.
    if (cpu_cc_compute_all(env) & CC_O) {
        // The addend makes the saved EIP point after INTO, so the handler returns to the next
        // instruction.
        raise_interrupt(env, EXCP04_INTO, next_eip_addend);
    }
}

uint64_t target_i386_helper_rdpkru(CPUX86State *env, uint32_t ecx)
{
    uintptr_t ra = GETPC();
    // Protection keys disabled gives #UD, and this is decided before ECX is looked at.
    if (!(env->cr[4] & CR4_PKE_MASK)) {
        raise_exception_err_ra(env, EXCP06_ILLOP, 0, ra);
    }
    if (ecx != 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    return env->pkru;
}

void target_i386_helper_wrpkru(CPUX86State *env, uint32_t ecx, uint64_t val)
{
    uintptr_t ra = GETPC();
    if (!(env->cr[4] & CR4_PKE_MASK)) {
        raise_exception_err_ra(env, EXCP06_ILLOP, 0, ra);
    }
    // VAL carries EDX:EAX, so its upper half is EDX, which must be zero just like ECX.
    if (ecx != 0 || (val >> 32) != 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    env->pkru = uint32_t(val);
    // Cached translations may hold permissions worked out from the old key rights, so all of them
    // are dropped after the new value is stored.
    tlb_flush(env_cpu(env));
}

// BIT is a mask, not a bit number. A clear CR4 bit means the instruction is not enabled and raises
// #UD.
void target_i386_helper_cr4_testbit(CPUX86State *env, uint32_t bit)
{
    if (!(env->cr[4] & bit)) {
        raise_exception_ra(env, EXCP06_ILLOP, GETPC());
    }
}
