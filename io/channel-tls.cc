// The TLS channel: session set-up over the master, the handshake and
// termination steps on master watches, corked writes, and reads that
// may take an unclean end of the stream for a plain one.
#include "util/osdep.h"

#include "io/channel-tls.h"
#include "trace/trace-io.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"

#include <initializer_list>

// Layers a TLS session over another channel, the master, which carries the encrypted bytes through
// two callbacks. The handshake and the termination share one stepping routine: each step runs the
// session once, then either completes the task or hands it to a one-shot watch on the master that
// runs the next step. Writes are corked in the session, and bytes it could not send are counted in
// corked and leave first on the next write. Watches for reading also look at decrypted bytes the
// session still holds. Close and finalize cancel pending steps before they let go of the master.
static_assert(std::is_standard_layout_v<ZIOChannelTLS>);

namespace
{

ssize_t master_write(const char *buf, size_t len, void *opaque, Error **errp)
{
    // Would-block passes through unchanged so the session can tell it from failure; other negative
    // results become -1.
    ssize_t ret = zio_channel_write(ZIO_CHANNEL_TLS(opaque)->master, buf, len, errp);
    return ret < 0 && ret != ZIO_CHANNEL_ERR_BLOCK ? -1 : ret;
}

ssize_t master_read(char *buf, size_t len, void *opaque, Error **errp)
{
    ssize_t ret = zio_channel_read(ZIO_CHANNEL_TLS(opaque)->master, buf, len, errp);
    return ret < 0 && ret != ZIO_CHANNEL_ERR_BLOCK ? -1 : ret;
}

// Shared by the server and client constructors, which each leave one of hostname and aclname null.
// Returns null with errp set if the session cannot be created.
ZIOChannelTLS *tls_new(ZIOChannel *master, ZCryptoTLSCreds *creds, const char *hostname,
                       const char *aclname, ZCryptoTLSCredsEndpoint endpoint, Error **errp)
{
    ZIOChannelTLS *tioc = ZIO_CHANNEL_TLS(object_new(TYPE_ZIO_CHANNEL_TLS));
    ZIOChannel *ioc = ZIO_CHANNEL(tioc);

    tioc->master = master;
    ioc->follow_coroutine_ctx = master->follow_coroutine_ctx;
    // Offered only when the master can do it, because tls_shutdown forwards the request there.
    if (zio_channel_has_feature(master, ZIO_CHANNEL_FEATURE_SHUTDOWN)) {
        zio_channel_set_feature(ioc, ZIO_CHANNEL_FEATURE_SHUTDOWN);
    }
    // Taken before anything can fail, so that the unref in finalize is balanced even when session
    // creation fails below.
    object_ref(OBJECT(master));

    tioc->session = zcrypto_tls_session_new(creds, hostname, aclname, endpoint, errp);
    if (!tioc->session) {
        object_unref(OBJECT(tioc));
        return nullptr;
    }
    // The callbacks get tioc without a reference of their own; finalize frees the session along
    // with the channel.
    zcrypto_tls_session_set_callbacks(tioc->session, master_write, master_read, tioc);
    if (endpoint == ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER) {
        trace_zio_channel_tls_new_server(tioc, master, creds, aclname ? aclname : "<none>");
    } else {
        trace_zio_channel_tls_new_client(tioc, master, creds, hostname ? hostname : "<none>");
    }
    return tioc;
}

// ---- Handshake and termination steps ----

// What differs between the handshake and the termination.
struct Step {
    // Returns negative on failure, 0 when finished, 1 when it waits for the master to become
    // writable, and another positive value when it waits for input.
    int (*run)(ZCryptoTLSSession *sess, Error **errp);
    // Names the channel field that holds this step's pending watch, with 0 for none, so handshake
    // and termination are tracked separately.
    guint ZIOChannelTLS::*tag;
    void (*trace_fail)(void *ioc);
    void (*trace_pending)(void *ioc, int status);
    void (*trace_cancel)(void *ioc);
    // After a successful final step; may set the task's error.
    void (*finished)(ZIOChannelTLS *ioc, ZIOTask *task);
};

void handshake_finished(ZIOChannelTLS *ioc, ZIOTask *task)
{
    Error *err = nullptr;
    trace_zio_channel_tls_handshake_complete(ioc);
    // A finished handshake does not yet mean the peer is accepted: a failed credentials check
    // becomes the task's error, so the callback sees a failure.
    if (zcrypto_tls_session_check_credentials(ioc->session, &err) < 0) {
        trace_zio_channel_tls_credentials_deny(ioc);
        zio_task_set_error(task, err);
    } else {
        trace_zio_channel_tls_credentials_allow(ioc);
    }
}

void bye_finished(ZIOChannelTLS *, ZIOTask *) {}

// run_step finds the watch callback by comparing addresses with this object, so a copy of it would
// be taken for the termination step.
const Step handshake_step = {
    .run = zcrypto_tls_session_handshake,
    .tag = &ZIOChannelTLS::hs_ioc_tag,
    .trace_fail = [](void *ioc) { trace_zio_channel_tls_handshake_fail(ioc); },
    .trace_pending = [](void *ioc, int s) { trace_zio_channel_tls_handshake_pending(ioc, s); },
    .trace_cancel = [](void *ioc) { trace_zio_channel_tls_handshake_cancel(ioc); },
    .finished = handshake_finished,
};

const Step bye_step = {
    .run = zcrypto_tls_session_bye,
    .tag = &ZIOChannelTLS::bye_ioc_tag,
    .trace_fail = [](void *ioc) { trace_zio_channel_tls_bye_fail(ioc); },
    .trace_pending = [](void *ioc, int s) { trace_zio_channel_tls_bye_pending(ioc, s); },
    .trace_cancel = [](void *ioc) { trace_zio_channel_tls_bye_cancel(ioc); },
    .finished = bye_finished,
};

void tls_data_free(gpointer opaque)
{
    // Destroy function of a step's watch. A null task means a newer watch has taken it over;
    // otherwise the task is freed here.
    auto *data = static_cast<ZIOChannelTLSData *>(opaque);
    if (data->task) {
        zio_task_free(data->task);
    }
    if (data->context) {
        g_main_context_unref(data->context);
    }
    g_free(data);
}

gboolean handshake_io(ZIOChannel *, GIOCondition, gpointer opaque);
gboolean bye_io(ZIOChannel *, GIOCondition, gpointer opaque);

// One step; true when the task is complete, false when a watch now owns
// it.
bool run_step(const Step &step, ZIOChannelTLS *ioc, ZIOTask *task, GMainContext *context)
{
    Error *err = nullptr;
    // On failure or completion the task is completed but not freed; freeing stays with the caller,
    // which learns this from the true result.
    int status = step.run(ioc->session, &err);

    if (status < 0) {
        step.trace_fail(ioc);
        zio_task_set_error(task, err);
        zio_task_complete(task);
        return true;
    }
    if (status == 0) {
        step.finished(ioc, task);
        zio_task_complete(task);
        return true;
    }
    step.trace_pending(ioc, status);
    auto *data = g_new0(ZIOChannelTLSData, 1);
    data->task = task;
    // The data keeps its own context reference, because the next step needs the context after the
    // starting call has returned.
    data->context = context ? g_main_context_ref(context) : nullptr;
    ZIOChannelFunc func = &step == &handshake_step ? handshake_io : bye_io;
    // Status 1 waits for room to write, anything else for input. The returned tag is kept so that
    // cancel_steps can find the watch.
    ioc->*step.tag = zio_channel_add_watch_full(ioc->master, status == 1 ? G_IO_OUT : G_IO_IN, func,
                                                data, tls_data_free, context);
    return false;
}

gboolean step_io(const Step &step, gpointer opaque)
{
    auto *data = static_cast<ZIOChannelTLSData *>(opaque);
    auto *ioc = ZIO_CHANNEL_TLS(zio_task_get_source(data->task));

    // This watch ends when the function returns. Its tag is cleared before the step, because
    // run_step may store the tag of a new watch in the same field, and clearing later would lose
    // that one.
    ioc->*step.tag = 0;
    if (!run_step(step, ioc, data->task, data->context)) {
        // Without this, the old and the new watch data would both free the task. If the step
        // completed, the pointer stays and the old data frees it.
        data->task = nullptr; // the new watch has it
    }
    return G_SOURCE_REMOVE;
}

gboolean handshake_io(ZIOChannel *, GIOCondition, gpointer opaque)
{
    return step_io(handshake_step, opaque);
}

gboolean bye_io(ZIOChannel *, GIOCondition, gpointer opaque)
{
    return step_io(bye_step, opaque);
}

void cancel_steps(ZIOChannelTLS *ioc)
{
    for (const Step *step : {&handshake_step, &bye_step}) {
        if (ioc->*step->tag) {
            step->trace_cancel(ioc);
            g_source_remove(ioc->*step->tag);
            // Cleared so that finalize, coming after close, does not try to remove the same source
            // ID again.
            ioc->*step->tag = 0;
        }
    }
}

// Where the result of zio_channel_tls_bye goes.
struct ByeCall {
    // Points into the frame of the caller of zio_channel_tls_bye, so it may be used only while
    // in_call is true.
    Error **errp;
    bool in_call; // still inside zio_channel_tls_bye: errp is live
};

void bye_done(ZIOTask *task, gpointer opaque)
{
    auto *call = static_cast<ByeCall *>(opaque);
    Error *err = nullptr;
    if (zio_task_propagate_error(task, &err) && err) {
        // An error found during the call goes to the caller; one found later by a watch has nobody
        // left to receive it and is reported instead.
        if (call->in_call) {
            error_propagate(call->errp, err);
        } else {
            error_report_err(err);
        }
    }
}

// ---- Class operations ----

ssize_t tls_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **, size_t *,
                  int flags, Error **errp)
{
    ZIOChannelTLS *tioc = ZIO_CHANNEL_TLS(ioc);
    ssize_t got = 0;

    for (size_t i = 0; i < niov; i++) {
        Error *err = nullptr;
        ssize_t ret = zcrypto_tls_session_read(tioc->session, static_cast<char *>(iov[i].iov_base),
                                               iov[i].iov_len, &err);
        if (ret == ZCRYPTO_TLS_SESSION_ERR_BLOCK) {
            // Bytes already placed in earlier elements are returned first; would-block shows only
            // when there are none.
            return got ? got : ZIO_CHANNEL_ERR_BLOCK;
        }
        // The stream ended without a proper TLS close. That counts as a plain end if the caller
        // allowed it or the read side was shut down on this channel; the result is then the bytes
        // so far, or 0. Otherwise it falls through to the error below.
        if (ret == ZCRYPTO_TLS_SESSION_PREMATURE_TERMINATION &&
            ((flags & ZIO_CHANNEL_READ_FLAG_RELAXED_EOF) ||
             (__atomic_load_n(&tioc->shutdown, __ATOMIC_SEQ_CST) & ZIO_CHANNEL_SHUTDOWN_READ))) {
            error_free(err);
            return got;
        }
        if (ret < 0) {
            // The session may fail without describing why, and a -1 result has to come with an
            // error set.
            if (!err) {
                error_setg(&err, "Cannot read from TLS channel");
            }
            error_propagate(errp, err);
            return -1;
        }
        got += ret;
        // A short element ends the read, so the returned bytes fill the vector without a gap.
        if (size_t(ret) < iov[i].iov_len) {
            break;
        }
    }
    return got;
}

