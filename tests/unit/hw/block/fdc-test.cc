// The floppy controller through its ports, with the DMA controller pair
// moving sectors into and out of guest RAM: media geometry, reset, the
// command table, DMA and FIFO transfers, timers, the ISA wrapper, the
// guest's faults and the state stream.
#include "util/osdep.h"
#include "hw/block/fdc-internal.h"
#include "hw/char/isa-fixture.h"
#include "hw/dma/i8257.h"
#include "block/block.h"
#include "block/block-backend.h"
#include "block/block-backend-global-state.h"
#include "block/block-drivers.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "migration/vmstate.h"
#include "stream-util.h"
#include "system/memory-access.h"
#include "test-io-driver.h"
#include "test-util.h"
#include "zobject/zdict.h"

#include <deque>
#include <fcntl.h>
#include <string>
#include <vector>

namespace
{

// The window lies below 16 MiB because dma_setup programs just 24 address bits. It starts on a 64
// KiB boundary, so a count of 0xffff bytes from here stays within one page register value.
constexpr hwaddr kRam = 0x200000;
constexpr uint64_t kRamSize = 0x100000;

// Offsets from the controller's port base. Offset 7 has two roles: a read gives the disk change
// line in bit 7, and a write sets the data rate, which is why tests call out(DIR, rate). Offset 6
// has no name because the controller does not decode it.
enum { SRA = 0, SRB = 1, DOR = 2, TDR = 3, MSR = 4, FIFO = 5, DIR = 7 };

// A test calls make_fdc, then add_drive, then usually reset, and talks to the latest controller
// through base and s. Earlier controllers stay realized on the same ISA bus, so port bases and
// backend names must not repeat within the process, and the counters for them are static.
class FdcTest : public IsaDeviceTest
{
  protected:
    static inline int serial = 0;
    static inline uint16_t next_base = 0x1000;
    // The media outlive each test: their nodes stay with the realized drives.
    static inline std::deque<TestIo> &ios = *new std::deque<TestIo>;
    std::vector<BlockBackend *> backends;
    ISADevice *dev = nullptr;
    FDCtrl *s = nullptr;
    // Port base that in() and out() add to the register offset. It follows make_fdc and not
    // isa_fdc_set_iobase, so after a move it still addresses the old ports.
    uint16_t base = 0;

    void SetUp() override
    {
        IsaDeviceTest::SetUp();
        static bool once;
        // Guest RAM, the block layer and the DMA controller pair belong to the whole process.
        // Setting them up again for a second test would register the same RAM and ports twice.
        if (!once) {
            once = true;
            bdrv_init();
            add_ram(kRam, kRamSize, "fdc-ram");
            i8257_dma_init(object_get_root(), isabus, false);
        }
        // RAM is shared by the tests, so it is cleared here to keep one test's transfer from
        // satisfying the next one's comparison.
        std::vector<uint8_t> zero(kRamSize, 0);
        ram_write(kRam, zero.data(), zero.size());
    }

