// The floppy controller core: registers, command phases, the FIFO, the ISA
// DMA transfer and the commands; the two drive slots with the media
// geometry table, the "floppy" drive device and its bus; state migration.
#include "util/osdep.h"
#include "hw/block/fdc-internal.h"
#include "block/block-backend.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/accounting.h"
#include "block/blockdev.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/log.h"
#include "util/module.h"

// Models the controller as a state machine driven by port accesses. Command bytes collect in a
// sector-sized buffer, the first byte selects a handler and its parameter count, and the handler
// returns to the command phase, starts a transfer or leaves result bytes. Sector data uses the
// same buffer, moved by the DMA callback or byte by byte through the data port. The phase field
// and the status bits must agree, so changes go through the phase helpers. Realize has to set up
// the buffer and the command table before the guest can reach a port.
#define FD_SECTOR_LEN 512
#define FD_SECTOR_SC 2 // sector size code of the result bytes

// ---- Formats and geometry -------------------------------------------------------------

const FDFormat fd_formats[] = {
    // 1.44 MB 3"1/2 floppy disks
    {FLOPPY_DRIVE_TYPE_144, 18, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_DRIVE_TYPE_144, 20, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_DRIVE_TYPE_144, 21, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_DRIVE_TYPE_144, 21, 82, 1, FDRIVE_RATE_500K},
    {FLOPPY_DRIVE_TYPE_144, 21, 83, 1, FDRIVE_RATE_500K},
    {FLOPPY_DRIVE_TYPE_144, 22, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_DRIVE_TYPE_144, 23, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_DRIVE_TYPE_144, 24, 80, 1, FDRIVE_RATE_500K},
    // 2.88 MB 3"1/2
    {FLOPPY_DRIVE_TYPE_288, 36, 80, 1, FDRIVE_RATE_1M},
    {FLOPPY_DRIVE_TYPE_288, 39, 80, 1, FDRIVE_RATE_1M},
    {FLOPPY_DRIVE_TYPE_288, 40, 80, 1, FDRIVE_RATE_1M},
    {FLOPPY_DRIVE_TYPE_288, 44, 80, 1, FDRIVE_RATE_1M},
    {FLOPPY_DRIVE_TYPE_288, 48, 80, 1, FDRIVE_RATE_1M},
    // 720 kB 3"1/2
    {FLOPPY_DRIVE_TYPE_144, 9, 80, 1, FDRIVE_RATE_250K},
    {FLOPPY_DRIVE_TYPE_144, 10, 80, 1, FDRIVE_RATE_250K},
    {FLOPPY_DRIVE_TYPE_144, 10, 82, 1, FDRIVE_RATE_250K},
    {FLOPPY_DRIVE_TYPE_144, 10, 83, 1, FDRIVE_RATE_250K},
    {FLOPPY_DRIVE_TYPE_144, 13, 80, 1, FDRIVE_RATE_250K},
    {FLOPPY_DRIVE_TYPE_144, 14, 80, 1, FDRIVE_RATE_250K},
    // 1.2 MB 5"1/4
    {FLOPPY_DRIVE_TYPE_120, 15, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_DRIVE_TYPE_120, 18, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_DRIVE_TYPE_120, 18, 82, 1, FDRIVE_RATE_500K},
    {FLOPPY_DRIVE_TYPE_120, 18, 83, 1, FDRIVE_RATE_500K},
    {FLOPPY_DRIVE_TYPE_120, 20, 80, 1, FDRIVE_RATE_500K},
    // 720 kB 5"1/4
    {FLOPPY_DRIVE_TYPE_120, 9, 80, 1, FDRIVE_RATE_250K},
    {FLOPPY_DRIVE_TYPE_120, 11, 80, 1, FDRIVE_RATE_250K},
    // 360 kB 5"1/4
    {FLOPPY_DRIVE_TYPE_120, 9, 40, 1, FDRIVE_RATE_300K},
    {FLOPPY_DRIVE_TYPE_120, 9, 40, 0, FDRIVE_RATE_300K},
    {FLOPPY_DRIVE_TYPE_120, 10, 41, 1, FDRIVE_RATE_300K},
    {FLOPPY_DRIVE_TYPE_120, 10, 42, 1, FDRIVE_RATE_300K},
    // 320 kB 5"1/4
    {FLOPPY_DRIVE_TYPE_120, 8, 40, 1, FDRIVE_RATE_250K},
    {FLOPPY_DRIVE_TYPE_120, 8, 40, 0, FDRIVE_RATE_250K},
    // 360 kB, must match 5"1/4 better than 3"1/2
    {FLOPPY_DRIVE_TYPE_144, 9, 80, 0, FDRIVE_RATE_250K},
    // end
    {FLOPPY_DRIVE_TYPE_NONE, 0, 0, 0, FDRIVE_RATE_500K},
};

// Groups drive types by disk size, so that pick_geometry can accept a smaller format in a drive
// that takes the same disks.
static FDriveSize drive_size(FloppyDriveType drive)
{
    switch (drive) {
    case FLOPPY_DRIVE_TYPE_120:
        return FDRIVE_SIZE_525;
    case FLOPPY_DRIVE_TYPE_144:
    case FLOPPY_DRIVE_TYPE_288:
        return FDRIVE_SIZE_350;
    default:
        return FDRIVE_SIZE_UNKNOWN;
    }
}

static int num_sides(const FDrive *drv)
{
    return (drv->flags & FDISK_DBL_SIDES) ? 2 : 1;
}

// Turns a position into a sector index from 0. Head 1, track 2, sector 3 with 18 sectors and 2
// sides gives (2 * 2 + 1) * 18 + 3 - 1 = 92. The cast keeps the arithmetic in 64 bits.
static int64_t fd_sector_calc(uint8_t head, uint8_t track, uint8_t sect, uint8_t last_sect,
                              int sides)
{
    return ((int64_t)track * sides + head) * last_sect + sect - 1;
}

static int64_t fd_sector(const FDrive *drv)
{
    return fd_sector_calc(drv->head, drv->track, drv->sect, drv->last_sect, num_sides(drv));
}

static bool fd_has_medium(const FDrive *drv)
{
    return drv->blk && blk_is_inserted(drv->blk);
}

enum {
    FD_SEEK_SAME_TRACK = 0,
    FD_SEEK_TRACK_CHANGED = 1,
    FD_SEEK_INVALID_TRACK = 2,
    FD_SEEK_INVALID_SECTOR = 3,
    FD_SEEK_NO_MEDIUM = 4,
};

// Checks the target against the medium's limits and then moves the drive there. A refused track or
// sector leaves the position alone, but a missing medium is reported only after the move, so the
// head still ends up on the requested track.
static int fd_seek(FDrive *drv, uint8_t head, uint8_t track, uint8_t sect)
{
    if (track > drv->max_track || (head != 0 && !(drv->flags & FDISK_DBL_SIDES))) {
        return FD_SEEK_INVALID_TRACK;
    }
    // Sectors count from 1: sector 0 would name the previous track's last.
    if (sect == 0 || sect > drv->last_sect) {
        return FD_SEEK_INVALID_SECTOR;
    }
    int64_t sector = fd_sector_calc(head, track, sect, drv->last_sect, num_sides(drv));
    int ret = FD_SEEK_SAME_TRACK;
    // Seeking to the present position changes nothing and does not count as a step.
    if (sector != fd_sector(drv)) {
        drv->head = head;
        if (drv->track != track) {
            if (fd_has_medium(drv)) {
                // Stepping to another track with a disk inserted is what clears the disk change
                // flag seen in the DIR register.
                drv->media_changed = 0;
            }
            ret = FD_SEEK_TRACK_CHANGED;
        }
        drv->track = track;
        drv->sect = sect;
    }
    if (!fd_has_medium(drv)) {
        return FD_SEEK_NO_MEDIUM;
    }
    return ret;
}

// Sets the position without fd_seek, so it also works on a slot whose limits are still 0, as
// during the first reset. Sector 1 is the lowest valid number.
static void fd_recalibrate(FDrive *drv)
{
    drv->head = 0;
    drv->track = 0;
    drv->sect = 1;
}

static FloppyDriveType fallback_type(const FDrive *drv)
{
    return drv->fdctrl->fallback;
}

// Picks a row of the format table by the image's sector count and copies its limits into the
// drive. In order of preference: a row of equal size for this drive type, a row of equal size for
// the same disk size, and the first row of the type.
int pick_geometry(FDrive *drv)
{
    if (!drv->blk || !blk_is_inserted(drv->blk) || drv->drive == FLOPPY_DRIVE_TYPE_NONE) {
        return -1;
    }
    uint64_t nb_sectors = 0;
    blk_get_geometry(drv->blk, &nb_sectors);
    // With AUTO a row of any type may match, and the fallback type is consulted only when no size
    // fits.
    bool magic = drv->drive == FLOPPY_DRIVE_TYPE_AUTO;
    int match = -1, first_match = -1, size_match = -1;
    for (int i = 0; fd_formats[i].drive != FLOPPY_DRIVE_TYPE_NONE; i++) {
        const FDFormat *parse = &fd_formats[i];
        uint64_t size = (uint64_t)(parse->max_head + 1) * parse->max_track * parse->last_sect;
        if (nb_sectors == size) {
            // The first exact match wins, so the order of the table decides ties. 1440 sectors fit
            // both a 3.5 inch and a 5.25 inch row, and AUTO takes the 3.5 inch one because it is
            // listed earlier.
            if (magic || parse->drive == drv->drive) {
                match = i;
                break;
            }
            // A 2880 sector image in a 2.88 MB drive fits no row of that type, so the 1.44 MB row
            // is remembered here and used.
            if (drive_size(parse->drive) == drive_size(drv->drive) && size_match == -1) {
                size_match = i;
            }
        } else if (first_match == -1 &&
                   (parse->drive == drv->drive || (magic && parse->drive == fallback_type(drv)))) {
            first_match = i;
        }
    }
    // An image of unusual size still gets a geometry: 1000 sectors with AUTO and a 2.88 MB
    // fallback become 36 sectors on 80 tracks.
    if (match == -1) {
        match = size_match != -1 ? size_match : first_match;
    }
    // Every real type and the fallback have entries.
    g_assert(match != -1);
    const FDFormat *parse = &fd_formats[match];
    if (parse->max_head == 0) {
        drv->flags &= ~FDISK_DBL_SIDES;
    } else {
        drv->flags |= FDISK_DBL_SIDES;
    }
    drv->max_track = parse->max_track;
    drv->last_sect = parse->last_sect;
    drv->disk = parse->drive;
    // Transfers compare this rate with the one the guest programmed and fail when they differ.
    drv->media_rate = parse->rate;
    return 0;
}

