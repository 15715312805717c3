// CPU topology and cache levels of the machine: the "smp" parser that
// computes missing counts, and the queries the CPU model and the firmware
// tables use.
#include "util/osdep.h"
#include "hw/core/boards.h"
#include "util/error.h"
#include "zapi/util.h"
#include <initializer_list>

char *cpu_hierarchy_to_string(MachineState *ms)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    GString *s = g_string_new(nullptr);
    if (mc->smp_props.drawers_supported) {
        g_string_append_printf(s, "drawers (%u) * ", ms->smp.drawers);
    }
    if (mc->smp_props.books_supported) {
        g_string_append_printf(s, "books (%u) * ", ms->smp.books);
    }
    g_string_append_printf(s, "sockets (%u)", ms->smp.sockets);
    if (mc->smp_props.dies_supported) {
        g_string_append_printf(s, " * dies (%u)", ms->smp.dies);
    }
    if (mc->smp_props.clusters_supported) {
        g_string_append_printf(s, " * clusters (%u)", ms->smp.clusters);
    }
    if (mc->smp_props.modules_supported) {
        g_string_append_printf(s, " * modules (%u)", ms->smp.modules);
    }
    g_string_append_printf(s, " * cores (%u)", ms->smp.cores);
    g_string_append_printf(s, " * threads (%u)", ms->smp.threads);
    return g_string_free(s, false);
}

namespace
{
// Multiplies 32-bit counts, noting when the product leaves 32 bits.
struct Product {
    uint64_t value = 1;
    Product &operator*=(unsigned int n)
    {
        value = value > UINT32_MAX ? value : value * n;
        return *this;
    }
    bool fits() const { return value <= UINT32_MAX; }
};

Product product(std::initializer_list<unsigned int> counts)
{
    Product p;
    for (unsigned int n : counts) {
        p *= n;
    }
    return p;
}
} // namespace

