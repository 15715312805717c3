// The channel over a stream or datagram socket: synchronous and
// asynchronous connect, listen and datagram set-up, and accept.
#pragma once

#include "io/channel.h"
#include "io/task.h"
#include "util/sockets.h"

#define TYPE_ZIO_CHANNEL_SOCKET "zio-channel-socket"
OBJECT_DECLARE_SIMPLE_TYPE(ZIOChannelSocket, ZIO_CHANNEL_SOCKET)

struct ZIOChannelSocket {
    ZIOChannel parent = {};
    int fd = -1;
    struct sockaddr_storage localAddr = {};
    int32_t localAddrLen = 0;
    // All zero while the socket is not connected.
    struct sockaddr_storage remoteAddr = {};
    int32_t remoteAddrLen = 0;
    int64_t zero_copy_queued = 0;
    int64_t zero_copy_sent = 0;
    bool blocking = false;
    bool zero_copy_fallback = false;
    // A stream socket (no record boundaries): a vector leaves in one send.
    bool stream = false;
};

ZIOChannelSocket *zio_channel_socket_new(void);
// Adopts FD; null (FD left open) when its addresses cannot be read.
ZIOChannelSocket *zio_channel_socket_new_fd(int fd, Error **errp);

SocketAddress *zio_channel_socket_get_local_address(ZIOChannelSocket *ioc, Error **errp);
SocketAddress *zio_channel_socket_get_remote_address(ZIOChannelSocket *ioc, Error **errp);
int zio_channel_socket_set_send_buffer(ZIOChannelSocket *ioc, size_t size, Error **errp);

int zio_channel_socket_connect_sync(ZIOChannelSocket *ioc, SocketAddress *addr, Error **errp);
void zio_channel_socket_connect_async(ZIOChannelSocket *ioc, SocketAddress *addr,
                                      ZIOTaskFunc callback, gpointer opaque, GDestroyNotify destroy,
                                      GMainContext *context);
int zio_channel_socket_listen_sync(ZIOChannelSocket *ioc, SocketAddress *addr, int num,
                                   Error **errp);
void zio_channel_socket_listen_async(ZIOChannelSocket *ioc, SocketAddress *addr, int num,
                                     ZIOTaskFunc callback, gpointer opaque, GDestroyNotify destroy,
                                     GMainContext *context);
int zio_channel_socket_dgram_sync(ZIOChannelSocket *ioc, SocketAddress *localAddr,
                                  SocketAddress *remoteAddr, Error **errp);
void zio_channel_socket_dgram_async(ZIOChannelSocket *ioc, SocketAddress *localAddr,
                                    SocketAddress *remoteAddr, ZIOTaskFunc callback,
                                    gpointer opaque, GDestroyNotify destroy, GMainContext *context);

ZIOChannelSocket *zio_channel_socket_accept(ZIOChannelSocket *ioc, Error **errp);