// Settles AUTO into a concrete type, once. An inserted medium decides it; an empty drive takes the
// controller's fallback. Later media changes leave the type alone, since it is no longer AUTO.
static void pick_drive_type(FDrive *drv)
{
    if (drv->drive != FLOPPY_DRIVE_TYPE_AUTO) {
        return;
    }
    drv->drive = pick_geometry(drv) == 0 ? drv->disk : fallback_type(drv);
}

// Brings the slot in line with its backend: no backend clears type and limits, an empty backend
// opens the limits wide, and a medium gets its geometry picked. The write protection flag is
// refreshed whenever there is a backend.
void fd_revalidate(FDrive *drv)
{
    if (drv->blk) {
        drv->ro = !blk_is_writable(drv->blk);
        if (!blk_is_inserted(drv->blk)) {
            drv->disk = FLOPPY_DRIVE_TYPE_NONE;
            // Any seek on an empty drive succeeds.
            drv->last_sect = 0xff;
            drv->max_track = 0xff;
        } else if (!drv->media_validated) {
            // The geometry is picked once per medium. Calling this function again with the same
            // disk keeps limits that a guest command has changed since.
            if (pick_geometry(drv) == 0) {
                drv->media_validated = true;
            }
        }
    } else {
        drv->disk = FLOPPY_DRIVE_TYPE_NONE;
        drv->drive = FLOPPY_DRIVE_TYPE_NONE;
        drv->flags &= ~FDISK_DBL_SIDES;
        drv->last_sect = 0;
        drv->max_track = 0;
    }
}

static void fd_init(FDrive *drv)
{
    drv->perpendicular = 0;
    drv->disk = FLOPPY_DRIVE_TYPE_NONE;
    drv->last_sect = 0;
    drv->max_track = 0;
    drv->ro = 1;
    // The flag starts set, so a guest sees a disk change until it steps the head with a medium in
    // place.
    drv->media_changed = 1;
}

// Reads the 512 bytes at the drive's current position into buf, which must hold a full sector.
// Returns 0 or a negative errno, and closes the accounting entry on either path.
int fd_read_sector(FDrive *drv, void *buf)
{
    int64_t offset = fd_sector(drv) * FD_SECTOR_LEN;
    BlockAcctCookie cookie;
    block_acct_start(blk_get_stats(drv->blk), &cookie, FD_SECTOR_LEN, BLOCK_ACCT_READ);
    int64_t len = blk_getlength(drv->blk);
    int ret;
    // Position 0/0/0 maps to sector -1, so a negative offset is possible and is turned into an I/O
    // error.
    if (len < 0 || offset < 0) {
        ret = len < 0 ? (int)len : -EIO;
    } else if (offset >= len) {
        // Images shorter than their format read as zeros past their end.
        memset(buf, 0, FD_SECTOR_LEN);
        ret = 0;
    } else {
        // A last sector that is cut short is padded: with a 1000 byte image, offset 512 yields 488
        // bytes of data and 24 zeros.
        int64_t n = MIN((int64_t)FD_SECTOR_LEN, len - offset);
        memset(buf, 0, FD_SECTOR_LEN);
        ret = blk_pread(drv->blk, offset, n, buf, (BdrvRequestFlags)0);
    }
    if (ret < 0) {
        block_acct_failed(blk_get_stats(drv->blk), &cookie);
    } else {
        block_acct_done(blk_get_stats(drv->blk), &cookie);
    }
    return ret < 0 ? ret : 0;
}

// Writes a full sector at the current position, so a caller changing part of one must load the
// rest into buf first.
int fd_write_sector(FDrive *drv, const void *buf)
{
    int64_t offset = fd_sector(drv) * FD_SECTOR_LEN;
    BlockAcctCookie cookie;
    block_acct_start(blk_get_stats(drv->blk), &cookie, FD_SECTOR_LEN, BLOCK_ACCT_WRITE);
    int ret = offset < 0 ? -EIO
                         : blk_pwrite(drv->blk, offset, FD_SECTOR_LEN, buf, (BdrvRequestFlags)0);
    if (ret < 0) {
        block_acct_failed(blk_get_stats(drv->blk), &cookie);
    } else {
        block_acct_done(blk_get_stats(drv->blk), &cookie);
    }
    return ret < 0 ? ret : 0;
}

// ---- Controller -----------------------------------------------------------------------

enum {
    FD_DIR_WRITE = 0,
    FD_DIR_READ = 1,
    FD_DIR_SCANE = 2,
    FD_DIR_SCANL = 3,
    FD_DIR_SCANH = 4,
    FD_DIR_VERIFY = 5,
};

enum {
    FD_STATE_MULTI = 0x01,
    FD_STATE_FORMAT = 0x02,
};

enum {
    // Not a phase of the hardware but a marker set before loading state, meaning that the stream
    // has not supplied a phase.
    FD_PHASE_RECONSTRUCT = 0,
    FD_PHASE_COMMAND = 1,
    FD_PHASE_EXECUTION = 2,
    FD_PHASE_RESULT = 3,
};

enum {
    FD_REG_SRA = 0,
    FD_REG_SRB = 1,
    FD_REG_DOR = 2,
    FD_REG_TDR = 3,
    // Offsets 4 and 7 name two registers each: MSR and DIR on reads, DSR and CCR on writes.
    FD_REG_MSR = 4,
    FD_REG_DSR = 4,
    FD_REG_FIFO = 5,
    FD_REG_DIR = 7,
    FD_REG_CCR = 7,
};

enum {
    FD_SR0_DS0 = 0x01,
    FD_SR0_DS1 = 0x02,
    FD_SR0_HEAD = 0x04,
    FD_SR0_SEEK = 0x20,
    FD_SR0_ABNTERM = 0x40,
    FD_SR0_INVCMD = 0x80,
    FD_SR0_RDYCHG = 0xc0,
};

enum {
    FD_SR1_MA = 0x01,
    FD_SR1_NW = 0x02,
    FD_SR1_DE = 0x20,
    FD_SR1_EC = 0x80,
};

enum {
    FD_SR2_DD = 0x20,
    FD_SR2_SNS = 0x04,
    FD_SR2_SEH = 0x08,
};

enum {
    FD_SRA_nDRV2 = 0x40,
    FD_SRA_INTPEND = 0x80,
};

enum {
    FD_SRB_MTR0 = 0x01,
    FD_SRB_MTR1 = 0x02,
    FD_SRB_DR0 = 0x20,
};

enum {
    FD_DOR_SELMASK = 0x01,
    FD_DOR_nRESET = 0x04,
    FD_DOR_DMAEN = 0x08,
    FD_DOR_MOTEN0 = 0x10,
    FD_DOR_MOTEN1 = 0x20,
};

enum {
    FD_TDR_BOOTSEL = 0x04,
};

enum {
    FD_DSR_DRATEMASK = 0x03,
    FD_DSR_PWRDOWN = 0x40,
    FD_DSR_SWRESET = 0x80,
};

enum {
    FD_MSR_NONDMA = 0x20,
    FD_MSR_CMDBUSY = 0x10,
    FD_MSR_DIO = 0x40,
    FD_MSR_RQM = 0x80,
};

enum {
    FD_DIR_DSKCHG = 0x80,
};

static FDrive *drv0(FDCtrl *fdctrl)
{
    // The boot select bit swaps the two slots: 0x04 shifted right by 2 is 1, so drive 0 then means
    // slot 1. drv1 gives the opposite slot.
    return &fdctrl->drives[(fdctrl->tdr & FD_TDR_BOOTSEL) >> 2];
}

static FDrive *drv1(FDCtrl *fdctrl)
{
    return &fdctrl->drives[(fdctrl->tdr & FD_TDR_BOOTSEL) ? 0 : 1];
}

FDrive *fdctrl_drive(FDCtrl *fdctrl, int i)
{
    return &fdctrl->drives[i];
}

// Resolves the selected drive line to a slot, with the swap applied. The result has a backend, so
// callers can use it without testing for null.
static FDrive *get_cur_drv(FDCtrl *fdctrl)
{
    FDrive *cur_drv = fdctrl->cur_drv ? drv1(fdctrl) : drv0(fdctrl);
    if (!cur_drv->blk) {
        // An empty drive line: a backend without a medium, so that every
        // operation on it sees no medium.
        cur_drv->blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
    }
    return cur_drv;
}

static void set_cur_drv(FDCtrl *fdctrl, uint8_t drive)
{
    fdctrl->cur_drv = drive & FD_DOR_SELMASK;
}

static IsaDmaClass *fdctrl_dma_class(FDCtrl *fdctrl)
{
    return fdctrl->dma ? ISADMA_GET_CLASS(fdctrl->dma) : nullptr;
}

// Raises the line on the first call and ignores further ones until fdctrl_reset_irq. It also
// cancels answers still owed after a reset, so fdctrl_reset must set its count after this call.
static void fdctrl_raise_irq(FDCtrl *fdctrl)
{
    if (!(fdctrl->sra & FD_SRA_INTPEND)) {
        zuvo_irq_raise(fdctrl->irq);
        fdctrl->sra |= FD_SRA_INTPEND;
    }
    fdctrl->reset_sensei = 0;
}

static void fdctrl_reset_irq(FDCtrl *fdctrl)
{
    // Status is dropped even when no interrupt is pending, so callers that want a value in status0
    // set it after this call.
    fdctrl->status0 = 0;
    if (!(fdctrl->sra & FD_SRA_INTPEND)) {
        return;
    }
    zuvo_irq_lower(fdctrl->irq);
    fdctrl->sra &= ~FD_SRA_INTPEND;
}

static void fdctrl_to_command_phase(FDCtrl *fdctrl)
{
    fdctrl->phase = FD_PHASE_COMMAND;
    fdctrl->data_dir = FD_DIR_WRITE;
    fdctrl->data_pos = 0;
    // One byte is expected at first. fdctrl_write_data raises the length once that byte tells how
    // many parameters follow.
    fdctrl->data_len = 1;
    fdctrl->msr &= ~(FD_MSR_CMDBUSY | FD_MSR_DIO);
    fdctrl->msr |= FD_MSR_RQM;
}

