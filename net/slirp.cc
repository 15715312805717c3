// The "user" back end: glue between the network core and libslirp.  It
// turns the "-netdev user" options into the stack's configuration, carries
// frames both ways, lends the stack the virtual clock, timers and the main
// loop's polling, installs host and guest forwarding rules, saves and loads
// the stack's state and answers the monitor's usernet commands.
//
// Deliberate changes: "hostfwd_remove" refuses a port outside 0..65535
// instead of keeping its low 16 bits (which would remove another rule); a
// state section that ends early fails the load, though the stack itself
// would read the missing bytes as zeros.
//
// Threads: outside record/replay the stack and its host sockets live on an
// I/O thread of their own ("slirp-io"), which runs without the big lock.
// Every call into the stack holds the stack's lock; frames from the guest
// are handed over in order through a bounded list, and the stack's frames
// to the guest wait in a second list until a holder of the big lock (the
// I/O thread taking it for a batch, or whoever called into the stack while
// holding it) sends them on through the network core, whose queue holds
// them while the NIC cannot receive.  Lock order: the big lock before the
// stack's lock before the frame lists'; the I/O thread never waits for the
// big lock while it holds the stack's.  Under record/replay the stack
// stays in the main loop, where the replay's clock and event order rule.
//
// Host quirk: the stack's sockets are selected onto the main context's
// event, whose readiness is level-triggered here.  A selection of every
// event would keep the event signalled while any socket is merely writable
// (or readable while the guest is too slow to take more), and the loop would
// never sleep; so each fill renews a socket's selection from what the stack
// asked for in that fill.
#include "util/osdep.h"
#include "net/slirp.h"
#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "migration/register.h"
#include "migration/vmstate-register.h"
#include "migration/zuvo-file.h"
#include "monitor/monitor.h"
#include "net/eth.h"
#include "net/hub.h"
#include "system/runstate.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/queue.h"
#include "util/thread.h"
#include "util/timer.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "util/event-notifier.h"
#include "zapi/zapi-commands-net.h"
#include "zapi/zapi-types-net.h"
#include "zobject/zdict.h"
#include "zom/object.h"
#include "compat/win32/socket.h"

#include <slirp/libslirp.h>

#include <errno.h>

#include <atomic>
#include <deque>
#include <vector>

// The stack's saved-state layout this back end was written against.
static constexpr int SLIRP_STATE_VERSION = 4;

typedef struct SlirpState SlirpState;

typedef struct GuestFwd {
    CharFrontend hd;
    struct in_addr server;
    int port;
    Slirp *slirp;
    SlirpState *owner;
} GuestFwd;

// With this many frames waiting in the hand-over to the stack's thread the
// back end refuses the next one, so that the network core holds
// the guest's frames (and their senders) until the thread catches up.
static constexpr size_t SLIRP_HANDOVER_FRAMES = 1024;

typedef std::vector<uint8_t> SlirpFrame;

// The stack's own thread and what it shares (see the top).
struct SlirpIo {
    ZuvoMutex stack_lock;            // every call into the stack
    ZuvoMutex frames_lock;           // the two lists and `refused`
    std::deque<SlirpFrame> to_stack; // from the guest, oldest first
    std::deque<SlirpFrame> to_guest; // from the stack, oldest first
    bool refused = false;            // a frame was refused since the last flush
    bool sleeping = false;           // the thread waits and needs `wake` for new frames
    bool hold_for_read = false;      // `to_guest` waits for the thread's next read of the host
    EventNotifier wake;
    ZuvoThread thread;
    std::atomic<bool> stop{false};
    GArray *pollfds = nullptr; // the thread's own
};

typedef struct SlirpState {
    NetClientState nc;
    ZTAILQ_ENTRY(SlirpState) entry;
    Slirp *slirp;
    Notifier poll_notifier;
    Notifier exit_notifier;
    GSList *fwd;
    // Socket -> network events it is selected for now (see the top).
    GHashTable *selections;
    // The stack's thread; null while the stack runs in the main loop.
    SlirpIo *io;
} SlirpState;

static_assert(std::is_standard_layout_v<SlirpState>);

static ZTAILQ_HEAD(, SlirpState) slirp_stacks = ZTAILQ_HEAD_INITIALIZER(slirp_stacks);

// A forwarding rule from the command line, pending while its back end is
// created.
struct slirp_config_str {
    struct slirp_config_str *next;
    int flags;
    char str[1024];
};
#define SLIRP_CFG_HOSTFWD 1

static struct slirp_config_str *slirp_configs;

typedef struct SlirpTimer {
    ZUVOTimer *timer;
    Slirp *slirp;
    SlirpTimerId id;
    void *cb_opaque;
    SlirpState *state;
} SlirpTimer;

static SlirpState *slirp_state_of(NetClientState *nc)
{
    return container_of(nc, SlirpState, nc);
}

// Copies the text of *PP up to SEP (at most BUF_SIZE - 1 characters of it)
// into BUF and moves *PP past SEP; -1 when there is no SEP.
static int get_str_sep(char *buf, int buf_size, const char **pp, int sep)
{
    const char *p = *pp;
    const char *p1 = strchr(p, sep);
    if (!p1) {
        return -1;
    }
    size_t len = MIN((size_t)(p1 - p), (size_t)buf_size - 1);
    memcpy(buf, p, len);
    buf[len] = '\0';
    *pp = p1 + 1;
    return 0;
}

// ---- frames ----

// The hand-over of the stack's thread that is the calling thread, if any.
static thread_local const SlirpIo *current_io;

// Set on the calling thread when the stack asks for a new round of its
// thread (as it does once its send buffer has drained below the mark where
// it reads the host socket again).
static thread_local bool stack_kicked;

static bool on_stack_thread(const SlirpState *s)
{
    return s->io && current_io == s->io;
}

static ssize_t net_slirp_send_packet(const void *pkt, size_t pkt_len, void *opaque)
{
    SlirpState *s = static_cast<SlirpState *>(opaque);
    const uint8_t *bytes = static_cast<const uint8_t *>(pkt);
    if (!s->io) {
        // Short frames are padded where they reach a NIC, by the network core.
        return zuvo_send_packet(&s->nc, bytes, (int)pkt_len);
    }
    // Whoever holds the stack's lock now sends the frame on once it has
    // released it (net_slirp_deliver).
    zuvo_mutex_lock(&s->io->frames_lock);
    s->io->to_guest.emplace_back(bytes, bytes + pkt_len);
    zuvo_mutex_unlock(&s->io->frames_lock);
    return (ssize_t)pkt_len;
}

// Everything in LIST (one of IO's), taken at once.
static std::deque<SlirpFrame> net_slirp_take(SlirpIo *io, std::deque<SlirpFrame> *list)
{
    std::deque<SlirpFrame> batch;
    zuvo_mutex_lock(&io->frames_lock);
    batch.swap(*list);
    zuvo_mutex_unlock(&io->frames_lock);
    return batch;
}

