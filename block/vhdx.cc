// The VHDX image format: a 1 MiB header section with the file identifier,
// two sequenced headers and two region tables; a metadata region with the
// file parameters, sizes and page 83 data; the block allocation table; and
// the metadata log (vhdx-log.cc) that makes table updates crash-safe. This
// file opens an image: it picks the current header, replays the log,
// reads the region table and the metadata and checks the table. The image
// file is untrusted: every field is checked before it sizes an allocation
// or a read.
#include "util/osdep.h"
#include "block/vhdx.h"
#include "block/block-drivers.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "migration/vmstate-ram.h"
#include "util/crc32c.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/uuid.h"

// Opens an image by filling a BDRVVHDXState step by step and keeps its two headers up to date
// afterwards. vhdx_open sets up the state and calls open_image, whose steps build on each other:
// the current header leads to the log, and the region table and metadata are read only after the
// replay, which may have changed them. The list in s->regions collects the log and the regions, so
// that later regions and the table's blocks can be tested for overlap. Headers are replaced by
// writing the one not in use, so a valid one remains on disk throughout. The GUIDs below name the
// regions and metadata items to look for.
const MSGUID bat_guid = {
    0x2dc27766, 0xf623, 0x4200, {0x9d, 0x64, 0x11, 0x5e, 0x9b, 0xfd, 0x4a, 0x08}};
const MSGUID metadata_guid = {
    0x8b7ca206, 0x4790, 0x4b9a, {0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e}};
const MSGUID file_param_guid = {
    0xcaa16737, 0xfa36, 0x4d43, {0xb3, 0xb6, 0x33, 0xf0, 0xaa, 0x44, 0xe7, 0x6b}};
const MSGUID virtual_size_guid = {
    0x2fa54224, 0xcd1b, 0x4876, {0xb2, 0x11, 0x5d, 0xbe, 0xd8, 0x3b, 0xf4, 0xb8}};
const MSGUID page83_guid = {
    0xbeca12ab, 0xb2e6, 0x4523, {0x93, 0xef, 0xc3, 0x09, 0xe0, 0x00, 0xc7, 0x46}};
const MSGUID logical_sector_guid = {
    0x8141bf1d, 0xa96f, 0x4709, {0xba, 0x47, 0xf2, 0x33, 0xa8, 0xfa, 0xab, 0x5f}};
const MSGUID phys_sector_guid = {
    0xcda348c7, 0x445d, 0x4471, {0x9c, 0xc9, 0xe9, 0x88, 0x52, 0x51, 0xc5, 0x56}};
// Known only so that an image with a parent can be refused with a fitting message; the item itself
// is not read.
const MSGUID parent_locator_guid = {
    0xa8d35f2d, 0xb30b, 0x454d, {0xab, 0xf7, 0xd3, 0xd8, 0x48, 0x34, 0xab, 0x0c}};

// Computes the CRC-32C of BUF with the 4 bytes at CRC_OFFSET counted as zero. They are blanked in
// place and put back afterwards, so BUF must be writable and not in use elsewhere meanwhile. An
// offset of 0 or less, or one too close to the end, means that there is no such field. CRC is the
// start value, which lets the log code carry a checksum over several buffers.
uint32_t vhdx_checksum_calc(uint32_t crc, uint8_t *buf, size_t size, int crc_offset)
{
    uint32_t saved = 0;
    bool field = crc_offset > 0 && (size_t)crc_offset + 4 <= size;
    if (field) {
        memcpy(&saved, buf + crc_offset, 4);
        memset(buf + crc_offset, 0, 4);
    }
    crc = crc32c(crc, buf, (unsigned)size);
    if (field) {
        memcpy(buf + crc_offset, &saved, 4);
    }
    return crc;
}

// Stores the checksum in BUF itself, so it must come after the last change to the buffer. It uses
// the start value and the zeroed field that vhdx_checksum_is_valid expects.
uint32_t vhdx_update_checksum(uint8_t *buf, size_t size, int crc_offset)
{
    assert(size > (size_t)crc_offset + 4);
    memset(buf + crc_offset, 0, 4);
    uint32_t crc = crc32c(0xffffffff, buf, (unsigned)size);
    memcpy(buf + crc_offset, &crc, 4);
    return crc;
}

