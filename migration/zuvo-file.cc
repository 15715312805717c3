// The device-state byte stream: a 32 KiB copy buffer and a 1024-entry output
// vector in front of a byte channel, big-endian integer helpers, peeking for
// the loaders' look-ahead, positioned transfers for seekable channels, and
// the sticky first error that every caller checks at its own convenient
// points.
//
// Copied bytes join the output vector only when something else must follow
// them there (a piece written in place, a flush), so a run of small writes
// costs a store each.  A large read takes the bytes the buffer already holds
// and then reads the rest from the channel straight into the caller's
// memory.
//
// An input stream on a socket may read ahead on a thread of its own: the
// thread fills a few large buffers, each with IO_BUF_SIZE of headroom in
// front, and the loader takes them in turn, moving only the tail it has not
// consumed yet (less than IO_BUF_SIZE, what a peek may still need) into the
// headroom of the next one.  When every buffer is full the thread stops
// reading, so the sender still waits for the loader.
#include "util/osdep.h"
#include "migration/zuvo-file.h"
#include "migration/migration-stats.h"
#include "io/channel.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/osdep-host.h"
#include "util/queue.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/event-notifier.h"
#include "util/lockable.h"
#include "util/thread.h"
#include "io/channel-socket.h"
#include "trace/trace-migration.h"

#include <atomic>
#include <vector>

#define IO_BUF_SIZE 32768
// Entries of the output vector: a flush writes up to this many pieces in
// one channel call (the host's limit for one call), 512 pages with their
// record headers, so a stream at full speed makes few, large writes.  A
// rate limit counts the bytes still in the vector (zuvo_file_pending).
#define MAX_IOV_SIZE 1024
// A read of at least this much beyond what is buffered goes straight into
// the caller's memory, and the same channel read refills the buffer with
// at most DIRECT_READ_AHEAD bytes of what follows (more would be copied
// twice when the next piece is a large one too).
#define DIRECT_READ_MIN 4096
#define DIRECT_READ_AHEAD 1024
// An input stream reads ahead into a buffer this large.  Every channel
// read has a cost of its own besides the bytes it moves (on a socket, the
// call and the acknowledgement it sends back), so a stream read at full
// speed makes fewer, larger reads: the peers send as fast as before and
// what is read is the same.
#define READ_BUF_SIZE (256 * 1024)

// The buffers of a read-ahead thread: enough to keep the socket drained
// while the loader applies what came before, few enough to bound memory.
#define READ_AHEAD_BUFFERS 6
#define READ_AHEAD_HEADROOM IO_BUF_SIZE

// The host advice that hands written pages back; this host refuses it.
#define ZUVO_MADV_DONTNEED 4

typedef struct FdEntry {
    ZTAILQ_ENTRY(FdEntry) entry;
    int fd = -1;
} FdEntry;

struct ReadAheadBuffer {
    // READ_AHEAD_HEADROOM bytes for the loader's unconsumed tail, then
    // READ_BUF_SIZE bytes that the thread reads into.
    uint8_t *mem = nullptr;
    int len = 0;
};

// The state shared by the loader and the read-ahead thread.  Buffers go
// round in order: the thread fills the one at TAIL while fewer than all are
// busy; the loader takes the one at HEAD and hands back the one it held.
struct ReadAhead {
    ZIOChannel *ioc = nullptr;
    int fd = -1;
    ZuvoThread thread = {};
    ZuvoMutex lock = {};
    ZuvoCond filled_cond = {};
    ZuvoCond space_cond = {};
    // Set to end the thread while it waits in the channel.
    EventNotifier stop_notifier = {};
    ReadAheadBuffer bufs[READ_AHEAD_BUFFERS] = {};
    // Under LOCK from here on.
    unsigned head = 0;
    unsigned tail = 0;
    unsigned filled = 0;
    unsigned busy = 0;
    bool stop = false;
    // The channel's last read, kept until the loader has consumed what
    // came before it: 0 at the end of the stream, -1 with END_ERR.
    bool ended = false;
    ssize_t end_len = 0;
    Error *end_err = nullptr;
    // The loader's coroutine, parked until a buffer is filled.
    Coroutine *waiting = nullptr;
    // The loader's side only.
    int held = -1;
    bool joined = false;
};

struct ZUVOFile {
    ZIOChannel *ioc = nullptr;
    bool is_writable = false;
    int buf_index = 0;
    int buf_size = 0;
    // Output: the copied bytes from here to buf_index are not in iov yet.
    int buf_vec_start = 0;
    // Output: copy_buf.  Input: READ_BUF_SIZE bytes of its own.
    uint8_t *buf = copy_buf;
    // Left unset, as iov is: only what was written before buf_index (or
    // iovcnt) is ever read, and a stream need not clear 48 KiB to start.
    alignas(64) uint8_t copy_buf[IO_BUF_SIZE];
    uint32_t may_free[MAX_IOV_SIZE / 32] = {};
    struct iovec iov[MAX_IOV_SIZE];
    unsigned int iovcnt = 0;
    // Output: the bytes in iov.
    uint64_t iov_bytes = 0;
    // Output: flushes copy into HELD instead of writing (zuvo_file_hold_output).
    bool holding = false;
    std::vector<uint8_t> held;
    // Set once, possibly by another thread shutting the stream down while
    // this one is blocked in the channel.
    std::atomic<int> last_error{0};
    // Set once, by the thread whose error took last_error; read by any.
    std::atomic<Error *> last_error_obj{nullptr};
    bool can_pass_fd = false;
    ZTAILQ_HEAD(, FdEntry) fds;
    // Input on a socket read by a thread of its own; null otherwise.
    ReadAhead *read_ahead = nullptr;
    // Input: a device-state load on this stream keeps what it would undo.
    bool load_kept = false;
    // Input: a state saved by this process to be put back.
    bool state_restore = false;
    // Input: where the device-state engine notes what a load overwrites.
    void *load_undo = nullptr;
};