// Sends the stack's frames for the guest on, oldest first.  The caller
// holds the big lock, which keeps two deliverers from interleaving.
static void net_slirp_deliver(SlirpState *s)
{
    std::deque<SlirpFrame> batch;
    while (!(batch = net_slirp_take(s->io, &s->io->to_guest)).empty()) {
        for (const SlirpFrame &f : batch) {
            zuvo_send_packet(&s->nc, f.data(), (int)f.size());
        }
    }
}

// Whether a client queue held for a refused frame may run again (and is
// to be flushed by the caller, who holds the big lock).
static bool net_slirp_take_refused(SlirpIo *io)
{
    zuvo_mutex_lock(&io->frames_lock);
    bool refused = io->refused && io->to_stack.size() < SLIRP_HANDOVER_FRAMES;
    if (refused) {
        io->refused = false;
    }
    zuvo_mutex_unlock(&io->frames_lock);
    return refused;
}

// Feeds the frames handed over from the guest to the stack; the caller
// holds the stack's lock.  Whether there were any.
static bool net_slirp_input_pending(SlirpState *s)
{
    bool any = false;
    std::deque<SlirpFrame> batch;
    while (!(batch = net_slirp_take(s->io, &s->io->to_stack)).empty()) {
        any = true;
        for (const SlirpFrame &f : batch) {
            slirp_input(s->slirp, f.data(), (int)f.size());
        }
    }
    return any;
}

// Delivers what the stack made for the guest and flushes a client queue
// held for a refused frame once there is room; the caller holds the big
// lock and not the stack's.
static void net_slirp_send_on(SlirpState *s)
{
    net_slirp_deliver(s);
    if (net_slirp_take_refused(s->io)) {
        zuvo_flush_queued_packets(&s->nc);
    }
}

static void net_slirp_stack_lock(SlirpState *s)
{
    if (s->io) {
        zuvo_mutex_lock(&s->io->stack_lock);
    }
}

// Releases the stack and sends on what it made for the guest meanwhile; the
// caller holds the big lock.
static void net_slirp_stack_unlock(SlirpState *s)
{
    if (s->io) {
        zuvo_mutex_unlock(&s->io->stack_lock);
        net_slirp_send_on(s);
    }
}

static bool net_slirp_handover_empty(SlirpIo *io)
{
    zuvo_mutex_lock(&io->frames_lock);
    bool empty = io->to_stack.empty();
    zuvo_mutex_unlock(&io->frames_lock);
    return empty;
}

// A TCP segment that only acknowledges (no data, no SYN, FIN or RST) asks
// the stack for no host-socket call, only perhaps for the next segments it
// holds for the guest.
static bool is_bare_tcp_ack(const uint8_t *buf, size_t size)
{
    if (size < 14) {
        return false;
    }
    uint16_t type = (uint16_t)(buf[12] << 8 | buf[13]);
    const uint8_t *ip = buf + 14;
    size_t left = size - 14;
    size_t ip_hdr = 0, ip_payload = 0;
    if (type == 0x0800 && left >= 20 && ip[9] == 6) {
        ip_hdr = (size_t)(ip[0] & 0xf) * 4;
        size_t total = (size_t)(ip[2] << 8 | ip[3]);
        if (ip_hdr < 20 || total < ip_hdr || total > left) {
            return false;
        }
        ip_payload = total - ip_hdr;
    } else if (type == 0x86dd && left >= 40 && ip[6] == 6) {
        ip_hdr = 40;
        ip_payload = (size_t)(ip[4] << 8 | ip[5]);
        if (ip_payload > left - ip_hdr) {
            return false;
        }
    } else {
        return false;
    }
    const uint8_t *tcp = ip + ip_hdr;
    if (ip_payload < 20) {
        return false;
    }
    size_t tcp_hdr = (size_t)(tcp[12] >> 4) * 4;
    return tcp_hdr >= 20 && tcp_hdr == ip_payload && (tcp[13] & 0x07) == 0 && (tcp[13] & 0x10);
}

static ssize_t net_slirp_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    SlirpState *s = slirp_state_of(nc);
    SlirpIo *io = s->io;
    if (!io) {
        slirp_input(s->slirp, buf, (int)size);
        return (ssize_t)size;
    }
    // An acknowledgement that finds the stack idle and nothing handed over
    // ahead of it goes in at once, on the sender's thread: the segments it
    // releases then reach the guest within the same exit, before its
    // driver has gone back to waiting for the next interrupt.
    if (is_bare_tcp_ack(buf, size) && zuvo_mutex_trylock(&io->stack_lock) == 0) {
        if (net_slirp_handover_empty(io)) {
            stack_kicked = false;
            slirp_input(s->slirp, buf, (int)size);
            if (!stack_kicked) {
                net_slirp_stack_unlock(s);
                return (ssize_t)size;
            }
            // The acknowledgement drained the stack's send buffer, so the
            // thread reads the host socket in its next round.  What the
            // stack made now goes to the guest with what that read makes:
            // sent on its own, its first frame would raise the NIC's
            // interrupt at once and leave the rest of the window waiting
            // for the end of the interrupt-mitigation window that raise
            // opened.
            zuvo_mutex_lock(&io->frames_lock);
            io->hold_for_read = true;
            zuvo_mutex_unlock(&io->frames_lock);
            zuvo_mutex_unlock(&io->stack_lock);
            return (ssize_t)size;
        }
        zuvo_mutex_unlock(&io->stack_lock);
    }
    zuvo_mutex_lock(&io->frames_lock);
    if (io->to_stack.size() >= SLIRP_HANDOVER_FRAMES) {
        // The network core keeps this frame and the later ones, in order,
        // until the thread has caught up and flushes the client's queue.
        io->refused = true;
        zuvo_mutex_unlock(&io->frames_lock);
        return 0;
    }
    io->to_stack.emplace_back(buf, buf + size);
    // Only a sleeping thread needs the event, and once per sleep.
    bool wake = io->sleeping;
    io->sleeping = false;
    zuvo_mutex_unlock(&io->frames_lock);
    if (wake) {
        event_notifier_set(&io->wake);
    }
    return (ssize_t)size;
}

// ---- callbacks lent to the stack ----

static void net_slirp_guest_error(const char *msg, void *)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "%s", msg);
}

static int64_t net_slirp_clock_get_ns(void *)
{
    return zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
}

static void net_slirp_init_completed(Slirp *slirp, void *opaque)
{
    static_cast<SlirpState *>(opaque)->slirp = slirp;
}

static void net_slirp_run_timer(void *opaque)
{
    SlirpTimer *t = static_cast<SlirpTimer *>(opaque);
    net_slirp_stack_lock(t->state);
    slirp_handle_timer(t->slirp, t->id, t->cb_opaque);
    net_slirp_stack_unlock(t->state);
}

static void *net_slirp_timer_new_opaque(SlirpTimerId id, void *cb_opaque, void *opaque)
{
    SlirpState *s = static_cast<SlirpState *>(opaque);
    SlirpTimer *t = g_new0(SlirpTimer, 1);
    t->slirp = s->slirp;
    t->state = s;
    t->id = id;
    t->cb_opaque = cb_opaque;
    t->timer = timer_new_full(nullptr, ZUVO_CLOCK_VIRTUAL, SCALE_MS, ZUVO_TIMER_ATTR_EXTERNAL,
                              net_slirp_run_timer, t);
    return t;
}

