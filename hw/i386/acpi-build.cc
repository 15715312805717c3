// The PC's ACPI tables: FACS, DSDT, FADT, MADT, HPET, WAET and the user's
// tables in one blob, the RSDP in a second and the loader commands that
// place and link them in a third.  They are built when the machine is done
// and again, once per reset, when the firmware first reads any of the three
// files, so that they describe the devices as the firmware left them.
#include "util/osdep.h"
#include "hw/acpi/erst.h"
#include "hw/i386/acpi-build.h"
#include "hw/i386/pc.h"
#include "hw/i386/x86.h"
#include "hw/acpi/acpi.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/acpi/aml-build.h"
#include "hw/acpi/cpu.h"
#include "hw/acpi/numa-tables.h"
#include "hw/acpi/pci.h"
#include "hw/acpi/pcihp.h"
#include "hw/acpi/piix4.h"
#include "hw/core/numa.h"
#include "hw/core/resettable.h"
#include "hw/core/zdev.h"
#include "hw/isa/isa.h"
#include "hw/input/i8042.h"
#include "hw/pci/pci.h"
#include "hw/pci-host/i440fx.h"
#include "hw/timer/hpet.h"
#include "migration/vmstate.h"
#include "migration/vmstate-register.h"
#include "system/memory.h"
#include "util/error.h"

#define ACPI_BUILD_ALIGN_SIZE 0x1000
#define ACPI_BUILD_TABLE_SIZE 0x20000
#define ACPI_CPU_HOTPLUG_IO_BASE 0xaf00
#define ACPI_FADT_FLAGS 0x000080a5u
#define ACPI_FADT_F_FORCE_APIC_CLUSTER_MODEL (1u << 18)

struct AcpiPmInfo {
    bool s3_disabled = false;
    bool s4_disabled = false;
    bool pcihp_bridge_en = false;
    bool smi_on_cpuhp = false;
    bool smi_on_cpu_unplug = false;
    bool pcihp_root_en = false;
    uint8_t s4_val = 0;
    AcpiFadtData fadt = {};
    uint16_t cpu_hp_io_base = 0;
    uint16_t pcihp_io_base = 0;
    uint16_t pcihp_io_len = 0;
    uint64_t tco_io_base = 0;
};

struct AcpiMiscInfo {
    bool has_hpet = false;
};

struct AcpiBuildState {
    MemoryRegion *table_mr = nullptr;
    uint8_t patched = 0;
    MemoryRegion *rsdp_mr = nullptr;
    MemoryRegion *linker_mr = nullptr;
};

// Whether one or more objects of TYPE exist.
static bool object_exists(const char *type)
{
    bool ambiguous = false;
    return object_resolve_path_type("", type, &ambiguous) || ambiguous;
}

static uint64_t prop_uint(Object *obj, const char *name)
{
    return object_property_find(obj, name) ? object_property_get_uint(obj, name, nullptr) : 0;
}

static bool prop_bool(Object *obj, const char *name)
{
    return object_property_find(obj, name) ? object_property_get_bool(obj, name, nullptr) : false;
}

