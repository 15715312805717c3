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
#include "hw/intc/intc.h"
#include "hw/mem/memory-device.h"
#include "accel/accel.h"
#include "exec/cpu-common.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-accelerator.h"
#include "system/hostmem.h"
#include "system/ramblock.h"
#include "system/runstate.h"
#include "zapi/visitor.h"
#include "zapi/zapi-builtin-visit.h"
#include "zapi/zobject-input-visitor.h"
#include "system/system.h"
#include "target/i386/cpu-query.h"
#include "zapi/zapi-commands-machine.h"

// Answers management commands by reading the running machine, the class registry and the object
// tree and copying what it finds into newly allocated reply structures, which pass to the caller.
// Commands about CPU models, memory devices, resets and NMIs are thin calls into other subsystems.
// The list builders either append through a tail pointer, which keeps the walk order, or prepend,
// which reverses it. The text replies share one helper that runs a callback over the object tree
// with a string buffer as its argument. Several queries accept a null current_machine, so they
// also work before a machine exists.
CpuDefinitionInfoList *zmp_query_cpu_definitions(Error **errp)
{
    return zmp_query_i386_cpu_definitions(errp);
}

CpuModelExpansionInfo *zmp_query_cpu_model_expansion(CpuModelExpansionType type,
                                                     CpuModelInfo *model, Error **errp)
{
    return zmp_query_i386_cpu_model_expansion(type, model, errp);
}