static void net_slirp_timer_free(void *timer, void *)
{
    SlirpTimer *t = static_cast<SlirpTimer *>(timer);
    timer_free(t->timer);
    g_free(t);
}

static void net_slirp_timer_mod(void *timer, int64_t expire_timer, void *)
{
    timer_mod(static_cast<SlirpTimer *>(timer)->timer, expire_timer);
}

static HANDLE net_slirp_poll_event(void)
{
    return event_notifier_get_handle(&zuvo_get_aio_context()->notifier);
}

static void net_slirp_select(SlirpState *s, int fd, int32_t mask)
{
    // The stack's sockets towards a character device have no descriptor;
    // the stack's own thread polls its sockets directly.
    if (fd < 0 || s->io) {
        return;
    }
    if (WSAEventSelect(fd, net_slirp_poll_event(), mask) != 0) {
        warn_report("failed to WSAEventSelect(): %s", g_strerror(errno));
        mask = 0; // nothing to renew
    }
    if (mask) {
        g_hash_table_insert(s->selections, GINT_TO_POINTER(fd), GINT_TO_POINTER(mask));
    } else {
        g_hash_table_remove(s->selections, GINT_TO_POINTER(fd));
    }
}

static constexpr int32_t SLIRP_SOCKET_EVENTS =
    FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// A new socket hears of everything until the next fill narrows it.
static void net_slirp_register_poll_sock(int fd, void *opaque)
{
    net_slirp_select(static_cast<SlirpState *>(opaque), fd, SLIRP_SOCKET_EVENTS);
}

static void net_slirp_unregister_poll_sock(int fd, void *opaque)
{
    net_slirp_select(static_cast<SlirpState *>(opaque), fd, 0);
}

static void net_slirp_notify(void *opaque)
{
    SlirpState *s = static_cast<SlirpState *>(opaque);
    stack_kicked = true;
    if (!s->io) {
        zuvo_notify_event();
    } else if (!on_stack_thread(s)) {
        // The thread fills its poll set afresh after every round.
        event_notifier_set(&s->io->wake);
    }
}

static const SlirpCb slirp_cb = {
    .send_packet = net_slirp_send_packet,
    .guest_error = net_slirp_guest_error,
    .clock_get_ns = net_slirp_clock_get_ns,
    .timer_new = nullptr,
    .timer_free = net_slirp_timer_free,
    .timer_mod = net_slirp_timer_mod,
    .register_poll_fd = net_slirp_register_poll_sock,
    .unregister_poll_fd = net_slirp_unregister_poll_sock,
    .notify = net_slirp_notify,
    .init_completed = net_slirp_init_completed,
    .timer_new_opaque = net_slirp_timer_new_opaque,
};

// ---- main-loop polling ----

// The stack's poll bits and the main loop's differ in OUT and PRI only.
static int slirp_poll_to_gio(int events)
{
    int ret = events & ~(SLIRP_POLL_OUT | SLIRP_POLL_PRI);
    ret |= (events & SLIRP_POLL_OUT) ? G_IO_OUT : 0;
    ret |= (events & SLIRP_POLL_PRI) ? G_IO_PRI : 0;
    return ret;
}

static int slirp_gio_to_poll(int events)
{
    int ret = events & ~(G_IO_OUT | G_IO_PRI);
    ret |= (events & G_IO_OUT) ? SLIRP_POLL_OUT : 0;
    ret |= (events & G_IO_PRI) ? SLIRP_POLL_PRI : 0;
    return ret;
}

// The network events a socket needs selected for the poll bits asked.
static int32_t slirp_poll_to_network_events(int events)
{
    int32_t mask = FD_CLOSE;
    mask |= (events & SLIRP_POLL_IN) ? FD_READ | FD_ACCEPT : 0;
    mask |= (events & SLIRP_POLL_PRI) ? FD_OOB : 0;
    mask |= (events & SLIRP_POLL_OUT) ? FD_WRITE : 0;
    return mask;
}

typedef struct SlirpFill {
    GArray *pollfds;
    GHashTable *wanted; // socket -> network events asked in this fill, or null
} SlirpFill;

static int net_slirp_add_poll(int fd, int events, void *opaque)
{
    SlirpFill *fill = static_cast<SlirpFill *>(opaque);
    GPollFD pfd = {.fd = fd, .events = (gushort)slirp_poll_to_gio(events), .revents = 0};
    int idx = (int)fill->pollfds->len;
    g_array_append_val(fill->pollfds, pfd);
    if (!fill->wanted) {
        return idx;
    }
    gpointer old = g_hash_table_lookup(fill->wanted, GINT_TO_POINTER(fd));
    int32_t mask = GPOINTER_TO_INT(old) | slirp_poll_to_network_events(events);
    g_hash_table_insert(fill->wanted, GINT_TO_POINTER(fd), GINT_TO_POINTER(mask));
    return idx;
}

static int net_slirp_get_revents(int idx, void *opaque)
{
    GArray *pollfds = static_cast<GArray *>(opaque);
    if (idx < 0 || (guint)idx >= pollfds->len) {
        return 0;
    }
    return slirp_gio_to_poll(g_array_index(pollfds, GPollFD, idx).revents);
}

// Renews every registered socket's selection from the fill's requests: a
// socket the stack did not ask about is not selected at all.
static void net_slirp_renew_selections(SlirpState *s, GHashTable *wanted)
{
    g_autoptr(GList) fds = g_hash_table_get_keys(s->selections);
    for (GList *l = fds; l; l = l->next) {
        int fd = GPOINTER_TO_INT(l->data);
        int32_t now = GPOINTER_TO_INT(g_hash_table_lookup(s->selections, l->data));
        int32_t want = GPOINTER_TO_INT(g_hash_table_lookup(wanted, l->data));
        if (want != now) {
            net_slirp_select(s, fd, want);
        }
    }
}

static void net_slirp_poll_notify(Notifier *notifier, void *data)
{
    MainLoopPoll *poll = static_cast<MainLoopPoll *>(data);
    SlirpState *s = container_of(notifier, SlirpState, poll_notifier);

    switch (poll->state) {
    case MAIN_LOOP_POLL_FILL: {
        SlirpFill fill = {.pollfds = poll->pollfds, .wanted = g_hash_table_new(nullptr, nullptr)};
        slirp_pollfds_fill(s->slirp, &poll->timeout, net_slirp_add_poll, &fill);
        net_slirp_renew_selections(s, fill.wanted);
        g_hash_table_unref(fill.wanted);
        break;
    }
    case MAIN_LOOP_POLL_OK:
    case MAIN_LOOP_POLL_ERR:
        slirp_pollfds_poll(s->slirp, poll->state == MAIN_LOOP_POLL_ERR, net_slirp_get_revents,
                           poll->pollfds);
        break;
    default:
        g_assert_not_reached();
    }
}

// ---- the stack's thread ----

// Whether the thread has frames to send on or a held client queue to flush,
// both of which need the big lock.
static bool net_slirp_needs_bzl(SlirpIo *io)
{
    zuvo_mutex_lock(&io->frames_lock);
    bool needed = !io->to_guest.empty() || io->refused;
    zuvo_mutex_unlock(&io->frames_lock);
    return needed;
}

