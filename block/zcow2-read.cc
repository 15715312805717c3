// zcow2's read path and block status: a request is cut into pieces of one
// mapping run each, looked up under the image lock; zero and unallocated
// pieces (without backing) are filled in place, the others are read
// outside the lock, several at once through a task pool.
#include "util/osdep.h"
#include "block/zcow2.h"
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

// Pieces of one request that may run at once.
constexpr int zcow2_max_workers = 8;
// With a cipher a read piece spans at most this many clusters.
constexpr int zcow2_max_crypt_clusters = 32;


int coroutine_fn zcow2_co_preadv_task_entry(AioTask *task);

// Data of the image file are read only where the file holds them and
// never from the image's metadata: a damaged entry must neither serve the
// image's own tables as guest data nor reach past the file.  A compressed
// range may end inside the file's last 512-byte sector.
int coroutine_fn check_data_range(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                  bool compressed)
{
    // With a data file, the host offsets of normal clusters count in that file, so the length and
    // the metadata of the image file say nothing about them.
    if (has_data_file(bs)) {
        return 0;
    }
    int64_t len = bdrv_co_getlength(bs->file->bs);
    if (len < 0) {
        return (int)len;
    }
    // With a file of 70000 bytes the limit is 70144 for compressed data: a compressed range ending
    // at 70100 passes, a normal one does not.
    uint64_t limit = compressed ? ROUND_UP((uint64_t)len, 512) : (uint64_t)len;
    // Written as a subtraction because offset + bytes could wrap; the first test keeps limit -
    // offset from going below zero.
    if (offset > limit || bytes > limit - offset) {
        // Keeps an offset above INT64_MAX from turning negative in the report; the message still
        // shows it in full.
        zcow2_signal_corruption(bs, true, (int64_t)MIN(offset, (uint64_t)INT64_MAX),
                                (int64_t)bytes,
                                "Cluster data at %#" PRIx64 "+%#" PRIx64
                                " reach past the end of the image file (%#" PRIx64 ")",
                                offset, bytes, (uint64_t)len);
        return -EIO;
    }
    // Inactive L2 tables are left out, as testing for them would read the L1 table of every
    // snapshot from the file for each piece of guest data.
    int ret = zcow2_check_metadata_overlap(bs, ZCOW2_OL_INACTIVE_L2, (int64_t)offset,
                                           (int64_t)bytes);
    if (ret > 0) {
        zcow2_signal_corruption(bs, true, (int64_t)offset, (int64_t)bytes,
                                "Preventing read of metadata as guest data (overlaps with %s)",
                                zcow2_metadata_overlap_name(ret));
        return -EIO;
    }
    return ret;
}

// The encrypted bytes go to a buffer of their own, and ziov gets them only once they are
// decrypted, so a failed read or decryption leaves the caller's buffers alone.
// zcow2_co_preadv_part caps the piece, which bounds this buffer: 32 clusters of 64 KiB make 2 MiB.
int coroutine_fn zcow2_co_preadv_encrypted(BlockDriverState *bs, uint64_t host_offset,
                                           uint64_t offset, uint64_t bytes, ZUVOIOVector *ziov,
                                           size_t ziov_offset)
{
    BDRVZcow2State *s = state_of(bs);
    uint8_t *buf = static_cast<uint8_t *>(zuvo_try_blockalign(s->data_file->bs, bytes));
    if (!buf) {
        return -ENOMEM;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_AIO);
    int ret = bdrv_co_pread(s->data_file, (int64_t)host_offset, (int64_t)bytes, buf, 0);
    if (ret >= 0) {
        ret = zcow2_co_decrypt(bs, host_offset, offset, buf, bytes) < 0 ? -EIO : 0;
    }
    if (ret == 0) {
        zuvo_iovec_from_buf(ziov, ziov_offset, buf, bytes);
    }
    zuvo_vfree(buf);
    return ret;
}

// Takes the whole L2 entry, since offset and length of the compressed data are both packed into
// it. The full cluster is unpacked even for a small read. For guest offset 0x12345 and 0x200 bytes
// with 64 KiB clusters, 0x2345 to 0x2545 of out_buf are copied, so a piece must not go past the
// end of its cluster.
int coroutine_fn zcow2_co_preadv_compressed(BlockDriverState *bs, uint64_t l2_entry,
                                            uint64_t offset, uint64_t bytes, ZUVOIOVector *ziov,
                                            size_t ziov_offset)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t coffset;
    int csize;
    zcow2_parse_compressed_l2_entry(bs, l2_entry, &coffset, &csize);
    uint64_t offset_in_cluster = offset_into_cluster(s, offset);

    uint8_t *buf = static_cast<uint8_t *>(g_try_malloc(csize));
    if (!buf) {
        return -ENOMEM;
    }
    uint8_t *out_buf = static_cast<uint8_t *>(zuvo_try_blockalign(bs, s->cluster_size));
    if (!out_buf) {
        g_free(buf);
        return -ENOMEM;
    }
    // Compressed clusters always live in the image file.
    bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_COMPRESSED);
    int ret = bdrv_co_pread(bs->file, (int64_t)coffset, csize, buf, 0);
    if (ret >= 0) {
        ret = zcow2_co_decompress(bs, out_buf, s->cluster_size, buf, csize) < 0 ? -EIO : 0;
    }
    if (ret == 0) {
        zuvo_iovec_from_buf(ziov, ziov_offset, out_buf + offset_in_cluster, bytes);
    }
    zuvo_vfree(out_buf);
    g_free(buf);
    return ret;
}

