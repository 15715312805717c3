// zcow2's write-side requests: vectored writes cut into pieces of one host
// run (allocated under the image lock, written outside it, linked under it
// again), zero writes, discards, copy offload both ways, the flush of the
// metadata caches, and compressed writes.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/aio_task.h"
#include "block/block.h"
#include "block/block-io.h"
#include "block/block_int-io.h"
#include "util/iov.h"

namespace
{

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

constexpr int zcow2_max_workers = 8;
constexpr int zcow2_max_crypt_clusters = 32;
// Two fewer than the host's vector limit: the head and tail buffers.
constexpr int zcow2_max_merge_niov = 1022;

bool cow_is_empty(const Zcow2COWRegion &r)
{
    return r.nb_bytes == 0;
}

// Where the start region ends and the end region begins, as guest offsets.
uint64_t l2meta_start(const ZCowL2Meta *m)
{
    return m->offset + m->cow_start.offset + m->cow_start.nb_bytes;
}

uint64_t l2meta_end(const ZCowL2Meta *m)
{
    return m->offset + m->cow_end.offset;
}

// Whether both copy-on-write regions of M read as zeros to the guest.
bool coroutine_fn is_zero_cow(BlockDriverState *bs, ZCowL2Meta *m)
{
    return bdrv_co_is_zero_fast(bs, (int64_t)(m->offset + m->cow_start.offset),
                                m->cow_start.nb_bytes) &&
           bdrv_co_is_zero_fast(bs, (int64_t)(m->offset + m->cow_end.offset),
                                m->cow_end.nb_bytes);
}

// Zero copy-on-write regions become one zero write over the whole
// allocation where the data file can do that efficiently.
int coroutine_fn handle_alloc_space(BlockDriverState *bs, ZCowL2Meta *l2meta)
{
    BDRVZcow2State *s = state_of(bs);
    if (!(s->data_file->bs->supported_zero_flags & BDRV_REQ_NO_FALLBACK)) {
        return 0;
    }
    if (s->crypto) {
        return 0;
    }
    for (ZCowL2Meta *m = l2meta; m; m = m->next) {
        if (cow_is_empty(m->cow_start) && cow_is_empty(m->cow_end)) {
            continue;
        }
        if (!is_zero_cow(bs, m)) {
            continue;
        }
        uint64_t start_offset = m->alloc_offset + m->cow_start.offset;
        uint64_t nb_bytes = m->cow_end.offset + m->cow_end.nb_bytes - m->cow_start.offset;
        int ret = zcow2_pre_write_overlap_check(bs, 0, (int64_t)start_offset, (int64_t)nb_bytes,
                                                true);
        if (ret < 0) {
            return ret;
        }
        bdrv_co_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC_SPACE);
        ret = bdrv_co_pwrite_zeroes(s->data_file, (int64_t)start_offset, (int64_t)nb_bytes,
                                    BDRV_REQ_NO_FALLBACK);
        if (ret < 0) {
            if (ret != -ENOTSUP && ret != -EAGAIN) {
                return ret;
            }
            continue;
        }
        m->skip_cow = true;
    }
    return 0;
}

// Hands the piece's data to the allocation whose regions enclose it, so
// that regions and data go out in one write.
bool merge_cow(uint64_t offset, unsigned bytes, ZUVOIOVector *ziov, size_t ziov_offset,
               ZCowL2Meta *l2meta)
{
    for (ZCowL2Meta *m = l2meta; m; m = m->next) {
        if ((cow_is_empty(m->cow_start) && cow_is_empty(m->cow_end)) || m->skip_cow) {
            continue;
        }
        // Regions not next to the data can only be empty.
        if (l2meta_start(m) != offset) {
            assert(m->cow_start.nb_bytes == 0);
            continue;
        }
        if (l2meta_end(m) != offset + bytes) {
            assert(m->cow_end.nb_bytes == 0);
            continue;
        }
        if (zuvo_iovec_subvec_niov(ziov, ziov_offset, bytes) > zcow2_max_merge_niov) {
            continue;
        }
        m->data_ziov = ziov;
        m->data_ziov_offset = ziov_offset;
        return true;
    }
    return false;
}

