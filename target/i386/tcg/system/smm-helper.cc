// SMM entry and RSM.  The SMM flag is set before the save and cleared after
// the restore, so every state-area access goes to the "cpu-smm" space where
// SMRAM is visible.  Neither direction checks the values: whatever the
// handler left in the map is loaded.
#include "util/osdep.h"
#include "exec/cputlb.h"
#include "util/log.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/bpt-helper.h"
#include "target/i386/tcg/cc-helper.h"
#include "target/i386/tcg/system/smm-helper.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

// Offsets in the map, from SMBASE + 0x8000.
constexpr uint32_t kCr0 = 0x7ffc, kCr3 = 0x7ff8, kEflags = 0x7ff4, kEip = 0x7ff0, kRegs = 0x7fd0,
                   kDr6 = 0x7fcc, kDr7 = 0x7fc8, kTrSel = 0x7fc4, kLdtSel = 0x7fc0,
                   kSegSel = 0x7fa8, kLdtDesc = 0x7f78, kGdt = 0x7f70, kTrDesc = 0x7f5c,
                   kIdt = 0x7f54, kCr4 = 0x7f14, kRevision = 0x7efc, kSmbase = 0x7ef8;

// The arithmetic flags and DF load through the lazy fields.
constexpr int kSystemFlags = ~(CC_O | CC_S | CC_Z | CC_A | CC_P | CC_C | DF_MASK);

uint32_t seg_desc_offset(int i)
{
    return i < 3 ? 0x7f84 + 12 * uint32_t(i) : 0x7f2c + 12 * uint32_t(i - 3);
}

uint32_t saved_flags(uint32_t flags)
{
    return (flags >> 8) & 0xf0ff;
}

uint32_t restored_flags(uint32_t value)
{
    return (value & 0xf0ff) << 8;
}

// A cache saved as flags, limit, base at DESC (and its selector at SEL).
void save_cache(X86CPU *cpu, hwaddr area, const SegmentCache &sc, uint32_t desc, uint32_t sel)
{
    x86_stl_phys(cpu, area + sel, sc.selector);
    x86_stl_phys(cpu, area + desc, saved_flags(sc.flags));
    x86_stl_phys(cpu, area + desc + 4, sc.limit);
    x86_stl_phys(cpu, area + desc + 8, sc.base);
}

SegmentCache load_cache(X86CPU *cpu, hwaddr area, uint32_t desc, uint32_t sel)
{
    SegmentCache sc;
    sc.selector = x86_ldl_phys(cpu, area + sel) & 0xffff;
    sc.flags = restored_flags(x86_ldl_phys(cpu, area + desc));
    sc.limit = x86_ldl_phys(cpu, area + desc + 4);
    sc.base = x86_ldl_phys(cpu, area + desc + 8);
    return sc;
}

void check_no_long_mode(const CPUX86State *env)
{
    // The 64-bit map does not exist here.
    assert(!(env->features[FEAT_8000_0001_EDX] & CPUID_EXT2_LM));
}

void sm_state_init_32(X86CPU *cpu, hwaddr area)
{
    CPUX86State *env = &cpu->env;
    x86_stl_phys(cpu, area + kCr0, env->cr[0]);
    x86_stl_phys(cpu, area + kCr3, env->cr[3]);
    x86_stl_phys(cpu, area + kEflags, cpu_compute_eflags(env));
    x86_stl_phys(cpu, area + kEip, env->eip);
    for (int i = 0; i < 8; i++) {
        x86_stl_phys(cpu, area + kRegs + 4 * uint32_t(i), env->regs[i]);
    }
    x86_stl_phys(cpu, area + kDr6, env->dr[6]);
    x86_stl_phys(cpu, area + kDr7, env->dr[7]);
    save_cache(cpu, area, env->tr, kTrDesc, kTrSel);
    save_cache(cpu, area, env->ldt, kLdtDesc, kLdtSel);
    x86_stl_phys(cpu, area + kGdt + 4, env->gdt.base);
    x86_stl_phys(cpu, area + kGdt, env->gdt.limit);
    x86_stl_phys(cpu, area + kIdt + 4, env->idt.base);
    x86_stl_phys(cpu, area + kIdt, env->idt.limit);
    for (int i = 0; i < 6; i++) {
        save_cache(cpu, area, env->segs[i], seg_desc_offset(i), kSegSel + 4 * uint32_t(i));
    }
    x86_stl_phys(cpu, area + kCr4, env->cr[4]);
    x86_stl_phys(cpu, area + kRevision, SMM_REVISION_ID);
    x86_stl_phys(cpu, area + kSmbase, env->smbase);
}

