// The socket channel.  Sockets are plain descriptors on this host; the
// watch polls the socket itself, so neither a watch nor a coroutine wait
// changes the socket's blocking mode behind the owner's back (the
// event-loop handlers do select the socket, which makes it non-blocking).
#include "util/osdep.h"

#include "io/channel-socket.h"
#include "io/channel-util.h"
#include "io/channel-watch.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-visit-sockets.h"
#include "trace/trace-io.h"

// Wraps one socket descriptor as a channel that owns it from adoption until close or finalize.
// Connect, listen and datagram set-up each get a descriptor from a socket helper and pass it
// through one adoption step, which caches both addresses and whether the socket is a stream.
// Accept fills a fresh channel in the same way, and the async forms run the same synchronous
// functions on a worker thread with copied arguments. Reads and writes then choose between
// per-element calls, one vectored send, and messages that carry descriptors. A descriptor field of
// -1 means nothing is open, and set-up, close and finalize all rely on that.
static_assert(std::is_standard_layout_v<ZIOChannelSocket>);
static_assert(sizeof(struct sockaddr_storage) == 128);

// Converts the address cached at set-up; the socket is not queried again, so a later change of its
// binding does not show here.
SocketAddress *zio_channel_socket_get_local_address(ZIOChannelSocket *ioc, Error **errp)
{
    return socket_sockaddr_to_address(&ioc->localAddr, socklen_t(ioc->localAddrLen), errp);
}

// After set-up of a socket without a peer, the cached storage is all zeros with its full length,
// and that is what gets converted.
SocketAddress *zio_channel_socket_get_remote_address(ZIOChannelSocket *ioc, Error **errp)
{
    return socket_sockaddr_to_address(&ioc->remoteAddr, socklen_t(ioc->remoteAddrLen), errp);
}

ZIOChannelSocket *zio_channel_socket_new(void)
{
    ZIOChannelSocket *sioc = ZIO_CHANNEL_SOCKET(object_new(TYPE_ZIO_CHANNEL_SOCKET));

    // Zero is a valid descriptor number, so the empty state has to be written explicitly as -1.
    sioc->fd = -1;
    // Set before any descriptor exists, so every channel made here offers shutdown, whatever kind
    // of socket it later holds.
    zio_channel_set_feature(ZIO_CHANNEL(sioc), ZIO_CHANNEL_FEATURE_SHUTDOWN);
    trace_zio_channel_socket_new(sioc);
    return sioc;
}

int zio_channel_socket_set_send_buffer(ZIOChannelSocket *ioc, size_t size, Error **errp)
{
    // The option takes an int, so larger sizes are clamped instead of wrapping negative: 3 GiB
    // becomes 2147483647.
    int value = int(MIN(size, size_t(INT_MAX)));
    if (setsockopt(ioc->fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value)) < 0) {
        error_setg_errno(errp, errno, "Unable to set socket send buffer size");
        return -1;
    }
    return 0;
}

// Whether FD keeps no record boundaries, so that a vector may leave in
// one send.
static bool zio_channel_socket_is_stream(int fd)
{
    int type = 0;
    socklen_t len = sizeof(type);
    // A failed query counts as not a stream, which sends writes down the per-element path that
    // keeps record boundaries.
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// Stores fd and caches its addresses and kind. On failure fd stays open and still belongs to the
// caller: after a failed address query the field goes back to -1, so finalize will not close it. A
// channel that already has a descriptor is refused with its state unchanged.
static int zio_channel_socket_set_fd(ZIOChannelSocket *sioc, int fd, Error **errp)
{
    if (sioc->fd != -1) {
        error_setg(errp, "Socket is already open");
        return -1;
    }
    sioc->fd = fd;
    sioc->remoteAddrLen = sizeof(sioc->remoteAddr);
    sioc->localAddrLen = sizeof(sioc->localAddr);

    socklen_t len = sizeof(sioc->remoteAddr);
    // ENOTCONN is an expected answer here, as listeners and unconnected datagram sockets have no
    // peer; other errors fail the set-up.
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&sioc->remoteAddr), &len) < 0) {
        if (errno != ENOTCONN) {
            error_setg_errno(errp, errno, "Unable to query remote socket address");
            goto error;
        }
        // Not connected: a listening or unconnected datagram socket.
        memset(&sioc->remoteAddr, 0, sizeof(sioc->remoteAddr));
        // Records the full 128 bytes of zeroed storage as the peer address length, instead of
        // whatever the failed call left in len.
        len = sizeof(sioc->remoteAddr);
    }
    sioc->remoteAddrLen = int32_t(len);

    len = sizeof(sioc->localAddr);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sioc->localAddr), &len) < 0) {
        error_setg_errno(errp, errno, "Unable to query local socket address");
        goto error;
    }
    sioc->localAddrLen = int32_t(len);
    // Cached once so that each write can choose its path without another system call.
    sioc->stream = zio_channel_socket_is_stream(fd);
    return 0;

