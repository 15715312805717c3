// Watch sources over descriptors.  The socket watch polls the socket
// itself (this host's main loop can), and its check repeats the zero-timeout
// readiness test, so a stale wake-up only costs one check.
#include "util/osdep.h"

#include "io/channel-watch.h"
#include "io/ready-watch.h"

namespace {

struct ZIOChannelFDSource {
    GSource parent;
    GPollFD fd;
    ZIOChannel *ioc;
    GIOCondition condition;
};

struct ZIOChannelFDPairSource {
    GSource parent;
    GPollFD fdread;
    GPollFD fdwrite;
    ZIOChannel *ioc;
    GIOCondition condition;
};

struct ZIOChannelSocketSource {
    GSource parent;
    GPollFD fd;
    ZIOChannel *ioc;
    int socket;
    int revents;
    GIOCondition condition;
};

constexpr int kSelectConditions = G_IO_IN | G_IO_OUT | G_IO_PRI;
// A socket watch also reports the peer's hang-up when asked for it.
constexpr int kSocketConditions = kSelectConditions | G_IO_HUP;

template <typename S> S *source_of(GSource *source)
{
    return reinterpret_cast<S *>(source);
}

gboolean prepare_never_ready(GSource *, gint *timeout)
{
    *timeout = -1;
    return FALSE;
}

gboolean dispatch_with(GSource *source, GSourceFunc callback, gpointer user_data, ZIOChannel *ioc,
                       GIOCondition ready)
{
    (void)source;
    ZIOChannelFunc func =
        reinterpret_cast<ZIOChannelFunc>(reinterpret_cast<void (*)(void)>(callback));
    return func(ioc, ready, user_data);
}

// ---- One descriptor ----

gboolean fd_source_check(GSource *source)
{
    auto *s = source_of<ZIOChannelFDSource>(source);
    return s->fd.revents & s->condition;
}

gboolean fd_source_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    auto *s = source_of<ZIOChannelFDSource>(source);
    return dispatch_with(source, callback, user_data, s->ioc,
                         GIOCondition(s->fd.revents & s->condition));
}

void fd_source_finalize(GSource *source)
{
    object_unref(OBJECT(source_of<ZIOChannelFDSource>(source)->ioc));
}

GSourceFuncs fd_source_funcs = {
    .prepare = prepare_never_ready,
    .check = fd_source_check,
    .dispatch = fd_source_dispatch,
    .finalize = fd_source_finalize,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

// ---- A read and a write descriptor ----

GIOCondition fd_pair_ready(ZIOChannelFDPairSource *s)
{
    return GIOCondition((s->fdread.revents | s->fdwrite.revents) & s->condition);
}

gboolean fd_pair_source_check(GSource *source)
{
    return fd_pair_ready(source_of<ZIOChannelFDPairSource>(source)) != 0;
}

gboolean fd_pair_source_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    auto *s = source_of<ZIOChannelFDPairSource>(source);
    return dispatch_with(source, callback, user_data, s->ioc, fd_pair_ready(s));
}

void fd_pair_source_finalize(GSource *source)
{
    object_unref(OBJECT(source_of<ZIOChannelFDPairSource>(source)->ioc));
}

GSourceFuncs fd_pair_source_funcs = {
    .prepare = prepare_never_ready,
    .check = fd_pair_source_check,
    .dispatch = fd_pair_source_dispatch,
    .finalize = fd_pair_source_finalize,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

// ---- A socket ----

// What select with a zero timeout reports for SOCKET among CONDITION.
int socket_select_now(int socket, GIOCondition condition)
{
    GPollFD p = {.fd = socket, .events = gushort(condition & kSelectConditions), .revents = 0};
    int r;
    do {
        r = g_poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
        return 0;
    }
    int revents = 0;
    // The read set holds a socket at end of stream or in error as well, the
    // write set one in error.
    if ((condition & G_IO_IN) && (p.revents & (G_IO_IN | G_IO_HUP | G_IO_ERR))) {
        revents |= G_IO_IN;
    }
    if ((condition & G_IO_OUT) && (p.revents & (G_IO_OUT | G_IO_ERR))) {
        revents |= G_IO_OUT;
    }
    if ((condition & G_IO_PRI) && (p.revents & G_IO_PRI)) {
        revents |= G_IO_PRI;
    }
    if ((condition & G_IO_HUP) && (p.revents & G_IO_HUP)) {
        revents |= G_IO_HUP;
    }
    return revents;
}

gboolean socket_source_check(GSource *source)
{
    auto *s = source_of<ZIOChannelSocketSource>(source);
    if ((s->condition & kSocketConditions) == 0) {
        return FALSE;
    }
    s->revents = socket_select_now(s->socket, s->condition);
    return s->revents != 0;
}

gboolean socket_source_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    auto *s = source_of<ZIOChannelSocketSource>(source);
    return dispatch_with(source, callback, user_data, s->ioc, GIOCondition(s->revents));
}

