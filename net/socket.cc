// The "socket" network back end: the guest's network over IPv4 sockets of
// the host, as frame records over one TCP connection (listening or
// connecting, or a passed stream socket), or as bare datagrams (a multicast
// group, one UDP peer, or a passed datagram socket) on the datagram client
// of dgram.cc.
//
// Everything read here comes from outside the machine.  Deliberate changes
// from the plain scheme:
// - a send error after part of a record went out ends the connection, as a
//   read error does (a fresh record inside the old one would corrupt the
//   peer's framing for good);
// - an empty record never reaches the core;
// - in "udp" mode only datagrams from the configured remote are taken, an
//   empty datagram is ignored and one longer than a frame dropped;
// - a passed datagram socket sends on its connection (it has no address of
//   its own to send to).
#include "util/osdep.h"
#include "net/socket.h"
#include "net/dgram.h"
#include "net/net-config.h"
#include "net/record.h"
#include "monitor/monitor.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/sockets.h"
#include "zapi/util.h"

namespace
{

// Carries guest frames over one TCP connection and hands bare datagrams to a separate datagram
// client. The mode functions open or take over a descriptor and build a client on it; the main
// loop then calls the handlers kept here to accept, read and write. Outgoing frames get a length
// header and may go out in pieces, with the shared send offset marking where to resume. Incoming
// bytes gather in the record state until a whole frame can go to the peer. When a connection ends,
// that state is reset, the link goes down and a listening client waits for its next peer.
struct NetSocketState {
    NetClientState nc = {};
    // Stays -1 except in listening mode, where it outlives the individual connections.
    int listen_fd = -1;
    // The current connection, or -1 when there is none; sending and cleanup test for that.
    int fd = -1;
    SocketReadState rs = {};
    // Bytes of the current record already written, the 4 header bytes included; 0 means the next
    // write starts a new record.
    uint32_t send_index = 0;
    IOHandler *send_fn = nullptr;
    // The two poll flags only record what is wanted; a change takes effect once
    // net_socket_update_fd_handler() runs.
    bool read_poll = false;
    bool write_poll = false;
    // A connect is still in progress: the socket is watched for
    // writability only, and becoming writable starts reading.
    bool connecting = false;
};
// container_of() computes the outer object from a member's offset, which is only well defined for
// standard-layout types.
static_assert(std::is_standard_layout_v<NetSocketState>);

NetSocketState *socket_state(NetClientState *nc)
{
    return container_of(nc, NetSocketState, nc);
}

void net_socket_writable(void *opaque);

// Installs both handlers in one call from the two flags, so changing one direction keeps the other
// as it was. With both flags false the descriptor is no longer watched. The descriptor must still
// be open here.
void net_socket_update_fd_handler(NetSocketState *s)
{
    zuvo_set_fd_handler(s->fd, s->read_poll ? s->send_fn : nullptr,
                        s->write_poll ? net_socket_writable : nullptr, s);
}

void net_socket_read_poll(NetSocketState *s, bool enable)
{
    s->read_poll = enable;
    net_socket_update_fd_handler(s);
}

void net_socket_write_poll(NetSocketState *s, bool enable)
{
    s->write_poll = enable;
    net_socket_update_fd_handler(s);
}

void net_socket_writable(void *opaque)
{
    NetSocketState *s = static_cast<NetSocketState *>(opaque);
    if (s->connecting) {
        // The connect finished, well or not: a failure shows on the read.
        s->connecting = false;
        // Cleared without its own update because net_socket_read_poll() below installs both flags
        // together.
        s->write_poll = false;
        net_socket_read_poll(s, true);
    } else {
        net_socket_write_poll(s, false);
    }
    // Offers the waiting frames again; a half-sent one continues in net_socket_receive() from
    // send_index.
    zuvo_flush_queued_packets(&s->nc);
}

void net_socket_accept(void *opaque);
void net_socket_rs_finalize(SocketReadState *rs);

// The stream connection ended (end of stream, an error or a bad record).
void net_socket_send_disconnect(NetSocketState *s)
{
    // The handlers have to go before close(): the system may give the same descriptor number to
    // another file, which would then be watched with this state.
    s->read_poll = false;
    s->write_poll = false;
    s->connecting = false;
    net_socket_update_fd_handler(s);
    if (s->listen_fd != -1) {
        // net_socket_accept() stopped watching the listening socket; watching it again lets the
        // next peer in. A connecting client has no such socket and stays down.
        zuvo_set_fd_handler(s->listen_fd, net_socket_accept, nullptr, s);
    }
    close(s->fd);
    s->fd = -1;
    // Offsets and half-read records belong to the old stream and must not leak into the next one.
    s->send_index = 0;
    net_socket_rs_init(&s->rs, net_socket_rs_finalize, false);
    s->nc.link_down = true;
    zuvo_set_info_str(&s->nc, "%s", "");
    // Frames the guest left queued for this client are dropped now that the
    // link is down, so the queue does not stay stopped.
    zuvo_flush_queued_packets(&s->nc);
}

// Sends one frame as a record of a 4-byte header plus the data. Returns the frame size when the
// record is complete, 0 when the frame has to be offered again once the socket is writable, or a
// negative errno. After a 0 the same frame must come back, since send_index points into its
// record.
ssize_t net_socket_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    NetSocketState *s = socket_state(nc);
    if (s->fd < 0) {
        // Without a connection the frame counts as delivered, so it is dropped instead of blocking
        // the queue.
        return (ssize_t)size;
    }
    uint8_t len[4];
    net_record_header(len, (uint32_t)size);
    struct iovec iov[] = {
        {.iov_base = len, .iov_len = sizeof(len)},
        {.iov_base = const_cast<uint8_t *>(buf), .iov_len = size},
    };
    // Example: a 1000-byte frame makes a 1004-byte record. If 600 bytes go out, send_index becomes
    // 600 and 0 is returned; the next call has 404 remaining and starts at byte 596 of the frame.
    size_t remaining = iov_size(iov, 2) - s->send_index;
    ssize_t ret;
    do {
        ret = iov_send(s->fd, iov, 2, s->send_index, remaining);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A full socket buffer is treated as a write of 0 bytes, so the partial-write branch below
        // arms the write watch and keeps the offset.
        ret = 0;
    } else if (ret < 0) {
        // Saved at once, because the calls made while disconnecting can overwrite errno.
        int err = errno;
        // With offset 0 nothing of this record was sent, so the framing is intact and the
        // connection stays; only the error is reported.
        if (s->send_index) {
            // Part of this record is out: the stream cannot be resynchronised.
            net_socket_send_disconnect(s);
        }
        s->send_index = 0;
        return -err;
    }
    if ((size_t)ret < remaining) {
        s->send_index += (uint32_t)ret;
        net_socket_write_poll(s, true);
        return 0;
    }
    s->send_index = 0;
    // Reports the frame size alone; the header is not part of what the caller passed in.
    return (ssize_t)size;
}

