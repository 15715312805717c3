// The zcow2 image format inside the block layer: the on-disk records of the
// header cluster (big-endian, packed), the state of one open image, and the
// functions the driver's files call on each other.  Private to block/.
#pragma once

#include "block/block-io.h"
#include "util/osdep.h"
#include "block/block_int.h"
#include "util/coroutine.h"
#include "util/queue.h"
#include "zapi/zapi-types-block-core.h"

#include <functional>
#include <type_traits>

#include "crypto/block.h"
#include "block/aio_task.h"

// ---- Byte order of the image file ----
static inline uint16_t zcow2_be16(uint16_t v)
{
    return __builtin_bswap16(v);
}
static inline uint32_t zcow2_be32(uint32_t v)
{
    return __builtin_bswap32(v);
}
static inline uint64_t zcow2_be64(uint64_t v)
{
    return __builtin_bswap64(v);
}

// ---- The header cluster ----
#define ZCOW_MAGIC (('Z' << 24) | ('F' << 16) | ('I' << 8) | 0xfb)

#define ZCOW2_HEADER_V2_SIZE 72
#define ZCOW2_HEADER_SIZE 112
// A version 3 header without the compression type byte.
#define ZCOW2_HEADER_MIN_V3_LENGTH 104
#define ZCOW2_COMPRESSION_TYPE_OFFSET 104
#define ZCOW2_INCOMPAT_OFFSET 72

#define ZCOW2_MIN_CLUSTER_BITS 9
#define ZCOW2_MAX_CLUSTER_BITS 21
#define ZCOW2_MAX_REFCOUNT_ORDER 6
#define ZCOW2_MIN_SUBCLUSTER_SIZE 512
#define ZCOW2_EXTL2_SUBCLUSTERS_PER_CLUSTER 32
#define ZCOW2_MIN_EXTL2_CLUSTER_SIZE 16384

#define ZCOW_MAX_REFTABLE_SIZE (8 * 1024 * 1024)
#define ZCOW_MAX_L1_SIZE (32 * 1024 * 1024)
#define ZCOW_MAX_SNAPSHOTS_SIZE 0x280000
#define ZCOW2_SNAPSHOT_ENTRY_MIN_SIZE 40
#define ZCOW2_BACKING_NAME_MAX 1023

typedef struct __attribute__((packed)) ZCowHeader {
    uint32_t magic = 0;
    uint32_t version = 0;
    uint64_t backing_file_offset = 0;
    uint32_t backing_file_size = 0;
    uint32_t cluster_bits = 0;
    uint64_t size = 0;
    uint32_t crypt_method = 0;
    uint32_t l1_size = 0;
    uint64_t l1_table_offset = 0;
    uint64_t refcount_table_offset = 0;
    uint32_t refcount_table_clusters = 0;
    uint32_t nb_snapshots = 0;
    uint64_t snapshots_offset = 0;
    // Version 3 only.
    uint64_t incompatible_features = 0;
    uint64_t compatible_features = 0;
    uint64_t autoclear_features = 0;
    uint32_t refcount_order = 0;
    uint32_t header_length = 0;
    uint8_t compression_type = 0;
    uint8_t padding[7] = {};
} ZCowHeader;
static_assert(sizeof(ZCowHeader) == ZCOW2_HEADER_SIZE);
static_assert(std::is_standard_layout_v<ZCowHeader>);
static_assert(offsetof(ZCowHeader, incompatible_features) == ZCOW2_INCOMPAT_OFFSET);
static_assert(offsetof(ZCowHeader, compression_type) == ZCOW2_COMPRESSION_TYPE_OFFSET);

typedef struct __attribute__((packed)) ZCowExtension {
    uint32_t magic = 0;
    uint32_t len = 0;
} ZCowExtension;
static_assert(sizeof(ZCowExtension) == 8);

enum {
    ZCOW2_EXT_MAGIC_END = 0,
    ZCOW2_EXT_MAGIC_BACKING_FORMAT = 0xe2792aca,
    ZCOW2_EXT_MAGIC_FEATURE_TABLE = 0x6803f857,
    ZCOW2_EXT_MAGIC_CRYPTO_HEADER = 0x0537be77,
    ZCOW2_EXT_MAGIC_BITMAPS = 0x23852875,
    ZCOW2_EXT_MAGIC_DATA_FILE = 0x44415441,
};

enum {
    ZCOW2_INCOMPAT_DIRTY_BITNR = 0,
    ZCOW2_INCOMPAT_CORRUPT_BITNR = 1,
    ZCOW2_INCOMPAT_DATA_FILE_BITNR = 2,
    ZCOW2_INCOMPAT_COMPRESSION_BITNR = 3,
    ZCOW2_INCOMPAT_EXTL2_BITNR = 4,
    ZCOW2_INCOMPAT_DIRTY = 1 << ZCOW2_INCOMPAT_DIRTY_BITNR,
    ZCOW2_INCOMPAT_CORRUPT = 1 << ZCOW2_INCOMPAT_CORRUPT_BITNR,
    ZCOW2_INCOMPAT_DATA_FILE = 1 << ZCOW2_INCOMPAT_DATA_FILE_BITNR,
    ZCOW2_INCOMPAT_COMPRESSION = 1 << ZCOW2_INCOMPAT_COMPRESSION_BITNR,
    ZCOW2_INCOMPAT_EXTL2 = 1 << ZCOW2_INCOMPAT_EXTL2_BITNR,
    ZCOW2_INCOMPAT_MASK = 0x1f,

    ZCOW2_COMPAT_LAZY_REFCOUNTS_BITNR = 0,
    ZCOW2_COMPAT_LAZY_REFCOUNTS = 1 << ZCOW2_COMPAT_LAZY_REFCOUNTS_BITNR,

    ZCOW2_AUTOCLEAR_BITMAPS_BITNR = 0,
    ZCOW2_AUTOCLEAR_DATA_FILE_RAW_BITNR = 1,
    ZCOW2_AUTOCLEAR_BITMAPS = 1 << ZCOW2_AUTOCLEAR_BITMAPS_BITNR,
    ZCOW2_AUTOCLEAR_DATA_FILE_RAW = 1 << ZCOW2_AUTOCLEAR_DATA_FILE_RAW_BITNR,
    ZCOW2_AUTOCLEAR_MASK = 0x3,
};

