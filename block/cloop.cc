// The cloop compressed loop image format, read-only: a launcher-script
// header, a big-endian table of n_blocks + 1 file offsets and one zlib
// stream per fixed-size block. The file is untrusted: block size, block
// count, table size and every compressed block's size are bounded before
// they size an allocation, and a block must inflate to exactly one block.
// One block is held decompressed; a failed decompression leaves no block
// cached, so a later read never sees a half-written buffer.
#include "util/osdep.h"
#include "block/block-drivers.h"
#include "block/readonly-formats.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"

#include <zlib.h>

namespace
{

constexpr uint32_t MAX_BLOCK_SIZE = 64 * 1024 * 1024;
// The largest count makes (536870911 + 1) * 8 = 2^32 bytes of table, which the 64-bit sum in
// check_geometry holds without wrapping. MAX_OFFSETS_BYTES is the tighter bound.
constexpr uint32_t MAX_N_BLOCKS = 536870911;
constexpr uint64_t MAX_OFFSETS_BYTES = 512 * 1024 * 1024;
// check_offsets enforces this limit of 128 MiB, which is why cloop_read_block can narrow a
// compressed size to uint32_t without losing bits.
constexpr uint64_t MAX_COMPRESSED_BLOCK = 2 * (uint64_t)MAX_BLOCK_SIZE;
// The two 32-bit header fields, block size at 128 and block count at 132, end here.
constexpr uint64_t OFFSETS_AT = 136;

constexpr char cloop_magic[] = "#!/bin/sh\n"
                               "#V2.0 Format\n"
                               "modprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
// sizeof counts the terminating NUL, which is not in the image; hence the - 1 here and in
// cloop_probe.
static_assert(sizeof(cloop_magic) - 1 == 83);

// Block i is stored in the file bytes from offsets[i] up to, but not including, offsets[i + 1].
// The lock covers current_block, both buffers and the zlib stream, which all requests on the node
// share.
struct BDRVCloopState {
    CoMutex lock = {};
    uint32_t block_size = 0;
    uint32_t n_blocks = 0;
    uint64_t *offsets = nullptr;
    uint32_t sectors_per_block = 0;
    // Index of the block held in uncompressed_block. The value n_blocks, one past the last valid
    // index, means that none is held.
    uint32_t current_block = 0;
    uint8_t *compressed_block = nullptr;
    uint8_t *uncompressed_block = nullptr;
    z_stream zstream = {};
    bool zstream_ready = false;
};

BDRVCloopState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVCloopState *>(bs->opaque);
}

int cloop_probe(const uint8_t *buf, int buf_size, const char *)
{
    // A buffer shorter than the magic is compared only as far as it goes. A negative size is
    // clamped to 0 before the cast, which would otherwise turn it into a huge length.
    size_t n = MIN((size_t)MAX(buf_size, 0), sizeof(cloop_magic) - 1);
    return memcmp(buf, cloop_magic, n) == 0 ? 2 : 0;
}

// Serves both a failed open, however far it got, and close. Pointers and the stream flag are reset
// as they are released, so a second call frees nothing twice.
void free_state(BDRVCloopState *s)
{
    g_free(s->offsets);
    g_free(s->compressed_block);
    g_free(s->uncompressed_block);
    s->offsets = nullptr;
    s->compressed_block = nullptr;
    s->uncompressed_block = nullptr;
    if (s->zstream_ready) {
        inflateEnd(&s->zstream);
        s->zstream_ready = false;
    }
}

// The swap runs even when the read failed, so callers test the result before they use *v.
int read_be32(BlockDriverState *bs, int64_t at, uint32_t *v)
{
    int ret = bdrv_pread(bs->file, at, 4, v, 0);
    *v = __builtin_bswap32(*v);
    return ret;
}

