// Writes of architectural state that other state depends on: CR0, CR3, CR4,
// EFER, the A20 gate and the XCR0-derived hidden flags, each with its
// software-TLB flush choice; INIT and startup IPIs; machine-check injection;
// the physical accessors for system structures; the page walk and the
// descriptor read the debugger uses.
#include "util/osdep.h"
#include "util/error.h"
#include "util/log.h"
#include "exec/cpu-common.h"
#include "exec/cputlb.h"
#include "system/memory-access.h"
#include "hw/intc/apic.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/gdbstub.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-work.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/atomic.h"
#include "zapi/zapi-events-run-state.h"

// ---- Control registers ---------------------------------------------------

void cpu_x86_update_cr0(CPUX86State *env, uint32_t new_cr0)
{
    CPUState *cs = env_cpu(env);
    zuvo_log_mask(CPU_LOG_MMU, "CR0 update: CR0=0x%08x\n", new_cr0);
    if ((new_cr0 ^ env->cr[0]) & (CR0_PG_MASK | CR0_WP_MASK | CR0_PE_MASK)) {
        tlb_flush(cs);
    }
    new_cr0 |= CR0_ET_MASK;
    env->cr[0] = new_cr0;
    uint32_t pe_state = new_cr0 & CR0_PE_MASK;
    env->hflags = (env->hflags & ~HF_PE_MASK) | (pe_state << HF_PE_SHIFT);
    // Real mode always adds segment bases; protected mode decides at the
    // next segment load.
    env->hflags |= ((pe_state ^ 1) << HF_ADDSEG_SHIFT);
    env->hflags = (env->hflags & ~(HF_MP_MASK | HF_EM_MASK | HF_TS_MASK)) |
                  ((new_cr0 << (HF_MP_SHIFT - 1)) & (HF_MP_MASK | HF_EM_MASK | HF_TS_MASK));
}

void cpu_x86_update_cr3(CPUX86State *env, target_ulong new_cr3)
{
    env->cr[3] = new_cr3;
    if (env->cr[0] & CR0_PG_MASK) {
        zuvo_log_mask(CPU_LOG_MMU, "CR3 update: CR3=" TARGET_FMT_lx "\n", new_cr3);
        tlb_flush_by_mmuidx(env_cpu(env), MMU_GUEST_IDXMAP);
    }
}

void cpu_x86_update_cr3_nonglobal(CPUX86State *env, target_ulong new_cr3)
{
    env->cr[3] = new_cr3;
    if (!(env->cr[0] & CR0_PG_MASK)) {
        return;
    }
    zuvo_log_mask(CPU_LOG_MMU, "CR3 update: CR3=" TARGET_FMT_lx "\n", new_cr3);
    // SMM and SVM guests may run with other page tables whose global
    // entries must not survive the switch.
    if (!(env->cr[4] & CR4_PGE_MASK) || (env->hflags & (HF_SMM_MASK | HF_GUEST_MASK))) {
        tlb_flush_by_mmuidx(env_cpu(env), MMU_GUEST_IDXMAP);
    } else {
        tlb_flush_by_mmuidx_nonglobal(env_cpu(env), MMU_GUEST_IDXMAP);
    }
}

static bool has_feature(const CPUX86State *env, FeatureWord w, uint64_t mask)
{
    return (env->features[w] & mask) != 0;
}

void x86_hflags_key_bits_changed(CPUX86State *env, uint32_t old_hflags)
{
    if ((old_hflags ^ env->hflags) & TB_FLAGS_REUSE_MASK) {
        tcg_flush_jmp_cache(env_cpu(env));
        if (tcg_allowed && env_cpu(env)->created) {
            queue_tb_unchain_keyed(env_cpu(env));
        }
    }
}

