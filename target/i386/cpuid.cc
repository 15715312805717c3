// CPUID as the guest sees it: leaf selection with the leaf-limit
// redirection, every leaf's answer from the realized CPU, the cache
// descriptor encodings of leaves 2, 4, 0x80000005/6 and 0x8000001D, and the
// XSAVE component table with the save-area size rule.
#include "util/osdep.h"
#include "exec/cpu-common.h"
#include "target/i386/cpu.h"

#include <array>
#include <cpuid.h>

// ---- XSAVE components ----------------------------------------------------

static constexpr FeatureMask fm(FeatureWord w, uint64_t mask)
{
    return {.index = w, .mask = mask};
}

// The position of an entry in the table below is its XSAVE component number, the same bit number
// as in XCR0 and XSS, so entries must not be reordered or dropped.
static constexpr ExtSaveArea esa(FeatureMask a, FeatureMask b, uint32_t offset, uint32_t size)
{
    // The ecx field starts at 0 and is what leaf_d returns in ECX for the component's own
    // sub-leaf.
    return {.features = {a, b}, .offset = offset, .size = size, .ecx = 0};
}

// Fills an unused feature slot. A component number with none in both slots also has size 0, so it
// adds nothing to the area size.
static constexpr FeatureMask none = {};

// Sizes of the components the JIT cannot save become 0 on the first CPU.
ExtSaveArea x86_ext_save_areas[XSAVE_STATE_AREA_COUNT] = {
    esa(fm(FEAT_1_ECX, CPUID_EXT_XSAVE), none, 0, 576),
    esa(fm(FEAT_1_ECX, CPUID_EXT_XSAVE), none, 0, 576),
    esa(fm(FEAT_1_ECX, 1ULL << 28), none, 576, 256),
    esa(fm(FEAT_7_0_EBX, CPUID_7_0_EBX_MPX), none, 960, 64),
    esa(fm(FEAT_7_0_EBX, CPUID_7_0_EBX_MPX), none, 1024, 64),
    esa(fm(FEAT_7_0_EBX, 1ULL << 16), fm(FEAT_7_1_EDX, CPUID_7_1_EDX_AVX10), 1088, 64),
    esa(fm(FEAT_7_0_EBX, 1ULL << 16), fm(FEAT_7_1_EDX, CPUID_7_1_EDX_AVX10), 1152, 512),
    esa(fm(FEAT_7_0_EBX, 1ULL << 16), fm(FEAT_7_1_EDX, CPUID_7_1_EDX_AVX10), 1664, 1024),
    esa(none, none, 0, 0),
    esa(fm(FEAT_7_0_ECX, CPUID_7_0_ECX_PKU), none, 2688, 8),
    esa(none, none, 0, 0),
    esa(fm(FEAT_7_0_ECX, CPUID_7_0_ECX_CET_SHSTK), fm(FEAT_7_0_EDX, CPUID_7_0_EDX_CET_IBT), 0, 16),
    esa(fm(FEAT_7_0_ECX, CPUID_7_0_ECX_CET_SHSTK), fm(FEAT_7_0_EDX, CPUID_7_0_EDX_CET_IBT), 0, 24),
    esa(none, none, 0, 0),
    esa(none, none, 0, 0),
    esa(fm(FEAT_7_0_EDX, CPUID_7_0_EDX_ARCH_LBR), none, 0, 808),
    esa(none, none, 0, 0),
    esa(fm(FEAT_7_0_EDX, 1ULL << 24), none, 0, 64),
    esa(fm(FEAT_7_0_EDX, 1ULL << 24), none, 0, 8192),
    esa(fm(FEAT_7_1_EDX, CPUID_7_1_EDX_APXF), none, 960, 128),
};

// Gives the bytes needed to save the components set in mask. In the standard format each component
// sits at its table offset, so gaps count: bit 9 alone gives 2688 + 8 = 2696. In the compacted
// format components are packed in number order: bits 2 and 9 give 576 + 256 + 8 = 840.
uint32_t xsave_area_size(uint64_t mask, bool compacted)
{
    // Components 0 and 1 share the 576 bytes of the legacy region and header. They are counted
    // whatever the mask says, so an empty mask still yields 576, and the loop can start at 2.
    uint64_t ret = x86_ext_save_areas[0].size;
    for (int i = 2; i < XSAVE_STATE_AREA_COUNT; i++) {
        const ExtSaveArea *e = &x86_ext_save_areas[i];
        if ((mask >> i) & 1) {
            uint64_t start = compacted ? ret : e->offset;
            // MAX is needed because offsets do not rise with the component number. With bits 9 and
            // 19 set in the standard format, the size reaches 2696 first, and component 19 ends at
            // 960 + 128 = 1088, which must not shrink it.
            ret = MAX(ret, start + e->size);
        }
    }
    return ret;
}

// ---- Leaf-2 descriptors ------------------------------------------------------

typedef struct CPUID2CacheDescriptorInfo {
    CacheType type = DATA_CACHE;
    // Level 0 marks a descriptor byte with no entry. The lookup asserts a level above 0, so such a
    // slot can never match.
    int level = 0;
    uint32_t size = 0;
    uint16_t line_size = 0;
    uint8_t associativity = 0;
} CPUID2CacheDescriptorInfo;

