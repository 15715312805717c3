// Vectored reads and writes on a plain descriptor for the file and command
// channels.
#include "util/osdep.h"

#include "io/fd-transfer.h"
#include "util/error.h"
#include "util/iov.h"

ssize_t zio_channel_fd_readv(int fd, const struct iovec *iov, size_t niov, const char *what,
                             Error **errp)
{
    ssize_t ret;
    do {
        ret = readv(fd, iov, int(niov));
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
        if (errno == EAGAIN) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        error_setg_errno(errp, errno, "%s", what);
        return -1;
    }
    return ret;
}

ssize_t zio_channel_fd_writev(int fd, const struct iovec *iov, size_t niov, const char *what,
                              Error **errp)
{
    for (;;) {
        ssize_t ret = writev(fd, iov, int(niov));
        if (ret > 0) {
            return ret;
        }
        if (ret < 0 && errno == EINTR) {
            continue;
        }
        if (ret < 0 && errno == EAGAIN) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        if (ret == 0 && iov_size(iov, unsigned(niov)) == 0) {
            return 0;
        }
        error_setg_errno(errp, ret < 0 ? errno : EIO, "%s", what);
        return -1;
    }
}
