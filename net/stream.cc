// The "stream" network back end: frame records over one stream connection
// to any socket address, as a server that takes one client at a time or as
// a client that can reconnect after a delay.  Connection changes are
// announced as management events.
//
// Everything read here comes from outside the machine.  Deliberate
// changes: a write error after part of a record went out ends the
// connection (and a client reconnects when asked to) instead of starting
// the next record inside the broken one; an empty record never reaches the
// core; a failed connect keeps its "error: ..." text until the next attempt
// starts, so the failure can be seen while the client waits.
#include "util/osdep.h"
#include "net/socket.h"
#include "net/record.h"
#include "io/channel-socket.h"
#include "io/channel.h"
#include "io/net-listener.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/sockets.h"
#include "zapi/zapi-events-net.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-visit-sockets.h"
#include "zom/object.h"

namespace
{

struct NetStreamState;

// The one asynchronous listen or connect in flight; a client deleted
// before it completes leaves it pointing nowhere.
struct NetStreamPending {
    NetStreamState *s = nullptr;
};

struct NetStreamData {
    NetClientState nc = {};
    ZIOChannel *ioc = nullptr;
    guint ioc_read_tag = 0;
    guint ioc_write_tag = 0;
    SocketReadState rs = {};
    uint32_t send_index = 0;
    ZIOChannelFunc send = nullptr;
    ZIOChannelSocket *listen_ioc = nullptr;
    ZIONetListener *listener = nullptr;
    ZIONetListenerClientFunc listen = nullptr;
};

struct NetStreamState {
    NetStreamData data = {};
    uint32_t reconnect_ms = 0;
    guint timer_tag = 0;
    SocketAddress *addr = nullptr;
    NetStreamPending *pending = nullptr;
};
static_assert(std::is_standard_layout_v<NetStreamData>);
static_assert(std::is_standard_layout_v<NetStreamState>);

NetStreamState *stream_state(NetClientState *nc)
{
    return reinterpret_cast<NetStreamState *>(container_of(nc, NetStreamData, nc));
}

NetStreamPending *stream_pending_new(NetStreamState *s)
{
    assert(!s->pending);
    s->pending = new NetStreamPending{s};
    return s->pending;
}

// The state of the task's client, or null when it was deleted meanwhile.
NetStreamState *stream_pending_take(gpointer opaque)
{
    NetStreamPending *p = static_cast<NetStreamPending *>(opaque);
    if (p->s) {
        p->s->pending = nullptr;
    }
    return p->s;
}

void stream_pending_free(gpointer opaque)
{
    delete static_cast<NetStreamPending *>(opaque);
}

void net_stream_client_connected(ZIOTask *task, gpointer opaque);

gboolean net_stream_reconnect(gpointer data)
{
    NetStreamState *s = static_cast<NetStreamState *>(data);
    s->timer_tag = 0;
    zuvo_set_info_str(&s->data.nc, "connecting");
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    s->data.ioc = ZIO_CHANNEL(sioc);
    zio_channel_socket_connect_async(sioc, s->addr, net_stream_client_connected,
                                     stream_pending_new(s), stream_pending_free, nullptr);
    return G_SOURCE_REMOVE;
}

void net_stream_arm_reconnect(NetStreamState *s)
{
    if (s->reconnect_ms && s->timer_tag == 0) {
        s->timer_tag = g_timeout_add(s->reconnect_ms, net_stream_reconnect, s);
    }
}

gboolean net_stream_writable(ZIOChannel *, GIOCondition, gpointer data)
{
    NetStreamData *d = static_cast<NetStreamData *>(data);
    d->ioc_write_tag = 0;
    zuvo_flush_queued_packets(&d->nc);
    return G_SOURCE_REMOVE;
}

void net_stream_rs_finalize(SocketReadState *rs);

// The connection ended: end of stream, a read or write error or a bad
// record.  The input watch is already gone when the caller is its own.
void net_stream_disconnect(NetStreamState *s)
{
    NetStreamData *d = &s->data;
    if (d->ioc_read_tag) {
        g_source_remove(d->ioc_read_tag);
        d->ioc_read_tag = 0;
    }
    if (d->ioc_write_tag) {
        g_source_remove(d->ioc_write_tag);
        d->ioc_write_tag = 0;
    }
    if (d->listener) {
        zuvo_set_info_str(&d->nc, "listening");
        zio_net_listener_set_client_func(d->listener, d->listen, d, nullptr);
    } else if (s->reconnect_ms) {
        zuvo_set_info_str(&d->nc, "connecting");
    }
    object_unref(OBJECT(d->ioc));
    d->ioc = nullptr;
    d->send_index = 0;
    net_socket_rs_init(&d->rs, net_stream_rs_finalize, false);
    d->nc.link_down = true;
    // Frames the guest left queued for this client are dropped now that the
    // link is down, so the queue does not stay stopped.
    zuvo_flush_queued_packets(&d->nc);
    zapi_event_send_netdev_stream_disconnected(d->nc.name);
    if (!d->listener) {
        net_stream_arm_reconnect(s);
    }
}

ssize_t net_stream_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    NetStreamState *s = stream_state(nc);
    NetStreamData *d = &s->data;
    if (!d->ioc) {
        return (ssize_t)size;
    }
    uint8_t len[4];
    net_record_header(len, (uint32_t)size);
    const struct iovec iov[] = {
        {.iov_base = len, .iov_len = sizeof(len)},
        {.iov_base = const_cast<uint8_t *>(buf), .iov_len = size},
    };
    struct iovec local_iov[2];
    size_t remaining = iov_size(iov, 2) - d->send_index;
    unsigned nlocal = iov_copy(local_iov, 2, iov, 2, d->send_index, remaining);
    ssize_t ret = zio_channel_writev(d->ioc, local_iov, nlocal, nullptr);
    if (ret == ZIO_CHANNEL_ERR_BLOCK) {
        ret = 0;
    } else if (ret == -1) {
        int err = errno ? errno : EIO;
        if (d->send_index) {
            // Part of this record is out: the stream cannot be resynchronised.
            net_stream_disconnect(s);
        }
        d->send_index = 0;
        return -err;
    }
    if ((size_t)ret < remaining) {
        d->send_index += (uint32_t)ret;
        if (d->ioc_write_tag == 0) {
            d->ioc_write_tag =
                zio_channel_add_watch(d->ioc, G_IO_OUT, net_stream_writable, d, nullptr);
        }
        return 0;
    }
    d->send_index = 0;
    return (ssize_t)size;
}

