// The vectored transfers of the descriptor kinds (file and command): EINTR
// retried, EAGAIN as would-block, other failures with the kind's text.
#pragma once

#include "io/channel.h"

ssize_t zio_channel_fd_readv(int fd, const struct iovec *iov, size_t niov, const char *what,
                             Error **errp);
// A write that moves nothing is a failure (EIO when the system gave none),
// except for an empty vector.
ssize_t zio_channel_fd_writev(int fd, const struct iovec *iov, size_t niov, const char *what,
                              Error **errp);
