// The properties of an x86 CPU before realize: one boolean per feature name
// (with the historical alias spellings), the static switches and limits, and
// the identity accessors family, model, stepping, vendor, model-id,
// tsc-frequency and avx10-version with their range errors.  The CPU object
// type registers these accessors as its object properties.
#include "util/osdep.h"
#include "util/error.h"
#include "util/cutils.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-props.h"
#include "zapi/zapi-visit-machine.h"

#include <limits>
#include <string_view>

GList *plus_features;
GList *minus_features;

// Alias spelling, then the property it stands for.
static const struct {
    const char *alias;
    const char *target;
} feature_aliases[] = {
    {"sse3", "pni"},
    {"pclmuldq", "pclmulqdq"},
    {"sse4-1", "sse4.1"},
    {"sse4-2", "sse4.2"},
    {"xd", "nx"},
    {"ffxsr", "fxsr-opt"},
    {"i64", "lm"},
    {"ds_cpl", "ds-cpl"},
    {"tsc_adjust", "tsc-adjust"},
    {"fxsr_opt", "fxsr-opt"},
    {"lahf_lm", "lahf-lm"},
    {"cmp_legacy", "cmp-legacy"},
    {"nodeid_msr", "nodeid-msr"},
    {"perfctr_core", "perfctr-core"},
    {"perfctr_nb", "perfctr-nb"},
    {"kvm_nopiodelay", "kvm-nopiodelay"},
    {"kvm_mmu", "kvm-mmu"},
    {"kvm_asyncpf", "kvm-asyncpf"},
    {"kvm_asyncpf_int", "kvm-asyncpf-int"},
    {"kvm_steal_time", "kvm-steal-time"},
    {"kvm_pv_eoi", "kvm-pv-eoi"},
    {"kvm_pv_unhalt", "kvm-pv-unhalt"},
    {"kvm_poll_control", "kvm-poll-control"},
    {"svm_lock", "svm-lock"},
    {"nrip_save", "nrip-save"},
    {"tsc_scale", "tsc-scale"},
    {"vmcb_clean", "vmcb-clean"},
    {"pause_filter", "pause-filter"},
    {"sse4_1", "sse4.1"},
    {"sse4_2", "sse4.2"},
    {"hv-apicv", "hv-avic"},
    {"lbr_fmt", "lbr-fmt"},
};

const char *x86_cpu_resolve_alias(const char *name)
{
    for (const auto &a : feature_aliases) {
        if (!strcmp(a.alias, name)) {
            return a.target;
        }
    }
    return name;
}

bool x86_cpu_feature_name_bits(const char *name, FeatureWord *w, uint64_t *mask)
{
    name = x86_cpu_resolve_alias(name);
    for (int i = 0; i < FEATURE_WORDS; i++) {
        uint64_t m = feature_word_name_mask(feature_word_info[i], name);
        if (m) {
            *w = (FeatureWord)i;
            *mask = m;
            return true;
        }
    }
    return false;
}

static void property_not_found(X86CPU *cpu, const char *name, Error **errp)
{
    const X86CPUClass *xcc = X86_CPU_GET_CLASS(cpu);
    error_setg(errp, "Property '%s.%s' not found", xcc->type_name, name);
}

bool x86_cpu_get_bit_prop(X86CPU *cpu, const char *name, bool *value, Error **errp)
{
    FeatureWord w;
    uint64_t mask;
    if (!x86_cpu_feature_name_bits(name, &w, &mask)) {
        property_not_found(cpu, name, errp);
        return false;
    }
    *value = (cpu->env.features[w] & mask) == mask;
    return true;
}

void x86_cpu_set_feature_bits(X86CPU *cpu, FeatureWord w, uint64_t mask, bool value)
{
    if (value) {
        cpu->env.features[w] |= mask;
    } else {
        cpu->env.features[w] &= ~mask;
    }
    cpu->env.user_features[w] |= mask;
}

