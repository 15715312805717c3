// The Parallels image format: a 64-byte little-endian header, a block
// allocation table (BAT) of 32-bit entries, one per guest cluster, and data
// clusters anywhere behind it. The old variant's entries are sector
// numbers, the extended variant's count clusters. Freed clusters are
// reused, the file grows in large preallocated steps, and the header
// carries an in-use mark while the image is open for writing; an image
// found in use, or with entries that cannot be right, is repaired by the
// check when it is opened for writing. The image file is untrusted: every
// header field is checked before it sizes an allocation or addresses the
// file.
#include "util/osdep.h"
#include "block/parallels.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-drivers.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/zdict.h"
#include "block/dirty-bitmap.h"
#include "migration/vmstate-ram.h"
#include "system/ramblock.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"
#include "zobject/zdict.h"

namespace
{

constexpr const char HEADER_MAGIC[] = "WithoutFreeSpace";
constexpr const char HEADER_MAGIC2[] = "WithouFreSpacExt";
constexpr uint32_t HEADER_VERSION = 2;
constexpr uint32_t DEFAULT_CLUSTER_SIZE = 1 << 20;
constexpr int64_t PIECE = 64 << 20;

ZuvoOptsList parallels_runtime_opts = {
    .name = "parallels",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(parallels_runtime_opts.head),
    .desc =
        {
            {.name = "prealloc-size",
             .type = ZUVO_OPT_SIZE,
             .help = "Preallocation size on image expansion",
             .def_value_str = "128M"},
            {.name = "prealloc-mode",
             .type = ZUVO_OPT_STRING,
             .help = "Preallocation mode on image expansion (allowed values: falloc, truncate)",
             .def_value_str = "falloc"},
            {},
        },
};

const char *const prealloc_mode_lookup[] = {"falloc", "truncate"};

int parallels_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < (int)sizeof(ParallelsHeader)) {
        return 0;
    }
    ParallelsHeader h;
    memcpy(&h, buf, sizeof(h));
    if ((!memcmp(h.magic, HEADER_MAGIC, 16) || !memcmp(h.magic, HEADER_MAGIC2, 16)) &&
        h.version == HEADER_VERSION) {
        return 100;
    }
    return 0;
}

// The cluster index of host byte offset OFF in the data area, -1 before it.
int64_t host_cluster_index(const BDRVParallelsState *s, int64_t off)
{
    int64_t rel = off - s->data_start * BDRV_SECTOR_SIZE;
    return rel < 0 ? -1 : rel / s->cluster_size;
}

// The host sector of guest sector SECTOR_NUM, -1 when not allocated; *PNUM
// is the count of sectors from there that continue it (all unallocated,
// or host sectors following on).
int64_t block_status(BDRVParallelsState *s, int64_t sector_num, int nb_sectors, int *pnum)
{
    int64_t start = 0;
    int64_t prev = 0;
    int done = 0;
    while (done < nb_sectors) {
        int64_t sec = sector_num + done;
        uint64_t index = (uint64_t)sec / s->tracks;
        uint32_t in_cluster = (uint32_t)((uint64_t)sec % s->tracks);
        int n = (int)MIN((int64_t)(s->tracks - in_cluster), (int64_t)(nb_sectors - done));
        int64_t host = -1;
        if (index < s->bat_size && s->bat_bitmap[index]) {
            int64_t first = (int64_t)s->bat_bitmap[index] * s->off_multiplier;
            if (first >= s->data_start &&
                first + s->tracks <= s->data_start + (int64_t)s->used_bmap_size * s->tracks) {
                host = first + in_cluster;
            }
        }
        if (done == 0) {
            start = host;
        } else if ((start < 0) != (host < 0) || (host >= 0 && host != prev)) {
            break;
        }
        prev = host < 0 ? -1 : host + n;
        done += n;
    }
    *pnum = done;
    return start;
}

void mark_dirty(BDRVParallelsState *s, uint32_t index)
{
    uint64_t byte = sizeof(ParallelsHeader) + (uint64_t)index * 4;
    set_bit(byte / s->bat_dirty_block, s->bat_dirty_bmap);
}

} // namespace

// Writes the first bytes of the header buffer synchronously.
int parallels_update_header(BlockDriverState *bs)
{
    BDRVParallelsState *s = parallels_state(bs);
    uint32_t size = (uint32_t)MIN((size_t)s->header_size,
                                  MAX(sizeof(ParallelsHeader), bdrv_opt_mem_align(bs->file->bs)));
    return bdrv_pwrite_sync(bs->file, 0, size, s->header, (BdrvRequestFlags)0);
}

namespace
{

// Writes back the header blocks holding changed BAT entries.
int write_dirty_bat(BlockDriverState *bs)
{
    BDRVParallelsState *s = parallels_state(bs);
    for (uint32_t bit = find_first_bit(s->bat_dirty_bmap, s->bat_dirty_bmap_size);
         bit < s->bat_dirty_bmap_size;
         bit = find_next_bit(s->bat_dirty_bmap, s->bat_dirty_bmap_size, bit + 1)) {
        uint64_t off = (uint64_t)bit * s->bat_dirty_block;
        uint64_t size = MIN((uint64_t)s->bat_dirty_block, s->header_size - off);
        int ret = bdrv_pwrite(bs->file, (int64_t)off, (int64_t)size,
                              reinterpret_cast<uint8_t *>(s->header) + off, (BdrvRequestFlags)0);
        if (ret < 0) {
            return ret;
        }
    }
    bitmap_zero(s->bat_dirty_bmap, s->bat_dirty_bmap_size);
    return 0;
}

} // namespace

