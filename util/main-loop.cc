// The main loop: the main and I/O-handler contexts as sources of GLib's
// default main context, Windows wait objects, polling callbacks and poll
// notifiers.  It holds the BZL and the replay mutex except while it sleeps,
// and releases and takes them back in a fixed order.
#include "util/osdep.h"
#include "util/main-loop.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/notify.h"
#include "util/timer.h"
#include "accel/tcg/icount.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "system/cpu-timers.h"
#include "system/runstate.h"
#include "compat/win32/win32.h"

AioContext *zuvo_aio_context;
static ZUVOBH *zuvo_notify_bh;
static GArray *gpollfds;
static NotifierList main_loop_poll_notifiers = NOTIFIER_LIST_INITIALIZER(main_loop_poll_notifiers);

static void notify_event_cb(void *) {}

// The thread whose wait in the main loop returned last, until the loop next
// reads its timers' deadline (cleared just before that read).  Whoever runs
// the loop next does that read before sleeping, so a timer that thread arms
// meanwhile needs no wake; one armed on another thread, or between the read
// and the wait, does.
static const char *main_loop_deadline_reader;
static thread_local char main_loop_thread_mark;

bool main_loop_reads_deadline_next(void)
{
    return zatomic_read(&main_loop_deadline_reader) == &main_loop_thread_mark;
}

AioContext *zuvo_get_aio_context(void)
{
    return zuvo_aio_context;
}

void zuvo_notify_event(void)
{
    if (!zuvo_aio_context) {
        return;
    }
    zuvo_bh_schedule(zuvo_notify_bh);
}

// Every aio_poll asks for this context, on whatever thread it runs: it is
// created exactly once (a local static's initialisation is thread-safe).
static AioContext *iohandler_ctx(void)
{
    static AioContext *const ctx = aio_context_new(&error_abort);
    return ctx;
}

AioContext *iohandler_get_aio_context(void)
{
    return iohandler_ctx();
}

GSource *iohandler_get_g_source(void)
{
    return aio_get_g_source(iohandler_ctx());
}

int zuvo_init_main_loop(Error **errp)
{
    zuvo_init_clocks(zuvo_timer_notify_cb);

    zuvo_aio_context = aio_context_new(errp);
    if (!zuvo_aio_context) {
        return -EMFILE;
    }
    zuvo_set_current_aio_context(zuvo_aio_context);
    zuvo_notify_bh = zuvo_bh_new(notify_event_cb, nullptr);
    gpollfds = g_array_new(FALSE, FALSE, sizeof(GPollFD));

    GSource *src = aio_get_g_source(zuvo_aio_context);
    g_source_set_name(src, "aio-context");
    g_source_attach(src, nullptr);
    g_source_unref(src);

    src = iohandler_get_g_source();
    g_source_set_name(src, "io-handler");
    g_source_attach(src, nullptr);
    g_source_unref(src);
    return 0;
}

ZUVOBH *zuvo_bh_new_full(ZEMUBHFunc *cb, void *opaque, const char *name,
                         MemReentrancyGuard *reentrancy_guard)
{
    return aio_bh_new_full(zuvo_aio_context, cb, opaque, name, reentrancy_guard);
}

void zuvo_set_fd_handler(int fd, IOHandler *fd_read, IOHandler *fd_write, void *opaque)
{
    aio_set_fd_handler(iohandler_ctx(), fd, fd_read, fd_write, nullptr, nullptr, opaque);
}

void event_notifier_set_handler(EventNotifier *e, EventNotifierHandler *handler)
{
    aio_set_event_notifier(iohandler_ctx(), e, handler, nullptr, nullptr);
}

void main_loop_poll_add_notifier(Notifier *notify)
{
    notifier_list_add(&main_loop_poll_notifiers, notify);
}

void main_loop_poll_remove_notifier(Notifier *notify)
{
    notifier_remove(notify);
}

// ---- polling callbacks ----

typedef struct PollingEntry {
    PollingFunc *func = nullptr;
    void *opaque = nullptr;
    struct PollingEntry *next = nullptr;
} PollingEntry;

static PollingEntry *first_polling_entry;

int zuvo_add_polling_cb(PollingFunc *func, void *opaque)
{
    PollingEntry *pe = g_new0(PollingEntry, 1);
    pe->func = func;
    pe->opaque = opaque;
    PollingEntry **ppe;
    for (ppe = &first_polling_entry; *ppe != nullptr; ppe = &(*ppe)->next) {
    }
    *ppe = pe;
    return 0;
}

void zuvo_del_polling_cb(PollingFunc *func, void *opaque)
{
    for (PollingEntry **ppe = &first_polling_entry; *ppe != nullptr; ppe = &(*ppe)->next) {
        PollingEntry *pe = *ppe;
        if (pe->func == func && pe->opaque == opaque) {
            *ppe = pe->next;
            g_free(pe);
            break;
        }
    }
}

// ---- wait objects ----