// Sends what an earlier write left corked in the session. These are the
// first bytes of the caller's vector, which repeats what it was told was
// not written. Returns the bytes that left, -2 when none could, -1.
ssize_t tls_flush_corked(ZIOChannelTLS *tioc, Error **errp)
{
    ssize_t flushed = 0;
    while (tioc->corked) {
        ssize_t held = zcrypto_tls_session_write_uncork(tioc->session, errp);
        // An unchanged count means nothing left, so looping again would only spin.
        if (held == ZCRYPTO_TLS_SESSION_ERR_BLOCK || size_t(held) == tioc->corked) {
            return flushed ? flushed : ZIO_CHANNEL_ERR_BLOCK;
        }
        if (held < 0) {
            return -1;
        }
        // With 100 bytes corked and 40 still held, 60 are added to flushed, corked becomes 40, and
        // the loop tries again.
        flushed += ssize_t(tioc->corked - size_t(held));
        tioc->corked = size_t(held);
    }
    return flushed;
}

// A retry has to start with the bytes reported as unwritten. Those the session already holds are
// only flushed, not encrypted again, and the rest of the vector is then added as new data.
ssize_t tls_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int,
                   Error **errp)
{
    ZIOChannelTLS *tioc = ZIO_CHANNEL_TLS(ioc);
    size_t total = iov_size(iov, unsigned(niov));

    size_t flushed = 0;
    if (tioc->corked) {
        ssize_t ret = tls_flush_corked(tioc, errp);
        // While old bytes remain, nothing new is accepted; the caller gets the progress made or
        // the failure.
        if (ret < 0 || tioc->corked) {
            return ret;
        }
        flushed = size_t(ret);
        if (flushed >= total) {
            return ssize_t(flushed);
        }
    }

    size_t accepted = 0, skip = flushed;
    // Corking gathers the output of all elements in the session, to be sent by the uncork below.
    zcrypto_tls_session_write_cork(tioc->session);
    for (size_t i = 0; i < niov; i++) {
        // Steps over bytes the flush has covered. With 5 flushed and elements of 3 and 4, the
        // first is skipped whole and the second starts at offset 2 with 2 bytes left. Empty
        // elements are passed over as well.
        if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
        }
        size_t len = iov[i].iov_len - skip;
        ssize_t ret = zcrypto_tls_session_write(
            tioc->session, static_cast<const char *>(iov[i].iov_base) + skip, len, errp);
        skip = 0;
        if (ret == ZCRYPTO_TLS_SESSION_ERR_BLOCK) {
            error_setg(errp, "Unexpected TLS blocking I/O while corked");
        }
        if (ret < 0) {
            return -1;
        }
        accepted += size_t(ret);
        if (size_t(ret) < len) {
            break;
        }
    }

    ssize_t held = zcrypto_tls_session_write_uncork(tioc->session, errp);
    if (held == ZCRYPTO_TLS_SESSION_ERR_BLOCK) {
        // Would-block gives no count, so everything accepted in this call is taken as still held.
        held = ssize_t(accepted); // nothing left the session
    } else if (held < 0) {
        return -1;
    }
    tioc->corked = size_t(held);
    // Held bytes are reported as not written, although the session has them. With 5 flushed, 20
    // accepted and 8 held, the result is 17; the caller repeats the last 8, and the next call
    // flushes exactly those first.
    size_t done = flushed + accepted - size_t(held);
    return done ? ssize_t(done) : ZIO_CHANNEL_ERR_BLOCK;
}