static ZUVOFile *zuvo_file_new_impl(ZIOChannel *ioc, bool is_writable)
{
    auto *f = new ZUVOFile;
    object_ref(OBJECT(ioc));
    f->ioc = ioc;
    f->is_writable = is_writable;
    if (!is_writable) {
        f->buf = static_cast<uint8_t *>(g_malloc(READ_BUF_SIZE));
    }
    f->can_pass_fd = zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_FD_PASS);
    ZTAILQ_INIT(&f->fds);
    return f;
}

ZUVOFile *zuvo_file_new_output(ZIOChannel *ioc)
{
    return zuvo_file_new_impl(ioc, true);
}

ZUVOFile *zuvo_file_new_input(ZIOChannel *ioc)
{
    return zuvo_file_new_impl(ioc, false);
}

// ---- Reading ahead on a thread -------------------------------------------------------

// A value no channel read returns: the thread was told to stop.
#define READ_AHEAD_STOPPED (-100)

// One channel read into BUF, waiting in the thread while the socket has
// nothing (the channel stays non-blocking: the return path writes on it from
// the main loop); READ_AHEAD_STOPPED when told to stop meanwhile.
static ssize_t read_ahead_channel_read(ReadAhead *r, uint8_t *buf, size_t len, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = len};
    for (;;) {
        ssize_t got = zio_channel_readv_full(r->ioc, &iov, 1, nullptr, nullptr,
                                             ZIO_CHANNEL_READ_FLAG_FD_PRESERVE_BLOCKING, errp);
        if (got != ZIO_CHANNEL_ERR_BLOCK) {
            return got;
        }
        GPollFD fds[2] = {
            {.fd = r->fd, .events = G_IO_IN | G_IO_HUP | G_IO_ERR, .revents = 0},
            {.fd = event_notifier_get_fd(&r->stop_notifier), .events = G_IO_IN, .revents = 0},
        };
        if (g_poll(fds, 2, -1) < 0 && errno != EINTR) {
            error_setg_errno(errp, errno, "Unable to read from socket");
            return -1;
        }
        if (fds[1].revents) {
            return READ_AHEAD_STOPPED;
        }
    }
}

static void *read_ahead_thread(void *opaque)
{
    auto *r = static_cast<ReadAhead *>(opaque);
    for (;;) {
        ReadAheadBuffer *b;
        {
            ZUVO_LOCK_GUARD(&r->lock);
            while (!r->stop && r->busy == READ_AHEAD_BUFFERS) {
                zuvo_cond_wait(&r->space_cond, &r->lock);
            }
            if (r->stop) {
                return nullptr;
            }
            b = &r->bufs[r->tail];
        }
        Error *err = nullptr;
        ssize_t len = read_ahead_channel_read(r, b->mem + READ_AHEAD_HEADROOM, READ_BUF_SIZE, &err);
        if (len == READ_AHEAD_STOPPED) {
            return nullptr;
        }
        Coroutine *co;
        {
            ZUVO_LOCK_GUARD(&r->lock);
            if (len > 0) {
                b->len = (int)len;
                r->tail = (r->tail + 1) % READ_AHEAD_BUFFERS;
                r->filled++;
                r->busy++;
            } else {
                r->ended = true;
                r->end_len = len;
                r->end_err = err;
            }
            co = r->waiting;
            r->waiting = nullptr;
            zuvo_cond_signal(&r->filled_cond);
        }
        // The wake-up enters the loader in its own context, after it has
        // yielded.
        if (co) {
            aio_co_wake(co);
        }
        if (len <= 0) {
            return nullptr;
        }
    }
}

ZUVOFile *zuvo_file_new_input_read_ahead(ZIOChannel *ioc)
{
    auto *sioc = reinterpret_cast<ZIOChannelSocket *>(
        object_dynamic_cast(OBJECT(ioc), TYPE_ZIO_CHANNEL_SOCKET));
    assert(sioc && "reading ahead is for sockets");
    ZUVOFile *f = zuvo_file_new_impl(ioc, false);
    assert(!f->can_pass_fd && "a descriptor cannot be read ahead");
    g_free(f->buf);
    f->buf = f->copy_buf;
    auto *r = new ReadAhead;
    r->ioc = ioc;
    r->fd = sioc->fd;
    zuvo_mutex_init(&r->lock);
    zuvo_cond_init(&r->filled_cond);
    zuvo_cond_init(&r->space_cond);
    if (event_notifier_init(&r->stop_notifier, 0) < 0) {
        error_report("migrate: cannot create the read-ahead stop event: %s", strerror(errno));
        abort();
    }
    for (ReadAheadBuffer &b : r->bufs) {
        b.mem = static_cast<uint8_t *>(g_malloc(READ_AHEAD_HEADROOM + READ_BUF_SIZE));
    }
    f->read_ahead = r;
    zuvo_thread_create(&r->thread, "mig/dst/read", read_ahead_thread, r, ZUVO_THREAD_JOINABLE);
    return f;
}

