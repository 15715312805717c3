// The "dgram" network back end: one frame per datagram, over IPv4 unicast
// between a local and a remote address, an IPv4 multicast group, unix
// datagram sockets or a passed descriptor.
//
// Everything read here comes from outside the machine.  Deliberate
// changes: with a unicast remote (inet or unix) only datagrams from that
// remote are taken; an empty datagram is ignored instead of switching
// reading off for good; a datagram longer than the largest frame is
// dropped, not cut short.
#include "util/osdep.h"
#include "net/socket.h"
#include "net/dgram.h"
#include "net/net-config.h"
#include "net/record.h"
#include "monitor/monitor.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/sockets.h"
#include "zapi/util.h"
#include "trace/trace-net.h"

namespace
{

struct NetDgramState {
    NetClientState nc = {};
    int fd = -1;
    SocketReadState rs = {};
    bool read_poll = false;
    bool write_poll = false;
    struct sockaddr *dest_addr = nullptr;
    socklen_t dest_len = 0;
    // Datagrams are taken only from `dest_addr` (unicast inet and unix).
    bool check_source = false;
};
static_assert(std::is_standard_layout_v<NetDgramState>);

NetDgramState *dgram_state(NetClientState *nc)
{
    return container_of(nc, NetDgramState, nc);
}

void net_dgram_send(void *opaque);
void net_dgram_writable(void *opaque);

void net_dgram_update_fd_handler(NetDgramState *s)
{
    zuvo_set_fd_handler(s->fd, s->read_poll ? net_dgram_send : nullptr,
                        s->write_poll ? net_dgram_writable : nullptr, s);
}

void net_dgram_read_poll(NetDgramState *s, bool enable)
{
    s->read_poll = enable;
    net_dgram_update_fd_handler(s);
}

void net_dgram_write_poll(NetDgramState *s, bool enable)
{
    s->write_poll = enable;
    net_dgram_update_fd_handler(s);
}

void net_dgram_writable(void *opaque)
{
    NetDgramState *s = static_cast<NetDgramState *>(opaque);
    net_dgram_write_poll(s, false);
    zuvo_flush_queued_packets(&s->nc);
}

ssize_t net_dgram_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    NetDgramState *s = dgram_state(nc);
    ssize_t ret;
    do {
        if (s->dest_addr) {
            ret = sendto(s->fd, buf, size, 0, s->dest_addr, s->dest_len);
        } else {
            ret = send(s->fd, buf, size, 0);
        }
    } while (ret == -1 && errno == EINTR);
    if (ret == -1 && errno == EAGAIN) {
        net_dgram_write_poll(s, true);
        return 0;
    }
    return ret;
}

void net_dgram_send_completed(NetClientState *nc, ssize_t)
{
    NetDgramState *s = dgram_state(nc);
    if (!s->read_poll) {
        net_dgram_read_poll(s, true);
    }
}

// Whether FROM (FROMLEN bytes) is the configured remote.
bool net_dgram_from_remote(const NetDgramState *s, const struct sockaddr_storage *from,
                           socklen_t fromlen)
{
    if (s->dest_addr->sa_family == AF_INET) {
        const struct sockaddr_in *want = reinterpret_cast<const struct sockaddr_in *>(s->dest_addr);
        const struct sockaddr_in *got = reinterpret_cast<const struct sockaddr_in *>(from);
        return fromlen >= sizeof(*got) && got->sin_family == AF_INET &&
               got->sin_addr.s_addr == want->sin_addr.s_addr && got->sin_port == want->sin_port;
    }
    const struct sockaddr_un *want = reinterpret_cast<const struct sockaddr_un *>(s->dest_addr);
    const struct sockaddr_un *got = reinterpret_cast<const struct sockaddr_un *>(from);
    size_t off = offsetof(struct sockaddr_un, sun_path);
    if (fromlen <= off || got->sun_family != AF_UNIX) {
        return false; // an unbound sender has no path
    }
    size_t n = strnlen(got->sun_path, fromlen - off);
    return n == strlen(want->sun_path) && memcmp(got->sun_path, want->sun_path, n) == 0;
}

