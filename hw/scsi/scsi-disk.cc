// SCSI disks ("scsi-hd") and CD/DVD-ROM drives ("scsi-cd") on the SCSI
// bus: the device and its properties, the emulated commands (INQUIRY with
// its VPD pages, MODE SENSE/SELECT with their pages, READ CAPACITY, the
// MMC commands, START STOP UNIT, ...), and the data path with its chunked
// bounce-buffer or single scatter-gather transfers, FUA, UNMAP, WRITE
// SAME, the error policy, media callbacks, reset and request state.
//
// Deliberate behaviour: WRITE SAME with NDOB has no data phase and so
// completes GOOD without writing; FORMAT UNIT accepts and ignores its
// parameter data; a medium change reports NO MEDIUM first and MEDIUM
// CHANGED once that attention has been seen, as real drives do, so that
// guests notice even a swap of identical discs.
#include "hw/scsi/scsi-disk.h"

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block_int.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/ide/atapi.h"
#include "migration/zuvo-file.h"
#include "system/bootdevice.h"
#include "system/dma.h"
#include "system/runstate.h"
#include "util/aio.h"
#include "util/bitops.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/buffer.h"

#include <array>

#define BDRV_SECTOR_BITS 9
#define SCSI_WRITE_SAME_MAX (512 * KiB)
#define SCSI_DMA_BUF_SIZE (128 * KiB)
#define SCSI_MAX_INQUIRY_LEN 256
#define SCSI_MAX_MODE_LEN 256
#define SCSI_MAX_EMULATED_LEN 65536

#define DEFAULT_DISCARD_GRANULARITY (4 * KiB)
#define DEFAULT_MAX_UNMAP_SIZE (1 * GiB)
#define DEFAULT_MAX_IO_SIZE INT_MAX // 2 GB - 1 block

// MMC: a medium of more than this many 512-byte sectors is a DVD.
#define CD_MAX_SECTORS 1440000
#define MMC_PROFILE_NONE 0x0000
#define MMC_PROFILE_CD_ROM 0x0008
#define MMC_PROFILE_DVD_ROM 0x0010
// GET EVENT STATUS NOTIFICATION: the media class, its events and states.
#define GESN_MEDIA 4
#define MEC_NO_CHANGE 0
#define MEC_EJECT_REQUESTED 1
#define MEC_NEW_MEDIA 2
#define MS_TRAY_OPEN 1
#define MS_MEDIA_PRESENT 2
#define MODE_PAGE_VENDOR_SPECIFIC 0x00

typedef struct SCSIDiskState SCSIDiskState;

struct SCSIDiskClass {
    SCSIDeviceClass parent_class = {};
    // The block I/O of the data path: positional vectored read and write.
    DMAIOFunc *dma_readv = nullptr;
    DMAIOFunc *dma_writev = nullptr;
    bool (*need_fua)(SCSICommand *cmd) = nullptr;
    void (*update_sense)(SCSIRequest *r) = nullptr;
};


#define SCSI_DISK_F_REMOVABLE 0
#define SCSI_DISK_F_DPOFUA 1
#define SCSI_DISK_F_NO_REMOVABLE_DEVOPS 2

#define SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR 0
#define SCSI_DISK_QUIRK_MODE_SENSE_ROM_USE_DBD 1
#define SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE 2
#define SCSI_DISK_QUIRK_MODE_PAGE_TRUNCATED 3
#define SCSI_DISK_QUIRK_MODE_PAGE_SET_BLOCK_SIZE 4

struct SCSIDiskState {
    SCSIDevice zdev = {};
    uint32_t features = 0;
    bool media_changed = false;
    bool media_event = false;
    bool eject_request = false;
    uint16_t port_index = 0;
    uint64_t max_unmap_size = 0;
    uint64_t max_io_size = 0;
    uint32_t quirks = 0;
    char *version = nullptr;
    char *serial = nullptr;
    char *vendor = nullptr;
    char *product = nullptr;
    char *device_id = nullptr;
    char *loadparm = nullptr; // only through a property of other targets
    bool tray_open = false;
    bool tray_locked = false;
    // 0x0000 rate not reported, 0x0001 non-rotating medium (SSD),
    // 0x0002-0x0400 reserved, 0x0401-0xffe reported rate in rpm.
    uint16_t rotation_rate = 0;
    bool migrate_emulated_scsi_request = false;
};
static_assert(std::is_standard_layout_v<SCSIDiskState>);

OBJECT_DECLARE_TYPE(SCSIDiskState, SCSIDiskClass, SCSI_DISK_BASE)

static SCSIDiskState *disk_of(SCSIDevice *d)
{
    return reinterpret_cast<SCSIDiskState *>(d);
}
static SCSIDiskState *disk_of(SCSIRequest *req)
{
    return disk_of(req->dev);
}
static SCSIDiskReq *dreq(SCSIRequest *req)
{
    return reinterpret_cast<SCSIDiskReq *>(req);
}
static SCSIDiskClass *disk_class(SCSIDiskState *s)
{
    return reinterpret_cast<SCSIDiskClass *>(object_get_class(OBJECT(s)));
}

static bool scsi_handle_rw_error(SCSIDiskReq *r, int ret, bool acct_failed);
static void scsi_read_data(SCSIRequest *req);
static void scsi_write_data(SCSIRequest *req);

// ---- Request basics ----------------------------------------------------------------

static void scsi_free_request(SCSIRequest *req)
{
    zuvo_vfree(dreq(req)->iov.iov_base);
}

// Helper function for command completion with sense.
static void scsi_check_condition(SCSIDiskReq *r, SCSISense sense)
{
    scsi_req_build_sense(&r->req, sense);
    scsi_req_complete(&r->req, CHECK_CONDITION);
}

static void scsi_init_iovec(SCSIDiskReq *r, size_t size)
{
    SCSIDiskState *s = disk_of(&r->req);
    if (!r->iov.iov_base) {
        r->buflen = (uint32_t)size;
        r->iov.iov_base = blk_blockalign(s->zdev.conf.blk, r->buflen);
    }
    r->iov.iov_len = MIN((size_t)r->sector_count * BDRV_SECTOR_SIZE, (size_t)r->buflen);
    zuvo_iovec_init_external(&r->qiov, &r->iov, 1);
}

static void scsi_disk_save_request(ZUVOFile *f, SCSIRequest *req)
{
    SCSIDiskReq *r = dreq(req);
    zuvo_put_be64(f, r->sector);
    zuvo_put_be32(f, r->sector_count);
    zuvo_put_be32(f, r->buflen);
    if (r->buflen) {
        if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
            zuvo_put_buffer(f, static_cast<uint8_t *>(r->iov.iov_base), r->iov.iov_len);
        } else if (!req->retry) {
            uint32_t len = (uint32_t)r->iov.iov_len;
            zuvo_put_be32(f, len);
            zuvo_put_buffer(f, static_cast<uint8_t *>(r->iov.iov_base), len);
        }
    }
}

static void scsi_disk_emulate_save_request(ZUVOFile *f, SCSIRequest *req)
{
    if (disk_of(req)->migrate_emulated_scsi_request) {
        scsi_disk_save_request(f, req);
    }
}

// The buffer a loaded request may ask for is never larger than what the
// kind itself would allocate (LIMIT): a crafted stream gets no gigabytes.
static void scsi_disk_load_request_limited(ZUVOFile *f, SCSIRequest *req, uint32_t limit)
{
    SCSIDiskReq *r = dreq(req);
    r->sector = zuvo_get_be64(f);
    r->sector_count = zuvo_get_be32(f);
    uint32_t buflen = zuvo_get_be32(f);
    if (zuvo_file_get_error(f)) {
        return;
    }
    if (buflen > limit) {
        error_report("SCSI disk: request buffer of %u bytes exceeds %u", buflen, limit);
        zuvo_file_set_error(f, -EINVAL);
        return;
    }
    if (buflen) {
        if (r->iov.iov_base && r->buflen != buflen) {
            zuvo_vfree(r->iov.iov_base);
            r->iov.iov_base = nullptr;
        }
        if (!r->iov.iov_base) {
            r->buflen = buflen;
            r->iov.iov_base = blk_blockalign(disk_of(req)->zdev.conf.blk, r->buflen);
            memset(r->iov.iov_base, 0, r->buflen);
        }
        r->iov.iov_len = MIN((size_t)r->sector_count * BDRV_SECTOR_SIZE, (size_t)r->buflen);
        if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
            zuvo_get_buffer(f, static_cast<uint8_t *>(r->iov.iov_base), r->iov.iov_len);
        } else if (!r->req.retry) {
            uint32_t len = zuvo_get_be32(f);
            if (len > r->buflen) {
                error_report("SCSI disk: request chunk of %u bytes exceeds its buffer of %u",
                             len, r->buflen);
                zuvo_file_set_error(f, -EINVAL);
                return;
            }
            r->iov.iov_len = len;
            zuvo_get_buffer(f, static_cast<uint8_t *>(r->iov.iov_base), len);
        }
    }
    zuvo_iovec_init_external(&r->qiov, &r->iov, 1);
}

static void scsi_disk_load_request(ZUVOFile *f, SCSIRequest *req)
{
    scsi_disk_load_request_limited(f, req, SCSI_DMA_BUF_SIZE);
}

static void scsi_disk_emulate_load_request(ZUVOFile *f, SCSIRequest *req)
{
    if (disk_of(req)->migrate_emulated_scsi_request) {
        scsi_disk_load_request_limited(f, req, SCSI_MAX_EMULATED_LEN);
    }
}

// scsi_handle_rw_error always manages its reference counts, independent
// of the return value.  If it returns true, the request is finished (or
// parked for retry): the caller stops.
static bool scsi_disk_req_check_error(SCSIDiskReq *r, int ret, bool acct_failed)
{
    if (r->req.io_canceled) {
        scsi_req_cancel_complete(&r->req);
        return true;
    }
    if (ret != 0) {
        return scsi_handle_rw_error(r, ret, acct_failed);
    }
    return false;
}

static void scsi_aio_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    SCSIDiskState *s = disk_of(&r->req);

    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;
    if (scsi_disk_req_check_error(r, ret, true)) {
        goto done;
    }
    block_acct_done(blk_get_stats(s->zdev.conf.blk), &r->acct);
    scsi_req_complete(&r->req, GOOD);
done:
    scsi_req_unref(&r->req);
}

static bool scsi_is_cmd_fua(SCSICommand *cmd)
{
    switch (cmd->buf[0]) {
    case READ_10:
    case READ_12:
    case READ_16:
    case WRITE_10:
    case WRITE_12:
    case WRITE_16:
        return (cmd->buf[1] & 8) != 0;
    case VERIFY_10:
    case VERIFY_12:
    case VERIFY_16:
    case WRITE_VERIFY_10:
    case WRITE_VERIFY_12:
    case WRITE_VERIFY_16:
        return true;
    case READ_6:
    case WRITE_6:
    default:
        return false;
    }
}

// ---- Data path ---------------------------------------------------------------------

// A block request of the data path ended: it is no longer in flight, and
// the accounting records how.
static void scsi_disk_io_finished(SCSIDiskReq *r, int ret)
{
    SCSIDiskState *s = disk_of(&r->req);
    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;
    if (ret < 0) {
        block_acct_failed(blk_get_stats(s->zdev.conf.blk), &r->acct);
    } else {
        block_acct_done(blk_get_stats(s->zdev.conf.blk), &r->acct);
    }
}


static void scsi_dma_complete_noio(SCSIDiskReq *r, int ret)
{
    assert(r->req.aiocb == nullptr);
    if (scsi_disk_req_check_error(r, ret, ret > 0)) {
        goto done;
    }
    r->sector += r->sector_count;
    r->sector_count = 0;
    scsi_req_complete(&r->req, GOOD);
done:
    scsi_req_unref(&r->req);
}

static void scsi_dma_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    scsi_disk_io_finished(r, ret);
    scsi_dma_complete_noio(r, ret);
}

static void scsi_read_complete_noio(SCSIDiskReq *r, int ret)
{
    assert(r->req.aiocb == nullptr);
    if (scsi_disk_req_check_error(r, ret, ret > 0)) {
        goto done;
    }
    {
        uint32_t n = (uint32_t)(r->qiov.size / BDRV_SECTOR_SIZE);
        r->sector += n;
        r->sector_count -= n;
        scsi_req_data(&r->req, (int)r->qiov.size);
    }
done:
    scsi_req_unref(&r->req);
}

