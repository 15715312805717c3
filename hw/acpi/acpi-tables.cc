// Table framing (header, length, checksum or checksum command), the root
// tables and the FADT.  Every table lives in "etc/acpi/tables" and refers to
// the others through linker pointer commands, never absolute addresses.
#include "util/osdep.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/loader.h"

void acpi_table_begin(AcpiTable *desc, GArray *array)
{
    desc->array = array;
    desc->table_offset = array->len;

    assert(strlen(desc->sig) == 4);
    g_array_append_vals(array, desc->sig, 4); // Signature
    build_append_int_noprefix(array, 0, 4);   // Length, patched at the end
    build_append_int_noprefix(array, desc->rev, 1);
    build_append_int_noprefix(array, 0, 1); // Checksum
    build_append_padded_str(array, desc->oem_id, 6, '\0');
    build_append_padded_str(array, desc->oem_table_id, 8, '\0');
    build_append_int_noprefix(array, 1, 4); // OEM Revision
    g_array_append_vals(array, "BXPC", 4);  // Creator ID
    build_append_int_noprefix(array, 1, 4); // Creator Revision
}

void acpi_table_end(BIOSLinker *linker, AcpiTable *desc)
{
    uint32_t table_len = desc->array->len - desc->table_offset;
    uint32_t table_len_le = GUINT32_TO_LE(table_len);
    char *table = desc->array->data + desc->table_offset;
    memcpy(table + 4, &table_len_le, sizeof(table_len_le));

    if (linker) {
        bios_linker_loader_add_checksum(linker, ACPI_BUILD_TABLE_FILE, desc->table_offset,
                                        table_len, desc->table_offset + 9);
    } else {
        table[9] = 0;
        table[9] = acpi_checksum(reinterpret_cast<uint8_t *>(table), table_len);
    }
}

uint8_t acpi_checksum(const uint8_t *data, uint32_t len)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < len; i++) {
        sum += data[i];
    }
    return (uint8_t)(0 - sum);
}

void *acpi_data_push(GArray *table_data, unsigned size)
{
    unsigned off = table_data->len;
    g_array_set_size(table_data, off + size);
    return table_data->data + off;
}

unsigned acpi_data_len(GArray *table)
{
    assert(g_array_get_element_size(table) == 1);
    return table->len;
}

void acpi_add_table(GArray *table_offsets, GArray *table_data)
{
    uint32_t offset = table_data->len;
    g_array_append_val(table_offsets, offset);
}

void acpi_build_tables_init(AcpiBuildTables *tables)
{
    tables->rsdp = g_array_new(false, true, 1);
    tables->table_data = g_array_new(false, true, 1);
    tables->tcpalog = g_array_new(false, true, 1);
    tables->vmgenid = g_array_new(false, true, 1);
    tables->hardware_errors = g_array_new(false, true, 1);
    tables->linker = bios_linker_loader_init();
}

void acpi_build_tables_cleanup(AcpiBuildTables *tables, bool mfre)
{
    bios_linker_loader_cleanup(tables->linker);
    g_array_free(tables->rsdp, true);
    g_array_free(tables->table_data, true);
    // The fw_cfg files of these areas may still point at their contents.
    g_array_free(tables->tcpalog, mfre);
    g_array_free(tables->vmgenid, mfre);
    g_array_free(tables->hardware_errors, mfre);
}

void build_rsdp(GArray *tbl, BIOSLinker *linker, AcpiRsdpData *rsdp_data)
{
    int tbl_off = tbl->len; // the RSDP is the only thing in its file

    switch (rsdp_data->revision) {
    case 0:
        assert(rsdp_data->rsdt_tbl_offset);
        break;
    case 2:
        assert(rsdp_data->xsdt_tbl_offset);
        break;
    default:
        assert(0 && "unreachable RSDP revision");
    }

    bios_linker_loader_alloc(linker, ACPI_BUILD_RSDP_FILE, tbl, 16, true /* fseg */);

    g_array_append_vals(tbl, "RSD PTR ", 8);
    build_append_int_noprefix(tbl, 0, 1); // Checksum
    g_array_append_vals(tbl, rsdp_data->oem_id, 6);
    build_append_int_noprefix(tbl, rsdp_data->revision, 1);
    build_append_int_noprefix(tbl, 0, 4); // RsdtAddress
    if (rsdp_data->rsdt_tbl_offset) {
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_RSDP_FILE, tbl_off + 16, 4,
                                       ACPI_BUILD_TABLE_FILE, *rsdp_data->rsdt_tbl_offset);
    }
    bios_linker_loader_add_checksum(linker, ACPI_BUILD_RSDP_FILE, tbl_off, 20, tbl_off + 8);

    if (rsdp_data->revision == 0) {
        return;
    }

    build_append_int_noprefix(tbl, 36, 4); // Length
    build_append_int_noprefix(tbl, 0, 8);  // XsdtAddress
    bios_linker_loader_add_pointer(linker, ACPI_BUILD_RSDP_FILE, tbl_off + 24, 8,
                                   ACPI_BUILD_TABLE_FILE, *rsdp_data->xsdt_tbl_offset);
    build_append_int_noprefix(tbl, 0, 1); // Extended Checksum
    build_append_int_noprefix(tbl, 0, 3); // Reserved
    bios_linker_loader_add_checksum(linker, ACPI_BUILD_RSDP_FILE, tbl_off, 36, tbl_off + 32);
}

