// The PIIX4 power-management function: the ACPI fixed hardware, the GPE
// block, the APM control port's ACPI switch and SMI, the PM SMBus host and
// the ACPI hot-plug controllers, as function 3 of the south bridge.
#pragma once

#include "hw/pci/pci.h"
#include "hw/acpi/acpi.h"
#include "hw/acpi/cpu.h"
#include "hw/acpi/pcihp.h"
#include "hw/i2c/pm_smbus.h"
#include "hw/southbridge/piix.h"
#include "util/notify.h"

#define ACPI_PM_PROP_SCI_INT "sci_int"
#define ACPI_PM_PROP_ACPI_ENABLE_CMD "acpi_enable_cmd"
#define ACPI_PM_PROP_ACPI_DISABLE_CMD "acpi_disable_cmd"
#define ACPI_PM_PROP_PM_IO_BASE "pm_io_base"
#define ACPI_PM_PROP_GPE0_BLK "gpe0_blk"
#define ACPI_PM_PROP_GPE0_BLK_LEN "gpe0_blk_len"
#define ACPI_PM_PROP_S3_DISABLED "disable_s3"
#define ACPI_PM_PROP_S4_DISABLED "disable_s4"
#define ACPI_PM_PROP_S4_VAL "s4_val"

#define PIIX4_GPE_BASE 0xafe0
#define PIIX4_GPE_LEN 4
#define PIIX4_CPU_HOTPLUG_IO_BASE 0xaf00

// Memory hot-plug is not built into this system; only the switch exists.
typedef struct MemHotplugState {
    bool is_enabled = false;
} MemHotplugState;

typedef struct PIIX4PMState {
    PCIDevice parent_obj = {};
    MemoryRegion io = {};
    uint32_t io_base = 0;
    MemoryRegion io_gpe = {};
    ACPIREGS ar = {};
    APMState apm = {};
    PMSMBus smb = {};
    uint32_t smb_io_base = 0;
    zuvo_irq irq = nullptr;
    zuvo_irq smi_irq = nullptr;
    AcpiSciLine sci = {};
    bool smm_enabled = false;
    bool smm_compat = false;
    Notifier machine_ready = {};
    Notifier powerdown_notifier = {};
    AcpiPciHpState acpi_pci_hotplug = {};
    bool not_migrate_acpi_index = false;
    uint8_t disable_s3 = 0;
    uint8_t disable_s4 = 0;
    uint8_t s4_val = 2;
    CPUHotplugState cpuhp_state = {};
    MemHotplugState acpi_memory_hotplug = {};
} PIIX4PMState;

DECLARE_INSTANCE_CHECKER(PIIX4PMState, PIIX4_PM, TYPE_PIIX4_PM)

extern const VMStateDescription vmstate_acpi;