enum {
    ZCOW2_FEAT_TYPE_INCOMPATIBLE = 0,
    ZCOW2_FEAT_TYPE_COMPATIBLE = 1,
    ZCOW2_FEAT_TYPE_AUTOCLEAR = 2,
};

typedef struct __attribute__((packed)) Zcow2Feature {
    uint8_t type = 0;
    uint8_t bit = 0;
    char name[46] = {};
} Zcow2Feature;
static_assert(sizeof(Zcow2Feature) == 48);

// The zero bytes behind a feature-name table read from an image, so that a
// walk over its entries always meets an entry whose name starts with zero.
#define ZCOW2_FEATURE_TABLE_SLACK (2 * sizeof(Zcow2Feature))

typedef struct __attribute__((packed)) Zcow2BitmapHeaderExt {
    uint32_t nb_bitmaps = 0;
    uint32_t reserved32 = 0;
    uint64_t bitmap_directory_size = 0;
    uint64_t bitmap_directory_offset = 0;
} Zcow2BitmapHeaderExt;
static_assert(sizeof(Zcow2BitmapHeaderExt) == 24);

#define ZCOW2_MAX_BITMAPS 65535
#define ZCOW2_MAX_BITMAP_DIRECTORY_SIZE (1024 * ZCOW2_MAX_BITMAPS)

// The LUKS header area: big-endian in the extension, host order in memory.
typedef struct __attribute__((packed)) Zcow2CryptoHeaderExtension {
    uint64_t offset = 0;
    uint64_t length = 0;
} Zcow2CryptoHeaderExtension;
static_assert(sizeof(Zcow2CryptoHeaderExtension) == 16);

typedef struct Zcow2UnknownHeaderExtension {
    uint32_t magic;
    uint32_t len;
    ZLIST_ENTRY(Zcow2UnknownHeaderExtension) next;
    uint8_t data[];
} Zcow2UnknownHeaderExtension;

enum {
    ZCOW_CRYPT_NONE = 0,
    ZCOW_CRYPT_AES = 1,
    ZCOW_CRYPT_LUKS = 2,
};

// ---- Metadata overlap kinds ----
typedef enum ZCow2MetadataOverlap {
    ZCOW2_OL_MAIN_HEADER = 0x1,
    ZCOW2_OL_ACTIVE_L1 = 0x2,
    ZCOW2_OL_ACTIVE_L2 = 0x4,
    ZCOW2_OL_REFCOUNT_TABLE = 0x8,
    ZCOW2_OL_REFCOUNT_BLOCK = 0x10,
    ZCOW2_OL_SNAPSHOT_TABLE = 0x20,
    ZCOW2_OL_INACTIVE_L1 = 0x40,
    ZCOW2_OL_INACTIVE_L2 = 0x80,
    ZCOW2_OL_BITMAP_DIRECTORY = 0x100,
    ZCOW2_OL_MAX_BITNR = 9,
} ZCow2MetadataOverlap;

#define ZCOW2_OL_CONSTANT 0x12b
#define ZCOW2_OL_CACHED 0x17f
#define ZCOW2_OL_ALL 0x1ff
#define ZCOW2_OL_DEFAULT ZCOW2_OL_CACHED

typedef enum zcow2_discard_type {
    ZCOW2_DISCARD_NEVER = 0,
    ZCOW2_DISCARD_ALWAYS = 1,
    ZCOW2_DISCARD_REQUEST = 2,
    ZCOW2_DISCARD_SNAPSHOT = 3,
    ZCOW2_DISCARD_OTHER = 4,
    ZCOW2_DISCARD_MAX = 5,
} zcow2_discard_type;

// ---- L2 entries, as far as freeing what one references needs ----
#define ZCOW_OFLAG_COPIED (UINT64_C(1) << 63)
#define ZCOW_OFLAG_COMPRESSED (UINT64_C(1) << 62)
#define ZCOW_OFLAG_ZERO (UINT64_C(1) << 0)
#define L1E_OFFSET_MASK UINT64_C(0x00fffffffffffe00)
#define L2E_OFFSET_MASK UINT64_C(0x00fffffffffffe00)
#define REFT_OFFSET_MASK UINT64_C(0xfffffffffffffe00)

typedef enum ZCow2ClusterType {
    ZCOW2_CLUSTER_UNALLOCATED = 0,
    ZCOW2_CLUSTER_ZERO_PLAIN = 1,
    ZCOW2_CLUSTER_ZERO_ALLOC = 2,
    ZCOW2_CLUSTER_NORMAL = 3,
    ZCOW2_CLUSTER_COMPRESSED = 4,
} ZCow2ClusterType;

typedef enum ZCow2SubclusterType {
    ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN = 0,
    ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC = 1,
    ZCOW2_SUBCLUSTER_ZERO_PLAIN = 2,
    ZCOW2_SUBCLUSTER_ZERO_ALLOC = 3,
    ZCOW2_SUBCLUSTER_NORMAL = 4,
    ZCOW2_SUBCLUSTER_COMPRESSED = 5,
    ZCOW2_SUBCLUSTER_INVALID = 6,
} ZCow2SubclusterType;

// A copy-on-write region of an allocation, relative to its first cluster.
typedef struct Zcow2COWRegion {
    unsigned offset;
    unsigned nb_bytes;
} Zcow2COWRegion;

// One group of clusters a write is allocating (or reusing), in flight
// from the allocation until its L2 entries are linked or it is undone.
struct ZCowL2Meta {
    uint64_t offset;
    uint64_t alloc_offset;
    int nb_clusters;
    bool keep_old_clusters;
    CoQueue dependent_requests;
    Zcow2COWRegion cow_start;
    Zcow2COWRegion cow_end;
    bool skip_cow;
    bool prealloc;
    ZUVOIOVector *data_ziov;
    size_t data_ziov_offset;
    ZCowL2Meta *next;
    ZLIST_ENTRY(ZCowL2Meta) next_in_flight;
};