static void build_root_table(GArray *table_data, BIOSLinker *linker, GArray *table_offsets,
                             const char *oem_id, const char *oem_table_id, const char *sig,
                             uint8_t entry_size)
{
    AcpiTable table = {.sig = sig, .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};

    acpi_table_begin(&table, table_data);
    for (guint i = 0; i < table_offsets->len; ++i) {
        uint32_t ref_tbl_offset = g_array_index(table_offsets, uint32_t, i);
        uint32_t entry_offset = table_data->len;
        build_append_int_noprefix(table_data, 0, entry_size);
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, entry_offset, entry_size,
                                       ACPI_BUILD_TABLE_FILE, ref_tbl_offset);
    }
    acpi_table_end(linker, &table);
}

void build_rsdt(GArray *table_data, BIOSLinker *linker, GArray *table_offsets, const char *oem_id,
                const char *oem_table_id)
{
    build_root_table(table_data, linker, table_offsets, oem_id, oem_table_id, "RSDT", 4);
}

void build_xsdt(GArray *table_data, BIOSLinker *linker, GArray *table_offsets, const char *oem_id,
                const char *oem_table_id)
{
    build_root_table(table_data, linker, table_offsets, oem_id, oem_table_id, "XSDT", 8);
}

static void build_append_gas_from_struct(GArray *tbl, const AcpiGenericAddress *s)
{
    build_append_gas(tbl, static_cast<AmlAddressSpace>(s->space_id), s->bit_width, s->bit_offset,
                     s->access_width, s->address);
}

// A table pointer at the current end of TBL, patched to OFFSET when given.
static void build_fadt_pointer(GArray *tbl, BIOSLinker *linker, const unsigned *offset,
                               uint8_t size)
{
    uint32_t off = tbl->len;
    build_append_int_noprefix(tbl, 0, size);
    if (offset) {
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, off, size,
                                       ACPI_BUILD_TABLE_FILE, *offset);
    }
}

