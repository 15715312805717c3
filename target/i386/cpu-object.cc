// The x86 CPU's lifecycle: instance initialisation from its model, realize
// (feature expansion and filtering, physical-address width, caches, machine
// check), reset to the architectural reset state, unrealize; the choice of
// the next interrupt to take; exception names.
#include "util/osdep.h"
#include "util/error.h"
#include "util/error-report.h"
#include "exec/cpu-common.h"
#include "hw/intc/apic.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "disas/dis-asm.h"
#include "target/i386/cpu-glue.h"
#include "hw/core/resettable.h"
#include "target/i386/cpu-props.h"
#include "target/i386/fpu-seam.h"
#include "hw/intc/apic_internal.h"
#include "system/cpus.h"
#include "accel/accel.h"
#include "hw/core/boards.h"
#include "accel/tcg/cpu-exec.h"
#include "exec/translation-block.h"

static bool x86_cpu_create_lapic(X86CPU *cpu, Error **errp);
static void x86_cpu_drop_lapic(X86CPU *cpu);

// "lbr-fmt" not given.
static constexpr uint64_t LBR_FMT_UNSET = ~0x3fULL;

// Intel's default launch-enclave key hash.
static constexpr uint64_t sgx_le_pubkey_hash_default[4] = {
    0xa6053e051270b7acULL, 0x6cfbe8ba8b3b413dULL, 0xc4916d99f2b3735dULL, 0xd4f8c05909f9bb3bULL};

static bool vendor_is(const CPUX86State *env, const char *vendor)
{
    char v[13];
    x86_cpu_vendor_words2str(v, env->cpuid_vendor1, env->cpuid_vendor2, env->cpuid_vendor3);
    return !strcmp(v, vendor);
}

static void x86_cpu_load_model(X86CPU *cpu, const X86CPUModel *model)
{
    const X86CPUDefinition *def = model->cpudef;
    CPUX86State *env = &cpu->env;
    env->cpuid_min_level = def->level;
    env->cpuid_min_xlevel = def->xlevel;
    x86_cpuid_version_set_family(cpu, def->family, &error_abort);
    x86_cpuid_version_set_model(cpu, def->model, &error_abort);
    x86_cpuid_version_set_stepping(cpu, def->stepping, &error_abort);
    x86_cpuid_set_model_id(cpu, def->model_id);
    for (int w = 0; w < FEATURE_WORDS; w++) {
        env->features[w] = def->features[w];
    }
    cpu->legacy_cache = !x86_cpu_get_versioned_cache_info(model);
    env->features[FEAT_1_ECX] |= CPUID_EXT_HYPERVISOR;
    x86_cpuid_set_vendor(cpu, def->vendor, &error_abort);
    if (def->avx10_version) {
        x86_cpu_set_avx10_version(cpu, def->avx10_version, &error_abort);
    }
    if (def->cpuid_0x1f) {
        cpu->force_cpuid_0x1f = true;
    }
    x86_cpu_apply_version_props(cpu, model);
    memset(env->user_features, 0, sizeof(env->user_features));
}

// The JIT cannot save the AVX-512, CET, LBR and AMX components; once per
// process their sizes become 0, so that no CPU ever uses them.
static void x86_tcg_trim_xsave_components(void)
{
    static bool done;
    if (done || !tcg_allowed) {
        return;
    }
    done = true;
    for (int i = 2; i < XSAVE_STATE_AREA_COUNT; i++) {
        if (!(TCG_XSAVE_COMPONENTS & (1ULL << i))) {
            x86_ext_save_areas[i].size = 0;
        }
    }
}

void x86_cpu_instance_init(X86CPU *cpu, X86CPUClass *xcc)
{
    CPUX86State *env = &cpu->env;
    cpu->parent_obj.cc = &xcc->parent_class;
    x86_cpu_set_static_defaults(cpu);

    env->avail_cpu_topo = (1ULL << CPU_TOPOLOGY_LEVEL_THREAD) | (1ULL << CPU_TOPOLOGY_LEVEL_CORE) |
                          (1ULL << CPU_TOPOLOGY_LEVEL_SOCKET);
    env->topo_info = {
        .dies_per_pkg = 1, .modules_per_die = 1, .cores_per_module = 1, .threads_per_core = 1};
    cpu->lbr_fmt = LBR_FMT_UNSET;
    if (xcc->model) {
        x86_cpu_load_model(cpu, xcc->model);
    }
    if (xcc->max_features) {
        max_x86_cpu_initfn(cpu);
    }
    x86_tcg_trim_xsave_components();
    // The accelerator's share (with the JIT: no VME on model CPUs, the
    // XSAVE component offsets).
    accel_cpu_instance_init(&cpu->parent_obj);
}

