// The ATA command set through the PIIX function's ports on raw images:
// sector counts and addresses, PIO reads and writes, IDENTIFY and SET
// FEATURES, SET MULTIPLE, SMART, and bus-master DMA over PRD tables in
// guest RAM.
#include "ide-fixture.h"
#include "hw/pci/pci.h"
#include "system/memory-access.h"
#include "system/bzl.h"
#include "cue-test-util.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"
#include "block/block_int.h"
#include "test-io-driver.h"
#include <list>
#include <thread>
#include "block/block.h"

namespace
{

constexpr int kIdeDevfn = PCI_DEVFN(1, 1);
constexpr uint16_t kBmdma = 0xc000;
constexpr hwaddr kPrd = 0x8000;
constexpr hwaddr kData = 0x10000;

class IdeAtaTest : public IdeTest
{
  protected:
    IDEState *s = nullptr;
    std::string path;
    // The test driver's media outlive the nodes over them.
    std::list<TestIo> ios;

    // A raw image of SECTORS sectors, sector i holding byte (i + 1).
    DeviceState *patterned_disk(int sectors, const std::function<void(DeviceState *)> &setup = {})
    {
        path = image("ata.img", (uint64_t)sectors * 512);
        int fd = open(path.c_str(), O_WRONLY);
        std::vector<uint8_t> sec(512);
        for (int i = 0; i < sectors; i++) {
            memset(sec.data(), (i + 1) & 0xff, sec.size());
            EXPECT_EQ(pwrite(fd, sec.data(), 512, (off_t)i * 512), 512);
        }
        close(fd);
        DeviceState *d = plug("ide-hd", 0, open_backend(path), setup);
        s = &bus(0)->ifs[0];
        return d;
    }
    void settle()
    {
        for (int i = 0; i < 4; i++) {
            for (IDEState &d : bus(0)->ifs) {
                if (d.blk) {
                    blk_drain(d.blk);
                }
            }
            drain_main_loop();
        }
    }
    void command(uint8_t cmd, uint8_t feature = 0, uint8_t count = 0)
    {
        set_reg(0, 1, feature);
        set_reg(0, 2, count);
        set_reg(0, 7, cmd);
        settle();
    }
    void lba(uint32_t sector, uint8_t unit_bits = 0xe0)
    {
        set_reg(0, 3, sector & 0xff);
        set_reg(0, 4, (sector >> 8) & 0xff);
        set_reg(0, 5, (sector >> 16) & 0xff);
        set_reg(0, 6, unit_bits | ((sector >> 24) & 0x0f));
    }
    std::vector<uint16_t> read_words(int n)
    {
        std::vector<uint16_t> w(n);
        for (int i = 0; i < n; i++) {
            w[i] = (uint16_t)reg(0, 0, 2);
        }
        return w;
    }
    std::vector<uint16_t> identify()
    {
        command(0xec);
        EXPECT_EQ(reg(0, 7), 0x58u);
        return read_words(256);
    }
    uint8_t status() { return (uint8_t)in(ctl_port(0)); }

    // ---- Bus master ----
    void bus_master_on()
    {
        // Bus masters reach the machine's memory.
        static bool ram = (add_ram(0, 1 << 20, "ide-test-ram"), true);
        (void)ram;
        out(0xcf8, 0x80000000u | (kIdeDevfn << 8) | 0x20, 4);
        out(0xcfc, kBmdma | 1, 4);
        out(0xcf8, 0x80000000u | (kIdeDevfn << 8) | PCI_COMMAND, 4);
        out(0xcfc, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
    }
    void prd_table(const std::vector<std::pair<uint32_t, uint32_t>> &entries)
    {
        std::vector<uint8_t> t;
        for (size_t i = 0; i < entries.size(); i++) {
            uint32_t addr = entries[i].first;
            uint32_t count = entries[i].second | (i + 1 == entries.size() ? 0x80000000u : 0);
            t.insert(t.end(), reinterpret_cast<uint8_t *>(&addr), reinterpret_cast<uint8_t *>(&addr) + 4);
            t.insert(t.end(), reinterpret_cast<uint8_t *>(&count),
                     reinterpret_cast<uint8_t *>(&count) + 4);
        }
        ram_write(kPrd, t.data(), t.size());
        out(kBmdma + 4, (uint32_t)kPrd, 4);
    }
    void ram_write(hwaddr a, const void *buf, size_t n)
    {
        ASSERT_EQ(address_space_write(pci_get_address_space(PCI_DEVICE(ide)), a,
                                      MEMTXATTRS_UNSPECIFIED, buf, n),
                  MEMTX_OK);
    }
    std::vector<uint8_t> ram_read(hwaddr a, size_t n)
    {
        std::vector<uint8_t> b(n);
        EXPECT_EQ(address_space_read(pci_get_address_space(PCI_DEVICE(ide)), a,
                                     MEMTXATTRS_UNSPECIFIED, b.data(), n),
                  MEMTX_OK);
        return b;
    }
    // A disk over the test driver's in-memory medium, whose calls fail as
    // IO->faults says.
    DeviceState *faulty_disk(TestIo *io, const char *policy_prop, const char *policy)
    {
        io->data.assign(64 * 512, 0x11);
        BlockDriverState *bs = test_io_node_new(io);
        BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                            &error_abort);
        bdrv_unref(bs);
        EXPECT_TRUE(monitor_add_blk(blk, ("drive-" + io->name).c_str(), &error_abort));
        adopt_backend(blk);
        return plug_disk(blk, [&](DeviceState *d) { zdev_prop_set_string(d, policy_prop, policy); });
    }

    void ram_fill(hwaddr a, size_t n, uint8_t v)
    {
        std::vector<uint8_t> b(n, v);
        ram_write(a, b.data(), n);
    }
};

TEST_F(IdeAtaTest, SectorCountsAndAddresses)
{
    ASSERT_NE(patterned_disk(70000), nullptr);
    struct Case {
        const char *what;
        uint8_t cmd;
        uint8_t hob_count, count;
        uint32_t lba;
        uint32_t left; // sectors still to go after the first block
        uint8_t first; // its first byte
    };
    const Case table[] = {
        {"count 0 is 256", 0x20, 0, 0, 7, 255, 8},
        {"EXT counts 0/0 are 65536", 0x24, 0, 0, 9, 65535, 10},
        {"EXT count from both halves", 0x24, 1, 2, 3, 257, 4},
        {"count 1", 0x20, 0, 1, 69999, 0, (70000) & 0xff},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.what);
        lba(c.lba);
        set_reg(0, 2, c.hob_count);
        set_reg(0, 2, c.count);
        if (c.cmd == 0x24) {
            set_reg(0, 3, (c.lba >> 24) & 0xff); // the high bytes go first
            set_reg(0, 4, 0);
            set_reg(0, 5, 0);
            set_reg(0, 3, c.lba & 0xff);
            set_reg(0, 4, (c.lba >> 8) & 0xff);
            set_reg(0, 5, (c.lba >> 16) & 0xff);
        }
        set_reg(0, 7, c.cmd);
        settle();
        EXPECT_EQ(status(), 0x58);
        EXPECT_EQ(s->nsector, c.left);
        EXPECT_EQ(reg(0, 0, 2), (uint32_t)(c.first | c.first << 8));
        ide_transfer_stop(s);
    }
    // CHS 0/0/1 reads LBA 0; a sector field of 0 aborts as out of range.
    set_reg(0, 6, 0xa0);
    set_reg(0, 3, 1);
    set_reg(0, 4, 0);
    set_reg(0, 5, 0);
    command(0x20, 0, 1);
    EXPECT_EQ(status(), 0x58);
    EXPECT_EQ(reg(0, 0, 2), 0x0101u);
    ide_transfer_stop(s);
    set_reg(0, 3, 0);
    command(0x20, 0, 1);
    EXPECT_EQ(status(), 0x41);
    EXPECT_EQ(reg(0, 1), 0x04u);
    // Beyond the medium; each block is checked as it is read.
    lba(70000);
    command(0x20, 0, 1);
    EXPECT_EQ(status(), 0x41);
    lba(69999);
    command(0x20, 0, 2);
    EXPECT_EQ(status(), 0x58);
    read_words(256);
    settle();
    EXPECT_EQ(status(), 0x41) << "the second block";
}