void zuvo_file_end_read_ahead(ZUVOFile *f)
{
    ReadAhead *r = f->read_ahead;
    if (!r || r->joined) {
        return;
    }
    {
        ZUVO_LOCK_GUARD(&r->lock);
        r->stop = true;
        zuvo_cond_signal(&r->space_cond);
    }
    event_notifier_set(&r->stop_notifier);
    zuvo_thread_join(&r->thread);
    r->joined = true;
    event_notifier_cleanup(&r->stop_notifier);
}

// Waits (under R's lock) for a filled buffer or the end of the stream:
// parked in the loader's coroutine, which the thread wakes, or on the
// condition variable outside one.
static void read_ahead_wait(ReadAhead *r)
{
    while (!r->filled && !r->ended && !r->joined) {
        if (!zuvo_in_coroutine()) {
            zuvo_cond_wait(&r->filled_cond, &r->lock);
            continue;
        }
        r->waiting = zuvo_coroutine_self();
        zuvo_mutex_unlock(&r->lock);
        zuvo_coroutine_yield();
        zuvo_mutex_lock(&r->lock);
    }
}

// Moves to the next filled buffer, carrying the unconsumed tail into its
// headroom; the bytes added, or 0 or negative at the end (the stream has
// then failed, with the channel's own error once every byte read before it
// has been consumed; a clean end fails it only when END_IS_ERROR).
static ssize_t read_ahead_fill(ZUVOFile *f, bool end_is_error)
{
    ReadAhead *r = f->read_ahead;
    int pending = f->buf_size - f->buf_index;
    assert(pending >= 0 && pending <= READ_AHEAD_HEADROOM);
    if (f->last_error) {
        return 0;
    }
    ReadAheadBuffer *b = nullptr;
    ssize_t end_len = 0;
    Error *end_err = nullptr;
    {
        ZUVO_LOCK_GUARD(&r->lock);
        read_ahead_wait(r);
        if (r->filled) {
            b = &r->bufs[r->head];
            r->head = (r->head + 1) % READ_AHEAD_BUFFERS;
            r->filled--;
        } else if (r->ended) {
            end_len = r->end_len;
            end_err = r->end_err;
            r->end_err = nullptr;
        }
    }
    if (!b) {
        // End of stream and read failures both end the load, unless the
        // caller only asks whether the stream ends here.
        if (end_is_error || end_err || end_len < 0) {
            zuvo_file_set_error_obj(f, -EIO, end_err);
        }
        return end_len;
    }
    uint8_t *start = b->mem + READ_AHEAD_HEADROOM - pending;
    if (pending) {
        memcpy(start, f->buf + f->buf_index, (size_t)pending);
    }
    if (r->held >= 0) {
        ZUVO_LOCK_GUARD(&r->lock);
        r->busy--;
        zuvo_cond_signal(&r->space_cond);
    }
    r->held = (int)(b - r->bufs);
    f->buf = b->mem;
    f->buf_index = READ_AHEAD_HEADROOM - pending;
    f->buf_size = READ_AHEAD_HEADROOM + b->len;
    return b->len;
}

ZUVOFile *zuvo_file_get_return_path(ZUVOFile *f)
{
    return zuvo_file_new_impl(f->ioc, !f->is_writable);
}

ZIOChannel *zuvo_file_get_ioc(ZUVOFile *f)
{
    return f->ioc;
}

bool zuvo_file_set_blocking(ZUVOFile *f, bool block, Error **errp)
{
    // A read-ahead stream already blocks a reader outside a coroutine on
    // its condition variable; its thread needs the socket non-blocking to
    // be ended while no data comes.
    if (f->read_ahead) {
        return true;
    }
    return zio_channel_set_blocking(f->ioc, block, errp);
}

// ---- Errors --------------------------------------------------------------------------

bool zuvo_file_load_kept(ZUVOFile *f)
{
    return f->load_kept;
}

void zuvo_file_set_load_kept(ZUVOFile *f, bool kept)
{
    f->load_kept = kept;
}

void *zuvo_file_load_undo(ZUVOFile *f)
{
    return f->load_undo;
}

void zuvo_file_set_load_undo(ZUVOFile *f, void *undo)
{
    f->load_undo = undo;
}

bool zuvo_file_state_restore(ZUVOFile *f)
{
    return f->state_restore;
}

void zuvo_file_set_state_restore(ZUVOFile *f)
{
    f->state_restore = true;
}

int zuvo_file_get_error(ZUVOFile *f)
{
    return f->last_error;
}

int zuvo_file_get_error_obj(ZUVOFile *f, Error **errp)
{
    if (f->last_error && errp) {
        if (Error *obj = f->last_error_obj.load(std::memory_order_acquire)) {
            *errp = error_copy(obj);
        } else {
            error_setg_errno(errp, -f->last_error, "Channel error");
        }
    }
    return f->last_error;
}

int zuvo_file_get_error_obj_any(ZUVOFile *f1, ZUVOFile *f2, Error **errp)
{
    if (f1 && f1->last_error) {
        return zuvo_file_get_error_obj(f1, errp);
    }
    if (f2 && f2->last_error) {
        return zuvo_file_get_error_obj(f2, errp);
    }
    return 0;
}

