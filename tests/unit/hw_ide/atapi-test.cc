// The IDE CD-ROM's packet commands through the PIIX function's ports: the
// dispatch checks and sense data, the PIO block engine and DMA by PRD
// tables, sector reads from plain images and CUE sheets, the disc
// descriptions, identification, mode pages, events and the tray.
#include "ide-fixture.h"
#include "hw/ide/atapi.h"
#include "hw/pci/pci.h"
#include "cue-test-util.h"
#include "migration/vmstate.h"
#include "migration/stream-util.h"
#include "compat/win32/file.h"
#include "block/block_int.h"
#include "test-io-driver.h"
#include "block/block.h"
#include <list>

namespace
{

// The tests act as the guest's driver: they plug a drive on bus 0, send 12-byte packets through
// the task-file ports and compare the returned bytes with the image file. packet() is the centre;
// it collects PIO data itself, while for DMA the caller sets up a PRD table first, starts the
// engine afterwards and reads the result from memory. A failed command leaves its reason in the
// drive until sense() fetches it. A newly plugged drive first reports a medium change, so
// clear_attention() comes before commands that need the medium.
constexpr int kIdeDevfn = PCI_DEVFN(1, 1);
constexpr uint16_t kBmdma = 0xc000;
// The table and the data buffer both lie in the 1 MiB of RAM that bus_master_on() adds. The
// largest transfer, 204800 bytes, ends at 0x42000.
constexpr hwaddr kPrd = 0x8000;
constexpr hwaddr kData = 0x10000;

// What a guest sees of one command. The blocks vector has the byte count of each data phase, which
// shows how the drive split the answer. For a DMA command data and blocks stay empty.
struct Reply {
    std::vector<uint8_t> data;
    std::vector<int> blocks;
    uint8_t status = 0;
    uint8_t error = 0;
    uint8_t reason = 0;
};

struct Sense {
    uint8_t key, asc, ascq;
    bool operator==(const Sense &o) const
    {
        return key == o.key && asc == o.asc && ascq == o.ascq;
    }
};
// Lets a failed comparison print as hex, such as 5/21/0. The casts are needed because a uint8_t
// would print as a character.
std::ostream &operator<<(std::ostream &os, const Sense &s)
{
    return os << std::hex << (int)s.key << "/" << (int)s.asc << "/" << (int)s.ascq;
}

class AtapiTest : public IdeTest
{
  protected:
    // Set by cd() and valid only while that drive is plugged; tests that plug several drives in
    // turn set it anew each time.
    IDEState *s = nullptr;
    // The file that file_bytes() compares against. iso() sets it; a test that uses sheet() and
    // compares data sets it to the track's file.
    std::string data_path;
    // Recording media below a drive: they outlive the backends, which the
    // fixture closes after the test.
    std::list<TestIo> ios;

    // Finishing a backend request can queue main loop work, and that work can start another
    // request, so the two are drained in turn for several rounds.
    void settle()
    {
        for (int i = 0; i < 4; i++) {
            if (s && s->blk) {
                blk_drain(s->blk);
            }
            drain_main_loop();
        }
    }

    // A plain image of SECTORS 2048-byte sectors with the tests' pattern.
    DeviceState *iso(int sectors)
    {
        data_path = cue_test_path("disc.iso");
        cue_test_write(data_path, cue_test_pattern((size_t)sectors * 2048));
        return cd(open_backend(data_path, false));
    }
    DeviceState *cd(BlockBackend *blk)
    {
        DeviceState *d = plug("ide-cd", 0, blk);
        s = &bus(0)->ifs[0];
        return d;
    }
    DeviceState *sheet(const std::string &text)
    {
        std::string p = cue_test_path("disc.cue");
        cue_test_write(p, text);
        return cd(open_backend(p, false));
    }

    // Sends one command and, for PIO, reads its data until the drive stops asking. LIMIT is the
    // largest block the guest accepts. With DMA the returned registers show the state before the
    // bus master was started, so such callers read the ports again later.
    Reply packet(std::vector<uint8_t> cdb, int limit = 0xfffe, bool dma = false)
    {
        // Pads with zeros, so tests list only the leading bytes that matter.
        cdb.resize(12);
        set_reg(0, 6, 0xa0);
        // Bit 0 of the features register asks for the data by DMA.
        set_reg(0, 1, dma ? 1 : 0);
        set_reg(0, 4, limit & 0xff);
        set_reg(0, 5, (limit >> 8) & 0xff);
        set_reg(0, 7, 0xa0);
        settle();
        for (int i = 0; i < 12; i += 2) {
            // The first byte of each pair goes in the low half of the word. The drive runs the
            // command once the sixth word arrives.
            set_reg(0, 0, cdb[i] | cdb[i + 1] << 8, 2);
        }
        settle();
        Reply r;
        // Goes on while BSY (0x80) is clear and DRQ (0x08) is set. The control port gives the
        // alternate status, whose reading does not acknowledge the interrupt.
        while (!dma && (in(ctl_port(0)) & 0x88) == 0x08) {
            // The drive puts the size of the coming block in the registers that carried the limit,
            // so it is read anew for each block.
            int n = (int)(reg(0, 4) | reg(0, 5) << 8);
            r.blocks.push_back(n);
            for (int i = 0; i < n; i += 2) {
                uint16_t w = (uint16_t)reg(0, 0, 2);
                r.data.push_back((uint8_t)w);
                r.data.push_back((uint8_t)(w >> 8));
            }
            settle();
            // A drive that keeps asking for data would hang the test run; this turns it into a
            // failure.
            if (r.blocks.size() > 100000) {
                ADD_FAILURE() << "endless transfer";
                break;
            }
        }
        r.status = (uint8_t)reg(0, 7);
        r.error = (uint8_t)reg(0, 1);
        r.reason = (uint8_t)reg(0, 2);
        return r;
    }
    // Reads the sense data with REQUEST SENSE, which also clears it in the drive: a second call
    // gives 0/0/0.
    Sense sense()
    {
        Reply r = packet({0x03, 0, 0, 0, 18});
        EXPECT_EQ(r.data.size(), 18u);
        // A short answer becomes a value no test expects instead of a read past the end of the
        // vector.
        if (r.data.size() < 14) {
            return {0xff, 0xff, 0xff};
        }
        return {r.data[2], r.data[12], r.data[13]};
    }
    // The command failed with SENSE.
    void expect_check(const Reply &r, Sense want)
    {
        // 0x41 is ready plus error, and the error register has the sense key in its high half: key
        // 5 reads as 0x50. These come from the saved reply, because fetching the sense is a
        // command of its own and overwrites the registers.
        EXPECT_EQ(r.status, 0x41);
        EXPECT_EQ(r.error, want.key << 4);
        EXPECT_EQ(sense(), want);
    }
    // Builds a 10-byte read with big-endian fields: sector 7, count 100 gives 28 00 00 00 00 07 00
    // 00 64. No range check here, so tests can ask for sectors past the end.
    static std::vector<uint8_t> read10(uint32_t lba, uint16_t count, uint8_t op = 0x28)
    {
        return {op, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8),
                (uint8_t)lba, 0, (uint8_t)(count >> 8), (uint8_t)count};
    }
    // TYPE is the expected sector type, shifted into bits 2 to 4 of byte 1. FLAGS picks the parts
    // of the sector: 0x10 is the 2048 bytes of user data, 0xf8 the whole 2352-byte raw sector.
    static std::vector<uint8_t> read_cd(uint32_t lba, uint32_t count, uint8_t type, uint8_t flags)
    {
        return {0xbe, (uint8_t)(type << 2), (uint8_t)(lba >> 24), (uint8_t)(lba >> 16),
                (uint8_t)(lba >> 8), (uint8_t)lba, (uint8_t)(count >> 16), (uint8_t)(count >> 8),
                (uint8_t)count, flags, 0};
    }
    std::string file_bytes(size_t off, size_t n)
    {
        return cue_test_read(data_path).substr(off, n);
    }
    static std::string str(const std::vector<uint8_t> &v, size_t off = 0, size_t n = std::string::npos)
    {
        return std::string(v.begin(), v.end()).substr(off, n);
    }
    void clear_attention()
    {
        // The change after realize: NOT READY, UNIT ATTENTION, then ready.
        for (int i = 0; i < 3; i++) {
            packet({0x00});
        }
        // Takes away the sense left by the refused commands, so the test starts at 0/0/0.
        sense();
    }