static bool x86_cpu_check_phys_bits(X86CPU *cpu, Error **errp)
{
    CPUX86State *env = &cpu->env;
    if (env->features[FEAT_8000_0001_EDX] & CPUID_EXT2_LM) {
        if (cpu->phys_bits == 0) {
            cpu->phys_bits = 36;
        }
        if (cpu->phys_bits < 32) {
            error_setg(errp, "phys-bits should be at least 32 (but is %u)", cpu->phys_bits);
            return false;
        }
        if (cpu->guest_phys_bits &&
            (cpu->guest_phys_bits > cpu->phys_bits || cpu->guest_phys_bits < 32)) {
            error_setg(errp, "guest-phys-bits should be between 32 and %u  (but is %u)",
                       cpu->phys_bits, cpu->guest_phys_bits);
            return false;
        }
        return true;
    }
    if (cpu->phys_bits) {
        error_setg(errp, "phys-bits is not user-configurable in 32 bit");
        return false;
    }
    if (cpu->guest_phys_bits) {
        error_setg(errp, "guest-phys-bits is not user-configurable in 32 bit");
        return false;
    }
    cpu->phys_bits = (env->features[FEAT_1_EDX] & (CPUID_PAE | CPUID_PSE36)) ? 36 : 32;
    return true;
}

static bool x86_cpu_choose_caches(X86CPU *cpu, Error **errp)
{
    CPUX86State *env = &cpu->env;
    const X86CPUClass *xcc = X86_CPU_GET_CLASS(cpu);
    if (cpu->legacy_cache) {
        env->enable_legacy_cpuid2_cache = !cpu->consistent_cache;
        env->enable_legacy_vendor_cache = !cpu->vendor_cpuid_only_v2;
        env->cache_info =
            vendor_is(env, CPUID_VENDOR_AMD) ? legacy_amd_cache_info : legacy_intel_cache_info;
        return true;
    }
    const CPUCaches *caches = xcc->model ? x86_cpu_get_versioned_cache_info(xcc->model) : nullptr;
    if (!caches) {
        g_autofree char *name =
            g_strndup(xcc->type_name, strlen(xcc->type_name) - strlen(X86_CPU_TYPE_SUFFIX));
        error_setg(errp, "CPU model '%s' doesn't support legacy-cache=off", name);
        return false;
    }
    env->cache_info = *caches;
    return true;
}

// On a machine whose class lets the user bind caches to topology levels,
// each level the machine leaves at its default takes the cache's sharing
// level, and the cache takes any level the machine was given.  The CPU works
// on its own copies so that the model's tables stay as they are.
static bool x86_cpu_reconcile_cache_topo(X86CPU *cpu, Error **errp)
{
    MachineState *ms = current_machine;
    ObjectClass *oc = ms ? object_get_class(OBJECT(ms)) : nullptr;
    if (!oc) {
        return true;
    }
    const MachineClass *mc = MACHINE_CLASS(oc);
    CPUX86State *env = &cpu->env;
    const CPUCacheInfo **slots[] = {&env->cache_info.l1d_cache, &env->cache_info.l1i_cache,
                                    &env->cache_info.l2_cache, &env->cache_info.l3_cache};
    static const CacheLevelAndType levels[] = {CACHE_LEVEL_AND_TYPE_L1D, CACHE_LEVEL_AND_TYPE_L1I,
                                               CACHE_LEVEL_AND_TYPE_L2, CACHE_LEVEL_AND_TYPE_L3};
    bool complete = true;
    bool any = false;
    for (size_t i = 0; i < G_N_ELEMENTS(levels); i++) {
        if (!mc->smp_props.cache_supported[levels[i]] || !*slots[i]) {
            complete = false;
            continue;
        }
        CPUCacheInfo *own = &env->cache_topo_copies[i];
        *own = **slots[i];
        *slots[i] = own;
        CpuTopologyLevel level = machine_get_cache_topo_level(ms, levels[i]);
        if (level == CPU_TOPOLOGY_LEVEL_DEFAULT) {
            machine_set_cache_topo_level(ms, levels[i], own->share_level);
        } else {
            own->share_level = level;
        }
        any = true;
    }
    // The machine judges its settings once every level has one.
    return !any || !complete || machine_check_smp_cache(ms, errp);
}