TEST_F(IdeAtaTest, PioWriteReachesTheImage)
{
    ASSERT_NE(patterned_disk(64), nullptr);
    command(0xc6, 0, 4); // blocks of 4 sectors
    EXPECT_EQ(status() & 0x01, 0);
    lba(10);
    command(0xc5, 0, 6); // WRITE MULTIPLE: 4 then 2
    for (int i = 0; i < 6 * 256; i++) {
        EXPECT_EQ(status() & DRQ_STAT, DRQ_STAT) << i;
        set_reg(0, 0, 0xa500 | (i >> 8), 2);
        if ((i + 1) % 256 == 0) {
            settle();
        }
    }
    settle();
    EXPECT_EQ(status(), 0x50);
    std::string data = cue_test_read(path);
    for (int sector = 10; sector < 16; sector++) {
        EXPECT_EQ((uint8_t)data[sector * 512], sector - 10) << sector;
        EXPECT_EQ((uint8_t)data[sector * 512 + 1], 0xa5) << sector;
    }
    EXPECT_EQ((uint8_t)data[16 * 512], 17) << "the next sector is untouched";
    // Multiple commands need multiple mode.
    command(0xc6, 0, 0);
    command(0xc4, 0, 1);
    EXPECT_EQ(status(), 0x41);
}

TEST_F(IdeAtaTest, IdentifyAndSetFeatures)
{
    ASSERT_NE(patterned_disk(2048, [](DeviceState *d) {
                  zdev_prop_set_uint32(d, "physical_block_size", 4096);
              }),
              nullptr);
    std::vector<uint16_t> w = identify();
    EXPECT_EQ(w[0], 0x0040);
    EXPECT_EQ(w[59], 0x0110) << "multiple mode 16 after reset";
    EXPECT_EQ(w[106], 0x6003);
    EXPECT_EQ(w[60] | w[61] << 16, 2048);
    EXPECT_EQ(w[100], 2048);
    // "ZM00001" space padded, pairs swapped: "MZ00 01".
    EXPECT_EQ(w[10], ('Z' << 8) | 'M');
    EXPECT_EQ(w[13], ('1' << 8) | ' ');
    EXPECT_EQ(w[27], ('Z' << 8) | 'U');

    struct Case {
        uint8_t count;
        bool aborts;
        uint16_t w62, w63, w88;
    };
    const Case table[] = {
        {0x45, false, 7, 7, 0x203f}, {0x40, false, 7, 7, 0x013f}, {0x12, false, 0x0407, 7, 0x3f},
        {0x21, false, 7, 0x0207, 0x3f}, {0x0c, false, 7, 7, 0x3f}, {0x30, true, 0, 0, 0},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.count);
        command(0xef, 0x03, c.count);
        if (c.aborts) {
            EXPECT_EQ(status(), 0x41);
            continue;
        }
        EXPECT_EQ(status(), 0x50);
        w = identify();
        EXPECT_EQ(w[62], c.w62);
        EXPECT_EQ(w[63], c.w63);
        EXPECT_EQ(w[88], c.w88);
    }
    // Write cache off flushes and completes; word 85 changes in place.
    command(0xef, 0x82);
    EXPECT_EQ(status(), 0x50);
    EXPECT_FALSE(blk_enable_write_cache(s->blk));
    EXPECT_EQ(identify()[85], 0x4001);
    command(0xef, 0x02);
    EXPECT_EQ(identify()[85], 0x4021);
    // An unknown feature aborts.
    command(0xef, 0x77);
    EXPECT_EQ(status(), 0x41);

    // SET MULTIPLE: powers of two up to 16.
    for (uint8_t n : {0, 1, 2, 4, 8, 16}) {
        command(0xc6, 0, n);
        EXPECT_EQ(status(), 0x50) << (int)n;
        EXPECT_EQ(s->mult_sectors, n);
    }
    for (uint8_t n : {3, 32, 255}) {
        command(0xc6, 0, n);
        EXPECT_EQ(status(), 0x41) << (int)n;
    }
    // CHECK POWER MODE answers 0xff in the count.
    command(0xe5);
    EXPECT_EQ(reg(0, 2), 0xffu);
}

TEST_F(IdeAtaTest, CdAnswersWithItsSignature)
{
    ASSERT_NE(plug("ide-cd", 0, nullptr), nullptr);
    set_reg(0, 4, 0);
    set_reg(0, 5, 0);
    command(0xec);
    EXPECT_EQ(status(), 0x41);
    EXPECT_EQ(reg(0, 4), 0x14u);
    EXPECT_EQ(reg(0, 5), 0xebu);
    command(0xa1);
    std::vector<uint16_t> w = read_words(256);
    EXPECT_EQ(w[0], 0x85c0);
    EXPECT_EQ(w[93], 0x600f);
    // EXECUTE DEVICE DIAGNOSTIC on a CD: status 0, no interrupt.
    piix_isa_level[14] = 0;
    command(0x90);
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(piix_isa_level[14], 0);
    EXPECT_EQ(reg(0, 1), 0x01u);
}

TEST_F(IdeAtaTest, Smart)
{
    ASSERT_NE(patterned_disk(64), nullptr);
    auto smart = [&](uint8_t feature, uint8_t sector = 0) {
        set_reg(0, 3, sector);
        set_reg(0, 4, 0x4f);
        set_reg(0, 5, 0xc2);
        command(0xb0, feature);
    };
    smart(0xd0);
    ASSERT_EQ(status(), 0x58);
    std::vector<uint16_t> w = read_words(256);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(w.data());
    EXPECT_EQ(b[362], 0x82);
    EXPECT_EQ(b[2], 1) << "the first attribute";
    uint8_t sum = 0;
    for (int i = 0; i < 512; i++) {
        sum = (uint8_t)(sum + b[i]);
    }
    EXPECT_EQ(sum, 0);

    smart(0xda);
    EXPECT_EQ(status(), 0x50);
    EXPECT_EQ(reg(0, 4), 0x4fu);
    EXPECT_EQ(reg(0, 5), 0xc2u);

    // 22 self-tests: the last overwrites entry 1.
    for (int i = 0; i < 22; i++) {
        smart(0xd4, i == 21 ? 2 : 1);
    }
    smart(0xd5, 6);
    w = read_words(256);
    b = reinterpret_cast<const uint8_t *>(w.data());
    EXPECT_EQ(b[508], 1);
    EXPECT_EQ(b[2], 2) << "entry 1 holds the 22nd test";
    EXPECT_EQ(b[2 + 24], 1);
    // A bad signature aborts; disabled SMART takes only ENABLE.
    set_reg(0, 4, 0);
    command(0xb0, 0xd0);
    EXPECT_EQ(status(), 0x41);
    smart(0xd9);
    smart(0xd0);
    EXPECT_EQ(status(), 0x41);
    smart(0xd8);
    EXPECT_EQ(status(), 0x50);
}