    // ---- Bus master ----
    void bus_master_on()
    {
        // The static's initializer runs once per process, so the RAM is added by the first caller
        // only; the remaining steps run on every call.
        static bool ram = (add_ram(0, 1 << 20, "atapi-test-ram"), true);
        (void)ram;
        // Sets BAR 4, the bus master registers, through the PCI configuration ports. Device 1
        // function 1 is devfn 9, so the address written is 0x80000920. Only then does the command
        // register turn on I/O decoding and bus mastering.
        out(0xcf8, 0x80000000u | (kIdeDevfn << 8) | 0x20, 4);
        out(0xcfc, kBmdma | 1, 4);
        out(0xcf8, 0x80000000u | (kIdeDevfn << 8) | PCI_COMMAND, 4);
        out(0xcfc, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
    }
    // PRDs of at most 32 KiB covering BYTES at ADDR.
    void prd(uint32_t addr, uint32_t bytes)
    {
        // 204800 bytes give seven entries: six of 32768 and one of 8192, whose second word is
        // 0x80002000. Bit 31 marks the end of the table.
        std::vector<uint32_t> t;
        while (bytes) {
            uint32_t n = std::min<uint32_t>(bytes, 32768);
            // Subtracted before the flag is chosen, so BYTES is 0 exactly at the last entry.
            bytes -= n;
            t.push_back(addr);
            t.push_back(n | (bytes ? 0 : 0x80000000u));
            addr += n;
        }
        ASSERT_EQ(address_space_write(pci_get_address_space(PCI_DEVICE(ide)), kPrd,
                                      MEMTXATTRS_UNSPECIFIED, t.data(), t.size() * 4),
                  MEMTX_OK);
        // The engine takes the table's address from here when it starts, so prd() has to run
        // before the start bit is written.
        out(kBmdma + 4, (uint32_t)kPrd, 4);
    }
    std::vector<uint8_t> ram_read(hwaddr a, size_t n)
    {
        std::vector<uint8_t> b(n);
        EXPECT_EQ(address_space_read(pci_get_address_space(PCI_DEVICE(ide)), a,
                                     MEMTXATTRS_UNSPECIFIED, b.data(), n),
                  MEMTX_OK);
        return b;
    }
};

TEST(AtapiToc, PlainImageBuilders)
{
    uint8_t b[64];
    // Four header bytes and two 8-byte entries, for track 1 and the lead-out. The length field
    // says 18 because it leaves out its own two bytes. Sector 1000 plus the 150-frame lead-in
    // offset is 1150 frames, or 0:15:25.
    ASSERT_EQ(cdrom_read_toc(1000, b, 1, 0), 20);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 20),
              (std::vector<uint8_t>{0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 2, 0, 0, 0x16, 0xaa, 0, 0,
                                    0, 15, 25}));
    // The disc has one track, so starting at track 2 is an error, while 0xaa asks for the lead-out
    // alone.
    EXPECT_EQ(cdrom_read_toc(1000, b, 1, 2), -1);
    ASSERT_EQ(cdrom_read_toc(1000, b, 0, 0xaa), 12);
    EXPECT_EQ(b[1], 10);
    EXPECT_EQ(cd_ldl_be(b + 8), 1000u);
    // The minute keeps its low 8 bits in the plain TOC.
    ASSERT_EQ(cdrom_read_toc(1200000, b, 1, 0xaa), 12);
    // 1200000 plus 150 frames is 266 minutes, 42 seconds and 0 frames; 266 is 0x10a, of which 0x0a
    // remains.
    EXPECT_EQ(b[9], 0x0a);
    EXPECT_EQ(b[10], 42);
    EXPECT_EQ(b[11], 0);
    // Four header bytes and four 11-byte entries at offsets 4, 15, 26 and 37. The third is the
    // lead-out at 0:15:25 and the last is track 1, starting at second 2.
    ASSERT_EQ(cdrom_read_toc_raw(1000, b, 1), 48);
    EXPECT_EQ(b[1], 0x2e);
    EXPECT_EQ(b[4 + 3], 0xa0);
    EXPECT_EQ(b[26 + 3], 0xa2);
    EXPECT_EQ(b[26 + 9], 15);
    EXPECT_EQ(b[26 + 10], 25);
    EXPECT_EQ(b[37 + 9], 2);
}

TEST_F(AtapiTest, PlainTocThroughThePorts)
{
    ASSERT_NE(iso(1000), nullptr);
    clear_attention();
    Reply r = packet({0x43, 2, 0, 0, 0, 0, 0, 0, 100});
    ASSERT_EQ(r.data.size(), 20u);
    EXPECT_EQ(r.data[10], 2);
    EXPECT_EQ(r.data[18], 15);
    EXPECT_EQ(r.data[19], 25);
    EXPECT_EQ(r.status, 0x50);
    // Reason 3 sets both the command and the input bit, which marks the end of a packet command.
    EXPECT_EQ(r.reason, 3);
    r = packet({0x43, 2, 0, 0, 0, 0, 2, 0, 100});
    expect_check(r, {5, 0x24, 0});
    // Byte 6 is the starting track; with 0xaa the header and one entry are left, 12 bytes.
    r = packet({0x43, 0, 0, 0, 0, 0, 0xaa, 0, 100});
    EXPECT_EQ(r.data.size(), 12u);
    // The allocation length cuts the answer.
    r = packet({0x43, 0, 0, 0, 0, 0, 0, 0, 6});
    EXPECT_EQ(r.data.size(), 6u);
}

