// The IDE core through the guest's path: task-file registers on the PIIX
// function's legacy ports, the data port windows, software reset, sector
// addressing, buffered reads, the error policy with its restart, and the
// drive and channel state on a memory stream.
#include "ide-fixture.h"
#include "block/block_int.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"

namespace
{

// Drives an emulated IDE channel the way a guest would, through port reads and writes, and then
// checks the device structs behind those ports. Most cases plug a disk whose sectors hold a known
// byte, touch registers or call a core function directly, and compare the result with a table.
// Block requests finish only when the backend is drained and the main loop has run, so checks made
// before that see the request in flight and checks after it see the outcome. The state cases add a
// save and load through memory on top of the same setup, and disturb the live device in between so
// that a match must come from the stream.
class IdeCoreTest : public IdeTest
{
  protected:
    // A 1 MiB raw image holding byte (offset / 512) in every sector.
    BlockBackend *patterned_backend(const char *name)
    {
        std::string path = image(name, 1 << 20);
        int fd = open(path.c_str(), O_WRONLY);
        std::vector<uint8_t> sec(512);
        // The fill byte wraps every 256 sectors: sector 4 and sector 260 both hold 0x04. Tests
        // that tell sectors apart by content must stay within one such span.
        for (int i = 0; i < 2048; i++) {
            memset(sec.data(), i & 0xff, sec.size());
            EXPECT_EQ(pwrite(fd, sec.data(), sec.size(), (off_t)i * 512), 512);
        }
        close(fd);
        return open_backend(path);
    }
    DeviceState *disk(int ch, int unit, const char *name = "disk.img")
    {
        return plug("ide-hd", ch, patterned_backend(name),
                    [&](DeviceState *d) { zdev_prop_set_uint32(d, "unit", (uint32_t)unit); });
    }
};

TEST_F(IdeCoreTest, EmptyChannelReadsZeroFromEveryRegister)
{
    for (int ch = 0; ch < 2; ch++) {
        SCOPED_TRACE(ch);
        set_reg(ch, 6, 0xa0);
        // A non-zero value is written first, so the zero read back below cannot be just an
        // untouched register.
        set_reg(ch, 2, 0x55);
        for (int r = 0; r < 8; r++) {
            EXPECT_EQ(reg(ch, r), 0u) << "register " << r;
        }
        EXPECT_EQ(reg(ch, 0, 2), 0u);
        EXPECT_EQ(reg(ch, 0, 4), 0u);
        EXPECT_EQ(in(ctl_port(ch)), 0u);
        // Bit 4 of the device register picks the unit, so 0xa0 addresses unit 0 and 0xb0 unit 1.
        // The empty channel must read zero for either.
        set_reg(ch, 6, 0xb0);
        EXPECT_EQ(reg(ch, 7), 0u);
    }
}

TEST_F(IdeCoreTest, UnitOneWithoutDriveReadsZeroStatusAndItsResetValues)
{
    ASSERT_NE(disk(0, 0), nullptr);
    // Selects the empty slot while unit 0 is occupied. This differs from an empty channel: the
    // registers answer with contents, and only the status stays 0, which tells a guest that no
    // drive is there.
    set_reg(0, 6, 0xb0);
    static const struct {
        int reg;
        uint32_t value;
    } table[] = {
        {1, 0x00}, {2, 0x01}, {3, 0x01}, {4, 0xff}, {5, 0xff}, {6, 0xb0}, {7, 0x00},
    };
    for (const auto &t : table) {
        EXPECT_EQ(reg(0, t.reg), t.value) << "register " << t.reg;
    }
    EXPECT_EQ(in(ctl_port(0)), 0u);
    // Unit 0 answers with its own.
    set_reg(0, 6, 0xa0);
    // 0x50 is ready plus seek complete, the idle status of a disk.
    EXPECT_EQ(reg(0, 7), 0x50u);
    EXPECT_EQ(reg(0, 4), 0u);
}

TEST_F(IdeCoreTest, HobReadsThePreviousValueOfBothDrives)
{
    ASSERT_NE(disk(0, 0), nullptr);
    static const int regs[] = {2, 3, 4, 5};
    // Each register is written twice so that the first value moves into its high-order copy.
    // Register 2 gets 0x22 and then 0x44, so it must show 0x22 with HOB set and 0x44 without. The
    // largest product, 0x22 * 5 = 0xaa, still fits in a byte.
    for (int r : regs) {
        set_reg(0, r, 0x11 * r);
        set_reg(0, r, 0x22 * r);
    }
    out(ctl_port(0), 0x80);
    for (int r : regs) {
        EXPECT_EQ(reg(0, r), 0x11u * r) << r;
    }
    // Any register write clears HOB again.
    set_reg(0, 1, 0);
    for (int r : regs) {
        EXPECT_EQ(reg(0, r), 0x22u * r) << r;
    }
    // The slot without a drive received the same writes.
    EXPECT_EQ(bus(0)->ifs[1].hob_nsector, 0x22);
    EXPECT_EQ(bus(0)->ifs[1].nsector, 0x44u);
}

TEST_F(IdeCoreTest, DataPortWindowDirectionAndEnd)
{
    ASSERT_NE(disk(0, 0), nullptr);
    IDEState *s = &bus(0)->ifs[0];
    for (int i = 0; i < 8; i++) {
        s->io_buffer[i] = (uint8_t)(0x10 + i);
    }
    // Opens an eight-byte read window without any command, which lets the test choose the exact
    // length. The reads below use 2 + 2 + 4 bytes, and DRQ must fall on the last of them.
    ide_transfer_start(s, s->io_buffer, 8, ide_transfer_stop);
    EXPECT_EQ(reg(0, 7) & DRQ_STAT, DRQ_STAT);
    // A write into a read window goes nowhere and does not advance.
    set_reg(0, 0, 0xbeef, 2);
    // The byte read still consumes two bytes, which is why the next word starts at 0x12 and not at
    // 0x11. It also shows that the ignored write left the position at 0.
    EXPECT_EQ(reg(0, 0), 0x10u) << "a byte read is the low byte of a word read";
    EXPECT_EQ(reg(0, 0, 2), 0x1312u);
    EXPECT_EQ(reg(0, 0, 4), 0x17161514u);
    EXPECT_EQ(reg(0, 7) & DRQ_STAT, 0u);
    EXPECT_EQ(reg(0, 0, 2), 0u) << "after the window";
    EXPECT_EQ(reg(0, 7) & DRQ_STAT, 0u);

    // A 32-bit access that would pass the end is ignored.
    ide_transfer_start(s, s->io_buffer, 2, ide_transfer_stop);
    // Four bytes do not fit in the two that remain. The access returns 0 and leaves the position
    // alone, so the word read after it still gets both bytes and closes the window.
    EXPECT_EQ(reg(0, 0, 4), 0u);
    EXPECT_EQ(reg(0, 0, 2), 0x1110u);
    EXPECT_EQ(reg(0, 7) & DRQ_STAT, 0u);

    // 8-bit transfers move one byte per word access.
    s->io8 = true;
    // The same two-byte window now takes two word reads, each returning one byte with a zero upper
    // half.
    ide_transfer_start(s, s->io_buffer, 2, ide_transfer_stop);
    EXPECT_EQ(reg(0, 0, 2), 0x10u);
    EXPECT_EQ(reg(0, 0, 2), 0x11u);
    EXPECT_EQ(reg(0, 7) & DRQ_STAT, 0u);
    s->io8 = false;
}

TEST_F(IdeCoreTest, SoftwareResetGivesTheSignatureOnlyFromTheJob)
{
    ASSERT_NE(disk(0, 0), nullptr);
    // No unit is given here; the CD drive lands in the free slot, unit 1, as the table below
    // relies on.
    ASSERT_NE(plug("ide-cd", 0, nullptr), nullptr);
    set_reg(0, 2, 0x33);
    set_reg(0, 4, 0x44);
    out(ctl_port(0), IDE_CTRL_RESET);
    // Busy now, nothing reset yet; writes other than commands are ignored.
    EXPECT_EQ(reg(0, 7) & BUSY_STAT, BUSY_STAT);
    // The old values 0x33 and 0x44 must survive this write. They are read from the struct rather
    // than through the ports, because the channel is still busy.
    set_reg(0, 2, 0x99);
    EXPECT_EQ(bus(0)->ifs[0].nsector, 0x33u);
    EXPECT_EQ(bus(0)->ifs[0].lcyl, 0x44);
    // The reset itself runs as a job on the main loop, so the signature cannot appear before this
    // call. The reset bit is released only afterwards.
    drain_main_loop();
    out(ctl_port(0), 0);
    // After reset both units report count 1 and sector 1, and the cylinder pair tells them apart:
    // 0x00/0x00 is a disk, 0x14/0xeb a packet device. The packet device also shows status 0
    // instead of ready, so a guest must look at the signature before deciding that the slot is
    // empty.
    static const struct {
        int unit;
        uint32_t status, error, nsector, sector, lcyl, hcyl;
    } table[] = {
        {0, 0x50, 0x01, 1, 1, 0x00, 0x00},
        {1, 0x00, 0x01, 1, 1, 0x14, 0xeb},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.unit);
        set_reg(0, 6, t.unit ? 0xb0 : 0xa0);
        EXPECT_EQ(in(ctl_port(0)), t.status) << "the alternate status";
        EXPECT_EQ(reg(0, 1), t.error);
        EXPECT_EQ(reg(0, 2), t.nsector);
        EXPECT_EQ(reg(0, 3), t.sector);
        EXPECT_EQ(reg(0, 4), t.lcyl);
        EXPECT_EQ(reg(0, 5), t.hcyl);
    }
}