int coroutine_fn zcow2_co_preadv_task(BlockDriverState *bs, ZCow2SubclusterType subc_type,
                                      uint64_t host_offset, uint64_t offset, uint64_t bytes,
                                      ZUVOIOVector *ziov, size_t ziov_offset)
{
    BDRVZcow2State *s = state_of(bs);
    switch (subc_type) {
    case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
    case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
    case ZCOW2_SUBCLUSTER_INVALID:
        // Filled in place or refused by the lookup.
        g_assert_not_reached();
    // zcow2_co_preadv_part fills unallocated pieces itself when there is no backing, so one must
    // exist here. The backing is read at the guest offset; host_offset plays no part.
    case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
    case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
        assert(bs->backing);
        bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
        return bdrv_co_preadv_part(bs->backing, (int64_t)offset, (int64_t)bytes, ziov,
                                   ziov_offset, 0);
    case ZCOW2_SUBCLUSTER_COMPRESSED:
        return zcow2_co_preadv_compressed(bs, host_offset, offset, bytes, ziov, ziov_offset);
    case ZCOW2_SUBCLUSTER_NORMAL:
        if (s->crypto) {
            return zcow2_co_preadv_encrypted(bs, host_offset, offset, bytes, ziov, ziov_offset);
        }
        bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_AIO);
        return bdrv_co_preadv_part(s->data_file, (int64_t)host_offset, (int64_t)bytes, ziov,
                                   ziov_offset, 0);
    }
    g_assert_not_reached();
}

// The cast holds because the AioTask is the first member of Zcow2AioTask, as the initializer in
// zcow2_add_task shows. It must stay first.
int coroutine_fn zcow2_co_preadv_task_entry(AioTask *task)
{
    Zcow2AioTask *t = reinterpret_cast<Zcow2AioTask *>(task);
    return zcow2_co_preadv_task(t->bs, t->subcluster_type, t->host_offset, t->offset, t->bytes,
                                t->ziov, t->ziov_offset);
}

} // namespace

// Without a pool the task lives on the stack and func runs to its end before the return, so the
// result is that of the work. With a pool it is put on the heap and handed over, and 0 only means
// that it was started; its error shows up later in the pool's status.
int coroutine_fn zcow2_add_task(BlockDriverState *bs, AioTaskPool *pool, AioTaskFunc func,
                                ZCow2SubclusterType subcluster_type, uint64_t host_offset,
                                uint64_t offset, uint64_t bytes, ZUVOIOVector *ziov,
                                size_t ziov_offset, ZCowL2Meta *l2meta)
{
    Zcow2AioTask local_task;
    Zcow2AioTask *task = pool ? g_new(Zcow2AioTask, 1) : &local_task;
    *task = Zcow2AioTask{{nullptr, func, 0}, bs,   subcluster_type, host_offset, offset,
                         bytes,                ziov, ziov_offset,     l2meta};
    if (!pool) {
        return func(&task->task);
    }
    aio_task_pool_start_task(pool, &task->task);
    return 0;
}

// Waits even if ret already holds an error, because started tasks still write to the caller's
// ziov. An error passed in wins over one from the tasks. With no pool, ret comes back unchanged.
int coroutine_fn zcow2_finish_pool(AioTaskPool *aio, int ret)
{
    if (aio) {
        aio_task_pool_wait_all(aio);
        if (ret == 0) {
            ret = aio_task_pool_status(aio);
        }
        aio_task_pool_free(aio);
    }
    return ret;
}