TEST_F(AtapiTest, MediumChangeGivesNotReadyThenUnitAttention)
{
    ASSERT_NE(iso(100), nullptr);
    clear_attention();
    // Reports a newly loaded medium the way the block layer does. The drive passes the change on
    // in two steps, and INQUIRY answers in between without using up either of them.
    blk_dev_change_media_cb(s->blk, true, &error_abort);
    Reply inq = packet({0x12, 0, 0, 0, 36});
    EXPECT_EQ(inq.data.size(), 36u) << "INQUIRY passes";
    expect_check(packet({0x00}), {2, 0x3a, 0});
    EXPECT_EQ(packet({0x12, 0, 0, 0, 36}).data.size(), 36u);
    expect_check(packet({0x00}), {6, 0x28, 0});
    EXPECT_EQ(packet({0x00}).status, 0x50);

    // A unit attention still pending refuses other commands with 0x60.
    s->sense_key = 6;
    // Planting the attention by hand reaches the check that comes before the command runs. The
    // status here is 0x01, without the ready bit that an ordinary failure such as 0x41 carries.
    s->asc = 0x28;
    Reply r = packet({0x25});
    EXPECT_EQ(r.error, 0x60);
    EXPECT_EQ(r.status, 0x01);
    EXPECT_EQ(sense(), (Sense{6, 0x28, 0}));
    EXPECT_EQ(sense(), (Sense{0, 0, 0})) << "reported once";
}

TEST_F(AtapiTest, Read10RangesAndData)
{
    ASSERT_NE(iso(100), nullptr);
    clear_attention();
    Reply r = packet(read10(3, 2));
    EXPECT_EQ(r.status, 0x50);
    EXPECT_TRUE(str(r.data) == file_bytes(3 * 2048, 4096));
    // A count of 0 is a valid request that moves nothing, not an error.
    r = packet(read10(0, 0));
    EXPECT_EQ(r.status, 0x50);
    EXPECT_TRUE(r.data.empty());
    // The first range starts inside the disc and ends past it, at 105 of 100 sectors; the second
    // starts at the first sector that does not exist.
    expect_check(packet(read10(95, 10)), {5, 0x21, 0});
    expect_check(packet(read10(100, 1)), {5, 0x21, 0});
    // READ(12) with a count too large for the medium.
    std::vector<uint8_t> r12 = {0xa8, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff};
    // Sector 1 plus a count of 0xffffffff is 0 in 32 bits, so an end computed in that width would
    // look in range.
    expect_check(packet(r12), {5, 0x21, 0});
    // The first read started at sector 3. The empty read and the refused ones after it left the
    // position alone.
    EXPECT_EQ(s->cd_cur_lba, 3u) << "only a started read moves the position";
    // A limit of 0 aborts the ATA command of a data command.
    r = packet(read10(0, 1), 0);
    // Error 0x04 is the ATA abort bit with a sense key of 0: the packet command itself was
    // refused, unlike the checks above.
    EXPECT_EQ(r.status, 0x41);
    EXPECT_EQ(r.error, 0x04);
    // A limit of 1 cannot carry a block: aborted, not an endless loop.
    r = packet(read10(0, 1), 1);
    EXPECT_EQ(r.error, 0x04);
    // Unknown opcode.
    expect_check(packet({0xff}), {5, 0x20, 0});
}

TEST_F(AtapiTest, PioBlocksSplitSectors)
{
    ASSERT_NE(iso(40), nullptr);
    clear_attention();
    // Raw sectors in 6000-byte blocks: the third sector spans two blocks.
    Reply r = packet(read_cd(1, 4, 0, 0xf8), 6000);
    EXPECT_EQ(r.status, 0x50);
    ASSERT_EQ(r.data.size(), 4u * 2352);
    // 4 times 2352 is 9408 bytes, sent as 6000 and 3408. The third sector covers bytes 4704 to
    // 7055, so the cut at 6000 falls inside it.
    EXPECT_EQ(r.blocks, (std::vector<int>{6000, 3408}));
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const uint8_t *p = r.data.data() + i * 2352;
        // The image stores only user data, so the drive builds the rest: the sync pattern in bytes
        // 0 to 11, the address in minutes, seconds and frames, the mode byte, then the 2048 stored
        // bytes from offset 16.
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 0xff);
        EXPECT_EQ(p[11], 0);
        uint8_t msf[3];
        cd_lba_to_msf(msf, 1 + i, false);
        EXPECT_EQ(std::vector<uint8_t>(p + 12, p + 15), std::vector<uint8_t>(msf, msf + 3));
        EXPECT_EQ(p[15], 1);
        EXPECT_TRUE(std::string((const char *)p + 16, 2048) == file_bytes((1 + i) * 2048, 2048));
        EXPECT_EQ(p[2351], 0);
    }
    // 0xFFFF counts as 0xFFFE; odd limits are rounded down.
    r = packet(read10(0, 40), 0xffff);
    // 40 sectors are 81920 bytes: a block of 65534 and one of 16386. The limit has to be even
    // because data moves in 16-bit words.
    EXPECT_EQ(r.blocks, (std::vector<int>{0xfffe, 40 * 2048 - 0xfffe}));
    EXPECT_TRUE(str(r.data) == file_bytes(0, 40 * 2048));
    r = packet(read10(0, 2), 3001);
    EXPECT_EQ(r.blocks, (std::vector<int>{3000, 1096}));
    EXPECT_TRUE(str(r.data) == file_bytes(0, 4096));
    // READ CD of user data, READ CD without main-channel bits, CD-DA refused.
    r = packet(read_cd(2, 1, 0, 0x10));
    EXPECT_TRUE(str(r.data) == file_bytes(2 * 2048, 2048));
    r = packet(read_cd(2, 1, 0, 0x00));
    // With no part of the sector selected the command succeeds and sends nothing.
    EXPECT_EQ(r.status, 0x50);
    EXPECT_TRUE(r.data.empty());
    expect_check(packet(read_cd(2, 1, 1, 0x10)), {5, 0x64, 0});
    // C2 bits on a plain image.
    expect_check(packet(read_cd(2, 1, 0, 0x12)), {5, 0x24, 0});
    // Sector type 6 and the part selection 0x30 are refused as invalid fields, before any sector
    // is looked at.
    expect_check(packet(read_cd(2, 1, 6, 0x10)), {5, 0x24, 0});
    expect_check(packet(read_cd(2, 1, 0, 0x30)), {5, 0x24, 0});
}

