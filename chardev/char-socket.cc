// "chardev-socket": a character stream over TCP or a local socket.  A server
// listens on exactly the address it was given (backlog 1) and serves one
// client at a time; a client connects at once or in the background, retrying
// every reconnect interval.  A new connection counts as open only once its
// TLS handshake, its WebSocket handshake (servers only) and its telnet or
// TN3270 negotiation, each when asked for, are through, in that order; a
// failed step drops the connection and a server waits for the next client.
// Telnet and TN3270 servers strip the client's commands from the stream.
//
// Input is read ahead into a 4096-byte buffer and handed to the front end
// only as far as its can-read answer allows, so an owner taking one byte at
// a time costs no system call per byte and no byte is lost or reordered.
#include "util/osdep.h"

#include "chardev/char-io.h"
#include "chardev/char-socket.h"
#include "io/channel-tls.h"
#include "io/channel-websock.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"
#include "util/sockets.h"
#include "util/yank.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-sockets.h"
#include "zapi/zapi-types-yank.h"
#include "zapi/clone-visitor.h"

#include "trace/trace-chardev.h"

#include <netdb.h>

namespace
{

// Upper bound on what one tcp_chr_get_msgfds call may ask for; that function asserts it.
constexpr size_t kMaxMsgfds = 16;

// Fills INST with the key under which this device is known to yank. The id borrows chr->label
// instead of copying it, so INST must not outlive the label. Registering and unregistering both
// build the key here, so the two match as long as the label stays the same.
void char_socket_yank_instance(Chardev *chr, YankInstance *inst)
{
    *inst = {};
    inst->type = YANK_INSTANCE_TYPE_CHARDEV;
    inst->u.chardev.id = chr->label;
}

// Shuts both directions down but leaves the channel object, its references and the device state
// alone. The release itself is left to tcp_chr_free_connection, once a read, write or hangup
// notices the dead stream.
void char_socket_yank_iochannel(void *opaque)
{
    zio_channel_shutdown(ZIO_CHANNEL(opaque), ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
}

const char *tcp_chr_role(SocketChardev *s)
{
    return s->is_listen ? "server" : "client";
}

void tcp_chr_set_client_ioc_name(Chardev *chr, ZIOChannelSocket *sioc)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    g_autofree char *name = g_strdup_printf("chardev-tcp-%s-%s", tcp_chr_role(s), chr->label);
    zio_channel_set_name(ZIO_CHANNEL(sioc), name);
}

// The states run DISCONNECTED, CONNECTING, CONNECTED. Each path that gets a socket sets CONNECTING
// before it calls tcp_chr_new_client, which refuses any other state, and only tcp_chr_connect sets
// CONNECTED. A failure at any step goes back to DISCONNECTED, the state from which the next client
// or attempt may start.
void tcp_chr_change_state(SocketChardev *s, TCPChardevState state)
{
    s->state = state;
}

// ---- Filenames -------------------------------------------------------------------

const char *tcp_chr_kind_word(SocketChardev *s)
{
    return s->is_telnet ? "telnet" : s->is_websock ? "websocket" : "tcp";
}

char *zuvo_chr_compute_filename(SocketChardev *s)
{
    struct sockaddr_storage *ss = &s->sioc->localAddr;
    struct sockaddr_storage *ps = &s->sioc->remoteAddr;
    socklen_t ss_len = socklen_t(s->sioc->localAddrLen);
    socklen_t ps_len = socklen_t(s->sioc->remoteAddrLen);
    const char *left = "", *right = "";

    switch (ss->ss_family) {
    case AF_UNIX:
        if (s->is_listen) {
            return g_strdup_printf("unix:%s,server=on",
                                   reinterpret_cast<struct sockaddr_un *>(ss)->sun_path);
        }
        // A client names the peer's path, because its own end of a local socket is normally not
        // bound to one.
        return g_strdup_printf("unix:%s", reinterpret_cast<struct sockaddr_un *>(ps)->sun_path);
    case AF_INET6:
        // IPv6 addresses contain colons, so brackets keep host and port apart, as in
        // "tcp:[::1]:4444 <-> [::1]:51000". The rest is shared with IPv4, for which both bracket
        // strings stay empty.
        left = "[";
        right = "]";
        [[fallthrough]];
    case AF_INET: {
        char shost[1025], sserv[32], phost[1025], pserv[32];
        // The numeric flags keep getnameinfo from asking a name server, which could block the
        // caller.
        getnameinfo(reinterpret_cast<struct sockaddr *>(ss), ss_len, shost, sizeof(shost), sserv,
                    sizeof(sserv), NI_NUMERICHOST | NI_NUMERICSERV);
        getnameinfo(reinterpret_cast<struct sockaddr *>(ps), ps_len, phost, sizeof(phost), pserv,
                    sizeof(pserv), NI_NUMERICHOST | NI_NUMERICSERV);
        return g_strdup_printf("%s:%s%s%s:%s%s <-> %s%s%s:%s", tcp_chr_kind_word(s), left, shost,
                               right, sserv, s->is_listen ? ",server=on" : "", left, phost, right,
                               pserv);
    }
    default:
        return g_strdup("unknown");
    }
}

char *tcp_chr_disconnected_filename(SocketChardev *s)
{
    const char *prefix = "disconnected:";
    const char *server = s->is_listen ? ",server=on" : "";
    SocketAddress *addr = s->addr;

    if (!addr) {
        return g_strdup_printf("%ssocket", prefix);
    }
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return g_strdup_printf("%s%s:%s:%s%s", prefix, tcp_chr_kind_word(s), addr->u.inet.host,
                               addr->u.inet.port, server);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return g_strdup_printf("%sunix:%s%s%s%s", prefix, addr->u.z_unix.path, "", "", server);
    case SOCKET_ADDRESS_TYPE_FD:
        return g_strdup_printf("%sfd:%s%s", prefix, addr->u.fd.str, server);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return g_strdup_printf("%svsock:%s:%s", prefix, addr->u.vsock.cid, addr->u.vsock.port);
    default:
        abort();
    }
}

char *tcp_chr_get_filename(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    // A connection still in its handshakes has a socket but is not CONNECTED, so it is still shown
    // under the disconnected name.
    if (s->state == TCP_CHARDEV_STATE_CONNECTED && s->sioc) {
        return zuvo_chr_compute_filename(s);
    }
    return tcp_chr_disconnected_filename(s);
}

// ---- Connection teardown --------------------------------------------------------

void tcp_chr_telnet_destroy(SocketChardev *s)
{
    zuvo_chr_source_clear(&s->telnet_source);
}

// Closes the descriptors, frees the array and resets both pointer and count, so a second call
// finds nothing to do. Whoever calls this must own the descriptors, not just the array.
void close_msgfds(int **fds, size_t *num)
{
    for (size_t i = 0; i < *num; i++) {
        close((*fds)[i]);
    }
    g_free(*fds);
    *fds = nullptr;
    *num = 0;
}

void tcp_chr_free_write_msgfds(SocketChardev *s)
{
    close_msgfds(&s->write_msgfds, &s->write_msgfds_num);
}

void tcp_chr_free_read_msgfds(SocketChardev *s)
{
    close_msgfds(&s->read_msgfds, &s->read_msgfds_num);
}