void zuvo_file_set_error_obj(ZUVOFile *f, int ret, Error *err)
{
    int none = 0;
    if (ret && f->last_error.compare_exchange_strong(none, ret)) {
        if (err) {
            f->last_error_obj.store(err, std::memory_order_release);
        }
    } else if (err) {
        error_report_err(err);
    }
}

void zuvo_file_set_error(ZUVOFile *f, int ret)
{
    zuvo_file_set_error_obj(f, ret, nullptr);
}

int zuvo_file_shutdown(ZUVOFile *f)
{
    // The thread blocked in the channel sees the error once the shutdown
    // wakes it.
    if (!f->last_error) {
        zuvo_file_set_error(f, -EIO);
    }
    if (!zio_channel_has_feature(f->ioc, ZIO_CHANNEL_FEATURE_SHUTDOWN)) {
        return -ENOSYS;
    }
    Error *err = nullptr;
    if (zio_channel_shutdown(f->ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, &err) < 0) {
        error_report_err(err);
        return -EIO;
    }
    return 0;
}

// ---- Flushing and closing ------------------------------------------------------------

static bool may_free_test(const ZUVOFile *f, unsigned int i)
{
    return f->may_free[i / 32] & (1u << (i % 32));
}

// Hands the written entries marked freeable back to the host, merging
// ranges that follow each other.
static void zuvo_file_release_written(ZUVOFile *f)
{
    uint8_t *start = nullptr;
    size_t len = 0;
    auto release = [&]() {
        if (len && zuvo_madvise(start, len, ZUVO_MADV_DONTNEED) < 0) {
            error_report("migrate: madvise DONTNEED failed %p %zd: %s", start, (ssize_t)len,
                         strerror(errno));
        }
    };
    for (unsigned int i = 0; i < f->iovcnt; i++) {
        if (!may_free_test(f, i)) {
            continue;
        }
        auto *base = static_cast<uint8_t *>(f->iov[i].iov_base);
        if (len && start + len == base) {
            len += f->iov[i].iov_len;
            continue;
        }
        release();
        start = base;
        len = f->iov[i].iov_len;
    }
    release();
    memset(f->may_free, 0, sizeof(f->may_free));
}

static bool add_to_iovec(ZUVOFile *f, const uint8_t *buf, size_t size, bool may_free);

// Puts the copied bytes not yet in the output vector there; true when that
// flushed the stream (the vector was full).
static bool zuvo_commit_copied(ZUVOFile *f)
{
    int pending = f->buf_index - f->buf_vec_start;
    if (pending <= 0) {
        return false;
    }
    uint8_t *start = f->buf + f->buf_vec_start;
    f->buf_vec_start = f->buf_index;
    return add_to_iovec(f, start, (size_t)pending, false);
}

// Forgets the buffered and vectored output (written or given up).
static void zuvo_file_clear_output(ZUVOFile *f)
{
    f->buf_index = 0;
    f->buf_vec_start = 0;
    f->iovcnt = 0;
    f->iov_bytes = 0;
}

static int zuvo_file_write_held(ZUVOFile *f);

int zuvo_fflush(ZUVOFile *f)
{
    if (!f->is_writable || f->last_error) {
        return f->last_error;
    }
    if (zuvo_commit_copied(f)) {
        return f->last_error; // the vector was full and has been written
    }
    if (f->iovcnt && f->holding) {
        // Copies, not references: the copy buffer is reused at once, and
        // what was put in place may change once the holder lets go of the
        // lock that kept it still.
        for (unsigned int i = 0; i < f->iovcnt; i++) {
            auto *base = static_cast<const uint8_t *>(f->iov[i].iov_base);
            f->held.insert(f->held.end(), base, base + f->iov[i].iov_len);
        }
        zuvo_file_release_written(f);
        // Memory is bounded: past the limit (a large last pass of RAM, not
        // the device state) the held bytes go out now, waiting for the
        // reader as an unheld stream would.
        if (f->held.size() >= ZUVO_FILE_HOLD_LIMIT) {
            zuvo_file_write_held(f);
        }
    } else if (f->iovcnt) {
        uint64_t total = f->iov_bytes;
        Error *err = nullptr;
        if (zio_channel_writev_all(f->ioc, f->iov, f->iovcnt, &err) < 0) {
            zuvo_file_set_error_obj(f, -EIO, err);
        } else {
            mig_stats.zuvo_file_transferred.fetch_add(total, std::memory_order_relaxed);
        }
        zuvo_file_release_written(f);
    }
    zuvo_file_clear_output(f);
    return f->last_error;
}

// Writes what the hold has kept so far (the hold goes on); the stream's
// error.
static int zuvo_file_write_held(ZUVOFile *f)
{
    if (f->held.empty() || f->last_error) {
        return f->last_error;
    }
    Error *err = nullptr;
    if (zio_channel_write_all(f->ioc, reinterpret_cast<const char *>(f->held.data()),
                              f->held.size(), &err) < 0) {
        zuvo_file_set_error_obj(f, -EIO, err);
    } else {
        mig_stats.zuvo_file_transferred.fetch_add(f->held.size(), std::memory_order_relaxed);
    }
    f->held.clear();
    return f->last_error;
}

