// The abstract "x86-machine": the switches for SMM, ACPI, the PIT and the
// PIC, the OEM identifiers of the ACPI table headers, and the map from CPU
// index to APIC ID with the list of possible CPU slots.
#include "util/osdep.h"
#include "hw/i386/x86.h"
#include "hw/i386/topology.h"
#include "hw/core/cpu.h"
#include "hw/core/numa.h"
#include "hw/intc/apic.h"
#include "system/cpus.h"
#include "accel/dummy-cpus.h"
#include "exec/cpu-common.h"
#include "target/i386/cpu.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-common.h"
#include "zapi/zapi-visit-machine.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"

bool x86_machine_is_smm_enabled(const X86MachineState *x86ms)
{
    if (x86ms->smm == ON_OFF_AUTO_OFF) {
        return false;
    }
    if (tcg_allowed || ztest_allowed) {
        return true;
    }
    if (x86ms->smm == ON_OFF_AUTO_ON) {
        error_report("System Management Mode not supported by this hypervisor.");
        exit(1);
    }
    return false;
}

bool x86_machine_is_acpi_enabled(const X86MachineState *x86ms)
{
    return x86ms->acpi != ON_OFF_AUTO_OFF;
}

void init_topo_info(X86CPUTopoInfo *topo_info, const X86MachineState *x86ms)
{
    const MachineState *ms = MACHINE(x86ms);
    topo_info->dies_per_pkg = ms->smp.dies;
    topo_info->modules_per_die = ms->smp.modules;
    topo_info->cores_per_module = ms->smp.cores;
    topo_info->threads_per_core = ms->smp.threads;
}

uint32_t x86_cpu_apic_id_from_index(X86MachineState *x86ms, unsigned int cpu_index)
{
    X86CPUTopoInfo topo_info;
    init_topo_info(&topo_info, x86ms);
    return x86_apicid_from_cpu_idx(&topo_info, cpu_index);
}

const CPUArchIdList *x86_possible_cpu_arch_ids(MachineState *ms)
{
    unsigned int max_cpus = ms->smp.max_cpus;
    if (ms->possible_cpus) {
        g_assert((unsigned)ms->possible_cpus->len == max_cpus);
        return ms->possible_cpus;
    }
    X86MachineState *x86ms = X86_MACHINE(ms);
    X86CPUTopoInfo topo_info;
    init_topo_info(&topo_info, x86ms);
    ms->possible_cpus = static_cast<CPUArchIdList *>(
        g_malloc0(sizeof(CPUArchIdList) + sizeof(CPUArchId) * max_cpus));
    ms->possible_cpus->len = (int)max_cpus;
    for (unsigned i = 0; i < max_cpus; i++) {
        CPUArchId *slot = &ms->possible_cpus->cpus[i];
        slot->type = ms->cpu_type;
        slot->vcpus_count = 1;
        slot->arch_id = x86_cpu_apic_id_from_index(x86ms, i);
        X86CPUTopoIDs ids;
        x86_topo_ids_from_apicid((apic_id_t)slot->arch_id, &topo_info, &ids);
        slot->props.has_socket_id = true;
        slot->props.socket_id = ids.pkg_id;
        if (ms->smp.dies > 1) {
            slot->props.has_die_id = true;
            slot->props.die_id = ids.die_id;
        }
        if (ms->smp.modules > 1) {
            slot->props.has_module_id = true;
            slot->props.module_id = ids.module_id;
        }
        slot->props.has_core_id = true;
        slot->props.core_id = ids.core_id;
        slot->props.has_thread_id = true;
        slot->props.thread_id = ids.smt_id;
    }
    return ms->possible_cpus;
}

CpuInstanceProperties x86_cpu_index_to_props(MachineState *ms, unsigned cpu_index)
{
    const CPUArchIdList *possible_cpus = MACHINE_GET_CLASS(ms)->possible_cpu_arch_ids(ms);
    g_assert(cpu_index < (unsigned)possible_cpus->len);
    return possible_cpus->cpus[cpu_index].props;
}