bool x86_cpu_set_bit_prop(X86CPU *cpu, const char *name, bool value, Error **errp)
{
    FeatureWord w;
    uint64_t mask;
    if (!x86_cpu_feature_name_bits(name, &w, &mask)) {
        property_not_found(cpu, name, errp);
        return false;
    }
    x86_cpu_set_feature_bits(cpu, w, mask, value);
    return true;
}

// ---- Identity accessors -------------------------------------------------------

static void value_too_large(Error **errp, const char *name, unsigned long long max)
{
    error_setg(errp, "parameter '%s' can be at most %llu", name, max);
}

uint64_t x86_cpuid_version_get_family(const X86CPU *cpu)
{
    uint64_t value = (cpu->env.cpuid_version >> 8) & 0xf;
    if (value == 0xf) {
        value += (cpu->env.cpuid_version >> 20) & 0xff;
    }
    return value;
}

bool x86_cpuid_version_set_family(X86CPU *cpu, uint64_t value, Error **errp)
{
    const uint64_t max = 0xff + 0xf;
    if (value > max) {
        value_too_large(errp, "family", max);
        return false;
    }
    CPUX86State *env = &cpu->env;
    env->cpuid_version &= ~0xff00f00;
    if (value > 0x0f) {
        env->cpuid_version |= 0xf00 | ((value - 0x0f) << 20);
    } else {
        env->cpuid_version |= value << 8;
    }
    return true;
}

uint64_t x86_cpuid_version_get_model(const X86CPU *cpu)
{
    uint32_t version = cpu->env.cpuid_version;
    uint64_t value = (version >> 4) & 0xf;
    if (((version >> 8) & 0xf) >= 6) {
        value |= ((version >> 16) & 0xf) << 4;
    }
    return value;
}

bool x86_cpuid_version_set_model(X86CPU *cpu, uint64_t value, Error **errp)
{
    const uint64_t max = 0xff;
    if (value > max) {
        value_too_large(errp, "model", max);
        return false;
    }
    CPUX86State *env = &cpu->env;
    env->cpuid_version &= ~0xf00f0;
    env->cpuid_version |= ((value & 0xf) << 4) | ((value >> 4) << 16);
    return true;
}

uint64_t x86_cpuid_version_get_stepping(const X86CPU *cpu)
{
    return cpu->env.cpuid_version & 0xf;
}

bool x86_cpuid_version_set_stepping(X86CPU *cpu, uint64_t value, Error **errp)
{
    const uint64_t max = 0xf;
    if (value > max) {
        value_too_large(errp, "stepping", max);
        return false;
    }
    cpu->env.cpuid_version = (cpu->env.cpuid_version & ~0xf) | value;
    return true;
}

void x86_cpu_vendor_words2str(char *dst, uint32_t vendor1, uint32_t vendor2, uint32_t vendor3)
{
    for (int i = 0; i < 4; i++) {
        dst[i] = vendor1 >> (8 * i);
        dst[i + 4] = vendor2 >> (8 * i);
        dst[i + 8] = vendor3 >> (8 * i);
    }
    dst[12] = '\0';
}

char *x86_cpuid_get_vendor(const X86CPU *cpu)
{
    char *value = g_new(char, 13);
    x86_cpu_vendor_words2str(value, cpu->env.cpuid_vendor1, cpu->env.cpuid_vendor2,
                             cpu->env.cpuid_vendor3);
    return value;
}

static uint32_t le_word(const char *s)
{
    return (uint8_t)s[0] | (uint8_t)s[1] << 8 | (uint8_t)s[2] << 16 | (uint32_t)(uint8_t)s[3] << 24;
}

bool x86_cpuid_set_vendor(X86CPU *cpu, const char *value, Error **errp)
{
    if (strlen(value) != 12) {
        error_setg(errp, "value of property 'vendor' must consist of exactly 12 characters");
        return false;
    }
    cpu->env.cpuid_vendor1 = le_word(value);
    cpu->env.cpuid_vendor2 = le_word(value + 4);
    cpu->env.cpuid_vendor3 = le_word(value + 8);
    return true;
}