// The caller must make sure that the 4 bytes at CRC_OFFSET lie within BUF, since they are read
// without a test.
bool vhdx_checksum_is_valid(uint8_t *buf, size_t size, int crc_offset)
{
    uint32_t stored;
    memcpy(&stored, buf + crc_offset, 4);
    return vhdx_checksum_calc(0xffffffff, buf, size, crc_offset) == stored;
}

void vhdx_guid_generate(MSGUID *guid)
{
    ZuvoUUID uuid;
    zuvo_uuid_generate(&uuid);
    // An MSGUID begins with integer fields, unlike the plain byte string of a UUID, so the bytes
    // are swapped before the copy.
    uuid = zuvo_uuid_bswap(uuid);
    memcpy(guid, uuid.data, sizeof(*guid));
}

void vhdx_region_register(BDRVVHDXState *s, uint64_t start, uint64_t length)
{
    // Kept as a half-open range: the end is the first byte behind the region.
    // vhdx_open_region_tables bounds the sum before it registers an entry.
    s->regions->push_back({start, start + length});
}

int vhdx_region_check(BDRVVHDXState *s, uint64_t start, uint64_t length)
{
    uint64_t end = start + length;
    for (const VHDXRegionEntry &r : *s->regions) {
        // Ranges that merely touch do not overlap. Next to a region from 1 MiB to 2 MiB, a range
        // that starts at 2 MiB passes and one that starts at 1.5 MiB fails.
        if (!(start >= r.end || end <= r.start)) {
            error_report("VHDX region %llu-%llu overlaps with region %llu-%llu",
                         (unsigned long long)start, (unsigned long long)end,
                         (unsigned long long)r.start, (unsigned long long)r.end);
            return -EINVAL;
        }
    }
    return 0;
}

// Writes just the header structure, but with a checksum over its whole block. With READ set, the
// bytes behind the structure are therefore fetched from the file first; without it they count as
// zero, which suits a block that has nothing there yet. The new checksum is also stored in *HDR.
int vhdx_write_header(BdrvChild *file, VHDXHeader *hdr, uint64_t offset, bool read)
{
    g_autofree uint8_t *buffer = static_cast<uint8_t *>(g_malloc0(VHDX_HEADER_BLOCK_SIZE));
    if (read) {
        int ret = bdrv_pread(file, (int64_t)offset, VHDX_HEADER_BLOCK_SIZE, buffer, 0);
        if (ret < 0) {
            return ret;
        }
    }
    memcpy(buffer, hdr, sizeof(*hdr));
    hdr->checksum =
        vhdx_update_checksum(buffer, VHDX_HEADER_BLOCK_SIZE, offsetof(VHDXHeader, checksum));
    // Returns after the header has been flushed, so vhdx_update_header can go on to treat it as
    // the current one.
    return bdrv_pwrite_sync(file, (int64_t)offset, sizeof(VHDXHeader), buffer, 0);
}

namespace
{

// Writes the header not in use with a higher sequence number and then makes it the current one.
// With header 0 current at number 7, header 1 is written with number 8 and becomes current. If the
// write is cut short, the old header is still intact and its number still the highest valid one.
int vhdx_update_header(BlockDriverState *bs, BDRVVHDXState *s, bool generate_data_write_guid,
                       MSGUID *log_guid)
{
    int inactive = 1 - s->curr_header;
    VHDXHeader *active = s->headers[s->curr_header];
    VHDXHeader *next = s->headers[inactive];
    uint64_t offset = inactive == 0 ? VHDX_HEADER1_OFFSET : VHDX_HEADER2_OFFSET;
    // The changes go to a copy, so a failed write leaves both headers in memory and the choice
    // between them as they were.
    VHDXHeader updated = *next;
    updated.sequence_number = active->sequence_number + 1;
    // One GUID serves for the whole session; open_image generates it before the log replay can
    // lead here.
    updated.file_write_guid = s->session_guid;
    if (generate_data_write_guid) {
        vhdx_guid_generate(&updated.data_write_guid);
    }
    // Without a log GUID the header keeps the one it had.
    if (log_guid) {
        updated.log_guid = *log_guid;
    }
    int ret = vhdx_write_header(bs->file, &updated, offset, true);
    if (ret < 0) {
        return ret;
    }
    *next = updated;
    s->curr_header = inactive;
    return 0;
}

} // namespace

int vhdx_check_bat_entries(BlockDriverState *bs, int *errcnt);