// Releases all that belongs to one connection and leaves the device DISCONNECTED. It also works
// when there is no connection, because each part is tested or already empty. It sends no event and
// arms no timer; tcp_chr_disconnect_locked adds those, while finalize uses this bare form.
void tcp_chr_free_connection(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);

    tcp_chr_free_read_msgfds(s);
    zuvo_chr_source_clear(&s->hup_source);
    tcp_chr_free_write_msgfds(s);
    remove_fd_in_watch(chr);
    // The yank function is registered with the connection's channel, which
    // exists from the new-connection steps on.
    if (s->registered_yank && s->sioc) {
        // This must come before the references below are dropped: the function was registered with
        // the s->sioc pointer as its argument and has to be unregistered with the same one.
        // Otherwise yank could later be handed a channel that is gone.
        YankInstance inst;
        char_socket_yank_instance(chr, &inst);
        yank_unregister_function(&inst, char_socket_yank_iochannel, s->sioc);
    }
    // s->ioc is the outermost channel and s->sioc the raw socket. Without TLS or WebSocket both
    // point to one object, which then carries two references, so each pointer drops its own.
    if (s->ioc) {
        zio_channel_close(s->ioc, nullptr);
        object_unref(OBJECT(s->ioc));
        s->ioc = nullptr;
    }
    if (s->sioc) {
        object_unref(OBJECT(s->sioc));
        s->sioc = nullptr;
    }
    // Bytes read ahead from this client are discarded with it; left in place, they would be
    // delivered as if the next client had sent them.
    s->read_buf_len = s->read_buf_pos = 0;
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_DISCONNECTED);
}

gboolean socket_reconnect_timeout(gpointer opaque);
void tcp_chr_accept(ZIONetListener *listener, ZIOChannelSocket *cioc, void *opaque);

// An interval of 5000000000 ms, for example, becomes 4294967295 ms, about 49.7 days.
guint reconnect_interval_ms(SocketChardev *s)
{
    // The timer takes 32-bit milliseconds: clamp, never wrap.
    return s->reconnect_time_ms > int64_t(G_MAXUINT) ? G_MAXUINT : guint(s->reconnect_time_ms);
}

// Arms one delayed connection attempt. The device must be DISCONNECTED with no timer pending, so
// callers that can't be sure test s->reconnect_timer first. The pointer holds a reference, which
// either socket_reconnect_timeout or tcp_chr_reconn_timer_cancel gives back.
void zuvo_chr_socket_restart_timer(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    assert(s->state == TCP_CHARDEV_STATE_DISCONNECTED);
    assert(!s->reconnect_timer);
    g_autofree char *name = g_strdup_printf("chardev-socket-reconnect-%s", chr->label);
    s->reconnect_timer =
        zuvo_chr_timeout_add_ms(chr, reconnect_interval_ms(s), socket_reconnect_timeout, chr);
    g_source_set_name(s->reconnect_timer, name);
}

void tcp_chr_reconn_timer_cancel(SocketChardev *s)
{
    zuvo_chr_source_clear(&s->reconnect_timer);
}

// The caller holds the write lock.
void tcp_chr_disconnect_locked(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    // Taken before the teardown, which resets the state. A front end is told CLOSED only if it was
    // told OPENED, so a client lost during a handshake goes unnoticed.
    bool emit_close = s->state == TCP_CHARDEV_STATE_CONNECTED;

    trace_chr_socket_disconnect(chr, chr->label);
    tcp_chr_free_connection(chr);
    // tcp_chr_new_client switched accepting off when it took the client; without this step the
    // server would not take another one.
    if (s->listener) {
        zio_net_listener_set_client_func_full(s->listener, tcp_chr_accept, chr, nullptr,
                                              chr->gcontext);
    }
    if (emit_close) {
        zuvo_chr_be_event(chr, CHR_EVENT_CLOSED);
    }
    // Only a client with a reconnect interval has a non-zero time here. While a background attempt
    // is running no timer is needed, since its completion arms one on failure, and a second timer
    // would trip the assertion in zuvo_chr_socket_restart_timer.
    if (s->reconnect_time_ms && !s->reconnect_timer && !s->connect_task) {
        zuvo_chr_socket_restart_timer(chr);
    }
}

// For callers that do not hold the write lock. tcp_chr_write already runs under it and therefore
// calls the locked form directly.
void tcp_chr_disconnect(Chardev *chr)
{
    zuvo_mutex_lock(&chr->chr_write_lock);
    tcp_chr_disconnect_locked(chr);
    zuvo_mutex_unlock(&chr->chr_write_lock);
}

// ---- Reading -------------------------------------------------------------------------

// What the front end can take now; 0 unless connected.
int tcp_chr_room(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        return 0;
    }
    // The answer is kept in max_size, where tcp_chr_flush_read_ahead and tcp_chr_read pick it up.
    // When the device is not connected, max_size keeps its previous value, so those two test the
    // state as well.
    s->max_size = zuvo_chr_be_can_write(chr);
    return s->max_size;
}

// Hands read-ahead bytes to the front end while it says it can take them.
void tcp_chr_flush_read_ahead(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);

    // The front end may take fewer bytes than are buffered, so it is asked again after every
    // chunk: with 10 bytes waiting and room for 1 each time, the loop makes ten one-byte
    // deliveries. The state is part of the condition because a delivery can end in a disconnect.
    while (s->max_size > 0 && s->read_buf_pos < s->read_buf_len &&
           s->state == TCP_CHARDEV_STATE_CONNECTED) {
        size_t n = MIN(size_t(s->max_size), s->read_buf_len - s->read_buf_pos);
        size_t at = s->read_buf_pos;
        // The position moves before the delivery, not after it. If the front end reads more
        // through tcp_chr_sync_read or disconnects from inside the call, it finds the position
        // already past these bytes, and nothing done there is overwritten on return.
        s->read_buf_pos += n;
        zuvo_chr_be_write(chr, s->read_buf + at, int(n));
        tcp_chr_room(chr);
    }
    // Resetting both to 0 keeps the rule the other functions rely on: a non-zero read_buf_len
    // means that bytes are still waiting.
    if (s->read_buf_pos >= s->read_buf_len) {
        s->read_buf_pos = s->read_buf_len = 0;
    }
}

