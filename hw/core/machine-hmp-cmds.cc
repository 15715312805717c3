// The human monitor's machine commands: thin printers over the management
// handlers.
#include "util/osdep.h"
#include "util/error.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "zobject/zdict.h"
#include "zapi/zapi-commands-accelerator.h"
#include "zapi/string-output-visitor.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zapi/zapi-builtin-visit.h"
#include "zapi/zapi-commands-machine.h"

void hmp_system_reset(MonitorHMP *, const ZDict *)
{
    zmp_system_reset(nullptr);
}

void hmp_system_powerdown(MonitorHMP *, const ZDict *)
{
    zmp_system_powerdown(nullptr);
}

void hmp_system_wakeup(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    zmp_system_wakeup(&err);
    hmp_handle_error(mon, err);
}

void hmp_nmi(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    zmp_inject_nmi(&err);
    hmp_handle_error(mon, err);
}

void hmp_info_cpus(MonitorHMP *mon, const ZDict *)
{
    static const char suffix[] = "-i386-cpu";
    CpuInfoFastList *list = zmp_query_cpus_fast(nullptr);
    int current = monitor_hmp_get_cpu_index(mon);

    for (CpuInfoFastList *cpu = list; cpu; cpu = cpu->next) {
        const char *type = cpu->value->zom_type;
        size_t len = strlen(type);
        // The model is the type name without its CPU-type suffix.
        if (len >= strlen(suffix) && !strcmp(type + len - strlen(suffix), suffix)) {
            len -= strlen(suffix);
        }
        monitor_hmp_printf(mon, "%c CPU #%lld:", cpu->value->cpu_index == current ? '*' : ' ',
                           (long long)cpu->value->cpu_index);
        monitor_hmp_printf(mon, " thread_id=%lld model=%.*s\n", (long long)cpu->value->thread_id,
                           int(len), type);
    }
    zapi_free_CpuInfoFastList(list);
}

void hmp_info_uuid(MonitorHMP *mon, const ZDict *)
{
    UuidInfo *info = zmp_query_uuid(nullptr);
    monitor_hmp_printf(mon, "%s\n", info->UUID);
    zapi_free_UuidInfo(info);
}

void hmp_info_kvm(MonitorHMP *mon, const ZDict *)
{
    KvmInfo *info = zmp_query_kvm(nullptr);
    monitor_hmp_printf(mon, "kvm support: ");
    if (info->present) {
        monitor_hmp_printf(mon, "%s\n", info->enabled ? "enabled" : "disabled");
    } else {
        monitor_hmp_printf(mon, "not compiled\n");
    }
    zapi_free_KvmInfo(info);
}

void hmp_info_accelerators(MonitorHMP *mon, const ZDict *)
{
    AcceleratorInfo *info = zmp_query_accelerators(nullptr);
    for (AcceleratorList *a = info->present; a; a = a->next) {
        const char *name = zapi_enum_lookup(&Accelerator_lookup, a->value);
        monitor_hmp_printf(mon, a->value == info->enabled ? "[%s]" : "%s", name);
        monitor_hmp_printf(mon, "%c", a->next ? ' ' : '\n');
    }
    zapi_free_AcceleratorInfo(info);
}

void hmp_info_memory_size_summary(MonitorHMP *mon, const ZDict *)
{
    MemoryInfo *info = zmp_query_memory_size_summary(nullptr);
    monitor_hmp_printf(mon, "base memory: %llu\n", (unsigned long long)info->base_memory);
    if (info->has_plugged_memory) {
        monitor_hmp_printf(mon, "plugged memory: %llu\n", (unsigned long long)info->plugged_memory);
    }
    zapi_free_MemoryInfo(info);
}

void hmp_balloon(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_balloon(zdict_get_int(zdict, "value"), &err);
    hmp_handle_error(mon, err);
}

