// Table framing, root tables, FADT layouts and the linker/loader script.
#include "util/osdep.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/bios-linker-loader.h"
#include "hw/acpi/pc-fadt.h"

#include <functional>
#include <gtest/gtest.h>

namespace
{

uint32_t le32_at(const GArray *a, unsigned off)
{
    uint32_t v;
    memcpy(&v, a->data + off, 4);
    return GUINT32_FROM_LE(v);
}

uint64_t le_at(const GArray *a, unsigned off, unsigned size)
{
    uint64_t v = 0;
    memcpy(&v, a->data + off, size);
    return GUINT64_FROM_LE(v);
}

unsigned sum8(const GArray *a, unsigned off, unsigned len)
{
    unsigned s = 0;
    for (unsigned i = 0; i < len; i++) {
        s += (uint8_t)a->data[off + i];
    }
    return s & 0xFF;
}

std::vector<BiosLinkerLoaderEntry> commands(const BIOSLinker *linker)
{
    std::vector<BiosLinkerLoaderEntry> v(linker->cmd_blob->len / sizeof(BiosLinkerLoaderEntry));
    memcpy(v.data(), linker->cmd_blob->data, linker->cmd_blob->len);
    return v;
}

TEST(AcpiTable, HeaderLengthAndChecksumWithoutLinker)
{
    GArray *a = g_array_new(false, true, 1);
    g_array_append_vals(a, "xyz", 3); // a table need not start the array
    AcpiTable t = {.sig = "TEST", .rev = 5, .oem_id = "BOCHS ", .oem_table_id = "BXPC    "};
    acpi_table_begin(&t, a);
    EXPECT_EQ(t.table_offset, 3u);
    acpi_table_end(nullptr, &t);
    ASSERT_EQ(a->len, 3u + 36);
    EXPECT_EQ(le32_at(a, 3 + 4), 36u);
    EXPECT_EQ(a->data[3 + 8], 5);
    EXPECT_EQ(sum8(a, 3, 36), 0u);
    EXPECT_EQ(memcmp(a->data + 3 + 10, "BOCHS BXPC    ", 14), 0); // blanks kept
    EXPECT_EQ(le32_at(a, 3 + 24), 1u);
    EXPECT_EQ(memcmp(a->data + 3 + 28, "BXPC", 4), 0);
    EXPECT_EQ(le32_at(a, 3 + 32), 1u);

    g_array_set_size(a, 0);
    AcpiTable shortid = {.sig = "TEST", .rev = 1, .oem_id = "ABC", .oem_table_id = "T"};
    acpi_table_begin(&shortid, a);
    g_array_append_vals(a, "\x7f\x80\x81", 3);
    acpi_table_end(nullptr, &shortid);
    EXPECT_EQ(memcmp(a->data + 10, "ABC\0\0\0T\0\0\0\0\0\0\0", 14), 0);
    EXPECT_EQ(le32_at(a, 4), 39u);
    EXPECT_EQ(sum8(a, 0, 39), 0u);
    g_array_free(a, true);

    EXPECT_EQ(acpi_checksum(nullptr, 0), 0);
    const uint8_t bytes[] = {0x01, 0xFF, 0x10};
    EXPECT_EQ(acpi_checksum(bytes, 3), (uint8_t)(0x100 - 0x10));
}

TEST(AcpiTable, WithLinkerTheChecksumIsACommand)
{
    BIOSLinker *linker = bios_linker_loader_init();
    GArray *tables = g_array_new(false, true, 1);
    bios_linker_loader_alloc(linker, ACPI_BUILD_TABLE_FILE, tables, 64, false);
    g_array_set_size(tables, 8);
    AcpiTable t = {.sig = "SSDT", .rev = 1, .oem_id = "O", .oem_table_id = "T"};
    acpi_table_begin(&t, tables);
    acpi_table_end(linker, &t);
    auto cmds = commands(linker);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1].command, (uint32_t)BIOS_LINKER_LOADER_COMMAND_ADD_CHECKSUM);
    EXPECT_STREQ(cmds[1].cksum.file, ACPI_BUILD_TABLE_FILE);
    EXPECT_EQ(cmds[1].cksum.start, 8u);
    EXPECT_EQ(cmds[1].cksum.length, 36u);
    EXPECT_EQ(cmds[1].cksum.offset, 17u);
    EXPECT_EQ(tables->data[17], 0);
    bios_linker_loader_cleanup(linker);
    g_array_free(tables, true);
}

