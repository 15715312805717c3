// The IDE core shared by every IDE controller: a channel with its two drive
// slots, the per-drive state with its task-file registers and PIO buffer,
// the DMA provider interface, and the drive devices that fill the slots.
#pragma once

#include "util/osdep.h"
#include "hw/block/block.h"
#include "hw/core/irq.h"
#include "hw/core/zdev.h"
#include "hw/ide/cdrom-cue.h"
#include "block/accounting.h"
#include "system/dma.h"
#include "system/ioport.h"
#include "system/runstate.h"
#include "util/iov.h"
#include "util/queue.h"
#include "util/timer.h"

// IDENTIFY words and the data port are little-endian, as the host is.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
static inline uint16_t ide_lduw_le(const void *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}
static inline uint32_t ide_ldl_le(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}
static inline void ide_stw_le(void *p, uint16_t v)
{
    memcpy(p, &v, sizeof(v));
}
static inline void ide_stl_le(void *p, uint32_t v)
{
    memcpy(p, &v, sizeof(v));
}

typedef struct IDEBus IDEBus;
typedef struct IDEDevice IDEDevice;
typedef struct IDEState IDEState;
typedef struct IDEDMA IDEDMA;
typedef struct IDEDMAOps IDEDMAOps;
typedef struct ISADevice ISADevice;
typedef struct DriveInfo DriveInfo;

#define TYPE_IDE_BUS "IDE"
OBJECT_DECLARE_SIMPLE_TYPE(IDEBus, IDE_BUS)

#define MAX_IDE_DEVS 2
#define MAX_IDE_BUS 2

// Status register bits.
#define ERR_STAT 0x01
#define INDEX_STAT 0x02
#define ECC_STAT 0x04
#define DRQ_STAT 0x08
#define SEEK_STAT 0x10
#define SRV_STAT 0x10
#define WRERR_STAT 0x20
#define READY_STAT 0x40
#define BUSY_STAT 0x80

// Error register bits.
#define MARK_ERR 0x01
#define TRK0_ERR 0x02
#define ABRT_ERR 0x04
#define MCR_ERR 0x08
#define ID_ERR 0x10
#define MC_ERR 0x20
#define ECC_ERR 0x40
#define BBD_ERR 0x80

// Device control register bits.
#define IDE_CTRL_HOB 0x80
#define IDE_CTRL_RESET 0x04
#define IDE_CTRL_DISABLE_IRQ 0x02

// Retry flags of a request held by the stop policy.
#define IDE_RETRY_DMA 0x08
#define IDE_RETRY_PIO 0x10
#define IDE_RETRY_ERROR 0x20
#define IDE_RETRY_READ 0x20
#define IDE_RETRY_FLUSH 0x40
#define IDE_RETRY_TRIM 0x80
#define IDE_RETRY_HBA 0x100

#define IS_IDE_RETRY_DMA(_status) ((_status) & IDE_RETRY_DMA)
#define IS_IDE_RETRY_PIO(_status) ((_status) & IDE_RETRY_PIO)
// The bits of an ATAPI transfer in a retry kind: read alone.
#define IS_IDE_RETRY_ATAPI(_status) (((_status) & 0xf8) == IDE_RETRY_READ)

#define IDE_DMA_BUF_SECTORS 256
// 256 sectors plus four bytes of slack, aligned for the backend.
#define IDE_IO_BUFFER_TOTAL_LEN (IDE_DMA_BUF_SECTORS * 512 + 4)
// A new buffered read fails when this many are already outstanding.
#define IDE_MAX_BUFFERED_REQUESTS 16
// A PIO read command of several DRQ blocks reads at most this many of its
// sectors in one request.
#define IDE_PIO_AHEAD_SECTORS 256

typedef enum IDEDriveKind { IDE_HD = 0, IDE_CD = 1, IDE_CFATA = 2 } IDEDriveKind;
typedef enum IDEResetKind { IDE_RESET_HARDWARE = 0, IDE_RESET_SOFTWARE = 1 } IDEResetKind;
enum ide_dma_cmd { IDE_DMA_READ = 0, IDE_DMA_WRITE = 1, IDE_DMA_TRIM = 2, IDE_DMA_ATAPI = 3 };

typedef void EndTransferFunc(IDEState *);
typedef void DMAStartFunc(const IDEDMA *, IDEState *, BlockCompletionFunc *);
typedef bool DMAVoidFunc(const IDEDMA *);
typedef int DMAIntFunc(const IDEDMA *, bool);
typedef int32_t DMAInt32Func(const IDEDMA *, int32_t len);
typedef void DMAu32Func(const IDEDMA *, uint32_t);
typedef void DMAStopFunc(const IDEDMA *, bool);