void net_dgram_send(void *opaque)
{
    NetDgramState *s = static_cast<NetDgramState *>(opaque);
    struct sockaddr_storage from = {};
    socklen_t fromlen = sizeof(from);
    ssize_t size = recvfrom(s->fd, s->rs.buf, sizeof(s->rs.buf), MSG_TRUNC,
                            reinterpret_cast<struct sockaddr *>(&from), &fromlen);
    if (size <= 0) {
        return; // a failure, or an empty datagram that carries no frame
    }
    if ((size_t)size > sizeof(s->rs.buf)) {
        trace_net_dgram_oversized(s->nc.name, (size_t)size);
        return;
    }
    if (s->check_source && !net_dgram_from_remote(s, &from, fromlen)) {
        trace_net_dgram_foreign(s->nc.name);
        return;
    }
    if (zuvo_send_packet_async(&s->nc, s->rs.buf, (int)size, net_dgram_send_completed) == 0) {
        net_dgram_read_poll(s, false);
    }
}

void net_dgram_rs_finalize(SocketReadState *)
{
    // Datagrams use only the reader's buffer.
}

void net_dgram_cleanup(NetClientState *nc)
{
    NetDgramState *s = dgram_state(nc);
    if (s->fd != -1) {
        s->read_poll = false;
        s->write_poll = false;
        net_dgram_update_fd_handler(s);
        close(s->fd);
        s->fd = -1;
    }
    g_free(s->dest_addr);
    s->dest_addr = nullptr;
    s->dest_len = 0;
}

const NetClientInfo net_dgram_info = {
    .type = NET_CLIENT_DRIVER_DGRAM,
    .size = sizeof(NetDgramState),
    .receive = net_dgram_receive,
    .cleanup = net_dgram_cleanup,
};

// The datagram modes of the "socket" back end run on the same code.
const NetClientInfo net_socket_dgram_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NetDgramState),
    .receive = net_dgram_receive,
    .cleanup = net_dgram_cleanup,
};

NetDgramState *net_dgram_new(NetClientState *peer, const char *name, int fd, const void *dest,
                             socklen_t dest_len)
{
    return dgram_state(
        net_dgram_client_new(NET_CLIENT_DRIVER_DGRAM, peer, name, fd, dest, dest_len, false));
}

int net_dgram_mcast_init(NetClientState *peer, const char *name, SocketAddress *remote,
                         SocketAddress *local, Error **errp)
{
    struct sockaddr_in saddr;
    if (convert_host_port(&saddr, remote->u.inet.host, remote->u.inet.port, errp) < 0) {
        return -1;
    }
    int fd;
    g_autofree char *cloned = nullptr;
    if (!local) {
        fd = net_mcast_socket_create(&saddr, nullptr, errp);
        if (fd < 0) {
            return -1;
        }
    } else if (local->type == SOCKET_ADDRESS_TYPE_INET) {
        struct in_addr localaddr;
        if (inet_aton(local->u.inet.host, &localaddr) == 0) {
            error_setg(errp, "localaddr '%s' is not a valid IPv4 address", local->u.inet.host);
            return -1;
        }
        fd = net_mcast_socket_create(&saddr, &localaddr, errp);
        if (fd < 0) {
            return -1;
        }
    } else if (local->type == SOCKET_ADDRESS_TYPE_FD) {
        fd = monitor_fd_param(monitor_cur(), local->u.fd.str, errp);
        if (fd == -1) {
            return -1;
        }
        // The passed descriptor becomes a fresh member of the group (a
        // failure leaves it as it was).
        if (saddr.sin_addr.s_addr == 0 || !IN_MULTICAST(ntohl(saddr.sin_addr.s_addr))) {
            error_setg(errp, "can't setup multicast destination address");
            return -1;
        }
        int newfd = net_mcast_socket_create(&saddr, nullptr, errp);
        if (newfd < 0) {
            return -1;
        }
        if (dup2(newfd, fd) < 0) {
            error_setg_errno(errp, errno, "can't setup multicast destination address");
            close(newfd);
            return -1;
        }
        close(newfd);
        cloned = g_strdup_printf("fd=%d (cloned mcast=%s:%d)", fd, inet_ntoa(saddr.sin_addr),
                                 ntohs(saddr.sin_port));
    } else {
        error_setg(errp, "only support inet or fd type for local");
        return -1;
    }
    NetDgramState *s = net_dgram_new(peer, name, fd, &saddr, sizeof(saddr));
    if (cloned) {
        zuvo_set_info_str(&s->nc, "%s", cloned);
    } else {
        zuvo_set_info_str(&s->nc, "mcast=%s:%d", inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
    }
    return 0;
}

bool unix_path_fits(const char *path, Error **errp)
{
    if (strlen(path) >= sizeof(((struct sockaddr_un *)nullptr)->sun_path)) {
        error_setg(errp, "UNIX socket path '%s' is too long", path);
        error_append_hint(errp, "Path must be less than %zu bytes\n",
                          sizeof(((struct sockaddr_un *)nullptr)->sun_path));
        return false;
    }
    return true;
}

} // namespace