// The socket is watched only while nothing is buffered and the front end
// has room.
int tcp_chr_read_poll(void *opaque)
{
    Chardev *chr = CHARDEV(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (tcp_chr_room(chr) <= 0) {
        return 0;
    }
    // Leftover bytes are offered here because the socket is not watched while they exist, so no
    // read event would come to push them out. Each poll with room gives them another chance.
    tcp_chr_flush_read_ahead(chr);
    if (s->read_buf_len) {
        return 0;
    }
    // The flush may have used up the room and updated max_size, so this can be 0 although the test
    // at the top passed.
    return s->max_size;
}

// Strips telnet commands in place; *SIZE becomes the bytes kept.
void tcp_chr_process_IAC_bytes(Chardev *chr, SocketChardev *s, uint8_t *buf, int *size)
{
    int j = 0;
    for (int i = 0; i < *size; i++) {
        uint8_t c = buf[i];
        if (s->do_telnetopt > 1) {
            if (c == 255 && s->do_telnetopt == 2) {
                // IAC IAC is one data byte 255.
                if (j != i) {
                    buf[j] = c;
                }
                j++;
                s->do_telnetopt = 1;
            } else if (c == 243 && s->do_telnetopt == 2) {
                // The break is reported while the block is being parsed, so the front end hears of
                // it before it gets the data bytes that came ahead of it in the same read.
                zuvo_chr_be_event(chr, CHR_EVENT_BREAK);
                s->do_telnetopt = 1;
            } else if (s->is_tn3270 && s->do_telnetopt == 2 && (c == 239 || c == 250 || c == 240)) {
                // TN3270 record and subnegotiation markers stay in the data.
                buf[j++] = 255;
                buf[j++] = c;
                s->do_telnetopt = 1;
            } else if (s->is_tn3270 && s->do_telnetopt == 2 && (c == 244 || c == 241)) {
                // These commands end here. Falling through to the next branch would expect an
                // option byte and swallow the first byte of data after the command.
                s->do_telnetopt = 1;
            } else if (s->do_telnetopt == 2) {
                // A command with an option byte after it.
                s->do_telnetopt = 3;
            } else {
                // State 3: this is the option byte, dropped like the command before it.
                s->do_telnetopt = 1;
            }
        } else if (c == 255) {
            s->do_telnetopt = 2;
        } else {
            if (j != i) {
                buf[j] = c;
            }
            j++;
        }
    }
    *size = j;
}

// One vectored read; -1 with errno EAGAIN or EIO, 0 at end of stream.
ssize_t tcp_chr_recv(Chardev *chr, char *buf, size_t len)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    struct iovec iov = {.iov_base = buf, .iov_len = len};
    int *msgfds = nullptr;
    size_t msgfds_num = 0;
    Error *err = nullptr;
    ssize_t ret;

    // Descriptor storage is offered only if the outermost channel can pass descriptors;
    // tcp_chr_new_client switches that feature on for local sockets.
    if (zio_channel_has_feature(s->ioc, ZIO_CHANNEL_FEATURE_FD_PASS)) {
        ret = zio_channel_readv_full(s->ioc, &iov, 1, &msgfds, &msgfds_num, 0, &err);
    } else {
        ret = zio_channel_readv_full(s->ioc, &iov, 1, nullptr, nullptr, 0, &err);
    }
    if (msgfds_num) {
        // Unclaimed descriptors of an earlier read are replaced.
        tcp_chr_free_read_msgfds(s);
        s->read_msgfds = msgfds;
        s->read_msgfds_num = msgfds_num;
    }
    if (ret == ZIO_CHANNEL_ERR_BLOCK) {
        // Callers tell the two kinds of -1 apart by errno: tcp_chr_read simply waits for the next
        // event on EAGAIN and disconnects on anything else.
        errno = EAGAIN;
        return -1;
    }
    if (ret == -1) {
        trace_chr_socket_recv_err(chr, chr->label, error_get_pretty(err));
        error_free(err);
        errno = EIO;
        return -1;
    }
    if (ret == 0) {
        trace_chr_socket_recv_eof(chr, chr->label);
    }
    return ret;
}

gboolean tcp_chr_read(ZIOChannel *, GIOCondition, gpointer opaque)
{
    Chardev *chr = CHARDEV(opaque);
    SocketChardev *s = SOCKET_CHARDEV(opaque);

    // Things may have changed since the poll that enabled this watch. Reading with read_buf_len
    // set would overwrite bytes not yet delivered, so such an event is ignored and the watch
    // stays.
    if (s->state != TCP_CHARDEV_STATE_CONNECTED || s->max_size <= 0 || s->read_buf_len) {
        return TRUE;
    }
    // The read asks for the whole buffer whatever max_size says; the surplus waits in read_buf.
    // With room for 1 byte and 100 bytes on the socket, one read fetches all 100 and the front end
    // receives them as it makes room.
    ssize_t size = tcp_chr_recv(chr, reinterpret_cast<char *>(s->read_buf), sizeof(s->read_buf));
    if (size == 0 || (size == -1 && errno != EAGAIN)) {
        tcp_chr_disconnect(chr);
        // The disconnect has already removed this watch through remove_fd_in_watch, so the return
        // value need not ask for its removal.
        return TRUE;
    }
    if (size <= 0) {
        return TRUE;
    }
    int kept = int(size);
    // Non-zero only on Telnet and TN3270 servers. Stripping happens before the bytes are counted
    // as buffered, so a read made up of nothing but commands leaves the buffer empty and the
    // socket watched.
    if (s->do_telnetopt) {
        tcp_chr_process_IAC_bytes(chr, s, s->read_buf, &kept);
    }
    s->read_buf_len = size_t(kept);
    s->read_buf_pos = 0;
    tcp_chr_flush_read_ahead(chr);
    return TRUE;
}

// Reads straight into the caller's buffer, waiting for data if none is buffered. It may return
// fewer bytes than LEN, 0 when not connected or at the end of the stream, and -1 with errno set by
// tcp_chr_recv when the read fails.
int tcp_chr_sync_read(Chardev *chr, const uint8_t *buf, int len)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    // The parameter is declared const, but this function fills the buffer, so the caller must pass
    // writable memory.
    uint8_t *out = const_cast<uint8_t *>(buf);

    if (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        return 0;
    }
    // Bytes read ahead are older than anything still on the socket and must go first. With 3 bytes
    // buffered and LEN 10, this returns 3 and leaves the socket alone; waiting for the other 7
    // could block although data was at hand.
    if (s->read_buf_pos < s->read_buf_len) {
        size_t n = MIN(size_t(len), s->read_buf_len - s->read_buf_pos);
        memcpy(out, s->read_buf + s->read_buf_pos, n);
        s->read_buf_pos += n;
        if (s->read_buf_pos == s->read_buf_len) {
            s->read_buf_pos = s->read_buf_len = 0;
        }
        return int(n);
    }
    Error *err = nullptr;
    if (!zio_channel_set_blocking(s->ioc, true, &err)) {
        error_report_err(err);
        return -1;
    }
    ssize_t size = tcp_chr_recv(chr, reinterpret_cast<char *>(out), size_t(len));
    // Restoring the channel mode and disconnecting can both change errno, while the caller needs
    // the value that belongs to the read.
    int saved_errno = errno;
    // The event-driven paths need a non-blocking channel, so the mode is put back at once. If that
    // fails the connection is dropped, because a later read in the main loop could hang. After a
    // disconnect there is no s->ioc left to switch.
    if (s->state != TCP_CHARDEV_STATE_DISCONNECTED &&
        !zio_channel_set_blocking(s->ioc, false, &err)) {
        error_report_err(err);
        tcp_chr_disconnect(chr);
    }
    if (size == 0) {
        tcp_chr_disconnect(chr);
    }
    errno = saved_errno;
    return int(size);
}

// ---- Writing -------------------------------------------------------------------------

// Runs under the device's write lock.
int tcp_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);

    if (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        errno = EIO;
        return -1;
    }
    int ret = io_channel_send_full(s->ioc, buf, size_t(len), s->write_msgfds, s->write_msgfds_num);
    // On EAGAIN the descriptors stay queued so that they go out with the retry. In every other
    // case they are closed here: once sent, the peer holds its own copies, and after a real error
    // they must not slip into a later message.
    if (!(ret < 0 && errno == EAGAIN) && s->write_msgfds_num) {
        tcp_chr_free_write_msgfds(s);
    }
    if (ret < 0 && errno != EAGAIN) {
        int saved_errno = errno;
        // A front end that is reading will see the end through the read path.
        if (tcp_chr_room(chr) <= 0) {
            trace_chr_socket_poll_err(chr, chr->label);
            tcp_chr_disconnect_locked(chr);
        }
        errno = saved_errno;
    }
    return ret;
}

