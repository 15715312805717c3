// The VHDX metadata log: a ring of 4 KiB sectors holding entries of
// descriptor sectors and data sectors. An open finds the newest valid
// sequence of entries carrying the header's log GUID and replays it; a
// table update is written as one entry, flushed, replayed at once and the
// log marked empty, so that a crash at any point leaves either the old or
// the new table. Every entry field is checked before it sizes a buffer or
// addresses the file.
#include "util/osdep.h"
#include "block/vhdx.h"
#include "block/block-io.h"
#include "block/block-options.h"
#include "block/block.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"

namespace
{

// Turns table updates into log entries and log entries into file writes. On an open,
// vhdx_parse_log has vhdx_log_search walk a copy of the ring's positions and pick a
// VHDXLogSequence, which vhdx_log_flush then replays. A table update enters at
// vhdx_log_write_and_flush, where vhdx_log_write builds one entry that goes to the same
// vhdx_log_flush as a sequence of one. The read and write positions are byte offsets from the
// log's start, and equal positions mean an empty ring. The log GUID in the headers decides which
// entries count: it is set before an entry is written and cleared once the replay is flushed.
struct VHDXLogSequence {
    bool valid;
    uint32_t count;
    // A copy of the ring's state with its own positions: read stands at the first entry of the
    // sequence, write behind the last one.
    VHDXLogEntries log;
    // The header of the sequence's first entry; vhdx_log_search does not replace it as the
    // sequence grows.
    VHDXLogEntryHeader hdr;
};

// The position one sector on, back to 0 at the ring's end. In a ring of 1048576 bytes, 1044480 is
// followed by 0. The result is below LENGTH, which vhdx_log_search relies on when it uses LENGTH
// itself as a write position that is never met.
uint32_t vhdx_log_inc_idx(uint32_t idx, uint64_t length)
{
    idx += VHDX_LOG_SECTOR_SIZE;
    return idx < length ? idx : 0;
}

// The entry header takes the room of two descriptors, hence the 2, and a sector has 128 such
// places. So 126 descriptors fit in one sector and 127 need two; an entry without descriptors
// still has one sector for its header. The 64-bit sum keeps a count near 2^32 from wrapping to a
// small result.
uint32_t vhdx_compute_desc_sectors(uint32_t desc_cnt)
{
    return (uint32_t)DIV_ROUND_UP((uint64_t)desc_cnt + 2, 128);
}

// The entry header at the read position, which does not move.
int vhdx_log_peek_hdr(BlockDriverState *bs, VHDXLogEntries *log, VHDXLogEntryHeader *hdr)
{
    if (log->read % VHDX_LOG_SECTOR_SIZE) {
        return -EFAULT;
    }
    uint64_t read = log->read;
    // Only the local copy wraps here. Callers depend on log->read staying where it is, since they
    // read the same header again as part of the descriptor sectors.
    if (read + sizeof(*hdr) > log->length) {
        read = 0;
    }
    if (read == log->write) {
        return -EINVAL;
    }
    return bdrv_pread(bs->file, (int64_t)(log->offset + read), sizeof(*hdr), hdr, 0);
}

// Ties an entry to this ring and this log. The GUID must be that of the current header, so entries
// left over from an earlier use of the ring do not count. Sequence number 0 is refused because
// vhdx_validate_log_entry takes 0 to mean that there is no predecessor. A length of 0 fails the
// last test, as even an empty entry needs one descriptor sector.
bool vhdx_log_hdr_is_valid(VHDXLogEntries *log, const VHDXLogEntryHeader &hdr, BDRVVHDXState *s)
{
    if (hdr.signature != VHDX_LOG_SIGNATURE || hdr.entry_length > log->length ||
        hdr.entry_length % VHDX_LOG_SECTOR_SIZE || hdr.sequence_number == 0 ||
        !guid_eq(hdr.log_guid, s->headers[s->curr_header]->log_guid) ||
        (uint64_t)hdr.entry_length < (uint64_t)hdr.descriptor_count * sizeof(VHDXLogDescriptor)) {
        return false;
    }
    // The entry holds at least its descriptor sectors.
    return (uint64_t)hdr.entry_length >=
           (uint64_t)vhdx_compute_desc_sectors(hdr.descriptor_count) * VHDX_LOG_SECTOR_SIZE;
}

// NUM sectors from the read position into BUF, advancing it; -EINVAL when
// the write position comes first.
int vhdx_log_read_sectors(BlockDriverState *bs, VHDXLogEntries *log, void *buf, uint32_t num)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; i < num; i++) {
        // Tested before each sector, so a failure halfway leaves the read position behind the
        // sectors already read.
        if (log->read == log->write) {
            return -EINVAL;
        }
        int ret = bdrv_pread(bs->file, (int64_t)(log->offset + log->read), VHDX_LOG_SECTOR_SIZE,
                             p + (size_t)i * VHDX_LOG_SECTOR_SIZE, 0);
        if (ret < 0) {
            return ret;
        }
        // The ring position may wrap in the middle of an entry, while the sectors lie one after
        // the other in BUF. Callers can therefore index the descriptors as one array.
        log->read = vhdx_log_inc_idx(log->read, log->length);
    }
    return 0;
}