// Each call rewrites the header not in use, so two calls replace both and end with the same one
// current. Starting at numbers 7 and 6 with header 0 current, header 1 gets 8 and header 0 then
// gets 9. The second header is not touched unless the first was written.
int vhdx_update_headers(BlockDriverState *bs, BDRVVHDXState *s, bool generate_data_write_guid,
                        MSGUID *log_guid)
{
    int ret = vhdx_update_header(bs, s, generate_data_write_guid, log_guid);
    if (ret < 0) {
        return ret;
    }
    return vhdx_update_header(bs, s, generate_data_write_guid, log_guid);
}

// Gives the headers new data write GUIDs before the image's contents first change after an open;
// later calls return at once. The log GUID is passed as null and so survives, which vhdx_log_write
// needs, as it has just stored a new one.
int vhdx_user_visible_write(BlockDriverState *bs, BDRVVHDXState *s)
{
    if (!s->first_visible_write) {
        return 0;
    }
    int ret = vhdx_update_headers(bs, s, true, nullptr);
    if (ret >= 0) {
        // Only a successful rewrite ends the first write: a failed one is
        // tried again by the next.
        s->first_visible_write = false;
    }
    return ret;
}

// Entries for the payload blocks plus a bitmap entry between one chunk and the next. A 10 GiB disk
// with 1 MiB blocks has 10240 blocks and 4096 to a chunk, so 10239 >> 12 adds 2 and the result is
// 10242. The chunk at the end gets no bitmap entry: exactly 4096 blocks give 4096. The block size
// must be a power of two, or the shift would be wrong.
uint32_t vhdx_calc_bat_entries(uint64_t virtual_disk_size, uint32_t block_size)
{
    uint32_t data_blocks = (uint32_t)DIV_ROUND_UP(virtual_disk_size, (uint64_t)block_size);
    if (!data_blocks) {
        return 0;
    }
    // chunk_ratio = 2^32 / block_size payload blocks per bitmap block.
    uint32_t chunk_ratio_bits = 32 - (uint32_t)ctz32(block_size);
    return data_blocks + ((data_blocks - 1) >> chunk_ratio_bits);
}

namespace
{

int vhdx_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= 8 && !memcmp(buf, "vhdxfile", 8) ? 100 : 0;
}

// The header block at OFFSET when it is valid; *READ_ERR on a read error.
bool read_header(BlockDriverState *bs, uint64_t offset, uint8_t *buf, int *read_err)
{
    int ret = bdrv_pread(bs->file, (int64_t)offset, VHDX_HEADER_BLOCK_SIZE, buf, 0);
    if (ret < 0) {
        *read_err = ret;
        return false;
    }
    VHDXHeader h;
    memcpy(&h, buf, sizeof(h));
    // Being invalid is no read error, so *READ_ERR stays as it was and the caller can still fall
    // back on the other header.
    return vhdx_checksum_is_valid(buf, VHDX_HEADER_BLOCK_SIZE, offsetof(VHDXHeader, checksum)) &&
           h.signature == VHDX_HEADER_SIGNATURE && h.version == 1;
}

// Picks the current header: the valid one if there is just one, otherwise the one with the higher
// sequence number. This is what lets an open survive a header update that was cut short, as the
// damaged copy fails its checksum. Two valid headers with the same number are accepted only when
// they are identical, because nothing else tells which is newer.
int vhdx_parse_header(BlockDriverState *bs, BDRVVHDXState *s, Error **errp)
{
    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc(VHDX_HEADER_BLOCK_SIZE));
    int read_err = 0;
    bool valid1 = read_header(bs, VHDX_HEADER1_OFFSET, buf, &read_err);
    memcpy(s->headers[0], buf, sizeof(VHDXHeader));
    // After a read error the second header is not tried, and no choice is made below: the other
    // header might have been the newer one.
    bool valid2 = !read_err && read_header(bs, VHDX_HEADER2_OFFSET, buf, &read_err);
    memcpy(s->headers[1], buf, sizeof(VHDXHeader));
    int choice = -1;
    if (!read_err) {
        if (valid1 && !valid2) {
            choice = 0;
        } else if (valid2 && !valid1) {
            choice = 1;
        } else if (valid1 && valid2) {
            if (s->headers[0]->sequence_number > s->headers[1]->sequence_number) {
                choice = 0;
            } else if (s->headers[1]->sequence_number > s->headers[0]->sequence_number) {
                choice = 1;
            } else if (!memcmp(s->headers[0], s->headers[1], sizeof(VHDXHeader))) {
                choice = 0;
            }
        }
    }
    if (choice < 0) {
        if (read_err) {
            error_setg_errno(errp, -read_err, "No valid VHDX header found");
        } else {
            error_setg(errp, "No valid VHDX header found");
        }
        return -EINVAL;
    }
    s->curr_header = choice;
    VHDXHeader *h = s->headers[choice];
    // The log is the first range in the list, so the regions and the table's blocks are later
    // tested against it as well.
    vhdx_region_register(s, h->log_offset, h->log_length);
    return 0;
}