static void scsi_read_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    scsi_disk_io_finished(r, ret);
    scsi_read_complete_noio(r, ret);
}

// Actually issue a read to the block device.
static void scsi_do_read(SCSIDiskReq *r, int ret)
{
    SCSIDiskState *s = disk_of(&r->req);
    SCSIDiskClass *sdc = disk_class(s);

    assert(r->req.aiocb == nullptr);
    if (scsi_disk_req_check_error(r, ret, false)) {
        goto done;
    }

    // The request is used as the AIO opaque value, so add a ref.
    scsi_req_ref(&r->req);

    if (r->req.sg) {
        dma_acct_start(s->zdev.conf.blk, &r->acct, r->req.sg, BLOCK_ACCT_READ);
        r->req.residual -= r->req.sg->size;
        r->req.aiocb = dma_blk_io(r->req.sg, r->sector << BDRV_SECTOR_BITS, BDRV_SECTOR_SIZE,
                                  sdc->dma_readv, r, scsi_dma_complete, r,
                                  DMA_DIRECTION_FROM_DEVICE);
    } else {
        scsi_init_iovec(r, SCSI_DMA_BUF_SIZE);
        block_acct_start(blk_get_stats(s->zdev.conf.blk), &r->acct, (int64_t)r->qiov.size,
                         BLOCK_ACCT_READ);
        r->req.aiocb = sdc->dma_readv((int64_t)r->sector << BDRV_SECTOR_BITS, &r->qiov,
                                      scsi_read_complete, r, r);
    }

done:
    scsi_req_unref(&r->req);
}

static void scsi_do_read_cb(void *opaque, int ret)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    scsi_disk_io_finished(r, ret);
    scsi_do_read(r, ret);
}

// Read more data from the SCSI device into the buffer.
static void scsi_read_data(SCSIRequest *req)
{
    SCSIDiskReq *r = dreq(req);
    SCSIDiskState *s = disk_of(req);
    bool first;

    if (r->sector_count == 0) {
        // This also clears the sense buffer for REQUEST SENSE.
        scsi_req_complete(&r->req, GOOD);
        return;
    }

    // No data transfer may already be in progress.
    assert(r->req.aiocb == nullptr);

    // The request is used as the AIO opaque value, so add a ref.
    scsi_req_ref(&r->req);
    if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
        scsi_read_complete_noio(r, -EINVAL);
        return;
    }

    if (!blk_is_available(req->dev->conf.blk)) {
        scsi_read_complete_noio(r, -ENOMEDIUM);
        return;
    }

    first = !r->started;
    r->started = true;
    if (first && r->need_fua) {
        block_acct_start(blk_get_stats(s->zdev.conf.blk), &r->acct, 0, BLOCK_ACCT_FLUSH);
        r->req.aiocb = blk_aio_flush(s->zdev.conf.blk, scsi_do_read_cb, r);
    } else {
        scsi_do_read(r, 0);
    }
}

static void scsi_write_complete_noio(SCSIDiskReq *r, int ret)
{
    assert(r->req.aiocb == nullptr);
    if (scsi_disk_req_check_error(r, ret, ret > 0)) {
        goto done;
    }
    {
        uint32_t n = (uint32_t)(r->qiov.size / BDRV_SECTOR_SIZE);
        r->sector += n;
        r->sector_count -= n;
        if (r->sector_count == 0) {
            // The writes carried FUA themselves when the command asked.
            scsi_req_complete(&r->req, GOOD);
            goto done;
        }
        scsi_init_iovec(r, SCSI_DMA_BUF_SIZE);
        scsi_req_data(&r->req, (int)r->qiov.size);
    }
done:
    scsi_req_unref(&r->req);
}

static void scsi_write_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    scsi_disk_io_finished(r, ret);
    scsi_write_complete_noio(r, ret);
}

static void scsi_write_data(SCSIRequest *req)
{
    SCSIDiskReq *r = dreq(req);
    SCSIDiskState *s = disk_of(req);
    SCSIDiskClass *sdc = disk_class(s);

    // No data transfer may already be in progress.
    assert(r->req.aiocb == nullptr);

    // The request is used as the AIO opaque value, so add a ref.
    scsi_req_ref(&r->req);
    if (r->req.cmd.mode != SCSI_XFER_TO_DEV) {
        scsi_write_complete_noio(r, -EINVAL);
        return;
    }

    if (!r->req.sg && !r->qiov.size) {
        // Called for the first time.  Ask the driver to send us more data.
        r->started = true;
        scsi_write_complete_noio(r, 0);
        return;
    }
    if (!blk_is_available(req->dev->conf.blk)) {
        scsi_write_complete_noio(r, -ENOMEDIUM);
        return;
    }

    if (r->req.sg) {
        dma_acct_start(s->zdev.conf.blk, &r->acct, r->req.sg, BLOCK_ACCT_WRITE);
        r->req.residual -= r->req.sg->size;
        r->req.aiocb = dma_blk_io(r->req.sg, r->sector << BDRV_SECTOR_BITS, BDRV_SECTOR_SIZE,
                                  sdc->dma_writev, r, scsi_dma_complete, r,
                                  DMA_DIRECTION_TO_DEVICE);
    } else {
        block_acct_start(blk_get_stats(s->zdev.conf.blk), &r->acct, (int64_t)r->qiov.size,
                         BLOCK_ACCT_WRITE);
        r->req.aiocb = sdc->dma_writev((int64_t)r->sector << BDRV_SECTOR_BITS, &r->qiov,
                                       scsi_write_complete, r, r);
    }
}

// Return a pointer to the data buffer.
static uint8_t *scsi_get_buf(SCSIRequest *req)
{
    return static_cast<uint8_t *>(dreq(req)->iov.iov_base);
}

static size_t scsi_get_buf_len(SCSIRequest *req)
{
    return dreq(req)->iov.iov_base ? (size_t)dreq(req)->buflen : 0;
}

// ---- INQUIRY -------------------------------------------------------------------------

static int scsi_disk_emulate_vpd_page(SCSIRequest *req, uint8_t *outbuf)
{
    SCSIDiskState *s = disk_of(req);
    uint8_t page_code = req->cmd.buf[2];
    int start, buflen = 0;

    outbuf[buflen++] = (uint8_t)(s->zdev.type & 0x1f);
    outbuf[buflen++] = page_code;
    outbuf[buflen++] = 0x00;
    outbuf[buflen++] = 0x00;
    start = buflen;

    switch (page_code) {
    case 0x00: // Supported page codes, mandatory
        outbuf[buflen++] = 0x00; // list of supported pages (this page)
        if (s->serial) {
            outbuf[buflen++] = 0x80; // unit serial number
        }
        outbuf[buflen++] = 0x83; // device identification
        if (s->zdev.type == TYPE_DISK) {
            outbuf[buflen++] = 0xb0; // block limits
            outbuf[buflen++] = 0xb1; // block device characteristics
            outbuf[buflen++] = 0xb2; // thin provisioning
        }
        break;

    case 0x80: { // Device serial number, optional
        if (!s->serial) {
            return -1;
        }
        int l = (int)MIN(strlen(s->serial), (size_t)36);
        memcpy(outbuf + buflen, s->serial, (size_t)l);
        buflen += l;
        break;
    }

    case 0x83: { // Device identification page, mandatory
        int id_len = s->device_id ? (int)MIN(strlen(s->device_id), (size_t)255 - 8) : 0;
        if (id_len) {
            outbuf[buflen++] = 0x2; // ASCII
            outbuf[buflen++] = 0;   // not officially assigned
            outbuf[buflen++] = 0;   // reserved
            outbuf[buflen++] = (uint8_t)id_len; // length of data following
            memcpy(outbuf + buflen, s->device_id, (size_t)id_len);
            buflen += id_len;
        }
        if (s->zdev.wwn) {
            outbuf[buflen++] = 0x1; // binary
            outbuf[buflen++] = 0x3; // NAA
            outbuf[buflen++] = 0;   // reserved
            outbuf[buflen++] = 8;
            scsi_put_be64(&outbuf[buflen], s->zdev.wwn);
            buflen += 8;
        }
        if (s->zdev.port_wwn) {
            outbuf[buflen++] = 0x61; // SAS / Binary
            outbuf[buflen++] = 0x93; // PIV / Target port / NAA
            outbuf[buflen++] = 0;    // reserved
            outbuf[buflen++] = 8;
            scsi_put_be64(&outbuf[buflen], s->zdev.port_wwn);
            buflen += 8;
        }
        if (s->port_index) {
            outbuf[buflen++] = 0x61; // SAS / Binary
            // PIV/Target port/relative target port
            outbuf[buflen++] = 0x94;
            outbuf[buflen++] = 0; // reserved
            outbuf[buflen++] = 4;
            scsi_put_be16(&outbuf[buflen + 2], s->port_index);
            buflen += 4;
        }
        break;
    }
    case 0xb0: { // block limits
        if (s->zdev.type == TYPE_ROM) {
            return -1;
        }
        SCSIBlockLimits bl = {};
        uint32_t bs = (uint32_t)s->zdev.blocksize;
        bl.wsnz = true;
        bl.unmap_sectors = s->zdev.conf.discard_granularity / bs;
        bl.min_io_size = (uint16_t)(s->zdev.conf.min_io_size / bs);
        bl.opt_io_size = s->zdev.conf.opt_io_size / bs;
        bl.max_unmap_sectors = (uint32_t)(s->max_unmap_size / bs);
        bl.max_io_sectors = (uint32_t)(s->max_io_size / bs);
        // 255 descriptors fit in 4 KiB with an 8-byte header.
        bl.max_unmap_descr = 255;

        uint32_t max_transfer = blk_get_max_transfer(s->zdev.conf.blk) / bs;
        if (max_transfer && (bl.max_io_sectors == 0 || bl.max_io_sectors > max_transfer)) {
            bl.max_io_sectors = max_transfer;
        }
        buflen += scsi_emulate_block_limits(outbuf + buflen, &bl);
        break;
    }
    case 0xb1: { // block device characteristics
        buflen = 0x40;
        outbuf[4] = (uint8_t)((s->rotation_rate >> 8) & 0xff);
        outbuf[5] = (uint8_t)(s->rotation_rate & 0xff);
        outbuf[6] = 0; // PRODUCT TYPE
        outbuf[7] = 0; // WABEREQ | WACEREQ | NOMINAL FORM FACTOR
        outbuf[8] = 0; // VBULS
        break;
    }
    case 0xb2: { // thin provisioning
        buflen = 8;
        outbuf[4] = 0;
        outbuf[5] = 0xe0; // unmap & write_same 10/16 all supported
        outbuf[6] = s->zdev.conf.discard_granularity ? 2 : 1;
        outbuf[7] = 0;
        break;
    }
    default:
        return -1;
    }
    // Done with EVPD.
    assert(buflen - start <= 255);
    outbuf[start - 1] = (uint8_t)(buflen - start);
    return buflen;
}

static void scsi_pad_string(uint8_t *dst, const char *src, size_t n)
{
    size_t l = src ? MIN(strlen(src), n) : 0;
    memset(dst, ' ', n);
    if (l) {
        memcpy(dst, src, l);
    }
}

static int scsi_disk_emulate_inquiry(SCSIRequest *req, uint8_t *outbuf)
{
    SCSIDiskState *s = disk_of(req);
    int buflen = 0;

    if (req->cmd.buf[1] & 0x1) {
        // Vital product data.
        return scsi_disk_emulate_vpd_page(req, outbuf);
    }

    // Standard INQUIRY data.
    if (req->cmd.buf[2] != 0) {
        return -1;
    }

    // PAGE CODE == 0.
    buflen = (int)MIN(req->cmd.xfer, (size_t)SCSI_MAX_INQUIRY_LEN);
    memset(outbuf, 0, (size_t)buflen);

    outbuf[0] = (uint8_t)(s->zdev.type & 0x1f);
    outbuf[1] = (s->features & (1 << SCSI_DISK_F_REMOVABLE)) ? 0x80 : 0;

    scsi_pad_string(&outbuf[16], s->product, 16);
    scsi_pad_string(&outbuf[8], s->vendor, 8);

    memset(&outbuf[32], 0, 4);
    memcpy(&outbuf[32], s->version, MIN((size_t)4, strlen(s->version)));
    // We claim conformance to SPC-3, which is required for guests to ask
    // for modern features like READ CAPACITY(16) or the block
    // characteristics VPD page by default.  Not all of SPC-3 is actually
    // implemented, but we're good enough.
    outbuf[2] = (uint8_t)s->zdev.default_scsi_version;
    outbuf[3] = 2 | 0x10; // Format 2, HiSup

    if (buflen > 36) {
        outbuf[4] = (uint8_t)(buflen - 5); // Additional Length = (Len - 1) - 4
    } else {
        // If the allocation length of CDB is too small, the additional
        // length is not adjusted.
        outbuf[4] = 36 - 5;
    }

    // Sync data transfer and TCQ.
    outbuf[7] = 0x10 | (req->bus->info->tcq ? 0x02 : 0);
    return buflen;
}