typedef struct WaitObjects {
    int num = 0;
    int revents[MAXIMUM_WAIT_OBJECTS] = {};
    HANDLE events[MAXIMUM_WAIT_OBJECTS] = {};
    WaitObjectFunc *func[MAXIMUM_WAIT_OBJECTS] = {};
    void *opaque[MAXIMUM_WAIT_OBJECTS] = {};
} WaitObjects;

static WaitObjects wait_objects;

int zuvo_add_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque)
{
    WaitObjects *w = &wait_objects;

    if (w->num >= MAXIMUM_WAIT_OBJECTS) {
        return -1;
    }
    for (int i = 0; i < w->num; i++) {
        if (w->events[i] == handle) {
            return -1;
        }
    }
    w->events[w->num] = handle;
    w->func[w->num] = func;
    w->opaque[w->num] = opaque;
    w->revents[w->num] = 0;
    w->num++;
    return 0;
}

void zuvo_del_wait_object(HANDLE handle, WaitObjectFunc *, void *)
{
    WaitObjects *w = &wait_objects;
    bool found = false;

    for (int i = 0; i < w->num; i++) {
        if (w->events[i] == handle) {
            found = true;
        }
        if (found && i < w->num - 1) {
            w->events[i] = w->events[i + 1];
            w->func[i] = w->func[i + 1];
            w->opaque[i] = w->opaque[i + 1];
            w->revents[i] = w->revents[i + 1];
        }
    }
    if (found) {
        w->num--;
    }
}

// ---- one iteration ----

// Capacity of a Winsock fd set.
static constexpr unsigned FD_SETSIZE_WINSOCK = 64;

// Where the next select starts in the records: with more records than a
// set holds, the window moves on to the first record left out, so every
// record is tested within a bounded number of iterations.
static guint select_window_start;

// Zero time-out readiness of the notifiers' extra poll records, as the
// Winsock select over read, write and exception sets reports it.  Returns
// the select result: ready sockets, 0, or negative on failure.
static int main_loop_select_pollfds(GArray *pollfds)
{
    GPollFD fds[3 * FD_SETSIZE_WINSOCK];
    unsigned n = 0, nread = 0, nwrite = 0, nexcept = 0;
    guint start = pollfds->len ? select_window_start % pollfds->len : 0;
    bool left_out = false;

    select_window_start = 0;
    for (guint k = 0; k < pollfds->len; k++) {
        guint i = (start + k) % pollfds->len;
        GPollFD *pfd = &g_array_index(pollfds, GPollFD, i);
        gushort want = 0;
        if ((pfd->events & G_IO_IN) && nread < FD_SETSIZE_WINSOCK) {
            want |= G_IO_IN;
        }
        if ((pfd->events & G_IO_OUT) && nwrite < FD_SETSIZE_WINSOCK) {
            want |= G_IO_OUT;
        }
        if ((pfd->events & G_IO_PRI) && nexcept < FD_SETSIZE_WINSOCK) {
            want |= G_IO_PRI;
        }
        if (!left_out && (pfd->events & (G_IO_IN | G_IO_OUT | G_IO_PRI)) != want) {
            left_out = true;
            select_window_start = i;
        }
        unsigned j;
        for (j = 0; j < n && fds[j].fd != pfd->fd; j++) {
        }
        if (j == n) {
            if (!want) {
                continue;
            }
            fds[n++] = GPollFD{.fd = pfd->fd, .events = 0, .revents = 0};
        }
        gushort added = want & ~fds[j].events;
        fds[j].events |= added;
        nread += !!(added & G_IO_IN);
        nwrite += !!(added & G_IO_OUT);
        nexcept += !!(added & G_IO_PRI);
    }
    if (!n) {
        return 0;
    }

    int ret = g_poll(fds, n, 0);
    if (ret <= 0) {
        return ret;
    }
    int ready = 0;
    for (unsigned j = 0; j < n; j++) {
        if (fds[j].revents & (G_IO_NVAL)) {
            // select fails as a whole on a descriptor that is not a socket.
            return -1;
        }
        if (fds[j].revents & G_IO_IN) {
            ready++;
        }
        if (fds[j].revents & G_IO_OUT) {
            ready++;
        }
        if (fds[j].revents & G_IO_PRI) {
            ready++;
        }
    }
    for (guint i = 0; i < pollfds->len; i++) {
        GPollFD *pfd = &g_array_index(pollfds, GPollFD, i);
        pfd->revents = 0;
        for (unsigned j = 0; j < n; j++) {
            if (fds[j].fd == pfd->fd) {
                gushort got = fds[j].revents;
                // Hang-ups and errors read as readable, as select reports them.
                if (got & (G_IO_HUP | G_IO_ERR)) {
                    got |= G_IO_IN;
                }
                pfd->revents = got & (G_IO_IN | G_IO_OUT | G_IO_PRI) & pfd->events;
            }
        }
    }
    return ready;
}

static int max_priority;