// The watch sits on the outermost channel, the one tcp_chr_write uses, not on the raw socket below
// it. Callers must cope with nullptr when there is no connection.
GSource *tcp_chr_add_watch(Chardev *chr, GIOCondition cond)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (!s->ioc) {
        return nullptr;
    }
    return zio_channel_create_watch(s->ioc, cond);
}

// Hands received descriptors over to the caller, who must close them from then on. Those that do
// not fit are closed here: with 3 received and NUM 1, one is returned and two are closed. With NUM
// 0 nothing is touched and the descriptors stay for a later call.
int tcp_chr_get_msgfds(Chardev *chr, int *fds, int num)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    assert(num <= int(kMaxMsgfds));
    int to_copy = int(MIN(size_t(num), s->read_msgfds_num));
    if (to_copy) {
        memcpy(fds, s->read_msgfds, size_t(to_copy) * sizeof(int));
        for (size_t i = size_t(to_copy); i < s->read_msgfds_num; i++) {
            close(s->read_msgfds[i]);
        }
        g_free(s->read_msgfds);
        s->read_msgfds = nullptr;
        s->read_msgfds_num = 0;
    }
    return to_copy;
}

// Queues descriptors for the next write. Earlier ones not yet sent are closed first, even when the
// call then fails. On success the array is copied but the descriptors themselves now belong to the
// device, which closes them after sending; on -1 they remain the caller's.
int tcp_chr_set_msgfds(Chardev *chr, int *fds, int num)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);

    tcp_chr_free_write_msgfds(s);
    if (!s->ioc || !zio_channel_has_feature(s->ioc, ZIO_CHANNEL_FEATURE_FD_PASS)) {
        return -1;
    }
    if (num) {
        s->write_msgfds = g_new(int, size_t(num));
        memcpy(s->write_msgfds, fds, size_t(num) * sizeof(int));
    }
    s->write_msgfds_num = size_t(num);
    return 0;
}

// ---- Establishing a connection --------------------------------------------------------

gboolean tcp_chr_hup(ZIOChannel *, GIOCondition, void *opaque)
{
    Chardev *chr = CHARDEV(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    // While the front end takes no input (or bytes read ahead wait for it),
    // what the peer sent before hanging up is still to be delivered: the
    // read path sees the end of the stream after it and disconnects then.
    if (s->read_buf_len || tcp_chr_room(chr) <= 0) {
        // Only our reference is dropped; returning G_SOURCE_REMOVE takes the source off its
        // context. Clearing the pointer keeps the later teardown from releasing it a second time.
        g_source_unref(s->hup_source);
        s->hup_source = nullptr;
        return G_SOURCE_REMOVE;
    }
    trace_chr_socket_hangup(chr, chr->label);
    tcp_chr_disconnect(chr);
    return G_SOURCE_REMOVE;
}

// Installs the read and hangup watches in the device's current context. It runs when the
// connection opens and again when the read handler is updated, so old watches go first: they may
// sit in another context or would otherwise fire twice. Before CONNECTED it does nothing, so
// handshakes and negotiation are left undisturbed.
void update_ioc_handlers(SocketChardev *s)
{
    Chardev *chr = CHARDEV(s);

    if (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        return;
    }
    remove_fd_in_watch(chr);
    chr->gsource =
        io_add_watch_poll(chr, s->ioc, tcp_chr_read_poll, tcp_chr_read, chr, chr->gcontext);
    zuvo_chr_source_clear(&s->hup_source);
    s->hup_source = zio_channel_create_watch(s->ioc, G_IO_HUP);
    // GSourceFunc serves only as a carrier type here; a channel watch calls back with channel,
    // condition and data, which is the signature tcp_chr_hup has.
    g_source_set_callback(
        s->hup_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)(void)>(tcp_chr_hup)),
        chr, nullptr);
    // Below the read watch, so that data still readable is taken first.
    g_source_set_priority(s->hup_source, G_PRIORITY_DEFAULT + 1);
    g_source_attach(s->hup_source, chr->gcontext);
}

void tcp_chr_connect(void *opaque)
{
    Chardev *chr = CHARDEV(opaque);
    SocketChardev *s = SOCKET_CHARDEV(opaque);

    assert(s->state == TCP_CHARDEV_STATE_CONNECTING);
    // The order matters: update_ioc_handlers does nothing unless the state is CONNECTED, and the
    // event comes last so that a front end which writes from its OPENED handler finds a working
    // connection.
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTED);
    update_ioc_handlers(s);
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
}

constexpr uint8_t kTelnetInit[] = {0xff, 0xfb, 0x01, 0xff, 0xfb, 0x03,
                                   0xff, 0xfb, 0x00, 0xff, 0xfd, 0x00};
constexpr uint8_t kTn3270Init[] = {0xff, 0xfd, 0x19, 0xff, 0xfb, 0x19, 0xff, 0xfd, 0x00, 0xff, 0xfb,
                                   0x00, 0xff, 0xfd, 0x18, 0xff, 0xfa, 0x18, 0x01, 0xff, 0xf0};
static_assert(sizeof(kTelnetInit) == 12 && sizeof(kTn3270Init) == 21);
// tcp_chr_telnet_init copies either table into this fixed buffer without a further size check.
static_assert(sizeof(kTn3270Init) <= sizeof(TCPChardevTelnetInit::buf));

// Ends a negotiation from inside its own callback, which then returns G_SOURCE_REMOVE, so the
// source is only unreferenced. A null telnet_source also tells tcp_chr_update_read_handler that
// there is no negotiation left to resume.
void tcp_chr_telnet_done(SocketChardev *s)
{
    delete s->telnet_init;
    s->telnet_init = nullptr;
    g_source_unref(s->telnet_source);
    s->telnet_source = nullptr;
}

// Sends the opening bytes as the socket takes them. If 5 of 12 go out, the other 7 move to the
// front of the buffer and the watch stays for the next round. A write that would block counts as 0
// bytes sent.
gboolean tcp_chr_telnet_init_io(ZIOChannel *ioc, GIOCondition, gpointer user_data)
{
    SocketChardev *s = static_cast<SocketChardev *>(user_data);
    Chardev *chr = CHARDEV(s);
    TCPChardevTelnetInit *init = s->telnet_init;
    Error *err = nullptr;

    assert(init);
    ssize_t ret = zio_channel_write(ioc, init->buf, init->buflen, &err);
    if (ret == ZIO_CHANNEL_ERR_BLOCK) {
        ret = 0;
    } else if (ret < 0) {
        trace_chr_socket_write_err(chr, chr->label, error_get_pretty(err));
        error_free(err);
        tcp_chr_telnet_done(s);
        tcp_chr_disconnect(chr);
        return G_SOURCE_REMOVE;
    }
    init->buflen -= size_t(ret);
    if (init->buflen == 0) {
        // The negotiation is cleared before the connection opens, because opening runs front-end
        // code that may update the read handler, and that would restart a negotiation still on
        // record.
        tcp_chr_telnet_done(s);
        tcp_chr_connect(chr);
        return G_SOURCE_REMOVE;
    }
    memmove(init->buf, init->buf + ret, init->buflen);
    return G_SOURCE_CONTINUE;
}

void tcp_chr_telnet_init(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);

    tcp_chr_telnet_destroy(s);
    // When the context changes halfway through, telnet_init still holds the unsent bytes. They are
    // kept and only the watch is made anew; filling the buffer again would send the client the
    // first bytes twice.
    if (!s->telnet_init) {
        s->telnet_init = new TCPChardevTelnetInit;
        const uint8_t *bytes = s->is_tn3270 ? kTn3270Init : kTelnetInit;
        size_t n = s->is_tn3270 ? sizeof(kTn3270Init) : sizeof(kTelnetInit);
        memcpy(s->telnet_init->buf, bytes, n);
        s->telnet_init->buflen = n;
    }
    s->telnet_source = zio_channel_add_watch_source(s->ioc, G_IO_OUT, tcp_chr_telnet_init_io, s,
                                                    nullptr, chr->gcontext);
}