static void acpi_get_pm_info(MachineState *machine, AcpiPmInfo *pm)
{
    // With ACPI on, the south bridge always has its power-management function.
    Object *obj = object_resolve_path_type("", TYPE_PIIX4_PM, nullptr);
    g_assert(obj);
    X86MachineState *x86ms = X86_MACHINE(machine);
    bool smm_enabled = prop_bool(obj, "smm-compat") || x86_machine_is_smm_enabled(x86ms);

    *pm = AcpiPmInfo{};
    pm->cpu_hp_io_base = ACPI_CPU_HOTPLUG_IO_BASE;
    pm->fadt.rev = 1;
    if (smm_enabled) {
        pm->fadt.smi_cmd = 0xb2;
        pm->fadt.acpi_enable_cmd = (uint8_t)prop_uint(obj, ACPI_PM_PROP_ACPI_ENABLE_CMD);
        pm->fadt.acpi_disable_cmd = (uint8_t)prop_uint(obj, ACPI_PM_PROP_ACPI_DISABLE_CMD);
    }
    uint64_t io = prop_uint(obj, ACPI_PM_PROP_PM_IO_BASE);
    pm->fadt.pm1a_evt = {.space_id = AML_AS_SYSTEM_IO, .bit_width = 32, .address = io};
    pm->fadt.pm1a_cnt = {.space_id = AML_AS_SYSTEM_IO, .bit_width = 16, .address = io + 4};
    pm->fadt.pm_tmr = {.space_id = AML_AS_SYSTEM_IO, .bit_width = 32, .address = io + 8};
    pm->fadt.gpe0_blk = {.space_id = AML_AS_SYSTEM_IO,
                         .bit_width = (uint8_t)(prop_uint(obj, ACPI_PM_PROP_GPE0_BLK_LEN) * 8),
                         .address = prop_uint(obj, ACPI_PM_PROP_GPE0_BLK)};
    pm->fadt.sci_int = (uint16_t)prop_uint(obj, ACPI_PM_PROP_SCI_INT);
    pm->fadt.flags = ACPI_FADT_FLAGS;
    if (machine->smp.max_cpus > 8) {
        pm->fadt.flags |= ACPI_FADT_F_FORCE_APIC_CLUSTER_MODEL;
    }
    pm->fadt.int_model = 1;
    pm->fadt.rtc_century = 0x32;
    pm->fadt.plvl2_lat = 0xfff;
    pm->fadt.plvl3_lat = 0xfff;
    pm->fadt.iapc_boot_arch = object_exists(TYPE_I8042) ? 2 : 0;

    pm->s3_disabled = prop_uint(obj, ACPI_PM_PROP_S3_DISABLED) != 0;
    pm->s4_disabled = prop_uint(obj, ACPI_PM_PROP_S4_DISABLED) != 0;
    pm->s4_val = (uint8_t)prop_uint(obj, ACPI_PM_PROP_S4_VAL);
    pm->pcihp_bridge_en = prop_bool(obj, "acpi-pci-hotplug-with-bridge-support");
    pm->pcihp_root_en = prop_bool(obj, "acpi-root-pci-hotplug");
    pm->pcihp_io_base = (uint16_t)prop_uint(obj, "acpi-pcihp-io-base");
    pm->pcihp_io_len = (uint16_t)prop_uint(obj, "acpi-pcihp-io-len");
}

Object *acpi_get_i386_pci_host(void)
{
    Object *host = object_resolve_path("/machine/i440fx", nullptr);
    if (host && object_dynamic_cast(host, TYPE_PCI_HOST_BRIDGE)) {
        return host;
    }
    host = object_resolve_path("/machine/q35", nullptr);
    return host && object_dynamic_cast(host, TYPE_PCI_HOST_BRIDGE) ? host : nullptr;
}

// ---- DSDT ------------------------------------------------------------------------------

static void build_dbg_aml(Aml *table)
{
    Aml *scope = aml_scope("\\");
    aml_append(scope, aml_operation_region("DBG", AML_SYSTEM_IO, aml_int(0x0402), 0x01));
    Aml *field = aml_field("DBG", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("DBGB", 8));
    aml_append(scope, field);

    Aml *method = aml_method("DBUG", 1, AML_NOTSERIALIZED);
    Aml *buf = aml_local(0);
    Aml *len = aml_local(1);
    Aml *idx = aml_local(2);
    aml_append(method, aml_to_hexstring(aml_arg(0), buf));
    aml_append(method, aml_to_buffer(buf, buf));
    aml_append(method, aml_subtract(aml_sizeof(buf), aml_int(1), len));
    aml_append(method, aml_store(aml_int(0), idx));
    Aml *loop = aml_while(aml_lless(idx, len));
    aml_append(loop, aml_store(aml_derefof(aml_index(buf, idx)), aml_name("DBGB")));
    aml_append(loop, aml_increment(idx));
    aml_append(method, loop);
    aml_append(method, aml_store(aml_int(0x0a), aml_name("DBGB")));
    aml_append(scope, method);
    aml_append(table, scope);
}