void cpu_x86_update_cr4(CPUX86State *env, uint32_t new_cr4)
{
    const uint32_t flush_bits =
        CR4_PSE_MASK | CR4_PAE_MASK | CR4_PGE_MASK | CR4_LA57_MASK | CR4_SMEP_MASK | CR4_SMAP_MASK;
    if ((new_cr4 ^ env->cr[4]) & flush_bits) {
        tlb_flush(env_cpu(env));
    }
    // CR4 bits the model must have a feature for, and the hidden flag each
    // one drives.
    static const struct {
        uint32_t cr4_bit;
        FeatureMask need[2];
        uint32_t hflag;
    } gated[] = {
        {CR4_OSFXSR_MASK, {{FEAT_1_EDX, CPUID_SSE}, {}}, HF_OSFXSR_MASK},
        {CR4_SMAP_MASK, {{FEAT_7_0_EBX, CPUID_7_0_EBX_SMAP}, {}}, HF_SMAP_MASK},
        {CR4_UMIP_MASK, {{FEAT_7_0_ECX, CPUID_7_0_ECX_UMIP}, {}}, HF_UMIP_MASK},
        {CR4_PKE_MASK, {{FEAT_7_0_ECX, CPUID_7_0_ECX_PKU}, {}}, 0},
        {CR4_PKS_MASK, {{FEAT_7_0_ECX, CPUID_7_0_ECX_PKS}, {}}, 0},
        {CR4_LAM_SUP_MASK, {{FEAT_7_1_EAX, CPUID_7_1_EAX_LAM}, {}}, 0},
        {CR4_CET_MASK,
         {{FEAT_7_0_ECX, CPUID_7_0_ECX_CET_SHSTK}, {FEAT_7_0_EDX, CPUID_7_0_EDX_CET_IBT}},
         0},
    };
    uint32_t hflags = env->hflags & ~(HF_OSFXSR_MASK | HF_SMAP_MASK | HF_UMIP_MASK);
    for (const auto &g : gated) {
        bool present = false;
        for (const FeatureMask &f : g.need) {
            present |= f.mask && has_feature(env, f.index, f.mask);
        }
        if (!present) {
            new_cr4 &= ~g.cr4_bit;
        } else if (new_cr4 & g.cr4_bit) {
            hflags |= g.hflag;
        }
    }
    env->cr[4] = new_cr4;
    const uint32_t old_hflags = env->hflags;
    env->hflags = hflags;
    x86_hflags_key_bits_changed(env, old_hflags);
    cpu_sync_bndcs_hflags(env);
    cpu_sync_avx_hflag(env);
    cpu_sync_apx_hflag(env);
}

void cpu_load_efer(CPUX86State *env, uint64_t val)
{
    env->efer = val;
    env->hflags &= ~HF_LMA_MASK;
    if (env->efer & MSR_EFER_LMA) {
        env->hflags |= HF_LMA_MASK;
    }
    if (env->efer & MSR_EFER_SVME) {
        env->hflags |= HF_SVME_MASK;
    }
}

void cpu_sync_avx_hflag(CPUX86State *env)
{
    const uint64_t avx = XSTATE_SSE_MASK | XSTATE_YMM_MASK;
    if ((env->cr[4] & CR4_OSXSAVE_MASK) && (env->xcr0 & avx) == avx) {
        env->hflags |= HF_AVX_EN_MASK;
    } else {
        env->hflags &= ~HF_AVX_EN_MASK;
    }
}

void cpu_sync_apx_hflag(CPUX86State *env)
{
    if ((env->cr[4] & CR4_OSXSAVE_MASK) && (env->xcr0 & XSTATE_APX_MASK)) {
        env->hflags |= HF_APX_EN_MASK;
    } else {
        env->hflags &= ~HF_APX_EN_MASK;
    }
}

void cpu_sync_bndcs_hflags(CPUX86State *env)
{
    uint64_t bndcsr = (env->hflags & HF_CPL_MASK) == 3 ? env->bndcs_regs.cfgu : env->msr_bndcfgs;
    bool enabled =
        (env->cr[4] & CR4_OSXSAVE_MASK) && (env->xcr0 & XSTATE_BNDCSR_MASK) && (bndcsr & 1);
    env->hflags = (env->hflags & ~HF_MPX_EN_MASK) | (enabled ? HF_MPX_EN_MASK : 0);
    env->hflags2 = (env->hflags2 & ~HF2_MPX_PR_MASK) | ((bndcsr & 2) ? HF2_MPX_PR_MASK : 0);
}

