// zcow2's compression and cipher work on the worker thread pool, at most
// four jobs of one image at a time, and the codecs: raw deflate (4 KiB
// window) and single-frame zstd.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "util/lockable.h"
#include "util/thread-pool.h"

#include <zlib.h>
#include <zstd.h>

namespace
{

constexpr int max_jobs_per_image = 4;

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

int coroutine_fn zcow2_co_process(BlockDriverState *bs, ThreadPoolFunc *func, void *arg)
{
    BDRVZcow2State *s = state_of(bs);
    zuvo_co_mutex_lock(&s->lock);
    while (s->nb_threads >= max_jobs_per_image) {
        ZuvoLockable lockable = zuvo_make_lockable(&s->lock);
        zuvo_co_queue_wait_impl(&s->thread_task_queue, &lockable, (CoQueueWaitFlags)0);
    }
    s->nb_threads++;
    zuvo_co_mutex_unlock(&s->lock);

    int ret = thread_pool_submit_co(func, arg);

    zuvo_co_mutex_lock(&s->lock);
    s->nb_threads--;
    zuvo_co_queue_next(&s->thread_task_queue);
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

typedef ssize_t Zcow2CompressFunc(void *dest, size_t dest_size, const void *src, size_t src_size);

struct Zcow2CompressData {
    void *dest;
    size_t dest_size;
    const void *src;
    size_t src_size;
    ssize_t ret;
    Zcow2CompressFunc *func;
};

int zcow2_compress_pool_func(void *opaque)
{
    Zcow2CompressData *data = static_cast<Zcow2CompressData *>(opaque);
    data->ret = data->func(data->dest, data->dest_size, data->src, data->src_size);
    return 0;
}

ssize_t coroutine_fn zcow2_co_do_compress(BlockDriverState *bs, void *dest, size_t dest_size,
                                          const void *src, size_t src_size,
                                          Zcow2CompressFunc *func)
{
    Zcow2CompressData arg = {dest, dest_size, src, src_size, 0, func};
    zcow2_co_process(bs, zcow2_compress_pool_func, &arg);
    return arg.ret;
}

Zcow2CompressFunc *codec_of(BlockDriverState *bs, bool compress)
{
    switch (state_of(bs)->compression_type) {
    case ZCOW2_COMPRESSION_TYPE_ZLIB:
        return compress ? zcow2_zlib_compress : zcow2_zlib_decompress;
    case ZCOW2_COMPRESSION_TYPE_ZSTD:
        return compress ? zcow2_zstd_compress : zcow2_zstd_decompress;
    default:
        // The open refuses every other type.
        abort();
    }
}

typedef int Zcow2EncDecFunc(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                            Error **errp);

struct Zcow2EncDecData {
    ZCryptoBlock *block;
    uint64_t offset;
    uint8_t *buf;
    size_t len;
    Zcow2EncDecFunc *func;
};

int zcow2_encdec_pool_func(void *opaque)
{
    Zcow2EncDecData *data = static_cast<Zcow2EncDecData *>(opaque);
    return data->func(data->block, data->offset, data->buf, data->len, nullptr);
}

int coroutine_fn zcow2_co_encdec(BlockDriverState *bs, uint64_t host_offset,
                                 uint64_t guest_offset, void *buf, size_t len,
                                 Zcow2EncDecFunc *func)
{
    BDRVZcow2State *s = state_of(bs);
    assert(s->crypto);
    uint64_t sector_size = zcrypto_block_get_sector_size(s->crypto);
    assert(guest_offset % sector_size == 0);
    assert(host_offset % sector_size == 0);
    assert(len % sector_size == 0);
    if (len == 0) {
        return 0;
    }
    Zcow2EncDecData arg = {s->crypto, s->crypt_physical_offset ? host_offset : guest_offset,
                           static_cast<uint8_t *>(buf), len, func};
    return zcow2_co_process(bs, zcow2_encdec_pool_func, &arg);
}

} // namespace

ssize_t zcow2_zlib_compress(void *dest, size_t dest_size, const void *src, size_t src_size)
{
    z_stream strm = {};
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return -EIO;
    }
    strm.avail_in = (uInt)src_size;
    strm.next_in = const_cast<Bytef *>(static_cast<const Bytef *>(src));
    strm.avail_out = (uInt)dest_size;
    strm.next_out = static_cast<Bytef *>(dest);