error:
    sioc->fd = -1;
    return -1;
}

// Wraps a descriptor the caller already has. On success the channel owns it and will close it; on
// failure null is returned and fd stays open with the caller, unlike in the adopt step used by
// connect, listen and datagram set-up.
ZIOChannelSocket *zio_channel_socket_new_fd(int fd, Error **errp)
{
    ZIOChannelSocket *ioc = zio_channel_socket_new();

    if (zio_channel_socket_set_fd(ioc, fd, errp) < 0) {
        object_unref(OBJECT(ioc));
        return nullptr;
    }
    trace_zio_channel_socket_new_fd(ioc, fd);
    return ioc;
}

// Adopts FD obtained by a set-up call, closing it when adoption fails.
static int zio_channel_socket_adopt(ZIOChannelSocket *ioc, int fd, Error **errp)
{
    // The channel keeps no reference to this fd after a failure, even when it was refused because
    // another one was open, so closing it here neither leaks it nor closes it twice.
    if (zio_channel_socket_set_fd(ioc, fd, errp) < 0) {
        close(fd);
        return -1;
    }
    return 0;
}

// Blocks for as long as socket_connect takes; the async form calls this same function from its
// worker. A channel that is already open is only refused after the new connection was made, which
// is then closed again.
int zio_channel_socket_connect_sync(ZIOChannelSocket *ioc, SocketAddress *addr, Error **errp)
{
    trace_zio_channel_socket_connect_sync(ioc, addr);
    int fd = socket_connect(addr, errp);
    if (fd < 0) {
        trace_zio_channel_socket_connect_fail(ioc);
        return -1;
    }
    trace_zio_channel_socket_connect_complete(ioc, fd);
    if (zio_channel_socket_adopt(ioc, fd, errp) < 0) {
        return -1;
    }
    // Peeking is offered after connect and accept only; listen, datagram set-up and wrapping a
    // given descriptor leave it off.
    zio_channel_set_feature(ZIO_CHANNEL(ioc), ZIO_CHANNEL_FEATURE_READ_MSG_PEEK);
    return 0;
}

int zio_channel_socket_listen_sync(ZIOChannelSocket *ioc, SocketAddress *addr, int num,
                                   Error **errp)
{
    trace_zio_channel_socket_listen_sync(ioc, addr, num);
    int fd = socket_listen(addr, num, errp);
    if (fd < 0) {
        trace_zio_channel_socket_listen_fail(ioc);
        return -1;
    }
    trace_zio_channel_socket_listen_complete(ioc, fd);
    if (zio_channel_socket_adopt(ioc, fd, errp) < 0) {
        return -1;
    }
    // This flag makes close and finalize run socket_listen_cleanup, so it is set only once the
    // channel really owns the listener.
    zio_channel_set_feature(ZIO_CHANNEL(ioc), ZIO_CHANNEL_FEATURE_LISTEN);
    return 0;
}

int zio_channel_socket_dgram_sync(ZIOChannelSocket *ioc, SocketAddress *localAddr,
                                  SocketAddress *remoteAddr, Error **errp)
{
    trace_zio_channel_socket_dgram_sync(ioc, localAddr, remoteAddr);
    // The helper takes the remote address first, the reverse of this function's own parameter
    // order.
    int fd = socket_dgram(remoteAddr, localAddr, errp);
    if (fd < 0) {
        trace_zio_channel_socket_dgram_fail(ioc);
        return -1;
    }
    trace_zio_channel_socket_dgram_complete(ioc, fd);
    return zio_channel_socket_adopt(ioc, fd, errp);
}

// ---- Asynchronous forms -----------------------------------------------------

