// ACPI CPU hot-plug: one entry per possible CPU with its insertion, removal
// and firmware-removal flags and its last _OST event and status, the 12-byte
// register block the guest's CSCN/CSTA/CEJ0/COST methods drive, and the AML.
//
// Kept on purpose: while the selector is past the last CPU every read gives
// 0 and only the selector can be written; a flags write acts on its lowest
// meaningful bit only; the first CPU can never be ejected.
#include "util/osdep.h"
#include "hw/acpi/cpu.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/core/cpu.h"
#include "migration/vmstate.h"
#include "zapi/zapi-events-acpi.h"
#include "util/error.h"
#include "trace/trace-hw_acpi.h"

enum {
    ACPI_CPU_SELECTOR_OFFSET_WR = 0,
    ACPI_CPU_FLAGS_OFFSET_RW = 4,
    ACPI_CPU_CMD_OFFSET_WR = 5,
    ACPI_CPU_CMD_DATA_OFFSET_RW = 8,
    ACPI_CPU_CMD_DATA2_OFFSET_R = 0,
};

enum {
    CPHP_GET_NEXT_CPU_WITH_EVENT_CMD = 0,
    CPHP_OST_EVENT_CMD = 1,
    CPHP_OST_STATUS_CMD = 2,
    CPHP_GET_CPU_ID_CMD = 3,
    CPHP_CMD_MAX
};

#define OVMF_CPUHP_SMI_CMD 4

static bool acpi_cpu_is_first(const AcpiCpuStatus *cdev, unsigned idx)
{
    CPUState *first = ZTAILQ_FIRST(&cpus_queue);
    return first ? cdev->cpu == first : idx == 0;
}

static ACPIOSTInfo *acpi_cpu_device_status(int idx, AcpiCpuStatus *cdev)
{
    ACPIOSTInfo *info = g_new0(ACPIOSTInfo, 1);
    info->slot_type = ACPI_SLOT_TYPE_CPU;
    info->slot = g_strdup_printf("%d", idx);
    info->source = cdev->ost_event;
    info->status = cdev->ost_status;
    if (cdev->cpu) {
        DeviceState *dev = DEVICE(cdev->cpu);
        if (dev->id) {
            info->device = g_strdup(dev->id);
        }
    }
    return info;
}

void acpi_cpu_ospm_status(CPUHotplugState *cpu_st, ACPIOSTInfoList ***list)
{
    for (uint32_t i = 0; i < cpu_st->dev_count; i++) {
        ACPIOSTInfoList *elem = g_new0(ACPIOSTInfoList, 1);
        elem->value = acpi_cpu_device_status((int)i, &cpu_st->devs[i]);
        **list = elem;
        *list = &elem->next;
    }
}

static uint64_t cpu_hotplug_rd(void *opaque, hwaddr addr, unsigned)
{
    CPUHotplugState *cpu_st = static_cast<CPUHotplugState *>(opaque);
    if (cpu_st->selector >= cpu_st->dev_count) {
        trace_cpuhp_acpi_invalid_idx_selected(cpu_st->selector);
        return 0;
    }
    AcpiCpuStatus *cdev = &cpu_st->devs[cpu_st->selector];
    uint64_t val = 0;
    switch (addr) {
    case ACPI_CPU_FLAGS_OFFSET_RW:
        val |= cdev->cpu ? 1 : 0;
        val |= cdev->is_inserting ? 2 : 0;
        val |= cdev->is_removing ? 4 : 0;
        val |= cdev->fw_remove ? 16 : 0;
        trace_cpuhp_acpi_read_flags(cpu_st->selector, (uint8_t)val);
        break;
    case ACPI_CPU_CMD_DATA_OFFSET_RW:
        if (cpu_st->command == CPHP_GET_NEXT_CPU_WITH_EVENT_CMD) {
            val = cpu_st->selector;
        } else if (cpu_st->command == CPHP_GET_CPU_ID_CMD) {
            val = cdev->arch_id & 0xFFFFFFFF;
        }
        trace_cpuhp_acpi_read_cmd_data(cpu_st->selector, (uint32_t)val);
        break;
    case ACPI_CPU_CMD_DATA2_OFFSET_R:
        if (cpu_st->command == CPHP_GET_CPU_ID_CMD) {
            val = cdev->arch_id >> 32;
        }
        trace_cpuhp_acpi_read_cmd_data2(cpu_st->selector, (uint32_t)val);
        break;
    default:
        break;
    }
    return val;
}

