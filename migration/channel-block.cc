// The VM-state area of a block node as a channel: reads and writes go
// through the block layer's synchronous VM-state calls at the channel's
// position, which only moves forward by what was moved or by a seek from
// the start or the current position (the area's size is not known).
#include "util/osdep.h"
#include "migration/channel-block.h"
#include "block/block.h"
#include "block/block-io.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"

static_assert(std::is_standard_layout_v<ZIOChannelBlock>);

ZIOChannelBlock *zio_channel_block_new(BlockDriverState *bs)
{
    ZIOChannelBlock *ioc = ZIO_CHANNEL_BLOCK(object_new(TYPE_ZIO_CHANNEL_BLOCK));
    bdrv_ref(bs);
    ioc->bs = bs;
    return ioc;
}

// Reads fetch this much of the area at a time: a stream is read in small
// pieces, and each call into the block layer is a round trip to its worker.
static constexpr size_t kReadahead = 4 << 20;
// A read at least this large that the bytes fetched ahead do not cover goes
// straight into the caller's memory: the stream's own buffer fills in
// pieces this large, and one copy fewer of every byte outweighs the round
// trip.
static constexpr size_t kDirectRead = 128 << 10;

static void readahead_drop(ZIOChannelBlock *bioc)
{
    g_free(bioc->readahead);
    bioc->readahead = nullptr;
    bioc->readahead_len = 0;
}

static void zio_channel_block_finalize(Object *obj)
{
    ZIOChannelBlock *ioc = ZIO_CHANNEL_BLOCK(obj);
    readahead_drop(ioc);
    if (ioc->bs) {
        bdrv_unref(ioc->bs);
        ioc->bs = nullptr;
    }
}

// One vector at POS through the VM-state call; 0 or a negative errno.
static int vmstate_rw(ZIOChannelBlock *bioc, const struct iovec *iov, size_t niov, int64_t pos,
                      bool write)
{
    if (!bioc->bs) {
        return -EBADF;
    }
    ZUVOIOVector ziov;
    if (write && niov > 1) {
        // The stream hands over many small pieces (a page and its header
        // each): one contiguous write costs the image one request instead
        // of one per piece.
        size_t size = iov_size(iov, unsigned(niov));
        g_autofree uint8_t *buf = static_cast<uint8_t *>(g_try_malloc(size));
        if (buf) {
            iov_to_buf(iov, unsigned(niov), 0, buf, size);
            zuvo_iovec_init_buf(&ziov, buf, size);
            return bdrv_writev_vmstate(bioc->bs, &ziov, pos);
        }
    }
    zuvo_iovec_init_external(&ziov, const_cast<struct iovec *>(iov), int(niov));
    return write ? bdrv_writev_vmstate(bioc->bs, &ziov, pos)
                 : bdrv_readv_vmstate(bioc->bs, &ziov, pos);
}

// A read served from the bytes fetched ahead, fetching the next stretch
// when they do not cover it; 0 or a negative errno.
static int readahead_read(ZIOChannelBlock *bioc, const struct iovec *iov, size_t niov,
                          int64_t pos)
{
    size_t size = iov_size(iov, unsigned(niov));
    bool covered = bioc->readahead && pos >= bioc->readahead_pos &&
                   uint64_t(pos - bioc->readahead_pos) + size <= bioc->readahead_len;
    if (!covered && size >= kDirectRead) {
        return vmstate_rw(bioc, iov, niov, pos, false);
    }
    if (!covered) {
        if (!bioc->readahead) {
            bioc->readahead = static_cast<uint8_t *>(g_try_malloc(kReadahead));
            if (!bioc->readahead) {
                return vmstate_rw(bioc, iov, niov, pos, false);
            }
        }
        bioc->readahead_len = 0;
        struct iovec whole = {bioc->readahead, kReadahead};
        int ret = vmstate_rw(bioc, &whole, 1, pos, false);
        if (ret < 0) {
            return ret;
        }
        bioc->readahead_pos = pos;
        bioc->readahead_len = kReadahead;
    }
    iov_from_buf(iov, unsigned(niov), 0, bioc->readahead + (pos - bioc->readahead_pos), size);
    return 0;
}