int check_geometry(BDRVCloopState *s, Error **errp)
{
    if (s->block_size % 512) {
        error_setg(errp, "block_size %" PRIu32 " must be a multiple of 512", s->block_size);
        return -EINVAL;
    }
    // Zero passes the multiple-of-512 test above, so it needs its own check: it would make
    // sectors_per_block 0, the divisor in cloop_co_preadv.
    if (s->block_size == 0) {
        error_setg(errp, "block_size cannot be zero");
        return -EINVAL;
    }
    if (s->block_size > MAX_BLOCK_SIZE) {
        error_setg(errp, "block_size %" PRIu32 " must be %u MB or less", s->block_size,
                   MAX_BLOCK_SIZE / (1024 * 1024));
        return -EINVAL;
    }
    if (s->n_blocks > MAX_N_BLOCKS) {
        error_setg(errp, "n_blocks %" PRIu32 " must be %zu or less", s->n_blocks,
                   (size_t)MAX_N_BLOCKS);
        return -EINVAL;
    }
    // Widened before the + 1 and the multiplication so that neither wraps in 32 bits. 67108863
    // blocks need exactly 512 MiB and pass; one block more is refused.
    if (((uint64_t)s->n_blocks + 1) * 8 > MAX_OFFSETS_BYTES) {
        error_setg(errp, "image requires too many offsets, try increasing block size");
        return -EINVAL;
    }
    return 0;
}

// Converts the table to host order and checks it; the largest block.
int check_offsets(BDRVCloopState *s, uint64_t *max_compressed, Error **errp)
{
    *max_compressed = 1;
    // The bound is inclusive because the table has one entry more than there are blocks; the last
    // entry is the end of the last block.
    for (uint32_t i = 0; i <= s->n_blocks; i++) {
        s->offsets[i] = __builtin_bswap64(s->offsets[i]);
        if (i == 0) {
            continue;
        }
        // This must come before the subtraction, which is unsigned and would wrap. Equal
        // neighbours are accepted: offsets 100, 180, 180 give sizes 80 and 0.
        if (s->offsets[i] < s->offsets[i - 1]) {
            error_setg(errp,
                       "offsets not monotonically increasing at index %" PRIu32
                       ", image file is corrupt",
                       i);
            return -EINVAL;
        }
        uint64_t size = s->offsets[i] - s->offsets[i - 1];
        if (size > MAX_COMPRESSED_BLOCK) {
            error_setg(errp,
                       "invalid compressed block size at index %" PRIu32 ", image file is corrupt",
                       i);
            return -EINVAL;
        }
        *max_compressed = MAX(*max_compressed, size);
    }
    return 0;
}

// Each size read from the image is checked before the allocation that depends on it. Error paths
// return without freeing, because cloop_open releases whatever was set up.
int open_locked(BlockDriverState *bs, Error **errp)
{
    BDRVCloopState *s = state_of(bs);
    int ret = read_be32(bs, 128, &s->block_size);
    if (ret < 0) {
        return ret;
    }
    ret = read_be32(bs, 132, &s->n_blocks);
    if (ret < 0) {
        return ret;
    }
    ret = check_geometry(s, errp);
    if (ret < 0) {
        return ret;
    }
    uint64_t offsets_size = ((uint64_t)s->n_blocks + 1) * 8;
    s->offsets = static_cast<uint64_t *>(g_try_malloc(offsets_size));
    if (!s->offsets) {
        error_setg(errp, "Could not allocate offsets table");
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, OFFSETS_AT, (int64_t)offsets_size, s->offsets, 0);
    if (ret < 0) {
        return ret;
    }
    uint64_t max_compressed;
    ret = check_offsets(s, &max_compressed, errp);
    if (ret < 0) {
        return ret;
    }
    // Sized once for the largest block in the table, so cloop_read_block can read any block into
    // it without a further check.
    s->compressed_block = static_cast<uint8_t *>(g_try_malloc(max_compressed + 1));
    if (!s->compressed_block) {
        error_setg(errp, "Could not allocate compressed_block");
        return -ENOMEM;
    }
    s->uncompressed_block = static_cast<uint8_t *>(g_try_malloc(s->block_size));
    if (!s->uncompressed_block) {
        error_setg(errp, "Could not allocate uncompressed_block");
        return -ENOMEM;
    }
    if (inflateInit(&s->zstream) != Z_OK) {
        return -EINVAL;
    }
    // Set only after inflateInit succeeded, since free_state must not call inflateEnd on a stream
    // that was never set up.
    s->zstream_ready = true;
    s->sectors_per_block = s->block_size / 512;
    // Marks the cache as empty. Left at 0, the first read of block 0 would be served from the
    // uninitialised buffer.
    s->current_block = s->n_blocks;
    // With 65536-byte blocks there are 128 sectors per block, so 10 blocks give 1280 sectors.
    bs->total_sectors = (int64_t)s->n_blocks * s->sectors_per_block;
    zuvo_co_mutex_init(&s->lock);
    return 0;
}