// Grants up to *CLUSTERS host clusters in a row: the first free run, or
// new space at the end of the file. The host byte offset or an error.
int64_t coroutine_fn parallels_allocate_host_clusters(BlockDriverState *bs, int *clusters)
{
    BDRVParallelsState *s = parallels_state(bs);
    uint32_t first_free = find_first_zero_bit(s->used_bmap, s->used_bmap_size);
    int64_t host_off;
    if (first_free >= s->used_bmap_size) {
        uint64_t grow = s->prealloc_size / s->tracks + (uint64_t)*clusters;
        if ((uint64_t)s->used_bmap_size + grow > (uint64_t)INT32_MAX) {
            return -E2BIG;
        }
        host_off = s->data_start * BDRV_SECTOR_SIZE + (int64_t)s->used_bmap_size * s->cluster_size;
        int64_t bytes = (int64_t)grow * s->cluster_size;
        int ret = -ENOTSUP;
        if (s->prealloc_mode == PRL_PREALLOC_MODE_TRUNCATE) {
            ret = bdrv_co_truncate(bs->file, host_off + bytes, false, PREALLOC_MODE_OFF,
                                   BDRV_REQ_ZERO_WRITE, nullptr);
            if (ret == -ENOTSUP) {
                s->prealloc_mode = PRL_PREALLOC_MODE_FALLOCATE;
            }
        }
        if (s->prealloc_mode == PRL_PREALLOC_MODE_FALLOCATE) {
            ret = bdrv_co_pwrite_zeroes(bs->file, host_off, bytes, (BdrvRequestFlags)0);
        }
        if (ret < 0) {
            return ret;
        }
        uint32_t new_size = s->used_bmap_size + (uint32_t)grow;
        uint32_t *used = g_try_renew(uint32_t, s->used_bmap, BITS_TO_WORDS(new_size));
        if (!used) {
            return -ENOMEM;
        }
        s->used_bmap = used;
        uint32_t *fresh = g_try_renew(uint32_t, s->fresh_bmap, BITS_TO_WORDS(new_size));
        if (!fresh) {
            return -ENOMEM;
        }
        s->fresh_bmap = fresh;
        size_t old_words = BITS_TO_WORDS(s->used_bmap_size);
        memset(used + old_words, 0, (BITS_TO_WORDS(new_size) - old_words) * 4);
        memset(fresh + old_words, 0, (BITS_TO_WORDS(new_size) - old_words) * 4);
        bitmap_clear(used, (int32_t)s->used_bmap_size,
                     (int32_t)(old_words * 32 - s->used_bmap_size));
        bitmap_set(fresh, (int32_t)s->used_bmap_size, (int32_t)grow);
        s->used_bmap_size = new_size;
    } else {
        uint32_t next_used = find_next_bit(s->used_bmap, s->used_bmap_size, first_free);
        *clusters = (int)MIN((uint32_t)*clusters, next_used - first_free);
        host_off = s->data_start * BDRV_SECTOR_SIZE + (int64_t)first_free * s->cluster_size;
        // A freed cluster may hold another cluster's old data, and a
        // discard need not have zeroed it: what the write does not cover
        // must read as zeros.
        int64_t index = host_cluster_index(s, host_off);
        for (int i = 0; i < *clusters; i++) {
            if (!test_bit((uint64_t)(index + i), s->fresh_bmap) && !bs->backing) {
                int ret = bdrv_co_pwrite_zeroes(bs->file, host_off + (int64_t)i * s->cluster_size,
                                                s->cluster_size, (BdrvRequestFlags)0);
                if (ret < 0) {
                    return ret;
                }
            }
        }
    }
    int ret =
        parallels_mark_used(bs, s->used_bmap, s->used_bmap_size, host_off, (uint32_t)*clusters);
    if (ret < 0) {
        return ret;
    }
    bitmap_clear(s->fresh_bmap, (int32_t)host_cluster_index(s, host_off), *clusters);
    return host_off;
}

namespace
{

// Copies guest bytes [POS, POS + LEN) of the backing file to BUF, zeros
// past its end.
int coroutine_fn read_backing(BlockDriverState *bs, int64_t pos, int64_t len, uint8_t *buf)
{
    memset(buf, 0, (size_t)len);
    int64_t backing_len = bdrv_co_getlength(bs->backing->bs);
    if (backing_len < 0) {
        return (int)backing_len;
    }
    if (pos >= backing_len) {
        return 0;
    }
    return bdrv_co_pread(bs->backing, pos, MIN(len, backing_len - pos), buf, (BdrvRequestFlags)0);
}

int parallels_open(BlockDriverState *bs, ZDict *options, int flags, Error **errp);
void parallels_close(BlockDriverState *bs);
int parallels_inactivate(BlockDriverState *bs);

} // namespace

int parallels_mark_used(BlockDriverState *bs, uint32_t *bitmap, uint32_t bitmap_size, int64_t off,
                        uint32_t count)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t first = host_cluster_index(s, off);
    if (first < 0 || (uint64_t)first + count > bitmap_size) {
        return -E2BIG;
    }
    uint32_t next = find_next_bit(bitmap, (uint32_t)first + count, (uint32_t)first);
    if (next < (uint32_t)first + count) {
        return -EBUSY;
    }
    bitmap_set(bitmap, (int32_t)first, (int32_t)count);
    return 0;
}