// Offers the first fifo_len bytes of the buffer to the guest. They should be in place before the
// data port is read; the last read returns to the command phase.
static void fdctrl_to_result_phase(FDCtrl *fdctrl, int fifo_len)
{
    fdctrl->phase = FD_PHASE_RESULT;
    fdctrl->data_dir = FD_DIR_READ;
    fdctrl->data_len = fifo_len;
    fdctrl->data_pos = 0;
    fdctrl->msr |= FD_MSR_CMDBUSY | FD_MSR_RQM | FD_MSR_DIO;
}

// Returns the registers and drive positions to their start values. The guest's own resets pass
// do_irq true to get an interrupt and four sense answers; a machine reset passes false. Media,
// drive types and the swap bit are left as they are.
void fdctrl_reset(FDCtrl *fdctrl, bool do_irq)
{
    fdctrl_reset_irq(fdctrl);
    fdctrl->sra = 0;
    if (!fdctrl->drives[1].blk) {
        fdctrl->sra |= FD_SRA_nDRV2;
    }
    fdctrl->srb = 0xc0;
    fdctrl->dor = FD_DOR_nRESET | (fdctrl->dma_chann != -1 ? FD_DOR_DMAEN : 0);
    fdctrl->msr = FD_MSR_RQM;
    fdctrl->cur_drv = 0;
    fdctrl->reset_sensei = 0;
    // A READ ID that is still waiting must not deliver its result into the fresh command phase.
    if (fdctrl->result_timer) {
        timer_del(fdctrl->result_timer);
    }
    fdctrl->data_state = 0;
    fdctrl->data_dir = FD_DIR_WRITE;
    fdctrl->data_pos = 0;
    fdctrl->data_len = 0;
    for (int i = 0; i < MAX_FD; i++) {
        fd_recalibrate(&fdctrl->drives[i]);
    }
    // Runs after the fields are cleared, because it sets the data length to the single byte that a
    // new command starts with.
    fdctrl_to_command_phase(fdctrl);
    if (do_irq) {
        fdctrl->status0 |= FD_SR0_RDYCHG;
        fdctrl_raise_irq(fdctrl);
        // Must follow the raise, which sets this count to 0.
        fdctrl->reset_sensei = 4;
    }
}

// Ends the execution phase with the result bytes of a transfer.
static void fdctrl_stop_transfer(FDCtrl *fdctrl, uint8_t status0, uint8_t status1,
                                 uint8_t status2)
{
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // The upper five bits survive, so a seek noted during the transfer stays visible, and the low
    // three are rebuilt. A read on drive 1, head 1 that crossed tracks gives 0x20 | 0x01 | 0x04 =
    // 0x25.
    fdctrl->status0 = status0 | (fdctrl->status0 & 0xf8) | fdctrl->cur_drv |
                      (cur_drv->head ? FD_SR0_HEAD : 0);
    fdctrl->fifo[0] = fdctrl->status0;
    fdctrl->fifo[1] = status1;
    fdctrl->fifo[2] = status2;
    fdctrl->fifo[3] = cur_drv->track;
    fdctrl->fifo[4] = cur_drv->head;
    fdctrl->fifo[5] = cur_drv->sect;
    fdctrl->fifo[6] = FD_SECTOR_SC;
    fdctrl->data_dir = FD_DIR_READ;
    // Drops the DMA request so that the channel is no longer served. The test must precede the
    // clearing of the non-DMA bit below.
    if (!(fdctrl->msr & FD_MSR_NONDMA) && fdctrl->dma) {
        fdctrl_dma_class(fdctrl)->release_DREQ(fdctrl->dma, fdctrl->dma_chann);
    }
    fdctrl->msr &= ~FD_MSR_NONDMA;
    fdctrl_to_result_phase(fdctrl, 7);
    fdctrl_raise_irq(fdctrl);
}

// Ends a transfer before it starts, reporting the requested address.
static void fdctrl_abort_transfer(FDCtrl *fdctrl, uint8_t status1, uint8_t kt, uint8_t kh,
                                  uint8_t ks)
{
    // The common ending fills in the drive's own position, so the requested address has to
    // overwrite it afterwards. The guest has not read any result byte yet.
    fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM, status1, 0x00);
    fdctrl->fifo[3] = kt;
    fdctrl->fifo[4] = kh;
    fdctrl->fifo[5] = ks;
}

// Moves to the sector after the current one; false when the transfer ends.
static bool fdctrl_seek_to_next_sect(FDCtrl *fdctrl, FDrive *cur_drv)
{
    uint8_t new_head = cur_drv->head;
    uint8_t new_track = cur_drv->track;
    uint8_t new_sect = cur_drv->sect;
    bool ret = true;
    // A track ends at the medium's last sector or at the last sector named in the command,
    // whichever is met first.
    if (new_sect >= cur_drv->last_sect || new_sect == fdctrl->eot) {
        new_sect = 1;
        if (fdctrl->data_state & FD_STATE_MULTI) {
            // Multi-track transfers go on from head 0 to head 1 of the same track. On an 18 sector
            // disk, head 0 sector 18 is followed by head 1 sector 1.
            if (new_head == 0 && (cur_drv->flags & FDISK_DBL_SIDES)) {
                new_head = 1;
            } else {
                // After the second side the transfer moves to head 0 of the next track and may
                // continue. A single-sided disk ends here instead.
                new_head = 0;
                new_track++;
                fdctrl->status0 |= FD_SR0_SEEK;
                if (!(cur_drv->flags & FDISK_DBL_SIDES)) {
                    ret = false;
                }
            }
        } else {
            fdctrl->status0 |= FD_SR0_SEEK;
            new_track++;
            ret = false;
        }
    } else {
        new_sect++;
    }
    fd_seek(cur_drv, new_head, new_track, new_sect);
    return ret;
}

// Begins a data command from its parameters: byte 1 selects the drive, 2 to 4 give track, head and
// sector, 5 the size code, 6 the last sector and 8 a byte length used when the size code is 0. The
// handler either aborts with a result, hands over to DMA or opens the data port.
static void fdctrl_start_transfer(FDCtrl *fdctrl, int direction)
{
    set_cur_drv(fdctrl, fdctrl->fifo[1]);
    FDrive *cur_drv = get_cur_drv(fdctrl);
    uint8_t kt = fdctrl->fifo[2];
    uint8_t kh = fdctrl->fifo[3];
    uint8_t ks = fdctrl->fifo[4];
    switch (fd_seek(cur_drv, kh, kt, ks)) {
    case FD_SEEK_INVALID_TRACK:
        fdctrl_abort_transfer(fdctrl, 0x00, kt, kh, ks);
        return;
    case FD_SEEK_INVALID_SECTOR:
        fdctrl_abort_transfer(fdctrl, FD_SR1_EC, kt, kh, ks);
        return;
    case FD_SEEK_NO_MEDIUM:
        fdctrl_abort_transfer(fdctrl, FD_SR1_MA, kt, kh, ks);
        return;
    case FD_SEEK_TRACK_CHANGED:
        fdctrl->status0 |= FD_SR0_SEEK;
        break;
    default:
        break;
    }
    // A disk can be read only at its own data rate. The mismatch is reported as a missing address
    // mark, so a guest can try the next rate.
    if ((fdctrl->dsr & FD_DSR_DRATEMASK) != cur_drv->media_rate) {
        fdctrl_abort_transfer(fdctrl, FD_SR1_MA, kt, kh, ks);
        return;
    }
    fdctrl->data_dir = (uint8_t)direction;
    fdctrl->data_pos = 0;
    if (fdctrl->fifo[0] & 0x80) {
        fdctrl->data_state |= FD_STATE_MULTI;
    } else {
        fdctrl->data_state &= ~FD_STATE_MULTI;
    }
    if (fdctrl->fifo[5] == 0) {
        fdctrl->data_len = fdctrl->fifo[8];
    } else {
        // Sectors 1 to 18 give 18 sectors. A start beyond the last sector by more than one makes
        // this negative and ends the command.
        int tmp = fdctrl->fifo[6] - ks + 1;
        if (tmp < 0) {
            fdctrl_abort_transfer(fdctrl, FD_SR1_MA, kt, kh, ks);
            return;
        }
        // Multi-track adds a second side of the same length: 18 + 18 sectors of 512 bytes make
        // 18432 bytes.
        if (fdctrl->fifo[0] & 0x80) {
            tmp += fdctrl->fifo[6];
        }
        // The size code doubles from 128 bytes, so code 2 is 512. Codes above 7 count as 7, which
        // bounds the shift.
        fdctrl->data_len = (uint32_t)tmp * (128u << MIN(fdctrl->fifo[5], 7));
    }
    fdctrl->eot = fdctrl->fifo[6];
    if (fdctrl->dor & FD_DOR_DMAEN) {
        // The cleared bit tells both the guest and fdctrl_transfer_handler that a DMA transfer is
        // running, so it must precede the calls below.
        fdctrl->msr &= ~FD_MSR_RQM;
        if (direction == FD_DIR_VERIFY) {
            // VERIFY moves nothing to memory, so it completes here without waiting for the
            // channel.
            fdctrl_transfer_handler(fdctrl, fdctrl->dma_chann, 0, (int)fdctrl->data_len);
        } else if (fdctrl->dma) {
            IsaDmaClass *k = fdctrl_dma_class(fdctrl);
            k->hold_DREQ(fdctrl->dma, fdctrl->dma_chann);
            k->schedule(fdctrl->dma);
        }
        return;
    }
    // Without DMA the guest moves the data through the data port, and the interrupt below tells it
    // to begin.
    fdctrl->msr |= FD_MSR_NONDMA | FD_MSR_RQM;
    if (direction != FD_DIR_WRITE) {
        fdctrl->msr |= FD_MSR_DIO;
    }
    fdctrl_raise_irq(fdctrl);
}

static void fdctrl_start_transfer_del(FDCtrl *fdctrl, int)
{
    // Deleted data commands are logged and end at once as abnormal, without touching the medium.
    zuvo_log_mask(LOG_UNIMP, "fdctrl_start_transfer_del() unimplemented\n");
    fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM | FD_SR0_SEEK, 0x00, 0x00);
}

