// APIC IDs of x86 CPUs: the IDs of a CPU's thread, core, module, die and
// package packed into bit fields whose widths follow the topology counts,
// so that the ID of a CPU index and the split of an ID agree.
#pragma once

#include "util/osdep.h"
#include "target/i386/cpu.h"

typedef uint32_t apic_id_t;

// The "apic-id" of a CPU whose ID comes from its topology properties.
#define UNASSIGNED_APIC_ID 0xffffffffu

typedef struct X86CPUTopoIDs {
    unsigned pkg_id = 0;
    unsigned die_id = 0;
    unsigned module_id = 0;
    unsigned core_id = 0;
    unsigned smt_id = 0;
} X86CPUTopoIDs;

// Field widths come from the CPU model's topology helpers, which CPUID uses.
static inline unsigned apicid_core_offset(const X86CPUTopoInfo *t)
{
    return apicid_smt_width(t);
}

static inline unsigned apicid_module_offset(const X86CPUTopoInfo *t)
{
    return apicid_core_offset(t) + apicid_core_width(t);
}

static inline unsigned apicid_die_offset(const X86CPUTopoInfo *t)
{
    return apicid_module_offset(t) + apicid_module_width(t);
}

static inline apic_id_t x86_apicid_from_topo_ids(const X86CPUTopoInfo *t, const X86CPUTopoIDs *ids)
{
    return (ids->pkg_id << apicid_pkg_offset(t)) | (ids->die_id << apicid_die_offset(t)) |
           (ids->module_id << apicid_module_offset(t)) | (ids->core_id << apicid_core_offset(t)) |
           ids->smt_id;
}

// The topology IDs of the CPU with index CPU_INDEX.
static inline void x86_topo_ids_from_idx(const X86CPUTopoInfo *t, unsigned cpu_index,
                                         X86CPUTopoIDs *ids)
{
    unsigned nr_threads = t->threads_per_core;
    unsigned nr_cores = t->cores_per_module;
    unsigned nr_modules = t->modules_per_die;
    unsigned nr_dies = t->dies_per_pkg;
    g_assert(nr_threads && nr_cores && nr_modules && nr_dies);
    ids->smt_id = cpu_index % nr_threads;
    ids->core_id = cpu_index / nr_threads % nr_cores;
    ids->module_id = cpu_index / (nr_threads * nr_cores) % nr_modules;
    ids->die_id = cpu_index / (nr_threads * nr_cores * nr_modules) % nr_dies;
    ids->pkg_id = cpu_index / (nr_threads * nr_cores * nr_modules * nr_dies);
}

static inline void x86_topo_ids_from_apicid(apic_id_t apicid, const X86CPUTopoInfo *t,
                                            X86CPUTopoIDs *ids)
{
    auto field = [apicid](unsigned offset, unsigned width) {
        return (apicid >> offset) & ((1u << width) - 1);
    };
    ids->smt_id = field(0, apicid_smt_width(t));
    ids->core_id = field(apicid_core_offset(t), apicid_core_width(t));
    ids->module_id = field(apicid_module_offset(t), apicid_module_width(t));
    ids->die_id = field(apicid_die_offset(t), apicid_die_width(t));
    ids->pkg_id = apicid >> apicid_pkg_offset(t);
}

static inline apic_id_t x86_apicid_from_cpu_idx(const X86CPUTopoInfo *t, unsigned cpu_index)
{
    X86CPUTopoIDs ids;
    x86_topo_ids_from_idx(t, cpu_index, &ids);
    return x86_apicid_from_topo_ids(t, &ids);
}
