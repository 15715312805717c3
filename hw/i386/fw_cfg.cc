// What the PC adds to the firmware-configuration device: CPU counts, RAM
// size, the NUMA map, the ACPI and HPET blobs, the e820 table, SMBIOS, the
// feature-control MSR value and the serial console port, and the ACPI
// description of the device itself.
#include "util/osdep.h"
#include "hw/i386/pc.h"
#include "hw/i386/e820_memory_layout.h"
#include "hw/acpi/acpi.h"
#include "hw/acpi/aml-build.h"
#include "hw/core/cpu.h"
#include "hw/core/numa.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/smbios/smbios.h"
#include "hw/timer/hpet.h"
#include "system/address-spaces.h"
#include "system/system.h"
#include "target/i386/cpu.h"
#include "util/error.h"

#define FW_CFG_IO_BASE 0x510
#define FW_CFG_IO_SIZE 0x0c
#define PC_SERIAL_CONSOLE_PORT 0x3f8

// Bits of IA32_FEATURE_CONTROL.
#define FEATURE_CONTROL_LOCKED (1ULL << 0)
#define FEATURE_CONTROL_VMXON_ENABLED_OUTSIDE_SMX (1ULL << 2)
#define FEATURE_CONTROL_SGX_LC (1ULL << 17)
#define FEATURE_CONTROL_SGX (1ULL << 18)
#define FEATURE_CONTROL_LMCE (1ULL << 20)

const char *fw_cfg_arch_key_name(uint16_t key)
{
    static const struct {
        uint16_t key;
        const char *name;
    } names[] = {
        {FW_CFG_ACPI_TABLES, "acpi_tables"},
        {FW_CFG_SMBIOS_ENTRIES, "smbios_entries"},
        {FW_CFG_IRQ0_OVERRIDE, "irq0_override"},
        {FW_CFG_HPET, "hpet"},
    };
    for (const auto &n : names) {
        if (n.key == key) {
            return n.name;
        }
    }
    return nullptr;
}

FWCfgState *fw_cfg_arch_create(MachineState *ms, uint16_t boot_cpus, uint16_t apic_id_limit)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    const CPUArchIdList *cpus = mc->possible_cpu_arch_ids(ms);
    FWCfgState *fw_cfg = fw_cfg_init_io_dma(FW_CFG_IO_BASE, &address_space_memory);

    fw_cfg_add_i16(fw_cfg, FW_CFG_NB_CPUS, boot_cpus);
    fw_cfg_add_i16(fw_cfg, FW_CFG_MAX_CPUS, apic_id_limit);
    fw_cfg_add_i64(fw_cfg, FW_CFG_RAM_SIZE, ms->ram_size);
    fw_cfg_add_bytes(fw_cfg, FW_CFG_ACPI_TABLES, acpi_tables, acpi_tables_len);
    fw_cfg_add_i32(fw_cfg, FW_CFG_IRQ0_OVERRIDE, 1);
    fw_cfg_add_bytes(fw_cfg, FW_CFG_HPET, &hpet_fw_cfg, sizeof(hpet_fw_cfg));

    // The NUMA map: the node count, the node of each APIC ID (0 for IDs no
    // slot has), then each node's memory size.
    const NumaState *numa = ms->numa_state;
    const unsigned nb_numa_nodes = numa ? unsigned(numa->num_nodes) : 0;
    uint64_t *numa_fw_cfg = g_new0(uint64_t, 1 + apic_id_limit + nb_numa_nodes);
    numa_fw_cfg[0] = GUINT64_TO_LE(nb_numa_nodes);
    for (int i = 0; i < cpus->len; i++) {
        uint64_t apic_id = cpus->cpus[i].arch_id;
        g_assert(apic_id < apic_id_limit);
        numa_fw_cfg[apic_id + 1] = GUINT64_TO_LE(uint64_t(cpus->cpus[i].props.node_id));
    }
    for (unsigned i = 0; i < nb_numa_nodes; i++) {
        numa_fw_cfg[apic_id_limit + 1 + i] = GUINT64_TO_LE(numa->nodes[i].node_mem);
    }
    fw_cfg_add_bytes(fw_cfg, FW_CFG_NUMA, numa_fw_cfg,
                     (1 + apic_id_limit + nb_numa_nodes) * sizeof(*numa_fw_cfg));

    // SeaBIOS mirrors its console to this port when the first serial port
    // has a back end.
    if (serial_hd(0)) {
        uint64_t *port = g_new(uint64_t, 1);
        *port = GUINT64_TO_LE(PC_SERIAL_CONSOLE_PORT);
        fw_cfg_add_file(fw_cfg, "etc/sercon-port", port, sizeof(*port));
    }
    return fw_cfg;
}

void fw_cfg_add_e820(FWCfgState *fw_cfg)
{
    struct e820_entry *table;
    int nr_e820 = e820_get_table(&table);
    fw_cfg_add_file(fw_cfg, "etc/e820", table, sizeof(*table) * nr_e820);
}