// Each round looks up one run, checks where it lies, and then fills it or makes a task of it. The
// loop also ends early once a started task has failed, as the rest of the request would be wasted
// work.
int coroutine_fn zcow2_co_preadv_part(BlockDriverState *bs, int64_t offset_in, int64_t bytes_in,
                                      ZUVOIOVector *ziov, size_t ziov_offset, BdrvRequestFlags)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t offset = (uint64_t)offset_in;
    uint64_t bytes = (uint64_t)bytes_in;
    AioTaskPool *aio = nullptr;
    int ret = 0;

    while (bytes != 0 && aio_task_pool_status(aio) == 0) {
        // Goes into the lookup as the most that is wanted and comes back as the length of the run
        // found. The cap makes it fit the type; longer requests take more rounds.
        unsigned int cur_bytes = (unsigned int)MIN(bytes, (uint64_t)INT_MAX);
        if (s->crypto) {
            cur_bytes = (unsigned int)MIN((uint64_t)cur_bytes,
                                          (uint64_t)zcow2_max_crypt_clusters * s->cluster_size);
        }
        uint64_t host_offset = 0;
        ZCow2SubclusterType type;
        // Covers the lookup and the range check, which walks the L1 and refcount tables in memory.
        // It is released before any guest data are read, so slow reads do not hold up other
        // requests.
        zuvo_co_mutex_lock(&s->lock);
        ret = zcow2_get_host_offset(bs, offset, &cur_bytes, &host_offset, &type);
        if (ret == 0 && type == ZCOW2_SUBCLUSTER_NORMAL) {
            ret = check_data_range(bs, host_offset, cur_bytes, false);
        } else if (ret == 0 && type == ZCOW2_SUBCLUSTER_COMPRESSED) {
            uint64_t coffset;
            int csize;
            // For a compressed cluster host_offset holds the L2 entry and not an address, so it
            // has to be parsed before the range can be checked.
            zcow2_parse_compressed_l2_entry(bs, host_offset, &coffset, &csize);
            ret = check_data_range(bs, coffset, (uint64_t)csize, true);
        }
        zuvo_co_mutex_unlock(&s->lock);
        if (ret < 0) {
            break;
        }

        if (type == ZCOW2_SUBCLUSTER_ZERO_PLAIN || type == ZCOW2_SUBCLUSTER_ZERO_ALLOC ||
            (type == ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN && !bs->backing) ||
            (type == ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC && !bs->backing)) {
            zuvo_iovec_memset(ziov, ziov_offset, 0, cur_bytes);
        } else {
            // A piece that covers all that is left needs no pool and runs directly. If a request
            // starts with zeros and ends in one normal run, no pool is made; with two normal runs
            // the first one creates it and the second joins it.
            if (!aio && cur_bytes != bytes) {
                aio = aio_task_pool_new(zcow2_max_workers);
            }
            ret = zcow2_add_task(bs, aio, zcow2_co_preadv_task_entry, type, host_offset, offset,
                                 cur_bytes, ziov, ziov_offset, nullptr);
            if (ret < 0) {
                break;
            }
        }
        bytes -= cur_bytes;
        offset += cur_bytes;
        ziov_offset += cur_bytes;
    }

    // The breaks above lead here as well, since earlier pieces may still be running.
    return zcow2_finish_pool(aio, ret);
}

// Returns status flags, or a negative errno if the lookup fails. *pnum is the length of the run,
// which may be shorter than count; *map and *file are set only together with
// BDRV_STATUS_OFFSET_VALID.
int coroutine_fn zcow2_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                       int64_t count, int64_t *pnum, int64_t *map,
                                       BlockDriverState **file)
{
    BDRVZcow2State *s = state_of(bs);
    zuvo_co_mutex_lock(&s->lock);
    // Done once and remembered in s. A failed detection counts as no preallocation and is not
    // tried again.
    if (!s->metadata_preallocation_checked) {
        int ret = zcow2_detect_metadata_preallocation(bs);
        s->metadata_preallocation = ret == 1;
        s->metadata_preallocation_checked = true;
    }
    unsigned int bytes = (unsigned int)MIN(count, (int64_t)INT_MAX);
    uint64_t host_offset = 0;
    ZCow2SubclusterType type;
    int ret = zcow2_get_host_offset(bs, (uint64_t)offset, &bytes, &host_offset, &type);
    zuvo_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }
    *pnum = bytes;
    int status = 0;
    // An offset is given only where the host bytes map one to one. Encrypted data would be read as
    // ciphertext through it, and compressed data have no such mapping.
    if ((type == ZCOW2_SUBCLUSTER_NORMAL || type == ZCOW2_SUBCLUSTER_ZERO_ALLOC ||
         type == ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC) &&
        !s->crypto) {
        *map = (int64_t)host_offset;
        *file = s->data_file->bs;
        status |= BDRV_STATUS_OFFSET_VALID;
    }
    // Unallocated types get neither flag, which leaves it to the caller to look at the backing.
    if (type == ZCOW2_SUBCLUSTER_ZERO_PLAIN || type == ZCOW2_SUBCLUSTER_ZERO_ALLOC) {
        status |= BDRV_STATUS_ZERO;
    } else if (type != ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN &&
               type != ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC) {
        status |= BDRV_STATUS_DATA;
    }
    // With preallocated metadata an entry can point at a cluster that was never written, so the
    // caller is asked to query *file too. That needs a valid offset, so encrypted and compressed
    // runs do not get the flag.
    if (s->metadata_preallocation && (status & BDRV_STATUS_DATA) &&
        (status & BDRV_STATUS_OFFSET_VALID)) {
        status |= BDRV_STATUS_RECURSE;
    }
    if (type == ZCOW2_SUBCLUSTER_COMPRESSED) {
        status |= BDRV_STATUS_COMPRESSED;
    }
    return status;
}