static void x86_cpu_settle_hyperv_ids(X86CPU *cpu)
{
    if (!cpu->hyperv_vendor) {
        g_strlcpy(cpu->hyperv_vendor_id, "Microsoft Hv", sizeof(cpu->hyperv_vendor_id));
    } else {
        if (strlen(cpu->hyperv_vendor) > 12) {
            warn_report("hv-vendor-id truncated to 12 characters");
        }
        g_strlcpy(cpu->hyperv_vendor_id, cpu->hyperv_vendor, sizeof(cpu->hyperv_vendor_id));
    }
    g_strlcpy(cpu->hyperv_interface_id, "Hv#1", sizeof(cpu->hyperv_interface_id));
}

static void x86_cpu_init_mce(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    if (((env->cpuid_version >> 8) & 0xf) <= 5) {
        return;
    }
    if ((env->features[FEAT_1_EDX] & (CPUID_MCE | CPUID_MCA)) != (CPUID_MCE | CPUID_MCA)) {
        return;
    }
    env->mcg_cap = MCE_CAP_DEF | MCE_BANKS_DEF | (cpu->enable_lmce ? MCG_LMCE_P : 0);
    env->mcg_ctl = ~0ULL;
    for (int bank = 0; bank < MCE_BANKS_DEF; bank++) {
        env->mce_banks[bank * 4] = ~0ULL;
    }
}

// AS_DEVICE: the CPU was made through the object model and is realized as a
// device: the generic CPU realize runs, the local APIC is created and the
// vCPU starts.  Otherwise the CPU is a plain record that only joins the
// list of vCPUs.
static bool x86_cpu_realize_common(X86CPU *cpu, bool as_device, Error **errp)
{
    CPUX86State *env = &cpu->env;
    CPUState *cs = &cpu->parent_obj;
    const X86CPUClass *xcc = X86_CPU_GET_CLASS(cpu);

    if (xcc->max_features) {
        max_x86_cpu_realize_identity(cpu);
    }
    if (as_device) {
        // Translations of this CPU are position-independent.
        tcg_cflags_set(cs, CF_PCREL);
    }
    if (!cpu->vendor_cpuid_only && cpu->vendor_cpuid_only_v2) {
        error_setg(errp, "x-vendor-cpuid-only-v2 property depends on x-vendor-cpuid-only");
        return false;
    }
    if (cpu->apic_id == 0xffffffff) {
        error_setg(errp, "apic-id property was not initialized properly");
        return false;
    }
    x86_cpu_settle_hyperv_ids(cpu);
    if (!x86_cpu_expand_features(cpu, errp)) {
        return false;
    }
    if (cpu->lbr_fmt != LBR_FMT_UNSET) {
        if (cpu->lbr_fmt & ~0x3fULL) {
            error_setg(errp, "invalid lbr-fmt");
            return false;
        }
        env->features[FEAT_PERF_CAPABILITIES] =
            (env->features[FEAT_PERF_CAPABILITIES] & ~0x3fULL) | cpu->lbr_fmt;
    }
    if (x86_cpu_filter_features(cpu, cpu->check_cpuid || cpu->enforce_cpuid) &&
        cpu->enforce_cpuid) {
        error_setg(errp, tcg_allowed ? "TCG doesn't support requested features"
                                     : "Host doesn't support requested features");
        return false;
    }
    if (vendor_is(env, CPUID_VENDOR_AMD)) {
        env->features[FEAT_8000_0001_EDX] &= ~0x0183f3ffULL;
        env->features[FEAT_8000_0001_EDX] |= env->features[FEAT_1_EDX] & 0x0183f3ffULL;
    }
    memcpy(env->msr_ia32_sgxlepubkeyhash, sgx_le_pubkey_hash_default,
           sizeof(sgx_le_pubkey_hash_default));

    // The generic part of realize: the CPU joins the list of vCPUs.
    if (as_device) {
        if (!cpu_common_realize(cs, errp)) {
            return false;
        }
    } else {
        cpu_list_add(cs);
    }
    auto leave = [cs, as_device]() {
        if (as_device) {
            cpu_common_unrealize(cs);
        } else {
            cpu_list_remove(cs);
        }
    };

    if (xcc->host_cpuid_required && tcg_allowed) {
        g_autofree char *name =
            g_strndup(xcc->type_name, strlen(xcc->type_name) - strlen(X86_CPU_TYPE_SUFFIX));
        error_setg(errp, "CPU model '%s' requires KVM or HVF", name);
        leave();
        return false;
    }
    if (cpu->guest_phys_bits == 0xffffffff) {
        cpu->guest_phys_bits = 0;
    }
    cpu->mwait.ecx |= 3;
    if (cpu->ucode_rev == 0) {
        cpu->ucode_rev = vendor_is(env, CPUID_VENDOR_AMD) ? 0x01000065 : 0x100000000ULL;
    }
    if (vendor_is(env, CPUID_VENDOR_AMD) &&
        !(env->features[FEAT_8000_0001_ECX] & CPUID_EXT3_TOPOEXT) &&
        env->topo_info.threads_per_core > 1) {
        static bool warned;
        if (!warned) {
            warned = true;
            warn_report("This family of AMD CPU doesn't support hyperthreading(%d). Please "
                        "configure -smp options properly or try enabling topoext feature.",
                        env->topo_info.threads_per_core);
        }
    }
    if (!x86_cpu_check_phys_bits(cpu, errp) || !x86_cpu_choose_caches(cpu, errp) ||
        !x86_cpu_reconcile_cache_topo(cpu, errp)) {
        leave();
        return false;
    }
    zuvo_register_reset(x86_cpu_machine_reset_cb, cpu);
    if (!as_device) {
        // A plain record has no object to own a local APIC.
        x86_cpu_init_mce(cpu);
        x86_cpu_reset(cpu);
        return true;
    }
    // Several CPUs need APICs to talk to each other, whatever the feature says.
    bool want_apic = (env->features[FEAT_1_EDX] & CPUID_APIC) ||
                     (current_machine && current_machine->smp.cpus > 1);
    if (want_apic && !x86_cpu_create_lapic(cpu, errp)) {
        zuvo_unregister_reset(x86_cpu_machine_reset_cb, cpu);
        leave();
        return false;
    }
    x86_cpu_init_mce(cpu);
    // The APIC is realized (and its window mapped) before the vCPU thread
    // starts, so that a failure leaves no thread behind.
    if (!x86_cpu_apic_realize(cpu, errp)) {
        x86_cpu_drop_lapic(cpu);
        zuvo_unregister_reset(x86_cpu_machine_reset_cb, cpu);
        leave();
        return false;
    }
    // A CPU made outside a machine with an accelerator has no vCPU thread.
    if (current_accel()) {
        zuvo_init_vcpu(cs);
    }
    cpu_reset(cs);
    return true;
}