static Aml *build_link_dev(const char *name, uint8_t uid, Aml *reg)
{
    static uint32_t irqs[] = {5, 10, 11};
    Aml *dev = aml_device("%s", name);
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0C0F")));
    aml_append(dev, aml_name_decl("_UID", aml_int(uid)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_SHARED, irqs,
                                  ARRAY_SIZE(irqs)));
    aml_append(dev, aml_name_decl("_PRS", crs));

    Aml *method = aml_method("_STA", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_return(aml_call1("IQST", reg)));
    aml_append(dev, method);

    method = aml_method("_DIS", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_or(reg, aml_int(0x80), reg));
    aml_append(dev, method);

    method = aml_method("_CRS", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_return(aml_call1("IQCR", reg)));
    aml_append(dev, method);

    method = aml_method("_SRS", 1, AML_NOTSERIALIZED);
    aml_append(method, aml_create_dword_field(aml_arg(0), aml_int(5), "PRRI"));
    aml_append(method, aml_store(aml_name("PRRI"), reg));
    aml_append(dev, method);
    return dev;
}

static Aml *build_gsi_link_dev(const char *name, uint8_t uid, uint8_t gsi)
{
    uint32_t irqs = gsi;
    Aml *dev = aml_device("%s", name);
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0C0F")));
    aml_append(dev, aml_name_decl("_UID", aml_int(uid)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_SHARED, &irqs, 1));
    aml_append(dev, aml_name_decl("_PRS", crs));
    aml_append(dev, aml_name_decl("_STA", aml_int(0xb)));
    aml_append(dev, aml_method("_DIS", 0, AML_NOTSERIALIZED));
    Aml *method = aml_method("_CRS", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_return(aml_name("_PRS")));
    aml_append(dev, method);
    aml_append(dev, aml_method("_SRS", 1, AML_NOTSERIALIZED));
    return dev;
}

// The link of (slot, pin): LNKD, LNKA, LNKB, LNKC for (slot + pin) mod 4 =
// 0 to 3; in the root table slot 1 pin 0 (the ISA bridge's SCI) uses LNKS.
const char *pc_prt_link_name(int slot, int pin, bool root)
{
    static const char *const links[] = {"LNKD", "LNKA", "LNKB", "LNKC"};
    if (root && slot == 1 && pin == 0) {
        return "LNKS";
    }
    return links[(slot + pin) % 4];
}

static Aml *build_prt(bool is_pci0_prt)
{
    Aml *method = aml_method("_PRT", 0, AML_NOTSERIALIZED);
    Aml *rt_pkg = aml_varpackage(128);
    for (int slot = 0; slot < 32; slot++) {
        for (int pin = 0; pin < 4; pin++) {
            Aml *pkg = aml_package(4);
            aml_append(pkg, aml_int(((uint64_t)slot << 16) | 0xffff));
            aml_append(pkg, aml_int(pin));
            aml_append(pkg, aml_name("%s", pc_prt_link_name(slot, pin, is_pci0_prt)));
            aml_append(pkg, aml_int(0));
            aml_append(rt_pkg, pkg);
        }
    }
    aml_append(method, aml_return(rt_pkg));
    return method;
}

static void build_piix4_pci0_int(Aml *table)
{
    Aml *sb_scope = aml_scope("_SB");
    Aml *pci0_scope = aml_scope("PCI0");
    aml_append(pci0_scope, build_prt(true));
    aml_append(sb_scope, pci0_scope);

    Aml *method = aml_method("IQST", 1, AML_NOTSERIALIZED);
    Aml *if_ctx = aml_if(aml_and(aml_int(0x80), aml_arg(0), nullptr));
    aml_append(if_ctx, aml_return(aml_int(0x09)));
    aml_append(method, if_ctx);
    aml_append(method, aml_return(aml_int(0x0b)));
    aml_append(sb_scope, method);

    method = aml_method("IQCR", 1, AML_SERIALIZED);
    Aml *crs = aml_resource_template();
    uint32_t irq0 = 0;
    aml_append(crs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_SHARED, &irq0, 1));
    aml_append(method, aml_name_decl("PRR0", crs));
    aml_append(method, aml_create_dword_field(aml_name("PRR0"), aml_int(5), "PRRI"));
    if_ctx = aml_if(aml_lless(aml_arg(0), aml_int(0x80)));
    aml_append(if_ctx, aml_store(aml_arg(0), aml_name("PRRI")));
    aml_append(method, if_ctx);
    aml_append(method, aml_return(aml_name("PRR0")));
    aml_append(sb_scope, method);

    static const char *const names[] = {"LNKA", "LNKB", "LNKC", "LNKD"};
    for (uint8_t i = 0; i < 4; i++) {
        char reg[5];
        snprintf(reg, sizeof(reg), "PRQ%u", i);
        aml_append(sb_scope, build_link_dev(names[i], i, aml_name("%s", reg)));
    }
    aml_append(sb_scope, build_gsi_link_dev("LNKS", 4, 9));
    aml_append(table, sb_scope);
}

