// The channel over a file descriptor (files, pipes, devices); it owns the
// descriptor.  Blocking only: event-loop handlers serve sockets alone here.
// A shutdown makes later reads see the end and later writes fail; a read or
// write waiting on a pipe, a tty or another character device (whose peer may
// never come) ends with it.
#pragma once

#include "io/channel.h"

#define TYPE_ZIO_CHANNEL_FILE "zio-channel-file"
OBJECT_DECLARE_SIMPLE_TYPE(ZIOChannelFile, ZIO_CHANNEL_FILE)

struct ZIOChannelFile {
    ZIOChannel parent = {};
    int fd = -1;
    // The directions shut down (ZIO_CHANNEL_SHUTDOWN_READ/WRITE bits).
    int shut = 0;
    // For a pipe or a character device: the descriptor's own flags,
    // restored at close (the channel keeps it non-blocking and, in blocking
    // mode, waits in poll), and per direction an eventfd that a shutdown
    // signals.
    int pipe_flags = -1;
    int wake_fd[2] = {-1, -1};
    bool poll_waits = false;
};

// Blocking or non-blocking calls on the channel's descriptor (the channel's
// own set_blocking refuses: most callers want the mode the descriptor was
// opened with).  A pipe's or character device's descriptor itself stays
// non-blocking, so that a shutdown can end a wait.
bool zio_channel_file_set_fd_blocking(ZIOChannelFile *ioc, bool blocking, Error **errp);

ZIOChannelFile *zio_channel_file_new_fd(int fd);
ZIOChannelFile *zio_channel_file_new_dupfd(int fd, Error **errp);
ZIOChannelFile *zio_channel_file_new_path(const char *path, int flags, mode_t mode, Error **errp);