void rsm_load_regs_32(X86CPU *cpu, hwaddr area)
{
    CPUX86State *env = &cpu->env;
    cpu_x86_update_cr0(env, x86_ldl_phys(cpu, area + kCr0));
    cpu_x86_update_cr3(env, x86_ldl_phys(cpu, area + kCr3));
    cpu_load_eflags(env, int(x86_ldl_phys(cpu, area + kEflags)), kSystemFlags);
    env->eip = x86_ldl_phys(cpu, area + kEip);
    for (int i = 0; i < 8; i++) {
        env->regs[i] = x86_ldl_phys(cpu, area + kRegs + 4 * uint32_t(i));
    }
    // The debug-register write path, without its general-detect check: DR7
    // is 0x400 inside SMM unless the handler armed it.
    env->dr[6] = x86_ldl_phys(cpu, area + kDr6) | DR6_FIXED_1;
    cpu_x86_update_dr7(env, x86_ldl_phys(cpu, area + kDr7));
    env->tr = load_cache(cpu, area, kTrDesc, kTrSel);
    env->ldt = load_cache(cpu, area, kLdtDesc, kLdtSel);
    env->gdt.base = x86_ldl_phys(cpu, area + kGdt + 4);
    env->gdt.limit = x86_ldl_phys(cpu, area + kGdt);
    env->idt.base = x86_ldl_phys(cpu, area + kIdt + 4);
    env->idt.limit = x86_ldl_phys(cpu, area + kIdt);
    for (int i = 0; i < 6; i++) {
        SegmentCache sc = load_cache(cpu, area, seg_desc_offset(i), kSegSel + 4 * uint32_t(i));
        cpu_x86_load_seg_cache(env, i, sc.selector, sc.base, sc.limit, sc.flags);
    }
    cpu_x86_update_cr4(env, x86_ldl_phys(cpu, area + kCr4));
    if (x86_ldl_phys(cpu, area + kRevision) & SMM_SMBASE_RELOCATION) {
        env->smbase = x86_ldl_phys(cpu, area + kSmbase);
    }
}

void log_smm(X86CPU *cpu, const char *what)
{
    if (!zuvo_loglevel_mask(CPU_LOG_INT)) {
        return;
    }
    FILE *f = zuvo_log_trylock();
    if (!f) {
        return;
    }
    fputs(what, f);
    x86_cpu_dump_state(&cpu->parent_obj, f, CPU_DUMP_CCOP);
    zuvo_log_unlock(f);
}

} // namespace

void do_smm_enter(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    check_no_long_mode(env);
    log_smm(cpu, "SMM: enter\n");

    env->msr_smi_count++;
    env->hflags |= HF_SMM_MASK;
    // Translations made outside SMM lead to the normal address space; SMM
    // accesses must reach SMRAM (and, after RSM, must not any more) even
    // when the mode switch leaves CR0 as it was.
    tlb_flush(&cpu->parent_obj);
    if (env->hflags2 & HF2_NMI_MASK) {
        env->hflags2 |= HF2_SMM_INSIDE_NMI_MASK;
    } else {
        env->hflags2 |= HF2_NMI_MASK;
    }

    hwaddr area = hwaddr(env->smbase) + 0x8000;
    sm_state_init_32(cpu, area);

    cpu_load_eflags(env, 0, kSystemFlags);
    env->eip = 0x8000;
    cpu_x86_update_cr0(env, env->cr[0] & ~(CR0_PE_MASK | CR0_EM_MASK | CR0_TS_MASK | CR0_PG_MASK));
    cpu_x86_update_cr4(env, 0);
    // Removes every hardware breakpoint for the handler.
    cpu_x86_update_dr7(env, DR7_FIXED_1);

    cpu_x86_load_seg_cache(env, R_CS, (env->smbase >> 4) & 0xffff, env->smbase, 0xffffffff,
                           0x809300);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS}) {
        cpu_x86_load_seg_cache(env, seg, 0, 0, 0xffffffff, 0x809300);
    }
}

void target_i386_helper_rsm(CPUX86State *env)
{
    X86CPU *cpu = env_archcpu(env);
    check_no_long_mode(env);
    rsm_load_regs_32(cpu, hwaddr(env->smbase) + 0x8000);
    if (env->hflags2 & HF2_SMM_INSIDE_NMI_MASK) {
        env->hflags2 &= ~HF2_SMM_INSIDE_NMI_MASK;
    } else {
        env->hflags2 &= ~HF2_NMI_MASK;
    }
    env->hflags &= ~HF_SMM_MASK;
    tlb_flush(&cpu->parent_obj);
    log_smm(cpu, "SMM: after RSM\n");
}