TEST_F(IdeAtaTest, BusMasterRegisters)
{
    ASSERT_NE(patterned_disk(64), nullptr);
    bus_master_on();
    EXPECT_EQ(in(kBmdma, 2), 0xffffu) << "a word read of the command register";
    out(kBmdma + 4, 0x12345677, 4);
    EXPECT_EQ(in(kBmdma + 4, 4), 0x12345674u);
    out(kBmdma, 1); // start: active
    EXPECT_EQ(in(kBmdma + 2), 0x01u);
    bus(0)->dma->ops->set_inactive(bus(0)->dma, true);
    ide_dma_error(s); // error and interrupt bits, engine stopped
    out(kBmdma, 0);
    out(kBmdma, 1);
    EXPECT_EQ(in(kBmdma + 2) & 0x05, 0x05u);
    out(kBmdma + 2, 0xff);
    EXPECT_EQ(in(kBmdma + 2), 0x61u) << "error and interrupt cleared, active kept, capable set";
    out(kBmdma, 0);
    EXPECT_EQ(in(kBmdma + 2), 0x60u);
}

// The start bit begins the transfer.  Written by a thread that does not
// hold the BZL (a vCPU's port write), the read from the host cache is done
// on the spot and the request has completed when the write returns: data,
// status and interrupt are there before any turn of the main loop.  With
// the BZL held (device code's own access) the completion comes from the loop.
TEST_F(IdeAtaTest, DmaReadsByPrdTables)
{
    ASSERT_NE(patterned_disk(256), nullptr);
    bus_master_on();
    enum Start { kFirst, kHeld, kVcpu };
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> prds;
        uint8_t count;
        Start start;
        bool irq;
        uint8_t bm_status; // after the transfer
        size_t bytes;      // bytes that reach RAM
    };
    const Case table[] = {
        {"two PRDs", {{kData, 2048}, {kData + 2048, 2048}}, 8, kHeld, true, 0x04, 4096},
        {"count 0 is 65536 bytes", {{kData, 0}}, 128, kHeld, true, 0x04, 65536},
        {"start before the command", {{kData, 4096}}, 8, kFirst, true, 0x04, 4096},
        {"PRDs longer than the request", {{kData, 8192}}, 8, kHeld, true, 0x05, 4096},
        {"PRDs shorter: no interrupt", {{kData, 2048}}, 8, kHeld, false, 0x00, 0},
        {"vCPU: two PRDs", {{kData, 2048}, {kData + 2048, 2048}}, 8, kVcpu, true, 0x04, 4096},
        {"vCPU: PRDs not whole sectors",
         {{kData, 510}, {kData + 510, 1026}, {kData + 1536, 2560}},
         8,
         kVcpu,
         true,
         0x04,
         4096},
        {"vCPU: count 0 is 65536 bytes", {{kData, 0}}, 128, kVcpu, true, 0x04, 65536},
        {"vCPU: PRDs longer than the request", {{kData, 8192}}, 8, kVcpu, true, 0x05, 4096},
        {"vCPU: PRDs shorter: no interrupt", {{kData, 2048}}, 8, kVcpu, false, 0x00, 0},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.what);
        ram_fill(kData, 0x12000, 0xee);
        prd_table(c.prds);
        out(kBmdma + 2, 0x06); // clear error and interrupt
        out(kBmdma, 0x08);     // direction: to memory, stopped
        if (c.start == kFirst) {
            out(kBmdma, 0x09);
        }
        piix_isa_level[14] = 0;
        lba(3);
        set_reg(0, 2, c.count);
        set_reg(0, 7, 0xc8);
        if (c.start != kFirst) {
            settle();
            EXPECT_EQ(ram_read(kData, 1)[0], 0xee) << "nothing moves before start";
        }
        if (c.start == kHeld) {
            out(kBmdma, 0x09);
            EXPECT_EQ(piix_isa_level[14], 0) << "completes from the loop";
        } else if (c.start == kVcpu) {
            bzl_unlock();
            std::thread vcpu([] {
                uint8_t start = 0x09;
                EXPECT_EQ(
                    address_space_write(&cs->io_as, kBmdma, MEMTXATTRS_UNSPECIFIED, &start, 1),
                    MEMTX_OK);
                EXPECT_FALSE(bzl_locked());
            });
            vcpu.join();
            bzl_lock();
            EXPECT_EQ(piix_isa_level[14], c.irq ? 1 : 0) << "when the write returned";
        }
        settle();
        EXPECT_EQ(piix_isa_level[14], c.irq ? 1 : 0);
        EXPECT_EQ(in(kBmdma + 2) & 0x07, c.bm_status);
        std::vector<uint8_t> got = ram_read(kData, c.bytes + 512);
        for (size_t i = 0; i < c.bytes; i += 512) {
            EXPECT_EQ(got[i], (uint8_t)(4 + i / 512)) << i;
            EXPECT_EQ(got[i + 511], (uint8_t)(4 + i / 512)) << i;
        }
        EXPECT_EQ(got[c.bytes], 0xee) << "nothing beyond";
        out(kBmdma, 0x00);
        reg(0, 7);
        ide_transfer_stop(s);
        s->status = READY_STAT | SEEK_STAT;
    }
}

