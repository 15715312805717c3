// The VMDK image driver: a descriptor naming extents (flat files, hosted
// sparse files with grain directories and tables, optionally
// stream-optimized, VMFS sparse and SESparse files), grain mapping and
// I/O, and creation of the five creatable subformats. Every on-disk record
// is little-endian and untrusted.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "util/coroutine.h"
#include "util/option.h"

// Holds what the parts of the driver share: the creation entry points, packed images of the
// on-disk records, and the in-memory state reached through a node's opaque pointer. The
// static_asserts pin each record's size, so a record can be transferred as raw bytes and its
// fields then passed through the le helpers. One BDRVVmdkState per node owns a lock and an array
// of VmdkExtent, and every extent has its own file child, tables and cache. vmdk_fill_io_ops
// receives the driver table as an argument, which lets the I/O callbacks be defined apart from the
// code that builds the table.
extern BlockDriver bdrv_vmdk;
extern ZuvoOptsList vmdk_create_opts;

int coroutine_fn vmdk_co_create(BlockdevCreateOptions *opts, Error **errp);
int coroutine_fn vmdk_co_create_opts(BlockDriver *drv, const char *filename, ZuvoOpts *opts,
                                     Error **errp);

namespace vmdk
{

// The on-disk records are little-endian, as is every host this builds on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
// These helpers return their argument unchanged, which is right only under the static_assert
// above. Calling them still matters, since they mark where a value crosses between disk and host
// order.
inline uint16_t le16_to_cpu(uint16_t v)
{
    return v;
}
inline uint32_t le32_to_cpu(uint32_t v)
{
    return v;
}
inline uint64_t le64_to_cpu(uint64_t v)
{
    return v;
}
inline uint32_t cpu_to_le32(uint32_t v)
{
    return v;
}
inline uint64_t cpu_to_le64(uint64_t v)
{
    return v;
}

// The first letter sits in the top byte, so this is the value of the bytes C, O, W, D read as
// big-endian. A plain little-endian load of those bytes gives 0x44574F43 and would not match.
// VMDK4_MAGIC is built the same way.
constexpr uint32_t VMDK3_MAGIC = ('C' << 24) | ('O' << 16) | ('W' << 8) | 'D';
constexpr uint32_t VMDK4_MAGIC = ('K' << 24) | ('D' << 16) | ('M' << 8) | 'V';
constexpr uint32_t VMDK4_COMPRESSION_DEFLATE = 1;
constexpr uint32_t VMDK4_FLAG_NL_DETECT = 1 << 0;
constexpr uint32_t VMDK4_FLAG_RGD = 1 << 1;
constexpr uint32_t VMDK4_FLAG_ZERO_GRAIN = 1 << 2;
constexpr uint32_t VMDK4_FLAG_COMPRESS = 1 << 16;
constexpr uint32_t VMDK4_FLAG_MARKER = 1 << 17;
// All ones is a marker and no usable offset, so it has to be compared before any arithmetic:
// scaling it to bytes would wrap around 64 bits.
constexpr uint64_t VMDK4_GD_AT_END = 0xffffffffffffffffULL;
// In 512-byte sectors this is 2 TiB.
constexpr int64_t VMDK_EXTENT_MAX_SECTORS = 1LL << 32;
constexpr uint32_t VMDK_GTE_ZEROED = 1;
constexpr int L2_CACHE_SIZE = 16;
constexpr int SECTOR_BITS = 9;
constexpr size_t DESC_SIZE = 20 * 512;
// One byte short of 1 MiB, which leaves room for a terminating zero in a 1 MiB buffer.
constexpr int64_t DESC_READ_MAX = 0xFFFFF;
// 0x200000 sectors of 512 bytes make 1 GiB.
constexpr uint64_t MAX_GRAIN_SECTORS = 0x200000;
// Bounds the table allocation: 0x2000000 entries take 128 MiB at 4 bytes each and 256 MiB at 8
// bytes each.
constexpr uint32_t MAX_L1_SIZE = 0x2000000;

// All results but VMDK_OK are negative, so a bare "less than zero" test lumps holes and zeroed
// grains together with real errors. Compare against the single values.
enum { VMDK_OK = 0, VMDK_ERROR = -1, VMDK_UNALLOC = -2, VMDK_ZEROED = -3 };

struct __attribute__((packed)) VMDK3Header {
    uint32_t version;
    uint32_t flags;
    uint32_t disk_sectors;
    uint32_t granularity;
    uint32_t l1dir_offset;
    uint32_t l1dir_size;
    uint32_t file_sectors;
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors_per_track;
};
static_assert(sizeof(VMDK3Header) == 40);

// The fields start after the 4-byte magic, so a field's place in the file is its struct offset
// plus 4. Packing is essential: rgd_offset lies at struct offset 44, which is no multiple of 8,
// and padding would shift it and all that follows.
struct __attribute__((packed)) VMDK4Header {
    uint32_t version;
    uint32_t flags;
    uint64_t capacity;
    uint64_t granularity;
    uint64_t desc_offset;
    uint64_t desc_size;
    uint32_t num_gtes_per_gt;
    uint64_t rgd_offset;
    uint64_t gd_offset;
    uint64_t grain_offset;
    char filler[1];
    char check_bytes[4];
    uint16_t compressAlgorithm;
};
static_assert(sizeof(VMDK4Header) == 75);

struct __attribute__((packed)) VMDKSESparseConstHeader {
    uint64_t magic;
    uint64_t version;
    uint64_t capacity;
    uint64_t grain_size;
    uint64_t grain_table_size;
    uint64_t flags;
    uint64_t reserved1;
    uint64_t reserved2;
    uint64_t reserved3;
    uint64_t reserved4;
    uint64_t volatile_header_offset;
    uint64_t volatile_header_size;
    uint64_t journal_header_offset;
    uint64_t journal_header_size;
    uint64_t journal_offset;
    uint64_t journal_size;
    uint64_t grain_dir_offset;
    uint64_t grain_dir_size;
    uint64_t grain_tables_offset;
    uint64_t grain_tables_size;
    uint64_t free_bitmap_offset;
    uint64_t free_bitmap_size;
    uint64_t backmap_offset;
    uint64_t backmap_size;
    uint64_t grains_offset;
    uint64_t grains_size;
    uint8_t pad[304];
};
static_assert(sizeof(VMDKSESparseConstHeader) == 512);

struct __attribute__((packed)) VMDKSESparseVolatileHeader {
    uint64_t magic;
    uint64_t free_gt_number;
    uint64_t next_txn_seq_number;
    uint64_t replay_journal;
    uint8_t pad[480];
};
static_assert(sizeof(VMDKSESparseVolatileHeader) == 512);

// Packed to 12 bytes; natural alignment would round the size up to 16.
struct __attribute__((packed)) VmdkGrainMarker {
    uint64_t lba;
    uint32_t size;
};
static_assert(sizeof(VmdkGrainMarker) == 12);

struct __attribute__((packed)) EosMarker {
    uint64_t val;
    uint32_t size;
    uint32_t type;
    uint8_t pad[496];
};
static_assert(sizeof(EosMarker) == 512);

enum {
    MARKER_END_OF_STREAM = 0,
    MARKER_GRAIN_TABLE = 1,
    MARKER_GRAIN_DIRECTORY = 2,
    MARKER_FOOTER = 3
};

struct VmdkExtent {
    BdrvChild *file;
    bool flat;
    bool compressed;
    bool has_marker;
    bool has_zero_grain;
    bool sesparse;
    uint64_t sesparse_l2_tables_offset;
    uint64_t sesparse_clusters_offset;
    int32_t entry_size;
    int version;
    int64_t sectors;
    int64_t end_sector;
    int64_t flat_start_offset;
    int64_t l1_table_offset;
    int64_t l1_backup_table_offset;
    // Untyped because the entry width is a property of the extent, kept in entry_size, and
    // l2_cache is untyped likewise. Cast according to that width before indexing. The backup table
    // is declared with 32-bit entries.
    void *l1_table;
    uint32_t *l1_backup_table;
    unsigned int l1_size;
    uint64_t l1_entry_sectors;
    unsigned int l2_size;
    void *l2_cache;
    uint32_t l2_cache_offsets[L2_CACHE_SIZE];
    uint32_t l2_cache_counts[L2_CACHE_SIZE];
    int64_t cluster_sectors;
    int64_t next_cluster_sector;
    char *type;
};

struct BDRVVmdkState {
    CoMutex lock;
    uint64_t desc_offset;
    bool cid_updated;
    bool cid_checked;
    uint32_t cid;
    uint32_t parent_cid;
    int num_extents;
    VmdkExtent *extents;
    Error *migration_blocker;
    char *create_type;
    // Set while an extent file named by a descriptor is opened: such a
    // file may not be a descriptor itself.
    bool in_extent;
};

struct VmdkMetaData {
    unsigned int l1_index;
    unsigned int l2_index;
    unsigned int l2_offset;
    bool new_allocation;
    void *l2_cache_entry;
};

// The cast is unchecked, so pass only nodes opened with this driver.
inline BDRVVmdkState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVVmdkState *>(bs->opaque);
}

// Descriptor reading shared by open, the I/O path and creation.
int vmdk_read_cid(BlockDriverState *bs, int parent, uint32_t *pcid);
// Marked coroutine_fn, unlike the read above, so it may be called only from coroutine context.
int coroutine_fn vmdk_write_cid(BlockDriverState *bs, uint32_t cid);

// The I/O half of the driver table.
void vmdk_fill_io_ops(BlockDriver *drv);

} // namespace vmdk
