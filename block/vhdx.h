// The VHDX image driver's private records and state: every on-disk
// structure little-endian and packed, the image state, and the entry
// points shared by the open (vhdx.cc), the metadata log (vhdx-log.cc) and
// the I/O and creation (vhdx-io.cc).
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "util/coroutine.h"
#include "util/host-utils.h"
#include "util/option.h"

#include <vector>

// Fixes the byte layout of a VHDX image and the in-memory state built around it. The constants
// place the identifier, both headers and both region tables in the first 1 MiB of the file. The
// packed records describe those structures, the metadata table and the log, and a static_assert
// pins the size of each, since a changed field would shift what is read from disk. BDRVVHDXState
// ties the parsed records to the values derived from them, and most functions declared at the end
// take it as their shared context.
constexpr uint64_t VHDX_FILE_ID_OFFSET = 0;
constexpr uint64_t VHDX_HEADER1_OFFSET = 64 * KiB;
// The second header and second region table each start 64 KiB after the first, so the copies never
// share a sector and one can survive a torn write to the other.
constexpr uint64_t VHDX_HEADER2_OFFSET = 128 * KiB;
constexpr uint64_t VHDX_REGION_TABLE_OFFSET = 192 * KiB;
constexpr uint64_t VHDX_REGION_TABLE2_OFFSET = 256 * KiB;
constexpr uint64_t VHDX_HEADER_BLOCK_SIZE = 4 * KiB;
constexpr uint64_t VHDX_HEADER_SECTION_END = 1 * MiB;
constexpr uint64_t VHDX_REGION_TABLE_SIZE = 64 * KiB;
// Bounded by the 64 KiB table: the 16-byte header plus 2047 entries of 32 bytes is 65520 bytes,
// and one more entry would no longer fit.
constexpr uint32_t VHDX_REGION_ENTRY_MAX = 2047;
constexpr uint64_t VHDX_METADATA_TABLE_MAX_SIZE = 64 * KiB;
// Here the header takes 32 bytes, so 32 + 2047 * 32 is exactly 65536, the whole table.
constexpr uint32_t VHDX_METADATA_ENTRY_MAX = 2047;
constexpr uint64_t VHDX_MAX_IMAGE_SIZE = 64 * TiB;
constexpr uint32_t VHDX_BLOCK_SIZE_MIN = 1 * MiB;
constexpr uint32_t VHDX_BLOCK_SIZE_MAX = 256 * MiB;
constexpr uint32_t VHDX_LOG_SECTOR_SIZE = 4096;
constexpr uint32_t VHDX_LOG_MIN_SIZE = 1 * MiB;
// A BAT entry packs a file offset and a state into 64 bits. Offsets are multiples of 1 MiB, which
// leaves the low 20 bits free: 0x300006 is offset 0x300000 (3 MiB) with state 6.
constexpr uint64_t VHDX_BAT_FILE_OFF_MASK = 0xFFFFFFFFFFF00000ULL;
constexpr uint64_t VHDX_BAT_STATE_BIT_MASK = 0x07;

constexpr uint32_t VHDX_HEADER_SIGNATURE = 0x64616568;              // "head"
constexpr uint32_t VHDX_REGION_SIGNATURE = 0x69676572;              // "regi"
constexpr uint64_t VHDX_METADATA_SIGNATURE = 0x617461646174656DULL; // "metadata"
constexpr uint32_t VHDX_LOG_SIGNATURE = 0x65676F6C;                 // "loge"
constexpr uint32_t VHDX_LOG_DESC_SIGNATURE = 0x63736564;            // "desc"
constexpr uint32_t VHDX_LOG_ZERO_SIGNATURE = 0x6F72657A;            // "zero"
constexpr uint32_t VHDX_LOG_DATA_SIGNATURE = 0x61746164;            // "data"

// Payload block states.
enum {
    PAYLOAD_BLOCK_NOT_PRESENT = 0,
    PAYLOAD_BLOCK_UNDEFINED = 1,
    PAYLOAD_BLOCK_ZERO = 2,
    PAYLOAD_BLOCK_UNMAPPED = 3,
    // Unmapped has two values, 3 and 5, and 4 has no name, so a test for unmapped must accept
    // both.
    PAYLOAD_BLOCK_UNMAPPED_v095 = 5,
    PAYLOAD_BLOCK_FULLY_PRESENT = 6,
    PAYLOAD_BLOCK_PARTIALLY_PRESENT = 7,
};
// State of a sector bitmap entry, not a payload entry. It equals PAYLOAD_BLOCK_FULLY_PRESENT, so
// the state alone does not tell the two kinds apart; the entry's position in the BAT does.
constexpr uint64_t SB_BLOCK_PRESENT = 6;

enum VHDXImageType { VHDX_TYPE_DYNAMIC = 0, VHDX_TYPE_FIXED = 1, VHDX_TYPE_DIFFERENCING = 2 };