int tls_set_blocking(ZIOChannel *ioc, bool enabled, Error **errp)
{
    return zio_channel_set_blocking(ZIO_CHANNEL_TLS(ioc)->master, enabled, errp) ? 0 : -1;
}

void tls_set_delay(ZIOChannel *ioc, bool enabled)
{
    zio_channel_set_delay(ZIO_CHANNEL_TLS(ioc)->master, enabled);
}

void tls_set_cork(ZIOChannel *ioc, bool enabled)
{
    zio_channel_set_cork(ZIO_CHANNEL_TLS(ioc)->master, enabled);
}

void tls_set_aio_fd_handler(ZIOChannel *ioc, AioContext *read_ctx, IOHandler *io_read,
                            AioContext *write_ctx, IOHandler *io_write, void *opaque)
{
    zio_channel_set_aio_fd_handler(ZIO_CHANNEL_TLS(ioc)->master, read_ctx, io_read, write_ctx,
                                   io_write, opaque);
}

int tls_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp)
{
    ZIOChannelTLS *tioc = ZIO_CHANNEL_TLS(ioc);
    // Recorded before the master is shut down, so a read that meets the resulting end of stream
    // already finds the flag. The atomic OR keeps a direction set earlier.
    __atomic_fetch_or(&tioc->shutdown, uint32_t(how), __ATOMIC_SEQ_CST);
    return zio_channel_shutdown(tioc->master, how, errp);
}

