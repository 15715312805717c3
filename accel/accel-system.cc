// Attaching the accelerator to the machine, loading its vCPU operations,
// the "accel-ops" type and the accelerator statistics command.
#include "util/osdep.h"
#include "accel/accel.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "monitor/hmp.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-accelerator.h"
#include "zom/object_interfaces.h"

int accel_init_machine(AccelState *accel, MachineState *ms)
{
    AccelClass *acc = ACCEL_GET_CLASS(accel);
    ms->accelerator = OBJECT(accel);
    *acc->allowed = true;
    int ret = acc->init_machine(accel, ms);
    if (ret < 0) {
        ms->accelerator = nullptr;
        *acc->allowed = false;
        object_unref(OBJECT(accel));
        return ret;
    }
    object_set_accelerator_compat_props(acc->compat_props);
    return ret;
}

void accel_setup_post(MachineState *ms)
{
    AccelState *accel = ACCEL(ms->accelerator);
    AccelClass *acc = ACCEL_GET_CLASS(accel);
    if (acc->setup_post) {
        acc->setup_post(accel);
    }
}

void accel_pre_resume(MachineState *ms, bool step_pending)
{
    AccelState *accel = ACCEL(ms->accelerator);
    AccelClass *acc = ACCEL_GET_CLASS(accel);
    if (acc->pre_resume_vm) {
        acc->pre_resume_vm(accel, step_pending);
    }
}

void accel_init_ops_interfaces(AccelClass *ac)
{
    char *ops_name = g_strdup_printf("%s-ops", object_class_get_name(OBJECT_CLASS(ac)));
    ObjectClass *oc = module_object_class_by_name(ops_name);
    if (!oc) {
        error_report("fatal: could not load module for type '%s'", ops_name);
        exit(1);
    }
    g_free(ops_name);
    AccelOpsClass *ops = OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS);
    ac->ops = ops;
    if (ops->ops_init) {
        ops->ops_init(ops);
    }
    cpus_register_accel(ops);
}

HumanReadableText *zmp_x_accel_stats(Error **)
{
    // The reply takes the text; the string object stays ours to free.
    g_autoptr(GString) buf = g_string_new("");
    AccelState *accel = current_accel();
    AccelClass *acc = accel ? ACCEL_GET_CLASS(accel) : nullptr;
    if (acc && acc->get_stats) {
        acc->get_stats(accel, buf);
    }
    if (acc && acc->ops && acc->ops->get_vcpu_stats) {
        CPUState *cpu;
        CPU_FOREACH(cpu)
        {
            acc->ops->get_vcpu_stats(cpu, buf);
        }
    }
    return human_readable_text_from_str(buf);
}

static const TypeInfo accel_ops_type = {
    .name = TYPE_ACCEL_OPS,
    .parent = TYPE_OBJECT,
    .abstract = true,
    .class_size = sizeof(AccelOpsClass),
};

static void register_accel_ops_type(void)
{
    type_register_static(&accel_ops_type);
    // The human monitor's "info accel" prints the same text.
    monitor_register_hmp_info_hrt("accel", zmp_x_accel_stats);
}

type_init(register_accel_ops_type)
