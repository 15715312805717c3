// The file channel: vectored reads and writes on a descriptor, seeking
// when the descriptor can seek.
#include "util/osdep.h"

#include "io/channel-file.h"
#include "io/channel-util.h"
#include "io/channel-watch.h"
#include "io/fd-transfer.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/osdep-host.h"
#include "trace/trace-io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

static_assert(std::is_standard_layout_v<ZIOChannelFile>);

enum { FILE_WAKE_READ = 0, FILE_WAKE_WRITE = 1 };

// A blocking read or write on a pipe, a tty or another character device
// waits for its peer without end, and nothing else could end it: such a
// descriptor is made non-blocking and waited on in poll together with a
// wake-up that a shutdown signals.  Regular files (and block devices) keep
// plain calls: they never wait for a reader.  The standard descriptors are
// left as they are: their mode is shared with whoever else holds them.
static void zio_channel_file_make_interruptible(ZIOChannelFile *ioc)
{
    struct stat st;
    int flags = fcntl(ioc->fd, F_GETFL);
    if (ioc->fd < 3 || flags < 0 || fstat(ioc->fd, &st) != 0 ||
        !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        return;
    }
    int wake_read = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int wake_write = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_read < 0 || wake_write < 0 || fcntl(ioc->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        // Without them the pipe keeps plain blocking calls.
        if (wake_read >= 0) {
            close(wake_read);
        }
        if (wake_write >= 0) {
            close(wake_write);
        }
        return;
    }
    ioc->pipe_flags = flags;
    ioc->wake_fd[FILE_WAKE_READ] = wake_read;
    ioc->wake_fd[FILE_WAKE_WRITE] = wake_write;
    ioc->poll_waits = !(flags & O_NONBLOCK);
}

bool zio_channel_file_set_fd_blocking(ZIOChannelFile *ioc, bool blocking, Error **errp)
{
    if (ioc->pipe_flags >= 0) {
        ioc->poll_waits = blocking;
        return true;
    }
    int flags = fcntl(ioc->fd, F_GETFL);
    if (flags < 0 ||
        fcntl(ioc->fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) < 0) {
        error_setg_errno(errp, errno, "Failed to set FD %s", blocking ? "blocking" : "nonblocking");
        return false;
    }
    return true;
}

static void zio_channel_file_adopt(ZIOChannelFile *ioc, int fd)
{
    ioc->fd = fd;
    if (lseek(fd, 0, SEEK_CUR) != (off_t)-1) {
        zio_channel_set_feature(ZIO_CHANNEL(ioc), ZIO_CHANNEL_FEATURE_SEEKABLE);
    }
    zio_channel_set_feature(ZIO_CHANNEL(ioc), ZIO_CHANNEL_FEATURE_SHUTDOWN);
    zio_channel_file_make_interruptible(ioc);
}

// The descriptor back to its own mode, and the wake-ups gone.
static void zio_channel_file_release(ZIOChannelFile *ioc)
{
    if (ioc->pipe_flags >= 0 && ioc->fd >= 0) {
        fcntl(ioc->fd, F_SETFL, ioc->pipe_flags);
    }
    ioc->pipe_flags = -1;
    ioc->poll_waits = false;
    for (int &wake : ioc->wake_fd) {
        if (wake >= 0) {
            close(wake);
            wake = -1;
        }
    }
}

// A device without a poll of its own always reads as ready; when its call
// would still block after that, the next wait is a short one on the
// wake-up alone, so that such a device is retried at this pace instead of
// in a busy loop.
#define FILE_PACED_WAIT_MS 10

// Waits until the descriptor is ready for EVENTS (or reports an error or a
// hang-up, which the next call sees), or with PACED for a moment; false
// once DIRECTION is shut down.
static bool zio_channel_file_wait(ZIOChannelFile *ioc, short events, int direction, bool paced)
{
    int shut_bit =
        direction == FILE_WAKE_READ ? ZIO_CHANNEL_SHUTDOWN_READ : ZIO_CHANNEL_SHUTDOWN_WRITE;
    struct pollfd pfd[2] = {{ioc->fd, events, 0}, {ioc->wake_fd[direction], POLLIN, 0}};
    if (paced) {
        poll(&pfd[1], 1, FILE_PACED_WAIT_MS);
        return !(zatomic_read(&ioc->shut) & shut_bit);
    }
    for (;;) {
        if (zatomic_read(&ioc->shut) & shut_bit) {
            return false;
        }
        int ret = poll(pfd, 2, -1);
        if (ret < 0 && errno != EINTR) {
            return true;
        }
        if (ret > 0 && pfd[0].revents) {
            return true;
        }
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
    ZIOChannelFile *fioc = ZIO_CHANNEL_FILE(ioc);
    bool paced = false;
    for (;;) {
        // Shut down for reading: the end of the data, as on a socket.
        if (zatomic_read(&fioc->shut) & ZIO_CHANNEL_SHUTDOWN_READ) {
            return 0;
        }
        ssize_t ret = zio_channel_fd_readv(fioc->fd, iov, niov, "Unable to read from file", errp);
        if (ret != ZIO_CHANNEL_ERR_BLOCK || !fioc->poll_waits) {
            return ret;
        }
        if (!zio_channel_file_wait(fioc, POLLIN, FILE_WAKE_READ, paced)) {
            return 0;
        }
        paced = !paced;
    }
}

static ssize_t zio_channel_file_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *,
                                       size_t, int, Error **errp)
{
    ZIOChannelFile *fioc = ZIO_CHANNEL_FILE(ioc);
    bool paced = false;
    for (;;) {
        if (zatomic_read(&fioc->shut) & ZIO_CHANNEL_SHUTDOWN_WRITE) {
            error_setg_errno(errp, EPIPE, "Unable to write to file");
            return -1;
        }
        ssize_t ret = zio_channel_fd_writev(fioc->fd, iov, niov, "Unable to write to file", errp);
        if (ret != ZIO_CHANNEL_ERR_BLOCK || !fioc->poll_waits) {
            return ret;
        }
        zio_channel_file_wait(fioc, POLLOUT, FILE_WAKE_WRITE, paced);
        paced = !paced;
    }
}

// Safe from any thread while another one waits in a read or write.
static int zio_channel_file_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **)
{
    ZIOChannelFile *fioc = ZIO_CHANNEL_FILE(ioc);
    zatomic_or(&fioc->shut, int(how));
    if (how & ZIO_CHANNEL_SHUTDOWN_READ && fioc->wake_fd[FILE_WAKE_READ] >= 0) {
        eventfd_write(fioc->wake_fd[FILE_WAKE_READ], 1);
    }
    if (how & ZIO_CHANNEL_SHUTDOWN_WRITE && fioc->wake_fd[FILE_WAKE_WRITE] >= 0) {
        eventfd_write(fioc->wake_fd[FILE_WAKE_WRITE], 1);
    }
    return 0;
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

    zio_channel_file_release(fioc);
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
    ZIOChannelFile *ioc = ZIO_CHANNEL_FILE(obj);
    ioc->fd = -1;
    ioc->shut = 0;
    ioc->pipe_flags = -1;
    ioc->wake_fd[0] = ioc->wake_fd[1] = -1;
    ioc->poll_waits = false;
}

static void zio_channel_file_finalize(Object *obj)
{
    ZIOChannelFile *ioc = ZIO_CHANNEL_FILE(obj);
    zio_channel_file_release(ioc);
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
    ioc_klass->io_shutdown = zio_channel_file_shutdown;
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
