// Wrapping an arbitrary descriptor, and the event-loop handlers of the
// descriptor-based channels.
#include "util/osdep.h"

#include "io/channel-util.h"
#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "util/sockets.h"

ZIOChannel *zio_channel_new_fd(int fd, Error **errp)
{
    if (fd_is_socket(fd)) {
        return ZIO_CHANNEL(zio_channel_socket_new_fd(fd, errp));
    }
    return ZIO_CHANNEL(zio_channel_file_new_fd(fd));
}

void zio_channel_util_set_aio_fd_handler(int read_fd, AioContext *read_ctx, IOHandler *io_read,
                                         int write_fd, AioContext *write_ctx, IOHandler *io_write,
                                         void *opaque)
{
    if (read_fd == write_fd && read_ctx == write_ctx) {
        aio_set_fd_handler(read_ctx, read_fd, io_read, io_write, nullptr, nullptr, opaque);
        return;
    }
    if (read_ctx) {
        aio_set_fd_handler(read_ctx, read_fd, io_read, nullptr, nullptr, nullptr, opaque);
    }
    if (write_ctx) {
        aio_set_fd_handler(write_ctx, write_fd, nullptr, io_write, nullptr, nullptr, opaque);
    }
}