int coroutine_fn zcow2_co_pwritev_task(BlockDriverState *bs, uint64_t host_offset,
                                       uint64_t offset, uint64_t bytes, ZUVOIOVector *ziov,
                                       uint64_t ziov_offset, ZCowL2Meta *l2meta)
{
    BDRVZcow2State *s = state_of(bs);
    void *crypt_buf = nullptr;
    ZUVOIOVector encrypted;
    int ret;

    if (s->crypto) {
        crypt_buf = zuvo_try_blockalign(bs->file->bs, bytes);
        if (!crypt_buf) {
            ret = -ENOMEM;
            goto out_unlocked;
        }
        zuvo_iovec_to_buf(ziov, ziov_offset, crypt_buf, bytes);
        if (zcow2_co_encrypt(bs, host_offset, offset, crypt_buf, bytes) < 0) {
            ret = -EIO;
            goto out_unlocked;
        }
        zuvo_iovec_init(&encrypted, 1);
        zuvo_iovec_add(&encrypted, crypt_buf, bytes);
        ziov = &encrypted;
        ziov_offset = 0;
    }

    ret = handle_alloc_space(bs, l2meta);
    if (ret < 0) {
        goto out_unlocked;
    }
    if (!merge_cow(offset, (unsigned)bytes, ziov, ziov_offset, l2meta)) {
        bdrv_co_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
        ret = bdrv_co_pwritev_part(s->data_file, (int64_t)host_offset, (int64_t)bytes, ziov,
                                   ziov_offset, (BdrvRequestFlags)0);
        if (ret < 0) {
            goto out_unlocked;
        }
    }

    if (!l2meta) {
        // An overwrite in place: nothing to link, no lock to take.
        ret = 0;
        goto out;
    }
    zuvo_co_mutex_lock(&s->lock);
    ret = zcow2_handle_l2meta(bs, &l2meta, true);
    goto out_locked;

out_unlocked:
    zuvo_co_mutex_lock(&s->lock);
out_locked:
    zcow2_handle_l2meta(bs, &l2meta, false);
    zuvo_co_mutex_unlock(&s->lock);
out:
    if (crypt_buf) {
        zuvo_iovec_destroy(&encrypted);
    }
    zuvo_vfree(crypt_buf);
    return ret;
}

int coroutine_fn zcow2_co_pwritev_task_entry(AioTask *task)
{
    Zcow2AioTask *t = reinterpret_cast<Zcow2AioTask *>(task);
    assert(!t->subcluster_type);
    return zcow2_co_pwritev_task(t->bs, t->host_offset, t->offset, t->bytes, t->ziov,
                                 t->ziov_offset, t->l2meta);
}

// Whether [OFFSET, OFFSET + BYTES) reads as zeros through the backing chain.
bool coroutine_fn is_zero(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    int64_t end = MIN(offset + bytes, bs->total_sectors * BDRV_SECTOR_SIZE);
    if (offset >= end) {
        return true;
    }
    bytes = end - offset;
    while (bytes > 0) {
        int64_t nr = 0;
        int ret = bdrv_co_block_status_above(bs, nullptr, offset, bytes, &nr, nullptr, nullptr);
        if (ret < 0 || !(ret & BDRV_STATUS_ZERO) || nr <= 0) {
            return false;
        }
        offset += nr;
        bytes -= nr;
    }
    return true;
}

