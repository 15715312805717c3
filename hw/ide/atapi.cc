// The IDE CD-ROM's packet layer: the command table and its checks, good
// completion and CHECK CONDITION with sense data, the PIO and DMA engines
// that carry answers and sectors to the guest, and the sector reads from a
// plain image (through the block backend) or a bound CUE sheet.
#include "util/osdep.h"
#include "hw/ide/atapi.h"
#include "util/error-report.h"
#include "util/log.h"
#include "block/block-backend.h"
#include "block/block-backend-io.h"
#include "migration/vmstate.h"
#include <algorithm>

namespace
{
// Being ready takes a shut tray, a nonzero size and a backend that holds a medium. The blk test
// comes before the blk_is_inserted call, so a drive with no backend simply counts as empty.
bool media_present(IDEState *s)
{
    return !s->tray_open && s->nb_sectors > 0 && s->blk && blk_is_inserted(s->blk);
}

// A bound CUE sheet counts as a CD whatever the size or the tray state. Otherwise the sector count
// decides: 1440000 is still a CD, 1440001 is a DVD. With no medium present both this and
// media_is_dvd say false.
bool media_is_cd(IDEState *s)
{
    return s->cue || (media_present(s) && s->nb_sectors <= 1440000);
}

bool media_is_dvd(IDEState *s)
{
    return !s->cue && media_present(s) && s->nb_sectors > 1440000;
}

// The guest leaves the largest PIO block it accepts in the two cylinder registers, low byte in
// lcyl. 0xffff is odd, so it is read as 0xfffe. Zero is passed back unchanged and the callers have
// to deal with it.
int byte_count_limit(IDEState *s)
{
    int limit = s->lcyl | (s->hcyl << 8);
    return limit == 0xffff ? 0xfffe : limit;
}

// Copies src and fills the rest of the field with spaces. No terminating zero is written, and a
// longer string is cut at buf_size: "ATA" in a field of 8 becomes "ATA" and five spaces.
void padstr8(uint8_t *buf, int buf_size, const char *src)
{
    size_t n = strlen(src);
    for (int i = 0; i < buf_size; i++) {
        buf[i] = (size_t)i < n ? (uint8_t)src[i] : ' ';
    }
}

// The low three bits of nsector are the ATAPI interrupt reason. The value 2 announces data going
// to the guest, while the 3 set at completion means status. The upper bits are kept.
void set_reason_data_in(IDEState *s)
{
    s->nsector = (s->nsector & ~7u) | 2;
}

// Tells the guest how many bytes the coming block holds. These are the registers byte_count_limit
// reads, so the size stored here is also the limit for the next block unless something writes them
// in between.
void set_block_size(IDEState *s, int size)
{
    s->lcyl = (uint8_t)size;
    s->hcyl = (uint8_t)(size >> 8);
}

// Reads N sectors of the running transfer from the bound CUE image into
// BUF; 0, or the reader's error with lba at the failing sector.
int cue_read_sectors(IDEState *s, uint8_t *buf, int n)
{
    int ss = s->cd_sector_size;
    for (int i = 0; i < n; i++) {
        uint32_t lba = (uint32_t)s->lba + (uint32_t)i;
        uint8_t *p = buf + (size_t)i * ss;
        int ret;
        // Nonzero flags or subchannel bits mean READ CD chose the sector layout. Otherwise the
        // sector size alone picks raw or data sectors, which is why the other read paths must
        // clear both fields first.
        if (s->cd_read_flags || s->cd_read_subch) {
            // The sector goes through a local buffer because its length is known only after the
            // call. A length other than ss would shift the sectors behind it in buf, so it is
            // turned into an error before anything is copied.
            uint8_t tmp[CDROM_CUE_READ_CD_MAX];
            int out_len = 0;
            ret = cdrom_cue_read_cd_sector(s->cue, lba, s->cd_read_flags, s->cd_read_subch, tmp,
                                           &out_len);
            if (ret == 0 && out_len != ss) {
                ret = CDROM_CUE_ERR_MIXED_LENGTH;
            }
            if (ret == 0) {
                memcpy(p, tmp, (size_t)ss);
            }
        } else if (ss == 2352) {
            ret = cdrom_cue_read_raw_sector(s->cue, lba, p);
        } else if (ss == 2048) {
            ret = cdrom_cue_read_data_sector(s->cue, lba, p);
        } else {
            ret = -EINVAL;
        }
        if (ret < 0) {
            // ide_atapi_io_error reports s->lba as the sense information, so it has to name the
            // sector that failed and not the start of the batch.
            s->lba = (int)lba;
            return ret;
        }
    }
    return 0;
}

// Sends the PIO block of SIZE bytes of sector data now in the buffer.
void pio_send_sectors(IDEState *s, int size)
{
    // Kept in a local because io_buffer_index moves on to the next block before the transfer
    // starts, while this block still begins at the old offset.
    int index = s->io_buffer_index;
    int ss = s->cd_sector_size;
    block_acct_done(blk_get_stats(s->blk), &s->acct);
    s->status &= ~BUSY_STAT;
    set_block_size(s, size);
    set_reason_data_in(s);
    ide_bus_set_irq(s->bus);
    // A block may end inside a sector. With 2048-byte sectors, index 0 and size 3000, lba goes up
    // by 1 and the index becomes 952, so the next block reads that sector again and starts 952
    // bytes into it.
    s->lba += (index + size) / ss;
    s->io_buffer_index = (index + size) % ss;
    s->packet_transfer_size -= size;
    // A true result leaves the end callback to the caller, so the engine is entered again here for
    // the next block or the completion.
    if (ide_transfer_start_norecurse(s, s->io_buffer + index, size, ide_atapi_cmd_reply_end)) {
        ide_atapi_cmd_reply_end(s);
    }
}

// Spreads n packed 2048-byte sectors into 2352-byte raw ones within the same buffer. It must run
// from the last sector down: sector 0 ends up at bytes 16 to 2063, which would destroy the start
// of sector 1, still packed at 2048. Source and target of one sector can overlap too, hence
// memmove.
void expand_raw_sectors(IDEState *s, int n, int first_lba)
{
    for (int i = n - 1; i >= 0; i--) {
        uint8_t *dst = s->io_buffer + (size_t)i * 2352;
        memmove(dst + 16, s->io_buffer + (size_t)i * 2048, 2048);
        cd_data_to_raw(dst, first_lba + i);
    }
}

// Completion of the backend read that ide_atapi_cmd_reply_end started. The block size was left in
// elementary_transfer_size, and lba and io_buffer_index have not moved since, so the block can be
// worked out again here.
void cd_read_sector_cb(void *opaque, int ret)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    s->pio_aiocb = nullptr;
    // A cancelled read reports nothing to the guest: no status change, no sense data and no
    // interrupt.
    if (ret == -ECANCELED) {
        return;
    }
    if (ret < 0) {
        block_acct_failed(blk_get_stats(s->blk), &s->acct);
        s->status &= ~BUSY_STAT;
        ide_atapi_io_error(s, ret);
        return;
    }
    int size = s->elementary_transfer_size;
    s->elementary_transfer_size = 0;
    if (s->cd_sector_size == 2352) {
        // The same sector count the read was issued with. Index 952 and size 2000 give (952 + 2000
        // - 1) / 2352 + 1 = 2 sectors, since the block runs past the end of the first one.
        int n = (s->io_buffer_index + size - 1) / 2352 + 1;
        expand_raw_sectors(s, n, s->lba);
    }
    pio_send_sectors(s, size);
}
} // namespace