int parallels_mark_unused(BlockDriverState *bs, uint32_t *bitmap, uint32_t bitmap_size, int64_t off,
                          uint32_t count)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t first = host_cluster_index(s, off);
    if (first < 0 || (uint64_t)first + count > bitmap_size) {
        return -E2BIG;
    }
    uint32_t next = find_next_zero_bit(bitmap, (uint32_t)first + count, (uint32_t)first);
    if (next < (uint32_t)first + count) {
        return -EINVAL;
    }
    bitmap_clear(bitmap, (int32_t)first, (int32_t)count);
    return 0;
}

int parallels_fill_used_bitmap(BlockDriverState *bs)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return (int)file_len;
    }
    int64_t payload = file_len - s->data_start * BDRV_SECTOR_SIZE;
    if (payload < 0) {
        return -EINVAL;
    }
    int64_t clusters = DIV_ROUND_UP(payload, (int64_t)s->cluster_size);
    if (clusters > INT32_MAX) {
        return -EFBIG;
    }
    g_free(s->used_bmap);
    g_free(s->fresh_bmap);
    s->used_bmap_size = (uint32_t)clusters;
    s->used_bmap = bitmap_try_new(clusters ? clusters : 1);
    s->fresh_bmap = bitmap_try_new(clusters ? clusters : 1);
    if (!s->used_bmap || !s->fresh_bmap) {
        s->used_bmap_size = 0;
        return -ENOMEM;
    }
    int err = 0;
    for (uint32_t i = 0; i < s->bat_size; i++) {
        int64_t host_off = bat2sect_bytes(s, i);
        if (!host_off) {
            continue;
        }
        int ret = parallels_mark_used(bs, s->used_bmap, s->used_bmap_size, host_off, 1);
        if (ret < 0 && !err) {
            err = ret;
        }
    }
    return err;
}

bool parallels_test_data_off(BDRVParallelsState *s, int64_t file_nb_sectors, uint32_t *data_off)
{
    uint32_t min_off = (uint32_t)DIV_ROUND_UP(sizeof(ParallelsHeader) + 4 * (uint64_t)s->bat_size,
                                              BDRV_SECTOR_SIZE);
    if (s->off_multiplier != 1) {
        min_off = (uint32_t)(DIV_ROUND_UP((uint64_t)min_off, (uint64_t)s->tracks) * s->tracks);
    }
    uint32_t off = s->header->data_off;
    if (s->off_multiplier == 1 && off == 0) {
        *data_off = min_off;
        return true;
    }
    // The minimum is the only place the data can start: a file that ends
    // before it has an empty data area, and offering the same value again
    // would never repair it.
    // Clusters of the extended variant lie on cluster boundaries: a data
    // area that does not start on one would make new table entries round
    // down onto other data.
    bool misaligned = s->off_multiplier != 1 && off % s->tracks;
    if (off < min_off || misaligned || (off > file_nb_sectors && off != min_off)) {
        *data_off = min_off;
        return false;
    }
    *data_off = off;
    return true;
}

bool parallels_cluster_in_place(const BDRVParallelsState *s, int64_t off, int64_t file_len)
{
    int64_t data = s->data_start * BDRV_SECTOR_SIZE;
    return off >= data && off + s->cluster_size <= file_len && (off - data) % s->cluster_size == 0;
}

void parallels_set_bat_entry(BDRVParallelsState *s, uint32_t index, uint32_t value)
{
    s->bat_bitmap[index] = value;
    mark_dirty(s, index);
}

int64_t parallels_check_unused_clusters(BlockDriverState *bs, bool truncate)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return file_len;
    }
    uint32_t last = find_last_bit(s->used_bmap, s->used_bmap_size);
    int64_t data_end = s->data_start * BDRV_SECTOR_SIZE;
    if (last < s->used_bmap_size) {
        data_end += ((int64_t)last + 1) * s->cluster_size;
    }
    int64_t end = MAX(data_end, s->ext_end);
    if (file_len <= end) {
        return 0;
    }
    int64_t leak = file_len - end;
    if (truncate) {
        Error *err = nullptr;
        int ret = bdrv_truncate(bs->file, end, true, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, &err);
        if (ret < 0) {
            error_free(err);
            return ret;
        }
        ret = parallels_fill_used_bitmap(bs);
        if (ret == -ENOMEM) {
            return ret;
        }
    }
    return leak;
}