static Aml *build_hpet_aml(void)
{
    Aml *dev = aml_device("HPET");
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0103")));
    aml_append(dev, aml_name_decl("_UID", aml_int(0)));
    aml_append(dev, aml_operation_region("HPTM", AML_SYSTEM_MEMORY, aml_int(PC_HPET_BASE), 0x400));
    Aml *field = aml_field("HPTM", AML_DWORD_ACC, AML_LOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("VEND", 32));
    aml_append(field, aml_named_field("PRD", 32));
    aml_append(dev, field);

    Aml *method = aml_method("_STA", 0, AML_NOTSERIALIZED);
    Aml *hpet_vend = aml_local(0);
    Aml *hpet_prd = aml_local(1);
    aml_append(method, aml_store(aml_name("VEND"), hpet_vend));
    aml_append(method, aml_store(aml_name("PRD"), hpet_prd));
    aml_append(method, aml_shiftright(hpet_vend, aml_int(16), hpet_vend));
    Aml *if_ctx =
        aml_if(aml_lor(aml_equal(hpet_vend, aml_int(0)), aml_equal(hpet_vend, aml_int(0xffff))));
    aml_append(if_ctx, aml_return(aml_int(0x0)));
    aml_append(method, if_ctx);
    if_ctx = aml_if(
        aml_lor(aml_equal(hpet_prd, aml_int(0)), aml_lgreater(hpet_prd, aml_int(100000000))));
    aml_append(if_ctx, aml_return(aml_int(0x0)));
    aml_append(method, if_ctx);
    aml_append(method, aml_return(aml_int(0x0f)));
    aml_append(dev, method);

    Aml *crs = aml_resource_template();
    aml_append(crs, aml_memory32_fixed(PC_HPET_BASE, 0x400, AML_READ_ONLY));
    aml_append(dev, aml_name_decl("_CRS", crs));
    return dev;
}