namespace {

// Arguments for listen_worker, with an address copy owned by this block. It comes from g_new0,
// which runs no constructors; the zero bytes match the initializers given here.
struct ZIOChannelListenWorkerData {
    SocketAddress *addr = nullptr;
    int num = 0;
};

// The datagram counterpart, owning two address copies that dgram_worker_free releases along with
// the block.
struct ZIOChannelSocketDGramWorkerData {
    SocketAddress *localAddr = nullptr;
    SocketAddress *remoteAddr = nullptr;
};

// The worker may run after the async call has returned and the caller has freed its address, so
// each worker gets its own copy.
SocketAddress *copy_address(SocketAddress *addr)
{
    return ZAPI_CLONE(SocketAddress, addr);
}

void free_address(gpointer opaque)
{
    zapi_free_SocketAddress(static_cast<SocketAddress *>(opaque));
}

// The task's source is the channel given to zio_task_new, so the opaque pointer of a worker only
// needs to carry arguments.
ZIOChannelSocket *task_socket(ZIOTask *task)
{
    return ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
}

void connect_worker(ZIOTask *task, gpointer opaque)
{
    // The return value can be ignored, since err carries the outcome: it stays null on success and
    // is handed to the task either way.
    Error *err = nullptr;
    zio_channel_socket_connect_sync(task_socket(task), static_cast<SocketAddress *>(opaque), &err);
    zio_task_set_error(task, err);
}

void listen_worker(ZIOTask *task, gpointer opaque)
{
    auto *data = static_cast<ZIOChannelListenWorkerData *>(opaque);
    Error *err = nullptr;
    zio_channel_socket_listen_sync(task_socket(task), data->addr, data->num, &err);
    zio_task_set_error(task, err);
}

// Destroy function paired with listen_worker: frees the address first, because the pointer to it
// lives in the block freed last.
void listen_worker_free(gpointer opaque)
{
    auto *data = static_cast<ZIOChannelListenWorkerData *>(opaque);
    zapi_free_SocketAddress(data->addr);
    g_free(data);
}

void dgram_worker(ZIOTask *task, gpointer opaque)
{
    auto *data = static_cast<ZIOChannelSocketDGramWorkerData *>(opaque);
    Error *err = nullptr;
    zio_channel_socket_dgram_sync(task_socket(task), data->localAddr, data->remoteAddr, &err);
    zio_task_set_error(task, err);
}

void dgram_worker_free(gpointer opaque)
{
    auto *data = static_cast<ZIOChannelSocketDGramWorkerData *>(opaque);
    zapi_free_SocketAddress(data->localAddr);
    zapi_free_SocketAddress(data->remoteAddr);
    g_free(data);
}

} // namespace

// Returns at once; the outcome reaches callback through the task. The address is copied before the
// thread starts, so the caller may release its own as soon as this returns.
void zio_channel_socket_connect_async(ZIOChannelSocket *ioc, SocketAddress *addr,
                                      ZIOTaskFunc callback, gpointer opaque, GDestroyNotify destroy,
                                      GMainContext *context)
{
    ZIOTask *task = zio_task_new(OBJECT(ioc), callback, opaque, destroy);
    SocketAddress *copy = copy_address(addr);

    trace_zio_channel_socket_connect_async(ioc, addr);
    // The copy is handed over together with free_address, so it must not be freed or used here
    // afterwards.
    zio_task_run_in_thread(task, connect_worker, copy, free_address, context);
}

void zio_channel_socket_listen_async(ZIOChannelSocket *ioc, SocketAddress *addr, int num,
                                     ZIOTaskFunc callback, gpointer opaque, GDestroyNotify destroy,
                                     GMainContext *context)
{
    ZIOTask *task = zio_task_new(OBJECT(ioc), callback, opaque, destroy);
    auto *data = g_new0(ZIOChannelListenWorkerData, 1);

    data->addr = copy_address(addr);
    data->num = num;
    trace_zio_channel_socket_listen_async(ioc, addr, num);
    // Data and its destroy function travel as a pair; listen_worker_free knows the layout of this
    // struct only, so the two must change together.
    zio_task_run_in_thread(task, listen_worker, data, listen_worker_free, context);
}

void zio_channel_socket_dgram_async(ZIOChannelSocket *ioc, SocketAddress *localAddr,
                                    SocketAddress *remoteAddr, ZIOTaskFunc callback,
                                    gpointer opaque, GDestroyNotify destroy, GMainContext *context)
{
    ZIOTask *task = zio_task_new(OBJECT(ioc), callback, opaque, destroy);
    auto *data = g_new0(ZIOChannelSocketDGramWorkerData, 1);

    data->localAddr = copy_address(localAddr);
    data->remoteAddr = copy_address(remoteAddr);
    trace_zio_channel_socket_dgram_async(ioc, localAddr, remoteAddr);
    // Both address copies go with the block, and dgram_worker_free releases all three allocations.
    zio_task_run_in_thread(task, dgram_worker, data, dgram_worker_free, context);
}