NetClientState *net_dgram_client_new(NetClientDriver type, NetClientState *peer, const char *name,
                                     int fd, const void *dest, socklen_t dest_len,
                                     bool check_source)
{
    assert(type == NET_CLIENT_DRIVER_DGRAM || type == NET_CLIENT_DRIVER_SOCKET);
    bool is_dgram = type == NET_CLIENT_DRIVER_DGRAM;
    NetClientState *nc = zuvo_new_net_client(is_dgram ? &net_dgram_info : &net_socket_dgram_info,
                                             peer, is_dgram ? "dgram" : "socket", name);
    NetDgramState *s = dgram_state(nc);
    s->fd = fd;
    net_socket_rs_init(&s->rs, net_dgram_rs_finalize, false);
    net_dgram_read_poll(s, true);
    if (dest) {
        s->dest_addr = static_cast<struct sockaddr *>(g_memdup2(dest, dest_len));
        s->dest_len = dest_len;
    }
    s->check_source = dest && check_source;
    return nc;
}

int net_dgram_inet_socket(const struct sockaddr_in *addr, Error **errp)
{
    int fd = zuvo_socket(PF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        error_setg_errno(errp, errno, "can't create datagram socket");
        return -1;
    }
    int val = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &val, sizeof(val)) < 0) {
        error_setg_errno(errp, errno, "can't set socket option SO_REUSEADDR");
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr)) < 0) {
        error_setg_errno(errp, errno, "can't bind ip=%s to socket", inet_ntoa(addr->sin_addr));
        close(fd);
        return -1;
    }
    return fd;
}