int coroutine_fn zcow2_co_pwritev_compressed_task(BlockDriverState *bs, uint64_t offset,
                                                  uint64_t bytes, ZUVOIOVector *ziov,
                                                  size_t ziov_offset)
{
    BDRVZcow2State *s = state_of(bs);
    assert(bytes == (uint64_t)s->cluster_size ||
           (bytes < (uint64_t)s->cluster_size &&
            offset + bytes == (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE));
    uint8_t *buf = static_cast<uint8_t *>(zuvo_try_blockalign(bs, s->cluster_size));
    if (!buf) {
        return -ENOMEM;
    }
    memset(buf + bytes, 0, s->cluster_size - bytes);
    zuvo_iovec_to_buf(ziov, ziov_offset, buf, bytes);
    uint8_t *out_buf = static_cast<uint8_t *>(g_try_malloc(s->cluster_size));
    if (!out_buf) {
        zuvo_vfree(buf);
        return -ENOMEM;
    }
    int ret;
    ssize_t out_len = zcow2_co_compress(bs, out_buf, s->cluster_size - 1, buf, s->cluster_size);
    if (out_len == -ENOMEM) {
        // It does not fit: stored as it is.
        ret = zcow2_co_pwritev_part(bs, (int64_t)offset, (int64_t)bytes, ziov, ziov_offset,
                                    (BdrvRequestFlags)0);
    } else if (out_len < 0) {
        ret = -EINVAL;
    } else {
        // The cluster is linked only once its bytes are written: until then
        // a read sees what the cluster held before, and a flush or a crash
        // can never leave an entry naming bytes that were not written.
        uint64_t cluster_offset = 0, l2_entry = 0;
        ZCowL2Meta *meta = nullptr;
        zuvo_co_mutex_lock(&s->lock);
        // Earlier allocations of this cluster finish first.
        zcow2_wait_for_dependencies(bs, offset, (uint64_t)s->cluster_size);
        ret = zcow2_alloc_compressed_cluster_offset(bs, offset, (int)out_len, &cluster_offset,
                                                    &l2_entry, &meta);
        if (ret >= 0) {
            ret = zcow2_pre_write_overlap_check(bs, 0, (int64_t)cluster_offset, out_len, true);
        }
        if (ret < 0 && l2_entry) {
            zcow2_link_compressed_cluster(bs, offset, l2_entry, meta, false);
            l2_entry = 0;
        }
        zuvo_co_mutex_unlock(&s->lock);
        if (ret >= 0) {
            bdrv_co_debug_event(bs->file->bs, BLKDBG_WRITE_COMPRESSED);
            ret = bdrv_co_pwrite(s->data_file, (int64_t)cluster_offset, out_len, out_buf,
                                 (BdrvRequestFlags)0);
        }
        if (l2_entry) {
            zuvo_co_mutex_lock(&s->lock);
            int link = zcow2_link_compressed_cluster(bs, offset, l2_entry, meta, ret >= 0);
            zuvo_co_mutex_unlock(&s->lock);
            if (ret >= 0) {
                ret = link;
            }
        }
    }
    zuvo_vfree(buf);
    g_free(out_buf);
    return ret < 0 ? ret : 0;
}

int coroutine_fn zcow2_co_pwritev_compressed_task_entry(AioTask *task)
{
    Zcow2AioTask *t = reinterpret_cast<Zcow2AioTask *>(task);
    assert(!t->subcluster_type && !t->l2meta);
    return zcow2_co_pwritev_compressed_task(t->bs, t->offset, t->bytes, t->ziov, t->ziov_offset);
}

// Host space for BYTES at OFFSET (cut to one run), checked against the
// metadata; on failure *L2META keeps what must be rolled back.
int coroutine_fn alloc_checked(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                               uint64_t *host_offset, ZCowL2Meta **l2meta)
{
    int ret = zcow2_alloc_host_offset(bs, offset, bytes, host_offset, l2meta);
    if (ret < 0) {
        return ret;
    }
    return zcow2_pre_write_overlap_check(bs, 0, (int64_t)*host_offset, *bytes, true);
}

} // namespace

// Links (or undoes) each allocation of a chain, takes it off the in-flight
// list and wakes its waiters.  On a failed link *PL2META stays at the
// failed allocation.
int coroutine_fn zcow2_handle_l2meta(BlockDriverState *bs, ZCowL2Meta **pl2meta, bool link_l2)
{
    int ret = 0;
    ZCowL2Meta *l2meta = *pl2meta;
    while (l2meta) {
        if (link_l2) {
            ret = zcow2_alloc_cluster_link_l2(bs, l2meta);
            if (ret) {
                break;
            }
        } else {
            zcow2_alloc_cluster_abort(bs, l2meta);
        }
        ZLIST_REMOVE(l2meta, next_in_flight);
        zuvo_co_queue_restart_all(&l2meta->dependent_requests);
        ZCowL2Meta *next = l2meta->next;
        g_free(l2meta);
        l2meta = next;
    }
    *pl2meta = l2meta;
    return ret;
}

int coroutine_fn zcow2_co_pwritev_part(BlockDriverState *bs, int64_t offset_in, int64_t bytes_in,
                                       ZUVOIOVector *ziov, size_t ziov_offset, BdrvRequestFlags)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t offset = (uint64_t)offset_in;
    uint64_t bytes = (uint64_t)bytes_in;
    AioTaskPool *aio = nullptr;
    ZCowL2Meta *l2meta = nullptr;
    int ret = 0;

    while (bytes != 0 && aio_task_pool_status(aio) == 0) {
        l2meta = nullptr;
        unsigned int cur_bytes = (unsigned int)MIN(bytes, (uint64_t)INT_MAX);
        if (s->crypto) {
            cur_bytes = (unsigned int)MIN((uint64_t)cur_bytes,
                                          (uint64_t)zcow2_max_crypt_clusters * s->cluster_size -
                                              offset_into_cluster(s, (int64_t)offset));
        }
        uint64_t host_offset = 0;
        zuvo_co_mutex_lock(&s->lock);
        ret = alloc_checked(bs, offset, &cur_bytes, &host_offset, &l2meta);
        if (ret < 0) {
            goto out_locked;
        }
        zuvo_co_mutex_unlock(&s->lock);

        if (!aio && cur_bytes != bytes) {
            aio = aio_task_pool_new(zcow2_max_workers);
        }
        ret = zcow2_add_task(bs, aio, zcow2_co_pwritev_task_entry, ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN,
                             host_offset, offset, cur_bytes, ziov, ziov_offset, l2meta);
        l2meta = nullptr; // the task owns the chain now
        if (ret < 0) {
            goto fail_nometa;
        }
        bytes -= cur_bytes;
        offset += cur_bytes;
        ziov_offset += cur_bytes;
    }
    // Every chain went to its task: none is left to roll back.
    ret = 0;
    goto fail_nometa;

