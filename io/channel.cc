// The channel base: feature checks in front of the kinds' operations, the
// whole-transfer loops that turn would-block into waiting, and the two ways
// of waiting (a parked coroutine with per-direction handler contexts, or a
// private GLib loop that leaves the thread's default context alone).
#include "util/osdep.h"

#include "io/channel.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "system/bzl.h"

// Standard layout rules out virtual functions and makes a channel's address the same as that of
// its first member. The type is registered by bare size and finalized through an Object pointer,
// so a change that breaks this layout must fail the build here.
static_assert(std::is_standard_layout_v<ZIOChannel>);

bool zio_channel_has_feature(ZIOChannel *ioc, ZIOChannelFeature feature)
{
    // A feature is a bit number, not a mask: the value 3 tests 0x8. Values must stay below the
    // width of unsigned int.
    return ioc->features & (1u << feature);
}

void zio_channel_set_feature(ZIOChannel *ioc, ZIOChannelFeature feature)
{
    // Bits are only ever added here. The update is a plain read-modify-write, so features should
    // be set before several threads share the channel.
    ioc->features |= (1u << feature);
}

void zio_channel_set_name(ZIOChannel *ioc, const char *name)
{
    // Both GLib calls accept null, so a null name clears the old one, and later watches stay
    // unnamed.
    g_free(ioc->name);
    ioc->name = g_strdup(name);
}

void zio_channel_set_follow_coroutine_ctx(ZIOChannel *ioc, bool enabled)
{
    // zio_channel_yield reads this flag once per wait, when it picks the context. A change
    // therefore affects the next wait, while a coroutine already parked keeps the context stored
    // for it.
    ioc->follow_coroutine_ctx = enabled;
}

ssize_t zio_channel_readv_full(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, int flags, Error **errp)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);

    // Asking for either output is enough to need the feature, so a kind without descriptor passing
    // is never handed a non-null pointer from here.
    if ((fds || nfds) && !zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_FD_PASS)) {
        error_setg_errno(errp, EINVAL, "Channel does not support file descriptor passing");
        return -1;
    }
    if ((flags & ZIO_CHANNEL_READ_FLAG_MSG_PEEK) &&
        !zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_READ_MSG_PEEK)) {
        error_setg_errno(errp, EINVAL, "Channel does not support peek read");
        return -1;
    }
    // The kind's result comes back unchanged, including ZIO_CHANNEL_ERR_BLOCK. Callers of the
    // single-shot forms must handle that value and short reads themselves; the whole-transfer
    // loops do it for them.
    return klass->io_readv(ioc, iov, niov, fds, nfds, flags, errp);
}

ssize_t zio_channel_writev_full(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, int flags, Error **errp)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);

    if (fds || nfds) {
        if (!zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_FD_PASS)) {
            error_setg_errno(errp, EINVAL, "Channel does not support file descriptor passing");
            return -1;
        }
        // Descriptors and zero copy exclude each other. This is tested before the zero-copy
        // feature, so the combination gets this message even on a channel that has no zero copy at
        // all.
        if (flags & ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY) {
            error_setg_errno(errp, EINVAL, "Zero Copy does not support file descriptor passing");
            return -1;
        }
    }
    if ((flags & ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY) &&
        !zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_WRITE_ZERO_COPY)) {
        error_setg_errno(errp, EINVAL, "Requested Zero Copy feature is not available");
        return -1;
    }
    return klass->io_writev(ioc, iov, niov, fds, nfds, flags, errp);
}

ssize_t zio_channel_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    // With no descriptors and no flags, the checks in zio_channel_readv_full could not fail, so
    // the operation is called directly.
    return ZIO_CHANNEL_GET_CLASS(ioc)->io_readv(ioc, iov, niov, nullptr, nullptr, 0, errp);
}

ssize_t zio_channel_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return ZIO_CHANNEL_GET_CLASS(ioc)->io_writev(ioc, iov, niov, nullptr, 0, 0, errp);
}

