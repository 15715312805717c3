// The poll-gated read watch of channel back ends and their send loop.  The
// outer source never dispatches: each main-loop iteration it asks the front
// end whether it can take bytes and arms or drops an inner channel watch, so
// a back end reads only what its owner can swallow.
#include "util/osdep.h"

#include "chardev/char-io.h"
#include "util/option.h"

namespace
{

struct IOWatchPoll {
    GSource parent;
    ZIOChannel *ioc;
    GSource *src;
    IOCanReadHandler *fd_can_read;
    GSourceFunc fd_read;
    void *opaque;
    GMainContext *context;
};

IOWatchPoll *io_watch_poll_from_source(GSource *source)
{
    return reinterpret_cast<IOWatchPoll *>(source);
}

void io_watch_poll_drop_inner(IOWatchPoll *iwp)
{
    zuvo_chr_source_clear(&iwp->src);
}

gboolean io_watch_poll_prepare(GSource *source, gint *timeout)
{
    IOWatchPoll *iwp = io_watch_poll_from_source(source);
    bool now_active = iwp->fd_can_read(iwp->opaque) > 0;
    bool was_active = iwp->src != nullptr;

    *timeout = -1;
    if (was_active == now_active) {
        return FALSE;
    }
    if (now_active) {
        iwp->src = zio_channel_create_watch(
            iwp->ioc, GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL));
        g_source_set_callback(iwp->src, iwp->fd_read, iwp->opaque, nullptr);
        g_source_attach(iwp->src, iwp->context);
    } else {
        io_watch_poll_drop_inner(iwp);
    }
    return FALSE;
}

gboolean io_watch_poll_check(GSource *)
{
    return FALSE;
}

gboolean io_watch_poll_dispatch(GSource *, GSourceFunc, gpointer)
{
    // Check never reports ready, so GLib never gets here.
    abort();
}

void io_watch_poll_finalize(GSource *source)
{
    IOWatchPoll *iwp = io_watch_poll_from_source(source);
    io_watch_poll_drop_inner(iwp);
    object_unref(OBJECT(iwp->ioc));
}

GSourceFuncs io_watch_poll_funcs = {
    .prepare = io_watch_poll_prepare,
    .check = io_watch_poll_check,
    .dispatch = io_watch_poll_dispatch,
    .finalize = io_watch_poll_finalize,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

} // namespace

GSource *io_add_watch_poll(Chardev *chr, ZIOChannel *ioc, IOCanReadHandler *fd_can_read,
                           ZIOChannelFunc fd_read, gpointer user_data, GMainContext *context)
{
    GSource *source = g_source_new(&io_watch_poll_funcs, sizeof(IOWatchPoll));
    IOWatchPoll *iwp = io_watch_poll_from_source(source);
    iwp->fd_can_read = fd_can_read;
    iwp->opaque = user_data;
    iwp->ioc = ioc;
    iwp->fd_read = reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)(void)>(fd_read));
    iwp->src = nullptr;
    iwp->context = context;
    object_ref(OBJECT(ioc));

    g_autofree char *name = g_strdup_printf("chardev-iowatch-%s", chr->label);
    g_source_set_name(source, name);
    g_source_attach(source, context);
    // The creation reference goes to the caller, whose remove_fd_in_watch
    // destroys the source and drops it.
    return source;
}

int io_channel_send_full(ZIOChannel *ioc, const void *buf, size_t len, int *fds, size_t nfds)
{
    size_t offset = 0;

    while (offset < len) {
        struct iovec iov = {
            .iov_base = const_cast<char *>(static_cast<const char *>(buf)) + offset,
            .iov_len = len - offset,
        };
        ssize_t ret = zio_channel_writev_full(ioc, &iov, 1, fds, nfds, 0, nullptr);
        if (ret == ZIO_CHANNEL_ERR_BLOCK) {
            if (offset) {
                return int(offset);
            }
            errno = EAGAIN;
            return -1;
        }
        if (ret < 0) {
            errno = EINVAL;
            return -1;
        }
        // Descriptors travel with the first bytes only.
        fds = nullptr;
        nfds = 0;
        offset += size_t(ret);
    }
    return int(offset);
}

int io_channel_send(ZIOChannel *ioc, const void *buf, size_t len)
{
    return io_channel_send_full(ioc, buf, len, nullptr, 0);
}

InetSocketAddress *zuvo_chr_inet_from_opts(ZuvoOpts *opts, const char *host, const char *port)
{
    InetSocketAddress *inet = g_new0(InetSocketAddress, 1);
    inet->host = g_strdup(host);
    inet->port = g_strdup(port);
    if (zuvo_opt_get(opts, "ipv4")) {
        inet->has_ipv4 = true;
        inet->ipv4 = zuvo_opt_get_bool(opts, "ipv4", false);
    }
    if (zuvo_opt_get(opts, "ipv6")) {
        inet->has_ipv6 = true;
        inet->ipv6 = zuvo_opt_get_bool(opts, "ipv6", false);
    }
    return inet;
}

void zuvo_chr_source_clear(GSource **source)
{
    if (*source) {
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = nullptr;
    }
}
