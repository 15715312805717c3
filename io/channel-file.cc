// The file channel: vectored reads and writes on a descriptor, seeking
// when the descriptor can seek.
#include "util/osdep.h"

#include "io/channel-file.h"
#include "io/channel-util.h"
#include "io/channel-watch.h"
#include "io/fd-transfer.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/osdep-host.h"
#include "trace/trace-io.h"

static_assert(std::is_standard_layout_v<ZIOChannelFile>);

static void zio_channel_file_adopt(ZIOChannelFile *ioc, int fd)
{
    ioc->fd = fd;
    if (lseek(fd, 0, SEEK_CUR) != (off_t)-1) {
        zio_channel_set_feature(ZIO_CHANNEL(ioc), ZIO_CHANNEL_FEATURE_SEEKABLE);
    }
}

ZIOChannelFile *zio_channel_file_new_fd(int fd)
{
    ZIOChannelFile *ioc = ZIO_CHANNEL_FILE(object_new(TYPE_ZIO_CHANNEL_FILE));

    if (fd < 3) {
        warn_report("potential bug: creating a channel from stdio fd %d; the fd will be closed "
                    "when the channel is destroyed",
                    fd);
    }
    zio_channel_file_adopt(ioc, fd);
    trace_zio_channel_file_new_fd(ioc, fd);
    return ioc;
}

ZIOChannelFile *zio_channel_file_new_dupfd(int fd, Error **errp)
{
    int newfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (newfd < 0) {
        error_setg_errno(errp, errno, "Could not dup FD %d", fd);
        return nullptr;
    }
    return zio_channel_file_new_fd(newfd);
}

ZIOChannelFile *zio_channel_file_new_path(const char *path, int flags, mode_t mode, Error **errp)
{
    ZIOChannelFile *ioc = ZIO_CHANNEL_FILE(object_new(TYPE_ZIO_CHANNEL_FILE));
    int fd;

    if (flags & O_CREAT) {
        fd = zuvo_create(path, flags & ~O_CREAT, mode, errp);
    } else {
        fd = zuvo_open(path, flags, errp);
    }
    if (fd < 0) {
        object_unref(OBJECT(ioc));
        return nullptr;
    }
    zio_channel_file_adopt(ioc, fd);
    trace_zio_channel_file_new_path(ioc, path, flags, int(mode), fd);
    return ioc;
}

static ssize_t zio_channel_file_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **,
                                      size_t *, int, Error **errp)
{
    return zio_channel_fd_readv(ZIO_CHANNEL_FILE(ioc)->fd, iov, niov, "Unable to read from file",
                                errp);
}

static ssize_t zio_channel_file_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *,
                                       size_t, int, Error **errp)
{
    return zio_channel_fd_writev(ZIO_CHANNEL_FILE(ioc)->fd, iov, niov, "Unable to write to file",
                                 errp);
}

static int zio_channel_file_set_blocking(ZIOChannel *, bool, Error **errp)
{
    // This host's file channels stay in the mode they were opened with.
    error_setg_errno(errp, errno, "Failed to set FD nonblocking");
    return -1;
}

static off_t zio_channel_file_seek(ZIOChannel *ioc, off_t offset, int whence, Error **errp)
{
    off_t ret = lseek(ZIO_CHANNEL_FILE(ioc)->fd, offset, whence);
    if (ret == (off_t)-1) {
        error_setg_errno(errp, errno, "Unable to seek to offset %lld whence %d in file",
                         (long long)offset, whence);
        return -1;
    }
    return ret;
}

static int zio_channel_file_close(ZIOChannel *ioc, Error **errp)
{
    ZIOChannelFile *fioc = ZIO_CHANNEL_FILE(ioc);

    if (zuvo_close(fioc->fd) < 0) {
        error_setg_errno(errp, errno, "Unable to close file");
        return -1;
    }
    fioc->fd = -1;
    return 0;
}

static void zio_channel_file_set_aio_fd_handler(ZIOChannel *ioc, AioContext *read_ctx,
                                                IOHandler *io_read, AioContext *write_ctx,
                                                IOHandler *io_write, void *opaque)
{
    int fd = ZIO_CHANNEL_FILE(ioc)->fd;
    zio_channel_util_set_aio_fd_handler(fd, read_ctx, io_read, fd, write_ctx, io_write, opaque);
}

static GSource *zio_channel_file_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    return zio_channel_create_fd_watch(ioc, ZIO_CHANNEL_FILE(ioc)->fd, condition);
}

static void zio_channel_file_init(Object *obj)
{
    ZIO_CHANNEL_FILE(obj)->fd = -1;
}

static void zio_channel_file_finalize(Object *obj)
{
    ZIOChannelFile *ioc = ZIO_CHANNEL_FILE(obj);
    if (ioc->fd != -1) {
        zuvo_close(ioc->fd);
        ioc->fd = -1;
    }
}

static void zio_channel_file_class_init(ObjectClass *klass, const void *)
{
    ZIOChannelClass *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    ioc_klass->io_writev = zio_channel_file_writev;
    ioc_klass->io_readv = zio_channel_file_readv;
    ioc_klass->io_set_blocking = zio_channel_file_set_blocking;
    ioc_klass->io_seek = zio_channel_file_seek;
    ioc_klass->io_close = zio_channel_file_close;
    ioc_klass->io_create_watch = zio_channel_file_create_watch;
    ioc_klass->io_set_aio_fd_handler = zio_channel_file_set_aio_fd_handler;
}

static void zio_channel_file_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZIO_CHANNEL_FILE,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(ZIOChannelFile),
        .instance_init = zio_channel_file_init,
        .instance_finalize = zio_channel_file_finalize,
        .class_init = zio_channel_file_class_init,
    };
    type_register_static(&info);
}

type_init(zio_channel_file_register_types)
