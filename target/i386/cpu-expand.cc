// The two passes realize runs over the feature words: expansion (the user's
// +feature/-feature lists, the "max" type, dependencies, XSAVE components,
// CPUID levels) and filtering against what the JIT can emulate.
#include "util/osdep.h"
#include "util/error.h"
#include "util/error-report.h"
#include "exec/cpu-common.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-props.h"

unsigned apicid_bitwidth_for_count(unsigned count)
{
    assert(count >= 1);
    count -= 1;
    return count ? 32 - __builtin_clz(count) : 0;
}

unsigned apicid_smt_width(const X86CPUTopoInfo *topo)
{
    return apicid_bitwidth_for_count(topo->threads_per_core);
}

unsigned apicid_core_width(const X86CPUTopoInfo *topo)
{
    return apicid_bitwidth_for_count(topo->cores_per_module);
}

unsigned apicid_module_width(const X86CPUTopoInfo *topo)
{
    return apicid_bitwidth_for_count(topo->modules_per_die);
}

unsigned apicid_die_width(const X86CPUTopoInfo *topo)
{
    return apicid_bitwidth_for_count(topo->dies_per_pkg);
}

unsigned apicid_pkg_offset(const X86CPUTopoInfo *topo)
{
    return apicid_smt_width(topo) + apicid_core_width(topo) + apicid_module_width(topo) +
           apicid_die_width(topo);
}

int cpu_x86_virtual_addr_width(const CPUX86State *env)
{
    return (env->features[FEAT_7_0_ECX] & CPUID_7_0_ECX_LA57) ? 57 : 48;
}

static bool vendor_is(const CPUX86State *env, const char *vendor)
{
    char v[13];
    x86_cpu_vendor_words2str(v, env->cpuid_vendor1, env->cpuid_vendor2, env->cpuid_vendor3);
    return !strcmp(v, vendor);
}

// What the JIT emulates of word W, before vendor and migration rules.
static uint64_t tcg_supported_word(FeatureWord w)
{
    uint64_t r = feature_word_info[w].tcg_features;
    // No SGX support exists, and the guest has no long mode.
    if (w == FEAT_7_0_EBX) {
        r &= ~(uint64_t)CPUID_7_0_EBX_SGX;
    } else if (w == FEAT_7_0_ECX) {
        r &= ~(uint64_t)CPUID_7_0_ECX_SGX_LC;
    } else if (w == FEAT_8000_0001_EDX) {
        r &= ~(uint64_t)CPUID_EXT2_LM;
    }
    return r;
}

static uint64_t x86_cpu_get_migratable_flags(X86CPU *cpu, FeatureWord w)
{
    const FeatureWordInfo *wi = &feature_word_info[w];
    uint64_t r = 0;
    for (int i = 0; i < 64; i++) {
        uint64_t f = 1ULL << i;
        if ((wi->migratable_flags & f) || (wi->feat_names[i] && !(wi->unmigratable_flags & f))) {
            r |= f;
        }
    }
    if (w == FEAT_8000_0007_EDX && cpu->env.user_tsc_khz) {
        r |= CPUID_8000_0007_EDX_INVTSC;
    }
    return r;
}

uint64_t x86_cpu_get_supported_feature_word(X86CPU *cpu, FeatureWord w)
{
    if (!tcg_allowed) {
        return ~0ULL;
    }
    uint64_t r = tcg_supported_word(w);
    if (cpu) {
        bool amd = vendor_is(&cpu->env, CPUID_VENDOR_AMD);
        if (w == FEAT_7_0_EDX && amd && !cpu->arch_cap_always_on) {
            r &= ~(uint64_t)CPUID_7_0_EDX_ARCH_CAPABILITIES;
        }
        if (w == FEAT_8000_0007_EBX && !amd) {
            r = 0;
        }
        if (cpu->migratable) {
            r &= x86_cpu_get_migratable_flags(cpu, w);
        }
    }
    return r;
}

static void warn_features(X86CPU *cpu, FeatureWord w, uint64_t mask, const char *prefix)
{
    const FeatureWordInfo *f = &feature_word_info[w];
    (void)cpu;
    char *desc = feature_word_description(f);
    for (int i = 0; i < 64; i++) {
        if (!(mask & (1ULL << i))) {
            continue;
        }
        const char *name = f->feat_names[i];
        warn_report("%s: %s%s%s [bit %d]", prefix, desc, name ? "." : "", name ? name : "", i);
    }
    g_free(desc);
}

