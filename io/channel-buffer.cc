// The buffer channel.  Writes go at the offset, so a write after seeking
// back overwrites in place (and stays within the allocation), a write after
// seeking forward leaves a zeroed hole, and a read from beyond the data
// reads end of stream.
#include "util/osdep.h"

#include "io/channel-buffer.h"
#include "io/ready-watch.h"
#include "util/module.h"

static_assert(std::is_standard_layout_v<ZIOChannelBuffer>);

ZIOChannelBuffer *zio_channel_buffer_new(size_t capacity)
{
    ZIOChannelBuffer *ioc = ZIO_CHANNEL_BUFFER(object_new(TYPE_ZIO_CHANNEL_BUFFER));

    if (capacity) {
        ioc->data = static_cast<uint8_t *>(g_malloc0(capacity));
        ioc->capacity = capacity;
    }
    return ioc;
}

static void zio_channel_buffer_empty(ZIOChannelBuffer *bioc)
{
    g_free(bioc->data);
    bioc->data = nullptr;
    bioc->capacity = bioc->usage = bioc->offset = 0;
}

static ssize_t zio_channel_buffer_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                        int **, size_t *, int, Error **)
{
    ZIOChannelBuffer *bioc = ZIO_CHANNEL_BUFFER(ioc);
    ssize_t total = 0;

    for (size_t i = 0; i < niov && bioc->offset < bioc->usage; i++) {
        size_t want = MIN(iov[i].iov_len, bioc->usage - bioc->offset);
        memcpy(iov[i].iov_base, bioc->data + bioc->offset, want);
        bioc->offset += want;
        total += ssize_t(want);
    }
    return total;
}

static ssize_t zio_channel_buffer_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                         int *, size_t, int, Error **)
{
    ZIOChannelBuffer *bioc = ZIO_CHANNEL_BUFFER(ioc);
    size_t n = 0;

    for (size_t i = 0; i < niov; i++) {
        n += iov[i].iov_len;
    }
    if (bioc->offset + n > bioc->capacity) {
        bioc->capacity = bioc->offset + n;
        bioc->data = static_cast<uint8_t *>(g_realloc(bioc->data, bioc->capacity));
    }
    if (bioc->offset > bioc->usage) {
        memset(bioc->data + bioc->usage, 0, bioc->offset - bioc->usage);
        bioc->usage = bioc->offset;
    }
    for (size_t i = 0; i < niov; i++) {
        memcpy(bioc->data + bioc->offset, iov[i].iov_base, iov[i].iov_len);
        bioc->offset += iov[i].iov_len;
    }
    bioc->usage = MAX(bioc->usage, bioc->offset);
    return ssize_t(n);
}

static int zio_channel_buffer_set_blocking(ZIOChannel *, bool, Error **)
{
    return 0;
}

static off_t zio_channel_buffer_seek(ZIOChannel *ioc, off_t offset, int, Error **)
{
    ZIO_CHANNEL_BUFFER(ioc)->offset = size_t(offset);
    return offset;
}

static int zio_channel_buffer_close(ZIOChannel *ioc, Error **)
{
    zio_channel_buffer_empty(ZIO_CHANNEL_BUFFER(ioc));
    return 0;
}

static GSource *zio_channel_buffer_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    return zio_channel_create_ready_watch(ioc, condition, GIOCondition(G_IO_IN | G_IO_OUT));
}

static void zio_channel_buffer_finalize(Object *obj)
{
    zio_channel_buffer_empty(ZIO_CHANNEL_BUFFER(obj));
}

static void zio_channel_buffer_class_init(ObjectClass *klass, const void *)
{
    ZIOChannelClass *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    ioc_klass->io_writev = zio_channel_buffer_writev;
    ioc_klass->io_readv = zio_channel_buffer_readv;
    ioc_klass->io_set_blocking = zio_channel_buffer_set_blocking;
    ioc_klass->io_seek = zio_channel_buffer_seek;
    ioc_klass->io_close = zio_channel_buffer_close;
    ioc_klass->io_create_watch = zio_channel_buffer_create_watch;
}

static void zio_channel_buffer_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZIO_CHANNEL_BUFFER,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(ZIOChannelBuffer),
        .instance_finalize = zio_channel_buffer_finalize,
        .class_init = zio_channel_buffer_class_init,
    };
    type_register_static(&info);
}

type_init(zio_channel_buffer_register_types)