int64_t coroutine_fn allocate_clusters(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                       int *pnum)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t pos = block_status(s, sector_num, nb_sectors, pnum);
    if (pos >= 0) {
        return pos;
    }
    int64_t idx = sector_num / s->tracks;
    int to_allocate = (int)(DIV_ROUND_UP(sector_num + *pnum, (int64_t)s->tracks) - idx);
    if ((uint64_t)idx + to_allocate > s->bat_size) {
        return -EINVAL;
    }
    int64_t host_off = parallels_allocate_host_clusters(bs, &to_allocate);
    if (host_off < 0) {
        return host_off;
    }
    *pnum = (int)MIN((int64_t)*pnum, (idx + to_allocate) * s->tracks - sector_num);

    if (bs->backing) {
        int64_t bytes = (int64_t)to_allocate * s->cluster_size;
        uint8_t *buf = static_cast<uint8_t *>(zuvo_try_blockalign(bs->file->bs, (size_t)bytes));
        int ret = buf ? read_backing(bs, idx * s->cluster_size, bytes, buf) : -ENOMEM;
        if (ret >= 0) {
            ret = bdrv_co_pwrite(bs->file, host_off, bytes, buf, (BdrvRequestFlags)0);
        }
        zuvo_vfree(buf);
        if (ret < 0) {
            parallels_mark_unused(bs, s->used_bmap, s->used_bmap_size, host_off,
                                  (uint32_t)to_allocate);
            return ret;
        }
    }
    for (int i = 0; i < to_allocate; i++) {
        parallels_set_bat_entry(s, (uint32_t)(idx + i),
                                (uint32_t)((host_off + (int64_t)i * s->cluster_size) /
                                           BDRV_SECTOR_SIZE / s->off_multiplier));
    }
    return (int64_t)s->bat_bitmap[idx] * s->off_multiplier + sector_num % s->tracks;
}

namespace
{

// Splits a byte request into sector runs no longer than INT_MAX sectors.
int run_length(int64_t bytes)
{
    return (int)MIN(bytes / BDRV_SECTOR_SIZE, (int64_t)(INT32_MAX / BDRV_SECTOR_SIZE));
}

int coroutine_fn parallels_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t sector_num = offset / BDRV_SECTOR_SIZE;
    int nb_sectors = run_length(bytes);
    size_t done = 0;
    while (nb_sectors > 0) {
        int n;
        zuvo_co_mutex_lock(&s->lock);
        int64_t position = block_status(s, sector_num, nb_sectors, &n);
        zuvo_co_mutex_unlock(&s->lock);
        int64_t n_bytes = (int64_t)n * BDRV_SECTOR_SIZE;
        int ret = 0;
        if (position < 0) {
            if (bs->backing) {
                ret = bdrv_co_preadv_part(bs->backing, sector_num * BDRV_SECTOR_SIZE, n_bytes, qiov,
                                          done, (BdrvRequestFlags)0);
            } else {
                zuvo_iovec_memset(qiov, done, 0, (size_t)n_bytes);
            }
        } else {
            ret = bdrv_co_preadv_part(bs->file, position * BDRV_SECTOR_SIZE, n_bytes, qiov, done,
                                      (BdrvRequestFlags)0);
        }
        if (ret < 0) {
            return ret;
        }
        nb_sectors -= n;
        sector_num += n;
        done += (size_t)n_bytes;
    }
    return 0;
}

int coroutine_fn parallels_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t sector_num = offset / BDRV_SECTOR_SIZE;
    int nb_sectors = run_length(bytes);
    size_t done = 0;
    while (nb_sectors > 0) {
        int n;
        zuvo_co_mutex_lock(&s->lock);
        int64_t position = allocate_clusters(bs, sector_num, nb_sectors, &n);
        zuvo_co_mutex_unlock(&s->lock);
        if (position < 0) {
            return (int)position;
        }
        int64_t n_bytes = (int64_t)n * BDRV_SECTOR_SIZE;
        int ret = bdrv_co_pwritev_part(bs->file, position * BDRV_SECTOR_SIZE, n_bytes, qiov, done,
                                       (BdrvRequestFlags)0);
        if (ret < 0) {
            return ret;
        }
        nb_sectors -= n;
        sector_num += n;
        done += (size_t)n_bytes;
    }
    return 0;
}

int coroutine_fn parallels_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    BDRVParallelsState *s = parallels_state(bs);
    if (bs->backing || offset % s->cluster_size || bytes % s->cluster_size) {
        return -ENOTSUP;
    }
    int ret = 0;
    zuvo_co_mutex_lock(&s->lock);
    for (uint64_t i = (uint64_t)offset / s->cluster_size;
         i < (uint64_t)(offset + bytes) / s->cluster_size; i++) {
        int n;
        int64_t host_sector = block_status(s, (int64_t)i * s->tracks, (int)s->tracks, &n);
        if (host_sector < 0) {
            continue;
        }
        int64_t host_off = host_sector * BDRV_SECTOR_SIZE;
        ret = bdrv_co_pdiscard(bs->file, host_off, s->cluster_size);
        if (ret < 0) {
            break;
        }
        parallels_set_bat_entry(s, (uint32_t)i, 0);
        parallels_mark_unused(bs, s->used_bmap, s->used_bmap_size, host_off, 1);
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn parallels_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                            BdrvRequestFlags)
{
    // A discarded cluster reads as zeros: without a backing file the two
    // are one thing.
    return parallels_co_pdiscard(bs, offset, bytes);
}

int coroutine_fn parallels_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                           int64_t bytes, int64_t *pnum, int64_t *map,
                                           BlockDriverState **file)
{
    BDRVParallelsState *s = parallels_state(bs);
    assert(offset % BDRV_SECTOR_SIZE == 0 && bytes % BDRV_SECTOR_SIZE == 0);
    int n;
    zuvo_co_mutex_lock(&s->lock);
    int64_t position = block_status(s, offset / BDRV_SECTOR_SIZE, run_length(bytes), &n);
    zuvo_co_mutex_unlock(&s->lock);
    *pnum = (int64_t)n * BDRV_SECTOR_SIZE;
    if (position < 0) {
        return 0;
    }
    *map = position * BDRV_SECTOR_SIZE;
    *file = bs->file->bs;
    return BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
}