// The last step before the connection counts as open.
void tcp_chr_negotiate(Chardev *chr)
{
    // Only zuvo_chr_open_socket_server turns do_telnetopt on, so a client opens directly even if
    // the telnet option was given.
    if (SOCKET_CHARDEV(chr)->do_telnetopt) {
        tcp_chr_telnet_init(chr);
    } else {
        tcp_chr_connect(chr);
    }
}

// Puts CHANNEL (a reference we own) in place of the connection's I/O
// channel, which it wraps.
void tcp_chr_wrap_ioc(SocketChardev *s, ZIOChannel *channel, const char *name)
{
    zio_channel_set_name(channel, name);
    object_unref(OBJECT(s->ioc));
    s->ioc = channel;
}

// A handshake that failed drops the connection; true when it did.
bool tcp_chr_handshake_failed(ZIOTask *task, Chardev *chr,
                              void (*trace_err)(void *, const char *, const char *))
{
    Error *err = nullptr;

    if (!zio_task_propagate_error(task, &err)) {
        return false;
    }
    trace_err(chr, chr->label, error_get_pretty(err));
    error_free(err);
    tcp_chr_disconnect(chr);
    return true;
}

void tcp_chr_websock_handshake(ZIOTask *task, gpointer opaque)
{
    Chardev *chr = CHARDEV(opaque);

    if (!tcp_chr_handshake_failed(task, chr, trace_chr_socket_ws_handshake_err)) {
        tcp_chr_negotiate(chr);
    }
}

void tcp_chr_websock_init(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    g_autofree char *name = g_strdup_printf("chardev-websocket-server-%s", chr->label);

    ZIOChannelWebsock *wioc = zio_channel_websock_new_server(s->ioc);
    tcp_chr_wrap_ioc(s, ZIO_CHANNEL(wioc), name);
    // Unlike the TLS handshake, this one is given no context; tcp_chr_open withdraws the context
    // feature from WebSocket devices for that reason.
    zio_channel_websock_handshake(wioc, tcp_chr_websock_handshake, chr, nullptr);
}

void tcp_chr_tls_handshake(ZIOTask *task, gpointer opaque)
{
    Chardev *chr = CHARDEV(opaque);

    if (tcp_chr_handshake_failed(task, chr, trace_chr_socket_tls_handshake_err)) {
        return;
    }
    if (SOCKET_CHARDEV(chr)->is_websock) {
        tcp_chr_websock_init(chr);
    } else {
        tcp_chr_negotiate(chr);
    }
}

void tcp_chr_tls_init(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    Error *err = nullptr;
    ZIOChannelTLS *tioc;

    if (s->is_listen) {
        tioc = zio_channel_tls_new_server(s->ioc, s->tls_creds, s->tls_authz, &err);
    } else {
        // A TLS client always has an inet address: the open refuses others.
        tioc = zio_channel_tls_new_client(s->ioc, s->tls_creds, s->addr->u.inet.host, &err);
    }
    if (!tioc) {
        trace_chr_socket_tls_init_err(chr, chr->label, error_get_pretty(err));
        error_free(err);
        // tcp_chr_new_client still returns 0 after this, so the outcome has to be read from the
        // state.
        tcp_chr_disconnect(chr);
        return;
    }
    g_autofree char *name = g_strdup_printf("chardev-tls-%s-%s", tcp_chr_role(s), chr->label);
    tcp_chr_wrap_ioc(s, ZIO_CHANNEL(tioc), name);
    // The handshake goes on in the background and ends in tcp_chr_tls_handshake, which starts the
    // next layer or drops the connection.
    zio_channel_tls_handshake(tioc, tcp_chr_tls_handshake, chr, nullptr, chr->gcontext);
}

// Adopts a connected socket and starts the first layer asked for; each layer starts the next when
// it is through. It takes its own two references, for s->ioc and s->sioc, so callers drop theirs
// either way. It returns -1 only before adopting anything, and 0 does not mean open: handshakes
// may still be running or may have failed already.
int tcp_chr_new_client(Chardev *chr, ZIOChannelSocket *sioc)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    Error *err = nullptr;

    if (s->state != TCP_CHARDEV_STATE_CONNECTING) {
        return -1;
    }
    if (!zio_channel_set_blocking(ZIO_CHANNEL(sioc), false, &err)) {
        error_report_err(err);
        // Back to waiting, so that the next client or attempt can come.
        tcp_chr_change_state(s, TCP_CHARDEV_STATE_DISCONNECTED);
        return -1;
    }
    if (sioc->localAddr.ss_family == AF_UNIX) {
        // A local client may pass descriptors with its bytes (the monitor's
        // "getfd" and "add-fd").
        zio_channel_set_feature(ZIO_CHANNEL(sioc), ZIO_CHANNEL_FEATURE_FD_PASS);
    }
    s->ioc = ZIO_CHANNEL(sioc);
    object_ref(OBJECT(sioc));
    s->sioc = sioc;
    object_ref(OBJECT(sioc));
    if (s->registered_yank) {
        YankInstance inst;
        char_socket_yank_instance(chr, &inst);
        yank_register_function(&inst, char_socket_yank_iochannel, sioc);
    }
    if (s->do_nodelay) {
        zio_channel_set_delay(s->ioc, false);
    }
    if (s->listener) {
        // One client at a time: stop accepting until this one leaves.
        zio_net_listener_set_client_func_full(s->listener, nullptr, nullptr, nullptr,
                                              chr->gcontext);
    }
    // TLS is innermost, then WebSocket, then the Telnet bytes. If both TLS and WebSocket are
    // wanted, tcp_chr_tls_handshake starts the second one, since it has to run inside the
    // encrypted stream.
    if (s->tls_creds) {
        tcp_chr_tls_init(chr);
    } else if (s->is_websock) {
        tcp_chr_websock_init(chr);
    } else {
        tcp_chr_negotiate(chr);
    }
    return 0;
}

// Takes over a socket that somebody else connected. It is refused unless the device is
// DISCONNECTED, so a client with a background attempt under way refuses too. A reconnect timer
// still pending is harmless: it finds the state changed and does nothing.
int tcp_chr_add_client(Chardev *chr, int fd)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);

    if (s->state != TCP_CHARDEV_STATE_DISCONNECTED) {
        return -1;
    }
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fd, nullptr);
    if (!sioc) {
        return -1;
    }
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    tcp_chr_set_client_ioc_name(chr, sioc);
    int ret = tcp_chr_new_client(chr, sioc);
    if (ret < 0) {
        // A refused descriptor stays the caller's.
        sioc->fd = -1;
    }
    object_unref(OBJECT(sioc));
    return ret;
}

void tcp_chr_accept(ZIONetListener *, ZIOChannelSocket *cioc, void *opaque)
{
    Chardev *chr = CHARDEV(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);

    if (s->state != TCP_CHARDEV_STATE_DISCONNECTED) {
        // A stale accept after a client came another way: turn it away.
        return;
    }
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    tcp_chr_set_client_ioc_name(chr, cioc);
    tcp_chr_new_client(chr, cioc);
}