// The engine walks a PRD table straight out of guest RAM; a table whose
// entries continue into another memory region (here RAM right after the
// first) is read on from there, entry by entry.
TEST_F(IdeAtaTest, DmaPrdTableContinuesIntoTheNextRegion)
{
    ASSERT_NE(patterned_disk(256), nullptr);
    bus_master_on();
    constexpr hwaddr kNext = 1 << 20;
    static bool next_ram = (add_ram(kNext, 0x10000, "ide-test-ram-next"), true);
    (void)next_ram;
    struct Case {
        const char *what;
        hwaddr table;
    } cases[] = {
        {"both entries in one region", kPrd},
        {"the second entry in the next region", kNext - 8},
        {"the table starting in the next region", kNext + 0x100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ram_fill(kData, 0x2000, 0xee);
        uint32_t t[4] = {(uint32_t)kData, 2048, (uint32_t)kData + 2048, 0x80000000u | 2048};
        ram_write(c.table, t, sizeof(t));
        out(kBmdma + 4, (uint32_t)c.table, 4);
        out(kBmdma + 2, 0x06);
        out(kBmdma, 0x08);
        piix_isa_level[14] = 0;
        lba(3);
        set_reg(0, 2, 8);
        set_reg(0, 7, 0xc8);
        out(kBmdma, 0x09);
        settle();
        EXPECT_EQ(piix_isa_level[14], 1);
        EXPECT_EQ(in(kBmdma + 2) & 0x07, 0x04);
        std::vector<uint8_t> got = ram_read(kData, 4096 + 512);
        for (size_t i = 0; i < 4096; i += 512) {
            EXPECT_EQ(got[i], (uint8_t)(4 + i / 512)) << i;
        }
        EXPECT_EQ(got[4096], 0xee);
        out(kBmdma, 0x00);
        reg(0, 7);
    }
}

TEST_F(IdeAtaTest, DmaWriteAndCancel)
{
    ASSERT_NE(patterned_disk(64), nullptr);
    bus_master_on();
    ram_fill(kData, 4096, 0x77);
    prd_table({{kData, 4096}});
    out(kBmdma, 0x00);
    lba(20);
    set_reg(0, 2, 8);
    set_reg(0, 7, 0xca);
    out(kBmdma, 0x01);
    settle();
    EXPECT_EQ(in(kBmdma + 2) & 0x07, 0x04u);
    EXPECT_EQ(reg(0, 7), 0x50u);
    std::string data = cue_test_read(path);
    EXPECT_EQ((uint8_t)data[20 * 512], 0x77);
    EXPECT_EQ((uint8_t)data[28 * 512 - 1], 0x77);
    EXPECT_EQ((uint8_t)data[28 * 512], 29);

    // Clearing start while the request is in flight cancels it and the
    // engine goes idle.
    out(kBmdma, 0x00);
    lba(30);
    set_reg(0, 2, 8);
    set_reg(0, 7, 0xca);
    out(kBmdma, 0x01);
    EXPECT_NE(bus(0)->dma->aiocb, nullptr);
    out(kBmdma, 0x00);
    EXPECT_EQ(bus(0)->dma->aiocb, nullptr);
    EXPECT_EQ(in(kBmdma + 2) & 0x01, 0u);
    settle();
}

// A guest may program PRD tables of any byte count.  A table that covers
// the request moves it whole and interrupts (with the engine still active
// when it held another whole sector); one that falls short of the request stops the
// engine without an interrupt and moves nothing.  Either way the next
// command works.
TEST_F(IdeAtaTest, DmaPrdTablesOfAnyByteCount)
{
    ASSERT_NE(patterned_disk(512), nullptr);
    bus_master_on();
    struct Table {
        const char *what;
        std::vector<uint32_t> counts; // the PRDs' byte counts, one region after another
    };
    const Table tables[] = {
        {"100", {100}},         {"511", {511}},           {"513", {513}},
        {"4097", {4097}},       {"100 + 412", {100, 412}}, {"511 + 4097", {511, 4097}},
        {"513 + 100", {513, 100}},
    };
    uint32_t lba_next = 8;
    for (bool write : {false, true}) {
        for (uint8_t sectors : {1, 2, 8}) {
            for (const Table &t : tables) {
                SCOPED_TRACE(std::string(write ? "WRITE DMA " : "READ DMA ") +
                             std::to_string(sectors) + " sectors, PRDs " + t.what);
                uint32_t covered = 0;
                std::vector<std::pair<uint32_t, uint32_t>> prds;
                for (uint32_t c : t.counts) {
                    prds.push_back({(uint32_t)kData + covered, c});
                    covered += c & ~1u; // bit 0 of a count is ignored
                }
                uint32_t want = sectors * 512u;
                bool whole = covered >= want;
                uint32_t at = lba_next;
                lba_next += 8;

                ram_fill(kData, 0x3000, write ? 0x77 : 0xee);
                prd_table(prds);
                out(kBmdma + 2, 0x06);
                out(kBmdma, write ? 0x00 : 0x08);
                piix_isa_level[14] = 0;
                lba(at);
                set_reg(0, 2, sectors);
                set_reg(0, 7, write ? 0xca : 0xc8);
                out(kBmdma, write ? 0x01 : 0x09);
                settle();

                EXPECT_EQ(piix_isa_level[14], whole ? 1 : 0);
                // Still active when the table holds another whole sector.
                uint8_t bm = whole ? (covered / 512 > sectors ? 0x05 : 0x04) : 0x00;
                EXPECT_EQ(in(kBmdma + 2) & 0x07, bm);
                EXPECT_EQ(reg(0, 7), 0x50u);
                if (write) {
                    std::string data = cue_test_read(path);
                    for (uint32_t i = 0; i < sectors; i++) {
                        EXPECT_EQ((uint8_t)data[(at + i) * 512 + 511],
                                  whole ? 0x77 : (uint8_t)(at + i + 1))
                            << "sector " << at + i;
                    }
                    EXPECT_EQ((uint8_t)data[(at + sectors) * 512], (uint8_t)(at + sectors + 1));
                } else {
                    std::vector<uint8_t> got = ram_read(kData, want + 512);
                    for (uint32_t i = 0; i < want; i += 256) {
                        EXPECT_EQ(got[i], whole ? (uint8_t)(at + 1 + i / 512) : 0xee) << i;
                    }
                    EXPECT_EQ(got[want], 0xee) << "nothing beyond the request";
                }
                out(kBmdma, 0x00);

                // The next command works: one sector by one whole PRD.
                ram_fill(kData, 1024, 0xee);
                prd_table({{kData, 512}});
                out(kBmdma + 2, 0x06);
                out(kBmdma, 0x08);
                piix_isa_level[14] = 0;
                lba(2);
                set_reg(0, 2, 1);
                set_reg(0, 7, 0xc8);
                out(kBmdma, 0x09);
                settle();
                EXPECT_EQ(piix_isa_level[14], 1);
                EXPECT_EQ(in(kBmdma + 2) & 0x07, 0x04);
                EXPECT_EQ(reg(0, 7), 0x50u);
                EXPECT_EQ(ram_read(kData, 1)[0], 3);
                out(kBmdma, 0x00);
            }
        }
    }
}

// A software reset ends the command a transfer armed on the engine was
// for.  Starting the engine afterwards moves nothing, whichever drive of
// the channel took a command since; both drives take their next commands.
TEST_F(IdeAtaTest, SoftwareResetDropsTheArmedTransfer)
{
    ASSERT_NE(patterned_disk(64), nullptr);
    ASSERT_NE(plug("ide-cd", 0, open_backend(image("cd.iso", 64 * 2048)),
                   [](DeviceState *d) { zdev_prop_set_uint32(d, "unit", 1); }),
              nullptr);
    bus_master_on();
    struct Case {
        const char *what;
        uint8_t unit_select; // the drive that takes a command after the reset
        uint8_t cmd;
        bool read_data;
        bool read10 = false; // cmd is PACKET with a READ(10) of one block by PIO
    } cases[] = {
        {"nothing after the reset", 0, 0, false},
        {"the CD's READ(10) by PIO, its block still waiting", 0xb0, 0xa0, false, true},
        {"the CD's READ(10) by PIO, its block read", 0xb0, 0xa0, true, true},
        {"the disk reads by PIO", 0xe0, 0x20, true},
        {"the CD's IDENTIFY PACKET, its data still waiting", 0xb0, 0xa1, false},
        {"the CD's IDENTIFY PACKET, its data read", 0xb0, 0xa1, true},
        {"CHS registers and IDENTIFY on the CD", 0xa3 | 0x10, 0xec, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ram_fill(kData, 0x2000, 0xee);
        prd_table({{kData, 4096}});
        out(kBmdma + 2, 0x06);
        out(kBmdma, 0x08);
        set_reg(0, 6, 0xe0);
        lba(3);
        set_reg(0, 2, 8);
        set_reg(0, 7, 0xc8); // armed, waiting for the start bit
        settle();
        out(ctl_port(0), 0x04);
        settle();
        out(ctl_port(0), 0x00);
        settle();
        if (c.cmd) {
            set_reg(0, 6, c.unit_select);
            set_reg(0, 3, 5);
            set_reg(0, 4, 0x34);
            set_reg(0, 5, 0x12);
            set_reg(0, 2, 4);
            if (c.read10) {
                set_reg(0, 1, 0);    // by PIO
                set_reg(0, 4, 0x00); // byte count limit 0x800
                set_reg(0, 5, 0x08);
            }
            set_reg(0, 7, c.cmd);
            settle();
            if (c.read10) {
                const uint8_t cdb[12] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1};
                for (int i = 0; i < 12; i += 2) {
                    set_reg(0, 0, cdb[i] | cdb[i + 1] << 8, 2);
                }
                settle();
            }
            if (c.read_data) {
                read_words(c.read10 ? 1024 : 256);
            }
        }
        piix_isa_level[14] = 0;
        out(kBmdma + 2, 0x06);
        out(kBmdma, 0x09);
        settle();
        EXPECT_EQ(ram_read(kData, 1)[0], 0xee) << "the dropped transfer moved data";
        EXPECT_EQ(in(kBmdma + 2) & 0x06, 0x00) << "no error, no interrupt";
        out(kBmdma, 0x08);
        for (IDEState &d : bus(0)->ifs) {
            ide_transfer_stop(&d);
        }

        // Both drives take their next commands.
        set_reg(0, 6, 0xb0);
        command(0xa1);
        EXPECT_EQ(read_words(256)[0], 0x85c0);
        set_reg(0, 6, 0xe0);
        lba(3);
        set_reg(0, 2, 8);
        set_reg(0, 7, 0xc8);
        out(kBmdma, 0x09);
        settle();
        EXPECT_EQ(in(kBmdma + 2) & 0x07, 0x04);
        EXPECT_EQ(ram_read(kData, 1)[0], 4);
        out(kBmdma, 0x08);
        reg(0, 7);
    }
}

// SRST set, cleared and set again before the reset job ran asks for one
// software reset, not two: the second, run while the first waited for the
// drive's write in flight to be cancelled, waited on the same request for
// ever.
TEST_F(IdeAtaTest, SoftwareResetsAskedTwiceWhileARequestIsInFlight)
{
    TestIo &io = ios.emplace_back();
    io.name = "slow-read";
    io.yield_calls = true;
    ASSERT_NE(faulty_disk(&io, "rerror", "report"), nullptr);
    s = &bus(0)->ifs[0];
    for (size_t i = 0; i < io.data.size(); i++) {
        io.data[i] = (uint8_t)(i / 512 + 1);
    }
    lba(3);
    set_reg(0, 2, 1);
    set_reg(0, 7, 0x30); // WRITE SECTORS: its write is in flight once the block is in
    for (int i = 0; i < 256; i++) {
        set_reg(0, 0, 0x7777, 2);
    }
    ASSERT_NE(s->pio_aiocb, nullptr);
    for (uint8_t v : {0x04, 0x00, 0x04, 0x00}) {
        out(ctl_port(0), v);
    }
    drain_main_loop(); // the reset jobs run before the read completes
    settle();
    EXPECT_EQ(s->pio_aiocb, nullptr);
    EXPECT_EQ(reg(0, 7), 0x50u);
    EXPECT_EQ(reg(0, 2), 1u) << "the signature";
    // The drive takes its next command.
    lba(5);
    command(0x20, 0, 1);
    EXPECT_EQ(read_words(1)[0], 0x0606);
}

// A PRD region outside RAM is reached through the one bounce buffer; while
// that is taken the transfer waits for it with nothing in flight below.
// Stopping the engine, a software reset or a reset of the function ends
// such a transfer (it never waits for the buffer) and the drive takes its
// next command.
TEST_F(IdeAtaTest, DmaWaitingForGuestMemoryEndsOnStopAndReset)
{
    ASSERT_NE(patterned_disk(64), nullptr);
    bus_master_on();
    static MemoryRegionOps ops = [] {
        MemoryRegionOps o = {};
        o.read = [](void *, hwaddr, unsigned) -> uint64_t { return 0; };
        o.write = [](void *, hwaddr, uint64_t, unsigned) {};
        o.endianness = DEVICE_LITTLE_ENDIAN;
        return o;
    }();
    constexpr hwaddr kMmio = 0x30000000;
    static bool mmio = (add_io(get_system_memory(), kMmio, &ops, nullptr, "ide-test-mmio",
                               0x10000),
                        true);
    (void)mmio;
    AddressSpace *as = pci_get_address_space(PCI_DEVICE(ide));
    enum class End { stop, srst, reset };
    for (End end : {End::stop, End::srst, End::reset}) {
        SCOPED_TRACE(end == End::stop ? "the start bit cleared"
                     : end == End::srst ? "a software reset"
                                        : "a reset of the function");
        hwaddr len = 4096;
        void *held = address_space_map(as, kMmio + 0x8000, &len, false, MEMTXATTRS_UNSPECIFIED);
        ASSERT_NE(held, nullptr) << "the bounce buffer taken";
        prd_table({{(uint32_t)kMmio, 4096}});
        out(kBmdma + 2, 0x06);
        out(kBmdma, 0x08);
        lba(3);
        set_reg(0, 2, 8);
        set_reg(0, 7, 0xc8);
        out(kBmdma, 0x09);
        settle();
        ASSERT_NE(bus(0)->dma->aiocb, nullptr) << "waiting for the bounce buffer";
        switch (end) {
        case End::stop:
            out(kBmdma, 0x08);
            break;
        case End::srst:
            out(ctl_port(0), 0x04);
            settle();
            out(ctl_port(0), 0x00);
            break;
        case End::reset:
            device_cold_reset(DEVICE(ide));
            bus_master_on();
            break;
        }
        settle();
        EXPECT_EQ(bus(0)->dma->aiocb, nullptr);
        EXPECT_EQ(in(kBmdma + 2) & 0x01, 0u) << "the engine stopped";
        address_space_unmap(as, held, len, false, len);
        settle();

        // The drive takes its next command.
        out(kBmdma, 0x00);
        ram_fill(kData, 4096 + 512, 0xee);
        prd_table({{(uint32_t)kData, 4096}});
        out(kBmdma + 2, 0x06);
        out(kBmdma, 0x08);
        lba(3);
        set_reg(0, 2, 8);
        set_reg(0, 7, 0xc8);
        out(kBmdma, 0x09);
        settle();
        EXPECT_EQ(in(kBmdma + 2) & 0x07, 0x04);
        EXPECT_EQ(reg(0, 7), 0x50u);
        EXPECT_EQ(ram_read(kData, 1)[0], 4);
        out(kBmdma, 0x00);
    }
}

// A packet device and an empty slot have no CHS geometry: CHS registers
// and the commands that take or give an address never divide by it; the
// command completes or aborts with the ATA error bits, and the drive takes
// its next command.
TEST_F(IdeAtaTest, DevicesWithoutGeometryTakeChsCommands)
{
    struct Slot {
        const char *what;
        int unit;    // the slot under test; a CD is plugged in the other when empty
        bool empty;  // nothing plugged in the slot
        bool medium; // the CD's
    };
    const Slot slots[] = {
        {"empty unit 0 beside a CD", 0, true, false},
        {"CD-ROM without medium", 0, false, false},
        {"CD-ROM with medium", 0, false, true},
    };
    // READ SECTORS (and EXT, MULTIPLE), SET MULTIPLE, READ VERIFY (and EXT),
    // READ NATIVE MAX (and EXT), INITIALIZE DEVICE PARAMETERS, IDENTIFY,
    // IDENTIFY PACKET, WRITE SECTORS, READ DMA, SEEK, RECALIBRATE.
    const uint8_t commands[] = {0x20, 0x21, 0x24, 0xc4, 0xc6, 0x40, 0x41, 0x42, 0xf8,
                                0x27, 0x91, 0xec, 0xa1, 0x30, 0xc8, 0x70, 0x10};
    for (const Slot &slot : slots) {
        SCOPED_TRACE(slot.what);
        unplug_all();
        BlockBackend *blk = slot.medium ? open_backend(image("cd.iso", 64 * 2048)) : nullptr;
        uint32_t cd_unit = slot.empty ? 1 - slot.unit : slot.unit;
        ASSERT_NE(plug("ide-cd", 0, blk,
                       [&](DeviceState *d) { zdev_prop_set_uint32(d, "unit", cd_unit); }),
                  nullptr);
        IDEState *d = &bus(0)->ifs[slot.unit];
        if (slot.empty) {
            // A slot no drive ever filled (this chipset outlives the tests).
            d->heads = d->sectors = d->drive_heads = d->drive_sectors = 0;
        }
        uint8_t unit_bits = (uint8_t)(0xa0 | slot.unit << 4);
        for (uint8_t cmd : commands) {
            SCOPED_TRACE("command " + std::to_string(cmd));
            set_reg(0, 6, unit_bits | 3); // CHS, head 3
            set_reg(0, 3, 5);
            set_reg(0, 4, 0x34);
            set_reg(0, 5, 0x12);
            set_reg(0, 1, 0);
            set_reg(0, 2, 4);
            set_reg(0, 7, cmd);
            settle();
            EXPECT_EQ(d->status & BUSY_STAT, 0);
            if (d->status & ERR_STAT) {
                EXPECT_EQ(d->error & 0x04, 0x04) << "aborted";
            }
            ide_transfer_stop(d);
            reg(0, 7);
        }
        // The next command works.
        set_reg(0, 6, unit_bits);
        if (!slot.empty) {
            command(0xa1);
            EXPECT_EQ(read_words(256)[0], 0x85c0);
        } else {
            command(0x90);
            EXPECT_EQ(reg(0, 7), 0x50u);
            EXPECT_EQ(reg(0, 4), 0xffu);
            // A CHS READ VERIFY has no address to give back: it aborts.
            set_reg(0, 6, unit_bits);
            set_reg(0, 3, 1);
            command(0x40, 0, 2);
            EXPECT_EQ(reg(0, 7), 0x41u);
            EXPECT_EQ(reg(0, 1), 0x04u);
        }
    }
}

TEST_F(IdeAtaTest, TrimWalksTheRangeList)
{
    ASSERT_NE(patterned_disk(64), nullptr);
    bus_master_on();
    auto entry = [](uint64_t sector, uint64_t count) { return sector | count << 48; };
    struct Case {
        const char *what;
        std::vector<uint64_t> ranges;
        bool aborts;
    };
    const Case table[] = {
        {"a count-0 entry in the middle is skipped", {entry(2, 2), entry(40, 0), entry(8, 1)},
         false},
        {"a range past the end aborts", {entry(60, 4), entry(70, 1)}, true},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.what);
        std::vector<uint64_t> block(64, 0);
        std::copy(c.ranges.begin(), c.ranges.end(), block.begin());
        ram_write(kData, block.data(), 512);
        prd_table({{kData, 512}});
        out(kBmdma + 2, 0x06);
        out(kBmdma, 0x00);
        set_reg(0, 1, 0x01);
        set_reg(0, 2, 1);
        set_reg(0, 7, 0x06);
        out(kBmdma, 0x01);
        settle();
        EXPECT_EQ(status(), c.aborts ? 0x41 : 0x50);
        out(kBmdma, 0x00);
        reg(0, 7);
    }
    // Three sectors discarded by the first list, the count-0 entry not;
    // the second list stopped at the range past the end.
    BlockAcctStats *st = blk_get_stats(s->blk);
    EXPECT_EQ(st->nr_bytes[BLOCK_ACCT_UNMAP], (2 + 1 + 4) * 512u);
    EXPECT_EQ(st->invalid_ops[BLOCK_ACCT_UNMAP], 1u);
}

