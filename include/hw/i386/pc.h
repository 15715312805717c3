// The PC machine: the abstract "generic-pc-machine" with the switches every
// PC shares, the pc-i440fx-11.2 board built on it, its CMOS contents and
// boot order, and its firmware configuration.
#pragma once

#include "util/osdep.h"
#include "util/notify.h"
#include "hw/i386/x86.h"
#include "hw/pci/pci.h"
#include "hw/nvram/fw_cfg.h"
#include "zapi/zapi-types-acpi.h"
#include "zapi/zapi-types-machine.h"

typedef struct I2CBus I2CBus;
typedef struct Aml Aml;
typedef struct MC146818RtcState MC146818RtcState;
typedef struct BusState BusState;

#define TYPE_PC_MACHINE "generic-pc-machine"
#define TYPE_PC_I440FX_11_2_MACHINE "pc-i440fx-11.2-machine"

#define PC_MACHINE_ACPI_DEVICE_PROP "acpi-device"
#define PC_MACHINE_MAX_FW_SIZE "max-fw-size"
#define PC_MACHINE_SMBIOS_EP "smbios-entry-point-type"

// Largest guest RAM: all of it sits below the PCI hole.
#define PC_MAX_RAM_SIZE 0xe0000000ULL
#define PC_ROM_MIN_VGA 0xc0000
#define PC_ROM_SIZE 0x20000
#define PC_HPET_BASE 0xfed00000
#define PC_HPET_INTCAP 0x4
#define PC_ACPI_DATA_SIZE 0x28000
#define PC_SMBUS_IO_BASE 0xb100
#define PC_MEMHP_IO_BASE 0x0a00
#define PC_MAX_FW_SIZE_DEFAULT (8 * MiB)
#define PC_MAX_FW_SIZE_LIMIT (16 * MiB)

typedef struct PFlashCFI01 PFlashCFI01;

typedef struct PCMachineState {
    X86MachineState parent_obj;

    Notifier machine_done = {};
    PCIBus *pcibus = nullptr;
    I2CBus *smbus = nullptr;
    PFlashCFI01 *flash[2] = {};
    ISADevice *pcspk = nullptr;
    DeviceState *iommu = nullptr;
    BusState *idebus[2] = {};
    Object *alias_pcspk = nullptr;
    Object *alias_rtc_time = nullptr;
    Object *alias_pflash0 = nullptr;
    Object *alias_pflash1 = nullptr;
    OnOffAuto vmport = ON_OFF_AUTO_AUTO;
    SmbiosEntryPointType smbios_entry_point_type = SMBIOS_ENTRY_POINT_TYPE_AUTO;
    PCSouthBridgeOption south_bridge = PC_SOUTH_BRIDGE_OPTION_PIIX3;
    bool acpi_build_enabled = false;
    bool smbus_enabled = false;
    bool sata_enabled = false;
    bool hpet_enabled = false;
    bool i8042_enabled = false;
    bool fd_bootchk = false;
    uint64_t max_fw_size = 0;
    uint64_t memhp_io_base = 0;
} PCMachineState;

typedef struct PCMachineClass {
    X86MachineClass parent_class;

    bool pci_enabled = false;
    PCSouthBridgeOption default_south_bridge = PC_SOUTH_BRIDGE_OPTION_PIIX3;
    int default_cpu_version = 0;
    bool has_acpi_build = false;
    int pci_root_uid = 0;
    bool smbios_defaults = false;
    bool smbios_legacy_mode = false;
    SmbiosEntryPointType default_smbios_ep_type = SMBIOS_ENTRY_POINT_TYPE_AUTO;
    bool isa_bios_alias = false;
    bool kvmclock_create_always = false;
} PCMachineClass;

OBJECT_DECLARE_TYPE(PCMachineState, PCMachineClass, PC_MACHINE)

// Board construction (pc.cc, pc_piix.cc).
void pc_i440fx_machine_11_2_init(MachineState *machine);
void pc_memory_init(PCMachineState *pcms, MemoryRegion *system_memory, MemoryRegion *rom_memory);
void pc_basic_device_init(PCMachineState *pcms, ISABus *isa_bus, zuvo_irq *gsi,
                          ISADevice *rtc_state, bool create_fdctrl, uint32_t hpet_irqs);
DeviceState *pc_vga_init(ISABus *isa_bus, PCIBus *pci_bus);
void pc_nic_init(PCMachineClass *pcmc, ISABus *isa_bus, PCIBus *pci_bus);
int pc_pci_slot_get_pirq(PCIDevice *pci_dev, int pci_intx);
void pc_acpi_smi_interrupt(void *opaque, int irq, int level);
void pc_machine_done(Notifier *notifier, void *data);

// Firmware (pc_sysfw.cc).
void pc_system_flash_create(PCMachineState *pcms);
void pc_system_flash_cleanup_unused(PCMachineState *pcms);
void pc_system_firmware_init(PCMachineState *pcms, MemoryRegion *rom_memory);

// CMOS and boot order (pc_cmos.cc).
#define PC_CMOS_BOOT_FLOPPY 1
#define PC_CMOS_BOOT_DISK 2
#define PC_CMOS_BOOT_CDROM 3
#define PC_CMOS_BOOT_NETWORK 4
void set_boot_dev(PCMachineState *pcms, MC146818RtcState *s, const char *boot_device, Error **errp);
void pc_boot_set(void *opaque, const char *boot_device, Error **errp);
void cmos_init_hd(MC146818RtcState *s, int type_ofs, int info_ofs, int cylinders, int heads,
                  int sectors);
void pc_cmos_init_memory(MC146818RtcState *s, uint64_t below_4g_mem_size);
void pc_cmos_init_late(PCMachineState *pcms);

// Firmware configuration (fw_cfg.cc).
FWCfgState *fw_cfg_arch_create(MachineState *ms, uint16_t boot_cpus, uint16_t apic_id_limit);
void fw_cfg_add_e820(FWCfgState *fw_cfg);
void fw_cfg_build_smbios(PCMachineState *pcms, FWCfgState *fw_cfg, SmbiosEntryPointType ep_type);
void fw_cfg_build_feature_control(MachineState *ms, FWCfgState *fw_cfg);
void fw_cfg_add_acpi_dsdt(Aml *scope, FWCfgState *fw_cfg);
const char *fw_cfg_arch_key_name(uint16_t key);

#define FW_CFG_ACPI_TABLES (FW_CFG_ARCH_LOCAL + 0)
#define FW_CFG_SMBIOS_ENTRIES (FW_CFG_ARCH_LOCAL + 1)
#define FW_CFG_IRQ0_OVERRIDE (FW_CFG_ARCH_LOCAL + 2)
#define FW_CFG_HPET (FW_CFG_ARCH_LOCAL + 4)

// Port 92: the fast A20 gate and fast reset.
#define TYPE_PORT92 "port92"