TEST_F(AtapiTest, ReadCdMsf)
{
    ASSERT_NE(iso(10), nullptr);
    clear_attention();
    // Start and end are both 0:02:00, which is sector 0. The end is exclusive, so the range is
    // empty and succeeds.
    Reply r = packet({0xb9, 0, 0, 0, 2, 0, 0, 2, 0, 0x10});
    EXPECT_EQ(r.status, 0x50);
    EXPECT_TRUE(r.data.empty());
    expect_check(packet({0xb9, 0, 0, 0, 60, 0, 0, 61, 0, 0x10}), {5, 0x21, 0});
    // Before LBA 0.
    expect_check(packet({0xb9, 0, 0, 0, 1, 0, 0, 2, 0, 0x10}), {5, 0x21, 0});
    // 0:02:01 to 0:02:03 is sectors 1 and 2, so the data starts at byte 2048 of the file.
    r = packet({0xb9, 0, 0, 0, 2, 1, 0, 2, 3, 0x10});
    EXPECT_TRUE(str(r.data) == file_bytes(2048, 4096));
}

TEST_F(AtapiTest, DmaReads)
{
    ASSERT_NE(iso(200), nullptr);
    clear_attention();
    bus_master_on();
    struct Case {
        const char *what;
        std::vector<uint8_t> cdb;
        size_t bytes;
        size_t off;
        bool raw;
    } table[] = {
        {"100 sectors, two chunks", read10(7, 100), 100 * 2048, 7 * 2048, false},
        {"raw sectors one by one", read_cd(5, 3, 0, 0xf8), 3 * 2352, 5 * 2048, true},
        {"an answer", {0x25}, 8, 0, false},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.what);
        // The order is that of a driver: table, then writing 1 to the error and interrupt bits to
        // clear them, then the direction (0x08, device to memory) without the start bit.
        prd((uint32_t)kData, (uint32_t)c.bytes);
        out(kBmdma + 2, 0x06);
        out(kBmdma, 0x08);
        piix_isa_level[14] = 0;
        // A byte limit of 0 is accepted here, though it aborts a PIO read: with DMA the PRD table
        // sets the sizes.
        packet(c.cdb, 0, true);
        // Adds the start bit to the direction; the data moves only from here on.
        out(kBmdma, 0x09);
        settle();
        EXPECT_EQ(reg(0, 7), 0x50u);
        // The interrupt bit is set while the active and error bits are clear: the transfer ended
        // exactly at the table's end.
        EXPECT_EQ(in(kBmdma + 2) & 0x07, 0x04);
        std::vector<uint8_t> got = ram_read(kData, c.bytes);
        if (c.cdb[0] == 0x25) {
            // READ CAPACITY gives the last sector, not the count: 199 for 200 sectors, then the
            // block size.
            EXPECT_EQ(cd_ldl_be(got.data()), 199u);
            EXPECT_EQ(cd_ldl_be(got.data() + 4), 2048u);
        } else if (c.raw) {
            for (int i = 0; i < 3; i++) {
                EXPECT_TRUE(str(got, i * 2352 + 16, 2048) == file_bytes(c.off + i * 2048, 2048));
            }
        } else {
            EXPECT_TRUE(str(got) == file_bytes(c.off, c.bytes));
        }
        // Stops the engine before the next row rewrites the table it reads from.
        out(kBmdma, 0x08);
    }
}

TEST_F(AtapiTest, IdentificationAndModePages)
{
    ASSERT_NE(iso(100), nullptr);
    clear_attention();
    Reply r = packet({0x12, 0, 0, 0, 36});
    ASSERT_EQ(r.data.size(), 36u);
    // The explicit length keeps the zero byte inside the literal. The last byte, 0x1f, counts the
    // 31 bytes that follow the first five.
    EXPECT_EQ(str(r.data, 0, 5), std::string("\x05\x80\x00\x21\x1f", 5));
    EXPECT_EQ(str(r.data, 8, 24), "ZUVO    ZUVO DVD-ROM    ");
    r = packet({0x12, 1, 0, 0, 255});
    EXPECT_EQ(r.data, (std::vector<uint8_t>{5, 0, 0, 2, 0, 0x83}));
    r = packet({0x12, 1, 0x83, 0, 50});
    // The page holds two designators, and only those that fit whole are sent. With 50 bytes there
    // is room for the first: 4 of page header, 4 of designator header and the serial number padded
    // to 20. With 255 both fit, 100 bytes; with 27 not even the first does, which is an error.
    ASSERT_EQ(r.data.size(), 28u);
    EXPECT_EQ(r.data[3], 24);
    EXPECT_EQ(str(r.data, 8, 20), std::string(s->drive_serial_str) +
                                      std::string(20 - strlen(s->drive_serial_str), ' '));
    r = packet({0x12, 1, 0x83, 0, 255});
    ASSERT_EQ(r.data.size(), 100u);
    EXPECT_EQ(r.data[3], 96);
    EXPECT_EQ(str(r.data, 32, 8), "ATA     ");
    expect_check(packet({0x12, 1, 0x83, 0, 27}), {5, 0x4b, 0});
    expect_check(packet({0x12, 1, 0x80, 0, 255}), {5, 0x24, 0});

    // Fetches the capabilities page again on each use, because byte 14 follows the tray lock: bit
    // 1 turns 0x29 into 0x2b.
    auto page2a = [&]() { return packet({0x5a, 0, 0x2a, 0, 0, 0, 0, 0, 30}); };
    r = page2a();
    ASSERT_EQ(r.data.size(), 30u);
    EXPECT_EQ(r.data[1], 28);
    EXPECT_EQ(r.data[14], 0x29);
    packet({0x1e, 0, 0, 0, 1});
    EXPECT_EQ(page2a().data[14], 0x2b);
    // Eject on a locked tray with a medium: NOT READY, tray stays closed.
    expect_check(packet({0x1b, 0, 0, 0, 0x02}), {2, 0x53, 0});
    EXPECT_FALSE(s->tray_open);
    // Unlocks the tray; the eject further down depends on it.
    packet({0x1e, 0, 0, 0, 0});
    EXPECT_EQ(page2a().data[14], 0x29);
    // The top two bits of the page byte choose the kind of values: 0xea asks for saved ones, which
    // has its own sense code, and 0x6a for changeable ones, refused as an invalid field. Asking
    // for all pages with 0x3f is refused too.
    expect_check(packet({0x5a, 0, 0xea, 0, 0, 0, 0, 0, 30}), {5, 0x39, 0});
    expect_check(packet({0x5a, 0, 0x6a, 0, 0, 0, 0, 0, 30}), {5, 0x24, 0});
    expect_check(packet({0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 30}), {5, 0x24, 0});
    // Both answers start with an 8-byte header, so the pages themselves are 8 and 16 bytes long.
    EXPECT_EQ(packet({0x5a, 0, 0x01, 0, 0, 0, 0, 0, 64}).data.size(), 16u);
    EXPECT_EQ(packet({0x5a, 0, 0x0e, 0, 0, 0, 0, 0, 64}).data.size(), 24u);

    r = packet({0x25});
    EXPECT_EQ(cd_ldl_be(r.data.data()), 99u);
    // DVD structure on a CD.
    expect_check(packet({0xad, 0, 0, 0, 0, 0, 0, 0, 8, 4}), {5, 0x30, 0});
    r = packet({0xad, 0, 0, 0, 0, 0, 0, 0xff, 0, 20});
    EXPECT_EQ(r.data.size(), 20u);
    EXPECT_EQ(r.data[1], 0x12);
    r = packet({0xbd, 0, 0, 0, 0, 0, 0, 0, 0, 8});
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0}));

    // GET CONFIGURATION: a CD; with the tray open no profile.
    r = packet({0x46, 0, 0, 0, 0, 0, 0, 0, 20});
    ASSERT_EQ(r.data.size(), 20u);
    // Bytes 6 and 7 are the current profile. The profile list below repeats it as flags: byte 18
    // belongs to the CD entry and byte 14 to the DVD one, so at most one of them is 1.
    EXPECT_EQ(cd_lduw_be(r.data.data() + 6), 0x0008);
    EXPECT_EQ(r.data[18], 1);
    EXPECT_EQ(r.data[14], 0);
    EXPECT_EQ(packet({0x1b, 0, 0, 0, 0x02}).status, 0x50);
    EXPECT_TRUE(s->tray_open);
    r = packet({0x46, 0, 0, 0, 0, 0, 0, 0, 20});
    EXPECT_EQ(cd_lduw_be(r.data.data() + 6), 0);
    EXPECT_EQ(r.data[18], 0);
    expect_check(packet({0x25}), {2, 0x3a, 0});
    // Byte 3 makes the starting feature 1; the drive accepts only a start at feature 0.
    expect_check(packet({0x46, 0, 0, 1, 0, 0, 0, 0, 20}), {5, 0x24, 0});
}