ssize_t zio_channel_read(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return zio_channel_readv(ioc, &iov, 1, errp);
}

ssize_t zio_channel_write(ZIOChannel *ioc, const char *buf, size_t buflen, Error **errp)
{
    // iovec has one non-const pointer for both directions; the cast only makes the buffer fit it.
    struct iovec iov = {.iov_base = const_cast<char *>(buf), .iov_len = buflen};
    return zio_channel_writev(ioc, &iov, 1, errp);
}

// The positioned operations share their checks; IS_WRITE picks the
// operation and its name.
static bool zio_channel_positioned_ok(ZIOChannel *ioc, bool is_write, Error **errp)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);
    // A kind may leave these operations null, and the callers invoke them without a further test,
    // so this check must come first. The feature is tested separately because a kind can implement
    // the operation while a particular channel is not seekable.
    if (is_write ? !klass->io_pwritev : !klass->io_preadv) {
        error_setg(errp, "Channel does not support %s", is_write ? "pwritev" : "preadv");
        return false;
    }
    if (!zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_SEEKABLE)) {
        error_setg_errno(errp, EINVAL, "Requested channel is not seekable");
        return false;
    }
    return true;
}

ssize_t zio_channel_preadv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                           Error **errp)
{
    if (!zio_channel_positioned_ok(ioc, false, errp)) {
        return -1;
    }
    return ZIO_CHANNEL_GET_CLASS(ioc)->io_preadv(ioc, iov, niov, offset, errp);
}

ssize_t zio_channel_pwritev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                            Error **errp)
{
    if (!zio_channel_positioned_ok(ioc, true, errp)) {
        return -1;
    }
    return ZIO_CHANNEL_GET_CLASS(ioc)->io_pwritev(ioc, iov, niov, offset, errp);
}

ssize_t zio_channel_pread(ZIOChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return zio_channel_preadv(ioc, &iov, 1, offset, errp);
}

ssize_t zio_channel_pwrite(ZIOChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return zio_channel_pwritev(ioc, &iov, 1, offset, errp);
}

// ---- Whole transfers --------------------------------------------------------

namespace {

// A private copy of the caller's element array, from whose front the loops
// drop what has been transferred; the payload is never copied.  Short
// arrays (the usual case) live inside the cursor, without an allocation.
class IovCursor
{
  public:
    // Up to 8 elements use inline_, and 9 or more are allocated; g_new aborts on failure, so there
    // is no null to check. cur_ is initialised from base_, which works because base_ is declared
    // before it.
    IovCursor(const struct iovec *iov, size_t niov)
        : base_(niov <= kInline ? inline_ : g_new(struct iovec, niov)), cur_(base_)
    {
        // Offset 0 and the full byte length ask for the whole vector. The count is the one
        // iov_copy reports, not niov.
        cnt_ =
            iov_copy(base_, unsigned(niov), iov, unsigned(niov), 0, iov_size(iov, unsigned(niov)));
    }
    ~IovCursor()
    {
        // It is base_ that must be compared and freed: advance moves cur_ away from the start of
        // the allocation.
        if (base_ != inline_) {
            g_free(base_);
        }
    }
    // A member-wise copy would either point into another cursor's inline_ array or free the same
    // allocation twice.
    IovCursor(const IovCursor &) = delete;
    IovCursor &operator=(const IovCursor &) = delete;

    bool empty() const { return cnt_ == 0; }
    const struct iovec *iov() const { return cur_; }
    size_t count() const { return cnt_; }
    // Whole elements are dropped and a partly used one is shortened in place, which is why the
    // cursor needs its own array. With elements of 4 and 6 bytes, advance(7) drops the first and
    // leaves the last 3 bytes of the second.
    void advance(size_t bytes) { iov_discard_front(&cur_, &cnt_, bytes); }

  private:
    static constexpr size_t kInline = 8;
    struct iovec inline_[kInline];
    struct iovec *base_;
    struct iovec *cur_;
    unsigned cnt_ = 0;
};

} // namespace

