// The Windows half of an event-loop context: handlers for event objects and
// sockets, and one loop iteration.  A context waits for all its event
// handles at once (at most 64); every socket's network events are bound to
// the context's own notifier event, and readiness is then found out with a
// zero time-out poll of the sockets.
#include "util/osdep.h"
#include "util/aio.h"
#include "util/sockets.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "util/osdep-host.h"
#include "compat/win32/win32.h"

struct AioHandler {
    EventNotifier *e = nullptr;
    IOHandler *io_read = nullptr;
    IOHandler *io_write = nullptr;
    EventNotifierHandler *io_notify = nullptr;
    GPollFD pfd = {};
    int deleted = 0;
    void *opaque = nullptr;
    ZLIST_ENTRY(AioHandler) node = {};
};

// Winsock network-event masks bound for reading and for writing.
static constexpr long AIO_READ_EVENTS = FD_READ | FD_ACCEPT | FD_CLOSE;
static constexpr long AIO_WRITE_EVENTS = FD_WRITE | FD_CONNECT;
static_assert(AIO_READ_EVENTS == 0x29 && AIO_WRITE_EVENTS == 0x12);

// Capacity of a Winsock fd set.
static constexpr unsigned FD_SETSIZE_WINSOCK = 64;

// Unlinks NODE from the poll set and the list, or only marks it deleted
// while a walker may still look at it.  list_lock is held as the lock.
static void aio_remove_fd_handler(AioContext *ctx, AioHandler *node)
{
    // A socket handler polls through the context's notifier, which stays.
    if (node->io_notify && !g_source_is_destroyed(&ctx->source)) {
        g_source_remove_poll(&ctx->source, &node->pfd);
    }
    if (node->io_read || node->io_write) {
        // The socket no longer signals this context's notifier; another
        // context's selection of it stays.
        zuvo_socket_select_nofail((int)node->pfd.fd, event_notifier_get_handle(&ctx->notifier), 0);
    }

    if (zuvo_lockcnt_count(&ctx->list_lock)) {
        node->deleted = 1;
        node->pfd.revents = 0;
    } else {
        ZLIST_REMOVE(node, node);
        g_free(node);
    }
}

static AioHandler *aio_find_live_socket(AioContext *ctx, int fd)
{
    AioHandler *node;
    ZLIST_FOREACH(node, &ctx->aio_handlers, node) {
        if (node->pfd.fd == fd && !node->deleted && !node->io_notify) {
            return node;
        }
    }
    return nullptr;
}

void aio_set_fd_handler(AioContext *ctx, int fd, IOHandler *io_read, IOHandler *io_write,
                        AioPollFn *, IOHandler *, void *opaque)
{
    if (!fd_is_socket(fd)) {
        error_report("fd=%d is not a socket, AIO implementation is missing", fd);
        return;
    }

    zuvo_lockcnt_lock(&ctx->list_lock);
    AioHandler *old_node = aio_find_live_socket(ctx, fd);

    if (io_read || io_write) {
        AioHandler *node = g_new0(AioHandler, 1);
        *node = AioHandler{};
        node->pfd.fd = fd;
        node->io_read = io_read;
        node->io_write = io_write;
        node->opaque = opaque;
        node->e = &ctx->notifier;
        ZLIST_INSERT_HEAD(&ctx->aio_handlers, node, node);

        long bitmask = 0;
        if (io_read) {
            bitmask |= AIO_READ_EVENTS;
        }
        if (io_write) {
            bitmask |= AIO_WRITE_EVENTS;
        }
        if (old_node) {
            // Unbind the old node first: binding again replaces its events.
            old_node->io_read = nullptr;
            old_node->io_write = nullptr;
            aio_remove_fd_handler(ctx, old_node);
            old_node = nullptr;
        }
        zuvo_socket_select_nofail(fd, event_notifier_get_handle(&ctx->notifier), bitmask);
    }
    if (old_node) {
        aio_remove_fd_handler(ctx, old_node);
    }

    zuvo_lockcnt_unlock(&ctx->list_lock);
    aio_notify(ctx);
}

