// Plays the firmware: reads the table loader, the tables and the RSDP
// through the fw_cfg ports and DMA, runs the script into guest RAM, follows
// RSDP -> RSDT -> FADT -> DSDT/FACS, checks every checksum, and gives each
// table found to iasl to disassemble and compile back.
#include "fw-cfg-fixture.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/aml-build.h"
#include "hw/acpi/peer-run.h"
#include "hw/acpi/pc-fadt.h"
#include "hw/acpi/pc-table-set.h"
#include "hw/loader.h"

#include <gtest/gtest.h>
#include <map>

namespace
{

using Bytes = std::vector<uint8_t>;

// The tables as a PC board builds them, with the FADT at REV.
struct PcTables {
    AcpiBuildTables t = {};
    void build(uint8_t rev)
    {
        build_pc_table_set(
            &t,
            [](Aml *sb) {
                // The device claims the 12 ports 0x510 to 0x51B; equal minimum and maximum fix the
                // base. _STA 0xB means present, enabled and working, but not shown to the user.
                Aml *dev = aml_device("FWCF");
                aml_append(dev, aml_name_decl("_HID", aml_string("ZUVO0002")));
                aml_append(dev, aml_name_decl("_STA", aml_int(0xB)));
                Aml *crs = aml_resource_template();
                aml_append(crs, aml_io(AML_DECODE16, 0x510, 0x510, 0x01, 0x0C));
                aml_append(dev, aml_name_decl("_CRS", crs));
                aml_append(sb, dev);
            },
            pc_fadt(rev));
    }
};

class FirmwarePlay : public FwCfgTest
{
  protected:
    static constexpr hwaddr kHigh = 0x800000; // high-memory zone of our allocator
    static constexpr hwaddr kFseg = 0xF0000;

    // Publishes (first time) or refreshes the three files with REV's tables.
    void publish(uint8_t rev)
    {
        static bool registered;
        // fw_cfg and the ROM list point at every build: they stay reachable.
        static auto *builds = new std::vector<PcTables *>;
        // Each build is a new object and is never freed, since files published earlier may still
        // point into its arrays.
        PcTables *next = new PcTables();
        next->build(rev);
        if (!registered) {
            // The blobs become files of the fw_cfg device named here, so this comes before they
            // are added.
            rom_set_fw(s);
            acpi_add_rom_blob(nullptr, nullptr, next->t.table_data, ACPI_BUILD_TABLE_FILE);
            acpi_add_rom_blob(nullptr, nullptr, next->t.linker->cmd_blob, ACPI_BUILD_LOADER_FILE);
            acpi_add_rom_blob(nullptr, nullptr, next->t.rsdp, ACPI_BUILD_RSDP_FILE);
            registered = true;
        } else {
            // As the board does when it rebuilds: the same files, new data.
            fw_cfg_modify_file(s, ACPI_BUILD_TABLE_FILE, next->t.table_data->data,
                               next->t.table_data->len);
            fw_cfg_modify_file(s, ACPI_BUILD_LOADER_FILE, next->t.linker->cmd_blob->data,
                               next->t.linker->cmd_blob->len);
            fw_cfg_modify_file(s, ACPI_BUILD_RSDP_FILE, next->t.rsdp->data, next->t.rsdp->len);
        }
        builds->push_back(next);
    }

    // Reads a whole file: the loader through the data port, the rest by DMA.
    Bytes read_file(const std::string &name, bool by_port)
    {
        // The directory is read anew on each call, because publish can change a file's size.
        auto dir = directory();
        const DirEntry *e = find(dir, name);
        EXPECT_NE(e, nullptr) << name;
        // EXPECT_NE only records the failure, so the null entry still has to be kept from the
        // reads below.
        if (!e) {
            return {};
        }
        if (by_port) {
            select(e->select);
            return port_read(e->size);
        }
        // The key goes in the upper 16 bits of the control word and the flags in the lower; a
        // result of 0 means the transfer finished without error. Each call overwrites kBuf, so the
        // bytes are copied out at once.
        EXPECT_EQ(dma(e->select << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_READ, e->size, kBuf),
                  0u);
        return ram(kBuf, e->size);
    }