int tls_close(ZIOChannel *ioc, Error **errp)
{
    ZIOChannelTLS *tioc = ZIO_CHANNEL_TLS(ioc);
    // Cancelled first, so that no step runs against a closed master.
    cancel_steps(tioc);
    return zio_channel_close(tioc->master, errp);
}

// Ready while the session holds decrypted bytes no read has taken, which
// the master's own readiness cannot show.
struct TLSPendingSource {
    // Must stay the first member, since GLib allocates and passes this struct as a plain GSource
    // and the functions below cast it back.
    GSource parent;
    ZIOChannelTLS *tioc;
};

gboolean pending_check(GSource *source)
{
    auto *s = reinterpret_cast<TLSPendingSource *>(source);
    return zcrypto_tls_session_check_pending(s->tioc->session) > 0;
}

gboolean pending_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    // A true result here makes the source ready without waiting in poll, which matters when the
    // master has nothing more to deliver.
    return pending_check(source);
}

gboolean pending_dispatch(GSource *, GSourceFunc, gpointer)
{
    // Removing the source here would lose the check for pending bytes after the first time it
    // fired.
    return G_SOURCE_CONTINUE; // the parent watch runs the callback
}

void pending_finalize(GSource *source)
{
    object_unref(OBJECT(reinterpret_cast<TLSPendingSource *>(source)->tioc));
}