static bool net_slirp_take_hold(SlirpIo *io)
{
    zuvo_mutex_lock(&io->frames_lock);
    bool hold = io->hold_for_read;
    io->hold_for_read = false;
    zuvo_mutex_unlock(&io->frames_lock);
    return hold;
}

static constexpr uint32_t SLIRP_IDLE_WAIT_MS = 1000;
static constexpr int64_t SLIRP_BUSY_POLL_US = 50;

// Waits up to TIMEOUT_MS for socket events (the poll result), frames from
// the guest or a wake-up (0).  After a round with work the thread first
// polls without sleeping for a short while: a guest's TCP waits for each
// acknowledgement, and waking a sleeping thread costs the guest's sender
// a system call and the round trip a scheduler delay.
static int net_slirp_wait(SlirpIo *io, GPollFD *fds, guint n, uint32_t timeout_ms, bool busy)
{
    if (busy) {
        int64_t end = g_get_monotonic_time() + SLIRP_BUSY_POLL_US;
        do {
            int ret = g_poll(fds, n, 0);
            if (ret != 0) {
                return ret;
            }
            if (!net_slirp_handover_empty(io)) {
                return 0;
            }
        } while (g_get_monotonic_time() < end && !io->stop.load(std::memory_order_acquire));
    }
    // A sender that finds the thread asleep wakes it (net_slirp_receive);
    // the flag and the list change under the same lock, so no frame is
    // left waiting for the timeout.
    zuvo_mutex_lock(&io->frames_lock);
    bool idle = io->to_stack.empty();
    io->sleeping = idle;
    zuvo_mutex_unlock(&io->frames_lock);
    if (!idle) {
        return 0;
    }
    int ret = g_poll(fds, n, (gint)timeout_ms);
    int saved_errno = errno;
    zuvo_mutex_lock(&io->frames_lock);
    io->sleeping = false;
    zuvo_mutex_unlock(&io->frames_lock);
    errno = saved_errno;
    return ret;
}

static void *net_slirp_thread(void *opaque)
{
    SlirpState *s = static_cast<SlirpState *>(opaque);
    SlirpIo *io = s->io;
    GArray *pollfds = io->pollfds;
    int wake_fd = event_notifier_get_fd(&io->wake);
    current_io = io;
    bool polled = false;
    bool active = false;
    bool held = false;
    int poll_ret = 0;

    while (!io->stop.load(std::memory_order_acquire)) {
        uint32_t timeout = SLIRP_IDLE_WAIT_MS;
        zuvo_mutex_lock(&io->stack_lock);
        stack_kicked = false;
        if (polled) {
            slirp_pollfds_poll(s->slirp, poll_ret < 0, net_slirp_get_revents, pollfds);
        }
        active |= net_slirp_input_pending(s);
        g_array_set_size(pollfds, 0);
        GPollFD wake = {.fd = wake_fd, .events = G_IO_IN, .revents = 0};
        g_array_append_val(pollfds, wake);
        SlirpFill fill = {.pollfds = pollfds, .wanted = nullptr};
        slirp_pollfds_fill(s->slirp, &timeout, net_slirp_add_poll, &fill);
        zuvo_mutex_unlock(&io->stack_lock);

        // When the stack asked for a read of the host (here or on the
        // sender's thread), what it made for the guest waits one poll of
        // the sockets, without sleeping, and then goes with whatever that
        // brought; never two rounds in a row.
        bool hold = (net_slirp_take_hold(io) || stack_kicked) && !held;
        held = hold;
        if (!hold && net_slirp_needs_bzl(io)) {
            bzl_lock();
            net_slirp_send_on(s);
            bzl_unlock();
            active = true;
        }

        poll_ret = net_slirp_wait(io, reinterpret_cast<GPollFD *>(pollfds->data), pollfds->len,
                                  hold ? 0 : MIN(timeout, SLIRP_IDLE_WAIT_MS), active && !hold);
        if (poll_ret < 0 && errno == EINTR) {
            poll_ret = 0;
        }
        polled = true;
        active = poll_ret > 0;
        event_notifier_test_and_clear(&io->wake);
    }
    return nullptr;
}

static void net_slirp_thread_start(SlirpState *s)
{
    SlirpIo *io = new SlirpIo;
    zuvo_mutex_init(&io->stack_lock);
    zuvo_mutex_init(&io->frames_lock);
    if (event_notifier_init(&io->wake, 0) < 0) {
        // Without its wake-up the thread could not hear of frames: the
        // stack stays in the main loop.
        warn_report("user network: no event for the stack's thread");
        zuvo_mutex_destroy(&io->stack_lock);
        zuvo_mutex_destroy(&io->frames_lock);
        delete io;
        return;
    }
    io->pollfds = g_array_new(FALSE, FALSE, sizeof(GPollFD));
    s->io = io;
    zuvo_thread_create(&io->thread, "slirp-io", net_slirp_thread, s, ZUVO_THREAD_JOINABLE);
}

static void net_slirp_thread_stop(SlirpState *s)
{
    SlirpIo *io = s->io;
    if (!io) {
        return;
    }
    io->stop.store(true, std::memory_order_release);
    event_notifier_set(&io->wake);
    // The thread may be waiting for the big lock to send frames on.
    bool held = bzl_locked();
    if (held) {
        bzl_unlock();
    }
    zuvo_thread_join(&io->thread);
    if (held) {
        bzl_lock();
    }
    s->io = nullptr;
    g_array_unref(io->pollfds);
    event_notifier_cleanup(&io->wake);
    zuvo_mutex_destroy(&io->stack_lock);
    zuvo_mutex_destroy(&io->frames_lock);
    delete io;
}

void net_slirp_quiesce(NetClientState *nc)
{
    assert(nc->info->receive == net_slirp_receive);
    SlirpState *s = slirp_state_of(nc);
    if (!s->io) {
        return;
    }
    net_slirp_stack_lock(s);
    net_slirp_input_pending(s);
    net_slirp_stack_unlock(s);
}

void net_slirp_hold_stack(NetClientState *nc, bool hold)
{
    assert(nc->info->receive == net_slirp_receive);
    SlirpState *s = slirp_state_of(nc);
    if (hold) {
        net_slirp_stack_lock(s);
    } else {
        net_slirp_stack_unlock(s);
    }
}

// ---- machine state ----

typedef struct SlirpStream {
    ZUVOFile *f;
    bool short_read;
} SlirpStream;

static ssize_t net_slirp_stream_write(const void *buf, size_t size, void *opaque)
{
    ZUVOFile *f = static_cast<ZUVOFile *>(opaque);
    zuvo_put_buffer(f, static_cast<const uint8_t *>(buf), size);
    if (zuvo_file_get_error(f)) {
        return -1;
    }
    return (ssize_t)size;
}

static ssize_t net_slirp_stream_read(void *buf, size_t size, void *opaque)
{
    SlirpStream *st = static_cast<SlirpStream *>(opaque);
    size_t got = zuvo_get_buffer(st->f, static_cast<uint8_t *>(buf), size);
    if (got != size) {
        st->short_read = true;
    }
    return (ssize_t)got;
}