// Metadata presence bits.
enum {
    META_FILE_PARAMETER_PRESENT = 0x01,
    META_VIRTUAL_DISK_SIZE_PRESENT = 0x02,
    META_PAGE_83_PRESENT = 0x04,
    META_LOGICAL_SECTOR_SIZE_PRESENT = 0x08,
    META_PHYS_SECTOR_SIZE_PRESENT = 0x10,
    META_PARENT_LOCATOR_PRESENT = 0x20,
    // The first five bits only. The parent locator (0x20) is left out because only differencing
    // images carry one, so a mask that includes it is 0x3F and not equal to this value.
    META_ALL_PRESENT = 0x1F,
};

constexpr uint32_t VHDX_PARAMS_LEAVE_BLOCKS_ALLOCED = 0x01;
constexpr uint32_t VHDX_PARAMS_HAS_PARENT = 0x02;
// These bits belong to the data_bits of a metadata table entry, while the two above belong to
// VHDXFileParameters, so the repeated 0x02 is no clash.
constexpr uint32_t VHDX_META_FLAGS_IS_VIRTUAL_DISK = 0x02;
constexpr uint32_t VHDX_META_FLAGS_IS_REQUIRED = 0x04;
constexpr uint32_t VHDX_REGION_REQUIRED = 0x01;

struct __attribute__((packed)) MSGUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(MSGUID) == 16);

// Compares raw bytes, which works because the packed struct has no padding. Both sides must be in
// the same byte order, or equal GUIDs compare as different on a big-endian host.
inline bool guid_eq(const MSGUID &a, const MSGUID &b)
{
    return !memcmp(&a, &b, sizeof(a));
}

extern const MSGUID bat_guid, metadata_guid, file_param_guid, virtual_size_guid, page83_guid,
    logical_sector_guid, phys_sector_guid, parent_locator_guid;

struct __attribute__((packed)) VHDXHeader {
    uint32_t signature;
    uint32_t checksum;
    // Of two valid headers, the one with the higher number is current.
    uint64_t sequence_number;
    MSGUID file_write_guid;
    MSGUID data_write_guid;
    // Ties the header to its log: an entry belongs to the active log only if its own log_guid
    // matches.
    MSGUID log_guid;
    uint16_t log_version;
    uint16_t version;
    uint32_t log_length;
    uint64_t log_offset;
};
static_assert(sizeof(VHDXHeader) == 80);

struct __attribute__((packed)) VHDXRegionTableHeader {
    uint32_t signature;
    uint32_t checksum;
    uint32_t entry_count;
    uint32_t reserved;
};
static_assert(sizeof(VHDXRegionTableHeader) == 16);

struct __attribute__((packed)) VHDXRegionTableEntry {
    MSGUID guid;
    uint64_t file_offset;
    uint32_t length;
    uint32_t data_bits;
};
static_assert(sizeof(VHDXRegionTableEntry) == 32);

struct __attribute__((packed)) VHDXMetadataTableHeader {
    uint64_t signature;
    uint16_t reserved;
    uint16_t entry_count;
    uint32_t reserved2[5];
};
static_assert(sizeof(VHDXMetadataTableHeader) == 32);

struct __attribute__((packed)) VHDXMetadataTableEntry {
    MSGUID item_id;
    uint32_t offset;
    uint32_t length;
    uint32_t data_bits;
    uint32_t reserved2;
};
static_assert(sizeof(VHDXMetadataTableEntry) == 32);

struct __attribute__((packed)) VHDXFileParameters {
    uint32_t block_size;
    uint32_t data_bits;
};
static_assert(sizeof(VHDXFileParameters) == 8);

// Descriptors follow this header directly, so the first 4096-byte sector of an entry holds (4096 -
// 64) / 32 = 126 of them and each further descriptor sector 128.
struct __attribute__((packed)) VHDXLogEntryHeader {
    uint32_t signature;
    uint32_t checksum;
    uint32_t entry_length;
    uint32_t tail;
    uint64_t sequence_number;
    uint32_t descriptor_count;
    uint32_t reserved;
    MSGUID log_guid;
    uint64_t flushed_file_offset;
    uint64_t last_file_offset;
};
static_assert(sizeof(VHDXLogEntryHeader) == 64);

struct __attribute__((packed)) VHDXLogDescriptor {
    uint32_t signature;
    // The signature selects the union member: a "zero" descriptor uses reserved and zero_length, a
    // "desc" one uses trailing_bytes and leading_bytes.
    union {
        uint32_t reserved;
        uint32_t trailing_bytes;
    };
    union {
        uint64_t zero_length;
        uint64_t leading_bytes;
    };
    uint64_t file_offset;
    uint64_t sequence_number;
};
static_assert(sizeof(VHDXLogDescriptor) == 32);

