// The Parallels image driver: the on-disk header, the per-image state and
// the operations the open, the requests and the check share.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "util/coroutine.h"
#include "util/option.h"
#include "zapi/zapi-types-block-core.h"

#include <functional>

constexpr uint32_t PARALLELS_INUSE = 0x746F6E59; // "Ynot"
constexpr int64_t PARALLELS_MAX_CATALOG = 2147483647 / 4;
constexpr uint32_t PARALLELS_MAX_TRACKS = 2147483647 / 513;

// The file is little-endian, as is the host: records are used as read.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

struct __attribute__((packed)) ParallelsHeader {
    char magic[16];
    uint32_t version;
    uint32_t heads;
    uint32_t cylinders;
    uint32_t tracks;
    uint32_t bat_entries;
    uint64_t nb_sectors;
    uint32_t inuse;
    uint32_t data_off;
    uint32_t flags;
    uint64_t ext_off;
};
static_assert(sizeof(ParallelsHeader) == 64);
static_assert(offsetof(ParallelsHeader, nb_sectors) == 36);
static_assert(offsetof(ParallelsHeader, inuse) == 44);
static_assert(offsetof(ParallelsHeader, ext_off) == 56);

// "falloc" writes zeros over new space, "truncate" grows the file asking
// for zeroed space. A driver option ("prealloc-mode"), not a schema type:
// the names are prealloc_mode_lookup's.
// The format extension cluster: a header with an MD5 digest of the rest
// of the cluster, then a list of feature records closed by one of magic 0.
constexpr uint64_t PARALLELS_FORMAT_EXTENSION_MAGIC = 0xAB234CEF23DCEA87ULL;
constexpr uint64_t PARALLELS_DIRTY_BITMAP_FEATURE_MAGIC = 0x20385FAE252CB34AULL;

struct __attribute__((packed)) ParallelsFormatExtensionHeader {
    uint64_t magic;
    uint8_t check_sum[16];
};
static_assert(sizeof(ParallelsFormatExtensionHeader) == 24);

struct __attribute__((packed)) ParallelsFeatureHeader {
    uint64_t magic;
    uint64_t flags;
    uint32_t data_size;
    uint32_t _unused;
};
static_assert(sizeof(ParallelsFeatureHeader) == 24);

// Followed by l1_size 64-bit entries: 0 all clear, 1 all set, otherwise
// the host sector of the cluster holding that chunk's bits.
struct __attribute__((packed)) ParallelsDirtyBitmapFeature {
    uint64_t size;
    uint8_t id[16];
    uint32_t granularity;
    uint32_t l1_size;
};
static_assert(sizeof(ParallelsDirtyBitmapFeature) == 32);

enum ParallelsPreallocMode {
    PRL_PREALLOC_MODE_FALLOCATE = 0,
    PRL_PREALLOC_MODE_TRUNCATE = 1,
};

struct BDRVParallelsState {
    CoMutex lock;
    ParallelsHeader *header;
    uint32_t header_size;
    bool header_unclean;
    uint32_t *bat_dirty_bmap;
    uint32_t bat_dirty_bmap_size;
    uint32_t bat_dirty_block;
    uint32_t *used_bmap;
    uint32_t used_bmap_size;
    // Clusters grown by preallocation in this session and not yet given
    // out: known to read as zeros. Any other free cluster may hold old
    // data and is zeroed before it is reused.
    uint32_t *fresh_bmap;
    uint32_t *bat_bitmap;
    uint32_t bat_size;
    int64_t data_start;
    int64_t ext_end;
    uint64_t prealloc_size;
    ParallelsPreallocMode prealloc_mode;
    uint32_t tracks;
    uint32_t cluster_size;
    uint32_t off_multiplier;
    // The in-use mark is set on disk and cleared by the inactivation.
    bool marked_in_use;
    Error *migration_blocker;
};

extern BlockDriver bdrv_parallels;
extern ZuvoOptsList parallels_create_opts;

inline BDRVParallelsState *parallels_state(BlockDriverState *bs)
{
    return static_cast<BDRVParallelsState *>(bs->opaque);
}

// The host byte offset of BAT entry INDEX, 0 when not allocated.
inline int64_t bat2sect_bytes(const BDRVParallelsState *s, uint32_t index)
{
    return (int64_t)s->bat_bitmap[index] * s->off_multiplier * BDRV_SECTOR_SIZE;
}

int parallels_mark_used(BlockDriverState *bs, uint32_t *bitmap, uint32_t bitmap_size, int64_t off,
                        uint32_t count);
int parallels_mark_unused(BlockDriverState *bs, uint32_t *bitmap, uint32_t bitmap_size, int64_t off,
                          uint32_t count);
int parallels_fill_used_bitmap(BlockDriverState *bs);
bool parallels_test_data_off(BDRVParallelsState *s, int64_t file_nb_sectors, uint32_t *data_off);
// Whether a cluster at host byte offset OFF lies in the data area of a
// file of FILE_LEN bytes, on a cluster boundary of that area. Only then can
// it be told apart from the clusters around it.
bool parallels_cluster_in_place(const BDRVParallelsState *s, int64_t off, int64_t file_len);
void parallels_set_bat_entry(BDRVParallelsState *s, uint32_t index, uint32_t value);
int64_t parallels_check_unused_clusters(BlockDriverState *bs, bool truncate);
int64_t coroutine_fn allocate_clusters(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                       int *pnum);
int parallels_update_header(BlockDriverState *bs);
int64_t coroutine_fn parallels_allocate_host_clusters(BlockDriverState *bs, int *clusters);

// The format extension and its persistent dirty bitmaps.
int parallels_read_format_extension(BlockDriverState *bs, int64_t ext_off, Error **errp);
void coroutine_fn parallels_store_persistent_dirty_bitmaps(BlockDriverState *bs, Error **errp);
bool coroutine_fn parallels_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                                          uint32_t granularity, Error **errp);
int coroutine_fn parallels_co_remove_persistent_dirty_bitmap(BlockDriverState *bs,
                                                             const char *name, Error **errp);
void parallels_get_bitmap_info_list(BlockDriverState *bs, ParallelsBitmapInfoList **list);
// Runs FN in a coroutine in BS's context and waits for it; at once inside
// a coroutine.
int parallels_run_in_node_context(BlockDriverState *bs, const std::function<int()> &fn);

int coroutine_fn parallels_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix);
int coroutine_fn parallels_co_create(BlockdevCreateOptions *opts, Error **errp);
int coroutine_fn parallels_co_create_opts(BlockDriver *drv, const char *filename, ZuvoOpts *opts,
                                          Error **errp);