// A descriptor must carry its entry's sequence number, which catches a stale sector left under a
// new header. Offsets and zero lengths must be whole sectors, and a signature other than the two
// known ones is refused, so the replay knows for each descriptor whether a data sector belongs to
// it.
bool vhdx_log_desc_is_valid(const VHDXLogDescriptor &d, const VHDXLogEntryHeader &hdr)
{
    if (d.sequence_number != hdr.sequence_number || d.file_offset % VHDX_LOG_SECTOR_SIZE) {
        return false;
    }
    if (d.signature == VHDX_LOG_ZERO_SIGNATURE) {
        return d.zero_length % VHDX_LOG_SECTOR_SIZE == 0;
    }
    return d.signature == VHDX_LOG_DESC_SIGNATURE;
}

// The header and descriptors of the entry at the read position, read into
// *BUFFER (freed by the caller) with the read position behind them.
int vhdx_log_read_desc(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogEntries *log,
                       uint8_t **buffer)
{
    VHDXLogEntryHeader hdr;
    int ret = vhdx_log_peek_hdr(bs, log, &hdr);
    if (ret < 0) {
        return ret;
    }
    // Checked here again although the callers have peeked at the header already: the sector count
    // below sizes the buffer, and this check bounds it by the ring's length.
    if (!vhdx_log_hdr_is_valid(log, hdr, s)) {
        return -EINVAL;
    }
    uint32_t sectors = vhdx_compute_desc_sectors(hdr.descriptor_count);
    // The size comes from the file, so a failed allocation is returned as -ENOMEM instead of
    // ending the process.
    uint8_t *buf = static_cast<uint8_t *>(g_try_malloc((size_t)sectors * VHDX_LOG_SECTOR_SIZE));
    if (!buf) {
        return -ENOMEM;
    }
    ret = vhdx_log_read_sectors(bs, log, buf, sectors);
    if (ret < 0) {
        g_free(buf);
        return ret;
    }
    for (uint32_t i = 0; i < hdr.descriptor_count; i++) {
        VHDXLogDescriptor d;
        // The descriptors follow the header directly, in the same sector. They are copied out
        // because the byte buffer gives no typed object to point at.
        memcpy(&d, buf + sizeof(hdr) + (size_t)i * sizeof(d), sizeof(d));
        // One bad descriptor gives up the whole entry. *BUFFER is set only on success, so callers
        // have nothing to free after an error.
        if (!vhdx_log_desc_is_valid(d, hdr)) {
            g_free(buf);
            return -EINVAL;
        }
    }
    *buffer = buf;
    return 0;
}

// Counts the descriptors that bring a data sector with them; zero descriptors describe a range and
// have none.
uint32_t data_descriptors(const uint8_t *desc, const VHDXLogEntryHeader &hdr)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < hdr.descriptor_count; i++) {
        VHDXLogDescriptor d;
        memcpy(&d, desc + sizeof(hdr) + (size_t)i * sizeof(d), sizeof(d));
        n += d.signature == VHDX_LOG_DESC_SIGNATURE;
    }
    return n;
}