int coroutine_fn parallels_co_flush_to_os(BlockDriverState *bs)
{
    BDRVParallelsState *s = parallels_state(bs);
    zuvo_co_mutex_lock(&s->lock);
    int ret = write_dirty_bat(bs);
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

void coroutine_fn parallels_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    if (!(bs->open_flags & BDRV_OPEN_READ_WRITE)) {
        return;
    }
    s->header->inuse = PARALLELS_INUSE;
    int ret = parallels_update_header(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to mark the image in use");
        return;
    }
    s->marked_in_use = true;
}

int coroutine_fn parallels_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = (int)parallels_state(bs)->cluster_size;
    return 0;
}

void parallels_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVParallelsState *s = parallels_state(bs);
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
    bs->bl.pdiscard_alignment = s->cluster_size;
    bs->bl.pwrite_zeroes_alignment = s->cluster_size;
    bs->bl.max_pwrite_zeroes = (int64_t)ROUND_DOWN(0x7FFFFFFFULL, (uint64_t)s->cluster_size);
    bs->bl.max_pdiscard = bs->bl.max_pwrite_zeroes;
}

void free_state(BDRVParallelsState *s)
{
    g_free(s->used_bmap);
    s->used_bmap = nullptr;
    g_free(s->fresh_bmap);
    s->fresh_bmap = nullptr;
    g_free(s->bat_dirty_bmap);
    s->bat_dirty_bmap = nullptr;
    zuvo_vfree(s->header);
    s->header = nullptr;
}

int open_image(BlockDriverState *bs, BDRVParallelsState *s, int flags, Error **errp)
{
    int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        error_setg(errp, "Could not get the size of the image file");
        return -EINVAL;
    }
    int64_t file_nb_sectors = DIV_ROUND_UP(file_len, BDRV_SECTOR_SIZE);
    ParallelsHeader ph;
    int ret = bdrv_pread(bs->file, 0, sizeof(ph), &ph, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read the image header");
        return ret;
    }
    if (!memcmp(ph.magic, HEADER_MAGIC, 16)) {
        s->off_multiplier = 1;
        bs->total_sectors = (int64_t)(uint32_t)ph.nb_sectors;
    } else if (!memcmp(ph.magic, HEADER_MAGIC2, 16)) {
        s->off_multiplier = ph.tracks;
        bs->total_sectors = (int64_t)MIN(ph.nb_sectors, (uint64_t)INT64_MAX / BDRV_SECTOR_SIZE);
    } else {
        ph.version = 0;
    }
    if (ph.version != HEADER_VERSION) {
        error_setg(errp, "Image not in Parallels format");
        return -EINVAL;
    }
    s->tracks = ph.tracks;
    if (s->tracks == 0) {
        error_setg(errp, "Invalid image: Zero sectors per track");
        return -EINVAL;
    }
    if (s->tracks > PARALLELS_MAX_TRACKS) {
        error_setg(errp, "Invalid image: Too big cluster");
        return -EFBIG;
    }
    s->cluster_size = s->tracks * BDRV_SECTOR_SIZE;
    s->prealloc_size = MAX(s->prealloc_size, (uint64_t)s->tracks);
    s->bat_size = ph.bat_entries;
    if (s->bat_size > PARALLELS_MAX_CATALOG) {
        error_setg(errp, "Catalog too large");
        return -EFBIG;
    }
    if (ph.ext_off >= (1ULL << 54) - 1) {
        error_setg(errp, "Invalid image: Too big offset");
        return -EFBIG;
    }
    if ((uint64_t)s->tracks * s->bat_size < (uint64_t)bs->total_sectors) {
        error_setg(errp, "Invalid image: Catalog size too small for advertised disk size");
        return -EINVAL;
    }
    uint64_t bat_end = sizeof(ParallelsHeader) + 4 * (uint64_t)s->bat_size;
    // The table sizes an allocation: it must be in the file.
    if (bat_end > (uint64_t)file_len) {
        error_setg(errp, "Invalid image: Catalog is outside the image file");
        return -EINVAL;
    }
    s->header_size = (uint32_t)ROUND_UP(bat_end, (uint64_t)bdrv_opt_mem_align(bs->file->bs));
    s->header = static_cast<ParallelsHeader *>(zuvo_try_blockalign0(bs->file->bs, s->header_size));
    if (!s->header) {
        error_setg(errp, "Could not allocate memory for the allocation table");
        return -ENOMEM;
    }
    uint8_t *buf = reinterpret_cast<uint8_t *>(s->header);
    uint64_t in_file = MIN((uint64_t)s->header_size, (uint64_t)file_len);
    for (uint64_t at = 0; at < in_file; at += PIECE) {
        ret = bdrv_pread(bs->file, (int64_t)at, (int64_t)MIN((uint64_t)PIECE, in_file - at),
                         buf + at, (BdrvRequestFlags)0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read the allocation table");
            return ret;
        }
    }
    s->bat_bitmap = reinterpret_cast<uint32_t *>(buf + sizeof(ParallelsHeader));

    bool need_check = false;
    if (s->header->inuse == PARALLELS_INUSE) {
        s->header_unclean = true;
        need_check = true;
    }
    uint32_t data_off;
    if (!parallels_test_data_off(s, file_nb_sectors, &data_off)) {
        need_check = true;
    }
    s->data_start = data_off;
    if (s->data_start < s->header_size / BDRV_SECTOR_SIZE) {
        s->header_size = (uint32_t)bat_end;
    }

    if (ph.ext_off) {
        if (ph.ext_off + s->tracks > (uint64_t)file_nb_sectors) {
            warn_report("Dropping the Format Extension of node '%s', which does not look like "
                        "one: Format Extension is outside the image file",
                        bdrv_get_device_or_node_name(bs));
            s->ext_end = 0;
        } else {
            Error *err = nullptr;
            ret = parallels_read_format_extension(bs, (int64_t)ph.ext_off * BDRV_SECTOR_SIZE,
                                                  &err);
            if (ret == -ENOENT) {
                warn_reportf_err(err,
                                 "Dropping the Format Extension of node '%s', which does not "
                                 "look like one: ",
                                 bdrv_get_device_or_node_name(bs));
                s->ext_end = 0;
            } else if (ret < 0 && !s->header_unclean) {
                error_propagate(errp, err);
                return ret;
            } else if (ret < 0) {
                warn_reportf_err(err,
                                 "Dropping the Format Extension of node '%s', which was not "
                                 "closed correctly: ",
                                 bdrv_get_device_or_node_name(bs));
                s->ext_end = 0;
            }
        }
    }

    bool writable = (flags & BDRV_OPEN_READ_WRITE) && !(flags & BDRV_OPEN_INACTIVE);
    if (writable) {
        s->header->inuse = PARALLELS_INUSE;
        ret = parallels_update_header(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not mark the image in use");
            return ret;
        }
        s->marked_in_use = true;
    }

    s->bat_dirty_block = 4 * (uint32_t)zuvo_host_page_size();
    s->bat_dirty_bmap_size = DIV_ROUND_UP(s->header_size, s->bat_dirty_block);
    s->bat_dirty_bmap = bitmap_try_new(s->bat_dirty_bmap_size);
    if (!s->bat_dirty_bmap) {
        error_setg(errp, "Could not allocate memory for the dirty table");
        return -ENOMEM;
    }

    for (uint32_t i = 0; i < s->bat_size; i++) {
        int64_t off = bat2sect_bytes(s, i);
        if (off && !parallels_cluster_in_place(s, off, file_len)) {
            need_check = true;
        }
    }
    ret = parallels_fill_used_bitmap(bs);
    if (ret == -ENOMEM) {
        error_setg(errp, "Could not allocate memory for the used-cluster bitmap");
        return ret;
    }
    if (ret < 0) {
        need_check = true;
    }
    return need_check ? 1 : 0;
}

