// The one built-in model, xp-p4, its cache sets and the legacy sets, and the
// model versions that alias types resolve to.
#include "util/osdep.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/cpu-glue.h"
#include "target/i386/arch-dump.h"
#include "target/i386/gdbstub.h"
#include "target/i386/machine.h"
#include "target/i386/tcg/engine-helper.h"

static constexpr CPUCacheInfo cache(CacheType type, uint8_t level, uint32_t size, uint8_t ways,
                                    uint32_t sets, uint8_t lines_per_tag, bool self_init,
                                    bool no_invd_sharing, bool inclusive_complex,
                                    CpuTopologyLevel share)
{
    return {.type = type,
            .level = level,
            .size = size,
            .line_size = 64,
            .associativity = ways,
            .partitions = 1,
            .sets = sets,
            .lines_per_tag = lines_per_tag,
            .self_init = self_init,
            .no_invd_sharing = no_invd_sharing,
            .inclusive = inclusive_complex,
            .complex_indexing = inclusive_complex,
            .share_level = share};
}

// L1 and L2: self-initialising, not shared by INVD, one per core.
static constexpr CPUCacheInfo l1(CacheType type, uint32_t size, uint8_t ways, uint32_t sets,
                                 uint8_t lines_per_tag)
{
    return cache(type, 1, size, ways, sets, lines_per_tag, true, true, false,
                 CPU_TOPOLOGY_LEVEL_CORE);
}

static constexpr CPUCacheInfo l2(uint32_t size, uint8_t ways, uint32_t sets)
{
    return cache(UNIFIED_CACHE, 2, size, ways, sets, 0, true, true, false, CPU_TOPOLOGY_LEVEL_CORE);
}

static constexpr CPUCacheInfo xp_p4_l1d = l1(DATA_CACHE, 32 * KiB, 8, 64, 0);
static constexpr CPUCacheInfo xp_p4_l1i = l1(INSTRUCTION_CACHE, 32 * KiB, 8, 64, 0);
static constexpr CPUCacheInfo xp_p4_l2 = l2(2 * MiB, 8, 4096);
// Every L3: inclusive, complex-indexed, one per die.
static constexpr CPUCacheInfo xp_p4_l3 =
    cache(UNIFIED_CACHE, 3, 16 * MiB, 16, 16384, 1, true, false, true, CPU_TOPOLOGY_LEVEL_DIE);

static constexpr CPUCacheInfo legacy_intel_l2 = l2(4 * MiB, 16, 4096);
static constexpr CPUCacheInfo legacy_amd_l1d = l1(DATA_CACHE, 64 * KiB, 2, 512, 1);
static constexpr CPUCacheInfo legacy_amd_l1i = l1(INSTRUCTION_CACHE, 64 * KiB, 2, 512, 1);
static constexpr CPUCacheInfo legacy_amd_l2 =
    cache(UNIFIED_CACHE, 2, 512 * KiB, 16, 512, 1, false, false, false, CPU_TOPOLOGY_LEVEL_CORE);

static constexpr bool consistent(const CPUCacheInfo &c)
{
    return c.size == (uint32_t)c.line_size * c.associativity * c.partitions * c.sets;
}
static_assert(consistent(xp_p4_l1d) && consistent(xp_p4_l1i) && consistent(xp_p4_l2) &&
              consistent(xp_p4_l3) && consistent(legacy_intel_l2) && consistent(legacy_amd_l1d) &&
              consistent(legacy_amd_l1i) && consistent(legacy_amd_l2));

const CPUCaches xp_p4_cache_info = {
    .l1d_cache = &xp_p4_l1d, .l1i_cache = &xp_p4_l1i, .l2_cache = &xp_p4_l2, .l3_cache = &xp_p4_l3};
const CPUCaches legacy_intel_cpuid2_cache_info = xp_p4_cache_info;
const CPUCaches legacy_intel_cache_info = {.l1d_cache = &xp_p4_l1d,
                                           .l1i_cache = &xp_p4_l1i,
                                           .l2_cache = &legacy_intel_l2,
                                           .l3_cache = &xp_p4_l3};