// Whether the entry at the read position is valid (and, when SEQ is not
// 0, follows SEQ); its header in *ENTRY. An invalid one moves the read
// position one sector on.
int vhdx_validate_log_entry(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogEntries *log,
                            uint64_t seq, bool *valid, VHDXLogEntryHeader *entry)
{
    *valid = false;
    VHDXLogEntryHeader hdr;
    int ret = vhdx_log_peek_hdr(bs, log, &hdr);
    // The order matters: the header is looked at only if it could be read. With SEQ 7 only an
    // entry numbered 8 passes. Moving on by one sector lets the search try the next possible start
    // of an entry.
    if (ret < 0 || !vhdx_log_hdr_is_valid(log, hdr, s) || (seq && hdr.sequence_number != seq + 1)) {
        log->read = vhdx_log_inc_idx(log->read, log->length);
        return ret < 0 ? ret : 0;
    }
    uint8_t *desc = nullptr;
    ret = vhdx_log_read_desc(bs, s, log, &desc);
    if (ret < 0) {
        // A descriptor that fails its checks fails the search.
        return ret;
    }
    uint32_t desc_sectors = vhdx_compute_desc_sectors(hdr.descriptor_count);
    uint32_t total = hdr.entry_length / VHDX_LOG_SECTOR_SIZE;
    // Cannot go below zero, because vhdx_log_hdr_is_valid has made sure that the entry's length
    // covers its descriptor sectors.
    uint32_t data_sectors = total - desc_sectors;
    // An entry with fewer data sectors than data descriptors is invalid but no error. The read
    // position is behind the descriptor sectors by now, and the search goes on from there.
    if (data_descriptors(desc, hdr) > data_sectors) {
        g_free(desc);
        return 0;
    }
    // The checksum covers the whole entry, starting with the descriptor sectors. Its own field
    // counts as zero, as it did when the entry was written.
    uint32_t crc = vhdx_checksum_calc(0xffffffff, desc, (size_t)desc_sectors * VHDX_LOG_SECTOR_SIZE,
                                      offsetof(VHDXLogEntryHeader, checksum));
    g_free(desc);
    g_autofree uint8_t *sector = static_cast<uint8_t *>(g_malloc(VHDX_LOG_SECTOR_SIZE));
    for (uint32_t i = 0; i < data_sectors; i++) {
        if (log->read == log->write) {
            return 0;
        }
        ret = vhdx_log_read_sectors(bs, log, sector, 1);
        if (ret < 0) {
            return ret;
        }
        // Inverting the running value undoes the final inversion of the call before, so that the
        // pieces add up to the checksum of one pass over the entry. The offset -1 says that this
        // sector has no checksum field to blank out.
        crc = vhdx_checksum_calc(~crc, sector, VHDX_LOG_SECTOR_SIZE, -1);
    }
    if (crc == hdr.checksum) {
        *valid = true;
        *entry = hdr;
    }
    return 0;
}

// The newest valid sequence of entries in the ring.
int vhdx_log_search(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogSequence *logs)
{
    // A copy, so that the search leaves the positions in s->log alone.
    VHDXLogEntries current = s->log;
    current.write = (uint32_t)current.length; // the ring taken as full
    current.read = 0;
    VHDXLogSequence candidate = {};
    logs->valid = false;
    uint32_t tail;
    do {
        // Where this round starts. The outer loop ends once the read position is no longer beyond
        // it, which means that the ring's end has been passed.
        tail = current.read;
        bool valid;
        VHDXLogEntryHeader hdr;
        int ret = vhdx_validate_log_entry(bs, s, &current, 0, &valid, &hdr);
        if (ret < 0) {
            return ret;
        }
        if (valid) {
            candidate.valid = true;
            candidate.count = 1;
            candidate.log = current;
            candidate.log.read = tail;
            candidate.log.write = current.read;
            candidate.hdr = hdr;
            // Extends the sequence for as long as the next entry is valid and numbered one higher.
            // With entries 5, 6 and 7 in a row the candidate has a count of 3, its read position
            // at entry 5 and its write position behind entry 7.
            for (;;) {
                uint32_t before = current.read;
                VHDXLogEntryHeader next;
                ret = vhdx_validate_log_entry(bs, s, &current, hdr.sequence_number, &valid, &next);
                if (ret < 0) {
                    return ret;
                }
                if (!valid) {
                    break;
                }
                hdr = next;
                candidate.log.write = current.read;
                candidate.count++;
                if (current.read <= before) {
                    // The sequence wrapped round the ring's end.
                    break;
                }
            }
            // Sequences are compared by the number of their first entry. On a tie the one found
            // first stays.
            if (!logs->valid || candidate.hdr.sequence_number > logs->hdr.sequence_number) {
                *logs = candidate;
            }
        }
    } while (current.read > tail);
    return 0;
}