TEST_F(IdeCoreTest, CommandsNotAllowedForTheKindAbort)
{
    ASSERT_NE(disk(1, 0), nullptr);
    // No command, packet commands and DEVICE RESET on a disk.
    for (uint32_t op : {0x00u, 0xffu, 0xa0u, 0xa1u, 0x08u, 0x38u}) {
        SCOPED_TRACE(op);
        // Lowered by hand, so a level of 1 after the command must have been raised by that
        // command.
        piix_isa_level[15] = 0;
        set_reg(1, 7, op);
        EXPECT_EQ(piix_isa_level[15], 1) << "interrupt";
        // 0x41 is ready plus error, and 0x04 in the error register is command aborted. The
        // alternate status has to be read before the normal one, since the normal read
        // acknowledges the interrupt and would hide whether the alternate read had done so.
        EXPECT_EQ(in(ctl_port(1)), 0x41u);
        EXPECT_EQ(reg(1, 1), 0x04u);
        EXPECT_EQ(piix_isa_level[15], 1) << "the alternate status keeps it";
        EXPECT_EQ(reg(1, 7), 0x41u);
        EXPECT_EQ(piix_isa_level[15], 0) << "the status read lowers it";
    }
    // With nIEN no interrupt.
    out(ctl_port(1), IDE_CTRL_DISABLE_IRQ);
    // The last status read in the loop left the line low, so any interrupt from this aborted
    // command would show as 1.
    set_reg(1, 7, 0x00);
    EXPECT_EQ(piix_isa_level[15], 0);
}

