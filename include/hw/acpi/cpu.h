// ACPI CPU hot-plug: the 12-byte register block through which the guest
// learns which possible CPUs are present, sees insertion and removal
// requests, reports _OST status and ejects CPUs; and the AML driving it.
#pragma once

#include "hw/core/boards.h"
#include "hw/core/hotplug.h"
#include "hw/acpi/aml-build.h"
#include "system/memory.h"
#include "zapi/zapi-types-acpi.h"

#define ACPI_CPU_HOTPLUG_REG_LEN 12

typedef struct AcpiCpuStatus {
    CPUState *cpu = nullptr;
    uint64_t arch_id = 0;
    bool is_inserting = false;
    bool is_removing = false;
    bool fw_remove = false;
    uint32_t ost_event = 0;
    uint32_t ost_status = 0;
} AcpiCpuStatus;

typedef struct CPUHotplugState {
    MemoryRegion ctrl_reg = {};
    uint32_t selector = 0;
    uint8_t command = 0;
    uint32_t dev_count = 0;
    AcpiCpuStatus *devs = nullptr;
} CPUHotplugState;

typedef struct CPUHotplugFeatures {
    bool acpi_1_compatible = false;
    bool fw_unplugs_cpu = false;
    const char *smi_path = nullptr;
} CPUHotplugFeatures;

typedef void (*build_madt_cpu_fn)(int uid, const CPUArchIdList *apic_ids, GArray *entry,
                                  bool force_enabled);

typedef struct VMStateDescription VMStateDescription;
extern const VMStateDescription vmstate_cpu_hotplug;

// Takes the machine's possible-CPU list.
void cpu_hotplug_hw_init(MemoryRegion *as, Object *owner, CPUHotplugState *state, hwaddr base_addr);
// The same over an explicit list.
void cpu_hotplug_hw_init_list(MemoryRegion *as, Object *owner, CPUHotplugState *state,
                              hwaddr base_addr, const CPUArchIdList *id_list);
void acpi_cpu_plug_cb(HotplugHandler *hotplug_dev, CPUHotplugState *cpu_st, DeviceState *dev,
                      Error **errp);
void acpi_cpu_unplug_request_cb(HotplugHandler *hotplug_dev, CPUHotplugState *cpu_st,
                                DeviceState *dev, Error **errp);
void acpi_cpu_unplug_cb(CPUHotplugState *cpu_st, DeviceState *dev, Error **errp);
void acpi_cpu_ospm_status(CPUHotplugState *cpu_st, ACPIOSTInfoList ***list);
void build_cpus_aml(Aml *table, MachineState *machine, CPUHotplugFeatures opts,
                    build_madt_cpu_fn build_madt_cpu, hwaddr base_addr, const char *res_root,
                    const char *event_handler_method, AmlRegionSpace rs);
// The same over an explicit possible-CPU list.
void build_cpus_aml_list(Aml *table, const CPUArchIdList *arch_ids, CPUHotplugFeatures opts,
                         build_madt_cpu_fn build_madt_cpu, hwaddr base_addr, const char *res_root,
                         const char *event_handler_method, AmlRegionSpace rs);