    // A new controller at its own port base (devices stay realized).
    void make_fdc(std::initializer_list<std::pair<const char *, const char *>> props = {},
                  const char *error = nullptr, uint32_t dma = 2)
    {
        dev = isa_new(TYPE_ISA_FDC);
        base = next_base;
        // Steps of 16 ports keep the eight-port register blocks apart: 0x1000, then 0x1010, and so
        // on. A controller that fails to realize uses up its base as well.
        next_base += 0x10;
        zdev_prop_set_uint32(DEVICE(dev), "iobase", base);
        zdev_prop_set_uint32(DEVICE(dev), "dma", dma);
        for (auto &p : props) {
            object_property_set_str(OBJECT(dev), p.first, p.second, &error_abort);
        }
        // The expected-failure path. The extra reference keeps the device alive across
        // isa_realize_and_unref, which drops the caller's one, until the unref below. It returns
        // without touching s, which still points at the previous controller, if there was one.
        if (error) {
            object_ref(OBJECT(dev));
            Error *err = nullptr;
            EXPECT_FALSE(isa_realize_and_unref(dev, isabus, &err));
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), error);
            error_free(err);
            object_unref(OBJECT(dev));
            dev = nullptr;
            return;
        }
        ASSERT_TRUE(isa_realize_and_unref(dev, isabus, &error_abort));
        // Points into the device object, so it stays valid as long as the bus keeps the device.
        // Tests use it to look at or alter state that the ports do not show.
        s = &ISA_FDC(dev)->state;
        device_cold_reset(DEVICE(dev));
    }

    // A backend on an in-memory medium of SIZE bytes filled by position.
    BlockBackend *medium(uint64_t size, bool writable = true, TestIo **pio = nullptr)
    {
        // The node keeps a pointer to this element. Adding to the end of a deque leaves references
        // to older elements valid, which a vector would not.
        TestIo &io = ios.emplace_back();
        // Uses serial before name() advances it, so medium "fd-io-3" belongs to backend
        // "fd-test-3".
        io.name = "fd-io-" + std::to_string(serial);
        io.data.resize(size);
        for (uint64_t i = 0; i < size; i++) {
            // Since 512 * 7 is a multiple of 256, sector n starts with the byte n modulo 256:
            // sector 36 starts with 36. A transfer from a neighbouring sector therefore shows up,
            // but sectors 256 apart hold the same bytes.
            io.data[i] = (uint8_t)(i * 7 + i / 512);
        }
        BlockDriverState *bs = test_io_node_new(&io, writable ? BDRV_OPEN_READ_WRITE : 0);
        BlockBackend *blk = blk_new_with_bs(bs, 0, BLK_PERM_ALL, &error_abort);
        // The backend holds its own reference to the node, so the one from creation is dropped.
        bdrv_unref(bs);
        name(blk);
        if (pio) {
            *pio = &io;
        }
        return blk;
    }

    BlockBackend *file_backend(const std::string &path)
    {
        ZDict *opts = zdict_new();
        // Naming the driver keeps the block layer from probing the image's contents for a format.
        zdict_put_str(opts, "driver", "raw");
        BlockBackend *blk =
            blk_new_open(path.c_str(), nullptr, opts, BDRV_OPEN_READ_WRITE, &error_abort);
        name(blk);
        return blk;
    }

    void name(BlockBackend *blk)
    {
        // A name stays registered after its test ends, so the number comes from the process-wide
        // counter.
        std::string n = "fd-test-" + std::to_string(serial++);
        EXPECT_TRUE(monitor_add_blk(blk, n.c_str(), &error_abort));
        backends.push_back(blk);
    }

    // A "floppy" device with BLK (null: empty) on the controller's bus.
    bool add_drive(BlockBackend *blk, const char *type = "auto", int unit = -1,
                   const char *error = nullptr)
    {
        DeviceState *d = zdev_new(TYPE_FLOPPY_DRIVE);
        // With unit -1 the property keeps its default and the bus hands out the next unit: the
        // first drive gets 0, the second 1, and a third is refused.
        if (unit >= 0) {
            zdev_prop_set_uint32(d, "unit", (uint32_t)unit);
        }
        object_property_set_str(OBJECT(d), "drive-type", type, &error_abort);
        if (blk) {
            zdev_prop_set_drive(d, "drive", blk);
        }
        // zdev_realize_and_unref drops the caller's reference on success and on failure. This one
        // keeps the device until the unref at the end.
        object_ref(OBJECT(d));
        Error *err = nullptr;
        bool ok = zdev_realize_and_unref(d, &s->bus.bus, &err);
        if (error) {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(err ? error_get_pretty(err) : "", error);
        } else {
            EXPECT_TRUE(ok) << (err ? error_get_pretty(err) : "");
        }
        if (err) {
            error_free(err);
        }
        object_unref(OBJECT(d));
        return ok;
    }

    // ---- Ports ----
    void out(int reg, uint8_t v) { cpu_outb(base + reg, v); }
    uint8_t in(int reg) { return cpu_inb(base + reg); }
    bool irq() const { return isa_lines.level[6] != 0; }

    // Before each byte MSR must show bit 7 set (ready) and bit 6 clear (host to controller). A
    // failed ASSERT leaves this method but not the calling test, so the remaining bytes are not
    // sent.
    void cmd(const std::vector<uint8_t> &bytes)
    {
        for (uint8_t b : bytes) {
            ASSERT_EQ(in(MSR) & 0xc0, 0x80) << "the controller takes a byte";
            out(FIFO, b);
        }
    }
    // Reads while MSR shows ready, controller to host and busy (0xd0). A non-DMA read in its data
    // phase matches that mask too, so callers must drain the data first. The limit of 20 ends the
    // loop if the controller never leaves the phase; the longest answer expected here is 15 bytes.
    std::vector<uint8_t> result()
    {
        std::vector<uint8_t> r;
        while ((in(MSR) & 0xd0) == 0xd0 && r.size() < 20) {
            r.push_back(in(FIFO));
        }
        EXPECT_EQ(in(MSR) & 0xd0, 0x80) << "back in the command phase";
        return r;
    }
    // Resets through DOR and takes the four owed answers.
    void reset()
    {
        out(DOR, 0x00);
        // 0x1c releases the reset (0x04), keeps DMA and interrupts enabled (0x08) and turns on the
        // motor of drive 0 (0x10).
        out(DOR, 0x1c);
        for (int i = 0; i < 4; i++) {
            cmd({0x08});
            result();
        }
    }
    // Port writes may leave the transfer to the event loop. These passes run what is pending
    // without blocking, so a transfer that never finishes fails the caller's checks and does not
    // hang the test.
    void dma_passes()
    {
        for (int i = 0; i < 10; i++) {
            aio_poll(ctx, false);
        }
    }
    // Channel 2 for COUNT bytes at ADDR; MODE 0x46 device to memory, 0x4a
    // memory to device.
    void dma_setup(hwaddr addr, uint32_t count, uint8_t mode)
    {
        // Masks channel 2 while its registers change; the last write, 0x02, unmasks it. Without
        // the mask a request could start on a half-written address.
        cpu_outb(0x0a, 0x06);
        cpu_outb(0x0b, mode);
        // A write to 0x0c resets the flip-flop that selects the low or high byte, so the next two
        // writes to a 16-bit register land low byte first.
        cpu_outb(0x0c, 0);
        cpu_outb(0x04, addr & 0xff);
        cpu_outb(0x04, (addr >> 8) & 0xff);
        // The channel has a 16-bit address; port 0x81 holds bits 16 to 23 for channel 2. For kRam
        // the three bytes are 0x00, 0x00 and 0x20.
        cpu_outb(0x81, (addr >> 16) & 0xff);
        cpu_outb(0x0c, 0);
        // The counter takes the number of bytes less one: 512 becomes 0x1ff, written as 0xff and
        // then 0x01. COUNT must be from 1 to 0x10000.
        cpu_outb(0x05, (count - 1) & 0xff);
        cpu_outb(0x05, ((count - 1) >> 8) & 0xff);
        cpu_outb(0x0a, 0x02);
    }
    void ram_write(hwaddr a, const void *buf, size_t n)
    {
        address_space_write(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, buf, n);
    }
    std::vector<uint8_t> ram(hwaddr a, size_t n)
    {
        std::vector<uint8_t> v(n);
        address_space_read(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, v.data(), n);
        return v;
    }
    // READ-type command bytes: CMD, drive 0 head H, C, H, R, N, EOT, GPL, DTL.
    static std::vector<uint8_t> rw(uint8_t c, uint8_t cyl, uint8_t h, uint8_t r, uint8_t n = 2,
                                   uint8_t eot = 18)
    {
        // The head goes in twice, as bit 2 of the drive byte and as the H of the sector address. N
        // = 2 means 128 << 2 = 512 bytes, and EOT is the last sector to transfer on a track.
        return {c, (uint8_t)(h << 2), cyl, h, r, n, eot, 0x1b, 0xff};
    }
    // A copy, so it can be compared after the medium changes. The caller must keep OFF + N within
    // the image, as the iterators are not checked.
    std::vector<uint8_t> image_bytes(TestIo *io, size_t off, size_t n)
    {
        return std::vector<uint8_t>(io->data.begin() + off, io->data.begin() + off + n);
    }
};