void x86_cpu_set_a20(X86CPU *cpu, int a20_state)
{
    CPUX86State *env = &cpu->env;
    a20_state = (a20_state != 0);
    if (a20_state == ((env->a20_mask >> 20) & 1)) {
        return;
    }
    zuvo_log_mask(CPU_LOG_MMU, "A20 update: a20=%d\n", a20_state);
    // A block running with the old mask must end before the next access.
    cpu_interrupt(&cpu->parent_obj, CPU_INTERRUPT_EXITTB);
    tlb_flush(&cpu->parent_obj);
    env->a20_mask = ~(1 << 20) | (a20_state << 20);
}

// ---- INIT and SIPI -------------------------------------------------------------

void do_cpu_init(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    const size_t start = offsetof(CPUX86State, fpstt);
    const size_t end = offsetof(CPUX86State, system_time_msr);
    auto *save = static_cast<unsigned char *>(g_malloc(end - start));
    memcpy(save, reinterpret_cast<unsigned char *>(env) + start, end - start);
    CPUState *cs = &cpu->parent_obj;
    zatomic_and(&cs->interrupt_request, uint32_t(CPU_INTERRUPT_SIPI));
    x86_cpu_reset(cpu);
    memcpy(reinterpret_cast<unsigned char *>(env) + start, save, end - start);
    g_free(save);
    apic_init_reset(cpu->apic_state);
    cs->halted = true;
}

void do_cpu_sipi(X86CPU *cpu)
{
    if (cpu->env.hflags & HF_SMM_MASK) {
        return;
    }
    apic_sipi(cpu->apic_state);
}

// ---- Physical accessors -------------------------------------------------------

AddressSpace *x86_phys_as(X86CPU *cpu, MemTxAttrs *attrs)
{
    bool smm = cpu->env.hflags & HF_SMM_MASK;
    *attrs = MemTxAttrs{};
    attrs->secure = smm;
    return cpu_get_address_space(&cpu->parent_obj, smm ? 1 : 0);
}

#define X86_PHYS_LOAD(NAME, TYPE, FN)                                                              \
    TYPE NAME(X86CPU *cpu, hwaddr addr)                                                            \
    {                                                                                              \
        MemTxAttrs attrs;                                                                          \
        AddressSpace *as = x86_phys_as(cpu, &attrs);                                               \
        return FN(as, addr, attrs, nullptr);                                                       \
    }
#define X86_PHYS_STORE(NAME, TYPE, FN)                                                             \
    void NAME(X86CPU *cpu, hwaddr addr, TYPE val)                                                  \
    {                                                                                              \
        MemTxAttrs attrs;                                                                          \
        AddressSpace *as = x86_phys_as(cpu, &attrs);                                               \
        FN(as, addr, val, attrs, nullptr);                                                         \
    }

X86_PHYS_LOAD(x86_ldub_phys, uint32_t, address_space_ldub)
X86_PHYS_LOAD(x86_lduw_phys, uint32_t, address_space_lduw_le)
X86_PHYS_LOAD(x86_ldl_phys, uint32_t, address_space_ldl_le)
X86_PHYS_LOAD(x86_ldq_phys, uint64_t, address_space_ldq_le)
X86_PHYS_STORE(x86_stb_phys, uint32_t, address_space_stb)
X86_PHYS_STORE(x86_stw_phys, uint32_t, address_space_stw_le)
X86_PHYS_STORE(x86_stl_phys, uint32_t, address_space_stl_le)
X86_PHYS_STORE(x86_stq_phys, uint64_t, address_space_stq_le)

// ---- Debug translation ------------------------------------------------------------