GSourceFuncs pending_funcs = {
    .prepare = pending_prepare,
    .check = pending_check,
    .dispatch = pending_dispatch,
    .finalize = pending_finalize,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

GSource *tls_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    ZIOChannelTLS *tioc = ZIO_CHANNEL_TLS(ioc);
    GSource *source = zio_channel_create_watch(tioc->master, condition);

    // Decrypted leftovers matter only to readers; for other conditions the master's watch is
    // enough.
    if (condition & G_IO_IN) {
        GSource *child = g_source_new(&pending_funcs, sizeof(TLSPendingSource));
        reinterpret_cast<TLSPendingSource *>(child)->tioc = tioc;
        // The source reads the session on each check, so it keeps the channel alive until
        // pending_finalize drops this reference.
        object_ref(OBJECT(tioc));
        g_source_add_child_source(source, child);
        // The parent holds its own reference to the child by now, so the creating one is released.
        g_source_unref(child);
    }
    return source;
}

void tls_finalize(Object *obj)
{
    ZIOChannelTLS *tioc = ZIO_CHANNEL_TLS(obj);

    // Pending steps go first, while the session and the master they use still exist.
    cancel_steps(tioc);
    object_unref(OBJECT(tioc->master));
    zcrypto_tls_session_free(tioc->session);
}

void tls_class_init(ObjectClass *klass, const void *)
{
    ZIOChannelClass *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    ioc_klass->io_writev = tls_writev;
    ioc_klass->io_readv = tls_readv;
    ioc_klass->io_set_blocking = tls_set_blocking;
    ioc_klass->io_set_delay = tls_set_delay;
    ioc_klass->io_set_cork = tls_set_cork;
    ioc_klass->io_close = tls_close;
    ioc_klass->io_shutdown = tls_shutdown;
    ioc_klass->io_create_watch = tls_create_watch;
    ioc_klass->io_set_aio_fd_handler = tls_set_aio_fd_handler;
}

void tls_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZIO_CHANNEL_TLS,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(ZIOChannelTLS),
        .instance_finalize = tls_finalize,
        .class_init = tls_class_init,
    };
    type_register_static(&info);
}

} // namespace

type_init(tls_register_types)

    ZIOChannelTLS *zio_channel_tls_new_server(ZIOChannel *master, ZCryptoTLSCreds *creds,
                                              const char *aclname, Error **errp)
{
    return tls_new(master, creds, nullptr, aclname, ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER, errp);
}

ZIOChannelTLS *zio_channel_tls_new_client(ZIOChannel *master, ZCryptoTLSCreds *creds,
                                          const char *hostname, Error **errp)
{
    return tls_new(master, creds, hostname, nullptr, ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
}

void zio_channel_tls_handshake(ZIOChannelTLS *ioc, ZIOTaskFunc func, gpointer opaque,
                               GDestroyNotify destroy, GMainContext *context)
{
    ZIOTask *task = zio_task_new(OBJECT(ioc), func, opaque, destroy);

    trace_zio_channel_tls_handshake_start(ioc);
    // True means the task completed during this call, possibly with an error, and is freed here.
    // Otherwise the watch data owns it and it must not be touched again.
    if (run_step(handshake_step, ioc, task, context)) {
        zio_task_free(task);
    }
}

void zio_channel_tls_bye(ZIOChannelTLS *ioc, Error **errp)
{
    auto *call = g_new0(ByeCall, 1);
    call->errp = errp;
    call->in_call = true;
    // With g_free as the destroy function, the call record lives as long as the task, even after
    // this function has returned.
    ZIOTask *task = zio_task_new(OBJECT(ioc), bye_done, call, g_free);

    trace_zio_channel_tls_bye_start(ioc);
    if (run_step(bye_step, ioc, task, nullptr)) {
        zio_task_free(task);
    } else {
        // The record is still valid here because the pending watch holds the task that owns it.
        call->in_call = false; // the caller's errp is gone once we return
    }
}

ZCryptoTLSSession *zio_channel_tls_get_session(ZIOChannelTLS *ioc)
{
    // The session still belongs to the channel and is freed in its finalize, so the caller must
    // not free it or keep it longer.
    return ioc->session;
}
