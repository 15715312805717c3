// A device's ACPI description as the ACPI compiler's disassembler reads it:
// the AML it appends to \_SB, wrapped in a DSDT and run through "iasl -d".
#pragma once

#include "util/osdep.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/peer-run.h"
#include "test-util.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

inline std::string device_asl(std::initializer_list<Object *> devices)
{
    GArray *table = g_array_new(false, true, 1);
    AcpiTable desc = {.sig = "DSDT", .rev = 2, .oem_id = "ZUVO  ", .oem_table_id = "ZUVODSDT"};
    Aml *root = init_aml_allocator();
    acpi_table_begin(&desc, table);
    Aml *scope = aml_scope("\\_SB");
    for (Object *dev : devices) {
        ACPI_DEV_AML_IF_GET_CLASS(dev)->build_dev_aml(reinterpret_cast<AcpiDevAmlIf *>(dev), scope);
    }
    aml_append(root, scope);
    g_array_append_vals(table, root->buf->data, root->buf->len);
    acpi_table_end(nullptr, &desc);
    free_aml_allocator();
    std::string dat = zuvo_test_tmpdir() + "/dsdt.dat";
    peer_write_file(dat, table->data, table->len);
    g_array_free(table, true);
    PeerResult dis = peer_run({"iasl", "-d", dat});
    EXPECT_TRUE(dis.ran) << dis.out;
    EXPECT_EQ(dis.status, 0) << dis.out;
    std::vector<uint8_t> text = peer_read_file(zuvo_test_tmpdir() + "/dsdt.dsl");
    return std::string(text.begin(), text.end());
}

// TEXT holds LINES in this order, each after the previous one (white space
// inside a line as iasl writes it).
inline void expect_in_order(const std::string &text, std::initializer_list<const char *> lines)
{
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n"
                                            << text;
        if (found == std::string::npos) {
            return;
        }
        at = found + strlen(line);
    }
}