// ---- Completion and sense ------------------------------------------------------------

void ide_atapi_cmd_ok(IDEState *s)
{
    // Ends a command well: drive ready, interrupt reason 3 for status, transfer stopped, then the
    // interrupt. The stored sense data is left alone, so a later REQUEST SENSE still finds what an
    // earlier failure put there.
    s->error = 0;
    s->status = READY_STAT | SEEK_STAT;
    s->nsector = (s->nsector & ~7u) | 3;
    ide_transfer_stop(s);
    ide_bus_set_irq(s->bus);
}

// Ends a command with CHECK CONDITION. The sense key goes into the upper half of the error
// register, so key 5 reads as 0x50, and the full sense is stored for cmd_request_sense to return.
// Registers and sense are complete before the interrupt is raised.
void ide_atapi_cmd_error_ext(IDEState *s, int sense_key, int asc, int ascq, bool info_valid,
                             uint32_t info)
{
    s->error = (uint8_t)(sense_key << 4);
    s->status = READY_STAT | ERR_STAT;
    s->nsector = (s->nsector & ~7u) | 3;
    s->sense_key = (uint8_t)sense_key;
    s->asc = (uint8_t)asc;
    s->ascq = (uint8_t)ascq;
    s->sense_info_valid = info_valid;
    s->sense_info = info_valid ? info : 0;
    ide_transfer_stop(s);
    ide_bus_set_irq(s->bus);
}

void ide_atapi_cmd_error(IDEState *s, int sense_key, int asc)
{
    ide_atapi_cmd_error_ext(s, sense_key, asc, 0, false, 0);
}

void ide_atapi_invalid_field(IDEState *s)
{
    ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
}

// Turns a read error into sense data. The two medium errors carry the failing sector from s->lba,
// so that field must be right before the call. Codes without a case of their own, -EINVAL among
// them, end up as an address out of range.
void ide_atapi_io_error(IDEState *s, int ret)
{
    switch (ret) {
    case CDROM_CUE_ERR_EDC_ECC:
        ide_atapi_cmd_error_ext(s, SENSE_MEDIUM_ERROR, ASC_READ_ERROR, 0x05, s->lba >= 0,
                                (uint32_t)s->lba);
        break;
    case CDROM_CUE_ERR_SYNC:
        ide_atapi_cmd_error_ext(s, SENSE_MEDIUM_ERROR, ASC_READ_ERROR, 0x06, s->lba >= 0,
                                (uint32_t)s->lba);
        break;
    case -ENOMEDIUM:
        ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        break;
    default:
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        break;
    }
}

// Builds the parts of a raw mode 1 sector around user data already at offset 16: twelve sync
// bytes, the three-byte address, the mode byte, and zeros in the last 288 bytes. The 2048 data
// bytes are not touched, so they may be placed before or after this call.
void cd_data_to_raw(uint8_t *buf, int lba)
{
    buf[0] = 0x00;
    memset(buf + 1, 0xff, 10);
    buf[11] = 0x00;
    cd_lba_to_msf(buf + 12, lba, false);
    buf[15] = 0x01; // mode 1
    memset(buf + 16 + 2048, 0, 2352 - 16 - 2048);
}

// ---- PIO engine ----------------------------------------------------------------------