char *x86_cpuid_get_model_id(const X86CPU *cpu)
{
    char *value = g_new0(char, 49);
    for (int i = 0; i < 48; i++) {
        value[i] = cpu->env.cpuid_model[i >> 2] >> (8 * (i & 3));
    }
    return value;
}

void x86_cpuid_set_model_id(X86CPU *cpu, const char *model_id)
{
    if (!model_id) {
        model_id = "";
    }
    size_t len = strlen(model_id);
    memset(cpu->env.cpuid_model, 0, sizeof(cpu->env.cpuid_model));
    for (size_t i = 0; i < 48; i++) {
        uint32_t c = i < len ? (uint8_t)model_id[i] : 0;
        cpu->env.cpuid_model[i >> 2] |= c << (8 * (i & 3));
    }
}

int64_t x86_cpuid_get_tsc_freq(const X86CPU *cpu)
{
    return cpu->env.tsc_khz * 1000;
}

bool x86_cpuid_set_tsc_freq(X86CPU *cpu, int64_t value, Error **errp)
{
    if (value < 0) {
        error_setg(errp, "parameter '%s' can be at most %lld", "tsc-frequency",
                   (long long)INT64_MAX);
        return false;
    }
    cpu->env.tsc_khz = cpu->env.user_tsc_khz = value / 1000;
    return true;
}

// Versions in order; each adds its features to those of the versions before.
static const struct {
    const char *name;
    uint8_t version;
    uint8_t max_subleaf;
    FeatureMask features[3];
} avx10_versions[] = {
    {"avx10.1",
     1,
     0,
     {{FEAT_7_1_EDX, CPUID_7_1_EDX_AVX10},
      {FEAT_24_0_EBX, (1ULL << 16) | (1ULL << 17) | (1ULL << 18)},
      {FEAT_1_EDX, 0}}},
    {"avx10.2", 2, 1, {{FEAT_24_1_ECX, 1ULL << 2}, {FEAT_1_EDX, 0}, {FEAT_1_EDX, 0}}},
};

bool x86_cpu_set_avx10_version(X86CPU *cpu, uint8_t value, Error **errp)
{
    CPUX86State *env = &cpu->env;
    if (value == 0) {
        env->avx10_version = 0;
        env->avx10_max_subleaf = 0;
        return true;
    }
    if (value > avx10_versions[ARRAY_SIZE(avx10_versions) - 1].version) {
        error_setg(errp, "avx10-version can be at most %d",
                   avx10_versions[ARRAY_SIZE(avx10_versions) - 1].version);
        return false;
    }
    for (const auto &v : avx10_versions) {
        for (const FeatureMask &f : v.features) {
            env->features[f.index] |= f.mask;
        }
        if (v.version == value) {
            env->avx10_version = v.version;
            env->avx10_max_subleaf = v.max_subleaf;
            break;
        }
    }
    return true;
}

void x86_cpu_list_feature_names(const FeatureWordArray features, GSList **list)
{
    for (int w = 0; w < FEATURE_WORDS; w++) {
        for (int b = 0; b < 64; b++) {
            if (!(features[w] & (1ULL << b))) {
                continue;
            }
            const char *name = feature_word_info[w].feat_names[b];
            if (w == FEAT_XSAVE_XCR0_LO || w == FEAT_XSAVE_XCR0_HI) {
                int comp = (w == FEAT_XSAVE_XCR0_HI) ? b + 32 : b;
                if (comp < XSAVE_STATE_AREA_COUNT) {
                    const FeatureMask &f = x86_ext_save_areas[comp].features[0];
                    name = nullptr;
                    for (int i = 0; i < 64 && f.mask; i++) {
                        if (f.mask & (1ULL << i)) {
                            name = feature_word_info[f.index].feat_names[i];
                            break;
                        }
                    }
                }
            }
            if (name) {
                *list = g_slist_append(*list, g_strdup(name));
            }
        }
    }
}