// Creates the new channel first so that the peer address can be written straight into it. Returns
// that channel, or null with errp set. Only EINTR is retried; a non-blocking listener with no
// connection waiting fails like any other error.
ZIOChannelSocket *zio_channel_socket_accept(ZIOChannelSocket *ioc, Error **errp)
{
    ZIOChannelSocket *cioc = zio_channel_socket_new();
    socklen_t len;

    cioc->remoteAddrLen = sizeof(cioc->remoteAddr);
    cioc->localAddrLen = sizeof(cioc->localAddr);

    for (;;) {
        trace_zio_channel_socket_accept(ioc);
        // The accept call overwrites len with the actual address size, so it is set back to the
        // full capacity on each try.
        len = sizeof(cioc->remoteAddr);
        cioc->fd =
            zuvo_accept(ioc->fd, reinterpret_cast<struct sockaddr *>(&cioc->remoteAddr), &len);
        if (cioc->fd >= 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        error_setg_errno(errp, errno, "Unable to accept connection");
        trace_zio_channel_socket_accept_fail(ioc);
        // Puts back the exact empty marker that finalize tests before the object is dropped.
        cioc->fd = -1;
        object_unref(OBJECT(cioc));
        return nullptr;
    }
    cioc->remoteAddrLen = int32_t(len);

    len = sizeof(cioc->localAddr);
    if (getsockname(cioc->fd, reinterpret_cast<struct sockaddr *>(&cioc->localAddr), &len) < 0) {
        error_setg_errno(errp, errno, "Unable to query local socket address");
        // The accepted descriptor is already stored in the object, so dropping the reference lets
        // finalize close it; an extra close here would hit it twice.
        object_unref(OBJECT(cioc));
        return nullptr;
    }
    cioc->localAddrLen = int32_t(len);
    // An accepted channel does not go through the set-up step above, so the stream flag has to be
    // filled in here as well.
    cioc->stream = zio_channel_socket_is_stream(cioc->fd);

    zio_channel_set_feature(ZIO_CHANNEL(cioc), ZIO_CHANNEL_FEATURE_READ_MSG_PEEK);
    trace_zio_channel_socket_accept_complete(ioc, cioc, cioc->fd);
    return cioc;
}

// ---- Class operations -------------------------------------------------------

// The system count of one element: a 32-bit int.
static size_t zio_channel_socket_element_len(size_t len)
{
    // A 3 GiB element is requested as 2147483647 bytes. The result is then below the element's
    // length, so the transfer loop stops there and returns a short count.
    return MIN(len, size_t(INT_MAX));
}

// Receives or sends element by element; RECV picks the direction.
static ssize_t zio_channel_socket_transfer(ZIOChannelSocket *sioc, const struct iovec *iov,
                                           size_t niov, int sysflags, bool recv_side, Error **errp)
{
    // Counts bytes over all elements finished so far. Would-block is returned only while this is
    // zero; after some progress the count goes back instead, so the caller does not repeat bytes
    // that already moved.
    ssize_t total = 0;

    for (size_t i = 0; i < niov; i++) {
        size_t want = zio_channel_socket_element_len(iov[i].iov_len);
        ssize_t ret;
        do {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a
            // SIGPIPE, which by default ends the process.
            ret = recv_side ? recv(sioc->fd, iov[i].iov_base, want, sysflags)
                            : send(sioc->fd, iov[i].iov_base, want, sysflags | MSG_NOSIGNAL);
        } while (ret < 0 && errno == EINTR);
        if (ret < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return total ? total : ZIO_CHANNEL_ERR_BLOCK;
            }
            error_setg_errno(errp, errno,
                             recv_side ? "Unable to read from socket"
                                       : "Unable to write to socket");
            return -1;
        }
        total += ret;
        // A short element ends the call, since going on would leave a gap in the vector. Reading
        // into two 4-byte elements with 6 bytes queued takes 4, then 2, and returns 6. End of
        // stream gives 0 and stops here too.
        if (size_t(ret) < iov[i].iov_len) {
            break;
        }
    }
    return total;
}

