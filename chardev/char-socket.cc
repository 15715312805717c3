// "chardev-socket" as a client: it connects to a UNIX socket or a TCP
// address when it is created and carries bytes both ways until the peer
// goes away.  Listening, reconnection, telnet, websocket and TLS are not
// in this build and are refused when asked for.
#include "util/osdep.h"
#include "chardev/char.h"
#include "io/channel-socket.h"
#include "util/error.h"
#include "util/option.h"
#include "util/sockets.h"
#include "util/module.h"
#include "zapi/zapi-visit-sockets.h"

#define TYPE_CHARDEV_SOCKET "chardev-socket"

namespace
{

struct SocketChardev {
    Chardev parent;
    ZIOChannelSocket *sioc;
    GSource *watch;
    bool connected;
};

DECLARE_INSTANCE_CHECKER(SocketChardev, SOCKET_CHARDEV, TYPE_CHARDEV_SOCKET)

void tcp_chr_drop(SocketChardev *s)
{
    if (s->watch) {
        g_source_destroy(s->watch);
        g_source_unref(s->watch);
        s->watch = nullptr;
    }
    if (s->sioc) {
        zio_channel_close(ZIO_CHANNEL(s->sioc), nullptr);
        object_unref(OBJECT(s->sioc));
        s->sioc = nullptr;
    }
    if (s->connected) {
        s->connected = false;
        zuvo_chr_be_event(&s->parent, CHR_EVENT_CLOSED);
    }
}

gboolean tcp_chr_read(ZIOChannel *, GIOCondition, gpointer opaque)
{
    SocketChardev *s = static_cast<SocketChardev *>(opaque);
    int room = zuvo_chr_be_can_write(&s->parent);
    if (room <= 0) {
        return G_SOURCE_CONTINUE;
    }
    char buf[4096];
    ssize_t len =
        zio_channel_read(ZIO_CHANNEL(s->sioc), buf, MIN(size_t(room), sizeof(buf)), nullptr);
    if (len == ZIO_CHANNEL_ERR_BLOCK) {
        return G_SOURCE_CONTINUE;
    }
    if (len <= 0) {
        // The watch is this source: let GLib drop it once we return.
        g_source_unref(s->watch);
        s->watch = nullptr;
        tcp_chr_drop(s);
        return G_SOURCE_REMOVE;
    }
    zuvo_chr_be_write(&s->parent, reinterpret_cast<uint8_t *>(buf), int(len));
    return G_SOURCE_CONTINUE;
}

void tcp_chr_update_read_handler(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (!s->sioc) {
        return;
    }
    if (s->watch) {
        g_source_destroy(s->watch);
        g_source_unref(s->watch);
    }
    s->watch = zio_channel_add_watch_source(ZIO_CHANNEL(s->sioc), G_IO_IN, tcp_chr_read, s, nullptr,
                                            chr->gcontext);
}

int tcp_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (!s->connected) {
        // Nobody to hear it: the bytes are dropped, as on a closed line.
        return len;
    }
    if (zio_channel_write_all(ZIO_CHANNEL(s->sioc), reinterpret_cast<const char *>(buf),
                              size_t(len), nullptr) < 0) {
        tcp_chr_drop(s);
        return -1;
    }
    return len;
}

void tcp_chr_disconnect(Chardev *chr)
{
    tcp_chr_drop(SOCKET_CHARDEV(chr));
}

bool tcp_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    ChardevSocket *sock = backend->u.socket.data;
    if (sock->server) {
        error_setg(errp, "chardev: socket: listening sockets are not supported in this build; "
                         "connect to a listening peer instead");
        return false;
    }
    if (sock->telnet || sock->tn3270 || sock->websocket || sock->tls_creds ||
        sock->has_reconnect_ms) {
        error_setg(errp, "chardev: socket: telnet, websocket, TLS and reconnection are not "
                         "supported in this build");
        return false;
    }
    SocketAddress *addr = socket_address_flatten(sock->addr);
    s->sioc = zio_channel_socket_new();
    int ret = zio_channel_socket_connect_sync(s->sioc, addr, errp);
    zapi_free_SocketAddress(addr);
    if (ret < 0) {
        object_unref(OBJECT(s->sioc));
        s->sioc = nullptr;
        return false;
    }
    zio_channel_set_blocking(ZIO_CHANNEL(s->sioc), true, nullptr);
    s->connected = true;
    tcp_chr_update_read_handler(chr);
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
    return true;
}

void tcp_chr_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *path = zuvo_opt_get(opts, "path");
    const char *host = zuvo_opt_get(opts, "host");
    const char *port = zuvo_opt_get(opts, "port");
    if (!path && (!host || !port)) {
        error_setg(errp, "chardev: socket: must specify either 'path' or 'host' and 'port'");
        return;
    }
    backend->type = CHARDEV_BACKEND_KIND_SOCKET;
    ChardevSocket *sock = backend->u.socket.data = g_new0(ChardevSocket, 1);
    zuvo_chr_parse_common(opts, zuvo_chr_common(sock));
    sock->has_server = true;
    sock->server = zuvo_opt_get_bool(opts, "server", false);
    sock->has_telnet = true;
    sock->telnet = zuvo_opt_get_bool(opts, "telnet", false);
    sock->has_websocket = true;
    sock->websocket = zuvo_opt_get_bool(opts, "websocket", false);
    sock->tls_creds = g_strdup(zuvo_opt_get(opts, "tls-creds"));
    sock->has_reconnect_ms = zuvo_opt_get(opts, "reconnect-ms") != nullptr;
    SocketAddressLegacy *addr = sock->addr = g_new0(SocketAddressLegacy, 1);
    if (path) {
        addr->type = SOCKET_ADDRESS_TYPE_UNIX;
        addr->u.z_unix.data = g_new0(UnixSocketAddress, 1);
        addr->u.z_unix.data->path = g_strdup(path);
    } else {
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        addr->u.inet.data = g_new0(InetSocketAddress, 1);
        addr->u.inet.data->host = g_strdup(host);
        addr->u.inet.data->port = g_strdup(port);
    }
}

void char_socket_finalize(Object *obj)
{
    SocketChardev *s = reinterpret_cast<SocketChardev *>(obj);
    // Finalisation sends no events: the front end is gone.
    s->connected = false;
    tcp_chr_drop(s);
}

void char_socket_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_parse = tcp_chr_parse;
    cc->chr_open = tcp_chr_open;
    cc->chr_write = tcp_chr_write;
    cc->chr_update_read_handler = tcp_chr_update_read_handler;
    cc->chr_disconnect = tcp_chr_disconnect;
}

void register_types(void)
{
    static const TypeInfo char_socket_type_info = {
        .name = TYPE_CHARDEV_SOCKET,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(SocketChardev),
        .instance_finalize = char_socket_finalize,
        .class_init = char_socket_class_init,
    };
    type_register_static(&char_socket_type_info);
}

} // namespace

type_init(register_types);