void aio_set_event_notifier(AioContext *ctx, EventNotifier *e, EventNotifierHandler *io_notify,
                            AioPollFn *, EventNotifierHandler *)
{
    zuvo_lockcnt_lock(&ctx->list_lock);
    AioHandler *node;
    ZLIST_FOREACH(node, &ctx->aio_handlers, node) {
        if (node->e == e && !node->deleted && node->io_notify) {
            break;
        }
    }

    if (!io_notify) {
        if (node) {
            aio_remove_fd_handler(ctx, node);
        }
    } else if (node) {
        node->io_notify = io_notify;
    } else {
        node = g_new0(AioHandler, 1);
        *node = AioHandler{};
        node->e = e;
        // GLib polls the descriptor that reads ready while the event is set.
        node->pfd.fd = event_notifier_get_fd(e);
        node->pfd.events = G_IO_IN;
        node->io_notify = io_notify;
        ZLIST_INSERT_HEAD(&ctx->aio_handlers, node, node);
        g_source_add_poll(&ctx->source, &node->pfd);
    }

    zuvo_lockcnt_unlock(&ctx->list_lock);
    aio_notify(ctx);
}

void aio_set_event_notifier_poll(AioContext *, EventNotifier *, EventNotifierHandler *,
                                 EventNotifierHandler *)
{
}

static bool aio_is_live_socket(const AioHandler *node)
{
    return !node->deleted && (node->io_read || node->io_write);
}

// Adds NODE's socket to the read and write sets of FDS unless they are
// full; false when a direction it asks for no longer fits.
static bool aio_select_add(GPollFD *fds, unsigned *n, unsigned *nread, unsigned *nwrite,
                           const AioHandler *node)
{
    bool want_rd = node->io_read, want_wr = node->io_write;
    bool rd = want_rd && *nread < FD_SETSIZE_WINSOCK;
    bool wr = want_wr && *nwrite < FD_SETSIZE_WINSOCK;
    unsigned i;
    // A socket already present in a set is not added twice.
    for (i = 0; i < *n && fds[i].fd != node->pfd.fd; i++) {
    }
    if (i == *n) {
        if (!rd && !wr) {
            return false;
        }
        fds[i] = GPollFD{.fd = node->pfd.fd, .events = 0, .revents = 0};
        (*n)++;
    }
    if (rd && !(fds[i].events & G_IO_IN)) {
        fds[i].events |= G_IO_IN;
        (*nread)++;
    }
    if (wr && !(fds[i].events & G_IO_OUT)) {
        fds[i].events |= G_IO_OUT;
        (*nwrite)++;
    }
    return rd == want_rd && wr == want_wr;
}

