// The machine commands of the management interface: the CPU list, the
// target, the UUID, and the reset, power-down, wake-up and NMI requests.
// The CPU model commands hand the work to the x86 CPU model, since the
// target of this system is i386.
#include "util/osdep.h"
#include "util/error.h"
#include "util/uuid.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "hw/core/hotplug.h"
#include "system/runstate.h"
#include "system/system.h"
#include "target/i386/cpu-query.h"
#include "zapi/zapi-commands-machine.h"
#include "zapi/zapi-commands-machine-cpu.h"

CpuDefinitionInfoList *zmp_query_cpu_definitions(Error **errp)
{
    return zmp_query_i386_cpu_definitions(errp);
}

CpuModelExpansionInfo *zmp_query_cpu_model_expansion(CpuModelExpansionType type,
                                                     CpuModelInfo *model, Error **errp)
{
    return zmp_query_i386_cpu_model_expansion(type, model, errp);
}

CpuInfoFastList *zmp_query_cpus_fast(Error **)
{
    MachineState *ms = current_machine;
    MachineClass *mc = ms ? MACHINE_GET_CLASS(ms) : nullptr;
    CpuInfoFastList *head = nullptr;
    CpuInfoFastList **tail = &head;
    CPUState *cpu;

    // The vCPUs keep running: only fields fixed once the CPU exists are read.
    CPU_FOREACH(cpu)
    {
        CpuInfoFast *value = g_new0(CpuInfoFast, 1);
        value->cpu_index = cpu->cpu_index;
        value->zom_path = object_get_canonical_path(OBJECT(cpu));
        value->thread_id = cpu->thread_id;
        value->zom_type = g_strdup(object_get_typename(OBJECT(cpu)));
        if (mc && mc->cpu_index_to_instance_props) {
            CpuInstanceProperties *props = g_new0(CpuInstanceProperties, 1);
            *props = mc->cpu_index_to_instance_props(ms, unsigned(cpu->cpu_index));
            value->props = props;
        }
        value->target = SYS_EMU_TARGET_I386;

        CpuInfoFastList *node = g_new0(CpuInfoFastList, 1);
        node->value = value;
        *tail = node;
        tail = &node->next;
    }
    return head;
}

CurrentMachineParams *zmp_query_current_machine(Error **)
{
    CurrentMachineParams *params = g_new0(CurrentMachineParams, 1);
    params->wakeup_suspend_support = zuvo_wakeup_suspend_enabled();
    return params;
}

ZuvoTargetInfo *zmp_query_target(Error **)
{
    ZuvoTargetInfo *info = g_new0(ZuvoTargetInfo, 1);
    info->arch = SYS_EMU_TARGET_I386;
    return info;
}

UuidInfo *zmp_query_uuid(Error **)
{
    UuidInfo *info = g_new0(UuidInfo, 1);
    info->UUID = zuvo_uuid_unparse_strdup(&zuvo_uuid);
    return info;
}

void zmp_system_reset(Error **)
{
    zuvo_system_reset_request(SHUTDOWN_CAUSE_HOST_ZMP_SYSTEM_RESET);
}

void zmp_system_powerdown(Error **)
{
    zuvo_system_powerdown_request();
}

void zmp_system_wakeup(Error **errp)
{
    if (!zuvo_wakeup_suspend_enabled()) {
        error_setg(errp, "wake-up from suspend is not supported by this guest");
        return;
    }
    zuvo_system_wakeup_request(ZUVO_WAKEUP_REASON_OTHER, errp);
}

void zmp_inject_nmi(Error **errp)
{
    nmi_inject(errp);
}