static int os_host_main_loop_wait(int64_t timeout)
{
    GMainContext *context = g_main_context_default();
    GPollFD poll_fds[1024 * 2]; // this is probably overkill
    gint poll_timeout;
    int64_t poll_timeout_ns;
    WaitObjects *w = &wait_objects;
    int ret = 0;

    g_main_context_acquire(context);

    // Polling callbacks that report work skip the wait altogether.
    int polled = 0;
    for (PollingEntry *pe = first_polling_entry; pe != nullptr; pe = pe->next) {
        polled |= pe->func(pe->opaque);
    }
    if (polled != 0) {
        g_main_context_release(context);
        return polled;
    }

    int select_ret = main_loop_select_pollfds(gpollfds);
    if (select_ret != 0) {
        timeout = 0;
    }

    g_main_context_prepare(context, &max_priority);
    guint n_poll_fds = (guint)g_main_context_query(context, max_priority, &poll_timeout,
                                                   poll_fds, ARRAY_SIZE(poll_fds));
    assert(n_poll_fds + w->num <= ARRAY_SIZE(poll_fds));

    for (int i = 0; i < w->num; i++) {
        poll_fds[n_poll_fds + i].fd = zuvo_win32_handle_fd(w->events[i]);
        poll_fds[n_poll_fds + i].events = G_IO_IN;
        poll_fds[n_poll_fds + i].revents = 0;
    }

    if (poll_timeout < 0) {
        poll_timeout_ns = -1;
    } else {
        poll_timeout_ns = (int64_t)poll_timeout * (int64_t)SCALE_MS;
    }
    poll_timeout_ns = zuvo_soonest_timeout(poll_timeout_ns, timeout);

    bzl_unlock();
    replay_mutex_unlock();

    int g_poll_ret = zuvo_poll_ns(poll_fds, n_poll_fds + w->num, poll_timeout_ns);
    zatomic_set(&main_loop_deadline_reader, (const char *)&main_loop_thread_mark);

    replay_mutex_lock();
    bzl_lock();

    if (g_poll_ret > 0) {
        for (int i = 0; i < w->num; i++) {
            w->revents[i] = poll_fds[n_poll_fds + i].revents;
        }
        // A callback may unregister objects: re-read the count each time.
        // As a Windows wait does, the object is taken before its callback
        // runs: one count of a semaphore, the signal of an automatic-reset
        // event (a manual-reset event stays signalled); one that another
        // waiter took first runs nothing.
        for (int i = 0; i < w->num; i++) {
            if (w->revents[i] && w->func[i] &&
                WaitForSingleObject(w->events[i], 0) == WAIT_OBJECT_0) {
                w->func[i](w->opaque[i]);
            }
        }
    }

    if (g_main_context_check(context, max_priority, poll_fds, n_poll_fds)) {
        g_main_context_dispatch(context);
    }

    g_main_context_release(context);
    ret = select_ret || g_poll_ret;
    return ret;
}

void main_loop_wait(int nonblocking)
{
    MainLoopPoll mlpoll = {
        .state = MAIN_LOOP_POLL_FILL,
        .timeout = UINT32_MAX,
        .pollfds = gpollfds,
    };

    if (nonblocking) {
        mlpoll.timeout = 0;
    }

    // Poll notifiers fill gpollfds afresh every iteration.
    g_array_set_size(gpollfds, 0);
    notifier_list_notify(&main_loop_poll_notifiers, &mlpoll);

    int64_t timeout_ns;
    if (mlpoll.timeout == UINT32_MAX) {
        timeout_ns = -1;
    } else {
        timeout_ns = (uint64_t)mlpoll.timeout * (int64_t)SCALE_MS;
    }
    zatomic_set(&main_loop_deadline_reader, (const char *)nullptr);
    timeout_ns = zuvo_soonest_timeout(timeout_ns, timerlistgroup_deadline_ns(&main_loop_tlg));

    int ret = os_host_main_loop_wait(timeout_ns);
    mlpoll.state = ret < 0 ? MAIN_LOOP_POLL_ERR : MAIN_LOOP_POLL_OK;
    notifier_list_notify(&main_loop_poll_notifiers, &mlpoll);

    if (use_icount) {
        icount_start_warp_timer();
    }

    zuvo_clock_run_all_timers();
}

// ---- process set-up ----

static TIMECAPS mm_tc;

static void mm_cleanup(void)
{
    timeEndPeriod(mm_tc.wPeriodMin);
}

// Raises the timer resolution for the whole run; restored at exit.
static void mm_start_timer(void)
{
    timeGetDevCaps(&mm_tc, sizeof(mm_tc));
    timeBeginPeriod(mm_tc.wPeriodMin);
    atexit(mm_cleanup);
}

// Runs on the console's own handler thread, not in signal context.  On
// Windows the process ends soon after the handler returns, so it waits to
// give the main loop time for an orderly shutdown.
static BOOL zuvo_ctrl_handler(DWORD)
{
    zuvo_system_shutdown_request(SHUTDOWN_CAUSE_HOST_SIGNAL);
    Sleep(10000);
    return TRUE;
}

void os_setup_early_signal_handling(void)
{
    SetConsoleCtrlHandler(zuvo_ctrl_handler, TRUE);
    mm_start_timer();
}

void os_set_line_buffering(void)
{
    setbuf(stdout, nullptr);
    setbuf(stderr, nullptr);
}