// ---- Geometry ----

TEST_F(FdcTest, MediaGeometryFromTheFormatTable)
{
    struct Case {
        uint64_t sectors;
        const char *type;
        FloppyDriveType drive, disk;
        uint8_t last_sect, max_track;
        bool two_sided;
        uint8_t rate;
    };
    // Sizes are sectors per track times tracks times sides: 18 * 80 * 2 = 2880, and 9 * 40 * 1 =
    // 360. The drive type limits which entries apply. A 5760-sector medium is 36 per track in a
    // "144" drive, but a "120" drive has no entry of that size and takes its own 15-sector default
    // of 2400 sectors.
    const Case cases[] = {
        {2880, "auto", FLOPPY_DRIVE_TYPE_144, FLOPPY_DRIVE_TYPE_144, 18, 80, true, 0},
        {5760, "144", FLOPPY_DRIVE_TYPE_144, FLOPPY_DRIVE_TYPE_288, 36, 80, true, 3},
        {5760, "120", FLOPPY_DRIVE_TYPE_120, FLOPPY_DRIVE_TYPE_120, 15, 80, true, 0},
        {1440, "auto", FLOPPY_DRIVE_TYPE_144, FLOPPY_DRIVE_TYPE_144, 9, 80, true, 2},
        {1440, "120", FLOPPY_DRIVE_TYPE_120, FLOPPY_DRIVE_TYPE_120, 9, 80, true, 2},
        {360, "auto", FLOPPY_DRIVE_TYPE_120, FLOPPY_DRIVE_TYPE_120, 9, 40, false, 1},
        // No entry has 1000 sectors: the fallback's first entry.
        {1000, "auto", FLOPPY_DRIVE_TYPE_288, FLOPPY_DRIVE_TYPE_288, 36, 80, true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sectors) + " sectors in a " + c.type + " drive");
        // A fresh controller for each case puts the drive on unit 0; the bus has room for two
        // drives.
        make_fdc();
        ASSERT_TRUE(add_drive(medium(c.sectors * 512), c.type));
        FDrive *d = fdctrl_drive(s, 0);
        EXPECT_EQ(d->drive, c.drive);
        EXPECT_EQ(d->disk, c.disk);
        EXPECT_EQ(d->last_sect, c.last_sect);
        EXPECT_EQ(d->max_track, c.max_track);
        EXPECT_EQ((d->flags & FDISK_DBL_SIDES) != 0, c.two_sided);
        EXPECT_EQ(d->media_rate, c.rate);
        EXPECT_EQ(isa_fdc_get_drive_type(dev, 0), c.drive);
        EXPECT_EQ(isa_fdc_get_drive_type(dev, 1), FLOPPY_DRIVE_TYPE_NONE);
    }
}