// Returns 0 once everything is written and -1 on failure. A failure does not tell how much was
// already sent, so the caller cannot resume from it.
int zio_channel_writev_full_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, int flags, Error **errp)
{
    IovCursor cur(iov, niov);

    // An empty vector succeeds without calling the kind, so descriptors need some payload to
    // travel with.
    while (!cur.empty()) {
        ssize_t len = zio_channel_writev_full(ioc, cur.iov(), cur.count(), fds, nfds, flags, errp);
        // Would-block is tested before the general failure test, so that it leads to a wait.
        // Nothing has moved, so the retry repeats the same request, descriptors included.
        if (len == ZIO_CHANNEL_ERR_BLOCK) {
            zio_channel_wait_cond(ioc, G_IO_OUT);
            continue;
        }
        if (len < 0) {
            return -1;
        }
        cur.advance(size_t(len));
        // Descriptors travel with the first successful write only.
        fds = nullptr;
        // The count must be cleared along with the pointer: zio_channel_writev_full treats a
        // non-zero count alone as a request to pass descriptors.
        nfds = 0;
    }
    return 0;
}

int zio_channel_writev_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return zio_channel_writev_full_all(ioc, iov, niov, nullptr, 0, 0, errp);
}

int zio_channel_write_all(ZIOChannel *ioc, const char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = const_cast<char *>(buf), .iov_len = buflen};
    return zio_channel_writev_all(ioc, &iov, 1, errp);
}

static void zio_channel_drop_received_fds(int **fds, size_t *nfds)
{
    // Without both the array and its count there is no way to know what to close.
    if (!fds || !nfds) {
        return;
    }
    for (size_t i = 0; i < *nfds; i++) {
        close((*fds)[i]);
    }
    g_free(*fds);
    *fds = nullptr;
    *nfds = 0;
}

// Returns 1 when the vector is filled, 0 for an end of stream before anything arrived, and -1 on
// error. On success the caller owns the received descriptors and their array; on failure they are
// closed and freed here.
int zio_channel_readv_full_all_eof(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                                   size_t *nfds, int flags, Error **errp)
{
    bool partial = false;
    // The local pointers say whether descriptors are still wanted and are cleared after the first
    // successful read. The parameters stay intact for the cleanup at fail.
    int **local_fds = fds;
    size_t *local_nfds = nfds;

    // Both outputs are reset before the first read, so an early failure finds a null array and a
    // zero count instead of whatever the caller had there.
    if (nfds) {
        *nfds = 0;
    }
    if (fds) {
        *fds = nullptr;
    }
    IovCursor cur(iov, niov);

    // When descriptors are wanted, at least one read is made even if the vector is empty.
    while (!cur.empty() || local_fds || local_nfds) {
        ssize_t len =
            zio_channel_readv_full(ioc, cur.iov(), cur.count(), local_fds, local_nfds, flags, errp);
        if (len == ZIO_CHANNEL_ERR_BLOCK) {
            zio_channel_wait_cond(ioc, G_IO_IN);
            continue;
        }
        // Zero bytes together with descriptors is not an end of stream. It counts as progress, so
        // a later zero-byte read with data still due is reported as an unexpected end.
        if (len == 0 && !(local_nfds && *local_nfds)) {
            if (!partial) {
                return 0;
            }
            error_setg(errp, "Unexpected end-of-file before all data were read");
            // An earlier read may already have delivered descriptors, so this must pass through
            // the cleanup instead of returning directly.
            goto fail;
        }
        if (len < 0) {
            goto fail;
        }
        cur.advance(size_t(len));
        partial = true;
        // Later reads must not ask again, since they could overwrite the array already received.
        // Clearing both also leaves the loop condition to the cursor alone.
        local_fds = nullptr;
        local_nfds = nullptr;
    }
    return 1;

fail:
    zio_channel_drop_received_fds(fds, nfds);
    return -1;
}