// The log is empty again: both headers rewritten with no log GUID.
int vhdx_log_reset(BlockDriverState *bs, BDRVVHDXState *s)
{
    MSGUID zero = {};
    s->log.read = s->log.write = 0;
    return vhdx_update_headers(bs, s, false, &zero);
}

// Applies the LOGS.count entries from LOGS.log.read to the file.
int vhdx_log_flush(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogSequence *logs)
{
    // Comes before the first write to the file. It passes no log GUID, so the current header keeps
    // the one against which vhdx_log_read_desc checks the entries below.
    int ret = vhdx_user_visible_write(bs, s);
    if (ret < 0) {
        return ret;
    }
    g_autofree uint8_t *data = static_cast<uint8_t *>(g_malloc(VHDX_LOG_SECTOR_SIZE));
    g_autofree uint8_t *sector = static_cast<uint8_t *>(g_malloc(VHDX_LOG_SECTOR_SIZE));
    for (uint32_t cnt = 0; cnt < logs->count; cnt++) {
        VHDXLogEntryHeader hdr;
        ret = vhdx_log_peek_hdr(bs, &logs->log, &hdr);
        if (ret < 0) {
            return ret;
        }
        // Asked again for each entry, since the one before may have made the file longer.
        int64_t length = bdrv_getlength(bs->file->bs);
        if (length < 0) {
            return (int)length;
        }
        // The entry was written when the file had at least this length, so a shorter file has lost
        // data that the replay would not bring back.
        if ((uint64_t)length < hdr.flushed_file_offset) {
            error_report("VHDX log entry %llu needs a file of %llu bytes, the file has %lld",
                         (unsigned long long)hdr.sequence_number,
                         (unsigned long long)hdr.flushed_file_offset, (long long)length);
            return -EINVAL;
        }
        // The file grows to the entry's length at the most, never past
        // 64 TiB; an entry asking for more is refused before any write.
        if ((uint64_t)length < hdr.last_file_offset && hdr.last_file_offset > VHDX_MAX_IMAGE_SIZE) {
            error_report("VHDX log entry %llu grows the file past 64 TiB",
                         (unsigned long long)hdr.sequence_number);
            return -EINVAL;
        }
        // Nothing is written beyond the file as the entry leaves it.
        uint64_t limit =
            MAX((uint64_t)length, ROUND_UP(MIN(hdr.last_file_offset, VHDX_MAX_IMAGE_SIZE), MiB));
        uint8_t *desc = nullptr;
        ret = vhdx_log_read_desc(bs, s, &logs->log, &desc);
        if (ret < 0) {
            return ret;
        }
        for (uint32_t i = 0; i < hdr.descriptor_count && ret >= 0; i++) {
            VHDXLogDescriptor d;
            memcpy(&d, desc + sizeof(hdr) + (size_t)i * sizeof(d), sizeof(d));
            uint64_t bytes =
                d.signature == VHDX_LOG_ZERO_SIGNATURE ? d.zero_length : VHDX_LOG_SECTOR_SIZE;
            // Compares by subtraction so that no sum can wrap. If the file has 4 MiB and the entry
            // ends at 4.5 MiB, the limit is 5 MiB: a sector at 5 MiB - 4096 passes, one at 5 MiB
            // does not.
            if (d.file_offset > limit || bytes > limit - d.file_offset) {
                error_report("VHDX log descriptor %u writes beyond the end of the file", i);
                ret = -EINVAL;
                break;
            }
            if (d.signature == VHDX_LOG_DESC_SIGNATURE) {
                if (logs->log.read == logs->log.write) {
                    ret = -EINVAL;
                    break;
                }
                // Data sectors lie in the order of the data descriptors, so each one takes the
                // next sector and zero descriptors leave the read position alone.
                ret = vhdx_log_read_sectors(bs, &logs->log, sector, 1);
                if (ret < 0) {
                    break;
                }
                VHDXLogDataSector ds;
                memcpy(&ds, sector, sizeof(ds));
                // A data sector carries the sequence number in two halves. A mismatch means that
                // the sector belongs to another entry, and it must not reach the file.
                if (((uint64_t)ds.sequence_high << 32 | ds.sequence_low) != d.sequence_number) {
                    ret = -EINVAL;
                    break;
                }
                // In the log, a data sector's first 8 and last 4 bytes hold its signature and
                // sequence number. The real bytes of these places travel in the descriptor and are
                // put back here.
                memcpy(data, &d.leading_bytes, 8);
                memcpy(data + 8, ds.data, sizeof(ds.data));
                memcpy(data + 8 + sizeof(ds.data), &d.trailing_bytes, 4);
                ret = bdrv_pwrite_sync(bs->file, (int64_t)d.file_offset, VHDX_LOG_SECTOR_SIZE, data,
                                       0);
            } else if (d.signature == VHDX_LOG_ZERO_SIGNATURE) {
                // The length is a multiple of the sector size by now, so this skips just a length
                // of zero.
                if (d.zero_length >= VHDX_LOG_SECTOR_SIZE) {
                    ret = bdrv_pwrite_zeroes(bs->file, (int64_t)d.file_offset,
                                             (int64_t)d.zero_length, (BdrvRequestFlags)0);
                    if (ret >= 0) {
                        ret = bdrv_flush(bs->file->bs);
                    }
                }
            } else {
                error_report("Invalid VHDX log descriptor entry signature 0x%x", d.signature);
                ret = -EINVAL;
            }
        }
        g_free(desc);
        if (ret < 0) {
            return ret;
        }
        if ((uint64_t)length < hdr.last_file_offset) {
            // The file grows in steps of 1 MiB, so 5.5 MiB becomes 6 MiB. In this branch the
            // target equals the limit the descriptors were held to, so the truncate cannot cut off
            // what was just replayed.
            uint64_t target = ROUND_UP(hdr.last_file_offset, MiB);
            ret = bdrv_truncate(bs->file, (int64_t)target, false, PREALLOC_MODE_OFF,
                                (BdrvRequestFlags)0, nullptr);
            if (ret < 0) {
                return ret;
            }
        }
    }
    // The replayed data must be on disk before the headers drop the log GUID. In the other order a
    // crash could lose the table update together with the entry that would repeat it. After an
    // error further up the GUID stays, and the next open can replay again.
    ret = bdrv_flush(bs->file->bs);
    if (ret < 0) {
        return ret;
    }
    return vhdx_log_reset(bs, s);
}