TEST_F(FdcTest, EmptyDrivesAndUnits)
{
    make_fdc({{"fallback", "120"}});
    ASSERT_TRUE(add_drive(nullptr));
    FDrive *d = fdctrl_drive(s, 0);
    EXPECT_EQ(d->drive, FLOPPY_DRIVE_TYPE_120) << "an empty auto drive gets the fallback";
    EXPECT_EQ(d->disk, FLOPPY_DRIVE_TYPE_NONE);
    EXPECT_EQ(d->max_track, 255) << "any seek succeeds on an empty drive";
    ASSERT_TRUE(add_drive(medium(2880 * 512)));
    // Units 0 and 1 are taken by now. Automatic placement runs past the end of the bus, while
    // asking for unit 1 by number collides with the drive there.
    add_drive(medium(2880 * 512), "auto", -1,
              "Can't create floppy unit 2, bus supports only 2 units");
    add_drive(medium(2880 * 512), "auto", 1, "Floppy unit 1 is in use");
    // The fallback settles the type of an "auto" drive that has no medium to judge by, so it
    // cannot be "auto" itself. The checks after this need no controller.
    make_fdc({{"fallback", "auto"}}, "Cannot choose a fallback FDrive type of 'auto'");
    EXPECT_EQ(cmos_get_fd_drive_type(FLOPPY_DRIVE_TYPE_NONE), 0);
    EXPECT_EQ(cmos_get_fd_drive_type(FLOPPY_DRIVE_TYPE_288), 5);
    EXPECT_EQ(cmos_get_fd_drive_type(FLOPPY_DRIVE_TYPE_144), 4);
    EXPECT_EQ(cmos_get_fd_drive_type(FLOPPY_DRIVE_TYPE_120), 2);
}

// ---- Registers, reset and the command table ----

TEST_F(FdcTest, ResetOwesFourSenseInterruptAnswers)
{
    make_fdc();
    ASSERT_TRUE(add_drive(medium(2880 * 512)));
    EXPECT_EQ(in(DOR), 0x0c);
    EXPECT_EQ(in(MSR), 0x80);
    // Clearing DOR bit 2 holds the controller in reset and setting it again releases it. The
    // release raises the interrupt.
    out(DOR, 0x00);
    out(DOR, 0x0c);
    EXPECT_TRUE(irq());
    for (int i = 0; i < 4; i++) {
        cmd({0x08});
        // ST0 is 0xc0 plus the unit number, then cylinder 0. Four units answer although one drive
        // is attached, and the first answer already drops the interrupt line.
        EXPECT_EQ(result(), (std::vector<uint8_t>{(uint8_t)(0xc0 + i), 0}));
        EXPECT_FALSE(irq());
    }
    // With nothing owed and no interrupt pending, SENSE INTERRUPT counts as an invalid command and
    // gives the single byte 0x80.
    cmd({0x08});
    EXPECT_EQ(result(), std::vector<uint8_t>{0x80});
}

TEST_F(FdcTest, CommandBytesOfTheTable)
{
    make_fdc();
    ASSERT_TRUE(add_drive(medium(2880 * 512)));
    reset();
    cmd({0x10});
    EXPECT_EQ(result(), std::vector<uint8_t>{0x90});
    cmd({0x18});
    EXPECT_EQ(result(), std::vector<uint8_t>{0x41});
    // Bit 7 of the LOCK command is the new lock value, which comes back in bit 4 of the answer:
    // 0x94 gives 0x10 and 0x14 gives 0x00.
    cmd({0x94});
    EXPECT_EQ(result(), std::vector<uint8_t>{0x10}) << "LOCK with lock set";
    EXPECT_EQ(s->lock, 1);
    cmd({0x14});
    EXPECT_EQ(result(), std::vector<uint8_t>{0x00});
    // An unknown command takes no parameters and answers 0x80 at once, so the controller is ready
    // for the next command.
    cmd({0xff});
    EXPECT_EQ(result(), std::vector<uint8_t>{0x80});
    // SPECIFY has no result phase, so MSR must be back at 0x80 straight away. Bit 0 of the last
    // byte is clear, which leaves DMA on for the write at the end of this test.
    cmd({0x03, 0xaf, 0x02});
    EXPECT_EQ(in(MSR), 0x80);
    cmd({0x0e});
    std::vector<uint8_t> r = result();
    ASSERT_EQ(r.size(), 10u);
    // DUMPREG shows what SPECIFY stored: 0x0a is the upper nibble of 0xaf. Byte 6 is the medium's
    // 18 sectors per track.
    EXPECT_EQ(r[4], 0x0a);
    EXPECT_EQ(r[5], 0x03);
    EXPECT_EQ(r[6], 18);
    EXPECT_EQ(r[8], 0x60);
    cmd({0x2e});
    EXPECT_EQ(result().size(), 15u);
    cmd({0x17, 0x00, 0x5a});
    EXPECT_EQ(result(), std::vector<uint8_t>{0x00});
    cmd({0x04, 0x00});
    EXPECT_EQ(result(), std::vector<uint8_t>{0x38}) << "ready, two-sided, track 0";
    cmd({0x8e, 0x00, 0x00, 0x00, 0x00, 0xc0});
    EXPECT_EQ(result().size(), 4u);
    // 0x25 (WRITE with the skip bit) is a write: 8 parameters, then the
    // DMA request.
    dma_setup(kRam, 512, 0x4a);
    cmd(rw(0x25, 0, 0, 1, 2, 1));
    dma_passes();
    r = result();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0] & 0xc0, 0x00);
}

// ---- DMA transfers ----