out_locked:
    zcow2_handle_l2meta(bs, &l2meta, false);
    zuvo_co_mutex_unlock(&s->lock);

fail_nometa:
    return zcow2_finish_pool(aio, ret);
}

int coroutine_fn zcow2_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset_in, int64_t bytes_in,
                                        BdrvRequestFlags flags)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t offset = (uint64_t)offset_in;
    uint64_t bytes = (uint64_t)bytes_in;
    uint64_t disk_end = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    uint32_t head = (uint32_t)(offset % s->subcluster_size);
    uint32_t tail = (uint32_t)(ROUND_UP(offset + bytes, (uint64_t)s->subcluster_size) -
                               (offset + bytes));
    if (offset + bytes >= disk_end) {
        tail = 0;
    }
    if (head || tail) {
        uint64_t off = offset - head;
        uint64_t len = head + bytes + tail;
        // The request lies within one subcluster.
        assert(len == (uint64_t)s->subcluster_size || off + len >= disk_end);
        if (!(is_zero(bs, (int64_t)off, head) &&
              is_zero(bs, (int64_t)(offset + bytes), tail))) {
            return -ENOTSUP;
        }
        zuvo_co_mutex_lock(&s->lock);
        zcow2_wait_for_dependencies(bs, off, len);
        unsigned int nr = (unsigned int)len;
        uint64_t host_offset = 0;
        ZCow2SubclusterType type;
        int ret = zcow2_get_host_offset(bs, off, &nr, &host_offset, &type);
        if (ret < 0) {
            zuvo_co_mutex_unlock(&s->lock);
            return ret;
        }
        if (type != ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN &&
            type != ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC && type != ZCOW2_SUBCLUSTER_ZERO_PLAIN &&
            type != ZCOW2_SUBCLUSTER_ZERO_ALLOC) {
            // Written meanwhile.
            zuvo_co_mutex_unlock(&s->lock);
            return -ENOTSUP;
        }
        offset = off;
        bytes = len;
    } else {
        zuvo_co_mutex_lock(&s->lock);
    }
    int ret = zcow2_subcluster_zeroize(bs, offset, bytes, flags);
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn zcow2_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    BDRVZcow2State *s = state_of(bs);
    if (s->zcow_version < 3 && bs->backing) {
        return -ENOTSUP;
    }
    if (offset_into_cluster(s, offset | bytes)) {
        // Only the last, partial cluster of the disk may be discarded unaligned.
        if (offset_into_cluster(s, offset) != 0 ||
            offset + bytes != bs->total_sectors * BDRV_SECTOR_SIZE) {
            return -ENOTSUP;
        }
    }
    zuvo_co_mutex_lock(&s->lock);
    int ret = zcow2_cluster_discard(bs, (uint64_t)offset, (uint64_t)bytes, ZCOW2_DISCARD_REQUEST,
                                    false);
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn zcow2_co_copy_range_from(BlockDriverState *bs, BdrvChild *, int64_t src_offset,
                                          BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                          BdrvRequestFlags read_flags,
                                          BdrvRequestFlags write_flags)
{
    BDRVZcow2State *s = state_of(bs);
    int ret = 0;
    assert(!bs->encrypted);
    zuvo_co_mutex_lock(&s->lock);
    while (bytes != 0) {
        unsigned int cur_bytes = (unsigned int)MIN(bytes, (int64_t)INT_MAX);
        uint64_t copy_offset = 0;
        uint64_t host_offset = 0;
        ZCow2SubclusterType type;
        BdrvChild *child = nullptr;
        BdrvRequestFlags cur_write_flags = write_flags;
        ret = zcow2_get_host_offset(bs, (uint64_t)src_offset, &cur_bytes, &host_offset, &type);
        if (ret < 0) {
            goto out;
        }
        switch (type) {
        case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
            if (bs->backing && bs->backing->bs) {
                int64_t backing_length = bdrv_co_getlength(bs->backing->bs);
                if (src_offset >= backing_length) {
                    cur_write_flags = (BdrvRequestFlags)(cur_write_flags | BDRV_REQ_ZERO_WRITE);
                } else {
                    child = bs->backing;
                    cur_bytes = (unsigned int)MIN((int64_t)cur_bytes,
                                                  backing_length - src_offset);
                    copy_offset = (uint64_t)src_offset;
                }
            } else {
                cur_write_flags = (BdrvRequestFlags)(cur_write_flags | BDRV_REQ_ZERO_WRITE);
            }
            break;
        case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
        case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
            cur_write_flags = (BdrvRequestFlags)(cur_write_flags | BDRV_REQ_ZERO_WRITE);
            break;
        case ZCOW2_SUBCLUSTER_COMPRESSED:
            ret = -ENOTSUP;
            goto out;
        case ZCOW2_SUBCLUSTER_NORMAL:
            child = s->data_file;
            copy_offset = host_offset;
            break;
        default:
            g_assert_not_reached();
        }
        zuvo_co_mutex_unlock(&s->lock);
        ret = bdrv_co_copy_range_from(child, (int64_t)copy_offset, dst, dst_offset, cur_bytes,
                                      read_flags, cur_write_flags);
        zuvo_co_mutex_lock(&s->lock);
        if (ret < 0) {
            goto out;
        }
        bytes -= cur_bytes;
        src_offset += cur_bytes;
        dst_offset += cur_bytes;
    }
    ret = 0;
out:
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn zcow2_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                        BdrvChild *, int64_t dst_offset, int64_t bytes,
                                        BdrvRequestFlags read_flags,
                                        BdrvRequestFlags write_flags)
{
    BDRVZcow2State *s = state_of(bs);
    ZCowL2Meta *l2meta = nullptr;
    int ret = 0;
    assert(!bs->encrypted);
    zuvo_co_mutex_lock(&s->lock);
    while (bytes != 0) {
        l2meta = nullptr;
        unsigned int cur_bytes = (unsigned int)MIN(bytes, (int64_t)INT_MAX);
        uint64_t host_offset = 0;
        ret = alloc_checked(bs, (uint64_t)dst_offset, &cur_bytes, &host_offset, &l2meta);
        if (ret < 0) {
            goto fail;
        }
        zuvo_co_mutex_unlock(&s->lock);
        ret = bdrv_co_copy_range_to(src, src_offset, s->data_file, (int64_t)host_offset,
                                    cur_bytes, read_flags, write_flags);
        zuvo_co_mutex_lock(&s->lock);
        if (ret < 0) {
            goto fail;
        }
        ret = zcow2_handle_l2meta(bs, &l2meta, true);
        if (ret) {
            goto fail;
        }
        bytes -= cur_bytes;
        src_offset += cur_bytes;
        dst_offset += cur_bytes;
    }
    ret = 0;
fail:
    zcow2_handle_l2meta(bs, &l2meta, false);
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn zcow2_co_flush_to_os(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    zuvo_co_mutex_lock(&s->lock);
    int ret = zcow2_write_caches(bs);
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn zcow2_co_pwritev_compressed_part(BlockDriverState *bs, int64_t offset_in,
                                                  int64_t bytes_in, ZUVOIOVector *ziov,
                                                  size_t ziov_offset)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t offset = (uint64_t)offset_in;
    uint64_t bytes = (uint64_t)bytes_in;
    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    if (bytes == 0) {
        // Only makes the image file's length settle (no data).
        int64_t len = bdrv_co_getlength(bs->file->bs);
        if (len < 0) {
            return (int)len;
        }
        return bdrv_co_truncate(bs->file, len, false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0,
                                nullptr);
    }
    if (offset_into_cluster(s, (int64_t)offset)) {
        return -EINVAL;
    }
    if (offset_into_cluster(s, (int64_t)bytes) &&
        offset + bytes != (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE) {
        return -EINVAL;
    }
    AioTaskPool *aio = nullptr;
    int ret = 0;
    while (bytes && aio_task_pool_status(aio) == 0) {
        uint64_t chunk = MIN(bytes, (uint64_t)s->cluster_size);
        if (!aio && chunk != bytes) {
            aio = aio_task_pool_new(zcow2_max_workers);
        }
        ret = zcow2_add_task(bs, aio, zcow2_co_pwritev_compressed_task_entry,
                             ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN, 0, offset, chunk, ziov,
                             ziov_offset, nullptr);
        if (ret < 0) {
            break;
        }
        ziov_offset += chunk;
        offset += chunk;
        bytes -= chunk;
    }
    return zcow2_finish_pool(aio, ret);
}