// Zero time-out readiness of the socket handlers, up to 64 sockets per
// direction as a Winsock fd set holds.  With more sockets than that, the
// sets are a window over the handler list that moves on by one set's worth
// each time: every socket is checked within a few iterations, and a socket
// outside the window cannot keep the loop from ever serving it.
bool aio_prepare(AioContext *ctx)
{
    GPollFD fds[2 * FD_SETSIZE_WINSOCK];
    unsigned nread = 0, nwrite = 0, n = 0;
    bool have_select_revents = false;

    zuvo_lockcnt_inc(&ctx->list_lock);

    AioHandler *node;
    unsigned live = 0;
    ZLIST_FOREACH(node, &ctx->aio_handlers, node) {
        live += aio_is_live_socket(node);
    }
    unsigned start = live ? ctx->select_start % live : 0;
    unsigned next_start = 0;
    // Two passes over the list: from the window's start to the end, then
    // from the newest handler up to the start.
    for (unsigned pass = 0, index = 0; pass < 2 && !next_start; pass++, index = 0) {
        ZLIST_FOREACH(node, &ctx->aio_handlers, node) {
            if (!aio_is_live_socket(node)) {
                continue;
            }
            unsigned here = index++;
            if (pass == 0 ? here < start : here >= start) {
                continue;
            }
            if (!aio_select_add(fds, &n, &nread, &nwrite, node)) {
                // The sets are full: the next window starts here.
                next_start = here ? here : live;
                break;
            }
        }
    }
    ctx->select_start = next_start % (live ? live : 1);

    int ready = n ? g_poll(fds, n, 0) : 0;
    ZLIST_FOREACH(node, &ctx->aio_handlers, node) {
        // Sockets outside the window report nothing this time.
        if (ready <= 0) {
            if (aio_is_live_socket(node)) {
                node->pfd.revents = 0;
            }
            continue;
        }
        node->pfd.revents = 0;
        if (!aio_is_live_socket(node)) {
            continue;
        }
        for (unsigned i = 0; i < n; i++) {
            if (fds[i].fd != node->pfd.fd) {
                continue;
            }
            // Hang-ups and errors read as readable, as select reports them.
            if ((fds[i].events & G_IO_IN) && (fds[i].revents & (G_IO_IN | G_IO_HUP | G_IO_ERR))) {
                node->pfd.revents |= G_IO_IN;
            }
            if ((fds[i].events & G_IO_OUT) && (fds[i].revents & (G_IO_OUT | G_IO_ERR))) {
                node->pfd.revents |= G_IO_OUT;
            }
        }
        if (node->pfd.revents) {
            have_select_revents = true;
        }
    }

    zuvo_lockcnt_dec(&ctx->list_lock);
    return have_select_revents;
}

bool aio_pending(AioContext *ctx)
{
    bool result = false;

    zuvo_lockcnt_inc(&ctx->list_lock);
    AioHandler *node;
    ZLIST_FOREACH(node, &ctx->aio_handlers, node) {
        if (node->pfd.revents && node->io_notify) {
            result = true;
            break;
        }
        if ((node->pfd.revents & G_IO_IN) && node->io_read) {
            result = true;
            break;
        }
        if ((node->pfd.revents & G_IO_OUT) && node->io_write) {
            result = true;
            break;
        }
    }
    zuvo_lockcnt_dec(&ctx->list_lock);
    return result;
}

// Frees NODE if this walker is the last one; list_lock is held as a counter.
static void aio_free_deleted_node(AioContext *ctx, AioHandler *node)
{
    if (node->deleted && zuvo_lockcnt_dec_if_lock(&ctx->list_lock)) {
        ZLIST_REMOVE(node, node);
        g_free(node);
        zuvo_lockcnt_inc_and_unlock(&ctx->list_lock);
    }
}

static bool aio_dispatch_handlers(AioContext *ctx, HANDLE event)
{
    bool progress = false;
    AioHandler *node, *tmp;

    ZLIST_FOREACH_SAFE(node, &ctx->aio_handlers, node, tmp) {
        int revents = node->pfd.revents;

        if (!node->deleted && node->io_notify &&
            (revents || event_notifier_get_handle(node->e) == event)) {
            node->pfd.revents = 0;
            node->io_notify(node->e);
            // The context's own notifier does not count as progress.
            if (node->e != &ctx->notifier) {
                progress = true;
            }
        }

        if (!node->deleted && (node->io_read || node->io_write)) {
            node->pfd.revents = 0;
            if ((revents & G_IO_IN) && node->io_read) {
                node->io_read(node->opaque);
                progress = true;
            }
            // io_read may have removed this very node: nothing of it runs then.
            if ((revents & G_IO_OUT) && node->io_write && !node->deleted) {
                node->io_write(node->opaque);
                progress = true;
            }
            // The handlers may have removed this very node meanwhile.
            if (!node->deleted && event == event_notifier_get_handle(&ctx->notifier)) {
                WSANETWORKEVENTS ev = {};
                WSAEnumNetworkEvents((SOCKET)node->pfd.fd, event, &ev);
                if (ev.lNetworkEvents) {
                    progress = true;
                }
            }
        }

        aio_free_deleted_node(ctx, node);
    }
    return progress;
}