// Called by the DMA controller, or directly for VERIFY, to move the transfer between the drive and
// guest memory. dma_len is the end position in the channel's buffer, compared with data_pos and
// not a count of bytes left. On each way out past the first test the transfer is closed with a
// result.
int fdctrl_transfer_handler(void *opaque, int nchan, int, int dma_len)
{
    FDCtrl *fdctrl = static_cast<FDCtrl *>(opaque);
    // RQM set means that no DMA transfer is under way, so a call by the channel at that time does
    // nothing.
    if (fdctrl->msr & FD_MSR_RQM) {
        return 0;
    }
    IsaDmaClass *k = fdctrl_dma_class(fdctrl);
    FDrive *cur_drv = get_cur_drv(fdctrl);
    uint8_t dir = fdctrl->data_dir;
    bool scan = dir == FD_DIR_SCANE || dir == FD_DIR_SCANL || dir == FD_DIR_SCANH;
    if (scan) {
        fdctrl->status2 = FD_SR2_SNS;
    }
    if (dma_len < 0) {
        dma_len = 0;
    }
    // The shorter of the channel's length and the command's length ends the transfer.
    if ((uint32_t)dma_len > fdctrl->data_len) {
        dma_len = (int)fdctrl->data_len;
    }
    if (!cur_drv->blk) {
        fdctrl_stop_transfer(fdctrl, dir == FD_DIR_WRITE ? 0x60 : 0x40, 0x00, 0x00);
        return 0;
    }
    // Everything but VERIFY moves bytes through the channel.
    if (!k && dir != FD_DIR_VERIFY) {
        fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM, 0x00, 0x00);
        return 0;
    }
    uint32_t rel_pos = fdctrl->data_pos % FD_SECTOR_LEN;
    uint32_t start_pos = fdctrl->data_pos;
    int len = 0;
    while (fdctrl->data_pos < (uint32_t)dma_len) {
        len = dma_len - (int)fdctrl->data_pos;
        // One pass stays within one sector: 700 bytes are handled as 512 and then 188.
        if (len + rel_pos > FD_SECTOR_LEN) {
            len = FD_SECTOR_LEN - (int)rel_pos;
        }
        // A full, aligned sector write replaces everything and needs no read. For the 188 byte
        // tail above, the read preserves the other 324 bytes of the sector.
        if (dir != FD_DIR_WRITE || len < FD_SECTOR_LEN || rel_pos != 0) {
            // The sector is read first; a host error is a data error, and
            // the partial write of that sector is not made.
            if (fd_read_sector(cur_drv, fdctrl->fifo) < 0) {
                fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM, FD_SR1_DE, FD_SR2_DD);
                return len;
            }
        }
        switch (dir) {
        case FD_DIR_READ:
            k->write_memory(fdctrl->dma, nchan, fdctrl->fifo + rel_pos, (int)fdctrl->data_pos,
                            len);
            break;
        case FD_DIR_WRITE:
            // Write protection is tested before the sector is written and is reported as not
            // writable.
            if (cur_drv->ro) {
                fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM | FD_SR0_SEEK, FD_SR1_NW, 0x00);
                return len;
            }
            k->read_memory(fdctrl->dma, nchan, fdctrl->fifo + rel_pos, (int)fdctrl->data_pos,
                           len);
            if (fd_write_sector(cur_drv, fdctrl->fifo) < 0) {
                fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM | FD_SR0_SEEK, 0x00, 0x00);
                return len;
            }
            break;
        case FD_DIR_VERIFY:
            break;
        default: {
            uint8_t tmpbuf[FD_SECTOR_LEN];
            k->read_memory(fdctrl->dma, nchan, tmpbuf, (int)fdctrl->data_pos, len);
            int ret = memcmp(tmpbuf, fdctrl->fifo + rel_pos, (size_t)len);
            if (ret == 0 || (ret < 0 && dir == FD_DIR_SCANL) || (ret > 0 && dir == FD_DIR_SCANH)) {
                fdctrl->data_pos += (uint32_t)len;
                goto end_transfer;
            }
            break;
        }
        }
        fdctrl->data_pos += (uint32_t)len;
        rel_pos = fdctrl->data_pos % FD_SECTOR_LEN;
        // At a sector boundary the drive steps on. When that ends the track run, the loop stops
        // even if the channel could take more bytes.
        if (rel_pos == 0 && !fdctrl_seek_to_next_sect(fdctrl, cur_drv)) {
            break;
        }
    }
end_transfer:
    // The handler returns the bytes moved in this call. It is taken from data_pos before the
    // result phase resets that field.
    len = (int)(fdctrl->data_pos - start_pos);
    if (scan) {
        fdctrl->status2 = FD_SR2_SEH;
    }
    fdctrl->data_len -= (uint32_t)len;
    fdctrl_stop_transfer(fdctrl, 0x00, 0x00, fdctrl->status2);
    return len;
}

// ---- Other commands ----

static void fdctrl_handle_lock(FDCtrl *fdctrl, int)
{
    // One command code covers both directions, with bit 7 as the new value: 0x94 locks and answers
    // 0x10, 0x14 unlocks and answers 0.
    fdctrl->lock = (fdctrl->fifo[0] & 0x80) ? 1 : 0;
    fdctrl->fifo[0] = (uint8_t)(fdctrl->lock << 4);
    fdctrl_to_result_phase(fdctrl, 1);
}

static void fdctrl_handle_dumpreg(FDCtrl *fdctrl, int)
{
    FDrive *cur_drv = get_cur_drv(fdctrl);
    fdctrl->fifo[0] = drv0(fdctrl)->track;
    fdctrl->fifo[1] = drv1(fdctrl)->track;
    fdctrl->fifo[2] = 0;
    fdctrl->fifo[3] = 0;
    fdctrl->fifo[4] = fdctrl->timer0;
    fdctrl->fifo[5] = (uint8_t)((fdctrl->timer1 << 1) | ((fdctrl->dor & FD_DOR_DMAEN) ? 1 : 0));
    fdctrl->fifo[6] = cur_drv->last_sect;
    fdctrl->fifo[7] = (uint8_t)((fdctrl->lock << 7) | (cur_drv->perpendicular << 2));
    fdctrl->fifo[8] = fdctrl->config;
    fdctrl->fifo[9] = fdctrl->precomp_trk;
    fdctrl_to_result_phase(fdctrl, 10);
}

static void fdctrl_handle_version(FDCtrl *fdctrl, int)
{
    fdctrl->fifo[0] = fdctrl->version;
    fdctrl_to_result_phase(fdctrl, 1);
}

static void fdctrl_handle_partid(FDCtrl *fdctrl, int)
{
    fdctrl->fifo[0] = 0x41;
    fdctrl_to_result_phase(fdctrl, 1);
}

// Reloads what SAVE handed out. The command byte occupies index 0, so each value sits one place
// later here than in SAVE's result: timer0 is byte 6 there and byte 7 here. The two layouts must
// change together.
static void fdctrl_handle_restore(FDCtrl *fdctrl, int)
{
    FDrive *cur_drv = get_cur_drv(fdctrl);
    drv0(fdctrl)->track = fdctrl->fifo[3];
    drv1(fdctrl)->track = fdctrl->fifo[4];
    fdctrl->timer0 = fdctrl->fifo[7];
    fdctrl->timer1 = fdctrl->fifo[8];
    cur_drv->last_sect = fdctrl->fifo[9];
    fdctrl->lock = fdctrl->fifo[10] >> 7;
    cur_drv->perpendicular = (fdctrl->fifo[10] >> 2) & 0xf;
    fdctrl->config = fdctrl->fifo[11];
    fdctrl->precomp_trk = fdctrl->fifo[12];
    fdctrl->pwrd = fdctrl->fifo[13];
    fdctrl_to_command_phase(fdctrl);
}

static void fdctrl_handle_save(FDCtrl *fdctrl, int)
{
    FDrive *cur_drv = get_cur_drv(fdctrl);
    fdctrl->fifo[0] = 0;
    fdctrl->fifo[1] = 0;
    fdctrl->fifo[2] = drv0(fdctrl)->track;
    fdctrl->fifo[3] = drv1(fdctrl)->track;
    fdctrl->fifo[4] = 0;
    fdctrl->fifo[5] = 0;
    fdctrl->fifo[6] = fdctrl->timer0;
    fdctrl->fifo[7] = fdctrl->timer1;
    fdctrl->fifo[8] = cur_drv->last_sect;
    // Lock and perpendicular mode share a byte: a set lock with mode 3 gives 0x80 | 0x0c = 0x8c,
    // which RESTORE splits again.
    fdctrl->fifo[9] = (uint8_t)((fdctrl->lock << 7) | (cur_drv->perpendicular << 2));
    fdctrl->fifo[10] = fdctrl->config;
    fdctrl->fifo[11] = fdctrl->precomp_trk;
    fdctrl->fifo[12] = fdctrl->pwrd;
    fdctrl->fifo[13] = 0;
    fdctrl->fifo[14] = 0;
    fdctrl_to_result_phase(fdctrl, 15);
}

// Answers later, from fdctrl_result_timer. Until then the command stays in the execution phase
// with RQM clear, so data port accesses are ignored.
static void fdctrl_handle_readid(FDCtrl *fdctrl, int)
{
    FDrive *cur_drv = get_cur_drv(fdctrl);
    cur_drv->head = (fdctrl->fifo[1] >> 2) & 1;
    // One fiftieth of a second of virtual time, thus 20 ms that stand still while the virtual
    // clock does.
    timer_mod(fdctrl->result_timer,
              zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + (NANOSECONDS_PER_SECOND / 50));
}

// Completes a READ ID. The drive is looked up again at this point, so a medium removed during the
// wait is noticed.
static void fdctrl_result_timer(void *opaque)
{
    FDCtrl *fdctrl = static_cast<FDCtrl *>(opaque);
    FDrive *cur_drv = get_cur_drv(fdctrl);
    if (!fd_has_medium(cur_drv)) {
        fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM, FD_SR1_MA, 0x00);
        return;
    }
    // Pretend the next sector passed under the head.
    if (cur_drv->last_sect != 0) {
        // Wraps within the track: with 18 sectors, 17 becomes 18 and 18 becomes 1. The test above
        // keeps a limit of 0 away from the modulo.
        cur_drv->sect = (uint8_t)((cur_drv->sect % cur_drv->last_sect) + 1);
    }
    if ((fdctrl->dsr & FD_DSR_DRATEMASK) != cur_drv->media_rate) {
        fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM, FD_SR1_MA, 0x00);
    } else {
        fdctrl_stop_transfer(fdctrl, 0x00, 0x00, 0x00);
    }
}