TEST_F(IdeAtaTest, CompactFlashMetadataStoreIsEmpty)
{
    DeviceState *cf = plug("ide-cf", 0, open_backend(image("cf-md.img", 1 << 20)));
    ASSERT_NE(cf, nullptr);
    s = &bus(0)->ifs[0];
    // A store of size 0: reads and writes move nothing, whatever the count
    // and offset ask for.
    for (uint8_t feature : {0x03, 0x04}) {
        SCOPED_TRACE(feature);
        set_reg(0, 4, 0);
        set_reg(0, 5, 0);
        memset(s->io_buffer, 0x5a, 512);
        command(0xb8, feature, 255);
        EXPECT_EQ(status(), 0x00) << "the block is offered without ready";
        EXPECT_EQ(reg(0, 1), 0x00u);
        EXPECT_EQ(s->io_buffer[2], feature == 0x03 ? 0x5a : 0x5a) << "nothing copied";
        set_reg(0, 4, 1); // offset 512: beyond the store
        command(0xb8, feature, 1);
        EXPECT_EQ(reg(0, 1), 0x04u);
    }
    command(0xb8, 0x02, 1);
    const uint16_t *w = reinterpret_cast<const uint16_t *>(s->io_buffer);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[3], 0) << "capacity 0";
    command(0xb8, 0x07, 1);
    EXPECT_EQ(status(), 0x41);
}