void ide_atapi_cmd_reply_end(IDEState *s)
{
    // Goes round once per block while the transfers finish at once; otherwise it returns and is
    // entered again as the end callback. All progress therefore lives in packet_transfer_size,
    // io_buffer_index and lba, not in locals.
    for (;;) {
        if (s->packet_transfer_size <= 0) {
            ide_atapi_cmd_ok(s);
            ide_bus_set_irq(s->bus);
            return;
        }
        int limit = byte_count_limit(s);
        // A block that is not the last must have an even length, so an odd limit is rounded down:
        // 5000 bytes left under a limit of 2049 give a block of 2048. The last block may be odd.
        int size = s->packet_transfer_size <= limit ? s->packet_transfer_size : (limit & ~1);
        if (size <= 0) {
            // A byte count limit of 1 cannot carry a block.
            zuvo_log_mask(LOG_GUEST_ERROR, "ide: ATAPI byte count limit %d too small\n", limit);
            ide_abort_command(s);
            ide_bus_set_irq(s->bus);
            return;
        }
        // An lba of -1 marks an answer that already lies whole in io_buffer, so there is nothing
        // to read and only the index advances.
        if (s->lba == -1) {
            int index = s->io_buffer_index;
            // Written as a subtraction so that index plus size cannot overflow. The block must end
            // within the buffer's total length.
            if (index < 0 || size > s->io_buffer_total_len - index) {
                ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
                return;
            }
            set_reason_data_in(s);
            ide_bus_set_irq(s->bus);
            set_block_size(s, size);
            s->io_buffer_index += size;
            s->packet_transfer_size -= size;
            if (!ide_transfer_start_norecurse(s, s->io_buffer + index, size,
                                              ide_atapi_cmd_reply_end)) {
                return;
            }
            continue;
        }

        // A sector read: the block covers the sectors up to its last byte.
        int ss = s->cd_sector_size;
        // The index must point inside the current sector, because the code below divides by ss and
        // sends from io_buffer plus the index.
        if (ss <= 0 || ss > ATAPI_MAX_SECTOR_SIZE || s->io_buffer_index < 0 ||
            s->io_buffer_index >= ss) {
            ide_atapi_io_error(s, -EINVAL);
            return;
        }
        int n = (s->io_buffer_index + size - 1) / ss + 1;
        block_acct_start(blk_get_stats(s->blk), &s->acct, (int64_t)n * ss, BLOCK_ACCT_READ);
        if (s->cue) {
            int ret = cue_read_sectors(s, s->io_buffer, n);
            if (ret < 0) {
                block_acct_failed(blk_get_stats(s->blk), &s->acct);
                ide_atapi_io_error(s, ret);
                return;
            }
            pio_send_sectors(s, size);
            return;
        }
        // The backend supplies 2048-byte sectors, and raw sectors are the one other layout that
        // can be built from them.
        if (ss != 2048 && ss != 2352) {
            block_acct_invalid(blk_get_stats(s->blk), BLOCK_ACCT_READ);
            ide_atapi_io_error(s, -EINVAL);
            return;
        }
        // Saved for cd_read_sector_cb, which clears it again. The drive shows busy until that
        // callback has the data.
        s->elementary_transfer_size = size;
        s->status |= BUSY_STAT;
        // The read is sized for 2048 bytes per sector even when the guest wants 2352; the callback
        // widens the sectors afterwards. The factor 4 converts a CD sector to 512-byte units, so
        // lba 16 becomes 64.
        zuvo_iovec_init_buf(&s->ziov, s->io_buffer, (size_t)n * 2048);
        s->pio_aiocb = ide_buffered_readv(s, (int64_t)s->lba * 4, &s->ziov, n * 4,
                                          cd_read_sector_cb, s);
        return;
    }
}

// ---- Answers and reads ---------------------------------------------------------------

void ide_atapi_cmd_reply(IDEState *s, int size, int max_size)
{
    if (size > max_size) {
        size = max_size;
    }
    if (size < 0) {
        size = 0;
    }
    // Marks the transfer as an answer for both engines, which would otherwise take it for a sector
    // read.
    s->lba = -1;
    s->elementary_transfer_size = 0;
    s->packet_transfer_size = size;
    // For DMA this tells the first callback that the buffer is already full and can be passed on
    // before any read is considered.
    s->io_buffer_size = size;
    if (s->atapi_dma) {
        block_acct_start(blk_get_stats(s->blk), &s->acct, size, BLOCK_ACCT_READ);
        s->status = READY_STAT | SEEK_STAT | DRQ_STAT;
        ide_start_dma(s, ide_atapi_cmd_read_dma_cb);
    } else {
        s->status = READY_STAT | SEEK_STAT;
        s->io_buffer_index = 0;
        ide_atapi_cmd_reply_end(s);
    }
}

// Starts a sector read. The caller has checked the range and set cd_read_flags and cd_read_subch,
// which the CUE reader consults for each sector.
void ide_atapi_cmd_read(IDEState *s, int lba, int nb_sectors, int sector_size)
{
    s->lba = lba;
    s->cd_sector_size = sector_size;
    s->packet_transfer_size = nb_sectors * sector_size;
    if (s->atapi_dma) {
        // Nothing is in the buffer yet, so the first DMA callback must skip its copy step and go
        // straight to reading.
        s->io_buffer_size = 0;
        block_acct_start(blk_get_stats(s->blk), &s->acct, s->packet_transfer_size,
                         BLOCK_ACCT_READ);
        s->status = READY_STAT | SEEK_STAT | DRQ_STAT | BUSY_STAT;
        ide_start_dma(s, ide_atapi_cmd_read_dma_cb);
    } else {
        s->status = READY_STAT | SEEK_STAT;
        s->elementary_transfer_size = 0;
        s->io_buffer_index = 0;
        ide_atapi_cmd_reply_end(s);
    }
}

// ---- DMA engine ----------------------------------------------------------------------

