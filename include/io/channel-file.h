// The channel over a file descriptor (files, pipes, devices); it owns the
// descriptor.  Blocking only: event-loop handlers serve sockets alone here.
#pragma once

#include "io/channel.h"

#define TYPE_ZIO_CHANNEL_FILE "zio-channel-file"
OBJECT_DECLARE_SIMPLE_TYPE(ZIOChannelFile, ZIO_CHANNEL_FILE)

struct ZIOChannelFile {
    ZIOChannel parent = {};
    int fd = -1;
};

ZIOChannelFile *zio_channel_file_new_fd(int fd);
ZIOChannelFile *zio_channel_file_new_dupfd(int fd, Error **errp);
ZIOChannelFile *zio_channel_file_new_path(const char *path, int flags, mode_t mode, Error **errp);