// One internal snapshot as the table describes it (host order; the L1
// fields come from the file unchecked until the snapshot is used).
struct ZCowSnapshot {
    uint64_t l1_table_offset;
    uint32_t l1_size;
    char *id_str;
    char *name;
    uint64_t disk_size;
    uint64_t vm_state_size;
    uint32_t date_sec;
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;
    uint64_t icount;
    uint32_t extra_data_size;
    // The extra bytes beyond the known 24, kept as they were.
    void *unknown_extra_data;
};

// A table entry's fixed part and the known part of its extra data.
typedef struct __attribute__((packed)) ZCowSnapshotHeader {
    uint64_t l1_table_offset = 0;
    uint32_t l1_size = 0;
    uint16_t id_str_size = 0;
    uint16_t name_size = 0;
    uint32_t date_sec = 0;
    uint32_t date_nsec = 0;
    uint64_t vm_clock_nsec = 0;
    uint32_t vm_state_size = 0;
    uint32_t extra_data_size = 0;
} ZCowSnapshotHeader;
static_assert(sizeof(ZCowSnapshotHeader) == 40);

typedef struct __attribute__((packed)) ZCowSnapshotExtraData {
    uint64_t vm_state_size_large = 0;
    uint64_t disk_size = 0;
    uint64_t icount = 0;
} ZCowSnapshotExtraData;
static_assert(sizeof(ZCowSnapshotExtraData) == 24);

#define ZCOW_MAX_SNAPSHOTS 65536
#define ZCOW_MAX_SNAPSHOT_EXTRA_DATA 1024
#define ZCOW2_MAX_SNAPSHOT_TABLE_SIZE 0x4000000
#define ZCOW2_SNAPSHOT_L1_MAX_SIZE 0x2000000

// One discard of the image file waiting in the image's queue.
struct Zcow2DiscardRegion {
    BlockDriverState *bs;
    uint64_t offset;
    uint64_t bytes;
    ZTAILQ_ENTRY(Zcow2DiscardRegion) next;
};

// ---- State of an open image ----
typedef struct Zcow2Cache Zcow2Cache;
typedef struct ZCowSnapshot ZCowSnapshot;
typedef struct ZCowL2Meta ZCowL2Meta;
typedef struct Zcow2DiscardRegion Zcow2DiscardRegion;
typedef uint64_t Zcow2GetRefcountFunc(const void *refcount_array, uint64_t index);
typedef void Zcow2SetRefcountFunc(void *refcount_array, uint64_t index, uint64_t value);

// The block layer allocates it zeroed with the driver's instance size; its
// constructor never runs, so every member must be valid as zero bytes.
typedef struct BDRVZcow2State {
    int cluster_bits;
    int cluster_size;
    int l2_slice_size;
    int subcluster_bits;
    int subcluster_size;
    int subclusters_per_cluster;
    int l2_bits;
    int l2_size;
    int l1_size;
    int l1_vm_state_index;
    int refcount_block_bits;
    int refcount_block_size;
    int csize_shift;
    int csize_mask;
    uint64_t cluster_offset_mask;
    uint64_t l1_table_offset;
    uint64_t *l1_table;

    Zcow2Cache *l2_table_cache;
    Zcow2Cache *refcount_block_cache;
    Coroutine *cache_clean_timer_co;
    unsigned cache_clean_interval;
    ZuvoCoSleep cache_clean_timer_wake;
    CoQueue cache_clean_timer_exit;

    ZLIST_HEAD(, ZCowL2Meta) cluster_allocs;

    uint64_t *refcount_table;
    uint64_t refcount_table_offset;
    uint32_t refcount_table_size;
    uint32_t max_refcount_table_index;
    uint64_t free_cluster_index;
    uint64_t free_byte_offset;

    CoMutex lock;

    Zcow2CryptoHeaderExtension crypto_header;
    ZCryptoBlockOpenOptions *crypto_opts;
    ZCryptoBlock *crypto;
    bool crypt_physical_offset;
    uint32_t crypt_method_header;

    uint64_t snapshots_offset;
    int snapshots_size;
    unsigned int nb_snapshots;
    ZCowSnapshot *snapshots;

    uint32_t nb_bitmaps;
    uint64_t bitmap_directory_size;
    uint64_t bitmap_directory_offset;

    int flags;
    int zcow_version;
    bool use_lazy_refcounts;
    int refcount_order;
    int refcount_bits;
    uint64_t refcount_max;
    Zcow2GetRefcountFunc *get_refcount;
    Zcow2SetRefcountFunc *set_refcount;

    bool discard_passthrough[ZCOW2_DISCARD_MAX];
    bool discard_no_unref;

    int overlap_check;
    bool signaled_corruption;

    uint64_t incompatible_features;
    uint64_t compatible_features;
    uint64_t autoclear_features;

    size_t unknown_header_fields_size;
    void *unknown_header_fields;
    ZLIST_HEAD(, Zcow2UnknownHeaderExtension) unknown_header_ext;

    ZTAILQ_HEAD(, Zcow2DiscardRegion) discards;
    bool cache_discards;

    char *image_backing_file;
    char *image_backing_format;
    char *image_data_file;

    CoQueue thread_task_queue;
    int nb_threads;

    BdrvChild *data_file;

    bool metadata_preallocation_checked;
    bool metadata_preallocation;

    Zcow2CompressionType compression_type;
} BDRVZcow2State;

static inline bool has_data_file(BlockDriverState *bs)
{
    BDRVZcow2State *s = static_cast<BDRVZcow2State *>(bs->opaque);
    return s->data_file != bs->file;
}

static inline bool has_subclusters(BDRVZcow2State *s)
{
    return s->incompatible_features & ZCOW2_INCOMPAT_EXTL2;
}

static inline size_t l2_entry_size(BDRVZcow2State *s)
{
    return has_subclusters(s) ? 16 : 8;
}

static inline int64_t offset_into_cluster(BDRVZcow2State *s, int64_t offset)
{
    return offset & (s->cluster_size - 1);
}