int vhdx_open_region_tables(BlockDriverState *bs, BDRVVHDXState *s, Error **errp)
{
    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc(VHDX_REGION_TABLE_SIZE));
    int ret = bdrv_pread(bs->file, VHDX_REGION_TABLE_OFFSET, VHDX_REGION_TABLE_SIZE, buf, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read the VHDX region table");
        return ret;
    }
    memcpy(&s->rt, buf, sizeof(s->rt));
    // The limit on the entry count keeps the loop below within the table that was read.
    if (!vhdx_checksum_is_valid(buf, VHDX_REGION_TABLE_SIZE,
                                offsetof(VHDXRegionTableHeader, checksum)) ||
        s->rt.signature != VHDX_REGION_SIGNATURE || s->rt.entry_count < 1 ||
        s->rt.entry_count > VHDX_REGION_ENTRY_MAX) {
        error_setg(errp, "Invalid VHDX region table");
        return -EINVAL;
    }
    bool bat_seen = false, metadata_seen = false;
    for (uint32_t i = 0; i < s->rt.entry_count; i++) {
        VHDXRegionTableEntry e;
        memcpy(&e, buf + sizeof(s->rt) + i * sizeof(e), sizeof(e));
        // Subtracting keeps the test itself from wrapping. The checks that follow, and the reads
        // of the table and the metadata, may then add offset and length freely.
        if (e.file_offset > (uint64_t)INT64_MAX - e.length) {
            error_setg(errp, "VHDX region %u lies beyond the largest file offset", i);
            return -EINVAL;
        }
        // The check has to come before the entry is registered, or the entry would overlap with
        // itself.
        if (vhdx_region_check(s, e.file_offset, e.length) < 0) {
            error_setg(errp, "VHDX region %u overlaps another region", i);
            return -EINVAL;
        }
        // Also done for regions that are not recognised below, so no block may lie in them either.
        vhdx_region_register(s, e.file_offset, e.length);
        if (guid_eq(e.guid, bat_guid)) {
            if (bat_seen) {
                error_setg(errp, "The VHDX region table names two block allocation tables");
                return -EINVAL;
            }
            bat_seen = true;
            s->bat_rt = e;
        } else if (guid_eq(e.guid, metadata_guid)) {
            if (metadata_seen) {
                error_setg(errp, "The VHDX region table names two metadata regions");
                return -EINVAL;
            }
            metadata_seen = true;
            s->metadata_rt = e;
        } else if (e.data_bits & VHDX_REGION_REQUIRED) {
            error_setg(errp, "The VHDX image requires a region this driver does not know");
            return -ENOTSUP;
        }
    }
    if (!bat_seen || !metadata_seen) {
        error_setg(errp, "The VHDX region table lacks the block allocation table or the metadata");
        return -EINVAL;
    }
    return 0;
}

// LENGTH bytes of the item of ENTRY, checked to lie in the metadata region.
int read_item(BlockDriverState *bs, BDRVVHDXState *s, const VHDXMetadataTableEntry &entry,
              void *buf, uint32_t length, Error **errp)
{
    // The sum is formed in 64 bits, so an offset close to 2^32 cannot wrap round and pass.
    if ((uint64_t)entry.offset + length > s->metadata_rt.length) {
        error_setg(errp, "A VHDX metadata item lies outside the metadata region");
        return -EINVAL;
    }
    int ret =
        bdrv_pread(bs->file, (int64_t)(s->metadata_rt.file_offset + entry.offset), length, buf, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read the VHDX metadata");
    }
    return ret;
}