void ide_atapi_cmd_read_dma_cb(void *opaque, int ret)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    const IDEDMA *dma = s->bus->dma;

    if (ret < 0) {
        // When the handler takes the error, a set error_status leaves the DMA active so that the
        // command can be retried; otherwise it is shut down here. When the handler declines, the
        // transfer carries on and ret stays negative for the accounting at the end.
        if (ide_handle_rw_error(s, -ret, IDE_RETRY_READ)) {
            if (s->bus->error_status) {
                s->bus->dma->aiocb = nullptr;
                return;
            }
            ide_set_inactive(s, false);
            return;
        }
    }
    s->bus->dma->aiocb = nullptr;

    // CUE reads are synchronous, so the whole transfer runs in this loop and needs no further
    // callback.
    if (s->lba != -1 && s->cue) {
        int ss = s->cd_sector_size;
        if (ss <= 0 || ss > ATAPI_MAX_SECTOR_SIZE) {
            ide_atapi_io_error(s, -EINVAL);
            ide_set_inactive(s, false);
            return;
        }
        while (s->packet_transfer_size > 0) {
            // Whole sectors only, in batches of at most 131072 bytes: 64 sectors of 2048 or 55 of
            // 2352.
            int n = std::min(131072 / ss, s->packet_transfer_size / ss);
            if (n <= 0) {
                break;
            }
            int r = cue_read_sectors(s, s->io_buffer, n);
            if (r < 0) {
                block_acct_failed(blk_get_stats(s->blk), &s->acct);
                ide_atapi_io_error(s, r);
                ide_set_inactive(s, false);
                return;
            }
            s->lba += n;
            s->io_buffer_size = n * ss;
            s->io_buffer_index = 0;
            s->packet_transfer_size -= n * ss;
            // A zero result means the guest's buffer took no more, so the transfer ends here, even
            // with bytes left over.
            if (dma->ops->rw_buf(dma, true) == 0) {
                block_acct_done(blk_get_stats(s->blk), &s->acct);
                ide_set_inactive(s, false);
                return;
            }
        }
        goto eot;
    }

    // Deals with what the previous pass left in the buffer, either a finished read or a prepared
    // answer. On the first call for a sector read the size is 0 and this is skipped.
    if (s->io_buffer_size > 0) {
        if (s->lba != -1) {
            if (s->cd_sector_size == 2352) {
                // The user data was read to offset 16, so only the framing is missing. Raw sectors
                // come one at a time here, hence the step of one.
                cd_data_to_raw(s->io_buffer, s->lba);
                s->lba++;
            } else {
                s->lba += s->io_buffer_size / 2048;
            }
        }
        s->packet_transfer_size -= s->io_buffer_size;
        s->io_buffer_index = 0;
        if (dma->ops->rw_buf(dma, true) == 0) {
            block_acct_done(blk_get_stats(s->blk), &s->acct);
            ide_set_inactive(s, false);
            return;
        }
        s->io_buffer_size = 0;
    }

    if (s->packet_transfer_size <= 0) {
        goto eot;
    }
    {
        int data_offset = 0;
        int n;
        // One raw sector per pass, read directly to its final place behind the 16 header bytes.
        // Plain data sectors go up to 64 at a time, which is 131072 bytes.
        if (s->cd_sector_size == 2352) {
            n = 1;
            s->io_buffer_size = 2352;
            data_offset = 16;
        } else if (s->cd_sector_size == 2048) {
            n = std::min(s->packet_transfer_size / 2048, 64);
            s->io_buffer_size = n * 2048;
        } else {
            n = 0;
        }
        // Also catches an lba of -1, since an answer has no sectors to fetch once its buffer is
        // used up.
        if (n <= 0 || s->lba < 0) {
            block_acct_invalid(blk_get_stats(s->blk), BLOCK_ACCT_READ);
            ide_atapi_io_error(s, -EINVAL);
            ide_set_inactive(s, false);
            return;
        }
        s->io_buffer_index = 0;
        zuvo_iovec_init_buf(&s->bus->dma->ziov, s->io_buffer + data_offset, (size_t)n * 2048);
        s->bus->dma->aiocb = ide_buffered_readv(s, (int64_t)s->lba * 4, &s->bus->dma->ziov,
                                                n * 4, ide_atapi_cmd_read_dma_cb, s);
        return;
    }

// Common end of a DMA command. It sets the same registers as ide_atapi_cmd_ok apart from the error
// register, then takes the DMA engine out of its active state.
eot:
    if (ret < 0) {
        block_acct_failed(blk_get_stats(s->blk), &s->acct);
    } else {
        block_acct_done(blk_get_stats(s->blk), &s->acct);
    }
    s->status = READY_STAT | SEEK_STAT;
    s->nsector = (s->nsector & ~7u) | 3;
    ide_bus_set_irq(s->bus);
    ide_set_inactive(s, false);
}

// Runs the command again from the dispatcher instead of resuming at the sector that failed. The
// unit is restored first, and the DMA engine is rewound where it offers a way to do so.
void ide_atapi_dma_restart(IDEState *s)
{
    s->unit = s->bus->retry_unit;
    if (s->bus->dma->ops->restart_dma) {
        s->bus->dma->ops->restart_dma(s->bus->dma);
    }
    ide_atapi_cmd(s);
}

// ---- Sector-reading commands ---------------------------------------------------------