// Runs when a frame that the peer could not take at once has been dealt with, and resumes the
// reading that net_socket_rs_finalize() paused. The descriptor check matters because the
// connection may have ended in between.
void net_socket_send_completed(NetClientState *nc, ssize_t)
{
    NetSocketState *s = socket_state(nc);
    if (!s->read_poll && s->fd >= 0) {
        net_socket_read_poll(s, true);
    }
}

void net_socket_rs_finalize(SocketReadState *rs)
{
    NetSocketState *s = container_of(rs, NetSocketState, rs);
    if (rs->packet_len == 0) {
        return; // an empty record carries no frame
    }
    // A result of 0 means the frame was queued, not delivered. Reading then stops, so a slow guest
    // makes data wait in the socket rather than pile up in the queue.
    if (zuvo_send_packet_async(&s->nc, rs->buf, (int)rs->packet_len, net_socket_send_completed) ==
        0) {
        net_socket_read_poll(s, false);
    }
}

void net_socket_send(void *opaque)
{
    NetSocketState *s = static_cast<NetSocketState *>(opaque);
    uint8_t buf[NET_BUFSIZE];
    ssize_t size = recv(s->fd, buf, sizeof(buf), 0);
    if (size < 0) {
        // Nothing to read yet or an interrupted call is no failure; the handler stays installed
        // and runs again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return;
        }
        net_socket_send_disconnect(s);
        return;
    }
    // On a stream socket 0 bytes means the other side closed its end.
    if (size == 0) {
        net_socket_send_disconnect(s);
        return;
    }
    // TCP keeps no record boundaries: one read may hold several records or just a piece of one, so
    // unfinished data stays in rs between calls. A result of -1 means a bad record, after which
    // the position in the stream is lost.
    if (net_fill_rstate(&s->rs, buf, (int)size) == -1) {
        net_socket_send_disconnect(s);
    }
}