TEST(AcpiTable, RootTablesPointAtEveryRecordedTable)
{
    for (uint8_t entry : {4, 8}) {
        BIOSLinker *linker = bios_linker_loader_init();
        GArray *tables = g_array_new(false, true, 1);
        GArray *offsets = g_array_new(false, true, sizeof(uint32_t));
        bios_linker_loader_alloc(linker, ACPI_BUILD_TABLE_FILE, tables, 64, false);
        for (int i = 0; i < 3; i++) {
            acpi_add_table(offsets, tables);
            AcpiTable t = {.sig = "TST0", .rev = 1, .oem_id = "O", .oem_table_id = "T"};
            acpi_table_begin(&t, tables);
            acpi_table_end(linker, &t);
        }
        unsigned root = tables->len;
        if (entry == 4) {
            build_rsdt(tables, linker, offsets, "BOCHS ", "BXPC    ");
        } else {
            build_xsdt(tables, linker, offsets, "BOCHS ", "BXPC    ");
        }
        EXPECT_EQ(memcmp(tables->data + root, entry == 4 ? "RSDT" : "XSDT", 4), 0);
        EXPECT_EQ(le32_at(tables, root + 4), entry == 4 ? 48u : 60u);
        auto cmds = commands(linker);
        // alloc, three table checksums, then three pointers and the root checksum
        ASSERT_EQ(cmds.size(), 8u);
        for (int i = 0; i < 3; i++) {
            const BiosLinkerLoaderEntry &p = cmds[4 + i];
            EXPECT_EQ(p.command, (uint32_t)BIOS_LINKER_LOADER_COMMAND_ADD_POINTER);
            EXPECT_EQ(p.pointer.offset, root + 36 + entry * i);
            EXPECT_EQ(p.pointer.size, entry);
            EXPECT_STREQ(p.pointer.dest_file, ACPI_BUILD_TABLE_FILE);
            EXPECT_STREQ(p.pointer.src_file, ACPI_BUILD_TABLE_FILE);
            // The entry holds the table's offset for the firmware to relocate.
            EXPECT_EQ(le_at(tables, root + 36 + entry * i, entry), 36u * i);
        }
        bios_linker_loader_cleanup(linker);
        g_array_free(tables, true);
        g_array_free(offsets, true);
    }
}

TEST(AcpiTable, RsdpRevisions)
{
    unsigned rsdt = 0x40, xsdt = 0x80;
    for (uint8_t rev : {0, 2}) {
        BIOSLinker *linker = bios_linker_loader_init();
        GArray *tables = g_array_new(false, true, 1);
        g_array_set_size(tables, 0x100);
        GArray *rsdp = g_array_new(false, true, 1);
        bios_linker_loader_alloc(linker, ACPI_BUILD_TABLE_FILE, tables, 64, false);
        AcpiRsdpData d = {.oem_id = {'B', 'O', 'C', 'H', 'S', ' '},
                          .revision = rev,
                          .rsdt_tbl_offset = rev == 0 ? &rsdt : nullptr,
                          .xsdt_tbl_offset = rev == 2 ? &xsdt : nullptr};
        build_rsdp(rsdp, linker, &d);
        ASSERT_EQ(rsdp->len, rev == 0 ? 20u : 36u);
        EXPECT_EQ(memcmp(rsdp->data, "RSD PTR ", 8), 0);
        EXPECT_EQ(memcmp(rsdp->data + 9, "BOCHS ", 6), 0);
        EXPECT_EQ(rsdp->data[15], rev);
        auto cmds = commands(linker);
        // The RSDP's allocation goes first, into the F-segment.
        EXPECT_EQ(cmds[0].command, (uint32_t)BIOS_LINKER_LOADER_COMMAND_ALLOCATE);
        EXPECT_STREQ(cmds[0].alloc.file, ACPI_BUILD_RSDP_FILE);
        EXPECT_EQ(cmds[0].alloc.zone, BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG);
        EXPECT_EQ(cmds[0].alloc.align, 16u);
        if (rev == 0) {
            ASSERT_EQ(cmds.size(), 4u);
            EXPECT_EQ(cmds[2].command, (uint32_t)BIOS_LINKER_LOADER_COMMAND_ADD_POINTER);
            EXPECT_EQ(cmds[2].pointer.offset, 16u);
            EXPECT_EQ(cmds[2].pointer.size, 4);
            EXPECT_EQ(le32_at(rsdp, 16), rsdt);
            EXPECT_EQ(cmds[3].cksum.start, 0u);
            EXPECT_EQ(cmds[3].cksum.length, 20u);
            EXPECT_EQ(cmds[3].cksum.offset, 8u);
        } else {
            ASSERT_EQ(cmds.size(), 5u);
            EXPECT_EQ(cmds[2].cksum.length, 20u);
            EXPECT_EQ(le32_at(rsdp, 16), 0u); // no RSDT given
            EXPECT_EQ(le32_at(rsdp, 20), 36u);
            EXPECT_EQ(cmds[3].pointer.offset, 24u);
            EXPECT_EQ(cmds[3].pointer.size, 8);
            EXPECT_EQ(le_at(rsdp, 24, 8), xsdt);
            EXPECT_EQ(cmds[4].cksum.length, 36u);
            EXPECT_EQ(cmds[4].cksum.offset, 32u);
        }
        bios_linker_loader_cleanup(linker);
        g_array_free(tables, true);
        g_array_free(rsdp, true);
    }
}