int zio_channel_readv_all_eof(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return zio_channel_readv_full_all_eof(ioc, iov, niov, nullptr, nullptr, 0, errp);
}

int zio_channel_read_all_eof(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return zio_channel_readv_all_eof(ioc, &iov, 1, errp);
}

// The non-eof forms: a clean end of stream before any byte is an error too.
static int zio_channel_eof_is_error(int ret, Error **errp)
{
    // Maps 1 to 0, and 0 to -1 with a new error. A -1 passes through without touching errp,
    // because the callee has already set it and an Error may be set only once.
    if (ret == 0) {
        error_setg(errp, "Unexpected end-of-file before all data were read");
        return -1;
    }
    return ret == 1 ? 0 : -1;
}

int zio_channel_readv_full_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, Error **errp)
{
    return zio_channel_eof_is_error(
        zio_channel_readv_full_all_eof(ioc, iov, niov, fds, nfds, 0, errp), errp);
}

int zio_channel_readv_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return zio_channel_readv_full_all(ioc, iov, niov, nullptr, nullptr, errp);
}

int zio_channel_read_all(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return zio_channel_readv_all(ioc, &iov, 1, errp);
}

int zio_channel_pwritev_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                            Error **errp)
{
    IovCursor cur(iov, niov);

    while (!cur.empty()) {
        // The offset is explicit in each call and must move in step with the cursor. For 10 bytes
        // at offset 100, a first write of 4 leaves 6 bytes to go at offset 104.
        ssize_t len = zio_channel_pwritev(ioc, cur.iov(), cur.count(), offset, errp);
        if (len == ZIO_CHANNEL_ERR_BLOCK) {
            zio_channel_wait_cond(ioc, G_IO_OUT);
            continue;
        }
        if (len < 0) {
            return -1;
        }
        cur.advance(size_t(len));
        offset += len;
    }
    return 0;
}

int zio_channel_pwrite_all(ZIOChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return zio_channel_pwritev_all(ioc, &iov, 1, offset, errp);
}

int zio_channel_preadv_all_eof(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                               Error **errp)
{
    bool partial = false;
    IovCursor cur(iov, niov);

    while (!cur.empty()) {
        ssize_t len = zio_channel_preadv(ioc, cur.iov(), cur.count(), offset, errp);
        if (len == ZIO_CHANNEL_ERR_BLOCK) {
            zio_channel_wait_cond(ioc, G_IO_IN);
            continue;
        }
        // A zero-byte read is a clean end only before any data. If 4 of 10 bytes have arrived, the
        // same result is an error, though those 4 are already in the caller's buffer.
        if (len == 0) {
            if (!partial) {
                return 0;
            }
            error_setg(errp, "Unexpected end-of-file before all data were read");
            return -1;
        }
        if (len < 0) {
            return -1;
        }
        cur.advance(size_t(len));
        offset += len;
        partial = true;
    }
    return 1;
}

int zio_channel_pread_all_eof(ZIOChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return zio_channel_preadv_all_eof(ioc, &iov, 1, offset, errp);
}

int zio_channel_preadv_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                           Error **errp)
{
    return zio_channel_eof_is_error(zio_channel_preadv_all_eof(ioc, iov, niov, offset, errp), errp);
}

int zio_channel_pread_all(ZIOChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return zio_channel_preadv_all(ioc, &iov, 1, offset, errp);
}

// ---- Control ----------------------------------------------------------------

bool zio_channel_set_blocking(ZIOChannel *ioc, bool enabled, Error **errp)
{
    // Turns the operation's 0-for-success into true.
    return ZIO_CHANNEL_GET_CLASS(ioc)->io_set_blocking(ioc, enabled, errp) == 0;
}

int zio_channel_close(ZIOChannel *ioc, Error **errp)
{
    return ZIO_CHANNEL_GET_CLASS(ioc)->io_close(ioc, errp);
}

int zio_channel_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);
    // Shutdown is optional for a kind, and its absence is an error because the caller must know
    // that the data path is still open.
    if (!klass->io_shutdown) {
        error_setg(errp, "Data path shutdown not supported");
        return -1;
    }
    return klass->io_shutdown(ioc, how, errp);
}

