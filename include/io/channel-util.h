// Helpers shared by the descriptor-based channels.
#pragma once

#include "io/channel.h"

// A socket channel when FD is a socket, else a file channel; either owns FD.
ZIOChannel *zio_channel_new_fd(int fd, Error **errp);

// Installs (or with a null handler removes) the read and write handlers in
// their contexts; one registration when descriptor and context agree.
void zio_channel_util_set_aio_fd_handler(int read_fd, AioContext *read_ctx, IOHandler *io_read,
                                         int write_fd, AioContext *write_ctx, IOHandler *io_write,
                                         void *opaque);