TEST(AcpiTable, FadtLayoutForEveryRevision)
{
    const struct {
        uint8_t rev;
        unsigned length;
        uint16_t iapc;     // at 109
        uint16_t arm;      // at 129 (revision 2 on)
        unsigned pointers; // FIRMWARE_CTRL, DSDT, and X_DSDT from revision 2
    } cases[] = {
        {1, 116, 0, 0, 2}, {2, 244, 2, 0, 3}, {3, 244, 2, 0, 3},
        {4, 244, 2, 0, 3}, {5, 268, 2, 3, 3}, {6, 276, 2, 3, 3},
    };
    for (const auto &c : cases) {
        BIOSLinker *linker = bios_linker_loader_init();
        GArray *t = g_array_new(false, true, 1);
        bios_linker_loader_alloc(linker, ACPI_BUILD_TABLE_FILE, t, 64, false);
        build_facs(t);
        unsigned facs = 0, dsdt = 64;
        g_array_set_size(t, 100);
        AcpiFadtData f = pc_fadt(c.rev);
        f.facs_tbl_offset = &facs;
        f.dsdt_tbl_offset = &dsdt;
        f.xdsdt_tbl_offset = c.rev > 1 ? &dsdt : nullptr;
        unsigned base = t->len;
        build_fadt(t, linker, &f, "BOCHS ", "BXPC    ");
        SCOPED_TRACE(c.rev);
        EXPECT_EQ(t->len - base, c.length);
        EXPECT_EQ(le32_at(t, base + 4), c.length);
        EXPECT_EQ(t->data[base + 8], c.rev);
        EXPECT_EQ(le_at(t, base + 36, 4), facs);
        EXPECT_EQ(le_at(t, base + 40, 4), dsdt);
        EXPECT_EQ(t->data[base + 44], 1);
        EXPECT_EQ(le_at(t, base + 46, 2), 9u);
        EXPECT_EQ(le_at(t, base + 48, 4), 0xB2u);
        EXPECT_EQ((uint8_t)t->data[base + 52], 0xF1);
        EXPECT_EQ(le_at(t, base + 56, 4), 0x600u);
        EXPECT_EQ(le_at(t, base + 64, 4), 0x604u);
        EXPECT_EQ(le_at(t, base + 76, 4), 0x608u);
        EXPECT_EQ(le_at(t, base + 80, 4), 0xAFE0u);
        EXPECT_EQ(le_at(t, base + 88, 4), 0x04000204u); // PM1_EVT, PM1_CNT, PM2_CNT, PM_TMR lengths
        EXPECT_EQ(t->data[base + 92], 4);               // GPE0_BLK_LEN
        EXPECT_EQ(le_at(t, base + 96, 4), 0x0FFF0FFFu);
        EXPECT_EQ(t->data[base + 108], 0x32);
        EXPECT_EQ(le_at(t, base + 109, 2), c.iapc);
        EXPECT_EQ(le_at(t, base + 112, 4), 0x4A5u);
        if (c.rev > 1) {
            EXPECT_EQ(le_at(t, base + 116, 4), 0x00000801u); // RESET_REG: I/O, 8 bits
            EXPECT_EQ(le_at(t, base + 120, 8), 0xCF9u);
            EXPECT_EQ(t->data[base + 128], 0xF);
            EXPECT_EQ(le_at(t, base + 129, 2), c.arm);
            EXPECT_EQ(t->data[base + 131], c.arm ? 1 : 0);
            EXPECT_EQ(le_at(t, base + 132, 8), 0u);
            EXPECT_EQ(le_at(t, base + 140, 8), dsdt);
            EXPECT_EQ(le_at(t, base + 152, 8), 0x600u);
            EXPECT_EQ(le_at(t, base + 176, 8), 0x604u);
            EXPECT_EQ(le_at(t, base + 212, 8), 0x608u);
            EXPECT_EQ(le_at(t, base + 224, 8), 0xAFE0u);
        }
        if (c.rev >= 5) {
            EXPECT_EQ(le_at(t, base + 248, 8), 0x620u);
            EXPECT_EQ(le_at(t, base + 260, 8), 0x621u);
        }
        if (c.rev == 6) {
            EXPECT_EQ(memcmp(t->data + base + 268, "ZUVO\0\0\0\0", 8), 0);
        }
        auto cmds = commands(linker);
        ASSERT_EQ(cmds.size(), 1 + c.pointers + 1);
        EXPECT_EQ(cmds[1].pointer.offset, base + 36);
        EXPECT_EQ(cmds[2].pointer.offset, base + 40);
        if (c.pointers == 3) {
            EXPECT_EQ(cmds[3].pointer.offset, base + 140);
            EXPECT_EQ(cmds[3].pointer.size, 8);
        }
        bios_linker_loader_cleanup(linker);
        g_array_free(t, true);
    }
}