// Releases both descriptors, each one unwatched before it is closed. Both may be open together
// when a listening client has a peer.
void net_socket_cleanup(NetClientState *nc)
{
    NetSocketState *s = socket_state(nc);
    if (s->fd != -1) {
        s->read_poll = false;
        s->write_poll = false;
        net_socket_update_fd_handler(s);
        close(s->fd);
        s->fd = -1;
    }
    if (s->listen_fd != -1) {
        zuvo_set_fd_handler(s->listen_fd, nullptr, nullptr, nullptr);
        close(s->listen_fd);
        s->listen_fd = -1;
    }
}

const NetClientInfo net_socket_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NetSocketState),
    .receive = net_socket_receive,
    .cleanup = net_socket_cleanup,
};

NetSocketState *net_socket_new(const NetClientInfo *info, NetClientState *peer, const char *name)
{
    NetClientState *nc = zuvo_new_net_client(info, peer, "socket", name);
    NetSocketState *s = socket_state(nc);
    // The core hands over zeroed memory; give the fields their values.
    s->listen_fd = -1;
    // Zeroed memory would read as descriptor 0, which is a valid one, so "no connection" has to be
    // set explicitly.
    s->fd = -1;
    s->send_index = 0;
    s->read_poll = false;
    s->write_poll = false;
    s->connecting = false;
    return s;
}

// A datagram client for FD sending to DEST (null: on its connection).
NetClientState *net_socket_fd_init_dgram(NetClientState *peer, const char *name, int fd,
                                         const struct sockaddr_in *dest, bool check_source,
                                         Error **errp)
{
    // Needed only for the address type in the info text, yet a failure is reported before any
    // client exists, so the caller still has to deal with the descriptor.
    SocketAddress *sa = socket_local_address(fd, errp);
    if (!sa) {
        return nullptr;
    }
    NetClientState *nc = net_dgram_client_new(NET_CLIENT_DRIVER_SOCKET, peer, name, fd, dest,
                                              dest ? sizeof(*dest) : 0, check_source);
    zuvo_set_info_str(nc, "socket: fd=%d %s", fd,
                      zapi_enum_lookup(&SocketAddressType_lookup, sa->type));
    zapi_free_SocketAddress(sa);
    return nc;
}

// Starts reading at once on a finished connection. Otherwise only writability is watched, and
// net_socket_writable() switches to reading when the connect ends.
void net_socket_connect_init_stream(NetSocketState *s, bool is_connected)
{
    if (is_connected) {
        s->send_fn = net_socket_send;
        net_socket_read_poll(s, true);
    } else {
        s->connecting = true;
        net_socket_write_poll(s, true);
    }
}