    // Reads n bytes, at most 8, lowest first: 34 12 gives 0x1234. The caller keeps off + n within
    // b.
    static uint64_t le(const Bytes &b, size_t off, size_t n)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++) {
            v |= (uint64_t)b[off + i] << (8 * i);
        }
        return v;
    }
    // The sum wraps at 256; an ACPI table is valid when all its bytes, checksum included, add up
    // to 0.
    static uint8_t sum(const Bytes &b)
    {
        uint8_t s = 0;
        for (uint8_t x : b) {
            s += x;
        }
        return s;
    }

    // The script, executed as the firmware does; file name -> load address.
    std::map<std::string, hwaddr> run_loader()
    {
        // Commands run strictly in script order: a file must be placed before pointers to it are
        // patched, and a checksum must follow the patches to the bytes it covers.
        Bytes script = read_file(ACPI_BUILD_LOADER_FILE, true);
        EXPECT_EQ(script.size() % 128, 0u);
        std::map<std::string, hwaddr> at;
        hwaddr high = kHigh, fseg = kFseg;
        // Entries are 128 bytes: a 4-byte command, then its operands. Requiring a whole entry
        // keeps the fixed offsets below inside the script.
        for (size_t c = 0; c + 128 <= script.size(); c += 128) {
            uint32_t cmd = le(script, c, 4);
            // Names are zero-padded 56-byte fields, and the string ends at the first zero. A
            // second name, where there is one, starts at 4 + 56 = 60.
            std::string file(reinterpret_cast<char *>(&script[c + 4]));
            if (cmd == BIOS_LINKER_LOADER_COMMAND_ALLOCATE) {
                uint32_t align = le(script, c + 60, 4);
                // A reference, so that rounding up and adding the size move the chosen zone's own
                // cursor and the next file lands after this one. With alignment 64, a cursor at
                // 0x800001 moves to 0x800040.
                hwaddr &zone = script[c + 64] == BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG ? fseg : high;
                zone = ROUND_UP(zone, align);
                Bytes content = read_file(file, false);
                address_space_write(&address_space_memory, zone, MEMTXATTRS_UNSPECIFIED,
                                    content.data(), content.size());
                at[file] = zone;
                zone += content.size();
            } else if (cmd == BIOS_LINKER_LOADER_COMMAND_ADD_POINTER) {
                std::string src(reinterpret_cast<char *>(&script[c + 60]));
                uint32_t off = le(script, c + 116, 4);
                uint8_t size = script[c + 120];
                EXPECT_TRUE(at.count(file) && at.count(src)) << "pointer before allocation";
                Bytes p = ram(at[file] + off, size);
                // The field already holds an offset into the source file, and the load address is
                // added to it: 0x40 with the source at 0x800000 becomes 0x800040. Patching one
                // copy twice would add the address twice, but each run starts from freshly read
                // contents.
                uint64_t v = le(p, 0, size) + at[src];
                for (uint8_t i = 0; i < size; i++) {
                    p[i] = v >> (8 * i);
                }
                address_space_write(&address_space_memory, at[file] + off, MEMTXATTRS_UNSPECIFIED,
                                    p.data(), size);
            } else if (cmd == BIOS_LINKER_LOADER_COMMAND_ADD_CHECKSUM) {
                uint32_t off = le(script, c + 60, 4), start = le(script, c + 64, 4),
                         len = le(script, c + 68, 4);
                Bytes range = ram(at[file] + start, len);
                // The range includes the checksum byte itself, so subtracting the whole sum
                // cancels its old value. With 5 stored and the other bytes adding to 0x30, the sum
                // is 0x35 and the new byte is 5 - 0x35 = 0xD0; 0x30 + 0xD0 wraps to 0.
                uint8_t fix = ram(at[file] + off, 1)[0] - sum(range);
                address_space_write(&address_space_memory, at[file] + off, MEMTXATTRS_UNSPECIFIED,
                                    &fix, 1);
            } else {
                ADD_FAILURE() << "unexpected command " << cmd;
            }
        }
        return at;
    }

    // A table in guest memory, checked: signature, length, checksum.
    Bytes table_at(hwaddr addr, const char *sig)
    {
        // The first 8 bytes hold the signature and, at offset 4, the table's length, which sets
        // how much the second read takes.
        Bytes head = ram(addr, 8);
        EXPECT_EQ(std::string(head.begin(), head.begin() + 4), sig);
        Bytes t = ram(addr, le(head, 4, 4));
        // The FACS has no checksum field.
        if (std::string(sig) != "FACS") {
            EXPECT_EQ(sum(t), 0) << sig << " checksum";
        }
        return t;
    }

    static void iasl_round_trip(const Bytes &table, const char *sig)
    {
        std::string dat = std::string(sig) + ".dat";
        peer_write_file(dat, table.data(), table.size());
        // Disassembly leaves its source in a .dsl file of the same base name, which the second run
        // compiles. Names depend on the signature alone, so each revision overwrites the files of
        // the one before.
        PeerResult dis = peer_run({"iasl", "-d", dat});
        // Returns from this helper only; the caller goes on with the next table.
        ASSERT_EQ(dis.status, 0) << sig << dis.out;
        EXPECT_EQ(dis.out.find("Error"), std::string::npos) << sig << dis.out;
        EXPECT_EQ(dis.out.find("Warning"), std::string::npos) << sig << dis.out;
        std::string dsl = std::string(sig) + ".dsl";
        PeerResult comp = peer_run({"iasl", dsl});
        EXPECT_EQ(comp.status, 0) << sig << comp.out;
        EXPECT_NE(comp.out.find(" 0 Errors, 0 Warnings"), std::string::npos) << sig << comp.out;
    }
};