TEST_F(AtapiTest, EventStatusReportsANewMediumOnce)
{
    ASSERT_NE(iso(100), nullptr);
    clear_attention();
    blk_dev_change_media_cb(s->blk, true, &error_abort);
    // Bit 0 of byte 1 asks for polled operation, the only kind supported, and 0x10 selects media
    // events. The answer carries event 2, new medium, and status 2, medium present.
    std::vector<uint8_t> gesn = {0x4a, 1, 0, 0, 0x10, 0, 0, 0, 8};
    Reply r = packet(gesn);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 4, 4, 0x10, 2, 2, 0, 0}));
    r = packet(gesn);
    // Reading the event used it up, so the second poll finds none.
    EXPECT_EQ(r.data[4], 0);
    r = packet({0x4a, 1, 0, 0, 0x00, 0, 0, 0, 8});
    // With no event class requested only the header comes back: bit 7 says that no event is
    // available and the last byte lists the supported class.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0x80, 0x10}));
    expect_check(packet({0x4a, 0, 0, 0, 0x10, 0, 0, 0, 8}), {5, 0x24, 0});
}

TEST_F(AtapiTest, CueSheetReadsAndToc)
{
    std::string dir = cue_test_path("");
    cue_test_write(cue_test_path("data.bin"), cue_test_pattern(2048 * 300));
    // Audio filled with one byte value is easy to tell from the data track's pattern.
    cue_test_write(cue_test_path("audio.bin"), std::string(2352 * 200, '\x5a'));
    ASSERT_NE(sheet("FILE \"data.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                    "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
                    "    INDEX 01 00:00:20\n  TRACK 03 AUDIO\n    INDEX 01 00:01:00\n"),
              nullptr);
    ASSERT_NE(s->cue, nullptr);
    clear_attention();
    // Taken from the parsed sheet, so the later checks compare the answers with the drive's own
    // layout.
    uint32_t t2 = s->cue->tracks[1].index1_lba;
    // TOC from track 2: tracks 2 and 3 and the lead-out.
    Reply r = packet({0x43, 0, 0, 0, 0, 0, 2, 0, 100});
    // Four header bytes and three entries of 8. Track 4 does not exist, so a start there is an
    // invalid field.
    ASSERT_EQ(r.data.size(), 28u);
    EXPECT_EQ(r.data[6], 2);
    EXPECT_EQ(cd_ldl_be(r.data.data() + 8), t2);
    EXPECT_EQ(r.data[14], 3);
    EXPECT_EQ(r.data[22], 0xaa);
    expect_check(packet({0x43, 0, 0, 0, 0, 0, 4, 0, 100}), {5, 0x24, 0});
    r = packet({0x43, 0, 2, 0, 0, 0, 1, 0, 200});
    // The raw form has six 11-byte entries: three for the first track, last track and lead-out,
    // and one for each of the three tracks.
    EXPECT_EQ(r.data.size(), 4u + 11 * 6);
    EXPECT_EQ(r.data[4 + 9], 0x00) << "disc type of a Mode 1 disc";

    // Data reads, audio refused for READ(10), READ CD type 1 over audio.
    r = packet(read10(10, 2));
    // sheet() leaves data_path alone, so it is set before the first comparison with the file.
    data_path = cue_test_path("data.bin");
    EXPECT_TRUE(str(r.data) == file_bytes(10 * 2048, 4096));
    // Sector 299 is the last of the data track and 300 is already audio, so a read that begins
    // well is still refused for its end.
    expect_check(packet(read10(299, 2)), {5, 0x64, 0});
    r = packet(read_cd(t2, 2, 1, 0x10));
    EXPECT_EQ(r.status, 0x50);
    // Audio sectors come whole, 2352 bytes each, though the flags ask only for user data.
    ASSERT_EQ(r.data.size(), 2u * 2352);
    EXPECT_EQ(r.data[0], 0x5a);
    expect_check(packet(read_cd(t2, 1, 2, 0x10)), {5, 0x64, 0});

    // Sub-channel in track 2's pregap: negative relative address, index 0.
    s->cd_cur_lba = t2 - 10;
    // The position was planted 10 sectors before INDEX 01, so the relative address counts up to
    // the track's start.
    r = packet({0x42, 0, 0x40, 1, 0, 0, 0, 0, 16});
    ASSERT_EQ(r.data.size(), 16u);
    EXPECT_EQ(r.data[6], 2);
    EXPECT_EQ(r.data[7], 0);
    EXPECT_EQ((int32_t)cd_ldl_be(r.data.data() + 12), -10);
    // Track information by an LBA in the pregap: track 2; track 1's size
    // runs to track 2's INDEX 01.
    r = packet({0x52, 0, 0, 0, (uint8_t)((t2 - 10) >> 8), (uint8_t)(t2 - 10), 0, 0, 36});
    EXPECT_EQ(r.data[2], 2);
    r = packet({0x52, 1, 0, 0, 0, 1, 0, 0, 36});
    EXPECT_EQ(cd_ldl_be(r.data.data() + 24), t2);
}

