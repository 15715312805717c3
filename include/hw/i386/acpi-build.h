// The PC's ACPI tables, given to the firmware through fw_cfg and rebuilt
// once per reset when the firmware first reads them; and the MADT.
#pragma once

#include "util/osdep.h"
#include "hw/acpi/acpi-tables.h"

typedef struct X86MachineState X86MachineState;
typedef struct CPUArchIdList CPUArchIdList;

typedef struct MachineState MachineState;

void acpi_setup(void);
// All tables of MACHINE afresh into TABLES (set up by the caller).
void acpi_build(AcpiBuildTables *tables, MachineState *machine);
Object *acpi_get_i386_pci_host(void);

void acpi_build_madt(GArray *table_data, BIOSLinker *linker, X86MachineState *x86ms,
                     const char *oem_id, const char *oem_table_id);
void pc_madt_cpu_entry(int uid, const CPUArchIdList *apic_ids, GArray *entry, bool force_enabled);
