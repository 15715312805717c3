// "chardev-udp": each write leaves as one datagram to the remote address;
// received datagrams reach the front end as a byte stream, one datagram at a
// time, only as fast as the front end takes them.  An empty datagram, a
// would-block wake-up or an ICMP refusal of an earlier send do not stop the
// input: anyone could send those.  Other receive errors stop it, reported
// once.
#include "util/osdep.h"

#include "chardev/char-io.h"
#include "io/channel-socket.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"
#include "util/sockets.h"
#include "zapi/zapi-visit-sockets.h"

#define TYPE_CHARDEV_UDP "chardev-udp"

namespace
{

struct UdpChardev {
    Chardev parent;
    ZIOChannel *ioc;
    uint8_t buf[4096];
    int bufcnt;
    int bufptr;
    int max_size;
};

DECLARE_INSTANCE_CHECKER(UdpChardev, UDP_CHARDEV, TYPE_CHARDEV_UDP)

int udp_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    UdpChardev *s = UDP_CHARDEV(chr);
    return int(
        zio_channel_write(s->ioc, reinterpret_cast<const char *>(buf), size_t(len), nullptr));
}

void udp_chr_flush_buffer(UdpChardev *s)
{
    Chardev *chr = CHARDEV(s);

    while (s->max_size > 0 && s->bufptr < s->bufcnt) {
        int n = MIN(s->max_size, s->bufcnt - s->bufptr);
        int at = s->bufptr;
        s->bufptr += n;
        zuvo_chr_be_write(chr, s->buf + at, n);
        s->max_size = zuvo_chr_be_can_write(chr);
    }
}

int udp_chr_read_poll(void *opaque)
{
    Chardev *chr = CHARDEV(opaque);
    UdpChardev *s = UDP_CHARDEV(opaque);

    s->max_size = zuvo_chr_be_can_write(chr);
    // A datagram still being delivered keeps the socket unwatched.
    udp_chr_flush_buffer(s);
    if (s->bufptr < s->bufcnt) {
        return 0;
    }
    return s->max_size;
}

// What a receive failure means for the input: these come from anyone on the
// network (or from the kernel for an earlier send) and stop nothing.
bool udp_recv_error_is_transient(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == ECONNREFUSED || err == EINTR;
}

gboolean udp_chr_read(ZIOChannel *, GIOCondition, gpointer opaque)
{
    Chardev *chr = CHARDEV(opaque);
    UdpChardev *s = UDP_CHARDEV(opaque);
    Error *err = nullptr;

    if (s->max_size == 0 || s->bufptr < s->bufcnt) {
        return TRUE;
    }
    ssize_t ret = zio_channel_read(s->ioc, reinterpret_cast<char *>(s->buf), sizeof(s->buf), &err);
    if (ret == ZIO_CHANNEL_ERR_BLOCK || ret == 0) {
        return TRUE;
    }
    if (ret < 0) {
        int saved_errno = errno;
        if (udp_recv_error_is_transient(saved_errno)) {
            error_free(err);
            return TRUE;
        }
        error_reportf_err(err, "chardev '%s': input stopped: ", chr->label);
        // This is the inner watch of the device's poll-gated source.
        remove_fd_in_watch(chr);
        return FALSE;
    }
    s->bufcnt = int(ret);
    s->bufptr = 0;
    udp_chr_flush_buffer(s);
    return TRUE;
}

void udp_chr_update_read_handler(Chardev *chr)
{
    UdpChardev *s = UDP_CHARDEV(chr);

    remove_fd_in_watch(chr);
    if (s->ioc) {
        chr->gsource =
            io_add_watch_poll(chr, s->ioc, udp_chr_read_poll, udp_chr_read, chr, chr->gcontext);
    }
}

bool upd_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    ChardevUdp *udp = backend->u.udp.data;
    UdpChardev *s = UDP_CHARDEV(chr);
    g_autoptr(SocketAddress) remote_addr = socket_address_flatten(udp->remote);
    g_autoptr(SocketAddress) local_addr = socket_address_flatten(udp->local);

    ZIOChannelSocket *sioc = zio_channel_socket_new();
    if (zio_channel_socket_dgram_sync(sioc, local_addr, remote_addr, errp) < 0) {
        object_unref(OBJECT(sioc));
        return false;
    }
    g_autofree char *name = g_strdup_printf("chardev-udp-%s", chr->label);
    zio_channel_set_name(ZIO_CHANNEL(sioc), name);
    s->ioc = ZIO_CHANNEL(sioc);
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
    return true;
}

void udp_chr_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *host = zuvo_opt_get(opts, "host");
    const char *port = zuvo_opt_get(opts, "port");
    const char *localaddr = zuvo_opt_get(opts, "localaddr");
    const char *localport = zuvo_opt_get(opts, "localport");
    bool has_local = false;

    if (!host || !*host) {
        host = "localhost";
    }
    if (!port || !*port) {
        error_setg(errp, "chardev: udp: remote port not specified");
        return;
    }
    if (localport && *localport) {
        has_local = true;
    } else {
        localport = "0";
    }
    if (localaddr && *localaddr) {
        has_local = true;
    } else {
        localaddr = "";
    }

    backend->type = CHARDEV_BACKEND_KIND_UDP;
    ChardevUdp *udp = backend->u.udp.data = g_new0(ChardevUdp, 1);
    zuvo_chr_parse_common(opts, zuvo_chr_common(udp));

    SocketAddressLegacy *addr = g_new0(SocketAddressLegacy, 1);
    addr->type = SOCKET_ADDRESS_TYPE_INET;
    addr->u.inet.data = zuvo_chr_inet_from_opts(opts, host, port);
    udp->remote = addr;

    if (has_local) {
        addr = g_new0(SocketAddressLegacy, 1);
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        InetSocketAddress *inet = addr->u.inet.data = g_new0(InetSocketAddress, 1);
        inet->host = g_strdup(localaddr);
        inet->port = g_strdup(localport);
        udp->local = addr;
    }
}

void char_udp_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    UdpChardev *s = UDP_CHARDEV(obj);

    remove_fd_in_watch(chr);
    if (s->ioc) {
        object_unref(OBJECT(s->ioc));
        s->ioc = nullptr;
    }
    zuvo_chr_be_event(chr, CHR_EVENT_CLOSED);
}

void char_udp_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);

    cc->chr_parse = udp_chr_parse;
    cc->chr_open = upd_chr_open;
    cc->chr_write = udp_chr_write;
    cc->chr_update_read_handler = udp_chr_update_read_handler;
}

void register_types(void)
{
    static const TypeInfo char_udp_type_info = {
        .name = TYPE_CHARDEV_UDP,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(UdpChardev),
        .instance_finalize = char_udp_finalize,
        .class_init = char_udp_class_init,
    };
    type_register_static(&char_udp_type_info);
}

} // namespace

type_init(register_types);