int net_init_dgram(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    assert(netdev->type == NET_CLIENT_DRIVER_DGRAM);
    SocketAddress *remote = netdev->u.dgram.remote;
    SocketAddress *local = netdev->u.dgram.local;
    if (remote && remote->type == SOCKET_ADDRESS_TYPE_INET) {
        struct sockaddr_in raddr;
        if (convert_host_port(&raddr, remote->u.inet.host, remote->u.inet.port, errp) < 0) {
            return -1;
        }
        if (IN_MULTICAST(ntohl(raddr.sin_addr.s_addr))) {
            return net_dgram_mcast_init(peer, name, remote, local, errp);
        }
    }
    if (!local) {
        error_setg(errp, "dgram requires local= parameter");
        return -1;
    }
    if (remote) {
        if (local->type == SOCKET_ADDRESS_TYPE_FD) {
            error_setg(errp, "don't set remote with local.fd");
            return -1;
        }
        if (remote->type != local->type) {
            error_setg(errp, "remote and local types must be the same");
            return -1;
        }
    } else if (local->type != SOCKET_ADDRESS_TYPE_FD) {
        error_setg(errp, "type=inet or type=unix requires remote parameter");
        return -1;
    }

    int fd = -1;
    union {
        struct sockaddr_in in;
        struct sockaddr_un un;
    } dest = {};
    socklen_t dest_len = 0;
    g_autofree char *info = nullptr;
    switch (local->type) {
    case SOCKET_ADDRESS_TYPE_INET: {
        struct sockaddr_in laddr;
        if (convert_host_port(&laddr, local->u.inet.host, local->u.inet.port, errp) < 0 ||
            convert_host_port(&dest.in, remote->u.inet.host, remote->u.inet.port, errp) < 0) {
            return -1;
        }
        fd = net_dgram_inet_socket(&laddr, errp);
        if (fd < 0) {
            return -1;
        }
        if (!zuvo_set_blocking(fd, false, errp)) {
            close(fd);
            return -1;
        }
        dest_len = sizeof(dest.in);
        char lbuf[INET_ADDRSTRLEN], rbuf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &laddr.sin_addr, lbuf, sizeof(lbuf));
        inet_ntop(AF_INET, &dest.in.sin_addr, rbuf, sizeof(rbuf));
        info = g_strdup_printf("udp=%s:%d/%s:%d", lbuf, ntohs(laddr.sin_port), rbuf,
                               ntohs(dest.in.sin_port));
        break;
    }
    case SOCKET_ADDRESS_TYPE_UNIX: {
        const char *lpath = local->u.z_unix.path;
        const char *rpath = remote->u.z_unix.path;
        if (unlink(lpath) < 0 && errno != ENOENT) {
            error_setg_errno(errp, errno, "failed to unlink socket %s", lpath);
            return -1;
        }
        if (!unix_path_fits(lpath, errp) || !unix_path_fits(rpath, errp)) {
            return -1;
        }
        struct sockaddr_un laddr = {};
        laddr.sun_family = AF_UNIX;
        g_strlcpy(laddr.sun_path, lpath, sizeof(laddr.sun_path));
        dest.un.sun_family = AF_UNIX;
        g_strlcpy(dest.un.sun_path, rpath, sizeof(dest.un.sun_path));
        fd = zuvo_socket(PF_UNIX, SOCK_DGRAM, 0);
        if (fd < 0) {
            error_setg_errno(errp, errno, "can't create datagram socket");
            return -1;
        }
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&laddr), sizeof(laddr)) < 0) {
            error_setg_errno(errp, errno, "can't bind unix=%s to socket", lpath);
            close(fd);
            return -1;
        }
        if (!zuvo_set_blocking(fd, false, errp)) {
            close(fd);
            return -1;
        }
        dest_len = sizeof(dest.un);
        info = g_strdup_printf("udp=%s:%s", lpath, rpath);
        break;
    }
    case SOCKET_ADDRESS_TYPE_FD: {
        fd = monitor_fd_param(monitor_cur(), local->u.fd.str, errp);
        if (fd == -1 || !zuvo_set_blocking(fd, false, errp)) {
            return -1; // the descriptor is not the back end's yet
        }
        SocketAddress *sa = socket_local_address(fd, nullptr);
        if (sa) {
            info = g_strdup_printf("fd=%d %s", fd,
                                   zapi_enum_lookup(&SocketAddressType_lookup, sa->type));
            zapi_free_SocketAddress(sa);
        } else {
            info = g_strdup_printf("fd=%d", fd);
        }
        break;
    }
    default:
        error_setg(errp, "only support inet or fd type for local");
        return -1;
    }
    NetClientState *nc = net_dgram_client_new(NET_CLIENT_DRIVER_DGRAM, peer, name, fd,
                                              dest_len ? &dest : nullptr, dest_len, true);
    zuvo_set_info_str(nc, "%s", info);
    return 0;
}