// ---- Static properties ------------------------------------------------------------

#define PROP(n, k, field, def)                                                                     \
    {                                                                                              \
        n, k, offsetof(X86CPU, field), def                                                         \
    }

const X86CPUStaticProp x86_cpu_static_props[] = {
    PROP("apic-id", X86_PROP_UINT32, apic_id, 0xffffffff),
    PROP("thread-id", X86_PROP_INT32, thread_id, -1),
    PROP("core-id", X86_PROP_INT32, core_id, -1),
    PROP("module-id", X86_PROP_INT32, module_id, -1),
    PROP("die-id", X86_PROP_INT32, die_id, -1),
    PROP("socket-id", X86_PROP_INT32, socket_id, -1),
    PROP("node-id", X86_PROP_INT32, node_id, -1),
    PROP("pmu", X86_PROP_BOOL, enable_pmu, false),
    PROP("lbr-fmt", X86_PROP_UINT64, lbr_fmt, 0),
    PROP("check", X86_PROP_BOOL, check_cpuid, true),
    PROP("enforce", X86_PROP_BOOL, enforce_cpuid, false),
    PROP("x-force-features", X86_PROP_BOOL, force_features, false),
    PROP("kvm", X86_PROP_BOOL, expose_kvm, true),
    PROP("phys-bits", X86_PROP_UINT32, phys_bits, 0),
    PROP("guest-phys-bits", X86_PROP_UINT32, guest_phys_bits, 0xffffffff),
    PROP("host-phys-bits", X86_PROP_BOOL, host_phys_bits, false),
    PROP("host-phys-bits-limit", X86_PROP_UINT8, host_phys_bits_limit, 0),
    PROP("fill-mtrr-mask", X86_PROP_BOOL, fill_mtrr_mask, true),
    PROP("level-func7", X86_PROP_UINT32, env.cpuid_level_func7, 0xffffffff),
    PROP("level", X86_PROP_UINT32, env.cpuid_level, 0xffffffff),
    PROP("xlevel", X86_PROP_UINT32, env.cpuid_xlevel, 0xffffffff),
    PROP("xlevel2", X86_PROP_UINT32, env.cpuid_xlevel2, 0xffffffff),
    PROP("min-level", X86_PROP_UINT32, env.cpuid_min_level, 0),
    PROP("min-xlevel", X86_PROP_UINT32, env.cpuid_min_xlevel, 0),
    PROP("min-xlevel2", X86_PROP_UINT32, env.cpuid_min_xlevel2, 0),
    PROP("ucode-rev", X86_PROP_UINT64, ucode_rev, 0),
    PROP("cpuid-0xb", X86_PROP_BOOL, enable_cpuid_0xb, true),
    PROP("x-vendor-cpuid-only", X86_PROP_BOOL, vendor_cpuid_only, true),
    PROP("x-vendor-cpuid-only-v2", X86_PROP_BOOL, vendor_cpuid_only_v2, true),
    PROP("x-amd-topoext-features-only", X86_PROP_BOOL, amd_topoext_features_only, true),
    PROP("lmce", X86_PROP_BOOL, enable_lmce, false),
    PROP("l3-cache", X86_PROP_BOOL, enable_l3_cache, true),
    PROP("kvm-pv-enforce-cpuid", X86_PROP_BOOL, kvm_pv_enforce_cpuid, false),
    PROP("vmware-cpuid-freq", X86_PROP_BOOL, vmware_cpuid_freq, true),
    PROP("tcg-cpuid", X86_PROP_BOOL, expose_tcg, true),
    PROP("x-migrate-smi-count", X86_PROP_BOOL, migrate_smi_count, true),
    PROP("legacy-cache", X86_PROP_BOOL, legacy_cache, true),
    PROP("x-consistent-cache", X86_PROP_BOOL, consistent_cache, true),
    PROP("legacy-multi-node", X86_PROP_BOOL, legacy_multi_node, false),
    PROP("x-l1-cache-per-thread", X86_PROP_BOOL, l1_cache_per_core, true),
    PROP("x-force-cpuid-0x1f", X86_PROP_BOOL, force_cpuid_0x1f, false),
    PROP("x-arch-cap-always-on", X86_PROP_BOOL, arch_cap_always_on, false),
    PROP("x-pdcm-on-even-without-pmu", X86_PROP_BOOL, pdcm_on_even_without_pmu, false),
    PROP("migratable", X86_PROP_BOOL, migratable, true),
    PROP("host-cache-info", X86_PROP_BOOL, cache_info_passthrough, false),
    PROP("hv-spinlocks", X86_PROP_UINT32, hyperv_spinlock_attempts, 0xffffffff),
    PROP("hv-version-id-build", X86_PROP_UINT32, hyperv_ver_id_build, 0x3839),
    PROP("hv-version-id-major", X86_PROP_UINT16, hyperv_ver_id_major, 0xa),
    PROP("hv-version-id-minor", X86_PROP_UINT16, hyperv_ver_id_minor, 0),
    PROP("hv-version-id-spack", X86_PROP_UINT32, hyperv_ver_id_sp, 0),
    PROP("hv-version-id-sbranch", X86_PROP_UINT8, hyperv_ver_id_sb, 0),
    PROP("hv-version-id-snumber", X86_PROP_UINT32, hyperv_ver_id_sn, 0),
    PROP("hv-passthrough", X86_PROP_BOOL, hyperv_passthrough, false),
    PROP("hv-enforce-cpuid", X86_PROP_BOOL, hyperv_enforce_cpuid, false),
    PROP("x-hv-max-vps", X86_PROP_INT32, hv_max_vps, -1),
};
const size_t x86_cpu_static_props_count = ARRAY_SIZE(x86_cpu_static_props);