// ---- MMC answers -----------------------------------------------------------------------

static inline bool media_is_dvd(SCSIDiskState *s)
{
    if (s->zdev.type != TYPE_ROM) {
        return false;
    }
    if (!blk_is_available(s->zdev.conf.blk)) {
        return false;
    }
    uint64_t nb_sectors;
    blk_get_geometry(s->zdev.conf.blk, &nb_sectors);
    return nb_sectors > CD_MAX_SECTORS;
}

static inline bool media_is_cd(SCSIDiskState *s)
{
    if (s->zdev.type != TYPE_ROM) {
        return false;
    }
    if (!blk_is_available(s->zdev.conf.blk)) {
        return false;
    }
    uint64_t nb_sectors;
    blk_get_geometry(s->zdev.conf.blk, &nb_sectors);
    return nb_sectors <= CD_MAX_SECTORS;
}

static int scsi_read_disc_information(SCSIDiskState *s, SCSIDiskReq *r, uint8_t *outbuf)
{
    uint8_t type = r->req.cmd.buf[1] & 7;
    if (s->zdev.type != TYPE_ROM) {
        return -1;
    }
    // Types 1/2 are only defined for Blu-Ray.
    if (type != 0) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return -1;
    }
    memset(outbuf, 0, 34);
    outbuf[1] = 32;
    outbuf[2] = 0xe; // last session complete, disc finalized
    outbuf[3] = 1;   // first track on disc
    outbuf[4] = 1;   // # of sessions
    outbuf[5] = 1;   // first track of last session
    outbuf[6] = 1;   // last track of last session
    outbuf[7] = 0x20; // unrestricted use
    outbuf[8] = 0x00; // CD-ROM or DVD-ROM
    // 9-10-11: most significant byte corresponding bytes 4-5-6
    // 12-23: not meaningful for CD-ROM or DVD-ROM
    // 24-31: disc bar code
    // 32: disc application code
    // 33: number of OPC tables
    return 34;
}

static int scsi_read_dvd_structure(SCSIDiskState *s, SCSIDiskReq *r, uint8_t *outbuf)
{
    static const int rds_caps_size[5] = {
        2048 + 4, // 0: physical
        4 + 4,    // 1: copyright
        0,        // 2: disc key (not implemented)
        188 + 4,  // 3: BCA
        2048 + 4, // 4: manufacturing information
    };
    uint8_t media = r->req.cmd.buf[1];
    uint8_t layer = r->req.cmd.buf[6];
    uint8_t format = r->req.cmd.buf[7];
    int size = -1;

    if (s->zdev.type != TYPE_ROM) {
        return -1;
    }
    if (media != 0) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return -1;
    }

    if (format != 0xff) {
        if (!blk_is_available(s->zdev.conf.blk)) {
            scsi_check_condition(r, sense_code_NO_MEDIUM);
            return -1;
        }
        if (media_is_cd(s)) {
            scsi_check_condition(r, sense_code_INCOMPATIBLE_FORMAT);
            return -1;
        }
        if (format >= ARRAY_SIZE(rds_caps_size)) {
            return -1;
        }
        size = rds_caps_size[format];
        memset(outbuf, 0, (size_t)size);
    }

    switch (format) {
    case 0x00: {
        // Physical format information.
        if (layer != 0) {
            goto fail;
        }
        uint64_t nb_sectors;
        blk_get_geometry(s->zdev.conf.blk, &nb_sectors);

        outbuf[4] = 1;    // DVD-ROM, part version 1
        outbuf[5] = 0xf;  // 120mm disc, minimum rate unspecified
        outbuf[6] = 1;    // one layer, read-only (per MMC-2 spec)
        outbuf[7] = 0;    // default densities

        scsi_put_be32(&outbuf[12], (uint32_t)(nb_sectors / 4 - 1)); // end sector
        scsi_put_be32(&outbuf[16], (uint32_t)(nb_sectors / 4 - 1)); // l0 end sector
        break;
    }

    case 0x01: // DVD copyright information, all zeros
        break;

    case 0x03: // BCA information - invalid field for no BCA info
        return -1;

    case 0x04: // DVD disc manufacturing information, all zeros
        break;

    case 0xff: { // List capabilities
        size = 4;
        for (int i = 0; i < (int)ARRAY_SIZE(rds_caps_size); i++) {
            if (!rds_caps_size[i]) {
                continue;
            }
            outbuf[size] = (uint8_t)i;
            outbuf[size + 1] = 0x40; // Not writable, readable
            scsi_put_be16(&outbuf[size + 2], (uint16_t)rds_caps_size[i]);
            size += 4;
        }
        break;
    }

    default:
        return -1;
    }

    // Size of buffer, not including 2 byte size field.
    scsi_put_be16(outbuf, (uint16_t)(size - 2));
    return size;

fail:
    return -1;
}

static int scsi_event_status_media(SCSIDiskState *s, uint8_t *outbuf)
{
    uint8_t event_code, media_status;

    media_status = 0;
    if (s->tray_open) {
        media_status = MS_TRAY_OPEN;
    } else if (blk_is_inserted(s->zdev.conf.blk)) {
        media_status = MS_MEDIA_PRESENT;
    }

    // Event notification descriptor.
    event_code = MEC_NO_CHANGE;
    if (media_status != MS_TRAY_OPEN) {
        if (s->media_event) {
            event_code = MEC_NEW_MEDIA;
            s->media_event = false;
        } else if (s->eject_request) {
            event_code = MEC_EJECT_REQUESTED;
            s->eject_request = false;
        }
    }

    outbuf[0] = event_code;
    outbuf[1] = media_status;

    // These fields are reserved, just clear them.
    outbuf[2] = 0;
    outbuf[3] = 0;
    return 4;
}

static int scsi_get_event_status_notification(SCSIDiskState *s, SCSIDiskReq *r,
                                              uint8_t *outbuf)
{
    int size;
    uint8_t *buf = r->req.cmd.buf;
    uint8_t notification_class_request = buf[4];
    if (s->zdev.type != TYPE_ROM) {
        return -1;
    }
    if ((buf[1] & 1) == 0) {
        // asynchronous
        return -1;
    }

    size = 4;
    outbuf[0] = outbuf[1] = 0;
    outbuf[3] = 1 << GESN_MEDIA; // supported events
    if (notification_class_request & (1 << GESN_MEDIA)) {
        outbuf[2] = GESN_MEDIA;
        size += scsi_event_status_media(s, &outbuf[size]);
    } else {
        outbuf[2] = 0x80;
    }
    scsi_put_be16(outbuf, (uint16_t)(size - 4));
    return size;
}

static int scsi_get_configuration(SCSIDiskState *s, uint8_t *outbuf)
{
    int current;

    if (s->zdev.type != TYPE_ROM) {
        return -1;
    }

    if (media_is_dvd(s)) {
        current = MMC_PROFILE_DVD_ROM;
    } else if (media_is_cd(s)) {
        current = MMC_PROFILE_CD_ROM;
    } else {
        current = MMC_PROFILE_NONE;
    }

    memset(outbuf, 0, 40);
    scsi_put_be32(&outbuf[0], 36); // Bytes after the data length field
    scsi_put_be16(&outbuf[6], (uint16_t)current);
    // outbuf[8] - outbuf[19]: Feature 0 - Profile list
    outbuf[10] = 0x03; // persistent, current
    outbuf[11] = 8;    // two profiles
    scsi_put_be16(&outbuf[12], MMC_PROFILE_DVD_ROM);
    outbuf[14] = (current == MMC_PROFILE_DVD_ROM);
    scsi_put_be16(&outbuf[16], MMC_PROFILE_CD_ROM);
    outbuf[18] = (current == MMC_PROFILE_CD_ROM);
    // outbuf[20] - outbuf[31]: Feature 1 - Core feature
    scsi_put_be16(&outbuf[20], 1);
    outbuf[22] = 0x08 | 0x03; // version 2, persistent, current
    outbuf[23] = 8;
    scsi_put_be32(&outbuf[24], 1); // SCSI
    outbuf[28] = 1;                // DBE = 1, mandatory
    // outbuf[32] - outbuf[39]: Feature 3 - Removable media feature
    scsi_put_be16(&outbuf[32], 3);
    outbuf[34] = 0x08 | 0x03; // version 2, persistent, current
    outbuf[35] = 4;
    outbuf[36] = 0x39; // tray, load=1, eject=1, unlocked at powerup, lock=1
    // TODO: Random readable, CD read, DVD read, drive serial number, power
    // management
    return 40;
}

static int scsi_emulate_mechanism_status(SCSIDiskState *s, uint8_t *outbuf)
{
    if (s->zdev.type != TYPE_ROM) {
        return -1;
    }
    memset(outbuf, 0, 8);
    outbuf[5] = 1; // CD-ROM
    return 8;
}

// ---- Mode pages ----------------------------------------------------------------------

// The computer maker that mode page 0x30 names: 22 upper-case characters
// padded with blanks, then a zero byte just past the page.
static const char mode_page_apple_maker[] = "APPLE COMPUTER, INC.  ";
static_assert(sizeof(mode_page_apple_maker) == 23);

namespace
{
// The device types each mode page exists for.
struct ModePageRow {
    uint8_t page;
    int types;
};
constexpr ModePageRow mode_page_rows[] = {
    {MODE_PAGE_VENDOR_SPECIFIC, 1 << TYPE_DISK},
    {MODE_PAGE_R_W_ERROR, (1 << TYPE_DISK) | (1 << TYPE_ROM)},
    {MODE_PAGE_HD_GEOMETRY, 1 << TYPE_DISK},
    {MODE_PAGE_FLEXIBLE_DISK_GEOMETRY, 1 << TYPE_DISK},
    {MODE_PAGE_CACHING, (1 << TYPE_DISK) | (1 << TYPE_ROM)},
    {MODE_PAGE_AUDIO_CTL, 1 << TYPE_ROM},
    {MODE_PAGE_CAPABILITIES, 1 << TYPE_ROM},
    {MODE_PAGE_APPLE_VENDOR, 1 << TYPE_ROM},
};
constexpr std::array<int, 0x3f> mode_sense_valid = [] {
    std::array<int, 0x3f> t{};
    for (const ModePageRow &r : mode_page_rows) {
        t[r.page] = r.types;
    }
    return t;
}();
} // namespace