// Flushes into the channel, past any hold.
static int zuvo_fflush_through(ZUVOFile *f)
{
    if (zuvo_fflush(f) || !f->holding) {
        return f->last_error;
    }
    return zuvo_file_write_held(f);
}

void zuvo_file_hold_output(ZUVOFile *f)
{
    assert(f->is_writable && "holding an input stream");
    f->holding = true;
}

int zuvo_file_send_held(ZUVOFile *f)
{
    int ret = zuvo_fflush_through(f);
    f->holding = false;
    f->held.clear();
    f->held.shrink_to_fit();
    return ret;
}

void zuvo_file_drop_held(ZUVOFile *f)
{
    zuvo_file_release_written(f);
    zuvo_file_clear_output(f);
    f->holding = false;
    f->held.clear();
    f->held.shrink_to_fit();
}

int zuvo_fclose(ZUVOFile *f)
{
    // The thread must be gone before the channel's descriptor is closed.
    zuvo_file_end_read_ahead(f);
    zuvo_file_send_held(f);
    int ret = f->last_error;
    Error *err = nullptr;
    int close_ret = zio_channel_close(f->ioc, &err);
    error_free(err);
    if (!ret) {
        ret = close_ret < 0 ? -1 : 0;
    }
    while (FdEntry *fde = ZTAILQ_FIRST(&f->fds)) {
        warn_report("zuvo_fclose: received fd %d was never claimed", fde->fd);
        close(fde->fd);
        ZTAILQ_REMOVE(&f->fds, fde, entry);
        delete fde;
    }
    object_unref(OBJECT(f->ioc));
    error_free(f->last_error_obj.load());
    if (ReadAhead *r = f->read_ahead) {
        error_free(r->end_err);
        zuvo_cond_destroy(&r->filled_cond);
        zuvo_cond_destroy(&r->space_cond);
        zuvo_mutex_destroy(&r->lock);
        for (ReadAheadBuffer &b : r->bufs) {
            g_free(b.mem);
        }
        delete r;
        f->buf = f->copy_buf;
    }
    if (f->buf != f->copy_buf) {
        g_free(f->buf);
    }
    delete f;
    trace_zuvo_file_fclose();
    return ret;
}

// ---- Writing -------------------------------------------------------------------------

// Appends BUF to the output vector, merging with the last entry when it
// continues it with the same release mark; true when this flushed the
// stream or the vector is full.
static bool add_to_iovec(ZUVOFile *f, const uint8_t *buf, size_t size, bool may_free)
{
    if (f->iovcnt > 0) {
        struct iovec *last = &f->iov[f->iovcnt - 1];
        if (static_cast<uint8_t *>(last->iov_base) + last->iov_len == buf &&
            may_free_test(f, f->iovcnt - 1) == may_free) {
            last->iov_len += size;
            f->iov_bytes += size;
            if (f->iovcnt < MAX_IOV_SIZE) {
                return false;
            }
            zuvo_fflush(f);
            return true;
        }
    }
    if (f->iovcnt >= MAX_IOV_SIZE) {
        assert(f->last_error && "a healthy stream flushes before its vector is full");
        return true;
    }
    if (may_free) {
        f->may_free[f->iovcnt / 32] |= 1u << (f->iovcnt % 32);
    }
    f->iov[f->iovcnt].iov_base = const_cast<uint8_t *>(buf);
    f->iov[f->iovcnt].iov_len = size;
    f->iovcnt++;
    f->iov_bytes += size;
    if (f->iovcnt >= MAX_IOV_SIZE) {
        zuvo_fflush(f);
        return true;
    }
    return false;
}

// The copy path for a piece that fits the rest of the buffer.
static inline void zuvo_put_copied(ZUVOFile *f, const uint8_t *buf, size_t size)
{
    memcpy(f->buf + f->buf_index, buf, size);
    f->buf_index += (int)size;
    if (f->buf_index == IO_BUF_SIZE) {
        zuvo_fflush(f);
    }
}

void zuvo_put_buffer_async(ZUVOFile *f, const uint8_t *buf, size_t size, bool may_free)
{
    assert(f->is_writable && "writing to an input stream");
    if (f->last_error || size == 0) {
        return;
    }
    if (zuvo_commit_copied(f) && f->last_error) {
        return;
    }
    add_to_iovec(f, buf, size, may_free);
}

void zuvo_put_buffer(ZUVOFile *f, const uint8_t *buf, size_t size)
{
    assert(f->is_writable && "writing to an input stream");
    while (size && !f->last_error) {
        size_t l = MIN(size, (size_t)(IO_BUF_SIZE - f->buf_index));
        zuvo_put_copied(f, buf, l);
        buf += l;
        size -= l;
    }
}

void zuvo_put_byte(ZUVOFile *f, int v)
{
    assert(f->is_writable && "writing to an input stream");
    if (f->last_error) {
        return;
    }
    f->buf[f->buf_index++] = (uint8_t)v;
    if (f->buf_index == IO_BUF_SIZE) {
        zuvo_fflush(f);
    }
}