// Writes the entry header, descriptors and data sectors in BUF through
// the ring; -EINVAL when the ring has no room.
int vhdx_log_write_sectors(BlockDriverState *bs, VHDXLogEntries *log, const uint8_t *buf,
                           uint32_t num)
{
    for (uint32_t i = 0; i < num; i++) {
        uint32_t next = vhdx_log_inc_idx(log->write, log->length);
        // One sector stays free, because a write position that caught up with the read position
        // would look like an empty ring. A ring of 256 sectors thus takes 255.
        if (next == log->read) {
            return -EINVAL;
        }
        int ret = bdrv_pwrite(bs->file, (int64_t)(log->offset + log->write), VHDX_LOG_SECTOR_SIZE,
                              buf + (size_t)i * VHDX_LOG_SECTOR_SIZE, 0);
        if (ret < 0) {
            return ret;
        }
        log->write = next;
    }
    return 0;
}

// Builds one entry for LENGTH bytes at OFFSET of the file and writes it to the ring; the target
// itself is not touched. The log must be empty, which a zero log GUID in the current header shows,
// and otherwise the call fails with -ENOTSUP.
int vhdx_log_write(BlockDriverState *bs, BDRVVHDXState *s, void *data, uint32_t length,
                   uint64_t offset)
{
    VHDXHeader *cur = s->headers[s->curr_header];
    if (length > cur->log_length) {
        return -EINVAL;
    }
    MSGUID zero = {};
    if (!guid_eq(cur->log_guid, zero)) {
        return -ENOTSUP;
    }
    MSGUID log_guid;
    // A new GUID for each entry makes whatever older entries remain in the ring invalid at once.
    vhdx_guid_generate(&log_guid);
    // An entry is only written under a GUID the headers carry.
    int ret = vhdx_update_headers(bs, s, false, &log_guid);
    if (ret < 0) {
        return ret;
    }
    // Number 0 would be refused by vhdx_log_hdr_is_valid, so counting starts at 1.
    if (s->log.sequence == 0) {
        s->log.sequence = 1;
    }
    // Splits the range at sector borders. For offset 4608 and length 8192 the lead is 512 and
    // lead_bytes 3584; the other 4608 bytes give one whole sector and 512 trailing bytes. That
    // makes 3 data sectors, and with one descriptor sector a total of 4.
    uint32_t lead = (uint32_t)(offset % VHDX_LOG_SECTOR_SIZE);
    uint32_t lead_bytes = lead ? MIN(length, VHDX_LOG_SECTOR_SIZE - lead) : 0;
    uint32_t whole = (length - lead_bytes) / VHDX_LOG_SECTOR_SIZE;
    uint32_t trail_bytes = (length - lead_bytes) % VHDX_LOG_SECTOR_SIZE;
    uint32_t sectors = (lead_bytes ? 1 : 0) + whole + (trail_bytes ? 1 : 0);
    uint32_t desc_sectors = vhdx_compute_desc_sectors(sectors);
    uint32_t total = desc_sectors + sectors;
    int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        return (int)file_length;
    }
    // Zeroed, because the checksum also covers the descriptor places that stay unused.
    g_autofree uint8_t *buf =
        static_cast<uint8_t *>(g_malloc0((size_t)total * VHDX_LOG_SECTOR_SIZE));
    VHDXLogEntryHeader hdr = {};
    hdr.signature = VHDX_LOG_SIGNATURE;
    hdr.tail = s->log.tail;
    hdr.sequence_number = s->log.sequence;
    hdr.descriptor_count = sectors;
    hdr.log_guid = log_guid;
    // Both are the present length, so replaying this entry does not ask the file to grow.
    hdr.flushed_file_offset = hdr.last_file_offset = (uint64_t)file_length;
    hdr.entry_length = total * VHDX_LOG_SECTOR_SIZE;

    const uint8_t *src = static_cast<const uint8_t *>(data);
    uint64_t base = offset - lead;
    g_autofree uint8_t *raw = static_cast<uint8_t *>(g_malloc(VHDX_LOG_SECTOR_SIZE));
    for (uint32_t i = 0; i < sectors; i++) {
        uint64_t target = base + (uint64_t)i * VHDX_LOG_SECTOR_SIZE;
        if (i == 0 && lead_bytes) {
            // The log holds whole sectors, so a partly covered one is completed with what the file
            // has now. Otherwise the replay would overwrite the neighbouring bytes with garbage.
            ret = bdrv_pread(bs->file, (int64_t)target, VHDX_LOG_SECTOR_SIZE, raw, 0);
            if (ret < 0) {
                return ret;
            }
            memcpy(raw + lead, src, lead_bytes);
            src += lead_bytes;
        } else if (i == sectors - 1 && trail_bytes) {
            ret = bdrv_pread(bs->file, (int64_t)target, VHDX_LOG_SECTOR_SIZE, raw, 0);
            if (ret < 0) {
                return ret;
            }
            memcpy(raw, src, trail_bytes);
            src += trail_bytes;
        } else {
            memcpy(raw, src, VHDX_LOG_SECTOR_SIZE);
            src += VHDX_LOG_SECTOR_SIZE;
        }
        VHDXLogDescriptor d = {};
        d.signature = VHDX_LOG_DESC_SIGNATURE;
        d.sequence_number = s->log.sequence;
        d.file_offset = target;
        // The first 8 and last 4 bytes move into the descriptor, since the log's data sector needs
        // their places for its own fields. vhdx_log_flush reverses this.
        memcpy(&d.leading_bytes, raw, 8);
        memcpy(&d.trailing_bytes, raw + VHDX_LOG_SECTOR_SIZE - 4, 4);
        memcpy(buf + sizeof(hdr) + (size_t)i * sizeof(d), &d, sizeof(d));
        VHDXLogDataSector ds;
        ds.data_signature = VHDX_LOG_DATA_SIGNATURE;
        ds.sequence_high = (uint32_t)(s->log.sequence >> 32);
        ds.sequence_low = (uint32_t)s->log.sequence;
        memcpy(ds.data, raw + 8, sizeof(ds.data));
        memcpy(buf + (size_t)(desc_sectors + i) * VHDX_LOG_SECTOR_SIZE, &ds, sizeof(ds));
    }
    memcpy(buf, &hdr, sizeof(hdr));
    // Has to follow the last change to the buffer, as the checksum covers all of its sectors.
    vhdx_update_checksum(buf, (size_t)total * VHDX_LOG_SECTOR_SIZE,
                         offsetof(VHDXLogEntryHeader, checksum));
    ret = vhdx_user_visible_write(bs, s);
    if (ret < 0) {
        return ret;
    }
    ret = vhdx_log_write_sectors(bs, &s->log, buf, total);
    if (ret < 0) {
        return ret;
    }
    // Advances only after the entry was written in full. The tail kept here goes into the header
    // of the next entry.
    s->log.sequence++;
    s->log.tail = s->log.write;
    return 0;
}

} // namespace