struct __attribute__((packed)) VHDXLogDataSector {
    uint32_t data_signature;
    uint32_t sequence_high;
    // The signature and sequence fields displace 12 bytes of the 4096-byte sector being logged.
    // Its first 8 and last 4 bytes travel in the descriptor's leading_bytes and trailing_bytes,
    // and replay must put all three pieces together.
    uint8_t data[4084];
    // The two halves of the sequence number sit at opposite ends of the sector, so a partly
    // written sector shows up as a mismatch with the descriptor.
    uint32_t sequence_low;
};
static_assert(sizeof(VHDXLogDataSector) == 4096);

struct VHDXMetadataEntries {
    VHDXMetadataTableEntry file_parameters_entry;
    VHDXMetadataTableEntry virtual_disk_size_entry;
    VHDXMetadataTableEntry page83_data_entry;
    VHDXMetadataTableEntry logical_sector_size_entry;
    VHDXMetadataTableEntry phys_sector_size_entry;
    VHDXMetadataTableEntry parent_locator_entry;
    uint16_t present;
};

struct VHDXLogEntries {
    uint64_t offset;
    uint64_t length;
    uint32_t write;
    uint32_t read;
    VHDXLogEntryHeader *hdr;
    void *desc_buffer;
    uint64_t sequence;
    uint32_t tail;
};

struct VHDXRegionEntry {
    uint64_t start;
    uint64_t end;
};

struct VHDXSectorInfo {
    uint32_t bat_idx;
    uint32_t sectors_avail;
    uint32_t bytes_left;
    uint32_t bytes_avail;
    uint64_t file_offset;
    uint64_t block_offset;
};

struct BDRVVHDXState {
    CoMutex lock;
    int curr_header;
    VHDXHeader *headers[2];
    VHDXRegionTableHeader rt;
    VHDXRegionTableEntry bat_rt;
    VHDXRegionTableEntry metadata_rt;
    VHDXMetadataTableHeader metadata_hdr;
    VHDXMetadataEntries metadata_entries;
    VHDXFileParameters params;
    uint32_t block_size;
    uint32_t block_size_bits;
    uint32_t sectors_per_block;
    uint32_t sectors_per_block_bits;
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
    // Payload blocks covered by one sector bitmap block: 2^23 * logical sector size / block size.
    // With 512-byte sectors and 32 MiB blocks that is 128, and the BAT has a bitmap entry after
    // every 128 payload entries.
    uint64_t chunk_ratio;
    uint32_t chunk_ratio_bits;
    uint32_t logical_sector_size_bits;
    uint32_t bat_entries;
    uint64_t *bat;
    uint64_t bat_offset;
    bool first_visible_write;
    MSGUID session_guid;
    VHDXLogEntries log;
    Error *migration_blocker;
    bool log_replayed_on_open;
    std::vector<VHDXRegionEntry> *regions;
};

// Checksums: CRC-32C over a block with its 4-byte field at CRC_OFFSET
// taken as zero.
uint32_t vhdx_update_checksum(uint8_t *buf, size_t size, int crc_offset);
uint32_t vhdx_checksum_calc(uint32_t crc, uint8_t *buf, size_t size, int crc_offset);
bool vhdx_checksum_is_valid(uint8_t *buf, size_t size, int crc_offset);

void vhdx_guid_generate(MSGUID *guid);
int vhdx_update_headers(BlockDriverState *bs, BDRVVHDXState *s, bool generate_data_write_guid,
                        MSGUID *log_guid);
int vhdx_user_visible_write(BlockDriverState *bs, BDRVVHDXState *s);
int vhdx_write_header(BdrvChild *file, VHDXHeader *hdr, uint64_t offset, bool read);
void vhdx_region_register(BDRVVHDXState *s, uint64_t start, uint64_t length);
int vhdx_region_check(BDRVVHDXState *s, uint64_t start, uint64_t length);

// The log (vhdx-log.cc).
int vhdx_parse_log(BlockDriverState *bs, BDRVVHDXState *s, bool *flushed, Error **errp);
int coroutine_fn vhdx_log_write_and_flush(BlockDriverState *bs, BDRVVHDXState *s, void *data,
                                          uint32_t length, uint64_t offset);

// I/O and creation (vhdx-io.cc).
void vhdx_block_translate(BDRVVHDXState *s, int64_t sector_num, int nb_sectors,
                          VHDXSectorInfo *sinfo);
int coroutine_fn vhdx_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                               ZUVOIOVector *qiov);
int coroutine_fn vhdx_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                ZUVOIOVector *qiov, int flags);
int coroutine_fn vhdx_co_create(BlockdevCreateOptions *opts, Error **errp);
int coroutine_fn vhdx_co_create_opts(BlockDriver *drv, const char *filename, ZuvoOpts *opts,
                                     Error **errp);
uint32_t vhdx_calc_bat_entries(uint64_t virtual_disk_size, uint32_t block_size);

extern BlockDriver bdrv_vhdx;
extern ZuvoOptsList vhdx_create_opts;