static void build_dsdt(GArray *table_data, BIOSLinker *linker, AcpiPmInfo *pm, AcpiMiscInfo *misc,
                       Range *pci_hole, MachineState *machine)
{
    PCMachineState *pcms = PC_MACHINE(machine);
    PCMachineClass *pcmc = PC_MACHINE_GET_CLASS(machine);
    X86MachineState *x86ms = X86_MACHINE(machine);
    AcpiTable table = {
        .sig = "DSDT", .rev = 1, .oem_id = x86ms->oem_id, .oem_table_id = x86ms->oem_table_id};
    Aml *dsdt = init_aml_allocator();
    acpi_table_begin(&table, table_data);

    bool pcihp = pm->pcihp_bridge_en || pm->pcihp_root_en;
    build_dbg_aml(dsdt);
    Aml *sb_scope = aml_scope("_SB");
    Aml *dev = aml_device("PCI0");
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0A03")));
    aml_append(dev, aml_name_decl("_UID", aml_int(pcmc->pci_root_uid)));
    aml_append(dev, build_pci_bridge_edsm());
    aml_append(sb_scope, dev);
    aml_append(dsdt, sb_scope);

    if (pcihp) {
        build_acpi_pci_hotplug(dsdt, AML_SYSTEM_IO, pm->pcihp_io_base);
    }

    build_piix4_pci0_int(dsdt);

    if (misc->has_hpet) {
        Aml *scope = aml_scope("\\_SB");
        aml_append(scope, build_hpet_aml());
        aml_append(dsdt, scope);
    }

    Aml *scope = aml_scope("_GPE");
    aml_append(scope, aml_name_decl("_HID", aml_string("ACPI0006")));
    aml_append(dsdt, scope);

    // One Processor object per possible CPU (every APIC id of this board
    // fits one), the hot-plug registers of the power-management function
    // behind them, and GPE bit 2 scanning them.
    CPUHotplugFeatures opts = {
        .acpi_1_compatible = true, .fw_unplugs_cpu = false, .smi_path = nullptr};
    build_cpus_aml(dsdt, machine, opts, pc_madt_cpu_entry, pm->cpu_hp_io_base, "\\_SB.PCI0",
                   "\\_GPE._E02", AML_SYSTEM_IO);

    // The root bus's resources: the bus numbers, the configuration ports,
    // every port outside them, the legacy video window and the PCI hole.
    scope = aml_scope("\\_SB.PCI0");
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0x0000, 0x0,
                                        0xff, 0x0000, 0x100));
    aml_append(crs, aml_io(AML_DECODE16, 0x0cf8, 0x0cf8, 0x01, 0x08));
    aml_append(crs, aml_word_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE,
                                0x0000, 0x0000, 0x0cf7, 0x0000, 0x0cf8));
    aml_append(crs, aml_word_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE,
                                0x0000, 0x0d00, 0xffff, 0x0000, 0xf300));
    aml_append(crs, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_CACHEABLE,
                                     AML_READ_WRITE, 0, 0x000a0000, 0x000bffff, 0, 0x00020000));
    if (!range_is_empty(pci_hole)) {
        aml_append(crs,
                   aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_NON_CACHEABLE,
                                    AML_READ_WRITE, 0, (uint32_t)range_lob(pci_hole),
                                    (uint32_t)range_upb(pci_hole), 0,
                                    (uint32_t)(range_upb(pci_hole) - range_lob(pci_hole) + 1)));
    }
    aml_append(scope, aml_name_decl("_CRS", crs));

    dev = aml_device("GPE0");
    aml_append(dev, aml_name_decl("_HID", aml_string("PNP0A06")));
    aml_append(dev, aml_name_decl("_UID", aml_string("GPE0 resources")));
    aml_append(dev, aml_name_decl("_STA", aml_int(0xb)));
    crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, (uint16_t)pm->fadt.gpe0_blk.address,
                           (uint16_t)pm->fadt.gpe0_blk.address, 1,
                           (uint8_t)(pm->fadt.gpe0_blk.bit_width / 8)));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(scope, dev);
    if (pcihp && pm->pcihp_io_len) {
        build_append_pcihp_resources(scope, pm->pcihp_io_base, pm->pcihp_io_len);
    }
    aml_append(dsdt, scope);

    scope = aml_scope("\\");
    if (!pm->s3_disabled) {
        Aml *pkg = aml_package(4);
        aml_append(pkg, aml_int(1));
        aml_append(pkg, aml_int(1));
        aml_append(pkg, aml_int(0));
        aml_append(pkg, aml_int(0));
        aml_append(scope, aml_name_decl("_S3", pkg));
    }
    if (!pm->s4_disabled) {
        Aml *pkg = aml_package(4);
        aml_append(pkg, aml_int(pm->s4_val));
        aml_append(pkg, aml_int(pm->s4_val));
        aml_append(pkg, aml_int(0));
        aml_append(pkg, aml_int(0));
        aml_append(scope, aml_name_decl("_S4", pkg));
    }
    Aml *pkg = aml_package(4);
    for (int i = 0; i < 4; i++) {
        aml_append(pkg, aml_int(0));
    }
    aml_append(scope, aml_name_decl("_S5", pkg));
    aml_append(dsdt, scope);

    if (x86ms->fw_cfg) {
        scope = aml_scope("\\_SB.PCI0");
        fw_cfg_add_acpi_dsdt(scope, x86ms->fw_cfg);
        aml_append(dsdt, scope);
    }

    PCIBus *bus = pcms->pcibus;
    scope = aml_scope("\\_SB.PCI0");
    build_append_pci_bus_devices(scope, bus);
    if (acpi_pcihp_get_bsel(bus) >= 0) {
        build_append_pcihp_slots(scope, bus);
    }
    aml_append(dsdt, scope);

    if (pcihp) {
        // GPE bit 1: the guest reads which slots changed, under the lock
        // the eject and acpi-index methods also take.
        scope = aml_scope("\\_SB.PCI0");
        bool has_notifiers = build_append_notification_callback(scope, bus);
        aml_append(dsdt, scope);
        scope = aml_scope("\\_GPE");
        Aml *method = aml_method("_E01", 0, AML_NOTSERIALIZED);
        if (has_notifiers) {
            aml_append(method, aml_acquire(aml_name("\\_SB.PCI0.BLCK"), 0xFFFF));
            aml_append(method, aml_call0("\\_SB.PCI0.PCNT"));
            aml_append(method, aml_release(aml_name("\\_SB.PCI0.BLCK")));
        }
        aml_append(scope, method);
        aml_append(dsdt, scope);
    }

    g_array_append_vals(table_data, dsdt->buf->data, dsdt->buf->len);
    acpi_table_end(linker, &table);
    free_aml_allocator();
}