TEST(AcpiTable, RevisionFiveMinorVersionOnlyWhenGiven)
{
    BIOSLinker *linker = bios_linker_loader_init();
    GArray *t = g_array_new(false, true, 1);
    bios_linker_loader_alloc(linker, ACPI_BUILD_TABLE_FILE, t, 64, false);
    AcpiFadtData f = pc_fadt(5);
    f.minor_ver = 0;
    build_fadt(t, linker, &f, "BOCHS ", "BXPC    ");
    EXPECT_EQ(le_at(t, 129, 2), 0u);
    bios_linker_loader_cleanup(linker);
    g_array_free(t, true);
}

TEST(BiosLinker, AllocationsLeadInReverseOrder)
{
    BIOSLinker *linker = bios_linker_loader_init();
    GArray *a = g_array_new(false, true, 1), *b = g_array_new(false, true, 1);
    g_array_set_size(a, 16);
    g_array_set_size(b, 0x2000);
    b->data[3] = 0x55;
    bios_linker_loader_alloc(linker, "b", b, 1, false);
    bios_linker_loader_alloc(linker, "a", a, 4096, true);
    bios_linker_loader_add_checksum(linker, "b", 0, 16, 3);
    ASSERT_EQ(linker->cmd_blob->len, 384u);
    auto cmds = commands(linker);
    EXPECT_STREQ(cmds[0].alloc.file, "a");
    EXPECT_EQ(cmds[0].alloc.align, 4096u);
    EXPECT_EQ(cmds[0].alloc.zone, BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG);
    EXPECT_STREQ(cmds[1].alloc.file, "b");
    EXPECT_EQ(cmds[1].alloc.zone, BIOS_LINKER_LOADER_ALLOC_ZONE_HIGH);
    EXPECT_EQ(cmds[2].command, (uint32_t)BIOS_LINKER_LOADER_COMMAND_ADD_CHECKSUM);
    EXPECT_EQ(b->data[3], 0); // the checksum byte is cleared whatever it held

    // Pointer values of each width, and the bytes beyond the command left zero.
    bios_linker_loader_add_pointer(linker, "a", 0, 4, "b", 0x12);
    bios_linker_loader_add_pointer(linker, "a", 8, 2, "b", 0x1234);
    EXPECT_EQ(memcmp(a->data, "\x12\0\0\0", 4), 0);
    EXPECT_EQ(memcmp(a->data + 8, "\x34\x12", 2), 0);
    cmds = commands(linker);
    EXPECT_EQ(cmds[4].pointer.size, 2);
    EXPECT_EQ(cmds[4].pointer.offset, 8u);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&cmds[4]);
    for (int i = 121; i < 128; i++) {
        EXPECT_EQ(raw[i], 0) << i;
    }

    bios_linker_loader_write_pointer(linker, "etc/vmgenid_addr", 0, 8, "b", 4);
    cmds = commands(linker);
    EXPECT_EQ(cmds[5].command, (uint32_t)BIOS_LINKER_LOADER_COMMAND_WRITE_POINTER);
    EXPECT_STREQ(cmds[5].wr_pointer.dest_file, "etc/vmgenid_addr");
    EXPECT_EQ(cmds[5].wr_pointer.src_offset, 4u);
    EXPECT_EQ(cmds[5].wr_pointer.size, 8);
    bios_linker_loader_cleanup(linker);
    g_array_free(a, true);
    g_array_free(b, true);
}