namespace
{
// The range check every read makes: 0 when LBA and COUNT fit the medium.
bool range_ok(IDEState *s, uint32_t lba, uint32_t count)
{
    uint32_t cap = (uint32_t)cd_capacity(s);
    // Comparing count with cap - lba avoids the wrap that lba + count could have, and the first
    // test keeps the subtraction from going below zero. With 1000 sectors, lba 999 allows a count
    // of 1 but not 2.
    return lba < cap && count <= cap - lba;
}

// Serves READ(10), with a 16-bit count at byte 7, and opcode 0xa8, with a 32-bit count at byte 6.
// A count of zero succeeds before the address is looked at.
void cmd_read(IDEState *s, uint8_t *buf)
{
    uint32_t count = buf[0] == 0x28 ? cd_lduw_be(buf + 7) : cd_ldl_be(buf + 6);
    uint32_t lba = cd_ldl_be(buf + 2);
    if (count == 0) {
        ide_atapi_cmd_ok(s);
        return;
    }
    if (!range_ok(s, lba, count)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    // Audio sectors have no 2048-byte user data, so a range that touches an audio track is refused
    // as a whole before any data moves.
    if (s->cue && cdrom_cue_range_has_audio(s->cue, lba, count)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_MODE_FOR_THIS_TRACK);
        return;
    }
    s->cd_cur_lba = lba;
    // Clears what an earlier READ CD may have left behind; otherwise cue_read_sectors would use
    // that command's layout instead of plain data sectors.
    s->cd_read_flags = 0;
    s->cd_read_subch = 0;
    ide_atapi_cmd_read(s, (int)lba, (int)count, 2048);
}

// Shared by both forms of READ CD. The checks run from the address to the layout, and the drive
// state is changed only once they have passed, apart from the raw size limit on a plain image.
void cmd_read_cd_common(IDEState *s, uint32_t lba, uint32_t count, uint8_t type, uint8_t flags,
                        uint8_t subch)
{
    if (count == 0) {
        ide_atapi_cmd_ok(s);
        return;
    }
    if (!range_ok(s, lba, count)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    if (type > 5) {
        ide_atapi_invalid_field(s);
        return;
    }
    if (s->cue) {
        // No fields were asked for, so there is nothing to send and the command succeeds at once.
        if (flags == 0 && subch == 0) {
            ide_atapi_cmd_ok(s);
            return;
        }
        if (!cdrom_cue_range_matches_expected(s->cue, lba, count, type)) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_MODE_FOR_THIS_TRACK);
            return;
        }
        // One sector length has to hold for the whole range, because the engines step through the
        // buffer with a single cd_sector_size.
        int len = cdrom_cue_calc_read_cd_len(s->cue, lba, count, flags, subch);
        if (len == CDROM_CUE_ERR_MIXED_LENGTH) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_MODE_FOR_THIS_TRACK);
            return;
        }
        if (len < 1 || len > ATAPI_MAX_SECTOR_SIZE) {
            ide_atapi_invalid_field(s);
            return;
        }
        // packet_transfer_size is a signed 32-bit count of bytes. With 2352-byte sectors the
        // largest count that fits is 913045.
        if ((int64_t)count * len > INT32_MAX) {
            ide_atapi_invalid_field(s);
            return;
        }
        // The dispatcher leaves this test out for commands flagged CONDDATA, since they may move
        // no data. By this point data will flow, and PIO cannot send it in blocks of zero bytes.
        if (!s->atapi_dma && byte_count_limit(s) == 0) {
            ide_abort_command(s);
            return;
        }
        s->cd_read_flags = flags;
        s->cd_read_subch = subch;
        s->cd_cur_lba = lba;
        ide_atapi_cmd_read(s, (int)lba, (int)count, len);
        return;
    }
    // A plain image stores neither error flags nor subchannel data, so requests for them are
    // refused.
    if ((flags & 0x06) || subch) {
        ide_atapi_invalid_field(s);
        return;
    }
    if (flags <= 7) {
        ide_atapi_cmd_ok(s);
        return;
    }
    // Expected type 1 is audio, and a plain image has data sectors only.
    if (type == 1) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_MODE_FOR_THIS_TRACK);
        return;
    }
    if (!s->atapi_dma && byte_count_limit(s) == 0) {
        ide_abort_command(s);
        return;
    }
    s->cd_cur_lba = lba;
    s->cd_read_flags = 0;
    s->cd_read_subch = 0;
    // Two layouts can be made from a plain image: user data alone, or the complete raw sector.
    // Other combinations of fields are refused.
    switch (flags & 0xf8) {
    case 0x10:
        ide_atapi_cmd_read(s, (int)lba, (int)count, 2048);
        break;
    case 0xf8:
        if ((int64_t)count * 2352 > INT32_MAX) {
            ide_atapi_invalid_field(s);
            return;
        }
        ide_atapi_cmd_read(s, (int)lba, (int)count, 2352);
        break;
    default:
        ide_atapi_invalid_field(s);
        break;
    }
}

void cmd_read_cd(IDEState *s, uint8_t *buf)
{
    uint32_t lba = cd_ldl_be(buf + 2);
    uint32_t count = (uint32_t)buf[6] << 16 | (uint32_t)buf[7] << 8 | buf[8];
    // The expected type sits in bits 2 to 4 of byte 1. Bit 0 of the flag byte is dropped here, so
    // the common code can test for zero to see that no field was requested.
    cmd_read_cd_common(s, lba, count, (buf[1] >> 2) & 7, buf[9] & ~1, buf[10] & 7);
}

void cmd_read_cd_msf(IDEState *s, uint8_t *buf)
{
    if (buf[4] >= 60 || buf[5] >= 75 || buf[7] >= 60 || buf[8] >= 75) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    // Minutes, seconds and frames become an lba at 75 frames a second, less the 150-frame lead:
    // 00:02:00 gives 0 and 00:03:10 gives 85. Anything before 00:02:00 is negative and refused
    // below.
    int64_t start = (int64_t)buf[3] * 4500 + buf[4] * 75 + buf[5] - 150;
    int64_t end = (int64_t)buf[6] * 4500 + buf[7] * 75 + buf[8] - 150;
    if (start < 0 || end < start) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    // The end address is not itself read. Equal start and end give a count of 0, which the common
    // code treats as success.
    cmd_read_cd_common(s, (uint32_t)start, (uint32_t)(end - start), (buf[1] >> 2) & 7,
                       buf[9] & ~1, buf[10] & 7);
}

// ---- Identification, mode pages, events and the tray ---------------------------------

void cmd_test_unit_ready(IDEState *s, uint8_t *)
{
    ide_atapi_cmd_ok(s);
}

void cmd_set_speed(IDEState *s, uint8_t *)
{
    ide_atapi_cmd_ok(s);
}

void cmd_request_sense(IDEState *s, uint8_t *buf)
{
    // Packet and answer share one buffer, so the allocation length has to be taken out before the
    // buffer is cleared. The other handlers follow the same order.
    int max_len = buf[4];
    memset(buf, 0, 18);
    buf[0] = 0xf0;
    buf[2] = s->sense_key;
    if (s->sense_info_valid) {
        cd_stl_be(buf + 3, s->sense_info);
    }
    // Counts the bytes after the first eight: 18 - 8 = 10.
    buf[7] = 10;
    buf[12] = s->asc;
    buf[13] = s->ascq;
    // A unit attention is used up by reporting it, and this is what lets the dispatcher accept
    // ordinary commands again. Other sense data stays and can be read more than once.
    if (s->sense_key == SENSE_UNIT_ATTENTION) {
        s->sense_key = SENSE_NONE;
        s->asc = 0;
        s->ascq = 0;
        s->sense_info = 0;
        s->sense_info_valid = false;
    }
    ide_atapi_cmd_reply(s, 18, max_len);
}