void net_stream_send_completed(NetClientState *nc, ssize_t)
{
    NetStreamData *d = &stream_state(nc)->data;
    if (!d->ioc_read_tag && d->ioc) {
        d->ioc_read_tag = zio_channel_add_watch(d->ioc, G_IO_IN, d->send, d, nullptr);
    }
}

void net_stream_rs_finalize(SocketReadState *rs)
{
    NetStreamData *d = container_of(rs, NetStreamData, rs);
    if (rs->packet_len == 0) {
        return; // an empty record carries no frame
    }
    if (zuvo_send_packet_async(&d->nc, rs->buf, (int)rs->packet_len, net_stream_send_completed) ==
        0) {
        if (d->ioc_read_tag) {
            g_source_remove(d->ioc_read_tag);
            d->ioc_read_tag = 0;
        }
    }
}

gboolean net_stream_send(ZIOChannel *ioc, GIOCondition, gpointer data)
{
    NetStreamData *d = static_cast<NetStreamData *>(data);
    NetStreamState *s = reinterpret_cast<NetStreamState *>(d);
    uint8_t buf[NET_BUFSIZE];
    ssize_t len = zio_channel_read(ioc, reinterpret_cast<char *>(buf), sizeof(buf), nullptr);
    if (len == ZIO_CHANNEL_ERR_BLOCK) {
        return G_SOURCE_CONTINUE;
    }
    if (len <= 0 || net_fill_rstate(&d->rs, buf, (int)len) == -1) {
        // This watch ends with the connection.
        d->ioc_read_tag = 0;
        net_stream_disconnect(s);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void net_stream_listen(ZIONetListener *listener, ZIOChannelSocket *cioc, gpointer data)
{
    NetStreamData *d = static_cast<NetStreamData *>(data);
    if (d->ioc) {
        return; // one client at a time (the listener is not watched meanwhile)
    }
    object_ref(OBJECT(cioc));
    zio_net_listener_set_client_func(listener, nullptr, d, nullptr);
    d->ioc = ZIO_CHANNEL(cioc);
    zio_channel_set_name(d->ioc, "stream-server");
    // Records are written without blocking the main loop.
    zio_channel_set_blocking(d->ioc, false, nullptr);
    d->send_index = 0;
    d->nc.link_down = false;
    d->ioc_read_tag = zio_channel_add_watch(d->ioc, G_IO_IN, d->send, d, nullptr);
    SocketAddress *addr;
    if (cioc->localAddr.ss_family == AF_UNIX) {
        addr = zio_channel_socket_get_local_address(cioc, nullptr);
    } else {
        addr = zio_channel_socket_get_remote_address(cioc, nullptr);
    }
    if (addr) {
        g_autofree char *uri = socket_uri(addr);
        zuvo_set_info_str(&d->nc, "%s", uri);
        zapi_event_send_netdev_stream_connected(d->nc.name, addr);
        zapi_free_SocketAddress(addr);
    }
    zuvo_flush_queued_packets(&d->nc);
}

void net_stream_server_listening(ZIOTask *task, gpointer opaque)
{
    NetStreamState *s = stream_pending_take(opaque);
    if (!s) {
        return;
    }
    NetStreamData *d = &s->data;
    Error *err = nullptr;
    if (zio_task_propagate_error(task, &err)) {
        zuvo_set_info_str(&d->nc, "error: %s", error_get_pretty(err));
        error_free(err);
        return;
    }
    if (!zio_channel_set_blocking(ZIO_CHANNEL(d->listen_ioc), false, &err)) {
        zuvo_set_info_str(&d->nc, "error: %s", error_get_pretty(err));
        error_free(err);
        return;
    }
    d->nc.link_down = true;
    d->listener = zio_net_listener_new();
    zuvo_set_info_str(&d->nc, "listening");
    net_socket_rs_init(&d->rs, net_stream_rs_finalize, false);
    zio_net_listener_set_client_func(d->listener, d->listen, d, nullptr);
    zio_net_listener_add(d->listener, d->listen_ioc);
}

void net_stream_client_connected(ZIOTask *task, gpointer opaque)
{
    NetStreamState *s = stream_pending_take(opaque);
    if (!s) {
        return;
    }
    NetStreamData *d = &s->data;
    ZIOChannelSocket *sioc = ZIO_CHANNEL_SOCKET(d->ioc);
    Error *err = nullptr;
    SocketAddress *addr = nullptr;
    if (zio_task_propagate_error(task, &err) || !zio_channel_set_blocking(d->ioc, false, &err) ||
        !(addr = zio_channel_socket_get_remote_address(sioc, &err))) {
        zuvo_set_info_str(&d->nc, "error: %s", error_get_pretty(err));
        error_free(err);
        object_unref(OBJECT(d->ioc));
        d->ioc = nullptr;
        net_stream_arm_reconnect(s);
        return;
    }
    net_socket_rs_init(&d->rs, net_stream_rs_finalize, false);
    d->send_index = 0;
    zio_channel_set_delay(d->ioc, false);
    d->ioc_read_tag = zio_channel_add_watch(d->ioc, G_IO_IN, d->send, d, nullptr);
    d->nc.link_down = false;
    g_autofree char *uri = socket_uri(addr);
    zuvo_set_info_str(&d->nc, "%s", uri);
    zapi_event_send_netdev_stream_connected(d->nc.name, addr);
    zapi_free_SocketAddress(addr);
    zuvo_flush_queued_packets(&d->nc);
}

void net_stream_cleanup(NetClientState *nc)
{
    NetStreamState *s = stream_state(nc);
    NetStreamData *d = &s->data;
    if (s->pending) {
        s->pending->s = nullptr;
        s->pending = nullptr;
    }
    if (s->timer_tag) {
        g_source_remove(s->timer_tag);
        s->timer_tag = 0;
    }
    zapi_free_SocketAddress(s->addr);
    s->addr = nullptr;
    if (d->ioc) {
        if (ZIO_CHANNEL_SOCKET(d->ioc)->fd != -1) {
            if (d->ioc_read_tag) {
                g_source_remove(d->ioc_read_tag);
            }
            if (d->ioc_write_tag) {
                g_source_remove(d->ioc_write_tag);
            }
        }
        d->ioc_read_tag = 0;
        d->ioc_write_tag = 0;
        object_unref(OBJECT(d->ioc));
        d->ioc = nullptr;
    }
    if (d->listen_ioc) {
        if (d->listener) {
            zio_net_listener_disconnect(d->listener);
            object_unref(OBJECT(d->listener));
            d->listener = nullptr;
        }
        object_unref(OBJECT(d->listen_ioc));
        d->listen_ioc = nullptr;
    }
}

const NetClientInfo net_stream_info = {
    .type = NET_CLIENT_DRIVER_STREAM,
    .size = sizeof(NetStreamState),
    .receive = net_stream_receive,
    .cleanup = net_stream_cleanup,
};

NetStreamState *net_stream_new(NetClientState *peer, const char *name)
{
    NetClientState *nc = zuvo_new_net_client(&net_stream_info, peer, "stream", name);
    NetStreamState *s = stream_state(nc);
    // The core hands over zeroed memory, which is what every field starts as.
    s->data.send = net_stream_send;
    s->data.listen = net_stream_listen;
    net_socket_rs_init(&s->data.rs, net_stream_rs_finalize, false);
    return s;
}

} // namespace

int net_init_stream(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    assert(netdev->type == NET_CLIENT_DRIVER_STREAM);
    const NetdevStreamOptions *sock = &netdev->u.stream;
    SocketAddress *addr = sock->addr;
    if (sock->has_server && sock->server) {
        if (sock->has_reconnect_ms) {
            error_setg(errp, "'reconnect-ms' option is incompatible with socket in server mode");
            return -1;
        }
        NetStreamState *s = net_stream_new(peer, name);
        zuvo_set_info_str(&s->data.nc, "initializing");
        s->data.listen_ioc = zio_channel_socket_new();
        zio_channel_socket_listen_async(s->data.listen_ioc, addr, 0, net_stream_server_listening,
                                        stream_pending_new(s), stream_pending_free, nullptr);
        return 0;
    }
    NetStreamState *s = net_stream_new(peer, name);
    s->reconnect_ms = sock->has_reconnect_ms ? (uint32_t)sock->reconnect_ms : 0;
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    zuvo_set_info_str(&s->data.nc, "connecting");
    s->data.ioc = ZIO_CHANNEL(sioc);
    s->data.nc.link_down = true;
    if (s->reconnect_ms) {
        s->addr = ZAPI_CLONE(SocketAddress, addr);
    }
    zio_channel_socket_connect_async(sioc, addr, net_stream_client_connected, stream_pending_new(s),
                                     stream_pending_free, nullptr);
    return 0;
}