// Frames already handed over reach the stack first, and the thread keeps
// off the stack while it is written or read.
static void net_slirp_state_save(ZUVOFile *f, void *opaque)
{
    SlirpState *s = static_cast<SlirpState *>(opaque);
    net_slirp_stack_lock(s);
    if (s->io) {
        net_slirp_input_pending(s);
    }
    slirp_state_save(s->slirp, net_slirp_stream_write, f);
    net_slirp_stack_unlock(s);
}

static int net_slirp_state_load(ZUVOFile *f, void *opaque, int version_id)
{
    SlirpState *s = static_cast<SlirpState *>(opaque);
    SlirpStream st = {.f = f, .short_read = false};
    net_slirp_stack_lock(s);
    if (s->io) {
        net_slirp_input_pending(s);
    }
    int ret = slirp_state_load(s->slirp, version_id, net_slirp_stream_read, &st);
    net_slirp_stack_unlock(s);
    if (ret < 0) {
        return ret;
    }
    return st.short_read ? -EIO : 0;
}

static const SaveVMHandlers savevm_slirp_state = {
    .save_state = net_slirp_state_save,
    .load_state = net_slirp_state_load,
};

// ---- life cycle ----

static void slirp_free_fwd(gpointer data)
{
    GuestFwd *fwd = static_cast<GuestFwd *>(data);
    zuvo_chr_fe_deinit(&fwd->hd, true);
    g_free(fwd);
}

static void net_slirp_cleanup(NetClientState *nc)
{
    SlirpState *s = slirp_state_of(nc);
    g_slist_free_full(s->fwd, slirp_free_fwd);
    s->fwd = nullptr;
    net_slirp_thread_stop(s);
    if (s->poll_notifier.notify) {
        main_loop_poll_remove_notifier(&s->poll_notifier);
    }
    unregister_savevm(nullptr, "slirp", s);
    slirp_cleanup(s->slirp);
    s->slirp = nullptr;
    if (s->exit_notifier.notify) {
        zuvo_remove_exit_notifier(&s->exit_notifier);
    }
    g_hash_table_unref(s->selections);
    s->selections = nullptr;
    ZTAILQ_REMOVE(&slirp_stacks, s, entry);
}

static NetClientInfo net_slirp_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(SlirpState),
    .receive = net_slirp_receive,
    .cleanup = net_slirp_cleanup,
};

static void slirp_exit_notify(Notifier *, void *) {}

// ---- host forwarding ----

// Reads a port field in any base, ignoring what follows the number.
static bool parse_port_any_base(const char *buf, int min, int *port)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(buf, &end, 0);
    if (end == buf || errno || v < min || v > 65535) {
        return false;
    }
    *port = (int)v;
    return true;
}

// The "[tcp|udp]:[hostaddr]:" head of a host rule: the protocol and the
// address (empty: any); false with the reason it is not one.
static bool parse_proto_host(const char **pp, int *is_udp, struct in_addr *addr,
                             const char **reason)
{
    char buf[256];
    if (get_str_sep(buf, sizeof(buf), pp, ':') < 0) {
        *reason = "No : separators";
        return false;
    }
    if (strcmp(buf, "tcp") == 0 || buf[0] == '\0') {
        *is_udp = 0;
    } else if (strcmp(buf, "udp") == 0) {
        *is_udp = 1;
    } else {
        *reason = "Bad protocol name";
        return false;
    }
    if (get_str_sep(buf, sizeof(buf), pp, ':') < 0) {
        *reason = "Missing : separator";
        return false;
    }
    if (buf[0] != '\0' && !inet_aton(buf, addr)) {
        *reason = "Bad host address";
        return false;
    }
    return true;
}

static int net_slirp_add_hostxfwd(SlirpState *s, struct sockaddr_in *host_addr,
                                  struct sockaddr_in *guest_addr, int is_udp)
{
    net_slirp_stack_lock(s);
    int added =
        slirp_add_hostxfwd(s->slirp, reinterpret_cast<struct sockaddr *>(host_addr),
                           sizeof(*host_addr), reinterpret_cast<struct sockaddr *>(guest_addr),
                           sizeof(*guest_addr), is_udp ? SLIRP_HOSTFWD_UDP : 0);
    net_slirp_stack_unlock(s);
    return added;
}

static int slirp_hostfwd_state(SlirpState *s, const char *redir_str, Error **errp)
{
    struct sockaddr_in host_addr = {
        .sin_family = AF_INET, .sin_port = 0, .sin_addr = {0}, .sin_zero = {}};
    struct sockaddr_in guest_addr = host_addr;
    int host_port = 0, guest_port = 0;
    const char *p = redir_str;
    const char *fail_reason = "Unknown reason";
    char buf[256];
    int is_udp = 0;

    if (!p || !parse_proto_host(&p, &is_udp, &host_addr.sin_addr, &fail_reason)) {
        goto fail_syntax;
    }
    if (get_str_sep(buf, sizeof(buf), &p, '-') < 0) {
        fail_reason = "Bad host port separator";
        goto fail_syntax;
    }
    if (!parse_port_any_base(buf, 0, &host_port)) {
        fail_reason = "Bad host port";
        goto fail_syntax;
    }
    host_addr.sin_port = htons((uint16_t)host_port);
    if (get_str_sep(buf, sizeof(buf), &p, ':') < 0) {
        fail_reason = "Missing guest address";
        goto fail_syntax;
    }
    if (buf[0] != '\0' && !inet_aton(buf, &guest_addr.sin_addr)) {
        fail_reason = "Bad guest address";
        goto fail_syntax;
    }
    g_strlcpy(buf, p, sizeof(buf));
    if (!parse_port_any_base(buf, 1, &guest_port)) {
        fail_reason = "Bad guest port";
        goto fail_syntax;
    }
    guest_addr.sin_port = htons((uint16_t)guest_port);

    if (net_slirp_add_hostxfwd(s, &host_addr, &guest_addr, is_udp) < 0) {
        error_setg(errp, "Could not set up host forwarding rule '%s'", redir_str);
        return -1;
    }
    return 0;

fail_syntax:
    error_setg(errp, "Invalid host forwarding rule '%s' (%s)", redir_str, fail_reason);
    return -1;
}

int slirp_hostfwd(NetClientState *nc, const char *redir_str, Error **errp)
{
    assert(nc->info == &net_slirp_info);
    return slirp_hostfwd_state(slirp_state_of(nc), redir_str, errp);
}

// ---- guest forwarding ----

static ssize_t guestfwd_write(const void *buf, size_t len, void *chr)
{
    return zuvo_chr_fe_write_all(static_cast<CharFrontend *>(chr),
                                 static_cast<const uint8_t *>(buf), (int)len);
}

static int guestfwd_can_read(void *opaque)
{
    GuestFwd *fwd = static_cast<GuestFwd *>(opaque);
    net_slirp_stack_lock(fwd->owner);
    size_t room = slirp_socket_can_recv(fwd->slirp, fwd->server, fwd->port);
    net_slirp_stack_unlock(fwd->owner);
    return (int)MIN(room, (size_t)INT_MAX);
}