// One sendmsg, EINTR retried; EAGAIN is would-block.
static ssize_t zio_channel_socket_sendmsg(ZIOChannelSocket *sioc, const struct msghdr *msg,
                                          Error **errp)
{
    ssize_t ret;
    do {
        // An interrupted call has sent nothing, so repeating the same message duplicates no bytes
        // or descriptors.
        ret = sendmsg(sioc->fd, msg, MSG_NOSIGNAL);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        error_setg_errno(errp, errno, "Unable to write to socket");
        return -1;
    }
    return ret;
}

// The most descriptors one message may bring; the kernel closes any beyond.
enum { SOCKET_MAX_FDS = 16 };

// A message over IOV (at most IOV_MAX elements) with room for that many.
struct SocketFdMessage {
    // Aligned because the CMSG macros treat the start of this buffer as a struct cmsghdr.
    // CMSG_SPACE adds the header and padding to the 16 ints.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * SOCKET_MAX_FDS)] = {};
    struct msghdr msg = {};
    SocketFdMessage(const struct iovec *iov, size_t niov)
    {
        // The msghdr field is not const, but neither sendmsg nor recvmsg changes the iovec
        // entries; a receive writes only into the buffers they point to.
        msg.msg_iov = const_cast<struct iovec *>(iov);
        msg.msg_iovlen = MIN(niov, size_t(IOV_MAX));
        msg.msg_control = control;
        // Offers the whole control buffer, which suits a receive; the sender cuts it down to what
        // it fills.
        msg.msg_controllen = sizeof(control);
    }
    // The message points into this object's own control array, so a copy would still refer to the
    // buffer of the first object.
    SocketFdMessage(const SocketFdMessage &) = delete;
    SocketFdMessage &operator=(const SocketFdMessage &) = delete;
};

// One receive that also takes the descriptors passed with the bytes (a
// local socket whose owner asked for them).  They arrive close-on-exec and
// are handed over in *FDS (g_new, *NFDS of them), or none.
static ssize_t zio_channel_socket_recv_fds(ZIOChannelSocket *sioc, const struct iovec *iov,
                                           size_t niov, int **fds, size_t *nfds, Error **errp)
{
    SocketFdMessage m(iov, niov);
    struct msghdr &msg = m.msg;
    *fds = nullptr;
    *nfds = 0;
    ssize_t ret;
    do {
        // Asking for close-on-exec in the receive itself leaves no moment in which another
        // thread's fork and exec could inherit the new descriptors.
        ret = recvmsg(sioc->fd, &msg, MSG_CMSG_CLOEXEC);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        error_setg_errno(errp, errno, "Unable to read from socket");
        return -1;
    }
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        // Skips other kinds of control message, and any shorter than a bare header, whose length
        // would wrap around in the subtraction below.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
            c->cmsg_len < CMSG_LEN(0)) {
            continue;
        }
        // With three 4-byte descriptors the length is the header plus 12, so n is 3.
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        *fds = g_renew(int, *fds, *nfds + n);
        // Appends after what earlier control messages brought, so several of them end up in one
        // array. At this point nfds still holds the old count, which makes it the write offset.
        memcpy(*fds + *nfds, CMSG_DATA(c), n * sizeof(int));
        *nfds += n;
    }
    // From here the caller owns both the received descriptors and the array that holds them.
    return ret;
}

static ssize_t zio_channel_socket_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                        int **fds, size_t *nfds, int flags, Error **errp)
{
    ZIOChannelSocket *sioc = ZIO_CHANNEL_SOCKET(ioc);
    int sysflags = (flags & ZIO_CHANNEL_READ_FLAG_MSG_PEEK) ? MSG_PEEK : 0;
    // A peek leaves the descriptors queued with the bytes.
    if (fds && nfds && !sysflags) {
        // Reached only when both outputs are given and the bytes are really consumed.
        return zio_channel_socket_recv_fds(sioc, iov, niov, fds, nfds, errp);
    }
    // On the plain path the outputs are still set to none, so a caller can test them without
    // having initialised them.
    if (nfds) {
        *nfds = 0;
    }
    if (fds) {
        *fds = nullptr;
    }
    return zio_channel_socket_transfer(sioc, iov, niov, sysflags, true, errp);
}