int parallels_open(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    zuvo_co_mutex_init(&s->lock);

    ZuvoOpts *opts = zuvo_opts_create(&parallels_runtime_opts, nullptr, false, &error_abort);
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        zuvo_opts_del(opts);
        return -EINVAL;
    }
    s->prealloc_size = zuvo_opt_get_size_del(opts, "prealloc-size", 0) / BDRV_SECTOR_SIZE;
    const char *mode = zuvo_opt_get(opts, "prealloc-mode");
    if (!mode || !strcmp(mode, prealloc_mode_lookup[0])) {
        s->prealloc_mode = PRL_PREALLOC_MODE_FALLOCATE;
    } else if (!strcmp(mode, prealloc_mode_lookup[1])) {
        s->prealloc_mode = PRL_PREALLOC_MODE_TRUNCATE;
    } else {
        error_setg(errp, "Invalid parameter '%s'", mode);
        zuvo_opts_del(opts);
        return -EINVAL;
    }
    zuvo_opts_del(opts);

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }

    bdrv_graph_rdlock_main_loop();
    ret = open_image(bs, s, flags, errp);
    if (ret < 0) {
        bdrv_release_named_dirty_bitmaps(bs);
        free_state(s);
        bdrv_graph_rdunlock_main_loop();
        return ret;
    }
    bool need_check = ret > 0;

    error_setg(&s->migration_blocker,
               "The Parallels format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    ret = migrate_add_blocker_normal(&s->migration_blocker, errp);
    if (ret < 0) {
        bdrv_release_named_dirty_bitmaps(bs);
        free_state(s);
        bdrv_graph_rdunlock_main_loop();
        return ret;
    }

    if (need_check && (flags & BDRV_OPEN_READ_WRITE) &&
        !(flags & (BDRV_OPEN_INACTIVE | BDRV_OPEN_CHECK))) {
        BdrvCheckResult res;
        ret = bdrv_check(bs, &res, (BdrvCheckMode)(BDRV_FIX_ERRORS | BDRV_FIX_LEAKS));
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not repair corrupted image");
            migrate_del_blocker(&s->migration_blocker);
            bdrv_release_named_dirty_bitmaps(bs);
            free_state(s);
            bdrv_graph_rdunlock_main_loop();
            return ret;
        }
    }
    bdrv_graph_rdunlock_main_loop();
    return 0;
}