TEST_F(IdeCoreTest, SectorAddressRoundTrips)
{
    // The address functions need just the geometry and the task-file fields, so a bare struct
    // without drive or bus will do. With 16 heads of 63 sectors a cylinder has 1008 sectors, hence
    // 63 is the first sector of the next head and 1008 the first of the next cylinder.
    IDEState s = {};
    s.heads = 16;
    s.sectors = 63;
    static const struct {
        const char *what;
        uint8_t select;
        uint8_t lba48;
        int64_t sector;
    } table[] = {
        {"CHS first", 0xa0, 0, 0},
        {"CHS within a track", 0xa0, 0, 62},
        {"CHS next head", 0xa0, 0, 63},
        {"CHS next cylinder", 0xa0, 0, 1008},
        {"CHS last", 0xa0, 0, 65535LL * 1008 + 1007},
        {"LBA28", 0xe0, 0, 0x0abcdef1},
        {"LBA28 top", 0xe0, 0, 0x0fffffff},
        {"LBA48", 0xe0, 1, 0x123456789abcLL},
        {"LBA48 top", 0xe0, 1, 0xffffffffffffLL},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.what);
        s.select = t.select;
        s.lba48 = t.lba48;
        ide_set_sector(&s, t.sector);
        EXPECT_EQ(ide_get_sector(&s), t.sector);
        // Only the upper four bits are compared. The lower four carry the head in CHS mode or
        // address bits 24 to 27 in LBA28, so they change with the sector: 0x0abcdef1 puts 0xa
        // there.
        EXPECT_EQ(s.select & 0xf0, t.select & 0xf0) << "the mode bits stay";
    }
    // CHS 0/0/1 is sector 0; a sector field of 0 is before the disk.
    s.select = 0xa0;
    s.lba48 = 0;
    s.hcyl = s.lcyl = 0;
    s.sector = 1;
    EXPECT_EQ(ide_get_sector(&s), 0);
    s.sector = 0;
    // Sector numbers count from 1 within a track, and the formula subtracts that 1, so a field of
    // 0 gives -1. Callers have to treat a negative result as out of range.
    EXPECT_EQ(ide_get_sector(&s), -1);
    // CHS 2/3/4 by hand.
    s.lcyl = 2;
    s.select = 0xa3;
    s.sector = 4;
    // Cylinder 2, head 3, sector 4: (2 * 16 + 3) * 63 + (4 - 1) = 2208.
    EXPECT_EQ(ide_get_sector(&s), (2 * 16 + 3) * 63 + 3);
}