void mark_unavailable_features(X86CPU *cpu, FeatureWord w, uint64_t mask,
                               const char *verbose_prefix)
{
    if (!mask) {
        return;
    }
    if (!cpu->force_features) {
        cpu->env.features[w] &= ~mask;
    }
    cpu->filtered_features[w] |= mask;
    if (verbose_prefix) {
        warn_features(cpu, w, mask, verbose_prefix);
    }
}

void mark_forced_on_features(X86CPU *cpu, FeatureWord w, uint64_t mask, const char *verbose_prefix)
{
    if (!mask) {
        return;
    }
    if (!cpu->force_features) {
        cpu->env.features[w] |= mask;
    }
    cpu->forced_on_features[w] |= mask;
    if (verbose_prefix) {
        warn_features(cpu, w, mask, verbose_prefix);
    }
}

static void raise_level(uint32_t *min, uint32_t value)
{
    if (*min < value) {
        *min = value;
    }
}

void x86_cpu_adjust_feat_level(X86CPU *cpu, FeatureWord w)
{
    CPUX86State *env = &cpu->env;
    const FeatureWordInfo *fi = &feature_word_info[w];
    assert(fi->type == CPUID_FEATURE_WORD);
    if (!env->features[w]) {
        return;
    }
    uint32_t eax = fi->cpuid.eax;
    switch (eax & 0xf0000000) {
    case 0:
        raise_level(&env->cpuid_min_level, eax);
        if (eax == 7) {
            raise_level(&env->cpuid_min_level_func7, fi->cpuid.ecx);
        }
        break;
    case 0x80000000:
        raise_level(&env->cpuid_min_xlevel, eax);
        break;
    case 0xc0000000:
        raise_level(&env->cpuid_min_xlevel2, eax);
        break;
    }
}

static bool has(const CPUX86State *env, FeatureWord w, uint64_t mask)
{
    return (env->features[w] & mask) != 0;
}

static bool x86_has_extended_topo(uint64_t avail)
{
    return avail & ((1ULL << CPU_TOPOLOGY_LEVEL_MODULE) | (1ULL << CPU_TOPOLOGY_LEVEL_DIE));
}

static void apply_feature_list(X86CPU *cpu, GList *list, const char *value, Error **errp, bool *ok)
{
    for (GList *l = list; l && *ok; l = l->next) {
        *ok = x86_cpu_parse_prop(cpu, static_cast<const char *>(l->data), value, errp);
    }
}

static void expand_max_features(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    const uint64_t mpx = CPUID_7_0_EBX_MPX, apx = CPUID_7_1_EDX_APXF;
    bool user_mpx = env->user_features[FEAT_7_0_EBX] & mpx;
    bool user_apx = env->user_features[FEAT_7_1_EDX] & apx;
    bool mpx_avail = user_mpx ? (env->features[FEAT_7_0_EBX] & mpx)
                              : (x86_cpu_get_supported_feature_word(cpu, FEAT_7_0_EBX) & mpx);
    bool apx_avail = user_apx ? (env->features[FEAT_7_1_EDX] & apx)
                              : (x86_cpu_get_supported_feature_word(cpu, FEAT_7_1_EDX) & apx);
    for (int w = 0; w < FEATURE_WORDS; w++) {
        env->features[w] |= x86_cpu_get_supported_feature_word(cpu, (FeatureWord)w) &
                            ~env->user_features[w] & ~feature_word_info[w].no_autoenable_flags;
    }
    // MPX and APX exclude each other; APX wins unless the user chose MPX alone.
    if (mpx_avail && apx_avail) {
        if (user_mpx && !user_apx) {
            env->features[FEAT_7_1_EDX] &= ~apx;
        } else {
            env->features[FEAT_7_0_EBX] &= ~mpx;
        }
    }
    if (has(env, FEAT_7_1_EDX, CPUID_7_1_EDX_AVX10) && !env->avx10_version) {
        x86_cpu_set_avx10_version(cpu, 0, &error_abort);
    }
}