bool x86_cpu_realizefn(X86CPU *cpu, Error **errp)
{
    return x86_cpu_realize_common(cpu, false, errp);
}

bool x86_cpu_realize_device(X86CPU *cpu, Error **errp)
{
    return x86_cpu_realize_common(cpu, true, errp);
}

// The local APIC as the CPU's child "lapic"; none without an "apic" type.
static bool x86_cpu_create_lapic(X86CPU *cpu, Error **errp)
{
    if (!object_class_by_name(TYPE_APIC)) {
        return true;
    }
    if (!x86_cpu_apic_create(cpu, errp)) {
        return false;
    }
    object_property_add_child(OBJECT(cpu), "lapic", OBJECT(cpu->apic_state));
    object_unref(OBJECT(cpu->apic_state));
    return true;
}

static void x86_cpu_drop_lapic(X86CPU *cpu)
{
    if (cpu->apic_state) {
        object_unparent(OBJECT(cpu->apic_state));
        cpu->apic_state = nullptr;
    }
}

void x86_cpu_unrealize_device(X86CPU *cpu)
{
    CPUState *cs = &cpu->parent_obj;
    if (cs->thread) {
        cpu_remove_sync(cs);
    }
    zuvo_unregister_reset(x86_cpu_machine_reset_cb, cpu);
    x86_cpu_drop_lapic(cpu);
}

void x86_cpu_unrealizefn(X86CPU *cpu)
{
    cpu_list_remove(&cpu->parent_obj);
    zuvo_unregister_reset(x86_cpu_machine_reset_cb, cpu);
    cpu->apic_state = nullptr;
}

