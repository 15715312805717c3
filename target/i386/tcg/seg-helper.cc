// Interrupt and exception delivery, and SYSCALL/SYSRET of the legacy mode.
// Delivery runs with the guest state exact: every access passes return
// address 0, and no register changes before the last push succeeded, so an
// exception raised on the way goes through the nested-exception rule with
// the vector being delivered still recorded.
#include "util/osdep.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/linear-seam.h"
#include "target/i386/tcg/seg-helper.h"
#include "target/i386/tcg/system/svm-helper.h"

#define MSR_EFER_SCE (1 << 0)

int exception_has_error_code(int intno)
{
    switch (intno) {
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 17:
        return 1;
    }
    return 0;
}

namespace
{

// A 16-bit stack under SP_MASK: pushes wrap inside the mask.
struct Stack16 {
    CPUX86State *env;
    target_ulong base, sp, mask;

    void pushw(uint32_t val)
    {
        sp -= 2;
        x86_linear_stw(env, base + (sp & mask), val & 0xffff);
    }
};

void do_interrupt_real(CPUX86State *env, int intno, int is_int, target_ulong next_eip)
{
    if (uint32_t(intno) * 4 + 3 > env->idt.limit) {
        raise_exception_err(env, EXCP0D_GPF, intno * 8 + 2);
    }
    target_ulong ptr = env->idt.base + uint32_t(intno) * 4;
    uint32_t offset = x86_linear_lduw(env, ptr);
    uint32_t selector = x86_linear_lduw(env, ptr + 2);

    Stack16 st{env, env->segs[R_SS].base, env->regs[R_ESP],
               (env->segs[R_SS].flags & DESC_B_MASK) ? 0xffffffffu : 0xffffu};
    target_ulong old_eip = is_int ? next_eip : env->eip;
    st.pushw(cpu_compute_eflags(env));
    st.pushw(env->segs[R_CS].selector);
    st.pushw(old_eip);

    // Every push succeeded: commit.
    env->regs[R_ESP] = (env->regs[R_ESP] & ~st.mask) | (st.sp & st.mask);
    env->eip = offset;
    env->segs[R_CS].selector = selector;
    env->segs[R_CS].base = selector << 4;
    env->eflags &= ~(IF_MASK | TF_MASK | AC_MASK | RF_MASK);
}

[[noreturn]] void do_interrupt_protected_unbuilt(int intno)
{
    fprintf(stderr, "interrupt delivery of vector 0x%x: protected-mode delivery is not built yet\n",
            intno);
    abort();
}

} // namespace

void do_interrupt_all(X86CPU *cpu, int intno, int is_int, int error_code, target_ulong next_eip,
                      int is_hw)
{
    CPUX86State *env = &cpu->env;
    bool pe = env->cr[0] & CR0_PE_MASK;
    if (env->hflags & HF_GUEST_MASK) {
        handle_even_inj(env, intno, is_int, error_code, is_hw, !pe);
    }
    if (pe) {
        do_interrupt_protected_unbuilt(intno);
    }
    do_interrupt_real(env, intno, is_int, next_eip);
}

void do_interrupt_x86_hardirq(CPUX86State *env, int intno, int is_hw)
{
    do_interrupt_all(env_archcpu(env), intno, 0, 0, 0, is_hw);
}

void x86_cpu_do_interrupt(CPUState *cs)
{
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;
    if (cs->exception_index == EXCP_VMEXIT) {
        assert(env->old_exception == -1);
        cpu_vmexit(env, 0, 0, 0);
    }
    do_interrupt_all(cpu, cs->exception_index, env->exception_is_int, env->error_code,
                     env->exception_next_eip, 0);
    env->old_exception = -1;
}

void target_i386_helper_syscall(CPUX86State *env, int next_eip_addend)
{
    if (!(env->efer & MSR_EFER_SCE)) {
        raise_exception_err_ra(env, EXCP06_ILLOP, 0, GETPC());
    }
    uint32_t selector = uint32_t(env->star >> 32) & 0xffff;
    env->regs[R_ECX] = env->eip + uint32_t(next_eip_addend);
    env->eflags &= ~(IF_MASK | RF_MASK | VM_MASK);
    cpu_x86_load_seg_cache(env, R_CS, selector & 0xfffc, 0, 0xffffffff, 0xc09b00);
    cpu_x86_load_seg_cache(env, R_SS, (selector + 8) & 0xfffc, 0, 0xffffffff, 0xc09300);
    env->eip = uint32_t(env->star);
}

void target_i386_helper_sysret(CPUX86State *env, int)
{
    if (!(env->efer & MSR_EFER_SCE)) {
        raise_exception_err_ra(env, EXCP06_ILLOP, 0, GETPC());
    }
    if (!(env->cr[0] & CR0_PE_MASK) || (env->hflags & HF_CPL_MASK) != 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, GETPC());
    }
    uint32_t selector = uint32_t(env->star >> 48) & 0xffff;
    env->eflags |= IF_MASK;
    cpu_x86_load_seg_cache(env, R_CS, selector | 3, 0, 0xffffffff, 0xc0fb00);
    env->eip = env->regs[R_ECX];
    cpu_x86_load_seg_cache(env, R_SS, (selector + 8) | 3, 0, 0xffffffff, 0xc0f300);
}
