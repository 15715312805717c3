// The MADT: the local APICs of the CPU slots, the IO-APIC, the interrupt
// source overrides of ISA IRQ 0 and of the IRQs given to PCI, and the local
// APIC NMI on LINT1.
#include "util/osdep.h"
#include "hw/i386/acpi-build.h"
#include "hw/i386/x86.h"
#include "hw/acpi/aml-build.h"

#define APIC_DEFAULT_ADDRESS 0xfee00000
#define ACPI_APIC_PROCESSOR 0
#define ACPI_APIC_IO 1
#define ACPI_APIC_XRUPT_OVERRIDE 2
#define ACPI_APIC_LOCAL_NMI 4
#define ACPI_APIC_LOCAL_X2APIC 9
#define ACPI_APIC_LOCAL_X2APIC_NMI 10
#define ACPI_MADT_FLAG_PCAT_COMPAT 1

void pc_madt_cpu_entry(int uid, const CPUArchIdList *apic_ids, GArray *entry, bool force_enabled)
{
    uint32_t apic_id = (uint32_t)apic_ids->cpus[uid].arch_id;
    uint32_t flags = apic_ids->cpus[uid].cpu != nullptr || force_enabled ? 1 : 0;
    if (apic_id < 255) {
        build_append_int_noprefix(entry, ACPI_APIC_PROCESSOR, 1);
        build_append_int_noprefix(entry, 8, 1);
        build_append_int_noprefix(entry, uid, 1);
        build_append_int_noprefix(entry, apic_id, 1);
        build_append_int_noprefix(entry, flags, 4);
    } else {
        build_append_int_noprefix(entry, ACPI_APIC_LOCAL_X2APIC, 1);
        build_append_int_noprefix(entry, 16, 1);
        build_append_int_noprefix(entry, 0, 2);
        build_append_int_noprefix(entry, apic_id, 4);
        build_append_int_noprefix(entry, flags, 4);
        build_append_int_noprefix(entry, uid, 4);
    }
}

static void build_ioapic(GArray *entry, uint8_t id, uint32_t addr, uint32_t irq)
{
    build_append_int_noprefix(entry, ACPI_APIC_IO, 1);
    build_append_int_noprefix(entry, 12, 1);
    build_append_int_noprefix(entry, id, 1);
    build_append_int_noprefix(entry, 0, 1);
    build_append_int_noprefix(entry, addr, 4);
    build_append_int_noprefix(entry, irq, 4);
}

static void build_xrupt_override(GArray *entry, uint8_t src, uint32_t gsi, uint16_t flags)
{
    build_append_int_noprefix(entry, ACPI_APIC_XRUPT_OVERRIDE, 1);
    build_append_int_noprefix(entry, 10, 1);
    build_append_int_noprefix(entry, 0, 1);
    build_append_int_noprefix(entry, src, 1);
    build_append_int_noprefix(entry, gsi, 4);
    build_append_int_noprefix(entry, flags, 2);
}

void acpi_build_madt(GArray *table_data, BIOSLinker *linker, X86MachineState *x86ms,
                     const char *oem_id, const char *oem_table_id)
{
    MachineState *ms = MACHINE(x86ms);
    MachineClass *mc = MACHINE_GET_CLASS(x86ms);
    X86MachineClass *x86mc = X86_MACHINE_GET_CLASS(x86ms);
    const CPUArchIdList *apic_ids = mc->possible_cpu_arch_ids(ms);
    AcpiTable table = {.sig = "APIC", .rev = 3, .oem_id = oem_id, .oem_table_id = oem_table_id};

    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, APIC_DEFAULT_ADDRESS, 4);
    build_append_int_noprefix(table_data,
                              x86ms->pic != ON_OFF_AUTO_OFF ? ACPI_MADT_FLAG_PCAT_COMPAT : 0, 4);

    bool x2apic_mode = false;
    for (int i = 0; i < apic_ids->len; i++) {
        pc_madt_cpu_entry(i, apic_ids, table_data, false);
        if (apic_ids->cpus[i].arch_id > 254) {
            x2apic_mode = true;
        }
    }

    build_ioapic(table_data, ACPI_BUILD_IOAPIC_ID, IO_APIC_DEFAULT_ADDRESS, 0);
    if (x86ms->ioapic2) {
        build_ioapic(table_data, ACPI_BUILD_IOAPIC_ID + 1, IO_APIC_SECONDARY_ADDRESS,
                     IO_APIC_SECONDARY_IRQBASE);
    }

    if (x86mc->apic_xrupt_override) {
        build_xrupt_override(table_data, 0, 2, 0);
    }
    for (int i = 1; i < 16; i++) {
        if (!(x86ms->pci_irq_mask & (1u << i))) {
            continue;
        }
        // Active high, level triggered.
        build_xrupt_override(table_data, (uint8_t)i, (uint32_t)i, 0xd);
    }

    if (x2apic_mode) {
        build_append_int_noprefix(table_data, ACPI_APIC_LOCAL_X2APIC_NMI, 1);
        build_append_int_noprefix(table_data, 12, 1);
        build_append_int_noprefix(table_data, 0, 2);
        build_append_int_noprefix(table_data, 0xffffffff, 4);
        build_append_int_noprefix(table_data, 1, 1);
        build_append_int_noprefix(table_data, 0, 3);
    } else {
        build_append_int_noprefix(table_data, ACPI_APIC_LOCAL_NMI, 1);
        build_append_int_noprefix(table_data, 6, 1);
        build_append_int_noprefix(table_data, 0xff, 1);
        build_append_int_noprefix(table_data, 0, 2);
        build_append_int_noprefix(table_data, 1, 1);
    }
    acpi_table_end(linker, &table);
}