// Ejection (EJECT) or firmware removal of the selected CPU; never of an
// absent CPU or the first one.
static void cpu_hotplug_remove(CPUHotplugState *cpu_st, AcpiCpuStatus *cdev, bool eject)
{
    if (!cdev->cpu || acpi_cpu_is_first(cdev, cpu_st->selector)) {
        if (eject) {
            trace_cpuhp_acpi_ejecting_invalid_cpu(cpu_st->selector);
        } else {
            trace_cpuhp_acpi_fw_remove_invalid_cpu(cpu_st->selector);
        }
        return;
    }
    if (!eject) {
        trace_cpuhp_acpi_fw_remove_cpu(cpu_st->selector);
        cdev->fw_remove = true;
        return;
    }
    trace_cpuhp_acpi_ejecting_cpu(cpu_st->selector);
    DeviceState *dev = DEVICE(cdev->cpu);
    HotplugHandler *hotplug_ctrl = zdev_get_hotplug_handler(dev);
    hotplug_handler_unplug(hotplug_ctrl, dev, nullptr);
    object_unparent(OBJECT(dev));
    cdev->fw_remove = false;
}

static void cpu_hotplug_next_with_event(CPUHotplugState *cpu_st)
{
    uint32_t iter = cpu_st->selector;
    do {
        AcpiCpuStatus *cdev = &cpu_st->devs[iter];
        if (cdev->is_inserting || cdev->is_removing || cdev->fw_remove) {
            cpu_st->selector = iter;
            trace_cpuhp_acpi_cpu_has_events(iter, cdev->is_inserting, cdev->is_removing);
            return;
        }
        iter = iter + 1 < cpu_st->dev_count ? iter + 1 : 0;
    } while (iter != cpu_st->selector);
}

static void cpu_hotplug_wr(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    CPUHotplugState *cpu_st = static_cast<CPUHotplugState *>(opaque);
    assert(cpu_st->dev_count && "cpu_st->dev_count");
    if (addr == ACPI_CPU_SELECTOR_OFFSET_WR) {
        cpu_st->selector = (uint32_t)data;
        trace_cpuhp_acpi_write_idx(cpu_st->selector);
        return;
    }
    if (cpu_st->selector >= cpu_st->dev_count) {
        trace_cpuhp_acpi_invalid_idx_selected(cpu_st->selector);
        return;
    }
    AcpiCpuStatus *cdev = &cpu_st->devs[cpu_st->selector];
    switch (addr) {
    case ACPI_CPU_FLAGS_OFFSET_RW:
        if (data & 2) {
            cdev->is_inserting = false;
            trace_cpuhp_acpi_clear_inserting_evt(cpu_st->selector);
        } else if (data & 4) {
            cdev->is_removing = false;
            trace_cpuhp_acpi_clear_remove_evt(cpu_st->selector);
        } else if (data & 8) {
            cpu_hotplug_remove(cpu_st, cdev, true);
        } else if (data & 16) {
            cpu_hotplug_remove(cpu_st, cdev, false);
        }
        break;
    case ACPI_CPU_CMD_OFFSET_WR:
        if (data < CPHP_CMD_MAX) {
            cpu_st->command = (uint8_t)data;
            trace_cpuhp_acpi_write_cmd(cpu_st->selector, cpu_st->command);
            if (cpu_st->command == CPHP_GET_NEXT_CPU_WITH_EVENT_CMD) {
                cpu_hotplug_next_with_event(cpu_st);
            }
        }
        break;
    case ACPI_CPU_CMD_DATA_OFFSET_RW:
        if (cpu_st->command == CPHP_OST_EVENT_CMD) {
            cdev->ost_event = (uint32_t)data;
            trace_cpuhp_acpi_write_ost_ev(cpu_st->selector, cdev->ost_event);
        } else if (cpu_st->command == CPHP_OST_STATUS_CMD) {
            cdev->ost_status = (uint32_t)data;
            trace_cpuhp_acpi_write_ost_status(cpu_st->selector, cdev->ost_status);
            ACPIOSTInfo *info = acpi_cpu_device_status((int)cpu_st->selector, cdev);
            zapi_event_send_acpi_device_ost(info);
            zapi_free_ACPIOSTInfo(info);
        }
        break;
    default:
        break;
    }
}