void aio_dispatch(AioContext *ctx)
{
    zuvo_lockcnt_inc(&ctx->list_lock);
    aio_bh_poll(ctx);
    aio_dispatch_handlers(ctx, INVALID_HANDLE_VALUE);
    zuvo_lockcnt_dec(&ctx->list_lock);
    timerlistgroup_run_timers(&ctx->tlg);
}

static DWORD aio_wait_timeout_ms(int64_t ns)
{
    int ms = zuvo_timeout_ns_to_ms(ns);
    return ms < 0 ? INFINITE : (DWORD)ms;
}

bool aio_poll(AioContext *ctx, bool blocking)
{
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    bool progress;

    // The I/O-handler context runs where the main context does.
    assert(in_aio_context_home_thread(ctx == iohandler_get_aio_context() ? zuvo_get_aio_context()
                                                                         : ctx));

    // Announce the sleep before computing the time-out; pairs with the
    // barrier in aio_notify.  An aio_notify that came before the
    // announcement signalled nothing, but left `notified` set: then this
    // iteration must not sleep, or a wake-up that changed no state the loop
    // re-checks (a flag its caller tests) would be lost.
    bool notified = false;
    if (blocking) {
        zatomic_set(&ctx->notify_me, zatomic_read(&ctx->notify_me) + 2);
        smp_mb();
        notified = zatomic_read(&ctx->notified);
    }

    zuvo_lockcnt_inc(&ctx->list_lock);
    bool have_select_revents = aio_prepare(ctx);

    unsigned count = 0;
    AioHandler *node;
    ZLIST_FOREACH(node, &ctx->aio_handlers, node) {
        if (!node->deleted && node->io_notify) {
            static_assert(MAXIMUM_WAIT_OBJECTS == 64);
            assert(count < 64);
            events[count++] = event_notifier_get_handle(node->e);
        }
    }
    assert(count > 0);

    DWORD timeout = 0;
    int64_t due = blocking ? aio_compute_timeout(ctx) : -1;
    if (blocking && !have_select_revents && !notified) {
        timeout = aio_wait_timeout_ms(due);
    }
    // A blocking poll with work due now (a bottom half, an expired timer)
    // makes progress without waiting: it skips the zero time-out look at
    // the handles, which the next poll takes.  Never twice in a row, so a
    // bottom half that keeps rescheduling itself starves no handle.
    bool skip_wait = blocking && due == 0 && !ctx->wait_skipped;
    ctx->wait_skipped = skip_wait;
    // One wait takes every handle signalled by then: each is served below
    // in index order, with no second wait for the ones left.
    uint64_t ready = 0;
    if (!skip_wait) {
        zuvo_win32_wait_any_ready(count, events, timeout, &ready);
    }
    if (blocking) {
        zatomic_set(&ctx->notify_me, zatomic_read(&ctx->notify_me) - 2);
        aio_notify_accept(ctx);
    }
    progress = aio_bh_poll(ctx);

    if (!ready && have_select_revents) {
        progress |= aio_dispatch_handlers(ctx, nullptr);
    }
    for (unsigned i = 0; i < count; i++) {
        if (ready & (uint64_t(1) << i)) {
            progress |= aio_dispatch_handlers(ctx, events[i]);
        }
    }

    zuvo_lockcnt_dec(&ctx->list_lock);
    progress |= timerlistgroup_run_timers(&ctx->tlg);
    return progress;
}

bool aio_context_setup(AioContext *)
{
    return true;
}

void aio_context_destroy(AioContext *) {}

void aio_context_set_poll_params(AioContext *, int64_t max_ns, int64_t, int64_t, int64_t,
                                 Error **errp)
{
    if (max_ns) {
        error_setg(errp, "AioContext polling is not implemented on Windows");
    }
}

void aio_context_set_aio_params(AioContext *, int64_t) {}