const CPUCaches legacy_amd_cache_info = {.l1d_cache = &legacy_amd_l1d,
                                         .l1i_cache = &legacy_amd_l1i,
                                         .l2_cache = &legacy_amd_l2,
                                         .l3_cache = &xp_p4_l3};

static constexpr X86CPUDefinition xp_p4_definition()
{
    X86CPUDefinition d = {};
    d.name = "xp-p4";
    d.level = 2;
    d.xlevel = 0x80000004;
    d.vendor = CPUID_VENDOR_INTEL;
    d.family = 15;
    d.model = 2;
    d.stepping = 9;
    // fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat
    // pse36 clflush mmx fxsr sse sse2
    d.features[FEAT_1_EDX] = 0x078bfbff;
    d.model_id = "Intel(R) Pentium(R) 4 CPU 3.00GHz";
    d.cache_info = &xp_p4_cache_info;
    return d;
}

const X86CPUDefinition builtin_x86_defs[1] = {xp_p4_definition()};

// The list a definition without versions of its own has.
static const X86CPUVersionDefinition default_version_list[] = {
    {.version = 1},
    {.version = 0},
};

static X86CPUVersion default_cpu_version = 1;

void x86_cpu_set_default_version(X86CPUVersion version)
{
    // Only a real version number or "latest" can be the default.
    assert(version != CPU_VERSION_AUTO);
    default_cpu_version = version;
}

static const X86CPUVersionDefinition *x86_cpu_def_get_versions(const X86CPUDefinition *def)
{
    return def->versions ? def->versions : default_version_list;
}

static X86CPUVersion x86_cpu_model_last_version(const X86CPUModel *model)
{
    X86CPUVersion v = 0;
    for (const X86CPUVersionDefinition *vdef = x86_cpu_def_get_versions(model->cpudef);
         vdef->version; vdef++) {
        v = vdef->version;
    }
    return v;
}

X86CPUVersion x86_cpu_model_resolve_version(const X86CPUModel *model)
{
    X86CPUVersion v = model->version;
    if (v == CPU_VERSION_AUTO) {
        v = default_cpu_version;
    }
    if (v == CPU_VERSION_LATEST) {
        return x86_cpu_model_last_version(model);
    }
    return v;
}

const CPUCaches *x86_cpu_get_versioned_cache_info(const X86CPUModel *model)
{
    const CPUCaches *cache_info = model->cpudef->cache_info;
    X86CPUVersion version = x86_cpu_model_resolve_version(model);
    for (const X86CPUVersionDefinition *vdef = x86_cpu_def_get_versions(model->cpudef);
         vdef->version && vdef->version <= version; vdef++) {
        if (vdef->cache_info) {
            cache_info = vdef->cache_info;
        }
    }
    return cache_info;
}

void x86_cpu_apply_version_props(X86CPU *cpu, const X86CPUModel *model)
{
    X86CPUVersion version = x86_cpu_model_resolve_version(model);
    for (const X86CPUVersionDefinition *vdef = x86_cpu_def_get_versions(model->cpudef);
         vdef->version; vdef++) {
        x86_cpu_apply_props(cpu, vdef->props);
        if (vdef->version == version) {
            return;
        }
    }
    // The version asked for must be in the list.
    assert(false && "model version not in its list");
}

// ---- The CPU types ----------------------------------------------------------------

static const X86CPUModel xp_p4_alias_model = {
    .cpudef = &builtin_x86_defs[0], .version = CPU_VERSION_AUTO, .note = nullptr, .is_alias = true};
static const X86CPUModel xp_p4_v1_model = {
    .cpudef = &builtin_x86_defs[0], .version = 1, .note = nullptr, .is_alias = false};