static void guestfwd_read(void *opaque, const uint8_t *buf, int size)
{
    GuestFwd *fwd = static_cast<GuestFwd *>(opaque);
    net_slirp_stack_lock(fwd->owner);
    slirp_socket_recv(fwd->slirp, fwd->server, fwd->port, buf, size);
    net_slirp_stack_unlock(fwd->owner);
}

static int slirp_guestfwd(SlirpState *s, const char *config_str, Error **errp)
{
    // A bad rule is one message, whichever field is wrong.
    const char *p = config_str;
    struct in_addr server = {.s_addr = 0};
    int port = 0;
    char buf[128];
    const char *end = nullptr;

    if (get_str_sep(buf, sizeof(buf), &p, ':') < 0 || (strcmp(buf, "tcp") != 0 && buf[0] != '\0') ||
        get_str_sep(buf, sizeof(buf), &p, ':') < 0 ||
        (buf[0] != '\0' && !inet_aton(buf, &server)) ||
        get_str_sep(buf, sizeof(buf), &p, '-') < 0 || zuvo_strtoi(buf, &end, 10, &port) < 0 ||
        *end || port < 1 || port > 65535) {
        error_setg(errp, "Invalid guest forwarding rule '%s'", config_str);
        return -1;
    }

    if (g_str_has_prefix(p, "cmd:")) {
        net_slirp_stack_lock(s);
        int added = slirp_add_exec(s->slirp, &p[4], &server, port);
        net_slirp_stack_unlock(s);
        if (added < 0) {
            error_setg(errp, "Conflicting/invalid host:port in guest forwarding rule '%s'",
                       config_str);
            return -1;
        }
        return 0;
    }

    snprintf(buf, sizeof(buf), "guestfwd.tcp.%d", port);
    Chardev *chr = zuvo_chr_new_mux_mon(buf, p, nullptr);
    if (!chr) {
        error_setg(errp, "Could not open guest forwarding device '%s'", buf);
        return -1;
    }
    GuestFwd *fwd = g_new0(GuestFwd, 1);
    if (!zuvo_chr_fe_init(&fwd->hd, chr, errp)) {
        object_unparent(OBJECT(chr));
        g_free(fwd);
        return -1;
    }
    // The rule's fields are set before the stack can use them.
    fwd->server = server;
    fwd->port = port;
    fwd->slirp = s->slirp;
    fwd->owner = s;
    net_slirp_stack_lock(s);
    int added = slirp_add_guestfwd(s->slirp, guestfwd_write, &fwd->hd, &server, port);
    net_slirp_stack_unlock(s);
    if (added < 0) {
        error_setg(errp, "Conflicting/invalid host:port in guest forwarding rule '%s'", config_str);
        zuvo_chr_fe_deinit(&fwd->hd, true);
        g_free(fwd);
        return -1;
    }
    zuvo_chr_fe_set_handlers(&fwd->hd, guestfwd_can_read, guestfwd_read, nullptr, nullptr, fwd,
                             nullptr, true);
    s->fwd = g_slist_append(s->fwd, fwd);
    return 0;
}

// ---- creation ----

typedef struct SlirpInitParams {
    const char *vnetwork;
    const char **dnssearch;
} SlirpInitParams;

static bool in6_equal_net(const struct in6_addr *a, const struct in6_addr *b, int prefix_len)
{
    if (memcmp(a, b, (size_t)prefix_len / 8) != 0) {
        return false;
    }
    if (prefix_len % 8 == 0) {
        return true;
    }
    int shift = 8 - prefix_len % 8;
    return (a->s6_addr[prefix_len / 8] >> shift) == (b->s6_addr[prefix_len / 8] >> shift);
}

// The mask an address without a length gets: the first matching row.
static uint32_t slirp_default_mask(uint32_t addr)
{
    static constexpr struct {
        uint32_t match_mask, match, mask;
    } rows[] = {
        {0x80000000, 0x00000000, 0xff000000}, // top bit 0
        {0xfff00000, 0xac100000, 0xfff00000}, // 172.16.0.0/12
        {0xc0000000, 0x80000000, 0xffff0000}, // top bits 10
        {0xffff0000, 0xc0a80000, 0xffff0000}, // 192.168.0.0/16
        {0xffff0000, 0xc6120000, 0xfffe0000}, // 198.18.0.0/15
        {0xe0000000, 0xe0000000, 0xffffff00}, // 224.0.0.0 and up
    };
    for (const auto &r : rows) {
        if ((addr & r.match_mask) == r.match) {
            return r.mask;
        }
    }
    return 0xfffffff0;
}

// Network text: address, address/length or address/dotted mask.
static bool slirp_parse_network(const char *vnetwork, SlirpResolved *r, Error **errp)
{
    char buf[20];
    const char *rest = vnetwork;
    if (get_str_sep(buf, sizeof(buf), &rest, '/') < 0) {
        if (!inet_aton(vnetwork, &r->net)) {
            error_setg(errp, "Failed to parse netmask");
            return false;
        }
        r->mask.s_addr = htonl(slirp_default_mask(ntohl(r->net.s_addr)));
    } else {
        if (!inet_aton(buf, &r->net)) {
            error_setg(errp, "Failed to parse netmask");
            return false;
        }
        char *end = nullptr;
        long shift = strtol(rest, &end, 10);
        if (*end != '\0') {
            if (!inet_aton(rest, &r->mask)) {
                error_setg(errp, "Failed to parse netmask (trailing chars)");
                return false;
            }
        } else if (shift < 4 || shift > 32) {
            error_setg(errp, "Invalid netmask provided (must be in range 4-32)");
            return false;
        } else {
            r->mask.s_addr = htonl((uint32_t)(0xffffffffULL << (32 - shift)));
        }
    }
    r->net.s_addr &= r->mask.s_addr;
    r->host.s_addr = r->net.s_addr | (htonl(0x0202) & ~r->mask.s_addr);
    r->dhcp.s_addr = r->net.s_addr | (htonl(0x020f) & ~r->mask.s_addr);
    r->dns.s_addr = r->net.s_addr | (htonl(0x0203) & ~r->mask.s_addr);
    return true;
}

static bool in_network(const SlirpResolved *r, struct in_addr a)
{
    return (a.s_addr & r->mask.s_addr) == r->net.s_addr;
}

// False with MSG when OK is false.
static bool require(bool ok, const char *msg, Error **errp)
{
    if (!ok) {
        error_setg(errp, "%s", msg);
    }
    return ok;
}

// Parses TEXT, when given, into *ADDR; false with MSG when it is no address.
static bool parse_given_addr(const char *text, struct in_addr *addr, const char *msg, Error **errp)
{
    return require(!text || inet_aton(text, addr), msg, errp);
}