// The Hyper-V enlightenment switches: bits of hyperv_features.
const X86CPUHypervBit x86_cpu_hyperv_bits[] = {
    {"hv-relaxed", 0},
    {"hv-vapic", 1},
    {"hv-time", 2},
    {"hv-crash", 3},
    {"hv-reset", 4},
    {"hv-vpindex", 5},
    {"hv-runtime", 6},
    {"hv-synic", 7},
    {"hv-stimer", 8},
    {"hv-frequencies", 9},
    {"hv-reenlightenment", 10},
    {"hv-tlbflush", 11},
    {"hv-evmcs", 12},
    {"hv-ipi", 13},
    {"hv-stimer-direct", 14},
    {"hv-avic", 15},
    {"hv-emsr-bitmap", 17},
    {"hv-xmm-input", 18},
    {"hv-tlbflush-ext", 19},
    {"hv-tlbflush-direct", 20},
};
const size_t x86_cpu_hyperv_bits_count = ARRAY_SIZE(x86_cpu_hyperv_bits);

static void *prop_field(X86CPU *cpu, const X86CPUStaticProp &p)
{
    return reinterpret_cast<char *>(cpu) + p.offset;
}

void x86_cpu_set_static_defaults(X86CPU *cpu)
{
    for (const X86CPUStaticProp &p : x86_cpu_static_props) {
        void *f = prop_field(cpu, p);
        switch (p.kind) {
        case X86_PROP_BOOL:
            *static_cast<bool *>(f) = p.def != 0;
            break;
        case X86_PROP_UINT8:
            *static_cast<uint8_t *>(f) = p.def;
            break;
        case X86_PROP_UINT16:
            *static_cast<uint16_t *>(f) = p.def;
            break;
        case X86_PROP_UINT32:
            *static_cast<uint32_t *>(f) = p.def;
            break;
        case X86_PROP_INT32:
            *static_cast<int32_t *>(f) = p.def;
            break;
        case X86_PROP_UINT64:
            *static_cast<uint64_t *>(f) = p.def;
            break;
        }
    }
    cpu->hyperv_features = 0;
    cpu->hyperv_no_nonarch_cs = X86_HYPERV_AUTO;
}

