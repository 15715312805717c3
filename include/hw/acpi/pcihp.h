// ACPI PCI hot-plug: the register block through which the guest learns of
// devices added and removed at run time and ejects them, the bus selectors
// that name each hot-pluggable bus, and the AML that drives the block.
#pragma once

#include "hw/pci/pci.h"
#include "hw/core/hotplug.h"
#include "hw/acpi/aml-build.h"

#define ACPI_PCIHP_MAX_HOTPLUG_BUS 256
#define ACPI_PCIHP_BSEL_DEFAULT 0x0
#define ACPI_PCIHP_PROP_BSEL "acpi-pcihp-bsel"
#define ACPI_PCIHP_IO_BASE_PROP "acpi-pcihp-io-base"
#define ACPI_PCIHP_IO_LEN_PROP "acpi-pcihp-io-len"
#define ACPI_PCIHP_ADDR_PIIX4 0xae00
#define ACPI_PCIHP_SIZE 0x0018

typedef struct AcpiPciHpPciStatus {
    uint32_t up = 0;
    uint32_t down = 0;
    uint32_t hotplug_enable = 0;
} AcpiPciHpPciStatus;

typedef struct AcpiPciHpState {
    AcpiPciHpPciStatus acpi_pcihp_pci_status[ACPI_PCIHP_MAX_HOTPLUG_BUS] = {};
    uint32_t hotplug_select = 0;
    uint32_t acpi_index = 0;
    PCIBus *root = nullptr;
    MemoryRegion io = {};
    uint16_t io_base = 0;
    uint16_t io_len = 0;
    bool use_acpi_hotplug_bridge = false;
    bool use_acpi_root_pci_hotplug = false;
} AcpiPciHpState;

void acpi_pcihp_init(Object *owner, AcpiPciHpState *s, MemoryRegion *io, uint16_t io_base);
void acpi_pcihp_reset(AcpiPciHpState *s);
bool acpi_pcihp_is_hotpluggable_bus(AcpiPciHpState *s, BusState *bus);
void acpi_pcihp_device_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void acpi_pcihp_device_plug_cb(HotplugHandler *hotplug_dev, AcpiPciHpState *s, DeviceState *dev,
                               Error **errp);
void acpi_pcihp_device_unplug_request_cb(HotplugHandler *hotplug_dev, AcpiPciHpState *s,
                                         DeviceState *dev, Error **errp);
void acpi_pcihp_device_unplug_cb(HotplugHandler *hotplug_dev, AcpiPciHpState *s, DeviceState *dev,
                                 Error **errp);
// The selector of BUS, or -1 when it has none.
int acpi_pcihp_get_bsel(PCIBus *bus);

// AML.
void build_acpi_pci_hotplug(Aml *table, AmlRegionSpace rs, uint64_t pcihp_addr);
void build_append_pcihp_resources(Aml *scope, uint64_t io_addr, uint64_t io_len);
bool build_append_notification_callback(Aml *parent_scope, const PCIBus *bus);
void build_append_pcihp_slots(Aml *parent_scope, PCIBus *bus);
void build_append_pci_bus_devices(Aml *parent_scope, PCIBus *bus);
void build_append_pci_dsm_func0_common(Aml *ctx, Aml *retvar);

// Forgets the process-wide selector assignment (for tests that build more
// than one machine in one process).
void acpi_pcihp_forget_bsel_for_test(void);