void cmd_inquiry(IDEState *s, uint8_t *buf)
{
    int max_len = buf[4];
    // Bit 0 of byte 1 asks for a vital product data page instead of the standard answer. The page
    // code is saved first, as byte 2 is about to be overwritten.
    if (buf[1] & 1) {
        uint8_t page = buf[2];
        int idx = 4;
        buf[0] = 0x05;
        buf[1] = page;
        buf[2] = 0;
        switch (page) {
        case 0x00:
            buf[3] = 2;
            buf[4] = 0x00;
            buf[5] = 0x83;
            idx = 6;
            break;
        case 0x83:
            if (max_len < 28) {
                ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_DATA_PHASE_ERROR);
                return;
            }
            buf[4] = 0x02;
            buf[5] = 0x00;
            buf[6] = 0x00;
            buf[7] = 20;
            padstr8(buf + 8, 20, s->drive_serial_str);
            idx = 28;
            // Further descriptors are added only if the guest's buffer holds them whole, so none
            // is cut in the middle. The totals run 28, then 100, then 112 with a world wide name.
            if (max_len >= 100) {
                buf[28] = 0x02;
                buf[29] = 0x01;
                buf[30] = 0x00;
                buf[31] = 68;
                padstr8(buf + 32, 8, "ATA");
                padstr8(buf + 40, 40, s->drive_model_str);
                padstr8(buf + 80, 20, s->drive_serial_str);
                idx = 100;
                if (s->wwn && max_len >= 112) {
                    buf[100] = 0x01;
                    buf[101] = 0x03;
                    buf[102] = 0x00;
                    buf[103] = 0x08;
                    cd_stl_be(buf + 104, (uint32_t)(s->wwn >> 32));
                    cd_stl_be(buf + 108, (uint32_t)s->wwn);
                    idx = 112;
                }
            }
            // The page length leaves out the four header bytes, so an answer of 28 bytes stores
            // 24.
            buf[3] = (uint8_t)(idx - 4);
            break;
        default:
            ide_atapi_invalid_field(s);
            return;
        }
        ide_atapi_cmd_reply(s, idx, max_len);
        return;
    }
    buf[0] = 0x05;
    buf[1] = 0x80;
    buf[2] = 0x00;
    buf[3] = 0x21;
    // Counts the bytes after this one: 36 - 5 = 31.
    buf[4] = 31;
    buf[5] = buf[6] = buf[7] = 0;
    padstr8(buf + 8, 8, "ZUVO");
    padstr8(buf + 16, 16, "ZUVO DVD-ROM");
    padstr8(buf + 32, 4, s->version);
    ide_atapi_cmd_reply(s, 36, max_len);
}

void cmd_start_stop_unit(IDEState *s, uint8_t *buf)
{
    bool start = buf[4] & 1;
    bool loej = buf[4] & 2;
    int pwrcnd = buf[4] & 0xf0;
    // The tray moves only when the load/eject bit is set and no power condition is given; other
    // requests just succeed. So does asking for a position the tray is already in.
    if (pwrcnd == 0 && loej) {
        if (start) {
            if (s->tray_open) {
                blk_eject(s->blk, false);
                s->tray_open = false;
            }
        } else if (!s->tray_open) {
            // The lock stops opening but not closing. The sense key depends on whether a medium is
            // in the drive.
            if (s->tray_locked) {
                bool present = s->blk && blk_is_inserted(s->blk);
                ide_atapi_cmd_error(s, present ? SENSE_NOT_READY : SENSE_ILLEGAL_REQUEST,
                                    ASC_MEDIA_REMOVAL_PREVENTED);
                return;
            }
            blk_eject(s->blk, true);
            s->tray_open = true;
        }
    }
    ide_atapi_cmd_ok(s);
}

void cmd_prevent_allow_medium_removal(IDEState *s, uint8_t *buf)
{
    // The flag is kept in the drive for cmd_start_stop_unit and the capabilities page, and the
    // backend is told as well.
    s->tray_locked = buf[4] & 1;
    blk_lock_medium(s->blk, buf[4] & 1);
    ide_atapi_cmd_ok(s);
}

void cmd_read_cdvd_capacity(IDEState *s, uint8_t *buf)
{
    // Reports the address of the last sector, not the number of sectors: a capacity of 1000 is
    // sent as 999.
    cd_stl_be(buf, (uint32_t)(cd_capacity(s) - 1));
    cd_stl_be(buf + 4, 2048);
    ide_atapi_cmd_reply(s, 8, 8);
}