static void fdctrl_handle_format_track(FDCtrl *fdctrl, int)
{
    set_cur_drv(fdctrl, fdctrl->fifo[1]);
    FDrive *cur_drv = get_cur_drv(fdctrl);
    fdctrl->data_state |= FD_STATE_FORMAT;
    if (fdctrl->fifo[0] & 0x80) {
        fdctrl->data_state |= FD_STATE_MULTI;
    } else {
        fdctrl->data_state &= ~FD_STATE_MULTI;
    }
    // Size code 2 gives 128 << 2 = 512 bytes. Larger codes stop at 16384, which still fits the
    // 16-bit field.
    cur_drv->bps = fdctrl->fifo[2] > 7 ? 16384 : (uint16_t)(128 << fdctrl->fifo[2]);
    // The guest's sector count replaces the one picked from the format table and from now on
    // enters the sector calculation.
    cur_drv->last_sect = fdctrl->fifo[3];
    // No data is written: the track keeps its sectors.
    fdctrl->data_state &= ~FD_STATE_FORMAT;
    fdctrl_stop_transfer(fdctrl, 0x00, 0x00, 0x00);
}

// Stores the two timing values and chooses the transfer mode for the data commands that follow.
// There is no result and no interrupt.
static void fdctrl_handle_specify(FDCtrl *fdctrl, int)
{
    fdctrl->timer0 = (fdctrl->fifo[1] >> 4) & 0xf;
    fdctrl->timer1 = fdctrl->fifo[2] >> 1;
    // A set bit 0 asks for operation without DMA, hence the inverted sense against the DOR bit.
    if (fdctrl->fifo[2] & 1) {
        fdctrl->dor &= ~FD_DOR_DMAEN;
    } else {
        fdctrl->dor |= FD_DOR_DMAEN;
    }
    fdctrl_to_command_phase(fdctrl);
}

static void fdctrl_handle_sense_drive_status(FDCtrl *fdctrl, int)
{
    set_cur_drv(fdctrl, fdctrl->fifo[1]);
    FDrive *cur_drv = get_cur_drv(fdctrl);
    cur_drv->head = (fdctrl->fifo[1] >> 2) & 1;
    // A write-protected drive 0 at track 0 with head 1 reports 0x40 | 0x10 | 0x04 | 0x28 = 0x7c.
    fdctrl->fifo[0] = (uint8_t)((cur_drv->ro << 6) | (cur_drv->track == 0 ? 0x10 : 0x00) |
                                (cur_drv->head << 2) | fdctrl->cur_drv | 0x28);
    fdctrl_to_result_phase(fdctrl, 1);
}

static void fdctrl_handle_recalibrate(FDCtrl *fdctrl, int)
{
    set_cur_drv(fdctrl, fdctrl->fifo[1]);
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // Unlike SEEK this cannot be refused: the head reaches track 0 whatever the medium's limits
    // are.
    fd_recalibrate(cur_drv);
    fdctrl_to_command_phase(fdctrl);
    fdctrl->status0 |= FD_SR0_SEEK;
    fdctrl_raise_irq(fdctrl);
}

// Tells the guest why the interrupt came and acknowledges it. Owed reset answers go first, then a
// pending interrupt, and with neither the command counts as invalid.
static void fdctrl_handle_sense_interrupt_status(FDCtrl *fdctrl, int)
{
    FDrive *cur_drv = get_cur_drv(fdctrl);
    if (fdctrl->reset_sensei > 0) {
        // The count runs from 4 to 1 and gives 0xc0, 0xc1, 0xc2 and 0xc3 in turn, one for each
        // possible drive. These answers do not need a pending interrupt, since the first one
        // already lowers the line.
        fdctrl->fifo[0] = (uint8_t)(FD_SR0_RDYCHG + (4 - fdctrl->reset_sensei));
        fdctrl->reset_sensei--;
    } else if (!(fdctrl->sra & FD_SRA_INTPEND)) {
        fdctrl->fifo[0] = FD_SR0_INVCMD;
        // One result byte instead of two, which is how a guest tells that nothing was pending.
        fdctrl_to_result_phase(fdctrl, 1);
        return;
    } else {
        fdctrl->fifo[0] = (uint8_t)((fdctrl->status0 & 0xf8) | fdctrl->cur_drv);
    }
    fdctrl->fifo[1] = cur_drv->track;
    fdctrl_to_result_phase(fdctrl, 2);
    fdctrl_reset_irq(fdctrl);
    // Set after the acknowledgement, which clears status0.
    fdctrl->status0 = FD_SR0_RDYCHG;
}

// Moves the selected drive to the track in byte 2 and reports through an interrupt. There are no
// result bytes; the guest asks with SENSE INTERRUPT STATUS.
static void fdctrl_handle_seek(FDCtrl *fdctrl, int)
{
    set_cur_drv(fdctrl, fdctrl->fifo[1]);
    FDrive *cur_drv = get_cur_drv(fdctrl);
    fdctrl_to_command_phase(fdctrl);
    // The seek only steps the head; fd_seek refuses a cylinder the medium
    // does not have.
    fd_seek(cur_drv, cur_drv->head, fdctrl->fifo[2], cur_drv->sect);
    fdctrl->status0 |= FD_SR0_SEEK;
    fdctrl_raise_irq(fdctrl);
}

static void fdctrl_handle_perpendicular_mode(FDCtrl *fdctrl, int)
{
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // Bit 7 must be set for the new mode to be taken; otherwise the drive keeps its old one.
    if (fdctrl->fifo[1] & 0x80) {
        cur_drv->perpendicular = fdctrl->fifo[1] & 0x7;
    }
    fdctrl_to_command_phase(fdctrl);
}

static void fdctrl_handle_configure(FDCtrl *fdctrl, int)
{
    // Byte 1 of the command is not stored.
    fdctrl->config = fdctrl->fifo[2];
    fdctrl->precomp_trk = fdctrl->fifo[3];
    fdctrl_to_command_phase(fdctrl);
}

static void fdctrl_handle_powerdown_mode(FDCtrl *fdctrl, int)
{
    // The new mode is both stored and echoed as the single result byte.
    fdctrl->pwrd = fdctrl->fifo[1];
    fdctrl->fifo[0] = fdctrl->fifo[1];
    fdctrl_to_result_phase(fdctrl, 1);
}

static void fdctrl_handle_option(FDCtrl *fdctrl, int)
{
    // The parameter is accepted and dropped, so that guests sending the command stay in step.
    fdctrl_to_command_phase(fdctrl);
}

static void fdctrl_handle_drive_specification_command(FDCtrl *fdctrl, int)
{
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // data_pos already counts the newest byte, so its index is one lower: after the command and
    // five parameters it is 6 and this picks byte 5.
    uint32_t pos = (fdctrl->data_pos - 1) % FD_SECTOR_LEN;
    if (fdctrl->fifo[pos] & 0x80) {
        if (fdctrl->fifo[pos] & 0x40) {
            fdctrl->fifo[0] = fdctrl->fifo[1];
            fdctrl->fifo[2] = 0;
            fdctrl->fifo[3] = 0;
            fdctrl_to_result_phase(fdctrl, 4);
        } else {
            fdctrl_to_command_phase(fdctrl);
        }
    } else if (fdctrl->data_len > 7) {
        fdctrl->fifo[0] = (uint8_t)(0x80 | (cur_drv->head << 2) | fdctrl->cur_drv);
        fdctrl_to_result_phase(fdctrl, 1);
    }
}

static void fdctrl_handle_relative_seek_out(FDCtrl *fdctrl, int)
{
    set_cur_drv(fdctrl, fdctrl->fifo[1]);
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // Stepping out stops at track 0: 5 steps from track 3 would otherwise wrap below zero in the
    // 8-bit track number.
    if (fdctrl->fifo[2] > cur_drv->track) {
        fd_seek(cur_drv, cur_drv->head, 0, cur_drv->sect);
    } else {
        fd_seek(cur_drv, cur_drv->head, (uint8_t)(cur_drv->track - fdctrl->fifo[2]),
                cur_drv->sect);
    }
    fdctrl_to_command_phase(fdctrl);
    fdctrl->status0 |= FD_SR0_SEEK;
    fdctrl_raise_irq(fdctrl);
}

static void fdctrl_handle_relative_seek_in(FDCtrl *fdctrl, int)
{
    set_cur_drv(fdctrl, fdctrl->fifo[1]);
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // Stepping in stops at the last track. With 80 tracks, 10 steps from track 75 end on 79. The
    // inner test keeps a drive with no tracks from turning 0 - 1 into 255.
    if (fdctrl->fifo[2] + cur_drv->track >= cur_drv->max_track) {
        if (cur_drv->max_track != 0) {
            fd_seek(cur_drv, cur_drv->head, (uint8_t)(cur_drv->max_track - 1), cur_drv->sect);
        }
    } else {
        fd_seek(cur_drv, cur_drv->head, (uint8_t)(cur_drv->track + fdctrl->fifo[2]),
                cur_drv->sect);
    }
    fdctrl_to_command_phase(fdctrl);
    fdctrl->status0 |= FD_SR0_SEEK;
    fdctrl_raise_irq(fdctrl);
}

static void fdctrl_unimplemented(FDCtrl *fdctrl, int)
{
    zuvo_log_mask(LOG_UNIMP, "fdc: unimplemented command 0x%02x\n", fdctrl->fifo[0]);
    // Unknown and unsupported codes get the one-byte invalid command answer, which lets a guest
    // probe for features.
    fdctrl->fifo[0] = FD_SR0_INVCMD;
    fdctrl_to_result_phase(fdctrl, 1);
}