// The generic vCPU hooks every x86 type has.
static const SysemuCPUOps x86_sysemu_ops = {
    .has_work = x86_cpu_has_work,
    .get_memory_mapping = x86_cpu_get_memory_mapping,
    .get_paging_enabled = x86_cpu_get_paging_enabled,
    .translate_for_debug = x86_cpu_translate_for_debug,
    .asidx_from_attrs = x86_asidx_from_attrs,
    .write_elf32_note = x86_cpu_write_elf32_note,
    .write_elf64_note = x86_cpu_write_elf64_note,
    .write_elf32_zuvonote = x86_cpu_write_elf32_zuvonote,
    .write_elf64_zuvonote = x86_cpu_write_elf64_zuvonote,
    .get_dump_info = x86_get_dump_info,
    .get_note_size = x86_get_note_size,
    .monitor_defs = x86_monitor_defs,
    .legacy_vmsd = &vmstate_x86_cpu,
};

static CPUClass x86_cpu_common_hooks()
{
    CPUClass cc = {};
    cc.dump_state = x86_cpu_dump_state;
    cc.get_arch_id = x86_cpu_get_arch_id;
    cc.set_pc = x86_cpu_set_pc;
    cc.get_pc = x86_cpu_get_pc;
    cc.gdb_read_register = x86_cpu_gdb_read_register;
    cc.gdb_write_register = x86_cpu_gdb_write_register;
    cc.gdb_core_xml_file = X86_GDB_CORE_XML;
    cc.gdb_arch_name = x86_gdb_arch_name;
    cc.sysemu_ops = &x86_sysemu_ops;
    cc.tcg_ops = &x86_tcg_ops;
    // Floating-point and condition-code state in the reset dump.
    cc.reset_dump_flags = CPU_DUMP_FPU | CPU_DUMP_CCOP;
    cc.max_as = 1;
    return cc;
}

const CPUClass &x86_cpu_class_hooks(void)
{
    static const CPUClass hooks = x86_cpu_common_hooks();
    return hooks;
}

static X86CPUClass x86_cpu_class(const char *type_name, const X86CPUModel *model, bool max_features,
                                 int32_t ordering, bool migration_safe, bool static_model,
                                 const char *description)
{
    X86CPUClass c = {};
    c.parent_class = x86_cpu_common_hooks();
    c.type_name = type_name;
    c.model = model;
    c.max_features = max_features;
    c.ordering = ordering;
    c.migration_safe = migration_safe;
    c.static_model = static_model;
    c.model_description = description;
    return c;
}

static X86CPUClass x86_cpu_classes[] = {
    x86_cpu_class("base-i386-cpu", nullptr, false, 8, true, true,
                  "base CPU model type with no features enabled"),
    x86_cpu_class("max-i386-cpu", nullptr, true, 9, false, false,
                  "Enables all features supported by the accelerator in the current host"),
    x86_cpu_class("xp-p4-i386-cpu", &xp_p4_alias_model, false, 0, true, false, nullptr),
    x86_cpu_class("xp-p4-v1-i386-cpu", &xp_p4_v1_model, false, 0, true, false, nullptr),
};

const X86CPUClass *x86_cpu_model_table(size_t *count)
{
    *count = ARRAY_SIZE(x86_cpu_classes);
    return x86_cpu_classes;
}

X86CPUClass *x86_cpu_class_by_name(const char *cpu_model)
{
    g_autofree char *type = g_strconcat(cpu_model, X86_CPU_TYPE_SUFFIX, nullptr);
    for (X86CPUClass &c : x86_cpu_classes) {
        if (!strcmp(c.type_name, type)) {
            return &c;
        }
    }
    return nullptr;
}

char *x86_cpu_class_get_alias_of(const X86CPUClass *cc)
{
    if (!cc->model || !cc->model->is_alias) {
        return nullptr;
    }
    X86CPUVersion version = x86_cpu_model_resolve_version(cc->model);
    return g_strdup_printf("%s-v%d", cc->model->cpudef->name, version);
}