void zio_channel_set_delay(ZIOChannel *ioc, bool enabled)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);
    // Delay and cork have no way to report failure, so a kind without the operation ignores the
    // request silently.
    if (klass->io_set_delay) {
        klass->io_set_delay(ioc, enabled);
    }
}

void zio_channel_set_cork(ZIOChannel *ioc, bool enabled)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);
    if (klass->io_set_cork) {
        klass->io_set_cork(ioc, enabled);
    }
}

off_t zio_channel_io_seek(ZIOChannel *ioc, off_t offset, int whence, Error **errp)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);
    // Only the operation is checked here; unlike the positioned calls, this does not consult the
    // seekable feature.
    if (!klass->io_seek) {
        error_setg(errp, "Channel does not support random access");
        return -1;
    }
    return klass->io_seek(ioc, offset, whence, errp);
}

int zio_channel_flush(ZIOChannel *ioc, Error **errp)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);
    // Without the operation or the zero-copy feature there is nothing to flush, which counts as
    // success. Callers can therefore flush without checking the feature first.
    if (!klass->io_flush || !zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_WRITE_ZERO_COPY)) {
        return 0;
    }
    return klass->io_flush(ioc, errp);
}

int zio_channel_get_peerpid(ZIOChannel *ioc, unsigned int *pid, Error **errp)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);
    if (!klass->io_peerpid) {
        error_setg(errp, "Channel does not support peer pid");
        return -1;
    }
    return klass->io_peerpid(ioc, pid, errp);
}

void zio_channel_set_aio_fd_handler(ZIOChannel *ioc, AioContext *read_ctx, IOHandler *io_read,
                                    AioContext *write_ctx, IOHandler *io_write, void *opaque)
{
    // Each direction has its own context and handler. A null handler with a non-null context is
    // how zio_channel_update_fd_handlers removes a direction.
    ZIO_CHANNEL_GET_CLASS(ioc)->io_set_aio_fd_handler(ioc, read_ctx, io_read, write_ctx, io_write,
                                                      opaque);
}

// ---- Watches ----------------------------------------------------------------

GSource *zio_channel_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    // The source comes back unattached, and the caller owns the reference. GLib copies the name,
    // so renaming the channel later does not affect it.
    GSource *source = ZIO_CHANNEL_GET_CLASS(ioc)->io_create_watch(ioc, condition);
    if (ioc->name) {
        g_source_set_name(source, ioc->name);
    }
    return source;
}

guint zio_channel_add_watch_full(ZIOChannel *ioc, GIOCondition condition, ZIOChannelFunc func,
                                 gpointer user_data, GDestroyNotify notify, GMainContext *context)
{
    GSource *source = zio_channel_create_watch(ioc, condition);
    // The cast hides the callback's real signature, so the kind's source must dispatch it as a
    // ZIOChannelFunc.
    g_source_set_callback(source, G_SOURCE_FUNC(func), user_data, notify);
    guint id = g_source_attach(source, context);
    // The context holds its own reference after the attach, so the one from creation is dropped.
    // The returned id is meaningful only within that context; null means the global default one.
    g_source_unref(source);
    return id;
}

guint zio_channel_add_watch(ZIOChannel *ioc, GIOCondition condition, ZIOChannelFunc func,
                            gpointer user_data, GDestroyNotify notify)
{
    return zio_channel_add_watch_full(ioc, condition, func, user_data, notify, nullptr);
}

GSource *zio_channel_add_watch_source(ZIOChannel *ioc, GIOCondition condition, ZIOChannelFunc func,
                                      gpointer user_data, GDestroyNotify notify,
                                      GMainContext *context)
{
    guint id = zio_channel_add_watch_full(ioc, condition, func, user_data, notify, context);
    GSource *source = g_main_context_find_source_by_id(context, id);
    // The lookup returns a borrowed pointer, so a reference is added for the caller, who must drop
    // it.
    g_source_ref(source);
    return source;
}