// The index is the descriptor byte itself, and 237 is the highest byte used, 0xEC, plus one. A
// higher descriptor needs a larger array here and in the variable below. Initializers follow the
// field order: type, level, size, line size, ways.
static constexpr std::array<CPUID2CacheDescriptorInfo, 237> make_cpuid2_descriptors()
{
    std::array<CPUID2CacheDescriptorInfo, 237> d = {};
    d[0x06] = {INSTRUCTION_CACHE, 1, 8 * KiB, 32, 4};
    d[0x08] = {INSTRUCTION_CACHE, 1, 16 * KiB, 32, 4};
    d[0x09] = {INSTRUCTION_CACHE, 1, 32 * KiB, 64, 4};
    d[0x0A] = {DATA_CACHE, 1, 8 * KiB, 32, 2};
    d[0x0C] = {DATA_CACHE, 1, 16 * KiB, 32, 4};
    d[0x0D] = {DATA_CACHE, 1, 16 * KiB, 64, 4};
    d[0x0E] = {DATA_CACHE, 1, 24 * KiB, 64, 6};
    d[0x1D] = {UNIFIED_CACHE, 2, 128 * KiB, 64, 2};
    d[0x21] = {UNIFIED_CACHE, 2, 256 * KiB, 64, 8};
    d[0x24] = {UNIFIED_CACHE, 2, 1 * MiB, 64, 16};
    d[0x2C] = {DATA_CACHE, 1, 32 * KiB, 64, 8};
    d[0x30] = {INSTRUCTION_CACHE, 1, 32 * KiB, 64, 8};
    d[0x41] = {UNIFIED_CACHE, 2, 128 * KiB, 32, 4};
    d[0x42] = {UNIFIED_CACHE, 2, 256 * KiB, 32, 4};
    d[0x43] = {UNIFIED_CACHE, 2, 512 * KiB, 32, 4};
    d[0x44] = {UNIFIED_CACHE, 2, 1 * MiB, 32, 4};
    d[0x45] = {UNIFIED_CACHE, 2, 2 * MiB, 32, 4};
    d[0x46] = {UNIFIED_CACHE, 3, 4 * MiB, 64, 4};
    d[0x47] = {UNIFIED_CACHE, 3, 8 * MiB, 64, 8};
    d[0x48] = {UNIFIED_CACHE, 2, 3 * MiB, 64, 12};
    d[0x49] = {UNIFIED_CACHE, 2, 4 * MiB, 64, 16};
    d[0x4A] = {UNIFIED_CACHE, 3, 6 * MiB, 64, 12};
    d[0x4B] = {UNIFIED_CACHE, 3, 8 * MiB, 64, 16};
    d[0x4C] = {UNIFIED_CACHE, 3, 12 * MiB, 64, 12};
    d[0x4D] = {UNIFIED_CACHE, 3, 16 * MiB, 64, 16};
    d[0x4E] = {UNIFIED_CACHE, 2, 6 * MiB, 64, 24};
    d[0x60] = {DATA_CACHE, 1, 16 * KiB, 64, 8};
    d[0x66] = {DATA_CACHE, 1, 8 * KiB, 64, 4};
    d[0x67] = {DATA_CACHE, 1, 16 * KiB, 64, 4};
    d[0x68] = {DATA_CACHE, 1, 32 * KiB, 64, 4};
    d[0x78] = {UNIFIED_CACHE, 2, 1 * MiB, 64, 4};
    d[0x7D] = {UNIFIED_CACHE, 2, 2 * MiB, 64, 8};
    d[0x7F] = {UNIFIED_CACHE, 2, 512 * KiB, 64, 2};
    d[0x80] = {UNIFIED_CACHE, 2, 512 * KiB, 64, 8};
    d[0x82] = {UNIFIED_CACHE, 2, 256 * KiB, 32, 8};
    d[0x83] = {UNIFIED_CACHE, 2, 512 * KiB, 32, 8};
    d[0x84] = {UNIFIED_CACHE, 2, 1 * MiB, 32, 8};
    d[0x85] = {UNIFIED_CACHE, 2, 2 * MiB, 32, 8};
    d[0x86] = {UNIFIED_CACHE, 2, 512 * KiB, 64, 4};
    d[0x87] = {UNIFIED_CACHE, 2, 1 * MiB, 64, 8};
    d[0xD0] = {UNIFIED_CACHE, 3, 512 * KiB, 64, 4};
    d[0xD1] = {UNIFIED_CACHE, 3, 1 * MiB, 64, 4};
    d[0xD2] = {UNIFIED_CACHE, 3, 2 * MiB, 64, 4};
    d[0xD6] = {UNIFIED_CACHE, 3, 1 * MiB, 64, 8};
    d[0xD7] = {UNIFIED_CACHE, 3, 2 * MiB, 64, 8};
    d[0xD8] = {UNIFIED_CACHE, 3, 4 * MiB, 64, 8};
    d[0xDC] = {UNIFIED_CACHE, 3, 1536 * KiB, 64, 12};
    d[0xDD] = {UNIFIED_CACHE, 3, 3 * MiB, 64, 12};
    d[0xDE] = {UNIFIED_CACHE, 3, 6 * MiB, 64, 12};
    d[0xE2] = {UNIFIED_CACHE, 3, 2 * MiB, 64, 16};
    d[0xE3] = {UNIFIED_CACHE, 3, 4 * MiB, 64, 16};
    d[0xE4] = {UNIFIED_CACHE, 3, 8 * MiB, 64, 16};
    d[0xEA] = {UNIFIED_CACHE, 3, 12 * MiB, 64, 24};
    d[0xEB] = {UNIFIED_CACHE, 3, 18 * MiB, 64, 24};
    d[0xEC] = {UNIFIED_CACHE, 3, 24 * MiB, 64, 24};
    return d;
}

static constexpr std::array<CPUID2CacheDescriptorInfo, 237> cpuid2_cache_descriptors =
    make_cpuid2_descriptors();