void fw_cfg_build_smbios(PCMachineState *pcms, FWCfgState *fw_cfg, SmbiosEntryPointType ep_type)
{
    MachineState *ms = MACHINE(pcms);
    MachineClass *mc = MACHINE_GET_CLASS(pcms);
    PCMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);

    if (pcmc->smbios_defaults) {
        smbios_set_defaults("ZUVO", mc->desc, mc->name);
    }
    X86CPU *cpu = X86_CPU(ms->possible_cpus->cpus[0].cpu);
    smbios_set_cpuid(cpu->env.cpuid_version, (uint32_t)cpu->env.features[FEAT_1_EDX]);

    size_t smbios_tables_len;
    if (pcmc->smbios_legacy_mode) {
        uint8_t *smbios_tables = smbios_get_table_legacy(&smbios_tables_len, &error_fatal);
        fw_cfg_add_bytes(fw_cfg, FW_CFG_SMBIOS_ENTRIES, smbios_tables, smbios_tables_len);
        return;
    }

    GArray *mem_array = g_array_new(false, true, sizeof(struct smbios_phys_mem_area));
    uint64_t address, length;
    for (int i = 0; e820_get_entry(i, E820_RAM, &address, &length); i++) {
        struct smbios_phys_mem_area area = {.address = address, .length = length};
        g_array_append_val(mem_array, area);
    }
    SmbiosMachine sm;
    sm.sockets = ms->smp.sockets;
    sm.cores_per_socket = ms->smp.cores * ms->smp.modules * ms->smp.dies;
    sm.threads_per_socket = sm.cores_per_socket * ms->smp.threads;
    sm.ram_size = ms->ram_size;
    sm.memory_device_size = mc->smbios_memory_device_size;
    uint8_t *smbios_tables, *smbios_anchor;
    size_t smbios_anchor_len;
    if (!smbios_get_tables(&sm, ep_type, (struct smbios_phys_mem_area *)mem_array->data,
                           mem_array->len, &smbios_tables, &smbios_tables_len, &smbios_anchor,
                           &smbios_anchor_len, &error_fatal)) {
        g_assert_not_reached();
    }
    g_array_free(mem_array, true);
    if (smbios_anchor) {
        fw_cfg_add_file(fw_cfg, "etc/smbios/smbios-tables", smbios_tables, smbios_tables_len);
        fw_cfg_add_file(fw_cfg, "etc/smbios/smbios-anchor", smbios_anchor, smbios_anchor_len);
    }
}

void fw_cfg_build_feature_control(MachineState *ms, FWCfgState *fw_cfg)
{
    X86CPU *cpu = X86_CPU(ms->possible_cpus->cpus[0].cpu);
    CPUX86State *env = &cpu->env;
    uint32_t unused, ebx, ecx, edx;
    uint64_t feature_control_bits = 0;

    cpu_x86_cpuid(env, 1, 0, &unused, &unused, &ecx, &edx);
    if (ecx & CPUID_EXT_VMX) {
        feature_control_bits |= FEATURE_CONTROL_VMXON_ENABLED_OUTSIDE_SMX;
    }
    if ((edx & (CPUID_MCE | CPUID_MCA)) == (CPUID_MCE | CPUID_MCA) && (env->mcg_cap & MCG_LMCE_P)) {
        feature_control_bits |= FEATURE_CONTROL_LMCE;
    }
    if (env->cpuid_level >= 7) {
        cpu_x86_cpuid(env, 0x7, 0, &unused, &ebx, &ecx, &unused);
        if (ebx & CPUID_7_0_EBX_SGX) {
            feature_control_bits |= FEATURE_CONTROL_SGX;
        }
        if (ecx & CPUID_7_0_ECX_SGX_LC) {
            feature_control_bits |= FEATURE_CONTROL_SGX_LC;
        }
    }
    if (!feature_control_bits) {
        return;
    }
    uint64_t *val = g_new(uint64_t, 1);
    *val = GUINT64_TO_LE(feature_control_bits | FEATURE_CONTROL_LOCKED);
    fw_cfg_add_file(fw_cfg, "etc/msr_feature_control", val, sizeof(*val));
}

void fw_cfg_add_acpi_dsdt(Aml *scope, FWCfgState *fw_cfg)
{
    // The selector, data and DMA address registers.
    g_assert(fw_cfg_dma_enabled(fw_cfg));
    Aml *dev = aml_device("FWCF");
    aml_append(dev, aml_name_decl("_HID", aml_string("ZUVO0002")));
    // The device is for the firmware and drivers, not for the user to see.
    aml_append(dev, aml_name_decl("_STA", aml_int(0xB)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, FW_CFG_IO_BASE, FW_CFG_IO_BASE, 0x01, FW_CFG_IO_SIZE));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(scope, dev);
}
