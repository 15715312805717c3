// The ZED image format of this code base: a 64-byte little-endian header,
// one L1 table and L2 tables loaded on demand that map guest clusters to
// file offsets, data appended at the end of the file, an optional backing
// file and a need-check flag raised while allocating writes may leave the
// tables and the data out of step.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "util/coroutine.h"
#include "util/option.h"
#include "util/queue.h"
#include "util/thread.h"
#include "util/timer.h"

constexpr uint32_t ZED_MAGIC = 'Z' | ('E' << 8) | ('D' << 16);
constexpr uint32_t ZED_MIN_CLUSTER_SIZE = 4096;
constexpr uint32_t ZED_MAX_CLUSTER_SIZE = 64 << 20;
constexpr uint32_t ZED_DEFAULT_CLUSTER_SIZE = 65536;
constexpr uint32_t ZED_MIN_TABLE_SIZE = 1;
constexpr uint32_t ZED_MAX_TABLE_SIZE = 16;
constexpr uint32_t ZED_DEFAULT_TABLE_SIZE = 4;
constexpr uint64_t ZED_F_BACKING_FILE = 1;
constexpr uint64_t ZED_F_NEED_CHECK = 2;
constexpr uint64_t ZED_F_BACKING_FORMAT_NO_PROBE = 4;
constexpr uint64_t ZED_FEATURE_MASK = 7;
constexpr uint64_t ZED_COMPAT_FEATURE_MASK = 0;
constexpr uint64_t ZED_AUTOCLEAR_FEATURE_MASK = 0;
constexpr int ZED_NEED_CHECK_TIMEOUT = 5; // seconds
constexpr int ZED_L2_CACHE_SIZE = 50;

struct __attribute__((packed)) ZEDHeader {
    uint32_t magic;
    uint32_t cluster_size;
    uint32_t table_size;
    uint32_t header_size;
    uint64_t features;
    uint64_t compat_features;
    uint64_t autoclear_features;
    uint64_t l1_table_offset;
    uint64_t image_size;
    uint32_t backing_filename_offset;
    uint32_t backing_filename_size;
};
static_assert(sizeof(ZEDHeader) == 64);

struct CachedL2Table {
    uint64_t *table;
    uint64_t offset;
    ZTAILQ_ENTRY(CachedL2Table) node;
    int ref;
};

struct L2TableCache {
    ZTAILQ_HEAD(, CachedL2Table) entries;
    int n_entries;
};

struct ZEDRequest {
    CachedL2Table *l2_table;
};

enum { ZED_CLUSTER_FOUND, ZED_CLUSTER_ZERO, ZED_CLUSTER_L2, ZED_CLUSTER_L1 };

struct BDRVZEDState {
    BlockDriverState *bs;
    ZEDHeader header;
    CoMutex table_lock;
    uint64_t *l1_table;
    L2TableCache l2_cache;
    uint32_t table_nelems;
    uint32_t l1_shift;
    uint32_t l2_shift;
    uint32_t l2_mask;
    uint64_t file_size;
    void *allocating_acb;
    CoQueue allocating_write_reqs;
    bool allocating_write_reqs_plugged;
    ZUVOTimer *need_check_timer;
    // The need-check timer against drains from another thread. An armed
    // timer holds one in-flight count of the node, so a drain either takes
    // the timer and runs its work or waits for its callback; whoever takes
    // need_check_held from true to false owns that count (the callback,
    // a drain, a cancel). While the node is quiesced the timer is not
    // armed: need_check_deferred asks the drain's end to arm it. The three
    // flags and the timer's arming and cancelling are under the lock,
    // which is never held across a yield.
    ZuvoMutex need_check_lock;
    bool need_check_held;
    bool need_check_quiesced;
    bool need_check_deferred;
};

// For tests: where the hook below is called, in the thread that runs the
// need-check timer, so that a test can hold that thread there. On entry of
// the timer's callback, before it looks at the node; in every rewrite of
// the header's sector, after the sector was read and updated and before
// it is written back.
enum class ZedTestPoint { TimerCallback, HeaderWrite };
extern void (*zed_test_hook)(BDRVZEDState *s, ZedTestPoint point);

// Byte order: the file is little-endian, as is the host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

inline uint64_t zed_max_image_size(const BDRVZEDState *s)
{
    return (uint64_t)s->table_nelems * s->table_nelems * s->header.cluster_size;
}
inline uint64_t zed_l1_index(const BDRVZEDState *s, uint64_t pos)
{
    return pos >> s->l1_shift;
}
inline uint64_t zed_l2_index(const BDRVZEDState *s, uint64_t pos)
{
    return (pos >> s->l2_shift) & s->l2_mask;
}
inline uint64_t zed_offset_into_cluster(const BDRVZEDState *s, uint64_t pos)
{
    return pos & (s->header.cluster_size - 1);
}
inline uint64_t zed_start_of_cluster(const BDRVZEDState *s, uint64_t pos)
{
    return pos & ~(uint64_t)(s->header.cluster_size - 1);
}
inline uint64_t zed_bytes_to_clusters(const BDRVZEDState *s, uint64_t bytes)
{
    return (bytes + s->header.cluster_size - 1) >> s->l2_shift;
}
inline bool zed_offset_is_unalloc_cluster(uint64_t offset)
{
    return offset == 0;
}
inline bool zed_offset_is_zero_cluster(uint64_t offset)
{
    return offset == 1;
}
inline size_t zed_table_bytes(const BDRVZEDState *s)
{
    return (size_t)s->header.cluster_size * s->header.table_size;
}

bool zed_check_cluster_offset(const BDRVZEDState *s, uint64_t offset);
bool zed_check_table_offset(const BDRVZEDState *s, uint64_t offset);
// The geometry of S from its header's cluster and table sizes.
void zed_set_geometry(BDRVZEDState *s);

void zed_init_l2_cache(L2TableCache *cache);
void zed_free_l2_cache(L2TableCache *cache);
CachedL2Table *zed_alloc_l2_cache_entry(L2TableCache *cache);
void zed_unref_l2_cache_entry(CachedL2Table *entry);
CachedL2Table *zed_find_l2_cache_entry(L2TableCache *cache, uint64_t offset);
void zed_commit_l2_cache_entry(L2TableCache *cache, CachedL2Table *entry);
// A table buffer of cluster_size x table_size bytes aligned for the node,
// or null.
uint64_t *zed_alloc_table(BDRVZEDState *s);

int coroutine_fn zed_read_l1_table(BDRVZEDState *s);
int coroutine_fn zed_write_l1_table(BDRVZEDState *s, uint32_t index, uint32_t n);
int coroutine_fn zed_read_l2_table(BDRVZEDState *s, ZEDRequest *request, uint64_t offset);
int coroutine_fn zed_write_l2_table(BDRVZEDState *s, ZEDRequest *request, uint32_t index,
                                    uint32_t n, bool flush);
int coroutine_fn zed_write_table(BDRVZEDState *s, uint64_t offset, uint64_t *table,
                                 uint32_t index, uint32_t n, bool flush);
int coroutine_fn zed_find_cluster(BDRVZEDState *s, ZEDRequest *request, uint64_t pos,
                                  size_t *len, uint64_t *img_offset);
int coroutine_fn zed_check(BDRVZEDState *s, BdrvCheckResult *result, bool fix);
// Writes the 64-byte header in place; for the check's clean mark.
int coroutine_fn zed_write_header_sync(BDRVZEDState *s);

extern BlockDriver bdrv_zed;
extern ZuvoOptsList zed_create_opts;
int coroutine_fn bdrv_zed_co_create(BlockdevCreateOptions *opts, Error **errp);