TEST_F(FdcTest, DmaReadOfATrackAndMultiTrack)
{
    TestIo *io;
    make_fdc();
    ASSERT_TRUE(add_drive(medium(2880 * 512, true, &io)));
    reset();
    // 0x46 is READ with MFM; 0xe6 adds the multi-track bit 0x80 and the skip bit 0x20.
    for (uint8_t c : {0x46, 0xe6}) {
        SCOPED_TRACE(c);
        bool mt = c & 0x80;
        // One side is 18 * 512 = 9216 bytes. Multi-track goes on to head 1 of the same cylinder,
        // which doubles it.
        size_t want = mt ? 18432 : 9216;
        std::vector<uint8_t> zero(kRamSize, 0);
        ram_write(kRam, zero.data(), zero.size());
        // The count is larger than either transfer, so the end has to come from EOT and not from
        // the DMA controller's terminal count. The 0x46 here is a DMA mode that happens to equal
        // the READ command byte.
        dma_setup(kRam, 0xffff, 0x46);
        cmd(rw(c, 1, 0, 1));
        dma_passes();
        std::vector<uint8_t> r = result();
        ASSERT_EQ(r.size(), 7u);
        EXPECT_EQ(r[0] & 0xc0, 0x00);
        // Cylinder 1, head 0, sector 1 is linear sector (1 * 2 + 0) * 18 + 0 = 36.
        EXPECT_EQ(ram(kRam, want), image_bytes(io, 36 * 512, want));
        EXPECT_EQ(ram(kRam + want, 512), std::vector<uint8_t>(512, 0)) << "nothing more";
    }
}

TEST_F(FdcTest, RateMismatchAndBadAddressesAbort)
{
    make_fdc();
    ASSERT_TRUE(add_drive(medium(2880 * 512)));
    reset();
    // Rate 1 does not match the 1.44 MB medium, whose rate is 0. The command goes straight to its
    // result with ST0 0x40 (abnormal end), ST1 0x01 (no address mark) and the requested C, H, R,
    // N, so no DMA setup is needed.
    out(DIR, 0x01);
    cmd(rw(0x46, 0, 0, 5));
    EXPECT_EQ(result(), (std::vector<uint8_t>{0x40, 0x01, 0x00, 0, 0, 5, 2}));
    // The rate must match again, or the address errors below would be hidden by the rate error.
    out(DIR, 0x00);
    // Sector 0 does not exist: it would be the previous track's last.
    cmd(rw(0x46, 3, 0, 0));
    std::vector<uint8_t> r = result();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0] & 0xc0, 0x40);
    EXPECT_EQ(r[1], 0x80);
    cmd(rw(0x46, 3, 0, 19));
    r = result();
    EXPECT_EQ(r[1], 0x80) << "beyond the last sector";
    cmd(rw(0x46, 90, 0, 1));
    r = result();
    EXPECT_EQ(r[0] & 0xc0, 0x40);
    EXPECT_EQ(r[1], 0x00) << "no such track";
    // EOT 8 with R 10 gives 8 - 10 + 1 = -1 sectors to move, so the command must end before a
    // length is made of it.
    cmd(rw(0x46, 3, 0, 10, 2, 8));
    r = result();
    EXPECT_EQ(r[1], 0x01) << "EOT below R - 1";
}

TEST_F(FdcTest, DmaWriteWritesAndReadOnlyRefuses)
{
    TestIo *io;
    make_fdc();
    ASSERT_TRUE(add_drive(medium(2880 * 512, true, &io)));
    reset();
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(0xa5 ^ i);
    }
    ram_write(kRam, data.data(), data.size());
    dma_setup(kRam, 1024, 0x4a);
    // Sectors 3 and 4 of cylinder 2, head 1: EOT 4 makes it two sectors, matching the DMA count of
    // 1024.
    cmd(rw(0x45, 2, 1, 3, 2, 4));
    dma_passes();
    std::vector<uint8_t> r = result();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0] & 0xc0, 0x00);
    // (2 * 2 + 1) * 18 + 2 = 92 sectors precede sector 3, which is byte offset 47104.
    size_t off = ((2 * 2 + 1) * 18 + 2) * 512;
    EXPECT_EQ(image_bytes(io, off, 1024), data);

    make_fdc();
    // Repoints io at the read-only medium, so the comparisons below are about the second image.
    ASSERT_TRUE(add_drive(medium(2880 * 512, false, &io)));
    reset();
    std::vector<uint8_t> before = io->data;
    dma_setup(kRam, 512, 0x4a);
    cmd(rw(0x45, 0, 0, 1, 2, 1));
    dma_passes();
    r = result();
    ASSERT_EQ(r.size(), 7u);
    // ST0 ends abnormally with the seek-end bit set, and ST1 0x02 says not writable. The image
    // comparison shows that the refusal came before any byte was stored.
    EXPECT_EQ(r[0] & 0xe0, 0x60);
    EXPECT_EQ(r[1], 0x02);
    EXPECT_EQ(io->data, before);
}