int parallels_inactivate(BlockDriverState *bs)
{
    BDRVParallelsState *s = parallels_state(bs);
    if (!s->marked_in_use) {
        return 0;
    }
    int ret = write_dirty_bat(bs);
    if (ret < 0) {
        error_report("Failed to write the allocation table: %s", strerror(-ret));
        return ret;
    }
    Error *err = nullptr;
    parallels_run_in_node_context(bs, [bs, s, &err] {
        zuvo_co_mutex_lock(&s->lock);
        parallels_store_persistent_dirty_bitmaps(bs, &err);
        zuvo_co_mutex_unlock(&s->lock);
        return 0;
    });
    bool bitmaps_lost = err != nullptr;
    if (err) {
        error_reportf_err(err, "Lost persistent bitmaps during inactivation of node '%s': ",
                          bdrv_get_device_or_node_name(bs));
    }
    int64_t leak = parallels_check_unused_clusters(bs, true);
    if (leak < 0) {
        error_report("Failed to truncate image: %s", strerror((int)-leak));
        return (int)leak;
    }
    s->header->inuse = 0;
    ret = parallels_update_header(bs);
    if (ret >= 0) {
        s->marked_in_use = false;
    }
    return ret < 0 ? ret : bitmaps_lost ? -EINVAL : 0;
}

ImageInfoSpecific *parallels_get_specific_info(BlockDriverState *bs, Error **)
{
    auto *info = g_new0(ImageInfoSpecificParallels, 1);
    parallels_get_bitmap_info_list(bs, &info->bitmaps);
    info->has_bitmaps = info->bitmaps != nullptr;
    auto *spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_PARALLELS;
    spec->u.parallels.data = info;
    return spec;
}

bool parallels_is_support_dirty_bitmaps(BlockDriverState *)
{
    return true;
}

void parallels_close(BlockDriverState *bs)
{
    BDRVParallelsState *s = parallels_state(bs);
    bdrv_graph_rdlock_main_loop();
    (void)parallels_inactivate(bs);
    bdrv_graph_rdunlock_main_loop();
    free_state(s);
    migrate_del_blocker(&s->migration_blocker);
}

// Marks every persistent bitmap of BS read-only or writable.
void set_bitmaps_readonly(BlockDriverState *bs, bool readonly)
{
    BdrvDirtyBitmap *bitmap;
    FOR_EACH_DIRTY_BITMAP(bs, bitmap)
    {
        if (bdrv_dirty_bitmap_get_persistence(bitmap)) {
            bdrv_dirty_bitmap_set_readonly(bitmap, readonly);
        }
    }
}

// A node that goes read-only is closed as far as the image goes while it
// can still write: bitmaps stored, the tail cut, the in-use mark cleared.
int parallels_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    BlockDriverState *bs = state->bs;
    if ((state->flags & BDRV_OPEN_READ_WRITE) || !parallels_state(bs)->marked_in_use) {
        return 0;
    }
    bdrv_graph_rdlock_main_loop();
    int ret = parallels_inactivate(bs);
    bdrv_graph_rdunlock_main_loop();
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to store the image state of node '%s'",
                         bdrv_get_device_or_node_name(bs));
        return ret;
    }
    return 0;
}

// In use again, as at a writable open; the bitmaps follow the node only
// once the mark is on the disk, so that an unclean end is noticed.
void mark_in_use_after_reopen(BlockDriverState *bs)
{
    BDRVParallelsState *s = parallels_state(bs);
    if (s->marked_in_use || !(bs->open_flags & BDRV_OPEN_READ_WRITE) ||
        (bs->open_flags & BDRV_OPEN_INACTIVE)) {
        return;
    }
    s->header->inuse = PARALLELS_INUSE;
    bdrv_graph_rdlock_main_loop();
    int ret = parallels_update_header(bs);
    bdrv_graph_rdunlock_main_loop();
    if (ret < 0) {
        s->header->inuse = 0;
        error_report("Failed to mark the image of node '%s' in use: %s",
                     bdrv_get_device_or_node_name(bs), strerror(-ret));
        return;
    }
    s->marked_in_use = true;
    set_bitmaps_readonly(bs, false);
}

void parallels_reopen_commit(BDRVReopenState *state)
{
    if (!(state->flags & BDRV_OPEN_READ_WRITE)) {
        set_bitmaps_readonly(state->bs, true);
    }
}

void parallels_reopen_commit_post(BDRVReopenState *state)
{
    mark_in_use_after_reopen(state->bs);
}

// A node that was to go read-only stays writable: in use again.
void parallels_reopen_abort(BDRVReopenState *state)
{
    if (!(state->flags & BDRV_OPEN_READ_WRITE)) {
        mark_in_use_after_reopen(state->bs);
    }
}