// One command pattern. A code c belongs to it when c & mask equals value, so bits outside the mask
// are options for the handler: 0xe6 & 0x1f is 0x06, a READ. parameters does not count the command
// byte.
typedef struct FDCtrlCommand {
    uint8_t value;
    uint8_t mask;
    const char *name;
    int parameters;
    void (*handler)(FDCtrl *fdctrl, int direction);
    int direction;
} FDCtrlCommand;

// Earlier rows take precedence. The narrow WRITE row comes before the looser one, which picks up
// codes such as 0x25, and the last row has mask 0, matches any code and so must stay last.
static const FDCtrlCommand handlers[] = {
    {0x06, 0x1f, "READ", 8, fdctrl_start_transfer, FD_DIR_READ},
    {0x05, 0x3f, "WRITE", 8, fdctrl_start_transfer, FD_DIR_WRITE},
    {0x0f, 0xff, "SEEK", 2, fdctrl_handle_seek, 0},
    {0x08, 0xff, "SENSE INTERRUPT STATUS", 0, fdctrl_handle_sense_interrupt_status, 0},
    {0x07, 0xff, "RECALIBRATE", 1, fdctrl_handle_recalibrate, 0},
    {0x0d, 0xbf, "FORMAT TRACK", 5, fdctrl_handle_format_track, 0},
    {0x02, 0xbf, "READ TRACK", 8, fdctrl_start_transfer, FD_DIR_READ},
    {0x4e, 0xff, "RESTORE", 17, fdctrl_handle_restore, 0},
    {0x2e, 0xff, "SAVE", 0, fdctrl_handle_save, 0},
    {0x0c, 0x1f, "READ DELETED DATA", 8, fdctrl_start_transfer_del, FD_DIR_READ},
    {0x11, 0x1f, "SCAN EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANE},
    {0x16, 0x1f, "VERIFY", 8, fdctrl_start_transfer, FD_DIR_VERIFY},
    {0x19, 0x1f, "SCAN LOW OR EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANL},
    {0x1d, 0x1f, "SCAN HIGH OR EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANH},
    {0x09, 0x3f, "WRITE DELETED DATA", 8, fdctrl_start_transfer_del, FD_DIR_WRITE},
    {0x0a, 0xbf, "READ ID", 1, fdctrl_handle_readid, 0},
    {0x03, 0xff, "SPECIFY", 2, fdctrl_handle_specify, 0},
    {0x04, 0xff, "SENSE DRIVE STATUS", 1, fdctrl_handle_sense_drive_status, 0},
    {0x12, 0xff, "PERPENDICULAR MODE", 1, fdctrl_handle_perpendicular_mode, 0},
    {0x13, 0xff, "CONFIGURE", 3, fdctrl_handle_configure, 0},
    {0x17, 0xff, "POWERDOWN MODE", 2, fdctrl_handle_powerdown_mode, 0},
    {0x33, 0xff, "OPTION", 1, fdctrl_handle_option, 0},
    {0x8e, 0xff, "DRIVE SPECIFICATION COMMAND", 5, fdctrl_handle_drive_specification_command, 0},
    {0x8f, 0xff, "RELATIVE SEEK OUT", 2, fdctrl_handle_relative_seek_out, 0},
    {0xcd, 0xff, "FORMAT AND WRITE", 10, fdctrl_unimplemented, 0},
    {0xcf, 0xff, "RELATIVE SEEK IN", 2, fdctrl_handle_relative_seek_in, 0},
    {0x14, 0x7f, "LOCK", 0, fdctrl_handle_lock, 0},
    {0x0e, 0xff, "DUMPREG", 0, fdctrl_handle_dumpreg, 0},
    {0x10, 0xff, "VERSION", 0, fdctrl_handle_version, 0},
    {0x18, 0xff, "PART ID", 0, fdctrl_handle_partid, 0},
    {0x05, 0x1f, "WRITE (BeOS)", 8, fdctrl_start_transfer, FD_DIR_WRITE},
    {0x00, 0x00, "unknown", 0, fdctrl_unimplemented, 0},
};

// Maps each command byte to its row index. It is shared by all controllers and depends on the
// handlers table alone.
static uint8_t command_to_handler[256];

// Expands the patterns into a direct lookup on the first call; later controllers find it done.
static void fdctrl_build_command_table(void)
{
    static bool built;
    if (built) {
        return;
    }
    built = true;
    // From the last entry to the first, so that earlier entries win.
    for (int i = (int)G_N_ELEMENTS(handlers) - 1; i >= 0; i--) {
        for (int j = 0; j < 256; j++) {
            if ((j & handlers[i].mask) == handlers[i].value) {
                command_to_handler[j] = (uint8_t)i;
            }
        }
    }
}

// Yields a valid row for each of the 256 codes, because the catch-all row fills what the others
// leave.
static const FDCtrlCommand *get_command(uint8_t cmd)
{
    return &handlers[command_to_handler[cmd]];
}

// ---- Registers ----

static uint32_t fdctrl_read_data(FDCtrl *fdctrl)
{
    // Touching the data port wakes the controller from power-down, even when the read itself is
    // then refused.
    fdctrl->dsr &= ~FD_DSR_PWRDOWN;
    // The guest gets a byte only when the controller is ready and the direction is towards the
    // host; otherwise the read gives 0 and consumes nothing.
    if (!(fdctrl->msr & FD_MSR_RQM) || !(fdctrl->msr & FD_MSR_DIO)) {
        return 0;
    }
    uint32_t pos = fdctrl->data_pos % FD_SECTOR_LEN;
    if (fdctrl->phase == FD_PHASE_EXECUTION) {
        if (!(fdctrl->msr & FD_MSR_NONDMA)) {
            return 0;
        }
        FDrive *cur_drv = get_cur_drv(fdctrl);
        // A sector is fetched when its first byte is asked for. The step to the next sector is
        // made here too, except before the first one: with 1024 bytes it happens at position 512.
        if (pos == 0) {
            if (fdctrl->data_pos != 0 && !fdctrl_seek_to_next_sect(fdctrl, cur_drv)) {
                fdctrl_stop_transfer(fdctrl, 0x00, 0x00, 0x00);
                return 0;
            }
            if (fd_read_sector(cur_drv, fdctrl->fifo) < 0) {
                fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM, FD_SR1_DE, FD_SR2_DD);
                return 0;
            }
        }
    } else if (fdctrl->phase != FD_PHASE_RESULT) {
        return 0;
    }
    uint32_t retval = fdctrl->fifo[pos];
    // The last byte ends the phase. Sector data leads on to the result bytes, while the last
    // result byte reopens the command phase and takes back the interrupt.
    if (++fdctrl->data_pos == fdctrl->data_len) {
        fdctrl->data_pos = 0;
        if (fdctrl->phase == FD_PHASE_EXECUTION) {
            fdctrl->msr &= ~FD_MSR_RQM;
            fdctrl_stop_transfer(fdctrl, 0x00, 0x00, 0x00);
        } else {
            fdctrl_to_command_phase(fdctrl);
            fdctrl_reset_irq(fdctrl);
        }
    }
    return retval;
}

static void fdctrl_write_data(FDCtrl *fdctrl, uint32_t value)
{
    // While the guest holds the controller in reset, bytes written here are lost.
    if (!(fdctrl->dor & FD_DOR_nRESET)) {
        return;
    }
    if (!(fdctrl->msr & FD_MSR_RQM) || (fdctrl->msr & FD_MSR_DIO)) {
        return;
    }
    fdctrl->dsr &= ~FD_DSR_PWRDOWN;
    uint32_t pos = fdctrl->data_pos % FD_SECTOR_LEN;
    if (fdctrl->phase == FD_PHASE_EXECUTION) {
        if (!(fdctrl->msr & FD_MSR_NONDMA)) {
            return;
        }
    } else if (fdctrl->phase != FD_PHASE_COMMAND) {
        return;
    }
    fdctrl->fifo[pos] = (uint8_t)value;
    fdctrl->data_pos++;
    // RQM drops as soon as the expected count is reached. For the first command byte it is raised
    // again below if parameters follow.
    if (fdctrl->data_pos == fdctrl->data_len) {
        fdctrl->msr &= ~FD_MSR_RQM;
    }
    if (fdctrl->phase == FD_PHASE_EXECUTION) {
        // The buffer goes to the image when its 512th byte has arrived or the transfer is
        // complete.
        if (pos == FD_SECTOR_LEN - 1 || fdctrl->data_pos == fdctrl->data_len) {
            FDrive *cur_drv = get_cur_drv(fdctrl);
            if (fd_write_sector(cur_drv, fdctrl->fifo) < 0) {
                fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM | FD_SR0_SEEK, 0x00, 0x00);
                return;
            }
            // Reaching the end of the track run closes the transfer, even if the computed length
            // has not been used up.
            if (!fdctrl_seek_to_next_sect(fdctrl, cur_drv)) {
                fdctrl_stop_transfer(fdctrl, 0x00, 0x00, 0x00);
                return;
            }
        }
        if (fdctrl->data_pos == fdctrl->data_len) {
            fdctrl_stop_transfer(fdctrl, 0x00, 0x00, 0x00);
        }
        return;
    }
    if (fdctrl->data_pos == 1) {
        const FDCtrlCommand *cmd = get_command((uint8_t)value);
        // The command byte itself is counted. SEEK with two parameters waits for 3 bytes in all,
        // and a command without parameters runs at once.
        fdctrl->data_len = (uint32_t)cmd->parameters + 1;
        if (cmd->parameters) {
            fdctrl->msr |= FD_MSR_RQM;
        }
        fdctrl->msr |= FD_MSR_CMDBUSY;
    }
    if (fdctrl->data_pos == fdctrl->data_len) {
        // Set before the handler runs, since the handler moves on to the result or command phase
        // itself or leaves a transfer in progress. The code is taken from the buffer because value
        // is now the last parameter.
        fdctrl->phase = FD_PHASE_EXECUTION;
        const FDCtrlCommand *cmd = get_command(fdctrl->fifo[0]);
        cmd->handler(fdctrl, cmd->direction);
    }
}

uint32_t fdctrl_read(void *opaque, uint32_t reg)
{
    FDCtrl *fdctrl = static_cast<FDCtrl *>(opaque);
    switch (reg & 7) {
    case FD_REG_SRA:
        return fdctrl->sra;
    case FD_REG_SRB:
        return fdctrl->srb;
    case FD_REG_DOR:
        // dor and the selected drive are kept apart, so the drive bit is merged in on reads.
        return fdctrl->dor | fdctrl->cur_drv;
    case FD_REG_TDR:
        return fdctrl->tdr;
    case FD_REG_MSR:
        // Reading the status has side effects: it ends power-down and marks the controller as out
        // of reset.
        fdctrl->dsr &= ~FD_DSR_PWRDOWN;
        fdctrl->dor |= FD_DOR_nRESET;
        return fdctrl->msr;
    case FD_REG_FIFO:
        return fdctrl_read_data(fdctrl);
    case FD_REG_DIR:
        // Only the disk change bit is driven; the flag comes from the selected drive.
        return get_cur_drv(fdctrl)->media_changed ? FD_DIR_DSKCHG : 0;
    default:
        return 0xff;
    }
}

void fdctrl_write(void *opaque, uint32_t reg, uint32_t value)
{
    FDCtrl *fdctrl = static_cast<FDCtrl *>(opaque);
    value &= 0xff;
    switch (reg & 7) {
    case FD_REG_DOR:
        fdctrl->srb = (uint8_t)((fdctrl->srb & ~(FD_SRB_MTR0 | FD_SRB_MTR1 | FD_SRB_DR0)) |
                                ((value & FD_DOR_MOTEN0) ? FD_SRB_MTR0 : 0) |
                                ((value & FD_DOR_MOTEN1) ? FD_SRB_MTR1 : 0) |
                                ((value & FD_DOR_SELMASK) ? FD_SRB_DR0 : 0));
        // Leaving reset is what triggers it, on the change of the bit from 0 to 1. Writing 0x00
        // and then 0x0c therefore resets once, on the second write.
        if ((value & FD_DOR_nRESET) && !(fdctrl->dor & FD_DOR_nRESET)) {
            fdctrl_reset(fdctrl, true);
            fdctrl->dsr &= ~FD_DSR_PWRDOWN;
        }
        // Must follow the reset, which selects drive 0 and loads its own value into dor.
        set_cur_drv(fdctrl, (uint8_t)value);
        fdctrl->dor = (uint8_t)value;
        break;
    case FD_REG_TDR:
        if (fdctrl->dor & FD_DOR_nRESET) {
            // Just the boot select bit is kept, so drv0 and drv1 change their slots from this
            // write on.
            fdctrl->tdr = (uint8_t)(value & FD_TDR_BOOTSEL);
        }
        break;
    case FD_REG_DSR:
        if (!(fdctrl->dor & FD_DOR_nRESET)) {
            break;
        }
        if (value & FD_DSR_SWRESET) {
            fdctrl->dor &= ~FD_DOR_nRESET;
            // A software reset leaves no level to release: the nRESET bit is back to 1 when the
            // write is done.
            fdctrl_reset(fdctrl, true);
            fdctrl->dor |= FD_DOR_nRESET;
        }
        if (value & FD_DSR_PWRDOWN) {
            fdctrl_reset(fdctrl, true);
        }
        // Stored after the resets, so the power-down bit and the new data rate remain until the
        // next change.
        fdctrl->dsr = (uint8_t)value;
        break;
    case FD_REG_FIFO:
        fdctrl_write_data(fdctrl, value);
        break;
    case FD_REG_CCR:
        if (fdctrl->dor & FD_DOR_nRESET) {
            // Replaces the two rate bits and leaves the rest of dsr alone, so either register can
            // select the data rate.
            fdctrl->dsr = (uint8_t)((fdctrl->dsr & ~FD_DSR_DRATEMASK) | (value & FD_DSR_DRATEMASK));
        }
        break;
    default:
        break;
    }
}

// ---- Floppy bus and drive device ------------------------------------------------------

static void fd_change_cb(void *opaque, bool load, Error **errp)
{
    FDrive *drive = static_cast<FDrive *>(opaque);
    // Ejecting gives up all permissions so that others may use the image. Inserting takes them
    // again, and a refusal returns before any drive state has changed.
    if (!load) {
        blk_set_perm(drive->blk, 0, BLK_PERM_ALL, &error_abort);
    } else if (!blkconf_apply_backend_options(drive->conf, !blk_supports_write_perm(drive->blk),
                                              false, errp)) {
        return;
    }
    drive->media_changed = 1;
    // Clearing this makes fd_revalidate pick a geometry for the new medium instead of keeping the
    // old one.
    drive->media_validated = false;
    fd_revalidate(drive);
}

static const BlockDevOps fd_block_ops = {
    .change_media_cb = fd_change_cb,
};

// Attaches a drive device to a slot of its controller. The checks come before the slot is filled,
// so a refused device leaves the slot free.
static void floppy_drive_realize(DeviceState *zdev, Error **errp)
{
    FloppyDrive *dev = FLOPPY_DRIVE(zdev);
    FloppyBus *bus = FLOPPY_BUS(zdev->parent_bus);
    // Without a given unit the first free slot is used. If none is free the loop ends at MAX_FD,
    // which the next test rejects.
    if (dev->unit == (uint32_t)-1) {
        for (dev->unit = 0; dev->unit < MAX_FD; dev->unit++) {
            if (!bus->fdc->drives[dev->unit].blk) {
                break;
            }
        }
    }
    if (dev->unit >= MAX_FD) {
        error_setg(errp, "Can't create floppy unit %d, bus supports only %d units",
                   (int)dev->unit, MAX_FD);
        return;
    }
    FDrive *drive = &bus->fdc->drives[dev->unit];
    if (drive->blk) {
        error_setg(errp, "Floppy unit %d is in use", (int)dev->unit);
        return;
    }
    bool read_only;
    if (!dev->conf.blk) {
        // An empty drive takes no write permission, so a read-only medium
        // can be inserted later.
        dev->conf.blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
        int ret = blk_attach_dev(dev->conf.blk, zdev);
        g_assert(ret == 0);
        read_only = true;
    } else {
        // A drive whose backend has no medium also starts read-only; fd_change_cb asks for the
        // proper permissions on insertion.
        read_only = !blk_bs(dev->conf.blk) || !blk_supports_write_perm(dev->conf.blk);
    }
    if (!blkconf_blocksizes(&dev->conf, errp)) {
        return;
    }
    // The geometry code counts in 512 byte sectors. Unset sizes were filled in by the call above,
    // so this catches sizes that were given or probed.
    if (dev->conf.logical_block_size != 512 || dev->conf.physical_block_size != 512) {
        error_setg(errp, "Physical and logical block size must be 512 for floppy");
        return;
    }
    // The backend keeps the policies given with the drive.
    dev->conf.rerror = BLOCKDEV_ON_ERROR_AUTO;
    dev->conf.werror = BLOCKDEV_ON_ERROR_AUTO;
    if (!blkconf_apply_backend_options(&dev->conf, read_only, false, errp)) {
        return;
    }
    // The effective policies are read back from the backend, since the configuration fields were
    // just set to AUTO and hold no answer.
    BlockdevOnError werror = blk_get_on_error(dev->conf.blk, false);
    if (werror != BLOCKDEV_ON_ERROR_ENOSPC && werror != BLOCKDEV_ON_ERROR_REPORT) {
        error_setg(errp, "fdc doesn't support drive option werror");
        return;
    }
    if (blk_get_on_error(dev->conf.blk, true) != BLOCKDEV_ON_ERROR_REPORT) {
        error_setg(errp, "fdc doesn't support drive option rerror");
        return;
    }
    drive->conf = &dev->conf;
    drive->blk = dev->conf.blk;
    // Needed before pick_drive_type, which reaches the fallback type through this pointer.
    drive->fdctrl = bus->fdc;
    fd_init(drive);
    blk_set_dev_ops(drive->blk, &fd_block_ops, drive);
    drive->drive = dev->type;
    pick_drive_type(drive);
    // The resolved type is written back, so the device's drive-type property no longer reads AUTO.
    dev->type = drive->drive;
    fd_revalidate(drive);
}

static const Property floppy_drive_properties[] = {
    DEFINE_PROP_UINT32("unit", FloppyDrive, unit, (uint32_t)-1),
    DEFINE_PROP_DRIVE("drive", FloppyDrive, conf.blk),
    DEFINE_BLOCK_PROPERTIES_BASE(FloppyDrive, conf),
    DEFINE_PROP_FDC_DRIVE_TYPE("drive-type", FloppyDrive, type, FLOPPY_DRIVE_TYPE_AUTO),
};

static void floppy_drive_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->realize = floppy_drive_realize;
    set_bit(DEVICE_CATEGORY_STORAGE, k->categories);
    k->bus_type = TYPE_FLOPPY_BUS;
    device_class_set_props(k, floppy_drive_properties);
    k->desc = "virtual floppy drive";
}