void cmd_seek(IDEState *s, uint8_t *buf)
{
    uint32_t lba = cd_ldl_be(buf + 2);
    if (lba >= (uint32_t)cd_capacity(s)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    s->cd_cur_lba = lba;
    ide_atapi_cmd_ok(s);
}

void cmd_get_configuration(IDEState *s, uint8_t *buf)
{
    if (cd_lduw_be(buf + 2) != 0) {
        ide_atapi_invalid_field(s);
        return;
    }
    int max_len = std::min<int>(cd_lduw_be(buf + 7), 512);
    // The fields below fill 20 bytes even if the guest asked for fewer, so at least that much is
    // cleared. ide_atapi_cmd_reply then cuts the answer to max_len.
    memset(buf, 0, (size_t)std::max(max_len, 20));
    // Stays 0 without a medium. The same value sets the current-profile field and decides which of
    // the two list entries is marked as current.
    uint16_t profile = 0;
    if (media_present(s)) {
        profile = media_is_cd(s) ? 0x0008 : media_is_dvd(s) ? 0x0010 : 0;
    }
    // The length field does not count its own four bytes: 20 - 4 = 16.
    cd_stl_be(buf, 16);
    cd_stw_be(buf + 6, profile);
    buf[10] = 0x03;
    buf[11] = 8;
    cd_stw_be(buf + 12, 0x0010);
    buf[14] = profile == 0x0010;
    cd_stw_be(buf + 16, 0x0008);
    buf[18] = profile == 0x0008;
    ide_atapi_cmd_reply(s, 20, max_len);
}

void cmd_get_event_status_notification(IDEState *s, uint8_t *buf)
{
    // Only polling is supported. A request without the polled bit is refused, not held until an
    // event turns up.
    if (!(buf[1] & 1)) {
        ide_atapi_invalid_field(s);
        return;
    }
    int max_len = cd_lduw_be(buf + 7);
    uint8_t request = buf[4];
    memset(buf, 0, 8);
    buf[3] = 0x10;
    // The guest did not ask for the media class, the one class offered in byte 3, so it gets the
    // four-byte header with the no-event bit set.
    if (!(request & 0x10)) {
        buf[2] = 0x80;
        ide_atapi_cmd_reply(s, 4, max_len);
        return;
    }
    buf[1] = 4;
    buf[2] = 0x04;
    if (s->tray_open) {
        buf[4] = 0;
        buf[5] = 0x01;
    } else {
        buf[5] = (s->blk && blk_is_inserted(s->blk)) ? 0x02 : 0;
        // One event is reported per poll and cleared when reported. If both are pending, the new
        // medium comes first and the eject request waits for the next poll. With the tray open
        // neither is consumed.
        if (s->events.new_media) {
            buf[4] = 2;
            s->events.new_media = false;
        } else if (s->events.eject_request) {
            buf[4] = 1;
            s->events.eject_request = false;
        }
    }
    ide_atapi_cmd_reply(s, 8, max_len);
}

void cmd_mode_sense(IDEState *s, uint8_t *buf)
{
    int max_len = cd_lduw_be(buf + 7);
    // The top two bits of byte 2 choose which values are wanted. Changeable (1) and saved (3) are
    // refused; current and default values share one answer.
    int action = buf[2] >> 6;
    int code = buf[2] & 0x3f;
    if (action == 1) {
        ide_atapi_invalid_field(s);
        return;
    }
    if (action == 3) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_SAVING_PARAMETERS_NOT_SUPPORTED);
        return;
    }
    int len;
    switch (code) {
    case 0x01:
        len = 16;
        break;
    case 0x0e:
        len = 24;
        break;
    case 0x2a:
        len = 30;
        break;
    default:
        ide_atapi_invalid_field(s);
        return;
    }
    memset(buf, 0, (size_t)len);
    // The length field leaves out its own two bytes, so the 30-byte answer stores 28.
    cd_stw_be(buf, (uint16_t)(len - 2));
    buf[2] = 0x70;
    switch (code) {
    case 0x01:
        buf[8] = 0x01;
        buf[9] = 0x06;
        buf[11] = 0x05;
        break;
    case 0x0e:
        buf[8] = 0x0e;
        buf[9] = 0x0e;
        break;
    default:
        buf[8] = 0x2a;
        buf[9] = 0x14;
        buf[10] = 0x3b;
        buf[11] = 0x00;
        buf[12] = 0x71;
        buf[13] = 0x7f;
        // The two values differ in bit 1, which shows whether the tray is locked.
        buf[14] = s->tray_locked ? 0x2b : 0x29;
        cd_stw_be(buf + 16, 704);
        cd_stw_be(buf + 18, 2);
        cd_stw_be(buf + 20, 512);
        cd_stw_be(buf + 22, 704);
        break;
    }
    ide_atapi_cmd_reply(s, len, max_len);
}

void cmd_read_dvd_structure(IDEState *s, uint8_t *buf)
{
    uint8_t media = buf[1];
    uint8_t layer = buf[6];
    uint8_t format = buf[7];
    int max_len = cd_lduw_be(buf + 8);
    int clear = std::min(max_len, s->io_buffer_total_len);
    // The list of formats does not depend on the kind of disc, so it is answered before the tests
    // for a DVD below.
    if (format == 0xff) {
        if (media != 0) {
            ide_atapi_invalid_field(s);
            return;
        }
        // At least 20 bytes are prepared because the whole list is copied in, however short the
        // guest's allocation is.
        memset(buf, 0, (size_t)std::max(clear, 20));
        static const uint8_t list[] = {0x00, 0x12, 0x00, 0x00, 0x00, 0x40, 0x08, 0x04,
                                       0x01, 0x40, 0x00, 0x08, 0x03, 0x40, 0x00, 0xc0,
                                       0x04, 0x40, 0x08, 0x04};
        memcpy(buf, list, sizeof(list));
        ide_atapi_cmd_reply(s, 20, max_len);
        return;
    }
    if (!media_present(s)) {
        ide_atapi_invalid_field(s);
        return;
    }
    if (media_is_cd(s)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INCOMPATIBLE_FORMAT);
        return;
    }
    if (format >= 0x80 || media != 0) {
        ide_atapi_invalid_field(s);
        return;
    }
    switch (format) {
    case 0x00: {
        if (layer != 0) {
            ide_atapi_invalid_field(s);
            return;
        }
        memset(buf, 0, 2052);
        uint32_t last = (uint32_t)(cd_capacity(s) - 1);
        // The first two bytes are the big-endian length without themselves: 0x0802 is 2050, for an
        // answer of 2052 bytes.
        buf[0] = 0x08;
        buf[1] = 0x02;
        buf[4] = 0x01;
        buf[5] = 0x0f;
        buf[6] = 0x01;
        cd_stl_be(buf + 12, last);
        cd_stl_be(buf + 16, last);
        ide_atapi_cmd_reply(s, 2052, max_len);
        return;
    }
    case 0x01:
        memset(buf, 0, 8);
        buf[1] = 0x06;
        ide_atapi_cmd_reply(s, 8, max_len);
        return;
    case 0x04:
        memset(buf, 0, 2052);
        buf[0] = 0x08;
        buf[1] = 0x02;
        ide_atapi_cmd_reply(s, 2052, max_len);
        return;
    default:
        ide_atapi_invalid_field(s);
        return;
    }
}

void cmd_mechanism_status(IDEState *s, uint8_t *buf)
{
    int max_len = cd_lduw_be(buf + 8);
    memset(buf, 0, 8);
    buf[5] = 1;
    ide_atapi_cmd_reply(s, 8, max_len);
}