void hmp_info_balloon(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    BalloonInfo *info = zmp_query_balloon(&err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    monitor_hmp_printf(mon, "balloon: actual=%lld\n", (long long)(info->actual >> 20));
    zapi_free_BalloonInfo(info);
}

void hmp_info_memdev(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    MemdevList *list = zmp_query_memdev(&err);

    for (MemdevList *m = list; m; m = m->next) {
        Memdev *dev = m->value;
        char *nodes = nullptr;
        Visitor *v = string_output_visitor_new(false, &nodes);
        visit_type_uint16List(v, nullptr, &dev->host_nodes, nullptr);
        visit_complete(v, &nodes);
        visit_free(v);
        monitor_hmp_printf(mon, "memory backend: %s\n", dev->id);
        monitor_hmp_printf(mon, "  size:  %lld\n", (long long)dev->size);
        monitor_hmp_printf(mon, "  merge: %s\n", dev->merge ? "true" : "false");
        monitor_hmp_printf(mon, "  dump: %s\n", dev->dump ? "true" : "false");
        monitor_hmp_printf(mon, "  prealloc: %s\n", dev->prealloc ? "true" : "false");
        monitor_hmp_printf(mon, "  share: %s\n", dev->share ? "true" : "false");
        if (dev->has_reserve) {
            monitor_hmp_printf(mon, "  reserve: %s\n", dev->reserve ? "true" : "false");
        }
        monitor_hmp_printf(mon, "  policy: %s\n",
                           zapi_enum_lookup(&HostMemPolicy_lookup, dev->policy));
        monitor_hmp_printf(mon, "  host nodes: %s\n", nodes);
        g_free(nodes);
    }
    monitor_hmp_printf(mon, "\n");
    zapi_free_MemdevList(list);
    hmp_handle_error(mon, err);
}

void hmp_info_memory_devices(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    MemoryDeviceInfoList *list = zmp_query_memory_devices(&err);

    for (MemoryDeviceInfoList *m = list; m; m = m->next) {
        MemoryDeviceInfo *value = m->value;
        const char *kind = zapi_enum_lookup(&MemoryDeviceInfoKind_lookup, value->type);
        switch (value->type) {
        case MEMORY_DEVICE_INFO_KIND_DIMM:
        case MEMORY_DEVICE_INFO_KIND_NVDIMM: {
            PCDIMMDeviceInfo *di = value->type == MEMORY_DEVICE_INFO_KIND_DIMM
                                       ? value->u.dimm.data
                                       : value->u.nvdimm.data;
            monitor_hmp_printf(mon, "Memory device [%s]: \"%s\"\n", kind, di->id ? di->id : "");
            monitor_hmp_printf(mon, "  addr: 0x%llx\n", (unsigned long long)di->addr);
            monitor_hmp_printf(mon, "  slot: %lld\n", (long long)di->slot);
            monitor_hmp_printf(mon, "  node: %lld\n", (long long)di->node);
            monitor_hmp_printf(mon, "  size: %llu\n", (unsigned long long)di->size);
            monitor_hmp_printf(mon, "  memdev: %s\n", di->memdev);
            monitor_hmp_printf(mon, "  hotplugged: %s\n", di->hotplugged ? "true" : "false");
            monitor_hmp_printf(mon, "  hotpluggable: %s\n", di->hotpluggable ? "true" : "false");
            break;
        }
        case MEMORY_DEVICE_INFO_KIND_VIRTIO_PMEM: {
            VirtioPMEMDeviceInfo *vpi = value->u.virtio_pmem.data;
            monitor_hmp_printf(mon, "Memory device [%s]: \"%s\"\n", kind, vpi->id ? vpi->id : "");
            monitor_hmp_printf(mon, "  memaddr: 0x%llx\n", (unsigned long long)vpi->memaddr);
            monitor_hmp_printf(mon, "  size: %llu\n", (unsigned long long)vpi->size);
            monitor_hmp_printf(mon, "  memdev: %s\n", vpi->memdev);
            break;
        }
        case MEMORY_DEVICE_INFO_KIND_VIRTIO_MEM: {
            VirtioMEMDeviceInfo *vmi = value->u.virtio_mem.data;
            monitor_hmp_printf(mon, "Memory device [%s]: \"%s\"\n", kind, vmi->id ? vmi->id : "");
            monitor_hmp_printf(mon, "  memaddr: 0x%llx\n", (unsigned long long)vmi->memaddr);
            monitor_hmp_printf(mon, "  node: %lld\n", (long long)vmi->node);
            monitor_hmp_printf(mon, "  requested-size: %llu\n",
                               (unsigned long long)vmi->requested_size);
            monitor_hmp_printf(mon, "  size: %llu\n", (unsigned long long)vmi->size);
            monitor_hmp_printf(mon, "  max-size: %llu\n", (unsigned long long)vmi->max_size);
            monitor_hmp_printf(mon, "  block-size: %llu\n", (unsigned long long)vmi->block_size);
            monitor_hmp_printf(mon, "  memdev: %s\n", vmi->memdev);
            break;
        }
        case MEMORY_DEVICE_INFO_KIND_SGX_EPC: {
            SgxEPCDeviceInfo *se = value->u.sgx_epc.data;
            monitor_hmp_printf(mon, "Memory device [%s]: \"%s\"\n", kind, se->id ? se->id : "");
            monitor_hmp_printf(mon, "  memaddr: 0x%llx\n", (unsigned long long)se->memaddr);
            monitor_hmp_printf(mon, "  size: %llu\n", (unsigned long long)se->size);
            monitor_hmp_printf(mon, "  node: %lld\n", (long long)se->node);
            monitor_hmp_printf(mon, "  memdev: %s\n", se->memdev);
            break;
        }
        case MEMORY_DEVICE_INFO_KIND_HV_BALLOON: {
            HvBalloonDeviceInfo *hi = value->u.hv_balloon.data;
            monitor_hmp_printf(mon, "Memory device [%s]: \"%s\"\n", kind, hi->id ? hi->id : "");
            if (hi->has_memaddr) {
                monitor_hmp_printf(mon, "  memaddr: 0x%llx\n", (unsigned long long)hi->memaddr);
            }
            monitor_hmp_printf(mon, "  max-size: %llu\n", (unsigned long long)hi->max_size);
            if (hi->memdev) {
                monitor_hmp_printf(mon, "  memdev: %s\n", hi->memdev);
            }
            break;
        }
        case MEMORY_DEVICE_INFO_KIND_SP_MEM: {
            SpMemDeviceInfo *sp = value->u.sp_mem.data;
            monitor_hmp_printf(mon, "Memory device [%s]: \"%s\"\n", kind, sp->id ? sp->id : "");
            monitor_hmp_printf(mon, "  addr: 0x%llx\n", (unsigned long long)sp->addr);
            monitor_hmp_printf(mon, "  node: %lld\n", (long long)sp->node);
            monitor_hmp_printf(mon, "  size: %llu\n", (unsigned long long)sp->size);
            monitor_hmp_printf(mon, "  memdev: %s\n", sp->memdev);
            break;
        }
        default:
            g_assert_not_reached();
        }
    }
    zapi_free_MemoryDeviceInfoList(list);
    hmp_handle_error(mon, err);
}

void hmp_info_hotpluggable_cpus(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    HotpluggableCPUList *list = zmp_query_hotpluggable_cpus(&err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    monitor_hmp_printf(mon, "Hotpluggable CPUs:\n");
    for (HotpluggableCPUList *l = list; l; l = l->next) {
        HotpluggableCPU *cpu = l->value;
        CpuInstanceProperties *c = cpu->props;
        monitor_hmp_printf(mon, "  type: \"%s\"\n", cpu->type);
        monitor_hmp_printf(mon, "  vcpus_count: \"%llu\"\n", (unsigned long long)cpu->vcpus_count);
        if (cpu->zom_path) {
            monitor_hmp_printf(mon, "  zom_path: \"%s\"\n", cpu->zom_path);
        }
        monitor_hmp_printf(mon, "  CPUInstance Properties:\n");
        const struct {
            const char *name;
            bool present;
            int64_t value;
        } props[] = {
            {"node-id", c->has_node_id, c->node_id},
            {"drawer-id", c->has_drawer_id, c->drawer_id},
            {"book-id", c->has_book_id, c->book_id},
            {"socket-id", c->has_socket_id, c->socket_id},
            {"die-id", c->has_die_id, c->die_id},
            {"cluster-id", c->has_cluster_id, c->cluster_id},
            {"module-id", c->has_module_id, c->module_id},
            {"core-id", c->has_core_id, c->core_id},
            {"thread-id", c->has_thread_id, c->thread_id},
        };
        for (const auto &p : props) {
            if (p.present) {
                monitor_hmp_printf(mon, "    %s: \"%llu\"\n", p.name, (unsigned long long)p.value);
            }
        }
    }
    zapi_free_HotpluggableCPUList(list);
}

void hmp_info_vm_generation_id(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    GuidInfo *info = zmp_query_vm_generation_id(&err);
    if (info) {
        monitor_hmp_printf(mon, "%s\n", info->guid);
    }
    hmp_handle_error(mon, err);
    zapi_free_GuidInfo(info);
}

// The MOS 6522 VIA is a device of other boards; this PC has none, so there
// is never a register set to list.
void hmp_info_via(MonitorHMP *, const ZDict *) {}