NetSocketState *net_socket_fd_init_stream(NetClientState *peer, const char *name, int fd,
                                          bool is_connected)
{
    NetSocketState *s = net_socket_new(&net_socket_info, peer, name);
    zuvo_set_info_str(&s->nc, "socket: fd=%d", fd);
    s->fd = fd;
    s->listen_fd = -1;
    // Must come before reading is enabled, since the read handler feeds this state.
    net_socket_rs_init(&s->rs, net_socket_rs_finalize, false);
    socket_set_nodelay(fd);
    s->send_fn = net_socket_send;
    net_socket_connect_init_stream(s, is_connected);
    return s;
}

// Takes one peer off the listening socket and makes it the current connection. A failed accept
// leaves the listener watched, so a later attempt can still succeed.
void net_socket_accept(void *opaque)
{
    NetSocketState *s = static_cast<NetSocketState *>(opaque);
    struct sockaddr_in saddr = {};
    int fd;
    for (;;) {
        socklen_t len = sizeof(saddr);
        fd = zuvo_accept(s->listen_fd, reinterpret_cast<struct sockaddr *>(&saddr), &len);
        if (fd < 0 && errno != EINTR) {
            return;
        }
        if (fd >= 0) {
            break;
        }
    }
    // A blocking socket could stall the main loop, so such a connection is given up while
    // listening goes on.
    if (!zuvo_set_blocking(fd, false, nullptr)) {
        close(fd);
        return;
    }
    socket_set_nodelay(fd);
    // One peer at a time: further ones are not accepted until net_socket_send_disconnect()
    // restores this handler.
    zuvo_set_fd_handler(s->listen_fd, nullptr, nullptr, nullptr);
    s->fd = fd;
    s->send_index = 0;
    net_socket_rs_init(&s->rs, net_socket_rs_finalize, false);
    s->nc.link_down = false;
    s->send_fn = net_socket_send;
    net_socket_read_poll(s, true);
    zuvo_set_info_str(&s->nc, "socket: connection from %s:%d", inet_ntoa(saddr.sin_addr),
                      ntohs(saddr.sin_port));
    zuvo_flush_queued_packets(&s->nc);
}

// A non-blocking IPv4 stream socket for the address HOST_STR (parsed
// into SADDR); -1 on failure.
int net_socket_stream_open(const char *host_str, struct sockaddr_in *saddr, Error **errp)
{
    if (parse_host_port(saddr, host_str, errp) < 0) {
        return -1;
    }
    int fd = zuvo_socket(PF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        error_setg_errno(errp, errno, "can't create stream socket");
        return -1;
    }
    if (!zuvo_set_blocking(fd, false, errp)) {
        close(fd);
        return -1;
    }
    return fd;
}

int net_socket_listen_init(NetClientState *peer, const char *name, const char *host_str,
                           Error **errp)
{
    struct sockaddr_in saddr;
    int fd = net_socket_stream_open(host_str, &saddr, errp);
    if (fd < 0) {
        return -1;
    }
    // Has to be set before bind() to influence it.
    socket_set_fast_reuse(fd);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&saddr), sizeof(saddr)) < 0) {
        error_setg_errno(errp, errno, "can't bind ip=%s to socket", inet_ntoa(saddr.sin_addr));
        close(fd);
        return -1;
    }
    if (listen(fd, 0) < 0) {
        error_setg_errno(errp, errno, "can't listen on socket");
        close(fd);
        return -1;
    }
    // The client is created only after every step that can fail, so the error paths above just
    // close the descriptor.
    NetSocketState *s = net_socket_new(&net_socket_info, peer, name);
    s->listen_fd = fd;
    s->fd = -1;
    // No peer yet; net_socket_accept() brings the link up.
    s->nc.link_down = true;
    net_socket_rs_init(&s->rs, net_socket_rs_finalize, false);
    zuvo_set_fd_handler(s->listen_fd, net_socket_accept, nullptr, s);
    return 0;
}