// Records one completion. The initial ret of 1 is neither success nor a negative errno, so a
// callback that never ran stands out, and the counter exposes one that ran twice.
struct ReadResult {
    int calls = 0;
    int ret = 1;
};
void record_read(void *opaque, int ret)
{
    ReadResult *r = static_cast<ReadResult *>(opaque);
    r->calls++;
    r->ret = ret;
}

TEST_F(IdeCoreTest, BufferedReadsAreBoundedAndCancelOrphans)
{
    ASSERT_NE(disk(0, 0), nullptr);
    IDEState *s = &bus(0)->ifs[0];
    // Two more than the constant: indices 0 to IDE_MAX_BUFFERED_REQUESTS are accepted and the one
    // after them is refused. The vectors below get their full size up front, because the requests
    // keep pointers to their elements until completion.
    constexpr int kReqs = IDE_MAX_BUFFERED_REQUESTS + 2;
    std::vector<std::vector<uint8_t>> bufs(kReqs, std::vector<uint8_t>(512, 0xaa));
    std::vector<ZUVOIOVector> iovs(kReqs);
    std::vector<ReadResult> results(kReqs);
    for (int i = 0; i < kReqs; i++) {
        zuvo_iovec_init_buf(&iovs[i], bufs[i].data(), 512);
        // Request i reads sector i + 1, so the expected bytes start at 1 and never equal the 0xaa
        // fill. Nothing is drained inside the loop, which keeps the requests outstanding together
        // so that the limit is reached.
        ide_buffered_readv(s, i + 1, &iovs[i], 1, record_read, &results[i]);
    }
    blk_drain(s->blk);
    drain_main_loop();
    for (int i = 0; i < kReqs; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].calls, 1);
        if (i <= IDE_MAX_BUFFERED_REQUESTS) {
            EXPECT_EQ(results[i].ret, 0);
            EXPECT_EQ(bufs[i][0], i + 1);
        } else {
            EXPECT_EQ(results[i].ret, -EIO) << "more than 16 outstanding";
            EXPECT_EQ(bufs[i][0], 0xaa);
        }
    }
    EXPECT_TRUE(ZLIST_EMPTY(&s->buffered_requests));

    // Cancelled: the caller hears -ECANCELED at once and may free its
    // buffer; the late completion copies nothing into it.
    uint8_t *victim = static_cast<uint8_t *>(g_malloc(512));
    memset(victim, 0xaa, 512);
    ZUVOIOVector iov;
    zuvo_iovec_init_buf(&iov, victim, 512);
    ReadResult r;
    ide_buffered_readv(s, 7, &iov, 1, record_read, &r);
    // The callback must run inside this call. The buffer is freed before the drain, so a late copy
    // would write into released memory.
    ide_cancel_dma_sync(s);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.ret, -ECANCELED);
    EXPECT_EQ(victim[0], 0xaa);
    g_free(victim);
    blk_drain(s->blk);
    drain_main_loop();
    // Still one call: the late completion must not report a second time, yet it must take its
    // entry off the list.
    EXPECT_EQ(r.calls, 1);
    EXPECT_TRUE(ZLIST_EMPTY(&s->buffered_requests));
}

