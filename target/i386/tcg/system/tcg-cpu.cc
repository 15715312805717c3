// The code generator's x86 CPU class (see the header).  In the "cpu-smm"
// space the SMRAM alias sits above system memory, so accesses made in SMM
// see SMRAM wherever the host bridge opens it.
#include "util/osdep.h"
#include "util/error.h"
#include "util/module.h"
#include "accel/accel.h"
#include "hw/core/boards.h"
#include "system/address-spaces.h"
#include "system/memory.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/tcg/system/tcg-cpu.h"
#include "zom/object.h"

namespace
{

// The extended-state layout the helpers save and restore.
struct XsaveOffset {
    int component;
    uint32_t offset;
};

constexpr XsaveOffset kXsaveOffsets[] = {
    {0, 0},    {1, 0},    {2, 576},  {3, 960},  {4, 1024},
    {5, 1088}, {6, 1152}, {7, 1664}, {9, 2688}, {19, 960},
};

const PropValue x86_tcg_default_props[] = {
    {"vme", "off"},
    {nullptr, nullptr},
};

} // namespace

void x86_tcg_cpu_instance_init(CPUState *cs)
{
    X86CPU *cpu = X86_CPU(cs);
    if (X86_CPU_GET_CLASS(cpu)->model) {
        x86_cpu_apply_props(cpu, x86_tcg_default_props);
    }
    for (const XsaveOffset &x : kXsaveOffsets) {
        x86_ext_save_areas[x.component].offset = x.offset;
    }
}

bool tcg_cpu_realizefn(CPUState *cs, Error **)
{
    X86CPU *cpu = X86_CPU(cs);
    // The CPU record is not a full object yet, so the regions own
    // themselves.
    cpu->cpu_as_root = g_new0(MemoryRegion, 1);
    cpu->cpu_as_mem = g_new0(MemoryRegion, 1);
    memory_region_init(cpu->cpu_as_root, nullptr, "memory", UINT64_MAX);
    memory_region_set_enabled(cpu->cpu_as_root, true);
    memory_region_init_alias(cpu->cpu_as_mem, nullptr, "memory", get_system_memory(), 0,
                             UINT64_MAX);
    memory_region_add_subregion_overlap(cpu->cpu_as_root, 0, cpu->cpu_as_mem, 0);
    memory_region_set_enabled(cpu->cpu_as_mem, true);

    cpu_address_space_init(cs, 0, "cpu-memory", cs->memory ? cs->memory : get_system_memory());
    cpu_address_space_init(cs, 1, "cpu-smm", cpu->cpu_as_root);

    cpu->machine_done.notify = tcg_cpu_machine_done;
    zuvo_add_machine_init_done_notifier(&cpu->machine_done);
    return true;
}

void tcg_cpu_machine_done(Notifier *n, void *)
{
    X86CPU *cpu = container_of(n, X86CPU, machine_done);
    Object *obj = object_resolve_path("/machine/smram", nullptr);
    if (!obj) {
        // No SMRAM: SMM sees plain system memory.
        return;
    }
    MemoryRegion *smram = MEMORY_REGION(obj);
    cpu->smram = g_new0(MemoryRegion, 1);
    memory_region_init_alias(cpu->smram, nullptr, "smram", smram, 0, 4 * GiB);
    memory_region_set_enabled(cpu->smram, true);
    memory_region_add_subregion_overlap(cpu->cpu_as_root, 0, cpu->smram, 1);
}

namespace
{

void x86_tcg_cpu_accel_class_init(ObjectClass *oc, const void *)
{
    AccelCPUClass *acc = reinterpret_cast<AccelCPUClass *>(oc);
    acc->cpu_instance_init = x86_tcg_cpu_instance_init;
    acc->cpu_target_realize = tcg_cpu_realizefn;
}

const TypeInfo x86_tcg_cpu_accel_type = {
    .name = TYPE_TCG_ACCEL_I386_CPU,
    .parent = "accel-i386-cpu",
    .abstract = true,
    .class_init = x86_tcg_cpu_accel_class_init,
};

void x86_tcg_cpu_accel_register_types(void)
{
    type_register_static(&x86_tcg_cpu_accel_type);
}

} // namespace

type_init(x86_tcg_cpu_accel_register_types)