// One send carrying NFDS descriptors with the bytes.
static ssize_t zio_channel_socket_send_fds(ZIOChannelSocket *sioc, const struct iovec *iov,
                                           size_t niov, const int *fds, size_t nfds, Error **errp)
{
    // The control buffer has room for 16 descriptors, so a larger count must stop here, before the
    // memcpy would run past it.
    if (nfds > SOCKET_MAX_FDS) {
        error_setg_errno(errp, EINVAL, "Only %d FDs can be sent, got %zu", SOCKET_MAX_FDS, nfds);
        return -1;
    }
    SocketFdMessage m(iov, niov);
    struct msghdr &msg = m.msg;
    // Cut down to the part in use, so the kernel does not read the unused rest as more control
    // headers. It must be set before CMSG_FIRSTHDR, which checks this length.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: the header states the real
    // data size, the message the space taken.
    c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    return zio_channel_socket_sendmsg(sioc, &msg, errp);
}

// Sends as much of the vector as one system call takes on a stream socket.
// The bytes leave in the order the element-by-element sends would give;
// a short count, even one that ends inside an element, is the caller's to
// resume.  The call takes at most IOV_MAX elements, and an element longer
// than a 32-bit count ends the vector before it (it then goes alone,
// capped, as the element-by-element path sends it).
static ssize_t zio_channel_socket_send_stream(ZIOChannelSocket *sioc, const struct iovec *iov,
                                              size_t niov, Error **errp)
{
    size_t n = MIN(niov, size_t(IOV_MAX));
    for (size_t i = 0; i < n; i++) {
        // Lengths of 100, 200, 3 GiB and 50 give n = 2, so this call offers 300 bytes and the
        // caller resumes at the large element. With the large element first, n is 0.
        if (iov[i].iov_len > size_t(INT_MAX)) {
            n = i;
            break;
        }
    }
    if (n <= 1) {
        // Passing one element is valid even when n is 0, because writev comes here only with more
        // than one.
        return zio_channel_socket_transfer(sioc, iov, 1, 0, false, errp);
    }
    struct msghdr msg = {};
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = n;
    return zio_channel_socket_sendmsg(sioc, &msg, errp);
}

static ssize_t zio_channel_socket_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                         int *fds, size_t nfds, int, Error **errp)
{
    ZIOChannelSocket *sioc = ZIO_CHANNEL_SOCKET(ioc);
    // Descriptors take precedence over the stream test, so on any socket type the vector then goes
    // out as a single message.
    if (nfds) {
        return zio_channel_socket_send_fds(sioc, iov, niov, fds, nfds, errp);
    }
    // A datagram socket sends each element as its own datagram.
    if (sioc->stream && niov > 1) {
        return zio_channel_socket_send_stream(sioc, iov, niov, errp);
    }
    // Left for datagram sockets and for vectors of at most one element, where a combined send
    // would gain nothing.
    return zio_channel_socket_transfer(sioc, iov, niov, 0, false, errp);
}

static int zio_channel_socket_set_blocking(ZIOChannel *ioc, bool enabled, Error **errp)
{
    ZIOChannelSocket *sioc = ZIO_CHANNEL_SOCKET(ioc);

    sioc->blocking = enabled;
    return zuvo_set_blocking(sioc->fd, enabled, errp) ? 0 : -1;
}

static void zio_channel_socket_set_delay(ZIOChannel *ioc, bool enabled)
{
    // The option has the opposite sense: TCP_NODELAY of 1 turns the delay off, so enabled maps to
    // 0.
    int v = enabled ? 0 : 1;
    // Not a TCP socket (a local one): there is no delay to change.
    setsockopt(ZIO_CHANNEL_SOCKET(ioc)->fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

static void zio_channel_socket_set_cork(ZIOChannel *ioc, bool enabled)
{
    socket_set_cork(ZIO_CHANNEL_SOCKET(ioc)->fd, enabled);
}

// The order matters: the event selection and the listener cleanup both need a descriptor that is
// still open, so they come before close. A cleanup error is kept in err instead of returned at
// once, so that the descriptor is closed regardless.
static int zio_channel_socket_close(ZIOChannel *ioc, Error **errp)
{
    ZIOChannelSocket *sioc = ZIO_CHANNEL_SOCKET(ioc);
    int rc = 0;

    // Already closed or never opened: a repeated close succeeds and does nothing.
    if (sioc->fd == -1) {
        return 0;
    }
    zuvo_socket_unselect_nofail(sioc->fd);
    Error *err = nullptr;
    if (zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_LISTEN)) {
        socket_listen_cleanup(sioc->fd, &err);
    }
    if (close(sioc->fd) < 0) {
        // Cleared even though close failed, so finalize does not try again on a number that may by
        // then belong to another file.
        sioc->fd = -1;
        error_setg_errno(&err, errno, "Unable to close socket");
        error_propagate(errp, err);
        return -1;
    }
    sioc->fd = -1;
    if (err) {
        error_propagate(errp, err);
        rc = -1;
    }
    return rc;
}

static int zio_channel_socket_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp)
{
    int sockhow;
    switch (how) {
    case ZIO_CHANNEL_SHUTDOWN_READ:
        sockhow = SHUT_RD;
        break;
    case ZIO_CHANNEL_SHUTDOWN_WRITE:
        sockhow = SHUT_WR;
        break;
    // Everything other than read-only or write-only shuts down both directions.
    default:
        sockhow = SHUT_RDWR;
        break;
    }
    if (shutdown(ZIO_CHANNEL_SOCKET(ioc)->fd, sockhow) < 0) {
        error_setg_errno(errp, errno, "Unable to shutdown socket");
        return -1;
    }
    return 0;
}