// A big-endian value of N bytes, stored in place when it fits the buffer.
static inline void zuvo_put_be(ZUVOFile *f, uint64_t v, size_t n)
{
    assert(f->is_writable && "writing to an input stream");
    if (f->last_error) {
        return;
    }
    if ((size_t)(IO_BUF_SIZE - f->buf_index) >= n) {
        uint8_t *dst = f->buf + f->buf_index;
        for (size_t i = 0; i < n; i++) {
            dst[i] = (uint8_t)(v >> (8 * (n - 1 - i)));
        }
        f->buf_index += (int)n;
        if (f->buf_index == IO_BUF_SIZE) {
            zuvo_fflush(f);
        }
        return;
    }
    uint8_t bytes[8];
    for (size_t i = 0; i < n; i++) {
        bytes[i] = (uint8_t)(v >> (8 * (n - 1 - i)));
    }
    zuvo_put_buffer(f, bytes, n);
}

void zuvo_put_be16(ZUVOFile *f, unsigned int v)
{
    zuvo_put_be(f, v, 2);
}

void zuvo_put_be32(ZUVOFile *f, unsigned int v)
{
    zuvo_put_be(f, v, 4);
}

void zuvo_put_be64(ZUVOFile *f, uint64_t v)
{
    zuvo_put_be(f, v, 8);
}

void zuvo_put_counted_string(ZUVOFile *f, const char *str)
{
    size_t len = strlen(str);
    assert(len < 256 && "a counted string is at most 255 bytes");
    zuvo_put_byte(f, (int)len);
    zuvo_put_buffer(f, reinterpret_cast<const uint8_t *>(str), len);
}

static const char *zuvo_file_channel_name(ZUVOFile *f)
{
    return f->ioc->name ? f->ioc->name : object_get_typename(OBJECT(f->ioc));
}

int zuvo_file_put_fd(ZUVOFile *f, int fd)
{
    zuvo_fflush_through(f);
    int ret = f->last_error ? -1 : 0;
    if (!ret) {
        char service = ' ';
        struct iovec iov = {.iov_base = &service, .iov_len = 1};
        Error *err = nullptr;
        if (zio_channel_writev_full(f->ioc, &iov, 1, &fd, 1, 0, &err) < 0) {
            error_report_err(error_copy(err));
            zuvo_file_set_error_obj(f, -EIO, err);
            ret = -1;
        } else {
            mig_stats.zuvo_file_transferred.fetch_add(1, std::memory_order_relaxed);
        }
    }
    trace_zuvo_file_put_fd(zuvo_file_channel_name(f), fd, ret);
    return ret;
}

namespace
{

// A seekable channel whose kind has no positioned transfers (a file here)
// is moved to POS for the transfer and back to where it was.
int seek_transfer(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t pos,
                  bool is_write, Error **errp)
{
    if (!zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_SEEKABLE)) {
        return is_write ? zio_channel_pwritev_all(ioc, iov, niov, pos, errp)
                        : zio_channel_preadv_all(ioc, iov, niov, pos, errp);
    }
    off_t was = zio_channel_io_seek(ioc, 0, SEEK_CUR, errp);
    if (was < 0 || zio_channel_io_seek(ioc, pos, SEEK_SET, errp) < 0) {
        return -1;
    }
    int ret = is_write ? zio_channel_writev_all(ioc, iov, niov, errp)
                       : zio_channel_readv_all(ioc, iov, niov, errp);
    if (zio_channel_io_seek(ioc, was, SEEK_SET, ret < 0 ? nullptr : errp) < 0) {
        ret = -1;
    }
    return ret;
}

} // namespace

int migration_channel_pwritev_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                  off_t pos, Error **errp)
{
    if (ZIO_CHANNEL_GET_CLASS(ioc)->io_pwritev) {
        return zio_channel_pwritev_all(ioc, iov, niov, pos, errp);
    }
    return seek_transfer(ioc, iov, niov, pos, true, errp);
}

int migration_channel_preadv_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                 off_t pos, Error **errp)
{
    if (ZIO_CHANNEL_GET_CLASS(ioc)->io_preadv) {
        return zio_channel_preadv_all(ioc, iov, niov, pos, errp);
    }
    return seek_transfer(ioc, iov, niov, pos, false, errp);
}

void zuvo_put_buffer_at(ZUVOFile *f, const uint8_t *buf, size_t len, off_t pos)
{
    if (zuvo_fflush_through(f)) {
        return;
    }
    Error *err = nullptr;
    struct iovec iov = {const_cast<uint8_t *>(buf), len};
    if (migration_channel_pwritev_all(f->ioc, &iov, 1, pos, &err) < 0) {
        zuvo_file_set_error_obj(f, -EIO, err);
        return;
    }
    mig_stats.zuvo_file_transferred.fetch_add(len, std::memory_order_relaxed);
}

uint64_t zuvo_file_pending(ZUVOFile *f)
{
    assert(f->is_writable && "only an output stream has bytes to write");
    return f->held.size() + f->iov_bytes + (uint64_t)(f->buf_index - f->buf_vec_start);
}

uint64_t zuvo_file_transferred(ZUVOFile *f)
{
    return mig_stats.zuvo_file_transferred.load(std::memory_order_relaxed) + zuvo_file_pending(f);
}

// ---- Position ------------------------------------------------------------------------

bool zuvo_file_is_seekable(ZUVOFile *f)
{
    return zio_channel_has_feature(f->ioc, ZIO_CHANNEL_FEATURE_SEEKABLE);
}