static bool slirp_resolve_ipv4(const NetdevUserOptions *u, const char *vnetwork, SlirpResolved *r,
                               Error **errp)
{
    if (vnetwork && !slirp_parse_network(vnetwork, r, errp)) {
        return false;
    }
    return parse_given_addr(u->host, &r->host, "Failed to parse host", errp) &&
           require(in_network(r, r->host), "Host doesn't belong to network", errp) &&
           parse_given_addr(u->dns, &r->dns, "Failed to parse DNS", errp) &&
           require(!r->restricted || in_network(r, r->dns), "DNS doesn't belong to network",
                   errp) &&
           require(r->dns.s_addr != r->host.s_addr, "DNS must be different from host", errp) &&
           parse_given_addr(u->dhcpstart, &r->dhcp, "Failed to parse DHCP start address", errp) &&
           require(in_network(r, r->dhcp), "DHCP doesn't belong to network", errp) &&
           require(r->dhcp.s_addr != r->host.s_addr && r->dhcp.s_addr != r->dns.s_addr,
                   "DHCP must be different from host and DNS", errp);
}

// Parses TEXT, when given, into *ADDR, which must then share the prefix
// (when SAME_NET); absent, *ADDR is the prefix with LOW or'ed into its last
// byte.
static bool slirp_resolve_addr6(const char *text, const SlirpResolved *r, bool same_net,
                                uint8_t low, struct in6_addr *addr, const char *parse_msg,
                                const char *net_msg, Error **errp)
{
    if (!text) {
        *addr = r->prefix6;
        addr->s6_addr[15] |= low;
        return true;
    }
    return require(inet_pton(AF_INET6, text, addr) == 1, parse_msg, errp) &&
           require(!same_net || in6_equal_net(&r->prefix6, addr, r->prefix6_len), net_msg, errp);
}

static bool slirp_resolve_ipv6(const NetdevUserOptions *u, SlirpResolved *r, Error **errp)
{
    const char *vprefix6 = u->ipv6_prefix ? u->ipv6_prefix : "fec0::";
    if (!require(inet_pton(AF_INET6, vprefix6, &r->prefix6) == 1, "Failed to parse IPv6 prefix",
                 errp)) {
        return false;
    }
    int64_t len = u->has_ipv6_prefixlen ? u->ipv6_prefixlen : 0;
    if (len == 0) {
        len = 64;
    }
    if (!require(len >= 0 && len <= 126,
                 "Invalid IPv6 prefix provided "
                 "(IPv6 prefix length must be between 0 and 126)",
                 errp)) {
        return false;
    }
    r->prefix6_len = (int)len;
    return slirp_resolve_addr6(u->ipv6_host, r, true, 2, &r->host6, "Failed to parse IPv6 host",
                               "IPv6 Host doesn't belong to network", errp) &&
           slirp_resolve_addr6(u->ipv6_dns, r, r->restricted, 3, &r->dns6,
                               "Failed to parse IPv6 DNS", "IPv6 DNS doesn't belong to network",
                               errp);
}

static bool slirp_check_names(const NetdevUserOptions *u, Error **errp)
{
    auto len = [](const char *text) { return text ? strlen(text) : 0; };
    return require(!u->domainname || len(u->domainname) > 0,
                   "'domainname' parameter cannot be empty", errp) &&
           require(len(u->domainname) <= 255, "'domainname' parameter cannot exceed 255 bytes",
                   errp) &&
           require(len(u->hostname) <= 255, "'vhostname' parameter cannot exceed 255 bytes",
                   errp) &&
           require(len(u->tftp_server_name) <= 255,
                   "'tftp-server-name' parameter cannot exceed 255 bytes", errp);
}

// The IPv4 network text: "net", else "ip" with length 24, else none.
static char *slirp_network_text(const NetdevUserOptions *u)
{
    if (u->net) {
        return g_strdup(u->net);
    }
    if (u->ip) {
        return g_strdup_printf("%s/24", u->ip);
    }
    return nullptr;
}

static bool slirp_resolve_with_network(const NetdevUserOptions *u, const char *vnetwork,
                                       SlirpResolved *r, Error **errp)
{
    *r = SlirpResolved{};
    // Neither switch: both on; one: the other is its opposite.
    r->ipv4 = u->has_ipv4 ? u->ipv4 : (u->has_ipv6 ? !u->ipv6 : true);
    r->ipv6 = u->has_ipv6 ? u->ipv6 : (u->has_ipv4 ? !u->ipv4 : true);
    r->restricted = u->has_z_restrict && u->z_restrict;
    inet_aton("10.0.2.0", &r->net);
    inet_aton("255.255.255.0", &r->mask);
    inet_aton("10.0.2.2", &r->host);
    inet_aton("10.0.2.15", &r->dhcp);
    inet_aton("10.0.2.3", &r->dns);

    if (!r->ipv4 && (vnetwork || u->host || u->dns)) {
        error_setg(errp, "IPv4 disabled but netmask/host/dns provided");
        return false;
    }
    if (!r->ipv6 && (u->ipv6_prefix || u->ipv6_host || u->ipv6_dns)) {
        error_setg(errp, "IPv6 disabled but prefix/host6/dns6 provided");
        return false;
    }
    if (!r->ipv4 && !r->ipv6) {
        error_setg(errp, "IPv4 and IPv6 disabled");
        return false;
    }
    return slirp_resolve_ipv4(u, vnetwork, r, errp) && slirp_resolve_ipv6(u, r, errp) &&
           slirp_check_names(u, errp);
}

bool net_slirp_resolve(const NetdevUserOptions *user, SlirpResolved *out, Error **errp)
{
    g_autofree char *vnetwork = slirp_network_text(user);
    return slirp_resolve_with_network(user, vnetwork, out, errp);
}

static int net_slirp_init(NetClientState *peer, const char *name, const NetdevUserOptions *u,
                          const SlirpInitParams *p, Error **errp)
{
    SlirpResolved r;
    if (!slirp_resolve_with_network(u, p->vnetwork, &r, errp)) {
        return -1;
    }

    NetClientState *nc = zuvo_new_net_client(&net_slirp_info, peer, "user", name);
    zuvo_set_info_str(nc, "net=%s,restrict=%s", inet_ntoa(r.net), r.restricted ? "on" : "off");
    SlirpState *s = slirp_state_of(nc);
    s->selections = g_hash_table_new(nullptr, nullptr);

    SlirpConfig cfg = {};
    cfg.version = SLIRP_CONFIG_VERSION_MAX;
    cfg.restricted = r.restricted;
    cfg.in_enabled = r.ipv4;
    cfg.vnetwork = r.net;
    cfg.vnetmask = r.mask;
    cfg.vhost = r.host;
    cfg.in6_enabled = r.ipv6;
    cfg.vprefix_addr6 = r.prefix6;
    cfg.vprefix_len = (uint8_t)r.prefix6_len;
    cfg.vhost6 = r.host6;
    cfg.vhostname = u->hostname;
    cfg.tftp_server_name = u->tftp_server_name;
    cfg.tftp_path = u->tftp;
    cfg.bootfile = u->bootfile;
    cfg.vdhcp_start = r.dhcp;
    cfg.vnameserver = r.dns;
    cfg.vnameserver6 = r.dns6;
    cfg.vdnssearch = p->dnssearch;
    cfg.vdomainname = u->domainname;
    slirp_new(&cfg, &slirp_cb, s);
    assert(s->slirp);
    ZTAILQ_INSERT_TAIL(&slirp_stacks, s, entry);

    // The stack's state layout is part of the saved machine state.
    assert(slirp_state_version() == SLIRP_STATE_VERSION);
    register_savevm_live("slirp", VMSTATE_INSTANCE_ID_ANY, slirp_state_version(),
                         &savevm_slirp_state, s);

    // Under record/replay the stack's events keep the main loop's order.
    if (replay_mode == REPLAY_MODE_NONE) {
        net_slirp_thread_start(s);
    }
    if (!s->io) {
        s->poll_notifier.notify = net_slirp_poll_notify;
        main_loop_poll_add_notifier(&s->poll_notifier);
    }

    for (struct slirp_config_str *config = slirp_configs; config; config = config->next) {
        int ret = (config->flags & SLIRP_CFG_HOSTFWD) ? slirp_hostfwd_state(s, config->str, errp)
                                                      : slirp_guestfwd(s, config->str, errp);
        if (ret < 0) {
            zuvo_del_net_client(nc);
            return -1;
        }
    }

    s->exit_notifier.notify = slirp_exit_notify;
    zuvo_add_exit_notifier(&s->exit_notifier);
    return 0;
}

