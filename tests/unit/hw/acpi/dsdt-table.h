// A DSDT around a finished AML body, as the table tests hand it to iasl.
#pragma once

#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/aml-build.h"

// A new array holding the table with its header and checksum.
inline GArray *dsdt_table_of(const Aml *body)
{
    GArray *table = g_array_new(false, true, 1);
    AcpiTable desc = {.sig = "DSDT", .rev = 2, .oem_id = "BOCHS ", .oem_table_id = "BXPCDSDT"};
    acpi_table_begin(&desc, table);
    g_array_append_vals(table, body->buf->data, body->buf->len);
    acpi_table_end(nullptr, &desc);
    return table;
}