int net_socket_connect_init(NetClientState *peer, const char *name, const char *host_str,
                            Error **errp)
{
    struct sockaddr_in saddr;
    int fd = net_socket_stream_open(host_str, &saddr, errp);
    if (fd < 0) {
        return -1;
    }
    bool connected = false;
    for (;;) {
        int ret = connect(fd, reinterpret_cast<struct sockaddr *>(&saddr), sizeof(saddr));
        if (ret == 0) {
            connected = true;
            break;
        }
        int err = errno;
        if (err == EINTR || err == EWOULDBLOCK) {
            continue;
        }
        // Normal for a non-blocking socket: the connect goes on in the background and connected
        // stays false. EALREADY can show up when an interrupted call is repeated.
        if (err == EINPROGRESS || err == EALREADY) {
            break;
        }
        error_setg_errno(errp, err, "can't connect socket");
        close(fd);
        return -1;
    }
    NetSocketState *s = net_socket_fd_init_stream(peer, name, fd, connected);
    // Replaces the plain descriptor text set by net_socket_fd_init_stream().
    zuvo_set_info_str(&s->nc, "socket: connect to %s:%d", inet_ntoa(saddr.sin_addr),
                      ntohs(saddr.sin_port));
    return 0;
}

int net_socket_mcast_init(NetClientState *peer, const char *name, const char *host_str,
                          const char *localaddr_str, Error **errp)
{
    struct sockaddr_in saddr;
    if (parse_host_port(&saddr, host_str, errp) < 0) {
        return -1;
    }
    struct in_addr localaddr;
    struct in_addr *param_localaddr = nullptr;
    if (localaddr_str) {
        if (inet_aton(localaddr_str, &localaddr) == 0) {
            error_setg(errp, "localaddr '%s' is not a valid IPv4 address", localaddr_str);
            return -1;
        }
        // Stays null without a localaddr, which leaves the choice of interface to the system.
        param_localaddr = &localaddr;
    }
    int fd = net_mcast_socket_create(&saddr, param_localaddr, errp);
    if (fd < 0) {
        return -1;
    }
    // The source check is off because group members send from their own addresses, not from the
    // group's.
    NetClientState *nc = net_socket_fd_init_dgram(peer, name, fd, &saddr, false, errp);
    if (!nc) {
        close(fd);
        return -1;
    }
    zuvo_set_info_str(nc, "socket: mcast=%s:%d", inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
    return 0;
}

int net_socket_udp_init(NetClientState *peer, const char *name, const char *rhost,
                        const char *lhost, Error **errp)
{
    struct sockaddr_in laddr, raddr;
    if (parse_host_port(&laddr, lhost, errp) < 0) {
        return -1;
    }
    if (parse_host_port(&raddr, rhost, errp) < 0) {
        return -1;
    }
    int fd = net_dgram_inet_socket(&laddr, errp);
    if (fd < 0) {
        return -1;
    }
    if (!zuvo_set_blocking(fd, false, errp)) {
        close(fd);
        return -1;
    }
    // The local address went into the socket; the remote one is both the destination and, with the
    // check on, the one accepted source.
    NetClientState *nc = net_socket_fd_init_dgram(peer, name, fd, &raddr, true, errp);
    if (!nc) {
        close(fd);
        return -1;
    }
    zuvo_set_info_str(nc, "socket: udp=%s:%d", inet_ntoa(raddr.sin_addr), ntohs(raddr.sin_port));
    return 0;
}

int net_socket_fd_init(NetClientState *peer, const char *name, const char *fd_str, Error **errp)
{
    // A failure leaves the descriptor open: it is not the back end's until
    // the back end exists.
    int fd = monitor_fd_param(monitor_cur(), fd_str, errp);
    if (fd == -1) {
        return -1;
    }
    int so_type = -1;
    socklen_t optlen = sizeof(so_type);
    // The descriptor comes from outside, so its type decides between bare datagrams and framed
    // records.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &so_type, &optlen) < 0) {
        error_setg(errp, "can't get socket option SO_TYPE");
        return -1;
    }
    if (so_type != SOCK_DGRAM && so_type != SOCK_STREAM) {
        error_setg(errp, "socket type=%d for fd=%d must be either SOCK_DGRAM or SOCK_STREAM",
                   so_type, fd);
        return -1;
    }
    if (!zuvo_set_blocking(fd, false, errp)) {
        return -1;
    }
    if (so_type == SOCK_DGRAM) {
        if (!net_socket_fd_init_dgram(peer, name, fd, nullptr, false, errp)) {
            return -1;
        }
    } else {
        // A passed stream socket is taken as already connected, so reading starts right away.
        net_socket_fd_init_stream(peer, name, fd, true);
    }
    return 0;
}

} // namespace

