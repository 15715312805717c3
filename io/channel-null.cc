// The null channel: writes vanish, reads see end of stream, until closed.
#include "util/osdep.h"

#include "io/channel-null.h"
#include "io/ready-watch.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "trace/trace-io.h"

// Implements a channel backend with no descriptor behind it, whose state is a single closed flag.
// Class setup puts the operations into the ZIOChannelClass table, and callers reach them through
// it. Reads and writes first pass one shared check of the flag, and close sets it; nothing here
// clears it again. Seeking and blocking-mode changes ignore the flag and return 0.
static_assert(std::is_standard_layout_v<ZIOChannelNull>);

ZIOChannelNull *zio_channel_null_new(void)
{
    ZIOChannelNull *ioc = ZIO_CHANNEL_NULL(object_new(TYPE_ZIO_CHANNEL_NULL));
    trace_zio_channel_null_new(ioc);
    return ioc;
}

// Gate shared by read and write: once the flag is set it fills errp with EINVAL and returns false,
// which both callers turn into -1.
static bool zio_channel_null_open(ZIOChannel *ioc, Error **errp)
{
    if (ZIO_CHANNEL_NULL(ioc)->closed) {
        error_setg_errno(errp, EINVAL, "Channel is closed");
        return false;
    }
    return true;
}

static ssize_t zio_channel_null_readv(ZIOChannel *ioc, const struct iovec *, size_t, int **,
                                      size_t *, int, Error **errp)
{
    // Zero is the end-of-stream result, so the caller's buffers stay untouched.
    return zio_channel_null_open(ioc, errp) ? 0 : -1;
}

static ssize_t zio_channel_null_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *,
                                       size_t, int, Error **errp)
{
    if (!zio_channel_null_open(ioc, errp)) {
        return -1;
    }
    // Counts the whole vector as written, so nothing is left to resume: elements of 3 and 5 bytes
    // give 8.
    return ssize_t(iov_size(iov, unsigned(niov)));
}

static int zio_channel_null_set_blocking(ZIOChannel *, bool, Error **)
{
    return 0;
}

static off_t zio_channel_null_seek(ZIOChannel *, off_t, int, Error **)
{
    return 0;
}

static int zio_channel_null_close(ZIOChannel *ioc, Error **)
{
    // No resource is released here, so a second close also returns 0.
    ZIO_CHANNEL_NULL(ioc)->closed = true;
    return 0;
}

// Never would-block, so no coroutine ever waits on it.
static void zio_channel_null_set_aio_fd_handler(ZIOChannel *, AioContext *, IOHandler *,
                                                AioContext *, IOHandler *, void *)
{
}

static GSource *zio_channel_null_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    // The last mask has all bits set, so no requested condition falls outside it.
    return zio_channel_create_ready_watch(ioc, condition, GIOCondition(~0u));
}

static void zio_channel_null_class_init(ObjectClass *klass, const void *)
{
    ZIOChannelClass *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    ioc_klass->io_writev = zio_channel_null_writev;
    ioc_klass->io_readv = zio_channel_null_readv;
    ioc_klass->io_set_blocking = zio_channel_null_set_blocking;
    ioc_klass->io_seek = zio_channel_null_seek;
    ioc_klass->io_close = zio_channel_null_close;
    ioc_klass->io_create_watch = zio_channel_null_create_watch;
    ioc_klass->io_set_aio_fd_handler = zio_channel_null_set_aio_fd_handler;
}

static void zio_channel_null_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZIO_CHANNEL_NULL,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(ZIOChannelNull),
        .class_init = zio_channel_null_class_init,
    };
    type_register_static(&info);
}

type_init(zio_channel_null_register_types)
