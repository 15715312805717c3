// The NBD client's connection object: each attempt to connect a socket and
// run the handshake happens on a detached "nbd-connect" thread, so a node's
// coroutine never blocks on the network.  The object outlives an owner that
// gives up: released while its thread still works, it is freed by that
// thread.  With retries on, failed attempts repeat after pauses of 1, 2, 4,
// 8 and then 16 seconds.
#include "block/nbd-client-connection.h"

#include <string.h>

#include "crypto/tlscreds.h"
#include "io/channel-socket.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/lockable.h"
#include "util/thread.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-visit-sockets.h"
#include "zom/object.h"

#include "trace/trace-nbd.h"

struct NBDClientConnection {
    // Fixed at creation.
    SocketAddress *saddr = nullptr;
    ZCryptoTLSCreds *tlscreds = nullptr;
    char *tlshostname = nullptr;
    NBDExportInfo initial_info = {};
    bool do_negotiation = false;
    bool do_retry = false;
    NBDConnectSleepFn sleep = nullptr;

    ZuvoMutex mutex;

    // Under the mutex.
    NBDExportInfo updated_info = {};
    ZIOChannelSocket *sioc = nullptr;
    // SIOC's descriptor is connected and may be shut down from outside the
    // thread (before that, the thread still writes it).
    bool sioc_connected = false;
    ZIOChannel *ioc = nullptr;
    Error *err = nullptr;
    bool running = false;
    bool detached = false;
    Coroutine *wait_co = nullptr;
};

namespace
{

void nbd_sleep_seconds(uint64_t seconds)
{
    g_usleep(gulong(seconds * G_USEC_PER_SEC));
}

void nbd_client_connection_do_free(NBDClientConnection *conn)
{
    if (conn->sioc) {
        zio_channel_close(ZIO_CHANNEL(conn->sioc), nullptr);
        object_unref(OBJECT(conn->sioc));
    }
    error_free(conn->err);
    zapi_free_SocketAddress(conn->saddr);
    g_free(conn->tlshostname);
    if (conn->tlscreds) {
        object_unref(OBJECT(conn->tlscreds));
    }
    g_free(conn->initial_info.x_dirty_bitmap);
    g_free(conn->initial_info.name);
    zuvo_mutex_destroy(&conn->mutex);
    delete conn;
}

// One attempt: connect, tune the socket, negotiate.  0 or -1 with ERRP.
int nbd_connect(NBDClientConnection *conn, NBDExportInfo *info, ZIOChannel **outioc, Error **errp)
{
    ZIOChannelSocket *sioc = conn->sioc;
    *outioc = nullptr;
    if (zio_channel_socket_connect_sync(sioc, conn->saddr, errp) < 0) {
        return -1;
    }
    {
        // From here on a release shuts the socket down, so that a hanging
        // handshake ends; a release that came first ends the attempt now.
        ZUVO_LOCK_GUARD(&conn->mutex);
        if (conn->detached) {
            error_setg(errp, "Connection attempt cancelled");
            zio_channel_close(ZIO_CHANNEL(sioc), nullptr);
            return -1;
        }
        conn->sioc_connected = true;
    }
    nbd_set_socket_send_buffer(ZIO_CHANNEL(sioc));
    zio_channel_set_delay(ZIO_CHANNEL(sioc), false);
    if (!info) {
        return 0;
    }
    ZCryptoTLSCreds *tlscreds = conn->tlscreds;
    int ret = nbd_receive_negotiate(ZIO_CHANNEL(sioc), tlscreds, conn->tlshostname,
                                    tlscreds ? outioc : nullptr, info, errp);
    if (ret < 0) {
        // No release may shut down a descriptor that is being closed (its
        // number could be someone else's by then).
        WITH_ZUVO_LOCK_GUARD(&conn->mutex)
        {
            conn->sioc_connected = false;
        }
        // The TLS channel holds the socket; closing it closes both.
        if (*outioc) {
            zio_channel_close(*outioc, nullptr);
            object_unref(OBJECT(*outioc));
            *outioc = nullptr;
        } else {
            zio_channel_close(ZIO_CHANNEL(sioc), nullptr);
        }
        return -1;
    }
    return 0;
}

void *connect_thread_func(void *opaque)
{
    auto *conn = static_cast<NBDClientConnection *>(opaque);
    uint64_t timeout = 1;
    constexpr uint64_t max_timeout = 16;

    zuvo_mutex_lock(&conn->mutex);
    while (!conn->detached) {
        assert(!conn->sioc);
        conn->sioc = zio_channel_socket_new();
        zuvo_mutex_unlock(&conn->mutex);

        Error *local_err = nullptr;
        conn->updated_info = conn->initial_info;
        conn->ioc = nullptr;
        int ret = nbd_connect(conn, conn->do_negotiation ? &conn->updated_info : nullptr,
                              &conn->ioc, &local_err);
        // These two belong to the initial record.
        conn->updated_info.name = nullptr;
        conn->updated_info.x_dirty_bitmap = nullptr;

        zuvo_mutex_lock(&conn->mutex);
        error_free(conn->err);
        conn->err = local_err;

        if (ret >= 0) {
            break;
        }
        object_unref(OBJECT(conn->sioc));
        conn->sioc = nullptr;
        conn->sioc_connected = false;
        if (!conn->do_retry || conn->detached) {
            break;
        }
        trace_nbd_connect_thread_sleep(timeout);
        zuvo_mutex_unlock(&conn->mutex);
        conn->sleep(timeout);
        if (timeout < max_timeout) {
            timeout *= 2;
        }
        zuvo_mutex_lock(&conn->mutex);
    }

    conn->running = false;
    if (conn->wait_co) {
        aio_co_wake(conn->wait_co);
        conn->wait_co = nullptr;
    }
    bool do_free = conn->detached;
    zuvo_mutex_unlock(&conn->mutex);
    if (do_free) {
        nbd_client_connection_do_free(conn);
    }
    return nullptr;
}

// Hands the finished attempt's channel to the caller (under the mutex).
ZIOChannel *nbd_take_connection(NBDClientConnection *conn, NBDExportInfo *info)
{
    if (conn->do_negotiation) {
        *info = conn->updated_info;
    }
    if (conn->ioc) {
        // The TLS channel holds its own reference to the socket.
        object_unref(OBJECT(conn->sioc));
        conn->sioc = nullptr;
        conn->sioc_connected = false;
        return static_cast<ZIOChannel *>(g_steal_pointer(&conn->ioc));
    }
    conn->sioc_connected = false;
    return ZIO_CHANNEL(g_steal_pointer(&conn->sioc));
}

} // namespace