TEST_F(IdeCoreTest, ErrorPolicies)
{
    ASSERT_NE(disk(0, 0), nullptr);
    IDEState *s = &bus(0)->ifs[0];
    // Report fails the command with ready plus error and abort. Ignore returns false, leaving the
    // caller to carry on. Stop returns true but leaves status and error alone and stores the retry
    // flags for a later restart. The ENOSPC policy stops just for a full medium, so the EIO used
    // here is reported.
    static const struct {
        BlockdevOnError policy;
        bool handled;
        uint8_t status, error;
        int error_status;
    } table[] = {
        {BLOCKDEV_ON_ERROR_REPORT, true, 0x41, 0x04, 0},
        {BLOCKDEV_ON_ERROR_IGNORE, false, 0x58, 0x00, 0},
        {BLOCKDEV_ON_ERROR_STOP, true, 0x58, 0x00, IDE_RETRY_PIO | IDE_RETRY_READ},
        {BLOCKDEV_ON_ERROR_ENOSPC, true, 0x41, 0x04, 0},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.policy);
        blk_set_on_error(s->blk, t.policy, t.policy);
        s->status = 0x58;
        s->error = 0;
        bus(0)->error_status = 0;
        ide_set_retry(s);
        EXPECT_EQ(ide_handle_rw_error(s, EIO, IDE_RETRY_PIO | IDE_RETRY_READ), t.handled);
        EXPECT_EQ(s->status, t.status);
        EXPECT_EQ(s->error, t.error);
        EXPECT_EQ(bus(0)->error_status, t.error_status);
    }
    bus(0)->error_status = 0;
}

TEST_F(IdeCoreTest, RestartDispatchesByTheRetryFlags)
{
    ASSERT_NE(disk(0, 0), nullptr);
    IDEState *s = &bus(0)->ifs[0];
    // The read flag decides between the two PIO directions, and flush has its own request. A retry
    // that belongs to the bus-master side, or no flags at all, must start nothing here.
    static const struct {
        int flags;
        bool issues;       // a request is in flight afterwards
        EndTransferFunc *end; // the window the completion opens
    } table[] = {
        {IDE_RETRY_PIO | IDE_RETRY_READ, true, ide_sector_read},
        {IDE_RETRY_PIO, true, ide_sector_write},
        {IDE_RETRY_FLUSH, true, nullptr},
        {IDE_RETRY_HBA, false, nullptr},
        {0, false, nullptr},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.flags);
        // The address is set up again for each row, because a completed read or write moves it
        // from 4 to 5. 0xe0 selects LBA mode, so sector 4 is LBA 4.
        s->select = 0xe0;
        s->sector = 4;
        s->lcyl = s->hcyl = 0;
        s->nsector = 1;
        s->req_nb_sectors = 1;
        s->status = READY_STAT;
        bus(0)->unit = 0;
        bus(0)->error_status = t.flags;
        ide_restart_bh(bus(0));
        EXPECT_EQ(bus(0)->error_status, 0);
        // Must be checked before the drain, which completes the request and clears the pointer.
        EXPECT_EQ(s->pio_aiocb != nullptr, t.issues);
        blk_drain(s->blk);
        drain_main_loop();
        EXPECT_EQ(s->pio_aiocb, nullptr);
        if (t.end == ide_sector_read) {
            EXPECT_EQ(s->end_transfer_func, ide_sector_read) << "the block is offered";
            EXPECT_EQ(reg(0, 0, 2), 0x0404u) << "sector 4 read again";
            EXPECT_EQ(ide_get_sector(s), 5);
        } else if (t.end == ide_sector_write) {
            EXPECT_EQ(ide_get_sector(s), 5) << "written again at the same sector";
        }
        // Closes the window the read opened, so the next row does not inherit its DRQ or end
        // function.
        ide_transfer_stop(s);
    }
}

TEST_F(IdeCoreTest, RestartOfAnUnknownFlagValueAborts)
{
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork, which matters when the process may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_NE(disk(0, 0), nullptr);
    bus(0)->error_status = 0x01;
    EXPECT_DEATH(ide_restart_bh(bus(0)), "");
    // The restart ran in the child process, so the bad value is still set in this one.
    bus(0)->error_status = 0;
}

// ---- Device state --------------------------------------------------------------------