int cloop_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    int ret = readonly_format_open(bs, options, open_locked, errp);
    if (ret < 0) {
        free_state(state_of(bs));
    }
    return ret;
}

// Makes BLOCK the decompressed one: 0 or -EIO.
int coroutine_fn cloop_read_block(BlockDriverState *bs, uint32_t block)
{
    BDRVCloopState *s = state_of(bs);
    // The caller holds the lock and has checked that block is below n_blocks; the table access at
    // block + 1 below relies on that.
    if (s->current_block == block) {
        return 0;
    }
    // The buffer is overwritten from here on.
    s->current_block = s->n_blocks;
    uint64_t start = s->offsets[block];
    uint64_t bytes = s->offsets[block + 1] - start;
    // The table comes from the image, so start can be any 64-bit value. Comparing against
    // INT64_MAX - bytes tests the end of the range without computing a sum that could wrap; bytes
    // is at most 128 MiB, so the subtraction cannot.
    if (start > (uint64_t)INT64_MAX - bytes) {
        return -EIO;
    }
    if (bdrv_co_pread(bs->file, (int64_t)start, (int64_t)bytes, s->compressed_block, 0) < 0) {
        return -EIO;
    }
    if (inflate_exactly(&s->zstream, s->compressed_block, (uint32_t)bytes, s->uncompressed_block,
                        s->block_size) < 0) {
        return -EIO;
    }
    // Reached only once the whole block was inflated; each error return above leaves the cache
    // marked empty.
    s->current_block = block;
    return 0;
}

int coroutine_fn cloop_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVCloopState *s = state_of(bs);
    assert(offset % BDRV_SECTOR_SIZE == 0 && bytes % BDRV_SECTOR_SIZE == 0);
    uint64_t sector_num = (uint64_t)offset / BDRV_SECTOR_SIZE;
    uint64_t nb_sectors = (uint64_t)bytes / BDRV_SECTOR_SIZE;
    int ret = 0;
    // Held across the whole loop: the file read can yield, and another request could then replace
    // the cached block before its sectors are copied out.
    zuvo_co_mutex_lock(&s->lock);
    for (uint64_t i = 0; i < nb_sectors; i++) {
        uint64_t sector = sector_num + i;
        uint64_t block = sector / s->sectors_per_block;
        // Compared in 64 bits, before the cast below could cut a large index down to a valid one.
        if (block >= s->n_blocks) {
            ret = -EIO;
            break;
        }
        // Consecutive sectors mostly fall in the same block, so with 128 sectors per block at most
        // one call in 128 of a sequential run has to inflate.
        ret = cloop_read_block(bs, (uint32_t)block);
        if (ret < 0) {
            break;
        }
        // With 128 sectors per block, sector 300 is in block 2 at sector 44, so the copy starts at
        // byte 22528 of the buffer.
        uint64_t in_block = sector % s->sectors_per_block;
        zuvo_iovec_from_buf(qiov, i * BDRV_SECTOR_SIZE,
                            s->uncompressed_block + in_block * BDRV_SECTOR_SIZE, BDRV_SECTOR_SIZE);
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

void cloop_close(BlockDriverState *bs)
{
    free_state(state_of(bs));
}

} // namespace

BlockDriver bdrv_cloop = readonly_format_driver("cloop", sizeof(BDRVCloopState), cloop_probe,
                                                cloop_open, cloop_close, cloop_co_preadv);

static void bdrv_cloop_init(void)
{
    bdrv_register(&bdrv_cloop);
}

block_init(bdrv_cloop_init);