    ssize_t ret;
    int zret = deflate(&strm, Z_FINISH);
    if (zret == Z_STREAM_END) {
        ret = (ssize_t)(dest_size - strm.avail_out);
    } else {
        ret = zret == Z_OK ? -ENOMEM : -EIO;
    }
    deflateEnd(&strm);
    return ret;
}

ssize_t zcow2_zlib_decompress(void *dest, size_t dest_size, const void *src, size_t src_size)
{
    z_stream strm = {};
    strm.next_in = const_cast<Bytef *>(static_cast<const Bytef *>(src));
    strm.avail_in = (uInt)src_size;
    strm.next_out = static_cast<Bytef *>(dest);
    strm.avail_out = (uInt)dest_size;
    if (inflateInit2(&strm, -12) != Z_OK) {
        return -EIO;
    }
    ssize_t ret = 0;
    int zret = inflate(&strm, Z_FINISH);
    if ((zret != Z_STREAM_END && zret != Z_BUF_ERROR) || strm.avail_out != 0) {
        // Trailing input past the stream end is fine; a short output is not.
        ret = -EIO;
    }
    inflateEnd(&strm);
    return ret;
}

ssize_t zcow2_zstd_compress(void *dest, size_t dest_size, const void *src, size_t src_size)
{
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    if (!cctx) {
        return -EIO;
    }
    ZSTD_outBuffer output = {dest, dest_size, 0};
    ZSTD_inBuffer input = {src, src_size, 0};
    ssize_t ret;
    size_t zstd_ret = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    if (ZSTD_isError(zstd_ret)) {
        ret = -EIO;
    } else if (zstd_ret) {
        // The frame is not finished: the output was too small.
        ret = zstd_ret > output.size - output.pos ? -ENOMEM : -EIO;
    } else {
        assert(output.pos <= dest_size);
        ret = (ssize_t)output.pos;
    }
    ZSTD_freeCCtx(cctx);
    return ret;
}

ssize_t zcow2_zstd_decompress(void *dest, size_t dest_size, const void *src, size_t src_size)
{
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    if (!dctx) {
        return -EIO;
    }
    ZSTD_outBuffer output = {dest, dest_size, 0};
    ZSTD_inBuffer input = {src, src_size, 0};
    ssize_t ret = 0;
    size_t zstd_ret = 0;
    // The input may hold several frames one after the other.
    while (output.pos < output.size) {
        size_t last_in_pos = input.pos;
        size_t last_out_pos = output.pos;
        zstd_ret = ZSTD_decompressStream(dctx, &output, &input);
        if (ZSTD_isError(zstd_ret)) {
            ret = -EIO;
            break;
        }
        if (last_in_pos >= input.pos && last_out_pos >= output.pos) {
            // No progress: damaged or short data.
            ret = -EIO;
            break;
        }
    }
    if (ret == 0 && zstd_ret) {
        // The last frame was not fully decoded.
        ret = -EIO;
    }
    ZSTD_freeDCtx(dctx);
    return ret;
}

ssize_t coroutine_fn zcow2_co_compress(BlockDriverState *bs, void *dest, size_t dest_size,
                                       const void *src, size_t src_size)
{
    return zcow2_co_do_compress(bs, dest, dest_size, src, src_size, codec_of(bs, true));
}

ssize_t coroutine_fn zcow2_co_decompress(BlockDriverState *bs, void *dest, size_t dest_size,
                                         const void *src, size_t src_size)
{
    return zcow2_co_do_compress(bs, dest, dest_size, src, src_size, codec_of(bs, false));
}

int coroutine_fn zcow2_co_encrypt(BlockDriverState *bs, uint64_t host_offset,
                                  uint64_t guest_offset, void *buf, size_t len)
{
    return zcow2_co_encdec(bs, host_offset, guest_offset, buf, len, zcrypto_block_encrypt);
}

int coroutine_fn zcow2_co_decrypt(BlockDriverState *bs, uint64_t host_offset,
                                  uint64_t guest_offset, void *buf, size_t len)
{
    return zcow2_co_encdec(bs, host_offset, guest_offset, buf, len, zcrypto_block_decrypt);
}