// ---- The other tables ------------------------------------------------------------------

static void build_hpet(GArray *table_data, BIOSLinker *linker, const char *oem_id,
                       const char *oem_table_id)
{
    AcpiTable table = {.sig = "HPET", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 0x8086a201, 4);
    build_append_gas(table_data, AML_AS_SYSTEM_MEMORY, 0, 0, 0, PC_HPET_BASE);
    build_append_int_noprefix(table_data, 0, 1);
    build_append_int_noprefix(table_data, 0, 2);
    build_append_int_noprefix(table_data, 0, 1);
    acpi_table_end(linker, &table);
}

// The NUMA map of the CPUs and memory.  The legacy hole between 640 KiB and
// 1 MiB belongs to no node: a node whose memory crosses 640 KiB is split
// around it.
static void build_srat(GArray *table_data, BIOSLinker *linker, MachineState *machine)
{
    X86MachineState *x86ms = X86_MACHINE(machine);
    NumaState *ns = machine->numa_state;
    const CPUArchIdList *apic_ids = MACHINE_GET_CLASS(machine)->possible_cpu_arch_ids(machine);
    AcpiTable table = {
        .sig = "SRAT", .rev = 1, .oem_id = x86ms->oem_id, .oem_table_id = x86ms->oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 1, 4); // reserved
    build_append_int_noprefix(table_data, 0, 8); // reserved

    for (int i = 0; i < apic_ids->len; i++) {
        uint32_t node_id = uint32_t(apic_ids->cpus[i].props.node_id);
        uint32_t apic_id = uint32_t(apic_ids->cpus[i].arch_id);
        if (apic_id <= 254) {
            build_append_int_noprefix(table_data, 0, 1);            // type: local APIC
            build_append_int_noprefix(table_data, 16, 1);           // length
            build_append_int_noprefix(table_data, node_id, 1);      // proximity domain 7:0
            build_append_int_noprefix(table_data, apic_id, 1);      // APIC id
            build_append_int_noprefix(table_data, 1, 4);            // flags: enabled
            build_append_int_noprefix(table_data, 0, 1);            // local SAPIC EID
            build_append_int_noprefix(table_data, node_id >> 8, 3); // proximity domain 31:8
            build_append_int_noprefix(table_data, 0, 4);            // clock domain
        } else {
            build_append_int_noprefix(table_data, 2, 1);       // type: x2APIC
            build_append_int_noprefix(table_data, 24, 1);      // length
            build_append_int_noprefix(table_data, 0, 2);       // reserved
            build_append_int_noprefix(table_data, node_id, 4); // proximity domain
            build_append_int_noprefix(table_data, apic_id, 4); // x2APIC id
            build_append_int_noprefix(table_data, 1, 4);       // flags: enabled
            build_append_int_noprefix(table_data, 0, 4);       // clock domain
            build_append_int_noprefix(table_data, 0, 4);       // reserved
        }
    }

    int numamem_entries = 0;
    uint64_t next_base = 0;
    for (int i = 0; i < ns->num_nodes; i++) {
        uint64_t mem_base = next_base;
        uint64_t mem_len = ns->nodes[i].node_mem;
        next_base = mem_base + mem_len;
        if (mem_base <= 0xA0000 && next_base > 0xA0000) {
            // The part below 640 KiB, then the rest from 1 MiB.
            if (mem_base < 0xA0000) {
                build_srat_memory(table_data, mem_base, 0xA0000 - mem_base, i,
                                  MEM_AFFINITY_ENABLED);
                numamem_entries++;
            }
            mem_base = 0x100000;
            if (next_base <= 0x100000) {
                next_base = 0x100000;
                continue;
            }
            mem_len = next_base - mem_base;
        }
        if (mem_len > 0) {
            build_srat_memory(table_data, mem_base, mem_len, i, MEM_AFFINITY_ENABLED);
            numamem_entries++;
        }
    }
    for (; numamem_entries < ns->num_nodes + 2; numamem_entries++) {
        build_srat_memory(table_data, 0, 0, 0, MEM_AFFINITY_NOFLAGS);
    }
    build_srat_generic_affinity_structures(table_data);
    acpi_table_end(linker, &table);
}