NBDClientConnection *nbd_client_connection_new(const SocketAddress *saddr, bool do_negotiation,
                                               const char *export_name, const char *x_dirty_bitmap,
                                               ZCryptoTLSCreds *tlscreds, const char *tlshostname)
{
    auto *conn = new NBDClientConnection;
    conn->saddr = ZAPI_CLONE(SocketAddress, saddr);
    conn->tlscreds = tlscreds;
    conn->tlshostname = g_strdup(tlshostname);
    conn->do_negotiation = do_negotiation;
    conn->sleep = nbd_sleep_seconds;
    conn->initial_info.request_sizes = true;
    conn->initial_info.mode = NBD_MODE_EXTENDED;
    conn->initial_info.base_allocation = true;
    conn->initial_info.x_dirty_bitmap = g_strdup(x_dirty_bitmap);
    conn->initial_info.name = g_strdup(export_name ? export_name : "");
    zuvo_mutex_init(&conn->mutex);
    if (tlscreds) {
        object_ref(OBJECT(conn->tlscreds));
    }
    return conn;
}

void nbd_client_connection_enable_retry(NBDClientConnection *conn)
{
    zuvo_mutex_lock(&conn->mutex);
    conn->do_retry = true;
    zuvo_mutex_unlock(&conn->mutex);
}

void nbd_client_connection_set_sleep(NBDClientConnection *conn, NBDConnectSleepFn fn)
{
    conn->sleep = fn;
}

void nbd_client_connection_release(NBDClientConnection *conn)
{
    if (!conn) {
        return;
    }
    zuvo_mutex_lock(&conn->mutex);
    assert(!conn->detached);
    bool do_free = false;
    if (conn->running) {
        conn->detached = true;
    } else {
        do_free = true;
    }
    if (conn->sioc && conn->sioc_connected) {
        zio_channel_shutdown(ZIO_CHANNEL(conn->sioc), ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
    zuvo_mutex_unlock(&conn->mutex);
    if (do_free) {
        nbd_client_connection_do_free(conn);
    }
}

ZIOChannel *coroutine_fn nbd_co_establish_connection(NBDClientConnection *conn,
                                                     NBDExportInfo *info, bool blocking,
                                                     Error **errp)
{
    assert(!conn->do_negotiation || info);
    zuvo_mutex_lock(&conn->mutex);
    if (!conn->running) {
        if (conn->sioc) {
            // A background attempt succeeded.
            ZIOChannel *ioc = nbd_take_connection(conn, info);
            zuvo_mutex_unlock(&conn->mutex);
            return ioc;
        }
        conn->running = true;
        ZuvoThread thread;
        zuvo_thread_create(&thread, "nbd-connect", connect_thread_func, conn,
                           ZUVO_THREAD_DETACHED);
    }
    if (!blocking) {
        if (conn->err) {
            error_propagate(errp, error_copy(conn->err));
        } else {
            error_setg(errp, "No connection at the moment");
        }
        zuvo_mutex_unlock(&conn->mutex);
        return nullptr;
    }
    assert(!conn->wait_co);
    conn->wait_co = zuvo_coroutine_self();
    zuvo_mutex_unlock(&conn->mutex);

    zuvo_coroutine_yield();

    zuvo_mutex_lock(&conn->mutex);
    ZIOChannel *ioc = nullptr;
    if (conn->running) {
        // Cancelled: the attempt goes on and its result waits for the next call.
        if (conn->err) {
            error_propagate(errp, error_copy(conn->err));
        } else {
            error_setg(errp, "Connection attempt cancelled by timeout");
        }
    } else if (conn->err) {
        error_propagate(errp, error_copy(conn->err));
    } else {
        assert(conn->sioc);
        ioc = nbd_take_connection(conn, info);
    }
    zuvo_mutex_unlock(&conn->mutex);
    return ioc;
}

void nbd_co_establish_connection_cancel(NBDClientConnection *conn)
{
    zuvo_mutex_lock(&conn->mutex);
    Coroutine *wait_co = static_cast<Coroutine *>(g_steal_pointer(&conn->wait_co));
    zuvo_mutex_unlock(&conn->mutex);
    if (wait_co) {
        aio_co_wake(wait_co);
    }
}
