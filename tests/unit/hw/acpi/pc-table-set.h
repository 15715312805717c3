// The least table set of a PC around a DSDT body, for the firmware tests and
// the table builder's benchmark: FACS, the DSDT, the FADT, the RSDT and the
// RSDP, placed and linked as the board places and links them.
#pragma once

#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/aml-build.h"

#include <functional>

// Builds into T (set up here; the caller cleans it up) the FACS, a DSDT whose
// \_SB scope FILL_SB fills, the FADT F with its table offsets filled in (the
// 64-bit DSDT address from revision 2 on), the RSDT and the RSDP.
inline void build_pc_table_set(AcpiBuildTables *t, const std::function<void(Aml *sb)> &fill_sb,
                               AcpiFadtData f)
{
    acpi_build_tables_init(t);
    GArray *offsets = g_array_new(false, true, sizeof(uint32_t));
    bios_linker_loader_alloc(t->linker, ACPI_BUILD_TABLE_FILE, t->table_data, 64, false);

    unsigned facs = t->table_data->len;
    build_facs(t->table_data);

    unsigned dsdt = t->table_data->len;
    AcpiTable d = {.sig = "DSDT", .rev = 1, .oem_id = "BOCHS ", .oem_table_id = "BXPC    "};
    acpi_table_begin(&d, t->table_data);
    Aml *root = init_aml_allocator();
    Aml *sb = aml_scope("\\_SB");
    fill_sb(sb);
    aml_append(root, sb);
    g_array_append_vals(t->table_data, root->buf->data, root->buf->len);
    free_aml_allocator();
    acpi_table_end(t->linker, &d);

    acpi_add_table(offsets, t->table_data);
    f.facs_tbl_offset = &facs;
    f.dsdt_tbl_offset = &dsdt;
    f.xdsdt_tbl_offset = f.rev > 1 ? &dsdt : nullptr;
    build_fadt(t->table_data, t->linker, &f, "BOCHS ", "BXPC    ");

    unsigned rsdt = t->table_data->len;
    build_rsdt(t->table_data, t->linker, offsets, "BOCHS ", "BXPC    ");
    AcpiRsdpData r = {
        .oem_id = {'B', 'O', 'C', 'H', 'S', ' '}, .revision = 0, .rsdt_tbl_offset = &rsdt};
    build_rsdp(t->rsdp, t->linker, &r);
    g_array_free(offsets, true);
}