// Reads the metadata table, sorts its entries into their slots, then reads the items and derives
// the block geometry. Sizes are checked before something is calculated from them. An item that is
// missing, named twice, or unknown but required ends the open.
int vhdx_parse_metadata(BlockDriverState *bs, BDRVVHDXState *s, Error **errp)
{
    // The table is read at its full size below, so the region must be at least that large.
    if (s->metadata_rt.length < VHDX_METADATA_TABLE_MAX_SIZE) {
        error_setg(errp, "The VHDX metadata region is too small");
        return -EINVAL;
    }
    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc(VHDX_METADATA_TABLE_MAX_SIZE));
    int ret = bdrv_pread(bs->file, (int64_t)s->metadata_rt.file_offset,
                         VHDX_METADATA_TABLE_MAX_SIZE, buf, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read the VHDX metadata");
        return ret;
    }
    memcpy(&s->metadata_hdr, buf, sizeof(s->metadata_hdr));
    if (s->metadata_hdr.signature != VHDX_METADATA_SIGNATURE ||
        s->metadata_hdr.entry_count > VHDX_METADATA_ENTRY_MAX) {
        error_setg(errp, "Invalid VHDX metadata table");
        return -EINVAL;
    }
    VHDXMetadataEntries &m = s->metadata_entries;
    m.present = 0;
    // Links an item's GUID to the slot for its table entry and to its bit in m.present, so that
    // one loop can handle all the items.
    struct Known {
        const MSGUID *guid;
        VHDXMetadataTableEntry *entry;
        uint16_t bit;
    } known[] = {
        {&file_param_guid, &m.file_parameters_entry, META_FILE_PARAMETER_PRESENT},
        {&virtual_size_guid, &m.virtual_disk_size_entry, META_VIRTUAL_DISK_SIZE_PRESENT},
        {&page83_guid, &m.page83_data_entry, META_PAGE_83_PRESENT},
        {&logical_sector_guid, &m.logical_sector_size_entry, META_LOGICAL_SECTOR_SIZE_PRESENT},
        {&phys_sector_guid, &m.phys_sector_size_entry, META_PHYS_SECTOR_SIZE_PRESENT},
        {&parent_locator_guid, &m.parent_locator_entry, META_PARENT_LOCATOR_PRESENT},
    };
    for (uint32_t i = 0; i < s->metadata_hdr.entry_count; i++) {
        VHDXMetadataTableEntry e;
        memcpy(&e, buf + sizeof(s->metadata_hdr) + i * sizeof(e), sizeof(e));
        bool found = false;
        for (Known &k : known) {
            if (!guid_eq(e.item_id, *k.guid)) {
                continue;
            }
            // A second entry would silently replace the first one, so a repeated item is refused.
            if (m.present & k.bit) {
                error_setg(errp, "The VHDX metadata names an item twice");
                return -EINVAL;
            }
            *k.entry = e;
            m.present |= k.bit;
            found = true;
        }
        if (!found && (e.data_bits & VHDX_META_FLAGS_IS_REQUIRED)) {
            error_setg(errp, "The VHDX image requires a metadata item this driver does not know");
            return -ENOTSUP;
        }
    }
    // The parent locator is not part of the required set, so an image that has one fails this
    // comparison too and gets its own message.
    if (m.present != META_ALL_PRESENT) {
        if (m.present & META_PARENT_LOCATOR_PRESENT) {
            error_setg(errp, "Differencing VHDX images (with a parent locator) are not supported");
        } else {
            error_setg(errp, "The VHDX metadata lacks a required item");
        }
        return -ENOTSUP;
    }

    ret = read_item(bs, s, m.file_parameters_entry, &s->params, sizeof(s->params), errp);
    if (ret < 0) {
        return ret;
    }
    if (s->params.data_bits & VHDX_PARAMS_HAS_PARENT) {
        error_setg(errp, "The VHDX image has a parent but no parent locator");
        return -EINVAL;
    }
    s->block_size = s->params.block_size;
    if ((ret = read_item(bs, s, m.virtual_disk_size_entry, &s->virtual_disk_size, 8, errp)) < 0 ||
        (ret = read_item(bs, s, m.logical_sector_size_entry, &s->logical_sector_size, 4, errp)) <
            0 ||
        (ret = read_item(bs, s, m.phys_sector_size_entry, &s->physical_sector_size, 4, errp)) < 0) {
        return ret;
    }
    // Together with the smallest block size this bounds the number of blocks. At 64 TiB and 1 MiB
    // per block there are 67108864 of them, well within the 32 bits of bat_entries.
    if (s->virtual_disk_size > VHDX_MAX_IMAGE_SIZE) {
        error_setg(errp, "The VHDX virtual disk is larger than 64 TiB");
        return -EFBIG;
    }
    if (s->block_size < VHDX_BLOCK_SIZE_MIN || s->block_size > VHDX_BLOCK_SIZE_MAX) {
        error_setg(errp, "Invalid VHDX block size %u", s->block_size);
        return -EINVAL;
    }
    if (s->logical_sector_size != 512) {
        error_setg(errp, "VHDX logical sector size %u is not supported", s->logical_sector_size);
        return -ENOTSUP;
    }
    // The bit counts below, and the shift in vhdx_calc_bat_entries, only stand for the block size
    // when it is a power of two.
    if (!is_power_of_2(s->block_size)) {
        error_setg(errp, "Invalid VHDX block size %u", s->block_size);
        return -EINVAL;
    }
    // With 32 MiB blocks there are 65536 sectors to a block and 128 blocks to a chunk, so
    // sectors_per_block_bits is 16, chunk_ratio_bits 7 and block_size_bits 25.
    s->sectors_per_block = s->block_size / 512;
    s->chunk_ratio = (1ULL << 32) / s->block_size;
    s->logical_sector_size_bits = 9;
    s->sectors_per_block_bits = (uint32_t)ctz32(s->sectors_per_block);
    s->chunk_ratio_bits = (uint32_t)ctz64(s->chunk_ratio);
    s->block_size_bits = (uint32_t)ctz32(s->block_size);
    bs->total_sectors = (int64_t)(s->virtual_disk_size / 512);
    s->bat_entries = vhdx_calc_bat_entries(s->virtual_disk_size, s->block_size);
    return 0;
}

} // namespace