// Finds the descriptor byte whose geometry equals the cache in all five fields; near matches do
// not count. The flag is set on a miss but never cleared on a hit, so a caller can pass one flag
// through several lookups and must start it at false.
uint8_t cpuid2_cache_descriptor(const CPUCacheInfo *cache, bool *unmatched)
{
    // Without this check an all-zero data cache would match the empty slot 0 and return 0 as if it
    // were a real descriptor.
    assert(cache->size > 0 && cache->level > 0 && cache->line_size > 0 && cache->associativity > 0);
    for (size_t i = 0; i < cpuid2_cache_descriptors.size(); i++) {
        const CPUID2CacheDescriptorInfo *d = &cpuid2_cache_descriptors[i];
        if (d->level == cache->level && d->type == cache->type && d->size == cache->size &&
            d->line_size == cache->line_size && d->associativity == cache->associativity) {
            // The lowest matching byte wins where two entries are equal: an 8 MiB, 16-way,
            // 64-byte-line L3 gives 0x4B, not 0xE4.
            return i;
        }
    }
    *unmatched = true;
    return 0xff;
}

// ---- Cache encodings -----------------------------------------------------------

static uint32_t apicid_offset_by_topo_level(const X86CPUTopoInfo *topo, CpuTopologyLevel level)
{
    // The result is the number of APIC ID bits below the level's own field, so 1 << result is the
    // number of ID slots in one unit of that level. With an SMT width of 1, a core width of 3 and
    // no module bits, a core gives 1 (2 slots) and a die gives 4 (16 slots).
    switch (level) {
    case CPU_TOPOLOGY_LEVEL_THREAD:
        return 0;
    case CPU_TOPOLOGY_LEVEL_CORE:
        return apicid_smt_width(topo);
    case CPU_TOPOLOGY_LEVEL_MODULE:
        return apicid_smt_width(topo) + apicid_core_width(topo);
    case CPU_TOPOLOGY_LEVEL_DIE:
        return apicid_smt_width(topo) + apicid_core_width(topo) + apicid_module_width(topo);
    case CPU_TOPOLOGY_LEVEL_SOCKET:
        return apicid_pkg_offset(topo);
    default:
        fprintf(stderr, "apicid_offset_by_topo_level: level %d has no APIC-ID field\n", level);
        abort();
    }
}

static uint32_t cache_type_code(CacheType type)
{
    switch (type) {
    case DATA_CACHE:
        return 1;
    case INSTRUCTION_CACHE:
        return 2;
    case UNIFIED_CACHE:
        return 3;
    }
    abort();
}

// Shared by leaves 4 and 0x8000001D. It assigns all four registers instead of merging into them,
// so callers must add their own bits afterwards.
static void encode_cache_common(const CPUCacheInfo *cache, const X86CPUTopoInfo *topo,
                                uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    // Guests rebuild the size from the fields encoded below, so the geometry has to multiply out
    // exactly: 64-byte lines * 8 ways * 1 partition * 64 sets = 32 KiB.
    assert(cache->size ==
           (uint32_t)cache->line_size * cache->associativity * cache->partitions * cache->sets);
    assert(cache->associativity < cache->sets);
    // Sharing counts APIC ID slots, not configured threads. Two threads on each of 6 cores take 1
    // + 3 ID bits, so a cache shared by the whole die reports 16, stored as 15. The cap of 4096
    // keeps the value minus one within its 12 bits.
    uint32_t sharing = MIN(1U << apicid_offset_by_topo_level(topo, cache->share_level), 4096U);
    *eax = cache_type_code(cache->type) | (cache->level << 5) | (cache->self_init << 8) |
           ((sharing - 1) << 14);
    *ebx = (cache->line_size - 1) | ((cache->partitions - 1) << 12) |
           ((cache->associativity - 1) << 22);
    *ecx = cache->sets - 1;
    *edx = (cache->no_invd_sharing ? 1 : 0) | (cache->inclusive ? 2 : 0) |
           (cache->complex_indexing ? 4 : 0);
}

void encode_cache_cpuid4(const CPUCacheInfo *cache, const X86CPUTopoInfo *topo, uint32_t *eax,
                         uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    // This must run first because it overwrites EAX; the core count is ORed in after it.
    encode_cache_common(cache, topo, eax, ebx, ecx, edx);
    // Again ID slots, not cores: 6 cores in one module need 3 bits and are reported as 8, stored
    // as 7. The cap of 64 keeps the value within the 6 bits at the top of EAX.
    uint32_t cores = MIN(
        1U << (apicid_core_width(topo) + apicid_module_width(topo) + apicid_die_width(topo)), 64U);
    *eax |= (cores - 1) << 26;
}

void encode_cache_cpuid8000001d(const CPUCacheInfo *cache, const X86CPUTopoInfo *topo,
                                uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    // Unlike leaf 4, this leaf gets no core count, so bits 26 to 31 of EAX stay clear.
    encode_cache_common(cache, topo, eax, ebx, ecx, edx);
}

// Packs one L1 cache into a register, with the size in KiB at the top. 64 KiB, 2 ways, 1 line per
// tag and 64-byte lines give 0x40020140.
uint32_t encode_cache_cpuid80000005(const CPUCacheInfo *cache)
{
    assert(cache->size % 1024 == 0);
    return ((cache->size / 1024) << 24) | (cache->associativity << 16) |
           (cache->lines_per_tag << 8) | cache->line_size;
}

// The field holds a code, not the number of ways: 8 ways become 6 and 16 become 8. The value 255
// selects the code for fully associative.
static uint32_t amd_associativity(uint32_t ways)
{
    switch (ways) {
    case 1:
        return 0x1;
    case 2:
        return 0x2;
    case 4:
        return 0x4;
    case 8:
        return 0x6;
    case 16:
        return 0x8;
    case 32:
        return 0xa;
    case 48:
        return 0xb;
    case 64:
        return 0xc;
    case 96:
        return 0xd;
    case 128:
        return 0xe;
    case 255:
        return 0xf;
    }
    // A way count without a code, such as 12, is reported as 0.
    return 0;
}

