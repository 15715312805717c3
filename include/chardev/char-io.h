// What channel-based back ends share: a read watch that is armed only while
// the front end can take bytes, and a send loop that passes descriptors.
#pragma once

#include "chardev/char.h"
#include "chardev/char-fe.h"
#include "io/channel.h"
#include "util/sockets.h"

// A source attached to CONTEXT; the caller gets a reference and keeps it in
// the device's gsource, which remove_fd_in_watch destroys and releases.
GSource *io_add_watch_poll(Chardev *chr, ZIOChannel *ioc, IOCanReadHandler *fd_can_read,
                           ZIOChannelFunc fd_read, gpointer user_data, GMainContext *context);

// Writes all LEN bytes unless the channel blocks or fails: the bytes written
// when some were, else -1 with errno EAGAIN (would block) or EINVAL.
int io_channel_send_full(ZIOChannel *ioc, const void *buf, size_t len, int *fds, size_t nfds);
int io_channel_send(ZIOChannel *ioc, const void *buf, size_t len);

// A TCP/IP address for HOST and PORT with the "ipv4" and "ipv6" choices of
// OPTS (when given).
InetSocketAddress *zuvo_chr_inet_from_opts(ZuvoOpts *opts, const char *host, const char *port);

// Destroys and releases *SOURCE when set, and clears it.
void zuvo_chr_source_clear(GSource **source);