// The problems of the table: every fully present block must lie inside
// the file and off the log and the regions.
int vhdx_check_bat_entries(BlockDriverState *bs, int *errcnt)
{
    BDRVVHDXState *s = static_cast<BDRVVHDXState *>(bs->opaque);
    int64_t length = bdrv_getlength(bs->file->bs);
    if (length < 0) {
        error_report("Could not determinate VHDX image file size.");
        return (int)length;
    }
    uint64_t disk = (uint64_t)bs->total_sectors * 512;
    uint64_t payblocks = s->chunk_ratio;
    int ret = 0;
    for (uint32_t i = 0; i < s->bat_entries; i++) {
        if ((s->bat[i] & VHDX_BAT_STATE_BIT_MASK) != PAYLOAD_BLOCK_FULLY_PRESENT) {
            continue;
        }
        uint64_t offset = s->bat[i] & VHDX_BAT_FILE_OFF_MASK;
        uint64_t guest = (uint64_t)i * s->block_size;
        // The last block needs to be in the file only as far as the disk reaches. On a 100 MiB
        // disk with 32 MiB blocks, entry 3 starts at 96 MiB and needs just 4 MiB.
        uint64_t block_end =
            offset + MIN((uint64_t)s->block_size, disk >= guest ? disk - guest : UINT64_MAX);
        bool bad = false;
        // Marks offsets whose block would end beyond INT64_MAX. The test on bad further down then
        // keeps them away from vhdx_region_check, which adds offset and length without a test of
        // its own.
        if (offset > (uint64_t)INT64_MAX - s->block_size) {
            error_report("VHDX BAT entry %llu offset overflow.", (unsigned long long)i);
            bad = true;
        }
        if (offset >= (uint64_t)length) {
            error_report("VHDX BAT entry %llu start offset %llu points after end of file (%lli). "
                         "Image has probably been truncated.",
                         (unsigned long long)i, (unsigned long long)offset, (long long)length);
            bad = true;
        } else if (block_end > (uint64_t)length) {
            error_report("VHDX BAT entry %llu end offset %llu points after end of file (%lli). "
                         "Image has probably been truncated.",
                         (unsigned long long)i, (unsigned long long)(block_end - 1),
                         (long long)length);
            bad = true;
        }
        if (payblocks) {
            payblocks--;
            if (!bad && vhdx_region_check(s, offset, s->block_size) < 0) {
                bad = true;
            }
        } else {
            payblocks = s->chunk_ratio;
        }
        if (bad) {
            ret = -EINVAL;
            // Without a counter the first problem ends the check, which is enough for an open.
            // With one, the loop goes on and counts each bad entry once, even if several messages
            // were printed for it.
            if (!errcnt) {
                return ret;
            }
            (*errcnt)++;
        }
    }
    return ret;
}