static inline int64_t start_of_cluster(BDRVZcow2State *s, int64_t offset)
{
    return offset & ~(int64_t)(s->cluster_size - 1);
}

static inline int64_t size_to_clusters(BDRVZcow2State *s, uint64_t size)
{
    return (size + (s->cluster_size - 1)) >> s->cluster_bits;
}

static inline uint64_t offset_to_l1_index(BDRVZcow2State *s, uint64_t offset)
{
    return offset >> (s->l2_bits + s->cluster_bits);
}

static inline int offset_to_l2_index(BDRVZcow2State *s, int64_t offset)
{
    return (int)((offset >> s->cluster_bits) & (s->l2_size - 1));
}

static inline int offset_to_l2_slice_index(BDRVZcow2State *s, int64_t offset)
{
    return (int)((offset >> s->cluster_bits) & (s->l2_slice_size - 1));
}

static inline unsigned offset_to_sc_index(BDRVZcow2State *s, int64_t offset)
{
    return (unsigned)((offset >> s->subcluster_bits) & (s->subclusters_per_cluster - 1));
}

// Entry IDX of an L2 slice as it is on disk (big-endian), in host order.
static inline uint64_t get_l2_entry(BDRVZcow2State *s, const uint64_t *l2_slice, int idx)
{
    return zcow2_be64(l2_slice[(size_t)idx * (l2_entry_size(s) / sizeof(uint64_t))]);
}

// The subcluster bitmap of entry IDX; 0 without extended entries.
static inline uint64_t get_l2_bitmap(BDRVZcow2State *s, const uint64_t *l2_slice, int idx)
{
    return has_subclusters(s) ? zcow2_be64(l2_slice[(size_t)idx * 2 + 1]) : 0;
}

static inline void set_l2_entry(BDRVZcow2State *s, uint64_t *l2_slice, int idx, uint64_t entry)
{
    l2_slice[(size_t)idx * (l2_entry_size(s) / sizeof(uint64_t))] = zcow2_be64(entry);
}

static inline void set_l2_bitmap(BDRVZcow2State *s, uint64_t *l2_slice, int idx, uint64_t bitmap)
{
    assert(has_subclusters(s));
    l2_slice[(size_t)idx * 2 + 1] = zcow2_be64(bitmap);
}

// Subcluster bitmap bits: allocation in the low half, zero in the high half.
static inline uint64_t zcow_sub_alloc_range(unsigned from, unsigned to)
{
    assert(from <= to && to <= 32);
    return to - from == 32 ? UINT64_C(0xffffffff)
                           : ((UINT64_C(1) << (to - from)) - 1) << from;
}
static inline uint64_t zcow_sub_zero_range(unsigned from, unsigned to)
{
    return zcow_sub_alloc_range(from, to) << 32;
}
// Every subcluster reads as zeros, none allocated.
#define ZCOW_L2_BITMAP_ALL_ZEROES (UINT64_C(0xffffffff) << 32)

extern BlockDriver bdrv_zcow2;

// The kind of cluster an L2 entry describes, from the entry alone.
ZCow2ClusterType zcow2_get_cluster_type(BlockDriverState *bs, uint64_t l2_entry);
// The file offset and byte length of a compressed cluster's data.
void zcow2_parse_compressed_l2_entry(BlockDriverState *bs, uint64_t l2_entry, uint64_t *coffset,
                                     int *csize);

// ---- Cluster tables (zcow2-cluster.cc) ----
ZCow2SubclusterType zcow2_get_subcluster_type(BlockDriverState *bs, uint64_t l2_entry,
                                              uint64_t l2_bitmap, unsigned sc_index);
// The type at SC_FROM and how many subclusters from there share it, or
// -EINVAL for an invalid entry.
int zcow2_get_subcluster_range_type(BlockDriverState *bs, uint64_t l2_entry, uint64_t l2_bitmap,
                                    unsigned sc_from, ZCow2SubclusterType *type);
// Lends the L2 slice covering OFFSET of the table at L2_OFFSET.
int coroutine_fn l2_load(BlockDriverState *bs, uint64_t offset, uint64_t l2_offset,
                         uint64_t **l2_slice);
// The mapping of OFFSET: BYTES is cut to one run of one type; HOST_OFFSET is
// the host offset of OFFSET (the raw entry for compressed clusters, 0 when
// nothing is allocated).
int coroutine_fn zcow2_get_host_offset(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                                       uint64_t *host_offset,
                                       ZCow2SubclusterType *subcluster_type);
int coroutine_fn get_cluster_table(BlockDriverState *bs, uint64_t offset, uint64_t **new_l2_slice,
                                   int *new_l2_index);
int coroutine_fn zcow2_grow_l1_table(BlockDriverState *bs, uint64_t min_size, bool exact_size);
int coroutine_fn zcow2_shrink_l1_table(BlockDriverState *bs, uint64_t exact_size);
int coroutine_fn zcow2_write_l1_entry(BlockDriverState *bs, int l1_index);

// ---- Write allocation (zcow2-cluster.cc) ----
// Where BYTES at OFFSET go: BYTES is cut to one contiguous host run at
// HOST_OFFSET; M gets the allocations to link after the data are written.
int coroutine_fn zcow2_alloc_host_offset(BlockDriverState *bs, uint64_t offset,
                                         unsigned int *bytes, uint64_t *host_offset,
                                         ZCowL2Meta **m);
int coroutine_fn zcow2_alloc_cluster_link_l2(BlockDriverState *bs, ZCowL2Meta *m);
void coroutine_fn zcow2_alloc_cluster_abort(BlockDriverState *bs, ZCowL2Meta *m);
void coroutine_fn zcow2_wait_for_dependencies(BlockDriverState *bs, uint64_t guest_offset,
                                              uint64_t bytes);
// Host bytes for a compressed cluster at guest OFFSET: *HOST_OFFSET and the
// L2 entry that will name them, with the guest cluster registered in flight
// (*M) so that overlapping writes wait; nothing is linked yet.  With an
// external data file nothing is allocated (*L2_ENTRY and *M stay empty).
int coroutine_fn zcow2_alloc_compressed_cluster_offset(BlockDriverState *bs, uint64_t offset,
                                                       int compressed_size,
                                                       uint64_t *host_offset, uint64_t *l2_entry,
                                                       ZCowL2Meta **m);