TEST_F(FdcTest, AHostReadErrorIsADataError)
{
    TestIo *io;
    make_fdc();
    ASSERT_TRUE(add_drive(medium(2880 * 512, true, &io)));
    reset();
    // Makes host reads of this medium fail with EIO. The fault stays in force for the partial
    // write further down, which depends on it.
    io->faults.push_back({"read", -1, -EIO, -1});
    dma_setup(kRam, 512, 0x46);
    cmd(rw(0x46, 0, 0, 1, 2, 1));
    dma_passes();
    std::vector<uint8_t> r = result();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0] & 0xc0, 0x40);
    // The data error bit is 0x20 both in ST1 and in ST2.
    EXPECT_EQ(r[1], 0x20);
    EXPECT_EQ(r[2], 0x20);
    // A partial-sector write needs the sector first: it is not made.
    std::vector<uint8_t> before = io->data;
    // Forgets the calls made so far, so that the search for "write" sees just those of the next
    // command.
    io->calls.clear();
    // 100 bytes cover part of a 512-byte sector. The rest has to be read from the medium first,
    // and that read fails.
    dma_setup(kRam, 100, 0x4a);
    cmd(rw(0x45, 0, 0, 1, 0, 1));
    out(FIFO, 0); // no-op: the DTL was given with the command
    dma_passes();
    r = result();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[1], 0x20);
    EXPECT_TRUE(io->only({"write"}).empty());
    EXPECT_EQ(io->data, before);
    // The non-DMA read reports the same.
    io->faults.clear();
    io->faults.push_back({"read", -1, -EIO, -1});
    cmd({0x03, 0xaf, 0x03});
    cmd(rw(0x46, 0, 0, 1, 2, 1));
    // MSR already offers data (0xe0: ready, to the host, non-DMA) because the sector is fetched by
    // the first FIFO read. That read returns 0, and the command then moves to its result phase.
    EXPECT_EQ(in(MSR) & 0xe0, 0xe0);
    EXPECT_EQ(in(FIFO), 0);
    r = result();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[1], 0x20);
}

TEST_F(FdcTest, ShortImagesReadAsZerosPastTheirEnd)
{
    TestIo *io;
    make_fdc();
    // 2880 sectors of format, but the image stops inside track 79.
    ASSERT_TRUE(add_drive(medium(2880 * 512, true, &io)));
    // Shrinks the image after the drive has chosen its geometry; a shorter image at realize time
    // would have selected another format. Track 79 side 1 starts at sector 79 * 36 + 18 = 2862, so
    // its first 8 sectors are still present and the other 10 are not.
    ios.back().data.resize(2870 * 512);
    ASSERT_EQ(fdctrl_drive(s, 0)->last_sect, 18);
    reset();
    // Filled with 0xff because SetUp left zeros in RAM: the zeros checked below must have been
    // written by the transfer.
    std::vector<uint8_t> ff(9216, 0xff);
    ram_write(kRam, ff.data(), ff.size());
    dma_setup(kRam, 9216, 0x46);
    cmd(rw(0x46, 79, 1, 1));
    dma_passes();
    std::vector<uint8_t> r = result();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0] & 0xc0, 0x00);
    // Index 7 on the track is sector 2862 + 7 = 2869, the last one in the image. Index 8 is the
    // first beyond it.
    EXPECT_EQ(ram(kRam + 7 * 512, 512), image_bytes(io, 2869 * 512, 512));
    EXPECT_EQ(ram(kRam + 8 * 512, 512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(ram(kRam + 17 * 512, 512), std::vector<uint8_t>(512, 0));
}

// ---- Seeks and READ ID ----

TEST_F(FdcTest, SeekBeyondTheMediumLeavesTheHead)
{
    make_fdc();
    ASSERT_TRUE(add_drive(medium(2880 * 512)));
    reset();
    cmd({0x0f, 0x00, 40});
    EXPECT_TRUE(irq());
    cmd({0x08});
    EXPECT_EQ(result(), (std::vector<uint8_t>{0x20, 40}));
    // Cylinder 85 is beyond the 80 tracks. The seek still interrupts and reports seek end (0x20),
    // but the cylinder in the answer stays 40.
    cmd({0x0f, 0x00, 85});
    EXPECT_TRUE(irq());
    cmd({0x08});
    EXPECT_EQ(result(), (std::vector<uint8_t>{0x20, 40}));
    // RECALIBRATE takes the head back to track 0. Like a seek it has no result phase, and its
    // outcome is fetched with SENSE INTERRUPT.
    cmd({0x07, 0x00});
    cmd({0x08});
    EXPECT_EQ(result(), (std::vector<uint8_t>{0x20, 0}));
    EXPECT_FALSE(in(DIR) & 0x80) << "the seeks cleared the change line";
}

TEST_F(FdcTest, ReadIdAnswersAfterTwentyMilliseconds)
{
    make_fdc();
    ASSERT_TRUE(add_drive(medium(2880 * 512)));
    reset();
    cmd({0x4a, 0x00});
    // One millisecond short of the delay: no interrupt yet, and MSR bit 7 is clear, so the
    // controller takes no bytes meanwhile.
    advance(19 * SCALE_MS);
    EXPECT_FALSE(irq());
    EXPECT_EQ(in(MSR) & 0x80, 0);
    advance(1 * SCALE_MS);
    EXPECT_TRUE(irq());
    std::vector<uint8_t> r = result();
    // Three clean status bytes, then the ID: cylinder 0, head 0, sector 2, and N = 2 for 512
    // bytes.
    EXPECT_EQ(r, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0, 0, 2, 2}));
}

// ---- FIFO transfers ----