int64_t x86_get_default_cpu_node_id(const MachineState *ms, int idx)
{
    // Whole packages go to the nodes in turn.
    const CPUArchIdList *possible_cpus =
        MACHINE_GET_CLASS(ms)->possible_cpu_arch_ids(const_cast<MachineState *>(ms));
    g_assert(idx < possible_cpus->len);
    X86CPUTopoIDs topo_ids;
    X86CPUTopoInfo topo_info;
    init_topo_info(&topo_info, X86_MACHINE(ms));
    x86_topo_ids_from_apicid((apic_id_t)possible_cpus->cpus[idx].arch_id, &topo_info, &topo_ids);
    return topo_ids.pkg_id % ms->numa_state->num_nodes;
}

static int x86_kvm_type(MachineState *, const char *vm_type)
{
    // No x86 machine has a kernel-VM type property.
    g_assert(!vm_type);
    return 0;
}

void x86_nmi(Object *)
{
    CPUState *cs;
    CPU_FOREACH(cs)
    {
        X86CPU *cpu = X86_CPU(cs);
        if (cpu->apic_state && cpu_is_apic_enabled(cpu->apic_state)) {
            apic_deliver_nmi(cpu->apic_state);
        } else {
            cpu_interrupt(cs, CPU_INTERRUPT_NMI);
        }
    }
}

// ---- Properties ------------------------------------------------------------------------

static OnOffAuto *x86_switch_field(Object *obj, const char *name)
{
    X86MachineState *x86ms = X86_MACHINE(obj);
    if (!strcmp(name, X86_MACHINE_SMM)) {
        return &x86ms->smm;
    }
    if (!strcmp(name, X86_MACHINE_ACPI)) {
        return &x86ms->acpi;
    }
    if (!strcmp(name, X86_MACHINE_PIT)) {
        return &x86ms->pit;
    }
    g_assert(!strcmp(name, X86_MACHINE_PIC));
    return &x86ms->pic;
}

static void x86_machine_get_switch(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    OnOffAuto value = *x86_switch_field(obj, name);
    visit_type_OnOffAuto(v, name, &value, errp);
}

static void x86_machine_set_switch(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    visit_type_OnOffAuto(v, name, x86_switch_field(obj, name), errp);
}

static char *x86_machine_get_oem_id(Object *obj, Error **)
{
    return g_strdup(X86_MACHINE(obj)->oem_id);
}

// Copies VALUE into the SIZE-character buffer FIELD, padded with NULs.
static void x86_machine_set_oem(char *field, size_t size, const char *value, const char *what,
                                Error **errp)
{
    size_t len = strlen(value);
    if (len > size) {
        error_setg(errp, "User specified %s value is bigger than %zu bytes in size", what, size);
        return;
    }
    memset(field, 0, size + 1);
    memcpy(field, value, len);
}

static void x86_machine_set_oem_id(Object *obj, const char *value, Error **errp)
{
    x86_machine_set_oem(X86_MACHINE(obj)->oem_id, 6, value, X86_MACHINE_OEM_ID, errp);
}

static char *x86_machine_get_oem_table_id(Object *obj, Error **)
{
    return g_strdup(X86_MACHINE(obj)->oem_table_id);
}

static void x86_machine_set_oem_table_id(Object *obj, const char *value, Error **errp)
{
    x86_machine_set_oem(X86_MACHINE(obj)->oem_table_id, 8, value, X86_MACHINE_OEM_TABLE_ID, errp);
}

static void x86_machine_get_bus_lock_ratelimit(Object *obj, Visitor *v, const char *name, void *,
                                               Error **errp)
{
    uint64_t value = X86_MACHINE(obj)->bus_lock_ratelimit;
    visit_type_uint64(v, name, &value, errp);
}

static void x86_machine_set_bus_lock_ratelimit(Object *obj, Visitor *v, const char *name, void *,
                                               Error **errp)
{
    visit_type_uint64(v, name, &X86_MACHINE(obj)->bus_lock_ratelimit, errp);
}

static void machine_get_sgx_epc(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    SgxEPCList *list = X86_MACHINE(obj)->sgx_epc_list;
    visit_type_SgxEPCList(v, name, &list, errp);
}

static void machine_set_sgx_epc(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    X86MachineState *x86ms = X86_MACHINE(obj);
    SgxEPCList *list = nullptr;
    if (!visit_type_SgxEPCList(v, name, &list, errp)) {
        return;
    }
    SgxEPCList *old = x86ms->sgx_epc_list;
    x86ms->sgx_epc_list = list;
    zapi_free_SgxEPCList(old);
}