// After the compressed bytes were WRITTEN (or failed to be), links L2_ENTRY
// for the guest cluster at OFFSET, or frees its bytes; M leaves the in-flight
// list and its waiters go on.  Under the image lock.
int coroutine_fn zcow2_link_compressed_cluster(BlockDriverState *bs, uint64_t offset,
                                               uint64_t l2_entry, ZCowL2Meta *m, bool written);

// ---- Discard, zeroing and zero-cluster expansion (zcow2-discard.cc) ----
int coroutine_fn zcow2_cluster_discard(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                       zcow2_discard_type type, bool full_discard);
int coroutine_fn zcow2_subcluster_zeroize(BlockDriverState *bs, uint64_t offset,
                                          uint64_t bytes, int flags);
int coroutine_fn zcow2_expand_zero_clusters(BlockDriverState *bs,
                                            BlockDriverAmendStatusCB *status_cb, void *cb_opaque);

// ---- Compression and cipher workers (zcow2-threads.cc) ----
// The codecs, run in a worker: the compressed length (-ENOMEM when it does
// not fit, -EIO otherwise) / 0 when DEST was filled exactly (else -EIO).
ssize_t zcow2_zlib_compress(void *dest, size_t dest_size, const void *src, size_t src_size);
ssize_t zcow2_zlib_decompress(void *dest, size_t dest_size, const void *src, size_t src_size);
ssize_t zcow2_zstd_compress(void *dest, size_t dest_size, const void *src, size_t src_size);
ssize_t zcow2_zstd_decompress(void *dest, size_t dest_size, const void *src, size_t src_size);
// The image's codec on the worker pool, at most four jobs per image.
ssize_t coroutine_fn zcow2_co_compress(BlockDriverState *bs, void *dest, size_t dest_size,
                                       const void *src, size_t src_size);
ssize_t coroutine_fn zcow2_co_decompress(BlockDriverState *bs, void *dest, size_t dest_size,
                                         const void *src, size_t src_size);
// In-place cipher of LEN bytes (all three multiples of the cipher sector).
int coroutine_fn zcow2_co_encrypt(BlockDriverState *bs, uint64_t host_offset,
                                  uint64_t guest_offset, void *buf, size_t len);
int coroutine_fn zcow2_co_decrypt(BlockDriverState *bs, uint64_t host_offset,
                                  uint64_t guest_offset, void *buf, size_t len);

// ---- Header cluster (zcow2-header.cc) ----
int zcow2_probe(const uint8_t *buf, int buf_size, const char *filename);
int coroutine_fn zcow2_read_extensions(BlockDriverState *bs, uint64_t start_offset,
                                       uint64_t end_offset, void **p_feature_table, int flags,
                                       bool *need_update_header, Error **errp);
void report_unsupported_feature(Error **errp, const Zcow2Feature *table, uint64_t mask);
int coroutine_fn zcow2_update_header(BlockDriverState *bs);
int coroutine_fn zcow2_mark_dirty(BlockDriverState *bs);
int coroutine_fn zcow2_mark_clean(BlockDriverState *bs);
int coroutine_fn zcow2_mark_corrupt(BlockDriverState *bs);
int zcow2_validate_table(BlockDriverState *bs, uint64_t offset, uint64_t entries, size_t entry_len,
                         int64_t max_size_bytes, const char *table_name, Error **errp);
void zcow2_signal_corruption(BlockDriverState *bs, bool fatal, int64_t offset, int64_t size,
                             const char *message_format, ...) G_GNUC_PRINTF_CHECK(5, 6);
bool validate_cluster_size(size_t cluster_size, bool extended_l2, Error **errp);
int validate_compression_type(BDRVZcow2State *s, Error **errp);
// The same for a type byte read from an image, before it becomes an enum.
int zcow2_check_compression_type(unsigned type, uint64_t incompatible_features, Error **errp);
void zcow2_free_unknown_header_ext(BDRVZcow2State *s);

// The callbacks through which the encryption layer keeps its LUKS header in
// the image: 0 or -1 with ERRP set.
ZCryptoBlockReadFunc zcow2_crypto_hdr_read_func;
ZCryptoBlockWriteFunc zcow2_crypto_hdr_write_func;
ZCryptoBlockInitFunc zcow2_crypto_hdr_init_func;

// ---- Open and close (zcow2.cc) ----
int coroutine_fn zcow2_do_open(BlockDriverState *bs, ZDict *options, int flags, bool open_data_file,
                               Error **errp);
void zcow2_do_close(BlockDriverState *bs, bool close_data_file);
int zcow2_inactivate(BlockDriverState *bs);
// Runs FN in a coroutine of the main context and waits for it (at once
// when the caller is a coroutine): the main-loop entry points reach the
// image file through coroutine requests.
int zcow2_run_in_coroutine(const std::function<int()> &fn);

// ---- Runtime options (zcow2-options.cc) ----
// The values prepared from a set of runtime options before they take effect.
typedef struct Zcow2ReopenState {
    Zcow2Cache *l2_table_cache;
    Zcow2Cache *refcount_block_cache;
    int l2_slice_size;
    bool use_lazy_refcounts;
    int overlap_check;
    bool discard_passthrough[ZCOW2_DISCARD_MAX];
    bool discard_no_unref;
    uint64_t cache_clean_interval;
    ZCryptoBlockOpenOptions *crypto_opts;
} Zcow2ReopenState;

extern const char *const zcow2_mutable_opts[];
extern const char *const zcow2_strong_runtime_opts[];

int coroutine_fn zcow2_update_options(BlockDriverState *bs, ZDict *options, int flags,
                                      Error **errp);
int coroutine_fn zcow2_update_options_prepare(BlockDriverState *bs, Zcow2ReopenState *r,
                                              ZDict *options, int flags, Error **errp);