static void zio_channel_socket_set_aio_fd_handler(ZIOChannel *ioc, AioContext *read_ctx,
                                                  IOHandler *io_read, AioContext *write_ctx,
                                                  IOHandler *io_write, void *opaque)
{
    int fd = ZIO_CHANNEL_SOCKET(ioc)->fd;
    // One socket serves both directions, so the same descriptor is passed for reading and for
    // writing.
    zio_channel_util_set_aio_fd_handler(fd, read_ctx, io_read, fd, write_ctx, io_write, opaque);
}

static GSource *zio_channel_socket_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    return zio_channel_create_socket_watch(ioc, ZIO_CHANNEL_SOCKET(ioc)->fd, condition);
}

static int zio_channel_socket_get_peerpid(ZIOChannel *, unsigned int *pid, Error **errp)
{
    *pid = UINT_MAX;
    // The pid is set to UINT_MAX before failing, so it is not left uninitialised; this operation
    // has no success path.
    error_setg(errp, "Unsupported feature");
    return -1;
}

static void zio_channel_socket_init(Object *obj)
{
    // Runs for objects created directly by type as well; without it, finalize could take a
    // zero-filled field for descriptor 0 and close it.
    ZIO_CHANNEL_SOCKET(obj)->fd = -1;
}

// Releases a descriptor that was never closed explicitly. There is no errp at this point, so a
// listener cleanup error is reported instead of returned, and the result of close is dropped.
static void zio_channel_socket_finalize(Object *obj)
{
    ZIOChannelSocket *ioc = ZIO_CHANNEL_SOCKET(obj);

    if (ioc->fd == -1) {
        return;
    }
    if (zio_channel_has_feature(ZIO_CHANNEL(ioc), ZIO_CHANNEL_FEATURE_LISTEN)) {
        Error *err = nullptr;
        socket_listen_cleanup(ioc->fd, &err);
        if (err) {
            error_report_err(err);
        }
    }
    zuvo_socket_unselect_nofail(ioc->fd);
    close(ioc->fd);
    ioc->fd = -1;
}

static void zio_channel_socket_class_init(ObjectClass *klass, const void *)
{
    ZIOChannelClass *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    // The table has no seek entry, since a socket has no position.
    ioc_klass->io_writev = zio_channel_socket_writev;
    ioc_klass->io_readv = zio_channel_socket_readv;
    ioc_klass->io_set_blocking = zio_channel_socket_set_blocking;
    ioc_klass->io_close = zio_channel_socket_close;
    ioc_klass->io_shutdown = zio_channel_socket_shutdown;
    ioc_klass->io_set_cork = zio_channel_socket_set_cork;
    ioc_klass->io_set_delay = zio_channel_socket_set_delay;
    ioc_klass->io_create_watch = zio_channel_socket_create_watch;
    ioc_klass->io_set_aio_fd_handler = zio_channel_socket_set_aio_fd_handler;
    ioc_klass->io_peerpid = zio_channel_socket_get_peerpid;
}

static void zio_channel_socket_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZIO_CHANNEL_SOCKET,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(ZIOChannelSocket),
        .instance_init = zio_channel_socket_init,
        .instance_finalize = zio_channel_socket_finalize,
        .class_init = zio_channel_socket_class_init,
    };
    type_register_static(&info);
}

type_init(zio_channel_socket_register_types)