TEST_F(FdcTest, FifoReadAndWriteOfAWholeTrack)
{
    TestIo *io;
    make_fdc();
    ASSERT_TRUE(add_drive(medium(2880 * 512, true, &io)));
    reset();
    // Bit 0 of the last SPECIFY byte selects non-DMA mode, which the DOR check sees as a cleared
    // DMA bit.
    cmd({0x03, 0xaf, 0x03});
    EXPECT_EQ(in(DOR) & 0x08, 0) << "SPECIFY with ND turned DMA off";
    cmd(rw(0x46, 5, 0, 1));
    EXPECT_TRUE(irq());
    std::vector<uint8_t> got;
    // 0xf0 includes the non-DMA bit 0x20, which is set in the data phase and clear in the result
    // phase. The loop therefore stops at the first result byte and leaves it for result().
    while ((in(MSR) & 0xf0) == 0xf0) {
        got.push_back(in(FIFO));
    }
    EXPECT_EQ(got, image_bytes(io, 5 * 36 * 512, 9216));
    std::vector<uint8_t> r = result();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0] & 0xc0, 0x00);

    std::vector<uint8_t> data(9216);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i * 13 + 1);
    }
    cmd(rw(0x45, 6, 1, 1));
    size_t n = 0;
    // 0xa0 is ready, host to controller, non-DMA. The bound on n guards the buffer, and the count
    // check after the loop catches a controller that stops early.
    while ((in(MSR) & 0xe0) == 0xa0 && n < data.size()) {
        out(FIFO, data[n++]);
    }
    EXPECT_EQ(n, data.size());
    r = result();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0] & 0xc0, 0x00);
    EXPECT_EQ(image_bytes(io, (6 * 2 + 1) * 18 * 512, 9216), data);
}

// ---- The ISA wrapper ----

TEST_F(FdcTest, NoDmaChannelAndPortBase)
{
    // The all-ones channel number means no DMA, so DOR reads 0x04 without the DMA bit 0x08.
    make_fdc({}, nullptr, 0xffffffff);
    EXPECT_EQ(in(DOR), 0x04);
    EXPECT_EQ(in(SRA), 0xff) << "base + 0 is not decoded";
    EXPECT_EQ(in(6), 0xff);
    EXPECT_EQ(in(SRB), 0xc0);
    // Moves the whole register block: MSR answers at 0x370 + 4, and in(), which still uses the old
    // base, reads 0xff from undecoded ports.
    isa_fdc_set_iobase(dev, 0x370);
    EXPECT_EQ(cpu_inb(0x374), 0x80);
    EXPECT_EQ(cpu_inb(0x372), 0x04);
    EXPECT_EQ(cpu_inb(0x371), 0xc0);
    EXPECT_EQ(cpu_inb(0x377), 0x80) << "a new controller's change line";
    EXPECT_EQ(in(MSR), 0xff) << "the old base is gone";
    isa_fdc_set_enabled(dev, false);
    EXPECT_EQ(cpu_inb(0x374), 0xff);
    isa_fdc_set_enabled(dev, true);
    EXPECT_EQ(cpu_inb(0x374), 0x80);
}

// ---- State ----

// The state as a stream carries it: a section end follows, which the
// loader peeks at when looking for more subsections.
static std::vector<uint8_t> save(FDCtrl *s)
{
    std::vector<uint8_t> bytes = zuvo_test_save_bytes([&](ZUVOFile *f) {
        // ASSERT leaves just the lambda, so after a failure save() still returns the bytes written
        // up to then.
        ASSERT_EQ(vmstate_save_state(f, &vmstate_fdc, s, nullptr, &error_abort), 0);
    });
    bytes.push_back(0);
    return bytes;
}

static bool load(FDCtrl *s, const std::vector<uint8_t> &bytes, std::string *why = nullptr)
{
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    // The 2 is the version the stream is taken to have; it is passed here because these bytes hold
    // no section header. WHY is filled only if loading reports an error.
    int ret = vmstate_load_state(f, &vmstate_fdc, s, 2, &err);
    zuvo_fclose(f);
    if (err) {
        if (why) {
            *why = error_get_pretty(err);
        }
        error_free(err);
    }
    return ret == 0;
}

TEST_F(FdcTest, StateRoundTrips)
{
    make_fdc();
    ASSERT_TRUE(add_drive(medium(2880 * 512)));
    reset();
    // Moves the head off track 0, so that the check after loading cannot be met by a default
    // value.
    cmd({0x0f, 0x00, 7});
    cmd({0x08});
    result();
    // READ ID pending across the stream.
    cmd({0x4a, 0x00});
    std::vector<uint8_t> bytes = save(s);
    // Removes the running timer and the pending phase. The interrupt 20 ms later can then come
    // only from a timer that loading has armed again.
    timer_del(s->result_timer);
    fdctrl_reset(s, false);
    ASSERT_TRUE(load(s, bytes));
    EXPECT_EQ(fdctrl_drive(s, 0)->track, 7);
    EXPECT_EQ(s->phase, 2);
    advance(20 * SCALE_MS);
    EXPECT_TRUE(irq());
    EXPECT_EQ(result().size(), 7u);

    // A phase that the MSR does not tell comes with its own subsection.
    s->phase = 3;
    bytes = save(s);
    s->phase = 1;
    ASSERT_TRUE(load(s, bytes));
    EXPECT_EQ(s->phase, 3);
    // The controller outlives the test, so the forced phase must not stay behind.
    fdctrl_reset(s, false);
}