static bool parse_bool(const char *name, const char *value, bool *out, Error **errp)
{
    if (!strcmp(value, "on") || !strcmp(value, "yes") || !strcmp(value, "true")) {
        *out = true;
        return true;
    }
    if (!strcmp(value, "off") || !strcmp(value, "no") || !strcmp(value, "false")) {
        *out = false;
        return true;
    }
    error_setg(errp, "Parameter '%s' expects 'on' or 'off'", name);
    return false;
}

static bool parse_number(const char *name, const char *value, bool is_signed, int64_t min,
                         uint64_t max, uint64_t *out, Error **errp)
{
    if (is_signed) {
        int64_t v;
        if (zuvo_strtoi64(value, nullptr, 0, &v) < 0 || v < min || v > (int64_t)max) {
            error_setg(errp, "Parameter '%s' expects an integer", name);
            return false;
        }
        *out = (uint64_t)v;
        return true;
    }
    uint64_t v;
    if (parse_uint_full(value, 0, &v) < 0 || v > max) {
        error_setg(errp, "Parameter '%s' expects an integer", name);
        return false;
    }
    *out = v;
    return true;
}

template <typename T>
static bool store_number(const X86CPUStaticProp &p, void *field, const char *value, Error **errp)
{
    uint64_t v = 0;
    if (!parse_number(p.name, value, std::is_signed_v<T>, std::numeric_limits<T>::min(),
                      std::numeric_limits<T>::max(), &v, errp)) {
        return false;
    }
    *static_cast<T *>(field) = static_cast<T>(v);
    return true;
}

static bool set_static_prop(X86CPU *cpu, const X86CPUStaticProp &p, const char *value, Error **errp)
{
    void *f = prop_field(cpu, p);
    switch (p.kind) {
    case X86_PROP_BOOL: {
        bool b = false;
        if (!parse_bool(p.name, value, &b, errp)) {
            return false;
        }
        *static_cast<bool *>(f) = b;
        return true;
    }
    case X86_PROP_UINT8:
        return store_number<uint8_t>(p, f, value, errp);
    case X86_PROP_UINT16:
        return store_number<uint16_t>(p, f, value, errp);
    case X86_PROP_UINT32:
        return store_number<uint32_t>(p, f, value, errp);
    case X86_PROP_INT32:
        return store_number<int32_t>(p, f, value, errp);
    case X86_PROP_UINT64:
        return store_number<uint64_t>(p, f, value, errp);
    }
    return false;
}

