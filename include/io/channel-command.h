// The channel over the standard input and output pipes of a child process.
// The argument vector reaches the program literally: no shell, no search of
// the program path.
#pragma once

#include "io/channel.h"

#define TYPE_ZIO_CHANNEL_COMMAND "zio-channel-command"
OBJECT_DECLARE_SIMPLE_TYPE(ZIOChannelCommand, ZIO_CHANNEL_COMMAND)

struct ZIOChannelCommand {
    ZIOChannel parent = {};
    int writefd = -1; // the child's standard input
    int readfd = -1;  // the child's standard output
    GPid pid = 0;     // 0 once reaped
    bool blocking = false;
};

// FLAGS & O_ACCMODE picks the pipes: O_RDONLY, O_WRONLY or O_RDWR.
ZIOChannelCommand *zio_channel_command_new_spawn(const char *const argv[], int flags, Error **errp);
