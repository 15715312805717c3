// The x86 machine base that every x86 board derives from: the machine-wide
// switches, the ACPI OEM identifiers, CPU slots and APIC IDs, CPU plugging,
// the GSI fan-out to the 8259 pair and the IO-APICs, and the firmware ROM.
#pragma once

#include "util/osdep.h"
#include "hw/core/boards.h"
#include "hw/core/hotplug.h"
#include "hw/core/irq.h"
#include "hw/isa/isa.h"
#include "system/memory.h"
#include "zapi/zapi-types-common.h"
#include "zapi/zapi-types-machine.h"

typedef struct FWCfgState FWCfgState;
typedef struct X86CPUTopoInfo X86CPUTopoInfo;

#define TYPE_X86_MACHINE "x86-machine"

#define X86_MACHINE_SMM "smm"
#define X86_MACHINE_ACPI "acpi"
#define X86_MACHINE_PIT "pit"
#define X86_MACHINE_PIC "pic"
#define X86_MACHINE_OEM_ID "x-oem-id"
#define X86_MACHINE_OEM_TABLE_ID "x-oem-table-id"
#define X86_MACHINE_BUS_LOCK_RATELIMIT "bus-lock-ratelimit"

#define ACPI_BUILD_APPNAME6 "BOCHS "
#define ACPI_BUILD_APPNAME8 "BXPC    "

#define GSI_NUM_PINS 24
#define ISA_NUM_IRQS 16
#define IOAPIC_NUM_PINS 24
#define IO_APIC_DEFAULT_ADDRESS 0xfec00000
#define IO_APIC_SECONDARY_ADDRESS (IO_APIC_DEFAULT_ADDRESS + 0x10000)
#define IO_APIC_SECONDARY_IRQBASE GSI_NUM_PINS
#define ACPI_BUILD_IOAPIC_ID 0x0

typedef struct X86MachineState {
    MachineState parent;

    ISADevice *rtc = nullptr;
    FWCfgState *fw_cfg = nullptr;
    zuvo_irq *gsi = nullptr;
    DeviceState *ioapic2 = nullptr;
    GMappedFile *initrd_mapped_file = nullptr;
    HotplugHandler *acpi_dev = nullptr;
    MemoryRegion bios = {};
    MemoryRegion isa_bios = {};
    uint64_t below_4g_mem_size = 0;
    uint32_t pci_irq_mask = 0;
    uint32_t apic_id_limit = 0;
    uint16_t boot_cpus = 0;
    SgxEPCList *sgx_epc_list = nullptr;
    OnOffAuto smm = ON_OFF_AUTO_AUTO;
    OnOffAuto acpi = ON_OFF_AUTO_AUTO;
    OnOffAuto pit = ON_OFF_AUTO_AUTO;
    OnOffAuto pic = ON_OFF_AUTO_AUTO;
    char *oem_id = nullptr;
    char *oem_table_id = nullptr;
    AddressSpace *ioapic_as = nullptr;
    uint64_t bus_lock_ratelimit = 0;
} X86MachineState;

typedef struct X86MachineClass {
    MachineClass parent;
    bool apic_xrupt_override = false;
} X86MachineClass;

OBJECT_DECLARE_TYPE(X86MachineState, X86MachineClass, X86_MACHINE)

// The GSI fan-out: lines into the 8259 pair and the IO-APICs.  An empty
// line is skipped.
typedef struct GSIState {
    zuvo_irq i8259_irq[ISA_NUM_IRQS];
    zuvo_irq ioapic_irq[IOAPIC_NUM_PINS];
    zuvo_irq ioapic2_irq[IOAPIC_NUM_PINS];
} GSIState;

bool x86_machine_is_smm_enabled(const X86MachineState *x86ms);
bool x86_machine_is_acpi_enabled(const X86MachineState *x86ms);

void init_topo_info(X86CPUTopoInfo *topo_info, const X86MachineState *x86ms);
uint32_t x86_cpu_apic_id_from_index(X86MachineState *x86ms, unsigned int cpu_index);
const CPUArchIdList *x86_possible_cpu_arch_ids(MachineState *ms);
CpuInstanceProperties x86_cpu_index_to_props(MachineState *ms, unsigned cpu_index);
int64_t x86_get_default_cpu_node_id(const MachineState *ms, int idx);

void x86_cpus_init(X86MachineState *x86ms, int default_cpu_version);
void x86_rtc_set_cpus_count(ISADevice *rtc, uint16_t cpus_count);
void x86_cpu_pre_plug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void x86_cpu_plug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void x86_cpu_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void x86_cpu_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void x86_nmi(Object *obj);

GSIState *pc_gsi_create(zuvo_irq **irqs, bool pci_enabled);
void gsi_handler(void *opaque, int n, int level);
void ioapic_init_gsi(GSIState *gsi_state, Object *parent);
DeviceState *ioapic_init_secondary(GSIState *gsi_state);
void pc_i8259_create(ISABus *isa_bus, zuvo_irq *i8259_irqs);

// Firmware: the BIOS image as ROM at the top of 4 GiB and its low window.
void x86_bios_rom_init(X86MachineState *x86ms, const char *default_firmware,
                       MemoryRegion *rom_memory, bool isapc_ram_fw);
void x86_isa_bios_init(MemoryRegion *isa_bios, MemoryRegion *isa_memory, MemoryRegion *bios,
                       bool read_only);