void machine_parse_smp_config(MachineState *ms, const SMPConfiguration *config, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    const SMPCompatProps &props = mc->smp_props;
    unsigned int cpus = config->has_cpus ? config->cpus : 0;
    unsigned int drawers = config->has_drawers ? config->drawers : 0;
    unsigned int books = config->has_books ? config->books : 0;
    unsigned int sockets = config->has_sockets ? config->sockets : 0;
    unsigned int dies = config->has_dies ? config->dies : 0;
    unsigned int clusters = config->has_clusters ? config->clusters : 0;
    unsigned int modules = config->has_modules ? config->modules : 0;
    unsigned int cores = config->has_cores ? config->cores : 0;
    unsigned int threads = config->has_threads ? config->threads : 0;
    unsigned int maxcpus = config->has_maxcpus ? config->maxcpus : 0;

    const struct {
        bool has;
        int64_t value;
    } given[] = {
        {config->has_cpus, config->cpus},       {config->has_drawers, config->drawers},
        {config->has_books, config->books},     {config->has_sockets, config->sockets},
        {config->has_dies, config->dies},       {config->has_clusters, config->clusters},
        {config->has_modules, config->modules}, {config->has_cores, config->cores},
        {config->has_threads, config->threads}, {config->has_maxcpus, config->maxcpus},
    };
    for (const auto &g : given) {
        if (g.has && g.value == 0) {
            error_setg(errp, "Invalid CPU topology: CPU topology parameters must be greater "
                             "than zero");
            return;
        }
    }

    const struct {
        const char *name;
        bool supported;
        bool has;
        int64_t value;
        unsigned int *count;
    } levels[] = {
        {"modules", props.modules_supported, config->has_modules, config->modules, &modules},
        {"clusters", props.clusters_supported, config->has_clusters, config->clusters, &clusters},
        {"dies", props.dies_supported, config->has_dies, config->dies, &dies},
        {"books", props.books_supported, config->has_books, config->books, &books},
        {"drawers", props.drawers_supported, config->has_drawers, config->drawers, &drawers},
    };
    for (const auto &l : levels) {
        if (!l.supported && l.has && l.value > 1) {
            error_setg(errp, "%s > 1 not supported by this machine's CPU topology", l.name);
            return;
        }
        *l.count = *l.count ? *l.count : 1;
    }

    auto one = [](unsigned int &n) { n = n ? n : 1; };
    // The divisors below must not wrap to 0 (or to a wrong value) in 32 bits.
    auto too_large = [&]() {
        error_setg(errp, "Invalid CPU topology: the product of the given counts exceeds "
                         "the largest CPU count");
    };
    auto divide = [&](unsigned int dividend, Product divisor, unsigned int *out) {
        if (!divisor.fits()) {
            too_large();
            return false;
        }
        *out = dividend / static_cast<unsigned int>(divisor.value);
        return true;
    };

    if (cpus == 0 && maxcpus == 0) {
        one(sockets);
        one(cores);
        one(threads);
    } else {
        maxcpus = maxcpus ? maxcpus : cpus;
        bool ok = true;
        if (props.prefer_sockets) {
            if (sockets == 0) {
                one(cores);
                one(threads);
                ok = divide(maxcpus,
                            product({drawers, books, dies, clusters, modules, cores, threads}),
                            &sockets);
            } else if (cores == 0) {
                one(threads);
                ok = divide(maxcpus,
                            product({drawers, books, dies, clusters, modules, sockets, threads}),
                            &cores);
            }
        } else {
            if (cores == 0) {
                one(sockets);
                one(threads);
                ok = divide(maxcpus,
                            product({drawers, books, dies, clusters, modules, sockets, threads}),
                            &cores);
            } else if (sockets == 0) {
                one(threads);
                ok = divide(maxcpus,
                            product({drawers, books, dies, clusters, modules, cores, threads}),
                            &sockets);
            }
        }
        if (ok && threads == 0) {
            ok = divide(maxcpus, product({drawers, books, dies, clusters, modules, sockets, cores}),
                        &threads);
        }
        if (!ok) {
            return;
        }
    }

    Product total = product({drawers, books, sockets, dies, clusters, modules, cores, threads});
    if (!total.fits()) {
        too_large();
        return;
    }
    maxcpus = maxcpus ? maxcpus : static_cast<unsigned int>(total.value);
    cpus = cpus ? cpus : maxcpus;

    ms->smp.cpus = cpus;
    ms->smp.drawers = drawers;
    ms->smp.books = books;
    ms->smp.sockets = sockets;
    ms->smp.dies = dies;
    ms->smp.clusters = clusters;
    ms->smp.modules = modules;
    ms->smp.cores = cores;
    ms->smp.threads = threads;
    ms->smp.max_cpus = maxcpus;
    mc->smp_props.has_clusters = config->has_clusters;

    if (total.value != maxcpus) {
        g_autofree char *topo = cpu_hierarchy_to_string(ms);
        error_setg(errp,
                   "Invalid CPU topology: product of the hierarchy must match maxcpus: "
                   "%s != maxcpus (%u)",
                   topo, maxcpus);
        return;
    }
    if (maxcpus < cpus) {
        g_autofree char *topo = cpu_hierarchy_to_string(ms);
        error_setg(errp,
                   "Invalid CPU topology: maxcpus must be equal to or greater than smp: "
                   "%s == maxcpus (%u) < smp_cpus (%u)",
                   topo, maxcpus, cpus);
        return;
    }
    if (ms->smp.cpus < static_cast<unsigned int>(mc->min_cpus)) {
        error_setg(errp, "Invalid SMP CPUs %d. The min CPUs supported by machine '%s' is %d",
                   ms->smp.cpus, mc->name, mc->min_cpus);
        return;
    }
    if (ms->smp.max_cpus > static_cast<unsigned int>(mc->max_cpus)) {
        error_setg(errp, "Invalid SMP CPUs %d. The max CPUs supported by machine '%s' is %d",
                   ms->smp.max_cpus, mc->name, mc->max_cpus);
    }
}

static bool topo_level_supported(const SMPCompatProps &props, CpuTopologyLevel level)
{
    switch (level) {
    case CPU_TOPOLOGY_LEVEL_MODULE:
        return props.modules_supported;
    case CPU_TOPOLOGY_LEVEL_CLUSTER:
        return props.clusters_supported;
    case CPU_TOPOLOGY_LEVEL_DIE:
        return props.dies_supported;
    case CPU_TOPOLOGY_LEVEL_BOOK:
        return props.books_supported;
    case CPU_TOPOLOGY_LEVEL_DRAWER:
        return props.drawers_supported;
    default:
        return true;
    }
}