static void expand_xsave_components(CPUX86State *env)
{
    if (!has(env, FEAT_1_ECX, CPUID_EXT_XSAVE)) {
        env->features[FEAT_XSAVE_XCR0_LO] = env->features[FEAT_XSAVE_XCR0_HI] = 0;
        env->features[FEAT_XSAVE_XSS_LO] = env->features[FEAT_XSAVE_XSS_HI] = 0;
        return;
    }
    uint64_t mask = 0;
    for (int i = 0; i < XSAVE_STATE_AREA_COUNT; i++) {
        const ExtSaveArea *esa = &x86_ext_save_areas[i];
        if (!esa->size) {
            continue;
        }
        bool enabled = false;
        for (const FeatureMask &f : esa->features) {
            enabled |= f.mask && has(env, f.index, f.mask);
        }
        if (((1ULL << i) & CPUID_XSTATE_XSS_MASK) && !has(env, FEAT_XSAVE, CPUID_XSAVE_XSAVES)) {
            enabled = false;
        }
        if (enabled) {
            mask |= 1ULL << i;
        }
    }
    env->features[FEAT_XSAVE_XCR0_LO] = mask & CPUID_XSTATE_XCR0_MASK;
    env->features[FEAT_XSAVE_XCR0_HI] = 0;
    env->features[FEAT_XSAVE_XSS_LO] = mask & CPUID_XSTATE_XSS_MASK;
    env->features[FEAT_XSAVE_XSS_HI] = 0;
}

static const FeatureWord level_words[] = {
    FEAT_7_0_EBX,       FEAT_1_EDX,         FEAT_1_ECX,         FEAT_6_EAX,
    FEAT_7_0_ECX,       FEAT_7_1_EAX,       FEAT_7_1_ECX,       FEAT_7_1_EDX,
    FEAT_7_2_EDX,       FEAT_8000_0001_EDX, FEAT_8000_0001_ECX, FEAT_8000_0007_EDX,
    FEAT_8000_0008_EBX, FEAT_C000_0001_EDX, FEAT_SVM,           FEAT_XSAVE,
};

static void expand_levels(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    for (FeatureWord w : level_words) {
        x86_cpu_adjust_feat_level(cpu, w);
    }
    if (has(env, FEAT_7_0_EBX, CPUID_7_0_EBX_INTEL_PT)) {
        raise_level(&env->cpuid_min_level, 0x14);
    }
    bool avx10 = has(env, FEAT_7_1_EDX, CPUID_7_1_EDX_AVX10);
    bool apxf = has(env, FEAT_7_1_EDX, CPUID_7_1_EDX_APXF);
    if ((cpu->force_cpuid_0x1f || x86_has_extended_topo(env->avail_cpu_topo)) &&
        (vendor_is(env, CPUID_VENDOR_INTEL) || !cpu->vendor_cpuid_only) &&
        env->cpuid_min_level <= 0x1e) {
        env->cpuid_min_level = 0x1f;
        if (avx10) {
            env->cpuid_min_level = 0x24;
        }
        if (apxf) {
            env->cpuid_min_level = 0x29;
        }
    } else {
        if (avx10) {
            raise_level(&env->cpuid_min_level, 0x24);
        }
        if (apxf) {
            raise_level(&env->cpuid_min_level, 0x29);
        }
    }
    if (has(env, FEAT_8000_0001_ECX, CPUID_EXT3_SVM)) {
        raise_level(&env->cpuid_min_xlevel, 0x8000000a);
    }
    if (env->features[FEAT_8000_0021_EAX]) {
        raise_level(&env->cpuid_min_xlevel, 0x80000021);
    }
    if (has(env, FEAT_7_0_EBX, CPUID_7_0_EBX_SGX)) {
        raise_level(&env->cpuid_min_level, 0x12);
    }
    const uint32_t unset = 0xffffffff;
    if (env->cpuid_level_func7 == unset) {
        env->cpuid_level_func7 = env->cpuid_min_level_func7;
    }
    if (env->cpuid_level == unset) {
        env->cpuid_level = env->cpuid_min_level;
    }
    if (env->cpuid_xlevel == unset) {
        env->cpuid_xlevel = env->cpuid_min_xlevel;
    }
    if (env->cpuid_xlevel2 == unset) {
        env->cpuid_xlevel2 = env->cpuid_min_xlevel2;
    }
}