struct unreported_events {
    bool eject_request = false;
    bool new_media = false;
};

typedef struct IDEBufferedRequest {
    ZLIST_ENTRY(IDEBufferedRequest) list = {};
    ZUVOIOVector ziov = {};
    ZUVOIOVector *original_ziov = nullptr;
    BlockCompletionFunc *original_cb = nullptr;
    void *original_opaque = nullptr;
    bool orphaned = false;
    // A PIO read-ahead: the drive it is for and the sectors it reads.
    IDEState *ahead_for = nullptr;
    int64_t ahead_sector = 0;
    uint32_t ahead_count = 0;
} IDEBufferedRequest;

struct IDEState {
    // identity
    IDEBus *bus = nullptr;
    uint8_t unit = 0;
    IDEDriveKind drive_kind = IDE_HD;
    // geometry
    int drive_heads = 0, drive_sectors = 0;
    int cylinders = 0, heads = 0, sectors = 0, chs_trans = 0;
    int64_t nb_sectors = 0;
    int mult_sectors = 0;
    // IDENTIFY
    int identify_set = 0;
    alignas(8) uint8_t identify_data[512] = {};
    int drive_serial = 0;
    char drive_serial_str[21] = {};
    char drive_model_str[41] = {};
    bool win2k_install_hack = false;
    uint64_t wwn = 0;
    // task file
    uint8_t feature = 0;
    uint8_t error = 0;
    uint32_t nsector = 0;
    uint8_t sector = 0;
    uint8_t lcyl = 0;
    uint8_t hcyl = 0;
    uint8_t hob_feature = 0;
    uint8_t hob_nsector = 0;
    uint8_t hob_sector = 0;
    uint8_t hob_lcyl = 0;
    uint8_t hob_hcyl = 0;
    uint8_t select = 0;
    uint8_t status = 0;
    // modes
    bool io8 = false;
    bool reset_reverts = false;
    uint8_t lba48 = 0;
    // medium
    BlockBackend *blk = nullptr;
    char version[9] = {};
    // ATAPI
    struct unreported_events events = {};
    uint8_t sense_key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    uint32_t sense_info = 0;
    bool sense_info_valid = false;
    bool tray_open = false;
    bool tray_locked = false;
    uint8_t cdrom_changed = 0;
    int packet_transfer_size = 0;
    int elementary_transfer_size = 0;
    int32_t io_buffer_index = 0;
    int lba = 0;
    int cd_sector_size = 0;
    int atapi_dma = 0;
    CdromCueImage *cue = nullptr;
    uint32_t cd_cur_lba = 0;
    uint8_t cd_read_flags = 0;
    uint8_t cd_read_subch = 0;
    // I/O
    BlockAcctCookie acct = {};
    BlockAIOCB *pio_aiocb = nullptr;
    ZUVOIOVector ziov = {};
    ZLIST_HEAD(, IDEBufferedRequest) buffered_requests = {};
    // Sectors of the running PIO read command read ahead of its DRQ blocks:
    // pio_ahead_count sectors from pio_ahead_sector, at pio_ahead_offset in
    // pio_ahead_buf (which a read-ahead in flight holds instead).
    uint8_t *pio_ahead_buf = nullptr;
    int64_t pio_ahead_sector = 0;
    uint32_t pio_ahead_count = 0;
    uint32_t pio_ahead_offset = 0;
    bool pio_ahead_failed = false;
    uint64_t io_buffer_offset = 0;
    int32_t io_buffer_size = 0;
    ZUVOSGList sg = {};
    int req_nb_sectors = 0;
    EndTransferFunc *end_transfer_func = nullptr;
    uint8_t *data_ptr = nullptr;
    uint8_t *data_end = nullptr;
    uint8_t *io_buffer = nullptr;
    int32_t io_buffer_total_len = 0;
    int32_t cur_io_buffer_offset = 0;
    int32_t cur_io_buffer_len = 0;
    uint8_t end_transfer_fn_idx = 0;
    ZUVOTimer *sector_write_timer = nullptr;
    uint32_t irq_count = 0;
    // CompactFlash
    uint8_t ext_error = 0;
    uint32_t mdata_size = 0;
    uint8_t *mdata_storage = nullptr;
    int media_changed = 0;
    enum ide_dma_cmd dma_cmd = IDE_DMA_READ;
    // SMART
    uint8_t smart_enabled = 0;
    uint8_t smart_autosave = 0;
    int smart_errors = 0;
    uint8_t smart_selftest_count = 0;
    uint8_t *smart_selftest_data = nullptr;
    int ncq_queues = 0;
};