void zcow2_update_options_commit(BlockDriverState *bs, Zcow2ReopenState *r, bool s_locked);
void zcow2_update_options_abort(BlockDriverState *bs, Zcow2ReopenState *r);
void zcow2_join_options(ZDict *options, ZDict *old_options);
int zcow2_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *queue, Error **errp);
void zcow2_reopen_commit(BDRVReopenState *state);
void zcow2_reopen_commit_post(BDRVReopenState *state);
void zcow2_reopen_abort(BDRVReopenState *state);
void zcow2_cache_clean_timer_stop_locked(BlockDriverState *bs);
void zcow2_cache_clean_timer_stop(BlockDriverState *bs);

// ---- Reference counts ----
// The entry accessors of refcount blocks of width 2^ORDER bits (0 to 6).
Zcow2GetRefcountFunc *zcow2_refcount_getter(int order);
Zcow2SetRefcountFunc *zcow2_refcount_setter(int order);
// Recomputes max_refcount_table_index from the in-memory table.
void zcow2_refresh_max_refcount_index(BDRVZcow2State *s);
int coroutine_fn zcow2_refcount_init(BlockDriverState *bs);
void zcow2_refcount_close(BlockDriverState *bs);
int coroutine_fn zcow2_flush_caches(BlockDriverState *bs);
int coroutine_fn zcow2_write_caches(BlockDriverState *bs);
int coroutine_fn zcow2_get_refcount(BlockDriverState *bs, int64_t cluster_index,
                                    uint64_t *refcount);
// The counts of the N clusters from FIRST on into COUNTS; *DONE of them
// were read when it fails.
int coroutine_fn zcow2_get_refcount_run(BlockDriverState *bs, int64_t first, int64_t n,
                                        uint64_t *counts, int64_t *done);
int coroutine_fn zcow2_update_cluster_refcount(BlockDriverState *bs, int64_t cluster_index,
                                               uint64_t addend, bool decrease,
                                               zcow2_discard_type type);
// Changes the counts of the N clusters from FIRST on as N calls of
// zcow2_update_cluster_refcount in a row would, each refcount block taken
// once: at the first failure the *DONE clusters before it keep their new
// counts.  COUNTS (may be null) gets the new counts.  UNNAMED: see
// zcow2_free_clusters.
int coroutine_fn zcow2_update_cluster_refcount_run(BlockDriverState *bs, int64_t first,
                                                   int64_t n, uint64_t addend, bool decrease,
                                                   zcow2_discard_type type, bool unnamed,
                                                   uint64_t *counts, int64_t *done);
// Changes the count of every cluster touched by [OFFSET, OFFSET + LENGTH).
int coroutine_fn zcow2_update_refcount(BlockDriverState *bs, int64_t offset, int64_t length,
                                       uint64_t addend, bool decrease, zcow2_discard_type type,
                                       bool unnamed = false);
int64_t coroutine_fn zcow2_alloc_clusters(BlockDriverState *bs, uint64_t size);
int64_t coroutine_fn zcow2_alloc_clusters_at(BlockDriverState *bs, uint64_t offset,
                                             int64_t nb_clusters);
int64_t coroutine_fn zcow2_alloc_bytes(BlockDriverState *bs, int size);
// UNNAMED: the clusters are referenced only from tables that no table on
// disk names any more (the header naming them is gone and flushed), so the
// dropped counts may reach the disk before the L2 tables do.
void coroutine_fn zcow2_free_clusters(BlockDriverState *bs, int64_t offset, int64_t size,
                                      zcow2_discard_type type, bool unnamed = false);
void coroutine_fn zcow2_free_any_cluster(BlockDriverState *bs, uint64_t l2_entry,
                                         zcow2_discard_type type);
void coroutine_fn zcow2_discard_cluster(BlockDriverState *bs, uint64_t offset, uint64_t length,
                                        ZCow2ClusterType ctype, zcow2_discard_type type);
void coroutine_fn zcow2_process_discards(BlockDriverState *bs, int ret);
int64_t coroutine_fn zcow2_refcount_area(BlockDriverState *bs, uint64_t start_offset,
                                         uint64_t additional_clusters, bool exact_size,
                                         int new_refblock_index, uint64_t new_refblock_offset);
int64_t coroutine_fn zcow2_get_last_cluster(BlockDriverState *bs, int64_t size);
int coroutine_fn zcow2_detect_metadata_preallocation(BlockDriverState *bs);
// Bytes of refcount table and blocks that describe CLUSTERS clusters and
// themselves; REFBLOCK_COUNT (may be null) gets the number of blocks.
int64_t zcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order,
                                     bool generous_increase, uint64_t *refblock_count);

// ---- Overlap checks and snapshot references (zcow2-overlap.cc) ----
enum {
    ZCOW2_OL_MAIN_HEADER_BITNR = 0,
    ZCOW2_OL_ACTIVE_L1_BITNR = 1,
    ZCOW2_OL_ACTIVE_L2_BITNR = 2,
    ZCOW2_OL_REFCOUNT_TABLE_BITNR = 3,
    ZCOW2_OL_REFCOUNT_BLOCK_BITNR = 4,
    ZCOW2_OL_SNAPSHOT_TABLE_BITNR = 5,
    ZCOW2_OL_INACTIVE_L1_BITNR = 6,
    ZCOW2_OL_INACTIVE_L2_BITNR = 7,
    ZCOW2_OL_BITMAP_DIRECTORY_BITNR = 8,
};
#define ZCOW2_OL_NONE 0
// 0, the mask of the first enabled metadata kind outside IGN that the
// range touches, or a negative errno.
int coroutine_fn zcow2_check_metadata_overlap(BlockDriverState *bs, int ign, int64_t offset,
                                              int64_t size);
int coroutine_fn zcow2_pre_write_overlap_check(BlockDriverState *bs, int ign, int64_t offset,
                                               int64_t size, bool data_file);