TEST_F(AtapiTest, CrashedSectorSizeEndsTheRead)
{
    ASSERT_NE(iso(10), nullptr);
    clear_attention();
    // A transfer state whose sector size is 0 is refused at load; the
    // engine never divides by it either.
    s->lba = 0;
    // The state is set by hand and the engine called directly, because no packet command leads to
    // a sector size of 0.
    s->cd_sector_size = 0;
    s->packet_transfer_size = 100;
    s->io_buffer_index = 0;
    ide_atapi_cmd_reply_end(s);
    EXPECT_EQ(sense(), (Sense{5, 0x21, 0}));
}

TEST_F(AtapiTest, TransferStateLoadChecks)
{
    ASSERT_NE(iso(10), nullptr);
    // A position of -1 means that no sector read is under way: the size is ignored and the offset
    // only has to be non-negative. From 0 on the size must be 1 to 2744 and the offset below it,
    // so 2047 of 2048 passes and 2048 does not. Any other negative position is refused.
    struct Case {
        int lba, ss, index;
        bool ok;
    } table[] = {
        {-1, 0, 0, true},     {-1, 0, 100, true},  {0, 2048, 2047, true}, {3, 2744, 0, true},
        {0, 0, 0, false},     {0, 2745, 0, false}, {0, -1, 0, false},     {0, 2048, 2048, false},
        {0, 2048, -1, false}, {-2, 0, 0, false},   {-1, 0, -5, false},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(testing::Message() << c.lba << " " << c.ss << " " << c.index);
        s->lba = c.lba;
        s->cd_sector_size = c.ss;
        s->io_buffer_index = c.index;
        EXPECT_EQ(vmstate_ide_atapi_transfer_state.post_load(s, 1) == 0, c.ok);
    }
}

} // namespace

namespace
{
TEST_F(AtapiTest, CueMediumErrorCarriesTheLba)
{
    // Stored raw sectors without a sync pattern: a medium error at the
    // first sector read, with its LBA as the information field.
    cue_test_write(cue_test_path("raw.bin"), std::string(2352 * 10, '\0'));
    ASSERT_NE(sheet("FILE \"raw.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"),
              nullptr);
    clear_attention();
    Reply r = packet(read10(3, 2));
    EXPECT_EQ(r.status, 0x41);
    EXPECT_EQ(r.error, 0x30);
    Reply sn = packet({0x03, 0, 0, 0, 18});
    ASSERT_EQ(sn.data.size(), 18u);
    EXPECT_EQ(sn.data[2], 3);
    EXPECT_EQ(sn.data[12], 0x11);
    EXPECT_EQ(sn.data[13], 0x06);
    // The information field is bytes 3 to 6, big-endian; it names the sector that failed, the
    // first of the two requested.
    EXPECT_EQ(cd_ldl_be(sn.data.data() + 3), 3u);
    // The same by DMA ends the engine too.
    bus_master_on();
    // The DMA read starts at sector 5 instead of 3, so the information checked below cannot be
    // left over from the PIO read.
    prd((uint32_t)kData, 4096);
    out(kBmdma + 2, 0x06);
    out(kBmdma, 0x08);
    packet(read10(5, 2), 0, true);
    out(kBmdma, 0x09);
    settle();
    EXPECT_EQ(reg(0, 7), 0x41u);
    EXPECT_EQ(in(kBmdma + 2) & 0x01, 0) << "the engine is inactive";
    EXPECT_EQ(sense(), (Sense{3, 0x11, 0x06}));
    EXPECT_EQ(s->sense_info, 5u);
    out(kBmdma, 0x08);
}
} // namespace