struct IDEDMAOps {
    DMAStartFunc *start_dma = nullptr;
    DMAVoidFunc *pio_transfer = nullptr;
    DMAInt32Func *prepare_buf = nullptr;
    DMAu32Func *commit_buf = nullptr;
    DMAIntFunc *rw_buf = nullptr;
    DMAVoidFunc *restart = nullptr;
    DMAVoidFunc *restart_dma = nullptr;
    DMAStopFunc *set_inactive = nullptr;
    DMAVoidFunc *cmd_done = nullptr;
    DMAVoidFunc *reset = nullptr;
};

struct IDEDMA {
    const IDEDMAOps *ops = nullptr;
    ZUVOIOVector ziov = {};
    BlockAIOCB *aiocb = nullptr;
};

struct IDEBus {
    BusState zbus = {};
    IDEDevice *master = nullptr;
    IDEDevice *slave = nullptr;
    IDEState ifs[2] = {};
    ZUVOBH *bh = nullptr;
    int bus_id = 0;
    int max_units = 0;
    IDEDMA *dma = nullptr;
    uint8_t unit = 0;
    uint8_t cmd = 0;
    // A software reset is scheduled and has not run yet: SRST set again
    // before then asks for the same reset (a second job would wait, inside
    // the first one's cancellation, on the same request for ever).
    bool srst_pending = false;
    // The channel's DMA request is being ended (ide_dma_request_end): a
    // software reset job run inside its drain waits for the end
    // (srst_deferred) and is scheduled again then.
    bool dma_ending = false;
    bool srst_deferred = false;
    zuvo_irq irq = nullptr;
    int error_status = 0;
    uint8_t retry_unit = 0;
    int64_t retry_sector_num = 0;
    uint32_t retry_nsector = 0;
    PortioList portio_list = {};
    PortioList portio2_list = {};
    VMChangeStateEntry *vmstate = nullptr;
};

#define TYPE_IDE_DEVICE "ide-device"
OBJECT_DECLARE_TYPE(IDEDevice, IDEDeviceClass, IDE_DEVICE)

struct IDEDeviceClass {
    DeviceClass parent_class = {};
    void (*realize)(IDEDevice *dev, Error **errp) = nullptr;
};

struct IDEDevice {
    DeviceState zdev = {};
    uint32_t unit = 0;
    BlockConf conf = {};
    int chs_trans = 0;
    char *version = nullptr;
    char *serial = nullptr;
    char *model = nullptr;
    uint64_t wwn = 0;
    uint16_t rotation_rate = 0;
    bool win2k_install_hack = false;
};

typedef struct IDEDrive {
    IDEDevice dev = {};
} IDEDrive;

#define TYPE_IDE_HD "ide-hd"
#define TYPE_IDE_CD "ide-cd"
#define TYPE_IDE_CF "ide-cf"

extern const VMStateDescription vmstate_ide_bus;
extern const VMStateDescription vmstate_ide_drive;

#define VMSTATE_IDE_BUS(_field, _state)                                                            \
    VMSTATE_STRUCT(_field, _state, 1, vmstate_ide_bus, IDEBus)
#define VMSTATE_IDE_DRIVES(_field, _state)                                                         \
    VMSTATE_STRUCT_ARRAY(_field, _state, 2, 3, vmstate_ide_drive, IDEState)

static inline IDEState *ide_bus_active_if(IDEBus *bus)
{
    return bus->ifs + bus->unit;
}

static inline void ide_bus_set_irq(IDEBus *bus)
{
    if (!(bus->cmd & IDE_CTRL_DISABLE_IRQ)) {
        zuvo_irq_raise(bus->irq);
    }
}

// ---- Channel ----
void ide_bus_init(IDEBus *idebus, size_t idebus_size, DeviceState *dev, int bus_id, int max_units);
void ide_bus_init_output_irq(IDEBus *bus, zuvo_irq irq_out);
int ide_init_ioport(IDEBus *bus, ISADevice *isa, int iobase, int iobase2);
void ide_bus_register_restart_cb(IDEBus *bus);
void ide_bus_reset(IDEBus *bus);
void ide_bus_reset_kind(IDEBus *bus, IDEResetKind kind);
void ide_bus_exec_cmd(IDEBus *bus, uint32_t val);
IDEDevice *ide_bus_create_drive(IDEBus *bus, int unit, DriveInfo *drive);
int ide_get_geometry(BusState *bus, int unit, int16_t *cyls, int8_t *heads, int8_t *secs);
int ide_get_bios_chs_trans(BusState *bus, int unit);
void ide_drive_get(DriveInfo **hd, int n);