void socket_source_finalize(GSource *source)
{
    object_unref(OBJECT(source_of<ZIOChannelSocketSource>(source)->ioc));
}

GSourceFuncs socket_source_funcs = {
    .prepare = prepare_never_ready,
    .check = socket_source_check,
    .dispatch = socket_source_dispatch,
    .finalize = socket_source_finalize,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

// ---- Memory-backed kinds ----

struct ZIOChannelReadySource {
    GSource parent;
    ZIOChannel *ioc;
    GIOCondition condition; // what is ready: requested & the kind's ready set
};

gboolean ready_source_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return source_of<ZIOChannelReadySource>(source)->condition != 0;
}

gboolean ready_source_check(GSource *source)
{
    return source_of<ZIOChannelReadySource>(source)->condition != 0;
}

gboolean ready_source_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    auto *s = source_of<ZIOChannelReadySource>(source);
    return dispatch_with(source, callback, user_data, s->ioc, s->condition);
}

void ready_source_finalize(GSource *source)
{
    object_unref(OBJECT(source_of<ZIOChannelReadySource>(source)->ioc));
}

GSourceFuncs ready_source_funcs = {
    .prepare = ready_source_prepare,
    .check = ready_source_check,
    .dispatch = ready_source_dispatch,
    .finalize = ready_source_finalize,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

} // namespace

GSource *zio_channel_create_ready_watch(ZIOChannel *ioc, GIOCondition condition, GIOCondition ready)
{
    GSource *source = g_source_new(&ready_source_funcs, sizeof(ZIOChannelReadySource));
    auto *s = source_of<ZIOChannelReadySource>(source);

    s->ioc = ioc;
    object_ref(OBJECT(ioc));
    s->condition = GIOCondition(condition & ready);
    return source;
}

GSource *zio_channel_create_fd_watch(ZIOChannel *ioc, int fd, GIOCondition condition)
{
    GSource *source = g_source_new(&fd_source_funcs, sizeof(ZIOChannelFDSource));
    auto *s = source_of<ZIOChannelFDSource>(source);

    s->ioc = ioc;
    object_ref(OBJECT(ioc));
    s->condition = condition;
    s->fd.fd = fd;
    s->fd.events = gushort(condition);
    g_source_add_poll(source, &s->fd);
    return source;
}

GSource *zio_channel_create_fd_pair_watch(ZIOChannel *ioc, int fdread, int fdwrite,
                                          GIOCondition condition)
{
    GSource *source = g_source_new(&fd_pair_source_funcs, sizeof(ZIOChannelFDPairSource));
    auto *s = source_of<ZIOChannelFDPairSource>(source);

    s->ioc = ioc;
    object_ref(OBJECT(ioc));
    s->condition = condition;
    s->fdread.fd = fdread;
    s->fdread.events = gushort(condition & G_IO_IN);
    s->fdwrite.fd = fdwrite;
    s->fdwrite.events = gushort(condition & G_IO_OUT);
    g_source_add_poll(source, &s->fdread);
    g_source_add_poll(source, &s->fdwrite);
    return source;
}

GSource *zio_channel_create_socket_watch(ZIOChannel *ioc, int sockfd, GIOCondition condition)
{
    GSource *source = g_source_new(&socket_source_funcs, sizeof(ZIOChannelSocketSource));
    auto *s = source_of<ZIOChannelSocketSource>(source);

    s->ioc = ioc;
    object_ref(OBJECT(ioc));
    s->condition = condition;
    s->socket = sockfd;
    s->revents = 0;
    s->fd.fd = sockfd;
    s->fd.events = gushort(condition & kSocketConditions);
    // Without a condition the check accepts, polling would only wake the
    // loop for hang-ups nobody asked for.
    if (s->fd.events) {
        g_source_add_poll(source, &s->fd);
    }
    return source;
}