// Builds one entry per vCPU in CPU_FOREACH order. Without a machine, or on a board that lacks the
// cpu_index_to_instance_props hook, the entries simply carry no props.
CpuInfoFastList *zmp_query_cpus_fast(Error **)
{
    MachineState *ms = current_machine;
    MachineClass *mc = ms ? MACHINE_GET_CLASS(ms) : nullptr;
    CpuInfoFastList *head = nullptr;
    // tail points at the link to be filled next: first head itself, then the next field of the
    // newest node. An empty CPU list therefore returns null with no special case.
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

// Works on machine classes, not instances, so it can describe boards that were never created.
// Compat properties are added only if the caller passed the argument and its value is true.
MachineInfoList *zmp_query_machines(bool has_compat_props, bool compat_props, Error **)
{
    GSList *classes = object_class_get_list(TYPE_MACHINE, false);
    MachineInfoList *list = nullptr;

    // Prepending lists the machines in the reverse of the class-list order.
    for (GSList *el = classes; el; el = el->next) {
        MachineClass *mc = static_cast<MachineClass *>(el->data);
        MachineInfo *info = g_new0(MachineInfo, 1);
        info->name = g_strdup(mc->name);
        // A class that leaves max_cpus at 0 is reported as allowing one CPU, the same default that
        // machine_class_base_init applies.
        info->cpu_max = mc->max_cpus ? mc->max_cpus : 1;
        info->hotpluggable_cpus = mc->has_hotpluggable_cpus;
        info->numa_mem_supported = mc->numa_mem_supported;
        info->deprecated = mc->deprecation_reason != nullptr;
        info->acpi = object_class_property_find(OBJECT_CLASS(mc), "acpi") != nullptr;
        info->secure = object_class_is_secure(OBJECT_CLASS(mc));
        // The has_ flag and the value are set together; for other machines both stay zero from
        // g_new0, so the field counts as absent instead of being sent as false.
        if (mc->is_default) {
            info->has_is_default = true;
            info->is_default = true;
        }
        if (mc->alias) {
            info->alias = g_strdup(mc->alias);
        }
        if (const char *cpu = machine_class_default_cpu_type(mc)) {
            info->default_cpu_type = g_strdup(cpu);
        }
        if (mc->default_ram_id) {
            info->default_ram_id = g_strdup(mc->default_ram_id);
        }
        if (has_compat_props && compat_props && mc->compat_props) {
            CompatPropertyList **tail = &info->compat_props;
            // An empty array still gives an (empty) list.
            info->has_compat_props = true;
            for (guint i = 0; i < mc->compat_props->len; i++) {
                const GlobalProperty *gp =
                    static_cast<const GlobalProperty *>(g_ptr_array_index(mc->compat_props, i));
                CompatProperty *prop = g_new0(CompatProperty, 1);
                prop->zom_type = g_strdup(gp->driver);
                prop->property = g_strdup(gp->property);
                prop->value = g_strdup(gp->value);
                CompatPropertyList *node = g_new0(CompatPropertyList, 1);
                node->value = prop;
                *tail = node;
                tail = &node->next;
            }
        }
        zapi_list_prepend(&list, info);
    }
    // Frees just the list cells. The classes they point to belong to the type system, and the
    // reply holds its own copies of their strings.
    g_slist_free(classes);
    return list;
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

// Base memory is the configured ram_size, or 0 when there is no machine. Plugged memory is
// reported apart from it and is not added in.
MemoryInfo *zmp_query_memory_size_summary(Error **)
{
    MemoryInfo *info = g_new0(MemoryInfo, 1);
    info->base_memory = current_machine ? current_machine->ram_size : 0;
    uint64_t plugged = get_plugged_memory_size();
    // UINT64_MAX marks a figure that is not available, and the field is then left out. A plugged
    // size of 0 is a real answer and is sent.
    if (plugged != UINT64_MAX) {
        info->has_plugged_memory = true;
        info->plugged_memory = plugged;
    }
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

// The support check comes first, so an unsupported guest gets this message and no request is made.
// Errors from the request itself reach the caller through the same errp.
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

// Two separate facts: enabled says whether KVM may be used in this run, present says whether an
// accelerator of that name can be found at all.
KvmInfo *zmp_query_kvm(Error **)
{
    KvmInfo *info = g_new0(KvmInfo, 1);
    info->enabled = kvm_allowed;
    info->present = accel_find("kvm") != nullptr;
    return info;
}

AcceleratorInfo *zmp_query_accelerators(Error **)
{
    AcceleratorInfo *info = g_new0(AcceleratorInfo, 1);
    AccelState *accel = current_accel();
    // The class of the running accelerator is compared by pointer with each class found below. It
    // stays null when no accelerator is set, and then nothing is matched.
    ObjectClass *running = accel ? object_get_class(OBJECT(accel)) : nullptr;

    // Walked from the last value so that prepending leaves them in order.
    for (int a = ACCELERATOR__MAX - 1; a >= 0; a--) {
        AccelClass *ac = accel_find(zapi_enum_lookup(&Accelerator_lookup, a));
        // An enum value without a matching accelerator class is left out of the present list, so
        // the reply names just those that can be looked up here.
        if (!ac) {
            continue;
        }
        zapi_list_prepend(&info->present, Accelerator(a));
        if (running && OBJECT_CLASS(ac) == running) {
            info->enabled = Accelerator(a);
        }
    }
    return info;
}

namespace
{

// Tree-walk callback; opaque is the GString supplied by controllers_text. It returns 0 on every
// path, so a provider without statistics adds a line of text but does not report a failure to the
// walk.
int irq_statistics(Object *obj, void *opaque)
{
    GString *buf = static_cast<GString *>(opaque);
    if (!object_dynamic_cast(obj, TYPE_INTERRUPT_STATS_PROVIDER)) {
        return 0;
    }
    InterruptStatsProviderClass *k = INTERRUPT_STATS_PROVIDER_GET_CLASS(obj);
    uint64_t *counts = nullptr;
    unsigned int n = 0;
    // A missing hook and a hook that returns false are treated alike. The order of the tests
    // matters, since the hook is called only once it is known to exist.
    if (!k->get_statistics ||
        !k->get_statistics(reinterpret_cast<InterruptStatsProvider *>(obj), &counts, &n)) {
        g_string_append_printf(buf, "IRQ statistics not available for %s.\n",
                               object_get_typename(obj));
        return 0;
    }
    if (n > 0) {
        g_string_append_printf(buf, "IRQ statistics for %s:\n", object_get_typename(obj));
        for (unsigned int i = 0; i < n; i++) {
            // Lines that never fired are skipped but keep their number: counts of 0, 5, 0 print
            // the header and then the single line " 1: 5". If all are zero, the header stands
            // alone.
            if (counts[i] > 0) {
                g_string_append_printf(buf, "%2d: %lld\n", int(i), (long long)counts[i]);
            }
        }
    }
    return 0;
}

// Second callback for controllers_text, with the same contract as irq_statistics. Here the
// provider writes its own text straight into the shared buffer, and a fallback line names the type
// that has no print hook.
int controller_info(Object *obj, void *opaque)
{
    GString *buf = static_cast<GString *>(opaque);
    if (!object_dynamic_cast(obj, TYPE_INTERRUPT_STATS_PROVIDER)) {
        return 0;
    }
    InterruptStatsProviderClass *k = INTERRUPT_STATS_PROVIDER_GET_CLASS(obj);
    if (k->print_info) {
        k->print_info(reinterpret_cast<InterruptStatsProvider *>(obj), buf);
    } else {
        g_string_append_printf(buf, "Interrupt controller information not available for %s.\n",
                               object_get_typename(obj));
    }
    return 0;
}

} // namespace

namespace
{

// Every interrupt controller of the object tree, depth first, writes into
// one text.
HumanReadableText *controllers_text(int (*fn)(Object *, void *))
{
    GString *buf = g_string_new("");
    object_child_foreach_recursive(object_get_root(), fn, buf);
    HumanReadableText *text = human_readable_text_from_str(buf);
    g_string_free(buf, true);
    return text;
}

} // namespace

HumanReadableText *zmp_x_query_irq(Error **)
{
    return controllers_text(irq_statistics);
}

HumanReadableText *zmp_x_query_interrupt_controllers(Error **)
{
    return controllers_text(controller_info);
}

// Guards machine_query_hotpluggable_cpus, which uses the machine and its possible_cpu_arch_ids
// hook without testing them. Both checks must pass before that call.
HotpluggableCPUList *zmp_query_hotpluggable_cpus(Error **errp)
{
    MachineState *ms = current_machine;
    MachineClass *mc = ms ? MACHINE_GET_CLASS(ms) : nullptr;
    if (!mc || !mc->has_hotpluggable_cpus || !mc->possible_cpu_arch_ids) {
        error_setg(errp, "machine does not support hot-plugging CPUs");
        return nullptr;
    }
    return machine_query_hotpluggable_cpus(ms);
}

// Needs a non-null machine whose class has the possible_cpu_arch_ids hook. The slot table is only
// read, and both occupied and free slots are listed.
HotpluggableCPUList *machine_query_hotpluggable_cpus(MachineState *machine)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    const CPUArchIdList *slots = mc->possible_cpu_arch_ids(machine);
    HotpluggableCPUList *head = nullptr;

    // Prepending: the slots come back last first.
    for (int i = 0; i < slots->len; i++) {
        const CPUArchId *slot = &slots->cpus[i];
        HotpluggableCPU *cpu = g_new0(HotpluggableCPU, 1);
        cpu->type = g_strdup(slot->type);
        cpu->vcpus_count = slot->vcpus_count;
        cpu->props = g_new0(CpuInstanceProperties, 1);
        *cpu->props = slot->props;
        // The path is filled in only for a slot that holds a CPU, so a reply entry without a path
        // is a slot still free for plugging.
        if (slot->cpu) {
            cpu->zom_path = object_get_canonical_path(OBJECT(slot->cpu));
        }
        zapi_list_prepend(&head, cpu);
    }
    return head;
}

namespace
{

// Called for each child of the objects root; children that are not memory back ends are passed
// over. Property reads use error_abort, because a failure here would mean a broken back end type,
// not bad user input.
int add_memdev(Object *obj, void *opaque)
{
    if (!object_dynamic_cast(obj, TYPE_MEMORY_BACKEND)) {
        return 0;
    }
    MemdevList **list = static_cast<MemdevList **>(opaque);
    Memdev *m = g_new0(Memdev, 1);
    m->id = g_strdup(object_get_canonical_path_component(obj));
    m->size = object_property_get_uint(obj, "size", &error_abort);
    m->merge = object_property_get_bool(obj, "merge", &error_abort);
    m->dump = object_property_get_bool(obj, "dump", &error_abort);
    m->prealloc = object_property_get_bool(obj, "prealloc", &error_abort);
    m->share = object_property_get_bool(obj, "share", &error_abort);
    // Not every back end has a readable "reserve" property, so it is looked up first. Reading it
    // unconditionally would abort the process through error_abort on a back end without it.
    if (ObjectProperty *prop = object_property_find(obj, "reserve"); prop && prop->get) {
        m->has_reserve = true;
        m->reserve = object_property_get_bool(obj, "reserve", &error_abort);
    }
    m->policy = HostMemPolicy(
        object_property_get_enum(obj, "policy", &HostMemPolicy_type_info, &error_abort));
    // The node list is available only as a generic object, so an input visitor converts it to the
    // typed list in m. The visitor is freed before the object it reads from is released.
    ZObject *nodes = object_property_get_zobject(obj, "host-nodes", &error_abort);
    Visitor *v = zobject_input_visitor_new(nodes);
    visit_type_uint16List(v, nullptr, &m->host_nodes, &error_abort);
    visit_free(v);
    zobject_unref(nodes);
    zapi_list_prepend(list, m);
    return 0;
}

} // namespace

MemdevList *zmp_query_memdev(Error **)
{
    MemdevList *list = nullptr;
    // Prepending lists the back ends in the reverse of the walk.
    object_child_foreach(object_get_objects_root(), add_memdev, &list);
    return list;
}

MemoryDeviceInfoList *zmp_query_memory_devices(Error **)
{
    return zmp_memory_device_list();
}

HumanReadableText *zmp_x_query_ramblock(Error **)
{
    GString *buf = ram_block_format();
    HumanReadableText *text = human_readable_text_from_str(buf);
    g_string_free(buf, true);
    return text;
}

GuidInfo *zmp_query_vm_generation_id(Error **errp)
{
    // The empty path with a type name searches by type, so the device is found wherever it sits in
    // the object tree.
    Object *obj = object_resolve_path_type("", "vmgenid", nullptr);
    if (!obj) {
        error_setg(errp, "VM Generation ID device not found");
        return nullptr;
    }
    GuidInfo *info = g_new0(GuidInfo, 1);
    info->guid = object_property_get_str(obj, "guid", &error_abort);
    return info;
}

void zmp_dump_skeys(const char *, Error **errp)
{
    // No machine of this architecture keeps storage keys.
    error_setg(errp, "Storage keys information not available for this architecture");
}

void zmp_dumpdtb(const char *, Error **errp)
{
    // The PC board has no flattened device tree; no file is written.
    error_setg(errp, "This machine doesn't have an FDT");
    // The hint is attached to an error that already exists, so it has to follow error_setg.
    error_append_hint(errp, "(this machine type definitely doesn't use FDT)\n");
}

FirmwareLog *zmp_query_firmware_log(bool has_max_size, uint64_t max_size, Error **errp)
{
    constexpr uint64_t kLogLimit = 1 * MiB;
    // The limit is inclusive: 1048576 passes this test and 1048577 does not. Testing it first
    // gives an oversized request its own message instead of the general one below.
    if (has_max_size && max_size > kLogLimit) {
        error_setg(errp, "parameter 'max-size' exceeds 1MiB");
        return nullptr;
    }
    // The firmware's memory log is looked for only on x86_64 machines; this
    // system's target is i386.
    error_setg(errp, "firmware log buffer not found");
    return nullptr;
}