// Adds ADDEND (-1, 0 or +1) to the count of every L2 table and cluster
// that the L1 table at L1_TABLE_OFFSET references, then makes every COPIED
// flag of those tables match the counts.
enum {
    // Nothing is flushed: the caches are written only ahead of a changed
    // L1 table, which is written too, and the caller's next flush of the
    // file is the point all of it is ordered by.
    ZCOW2_WALK_NO_FLUSH = 1,
    // The references added or dropped belong to a snapshot that the
    // header on disk does not name (not yet, or no longer; see
    // zcow2_free_clusters): the counts and the COPIED flags may reach the
    // disk in either order, since until the header names the snapshot no
    // cluster is shared through it.
    ZCOW2_WALK_UNNAMED = 2,
};
int coroutine_fn zcow2_update_snapshot_refcount(BlockDriverState *bs, int64_t l1_table_offset,
                                                int l1_size, int addend, unsigned flags = 0);
// The name of the lowest metadata kind in MASK (non-zero).
const char *zcow2_metadata_overlap_name(int mask);

// ---- Reads and block status (zcow2-read.cc) ----
int coroutine_fn zcow2_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      ZUVOIOVector *ziov, size_t ziov_offset,
                                      BdrvRequestFlags flags);
int coroutine_fn zcow2_co_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                       int64_t count, int64_t *pnum, int64_t *map,
                                       BlockDriverState **file);

// One piece of a request, run in the caller or in a task pool.
struct Zcow2AioTask {
    AioTask task;
    BlockDriverState *bs;
    ZCow2SubclusterType subcluster_type;
    uint64_t host_offset;
    uint64_t offset;
    uint64_t bytes;
    ZUVOIOVector *ziov;
    size_t ziov_offset;
    ZCowL2Meta *l2meta;
};
static_assert(offsetof(Zcow2AioTask, task) == 0);
int coroutine_fn zcow2_add_task(BlockDriverState *bs, AioTaskPool *pool, AioTaskFunc func,
                                ZCow2SubclusterType subcluster_type, uint64_t host_offset,
                                uint64_t offset, uint64_t bytes, ZUVOIOVector *ziov,
                                size_t ziov_offset, ZCowL2Meta *l2meta);

// Waits for the pool's tasks (none: nothing); RET, or the pool's first
// failure when RET is 0.  The pool is freed.
int coroutine_fn zcow2_finish_pool(AioTaskPool *aio, int ret);

// ---- Writes (zcow2-write.cc) ----
// Links (LINK_L2) or undoes each allocation of the chain, takes it off the
// in-flight list, wakes its waiters and frees it; a failed link leaves
// *PL2META at the failed allocation.
int coroutine_fn zcow2_handle_l2meta(BlockDriverState *bs, ZCowL2Meta **pl2meta, bool link_l2);
int coroutine_fn zcow2_co_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                       ZUVOIOVector *ziov, size_t ziov_offset,
                                       BdrvRequestFlags flags);
int coroutine_fn zcow2_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                        BdrvRequestFlags flags);
int coroutine_fn zcow2_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes);
int coroutine_fn zcow2_co_copy_range_from(BlockDriverState *bs, BdrvChild *src,
                                          int64_t src_offset, BdrvChild *dst, int64_t dst_offset,
                                          int64_t bytes, BdrvRequestFlags read_flags,
                                          BdrvRequestFlags write_flags);
int coroutine_fn zcow2_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                        BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                        BdrvRequestFlags read_flags,
                                        BdrvRequestFlags write_flags);
int coroutine_fn zcow2_co_flush_to_os(BlockDriverState *bs);
int coroutine_fn zcow2_co_pwritev_compressed_part(BlockDriverState *bs, int64_t offset,
                                                  int64_t bytes, ZUVOIOVector *ziov,
                                                  size_t ziov_offset);


// ---- Internal snapshots (zcow2-snapshot.cc) ----
int coroutine_fn zcow2_read_snapshots(BlockDriverState *bs, Error **errp);
// With REPAIR, overlong extra data and overhanging entries are dropped and
// counted instead of failing.
int coroutine_fn zcow2_do_read_snapshots(BlockDriverState *bs, bool repair,
                                         int *nb_clusters_reduced, int *nb_extra_data_dropped,
                                         Error **errp);
void zcow2_free_snapshots(BlockDriverState *bs);
int coroutine_fn zcow2_write_snapshots(BlockDriverState *bs);
int coroutine_fn zcow2_check_read_snapshot_table(BlockDriverState *bs, BdrvCheckResult *result,
                                                 BdrvCheckMode fix);
int coroutine_fn zcow2_check_fix_snapshot_table(BlockDriverState *bs, BdrvCheckResult *result,
                                                BdrvCheckMode fix);
int zcow2_snapshot_create(BlockDriverState *bs, ZUVOSnapshotInfo *sn_info);
int zcow2_snapshot_goto(BlockDriverState *bs, const char *snapshot_id, Error **errp);
int zcow2_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                          Error **errp);
int zcow2_snapshot_list(BlockDriverState *bs, ZUVOSnapshotInfo **psn_tab);
int zcow2_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                            Error **errp);
// The first snapshot whose id and/or name equal the given ones, or -1.
int find_snapshot_by_id_and_name(BDRVZcow2State *s, const char *id, const char *name);

// ---- Image information and the VM-state area (zcow2-info.cc) ----
// Where the VM-state area starts: the first L1 entry the disk does not use.
static inline int64_t zcow2_vm_state_offset(BDRVZcow2State *s)
{
    return (int64_t)s->l1_vm_state_index << (s->cluster_bits + s->l2_bits);
}
int coroutine_fn zcow2_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi);
ImageInfoSpecific *zcow2_get_specific_info(BlockDriverState *bs, Error **errp);
bool zcow2_has_zero_init(BlockDriverState *bs);
int64_t zcow2_check_vmstate_request(ZUVOIOVector *ziov, int64_t pos, BlockDriverState *bs);
int coroutine_fn zcow2_co_save_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos);
int coroutine_fn zcow2_co_load_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos);

// ---- Bitmaps and the consistency check ----
bool coroutine_fn zcow2_load_dirty_bitmaps(BlockDriverState *bs, bool *header_updated,
                                           Error **errp);