TEST_F(FirmwarePlay, TablesLoadLinkAndCheckForEveryFadtLength)
{
    // The FADT grows with its revision, and the length in its header must match.
    const struct {
        uint8_t rev;
        uint32_t length;
    } fadts[] = {{1, 116}, {3, 244}, {5, 268}, {6, 276}};
    for (const auto &f : fadts) {
        SCOPED_TRACE(f.rev);
        publish(f.rev);
        // Both zones are cleared before loading, so the scan below cannot find an RSDP left by the
        // previous revision.
        fill(kHigh, 0, 0x10000);
        fill(kFseg, 0, 0x10000);
        auto at = run_loader();
        ASSERT_TRUE(at.count(ACPI_BUILD_RSDP_FILE));
        ASSERT_TRUE(at.count(ACPI_BUILD_TABLE_FILE));

        // The firmware's scan: "RSD PTR " on a 16-byte boundary in the F-segment.
        hwaddr rsdp = 0;
        for (hwaddr a = kFseg; a < kFseg + 0x10000; a += 16) {
            if (ram(a, 8) == Bytes{'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '}) {
                rsdp = a;
                break;
            }
        }
        ASSERT_NE(rsdp, 0u);
        // The first 20 bytes are the ACPI 1.0 part of the RSDP, with a checksum of their own and
        // the 32-bit RSDT address at offset 16.
        Bytes r = ram(rsdp, 20);
        EXPECT_EQ(sum(r), 0) << "RSDP checksum";
        Bytes rsdt = table_at(le(r, 16, 4), "RSDT");
        // A 36-byte header and one 4-byte entry, the FADT's address, make 40 bytes.
        ASSERT_EQ(rsdt.size(), 40u);
        Bytes fadt = table_at(le(rsdt, 36, 4), "FACP");
        EXPECT_EQ(fadt.size(), f.length);
        // The FADT keeps the 32-bit FACS address at offset 36 and the DSDT address at 40.
        Bytes facs = table_at(le(fadt, 36, 4), "FACS");
        EXPECT_EQ(facs.size(), 64u);
        Bytes dsdt = table_at(le(fadt, 40, 4), "DSDT");
        // The 64-bit DSDT address at offset 140 lies past the end of the 116-byte revision 1
        // table, so reading it there would run off the buffer.
        if (f.rev > 1) {
            EXPECT_EQ(le(fadt, 140, 8), le(fadt, 40, 4)) << "X_DSDT";
        }
        for (const auto &[table, sig] : std::vector<std::pair<Bytes, const char *>>{
                 {rsdt, "RSDT"}, {fadt, "FACP"}, {facs, "FACS"}, {dsdt, "DSDT"}}) {
            iasl_round_trip(table, sig);
        }
    }
}

} // namespace