// Fills the table by opcode. An opcode not listed keeps a null handler and no flags, so the
// dispatcher still applies its attention and media checks before refusing it. A handler marked
// CONDDATA must test the byte count limit itself.
constexpr std::array<AtapiCmd, 256> make_table()
{
    std::array<AtapiCmd, 256> t{};
    t[0x00] = {cmd_test_unit_ready, CHECK_READY | NONDATA};
    t[0x03] = {cmd_request_sense, ALLOW_UA};
    t[0x12] = {cmd_inquiry, ALLOW_UA};
    t[0x1b] = {cmd_start_stop_unit, NONDATA};
    t[0x1e] = {cmd_prevent_allow_medium_removal, NONDATA};
    t[0x25] = {cmd_read_cdvd_capacity, CHECK_READY};
    t[0x28] = {cmd_read, CHECK_READY};
    t[0x2b] = {cmd_seek, CHECK_READY | NONDATA};
    t[0x42] = {cmd_read_subchannel, CHECK_READY};
    t[0x43] = {cmd_read_toc_pma_atip, CHECK_READY};
    t[0x44] = {cmd_read_header, CHECK_READY};
    t[0x46] = {cmd_get_configuration, ALLOW_UA};
    t[0x4a] = {cmd_get_event_status_notification, ALLOW_UA};
    t[0x51] = {cmd_read_disc_information, CHECK_READY};
    t[0x52] = {cmd_read_track_information, CHECK_READY};
    t[0x5a] = {cmd_mode_sense, 0};
    t[0xa8] = {cmd_read, CHECK_READY};
    t[0xad] = {cmd_read_dvd_structure, CHECK_READY};
    t[0xb9] = {cmd_read_cd_msf, CHECK_READY | CONDDATA};
    t[0xbb] = {cmd_set_speed, NONDATA};
    t[0xbd] = {cmd_mechanism_status, 0};
    t[0xbe] = {cmd_read_cd, CHECK_READY | CONDDATA};
    return t;
}
} // namespace

// Has an entry for each value of a byte, so the opcode can be used as the index without a range
// check.
constexpr std::array<AtapiCmd, 256> atapi_cmd_table = make_table();

// ---- Dispatch ------------------------------------------------------------------------

void ide_atapi_cmd(IDEState *s)
{
    uint8_t *buf = s->io_buffer;
    const AtapiCmd &c = atapi_cmd_table[buf[0]];

    // A pending unit attention blocks commands not flagged ALLOW_UA. The stored sense is left in
    // place so that REQUEST SENSE can fetch it and clear it. The value 0x60 is that sense key, 6,
    // in the upper half of the error register.
    if (s->sense_key == SENSE_UNIT_ATTENTION && !(c.flags & ALLOW_UA)) {
        s->error = 0x60;
        s->status = ERR_STAT;
        s->nsector = 0;
        ide_transfer_stop(s);
        ide_bus_set_irq(s->bus);
        return;
    }
    if (!(c.flags & ALLOW_UA)) {
        if (s->tray_open) {
            if (c.flags & CHECK_READY) {
                ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
                return;
            }
            // With the tray open, commands that need no medium, such as the one that closes the
            // tray, go straight to their handler and skip the medium change report.
            goto run;
        }
        if (s->blk && blk_is_inserted(s->blk) && s->cdrom_changed) {
            // A medium change is reported in two steps, so the guest first sees an empty drive and
            // then a new disc. The first command fails as not ready and moves the state from 1 to
            // 2; the next gets the unit attention and returns it to 0.
            if (s->cdrom_changed == 1) {
                ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
                s->cdrom_changed = 2;
            } else {
                ide_atapi_cmd_error(s, SENSE_UNIT_ATTENTION, ASC_MEDIUM_MAY_HAVE_CHANGED);
                s->cdrom_changed = 0;
            }
            return;
        }
    }
    if ((c.flags & CHECK_READY) && !media_present(s)) {
        ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        return;
    }
run:
    if (!c.handler) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_OPCODE);
        return;
    }
    // A command that is sure to send data cannot run in PIO with a byte count limit of 0. Refusing
    // it here keeps the handler from running at all.
    if (!(c.flags & (NONDATA | CONDDATA)) && !s->atapi_dma &&
        (s->lcyl | (s->hcyl << 8)) == 0) {
        ide_abort_command(s);
        return;
    }
    c.handler(s, buf);
}

// ---- Migration of a running PIO transfer ---------------------------------------------

namespace
{
bool ide_atapi_transfer_state_needed(void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    // The section is written only while this engine's callback is waiting for the guest to finish
    // a PIO block.
    return s->end_transfer_func == ide_atapi_cmd_reply_end;
}

// The loaded values later serve as buffer offsets and as a divisor, so they are checked against
// the engine's own rules before the transfer goes on. A sector size of 0 is accepted for an
// answer, which never divides by it.
int ide_atapi_transfer_state_post_load(void *opaque, int)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    if (s->cd_sector_size < 0 || s->cd_sector_size > ATAPI_MAX_SECTOR_SIZE) {
        return -EINVAL;
    }
    if (s->lba < -1) {
        return -EINVAL;
    }
    if (s->lba >= 0) {
        if (s->cd_sector_size == 0 || s->io_buffer_index < 0 ||
            s->io_buffer_index >= s->cd_sector_size) {
            return -EINVAL;
        }
    } else if (s->io_buffer_index < 0 || s->io_buffer_index > s->io_buffer_total_len) {
        return -EINVAL;
    }
    return 0;
}
} // namespace

// The fields are stored in the order listed, so adding, moving or resizing one changes the
// migration format and has to go with a new version.
const VMStateDescription vmstate_ide_atapi_transfer_state = {
    .name = "ide_drive/atapi/transfer_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ide_atapi_transfer_state_post_load,
    .needed = ide_atapi_transfer_state_needed,
    .fields =
        (const VMStateField[]){
            // May be -1, which tells the receiving side that the transfer is an answer and not a
            // sector read.
            VMSTATE_INT32(lba, IDEState),
            VMSTATE_INT32(cd_sector_size, IDEState),
            VMSTATE_INT32(io_buffer_index, IDEState),
            VMSTATE_UINT8(cd_read_flags, IDEState),
            VMSTATE_UINT8(cd_read_subch, IDEState),
            VMSTATE_UINT32(cd_cur_lba, IDEState),
            VMSTATE_END_OF_LIST(),
        },
};