static int mode_sense_page(SCSIDiskState *s, int page, uint8_t **p_outbuf, int page_control)
{
    uint8_t *p = *p_outbuf + 2;
    int length;

    assert(page < (int)mode_sense_valid.size());
    if ((mode_sense_valid[page] & (1 << s->zdev.type)) == 0) {
        return -1;
    }

    // If Changeable Values are requested, a mask denoting those mode
    // parameters that are changeable shall be returned.  As we currently
    // don't support parameter changes via MODE_SELECT all bits are
    // returned set to zero.  The exception to this is page 8 (caching)
    // which reports the WCE bit as changeable.
    switch (page) {
    case MODE_PAGE_VENDOR_SPECIFIC:
        if (s->zdev.type == TYPE_DISK &&
            (s->quirks & (1 << SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE))) {
            length = 0x2;
            if (page_control == 1) { // Changeable Values
                p[0] = 0xff;
                p[1] = 0xff;
                break;
            }
            p[0] = 0;
            p[1] = 0;
            break;
        }
        return -1;

    case MODE_PAGE_HD_GEOMETRY:
        length = 0x16;
        if (page_control == 1) { // Changeable Values
            break;
        }
        // If the sector count is too large, the geometry is really the
        // one the drive was given.
        p[0] = (uint8_t)((s->zdev.conf.cyls >> 16) & 0xff);
        p[1] = (uint8_t)((s->zdev.conf.cyls >> 8) & 0xff);
        p[2] = (uint8_t)(s->zdev.conf.cyls & 0xff);
        p[3] = (uint8_t)(s->zdev.conf.heads & 0xff);
        // Write precomp start cylinder, disabled.
        p[4] = (uint8_t)((s->zdev.conf.cyls >> 16) & 0xff);
        p[5] = (uint8_t)((s->zdev.conf.cyls >> 8) & 0xff);
        p[6] = (uint8_t)(s->zdev.conf.cyls & 0xff);
        // Reduced current start cylinder, disabled.
        p[7] = (uint8_t)((s->zdev.conf.cyls >> 16) & 0xff);
        p[8] = (uint8_t)((s->zdev.conf.cyls >> 8) & 0xff);
        p[9] = (uint8_t)(s->zdev.conf.cyls & 0xff);
        // Device step rate [ns], 200ns.
        p[10] = 0;
        p[11] = 200;
        // Landing zone cylinder.
        p[12] = 0xff;
        p[13] = 0xff;
        p[14] = 0xff;
        // Medium rotation rate [rpm], 5400 rpm.
        p[18] = (5400 >> 8) & 0xff;
        p[19] = 5400 & 0xff;
        break;

    case MODE_PAGE_FLEXIBLE_DISK_GEOMETRY:
        length = 0x1e;
        if (page_control == 1) { // Changeable Values
            break;
        }
        // Transfer rate [kbit/s], 5Mbit/s.
        p[0] = 5000 >> 8;
        p[1] = 5000 & 0xff;
        // If the sector count is too large, the geometry is really the
        // one the drive was given.
        p[2] = (uint8_t)(s->zdev.conf.heads & 0xff);
        p[3] = (uint8_t)(s->zdev.conf.secs & 0xff);
        p[4] = (uint8_t)(s->zdev.blocksize >> 8);
        p[6] = (uint8_t)((s->zdev.conf.cyls >> 8) & 0xff);
        p[7] = (uint8_t)(s->zdev.conf.cyls & 0xff);
        // Write precomp start cylinder, disabled.
        p[8] = (uint8_t)((s->zdev.conf.cyls >> 8) & 0xff);
        p[9] = (uint8_t)(s->zdev.conf.cyls & 0xff);
        // Reduced current start cylinder, disabled.
        p[10] = (uint8_t)((s->zdev.conf.cyls >> 8) & 0xff);
        p[11] = (uint8_t)(s->zdev.conf.cyls & 0xff);
        // Device step rate [100us], 100us.
        p[12] = 0;
        p[13] = 1;
        // Device step pulse width [us], 1us.
        p[14] = 1;
        // Device head settle delay [100us], 100us.
        p[15] = 0;
        p[16] = 1;
        // Motor on delay [0.1s], 0.1s.
        p[17] = 1;
        // Motor off delay [0.1s], 0.1s.
        p[18] = 1;
        // Medium rotation rate [rpm], 5400 rpm.
        p[26] = (5400 >> 8) & 0xff;
        p[27] = 5400 & 0xff;
        break;

    case MODE_PAGE_CACHING:
        length = 0x12;
        if (page_control == 1 || // Changeable Values
            blk_enable_write_cache(s->zdev.conf.blk)) {
            p[0] = 4; // WCE
        }
        break;

    case MODE_PAGE_R_W_ERROR:
        length = 10;
        if (page_control == 1) { // Changeable Values
            if (s->zdev.type == TYPE_ROM) {
                // Automatic Write Reallocation Enabled
                p[0] = 0x80;
            }
            break;
        }
        p[0] = 0x80; // Automatic Write Reallocation Enabled
        if (s->zdev.type == TYPE_ROM) {
            p[1] = 0x20; // Read Retry Count
        }
        break;

    case MODE_PAGE_AUDIO_CTL:
        length = 14;
        break;

    case MODE_PAGE_CAPABILITIES:
        length = 0x14;
        if (page_control == 1) { // Changeable Values
            break;
        }
        p[0] = 0x3b; // CD-R & CD-RW read
        p[1] = 0;    // Writing not supported
        p[2] = 0x7f; // Audio, composite, digital out, mode 2 form 1&2, multi session
        p[3] = 0xff; // CD DA, DA accurate, RW supported, RW corrected, C2 errors, ISRC, UPC, Bar code
        p[4] = 0x2d | (s->tray_locked ? 2 : 0);
        // Locking supported, jumper present, eject, tray
        p[5] = 0; // no volume & mute control, no changer
        p[6] = (50 * 176) >> 8; // 50x read speed
        p[7] = (50 * 176) & 0xff;
        p[8] = 2 >> 8; // Two volume levels
        p[9] = 2 & 0xff;
        p[10] = 2048 >> 8; // 2M buffer
        p[11] = 2048 & 0xff;
        p[12] = (16 * 176) >> 8; // 16x read speed current
        p[13] = (16 * 176) & 0xff;
        p[16] = (16 * 176) >> 8; // 16x write speed
        p[17] = (16 * 176) & 0xff;
        p[18] = (16 * 176) >> 8; // 16x write speed current
        p[19] = (16 * 176) & 0xff;
        break;

    case MODE_PAGE_APPLE_VENDOR:
        if (s->quirks & (1 << SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR)) {
            length = 0x1e;
            if (page_control == 1) { // Changeable Values
                break;
            }
            memset(p, 0, length);
            // The maker text runs to the end of the page; its zero byte
            // falls just past it, inside the response buffer.
            memcpy(p + 8, mode_page_apple_maker, sizeof(mode_page_apple_maker));
            break;
        } else {
            return -1;
        }

    default:
        return -1;
    }

    assert(length < 256);
    (*p_outbuf)[0] = (uint8_t)page;
    (*p_outbuf)[1] = (uint8_t)length;
    *p_outbuf += length + 2;
    return length + 2;
}

static int scsi_disk_emulate_mode_sense(SCSIDiskReq *r, uint8_t *outbuf)
{
    SCSIDiskState *s = disk_of(&r->req);
    uint64_t nb_sectors;
    bool dbd;
    int page, buflen, ret, page_control;
    uint8_t *p;
    uint8_t dev_specific_param;

    dbd = (r->req.cmd.buf[1] & 0x8) != 0;
    page = r->req.cmd.buf[2] & 0x3f;
    page_control = (r->req.cmd.buf[2] & 0xc0) >> 6;

    memset(outbuf, 0, r->req.cmd.xfer);
    p = outbuf;

    if (s->zdev.type == TYPE_DISK) {
        dev_specific_param = (s->features & (1 << SCSI_DISK_F_DPOFUA)) ? 0x10 : 0;
        if (!blk_is_writable(s->zdev.conf.blk)) {
            dev_specific_param |= 0x80; // Readonly.
        }
    } else {
        if (s->quirks & (1 << SCSI_DISK_QUIRK_MODE_SENSE_ROM_USE_DBD)) {
            // Use DBD from the request...
            dev_specific_param = 0x00;
            // ... unless we receive a request for MODE_PAGE_APPLE_VENDOR,
            // which should never return a block descriptor even though DBD
            // is not set, otherwise CDROM detection fails in MacOS.
            if (s->quirks & (1 << SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR) &&
                page == MODE_PAGE_APPLE_VENDOR) {
                dbd = true;
            }
        } else {
            // MMC prescribes that CD/DVD drives have no block descriptors,
            // and defines no device-specific parameter.
            dev_specific_param = 0x00;
            dbd = true;
        }
    }

    if (r->req.cmd.buf[0] == MODE_SENSE) {
        p[1] = 0; // Default media type.
        p[2] = dev_specific_param;
        p[3] = 0; // Block descriptor length.
        p += 4;
    } else { // MODE_SENSE_10
        p[2] = 0; // Default media type.
        p[3] = dev_specific_param;
        p[6] = p[7] = 0; // Block descriptor length.
        p += 8;
    }

    blk_get_geometry(s->zdev.conf.blk, &nb_sectors);
    if (!dbd && nb_sectors) {
        if (r->req.cmd.buf[0] == MODE_SENSE) {
            outbuf[3] = 8; // Block descriptor length
        } else {           // MODE_SENSE_10
            outbuf[7] = 8; // Block descriptor length
        }
        nb_sectors /= (uint64_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE);
        if (nb_sectors > 0xffffff) {
            nb_sectors = 0;
        }
        p[0] = 0; // media density code
        p[1] = (uint8_t)((nb_sectors >> 16) & 0xff);
        p[2] = (uint8_t)((nb_sectors >> 8) & 0xff);
        p[3] = (uint8_t)(nb_sectors & 0xff);
        p[4] = 0; // reserved
        p[5] = 0; // bytes 5-7 are the sector size in bytes
        p[6] = (uint8_t)(s->zdev.blocksize >> 8);
        p[7] = 0;
        p += 8;
    }

    if (page_control == 3) {
        // Saved Values
        scsi_check_condition(r, sense_code_SAVING_PARAMS_NOT_SUPPORTED);
        return -1;
    }

    if (page == 0x3f) {
        for (page = 0; page <= 0x3e; page++) {
            mode_sense_page(s, page, &p, page_control);
        }
    } else {
        ret = mode_sense_page(s, page, &p, page_control);
        if (ret == -1) {
            return -1;
        }
    }

    buflen = (int)(p - outbuf);
    // The mode data length field specifies the length in bytes of the
    // following data that is available to be transferred.  The mode data
    // length does not include itself.
    if (r->req.cmd.buf[0] == MODE_SENSE) {
        outbuf[0] = (uint8_t)(buflen - 1);
    } else { // MODE_SENSE_10
        outbuf[0] = (uint8_t)(((buflen - 2) >> 8) & 0xff);
        outbuf[1] = (uint8_t)((buflen - 2) & 0xff);
    }
    return buflen;
}

static int scsi_disk_emulate_read_toc(SCSIRequest *req, uint8_t *outbuf)
{
    SCSIDiskState *s = disk_of(req);
    int start_track, format, msf, toclen;
    uint64_t nb_sectors;

    msf = req->cmd.buf[1] & 2;
    format = req->cmd.buf[2] & 0xf;
    start_track = req->cmd.buf[6];
    blk_get_geometry(s->zdev.conf.blk, &nb_sectors);
    nb_sectors /= (uint64_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE);
    switch (format) {
    case 0:
        toclen = cdrom_read_toc((int)nb_sectors, outbuf, msf, start_track);
        break;
    case 1:
        // Multi session: only a single session defined.
        toclen = 12;
        memset(outbuf, 0, 12);
        outbuf[1] = 0x0a;
        outbuf[2] = 0x01;
        outbuf[3] = 0x01;
        break;
    case 2:
        toclen = cdrom_read_toc_raw((int)nb_sectors, outbuf, msf);
        break;
    default:
        return -1;
    }
    return toclen;
}

static int scsi_disk_emulate_start_stop(SCSIDiskReq *r)
{
    SCSIRequest *req = &r->req;
    SCSIDiskState *s = disk_of(req);
    bool start = req->cmd.buf[4] & 1;
    bool loej = req->cmd.buf[4] & 2; // load on start, eject on !start
    int pwrcnd = req->cmd.buf[4] & 0xf0;

    if (pwrcnd) {
        // Eject/load only happens for power condition == 0.
        return 0;
    }

    if ((s->features & (1 << SCSI_DISK_F_REMOVABLE)) && loej) {
        if (!start && !s->tray_open && s->tray_locked) {
            scsi_check_condition(r, blk_is_inserted(s->zdev.conf.blk)
                                        ? sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED
                                        : sense_code_NOT_READY_REMOVAL_PREVENTED);
            return -1;
        }

        if (s->tray_open != !start) {
            blk_eject(s->zdev.conf.blk, !start);
            s->tray_open = !start;
        }
    }
    return 0;
}

static void scsi_disk_emulate_read_data(SCSIRequest *req)
{
    SCSIDiskReq *r = dreq(req);
    int buflen = (int)r->iov.iov_len;

    if (buflen) {
        r->iov.iov_len = 0;
        r->started = true;
        scsi_req_data(&r->req, buflen);
        return;
    }

    // This also clears the sense buffer for REQUEST SENSE.
    scsi_req_complete(&r->req, GOOD);
}

// ---- MODE SELECT ---------------------------------------------------------------------