static const MemoryRegionOps cpu_hotplug_ops = {
    .read = cpu_hotplug_rd,
    .write = cpu_hotplug_wr,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void cpu_hotplug_hw_init_list(MemoryRegion *as, Object *owner, CPUHotplugState *state,
                              hwaddr base_addr, const CPUArchIdList *id_list)
{
    state->dev_count = (uint32_t)id_list->len;
    state->devs = new AcpiCpuStatus[state->dev_count]{};
    for (int i = 0; i < id_list->len; i++) {
        state->devs[i].cpu = id_list->cpus[i].cpu;
        state->devs[i].arch_id = id_list->cpus[i].arch_id;
    }
    memory_region_init_io(&state->ctrl_reg, owner, &cpu_hotplug_ops, state, "acpi-cpu-hotplug",
                          ACPI_CPU_HOTPLUG_REG_LEN);
    memory_region_add_subregion(as, base_addr, &state->ctrl_reg);
}

void cpu_hotplug_hw_init(MemoryRegion *as, Object *owner, CPUHotplugState *state, hwaddr base_addr)
{
    MachineState *machine = MACHINE(zdev_get_machine());
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    assert(mc->possible_cpu_arch_ids && "mc->possible_cpu_arch_ids");
    cpu_hotplug_hw_init_list(as, owner, state, base_addr, mc->possible_cpu_arch_ids(machine));
}

static AcpiCpuStatus *get_cpu_status(CPUHotplugState *cpu_st, DeviceState *dev)
{
    CPUClass *k = CPU_GET_CLASS(dev);
    uint64_t cpu_arch_id = (uint64_t)k->get_arch_id(CPU(dev));
    for (uint32_t i = 0; i < cpu_st->dev_count; i++) {
        if (cpu_arch_id == cpu_st->devs[i].arch_id) {
            return &cpu_st->devs[i];
        }
    }
    return nullptr;
}

void acpi_cpu_plug_cb(HotplugHandler *hotplug_dev, CPUHotplugState *cpu_st, DeviceState *dev,
                      Error **)
{
    AcpiCpuStatus *cdev = get_cpu_status(cpu_st, dev);
    if (!cdev) {
        return;
    }
    cdev->cpu = CPU(dev);
    if (dev->hotplugged) {
        cdev->is_inserting = true;
        acpi_send_event(OBJECT(hotplug_dev), ACPI_CPU_HOTPLUG_STATUS);
    }
}

void acpi_cpu_unplug_request_cb(HotplugHandler *hotplug_dev, CPUHotplugState *cpu_st,
                                DeviceState *dev, Error **)
{
    AcpiCpuStatus *cdev = get_cpu_status(cpu_st, dev);
    if (!cdev) {
        return;
    }
    cdev->is_removing = true;
    acpi_send_event(OBJECT(hotplug_dev), ACPI_CPU_HOTPLUG_STATUS);
}

void acpi_cpu_unplug_cb(CPUHotplugState *cpu_st, DeviceState *dev, Error **)
{
    AcpiCpuStatus *cdev = get_cpu_status(cpu_st, dev);
    if (cdev) {
        cdev->cpu = nullptr;
    }
}

static const VMStateField vmstate_cpuhp_sts_fields[] = {
    VMSTATE_BOOL(is_inserting, AcpiCpuStatus),
    VMSTATE_BOOL(is_removing, AcpiCpuStatus),
    VMSTATE_UINT32(ost_event, AcpiCpuStatus),
    VMSTATE_UINT32(ost_status, AcpiCpuStatus),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_cpuhp_sts = {
    .name = "CPU hotplug device state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_cpuhp_sts_fields,
};

static const VMStateField vmstate_cpu_hotplug_fields[] = {
    VMSTATE_UINT32(selector, CPUHotplugState),
    VMSTATE_UINT8(command, CPUHotplugState),
    {.name = "devs",
     .offset = offsetof(CPUHotplugState, devs),
     .size = sizeof(AcpiCpuStatus),
     .num_indirect = {.offset = offsetof(CPUHotplugState, dev_count), .size = 4},
     .flags = VMS_STRUCT | VMS_POINTER | VMS_VARRAY,
     .vmsd = &vmstate_cpuhp_sts},
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_cpu_hotplug = {
    .name = "CPU hotplug state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_cpu_hotplug_fields,
};

// ---- AML ----------------------------------------------------------------------------------

#define CPUHP_RES_DEVICE "PRES"
#define CPU_LOCK "CPLK"
#define CPU_STS_METHOD "CSTA"
#define CPU_SCAN_METHOD "CSCN"
#define CPU_NOTIFY_METHOD "CTFY"
#define CPU_EJECT_METHOD "CEJ0"
#define CPU_OST_METHOD "COST"
#define CPU_ADDED_LIST "CNEW"
#define CPU_EJECT_LIST "CEJL"
#define CPU_ENABLED "CPEN"
#define CPU_SELECTOR "CSEL"
#define CPU_COMMAND "CCMD"
#define CPU_DATA "CDAT"
#define CPU_INSERT_EVENT "CINS"
#define CPU_REMOVE_EVENT "CRMV"
#define CPU_EJECT_EVENT "CEJ0"
#define CPU_FW_EJECT_EVENT "CEJF"
#define CPU_NAME_FMT "C%.03X"

static Aml *build_cpu_resource_device(const char *path, hwaddr base_addr, AmlRegionSpace rs)
{
    Aml *dev = aml_device("%s", path);
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0A06")));
    aml_append(dev, aml_name_decl("_UID", aml_string("CPU Hotplug resources")));
    aml_append(dev, aml_mutex(CPU_LOCK, 0));
    assert((rs == AML_SYSTEM_IO || rs == AML_SYSTEM_MEMORY) &&
           "(rs == AML_SYSTEM_IO) || (rs == AML_SYSTEM_MEMORY)");
    Aml *crs = aml_resource_template();
    if (rs == AML_SYSTEM_IO) {
        aml_append(crs, aml_io(AML_DECODE16, (uint16_t)base_addr, (uint16_t)base_addr, 1,
                               ACPI_CPU_HOTPLUG_REG_LEN));
    } else {
        aml_append(
            crs, aml_memory32_fixed((uint32_t)base_addr, ACPI_CPU_HOTPLUG_REG_LEN, AML_READ_WRITE));
    }
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(dev, aml_operation_region("PRST", rs, aml_int(base_addr), ACPI_CPU_HOTPLUG_REG_LEN));
    Aml *field = aml_field("PRST", AML_BYTE_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    aml_append(field, aml_reserved_field(ACPI_CPU_FLAGS_OFFSET_RW * 8));
    for (const char *flag :
         {CPU_ENABLED, CPU_INSERT_EVENT, CPU_REMOVE_EVENT, CPU_EJECT_EVENT, CPU_FW_EJECT_EVENT}) {
        aml_append(field, aml_named_field(flag, 1));
    }
    aml_append(field, aml_reserved_field(3));
    aml_append(field, aml_named_field(CPU_COMMAND, 8));
    aml_append(dev, field);
    field = aml_field("PRST", AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field(CPU_SELECTOR, 32));
    aml_append(field, aml_reserved_field(32));
    aml_append(field, aml_named_field(CPU_DATA, 32));
    aml_append(dev, field);
    return dev;
}

// The register fields by their full path.
struct CpuhpNames {
    const char *res;
    Aml *field(const char *name) const { return aml_name("%s.%s", res, name); }
};

// The event scan: collect up to 255 inserted and 255 removed CPUs per pass,
// notify the OS of each and clear its event; passes repeat while a list
// filled up.
static Aml *build_cpu_scan_method(const CpuhpNames &n, int nr_cpus, const CPUHotplugFeatures &opts)
{
    const uint8_t max_cpus_per_pass = 255;
    Aml *zero = aml_int(0);
    Aml *one = aml_int(1);
    Aml *has_event = aml_local(0);
    Aml *num_added_cpus = aml_local(1);
    Aml *cpu_idx = aml_local(2);
    Aml *uid = aml_local(3);
    Aml *has_job = aml_local(4);
    Aml *num_ej_cpus = aml_local(5);
    Aml *new_cpus = aml_name(CPU_ADDED_LIST);
    Aml *ej_cpus = aml_name(CPU_EJECT_LIST);
    Aml *cpu_selector = n.field(CPU_SELECTOR);
    Aml *cpu_data = n.field(CPU_DATA);
    Aml *ins_evt = n.field(CPU_INSERT_EVENT);
    Aml *rm_evt = n.field(CPU_REMOVE_EVENT);

    Aml *method = aml_method(CPU_SCAN_METHOD, 0, AML_SERIALIZED);
    aml_append(method, aml_acquire(n.field(CPU_LOCK), 0xFFFF));
    // Packages of the first ACPI version, which every OS of the era reads.
    aml_append(method, aml_name_decl(CPU_ADDED_LIST, aml_package(max_cpus_per_pass)));
    aml_append(method, aml_name_decl(CPU_EJECT_LIST, aml_package(max_cpus_per_pass)));
    aml_append(method, aml_store(zero, uid));
    aml_append(method, aml_store(one, has_job));

    Aml *while_ctx2 = aml_while(aml_equal(has_job, one));
    aml_append(while_ctx2, aml_store(zero, has_job));
    aml_append(while_ctx2, aml_store(one, has_event));
    aml_append(while_ctx2, aml_store(zero, num_added_cpus));
    aml_append(while_ctx2, aml_store(zero, num_ej_cpus));

    Aml *while_ctx =
        aml_while(aml_land(aml_equal(has_event, one), aml_lless(uid, aml_int(nr_cpus))));
    aml_append(while_ctx, aml_store(zero, has_event));
    aml_append(while_ctx, aml_store(uid, cpu_selector));
    aml_append(while_ctx,
               aml_store(aml_int(CPHP_GET_NEXT_CPU_WITH_EVENT_CMD), n.field(CPU_COMMAND)));
    // The search wrapped: no event at or above uid.
    Aml *ifctx = aml_if(aml_lless(cpu_data, uid));
    aml_append(ifctx, aml_break());
    aml_append(while_ctx, ifctx);
    // A list is full: process it and make another pass.
    ifctx = aml_if(aml_lor(aml_equal(num_added_cpus, aml_int(max_cpus_per_pass)),
                           aml_equal(num_ej_cpus, aml_int(max_cpus_per_pass))));
    aml_append(ifctx, aml_store(one, has_job));
    aml_append(ifctx, aml_break());
    aml_append(while_ctx, ifctx);
    aml_append(while_ctx, aml_store(cpu_data, uid));
    ifctx = aml_if(aml_equal(ins_evt, one));
    aml_append(ifctx, aml_store(uid, aml_index(new_cpus, num_added_cpus)));
    aml_append(ifctx, aml_increment(num_added_cpus));
    aml_append(ifctx, aml_store(one, has_event));
    aml_append(while_ctx, ifctx);
    ifctx = aml_if(aml_equal(rm_evt, one));
    aml_append(ifctx, aml_store(uid, aml_index(ej_cpus, num_ej_cpus)));
    aml_append(ifctx, aml_increment(num_ej_cpus));
    aml_append(ifctx, aml_store(one, has_event));
    aml_append(while_ctx, ifctx);
    aml_append(while_ctx, aml_increment(uid));
    aml_append(while_ctx2, while_ctx);

    if (opts.smi_path) {
        // Let the firmware take in the new CPUs before the OS wakes them.
        ifctx = aml_if(aml_lgreater(num_added_cpus, zero));
        aml_append(ifctx, aml_store(aml_int(OVMF_CPUHP_SMI_CMD), aml_name("%s", opts.smi_path)));
        aml_append(while_ctx2, ifctx);
    }

    aml_append(while_ctx2, aml_store(zero, cpu_idx));
    while_ctx = aml_while(aml_lless(cpu_idx, num_added_cpus));
    aml_append(while_ctx, aml_store(aml_derefof(aml_index(new_cpus, cpu_idx)), uid));
    aml_append(while_ctx, aml_call2(CPU_NOTIFY_METHOD, uid, aml_int(1))); // device check
    aml_append(while_ctx, aml_store(uid, aml_debug()));
    aml_append(while_ctx, aml_store(uid, cpu_selector));
    aml_append(while_ctx, aml_store(one, ins_evt));
    aml_append(while_ctx, aml_increment(cpu_idx));
    aml_append(while_ctx2, while_ctx);

    aml_append(while_ctx2, aml_store(zero, cpu_idx));
    while_ctx = aml_while(aml_lless(cpu_idx, num_ej_cpus));
    aml_append(while_ctx, aml_store(aml_derefof(aml_index(ej_cpus, cpu_idx)), uid));
    aml_append(while_ctx, aml_call2(CPU_NOTIFY_METHOD, uid, aml_int(3))); // eject request
    aml_append(while_ctx, aml_store(uid, cpu_selector));
    aml_append(while_ctx, aml_store(one, rm_evt));
    aml_append(while_ctx, aml_increment(cpu_idx));
    aml_append(while_ctx2, while_ctx);

    aml_append(method, while_ctx2);
    aml_append(method, aml_release(n.field(CPU_LOCK)));
    return method;
}

static Aml *build_cpu_device(const CpuhpNames &, const CPUArchIdList *arch_ids, int i,
                             const CPUHotplugFeatures &opts, build_madt_cpu_fn build_madt_cpu)
{
    Aml *uid = aml_int(i);
    Aml *dev;
    if (opts.acpi_1_compatible && arch_ids->cpus[i].arch_id < 255) {
        dev = aml_processor((uint8_t)i, 0, 0, CPU_NAME_FMT, i);
    } else {
        dev = aml_device(CPU_NAME_FMT, i);
        aml_append(dev, aml_name_decl("_HID", aml_string("ACPI0007")));
        aml_append(dev, aml_name_decl("_UID", uid));
    }
    Aml *method = aml_method("_STA", 0, AML_SERIALIZED);
    aml_append(method, aml_return(aml_call1(CPU_STS_METHOD, uid)));
    aml_append(dev, method);

    GArray *madt_buf = g_array_new(false, true, 1);
    build_madt_cpu(i, arch_ids, madt_buf, true);
    aml_append(dev, aml_name_decl("_MAT", aml_buffer((int)madt_buf->len,
                                                     reinterpret_cast<uint8_t *>(madt_buf->data))));
    g_array_free(madt_buf, true);

    CPUState *first = ZTAILQ_FIRST(&cpus_queue);
    bool is_first = first ? arch_ids->cpus[i].cpu == first : i == 0;
    if (!is_first) {
        method = aml_method("_EJ0", 1, AML_NOTSERIALIZED);
        aml_append(method, aml_call1(CPU_EJECT_METHOD, uid));
        aml_append(dev, method);
    }
    method = aml_method("_OST", 3, AML_SERIALIZED);
    aml_append(method, aml_call4(CPU_OST_METHOD, uid, aml_arg(0), aml_arg(1), aml_arg(2)));
    aml_append(dev, method);
    if (arch_ids->cpus[i].props.has_node_id) {
        aml_append(dev, aml_name_decl("_PXM", aml_int(arch_ids->cpus[i].props.node_id)));
    }
    return dev;
}

void build_cpus_aml_list(Aml *table, const CPUArchIdList *arch_ids, CPUHotplugFeatures opts,
                         build_madt_cpu_fn build_madt_cpu, hwaddr base_addr, const char *res_root,
                         const char *event_handler_method, AmlRegionSpace rs)
{
    char *cphp_res_path = g_strdup_printf("%s." CPUHP_RES_DEVICE, res_root);
    CpuhpNames n = {cphp_res_path};
    Aml *one = aml_int(1);
    Aml *sb_scope = aml_scope("_SB");
    aml_append(sb_scope, build_cpu_resource_device(cphp_res_path, base_addr, rs));

    Aml *cpus_dev = aml_device("\\_SB.CPUS");
    aml_append(cpus_dev, aml_name_decl("_HID", aml_string("ACPI0010")));
    aml_append(cpus_dev, aml_name_decl("_CID", aml_eisaid("PNP0A05")));

    Aml *method = aml_method(CPU_NOTIFY_METHOD, 2, AML_NOTSERIALIZED);
    for (int i = 0; i < arch_ids->len; i++) {
        Aml *ifctx = aml_if(aml_equal(aml_arg(0), aml_int(i)));
        aml_append(ifctx, aml_notify(aml_name(CPU_NAME_FMT, i), aml_arg(1)));
        aml_append(method, ifctx);
    }
    aml_append(cpus_dev, method);

    method = aml_method(CPU_STS_METHOD, 1, AML_SERIALIZED);
    Aml *sta = aml_local(0);
    aml_append(method, aml_acquire(n.field(CPU_LOCK), 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), n.field(CPU_SELECTOR)));
    aml_append(method, aml_store(aml_int(0), sta));
    Aml *ifctx = aml_if(aml_equal(n.field(CPU_ENABLED), one));
    aml_append(ifctx, aml_store(aml_int(0xF), sta));
    aml_append(method, ifctx);
    aml_append(method, aml_release(n.field(CPU_LOCK)));
    aml_append(method, aml_return(sta));
    aml_append(cpus_dev, method);

    method = aml_method(CPU_EJECT_METHOD, 1, AML_SERIALIZED);
    aml_append(method, aml_acquire(n.field(CPU_LOCK), 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), n.field(CPU_SELECTOR)));
    if (opts.fw_unplugs_cpu) {
        aml_append(method, aml_store(one, n.field(CPU_FW_EJECT_EVENT)));
        aml_append(method, aml_store(aml_int(OVMF_CPUHP_SMI_CMD), aml_name("%s", opts.smi_path)));
    } else {
        aml_append(method, aml_store(one, n.field(CPU_EJECT_EVENT)));
    }
    aml_append(method, aml_release(n.field(CPU_LOCK)));
    aml_append(cpus_dev, method);

    aml_append(cpus_dev, build_cpu_scan_method(n, arch_ids->len, opts));

    method = aml_method(CPU_OST_METHOD, 4, AML_SERIALIZED);
    aml_append(method, aml_acquire(n.field(CPU_LOCK), 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), n.field(CPU_SELECTOR)));
    aml_append(method, aml_store(aml_int(CPHP_OST_EVENT_CMD), n.field(CPU_COMMAND)));
    aml_append(method, aml_store(aml_arg(1), n.field(CPU_DATA)));
    aml_append(method, aml_store(aml_int(CPHP_OST_STATUS_CMD), n.field(CPU_COMMAND)));
    aml_append(method, aml_store(aml_arg(2), n.field(CPU_DATA)));
    aml_append(method, aml_release(n.field(CPU_LOCK)));
    aml_append(cpus_dev, method);

    for (int i = 0; i < arch_ids->len; i++) {
        aml_append(cpus_dev, build_cpu_device(n, arch_ids, i, opts, build_madt_cpu));
    }
    aml_append(sb_scope, cpus_dev);
    aml_append(table, sb_scope);

    method = aml_method(event_handler_method, 0, AML_NOTSERIALIZED);
    aml_append(method, aml_call0("\\_SB.CPUS." CPU_SCAN_METHOD));
    aml_append(table, method);
    g_free(cphp_res_path);
}

void build_cpus_aml(Aml *table, MachineState *machine, CPUHotplugFeatures opts,
                    build_madt_cpu_fn build_madt_cpu, hwaddr base_addr, const char *res_root,
                    const char *event_handler_method, AmlRegionSpace rs)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    build_cpus_aml_list(table, mc->possible_cpu_arch_ids(machine), opts, build_madt_cpu, base_addr,
                        res_root, event_handler_method, rs);
}
