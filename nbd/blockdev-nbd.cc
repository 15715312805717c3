// The built-in NBD server: one listener, a connection limit below which new
// clients are accepted, and the commands that start and stop it and add and
// remove its exports.
#include <string.h>

#include "block/block-backend-global-state.h"
#include "block/block.h"
#include "block/block-options.h"
#include "block/nbd.h"
#include "io/net-listener.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "util/sockets.h"
#include "zapi/zapi-commands-block-core.h"
#include "zapi/zapi-commands-block-export.h"
#include "zapi/zapi-types-block-export.h"
#include "zapi/zapi-visit-block-export.h"
#include "zobject/zdict.h"
#include "zom/object.h"

namespace
{

// One accepted client. The record is allocated in nbd_accept, travels as the client's owner
// pointer, and is freed when that client's close callback runs.
struct NBDConn {
    // Holds a reference of its own, taken in nbd_accept, so that nbd_server_free can still shut
    // the socket down while the client exists.
    ZIOChannelSocket *cioc = nullptr;
    ZSLIST_ENTRY(NBDConn) next = {};
};

// State of the one running server. The connections count and the conns list change together, one
// entry per client, and the count drops last so that teardown can wait on it.
struct NBDServerData {
    ZIONetListener *listener = nullptr;
    uint32_t handshake_max_secs = 0;
    ZCryptoTLSCreds *tlscreds = nullptr;
    char *tlsauthz = nullptr;
    // Zero means no limit.
    uint32_t max_connections = 0;
    uint32_t connections = 0;
    ZSLIST_HEAD(, NBDConn) conns = {};
};

constexpr uint32_t NBD_DEFAULT_HANDSHAKE_MAX_SECS = 10;
constexpr uint32_t NBD_DEFAULT_MAX_CONNECTIONS = 100;
constexpr int NBD_LISTEN_BACKLOG = 2147483647;

} // namespace

static NBDServerData *nbd_server;
// Stays at -1 until nbd_server_is_zuvo_nbd is called. From then on a value of 0 or more makes the
// process count as running a server even though nbd_server is null.
static int zuvo_nbd_connections = -1;

static void nbd_update_server_watch(NBDServerData *s);

void nbd_server_is_zuvo_nbd(int max_connections)
{
    zuvo_nbd_connections = max_connections;
}

bool nbd_server_is_running(void)
{
    return nbd_server || zuvo_nbd_connections >= 0;
}

// The built-in server's limit wins when both are set. With neither, the result is -1, while 0
// stands for unlimited.
int nbd_server_max_connections(void)
{
    return nbd_server ? int(nbd_server->max_connections) : zuvo_nbd_connections;
}

// Undoes nbd_accept for one client. It reaches the server through the global, so nbd_server has to
// stay set until the last client has closed.
static void nbd_blockdev_client_closed(NBDClient *client, bool)
{
    auto *conn = static_cast<NBDConn *>(nbd_client_owner(client));
    NBDServerData *s = nbd_server;
    object_unref(OBJECT(conn->cioc));
    ZSLIST_REMOVE(&s->conns, conn, NBDConn, next);
    delete conn;
    nbd_client_put(client);
    assert(s->connections > 0);
    // The decrement follows the release of the record and the client, because nbd_server_free
    // deletes the server once this count reaches zero. The watch is then recomputed, as a slot may
    // have become free.
    s->connections--;
    nbd_update_server_watch(s);
}

static void nbd_accept(ZIONetListener *, ZIOChannelSocket *cioc, gpointer)
{
    NBDServerData *s = nbd_server;
    // Counted before the watch is updated, so the client that fills the last slot also turns
    // accepting off.
    s->connections++;
    object_ref(OBJECT(cioc));
    auto *conn = new NBDConn();
    conn->cioc = cioc;
    ZSLIST_INSERT_HEAD(&s->conns, conn, next);
    nbd_update_server_watch(s);
    zio_channel_set_name(ZIO_CHANNEL(cioc), "nbd-server");
    nbd_client_new(cioc, s->handshake_max_secs, s->tlscreds, s->tlsauthz,
                   nbd_blockdev_client_closed, conn);
}

// Switches accepting on or off to match the current count, and must run after each change to it.
// With a limit of 2, the second accept makes the count 2 and removes the callback; one close
// brings it back to 1 and installs it again.
static void nbd_update_server_watch(NBDServerData *s)
{
    // During teardown the listener is already gone while clients are still closing, and their
    // callbacks end up here.
    if (!s->listener) {
        return;
    }
    if (!s->max_connections || s->connections < s->max_connections) {
        zio_net_listener_set_client_aio_func(s->listener, nbd_accept, nullptr, nullptr);
    } else {
        zio_net_listener_set_client_aio_func(s->listener, nullptr, nullptr, nullptr);
    }
}