namespace
{

// Used for a regular close and also by vhdx_open when one of its later steps fails, so it can meet
// a state that is only partly filled. The pointers are cleared so that none is left pointing at
// freed memory.
void vhdx_close(BlockDriverState *bs)
{
    BDRVVHDXState *s = static_cast<BDRVVHDXState *>(bs->opaque);
    zuvo_vfree(s->headers[0]);
    zuvo_vfree(s->headers[1]);
    zuvo_vfree(s->bat);
    zuvo_vfree(s->log.hdr);
    s->headers[0] = s->headers[1] = nullptr;
    s->bat = nullptr;
    s->log.hdr = nullptr;
    delete s->regions;
    s->regions = nullptr;
    migrate_del_blocker(&s->migration_blocker);
}

int open_image(BlockDriverState *bs, BDRVVHDXState *s, int flags, Error **errp);

int vhdx_open(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    BDRVVHDXState *s = static_cast<BDRVVHDXState *>(bs->opaque);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    // Must be set before open_image, since a log replay in there already asks whether this is the
    // first write.
    s->first_visible_write = true;
    // Cleared early because vhdx_close frees the table even when the open fails before it was
    // allocated.
    s->bat = nullptr;
    zuvo_co_mutex_init(&s->lock);
    // Has to exist before vhdx_parse_header, which registers the log in it.
    s->regions = new std::vector<VHDXRegionEntry>();

    bdrv_graph_rdlock_main_loop();
    ret = open_image(bs, s, flags, errp);
    // Released before the result is looked at, so vhdx_close runs without the lock on the failure
    // path too.
    bdrv_graph_rdunlock_main_loop();
    if (ret < 0) {
        vhdx_close(bs);
        return ret;
    }
    // The blocker stays in the state for as long as the image is open, and vhdx_close takes it
    // away.
    error_setg(&s->migration_blocker,
               "The vhdx format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    ret = migrate_add_blocker_normal(&s->migration_blocker, errp);
    if (ret < 0) {
        vhdx_close(bs);
    }
    return ret;
}

// The open's steps after the file child, under the graph lock.
int open_image(BlockDriverState *bs, BDRVVHDXState *s, int flags, Error **errp)
{
    int ret;
    s->headers[0] = static_cast<VHDXHeader *>(zuvo_blockalign(bs->file->bs, sizeof(VHDXHeader)));
    s->headers[1] = static_cast<VHDXHeader *>(zuvo_blockalign(bs->file->bs, sizeof(VHDXHeader)));
    char sig[8];
    bool flushed = false;
    ret = bdrv_pread(bs->file, 0, 8, sig, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read the VHDX file identifier");
        return ret;
    }
    // Tested before anything else is read, so that a file of another format gets a clear message
    // instead of one about its headers.
    if (memcmp(sig, "vhdxfile", 8)) {
        error_setg(errp, "Not a VHDX image");
        ret = -EINVAL;
        return ret;
    }
    // Needed before the log is parsed, because a replay rewrites the headers and stores this GUID
    // in them.
    vhdx_guid_generate(&s->session_guid);
    ret = vhdx_parse_header(bs, s, errp);
    if (ret < 0) {
        return ret;
    }
    ret = vhdx_parse_log(bs, s, &flushed, errp);
    if (ret < 0) {
        return ret;
    }
    // Remembered for vhdx_co_check, which reports the replay as a repaired problem.
    s->log_replayed_on_open = flushed;
    ret = vhdx_open_region_tables(bs, s, errp);
    if (ret < 0) {
        return ret;
    }
    ret = vhdx_parse_metadata(bs, s, errp);
    if (ret < 0) {
        return ret;
    }
    s->bat_offset = s->bat_rt.file_offset;
    // The division counts whole entries only; a table of 1 MiB has room for 131072. It ensures
    // that an index below bat_entries stays inside the buffer allocated further down.
    if (s->bat_rt.length / sizeof(uint64_t) < s->bat_entries) {
        error_setg(errp, "The VHDX block allocation table is too small for the disk");
        ret = -EINVAL;
        return ret;
    }
    {
        // The table is read whole: it must be in the file.
        int64_t length = bdrv_getlength(bs->file->bs);
        // This also keeps the allocation that follows no larger than the file. The sum cannot
        // wrap, as vhdx_open_region_tables has bounded it.
        if (length < 0 || s->bat_offset + s->bat_rt.length > (uint64_t)length) {
            error_setg(errp, "The VHDX block allocation table lies beyond the end of the file");
            return -EINVAL;
        }
    }
    // At least one byte is asked for, so that a null result means a failed allocation and not an
    // empty table.
    s->bat = static_cast<uint64_t *>(
        zuvo_try_blockalign(bs->file->bs, s->bat_rt.length ? s->bat_rt.length : 1));
    if (!s->bat) {
        error_setg(errp, "Could not allocate the VHDX block allocation table");
        ret = -ENOMEM;
        return ret;
    }
    ret = bdrv_pread(bs->file, (int64_t)s->bat_offset, s->bat_rt.length, s->bat, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read the VHDX block allocation table");
        return ret;
    }
    // An open for checking skips this test, because vhdx_co_check must be able to open a damaged
    // image in order to count its problems.
    if (!(flags & BDRV_OPEN_CHECK)) {
        ret = vhdx_check_bat_entries(bs, nullptr);
        if (ret < 0) {
            error_setg(errp, "The VHDX block allocation table is corrupt");
            return ret;
        }
    }
    return 0;
}

// Accepts a reopen without looking at the new options or changing the driver's state.
int vhdx_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

void vhdx_refresh_limits(BlockDriverState *bs, Error **)
{
    // Matches the 512-byte logical sector, the one size that vhdx_parse_metadata accepts.
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

int coroutine_fn vhdx_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    // The cast loses nothing, because the block size was limited to VHDX_BLOCK_SIZE_MAX when the
    // image was opened.
    bdi->cluster_size = (int)static_cast<BDRVVHDXState *>(bs->opaque)->block_size;
    return 0;
}

// Judges the image by its first block. If that one is fully present, its contents come from the
// file below, and so does the answer; otherwise the image reads as zeroes where nothing was
// written. The test for an empty table comes first because bat[0] does not exist then.
bool vhdx_has_zero_init(BlockDriverState *bs)
{
    BDRVVHDXState *s = static_cast<BDRVVHDXState *>(bs->opaque);
    if (!s->bat_entries) {
        return true;
    }
    if ((s->bat[0] & VHDX_BAT_STATE_BIT_MASK) == PAYLOAD_BLOCK_FULLY_PRESENT) {
        return bdrv_has_zero_init(bs->file->bs) != 0;
    }
    return true;
}

int coroutine_fn vhdx_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode)
{
    BDRVVHDXState *s = static_cast<BDRVVHDXState *>(bs->opaque);
    if (s->log_replayed_on_open) {
        result->corruptions_fixed++;
    }
    // Passing the counter makes the check run through the whole table instead of stopping at the
    // first bad entry. The findings go into RESULT, not into the return value.
    vhdx_check_bat_entries(bs, &result->corruptions);
    return 0;
}

// Collects the driver's entry points in one table. The instance size is that of the state which
// the functions above take from bs->opaque, so the two must name the same type.
BlockDriver vhdx_driver()
{
    BlockDriver drv;
    drv.format_name = "vhdx";
    drv.instance_size = sizeof(BDRVVHDXState);
    drv.is_format = true;
    drv.create_opts = &vhdx_create_opts;
    drv.bdrv_probe = vhdx_probe;
    drv.bdrv_open = vhdx_open;
    drv.bdrv_close = vhdx_close;
    drv.bdrv_reopen_prepare = vhdx_reopen_prepare;
    drv.bdrv_refresh_limits = vhdx_refresh_limits;
    drv.bdrv_co_create = vhdx_co_create;
    drv.bdrv_co_create_opts = vhdx_co_create_opts;
    drv.bdrv_co_readv = vhdx_co_readv;
    drv.bdrv_co_writev = vhdx_co_writev;
    drv.bdrv_has_zero_init = vhdx_has_zero_init;
    drv.bdrv_child_perm = bdrv_default_perms;
    drv.bdrv_co_get_info = vhdx_co_get_info;
    drv.bdrv_co_check = vhdx_co_check;
    return drv;
}

} // namespace

// Lives as long as the program, because bdrv_register is handed its address.
BlockDriver bdrv_vhdx = vhdx_driver();

static void bdrv_vhdx_init(void)
{
    bdrv_register(&bdrv_vhdx);
}

block_init(bdrv_vhdx_init);