bool x86_cpu_translate_for_debug(CPUState *cs, vaddr addr, TranslateForDebugResult *result)
{
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;
    bool smm = env->hflags & HF_SMM_MASK;
    const uint64_t a20_mask = smm ? ~0ULL : (uint64_t)(int64_t)env->a20_mask;
    uint64_t pte;
    uint64_t page_size_mask;
    int lg_page_size;
    addr &= 0xffffffff;

    if (!(env->cr[0] & CR0_PG_MASK)) {
        pte = addr & a20_mask;
        lg_page_size = 12;
    } else if (env->cr[4] & CR4_PAE_MASK) {
        uint32_t pdpe_addr = ((env->cr[3] & ~0x1f) + ((addr >> 27) & 0x18)) & a20_mask;
        uint64_t pdpe = x86_ldq_phys(cpu, pdpe_addr);
        if (!(pdpe & PG_PRESENT_MASK)) {
            return false;
        }
        uint32_t pde_addr = ((pdpe & 0xfffff000) + (((addr >> 21) & 0x1ff) << 3)) & a20_mask;
        uint64_t pde = x86_ldq_phys(cpu, pde_addr);
        if (!(pde & PG_PRESENT_MASK)) {
            return false;
        }
        if (pde & PG_PSE_MASK) {
            pte = pde;
            lg_page_size = 21;
        } else {
            uint32_t pte_addr = ((pde & 0xfffff000) + (((addr >> 12) & 0x1ff) << 3)) & a20_mask;
            pte = x86_ldq_phys(cpu, pte_addr);
            lg_page_size = 12;
        }
        if (!(pte & PG_PRESENT_MASK)) {
            return false;
        }
    } else {
        uint32_t pde_addr = ((env->cr[3] & 0xfffff000) + ((addr >> 20) & 0xffc)) & a20_mask;
        uint32_t pde = x86_ldl_phys(cpu, pde_addr);
        if (!(pde & PG_PRESENT_MASK)) {
            return false;
        }
        if ((pde & PG_PSE_MASK) && (env->cr[4] & CR4_PSE_MASK)) {
            // PSE-36: directory-entry bits 13-20 are physical bits 32-39.
            pte = pde | ((uint64_t)(pde & 0x1fe000) << (32 - 13));
            lg_page_size = 22;
        } else {
            uint32_t pte_addr = ((pde & 0xfffff000) + ((addr >> 10) & 0xffc)) & a20_mask;
            pte = x86_ldl_phys(cpu, pte_addr);
            if (!(pte & PG_PRESENT_MASK)) {
                return false;
            }
            lg_page_size = 12;
        }
        pte &= a20_mask;
    }
    page_size_mask = ~((1ULL << lg_page_size) - 1);
    pte &= page_size_mask & 0x000ffffffffff000ULL;
    result->physaddr = pte | (addr & ~page_size_mask);
    result->attrs = MemTxAttrs{};
    result->attrs.secure = smm;
    result->attrs.debug = 1;
    result->lg_page_size = lg_page_size;
    return true;
}

bool x86_cpu_get_paging_enabled(const CPUState *cs)
{
    return X86_CPU(const_cast<CPUState *>(cs))->env.cr[0] & CR0_PG_MASK;
}

int x86_asidx_from_attrs(CPUState *, MemTxAttrs attrs)
{
    return attrs.secure ? 1 : 0;
}

int cpu_x86_get_descr_debug(CPUX86State *env, unsigned int selector, target_ulong *base,
                            unsigned int *limit, unsigned int *flags)
{
    const SegmentCache *dt = (selector & 0x4) ? &env->ldt : &env->gdt;
    unsigned int index = selector & ~7;
    if ((index + 7) > dt->limit) {
        return 0;
    }
    uint32_t words[2];
    if (cpu_memory_rw_debug(env_cpu(env), dt->base + index, words, sizeof(words), false) != 0) {
        return 0;
    }
    uint32_t e1 = GUINT32_FROM_LE(words[0]);
    uint32_t e2 = GUINT32_FROM_LE(words[1]);
    *base = (e1 >> 16) | ((e2 & 0xff) << 16) | (e2 & 0xff000000);
    *limit = (e1 & 0xffff) | (e2 & 0x000f0000);
    if (e2 & DESC_G_MASK) {
        *limit = (*limit << 12) | 0xfff;
    }
    *flags = e2;
    return 1;
}