class IdeStateTest : public IdeCoreTest
{
  protected:
    // Serialises one section into bytes. A failure to save aborts the test program, so callers
    // need no check.
    std::vector<uint8_t> save(const VMStateDescription *vmsd, void *opaque)
    {
        return zuvo_test_save_bytes(
            [&](ZUVOFile *f) { vmstate_save_state(f, vmsd, opaque, nullptr, &error_abort); });
    }
    // Feeds the bytes back into the live object and returns the loader's code, dropping the error
    // text so that refusal cases can compare the number. The caller names the section version: 3
    // for a drive and 1 for a channel in these tests.
    int load(const VMStateDescription *vmsd, void *opaque, const std::vector<uint8_t> &b,
             int version)
    {
        ZUVOFile *f = zuvo_test_input(b);
        Error *err = nullptr;
        int ret = vmstate_load_state(f, vmsd, opaque, version, &err);
        error_free(err);
        zuvo_fclose(f);
        return ret;
    }
};

TEST_F(IdeStateTest, PioWindowResumesAtTheSameOffset)
{
    ASSERT_NE(disk(0, 0), nullptr);
    IDEState *s = &bus(0)->ifs[0];
    for (int i = 0; i < 512; i++) {
        s->io_buffer[i] = (uint8_t)i;
    }
    s->heads = 4; // an INITIALIZE DEVICE PARAMETERS translation
    s->sectors = 17;
    ide_transfer_start(s, s->io_buffer, 512, ide_sector_read);
    // Fifty word reads leave the position at byte 100. After loading, the next word must be bytes
    // 100 and 101, 0x64 and 0x65, read as 0x6564.
    for (int i = 0; i < 50; i++) {
        reg(0, 0, 2);
    }
    std::vector<uint8_t> drive = save(&vmstate_ide_drive, s);
    std::vector<uint8_t> channel = save(&vmstate_ide_bus, bus(0));

    ide_bus_reset(bus(0));
    // With the window reset and the buffer zeroed, both position and data have to come from the
    // stream.
    memset(s->io_buffer, 0, 512);
    ASSERT_EQ(load(&vmstate_ide_drive, s, drive, 3), 0);
    ASSERT_EQ(load(&vmstate_ide_bus, bus(0), channel, 1), 0);
    // Compared as offsets, since the window is kept as pointers into the buffer and the stream has
    // to restore them relative to it.
    EXPECT_EQ(s->data_ptr - s->io_buffer, 100);
    EXPECT_EQ(s->data_end - s->io_buffer, 512);
    EXPECT_EQ(s->end_transfer_func, ide_sector_read);
    EXPECT_EQ(s->heads, 4);
    EXPECT_EQ(s->sectors, 17);
    EXPECT_EQ(reg(0, 0, 2), 0x6564u);
    EXPECT_EQ(reg(0, 7) & DRQ_STAT, DRQ_STAT);
    ide_transfer_stop(s);
}

TEST_F(IdeStateTest, EverySectionRoundTrips)
{
    ASSERT_NE(disk(0, 0), nullptr);
    IDEState *s = &bus(0)->ifs[0];
    s->identify_set = 1;
    // Low byte of word 85; bit 5 there says that the write cache is enabled.
    s->identify_data[85 * 2] = 0x20; // write cache on
    s->tray_open = true;
    s->events.new_media = true;
    s->reset_reverts = true;
    s->heads = 2;
    s->cdrom_changed = 2;
    bus(0)->error_status = IDE_RETRY_DMA | IDE_RETRY_READ;
    bus(0)->retry_unit = 0;
    bus(0)->retry_sector_num = 0x123456789LL;
    bus(0)->retry_nsector = 77;
    bus(0)->cmd = IDE_CTRL_DISABLE_IRQ;
    std::vector<uint8_t> drive = save(&vmstate_ide_drive, s);
    std::vector<uint8_t> channel = save(&vmstate_ide_bus, bus(0));
    IDEState saved = *s;
    // Turned off after the save, so the check below passes only if loading turns the cache back
    // on.
    blk_set_enable_write_cache(s->blk, false);

    ide_bus_reset(bus(0));
    s->identify_set = 0;
    s->tray_open = false;
    s->events.new_media = false;
    bus(0)->error_status = 0;
    bus(0)->retry_nsector = 0;
    ASSERT_EQ(load(&vmstate_ide_drive, s, drive, 3), 0);
    ASSERT_EQ(load(&vmstate_ide_bus, bus(0), channel, 1), 0);
    EXPECT_EQ(s->identify_set, 1);
    EXPECT_EQ(memcmp(s->identify_data, saved.identify_data, 512), 0);
    EXPECT_TRUE(s->tray_open);
    EXPECT_TRUE(s->events.new_media);
    EXPECT_TRUE(s->reset_reverts);
    EXPECT_EQ(s->heads, 2);
    EXPECT_EQ(s->cdrom_changed, 2);
    EXPECT_TRUE(blk_enable_write_cache(s->blk)) << "from IDENTIFY word 85";
    EXPECT_EQ(bus(0)->error_status, IDE_RETRY_DMA | IDE_RETRY_READ);
    EXPECT_EQ(bus(0)->retry_sector_num, 0x123456789LL);
    EXPECT_EQ(bus(0)->retry_nsector, 77u);
    EXPECT_EQ(bus(0)->cmd, IDE_CTRL_DISABLE_IRQ);
    bus(0)->error_status = 0;
    s->tray_open = false;
    s->events.new_media = false;
    s->identify_set = 0;
}