// ---- Waits ------------------------------------------------------------------

static void zio_channel_restart(Coroutine **slot)
{
    // Taking the coroutine out first lets the waiter check that nobody
    // else will wake it, and lets zio_channel_wake_read race this safely.
    Coroutine *co = zatomic_xchg(slot, nullptr);
    // The slot can be empty because zio_channel_wake_read took the coroutine first. The handler
    // stays registered until the resumed coroutine removes it, so it may also fire again in
    // between.
    if (!co) {
        return;
    }
    // The handler must run where the coroutine's own context is current. A coroutine from a
    // context not served there needs follow_coroutine_ctx, or it stops here.
    assert(zuvo_get_current_aio_context() == zuvo_coroutine_get_aio_context(co));
    aio_co_wake(co);
}

static void zio_channel_restart_read(void *opaque)
{
    zio_channel_restart(&static_cast<ZIOChannel *>(opaque)->read_coroutine);
}

static void zio_channel_restart_write(void *opaque)
{
    zio_channel_restart(&static_cast<ZIOChannel *>(opaque)->write_coroutine);
}

// Installs (INSTALL) or removes the handler of the direction in CONDITION
// in its context.  The other direction's handler goes along when that one
// is parked in the same context: both then run in one thread and share one
// registration, which each update must keep.
static void zio_channel_update_fd_handlers(ZIOChannel *ioc, GIOCondition condition, bool install)
{
    // An exact comparison is enough, since zio_channel_yield has already refused anything but a
    // single direction.
    bool is_read = condition == G_IO_IN;
    AioContext *ctx = is_read ? ioc->read_ctx : ioc->write_ctx;
    // The other direction may be parked by another thread at this moment;
    // its fields only matter when it shares this context (and thread).
    Coroutine *other = zatomic_read(is_read ? &ioc->write_coroutine : &ioc->read_coroutine);
    AioContext *other_ctx = zatomic_read(is_read ? &ioc->write_ctx : &ioc->read_ctx);
    // Say a reader parks in context A. With a writer also parked in A, the call carries both
    // handlers; with the writer in B, the write side gets a null context and handler. When the
    // reader leaves A, its handler becomes null while a writer in A keeps its own.
    bool keep_other = other && other_ctx == ctx;

    AioContext *read_ctx = is_read || keep_other ? ctx : nullptr;
    AioContext *write_ctx = !is_read || keep_other ? ctx : nullptr;
    IOHandler *io_read = (is_read ? install : keep_other) ? zio_channel_restart_read : nullptr;
    IOHandler *io_write = (is_read ? keep_other : install) ? zio_channel_restart_write : nullptr;
    zio_channel_set_aio_fd_handler(ioc, read_ctx, io_read, write_ctx, io_write, ioc);
}

void coroutine_fn zio_channel_yield(ZIOChannel *ioc, GIOCondition condition)
{
    assert(zuvo_in_coroutine());
    // Each direction has its own slot and handler, so a combined condition could not be parked.
    // g_error aborts the process.
    if (condition != G_IO_IN && condition != G_IO_OUT) {
        g_error("zio_channel_yield: condition 0x%x is neither G_IO_IN nor G_IO_OUT",
                unsigned(condition));
    }
    Coroutine *self = zuvo_coroutine_self();
    AioContext *home = zuvo_coroutine_get_aio_context(self);
    // The handler runs either in the coroutine's own context or in the shared I/O handler context.
    AioContext *ctx = ioc->follow_coroutine_ctx ? home : iohandler_get_aio_context();
    bool is_read = condition == G_IO_IN;
    Coroutine **slot = is_read ? &ioc->read_coroutine : &ioc->write_coroutine;

    // A slot holds one coroutine, and overwriting it would leave the earlier waiter asleep. One
    // reader and one writer may wait at the same time.
    if (zatomic_read(slot)) {
        g_error("zio_channel_yield: a coroutine already waits for %s on channel %p",
                is_read ? "reading" : "writing", static_cast<void *>(ioc));
    }
    // The context is stored before the coroutine, and the other direction reads them in reverse.
    // Swapping these stores could show it a parked coroutine beside a context left from an earlier
    // wait.
    zatomic_set(is_read ? &ioc->read_ctx : &ioc->write_ctx, ctx);
    zatomic_set(slot, self);
    // The slot must be filled before the handler goes in. The handler may fire at once, and with
    // an empty slot it would return without waking anybody.
    zio_channel_update_fd_handlers(ioc, condition, true);

    zuvo_coroutine_yield();

    assert(in_aio_context_home_thread(home) || (home == zuvo_get_aio_context() && bzl_locked()));
    // Whoever wakes the coroutine must have emptied the slot first, as both wakers here do.
    // Entering the coroutine by another route trips this check.
    assert(zatomic_read(slot) == nullptr);
    // The stored context is not cleared on waking, because this removal still needs it to find the
    // registration.
    zio_channel_update_fd_handlers(ioc, condition, false);
}