void x86_cpu_finalize(X86CPU *cpu)
{
    g_free(cpu->hyperv_vendor);
    cpu->hyperv_vendor = nullptr;
}

void x86_cpu_reset(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    CPUState *cs = &cpu->parent_obj;

    // Raw bytes: the cleared stretch is plain data up to the marker.
    memset(static_cast<void *>(env), 0, offsetof(CPUX86State, end_reset_fields));
    if (tcg_allowed) {
        cpu_init_fp_statuses(env);
    }
    env->hflags2 |= HF2_GIF_MASK | HF2_VGIF_MASK;
    env->old_exception = -1;
    env->int_ctl = 0;

    cpu_x86_update_cr0(env, 0x60000010);
    env->a20_mask = ~0x0;

    auto load_seg = [env](int seg, uint32_t selector, uint32_t base, uint32_t limit,
                          uint32_t flags) {
        env->segs[seg] = {selector, base, limit, flags};
    };
    const uint32_t data = DESC_P_MASK | DESC_S_MASK | DESC_W_MASK | DESC_A_MASK;
    load_seg(R_CS, 0xf000, 0xffff0000, 0xffff,
             DESC_P_MASK | DESC_S_MASK | DESC_CS_MASK | DESC_R_MASK | DESC_A_MASK);
    load_seg(R_DS, 0, 0, 0xffff, data);
    load_seg(R_ES, 0, 0, 0xffff, data);
    load_seg(R_SS, 0, 0, 0xffff, data);
    load_seg(R_FS, 0, 0, 0xffff, data);
    load_seg(R_GS, 0, 0, 0xffff, data);
    env->ldt = {0, 0, 0xffff, DESC_P_MASK | (2 << DESC_TYPE_SHIFT)};
    env->tr = {0, 0, 0xffff, DESC_P_MASK | (11 << DESC_TYPE_SHIFT)};
    env->gdt = {0, 0, 0xffff, 0};
    env->idt = {0, 0, 0xffff, 0};
    x86_update_hflags(env);

    env->smbase = 0x30000;
    env->msr_smi_count = 0;

    env->fpuc = 0x37f;
    for (int i = 0; i < 8; i++) {
        env->fptags[i] = 1;
    }
    env->fpstt = 0;
    if (tcg_allowed) {
        update_fp_status(env);
    }
    x86_hx87_flags_changed();

    env->regs[R_EDX] = env->cpuid_version;
    env->eip = 0xfff0;
    env->eflags = 0x2;

    env->pat = 0x0007040600070406ULL;
    env->mxcsr = 0x1f80;
    if (tcg_allowed) {
        update_mxcsr_status(env);
    }
    env->xstate_bv = 0;
    env->tsc = 0;
    env->dr[6] = 0xffff0ff0;
    env->dr[7] = 0x400;
    // No engine watchpoint stands for a debug register now.  Engine
    // breakpoints come with the execution engine; none can exist yet.
    cpu_watchpoint_remove_all(cs, BP_CPU);
    memset(env->cpu_breakpoint, 0, sizeof(env->cpu_breakpoint));

    env->msr_ia32_misc_enable = 0x1;
    if (env->features[FEAT_1_ECX] & CPUID_EXT_MONITOR) {
        env->msr_ia32_misc_enable |= 0x40000;
    }
    env->xcr0 = XSTATE_FP_MASK;
    cpu_x86_update_cr4(env, 0);

    memset(env->mtrr_fixed, 0, sizeof(env->mtrr_fixed));
    for (MTRRVar &v : env->mtrr_var) {
        v = {};
    }
    env->mtrr_deftype = 0;

    env->exception_nr = -1;
    env->interrupt_injected = -1;
    env->exception_pending = 0;
    env->exception_injected = 0;
    env->exception_has_payload = 0;
    env->exception_payload = 0;
    env->nmi_injected = 0;
    env->triple_fault_pending = 0;

    apic_designate_bsp(cpu->apic_state, cs->cpu_index == 0);
    cs->halted = cs->cpu_index != 0;

    env->amd_tsc_scale_msr = 0x100000000ULL;
    memcpy(env->msr_ia32_sgxlepubkeyhash, sgx_le_pubkey_hash_default,
           sizeof(sgx_le_pubkey_hash_default));
}