bool machine_parse_smp_cache(MachineState *ms, const SmpCachePropertiesList *caches, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    bool seen[CACHE_LEVEL_AND_TYPE__MAX] = {};

    for (const SmpCachePropertiesList *node = caches; node; node = node->next) {
        CacheLevelAndType cache = node->value->cache;
        if (seen[cache]) {
            error_setg(errp, "Invalid cache properties: %s. The cache properties are duplicated",
                       zapi_enum_lookup(&CacheLevelAndType_lookup, cache));
            return false;
        }
        seen[cache] = true;
        ms->smp_cache.props[cache].topology = node->value->topology;
    }

    for (int i = 0; i < CACHE_LEVEL_AND_TYPE__MAX; i++) {
        CpuTopologyLevel level = ms->smp_cache.props[i].topology;
        if (level == CPU_TOPOLOGY_LEVEL_DEFAULT) {
            continue;
        }
        if (!mc->smp_props.cache_supported[i]) {
            error_setg(
                errp, "%s cache topology not supported by this machine",
                zapi_enum_lookup(&CacheLevelAndType_lookup, static_cast<CacheLevelAndType>(i)));
            return false;
        }
        if (level == CPU_TOPOLOGY_LEVEL_THREAD) {
            error_setg(errp, "%s level cache not supported by this machine",
                       zapi_enum_lookup(&CpuTopologyLevel_lookup, level));
            return false;
        }
        if (!topo_level_supported(mc->smp_props, level)) {
            error_setg(errp,
                       "Invalid topology level: %s. The topology level is not supported by "
                       "this machine",
                       zapi_enum_lookup(&CpuTopologyLevel_lookup, level));
            return false;
        }
    }
    mc->smp_props.has_caches = true;
    return true;
}

unsigned int machine_topo_get_cores_per_socket(const MachineState *ms)
{
    return ms->smp.cores * ms->smp.modules * ms->smp.clusters * ms->smp.dies;
}

unsigned int machine_topo_get_threads_per_socket(const MachineState *ms)
{
    return ms->smp.threads * machine_topo_get_cores_per_socket(ms);
}

CpuTopologyLevel machine_get_cache_topo_level(const MachineState *ms, CacheLevelAndType cache)
{
    return ms->smp_cache.props[cache].topology;
}

void machine_set_cache_topo_level(MachineState *ms, CacheLevelAndType cache, CpuTopologyLevel level)
{
    ms->smp_cache.props[cache].topology = level;
}

bool machine_check_smp_cache(const MachineState *ms, Error **errp)
{
    CpuTopologyLevel l1d = machine_get_cache_topo_level(ms, CACHE_LEVEL_AND_TYPE_L1D);
    CpuTopologyLevel l1i = machine_get_cache_topo_level(ms, CACHE_LEVEL_AND_TYPE_L1I);
    CpuTopologyLevel l2 = machine_get_cache_topo_level(ms, CACHE_LEVEL_AND_TYPE_L2);
    CpuTopologyLevel l3 = machine_get_cache_topo_level(ms, CACHE_LEVEL_AND_TYPE_L3);
    g_assert(l1d != CPU_TOPOLOGY_LEVEL_DEFAULT && l1i != CPU_TOPOLOGY_LEVEL_DEFAULT &&
             l2 != CPU_TOPOLOGY_LEVEL_DEFAULT && l3 != CPU_TOPOLOGY_LEVEL_DEFAULT);
    if (l2 < l1d || l2 < l1i) {
        error_setg(errp, "Invalid smp cache topology. L2 cache topology level shouldn't be "
                         "lower than L1 cache");
        return false;
    }
    if (l3 < l2) {
        error_setg(errp, "Invalid smp cache topology. L3 cache topology level shouldn't be "
                         "lower than L2 cache");
        return false;
    }
    return true;
}

bool machine_find_lowest_level_cache_at_topo_level(const MachineState *ms, int *level_out,
                                                   CpuTopologyLevel topo_level)
{
    static const int cache_level[CACHE_LEVEL_AND_TYPE__MAX] = {1, 1, 2, 3};
    for (int i = 0; i < CACHE_LEVEL_AND_TYPE__MAX; i++) {
        if (ms->smp_cache.props[i].topology == topo_level) {
            *level_out = cache_level[i];
            return true;
        }
    }
    return false;
}

bool machine_defines_cache_at_topo_level(const MachineState *ms, CpuTopologyLevel topology)
{
    int level;
    return machine_find_lowest_level_cache_at_topo_level(ms, &level, topology);
}