// Blocks until the socket is connected or has failed. On failure the state is back at
// DISCONNECTED, so that the caller may try again at once, as tcp_chr_wait_connected does.
int tcp_chr_connect_client_sync(Chardev *chr, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    ZIOChannelSocket *sioc = zio_channel_socket_new();

    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    tcp_chr_set_client_ioc_name(chr, sioc);
    if (zio_channel_socket_connect_sync(sioc, s->addr, errp) < 0) {
        tcp_chr_change_state(s, TCP_CHARDEV_STATE_DISCONNECTED);
        object_unref(OBJECT(sioc));
        return -1;
    }
    tcp_chr_new_client(chr, sioc);
    object_unref(OBJECT(sioc));
    return 0;
}

void tcp_chr_accept_server_sync(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);

    g_autofree char *filename = tcp_chr_get_filename(chr);
    info_report("ZUVO waiting for connection on: %s", filename);
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    // Blocks the calling thread until a client arrives. The state is CONNECTING by then, because
    // tcp_chr_new_client would turn the client away otherwise.
    ZIOChannelSocket *sioc = zio_net_listener_wait_client(s->listener);
    tcp_chr_set_client_ioc_name(chr, sioc);
    tcp_chr_new_client(chr, sioc);
    object_unref(OBJECT(sioc));
}

void zuvo_chr_socket_connected(ZIOTask *task, void *opaque)
{
    ZIOChannelSocket *sioc = ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
    Chardev *chr = CHARDEV(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    Error *err = nullptr;

    // Cleared first: if tcp_chr_new_client drops the connection at once, tcp_chr_disconnect_locked
    // arms the reconnect timer only when no task is on record.
    s->connect_task = nullptr;
    if (zio_task_propagate_error(task, &err)) {
        tcp_chr_change_state(s, TCP_CHARDEV_STATE_DISCONNECTED);
        // Only the first failure in a row is reported. With a one-second interval and a peer down
        // for an hour, that is one message instead of thousands; a successful connection resets
        // the flag.
        if (s->connect_err_reported) {
            error_free(err);
        } else {
            error_reportf_err(err, "Unable to connect character device %s: ", chr->label);
            s->connect_err_reported = true;
        }
        if (!s->reconnect_timer) {
            zuvo_chr_socket_restart_timer(chr);
        }
        return;
    }
    s->connect_err_reported = false;
    tcp_chr_new_client(chr, sioc);
}

// Runs in a worker thread, so it uses only the channel and its private copy of the address and
// leaves the device alone. The error travels back with the task, and zuvo_chr_socket_connected
// acts on it.
void tcp_chr_connect_client_task(ZIOTask *task, gpointer opaque)
{
    ZIOChannelSocket *ioc = ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
    SocketAddress *addr = static_cast<SocketAddress *>(opaque);
    Error *err = nullptr;

    zio_channel_socket_connect_sync(ioc, addr, &err);
    zio_task_set_error(task, err);
}

void free_socket_address(gpointer p)
{
    zapi_free_SocketAddress(static_cast<SocketAddress *>(p));
}

void unref_object(gpointer p)
{
    object_unref(OBJECT(p));
}

void tcp_chr_connect_client_async(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);

    assert(s->state == TCP_CHARDEV_STATE_DISCONNECTED);
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    tcp_chr_set_client_ioc_name(chr, sioc);
    // The device lives until the completion has run.
    object_ref(OBJECT(chr));
    // unref_object gives back the device reference taken above when the task is done with it.
    // Until then finalize cannot run, so the completion can use the device freely.
    s->connect_task = zio_task_new(OBJECT(sioc), zuvo_chr_socket_connected, chr, unref_object);
    object_unref(OBJECT(sioc));
    // The thread gets a clone of the address, so it does not depend on s->addr;
    // free_socket_address releases the clone.
    zio_task_run_in_thread(s->connect_task, tcp_chr_connect_client_task,
                           ZAPI_CLONE(SocketAddress, s->addr), free_socket_address, chr->gcontext);
}

gboolean socket_reconnect_timeout(gpointer opaque)
{
    Chardev *chr = CHARDEV(opaque);
    SocketChardev *s = SOCKET_CHARDEV(opaque);

    // tcp_chr_disconnect_locked tests reconnect_timer under the same lock when deciding whether to
    // arm a new timer, so the fired one must vanish under it.
    zuvo_mutex_lock(&chr->chr_write_lock);
    g_source_unref(s->reconnect_timer);
    s->reconnect_timer = nullptr;
    zuvo_mutex_unlock(&chr->chr_write_lock);
    // A client may have been added by descriptor while the timer ran; then there is nothing to
    // connect, and tcp_chr_connect_client_async would fail its assertion.
    if (chr->be_open || s->state != TCP_CHARDEV_STATE_DISCONNECTED) {
        return G_SOURCE_REMOVE;
    }
    tcp_chr_connect_client_async(chr);
    return G_SOURCE_REMOVE;
}

int tcp_chr_wait_connected(Chardev *chr, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    // With these options the connection opens only from a later callback, so the loop below could
    // not count on CONNECTED once a synchronous connect or accept has returned.
    const char *opt = s->is_telnet    ? "telnet"
                      : s->is_tn3270  ? "tn3270"
                      : s->is_websock ? "websock"
                      : s->tls_creds  ? "tls-creds"
                                      : nullptr;

    if (opt) {
        error_setg(errp, "'%s' option is incompatible with waiting for connection completion", opt);
        return -1;
    }
    // A timer firing now would start a second attempt alongside the ones made here.
    tcp_chr_reconn_timer_cancel(s);
    // A background attempt is already on its way, so it is awaited instead of being doubled. Its
    // completion settles the state, and the loop below takes over only if the attempt failed.
    if (s->state == TCP_CHARDEV_STATE_CONNECTING) {
        if (!s->connect_task) {
            error_setg(errp, "Unexpected 'connecting' state without connect task while waiting "
                             "for connection completion");
            return -1;
        }
        g_main_context_acquire(chr->gcontext);
        zio_task_wait_thread(s->connect_task);
        g_main_context_release(chr->gcontext);
        // A failed attempt armed the timer again; waiting retries itself.
        tcp_chr_reconn_timer_cancel(s);
    }
    // A server keeps accepting until one client is open. A client with a reconnect interval sleeps
    // and retries without limit, whereas one without it reports the first failure to the caller.
    while (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        if (s->is_listen) {
            tcp_chr_accept_server_sync(chr);
            continue;
        }
        Error *err = nullptr;
        if (tcp_chr_connect_client_sync(chr, &err) < 0) {
            if (!s->reconnect_time_ms) {
                error_propagate(errp, err);
                return -1;
            }
            error_free(err);
            // Microseconds in 64 bits: long intervals must not wrap.
            g_usleep(gulong(uint64_t(s->reconnect_time_ms) * 1000));
        }
    }
    return 0;
}

// Moves whatever is active to the device's current context, depending on the stage: the accept
// callback while waiting, the Telnet write watch while negotiating, the read and hangup watches
// once connected.
void tcp_chr_update_read_handler(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);

    if (s->listener && s->state == TCP_CHARDEV_STATE_DISCONNECTED) {
        // The context may have changed: re-arm the accept callback there.
        zio_net_listener_set_client_func_full(s->listener, tcp_chr_accept, chr, nullptr,
                                              chr->gcontext);
    }
    if (s->telnet_source) {
        tcp_chr_telnet_init(chr);
    }
    update_ioc_handlers(s);
}