TEST(BiosLinker, LongNamesAreCutInCommandsButLookedUpWhole)
{
    BIOSLinker *linker = bios_linker_loader_init();
    GArray *a = g_array_new(false, true, 1);
    g_array_set_size(a, 4);
    std::string name(60, 'n');
    bios_linker_loader_alloc(linker, name.c_str(), a, 1, false);
    bios_linker_loader_add_checksum(linker, name.c_str(), 0, 4, 0);
    auto cmds = commands(linker);
    EXPECT_EQ(std::string(cmds[0].alloc.file), std::string(55, 'n'));
    EXPECT_EQ(cmds[0].alloc.file[55], 0);
    EXPECT_EQ(std::string(cmds[1].cksum.file), std::string(55, 'n'));
    // A different name sharing the first 55 characters is a different file.
    std::string other = std::string(55, 'n') + "x";
    EXPECT_DEATH(bios_linker_loader_add_checksum(linker, other.c_str(), 0, 4, 0),
                 "Assertion .file. failed");
    bios_linker_loader_cleanup(linker);
    g_array_free(a, true);
}

TEST(BiosLinker, PreconditionsStopWithTheirCondition)
{
    const struct {
        const char *condition;
        std::function<void(BIOSLinker *, GArray *)> misuse;
    } cases[] = {
        {"alloc_align & \\(alloc_align - 1\\)",
         [](BIOSLinker *l, GArray *a) { bios_linker_loader_alloc(l, "x", a, 3, false); }},
        {"bios_linker_find_file",
         [](BIOSLinker *l, GArray *a) { bios_linker_loader_alloc(l, "f", a, 1, false); }},
        {"start_offset \\+ size <= file->blob->len",
         [](BIOSLinker *l, GArray *) { bios_linker_loader_add_checksum(l, "f", 0, 9, 0); }},
        {"checksum_offset \\+ 1 <= start_offset \\+ size",
         [](BIOSLinker *l, GArray *) { bios_linker_loader_add_checksum(l, "f", 0, 4, 4); }},
        {"checksum_offset >= start_offset",
         [](BIOSLinker *l, GArray *) { bios_linker_loader_add_checksum(l, "f", 2, 4, 1); }},
        {"source_file",
         [](BIOSLinker *l, GArray *) { bios_linker_loader_add_pointer(l, "f", 0, 4, "g", 0); }},
        {"dst_patched_offset \\+ dst_patched_size <= dst_file->blob->len",
         [](BIOSLinker *l, GArray *) { bios_linker_loader_add_pointer(l, "f", 6, 4, "f", 0); }},
        {"src_offset < source_file->blob->len",
         [](BIOSLinker *l, GArray *) { bios_linker_loader_add_pointer(l, "f", 0, 4, "f", 8); }},
        {"dst_patched_size == 1",
         [](BIOSLinker *l, GArray *) { bios_linker_loader_add_pointer(l, "f", 0, 3, "f", 0); }},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(
            {
                BIOSLinker *l = bios_linker_loader_init();
                GArray *a = g_array_new(false, true, 1);
                g_array_set_size(a, 8);
                bios_linker_loader_alloc(l, "f", a, 1, false);
                c.misuse(l, a);
            },
            c.condition)
            << c.condition;
    }
}

} // namespace
