// The derivation of the hidden flags and the one place where EFLAGS is split
// for translated code and put back together for every other reader.
#include "util/osdep.h"
#include "exec/cpu-common.h"
#include "exec/translation-block.h"
#include "target/i386/cpu.h"

// Bits x86_update_hflags leaves alone: 2, 3, 16, 18-21 and 23-31.
static constexpr uint32_t HFLAGS_KEPT = 0xffbd000c;

static void x86_update_hflags_from_registers(CPUX86State *env)
{
    uint32_t hflags = env->hflags & HFLAGS_KEPT;
    hflags |= env->eflags & (TF_MASK | IOPL_MASK | VM_MASK);
    hflags |= (env->segs[R_SS].flags >> DESC_DPL_SHIFT) & HF_CPL_MASK;
    hflags |= (env->cr[0] & CR0_PE_MASK) << (HF_PE_SHIFT - 0);
    hflags |= (env->cr[0] << (HF_MP_SHIFT - 1)) & (HF_MP_MASK | HF_EM_MASK | HF_TS_MASK);
    if (env->cr[4] & CR4_OSFXSR_MASK) {
        hflags |= HF_OSFXSR_MASK;
    }
    if (env->efer & MSR_EFER_LMA) {
        if (env->segs[R_CS].flags & DESC_L_MASK) {
            env->hflags = hflags | HF_LMA_MASK | HF_CS64_MASK | HF_SS32_MASK | HF_CS32_MASK;
            return;
        }
        hflags |= HF_LMA_MASK;
    }
    hflags |= (env->segs[R_CS].flags >> (DESC_B_SHIFT - HF_CS32_SHIFT)) & HF_CS32_MASK;
    hflags |= (env->segs[R_SS].flags >> (DESC_B_SHIFT - HF_SS32_SHIFT)) & HF_SS32_MASK;
    env->hflags = hflags | x86_addseg_hflag(env, hflags);
}

// Called where the registers were replaced wholesale (a reset, a loaded
// state, a debugger's write): what ran before may have run under another
// value of a key bit than env->hflags held until now, so the caches keyed
// on it are dropped whatever the two values.
void x86_update_hflags(CPUX86State *env)
{
    x86_update_hflags_from_registers(env);
    x86_hflags_key_bits_changed(env, env->hflags ^ TB_FLAGS_REUSE_MASK);
}

target_ulong cpu_compute_eflags(const CPUX86State *env)
{
    const X86CPU *cpu = env_archcpu(env);
    target_ulong eflags = env->eflags;
    if (cpu->eflags_in_tcg && tcg_allowed) {
        eflags |= cpu_cc_compute_all(env) | (env->df & DF_MASK);
    }
    return eflags;
}

void x86_cpu_eflags_enter_tcg(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    assert(!cpu->eflags_in_tcg);
    env->cc_src = env->eflags & CC_MASK;
    env->cc_op = CC_OP_EFLAGS;
    env->df = 1 - (2 * ((env->eflags >> 10) & 1));
    env->eflags &= ~(CC_MASK | DF_MASK);
    cpu->eflags_in_tcg = true;
}

void x86_cpu_eflags_leave_tcg(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    assert(cpu->eflags_in_tcg);
    env->eflags = cpu_compute_eflags(env);
    cpu->eflags_in_tcg = false;
}