static void build_waet(GArray *table_data, BIOSLinker *linker, const char *oem_id,
                       const char *oem_table_id)
{
    AcpiTable table = {.sig = "WAET", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    // The ACPI PM timer is reliable.
    build_append_int_noprefix(table_data, 1u << 1, 4);
    acpi_table_end(linker, &table);
}

void acpi_build(AcpiBuildTables *tables, MachineState *machine)
{
    X86MachineState *x86ms = X86_MACHINE(machine);
    GArray *table_offsets = g_array_new(false, true, sizeof(uint32_t));
    GArray *tables_blob = tables->table_data;
    AcpiPmInfo pm;
    AcpiMiscInfo misc;
    Range pci_hole = {};

    acpi_get_pm_info(machine, &pm);
    misc.has_hpet = object_exists(TYPE_HPET);
    Object *host = acpi_get_i386_pci_host();
    if (host) {
        uint64_t start = prop_uint(host, PCI_HOST_PROP_PCI_HOLE_START);
        uint64_t end = prop_uint(host, PCI_HOST_PROP_PCI_HOLE_END);
        if (start || end) {
            range_set_bounds(&pci_hole, start, end - 1);
        }
    }

    bios_linker_loader_alloc(tables->linker, ACPI_BUILD_TABLE_FILE, tables_blob, 64, false);

    unsigned facs = tables_blob->len;
    build_facs(tables_blob);

    unsigned dsdt = tables_blob->len;
    build_dsdt(tables_blob, tables->linker, &pm, &misc, &pci_hole, machine);

    // A user-supplied SLIC table gives the FADT and RSDT its OEM ids (a
    // licence check compares them); every other table keeps the machine's.
    AcpiSlicOem slic;
    bool has_slic = acpi_get_slic_oem(&slic);
    const char *oem_id = has_slic ? slic.id : x86ms->oem_id;
    const char *oem_table_id = has_slic ? slic.table_id : x86ms->oem_table_id;

    pm.fadt.facs_tbl_offset = &facs;
    pm.fadt.dsdt_tbl_offset = &dsdt;
    pm.fadt.xdsdt_tbl_offset = &dsdt;
    acpi_add_table(table_offsets, tables_blob);
    build_fadt(tables_blob, tables->linker, &pm.fadt, oem_id, oem_table_id);

    acpi_add_table(table_offsets, tables_blob);
    acpi_build_madt(tables_blob, tables->linker, x86ms, x86ms->oem_id, x86ms->oem_table_id);

    // The error-record store's table, at the address the firmware gave its
    // registers (the tables are rebuilt after BARs are placed).
    if (Object *erst = object_resolve_path_type("", TYPE_ACPI_ERST, nullptr)) {
        acpi_add_table(table_offsets, tables_blob);
        build_erst(tables_blob, tables->linker, erst, x86ms->oem_id, x86ms->oem_table_id);
    }

    if (misc.has_hpet) {
        acpi_add_table(table_offsets, tables_blob);
        build_hpet(tables_blob, tables->linker, x86ms->oem_id, x86ms->oem_table_id);
    }

    if (machine->numa_state && machine->numa_state->num_nodes) {
        acpi_add_table(table_offsets, tables_blob);
        build_srat(tables_blob, tables->linker, machine);
        if (machine->numa_state->have_numa_distance) {
            acpi_add_table(table_offsets, tables_blob);
            build_slit(tables_blob, tables->linker, machine, x86ms->oem_id, x86ms->oem_table_id);
        }
        if (machine->numa_state->hmat_enabled) {
            acpi_add_table(table_offsets, tables_blob);
            build_hmat(tables_blob, tables->linker, machine, x86ms->oem_id, x86ms->oem_table_id);
        }
    }

    acpi_add_table(table_offsets, tables_blob);
    build_waet(tables_blob, tables->linker, x86ms->oem_id, x86ms->oem_table_id);

    for (uint8_t *u = acpi_table_first(); u; u = acpi_table_next(u)) {
        acpi_add_table(table_offsets, tables_blob);
        g_array_append_vals(tables_blob, u, acpi_table_len(u));
    }

    unsigned rsdt = tables_blob->len;
    build_rsdt(tables_blob, tables->linker, table_offsets, oem_id, oem_table_id);

    AcpiRsdpData rsdp_data = {};
    memcpy(rsdp_data.oem_id, x86ms->oem_id, 6);
    rsdp_data.revision = 0;
    rsdp_data.rsdt_tbl_offset = &rsdt;
    build_rsdp(tables->rsdp, tables->linker, &rsdp_data);

    // Whole 128 KiB of tables, so that a rebuild after the firmware changed
    // a device never needs a bigger region.
    g_array_set_size(tables_blob, ROUND_UP(acpi_data_len(tables_blob), ACPI_BUILD_TABLE_SIZE));
    g_array_set_size(tables->linker->cmd_blob,
                     ROUND_UP(acpi_data_len(tables->linker->cmd_blob), ACPI_BUILD_ALIGN_SIZE));
    g_array_free(table_offsets, true);
}

static void acpi_ram_update(MemoryRegion *mr, GArray *data)
{
    uint32_t size = acpi_data_len(data);
    memory_region_ram_resize(mr, size, &error_abort);
    memcpy(memory_region_get_ram_ptr(mr), data->data, size);
    memory_region_set_dirty(mr, 0, size);
}

static void acpi_build_update(void *build_opaque)
{
    AcpiBuildState *build_state = static_cast<AcpiBuildState *>(build_opaque);
    if (!build_state || build_state->patched) {
        return;
    }
    build_state->patched = 1;
    AcpiBuildTables tables;
    acpi_build_tables_init(&tables);
    acpi_build(&tables, current_machine);
    acpi_ram_update(build_state->table_mr, tables.table_data);
    acpi_ram_update(build_state->rsdp_mr, tables.rsdp);
    acpi_ram_update(build_state->linker_mr, tables.linker->cmd_blob);
    acpi_build_tables_cleanup(&tables, true);
}

static void acpi_build_reset(void *build_opaque)
{
    static_cast<AcpiBuildState *>(build_opaque)->patched = 0;
}

static const VMStateField vmstate_acpi_build_fields[] = {
    VMSTATE_UINT8(patched, AcpiBuildState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_acpi_build = {
    .name = "acpi_build",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_acpi_build_fields,
};

void acpi_setup(void)
{
    PCMachineState *pcms = PC_MACHINE(current_machine);
    X86MachineState *x86ms = X86_MACHINE(pcms);
    if (!x86ms->fw_cfg || !pcms->acpi_build_enabled || !x86_machine_is_acpi_enabled(x86ms)) {
        return;
    }
    AcpiBuildState *build_state = g_new0(AcpiBuildState, 1);
    AcpiBuildTables tables;
    acpi_build_tables_init(&tables);
    acpi_build(&tables, MACHINE(pcms));

    build_state->table_mr =
        acpi_add_rom_blob(acpi_build_update, build_state, tables.table_data, ACPI_BUILD_TABLE_FILE);
    g_assert(build_state->table_mr);
    build_state->linker_mr = acpi_add_rom_blob(acpi_build_update, build_state,
                                               tables.linker->cmd_blob, ACPI_BUILD_LOADER_FILE);
    build_state->rsdp_mr =
        acpi_add_rom_blob(acpi_build_update, build_state, tables.rsdp, ACPI_BUILD_RSDP_FILE);

    zuvo_register_reset(acpi_build_reset, build_state);
    acpi_build_reset(build_state);
    vmstate_register_with_alias_id(nullptr, 0, &vmstate_acpi_build, build_state, -1, 0,
                                   &error_abort);
    acpi_build_tables_cleanup(&tables, false);
}
