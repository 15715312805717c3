// PCI pieces of the ACPI tables: the objects that attach a PCI device or a
// CXL host bridge to a NUMA node, the MCFG table, a host bridge's _OSC and
// the AML a PCI-to-PCI bridge contributes for the devices behind it.
#pragma once

#include "hw/acpi/acpi-interfaces.h"
#include "hw/acpi/bios-linker-loader.h"

#define TYPE_ACPI_GENERIC_INITIATOR "acpi-generic-initiator"
#define TYPE_ACPI_GENERIC_PORT "acpi-generic-port"

typedef struct AcpiMcfgInfo {
    uint64_t base = 0;
    uint32_t size = 0;
} AcpiMcfgInfo;

void build_mcfg(GArray *table_data, BIOSLinker *linker, AcpiMcfgInfo *info, const char *oem_id,
                const char *oem_table_id);
Aml *build_pci_host_bridge_osc_method(bool enable_native_pcie_hotplug);
void build_pci_bridge_aml(AcpiDevAmlIf *adev, Aml *scope);
Aml *build_pci_bridge_edsm(void);
// The SRAT structures of every generic initiator, then of every generic
// port, in the composition tree; the objects were checked when created.
void build_srat_generic_affinity_structures(GArray *table_data);