void cpu_report_tpr_access(CPUX86State *env, TPRAccess access)
{
    if (!tcg_allowed) {
        return;
    }
    // No translated code exists whose unwind data could name the
    // instruction, so the current EIP is the one that made the access.
    X86CPU *cpu = env_archcpu(env);
    apic_handle_tpr_access_report(cpu->apic_state, env->eip, access);
}

// ---- Machine check ------------------------------------------------------------------

bool cpu_x86_support_mca_broadcast(CPUX86State *env)
{
    char vendor[13];
    x86_cpu_vendor_words2str(vendor, env->cpuid_vendor1, env->cpuid_vendor2, env->cpuid_vendor3);
    if (!strcmp(vendor, CPUID_VENDOR_AMD)) {
        return false;
    }
    int family = (env->cpuid_version >> 8) & 0xf;
    int model = ((env->cpuid_version >> 12) & 0xf0) + ((env->cpuid_version >> 4) & 0xf);
    if (family == 6) {
        return model >= 14;
    }
    return family > 6;
}

static void memory_failure_event(MemoryFailureAction action, bool ar, bool recursive)
{
    MemoryFailureFlags flags = {.action_required = ar, .recursive = recursive};
    zapi_event_send_memory_failure(MEMORY_FAILURE_RECIPIENT_GUEST, action, &flags);
}

static bool do_inject_x86_mce(X86CPU *cpu, const X86MCEInjection &p, Error **errp)
{
    CPUState *cs = &cpu->parent_obj;
    CPUX86State *env = &cpu->env;
    uint64_t *banks = &env->mce_banks[4 * p.bank];
    bool recursive = env->mcg_status & MCG_STATUS_MCIP;
    bool ar = p.status & MCI_STATUS_AR;

    cpu_synchronize_state(cs);
    if (!ar && recursive && !(p.flags & MCE_INJECT_UNCOND_AO)) {
        memory_failure_event(MEMORY_FAILURE_ACTION_IGNORE, ar, recursive);
        return true;
    }
    if (p.status & MCI_STATUS_UC) {
        if ((env->mcg_cap & MCG_CTL_P) && env->mcg_ctl != ~0ULL) {
            error_setg(errp, "CPU %d: Uncorrected error reporting disabled", cs->cpu_index);
            return false;
        }
        if (banks[0] != ~0ULL) {
            error_setg(errp, "CPU %d: Uncorrected error reporting disabled for bank %d",
                       cs->cpu_index, p.bank);
            return false;
        }
        const char *why = nullptr;
        if (!(env->cr[4] & CR4_MCE_MASK)) {
            why = "MCE capability is not enabled";
        } else if (recursive) {
            why = "Previous MCE still in progress";
        }
        if (why) {
            memory_failure_event(MEMORY_FAILURE_ACTION_RESET, ar, recursive);
            char *msg = g_strdup_printf("CPU %d: %s, raising triple fault", cs->cpu_index, why);
            error_setg(errp, "%s", msg);
            zuvo_log_mask(CPU_LOG_RESET, "%s\n", msg);
            g_free(msg);
            zuvo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
            return false;
        }
        uint64_t status = p.status;
        if (banks[1] & MCI_STATUS_VAL) {
            status |= MCI_STATUS_OVER;
        }
        banks[2] = p.addr;
        banks[3] = p.misc;
        env->mcg_status = p.mcg_status;
        banks[1] = status;
        cpu_interrupt(cs, CPU_INTERRUPT_MCE);
    } else if (!(banks[1] & MCI_STATUS_VAL) || !(banks[1] & MCI_STATUS_UC)) {
        uint64_t status = p.status;
        if (banks[1] & MCI_STATUS_VAL) {
            status |= MCI_STATUS_OVER;
        }
        banks[2] = p.addr;
        banks[3] = p.misc;
        banks[1] = status;
    } else {
        banks[1] |= MCI_STATUS_OVER;
    }
    memory_failure_event(MEMORY_FAILURE_ACTION_INJECT, ar, recursive);
    return true;
}