TEST_F(IdeStateTest, CraftedStreamsAreRefused)
{
    ASSERT_NE(disk(0, 0), nullptr);
    IDEState *s = &bus(0)->ifs[0];
    // One bad stream: craft spoils the live state, and channel says whether the bus or the drive
    // section is saved and loaded.
    struct Case {
        const char *what;
        bool channel;
        std::function<void()> craft;
    };
    // Each row breaks one rule: a unit is 0 or 1, a multiple count is a power of two within a
    // small limit, sizes are not negative, and heads do not exceed 16, as the head field has four
    // bits. Rows about transfer sizes open a window first, so the bad size belongs to a transfer
    // in progress.
    const Case table[] = {
        {"selected unit 7", true, [&] { bus(0)->unit = 7; }},
        {"retry unit 7", true,
         [&] {
             bus(0)->error_status = IDE_RETRY_PIO;
             bus(0)->retry_unit = 7;
         }},
        {"unknown retry flags", true, [&] { bus(0)->error_status = 0x201; }},
        {"multiple count 65536", false, [&] { s->mult_sectors = 65536; }},
        {"multiple count 3", false, [&] { s->mult_sectors = 3; }},
        {"block of 65536 sectors", false,
         [&] {
             ide_transfer_start(s, s->io_buffer, 512, ide_sector_read);
             s->req_nb_sectors = 65536;
         }},
        {"negative elementary size", false,
         [&] {
             ide_transfer_start(s, s->io_buffer, 512, ide_transfer_stop);
             s->elementary_transfer_size = -1;
         }},
        {"negative packet size", false,
         [&] {
             ide_transfer_start(s, s->io_buffer, 512, ide_transfer_stop);
             s->packet_transfer_size = -2;
         }},
        {"heads 17", false, [&] { s->heads = 17; }},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.what);
        ide_bus_reset(bus(0));
        bus(0)->error_status = 0;
        bus(0)->retry_unit = 0xff;
        c.craft();
        std::vector<uint8_t> b =
            c.channel ? save(&vmstate_ide_bus, bus(0)) : save(&vmstate_ide_drive, s);
        // The live state is made valid again before loading, so a refusal must be caused by the
        // bytes.
        ide_bus_reset(bus(0));
        bus(0)->error_status = 0;
        int ret = c.channel ? load(&vmstate_ide_bus, bus(0), b, 1)
                            : load(&vmstate_ide_drive, s, b, 3);
        EXPECT_EQ(ret, -EINVAL);
        // These fields are put back by hand, since the crafting or the refused load may have left
        // bad values in them and the next row would then save two faults instead of one.
        s->elementary_transfer_size = 0;
        s->packet_transfer_size = 0;
        s->req_nb_sectors = 0;
        s->mult_sectors = 16;
        bus(0)->unit = 0;
        bus(0)->error_status = 0;
        bus(0)->retry_unit = 0xff;
        ide_transfer_stop(s);
    }
    // The retry units that exist are taken.
    for (uint8_t unit : {0, 1, 0xff}) {
        bus(0)->error_status = IDE_RETRY_PIO;
        bus(0)->retry_unit = unit;
        std::vector<uint8_t> b = save(&vmstate_ide_bus, bus(0));
        EXPECT_EQ(load(&vmstate_ide_bus, bus(0), b, 1), 0) << (int)unit;
    }
    bus(0)->error_status = 0;
}

} // namespace