// ---- Registers ----
void ide_ioport_write(void *opaque, uint32_t addr, uint32_t val);
uint32_t ide_ioport_read(void *opaque, uint32_t addr);
uint32_t ide_status_read(void *opaque, uint32_t addr);
void ide_ctrl_write(void *opaque, uint32_t addr, uint32_t val);
void ide_data_writew(void *opaque, uint32_t addr, uint32_t val);
uint32_t ide_data_readw(void *opaque, uint32_t addr);
void ide_data_writel(void *opaque, uint32_t addr, uint32_t val);
uint32_t ide_data_readl(void *opaque, uint32_t addr);
// Runs of data-port accesses (port-list run handlers).
uint32_t ide_data_readw_bulk(void *opaque, uint32_t addr, uint8_t *buf, uint32_t count,
                             bool *ended);
uint32_t ide_data_readl_bulk(void *opaque, uint32_t addr, uint8_t *buf, uint32_t count,
                             bool *ended);
uint32_t ide_data_writew_bulk(void *opaque, uint32_t addr, const uint8_t *buf, uint32_t count,
                              bool *ended);
uint32_t ide_data_writel_bulk(void *opaque, uint32_t addr, const uint8_t *buf, uint32_t count,
                              bool *ended);

// ---- Drive ----
int ide_init_drive(IDEState *s, IDEDevice *dev, IDEDriveKind kind, Error **errp);
void ide_exit(IDEState *s);
void ide_reset(IDEState *s, IDEResetKind kind);
int64_t ide_get_sector(IDEState *s);
void ide_set_sector(IDEState *s, int64_t sector_num);
void ide_set_irq(IDEBus *bus);
void ide_abort_command(IDEState *s);
bool ide_transfer_start_norecurse(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end);
void ide_transfer_start(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end);
void ide_transfer_stop(IDEState *s);
void ide_dummy_transfer_stop(IDEState *s);
void ide_cancel_dma_sync(IDEState *s);
BlockAIOCB *ide_buffered_readv(IDEState *s, int64_t sector_num, ZUVOIOVector *iov,
                               int nb_sectors, BlockCompletionFunc *cb, void *opaque);
void ide_start_dma(IDEState *s, BlockCompletionFunc *cb);
void ide_set_inactive(IDEState *s, bool more);
void ide_dma_error(IDEState *s);
bool ide_handle_rw_error(IDEState *s, int error, int op);
void ide_restart_dma(IDEState *s, enum ide_dma_cmd dma_cmd);
// The restart job the run-state handler schedules when the machine runs.
void ide_restart_bh(void *opaque);

// ---- Data paths (the ATA command set) ----
void ide_sector_read(IDEState *s);
// Forgets what the running PIO read command read ahead.
void ide_pio_ahead_drop(IDEState *s);
void ide_sector_write(IDEState *s);
void ide_flush_cache(IDEState *s);
void ide_dma_cb(void *opaque, int ret);
// The I/O function of a TRIM transfer: discards the ranges the guest's
// list names.
BlockAIOCB *ide_issue_trim(int64_t offset, ZUVOIOVector *ziov, BlockCompletionFunc *cb,
                           void *cb_opaque, void *opaque);

// ---- IDENTIFY and SMART ----
bool cmd_identify(IDEState *s, uint8_t cmd);
bool cmd_identify_packet(IDEState *s, uint8_t cmd);
bool cmd_smart(IDEState *s, uint8_t cmd);
// Words 54-58: the current geometry and its capacity.
void ide_identify_set_words_54_58(IDEState *s);

// ---- ATAPI (the IDE CD-ROM) ----
void ide_atapi_cmd(IDEState *s);
void ide_atapi_cmd_reply_end(IDEState *s);
void ide_atapi_dma_restart(IDEState *s);
void ide_atapi_io_error(IDEState *s, int ret);
// Binds the CUE image of the inserted medium, or drops the bound one;
// false with ERRP set when the sheet does not open.
bool ide_cd_refresh_cue(IDEState *s, Error **errp);

// The software reset's one-shot job; the channel schedules it on SRST.
void ide_bus_perform_srst(void *opaque);

static inline void ide_set_retry(IDEState *s)
{
    s->bus->retry_unit = s->unit;
    s->bus->retry_sector_num = ide_get_sector(s);
    s->bus->retry_nsector = s->nsector;
}