static void x86_machine_initfn(Object *obj)
{
    X86MachineState *x86ms = X86_MACHINE(obj);
    x86ms->smm = ON_OFF_AUTO_AUTO;
    x86ms->acpi = ON_OFF_AUTO_AUTO;
    x86ms->pit = ON_OFF_AUTO_AUTO;
    x86ms->pic = ON_OFF_AUTO_AUTO;
    x86ms->pci_irq_mask = 0x0e20;
    // Room for the terminating NUL after the full-width identifiers.
    x86ms->oem_id = static_cast<char *>(g_malloc0(7));
    memcpy(x86ms->oem_id, ACPI_BUILD_APPNAME6, 6);
    x86ms->oem_table_id = static_cast<char *>(g_malloc0(9));
    memcpy(x86ms->oem_table_id, ACPI_BUILD_APPNAME8, 8);
    x86ms->bus_lock_ratelimit = 0;
}

static void x86_machine_finalize(Object *obj)
{
    X86MachineState *x86ms = X86_MACHINE(obj);
    g_free(x86ms->oem_id);
    g_free(x86ms->oem_table_id);
    zapi_free_SgxEPCList(x86ms->sgx_epc_list);
    // The slot list is this layer's (x86_possible_cpu_arch_ids).
    MachineState *ms = MACHINE(obj);
    g_free(ms->possible_cpus);
    ms->possible_cpus = nullptr;
}

static void x86_machine_class_init(ObjectClass *oc, const void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->get_default_cpu_node_id = x86_get_default_cpu_node_id;
    mc->possible_cpu_arch_ids = x86_possible_cpu_arch_ids;
    mc->cpu_index_to_instance_props = x86_cpu_index_to_props;
    mc->kvm_type = x86_kvm_type;
    NMI_CLASS(oc)->raise_nmi = x86_nmi;

    static const struct {
        const char *name, *desc;
    } switches[] = {
        {X86_MACHINE_SMM, "Enable SMM"},
        {X86_MACHINE_ACPI, "Enable ACPI"},
        {X86_MACHINE_PIT, "Enable i8254 PIT"},
        {X86_MACHINE_PIC, "Enable i8259 PIC"},
    };
    for (const auto &s : switches) {
        object_class_property_add(oc, s.name, "OnOffAuto", nullptr, x86_machine_get_switch,
                                  x86_machine_set_switch, nullptr, nullptr);
        object_class_property_set_description(oc, s.name, s.desc);
    }
    object_class_property_add_str(oc, X86_MACHINE_OEM_ID, x86_machine_get_oem_id,
                                  x86_machine_set_oem_id);
    object_class_property_set_description(oc, X86_MACHINE_OEM_ID,
                                          "Override the default value of field OEMID in ACPI "
                                          "table header.The string may be up to 6 bytes in size");
    object_class_property_add_str(oc, X86_MACHINE_OEM_TABLE_ID, x86_machine_get_oem_table_id,
                                  x86_machine_set_oem_table_id);
    object_class_property_set_description(oc, X86_MACHINE_OEM_TABLE_ID,
                                          "Override the default value of field OEM Table ID in "
                                          "ACPI table header.The string may be up to 8 bytes in "
                                          "size");
    object_class_property_add(oc, X86_MACHINE_BUS_LOCK_RATELIMIT, "uint64_t", nullptr,
                              x86_machine_get_bus_lock_ratelimit,
                              x86_machine_set_bus_lock_ratelimit, nullptr, nullptr);
    object_class_property_set_description(oc, X86_MACHINE_BUS_LOCK_RATELIMIT,
                                          "Set the ratelimit for the bus locks acquired in VMs");
    object_class_property_add(oc, "sgx-epc", "SgxEPC", nullptr, machine_get_sgx_epc,
                              machine_set_sgx_epc, nullptr, nullptr);
    object_class_property_set_description(oc, "sgx-epc", "SGX EPC device");
}

static void x86_machine_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_NMI}, {}};
    static const TypeInfo x86_machine_info = {
        .name = TYPE_X86_MACHINE,
        .parent = TYPE_MACHINE,
        .instance_size = sizeof(X86MachineState),
        .instance_init = x86_machine_initfn,
        .instance_finalize = x86_machine_finalize,
        .abstract = true,
        .class_size = sizeof(X86MachineClass),
        .class_init = x86_machine_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&x86_machine_info);
}

type_init(x86_machine_register_types)
