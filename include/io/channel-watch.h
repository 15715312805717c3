// Watch sources of the descriptor-based channels: one descriptor, a read
// and a write descriptor, or a socket.  Each holds a reference on its
// channel and is returned unattached.
#pragma once

#include "io/channel.h"

GSource *zio_channel_create_fd_watch(ZIOChannel *ioc, int fd, GIOCondition condition);
GSource *zio_channel_create_fd_pair_watch(ZIOChannel *ioc, int fdread, int fdwrite,
                                          GIOCondition condition);
// Ready as a zero-timeout select of the socket would report it: readable
// (data, end of stream or error) for G_IO_IN, writable (or error) for
// G_IO_OUT, out-of-band data for G_IO_PRI.
GSource *zio_channel_create_socket_watch(ZIOChannel *ioc, int sockfd, GIOCondition condition);