void encode_cache_cpuid80000006(const CPUCacheInfo *l2, const CPUCacheInfo *l3, uint32_t *ecx,
                                uint32_t *edx)
{
    // The L2 size is given in KiB, and the assert keeps the division from rounding. 512 KiB, 8
    // ways, 1 line per tag and 64-byte lines give 0x02006140 in ECX.
    assert(l2->size % 1024 == 0);
    *ecx = ((l2->size / 1024) << 16) | (amd_associativity(l2->associativity) << 12) |
           (l2->lines_per_tag << 8) | l2->line_size;
    // A null L3 means the guest is told of none. The L2 pointer has no such case and must be
    // valid.
    if (!l3) {
        *edx = 0;
        return;
    }
    // The L3 size is counted in units of 512 KiB, unlike the L2 size: 16 MiB is stored as 32.
    assert(l3->size % (512 * KiB) == 0);
    *edx = ((l3->size / (512 * KiB)) << 18) | (amd_associativity(l3->associativity) << 12) |
           (l3->lines_per_tag << 8) | l3->line_size;
}

// Runs the real instruction without checking that the host has the leaf; host_leaf adds that
// check.
void host_cpuid(uint32_t function, uint32_t count, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                uint32_t *edx)
{
    uint32_t a, b, c, d;
    __cpuid_count(function, count, a, b, c, d);
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

// ---- Leaves ---------------------------------------------------------------------

namespace
{

// Starts as all zeros, which is the answer for an absent leaf or sub-leaf. The leaf functions rely
// on this when they return early or fill only some registers.
struct Regs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Holds configured counts next to the APIC ID widths in bits. The two differ when a count is not a
// power of two: 6 cores need 3 bits, which is room for 8. Code below must choose deliberately
// between a count and 1 << width.
struct Topo {
    uint32_t threads, cores, modules, dies, logical;
    unsigned wt, wc, wm, wd;
};

Topo topo_of(const CPUX86State *env)
{
    const X86CPUTopoInfo *t = &env->topo_info;
    Topo r = {};
    r.threads = t->threads_per_core;
    r.cores = t->cores_per_module;
    r.modules = t->modules_per_die;
    r.dies = t->dies_per_pkg;
    // Logical processors in one package, not in the whole machine.
    r.logical = r.threads * r.cores * r.modules * r.dies;
    r.wt = apicid_smt_width(t);
    r.wc = apicid_core_width(t);
    r.wm = apicid_module_width(t);
    r.wd = apicid_die_width(t);
    return r;
}

bool vendor_is(const CPUX86State *env, const char *vendor)
{
    // Three 4-byte vendor words plus the terminating NUL that strcmp needs.
    char v[13];
    x86_cpu_vendor_words2str(v, env->cpuid_vendor1, env->cpuid_vendor2, env->cpuid_vendor3);
    return !strcmp(v, vendor);
}

bool intel_like(const CPUX86State *env)
{
    return vendor_is(env, CPUID_VENDOR_INTEL) || vendor_is(env, CPUID_VENDOR_VIA) ||
           vendor_is(env, CPUID_VENDOR_ZHAOXIN);
}

// True if at least one bit of the mask is set, so a mask of several bits does not test for all of
// them.
bool has(const CPUX86State *env, FeatureWord w, uint64_t mask)
{
    return (env->features[w] & mask) != 0;
}

// EAX of the first leaf of a range is the highest leaf the host supports in that range.
uint32_t host_max_leaf(uint32_t base)
{
    uint32_t a, b, c, d;
    host_cpuid(base, 0, &a, &b, &c, &d);
    return a;
}

void host_leaf(uint32_t index, uint32_t count, Regs *r)
{
    uint32_t base = index & 0x80000000;
    // An Intel host answers an out-of-range leaf with the data of its highest basic leaf, which
    // would pass for a real answer. The registers are therefore left untouched, which for the
    // callers here means zero.
    if (host_max_leaf(base) >= index) {
        host_cpuid(index, count, &r->eax, &r->ebx, &r->ecx, &r->edx);
    }
}

void leaf_1(X86CPU *cpu, const Topo &t, Regs *r)
{
    CPUX86State *env = &cpu->env;
    r->eax = env->cpuid_version;
    // Only the low 8 bits of the APIC ID survive the shift, so ID 300 shows as 44. Leaf 0xb
    // returns the full value.
    r->ebx = (cpu->apic_id << 24) | (8 << 8);
    if (t.logical > 1) {
        // Intel-like vendors report ID slots, others the true count. For 2 threads on 6 cores that
        // is 16 against 12.
        uint32_t l = intel_like(env) ? 1U << (t.wt + t.wc + t.wm + t.wd) : t.logical;
        // The field is 8 bits wide, so larger packages are reported as 255 and do not spill into
        // the APIC ID.
        r->ebx |= MIN(l, 255U) << 16;
    }
    r->ecx = env->features[FEAT_1_ECX];
    // OSXSAVE mirrors the guest's current CR4, so it is worked out on each query and not kept in
    // the feature word.
    if (has(env, FEAT_1_ECX, CPUID_EXT_XSAVE) && (env->cr[4] & CR4_OSXSAVE_MASK)) {
        r->ecx |= CPUID_EXT_OSXSAVE;
    }
    // Clears the bit in the answer alone; the stored feature word still has it.
    if (cpu->pdcm_on_even_without_pmu && !cpu->enable_pmu) {
        r->ecx &= ~CPUID_EXT_PDCM;
    }
    r->edx = env->features[FEAT_1_EDX];
}

void leaf_2(X86CPU *cpu, Regs *r)
{
    CPUX86State *env = &cpu->env;
    if (cpu->cache_info_passthrough) {
        host_leaf(2, 0, r);
        return;
    }
    if (cpu->vendor_cpuid_only && vendor_is(env, CPUID_VENDOR_AMD)) {
        return;
    }
    // The leaf 2 legacy table takes priority. leaf_4 does not look at enable_legacy_cpuid2_cache,
    // so with that flag set the two leaves can describe different caches.
    const CPUCaches *caches = env->enable_legacy_cpuid2_cache   ? &legacy_intel_cpuid2_cache_info
                              : env->enable_legacy_vendor_cache ? &legacy_intel_cache_info
                                                                : &env->cache_info;
    bool unmatched = false;
    uint32_t l1d = cpuid2_cache_descriptor(caches->l1d_cache, &unmatched);
    uint32_t l1i = cpuid2_cache_descriptor(caches->l1i_cache, &unmatched);
    uint32_t l2 = cpuid2_cache_descriptor(caches->l2_cache, &unmatched);
    uint32_t l3 = cpuid2_cache_descriptor(caches->l3_cache, &unmatched);
    r->eax = 1;
    // With consistent_cache set, one unmatched cache turns the whole answer into a pointer to leaf
    // 4. Without it, 0xff stays in the byte of the unmatched cache and the other descriptors are
    // still reported.
    if (cpu->consistent_cache && (env->cpuid_min_level > 3 || unmatched)) {
        // 0xFF: the caches are described by leaf 4.
        r->edx = 0xff;
        r->ecx = 0;
        return;
    }
    // Descriptors 0x2C, 0x30 and 0x7D for L1D, L1I and L2 give 0x002C307D.
    r->edx = (l1d << 16) | (l1i << 8) | l2;
    r->ecx = cpu->enable_l3_cache ? l3 : 0;
}

void leaf_4(X86CPU *cpu, const Topo &t, uint32_t count, Regs *r)
{
    CPUX86State *env = &cpu->env;
    if (cpu->cache_info_passthrough) {
        host_leaf(4, count, r);
        // Cache type 0 ends the host's list. Patching the fields below would put nonzero bits into
        // that terminator.
        if ((r->eax & 0x1f) == 0) {
            return;
        }
        uint32_t host_sharing = ((r->eax >> 14) & 0xfff) + 1;
        // Bits 26 to 31 count the cores of the host package, so they are replaced with the guest's
        // own core ID slots.
        r->eax &= ~0xfc000000u;
        r->eax |= (MIN(1U << (t.wc + t.wm + t.wd), 64U) - 1) << 26;
        // Sharing is rewritten only where the host value exceeds the guest's package. With 8 guest
        // processors using 3 ID bits, a host L3 shared by 32 becomes 8, stored as 7, while an L1
        // shared by 2 is kept.
        if (t.logical < host_sharing) {
            r->eax &= ~0x3ffc000u;
            r->eax |= (MIN(1U << (t.wt + t.wc + t.wm + t.wd), 4096U) - 1) << 14;
        }
        return;
    }
    if (cpu->vendor_cpuid_only && vendor_is(env, CPUID_VENDOR_AMD)) {
        return;
    }
    const CPUCaches *caches =
        env->enable_legacy_vendor_cache ? &legacy_intel_cache_info : &env->cache_info;
    const CPUCacheInfo *cache = nullptr;
    // Guests walk the sub-leaves from 0 until they read cache type 0. A count above 3, or a
    // disabled L3, leaves the pointer null and so returns the zeros that end the walk.
    switch (count) {
    case 0:
        cache = caches->l1d_cache;
        break;
    case 1:
        cache = caches->l1i_cache;
        break;
    case 2:
        cache = caches->l2_cache;
        break;
    case 3:
        cache = cpu->enable_l3_cache ? caches->l3_cache : nullptr;
        break;
    }
    if (!cache) {
        return;
    }
    encode_cache_cpuid4(cache, &env->topo_info, &r->eax, &r->ebx, &r->ecx, &r->edx);
    // Clearing bits 14 to 25 stores a sharing count of one, so each L1 cache appears private to a
    // single logical processor. It has to follow the encoder, which assigns EAX.
    if (count <= 1 && !cpu->l1_cache_per_core) {
        r->eax &= ~0x3ffc000u;
    }
}

void leaf_7(CPUX86State *env, uint32_t count, Regs *r)
{
    switch (count) {
    case 0:
        r->eax = env->cpuid_level_func7;
        r->ebx = env->features[FEAT_7_0_EBX];
        r->ecx = env->features[FEAT_7_0_ECX];
        // Like OSXSAVE in leaf 1, OSPKE follows the guest's current CR4 and can change between two
        // queries.
        if (has(env, FEAT_7_0_ECX, CPUID_7_0_ECX_PKU) && (env->cr[4] & CR4_PKE_MASK)) {
            r->ecx |= CPUID_7_0_ECX_OSPKE;
        }
        r->edx = env->features[FEAT_7_0_EDX];
        break;
    case 1:
        r->eax = env->features[FEAT_7_1_EAX];
        r->ecx = env->features[FEAT_7_1_ECX];
        r->edx = env->features[FEAT_7_1_EDX];
        break;
    case 2:
        r->edx = env->features[FEAT_7_2_EDX];
        break;
    }
}

void leaf_b(X86CPU *cpu, const Topo &t, uint32_t count, Regs *r)
{
    if (!cpu->enable_cpuid_0xb) {
        return;
    }
    // The sub-leaf number and APIC ID are returned for any count. Sub-leaf 5 gives ECX 5 with EAX
    // and EBX zero, and level type 0 tells the guest that the list has ended.
    r->ecx = count & 0xff;
    r->edx = cpu->apic_id;
    switch (count) {
    case 0:
        r->eax = t.wt;
        r->ebx = t.threads;
        r->ecx |= 0x100;
        break;
    case 1:
        // This leaf has just a thread and a core level, so modules and dies are folded into the
        // core level. With widths 1, 3, 0 and 1 the shift is 5, which leads straight to the
        // package ID.
        r->eax = t.wt + t.wc + t.wm + t.wd;
        r->ebx = t.logical;
        r->ecx |= 0x200;
        break;
    }
    r->ebx &= 0xffff;
}

void leaf_d(CPUX86State *env, uint32_t count, Regs *r)
{
    if (!has(env, FEAT_1_ECX, CPUID_EXT_XSAVE)) {
        return;
    }
    uint64_t xcr0 = env->features[FEAT_XSAVE_XCR0_LO] | (env->features[FEAT_XSAVE_XCR0_HI] << 32);
    uint64_t xss = env->features[FEAT_XSAVE_XSS_LO] | (env->features[FEAT_XSAVE_XSS_HI] << 32);
    if (count == 0) {
        r->eax = env->features[FEAT_XSAVE_XCR0_LO];
        r->edx = env->features[FEAT_XSAVE_XCR0_HI];
        // ECX is the size for all XCR0 components the CPU offers, while EBX below covers just
        // those the guest has enabled in XCR0 now. Only EBX changes when the guest writes XCR0.
        r->ecx = xsave_area_size(xcr0, false);
        r->ebx = xsave_area_size(env->xcr0, false);
    } else if (count == 1) {
        r->eax = env->features[FEAT_XSAVE];
        // The compacted size also includes the supervisor components of XSS, which the
        // standard-format sizes of sub-leaf 0 leave out.
        r->ebx = xsave_area_size(xcr0 | xss, true);
        r->ecx = env->features[FEAT_XSAVE_XSS_LO];
        r->edx = env->features[FEAT_XSAVE_XSS_HI];
    } else if (count < XSAVE_STATE_AREA_COUNT) {
        const ExtSaveArea *e = &x86_ext_save_areas[count];
        r->eax = e->size;
        r->ebx = e->offset;
        r->ecx = e->ecx;
    }
}

bool x86_has_cpuid_0x1f(X86CPU *cpu)
{
    // Modules and dies are the levels leaf 0xb folds away, so leaf 0x1f is offered when one of
    // them is present or when it is forced.
    uint64_t ext = (1ULL << CPU_TOPOLOGY_LEVEL_MODULE) | (1ULL << CPU_TOPOLOGY_LEVEL_DIE);
    return cpu->force_cpuid_0x1f || (cpu->env.avail_cpu_topo & ext);
}

void leaf_1f(X86CPU *cpu, const Topo &t, uint32_t count, Regs *r)
{
    CPUX86State *env = &cpu->env;
    if (!x86_has_cpuid_0x1f(cpu)) {
        return;
    }
    assert(count <= 5);
    // The levels present, thread first; the socket ends the list.  `count`
    // is the number of logical processors in one unit of the level.
    struct Level {
        CpuTopologyLevel level;
        uint32_t type;
        uint32_t count;
    };
    // Room for thread, core, module and die plus the closing socket entry. After the pushes n is
    // the number of real levels and levels[n] is the socket, so levels[count + 1] is valid for
    // each count below n.
    Level levels[5];
    uint32_t n = 0;
    levels[n++] = {CPU_TOPOLOGY_LEVEL_THREAD, 1, 1};
    levels[n++] = {CPU_TOPOLOGY_LEVEL_CORE, 2, t.threads};
    if (env->avail_cpu_topo & (1ULL << CPU_TOPOLOGY_LEVEL_MODULE)) {
        levels[n++] = {CPU_TOPOLOGY_LEVEL_MODULE, 3, t.threads * t.cores};
    }
    if (env->avail_cpu_topo & (1ULL << CPU_TOPOLOGY_LEVEL_DIE)) {
        levels[n++] = {CPU_TOPOLOGY_LEVEL_DIE, 5, t.threads * t.cores * t.modules};
    }
    levels[n] = {CPU_TOPOLOGY_LEVEL_SOCKET, 0, t.logical};
    r->edx = cpu->apic_id;
    r->ecx = count & 0xff;
    if (count >= n) {
        return;
    }
    // A sub-leaf names its own level but gives the shift and processor count of the next one up.
    // With 2 threads, 4 cores, 2 dies and no module level, sub-leaf 1 returns EAX 3, EBX 8 and ECX
    // 0x201, and sub-leaf 2 describes the socket with EBX 16 and ECX 0x502.
    const Level &next = levels[count + 1];
    r->eax = apicid_offset_by_topo_level(&env->topo_info, next.level);
    r->ebx = next.count & 0xffff;
    r->ecx |= levels[count].type << 8;
}

} // namespace

static void leaf_ext(X86CPU *cpu, const Topo &t, uint32_t index, uint32_t count, Regs *r)
{
    CPUX86State *env = &cpu->env;
    // Covers VIA and Zhaoxin as well as Intel. Some cases below test for the Intel vendor alone,
    // so the two conditions are not interchangeable.
    bool intel_v2 = intel_like(env) && cpu->vendor_cpuid_only_v2;
    switch (index) {
    case 0x80000000:
        r->eax = env->cpuid_xlevel;
        if (!intel_v2) {
            r->ebx = env->cpuid_vendor1;
            r->edx = env->cpuid_vendor2;
            r->ecx = env->cpuid_vendor3;
        }
        break;
    case 0x80000001:
        r->eax = env->cpuid_version;
        r->ecx = env->features[FEAT_8000_0001_ECX];
        r->edx = env->features[FEAT_8000_0001_EDX];
        // SYSCALL exists on Intel processors only in 64-bit mode.
        if (tcg_allowed && vendor_is(env, CPUID_VENDOR_INTEL) && !(env->hflags & HF_LMA_MASK)) {
            r->edx &= ~CPUID_EXT2_SYSCALL;
        }
        break;
    case 0x80000002:
    case 0x80000003:
    case 0x80000004: {
        // The model string is 12 words, four per leaf: 0x80000003 returns words 4 to 7.
        const uint32_t *w = &env->cpuid_model[(index - 0x80000002) * 4];
        r->eax = w[0];
        r->ebx = w[1];
        r->ecx = w[2];
        r->edx = w[3];
        break;
    }
    case 0x80000005: {
        if (cpu->cache_info_passthrough) {
            host_leaf(index, 0, r);
            break;
        }
        if (vendor_is(env, CPUID_VENDOR_INTEL) && cpu->vendor_cpuid_only_v2) {
            break;
        }
        // The legacy flag selects the AMD table here but the Intel table in leaves 2 and 4, so
        // these leaves can report other cache sizes than those do.
        const CPUCaches *c =
            env->enable_legacy_vendor_cache ? &legacy_amd_cache_info : &env->cache_info;
        r->eax = r->ebx = 0x01ff01ff;
        r->ecx = encode_cache_cpuid80000005(c->l1d_cache);
        r->edx = encode_cache_cpuid80000005(c->l1i_cache);
        break;
    }
    case 0x80000006: {
        if (cpu->cache_info_passthrough) {
            host_leaf(index, 0, r);
            break;
        }
        const CPUCaches *c =
            env->enable_legacy_vendor_cache ? &legacy_amd_cache_info : &env->cache_info;
        if (intel_v2) {
            uint32_t unused;
            // This branch reports the L2 in ECX and nothing else. The null L3 makes the encoder
            // write 0 to the discarded EDX value.
            encode_cache_cpuid80000006(c->l2_cache, nullptr, &r->ecx, &unused);
            break;
        }
        r->ebx = 0x42004200;
        encode_cache_cpuid80000006(c->l2_cache, cpu->enable_l3_cache ? c->l3_cache : nullptr,
                                   &r->ecx, &r->edx);
        break;
    }
    case 0x80000007:
        r->ebx = (vendor_is(env, CPUID_VENDOR_INTEL) && cpu->vendor_cpuid_only_v2)
                     ? 0
                     : (uint32_t)env->features[FEAT_8000_0007_EBX];
        r->edx = env->features[FEAT_8000_0007_EDX];
        break;
    case 0x80000008:
        r->eax = cpu->phys_bits;
        if (has(env, FEAT_8000_0001_EDX, CPUID_EXT2_LM)) {
            // Bits 8 to 15 hold the linear address width, 0x39 = 57 with LA57 and 0x30 = 48
            // without. With 40 physical bits, no LA57 and guest_phys_bits 0, EAX is 0x3028.
            r->eax |= (has(env, FEAT_7_0_ECX, CPUID_7_0_ECX_LA57) ? 0x3900 : 0x3000) |
                      (cpu->guest_phys_bits << 16);
        }
        r->ebx = env->features[FEAT_8000_0008_EBX];
        if (!intel_v2 && t.logical > 1) {
            // Holds the true processor count minus one and, from bit 12, the APIC ID width. 12
            // processors in 4 ID bits give 0x400B, so guests must use the width to split IDs.
            r->ecx = (t.logical - 1) | ((t.wt + t.wc + t.wm + t.wd) << 12);
        }
        break;
    case 0x8000000a:
        if (!has(env, FEAT_8000_0001_ECX, CPUID_EXT3_SVM)) {
            break;
        }
        r->eax = 1;
        r->ebx = 16;
        r->edx = env->features[FEAT_SVM];
        break;
    case 0x8000001d: {
        if (cpu->cache_info_passthrough) {
            host_leaf(index, count, r);
            break;
        }
        // The sub-leaf number indexes this array, so its order is part of what the guest sees.
        // Counts past the end return zeros, which end the list.
        const CPUCacheInfo *caches[] = {env->cache_info.l1d_cache, env->cache_info.l1i_cache,
                                        env->cache_info.l2_cache, env->cache_info.l3_cache};
        if (count >= ARRAY_SIZE(caches)) {
            break;
        }
        encode_cache_cpuid8000001d(caches[count], &env->topo_info, &r->eax, &r->ebx, &r->ecx,
                                   &r->edx);
        if (cpu->amd_topoext_features_only) {
            // Keeps the two low flags and drops the complex-indexing flag in bit 2.
            r->edx &= 0x3;
        }
        break;
    }
    case 0x8000001e: {
        if (cpu->core_id > 255) {
            break;
        }
        uint32_t apic_id = cpu->apic_id;
        r->eax = apic_id;
        // Cuts the core number out of the APIC ID. With 1 thread bit and 2 core bits, ID 0x0B
        // gives (0x0B >> 1) & 3 = 1.
        uint32_t core = t.cores > 1 ? (apic_id >> t.wt) & ((1U << t.wc) - 1) : 0;
        r->ebx = ((t.threads - 1) << 8) | core;
        // The legacy layout numbers nodes by die, keeping the package bits above the die bits, and
        // adds the dies per package minus one. Otherwise the node number is the package number.
        if (cpu->legacy_multi_node) {
            r->ecx = ((apic_id >> (t.wt + t.wc + t.wm)) & 0xff) | ((t.dies - 1) << 8);
        } else {
            r->ecx = (apic_id >> (t.wt + t.wc + t.wm + t.wd)) & 0xff;
        }
        break;
    }
    case 0x80000021:
        r->eax = env->features[FEAT_8000_0021_EAX];
        r->ebx = env->features[FEAT_8000_0021_EBX];
        r->ecx = env->features[FEAT_8000_0021_ECX];
        break;
    case 0xc0000000:
        r->eax = env->cpuid_xlevel2;
        break;
    case 0xc0000001:
        r->eax = env->cpuid_version;
        r->edx = env->features[FEAT_C000_0001_EDX];
        break;
    }
}

static void leaf_basic(X86CPU *cpu, const Topo &t, uint32_t index, uint32_t count, Regs *r)
{
    CPUX86State *env = &cpu->env;
    switch (index) {
    // The vendor string is read in the order EBX, EDX, ECX, which is why the second word goes to
    // EDX.
    case 0:
        r->eax = env->cpuid_level;
        r->ebx = env->cpuid_vendor1;
        r->edx = env->cpuid_vendor2;
        r->ecx = env->cpuid_vendor3;
        break;
    case 1:
        leaf_1(cpu, t, r);
        break;
    case 2:
        leaf_2(cpu, r);
        break;
    case 4:
        leaf_4(cpu, t, count, r);
        break;
    case 5:
        *r = {cpu->mwait.eax, cpu->mwait.ebx, cpu->mwait.ecx, cpu->mwait.edx};
        break;
    case 6:
        r->eax = env->features[FEAT_6_EAX];
        break;
    case 7:
        leaf_7(env, count, r);
        break;
    case 0xb:
        leaf_b(cpu, t, count, r);
        break;
    case 0xd:
        leaf_d(env, count, r);
        break;
    case 0x1d:
        // The same feature bit gates XSAVE components 17 and 18 in the table above, so these
        // leaves and those components belong together.
        if (!has(env, FEAT_7_0_EDX, 1ULL << 24)) {
            break;
        }
        if (count == 0) {
            r->eax = 1;
        } else if (count == 1) {
            r->eax = 0x04002000;
            r->ebx = 0x00080040;
            r->ecx = 16;
        }
        break;
    case 0x1e:
        if (!has(env, FEAT_7_0_EDX, 1ULL << 24)) {
            break;
        }
        if (count == 0) {
            r->ebx = 0x4010;
        } else if (count == 1) {
            r->eax = env->features[FEAT_1E_1_EAX];
        }
        break;
    case 0x1f:
        leaf_1f(cpu, t, count, r);
        break;
    case 0x24:
        if (!has(env, FEAT_7_1_EDX, CPUID_7_1_EDX_AVX10)) {
            break;
        }
        if (count == 0) {
            r->eax = env->avx10_max_subleaf;
            r->ebx = env->avx10_version | env->features[FEAT_24_0_EBX];
        } else if (count == 1) {
            r->ecx = env->features[FEAT_24_1_ECX];
        }
        break;
    case 0x29:
        if (has(env, FEAT_7_1_EDX, CPUID_7_1_EDX_APXF) && count == 0) {
            r->ebx = env->features[FEAT_29_0_EBX];
        }
        break;
    case 0x40000000:
        if (tcg_allowed && cpu->expose_tcg) {
            // Unlike the vendor string of leaf 0, this signature runs EBX, ECX, EDX. Each copy
            // takes 4 of its 12 characters, and the NUL is left out.
            static const char signature[] = "TCGTCGTCGTCG";
            r->eax = 0x40000001;
            memcpy(&r->ebx, signature, 4);
            memcpy(&r->ecx, signature + 4, 4);
            memcpy(&r->edx, signature + 8, 4);
        }
        break;
    }
}

// Entry point for a CPUID query: it picks the limit of the range that index falls in, redirects an
// index beyond it, and passes the result to the basic or extended leaves. The answer depends on
// current state such as CR4 and XCR0, so callers should not assume it stays the same.
void cpu_x86_cpuid(CPUX86State *env, uint32_t index, uint32_t count, uint32_t *eax, uint32_t *ebx,
                   uint32_t *ecx, uint32_t *edx)
{
    X86CPU *cpu = env_archcpu(env);
    uint32_t limit;
    // Ranges are tested from the top down, because an index of 0xc0000000 would also pass the
    // lower comparisons.
    if (index >= 0xc0000000) {
        limit = env->cpuid_xlevel2;
    } else if (index >= 0x80000000) {
        limit = env->cpuid_xlevel;
    } else if (index >= 0x40000000) {
        // The hypervisor range has a fixed limit, matching the EAX value of leaf 0x40000000. Leaf
        // 0x40000001 has no case of its own and returns zeros.
        limit = 0x40000001;
    } else {
        limit = env->cpuid_level;
    }
    if (index > limit) {
        // Intel processors answer an unknown leaf as the highest basic one.
        index = env->cpuid_level;
    }
    Topo t = topo_of(env);
    Regs r;
    // Tests the index after redirection, so an extended leaf beyond its limit is answered by
    // leaf_basic. The sub-leaf count is kept: with a cpuid_level of 0xd, leaf 0x50 with count 1
    // returns leaf 0xd, sub-leaf 1.
    if (index >= 0x80000000) {
        leaf_ext(cpu, t, index, count, &r);
    } else {
        leaf_basic(cpu, t, index, count, &r);
    }
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}