TEST_F(FdcTest, CraftedStatesAreRefused)
{
    make_fdc();
    ASSERT_TRUE(add_drive(medium(2880 * 512)));
    struct Case {
        const char *what;
        // A plain function pointer is enough, as the lambdas capture nothing.
        void (*craft)(FDCtrl *);
        const char *why;
    };
    const Case cases[] = {
        {"phase", [](FDCtrl *c) { c->phase = 4; }, "fdc: phase 4 out of range"},
        {"data_dir", [](FDCtrl *c) { c->data_dir = 6; }, "fdc: data direction 6 out of range"},
        {"reset_sensei", [](FDCtrl *c) { c->reset_sensei = 5; },
         "fdc: 5 owed reset answers out of range"},
        {"head", [](FDCtrl *c) { c->drives[1].head = 2; }, "fdrive: head 2 out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fdctrl_reset(s, false);
        // The bad value goes straight into the live state, since the ports would not produce it.
        // Saving does not reject it; the check under test is made on loading.
        c.craft(s);
        std::vector<uint8_t> bytes = save(s);
        fdctrl_reset(s, false);
        // The head is put back by hand so that the "head" case does not leak into the next one.
        s->drives[1].head = 0;
        std::string why;
        EXPECT_FALSE(load(s, bytes, &why));
        // Searches for the text within the message, so a prefix or suffix added on the way does
        // not matter.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    fdctrl_reset(s, false);
    s->drives[1].head = 0;
    // The position starts 15 short of the length, so 64 reads go past the end of the answer as
    // well as far beyond the FIFO's size. Such a state loads, and the index has to be bounded at
    // the time of each access.
    s->data_pos = 0xfffffff0;
    s->data_len = 0xffffffff;
    // Ready, to the host and busy: the result phase as MSR shows it, so that FIFO reads do fetch
    // bytes.
    s->msr = 0xc0 | 0x10;
    s->phase = 3;
    std::vector<uint8_t> bytes = save(s);
    std::string why;
    ASSERT_TRUE(load(s, bytes, &why)) << why;
    for (int i = 0; i < 64; i++) {
        in(FIFO); // stays inside the FIFO by the modulo
    }
    fdctrl_reset(s, false);
}

// ---- Real images ----

TEST_F(FdcTest, BootSectorsOfMkfsAndMformatImages)
{
    if (system("command -v mkfs.fat >/dev/null && command -v mformat >/dev/null") != 0) {
        GTEST_SKIP() << "dosfstools and mtools are needed";
    }
    struct Case {
        // A printf format with one %s for the image path.
        const char *make;
        uint64_t size;
    };
    const Case cases[] = {
        {"mkfs.fat -C %s 1440 >/dev/null", 1474560},
        {"mformat -C -f 720 -i %s ::", 737280},
        {"mformat -C -f 1440 -i %s ::", 1474560},
        {"mformat -C -f 2880 -i %s ::", 2949120},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.make);
        std::string path = zuvo_test_tmpdir() + "/fd" + std::to_string(n++) + ".img";
        // mkfs.fat -C refuses to create a file that exists, so an image left by an earlier run has
        // to go.
        unlink(path.c_str());
        char buf[512];
        snprintf(buf, sizeof(buf), c.make, path.c_str());
        ASSERT_EQ(system(buf), 0);
        std::string hello = zuvo_test_tmpdir() + "/hello.txt";
        FILE *h = fopen(hello.c_str(), "w");
        fputs("hello from the host\n", h);
        fclose(h);
        snprintf(buf, sizeof(buf), "mcopy -i %s %s ::HELLO.TXT", path.c_str(), hello.c_str());
        ASSERT_EQ(system(buf), 0);
        // The reference copy is read through the host before the drive opens the image.
        std::vector<uint8_t> boot(512);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_EQ(pread(fd, boot.data(), 512, 0), 512);
        close(fd);
        make_fdc();
        ASSERT_TRUE(add_drive(file_backend(path)));
        reset();
        FDrive *d = fdctrl_drive(s, 0);
        // Checks the geometry against the file size: 9 * 80 * 2 * 512 = 737280 for the 720 KB
        // image.
        EXPECT_EQ((uint64_t)d->last_sect * d->max_track * 2 * 512, c.size);
        // The images need different data rates, and a read at the wrong one would abort before any
        // data moved.
        out(DIR, d->media_rate);
        dma_setup(kRam, 512, 0x46);
        cmd(rw(0x46, 0, 0, 1, 2, 1));
        dma_passes();
        EXPECT_EQ(result().size(), 7u);
        EXPECT_EQ(ram(kRam, 512), boot) << "by DMA";
        // Switches to non-DMA mode, so the same sector is read again by the other path and
        // compared with the same bytes.
        cmd({0x03, 0xaf, 0x03});
        cmd(rw(0x46, 0, 0, 1, 2, 1));
        std::vector<uint8_t> got;
        while ((in(MSR) & 0xf0) == 0xf0) {
            got.push_back(in(FIFO));
        }
        EXPECT_EQ(got, boot) << "through the FIFO";
        EXPECT_EQ(result().size(), 7u);
    }
}

} // namespace