static int scsi_disk_check_mode_select(SCSIDiskState *s, int page, uint8_t *inbuf, int inlen)
{
    uint8_t mode_current[SCSI_MAX_MODE_LEN];
    uint8_t mode_changeable[SCSI_MAX_MODE_LEN];
    uint8_t *p;
    int len, expected_len, changeable_len, i;

    // The input buffer does not include the page header, so it is off by
    // 2 bytes.
    expected_len = inlen + 2;
    if (expected_len > SCSI_MAX_MODE_LEN) {
        return -1;
    }

    // MODE_PAGE_ALLS is only valid for MODE SENSE commands.
    if (page == MODE_PAGE_ALLS) {
        return -1;
    }

    p = mode_current;
    memset(mode_current, 0, inlen + 2);
    len = mode_sense_page(s, page, &p, 0);
    if (len < 0 || len < expected_len) {
        return -1;
    }

    p = mode_changeable;
    memset(mode_changeable, 0, inlen + 2);
    changeable_len = mode_sense_page(s, page, &p, 1);
    assert(changeable_len == len);

    // Check that unchangeable bits are the same as what MODE SENSE would
    // return.
    for (i = 2; i < len; i++) {
        if (((mode_current[i] ^ inbuf[i - 2]) & ~mode_changeable[i]) != 0) {
            return -1;
        }
    }
    return 0;
}

static void scsi_disk_apply_mode_select(SCSIDiskState *s, int page, uint8_t *p)
{
    switch (page) {
    case MODE_PAGE_CACHING:
        blk_set_enable_write_cache(s->zdev.conf.blk, (p[0] & 4) != 0);
        break;
    default:
        break;
    }
}

static int mode_select_pages(SCSIDiskReq *r, uint8_t *p, int len, bool change)
{
    SCSIDiskState *s = disk_of(&r->req);

    while (len > 0) {
        int page, subpage, page_len;

        // Parse both possible formats for the mode page headers.
        page = p[0] & 0x3f;
        if (p[0] & 0x40) {
            if (len < 4) {
                goto invalid_param_len;
            }
            subpage = p[1];
            page_len = scsi_be16(&p[2]);
            p += 4;
            len -= 4;
        } else {
            if (len < 2) {
                goto invalid_param_len;
            }
            subpage = 0;
            page_len = p[1];
            p += 2;
            len -= 2;
        }

        if (subpage) {
            goto invalid_param;
        }
        if (page_len > len) {
            if (!(s->quirks & (1 << SCSI_DISK_QUIRK_MODE_PAGE_TRUNCATED))) {
                goto invalid_param_len;
            }
            page_len = len;
        }

        if (!change) {
            if (scsi_disk_check_mode_select(s, page, p, page_len) < 0) {
                goto invalid_param;
            }
        } else {
            if (page_len > 0) {
                scsi_disk_apply_mode_select(s, page, p);
            }
        }

        p += page_len;
        len -= page_len;
    }
    return 0;

invalid_param:
    scsi_check_condition(r, sense_code_INVALID_PARAM);
    return -1;

invalid_param_len:
    scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
    return -1;
}

static void scsi_disk_emulate_mode_select(SCSIDiskReq *r, uint8_t *inbuf)
{
    SCSIDiskState *s = disk_of(&r->req);
    uint8_t *p = inbuf;
    int cmd = r->req.cmd.buf[0];
    int len = (int)r->req.cmd.xfer;
    int hdr_len = (cmd == MODE_SELECT ? 4 : 8);
    int bd_len, bs;
    int pass;

    if ((r->req.cmd.buf[1] & 0x11) != 0x10) {
        if (!(s->quirks & (1 << SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE))) {
            // We only support PF=1, SP=0.
            goto invalid_field;
        }
    }

    if (len < hdr_len) {
        goto invalid_param_len;
    }

    bd_len = (cmd == MODE_SELECT ? p[3] : scsi_be16(&p[6]));
    len -= hdr_len;
    p += hdr_len;
    if (len < bd_len) {
        goto invalid_param_len;
    }
    if (bd_len != 0 && bd_len != 8) {
        goto invalid_param;
    }

    // Allow changing the block size.
    if (bd_len) {
        bs = (int)scsi_be24(&p[5]);
        // Since the existing code only checks/updates bits 8-15 of the
        // block size, restrict ourselves to the same requirement for now
        // to ensure that a block size set by a block descriptor and then
        // read back by a subsequent MODE SENSE returns the same value.
        if (bs && !(bs & ~0xfe00) && bs != s->zdev.blocksize) {
            if (s->quirks & (1 << SCSI_DISK_QUIRK_MODE_PAGE_SET_BLOCK_SIZE)) {
                s->zdev.blocksize = bs;
            }
        }
    }

    len -= bd_len;
    p += bd_len;

    // Ensure no change is made if there is an error!
    for (pass = 0; pass < 2; pass++) {
        if (mode_select_pages(r, p, len, pass == 1) < 0) {
            assert(pass == 0);
            return;
        }
    }
    if (!blk_enable_write_cache(s->zdev.conf.blk)) {
        // The request is used as the AIO opaque value, so add a ref.
        scsi_req_ref(&r->req);
        block_acct_start(blk_get_stats(s->zdev.conf.blk), &r->acct, 0, BLOCK_ACCT_FLUSH);
        r->req.aiocb = blk_aio_flush(s->zdev.conf.blk, scsi_aio_complete, r);
        return;
    }

    scsi_req_complete(&r->req, GOOD);
    return;

invalid_param:
    scsi_check_condition(r, sense_code_INVALID_PARAM);
    return;

invalid_param_len:
    scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
    return;

invalid_field:
    scsi_check_condition(r, sense_code_INVALID_FIELD);
}

// ---- UNMAP and WRITE SAME ------------------------------------------------------------

// Sector-range checks against the medium: false when LBA + NB_SECTORS
// blocks overflow or pass the last block.
static inline bool check_lba_range(SCSIDiskState *s, uint64_t sector_num, uint32_t nb_sectors)
{
    // The first line tests that no overflow happens when computing the
    // last sector.  The second line tests that the last accessed sector
    // is in range.
    //
    // Careful, the computations should not underflow for nb_sectors == 0,
    // and a 0-block read to the first LBA beyond the end of device is
    // valid.
    return (sector_num <= sector_num + nb_sectors && sector_num + nb_sectors <= s->zdev.max_lba + 1);
}

typedef struct UnmapCBData {
    SCSIDiskReq *r;
    uint8_t *inbuf;
    int count;
} UnmapCBData;

static void scsi_unmap_complete(void *opaque, int ret);

static void scsi_unmap_complete_noio(UnmapCBData *data)
{
    SCSIDiskReq *r = data->r;
    SCSIDiskState *s = disk_of(&r->req);

    assert(r->req.aiocb == nullptr);

    if (data->count > 0) {
        uint64_t sector_num = scsi_be64(&data->inbuf[0]);
        uint32_t nb_sectors = scsi_be32(&data->inbuf[8]) & 0xffffffffULL;
        r->sector = sector_num * (uint64_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE);
        r->sector_count = nb_sectors * (uint32_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE);

        if (!check_lba_range(s, sector_num, nb_sectors)) {
            block_acct_invalid(blk_get_stats(s->zdev.conf.blk), BLOCK_ACCT_UNMAP);
            scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
            goto done;
        }

        block_acct_start(blk_get_stats(s->zdev.conf.blk), &r->acct,
                         (int64_t)r->sector_count * BDRV_SECTOR_SIZE, BLOCK_ACCT_UNMAP);

        r->req.aiocb = blk_aio_pdiscard(s->zdev.conf.blk,
                                        (int64_t)r->sector * BDRV_SECTOR_SIZE,
                                        (int64_t)r->sector_count * BDRV_SECTOR_SIZE,
                                        scsi_unmap_complete, data);
        data->count--;
        data->inbuf += 16;
        return;
    }

    scsi_req_complete(&r->req, GOOD);

done:
    scsi_req_unref(&r->req);
    g_free(data);
}

static void scsi_unmap_complete(void *opaque, int ret)
{
    UnmapCBData *data = static_cast<UnmapCBData *>(opaque);
    SCSIDiskReq *r = data->r;
    SCSIDiskState *s = disk_of(&r->req);

    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;

    if (scsi_disk_req_check_error(r, ret, true)) {
        scsi_req_unref(&r->req);
        g_free(data);
    } else {
        block_acct_done(blk_get_stats(s->zdev.conf.blk), &r->acct);
        scsi_unmap_complete_noio(data);
    }
}

static void scsi_disk_emulate_unmap(SCSIDiskReq *r, uint8_t *inbuf)
{
    SCSIDiskState *s = disk_of(&r->req);
    uint8_t *p = inbuf;
    int len = (int)r->req.cmd.xfer;
    UnmapCBData *data;

    // Reject ANCHOR=1.
    if (r->req.cmd.buf[1] & 0x1) {
        goto invalid_field;
    }

    if (len < 8) {
        goto invalid_param_len;
    }
    if (len < scsi_be16(&p[0]) + 2) {
        goto invalid_param_len;
    }
    if (len < scsi_be16(&p[2]) + 8) {
        goto invalid_param_len;
    }
    if (scsi_be16(&p[2]) & 15) {
        goto invalid_param_len;
    }

    if (!blk_is_writable(s->zdev.conf.blk)) {
        block_acct_invalid(blk_get_stats(s->zdev.conf.blk), BLOCK_ACCT_UNMAP);
        scsi_check_condition(r, sense_code_WRITE_PROTECTED);
        return;
    }

    data = g_new0(UnmapCBData, 1);
    data->r = r;
    data->inbuf = &p[8];
    data->count = scsi_be16(&p[2]) >> 4;

    // The matching unref is in scsi_unmap_complete, before data is freed.
    scsi_req_ref(&r->req);
    scsi_unmap_complete_noio(data);
    return;

invalid_param_len:
    block_acct_invalid(blk_get_stats(s->zdev.conf.blk), BLOCK_ACCT_UNMAP);
    scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
    return;

invalid_field:
    block_acct_invalid(blk_get_stats(s->zdev.conf.blk), BLOCK_ACCT_UNMAP);
    scsi_check_condition(r, sense_code_INVALID_FIELD);
}

typedef struct WriteSameCBData {
    SCSIDiskReq *r;
    int64_t sector;
    int nb_sectors;
    ZUVOIOVector qiov;
    struct iovec iov;
} WriteSameCBData;

static void scsi_write_same_complete(void *opaque, int ret)
{
    WriteSameCBData *data = static_cast<WriteSameCBData *>(opaque);
    SCSIDiskReq *r = data->r;
    SCSIDiskState *s = disk_of(&r->req);

    assert(r->req.aiocb != nullptr);
    r->req.aiocb = nullptr;

    if (scsi_disk_req_check_error(r, ret, true)) {
        goto done;
    }

    block_acct_done(blk_get_stats(s->zdev.conf.blk), &r->acct);

    data->nb_sectors -= (int)(data->iov.iov_len / BDRV_SECTOR_SIZE);
    data->sector += (int64_t)(data->iov.iov_len / BDRV_SECTOR_SIZE);
    data->iov.iov_len = MIN((size_t)data->nb_sectors * BDRV_SECTOR_SIZE, data->iov.iov_len);
    if (data->iov.iov_len) {
        block_acct_start(blk_get_stats(s->zdev.conf.blk), &r->acct, (int64_t)data->iov.iov_len,
                         BLOCK_ACCT_WRITE);
        // Reinitialize qiov, to handle unaligned WRITE SAME request where
        // the final qiov may need a smaller size.
        zuvo_iovec_init_external(&data->qiov, &data->iov, 1);
        r->req.aiocb = blk_aio_pwritev(s->zdev.conf.blk, data->sector << BDRV_SECTOR_BITS,
                                       &data->qiov, 0, scsi_write_same_complete, data);
        return;
    }

    scsi_req_complete(&r->req, GOOD);

done:
    scsi_req_unref(&r->req);
    zuvo_vfree(data->iov.iov_base);
    g_free(data);
}