// Tears down in a fixed order: stop listening, shut down the remaining clients, wait for their
// close callbacks, then free what they were using. The caller clears nbd_server only afterwards.
static void nbd_server_free(NBDServerData *server)
{
    if (!server) {
        return;
    }
    if (server->listener) {
        zio_net_listener_disconnect(server->listener);
        object_unref(OBJECT(server->listener));
        // Cleared so that close callbacks running during the wait below do not touch the released
        // listener.
        server->listener = nullptr;
    }
    NBDConn *conn;
    ZSLIST_FOREACH(conn, &server->conns, next)
    {
        zio_channel_shutdown(ZIO_CHANNEL(conn->cioc), ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
    // Runs the event loop until each client has gone through nbd_blockdev_client_closed. After a
    // failed start the count is zero and there is nothing to wait for.
    AIO_WAIT_WHILE(nullptr, server->connections > 0);
    if (server->tlscreds) {
        object_unref(OBJECT(server->tlscreds));
    }
    g_free(server->tlsauthz);
    delete server;
}

// Shared by the start commands. Failure is reported only through errp and leaves nbd_server null,
// so a later start can try again. The address stays the caller's.
static void nbd_server_start(SocketAddress *addr, uint32_t handshake_max_secs,
                             const char *tls_creds, const char *tls_authz, uint32_t max_connections,
                             Error **errp)
{
    if (nbd_server) {
        error_setg(errp, "NBD server already running");
        return;
    }
    nbd_server = new NBDServerData();
    nbd_server->max_connections = max_connections;
    nbd_server->handshake_max_secs = handshake_max_secs;
    nbd_server->listener = zio_net_listener_new();
    zio_net_listener_set_name(nbd_server->listener, "nbd-listener");
    if (zio_net_listener_open_sync(nbd_server->listener, addr, NBD_LISTEN_BACKLOG, errp) < 0) {
        goto error;
    }
    if (tls_creds) {
        nbd_server->tlscreds =
            nbd_get_tls_creds(tls_creds, ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER, errp);
        if (!nbd_server->tlscreds) {
            goto error;
        }
    }
    nbd_server->tlsauthz = g_strdup(tls_authz);
    // Accepting begins only here, once the credentials and authorization are in place, so no
    // client can be taken on without them.
    nbd_update_server_watch(nbd_server);
    return;

error:
    nbd_server_free(nbd_server);
    nbd_server = nullptr;
}

void nbd_server_start_options(NbdServerOptions *arg, Error **errp)
{
    // Only an absent limit gets the default; an explicit 0 is kept and means unlimited.
    if (!arg->has_max_connections) {
        arg->max_connections = NBD_DEFAULT_MAX_CONNECTIONS;
    }
    if (!arg->has_handshake_max_seconds) {
        arg->handshake_max_seconds = NBD_DEFAULT_HANDSHAKE_MAX_SECS;
    }
    nbd_server_start(arg->addr, arg->handshake_max_seconds, arg->tls_creds, arg->tls_authz,
                     arg->max_connections, errp);
}

void zmp_nbd_server_start(bool has_handshake_max_seconds, uint32_t handshake_max_seconds,
                          const char *tls_creds, const char *tls_authz, bool has_max_connections,
                          uint32_t max_connections, SocketAddressLegacy *addr, Error **errp)
{
    // The flattened address is this function's own and is freed below whether or not the start
    // succeeded.
    SocketAddress *addr_flat = socket_address_flatten(addr);
    if (!has_handshake_max_seconds) {
        handshake_max_seconds = NBD_DEFAULT_HANDSHAKE_MAX_SECS;
    }
    if (!has_max_connections) {
        max_connections = NBD_DEFAULT_MAX_CONNECTIONS;
    }
    nbd_server_start(addr_flat, handshake_max_seconds, tls_creds, tls_authz, max_connections, errp);
    zapi_free_SocketAddress(addr_flat);
}

// Translates the older NBD-specific arguments into generic export options and hands them to
// blk_exp_add. If no name was given, arg->name is filled with an allocated copy of the device
// name, which the caller has to free.
void zmp_nbd_server_add(NbdServerAddOptions *arg, Error **errp)
{
    // The same string is tried as a device name and as a node name.
    BlockDriverState *bs = bdrv_lookup_bs(arg->device, arg->device, errp);
    if (!bs) {
        return;
    }
    if (!arg->name) {
        arg->name = g_strdup(arg->device);
    }
    auto *export_opts = g_new0(BlockExportOptions, 1);
    export_opts->type = BLOCK_EXPORT_TYPE_NBD;
    // The export name doubles as the export id, which is how zmp_nbd_server_remove finds it again.
    // Strings are duplicated because the options are freed as a whole at the end.
    export_opts->id = g_strdup(arg->name);
    export_opts->node_name = g_strdup(bdrv_get_node_name(bs));
    export_opts->has_writable = arg->has_writable;
    export_opts->writable = arg->writable;
    export_opts->u.nbd.name = g_strdup(arg->name);
    export_opts->u.nbd.description = g_strdup(arg->description);
    if (arg->bitmap) {
        auto *item = g_new0(BlockDirtyBitmapOrStr, 1);
        item->type = ZTYPE_ZSTRING;
        item->u.local = g_strdup(arg->bitmap);
        auto *list = g_new0(BlockDirtyBitmapOrStrList, 1);
        list->value = item;
        export_opts->u.nbd.bitmaps = list;
    }
    // A read-only node is exported read-only rather than refused.
    if (bdrv_is_read_only(bs)) {
        export_opts->writable = false;
    }
    BlockExport *export_ = blk_exp_add(export_opts, errp);
    if (export_) {
        BlockBackend *on_eject_blk = blk_by_name(arg->device);
        // Null when the argument was a node name rather than a block backend's name; the export
        // then gets no eject hook.
        if (on_eject_blk) {
            nbd_export_set_on_eject_blk(export_, on_eject_blk);
        }
    }
    zapi_free_BlockExportOptions(export_opts);
}

void zmp_nbd_server_remove(const char *name, bool has_mode, BlockExportRemoveMode mode,
                           Error **errp)
{
    BlockExport *exp = blk_exp_find(name);
    // Ids are shared by all export types, so another type's export is refused here. An unknown
    // name falls through to the generic delete command.
    if (exp && exp->drv->type != BLOCK_EXPORT_TYPE_NBD) {
        error_setg(errp, "Block export '%s' is not an NBD export", name);
        return;
    }
    zmp_block_export_del(name, has_mode, mode, errp);
}

void zmp_nbd_server_stop(Error **errp)
{
    if (!nbd_server) {
        error_setg(errp, "NBD server not running");
        return;
    }
    // Exports are closed while the server still exists, since the client close callbacks need
    // nbd_server.
    blk_exp_close_all_type(BLOCK_EXPORT_TYPE_NBD);
    nbd_server_free(nbd_server);
    nbd_server = nullptr;
}

// ---- Human monitor ----

void hmp_nbd_server_start(MonitorHMP *mon, const ZDict *zdict)
{
    const char *uri = zdict_get_str(zdict, "uri");
    bool writable = zdict_get_try_bool(zdict, "writable", false);
    bool all = zdict_get_try_bool(zdict, "all", false);
    Error *local_err = nullptr;

    if (writable && !all) {
        error_setg(&local_err, "-w only valid together with -a");
        hmp_handle_error(mon, local_err);
        return;
    }
    SocketAddress *addr = socket_parse(uri, &local_err);
    if (!addr) {
        hmp_handle_error(mon, local_err);
        return;
    }
    nbd_server_start(addr, NBD_DEFAULT_HANDSHAKE_MAX_SECS, nullptr, nullptr,
                     NBD_DEFAULT_MAX_CONNECTIONS, &local_err);
    zapi_free_SocketAddress(addr);
    if (local_err) {
        hmp_handle_error(mon, local_err);
        return;
    }
    if (all) {
        // Every drive with a medium, under the drive's name.
        BlockInfoList *block_list = zmp_query_block(false, false, nullptr);
        for (BlockInfoList *info = block_list; info; info = info->next) {
            if (!info->value->inserted) {
                continue;
            }
            NbdServerAddOptions export_opts = {};
            export_opts.device = info->value->device;
            export_opts.has_writable = true;
            export_opts.writable = writable;
            zmp_nbd_server_add(&export_opts, &local_err);
            // Frees the name that zmp_nbd_server_add filled in, before the error check so that a
            // failed add does not leak it.
            g_free(export_opts.name);
            if (local_err) {
                break;
            }
        }
        zapi_free_BlockInfoList(block_list);
        if (local_err) {
            // A failed add undoes the whole command, including exports already added. The stop's
            // own error is dropped so that the add's error is the one reported.
            zmp_nbd_server_stop(nullptr);
        }
    }
    hmp_handle_error(mon, local_err);
}

void hmp_nbd_server_add(MonitorHMP *mon, const ZDict *zdict)
{
    NbdServerAddOptions export_opts = {};
    export_opts.device = const_cast<char *>(zdict_get_str(zdict, "device"));
    export_opts.name = g_strdup(zdict_get_try_str(zdict, "name"));
    export_opts.has_writable = true;
    export_opts.writable = zdict_get_try_bool(zdict, "writable", false);
    Error *local_err = nullptr;
    zmp_nbd_server_add(&export_opts, &local_err);
    g_free(export_opts.name);
    hmp_handle_error(mon, local_err);
}

void hmp_nbd_server_remove(MonitorHMP *mon, const ZDict *zdict)
{
    const char *name = zdict_get_str(zdict, "name");
    bool force = zdict_get_try_bool(zdict, "force", false);
    Error *err = nullptr;
    // Without -f the command's own default mode applies.
    zmp_nbd_server_remove(name, force, BLOCK_EXPORT_REMOVE_MODE_HARD, &err);
    hmp_handle_error(mon, err);
}

void hmp_nbd_server_stop(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    zmp_nbd_server_stop(&err);
    hmp_handle_error(mon, err);
}