bool zcow2_store_persistent_dirty_bitmaps(BlockDriverState *bs, bool release_stored, Error **errp);
int zcow2_reopen_bitmaps_ro(BlockDriverState *bs, Error **errp);
int zcow2_reopen_bitmaps_rw(BlockDriverState *bs, Error **errp);
// Counts the references of the persistent bitmaps into the check's array;
// with BDRV_FIX_ERRORS a bitmap whose table is broken is removed.
int coroutine_fn zcow2_check_bitmaps_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                               void **refcount_table,
                                               int64_t *refcount_table_size, BdrvCheckMode fix);
bool zcow2_supports_persistent_dirty_bitmap(BlockDriverState *bs);
bool coroutine_fn zcow2_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                                      uint32_t granularity, Error **errp);
int coroutine_fn zcow2_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name,
                                                         Error **errp);
// 0 when a resize may go on: every stored bitmap is loaded and may change.
int coroutine_fn zcow2_truncate_bitmaps_check(BlockDriverState *bs, Error **errp);
bool zcow2_get_bitmap_info_list(BlockDriverState *bs, Zcow2BitmapInfoList **info_list,
                                Error **errp);
// Bytes the persistent bitmaps of IN_BS take in an image of CLUSTER_SIZE:
// data clusters, tables and the directory.
uint64_t zcow2_get_persistent_dirty_bitmap_size(BlockDriverState *in_bs, uint32_t cluster_size);
// The consistency check (zcow2-check.cc): the image lock held, or taken.
int coroutine_fn zcow2_co_check_locked(BlockDriverState *bs, BdrvCheckResult *result,
                                       BdrvCheckMode fix);
int coroutine_fn zcow2_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix);
int coroutine_fn zcow2_check_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                       BdrvCheckMode fix);
// Counts one reference of every cluster of [OFFSET, OFFSET + SIZE) in the
// check's computed array, growing it as needed.
int coroutine_fn zcow2_inc_refcounts_imrt(BlockDriverState *bs, BdrvCheckResult *res,
                                          void **refcount_table, int64_t *refcount_table_size,
                                          int64_t offset, int64_t size);
// Clears the corrupt bit (after a flush of the caches) when it is set.
int coroutine_fn zcow2_mark_consistent(BlockDriverState *bs);


// ---- Creation, preallocation and measurement (zcow2-create.cc) ----
// The options that creation and amendment share, with their help texts.
#define ZCOW2_COMMON_OPT_DESCS                                                                     \
    {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},                          \
        {.name = "compat",                                                                         \
         .type = ZUVO_OPT_STRING,                                                                  \
         .help = "Compatibility level (v2 [0.10] or v3 [1.1])"},                                   \
        {.name = "backing_file", .type = ZUVO_OPT_STRING, .help = "File name of a base image"},    \
        {.name = "backing_fmt",                                                                    \
         .type = ZUVO_OPT_STRING,                                                                  \
         .help = "Image format of the base image"},                                                \
        {.name = "data_file",                                                                      \
         .type = ZUVO_OPT_STRING,                                                                  \
         .help = "File name of an external data file"},                                            \
        {.name = "data_file_raw",                                                                  \
         .type = ZUVO_OPT_BOOL,                                                                    \
         .help = "The external data file must stay valid as a raw image"},                         \
        {.name = "lazy_refcounts",                                                                 \
         .type = ZUVO_OPT_BOOL,                                                                    \
         .help = "Postpone refcount updates",                                                      \
         .def_value_str = "off"},                                                                  \
    {                                                                                              \
        .name = "refcount_bits", .type = ZUVO_OPT_NUMBER,                                          \
        .help = "Width of a reference count entry in bits", .def_value_str = "16"                  \
    }

extern ZuvoOptsList zcow2_create_opts;
int coroutine_fn zcow2_co_create(BlockdevCreateOptions *create_options, Error **errp);
int coroutine_fn zcow2_co_create_opts(BlockDriver *drv, const char *filename, ZuvoOpts *opts,
                                      Error **errp);
// Allocates and maps host clusters for the guest range without writing
// data; the caller holds the image lock.
int coroutine_fn preallocate_co(BlockDriverState *bs, uint64_t offset, uint64_t new_length,
                                PreallocMode mode, Error **errp);
// Bytes of a fully allocated image of TOTAL_SIZE.
int64_t zcow2_calc_prealloc_size(int64_t total_size, size_t cluster_size, int refcount_order,
                                 bool extended_l2);
BlockMeasureInfo *zcow2_measure(ZuvoOpts *opts, BlockDriverState *in_bs, Error **errp);

// ---- Resize and backing file (zcow2-resize.cc) ----
int coroutine_fn zcow2_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                                   PreallocMode prealloc, BdrvRequestFlags flags, Error **errp);
int coroutine_fn zcow2_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                              const char *backing_fmt);
// Clears the table entries of refcount blocks that count nothing but
// possibly themselves, and frees those blocks.
int coroutine_fn zcow2_shrink_reftable(BlockDriverState *bs);
int coroutine_fn zcow2_discard_refcount_block(BlockDriverState *bs, uint64_t discard_block_offs);

// ---- Refcount width change (zcow2-refcount-order.cc) ----
// Rewrites every refcount block of a version 3 image at width
// 2^REFCOUNT_ORDER bits (0 to 6); the image stays valid at every step.
int coroutine_fn zcow2_change_refcount_order(BlockDriverState *bs, int refcount_order,
                                             BlockDriverAmendStatusCB *status_cb,
                                             void *cb_opaque, Error **errp);

// ---- Emptying and amendment (zcow2-empty.cc, zcow2-amend.cc) ----
int zcow2_make_empty(BlockDriverState *bs);
extern ZuvoOptsList zcow2_amend_opts;
int zcow2_amend_options(BlockDriverState *bs, ZuvoOpts *opts, BlockDriverAmendStatusCB *status_cb,
                        void *cb_opaque, bool force, Error **errp);
int coroutine_fn zcow2_co_amend(BlockDriverState *bs, BlockdevAmendOptions *opts, bool force,
                                Error **errp);
// Whether the image's directory or the node holds a persistent bitmap.
bool zcow2_has_persistent_bitmaps(BlockDriverState *bs);
// Bytes of bitmap clusters that follow one another in the file read or
// written with one request (one cluster at least; tests lower it).
extern uint64_t zcow2_bitmap_io_limit;