static void scsi_disk_emulate_write_same(SCSIDiskReq *r, uint8_t *inbuf)
{
    SCSIRequest *req = &r->req;
    SCSIDiskState *s = disk_of(req);
    uint32_t nb_sectors = scsi_data_cdb_xfer(r->req.cmd.buf);
    WriteSameCBData *data;
    uint8_t *buf;
    int i, l;

    // Fail if PBDATA=1 or LBDATA=1 or ANCHOR=1.
    if (nb_sectors == 0 || (req->cmd.buf[1] & 0x16)) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return;
    }

    if (!blk_is_writable(s->zdev.conf.blk)) {
        scsi_check_condition(r, sense_code_WRITE_PROTECTED);
        return;
    }
    if (!check_lba_range(s, r->req.cmd.lba, nb_sectors)) {
        scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
        return;
    }

    if ((req->cmd.buf[1] & 0x1) || buffer_is_zero(inbuf, MIN((size_t)r->buflen,
                                                              (size_t)s->zdev.blocksize))) {
        int flags = (req->cmd.buf[1] & 0x8) ? BDRV_REQ_MAY_UNMAP : 0;

        // The request is used as the AIO opaque value, so add a ref.
        scsi_req_ref(&r->req);
        block_acct_start(blk_get_stats(s->zdev.conf.blk), &r->acct,
                         (int64_t)nb_sectors * s->zdev.blocksize, BLOCK_ACCT_WRITE);
        r->req.aiocb = blk_aio_pwrite_zeroes(
            s->zdev.conf.blk, (int64_t)r->req.cmd.lba * s->zdev.blocksize,
            (int64_t)nb_sectors * s->zdev.blocksize, flags, scsi_aio_complete, r);
        return;
    }

    data = g_new0(WriteSameCBData, 1);
    data->r = r;
    data->sector = (int64_t)r->req.cmd.lba * (s->zdev.blocksize / BDRV_SECTOR_SIZE);
    data->nb_sectors = (int)(nb_sectors * (uint32_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE));
    data->iov.iov_len =
        MIN((size_t)data->nb_sectors * BDRV_SECTOR_SIZE, (size_t)SCSI_WRITE_SAME_MAX);
    data->iov.iov_base = buf = static_cast<uint8_t *>(
        blk_blockalign(s->zdev.conf.blk, data->iov.iov_len));
    zuvo_iovec_init_external(&data->qiov, &data->iov, 1);

    for (i = 0; i < (int)data->iov.iov_len; i += l) {
        l = (int)MIN((size_t)s->zdev.blocksize, data->iov.iov_len - (size_t)i);
        memcpy(&buf[i], inbuf, (size_t)l);
    }

    scsi_req_ref(&r->req);
    block_acct_start(blk_get_stats(s->zdev.conf.blk), &r->acct, (int64_t)data->iov.iov_len,
                     BLOCK_ACCT_WRITE);
    r->req.aiocb = blk_aio_pwritev(s->zdev.conf.blk, data->sector << BDRV_SECTOR_BITS,
                                   &data->qiov, 0, scsi_write_same_complete, data);
}

static void scsi_disk_emulate_write_data(SCSIRequest *req)
{
    SCSIDiskReq *r = dreq(req);

    if (r->iov.iov_len) {
        int buflen = (int)r->iov.iov_len;
        r->iov.iov_len = 0;
        scsi_req_data(&r->req, buflen);
        return;
    }

    switch (req->cmd.buf[0]) {
    case MODE_SELECT:
    case MODE_SELECT_10:
        // This also clears the sense buffer for REQUEST SENSE.
        scsi_disk_emulate_mode_select(r, static_cast<uint8_t *>(r->iov.iov_base));
        break;

    case UNMAP:
        scsi_disk_emulate_unmap(r, static_cast<uint8_t *>(r->iov.iov_base));
        break;

    case VERIFY_10:
    case VERIFY_12:
    case VERIFY_16:
        if (r->req.status == -1) {
            scsi_check_condition(r, sense_code_INVALID_FIELD);
        }
        break;

    case WRITE_SAME_10:
    case WRITE_SAME_16:
        scsi_disk_emulate_write_same(r, static_cast<uint8_t *>(r->iov.iov_base));
        break;

    case FORMAT_UNIT:
        scsi_req_complete(&r->req, GOOD);
        break;

    default:
        abort();
    }
}

// ---- The emulated command ------------------------------------------------------------

// Commands whose whole work is building an answer in the response buffer:
// the answer's length, or -1 for INVALID FIELD (unless the builder already
// completed the request with its own sense).
typedef int EmulatedAnswer(SCSIDiskReq *r, uint8_t *outbuf);

static int answer_inquiry(SCSIDiskReq *r, uint8_t *outbuf)
{
    return scsi_disk_emulate_inquiry(&r->req, outbuf);
}
static int answer_read_toc(SCSIDiskReq *r, uint8_t *outbuf)
{
    return scsi_disk_emulate_read_toc(&r->req, outbuf);
}
static int answer_request_sense(SCSIDiskReq *r, uint8_t *outbuf)
{
    // Just return "NO SENSE": stored sense was answered by the bus.
    return scsi_convert_sense(nullptr, 0, outbuf, (int)r->buflen, (r->req.cmd.buf[1] & 1) == 0);
}
static int answer_mechanism_status(SCSIDiskReq *r, uint8_t *outbuf)
{
    return scsi_emulate_mechanism_status(disk_of(&r->req), outbuf);
}
static int answer_get_configuration(SCSIDiskReq *r, uint8_t *outbuf)
{
    return scsi_get_configuration(disk_of(&r->req), outbuf);
}
static int answer_event_status(SCSIDiskReq *r, uint8_t *outbuf)
{
    return scsi_get_event_status_notification(disk_of(&r->req), r, outbuf);
}
static int answer_disc_information(SCSIDiskReq *r, uint8_t *outbuf)
{
    return scsi_read_disc_information(disk_of(&r->req), r, outbuf);
}
static int answer_dvd_structure(SCSIDiskReq *r, uint8_t *outbuf)
{
    return scsi_read_dvd_structure(disk_of(&r->req), r, outbuf);
}

namespace
{
struct AnswerRow {
    uint8_t op;
    EmulatedAnswer *answer;
};
constexpr AnswerRow answer_rows[] = {
    {INQUIRY, answer_inquiry},
    {MODE_SENSE, scsi_disk_emulate_mode_sense},
    {MODE_SENSE_10, scsi_disk_emulate_mode_sense},
    {READ_TOC, answer_read_toc},
    {REQUEST_SENSE, answer_request_sense},
    {MECHANISM_STATUS, answer_mechanism_status},
    {GET_CONFIGURATION, answer_get_configuration},
    {GET_EVENT_STATUS_NOTIFICATION, answer_event_status},
    {READ_DISC_INFORMATION, answer_disc_information},
    {READ_DVD_STRUCTURE, answer_dvd_structure},
};
constexpr std::array<EmulatedAnswer *, 256> emulated_answers = [] {
    std::array<EmulatedAnswer *, 256> t{};
    for (const AnswerRow &row : answer_rows) {
        t[row.op] = row.answer;
    }
    return t;
}();
} // namespace

static int32_t scsi_disk_emulate_command(SCSIRequest *req, uint8_t *)
{
    SCSIDiskReq *r = dreq(req);
    SCSIDiskState *s = disk_of(req);
    uint64_t nb_sectors;
    uint8_t *outbuf;

    switch (req->cmd.buf[0]) {
    case INQUIRY:
    case MODE_SENSE:
    case MODE_SENSE_10:
    case RESERVE:
    case RESERVE_10:
    case RELEASE:
    case RELEASE_10:
    case START_STOP:
    case ALLOW_MEDIUM_REMOVAL:
    case GET_CONFIGURATION:
    case GET_EVENT_STATUS_NOTIFICATION:
    case MECHANISM_STATUS:
    case REQUEST_SENSE:
        break;

    default:
        if (!blk_is_available(s->zdev.conf.blk)) {
            scsi_check_condition(r, sense_code_NO_MEDIUM);
            return 0;
        }
        break;
    }

    // FIXME: we shouldn't return anything bigger than 4k, but the code
    // requires the buffer to be as big as req->cmd.xfer in several places.
    // So, do not allow CDBs with a very large ALLOCATION LENGTH.  The real
    // fix would be to make the code operate on a stream of data.
    if (req->cmd.xfer > SCSI_MAX_EMULATED_LEN) {
        goto illegal_request;
    }

    if (!r->iov.iov_base) {
        r->buflen = (uint32_t)MAX((size_t)4096, req->cmd.xfer);
        r->iov.iov_base = blk_blockalign(s->zdev.conf.blk, r->buflen);
    }

    outbuf = static_cast<uint8_t *>(r->iov.iov_base);
    memset(outbuf, 0, r->buflen);
    if (EmulatedAnswer *answer = emulated_answers[req->cmd.buf[0]]) {
        // The answer's own length does not matter: the transfer is the
        // allocation length, zero-padded.
        if (answer(r, outbuf) < 0) {
            goto illegal_request;
        }
        goto transfer;
    }
    switch (req->cmd.buf[0]) {
    case TEST_UNIT_READY:
        assert(blk_is_available(s->zdev.conf.blk));
        break;
    case RESERVE:
        if (req->cmd.buf[1] & 1) {
            goto illegal_request;
        }
        break;
    case RESERVE_10:
        if (req->cmd.buf[1] & 3) {
            goto illegal_request;
        }
        break;
    case RELEASE:
        if (req->cmd.buf[1] & 1) {
            goto illegal_request;
        }
        break;
    case RELEASE_10:
        if (req->cmd.buf[1] & 3) {
            goto illegal_request;
        }
        break;
    case START_STOP:
        if (scsi_disk_emulate_start_stop(r) < 0) {
            return 0;
        }
        break;
    case ALLOW_MEDIUM_REMOVAL:
        s->tray_locked = req->cmd.buf[4] & 1;
        blk_lock_medium(s->zdev.conf.blk, req->cmd.buf[4] & 1);
        break;
    case READ_CAPACITY_10:
        // The normal LEN field for this command is zero.
        memset(outbuf, 0, 8);
        blk_get_geometry(s->zdev.conf.blk, &nb_sectors);
        if (!nb_sectors) {
            scsi_check_condition(r, sense_code_LUN_NOT_READY);
            return 0;
        }
        if ((req->cmd.buf[8] & 1) == 0 && req->cmd.lba) {
            goto illegal_request;
        }
        nb_sectors /= (uint64_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE);
        // Returned value is the address of the last sector.
        nb_sectors--;
        // Remember the new size for read/write sanity checking.
        s->zdev.max_lba = nb_sectors;
        // Clip to 2TB, instead of returning capacity modulo 2TB.
        if (nb_sectors > UINT32_MAX) {
            nb_sectors = UINT32_MAX;
        }
        scsi_put_be32(&outbuf[0], (uint32_t)nb_sectors);
        outbuf[4] = 0;
        outbuf[5] = 0;
        outbuf[6] = (uint8_t)(s->zdev.blocksize >> 8);
        outbuf[7] = 0;
        break;
    case SERVICE_ACTION_IN_16:
        // Service Action In subcommands.
        if ((req->cmd.buf[1] & 31) == SAI_READ_CAPACITY_16) {
            memset(outbuf, 0, req->cmd.xfer);
            blk_get_geometry(s->zdev.conf.blk, &nb_sectors);
            if (!nb_sectors) {
                scsi_check_condition(r, sense_code_LUN_NOT_READY);
                return 0;
            }
            if ((req->cmd.buf[14] & 1) == 0 && req->cmd.lba) {
                goto illegal_request;
            }
            nb_sectors /= (uint64_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE);
            // Returned value is the address of the last sector.
            nb_sectors--;
            // Remember the new size for read/write sanity checking.
            s->zdev.max_lba = nb_sectors;
            scsi_put_be64(&outbuf[0], nb_sectors);
            outbuf[8] = 0;
            outbuf[9] = 0;
            outbuf[10] = (uint8_t)(s->zdev.blocksize >> 8);
            outbuf[11] = 0;
            outbuf[12] = 0;
            {
                int lbppb = 0;
                uint32_t pbs = s->zdev.conf.physical_block_size;
                while (pbs > (uint32_t)s->zdev.blocksize) {
                    pbs >>= 1;
                    lbppb++;
                }
                outbuf[13] = (uint8_t)lbppb;
            }
            // Set TPE bit if the format supports discard.
            if (s->zdev.conf.discard_granularity) {
                outbuf[14] = 0x80;
            }
            // Protection, exponent and lowest lba field left blank.
            break;
        }
        goto illegal_request;
    case SYNCHRONIZE_CACHE:
        // The request is used as the AIO opaque value, so add a ref.
        scsi_req_ref(&r->req);
        block_acct_start(blk_get_stats(s->zdev.conf.blk), &r->acct, 0, BLOCK_ACCT_FLUSH);
        r->req.aiocb = blk_aio_flush(s->zdev.conf.blk, scsi_aio_complete, r);
        return 0;
    case SEEK_10:
        if (r->req.cmd.lba > s->zdev.max_lba) {
            goto illegal_lba;
        }
        break;
    case MODE_SELECT:
    case MODE_SELECT_10:
        break;
    case UNMAP:
        break;
    case VERIFY_10:
    case VERIFY_12:
    case VERIFY_16:
        // BYTCHK == 0: no data to compare; other values are not supported.
        if (req->cmd.buf[1] & 6) {
            goto illegal_request;
        }
        break;
    case WRITE_SAME_10:
    case WRITE_SAME_16:
        break;
    case FORMAT_UNIT:
        break;
    default:
        scsi_check_condition(r, sense_code_INVALID_OPCODE);
        return 0;
    }
transfer:
    assert(!r->req.aiocb);
    r->iov.iov_len = MIN((size_t)r->buflen, req->cmd.xfer);
    if (r->iov.iov_len == 0) {
        scsi_req_complete(&r->req, GOOD);
    }
    if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
        assert(r->iov.iov_len == req->cmd.xfer);
        return -(int32_t)r->iov.iov_len;
    }
    return (int32_t)r->iov.iov_len;