// Detaches only the accept callback. The listener stays open, and tcp_chr_update_read_handler
// attaches the callback again if no client is connected.
void tcp_chr_listener_cleanup(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->listener) {
        zio_net_listener_set_client_func_full(s->listener, nullptr, nullptr, nullptr,
                                              chr->gcontext);
    }
}

// ---- Open ------------------------------------------------------------------------------

bool zuvo_chr_validate_socket(ChardevSocket *sock, Error **errp)
{
    SocketAddressLegacy *addr = sock->addr;
    bool is_listen = sock->has_server ? sock->server : true;
    bool is_websock = sock->has_websocket ? sock->websocket : false;

    if (addr->type == SOCKET_ADDRESS_TYPE_FD) {
        // A descriptor is one given socket; it holds no address from which a lost connection could
        // be made again.
        if (sock->has_reconnect_ms) {
            error_setg(errp, "'reconnect-ms' option is incompatible with 'fd' address type");
            return false;
        }
        if (sock->tls_creds && !(sock->has_server && sock->server)) {
            error_setg(errp, "'tls_creds' option is incompatible with 'fd' address type as client");
            return false;
        }
    }
    if (addr->type == SOCKET_ADDRESS_TYPE_UNIX && sock->tls_creds) {
        error_setg(errp, "'tls_creds' option is incompatible with 'unix' address type");
        return false;
    }
    if (addr->type == SOCKET_ADDRESS_TYPE_VSOCK && sock->tls_creds) {
        error_setg(errp, "'tls_creds' option is incompatible with 'vsock' address type");
        return false;
    }
    if (sock->tls_authz && !sock->tls_creds) {
        error_setg(errp, "'tls_authz' option requires 'tls_creds' option");
        return false;
    }
    if (is_listen) {
        if (sock->has_reconnect_ms) {
            error_setg(errp,
                       "'reconnect-ms' option is incompatible with socket in server listen mode");
            return false;
        }
    } else {
        if (is_websock) {
            error_setg(errp, "Websocket client is not implemented");
            return false;
        }
        if (sock->has_wait) {
            error_setg(errp, "'wait' option is incompatible with socket in client connect mode");
            return false;
        }
    }
    return true;
}

// Takes a reference on the credentials of the id given, which must have
// been made for this end of the connection.
bool tcp_chr_lookup_tls_creds(SocketChardev *s, ChardevSocket *sock, Error **errp)
{
    if (!sock->tls_creds) {
        return true;
    }
    Object *obj = object_resolve_path_component(object_get_objects_root(), sock->tls_creds);
    if (!obj) {
        error_setg(errp, "No TLS credentials with id '%s'", sock->tls_creds);
        return false;
    }
    if (!object_dynamic_cast(obj, TYPE_ZCRYPTO_TLS_CREDS)) {
        error_setg(errp, "Object with id '%s' is not TLS credentials", sock->tls_creds);
        return false;
    }
    object_ref(obj);
    // Stored before the endpoint check, so if that check fails the reference is still on record
    // and char_socket_finalize drops it.
    s->tls_creds = ZCRYPTO_TLS_CREDS(obj);
    return zcrypto_tls_creds_check_endpoint(
        s->tls_creds,
        s->is_listen ? ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER : ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
}

bool zuvo_chr_open_socket_server(Chardev *chr, bool is_waitconnect, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    g_autofree char *name = g_strdup_printf("chardev-tcp-listener-%s", chr->label);

    if (s->is_telnet || s->is_tn3270) {
        s->do_telnetopt = 1;
    }
    s->listener = zio_net_listener_new();
    zio_net_listener_set_name(s->listener, name);
    // An fd address with no string, or an empty one, opens no socket. The listener object exists
    // all the same, and clients come in through tcp_chr_add_client.
    bool takes_clients_only =
        s->addr->type == SOCKET_ADDRESS_TYPE_FD && !(s->addr->u.fd.str && *s->addr->u.fd.str);
    if (!takes_clients_only) {
        if (zio_net_listener_open_sync(s->listener, s->addr, 1, errp) < 0) {
            object_unref(OBJECT(s->listener));
            s->listener = nullptr;
            return false;
        }
        // A requested port 0 becomes the port the system chose.
        SocketAddress *local = zio_net_listener_get_local_address(s->listener, 0, errp);
        if (!local) {
            object_unref(OBJECT(s->listener));
            s->listener = nullptr;
            return false;
        }
        // The device takes over LOCAL, so the "addr" property and the disconnected name both show
        // the port really in use.
        zapi_free_SocketAddress(s->addr);
        s->addr = local;
    }
    if (is_waitconnect) {
        // The accept callback is not needed yet, as the client is taken right here;
        // tcp_chr_disconnect_locked installs it when that client leaves.
        tcp_chr_accept_server_sync(chr);
    } else {
        zio_net_listener_set_client_func_full(s->listener, tcp_chr_accept, chr, nullptr,
                                              chr->gcontext);
    }
    return true;
}

// Fills in the options, checks them, registers with yank and only then goes to the network.
// Failure returns do no cleanup of their own: what has been stored in the device by then is
// released by char_socket_finalize.
bool tcp_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    ChardevSocket *sock = backend->u.socket.data;
    bool do_nodelay = sock->has_nodelay ? sock->nodelay : false;
    bool is_listen = sock->has_server ? sock->server : true;
    bool is_telnet = sock->has_telnet ? sock->telnet : false;
    bool is_tn3270 = sock->has_tn3270 ? sock->tn3270 : false;
    bool is_waitconnect = sock->has_wait ? sock->wait : false;
    bool is_websock = sock->has_websocket ? sock->websocket : false;
    int64_t reconnect_ms = sock->has_reconnect_ms ? sock->reconnect_ms : 0;

    // These are set first because the credentials lookup reads is_listen to decide which endpoint
    // the credentials must fit.
    s->is_listen = is_listen;
    s->is_telnet = is_telnet;
    s->is_tn3270 = is_tn3270;
    s->is_websock = is_websock;
    s->do_nodelay = do_nodelay;

    if (!tcp_chr_lookup_tls_creds(s, sock, errp)) {
        return false;
    }
    s->tls_authz = g_strdup(sock->tls_authz);
    s->addr = socket_address_flatten(sock->addr);
    if (!zuvo_chr_validate_socket(sock, errp)) {
        return false;
    }
    if (reconnect_ms < 0) {
        error_setg(errp, "'reconnect-ms' must not be negative");
        return false;
    }

    zuvo_chr_set_feature(chr, ZUVO_CHAR_FEATURE_RECONNECTABLE);
    if (is_websock) {
        // The WebSocket channel's handshake and background watches live in
        // the default main context, and its reads and writes belong to that
        // context's thread: such a device cannot be served from another one.
        zuvo_chr_clear_feature(chr, ZUVO_CHAR_FEATURE_GCONTEXT);
    }
    // With a handover the instance of this label is registered already and is taken over, so
    // registering it again is skipped.
    if (!chr->handover_yank_instance) {
        YankInstance inst;
        char_socket_yank_instance(chr, &inst);
        if (!yank_register_instance(&inst, errp)) {
            return false;
        }
    }
    // Must be set before any connection is made: tcp_chr_new_client registers its yank function
    // only if it is.
    s->registered_yank = true;

    if (is_listen) {
        return zuvo_chr_open_socket_server(chr, is_waitconnect, errp);
    }
    if (reconnect_ms > 0) {
        // With an interval the open succeeds even if the peer is not there yet, and attempts go on
        // in the background. Without one, a failed connection makes the open itself fail.
        s->reconnect_time_ms = reconnect_ms;
        tcp_chr_connect_client_async(chr);
        return true;
    }
    return tcp_chr_connect_client_sync(chr, errp) == 0;
}