void zio_channel_wake_read(ZIOChannel *ioc)
{
    // The wakeup comes without any data being ready, so the woken reader must try again and may
    // park once more. The exchange ensures that this call and the read handler never both wake the
    // same coroutine.
    Coroutine *co = zatomic_xchg(&ioc->read_coroutine, nullptr);
    if (co) {
        aio_co_wake(co);
    }
}

static gboolean zio_channel_wait_complete(ZIOChannel *, GIOCondition, gpointer opaque)
{
    g_main_loop_quit(static_cast<GMainLoop *>(opaque));
    // FALSE makes GLib destroy the source, so it fires once.
    return FALSE;
}

// Blocks the calling thread, without a timeout, until the condition is met. Only this channel's
// source sits in the private context, so no unrelated callback can run in the middle of a
// transfer.
void zio_channel_wait(ZIOChannel *ioc, GIOCondition condition)
{
    GMainContext *ctxt = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(ctxt, TRUE);
    GSource *source = zio_channel_create_watch(ioc, condition);

    g_source_set_callback(source, G_SOURCE_FUNC(zio_channel_wait_complete), loop, nullptr);
    g_source_attach(source, ctxt);
    g_main_loop_run(loop);

    g_source_unref(source);
    g_main_loop_unref(loop);
    g_main_context_unref(ctxt);
}

void zio_channel_wait_cond(ZIOChannel *ioc, GIOCondition condition)
{
    // The same transfer loop thus suspends only its coroutine when run in one, and holds up the
    // whole thread otherwise.
    if (zuvo_in_coroutine()) {
        zio_channel_yield(ioc, condition);
    } else {
        zio_channel_wait(ioc, condition);
    }
}

// ---- Type -------------------------------------------------------------------

static void zio_channel_finalize(Object *obj)
{
    ZIOChannel *ioc = ZIO_CHANNEL(obj);

    // A channel must not go away under a parked coroutine.
    assert(!ioc->read_coroutine);
    assert(!ioc->write_coroutine);
    g_free(ioc->name);
    ioc->name = nullptr;
    // The channel closes this handle, so code that closes it earlier must also reset the field to
    // null, or it would be closed twice.
    if (ioc->event) {
        CloseHandle(ioc->event);
        ioc->event = nullptr;
    }
}

static void zio_channel_register_types(void)
{
    // The descriptor is static so that it outlives this call. No class initialiser supplies
    // defaults, so a concrete kind must provide the operations called above without a null test:
    // io_readv, io_writev, io_set_blocking, io_close, io_create_watch and io_set_aio_fd_handler.
    static const TypeInfo info = {
        .name = TYPE_ZIO_CHANNEL,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(ZIOChannel),
        .instance_finalize = zio_channel_finalize,
        .abstract = true,
        .class_size = sizeof(ZIOChannelClass),
    };
    type_register_static(&info);
}

type_init(zio_channel_register_types)