illegal_request:
    if (r->req.status == -1) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
    }
    return 0;

illegal_lba:
    scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
    return 0;
}

// ---- The data-path command -----------------------------------------------------------

// Execute a scsi command.  Returns the length of the data expected by the
// command.  This will be Positive for data transfers from the device
// (eg. disk reads), negative for transfers to the device (eg. disk
// writes), and zero if the command does not transfer any data.
static int32_t scsi_disk_dma_command(SCSIRequest *req, uint8_t *buf)
{
    SCSIDiskReq *r = dreq(req);
    SCSIDiskState *s = disk_of(req);
    SCSIDiskClass *sdc = disk_class(s);
    uint32_t len;
    uint8_t command = buf[0];

    if (!blk_is_available(s->zdev.conf.blk)) {
        scsi_check_condition(r, sense_code_NO_MEDIUM);
        return 0;
    }

    len = scsi_data_cdb_xfer(r->req.cmd.buf);
    switch (command) {
    case READ_6:
    case READ_10:
    case READ_12:
    case READ_16:
        break;
    case WRITE_6:
    case WRITE_10:
    case WRITE_12:
    case WRITE_16:
    case WRITE_VERIFY_10:
    case WRITE_VERIFY_12:
    case WRITE_VERIFY_16:
        if (!blk_is_writable(s->zdev.conf.blk)) {
            scsi_check_condition(r, sense_code_WRITE_PROTECTED);
            return 0;
        }
        break;
    default:
        abort();
    }
    // Protection information exists from SCSI version 3 on.
    if ((r->req.cmd.buf[1] & 0xe0) && s->zdev.scsi_version > 2) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return 0;
    }
    if (!check_lba_range(s, r->req.cmd.lba, len)) {
        scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
        return 0;
    }
    r->sector = r->req.cmd.lba * (uint64_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE);
    r->sector_count = len * (uint32_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE);
    r->need_fua = sdc->need_fua(&r->req.cmd);
    if (r->sector_count == 0) {
        scsi_req_complete(&r->req, GOOD);
    }
    assert(r->iov.iov_len == 0);
    if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
        return -(int32_t)(r->sector_count * BDRV_SECTOR_SIZE);
    }
    return (int32_t)(r->sector_count * BDRV_SECTOR_SIZE);
}

// ---- Error policy --------------------------------------------------------------------

static bool scsi_handle_rw_error(SCSIDiskReq *r, int ret, bool acct_failed)
{
    bool is_read = (r->req.cmd.mode == SCSI_XFER_FROM_DEV);
    SCSIDiskState *s = disk_of(&r->req);
    SCSIDiskClass *sdc = disk_class(s);
    SCSISense sense = sense_code_NO_SENSE;
    int error;
    bool req_has_sense = false;
    BlockErrorAction action;
    int status;

    if (ret < 0) {
        status = scsi_sense_from_errno(-ret, &sense);
        error = -ret;
    } else {
        // A passthrough command has completed with nonzero status.
        status = ret;
        switch (status) {
        case CHECK_CONDITION:
            req_has_sense = true;
            error = scsi_sense_buf_to_errno(r->req.sense, sizeof(r->req.sense));
            break;
        case RESERVATION_CONFLICT:
            // Don't apply the error policy, always report to the guest.
            error = 0;
            break;
        case TASK_SET_FULL:
            error = ENOMEM;
            break;
        default:
            error = EINVAL;
            break;
        }
    }

    // Check whether the error has to be handled by the guest or should
    // rather follow the rerror=/werror= settings.
    if (!error ||
        (req_has_sense && scsi_sense_buf_is_guest_recoverable(r->req.sense, sizeof(r->req.sense)))) {
        action = BLOCK_ERROR_ACTION_REPORT;
        acct_failed = false;
    } else {
        action = blk_get_error_action(s->zdev.conf.blk, is_read, error);
        blk_error_action(s->zdev.conf.blk, action, is_read, error);
    }

    switch (action) {
    case BLOCK_ERROR_ACTION_REPORT:
        if (acct_failed) {
            block_acct_failed(blk_get_stats(s->zdev.conf.blk), &r->acct);
        }
        if (req_has_sense) {
            sdc->update_sense(&r->req);
        } else if (status == CHECK_CONDITION) {
            scsi_req_build_sense(&r->req, sense);
        }
        scsi_req_complete(&r->req, status);
        return true;

    case BLOCK_ERROR_ACTION_IGNORE:
        return false;

    case BLOCK_ERROR_ACTION_STOP:
        scsi_req_retry(&r->req);
        return true;

    default:
        g_assert_not_reached();
    }
}

// ---- Block device callbacks ----------------------------------------------------------

static void scsi_disk_resize_cb(void *opaque)
{
    SCSIDiskState *s = static_cast<SCSIDiskState *>(opaque);
    uint64_t nb_sectors;

    blk_get_geometry(s->zdev.conf.blk, &nb_sectors);
    nb_sectors /= (uint64_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE);
    s->zdev.max_lba = nb_sectors ? nb_sectors - 1 : 0;

    // SPC lists this sense code as available only for direct-access
    // devices.
    if (s->zdev.type == TYPE_DISK) {
        scsi_device_report_change(&s->zdev, sense_code_CAPACITY_CHANGED);
    }
}

static void scsi_cd_change_media_cb(void *opaque, bool load, Error **)
{
    SCSIDiskState *s = static_cast<SCSIDiskState *>(opaque);

    // When a CD gets changed, we have to report an ejected state and then
    // a loaded state to guests so that they detect tray
    // open/close and media change events.  Guests that do not use
    // GET_EVENT_STATUS_NOTIFICATION to detect such tray open/close states
    // have to see a UNIT ATTENTION; they get a NO MEDIUM one first, and
    // MEDIUM CHANGED once that has been reported.
    s->media_changed = load;
    s->tray_open = !load;
    scsi_device_set_ua(&s->zdev, sense_code_UNIT_ATTENTION_NO_MEDIUM);
    s->media_event = true;
    s->eject_request = false;
}

static void scsi_cd_eject_request_cb(void *opaque, bool force)
{
    SCSIDiskState *s = static_cast<SCSIDiskState *>(opaque);
    s->eject_request = true;
    if (force) {
        s->tray_locked = false;
    }
}

static bool scsi_cd_is_tray_open(void *opaque)
{
    return static_cast<SCSIDiskState *>(opaque)->tray_open;
}

static bool scsi_cd_is_medium_locked(void *opaque)
{
    return static_cast<SCSIDiskState *>(opaque)->tray_locked;
}

static void scsi_disk_drained_begin(void *opaque)
{
    scsi_device_drained_begin(&static_cast<SCSIDiskState *>(opaque)->zdev);
}

static void scsi_disk_drained_end(void *opaque)
{
    scsi_device_drained_end(&static_cast<SCSIDiskState *>(opaque)->zdev);
}

static const BlockDevOps scsi_disk_removable_block_ops = {
    .change_media_cb = scsi_cd_change_media_cb,
    .eject_request_cb = scsi_cd_eject_request_cb,
    .is_medium_locked = scsi_cd_is_medium_locked,
    .drained_begin = scsi_disk_drained_begin,
    .drained_end = scsi_disk_drained_end,
    .is_tray_open = scsi_cd_is_tray_open,
    .resize_cb = scsi_disk_resize_cb,
};

static const BlockDevOps scsi_disk_block_ops = {
    .drained_begin = scsi_disk_drained_begin,
    .drained_end = scsi_disk_drained_end,
    .resize_cb = scsi_disk_resize_cb,
};

static void scsi_disk_unit_attention_reported(SCSIDevice *dev)
{
    SCSIDiskState *s = disk_of(dev);
    if (s->media_changed) {
        s->media_changed = false;
        scsi_device_set_ua(&s->zdev, sense_code_MEDIUM_CHANGED);
    }
}

static void scsi_disk_reset(DeviceState *dev)
{
    SCSIDiskState *s = reinterpret_cast<SCSIDiskState *>(dev);
    uint64_t nb_sectors;

    scsi_device_purge_requests(&s->zdev, sense_code_RESET);

    blk_get_geometry(s->zdev.conf.blk, &nb_sectors);
    nb_sectors /= (uint64_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE);
    if (nb_sectors) {
        nb_sectors--;
    }
    s->zdev.max_lba = nb_sectors;
    // Reset tray_open and tray_locked here as well.
    s->tray_locked = false;
    s->tray_open = false;

    s->zdev.scsi_version = s->zdev.default_scsi_version;
}

// ---- Realize -------------------------------------------------------------------------

static void scsi_realize(SCSIDevice *dev, Error **errp)
{
    SCSIDiskState *s = disk_of(dev);
    bool read_only;

    if (!s->zdev.conf.blk) {
        error_setg(errp, "drive property not set");
        return;
    }

    if (!(s->features & (1 << SCSI_DISK_F_REMOVABLE)) && !blk_is_inserted(s->zdev.conf.blk)) {
        error_setg(errp, "Device needs media, but drive is empty");
        return;
    }

    if (!blkconf_blocksizes(&s->zdev.conf, errp)) {
        return;
    }

    if (blk_get_aio_context(s->zdev.conf.blk) != zuvo_get_aio_context() &&
        !s->zdev.hba_supports_iothread) {
        error_setg(errp, "HBA does not support iothreads");
        return;
    }

    if (dev->type == TYPE_DISK) {
        if (!blkconf_geometry(&dev->conf, nullptr, 65535, 255, 255, errp)) {
            return;
        }
    }

    read_only = !blk_supports_write_perm(s->zdev.conf.blk);
    if (dev->type == TYPE_ROM) {
        read_only = true;
    }

    if (!blkconf_apply_backend_options(&dev->conf, read_only, dev->type == TYPE_DISK, errp)) {
        return;
    }

    if (s->zdev.conf.discard_granularity == (uint32_t)-1) {
        s->zdev.conf.discard_granularity =
            MAX(s->zdev.conf.logical_block_size, (uint32_t)DEFAULT_DISCARD_GRANULARITY);
    }

    if (!s->version) {
        s->version = g_strdup("2.5+");
    }
    if (!s->vendor) {
        s->vendor = g_strdup("ZUVO");
    }
    if (s->serial && strlen(s->serial) > 36) {
        error_setg(errp, "The serial number can't be longer than %d characters", 36);
        return;
    }
    if (!s->device_id) {
        if (s->serial) {
            if (strlen(s->serial) > 20) {
                error_setg(errp,
                           "The serial number can't be longer than %d characters when it is "
                           "also used as the default for device_id",
                           20);
                return;
            }
            s->device_id = g_strdup(s->serial);
        } else {
            const char *str = blk_name(s->zdev.conf.blk);
            if (str && *str) {
                s->device_id = g_strdup(str);
            }
        }
    }

    if (blk_is_sg(s->zdev.conf.blk)) {
        error_setg(errp, "unwanted /dev/sg*");
        return;
    }

    if ((s->features & (1 << SCSI_DISK_F_REMOVABLE)) &&
        !(s->features & (1 << SCSI_DISK_F_NO_REMOVABLE_DEVOPS))) {
        blk_set_dev_ops(s->zdev.conf.blk, &scsi_disk_removable_block_ops, s);
    } else {
        blk_set_dev_ops(s->zdev.conf.blk, &scsi_disk_block_ops, s);
    }

    blk_iostatus_enable(s->zdev.conf.blk);

    add_boot_device_lchs(&dev->zdev, nullptr, dev->conf.lcyls, dev->conf.lheads,
                         dev->conf.lsecs);
    // As after a reset, until the first one.
    s->zdev.scsi_version = s->zdev.default_scsi_version;
    uint64_t nb_sectors;
    blk_get_geometry(s->zdev.conf.blk, &nb_sectors);
    nb_sectors /= (uint64_t)(s->zdev.blocksize / BDRV_SECTOR_SIZE);
    s->zdev.max_lba = nb_sectors ? nb_sectors - 1 : 0;
}