// Creates a drive device for each non-null entry of fds, which must have MAX_FD entries. The index
// becomes the unit, so a gap is kept: null first and a drive second gives unit 1 alone. Failures
// end the program.
void fdctrl_init_drives(FloppyBus *bus, DriveInfo **fds)
{
    for (int i = 0; i < MAX_FD; i++) {
        if (!fds[i]) {
            continue;
        }
        DeviceState *dev = zdev_new(TYPE_FLOPPY_DRIVE);
        zdev_prop_set_uint32(dev, "unit", (uint32_t)i);
        zdev_prop_set_enum(dev, "drive-type", FLOPPY_DRIVE_TYPE_AUTO);
        zdev_prop_set_drive_err(dev, "drive", blk_by_legacy_dinfo(fds[i]), &error_fatal);
        zdev_realize_and_unref(dev, &bus->bus, &error_fatal);
    }
}

// Sets up the core once for a wrapper's device. Drives can be plugged only afterwards, because the
// bus and its link back to the controller are made here.
void fdctrl_realize_common(DeviceState *dev, FDCtrl *fdctrl, Error **errp)
{
    // The fallback is what AUTO resolves to when no medium helps, so it must itself be a concrete
    // type.
    if (fdctrl->fallback == FLOPPY_DRIVE_TYPE_AUTO) {
        error_setg(errp, "Cannot choose a fallback FDrive type of 'auto'");
        return;
    }
    fdctrl_build_command_table();
    // One sector, aligned to 512 bytes. It serves command, result and sector bytes alike, which is
    // why positions are taken modulo the sector length.
    fdctrl->fifo = static_cast<uint8_t *>(zuvo_memalign(512, FD_SECTOR_LEN));
    memset(fdctrl->fifo, 0, FD_SECTOR_LEN);
    fdctrl->fifo_size = FD_SECTOR_LEN;
    fdctrl->result_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, fdctrl_result_timer, fdctrl);
    fdctrl->version = 0x90;
    fdctrl->config = 0x60; // implicit seek, FIFO disabled
    fdctrl->num_floppies = MAX_FD;
    zbus_init(&fdctrl->bus, sizeof(fdctrl->bus), TYPE_FLOPPY_BUS, dev, nullptr);
    fdctrl->bus.fdc = fdctrl;
    for (int i = 0; i < MAX_FD; i++) {
        FDrive *drive = &fdctrl->drives[i];
        drive->fdctrl = fdctrl;
        fd_init(drive);
        // No backend is attached yet, so this marks the slots as having no drive.
        fd_revalidate(drive);
    }
}