int x86_cpu_pending_interrupt(CPUState *cs, int interrupt_request)
{
    CPUX86State *env = &X86_CPU(cs)->env;
    auto irq_window_open = [env]() {
        return ((env->eflags & IF_MASK) && !(env->hflags & HF_INHIBIT_IRQ_MASK)) ||
               (env->hflags2 & HF2_INT_SHADOW_OVERRIDE_MASK);
    };
    if (interrupt_request & CPU_INTERRUPT_POLL) {
        return CPU_INTERRUPT_POLL;
    }
    if (interrupt_request & CPU_INTERRUPT_SIPI) {
        return CPU_INTERRUPT_SIPI;
    }
    if (!(env->hflags2 & HF2_GIF_MASK)) {
        return 0;
    }
    if ((interrupt_request & CPU_INTERRUPT_SMI) && !(env->hflags & HF_SMM_MASK)) {
        return CPU_INTERRUPT_SMI;
    }
    if ((interrupt_request & CPU_INTERRUPT_NMI) && !(env->hflags2 & HF2_NMI_MASK)) {
        return CPU_INTERRUPT_NMI;
    }
    if (interrupt_request & CPU_INTERRUPT_MCE) {
        return CPU_INTERRUPT_MCE;
    }
    if (interrupt_request & CPU_INTERRUPT_HARD) {
        bool taken = (env->hflags2 & HF2_VINTR_MASK) ? (env->hflags2 & HF2_HIF_MASK) != 0
                                                     : irq_window_open();
        if (taken) {
            return CPU_INTERRUPT_HARD;
        }
    }
    if ((env->hflags2 & HF2_VGIF_MASK) && (interrupt_request & CPU_INTERRUPT_VIRQ) &&
        irq_window_open()) {
        return CPU_INTERRUPT_VIRQ;
    }
    return 0;
}

bool x86_cpu_has_work(CPUState *cs)
{
    return x86_cpu_pending_interrupt(cs, cs->interrupt_request) != 0;
}

const char *x86_exception_name(int vector)
{
    static const char *const names[] = {
        "DIV#0", "DB",    "NMI",   "INT3", "INTO", "BOUND", "ILLOP", "PREX", "DBLE", "XERR",
        "TSS",   "NOSEG", "STACK", "GPF",  "PAGE", nullptr, "COPR",  "ALGN", "MCHK",
    };
    if (vector >= 0 && vector < (int)ARRAY_SIZE(names) && names[vector]) {
        return names[vector];
    }
    switch (vector) {
    case 256:
        return "VMEXIT";
    case 257:
        return "SYSCALL";
    case 258:
        return "VSYSCALL";
    }
    return "unknown";
}

void x86_disas_set_info(CPUState *cs, disassemble_info *info)
{
    const uint32_t hflags = X86_CPU(cs)->env.hflags;
    info->endian = BFD_ENDIAN_LITTLE;
    info->mach = (hflags & HF_CS64_MASK) ? 3 : (hflags & HF_CS32_MASK) ? 1 : 0;
    // No decoder: guest code is shown as a hex dump for an external one.
    info->print_insn = nullptr;
    info->cap_arch = -1;
    info->cap_mode = 0;
    info->cap_insn_unit = 1;
    info->cap_insn_split = 8;
}

void x86_cpu_set_pc(CPUState *cs, vaddr value)
{
    X86_CPU(cs)->env.eip = value;
}

vaddr x86_cpu_get_pc(CPUState *cs)
{
    CPUX86State *env = &X86_CPU(cs)->env;
    return (target_ulong)(env->eip + env->segs[R_CS].base);
}

int64_t x86_cpu_get_arch_id(CPUState *cs)
{
    return X86_CPU(cs)->apic_id;
}

uint64_t cpu_x86_get_msr_core_thread_count(X86CPU *cpu)
{
    const X86CPUTopoInfo *t = &cpu->env.topo_info;
    uint64_t cores = (uint64_t)t->cores_per_module * t->modules_per_die * t->dies_per_pkg;
    return (cores << 16) | ((cores * t->threads_per_core) & 0xffff);
}

void cpu_clear_apic_feature(CPUX86State *env)
{
    env->features[FEAT_1_EDX] &= ~(uint64_t)CPUID_APIC;
}

void cpu_set_apic_feature(CPUX86State *env)
{
    env->features[FEAT_1_EDX] |= CPUID_APIC;
}

bool cpu_has_x2apic_feature(CPUX86State *env)
{
    return env->features[FEAT_1_ECX] & CPUID_EXT_X2APIC;
}