TEST_F(IdeAtaTest, FunctionStateRoundTripsWithAnArmedEngine)
{
    ASSERT_NE(patterned_disk(64), nullptr);
    bus_master_on();
    ram_fill(kData, 4096, 0xee);
    prd_table({{kData, 4096}});
    out(kBmdma, 0x08);
    lba(5);
    set_reg(0, 2, 8);
    set_reg(0, 7, 0xc8); // armed: waiting for the start bit
    settle();
    ASSERT_NE(ide->bmdma[0].dma_cb, nullptr);
    // A section is followed by more of the stream: the loader looks past
    // the last drive for a subsection.
    std::vector<uint8_t> b = zuvo_test_save_bytes([&](ZUVOFile *f) {
        vmstate_save_state(f, &vmstate_ide_pci, ide, nullptr, &error_abort);
    });
    b.push_back(0);
    EXPECT_EQ(bus(0)->error_status, IDE_RETRY_DMA | IDE_RETRY_READ) << "the waiting read";

    device_cold_reset(DEVICE(ide));
    bus_master_on();
    ZUVOFile *f = zuvo_test_input(b);
    Error *err = nullptr;
    int ret = vmstate_load_state(f, &vmstate_ide_pci, ide, 3, &err);
    ASSERT_EQ(ret, 0) << b.size() << " " << (err ? error_get_pretty(err) : "");
    zuvo_fclose(f);
    EXPECT_EQ(bus(0)->error_status, IDE_RETRY_DMA | IDE_RETRY_READ);
    EXPECT_EQ(bus(0)->retry_unit, 0);
    EXPECT_EQ(bus(0)->retry_sector_num, 5);
    EXPECT_EQ(bus(0)->retry_nsector, 8u);
    // The restart on resume reissues the read; the guest starts the engine.
    ide_restart_bh(bus(0));
    out(kBmdma, 0x09);
    settle();
    EXPECT_EQ(ram_read(kData, 1)[0], 6);
    EXPECT_EQ(reg(0, 7), 0x50u);
    out(kBmdma, 0x00);

    // An old stream's retry unit 7 is taken as unit 1.
    bus(1)->retry_unit = 7;
    b = zuvo_test_save_bytes([&](ZUVOFile *f2) {
        vmstate_save_state(f2, &vmstate_ide_pci, ide, nullptr, &error_abort);
    });
    b.push_back(0);
    bus(1)->retry_unit = 0xff;
    f = zuvo_test_input(b);
    ASSERT_EQ(vmstate_load_state(f, &vmstate_ide_pci, ide, 3, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(ide->bmdma[1].migration_retry_unit, 1);
}

// hdparm's decoder of IDENTIFY data reads what the drive answers.
std::string hdparm_decode(const std::vector<uint16_t> &w)
{
    std::string in = cue_test_path("identify.hex");
    std::string text;
    for (size_t i = 0; i < w.size(); i++) {
        char buf[8];
        snprintf(buf, sizeof(buf), "%04x%c", w[i], (i % 8 == 7) ? '\n' : ' ');
        text += buf;
    }
    cue_test_write(in, text);
    std::string out;
    EXPECT_TRUE(cue_test_run({"sh", "-c", "hdparm --Istdin < " + in}, &out));
    return out;
}

TEST_F(IdeAtaTest, HdparmDecodesTheIdentifyData)
{
    if (!cue_test_have("hdparm")) {
        return;
    }
    std::string img = image("hdparm.img", 10ULL << 30);
    DeviceState *hd = plug("ide-hd", 0, open_backend(img), [](DeviceState *d) {
        zdev_prop_set_uint32(d, "physical_block_size", 4096);
        zdev_prop_set_uint64(d, "wwn", 0x5000c50012345678ULL);
        zdev_prop_set_string(d, "serial", "QM1234");
    });
    ASSERT_NE(hd, nullptr);
    s = &bus(0)->ifs[0];
    command(0xef, 0x03, 0x45); // UDMA mode 5
    std::string out = hdparm_decode(identify());
    for (const char *want : {"Model Number:       ZUVO HARDDISK", "Serial Number:      QM1234",
                             "Firmware Revision:  2.5+", "cylinders\t16383\t16383",
                             "heads\t\t16\t16", "LBA48  user addressable sectors:    20971520",
                             "Logical  Sector size:                   512 bytes",
                             "Physical Sector size:                  4096 bytes", "*udma5",
                             "Logical Unit WWN Device Identifier: 5000c50012345678",
                             "R/W multiple sector transfer: Max = 16\tCurrent = 16",
                             "*\tWrite cache"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }

    DeviceState *cf = plug("ide-cf", 1, open_backend(image("hdparm-cf.img", 32 << 20)));
    ASSERT_NE(cf, nullptr);
    IDEState *c = &bus(1)->ifs[0];
    (void)c;
    set_reg(1, 6, 0xa0);
    set_reg(1, 7, 0xec);
    settle();
    std::vector<uint16_t> w(256);
    for (int i = 0; i < 256; i++) {
        w[i] = (uint16_t)reg(1, 0, 2);
    }
    out = hdparm_decode(w);
    for (const char *want : {"CompactFlash ATA device", "Model Number:       ZUVO MICRODRIVE",
                             "Firmware Revision:  2.5+"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
}

TEST_F(IdeAtaTest, StopPolicyWritesTheSameSectorsAgainOnResume)
{
    for (bool dma : {false, true}) {
        SCOPED_TRACE(dma ? "DMA" : "PIO");
        TestIo &io = ios.emplace_back();
        io.name = dma ? "faulty-dma" : "faulty-pio";
        io.faults = {{"write", -1, -EIO, 1}};
        ASSERT_NE(faulty_disk(&io, "werror", "stop"), nullptr);
        s = &bus(0)->ifs[0];
        if (dma) {
            bus_master_on();
            ram_fill(kData, 1024, 0x99);
            prd_table({{kData, 1024}});
            out(kBmdma, 0x00);
        }
        lba(6);
        set_reg(0, 2, 2);
        set_reg(0, 7, dma ? 0xca : 0x30);
        if (dma) {
            out(kBmdma, 0x01);
        } else {
            for (int i = 0; i < 256; i++) {
                set_reg(0, 0, 0x9999, 2);
            }
        }
        settle();
        EXPECT_EQ(bus(0)->error_status, dma ? IDE_RETRY_DMA : IDE_RETRY_PIO) << "held";
        EXPECT_EQ(blk_iostatus(s->blk), BLOCK_DEVICE_IO_STATUS_FAILED);
        EXPECT_EQ(io.data[6 * 512], 0x11) << "nothing written yet";
        // The machine runs again: the same write is issued once more.
        ide_restart_bh(bus(0));
        settle();
        EXPECT_EQ(bus(0)->error_status, 0);
        EXPECT_EQ(io.data[6 * 512], 0x99);
        std::vector<TestIoCall> writes = io.only({"write"});
        ASSERT_GE(writes.size(), 2u);
        EXPECT_EQ(writes[0].offset, 6 * 512);
        EXPECT_EQ(writes[1].offset, 6 * 512) << "the same sectors";
        if (!dma) {
            EXPECT_EQ(status() & DRQ_STAT, DRQ_STAT) << "the second sector's window";
        }
        ide_transfer_stop(s);
        if (dma) {
            out(kBmdma, 0x00);
        }
        unplug_all();
    }
}

TEST_F(IdeAtaTest, IgnorePolicyCompletesFailedReads)
{
    TestIo &io = ios.emplace_back();
    io.name = "faulty-read";
    io.faults = {{"read", -1, -EIO, 1}};
    ASSERT_NE(faulty_disk(&io, "rerror", "ignore"), nullptr);
    s = &bus(0)->ifs[0];
    lba(3);
    command(0x20, 0, 1);
    EXPECT_EQ(status(), 0x58) << "the read completes as if it succeeded";
    EXPECT_EQ(bus(0)->error_status, 0);
    ide_transfer_stop(s);
}

// A PIO read of several DRQ blocks (READ MULTIPLE of 40 sectors at LBA 3:
// blocks of 16, 16 and 8) reads the command's sectors in one request, and
// each block still has the outcome, the statistics entry and the I/O
// buffer contents that a read of that block alone gives.  A bad sector
// fails the one request: the blocks are then read alone, so the command
// delivers the blocks before the bad one and aborts at the block holding it.
TEST_F(IdeAtaTest, PioReadBlocksKeepTheOutcomeOfTheirOwnSectors)
{
    struct Case {
        const char *what;
        int64_t bad_sector; // -1: none
        int good_blocks;    // blocks delivered before the abort (3: all)
        size_t reads;       // read calls reaching the medium
    };
    const Case table[] = {
        {"no bad sector: one request for the command", -1, 3, 1},
        {"bad sector in the first block", 3 + 5, 0, 2},
        {"bad sector in the second block", 3 + 20, 1, 3},
        {"bad sector in the last block", 3 + 39, 2, 4},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.what);
        TestIo &io = ios.emplace_back();
        io.name = "ahead-" + std::to_string(ios.size());
        if (c.bad_sector >= 0) {
            io.faults = {{"read", c.bad_sector * 512, -EIO, -1}};
        }
        ASSERT_NE(faulty_disk(&io, "rerror", "report"), nullptr);
        for (int i = 0; i < 64; i++) {
            memset(&io.data[(size_t)i * 512], i + 1, 512);
        }
        s = &bus(0)->ifs[0];
        memset(s->io_buffer, 0xa5, (size_t)s->io_buffer_total_len);
        io.calls.clear();
        lba(3);
        command(0xc4, 0, 40);
        for (int b = 0; b < c.good_blocks; b++) {
            SCOPED_TRACE("block " + std::to_string(b));
            ASSERT_EQ(status(), 0x58);
            int n = b < 2 ? 16 : 8;
            EXPECT_EQ(s->io_buffer[16 * 512], 0xa5) << "the block alone in the I/O buffer";
            std::vector<uint16_t> w = read_words(n * 256);
            for (int k = 0; k < n; k++) {
                uint16_t want = (uint16_t)((3 + 16 * b + k + 1) * 0x0101);
                EXPECT_EQ(w[(size_t)k * 256], want) << "sector " << k;
                EXPECT_EQ(w[(size_t)k * 256 + 255], want) << "sector " << k;
            }
            settle();
        }
        const BlockAcctStats *st = blk_get_stats(s->blk);
        if (c.good_blocks == 3) {
            EXPECT_EQ(status(), 0x50);
            EXPECT_EQ(st->failed_ops[BLOCK_ACCT_READ], 0u);
        } else {
            EXPECT_EQ(status(), 0x41);
            EXPECT_EQ(reg(0, 1), 0x04u);
            EXPECT_EQ(st->failed_ops[BLOCK_ACCT_READ], 1u);
        }
        EXPECT_EQ(st->nr_ops[BLOCK_ACCT_READ], (uint64_t)c.good_blocks) << "one entry per block";
        EXPECT_EQ(st->nr_bytes[BLOCK_ACCT_READ], (uint64_t)std::min(c.good_blocks * 16, 40) * 512);
        EXPECT_EQ(io.only({"read"}).size(), c.reads);
        if (c.good_blocks) {
            EXPECT_EQ(io.only({"read"})[0].bytes, 40 * 512);
        }
        unplug_all();
    }
}

// What was read ahead belongs to its command and to the disk contents of
// that moment: a reset ends it, and a loaded state (whose disk contents
// may be others, as after going back to a snapshot) reads the blocks that
// follow its open window afresh.
TEST_F(IdeAtaTest, PioReadsAheadOnlyForTheirCommandAndState)
{
    ASSERT_NE(patterned_disk(64), nullptr);
    auto poke = [&](int sector, uint8_t v) {
        std::vector<uint8_t> sec(512, v);
        int fd = open(path.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, sec.data(), 512, (off_t)sector * 512), 512);
        close(fd);
    };
    auto first_word_of_block = [&](int sectors) {
        EXPECT_EQ(status(), 0x58);
        std::vector<uint16_t> w = read_words(sectors * 256);
        settle();
        return w[0];
    };
    // A reset in the second block; the same sectors rewritten by a write
    // command; a new read sees them.
    lba(3);
    command(0xc4, 0, 40);
    EXPECT_EQ(first_word_of_block(16), 0x0404);
    out(ctl_port(0), IDE_CTRL_RESET);
    drain_main_loop();
    out(ctl_port(0), 0);
    settle();
    EXPECT_EQ(status(), 0x50);
    poke(3 + 32, 0x77);
    lba(3);
    command(0xc4, 0, 40);
    EXPECT_EQ(first_word_of_block(16), 0x0404);
    EXPECT_EQ(first_word_of_block(16), 0x1414);
    EXPECT_EQ(first_word_of_block(8), 0x7777);
    EXPECT_EQ(status(), 0x50);

    // A state saved with the second block open and loaded after the third
    // block's sectors changed: the second block is the stream's, the
    // third the disk's.
    lba(3);
    command(0xc4, 0, 40);
    EXPECT_EQ(first_word_of_block(16), 0x0404);
    std::vector<uint8_t> b = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { vmstate_save_state(f, &vmstate_ide_pci, ide, nullptr, &error_abort); });
    b.push_back(0);
    poke(3 + 32, 0x66);
    ZUVOFile *f = zuvo_test_input(b);
    ASSERT_EQ(vmstate_load_state(f, &vmstate_ide_pci, ide, 3, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(first_word_of_block(16), 0x1414);
    EXPECT_EQ(first_word_of_block(8), 0x6666);
    EXPECT_EQ(status(), 0x50);
}

// A reset waits for the read-ahead in flight, and for the read of the
// block alone that a failed one issues: nothing completes into the drive
// after it.  A software reset lets a cancelled request finish into its
// own buffer.
TEST_F(IdeAtaTest, ResetOutlastsTheReadAheadInFlight)
{
    for (bool srst : {false, true}) {
        SCOPED_TRACE(srst ? "software reset" : "hardware reset");
        TestIo &io = ios.emplace_back();
        io.name = srst ? "ahead-srst" : "ahead-reset";
        io.yield_calls = true;
        io.faults = {{"read", (3 + 20) * 512, -EIO, -1}};
        ASSERT_NE(faulty_disk(&io, "rerror", "report"), nullptr);
        s = &bus(0)->ifs[0];
        lba(3);
        set_reg(0, 2, 40);
        set_reg(0, 7, 0xc4);
        ASSERT_NE(s->pio_aiocb, nullptr);
        if (srst) {
            out(ctl_port(0), IDE_CTRL_RESET);
            drain_main_loop();
            out(ctl_port(0), 0);
        } else {
            device_cold_reset(DEVICE(ide));
        }
        EXPECT_EQ(s->pio_aiocb, nullptr);
        settle();
        EXPECT_EQ(status(), 0x50) << "no window opened after the reset";
        // The drive reads as before.
        io.faults.clear();
        memset(&io.data[5 * 512], 0x42, 512);
        lba(3);
        command(0xc4, 0, 40);
        EXPECT_EQ(status(), 0x58);
        std::vector<uint16_t> w = read_words(16 * 256);
        EXPECT_EQ(w[2 * 256], 0x4242);
        ide_transfer_stop(s);
        unplug_all();
    }
}

TEST_F(IdeAtaTest, ModeSwitchingMovesTheLegacyPorts)
{
    ASSERT_NE(patterned_disk(64), nullptr);
    PCIDevice *d = PCI_DEVICE(ide);
    d->config[PCI_CLASS_PROG] = 0x8f;
    pci_ide_update_mode(ide);
    EXPECT_EQ(d->config[PCI_INTERRUPT_PIN], 1);
    // Nothing answers at the legacy blocks (this space has no default).
    auto claimed = [&](uint16_t port) {
        uint32_t v = 0;
        return address_space_read(&cs->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, 1) == MEMTX_OK;
    };
    EXPECT_FALSE(claimed(0x1f7));
    EXPECT_FALSE(claimed(0x3f6));
    EXPECT_FALSE(claimed(0x177));
    d->config[PCI_CLASS_PROG] = 0x85; // mixed: nothing changes
    pci_ide_update_mode(ide);
    EXPECT_FALSE(claimed(0x1f7));
    d->config[PCI_CLASS_PROG] = 0x8a;
    pci_ide_update_mode(ide);
    EXPECT_EQ(d->config[PCI_INTERRUPT_PIN], 0);
    EXPECT_EQ(in(0x1f7), 0x50u);
    EXPECT_EQ(in(0x3f6), 0x50u);
    d->config[PCI_CLASS_PROG] = 0x80;
}

} // namespace