// ---- State ----------------------------------------------------------------------------

static bool fdrive_media_changed_needed(void *opaque)
{
    FDrive *drive = static_cast<FDrive *>(opaque);
    // The value 1 is what fd_init sets on the receiving side, so only a cleared flag has to be
    // sent.
    return drive->blk != nullptr && drive->media_changed != 1;
}

static const VMStateField vmstate_fdrive_media_changed_fields[] = {
    VMSTATE_UINT8(media_changed, FDrive),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_fdrive_media_changed = {
    .name = "fdrive/media_changed",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fdrive_media_changed_needed,
    .fields = vmstate_fdrive_media_changed_fields,
};

static const VMStateField vmstate_fdrive_media_rate_fields[] = {
    VMSTATE_UINT8(media_rate, FDrive),
    VMSTATE_END_OF_LIST(),
};

// This part has no condition, so the rate is sent for each drive.
static const VMStateDescription vmstate_fdrive_media_rate = {
    .name = "fdrive/media_rate",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_fdrive_media_rate_fields,
};

static bool fdrive_perpendicular_needed(void *opaque)
{
    return static_cast<FDrive *>(opaque)->perpendicular != 0;
}

static const VMStateField vmstate_fdrive_perpendicular_fields[] = {
    VMSTATE_UINT8(perpendicular, FDrive),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_fdrive_perpendicular = {
    .name = "fdrive/perpendicular",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fdrive_perpendicular_needed,
    .fields = vmstate_fdrive_perpendicular_fields,
};

static bool fdrive_post_load_errp(void *opaque, int, Error **errp)
{
    FDrive *drive = static_cast<FDrive *>(opaque);
    // The head enters the calculation of the image offset, so an out-of-range value from the
    // stream is refused before any access.
    if (drive->head > 1) {
        error_setg(errp, "fdrive: head %u out of range", drive->head);
        return false;
    }
    // Geometry and write protection are not in the stream; they are worked out again from the
    // local backend.
    fd_revalidate(drive);
    return true;
}

static const VMStateField vmstate_fdrive_fields[] = {
    VMSTATE_UINT8(head, FDrive),
    VMSTATE_UINT8(track, FDrive),
    VMSTATE_UINT8(sect, FDrive),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription *const vmstate_fdrive_subsections[] = {
    &vmstate_fdrive_media_changed,
    &vmstate_fdrive_media_rate,
    &vmstate_fdrive_perpendicular,
    nullptr,
};

static const VMStateDescription vmstate_fdrive = {
    .name = "fdrive",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_errp = fdrive_post_load_errp,
    .fields = vmstate_fdrive_fields,
    .subsections = vmstate_fdrive_subsections,
};

// The phase a stream without the phase subsection implies.
static uint8_t fdctrl_phase_from_msr(const FDCtrl *s)
{
    // A busy controller or a transfer through the data port means execution. Otherwise the
    // direction bit tells results from commands.
    if (!(s->msr & FD_MSR_RQM) || (s->msr & FD_MSR_NONDMA)) {
        return FD_PHASE_EXECUTION;
    }
    if (s->msr & FD_MSR_DIO) {
        return FD_PHASE_RESULT;
    }
    return FD_PHASE_COMMAND;
}

static int fdc_pre_save(void *opaque)
{
    FDCtrl *s = static_cast<FDCtrl *>(opaque);
    // Bit 0 of dor carries the selected drive in the stream, in the form a register read shows.
    // dor and cur_drv themselves stay unchanged.
    s->dor_vmstate = (uint8_t)(s->dor | s->cur_drv);
    return 0;
}

static int fdc_pre_load(void *opaque)
{
    // If the stream has no phase part, this marker is still there afterwards and the post-load
    // step derives the phase.
    static_cast<FDCtrl *>(opaque)->phase = FD_PHASE_RECONSTRUCT;
    return 0;
}

// Splits the combined register again, fills in a missing phase and then checks the values that
// steer the state machine. A false return refuses the incoming state.
static bool fdc_post_load_errp(void *opaque, int, Error **errp)
{
    FDCtrl *s = static_cast<FDCtrl *>(opaque);
    // The selection comes from bit 0 and the next line removes that bit from dor, undoing what
    // fdc_pre_save merged.
    set_cur_drv(s, s->dor_vmstate);
    s->dor = s->dor_vmstate & ~FD_DOR_SELMASK;
    if (s->phase == FD_PHASE_RECONSTRUCT) {
        s->phase = fdctrl_phase_from_msr(s);
    }
    if (s->phase > FD_PHASE_RESULT) {
        error_setg(errp, "fdc: phase %u out of range", s->phase);
        return false;
    }
    if (s->data_dir > FD_DIR_VERIFY) {
        error_setg(errp, "fdc: data direction %u out of range", s->data_dir);
        return false;
    }
    // SENSE INTERRUPT STATUS computes 4 minus this count as a drive number, which makes sense for
    // 0 to 4 only.
    if (s->reset_sensei < 0 || s->reset_sensei > 4) {
        error_setg(errp, "fdc: %d owed reset answers out of range", s->reset_sensei);
        return false;
    }
    return true;
}

static bool fdc_reset_sensei_needed(void *opaque)
{
    return static_cast<FDCtrl *>(opaque)->reset_sensei != 0;
}

static const VMStateField vmstate_fdc_reset_sensei_fields[] = {
    VMSTATE_INT32(reset_sensei, FDCtrl),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_fdc_reset_sensei = {
    .name = "fdc/reset_sensei",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fdc_reset_sensei_needed,
    .fields = vmstate_fdc_reset_sensei_fields,
};

static bool fdc_result_timer_needed(void *opaque)
{
    // Pending means that a READ ID still waits for its answer; without the timer the guest would
    // not get one after the move.
    return timer_pending(static_cast<FDCtrl *>(opaque)->result_timer);
}

static const VMStateField vmstate_fdc_result_timer_fields[] = {
    VMSTATE_TIMER_PTR(result_timer, FDCtrl),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_fdc_result_timer = {
    .name = "fdc/result_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fdc_result_timer_needed,
    .fields = vmstate_fdc_result_timer_fields,
};

static bool fdc_phase_needed(void *opaque)
{
    FDCtrl *s = static_cast<FDCtrl *>(opaque);
    // Sent only when the receiver would derive a different phase from the status register, using
    // the same function as on load.
    return s->phase != fdctrl_phase_from_msr(s);
}

static const VMStateField vmstate_fdc_phase_fields[] = {
    VMSTATE_UINT8(phase, FDCtrl),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_fdc_phase = {
    .name = "fdc/phase",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fdc_phase_needed,
    .fields = vmstate_fdc_phase_fields,
};

// dor appears as dor_vmstate, filled just before saving. The buffer's length comes from fifo_size,
// set at realize, and num_floppies must be equal on both sides.
static const VMStateField vmstate_fdc_fields[] = {
    VMSTATE_UINT8(sra, FDCtrl),
    VMSTATE_UINT8(srb, FDCtrl),
    VMSTATE_UINT8(dor_vmstate, FDCtrl),
    VMSTATE_UINT8(tdr, FDCtrl),
    VMSTATE_UINT8(dsr, FDCtrl),
    VMSTATE_UINT8(msr, FDCtrl),
    VMSTATE_UINT8(status0, FDCtrl),
    VMSTATE_UINT8(status1, FDCtrl),
    VMSTATE_UINT8(status2, FDCtrl),
    VMSTATE_VBUFFER_UINT32(fifo, FDCtrl, 0, fifo_size),
    VMSTATE_UINT32(data_pos, FDCtrl),
    VMSTATE_UINT32(data_len, FDCtrl),
    VMSTATE_UINT8(data_state, FDCtrl),
    VMSTATE_UINT8(data_dir, FDCtrl),
    VMSTATE_UINT8(eot, FDCtrl),
    VMSTATE_UINT8(timer0, FDCtrl),
    VMSTATE_UINT8(timer1, FDCtrl),
    VMSTATE_UINT8(precomp_trk, FDCtrl),
    VMSTATE_UINT8(config, FDCtrl),
    VMSTATE_UINT8(lock, FDCtrl),
    VMSTATE_UINT8(pwrd, FDCtrl),
    VMSTATE_UINT8_EQUAL(num_floppies, FDCtrl),
    VMSTATE_STRUCT_ARRAY(drives, FDCtrl, MAX_FD, 1, vmstate_fdrive, FDrive),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription *const vmstate_fdc_subsections[] = {
    &vmstate_fdc_reset_sensei,
    &vmstate_fdc_result_timer,
    &vmstate_fdc_phase,
    nullptr,
};

const VMStateDescription vmstate_fdc = {
    .name = "fdc",
    .version_id = 2,
    .minimum_version_id = 2,
    .pre_load = fdc_pre_load,
    .post_load_errp = fdc_post_load_errp,
    .pre_save = fdc_pre_save,
    .fields = vmstate_fdc_fields,
    .subsections = vmstate_fdc_subsections,
};

static void fdc_register_types(void)
{
    static const TypeInfo floppy_bus_info = {
        .name = TYPE_FLOPPY_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(FloppyBus),
    };
    static const TypeInfo floppy_drive_info = {
        .name = TYPE_FLOPPY_DRIVE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(FloppyDrive),
        .class_init = floppy_drive_class_init,
    };
    type_register_static(&floppy_bus_info);
    type_register_static(&floppy_drive_info);
}

type_init(fdc_register_types)