// Sets up s->log from the current header and replays what the ring holds. A zero log GUID or a
// length of 0 means that there is nothing to replay and counts as success. *FLUSHED becomes true
// only after a completed replay.
int vhdx_parse_log(BlockDriverState *bs, BDRVVHDXState *s, bool *flushed, Error **errp)
{
    *flushed = false;
    if (!s->log.hdr) {
        s->log.hdr = static_cast<VHDXLogEntryHeader *>(
            zuvo_blockalign(bs->file->bs, sizeof(VHDXLogEntryHeader)));
    }
    VHDXHeader *h = s->headers[s->curr_header];
    s->log.offset = h->log_offset;
    s->log.length = h->log_length;
    if (s->log.offset < VHDX_LOG_MIN_SIZE || s->log.offset % VHDX_LOG_MIN_SIZE) {
        error_setg(errp, "Invalid VHDX log offset %llu", (unsigned long long)s->log.offset);
        return -EINVAL;
    }
    if (h->log_version != 0) {
        error_setg(errp, "Unsupported VHDX log version %u", h->log_version);
        return -EINVAL;
    }
    MSGUID zero = {};
    if (guid_eq(h->log_guid, zero) || s->log.length == 0) {
        return 0;
    }
    if (s->log.length % VHDX_LOG_MIN_SIZE) {
        error_setg(errp, "Invalid VHDX log length %llu", (unsigned long long)s->log.length);
        return -EINVAL;
    }
    int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        error_setg_errno(errp, (int)-file_length, "Could not get the VHDX file's length");
        return (int)file_length;
    }
    // A log that is not in the file holds no entries to replay.
    if (s->log.offset + s->log.length > (uint64_t)file_length) {
        error_setg(errp, "The VHDX log lies beyond the end of the file");
        return -EINVAL;
    }
    VHDXLogSequence logs = {};
    int ret = vhdx_log_search(bs, s, &logs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read the VHDX log");
        return ret;
    }
    if (!logs.valid) {
        // No entry carries the GUID: the log is empty, and the headers say
        // so from their next rewrite on, so that table updates can use it.
        if (!bdrv_is_read_only(bs)) {
            // This changes the copies in memory, not the file. Without it vhdx_log_write would
            // take the log for one still to be replayed and refuse each update.
            s->headers[0]->log_guid = zero;
            s->headers[1]->log_guid = zero;
        }
        return 0;
    }
    s->log.sequence = logs.hdr.sequence_number + 1;
    // A replay writes to the file, and without it the tables may be out of date, so a read-only
    // open has to fail here.
    if (bdrv_is_read_only(bs)) {
        bdrv_refresh_filename(bs);
        error_setg(errp,
                   "VHDX image file '%s' opened read-only, but contains a log that needs to be "
                   "replayed",
                   bs->filename);
        error_append_hint(errp, "To replay the log, open the image read-write once: '%s'\n",
                          bs->filename);
        return -EPERM;
    }
    ret = vhdx_log_flush(bs, s, &logs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not replay the VHDX log");
        return ret;
    }
    *flushed = true;
    return 0;
}

int coroutine_fn vhdx_log_write_and_flush(BlockDriverState *bs, BDRVVHDXState *s, void *data,
                                          uint32_t length, uint64_t offset)
{
    // Whatever was written before, such as the block a new table entry points to, must be on disk
    // before the log can bring that entry into the table.
    int ret = bdrv_co_flush(bs);
    if (ret < 0) {
        return ret;
    }
    ret = vhdx_log_write(bs, s, data, length, offset);
    if (ret < 0) {
        return ret;
    }
    // The entry must be on disk before the replay overwrites the table in place, or a crash could
    // leave a half-written table and no entry to repair it from.
    ret = bdrv_co_flush(bs);
    if (ret < 0) {
        return ret;
    }
    // Replays exactly the entry just written, which lies from the read
    // position to the write position; the log then stands behind it.
    VHDXLogSequence logs = {};
    logs.valid = true;
    logs.count = 1;
    logs.log = s->log;
    ret = vhdx_log_flush(bs, s, &logs);
    if (ret < 0) {
        return ret;
    }
    // vhdx_log_reset has set the positions in s->log to 0. The copy puts them back behind the
    // entry, where read equals write, and the next entry starts there.
    s->log = logs.log;
    return 0;
}