bool x86_cpu_expand_features(X86CPU *cpu, Error **errp)
{
    CPUX86State *env = &cpu->env;
    bool ok = true;
    apply_feature_list(cpu, plus_features, "on", errp, &ok);
    apply_feature_list(cpu, minus_features, "off", errp, &ok);
    if (!ok) {
        return false;
    }
    if (X86_CPU_GET_CLASS(cpu)->max_features) {
        expand_max_features(cpu);
    }

    const X86CPUTopoInfo *t = &env->topo_info;
    if (t->threads_per_core * t->cores_per_module * t->modules_per_die * t->dies_per_pkg > 1) {
        env->features[FEAT_1_EDX] |= CPUID_HT;
        if (!vendor_is(env, CPUID_VENDOR_INTEL) && !vendor_is(env, CPUID_VENDOR_VIA) &&
            !vendor_is(env, CPUID_VENDOR_ZHAOXIN)) {
            env->features[FEAT_8000_0001_ECX] |= CPUID_EXT3_CMP_LEG;
        }
    }
    if (!cpu->enable_pmu) {
        if (!cpu->pdcm_on_even_without_pmu) {
            env->features[FEAT_1_ECX] &= ~(uint64_t)CPUID_EXT_PDCM;
        }
        env->features[FEAT_7_0_EDX] &= ~(uint64_t)CPUID_7_0_EDX_ARCH_LBR;
    }

    for (const FeatureDep &d : feature_dependencies) {
        if (env->features[d.from.index] & d.from.mask) {
            continue;
        }
        uint64_t unavailable = env->features[d.to.index] & d.to.mask;
        // Only what the user asked for is worth a warning.
        mark_unavailable_features(cpu, d.to.index, unavailable & env->user_features[d.to.index],
                                  "This feature depends on other features that were not requested");
        env->features[d.to.index] &= ~unavailable;
    }

    env->features[FEAT_KVM] = 0;

    if (has(env, FEAT_7_0_EBX, CPUID_7_0_EBX_MPX) && has(env, FEAT_7_1_EDX, CPUID_7_1_EDX_APXF)) {
        mark_unavailable_features(cpu, FEAT_7_0_EBX, CPUID_7_0_EBX_MPX,
                                  "this feature conflicts with APX");
        mark_unavailable_features(cpu, FEAT_7_1_EDX, CPUID_7_1_EDX_APXF,
                                  "this feature conflicts with MPX");
    }

    expand_xsave_components(env);
    expand_levels(cpu);
    return true;
}

bool x86_cpu_filter_features(X86CPU *cpu, bool verbose)
{
    CPUX86State *env = &cpu->env;
    const char *prefix = nullptr;
    bool have_filtered = false;
    if (verbose) {
        prefix = tcg_allowed ? "TCG doesn't support requested feature"
                             : "host doesn't support requested feature";
    }
    for (int w = 0; w < FEATURE_WORDS; w++) {
        uint64_t supported = tcg_allowed ? tcg_supported_word((FeatureWord)w) : ~0ULL;
        mark_unavailable_features(cpu, (FeatureWord)w, env->features[w] & ~supported, prefix);
    }
    for (int w = 0; w < FEATURE_WORDS; w++) {
        have_filtered |= cpu->filtered_features[w] != 0;
    }

    if (!env->avx10_version) {
        return have_filtered;
    }
    if (!has(env, FEAT_7_1_EDX, CPUID_7_1_EDX_AVX10)) {
        if (prefix) {
            warn_report("%s: avx10.%d.", prefix, env->avx10_version);
        }
        return true;
    }
    // Every AVX10 version needs AVX-512 state the JIT does not provide.
    if (tcg_allowed) {
        if (cpu->force_features) {
            if (prefix) {
                warn_report("%s: avx10.%d.", prefix, env->avx10_version);
            }
        } else {
            if (prefix) {
                warn_report("%s: avx10.%d. Adjust to avx10.%d", prefix, env->avx10_version, 0);
            }
            env->avx10_version = 0;
        }
        return true;
    }
    return have_filtered;
}