static ssize_t block_transfer(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int64_t pos,
                              bool write, Error **errp)
{
    ZIOChannelBlock *bioc = ZIO_CHANNEL_BLOCK(ioc);
    int ret;
    if (write) {
        // What was fetched ahead may be stale now.
        bioc->readahead_len = 0;
        ret = vmstate_rw(bioc, iov, niov, pos, true);
    } else {
        ret = bioc->bs ? readahead_read(bioc, iov, niov, pos) : -EBADF;
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, write ? "bdrv_writev_vmstate failed"
                                           : "bdrv_readv_vmstate failed");
        return -1;
    }
    // A read reports the whole vector: the area reads as zeros past what
    // was written.
    return ssize_t(iov_size(iov, unsigned(niov)));
}

// A transfer at the channel's position, which moves on by what moved.
static ssize_t block_transfer_at_offset(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                        bool write, Error **errp)
{
    ZIOChannelBlock *bioc = ZIO_CHANNEL_BLOCK(ioc);
    ssize_t n = block_transfer(ioc, iov, niov, bioc->offset, write, errp);
    if (n > 0) {
        bioc->offset += n;
    }
    return n;
}

static ssize_t zio_channel_block_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                       int **, size_t *, int, Error **errp)
{
    return block_transfer_at_offset(ioc, iov, niov, false, errp);
}

static ssize_t zio_channel_block_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                        int *, size_t, int, Error **errp)
{
    return block_transfer_at_offset(ioc, iov, niov, true, errp);
}

static ssize_t zio_channel_block_preadv(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                        off_t offset, Error **errp)
{
    return block_transfer(ioc, iov, niov, offset, false, errp);
}

static ssize_t zio_channel_block_pwritev(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                         off_t offset, Error **errp)
{
    return block_transfer(ioc, iov, niov, offset, true, errp);
}

static int zio_channel_block_set_blocking(ZIOChannel *, bool enabled, Error **errp)
{
    if (!enabled) {
        error_setg(errp, "Non-blocking mode not supported for block devices");
        return -1;
    }
    return 0;
}

static off_t zio_channel_block_seek(ZIOChannel *ioc, off_t offset, int whence, Error **errp)
{
    ZIOChannelBlock *bioc = ZIO_CHANNEL_BLOCK(ioc);
    int64_t pos;
    switch (whence) {
    case SEEK_SET:
        pos = offset;
        break;
    case SEEK_CUR:
        pos = bioc->offset + offset;
        break;
    case SEEK_END:
        error_setg(errp, "Size of VMstate region is unknown");
        return -1;
    default:
        error_setg(errp, "Invalid seek origin %d", whence);
        return -1;
    }
    if (pos < 0) {
        error_setg(errp, "Seek to a negative offset in the VMstate region");
        return -1;
    }
    bioc->offset = pos;
    return off_t(pos);
}

static int zio_channel_block_close(ZIOChannel *ioc, Error **errp)
{
    ZIOChannelBlock *bioc = ZIO_CHANNEL_BLOCK(ioc);
    if (!bioc->bs) {
        return 0;
    }
    int ret = bdrv_flush(bioc->bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Unable to flush VMState");
        return -1;
    }
    bdrv_unref(bioc->bs);
    bioc->bs = nullptr;
    bioc->offset = 0;
    readahead_drop(bioc);
    return 0;
}

// Always ready: reads and writes complete before they return.
static void zio_channel_block_set_aio_fd_handler(ZIOChannel *, AioContext *, IOHandler *,
                                                 AioContext *, IOHandler *, void *)
{
}

static void zio_channel_block_init(Object *obj)
{
    zio_channel_set_feature(ZIO_CHANNEL(obj), ZIO_CHANNEL_FEATURE_SEEKABLE);
}

static void zio_channel_block_class_init(ObjectClass *klass, const void *)
{
    ZIOChannelClass *ioc_klass = ZIO_CHANNEL_CLASS(klass);
    ioc_klass->io_writev = zio_channel_block_writev;
    ioc_klass->io_readv = zio_channel_block_readv;
    ioc_klass->io_pwritev = zio_channel_block_pwritev;
    ioc_klass->io_preadv = zio_channel_block_preadv;
    ioc_klass->io_set_blocking = zio_channel_block_set_blocking;
    ioc_klass->io_seek = zio_channel_block_seek;
    ioc_klass->io_close = zio_channel_block_close;
    ioc_klass->io_set_aio_fd_handler = zio_channel_block_set_aio_fd_handler;
}

static void zio_channel_block_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZIO_CHANNEL_BLOCK,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(ZIOChannelBlock),
        .instance_init = zio_channel_block_init,
        .instance_finalize = zio_channel_block_finalize,
        .class_init = zio_channel_block_class_init,
    };
    type_register_static(&info);
}

type_init(zio_channel_block_register_types)