static void slirp_push_config(const char *str, int flags)
{
    struct slirp_config_str *config = g_new0(struct slirp_config_str, 1);
    g_strlcpy(config->str, str, sizeof(config->str));
    config->flags = flags;
    config->next = slirp_configs;
    slirp_configs = config;
}

static void slirp_free_configs(void)
{
    while (slirp_configs) {
        struct slirp_config_str *config = slirp_configs;
        slirp_configs = config->next;
        g_free(config);
    }
}

static const char **slirp_dnssearch(const NetdevUserDomainSuffixList *list)
{
    if (!list) {
        return nullptr;
    }
    size_t n = 0;
    for (const NetdevUserDomainSuffixList *l = list; l; l = l->next) {
        n++;
    }
    const char **ret = g_new0(const char *, n + 1);
    n = 0;
    for (const NetdevUserDomainSuffixList *l = list; l; l = l->next) {
        ret[n++] = l->value->str;
    }
    return ret;
}

int net_init_slirp(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    assert(netdev->type == NET_CLIENT_DRIVER_USER);
    const NetdevUserOptions *user = &netdev->u.user;
    g_autofree char *vnetwork = slirp_network_text(user);
    g_autofree const char **dnssearch = slirp_dnssearch(user->dnssearch);

    // Pushed to the front: applied from the last guest rule back to the
    // first host rule.
    for (const NetdevUserHostForwardList *l = user->hostfwd; l; l = l->next) {
        slirp_push_config(l->value->str, SLIRP_CFG_HOSTFWD);
    }
    for (const NetdevUserGuestForwardList *l = user->guestfwd; l; l = l->next) {
        slirp_push_config(l->value->str, 0);
    }
    SlirpInitParams params = {.vnetwork = vnetwork, .dnssearch = dnssearch};
    int ret = net_slirp_init(peer, name, user, &params, errp);
    slirp_free_configs();
    return ret;
}

// ---- monitor ----

static SlirpState *slirp_lookup(MonitorHMP *mon, const char *id)
{
    if (id) {
        NetClientState *nc = zuvo_find_netdev(id);
        if (!nc) {
            monitor_hmp_printf(mon, "unrecognized netdev id '%s'\n", id);
            return nullptr;
        }
        if (strcmp(nc->model, "user") != 0) {
            monitor_hmp_printf(mon, "invalid device specified\n");
            return nullptr;
        }
        return slirp_state_of(nc);
    }
    if (ZTAILQ_EMPTY(&slirp_stacks)) {
        monitor_hmp_printf(mon, "user mode network stack not in use\n");
        return nullptr;
    }
    return ZTAILQ_FIRST(&slirp_stacks);
}

// The back end and rule of a one- or two-argument command.
static SlirpState *slirp_lookup_args(MonitorHMP *mon, const ZDict *zdict, const char **rule)
{
    const char *arg1 = zdict_get_str(zdict, "arg1");
    const char *arg2 = zdict_get_try_str(zdict, "arg2");
    *rule = arg2 ? arg2 : arg1;
    return slirp_lookup(mon, arg2 ? arg1 : nullptr);
}

void hmp_hostfwd_add(MonitorHMP *mon, const ZDict *zdict)
{
    const char *redir_str;
    SlirpState *s = slirp_lookup_args(mon, zdict, &redir_str);
    if (!s) {
        return;
    }
    Error *err = nullptr;
    if (slirp_hostfwd_state(s, redir_str, &err) < 0) {
        error_report_err(err);
    }
}

void hmp_hostfwd_remove(MonitorHMP *mon, const ZDict *zdict)
{
    const char *src_str;
    SlirpState *s = slirp_lookup_args(mon, zdict, &src_str);
    if (!s) {
        return;
    }
    struct sockaddr_in host_addr = {
        .sin_family = AF_INET, .sin_port = 0, .sin_addr = {0}, .sin_zero = {}};
    const char *p = src_str;
    int is_udp = 0;
    int host_port = 0;
    const char *reason;
    // A port outside 0..65535 names no rule; its low bits would name another.
    if (!parse_proto_host(&p, &is_udp, &host_addr.sin_addr, &reason) ||
        zuvo_strtoi(p, nullptr, 10, &host_port) < 0 || host_port < 0 || host_port > 65535) {
        monitor_hmp_printf(mon, "invalid format\n");
        return;
    }
    host_addr.sin_port = htons((uint16_t)host_port);
    net_slirp_stack_lock(s);
    int err = slirp_remove_hostxfwd(s->slirp, reinterpret_cast<struct sockaddr *>(&host_addr),
                                    sizeof(host_addr), is_udp ? SLIRP_HOSTFWD_UDP : 0);
    net_slirp_stack_unlock(s);
    monitor_hmp_printf(mon, "host forwarding rule for %s %s\n", src_str,
                       err ? "not found" : "removed");
}

UsernetInfoList *zmp_x_query_usernet(Error **)
{
    UsernetInfoList *head = nullptr;
    UsernetInfoList **tail = &head;
    SlirpState *s;
    ZTAILQ_FOREACH(s, &slirp_stacks, entry)
    {
        UsernetInfo *info = g_new0(UsernetInfo, 1);
        int id = 0;
        if (net_hub_id_for_client(&s->nc, &id) == 0) {
            info->has_hub_id = true;
            info->hub_id = id;
        }
        info->hub_name = g_strdup(s->nc.name);
        net_slirp_stack_lock(s);
        info->info = slirp_connection_info(s->slirp);
        net_slirp_stack_unlock(s);
        UsernetInfoList *entry = g_new0(UsernetInfoList, 1);
        entry->value = info;
        *tail = entry;
        tail = &entry->next;
    }
    return head;
}

void hmp_info_usernet(MonitorHMP *mon, const ZDict *)
{
    UsernetInfoList *list = zmp_x_query_usernet(nullptr);
    for (const UsernetInfoList *l = list; l; l = l->next) {
        const UsernetInfo *info = l->value;
        monitor_hmp_printf(mon, "Hub %d (%s):\n%s", info->has_hub_id ? (int)info->hub_id : -1,
                           info->hub_name, info->info);
    }
    zapi_free_UsernetInfoList(list);
}