bool x86_cpu_parse_prop(X86CPU *cpu, const char *name, const char *value, Error **errp)
{
    name = x86_cpu_resolve_alias(name);
    uint64_t v = 0;
    if (!strcmp(name, "family") || !strcmp(name, "model") || !strcmp(name, "stepping")) {
        if (!parse_number(name, value, false, 0, UINT64_MAX, &v, errp)) {
            return false;
        }
        if (name[0] == 'f') {
            return x86_cpuid_version_set_family(cpu, v, errp);
        }
        return name[0] == 'm' ? x86_cpuid_version_set_model(cpu, v, errp)
                              : x86_cpuid_version_set_stepping(cpu, v, errp);
    }
    if (!strcmp(name, "vendor")) {
        return x86_cpuid_set_vendor(cpu, value, errp);
    }
    if (!strcmp(name, "model-id")) {
        x86_cpuid_set_model_id(cpu, value);
        return true;
    }
    if (!strcmp(name, "tsc-frequency")) {
        int64_t hz;
        if (zuvo_strtoi64(value, nullptr, 0, &hz) < 0) {
            error_setg(errp, "Parameter '%s' expects an integer", name);
            return false;
        }
        return x86_cpuid_set_tsc_freq(cpu, hz, errp);
    }
    if (!strcmp(name, "avx10-version")) {
        if (!parse_number(name, value, false, 0, UINT8_MAX, &v, errp)) {
            return false;
        }
        return x86_cpu_set_avx10_version(cpu, v, errp);
    }
    if (!strcmp(name, "hv-no-nonarch-coresharing")) {
        static const char *const values[] = {"off", "on", "auto"};
        for (int i = 0; i < 3; i++) {
            if (!strcmp(value, values[i])) {
                cpu->hyperv_no_nonarch_cs = i;
                return true;
            }
        }
        error_setg(errp, "Parameter '%s' does not accept value '%s'", name, value);
        return false;
    }
    if (!strcmp(name, "hv-vendor-id")) {
        g_free(cpu->hyperv_vendor);
        cpu->hyperv_vendor = g_strdup(value);
        return true;
    }
    for (const X86CPUStaticProp &p : x86_cpu_static_props) {
        if (!strcmp(p.name, name)) {
            return set_static_prop(cpu, p, value, errp);
        }
    }
    for (const X86CPUHypervBit &h : x86_cpu_hyperv_bits) {
        if (!strcmp(h.name, name)) {
            bool b;
            if (!parse_bool(name, value, &b, errp)) {
                return false;
            }
            cpu->hyperv_features =
                (cpu->hyperv_features & ~(1ULL << h.bit)) | ((uint64_t)b << h.bit);
            return true;
        }
    }
    FeatureWord w;
    uint64_t mask;
    if (x86_cpu_feature_name_bits(name, &w, &mask)) {
        bool b;
        if (!parse_bool(name, value, &b, errp)) {
            return false;
        }
        x86_cpu_set_feature_bits(cpu, w, mask, b);
        return true;
    }
    property_not_found(cpu, name, errp);
    return false;
}

void x86_cpu_apply_props(X86CPU *cpu, const PropValue *props)
{
    for (const PropValue *pv = props; pv && pv->prop; pv++) {
        if (!pv->value) {
            continue;
        }
        x86_cpu_parse_prop(cpu, pv->prop, pv->value, &error_abort);
    }
}

// ---- "feature-words" and "filtered-features" ---------------------------------------

X86CPUFeatureWordInfoList *x86_cpu_feature_word_infos(const FeatureWordArray words)
{
    // Encoding-order register index to the management enumeration.
    static const X86CPURegister32 reg_enum[CPU_NB_REGS] = {
        X86_CPU_REGISTER32_EAX, X86_CPU_REGISTER32_ECX, X86_CPU_REGISTER32_EDX,
        X86_CPU_REGISTER32_EBX, X86_CPU_REGISTER32_ESP, X86_CPU_REGISTER32_EBP,
        X86_CPU_REGISTER32_ESI, X86_CPU_REGISTER32_EDI};
    X86CPUFeatureWordInfoList *head = nullptr;
    X86CPUFeatureWordInfoList **tail = &head;
    for (int w = 0; w < FEATURE_WORDS; w++) {
        const FeatureWordInfo *f = &feature_word_info[w];
        if (f->type != CPUID_FEATURE_WORD) {
            continue;
        }
        X86CPUFeatureWordInfo *info = g_new0(X86CPUFeatureWordInfo, 1);
        info->cpuid_input_eax = f->cpuid.eax;
        info->has_cpuid_input_ecx = f->cpuid.needs_ecx;
        info->cpuid_input_ecx = f->cpuid.ecx;
        info->cpuid_register = reg_enum[f->cpuid.reg];
        info->features = (uint32_t)words[w];
        X86CPUFeatureWordInfoList *entry = g_new0(X86CPUFeatureWordInfoList, 1);
        entry->value = info;
        *tail = entry;
        tail = &entry->next;
    }
    return head;
}

bool x86_cpu_get_feature_words(const FeatureWordArray words, Visitor *v, const char *name,
                               Error **errp)
{
    X86CPUFeatureWordInfoList *list = x86_cpu_feature_word_infos(words);
    bool ok = visit_type_X86CPUFeatureWordInfoList(v, name, &list, errp);
    zapi_free_X86CPUFeatureWordInfoList(list);
    return ok;
}