// ---- Parsing -----------------------------------------------------------------------

void tcp_chr_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *path = zuvo_opt_get(opts, "path");
    const char *host = zuvo_opt_get(opts, "host");
    const char *port = zuvo_opt_get(opts, "port");
    const char *fd = zuvo_opt_get(opts, "fd");

    // None of the three is allowed too and leads to an fd address without a string, which a server
    // treats as taking clients by descriptor only.
    if (int(!!path) + int(!!fd) + int(!!host) > 1) {
        error_setg(errp, "None or one of 'path', 'fd' or 'host' option required.");
        return;
    }
    if (host && !port) {
        error_setg(errp, "chardev: socket: no port given");
        return;
    }

    backend->type = CHARDEV_BACKEND_KIND_SOCKET;
    ChardevSocket *sock = backend->u.socket.data = g_new0(ChardevSocket, 1);
    zuvo_chr_parse_common(opts, zuvo_chr_common(sock));

    if (zuvo_opt_get(opts, "delay") && zuvo_opt_get(opts, "nodelay")) {
        error_setg(errp, "'delay' and 'nodelay' are mutually exclusive");
        return;
    }
    sock->has_nodelay = zuvo_opt_get(opts, "delay") || zuvo_opt_get(opts, "nodelay");
    // Both spellings end up in one flag: "delay=off" and "nodelay=on" each make it true. With
    // neither given the value is false and has_nodelay says that it was not asked for.
    sock->nodelay =
        !zuvo_opt_get_bool(opts, "delay", true) || zuvo_opt_get_bool(opts, "nodelay", false);
    // A command-line socket is a client unless it is told to listen.
    sock->has_server = true;
    sock->server = zuvo_opt_get_bool(opts, "server", false);
    sock->has_telnet = zuvo_opt_get(opts, "telnet") != nullptr;
    sock->telnet = zuvo_opt_get_bool(opts, "telnet", false);
    sock->has_tn3270 = zuvo_opt_get(opts, "tn3270") != nullptr;
    sock->tn3270 = zuvo_opt_get_bool(opts, "tn3270", false);
    sock->has_websocket = zuvo_opt_get(opts, "websocket") != nullptr;
    sock->websocket = zuvo_opt_get_bool(opts, "websocket", false);
    // For a server the flag counts as given even when it was not, so the default of true below
    // applies and a command-line server waits for its first client unless told "wait=off". For a
    // client it is set only if the user wrote it, which zuvo_chr_validate_socket then refuses.
    sock->has_wait = zuvo_opt_get(opts, "wait") != nullptr || sock->server;
    sock->wait = zuvo_opt_get_bool(opts, "wait", true);
    sock->has_reconnect_ms = zuvo_opt_get(opts, "reconnect-ms") != nullptr;
    // A number too large for 64 signed bits turns negative here, and tcp_chr_open rejects negative
    // intervals.
    sock->reconnect_ms = int64_t(zuvo_opt_get_number(opts, "reconnect-ms", 0));
    sock->tls_creds = g_strdup(zuvo_opt_get(opts, "tls-creds"));
    sock->tls_authz = g_strdup(zuvo_opt_get(opts, "tls-authz"));

    SocketAddressLegacy *addr = sock->addr = g_new0(SocketAddressLegacy, 1);
    if (path) {
        addr->type = SOCKET_ADDRESS_TYPE_UNIX;
        addr->u.z_unix.data = g_new0(UnixSocketAddress, 1);
        addr->u.z_unix.data->path = g_strdup(path);
    } else if (host) {
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        InetSocketAddress *inet = addr->u.inet.data = zuvo_chr_inet_from_opts(opts, host, port);
        if (zuvo_opt_get(opts, "to")) {
            inet->has_to = true;
            inet->to = uint16_t(zuvo_opt_get_number(opts, "to", 0));
        }
    } else {
        addr->type = SOCKET_ADDRESS_TYPE_FD;
        addr->u.fd.data = g_new0(FdSocketAddress, 1);
        addr->u.fd.data->str = g_strdup(fd);
    }
}

// ---- Properties and life cycle ----------------------------------------------------------

void char_socket_get_addr(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(obj);
    if (!s->addr) {
        error_setg(errp, "socket not connected");
        return;
    }
    // The visitor works on a clone, so nothing it does to the value reaches the device's own
    // address.
    SocketAddress *copy = ZAPI_CLONE(SocketAddress, s->addr);
    visit_type_SocketAddress(v, name, &copy, errp);
    zapi_free_SocketAddress(copy);
}

bool char_socket_get_connected(Object *obj, Error **)
{
    return SOCKET_CHARDEV(obj)->state == TCP_CHARDEV_STATE_CONNECTED;
}

// Stops everything that could still call back with this device, then frees what it owns. The
// connection goes first, since its yank function has to be unregistered before the instance is. No
// background attempt can be pending, as each holds a reference on the device.
void char_socket_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    SocketChardev *s = SOCKET_CHARDEV(obj);

    tcp_chr_free_connection(chr);
    tcp_chr_reconn_timer_cancel(s);
    zapi_free_SocketAddress(s->addr);
    s->addr = nullptr;
    tcp_chr_telnet_destroy(s);
    delete s->telnet_init;
    s->telnet_init = nullptr;
    if (s->listener) {
        zio_net_listener_set_client_func_full(s->listener, nullptr, nullptr, nullptr,
                                              chr->gcontext);
        object_unref(OBJECT(s->listener));
        s->listener = nullptr;
    }
    if (s->tls_creds) {
        object_unref(OBJECT(s->tls_creds));
        s->tls_creds = nullptr;
    }
    g_free(s->tls_authz);
    // After a handover the instance belongs to the device that took it over, so it must stay
    // registered.
    if (s->registered_yank && !chr->handover_yank_instance) {
        YankInstance inst;
        char_socket_yank_instance(chr, &inst);
        yank_unregister_instance(&inst);
    }
    // Sent whatever the earlier state was, because tcp_chr_free_connection tears down without
    // telling the front end.
    zuvo_chr_be_event(chr, CHR_EVENT_CLOSED);
}

void char_socket_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);

    cc->supports_yank = true;
    cc->chr_parse = tcp_chr_parse;
    cc->chr_open = tcp_chr_open;
    cc->chr_write = tcp_chr_write;
    cc->chr_sync_read = tcp_chr_sync_read;
    cc->chr_add_watch = tcp_chr_add_watch;
    cc->chr_update_read_handler = tcp_chr_update_read_handler;
    cc->chr_get_msgfds = tcp_chr_get_msgfds;
    cc->chr_set_msgfds = tcp_chr_set_msgfds;
    cc->chr_add_client = tcp_chr_add_client;
    cc->chr_wait_connected = tcp_chr_wait_connected;
    cc->chr_disconnect = tcp_chr_disconnect;
    cc->chr_listener_cleanup = tcp_chr_listener_cleanup;
    cc->chr_get_filename = tcp_chr_get_filename;

    object_class_property_add(oc, "addr", "SocketAddress", nullptr, char_socket_get_addr, nullptr,
                              nullptr, nullptr);
    object_class_property_add_bool(oc, "connected", char_socket_get_connected, nullptr);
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