int net_mcast_socket_create(struct sockaddr_in *mcastaddr, struct in_addr *localaddr, Error **errp)
{
    if (!IN_MULTICAST(ntohl(mcastaddr->sin_addr.s_addr))) {
        error_setg(errp,
                   "specified mcastaddr %s (0x%08x) "
                   "does not contain a multicast address",
                   inet_ntoa(mcastaddr->sin_addr), (unsigned)ntohl(mcastaddr->sin_addr.s_addr));
        return -1;
    }
    int fd = net_dgram_inet_socket(mcastaddr, errp);
    if (fd < 0) {
        return -1;
    }
    struct ip_mreq imr = {};
    imr.imr_multiaddr = mcastaddr->sin_addr;
    imr.imr_interface.s_addr = localaddr ? localaddr->s_addr : htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &imr, sizeof(imr)) < 0) {
        error_setg_errno(errp, errno, "can't add socket to multicast group %s",
                         inet_ntoa(imr.imr_multiaddr));
        close(fd);
        return -1;
    }
    // Lets members of the group on this same host receive what is sent here, so several guests on
    // one machine can share the network.
    int32_t loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
        error_setg_errno(errp, errno, "can't force multicast message to loopback");
        close(fd);
        return -1;
    }
    // Joining the group chose the interface for receiving only; outgoing datagrams need their own
    // setting.
    if (localaddr &&
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, localaddr, sizeof(*localaddr)) < 0) {
        error_setg_errno(errp, errno, "can't set the default network send interface");
        close(fd);
        return -1;
    }
    if (!zuvo_set_blocking(fd, false, errp)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Checks the options and starts the one chosen mode. Returns 0 on success and -1 with errp set on
// failure.
int net_init_socket(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    assert(netdev->type == NET_CLIENT_DRIVER_SOCKET);
    const NetdevSocketOptions *sock = &netdev->u.socket;
    // Each !! turns a pointer into 0 or 1, so the sum counts the modes given: listen= with udp=
    // makes 2 and no mode makes 0, and both are refused.
    if (!!sock->fd + !!sock->listen + !!sock->connect + !!sock->mcast + !!sock->udp != 1) {
        error_setg(errp, "exactly one of listen=, connect=, mcast= or udp= is required");
        return -1;
    }
    if (sock->localaddr && !sock->mcast && !sock->udp) {
        error_setg(errp, "localaddr= is only valid with mcast= or udp=");
        return -1;
    }
    if (sock->fd) {
        return net_socket_fd_init(peer, name, sock->fd, errp);
    }
    if (sock->listen) {
        return net_socket_listen_init(peer, name, sock->listen, errp);
    }
    if (sock->connect) {
        return net_socket_connect_init(peer, name, sock->connect, errp);
    }
    if (sock->mcast) {
        return net_socket_mcast_init(peer, name, sock->mcast, sock->localaddr, errp);
    }
    // Only udp= is left here, and it needs a local address to receive on.
    if (!sock->localaddr) {
        error_setg(errp, "localaddr= is mandatory with udp=");
        return -1;
    }
    return net_socket_udp_init(peer, name, sock->udp, sock->localaddr, errp);
}