namespace
{
// The profile GET CONFIGURATION reports, and READ DVD STRUCTURE's view of
// the same medium: a sheet is a CD whatever its size, a plain image above
// 1440000 512-byte units a DVD.
TEST_F(AtapiTest, CdOrDvdByMediumAndSize)
{
    std::string big = cue_test_path("big.bin");
    int fd = open(big.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing the 819200000 bytes. 400000 sectors of 2048 bytes are
    // 1600000 units of 512, above the limit of 1440000.
    ASSERT_EQ(ftruncate(fd, (off_t)2048 * 400000), 0);
    close(fd);
    struct Case {
        const char *what;
        bool sheet;
        uint16_t profile;
    } table[] = {{"a sheet above 1440000 units", true, 0x0008},
                 {"a plain image above 1440000 units", false, 0x0010}};
    for (const Case &c : table) {
        SCOPED_TRACE(c.what);
        if (c.sheet) {
            ASSERT_NE(sheet("FILE \"big.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"),
                      nullptr);
        } else {
            ASSERT_NE(cd(open_backend(big, false)), nullptr);
        }
        EXPECT_GT(s->nb_sectors, 1440000);
        clear_attention();
        Reply r = packet({0x46, 0, 0, 0, 0, 0, 0, 0, 20});
        ASSERT_EQ(r.data.size(), 20u);
        EXPECT_EQ(cd_lduw_be(r.data.data() + 6), c.profile);
        r = packet({0xad, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x04});
        if (c.sheet) {
            EXPECT_EQ(r.error, 0x50);
            EXPECT_EQ(sense(), (Sense{5, 0x30, 0}));
        } else {
            // The structure is 2048 bytes behind a 4-byte header, which is just what the
            // allocation length 0x0804 asks for. Its end sector is the last one, 399999.
            ASSERT_EQ(r.data.size(), 2052u);
            EXPECT_EQ(cd_ldl_be(r.data.data() + 12), 399999u);
        }
        // Each row plugs its drive at the same place on the bus, so the old one has to go first.
        unplug_all();
    }
}
} // namespace

namespace
{
// Writes the bytes as text for the tools' --inhex option and returns the path. The buffer holds
// two digits, a space and the terminator.
std::string hex_file(const std::vector<uint8_t> &v, const std::string &name)
{
    std::string text;
    char b[4];
    for (uint8_t x : v) {
        snprintf(b, sizeof(b), "%02x ", x);
        text += b;
    }
    std::string path = cue_test_path(name);
    cue_test_write(path, text + "\n");
    return path;
}

// INQUIRY, the device identification page and sense data as sg3-utils'
// decoders read them.
TEST_F(AtapiTest, AnswersDecodedBySg3Utils)
{
    // Without the external tools the test ends early and counts as passed.
    if (!cue_test_have("sg_inq") || !cue_test_have("sg_vpd") || !cue_test_have("sg_decode_sense")) {
        return;
    }
    cue_test_write(cue_test_path("raw.bin"), std::string(2352 * 10, '\0'));
    ASSERT_NE(sheet("FILE \"raw.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"),
              nullptr);
    clear_attention();
    std::string out;
    Reply r = packet({0x12, 0, 0, 0, 36});
    ASSERT_TRUE(cue_test_run({"sg_inq", "--inhex=" + hex_file(r.data, "inq.hex")}, &out));
    EXPECT_NE(out.find("Peripheral device type: cd/dvd"), std::string::npos) << out;
    EXPECT_NE(out.find("Vendor identification: ZUVO"), std::string::npos) << out;
    EXPECT_NE(out.find("Product identification: ZUVO DVD-ROM"), std::string::npos) << out;
    EXPECT_NE(out.find("RMB=1"), std::string::npos) << out;

    r = packet({0x12, 1, 0x83, 0, 255});
    ASSERT_TRUE(cue_test_run({"sg_vpd", "--inhex=" + hex_file(r.data, "vpd.hex")}, &out));
    EXPECT_NE(out.find("Device Identification VPD page"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("vendor specific: ") + s->drive_serial_str), std::string::npos)
        << out;
    EXPECT_NE(out.find("designator type: T10 vendor identification"), std::string::npos) << out;
    EXPECT_NE(out.find("vendor id: ATA"), std::string::npos) << out;
    EXPECT_NE(out.find("vendor specific: ZUVO DVD-ROM"), std::string::npos) << out;

    // This read fails on purpose: the all-zero raw sector has no sync pattern. The sense it
    // leaves, with sector 4 as information, is what the tool decodes.
    packet(read10(4, 1));
    r = packet({0x03, 0, 0, 0, 18});
    std::vector<std::string> argv = {"sg_decode_sense"};
    char b[4];
    for (uint8_t x : r.data) {
        snprintf(b, sizeof(b), "%02x", x);
        argv.push_back(b);
    }
    ASSERT_TRUE(cue_test_run(argv, &out));
    EXPECT_NE(out.find("Sense key: Medium Error"), std::string::npos) << out;
    EXPECT_NE(out.find("CIRC unrecovered error"), std::string::npos) << out;
    EXPECT_NE(out.find("Info fld=0x4"), std::string::npos) << out;
}
} // namespace

namespace
{
// Gives the bare fields of one description with no version in front, which is why load_state()
// takes the version from its caller.
std::vector<uint8_t> save_state(const VMStateDescription *vmsd, void *opaque)
{
    return zuvo_test_save_bytes(
        [&](ZUVOFile *f) { vmstate_save_state(f, vmsd, opaque, nullptr, &error_abort); });
}
// Returns the loader's result, 0 on success. The error text is dropped, so callers judge by the
// return value alone.
int load_state(const VMStateDescription *vmsd, void *opaque, const std::vector<uint8_t> &b,
               int version)
{
    ZUVOFile *f = zuvo_test_input(b);
    Error *err = nullptr;
    int ret = vmstate_load_state(f, vmsd, opaque, version, &err);
    error_free(err);
    zuvo_fclose(f);
    return ret;
}

// A snapshot in the middle of a PIO READ CD of raw sectors resumes with the
// same bytes: the sector position, size and offset travel with the window.
TEST_F(AtapiTest, SnapshotInAPioReadResumesWithTheSameBytes)
{
    ASSERT_NE(iso(10), nullptr);
    clear_attention();
    // The uninterrupted read comes first and gives the bytes that the resumed one must match.
    std::vector<uint8_t> want = packet(read_cd(2, 5, 0, 0xf8), 6000).data;
    ASSERT_EQ(want.size(), 5u * 2352);

    // The same read by hand: the first block and 100 bytes of the second.
    set_reg(0, 1, 0);
    // Written out because packet() would read all the data and leave nothing in progress to save.
    set_reg(0, 4, 6000 & 0xff);
    set_reg(0, 5, 6000 >> 8);
    set_reg(0, 7, 0xa0);
    settle();
    std::vector<uint8_t> cdb = read_cd(2, 5, 0, 0xf8);
    cdb.resize(12);
    for (int i = 0; i < 12; i += 2) {
        set_reg(0, 0, cdb[i] | cdb[i + 1] << 8, 2);
    }
    settle();
    std::vector<uint8_t> got;
    auto take = [&](int bytes) {
        for (int i = 0; i < bytes; i += 2) {
            uint16_t w = (uint16_t)reg(0, 0, 2);
            got.push_back((uint8_t)w);
            got.push_back((uint8_t)(w >> 8));
        }
        settle();
    };
    take(6000);
    // The read is 11760 bytes, in blocks of 6000 and 5760. Stopping 100 bytes into the second
    // leaves 5660 of it in the drive's buffer, which have to come from the snapshot.
    take(100);
    std::vector<uint8_t> drive = save_state(&vmstate_ide_drive, s);
    std::vector<uint8_t> channel = save_state(&vmstate_ide_bus, bus(0));

    // Wipes the channel, the position and the buffer, so the rest of the data can come only from
    // the loaded state.
    ide_bus_reset(bus(0));
    s->lba = 0;
    s->cd_sector_size = 0;
    s->io_buffer_index = 0;
    memset(s->io_buffer, 0, 16384);
    ASSERT_EQ(load_state(&vmstate_ide_drive, s, drive, 3), 0);
    ASSERT_EQ(load_state(&vmstate_ide_bus, bus(0), channel, 1), 0);
    EXPECT_EQ(s->cd_sector_size, 2352);
    while ((in(ctl_port(0)) & 0x88) == 0x08) {
        // Takes the size from the buffer window instead of the byte count registers, which
        // describe a whole block and not the part still unread.
        int n = (int)(s->data_end - s->data_ptr);
        ASSERT_GT(n, 0);
        take(n);
    }
    EXPECT_EQ(reg(0, 7), 0x50u);
    EXPECT_TRUE(got == want);
}
} // namespace

namespace
{
// A host read error where the file layer reads (ReadFile fails once): the
// read ends with ILLEGAL REQUEST / LBA out of range as a failure other than
// a medium error does, by PIO and by DMA, from a plain image and from a
// sheet's track file; the next read of the same sectors succeeds.
TEST_F(AtapiTest, HostReadErrorAtTheFileLayer)
{
    struct Case {
        const char *what;
        bool sheet, dma;
    } table[] = {
        {"plain image by PIO", false, false},
        {"plain image by DMA", false, true},
        {"sheet by PIO", true, false},
        {"sheet by DMA", true, true},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.what);
        if (c.sheet) {
            data_path = cue_test_path("track.bin");
            cue_test_write(data_path, cue_test_pattern(40 * 2048));
            ASSERT_NE(sheet("FILE \"track.bin\" BINARY\n  TRACK 01 MODE1/2048\n"
                            "    INDEX 01 00:00:00\n"),
                      nullptr);
        } else {
            ASSERT_NE(iso(40), nullptr);
        }
        clear_attention();
        if (c.dma) {
            bus_master_on();
        }
        // Does the same read either way and returns a Reply. For DMA it is filled in after the
        // engine has run, because packet() returns before any data has moved.
        auto read = [&]() {
            if (!c.dma) {
                return packet(read10(3, 2));
            }
            prd((uint32_t)kData, 2 * 2048);
            out(kBmdma + 2, 0x06);
            out(kBmdma, 0x08);
            packet(read10(3, 2), 0, true);
            out(kBmdma, 0x09);
            settle();
            Reply r;
            r.status = (uint8_t)reg(0, 7);
            r.error = (uint8_t)reg(0, 1);
            r.data = ram_read(kData, 2 * 2048);
            out(kBmdma, 0x08);
            return r;
        };
        // Arms one failure. The call after the read disarms it, so a failure that was not used
        // cannot hit the second read.
        zuvo_win32_file_inject_error(ERROR_IO_DEVICE, 1);
        Reply r = read();
        zuvo_win32_file_inject_error(0, 0);
        EXPECT_EQ(r.status, 0x41);
        EXPECT_EQ(r.error, 0x50);
        EXPECT_EQ(sense(), (Sense{5, 0x21, 0}));
        if (c.dma) {
            EXPECT_EQ(in(kBmdma + 2) & 0x01, 0) << "the engine is inactive";
        }
        // Reads the same sectors again without a reset: the failure must leave neither the drive
        // nor the engine stuck.
        r = read();
        EXPECT_EQ(r.status, 0x50);
        EXPECT_TRUE(str(r.data) == file_bytes(3 * 2048, 2 * 2048));
        unplug_all();
    }
}

// A snapshot taken while a DMA read is held (the packet accepted with the
// bus master not yet started, or the stop policy holding a read the host
// failed): after the load the packet runs again from its start and the
// guest's memory gets the bytes an uninterrupted read gives.
TEST_F(AtapiTest, SnapshotInADmaReadResumesWithTheSameBytes)
{
    for (bool held_by_error : {false, true}) {
        SCOPED_TRACE(held_by_error ? "held by the stop policy" : "bus master not started");
        data_path = cue_test_path("disc.iso");
        cue_test_write(data_path, cue_test_pattern(200 * 2048));
        ASSERT_NE(plug("ide-cd", 0, open_backend(data_path, false),
                       [&](DeviceState *d) {
                           // The error policy is a property, so it is set through the callback of
                           // plug(), before the device is realized.
                           if (held_by_error) {
                               zdev_prop_set_string(d, "rerror", "stop");
                           }
                       }),
                  nullptr);
        s = &bus(0)->ifs[0];
        clear_attention();
        bus_master_on();
        const size_t bytes = 100 * 2048;
        std::vector<uint8_t> zero(bytes, 0);
        // Clears the target memory, so the match at the end proves that the resumed read wrote it.
        ASSERT_EQ(address_space_write(pci_get_address_space(PCI_DEVICE(ide)), kData,
                                      MEMTXATTRS_UNSPECIFIED, zero.data(), bytes),
                  MEMTX_OK);
        prd((uint32_t)kData, (uint32_t)bytes);
        out(kBmdma + 2, 0x06);
        out(kBmdma, 0x08);
        if (held_by_error) {
            zuvo_win32_file_inject_error(ERROR_IO_DEVICE, 1);
        }
        packet(read10(7, 100), 0, true);
        if (held_by_error) {
            out(kBmdma, 0x09);
            settle();
            zuvo_win32_file_inject_error(0, 0);
            // Under the stop policy the failed read is remembered for a retry instead of being
            // reported, so the guest sees no error bit.
            EXPECT_EQ(bus(0)->error_status, IDE_RETRY_READ) << "held";
            EXPECT_EQ(reg(0, 7) & 0x01, 0) << "no error reported to the guest";
        } else {
            // The packet has been accepted and the transfer waits for the start bit, so the
            // snapshot is taken before any data has moved.
            ASSERT_NE(ide->bmdma[0].dma_cb, nullptr) << "armed";
        }
        std::vector<uint8_t> b = zuvo_test_save_bytes([&](ZUVOFile *f) {
            vmstate_save_state(f, &vmstate_ide_pci, ide, nullptr, &error_abort);
        });
        b.push_back(0);

        // Brings the controller back to its power-on state, so the pending read can come only from
        // the snapshot.
        device_cold_reset(DEVICE(ide));
        bus_master_on();
        ZUVOFile *f = zuvo_test_input(b);
        Error *err = nullptr;
        ASSERT_EQ(vmstate_load_state(f, &vmstate_ide_pci, ide, 3, &err), 0)
            << (err ? error_get_pretty(err) : "");
        zuvo_fclose(f);
        // Both ways of holding the read load as the same thing, a read to be retried on unit 0.
        EXPECT_EQ(bus(0)->error_status, IDE_RETRY_READ);
        EXPECT_EQ(bus(0)->retry_unit, 0);
        // The machine runs again; a held engine is started by the guest.
        ide_restart_bh(bus(0));
        out(kBmdma, 0x09);
        settle();
        EXPECT_EQ(reg(0, 7), 0x50u);
        EXPECT_EQ(in(kBmdma + 2) & 0x07, 0x04);
        EXPECT_TRUE(str(ram_read(kData, bytes)) == file_bytes(7 * 2048, bytes));
        out(kBmdma, 0x08);
        unplug_all();
    }
}
} // namespace