typedef struct X86MCEWork {
    X86MCEInjection params = {};
    Error **errp = nullptr;
    bool ok = false;
} X86MCEWork;

static void do_inject_x86_mce_work(CPUState *cs, run_on_cpu_data data)
{
    X86MCEWork *w = static_cast<X86MCEWork *>(data.host_ptr);
    w->ok = do_inject_x86_mce(X86_CPU(cs), w->params, w->errp);
}

// The banks belong to the CPU's own thread: the injection runs there, and
// the caller waits for it.
static bool inject_on_cpu(X86CPU *cpu, const X86MCEInjection &p, Error **errp)
{
    X86MCEWork w = {.params = p, .errp = errp, .ok = false};
    run_on_cpu(&cpu->parent_obj, do_inject_x86_mce_work, RUN_ON_CPU_HOST_PTR(&w));
    return w.ok;
}

bool cpu_x86_inject_mce(X86CPU *cpu, int bank, uint64_t status, uint64_t mcg_status, uint64_t addr,
                        uint64_t misc, int flags, Error **errp)
{
    CPUX86State *cenv = &cpu->env;
    unsigned bank_num = cenv->mcg_cap & MCG_CAP_BANKS_MASK;
    if (!cenv->mcg_cap) {
        error_setg(errp, "MCE injection not supported");
        return false;
    }
    if (bank < 0 || (unsigned)bank >= bank_num) {
        error_setg(errp, "Invalid MCE bank number");
        return false;
    }
    if (!(status & MCI_STATUS_VAL)) {
        error_setg(errp, "Invalid MCE status code");
        return false;
    }
    if ((flags & MCE_INJECT_BROADCAST) && !cpu_x86_support_mca_broadcast(cenv)) {
        error_setg(errp, "Guest CPU does not support MCA broadcast");
        return false;
    }
    X86MCEInjection p = {.bank = bank,
                         .status = status,
                         .mcg_status = mcg_status,
                         .addr = addr,
                         .misc = misc,
                         .flags = flags};
    if (!inject_on_cpu(cpu, p, errp)) {
        return false;
    }
    if (!(flags & MCE_INJECT_BROADCAST)) {
        return true;
    }
    CPUState *other;
    CPU_FOREACH(other)
    {
        if (other == &cpu->parent_obj) {
            continue;
        }
        X86MCEInjection b = {.bank = 1,
                             .status = MCI_STATUS_VAL | MCI_STATUS_UC,
                             .mcg_status = MCG_STATUS_MCIP | MCG_STATUS_RIPV,
                             .addr = 0,
                             .misc = 0,
                             .flags = flags};
        if (!inject_on_cpu(X86_CPU(other), b, errp)) {
            return false;
        }
    }
    return true;
}

// ---- Segment caches ---------------------------------------------------------------

void cpu_x86_load_seg_cache(CPUX86State *env, int seg_reg, unsigned int selector, target_ulong base,
                            unsigned int limit, unsigned int flags)
{
    SegmentCache *sc = &env->segs[seg_reg];
    *sc = {selector, base, limit, flags};
    if (seg_reg == R_CS) {
        env->hflags = (env->hflags & ~(HF_CS32_MASK | HF_CS64_MASK)) |
                      ((flags >> (DESC_B_SHIFT - HF_CS32_SHIFT)) & HF_CS32_MASK);
    }
    if (seg_reg == R_SS) {
        int cpl = (flags >> DESC_DPL_SHIFT) & 3;
        env->hflags = (env->hflags & ~HF_CPL_MASK) | cpl;
        cpu_sync_bndcs_hflags(env);
    }
    uint32_t ss32 = (env->segs[R_SS].flags >> (DESC_B_SHIFT - HF_SS32_SHIFT)) & HF_SS32_MASK;
    uint32_t addseg = x86_addseg_hflag(env, env->hflags);
    env->hflags = (env->hflags & ~(HF_SS32_MASK | HF_ADDSEG_MASK)) | ss32 | addseg;
}
