// The human monitor's machine commands: thin printers over the management
// handlers.
#include "util/osdep.h"
#include "util/error.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "zapi/zapi-commands-accel.h"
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
