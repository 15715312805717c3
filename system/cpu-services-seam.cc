// Stand-in for the vCPU model's services as watchpoints, the debugger path,
// memory save and the mapping lists reach them.  Registered vCPUs carry the
// operations their class would have; without an operation the documented
// fallback applies (no translation, paging off, no mapping walk, no TLB to
// flush).  No migration exists yet, so guest RAM is never being loaded.
#include "util/osdep.h"
#include "system/cpu-services.h"
#include "system/address-spaces.h"
#include "util/error.h"

namespace {

struct CPURecord {
    CPUState *cpu = nullptr;
    const CPUServicesOps *ops = nullptr;
    AddressSpace *as = nullptr;
    CPUWatchpointList watchpoints = {};
    ZTAILQ_ENTRY(CPURecord) node = {};
};

ZTAILQ_HEAD(CPURecordList, CPURecord) cpu_records = ZTAILQ_HEAD_INITIALIZER(cpu_records);

CPURecord *cpu_record(const CPUState *cpu)
{
    CPURecord *r;
    ZTAILQ_FOREACH(r, &cpu_records, node) {
        if (r->cpu == cpu) {
            return r;
        }
    }
    return nullptr;
}

CPURecord *cpu_record_nofail(const CPUState *cpu)
{
    CPURecord *r = cpu_record(cpu);
    assert(r);
    return r;
}

} // namespace

void cpu_services_register(CPUState *cpu, const CPUServicesOps *ops, AddressSpace *as)
{
    assert(!cpu_record(cpu));
    CPURecord *r = new CPURecord;
    r->cpu = cpu;
    r->ops = ops;
    r->as = as;
    ZTAILQ_INIT(&r->watchpoints);
    ZTAILQ_INSERT_TAIL(&cpu_records, r, node);
}

void cpu_services_unregister(CPUState *cpu)
{
    CPURecord *r = cpu_record_nofail(cpu);
    CPUWatchpoint *wp, *next;
    ZTAILQ_FOREACH_SAFE(wp, &r->watchpoints, entry, next) {
        cpu_watchpoint_remove_by_ref(cpu, wp);
    }
    ZTAILQ_REMOVE(&cpu_records, r, node);
    delete r;
}

CPUState *zuvo_get_cpu(int index)
{
    CPURecord *r;
    ZTAILQ_FOREACH(r, &cpu_records, node) {
        if (r->cpu->cpu_index == index) {
            return r->cpu;
        }
    }
    return nullptr;
}

CPUState *cpu_services_first(void)
{
    CPURecord *r = ZTAILQ_FIRST(&cpu_records);
    return r ? r->cpu : nullptr;
}

CPUState *cpu_services_next(CPUState *cpu)
{
    CPURecord *r = ZTAILQ_NEXT(cpu_record_nofail(cpu), node);
    return r ? r->cpu : nullptr;
}

CPUWatchpointList *cpu_watchpoint_list(CPUState *cpu)
{
    return &cpu_record_nofail(cpu)->watchpoints;
}

void cpu_synchronize_state(CPUState *)
{
    // Translated code keeps the register state current: nothing to fetch.
}

bool cpu_translate_for_debug(CPUState *cpu, vaddr addr, TranslateForDebugResult *result)
{
    const CPUServicesOps *ops = cpu_record_nofail(cpu)->ops;
    return ops && ops->translate_for_debug && ops->translate_for_debug(cpu, addr, result);
}

int cpu_asidx_from_attrs(CPUState *, MemTxAttrs)
{
    // No vCPU class here has more than its default address space.
    return 0;
}

AddressSpace *cpu_services_address_space(CPUState *cpu, int asidx)
{
    assert(asidx == 0);
    AddressSpace *as = cpu_record_nofail(cpu)->as;
    return as ? as : &address_space_memory;
}

bool cpu_paging_enabled(const CPUState *cpu)
{
    const CPUServicesOps *ops = cpu_record_nofail(cpu)->ops;
    return ops && ops->get_paging_enabled && ops->get_paging_enabled(cpu);
}

bool cpu_get_memory_mapping(CPUState *cpu, MemoryMappingList *list, Error **errp)
{
    const CPUServicesOps *ops = cpu_record_nofail(cpu)->ops;
    if (!ops || !ops->get_memory_mapping) {
        error_setg(errp, "Obtaining memory mappings is unsupported on this CPU.");
        return false;
    }
    return ops->get_memory_mapping(cpu, list, errp);
}

void tlb_flush(CPUState *cpu)
{
    const CPUServicesOps *ops = cpu_record_nofail(cpu)->ops;
    if (ops && ops->tlb_flush) {
        ops->tlb_flush(cpu);
    }
}

void tlb_flush_page(CPUState *cpu, vaddr addr)
{
    const CPUServicesOps *ops = cpu_record_nofail(cpu)->ops;
    if (ops && ops->tlb_flush_page) {
        ops->tlb_flush_page(cpu, addr);
    }
}

bool migration_guest_ram_loading(void)
{
    return false;
}
