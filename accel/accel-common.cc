// The abstract accelerator types, finding an accelerator by name and the
// per-vCPU hooks that connect a CPU to the accelerator in use.
#include "util/osdep.h"
#include "accel/accel.h"
#include "accel/target-info.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"

AccelClass *accel_find(const char *opt_name)
{
    char *class_name = g_strdup_printf(ACCEL_CLASS_NAME("%s"), opt_name);
    ObjectClass *oc = module_object_class_by_name(class_name);
    g_free(class_name);
    return oc ? ACCEL_CLASS(oc) : nullptr;
}

AccelState *current_accel(void)
{
    if (!current_machine || !current_machine->accelerator) {
        return nullptr;
    }
    return ACCEL(current_machine->accelerator);
}

const char *current_accel_name(void)
{
    AccelState *accel = current_accel();
    return accel ? object_class_get_name(object_get_class(OBJECT(accel))) : nullptr;
}

static AccelClass *current_accel_class(void)
{
    AccelState *accel = current_accel();
    return accel ? ACCEL_GET_CLASS(accel) : nullptr;
}

typedef struct AccelCPUBinding {
    AccelCPUClass *acc = nullptr;
} AccelCPUBinding;

static void accel_init_cpu_int_aux(ObjectClass *klass, void *opaque)
{
    CPUClass *cc = reinterpret_cast<CPUClass *>(
        object_class_dynamic_cast_assert(klass, TYPE_CPU, __FILE__, __LINE__, __func__));
    AccelCPUClass *acc = static_cast<AccelCPUBinding *>(opaque)->acc;
    cc->accel_cpu = acc;
    if (acc->cpu_class_init) {
        acc->cpu_class_init(cc);
    }
}

static void accel_init_cpu_interfaces(AccelClass *ac)
{
    const char *ac_name = object_class_get_name(OBJECT_CLASS(ac));
    const char *cpu_resolving_type = target_cpu_type();
    char *acc_name = g_strdup_printf("%s-%s", ac_name, cpu_resolving_type);
    ObjectClass *acc = object_class_by_name(acc_name);
    g_free(acc_name);
    if (!acc) {
        return;
    }
    AccelCPUBinding binding = {.acc = reinterpret_cast<AccelCPUClass *>(acc)};
    object_class_foreach(accel_init_cpu_int_aux, cpu_resolving_type, false, &binding);
}

void accel_init_interfaces(AccelClass *ac)
{
    accel_init_ops_interfaces(ac);
    accel_init_cpu_interfaces(ac);
}

void accel_cpu_instance_init(CPUState *cpu)
{
    if (cpu->cc && cpu->cc->accel_cpu && cpu->cc->accel_cpu->cpu_instance_init) {
        cpu->cc->accel_cpu->cpu_instance_init(cpu);
    }
}

bool accel_cpu_common_realize(CPUState *cpu, Error **errp)
{
    AccelCPUClass *acc = cpu->cc ? cpu->cc->accel_cpu : nullptr;
    if (acc && acc->cpu_target_realize && !acc->cpu_target_realize(cpu, errp)) {
        return false;
    }
    AccelClass *ac = current_accel_class();
    if (ac && ac->cpu_common_realize && !ac->cpu_common_realize(cpu, errp)) {
        return false;
    }
    if (ac && ac->ops && ac->ops->cpu_target_realize && !ac->ops->cpu_target_realize(cpu, errp)) {
        return false;
    }
    return true;
}

void accel_cpu_common_unrealize(CPUState *cpu)
{
    AccelClass *ac = current_accel_class();
    if (ac && ac->cpu_common_unrealize) {
        ac->cpu_common_unrealize(cpu);
    }
}

int accel_supports_guest_debug(AccelState *accel)
{
    return accel->gdbstub.sstep_flags & ACCEL_SSTEP_ENABLE;
}

static const TypeInfo accel_type = {
    .name = TYPE_ACCEL,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(AccelState),
    .abstract = true,
    .class_size = sizeof(AccelClass),
};

static void register_accel_types(void)
{
    type_register_static(&accel_type);
    // The name of the per-CPU-type accelerator class depends on the target,
    // so its record is built at start; both live as long as the program.
    static char *accel_cpu_name = g_strconcat("accel-", target_cpu_type(), nullptr);
    static const TypeInfo accel_cpu_type = {
        .name = accel_cpu_name,
        .parent = TYPE_OBJECT,
        .abstract = true,
        .class_size = sizeof(AccelCPUClass),
    };
    type_register_static(&accel_cpu_type);
}

type_init(register_accel_types)