namespace
{
// The reads a PIO READ CD of raw sectors makes of the image below the drive
// with a limit of 6000 bytes: each block reads the sectors it covers, so the
// third sector, which spans the two blocks, is read twice.
TEST_F(AtapiTest, SplitSectorIsReadTwice)
{
    // Kept in the fixture's list because the medium must outlive the backend that reads it; a
    // std::list never moves its elements, so the pointer handed on below stays valid.
    TestIo &io = ios.emplace_back();
    io.name = "split";
    std::string pattern = cue_test_pattern(40 * 2048);
    io.data.assign(pattern.begin(), pattern.end());
    BlockDriverState *bs = test_io_node_new(&io);
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    // The backend holds its own reference by now, so the test drops the one it got on creation.
    bdrv_unref(bs);
    EXPECT_TRUE(monitor_add_blk(blk, "drive-split", &error_abort));
    adopt_backend(blk);
    ASSERT_NE(cd(blk), nullptr);
    clear_attention();
    // Forgets the reads made while the drive was plugged and became ready, so only those of the
    // command are counted.
    io.calls.clear();
    Reply r = packet(read_cd(1, 4, 0, 0xf8), 6000);
    EXPECT_EQ(r.blocks, (std::vector<int>{6000, 3408}));
    std::vector<std::pair<int64_t, int64_t>> sectors;
    // Keeps only the reads and turns bytes into sectors. The first 6000 bytes are sectors 1 and 2
    // and 1296 bytes of sector 3; the second block needs the rest of 3 and all of 4.
    for (const TestIoCall &c : test_io_calls_only(io.calls, {"read"})) {
        sectors.emplace_back(c.offset / 2048, c.bytes / 2048);
    }
    // (first sector, count): sectors 1-3, then 3-4.
    EXPECT_EQ(sectors, (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {3, 2}}));
    unplug_all();
}
} // namespace