static void scsi_unrealize(SCSIDevice *dev)
{
    del_boot_device_lchs(&dev->zdev, nullptr);
}

static void scsi_hd_realize(SCSIDevice *dev, Error **errp)
{
    SCSIDiskState *s = disk_of(dev);

    // Cannot call blkconf_blocksizes() without a backend; realize fails
    // on that just below.
    if (s->zdev.conf.blk) {
        if (!blkconf_blocksizes(&s->zdev.conf, errp)) {
            return;
        }
    }
    s->zdev.blocksize = (int)s->zdev.conf.logical_block_size;
    s->zdev.type = TYPE_DISK;
    if (!s->product) {
        s->product = g_strdup("ZUVO HARDDISK");
    }
    scsi_realize(&s->zdev, errp);
}

static void scsi_cd_realize(SCSIDevice *dev, Error **errp)
{
    SCSIDiskState *s = disk_of(dev);
    int ret;
    uint32_t blocksize = 2048;

    if (!dev->conf.blk) {
        // Anonymous BlockBackend for an empty drive.  As we put it into
        // dev->conf, zdev takes care of detaching on unplug.
        dev->conf.blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
        ret = blk_attach_dev(dev->conf.blk, &dev->zdev);
        assert(ret == 0);
    }

    if (dev->conf.physical_block_size != 0) {
        blocksize = dev->conf.physical_block_size;
    }

    s->zdev.blocksize = (int)blocksize;
    s->zdev.type = TYPE_ROM;
    s->features |= 1 << SCSI_DISK_F_REMOVABLE;
    if (!s->product) {
        s->product = g_strdup("ZUVO CD-ROM");
    }
    scsi_realize(&s->zdev, errp);
}

// ---- Request kinds -------------------------------------------------------------------

static const SCSIReqOps scsi_disk_emulate_reqops = {
    .size = sizeof(SCSIDiskReq),
    .free_req = scsi_free_request,
    .send_command = scsi_disk_emulate_command,
    .read_data = scsi_disk_emulate_read_data,
    .write_data = scsi_disk_emulate_write_data,
    .get_buf = scsi_get_buf,
    .save_request = scsi_disk_emulate_save_request,
    .load_request = scsi_disk_emulate_load_request,
    .get_buf_len = scsi_get_buf_len,
};

static const SCSIReqOps scsi_disk_dma_reqops = {
    .size = sizeof(SCSIDiskReq),
    .free_req = scsi_free_request,
    .send_command = scsi_disk_dma_command,
    .read_data = scsi_read_data,
    .write_data = scsi_write_data,
    .get_buf = scsi_get_buf,
    .save_request = scsi_disk_save_request,
    .load_request = scsi_disk_load_request,
    .get_buf_len = scsi_get_buf_len,
};

namespace
{
constexpr uint8_t dma_opcodes[] = {
    READ_6,  WRITE_6,  READ_10,  WRITE_10, WRITE_VERIFY_10, READ_16,
    WRITE_16, WRITE_VERIFY_16, READ_12, WRITE_12, WRITE_VERIFY_12,
};
static_assert(ARRAY_SIZE(dma_opcodes) == 11);

// Which request kind serves an opcode: the data path for the reads and
// writes, emulation for everything else.
constexpr std::array<const SCSIReqOps *, 256> scsi_disk_reqops_dispatch = [] {
    std::array<const SCSIReqOps *, 256> t{};
    t.fill(&scsi_disk_emulate_reqops);
    for (uint8_t op : dma_opcodes) {
        t[op] = &scsi_disk_dma_reqops;
    }
    return t;
}();
} // namespace

static SCSIRequest *scsi_new_request(SCSIDevice *d, uint32_t tag, uint32_t lun, uint8_t *buf,
                                     void *hba_private)
{
    const SCSIReqOps *ops = scsi_disk_reqops_dispatch[buf[0]];
    return scsi_req_alloc(ops, d, tag, lun, hba_private);
}

// ---- Block I/O of the base class ------------------------------------------------------

static BlockAIOCB *scsi_dma_readv(int64_t offset, ZUVOIOVector *iov, BlockCompletionFunc *cb,
                                  void *cb_opaque, void *opaque)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    SCSIDiskState *s = disk_of(&r->req);
    return blk_aio_preadv(s->zdev.conf.blk, offset, iov, 0, cb, cb_opaque);
}

static BlockAIOCB *scsi_dma_writev(int64_t offset, ZUVOIOVector *iov, BlockCompletionFunc *cb,
                                   void *cb_opaque, void *opaque)
{
    SCSIDiskReq *r = static_cast<SCSIDiskReq *>(opaque);
    SCSIDiskState *s = disk_of(&r->req);
    int flags = r->need_fua ? BDRV_REQ_FUA : 0;
    return blk_aio_pwritev(s->zdev.conf.blk, offset, iov, flags, cb, cb_opaque);
}

static void scsi_disk_update_sense(SCSIRequest *) {}

// ---- State and types -----------------------------------------------------------------

static const VMStateField vmstate_scsi_disk_state_fields[] = {
    VMSTATE_SCSI_DEVICE(zdev, SCSIDiskState),
    VMSTATE_BOOL(media_changed, SCSIDiskState),
    VMSTATE_BOOL(media_event, SCSIDiskState),
    VMSTATE_BOOL(eject_request, SCSIDiskState),
    VMSTATE_BOOL(tray_open, SCSIDiskState),
    VMSTATE_BOOL(tray_locked, SCSIDiskState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_scsi_disk_state = {
    .name = "scsi-disk",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_scsi_disk_state_fields,
};

#define DEFINE_SCSI_DISK_PROPERTIES()                                                              \
    DEFINE_PROP_DRIVE_IOTHREAD("drive", SCSIDiskState, zdev.conf.blk),                             \
        DEFINE_BLOCK_PROPERTIES_BASE(SCSIDiskState, zdev.conf),                                    \
        DEFINE_BLOCK_ERROR_PROPERTIES(SCSIDiskState, zdev.conf),                                   \
        DEFINE_PROP_STRING("ver", SCSIDiskState, version),                                         \
        DEFINE_PROP_STRING("serial", SCSIDiskState, serial),                                       \
        DEFINE_PROP_STRING("vendor", SCSIDiskState, vendor),                                       \
        DEFINE_PROP_STRING("product", SCSIDiskState, product),                                     \
        DEFINE_PROP_STRING("device_id", SCSIDiskState, device_id),                                 \
        DEFINE_PROP_BOOL("migrate-emulated-scsi-request", SCSIDiskState,                           \
                         migrate_emulated_scsi_request, true)

static const Property scsi_hd_properties[] = {
    DEFINE_SCSI_DISK_PROPERTIES(),
    DEFINE_PROP_BIT("removable", SCSIDiskState, features, SCSI_DISK_F_REMOVABLE, false),
    DEFINE_PROP_BIT("dpofua", SCSIDiskState, features, SCSI_DISK_F_DPOFUA, true),
    DEFINE_PROP_UINT64("wwn", SCSIDiskState, zdev.wwn, 0),
    DEFINE_PROP_UINT64("port_wwn", SCSIDiskState, zdev.port_wwn, 0),
    DEFINE_PROP_UINT16("port_index", SCSIDiskState, port_index, 0),
    DEFINE_PROP_UINT64("max_unmap_size", SCSIDiskState, max_unmap_size, DEFAULT_MAX_UNMAP_SIZE),
    DEFINE_PROP_UINT64("max_io_size", SCSIDiskState, max_io_size, DEFAULT_MAX_IO_SIZE),
    DEFINE_PROP_UINT16("rotation_rate", SCSIDiskState, rotation_rate, 0),
    DEFINE_PROP_INT32("scsi_version", SCSIDiskState, zdev.default_scsi_version, 5),
    DEFINE_PROP_BIT("quirk_mode_page_vendor_specific_apple", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE, false),
    DEFINE_PROP_BIT("quirk_mode_page_set_block_size", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_PAGE_SET_BLOCK_SIZE, false),
    DEFINE_BLOCK_CHS_PROPERTIES(SCSIDiskState, zdev.conf),
};

static const Property scsi_cd_properties[] = {
    DEFINE_SCSI_DISK_PROPERTIES(),
    DEFINE_PROP_UINT64("wwn", SCSIDiskState, zdev.wwn, 0),
    DEFINE_PROP_UINT64("port_wwn", SCSIDiskState, zdev.port_wwn, 0),
    DEFINE_PROP_UINT16("port_index", SCSIDiskState, port_index, 0),
    DEFINE_PROP_UINT64("max_io_size", SCSIDiskState, max_io_size, DEFAULT_MAX_IO_SIZE),
    DEFINE_PROP_INT32("scsi_version", SCSIDiskState, zdev.default_scsi_version, 5),
    DEFINE_PROP_BIT("quirk_mode_page_apple_vendor", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR, false),
    DEFINE_PROP_BIT("quirk_mode_sense_rom_use_dbd", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_SENSE_ROM_USE_DBD, false),
    DEFINE_PROP_BIT("quirk_mode_page_vendor_specific_apple", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE, false),
    DEFINE_PROP_BIT("quirk_mode_page_truncated", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_PAGE_TRUNCATED, false),
    DEFINE_PROP_BIT("quirk_mode_page_set_block_size", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_PAGE_SET_BLOCK_SIZE, false),
};

static void scsi_disk_base_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SCSIDiskClass *sdc = SCSI_DISK_BASE_CLASS(klass);

    dc->fw_name = "disk";
    device_class_set_legacy_reset(dc, scsi_disk_reset);
    sdc->dma_readv = scsi_dma_readv;
    sdc->dma_writev = scsi_dma_writev;
    sdc->need_fua = scsi_is_cmd_fua;
    sdc->update_sense = scsi_disk_update_sense;
}

static void scsi_hd_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SCSIDeviceClass *sc = SCSI_DEVICE_CLASS(klass);

    sc->realize = scsi_hd_realize;
    sc->unrealize = scsi_unrealize;
    sc->alloc_req = scsi_new_request;
    sc->unit_attention_reported = scsi_disk_unit_attention_reported;
    dc->desc = "virtual SCSI disk";
    device_class_set_props(dc, scsi_hd_properties);
    dc->vmsd = &vmstate_scsi_disk_state;
}

static void scsi_cd_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SCSIDeviceClass *sc = SCSI_DEVICE_CLASS(klass);

    sc->realize = scsi_cd_realize;
    sc->alloc_req = scsi_new_request;
    sc->unit_attention_reported = scsi_disk_unit_attention_reported;
    dc->desc = "virtual SCSI CD-ROM";
    device_class_set_props(dc, scsi_cd_properties);
    dc->vmsd = &vmstate_scsi_disk_state;
}

static void scsi_disk_register_types(void)
{
    static const TypeInfo infos[] = {
        {.name = TYPE_SCSI_DISK_BASE,
         .parent = TYPE_SCSI_DEVICE,
         .instance_size = sizeof(SCSIDiskState),
         .abstract = true,
         .class_size = sizeof(SCSIDiskClass),
         .class_init = scsi_disk_base_class_initfn},
        {.name = TYPE_SCSI_HD,
         .parent = TYPE_SCSI_DISK_BASE,
         .class_init = scsi_hd_class_initfn},
        {.name = TYPE_SCSI_CD,
         .parent = TYPE_SCSI_DISK_BASE,
         .class_init = scsi_cd_class_initfn},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

type_init(scsi_disk_register_types)
