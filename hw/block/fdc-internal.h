// The floppy controller core shared by its bus wrappers: the two drive
// slots with their media geometry, the registers, the command phases, the
// FIFO and the DMA transfer.
#pragma once

#include "util/osdep.h"
#include "hw/block/block.h"
#include "hw/block/fdc.h"
#include "hw/core/zdev.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "system/ioport.h"
#include "util/timer.h"

// Declares the state and entry points that the controller core shares with its bus wrappers.
// FDCtrl keeps the registers, the data buffer, a floppy bus and the drive slots, and a wrapper
// embeds it by value. A FloppyDrive device on that bus claims one FDrive slot, whose blk and conf
// pointers then refer to the device's own configuration. A wrapper must call fdctrl_realize_common
// before it exposes fdctrl_read and fdctrl_write, which take the FDCtrl as their opaque pointer.
#define TYPE_FLOPPY_BUS "floppy-bus"
#define TYPE_FLOPPY_DRIVE "floppy"

typedef struct FDCtrl FDCtrl;

typedef enum FDriveRate {
    FDRIVE_RATE_500K = 0x00,
    FDRIVE_RATE_300K = 0x01,
    FDRIVE_RATE_250K = 0x02,
    FDRIVE_RATE_1M = 0x03,
} FDriveRate;

typedef enum FDriveSize { FDRIVE_SIZE_UNKNOWN, FDRIVE_SIZE_350, FDRIVE_SIZE_525 } FDriveSize;

typedef enum FDiskFlags { FDISK_DBL_SIDES = 0x01 } FDiskFlags;

// One row of the geometry table. max_track is a count while max_head is the highest head number,
// so 18, 80, 1 means 2 * 80 * 18 = 2880 sectors.
typedef struct FDFormat {
    FloppyDriveType drive;
    uint8_t last_sect;
    uint8_t max_track;
    uint8_t max_head;
    FDriveRate rate;
} FDFormat;

extern const FDFormat fd_formats[];

typedef struct FDrive {
    FDCtrl *fdctrl = nullptr;
    BlockBackend *blk = nullptr;
    BlockConf *conf = nullptr;
    FloppyDriveType drive = FLOPPY_DRIVE_TYPE_NONE;
    uint8_t perpendicular = 0;
    uint8_t head = 0;
    uint8_t track = 0;
    uint8_t sect = 0;
    FloppyDriveType disk = FLOPPY_DRIVE_TYPE_NONE;
    int flags = 0;
    uint8_t last_sect = 0;
    uint8_t max_track = 0;
    uint16_t bps = 0;
    uint8_t ro = 0;
    uint8_t media_changed = 0;
    uint8_t media_rate = 0;
    // Set once a geometry has been picked for the inserted medium, and cleared on a media change
    // so that it is picked again.
    bool media_validated = false;
} FDrive;

typedef struct FloppyBus {
    BusState bus = {};
    FDCtrl *fdc = nullptr;
} FloppyBus;

struct FDCtrl {
    zuvo_irq irq = nullptr;
    ZUVOTimer *result_timer = nullptr;
    // -1 means that the controller works without DMA.
    int dma_chann = -1;
    uint8_t phase = 0;
    IsaDma *dma = nullptr;
    uint8_t version = 0;
    // dor_vmstate is used for migration alone: it carries dor with the selected drive merged in.
    uint8_t sra = 0, srb = 0, dor = 0, dor_vmstate = 0, tdr = 0, dsr = 0, msr = 0;
    uint8_t cur_drv = 0;
    uint8_t status0 = 0, status1 = 0, status2 = 0;
    uint8_t *fifo = nullptr;
    int32_t fifo_size = 0;
    // Counts through the whole transfer, so the index into the buffer is this value modulo the
    // sector length.
    uint32_t data_pos = 0;
    uint32_t data_len = 0;
    uint8_t data_state = 0;
    uint8_t data_dir = 0;
    uint8_t eot = 0;
    uint8_t precomp_trk = 0, config = 0, lock = 0, pwrd = 0;
    FloppyBus bus = {};
    uint8_t num_floppies = 0;
    FDrive drives[MAX_FD] = {};
    struct {
        BlockBackend *blk = nullptr;
        FloppyDriveType type = FLOPPY_DRIVE_TYPE_AUTO;
    } zdev_for_drives[MAX_FD];
    // Sense interrupt answers still owed after a reset, from 4 down to 0.
    int reset_sensei = 0;
    FloppyDriveType fallback = FLOPPY_DRIVE_TYPE_288;
    uint8_t timer0 = 0, timer1 = 0;
};

typedef struct FloppyDrive {
    DeviceState zdev = {};
    uint32_t unit = 0;
    BlockConf conf = {};
    FloppyDriveType type = FLOPPY_DRIVE_TYPE_AUTO;
} FloppyDrive;

DECLARE_INSTANCE_CHECKER(FloppyBus, FLOPPY_BUS, TYPE_FLOPPY_BUS)
DECLARE_INSTANCE_CHECKER(FloppyDrive, FLOPPY_DRIVE, TYPE_FLOPPY_DRIVE)

// The ISA wrapper.
typedef struct FDCtrlISABus {
    ISADevice parent_obj = {};
    uint32_t iobase = 0;
    uint32_t irq = 0;
    uint32_t dma = 0;
    FDCtrl state = {};
    PortioList portio_list = {};
    int32_t bootindexA = -1;
    int32_t bootindexB = -1;
} FDCtrlISABus;

DECLARE_INSTANCE_CHECKER(FDCtrlISABus, ISA_FDC, TYPE_ISA_FDC)

uint32_t fdctrl_read(void *opaque, uint32_t reg);
void fdctrl_write(void *opaque, uint32_t reg, uint32_t value);
void fdctrl_reset(FDCtrl *fdctrl, bool do_irq);
int fdctrl_transfer_handler(void *opaque, int nchan, int dma_pos, int dma_len);
void fdctrl_realize_common(DeviceState *dev, FDCtrl *fdctrl, Error **errp);
void fdctrl_init_drives(FloppyBus *bus, DriveInfo **fds);

// Returns 0 when a geometry was set, -1 when there is no medium or no drive.
int pick_geometry(FDrive *drv);
void fd_revalidate(FDrive *drv);
int fd_read_sector(FDrive *drv, void *buf);
int fd_write_sector(FDrive *drv, const void *buf);
// The drive in slot I (without the TDR swap).
FDrive *fdctrl_drive(FDCtrl *fdctrl, int i);

extern const VMStateDescription vmstate_fdc;