void zuvo_set_offset(ZUVOFile *f, off_t off, int whence)
{
    if (f->is_writable) {
        if (zuvo_fflush_through(f)) {
            return;
        }
    } else {
        f->buf_index = 0;
        f->buf_size = 0;
    }
    Error *err = nullptr;
    if (zio_channel_io_seek(f->ioc, off, whence, &err) < 0) {
        zuvo_file_set_error_obj(f, -EIO, err);
    }
}

off_t zuvo_get_offset(ZUVOFile *f)
{
    if (f->is_writable && zuvo_fflush_through(f)) {
        return -1;
    }
    Error *err = nullptr;
    off_t pos = zio_channel_io_seek(f->ioc, 0, SEEK_CUR, &err);
    if (pos < 0) {
        zuvo_file_set_error_obj(f, -EIO, err);
        return -1;
    }
    return pos;
}

// ---- Reading -------------------------------------------------------------------------

// One read from the channel into the NIOV pieces of IOV (waiting while it
// would block), keeping any descriptors that came with it; the bytes read,
// or 0 or negative (the stream has then failed).
static ssize_t zuvo_channel_readv(ZUVOFile *f, const struct iovec *iov, size_t niov,
                                  bool end_is_error = true)
{
    int *fds = nullptr;
    size_t nfd = 0;
    Error *err = nullptr;
    ssize_t len;
    for (;;) {
        len = zio_channel_readv_full(f->ioc, iov, niov, f->can_pass_fd ? &fds : nullptr,
                                     f->can_pass_fd ? &nfd : nullptr,
                                     ZIO_CHANNEL_READ_FLAG_FD_PRESERVE_BLOCKING, &err);
        if (len != ZIO_CHANNEL_ERR_BLOCK) {
            break;
        }
        zio_channel_wait_cond(f->ioc, G_IO_IN);
    }
    if (len < 0 || (len == 0 && (end_is_error || err))) {
        // End of stream and read failures both end the load, unless the
        // caller only asks whether the stream ends here.
        zuvo_file_set_error_obj(f, -EIO, err);
    }
    for (size_t i = 0; i < nfd; i++) {
        auto *fde = new FdEntry;
        fde->fd = fds[i];
        ZTAILQ_INSERT_TAIL(&f->fds, fde, entry);
    }
    g_free(fds);
    return len;
}

// Reads more from the channel behind what is buffered; the bytes added, or
// 0 or negative when none came.
static ssize_t read_ahead_fill(ZUVOFile *f, bool end_is_error);

// END_IS_ERROR false: a clean end of stream is not recorded as the
// stream's error (a read failure still is).
static ssize_t zuvo_fill_buffer(ZUVOFile *f, bool end_is_error = true)
{
    assert(!f->is_writable && "reading from an output stream");
    if (f->read_ahead) {
        return read_ahead_fill(f, end_is_error);
    }
    int pending = f->buf_size - f->buf_index;
    if (pending > 0) {
        memmove(f->buf, f->buf + f->buf_index, (size_t)pending);
    }
    f->buf_index = 0;
    f->buf_size = pending;
    if (f->last_error) {
        return 0;
    }
    struct iovec iov = {.iov_base = f->buf + pending, .iov_len = (size_t)(READ_BUF_SIZE - pending)};
    ssize_t len = zuvo_channel_readv(f, &iov, 1, end_is_error);
    if (len > 0) {
        f->buf_size += (int)len;
    }
    return len;
}

size_t zuvo_file_buffered(ZUVOFile *f)
{
    return (size_t)(f->buf_size - f->buf_index);
}

bool zuvo_file_at_end(ZUVOFile *f)
{
    if (f->buf_index < f->buf_size || f->last_error) {
        return false;
    }
    zuvo_fill_buffer(f, false);
    return f->buf_index >= f->buf_size && !f->last_error;
}

size_t zuvo_peek_buffer(ZUVOFile *f, uint8_t **buf, size_t size, size_t offset)
{
    assert(offset < IO_BUF_SIZE && size <= IO_BUF_SIZE - offset);
    while ((size_t)(f->buf_size - f->buf_index) < offset + size) {
        if (zuvo_fill_buffer(f) <= 0) {
            break;
        }
    }
    size_t avail = (size_t)(f->buf_size - f->buf_index);
    if (avail <= offset) {
        return 0;
    }
    *buf = f->buf + f->buf_index + offset;
    return MIN(avail - offset, size);
}

int zuvo_peek_byte(ZUVOFile *f, int offset)
{
    assert(offset >= 0 && offset < IO_BUF_SIZE);
    if (f->buf_index + offset >= f->buf_size) {
        zuvo_fill_buffer(f);
        if (f->buf_index + offset >= f->buf_size) {
            return 0;
        }
    }
    return f->buf[f->buf_index + offset];
}

void zuvo_file_skip(ZUVOFile *f, int size)
{
    // A skip goes no further than a peek can see, however much is read
    // ahead.
    if (size >= 0 && size <= IO_BUF_SIZE && f->buf_index + size <= f->buf_size) {
        f->buf_index += size;
    }
}