void build_fadt(GArray *tbl, BIOSLinker *linker, const AcpiFadtData *f, const char *oem_id,
                const char *oem_table_id)
{
    AcpiTable table = {
        .sig = "FACP", .rev = f->rev, .oem_id = oem_id, .oem_table_id = oem_table_id};

    acpi_table_begin(&table, tbl);

    build_fadt_pointer(tbl, linker, f->facs_tbl_offset, 4); // FIRMWARE_CTRL
    build_fadt_pointer(tbl, linker, f->dsdt_tbl_offset, 4); // DSDT

    build_append_int_noprefix(tbl, f->int_model, 1);
    build_append_int_noprefix(tbl, 0, 1); // Preferred_PM_Profile
    build_append_int_noprefix(tbl, f->sci_int, 2);
    build_append_int_noprefix(tbl, f->smi_cmd, 4);
    build_append_int_noprefix(tbl, f->acpi_enable_cmd, 1);
    build_append_int_noprefix(tbl, f->acpi_disable_cmd, 1);
    build_append_int_noprefix(tbl, 0, 1); // S4BIOS_REQ
    build_append_int_noprefix(tbl, 0, 1); // PSTATE_CNT
    build_append_int_noprefix(tbl, f->pm1a_evt.address, 4);
    build_append_int_noprefix(tbl, 0, 4); // PM1b_EVT_BLK
    build_append_int_noprefix(tbl, f->pm1a_cnt.address, 4);
    build_append_int_noprefix(tbl, 0, 4); // PM1b_CNT_BLK
    build_append_int_noprefix(tbl, 0, 4); // PM2_CNT_BLK
    build_append_int_noprefix(tbl, f->pm_tmr.address, 4);
    build_append_int_noprefix(tbl, f->gpe0_blk.address, 4);
    build_append_int_noprefix(tbl, 0, 4); // GPE1_BLK
    build_append_int_noprefix(tbl, f->pm1a_evt.bit_width / 8, 1);
    build_append_int_noprefix(tbl, f->pm1a_cnt.bit_width / 8, 1);
    build_append_int_noprefix(tbl, 0, 1); // PM2_CNT_LEN
    build_append_int_noprefix(tbl, f->pm_tmr.bit_width / 8, 1);
    build_append_int_noprefix(tbl, f->gpe0_blk.bit_width / 8, 1);
    build_append_int_noprefix(tbl, 0, 1); // GPE1_BLK_LEN
    build_append_int_noprefix(tbl, 0, 1); // GPE1_BASE
    build_append_int_noprefix(tbl, 0, 1); // CST_CNT
    build_append_int_noprefix(tbl, f->plvl2_lat, 2);
    build_append_int_noprefix(tbl, f->plvl3_lat, 2);
    build_append_int_noprefix(tbl, 0, 2); // FLUSH_SIZE
    build_append_int_noprefix(tbl, 0, 2); // FLUSH_STRIDE
    build_append_int_noprefix(tbl, 0, 1); // DUTY_OFFSET
    build_append_int_noprefix(tbl, 0, 1); // DUTY_WIDTH
    build_append_int_noprefix(tbl, 0, 1); // DAY_ALRM
    build_append_int_noprefix(tbl, 0, 1); // MON_ALRM
    build_append_int_noprefix(tbl, f->rtc_century, 1);
    build_append_int_noprefix(tbl, f->rev == 1 ? 0 : f->iapc_boot_arch, 2);
    build_append_int_noprefix(tbl, 0, 1); // Reserved
    build_append_int_noprefix(tbl, f->flags, 4);

    if (f->rev == 1) {
        acpi_table_end(linker, &table);
        return;
    }

    build_append_gas_from_struct(tbl, &f->reset_reg);
    build_append_int_noprefix(tbl, f->reset_val, 1);
    bool has_minor = f->rev > 5 || (f->rev == 5 && f->minor_ver);
    build_append_int_noprefix(tbl, has_minor ? f->arm_boot_arch : 0, 2);
    build_append_int_noprefix(tbl, has_minor ? f->minor_ver : 0, 1);

    build_append_int_noprefix(tbl, 0, 8);                    // X_FIRMWARE_CTRL, never patched
    build_fadt_pointer(tbl, linker, f->xdsdt_tbl_offset, 8); // X_DSDT

    build_append_gas_from_struct(tbl, &f->pm1a_evt);
    build_append_gas(tbl, AML_AS_SYSTEM_MEMORY, 0, 0, 0, 0); // X_PM1b_EVT_BLK
    build_append_gas_from_struct(tbl, &f->pm1a_cnt);
    build_append_gas(tbl, AML_AS_SYSTEM_MEMORY, 0, 0, 0, 0); // X_PM1b_CNT_BLK
    build_append_gas(tbl, AML_AS_SYSTEM_MEMORY, 0, 0, 0, 0); // X_PM2_CNT_BLK
    build_append_gas_from_struct(tbl, &f->pm_tmr);
    build_append_gas_from_struct(tbl, &f->gpe0_blk);
    build_append_gas(tbl, AML_AS_SYSTEM_MEMORY, 0, 0, 0, 0); // X_GPE1_BLK

    if (f->rev <= 4) {
        acpi_table_end(linker, &table);
        return;
    }

    build_append_gas_from_struct(tbl, &f->sleep_ctl);
    build_append_gas_from_struct(tbl, &f->sleep_sts);

    if (f->rev == 5) {
        acpi_table_end(linker, &table);
        return;
    }

    assert(f->rev == 6);
    build_append_padded_str(tbl, "ZUVO", 8, '\0'); // Hypervisor Vendor Identity
    acpi_table_end(linker, &table);
}

void build_facs(GArray *table_data)
{
    const char *sig = "FACS";
    const uint8_t reserved[40] = {};

    g_array_append_vals(table_data, sig, 4);       // Signature
    build_append_int_noprefix(table_data, 64, 4);  // Length
    build_append_int_noprefix(table_data, 0, 4);   // Hardware Signature
    build_append_int_noprefix(table_data, 0, 4);   // Firmware Waking Vector
    build_append_int_noprefix(table_data, 0, 4);   // Global Lock
    build_append_int_noprefix(table_data, 0, 4);   // Flags
    g_array_append_vals(table_data, reserved, 40); // Reserved
}

MemoryRegion *acpi_add_rom_blob(FWCfgCallback update, void *opaque, GArray *blob, const char *name)
{
    size_t max_size;
    if (!strcmp(name, ACPI_BUILD_TABLE_FILE)) {
        max_size = ACPI_BUILD_TABLE_MAX_SIZE;
    } else if (!strcmp(name, ACPI_BUILD_LOADER_FILE)) {
        max_size = ACPI_BUILD_LOADER_MAX_SIZE;
    } else if (!strcmp(name, ACPI_BUILD_RSDP_FILE)) {
        max_size = ACPI_BUILD_RSDP_MAX_SIZE;
    } else {
        assert(0 && "unknown ACPI blob name");
    }
    assert(acpi_data_len(blob) <= max_size);
    return rom_add_blob(name, blob->data, acpi_data_len(blob), max_size, (hwaddr)-1, name, update,
                        opaque, nullptr, true);
}