BlockDriver parallels_driver()
{
    BlockDriver drv;
    drv.format_name = "parallels";
    drv.instance_size = sizeof(BDRVParallelsState);
    drv.is_format = true;
    drv.supports_backing = true;
    drv.create_opts = &parallels_create_opts;
    drv.bdrv_probe = parallels_probe;
    drv.bdrv_open = parallels_open;
    drv.bdrv_close = parallels_close;
    drv.bdrv_reopen_prepare = parallels_reopen_prepare;
    drv.bdrv_reopen_commit = parallels_reopen_commit;
    drv.bdrv_reopen_commit_post = parallels_reopen_commit_post;
    drv.bdrv_reopen_abort = parallels_reopen_abort;
    drv.bdrv_inactivate = parallels_inactivate;
    drv.bdrv_co_create = parallels_co_create;
    drv.bdrv_co_create_opts = parallels_co_create_opts;
    drv.bdrv_has_zero_init = [](BlockDriverState *bs) -> bool { return bdrv_has_zero_init_1(bs); };
    drv.bdrv_child_perm = bdrv_default_perms;
    drv.bdrv_refresh_limits = parallels_refresh_limits;
    drv.bdrv_co_preadv = parallels_co_preadv;
    drv.bdrv_co_pwritev = parallels_co_pwritev;
    drv.bdrv_co_pwrite_zeroes = parallels_co_pwrite_zeroes;
    drv.bdrv_co_pdiscard = parallels_co_pdiscard;
    drv.bdrv_co_block_status = parallels_co_block_status;
    drv.bdrv_co_invalidate_cache = parallels_co_invalidate_cache;
    drv.bdrv_co_flush_to_os = parallels_co_flush_to_os;
    drv.bdrv_co_get_info = parallels_co_get_info;
    drv.bdrv_co_check = parallels_co_check;
    drv.bdrv_get_specific_info = parallels_get_specific_info;
    drv.bdrv_supports_persistent_dirty_bitmap = parallels_is_support_dirty_bitmaps;
    drv.bdrv_co_can_store_new_dirty_bitmap = parallels_co_can_store_new_dirty_bitmap;
    drv.bdrv_co_remove_persistent_dirty_bitmap = parallels_co_remove_persistent_dirty_bitmap;
    return drv;
}

const ZDictRenames parallels_renames[] = {
    {"cluster_size", "cluster-size"},
    {nullptr, nullptr},
};

} // namespace

BlockDriver bdrv_parallels = parallels_driver();

ZuvoOptsList parallels_create_opts = {
    .name = "parallels-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(parallels_create_opts.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "cluster_size",
             .type = ZUVO_OPT_SIZE,
             .help = "Parallels image cluster size",
             .def_value_str = "1048576"},
            {},
        },
};

int coroutine_fn parallels_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    assert(opts->driver == BLOCKDEV_DRIVER_PARALLELS);
    BlockdevCreateOptionsParallels *p = &opts->u.parallels;
    uint64_t cl_size = p->has_cluster_size ? p->cluster_size : DEFAULT_CLUSTER_SIZE;
    if (cl_size >= 0x7FFFFFFF) {
        error_setg(errp, "Cluster size is too large");
        return -EINVAL;
    }
    if (cl_size == 0 || p->size / cl_size >= (1ULL << 32)) {
        error_setg(errp, "Image size is too large for this cluster size");
        return -E2BIG;
    }
    uint64_t bat_entries = DIV_ROUND_UP(p->size, cl_size);
    if (bat_entries > (uint64_t)PARALLELS_MAX_CATALOG) {
        error_setg(errp, "Catalog too large");
        return -EFBIG;
    }
    if (p->size % BDRV_SECTOR_SIZE) {
        error_setg(errp, "Image size must be a multiple of 512 bytes");
        return -EINVAL;
    }
    if (cl_size % BDRV_SECTOR_SIZE) {
        error_setg(errp, "Cluster size must be a multiple of 512 bytes");
        return -EINVAL;
    }
    int ret;
    BlockBackend *blk = bdrv_co_create_backend(p->file, &ret, errp);
    if (!blk) {
        return ret;
    }
    uint64_t data_off = DIV_ROUND_UP(sizeof(ParallelsHeader) + 4 * bat_entries, cl_size) * cl_size;
    uint8_t sector[BDRV_SECTOR_SIZE] = {};
    ParallelsHeader h = {};
    memcpy(h.magic, HEADER_MAGIC2, 16);
    h.version = HEADER_VERSION;
    h.heads = 16;
    uint64_t cylinders = p->size / (16 * 32 * BDRV_SECTOR_SIZE);
    h.cylinders = cylinders > 0xFFFFFFFF ? 0xFFFFFFFF : (uint32_t)cylinders;
    h.tracks = (uint32_t)(cl_size / BDRV_SECTOR_SIZE);
    h.bat_entries = (uint32_t)bat_entries;
    h.nb_sectors = p->size / BDRV_SECTOR_SIZE;
    h.data_off = (uint32_t)(data_off / BDRV_SECTOR_SIZE);
    memcpy(sector, &h, sizeof(h));
    ret = blk_co_pwrite(blk, 0, BDRV_SECTOR_SIZE, sector, (BdrvRequestFlags)0);
    if (ret >= 0 && data_off > BDRV_SECTOR_SIZE) {
        ret = blk_co_pwrite_zeroes(blk, BDRV_SECTOR_SIZE, (int64_t)data_off - BDRV_SECTOR_SIZE,
                                   (BdrvRequestFlags)0);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to create Parallels image");
    } else {
        ret = 0;
    }
    blk_co_unref(blk);
    return ret;
}

int coroutine_fn parallels_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *opts,
                                          Error **errp)
{
    return bdrv_co_create_opts_structured(
        "parallels", filename, opts, &parallels_create_opts, parallels_renames,
        [](BlockdevCreateOptions *o, Error **) {
            o->u.parallels.size = ROUND_UP(o->u.parallels.size, BDRV_SECTOR_SIZE);
            if (o->u.parallels.has_cluster_size) {
                o->u.parallels.cluster_size =
                    ROUND_UP(o->u.parallels.cluster_size, BDRV_SECTOR_SIZE);
            }
            return 0;
        },
        parallels_co_create, errp);
}

static void bdrv_parallels_init(void)
{
    bdrv_register(&bdrv_parallels);
}

block_init(bdrv_parallels_init);