size_t zuvo_get_buffer(ZUVOFile *f, uint8_t *buf, size_t size)
{
    assert(!f->is_writable && "reading from an output stream");
    size_t done = 0;
    size_t held = (size_t)(f->buf_size - f->buf_index);
    // A stream read ahead never reads the channel itself.
    if (!f->read_ahead && held < size && size - held >= DIRECT_READ_MIN) {
        // What is buffered, then the rest straight from the channel into
        // BUF, with what follows it read into the emptied buffer by the
        // same call.
        memcpy(buf, f->buf + f->buf_index, held);
        f->buf_index = f->buf_size = 0;
        done = held;
        while (done < size && !f->last_error) {
            struct iovec iov[2] = {{.iov_base = buf + done, .iov_len = size - done},
                                   {.iov_base = f->buf, .iov_len = DIRECT_READ_AHEAD}};
            ssize_t len = zuvo_channel_readv(f, iov, 2);
            if (len <= 0) {
                break;
            }
            if ((size_t)len > size - done) {
                f->buf_size = (int)((size_t)len - (size - done));
                len = (ssize_t)(size - done);
            }
            done += (size_t)len;
        }
        return done;
    }
    while (done < size) {
        uint8_t *src = nullptr;
        size_t n = zuvo_peek_buffer(f, &src, MIN(size - done, (size_t)IO_BUF_SIZE), 0);
        if (n == 0) {
            break;
        }
        memcpy(buf + done, src, n);
        zuvo_file_skip(f, (int)n);
        done += n;
    }
    return done;
}

size_t zuvo_get_buffer_in_place(ZUVOFile *f, uint8_t **buf, size_t size)
{
    if (size < IO_BUF_SIZE) {
        uint8_t *src = nullptr;
        if (zuvo_peek_buffer(f, &src, size, 0) == size) {
            *buf = src;
            zuvo_file_skip(f, (int)size);
            return size;
        }
    }
    return zuvo_get_buffer(f, *buf, size);
}

int zuvo_get_byte(ZUVOFile *f)
{
    assert(!f->is_writable && "reading from an output stream");
    if (f->buf_index < f->buf_size) {
        return f->buf[f->buf_index++];
    }
    int v = zuvo_peek_byte(f, 0);
    zuvo_file_skip(f, 1);
    return v;
}

// A big-endian value of N bytes; missing bytes read as 0.
static inline uint64_t zuvo_get_be(ZUVOFile *f, size_t n)
{
    uint64_t v = 0;
    if ((size_t)(f->buf_size - f->buf_index) >= n) {
        for (size_t i = 0; i < n; i++) {
            v = (v << 8) | f->buf[f->buf_index + i];
        }
        f->buf_index += (int)n;
        return v;
    }
    for (size_t i = 0; i < n; i++) {
        v = (v << 8) | (uint64_t)zuvo_get_byte(f);
    }
    return v;
}

unsigned int zuvo_get_be16(ZUVOFile *f)
{
    return (unsigned int)zuvo_get_be(f, 2);
}

unsigned int zuvo_get_be32(ZUVOFile *f)
{
    return (unsigned int)zuvo_get_be(f, 4);
}

uint64_t zuvo_get_be64(ZUVOFile *f)
{
    return zuvo_get_be(f, 8);
}

size_t zuvo_get_counted_string(ZUVOFile *f, char buf[256])
{
    size_t len = (size_t)zuvo_get_byte(f);
    size_t res = zuvo_get_buffer(f, reinterpret_cast<uint8_t *>(buf), len);
    buf[res] = 0;
    return res == len ? len : 0;
}

size_t zuvo_get_buffer_at(ZUVOFile *f, uint8_t *buf, size_t len, off_t pos, Error **errp)
{
    if (f->last_error) {
        error_setg(errp, "Cannot read from file: stream is in error state %d",
                   f->last_error.load());
        return 0;
    }
    struct iovec iov = {buf, len};
    if (migration_channel_preadv_all(f->ioc, &iov, 1, pos, errp) < 0) {
        return 0;
    }
    return len;
}

int zuvo_file_get_to_fd(ZUVOFile *f, int fd, size_t size)
{
    while (size) {
        size_t pending = (size_t)(f->buf_size - f->buf_index);
        if (pending == 0) {
            ssize_t got = zuvo_fill_buffer(f);
            if (got < 0) {
                return (int)got;
            }
            if (got == 0) {
                return -EIO;
            }
            continue;
        }
        size_t chunk = MIN(pending, size);
        ssize_t wrote = write(fd, f->buf + f->buf_index, chunk);
        if (wrote < 0) {
            return -errno;
        }
        if (wrote == 0) {
            return -EIO;
        }
        f->buf_index += (int)wrote;
        size -= (size_t)wrote;
    }
    return 0;
}

int zuvo_file_get_fd(ZUVOFile *f, int *fd)
{
    const char *name = zuvo_file_channel_name(f);
    Error *err = nullptr;
    if (!f->can_pass_fd) {
        error_setg(&err, "%s does not support fd passing", name);
    } else {
        int service = zuvo_get_byte(f);
        FdEntry *fde = ZTAILQ_FIRST(&f->fds);
        if (service != ' ') {
            error_setg(&err, "%s unexpected service byte: %d(%c)", name, service, service);
        } else if (!fde) {
            error_setg(&err, "%s no FD come with service byte", name);
        } else {
            ZTAILQ_REMOVE(&f->fds, fde, entry);
            *fd = fde->fd;
            delete fde;
            trace_zuvo_file_get_fd(name, *fd);
            return 0;
        }
    }
    error_report_err(error_copy(err));
    zuvo_file_set_error_obj(f, -EIO, err);
    return -1;
}
