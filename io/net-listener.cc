// The listener set.  Watches exist only while a callback is set; changing
// the callback stops them, runs the old notifier and starts them again.
// Listening sockets are made non-blocking when added: a client that goes
// away between readiness and accept then costs a failed accept, never a
// loop blocked in accept.
#include "util/osdep.h"

#include "io/dns-resolver.h"
#include "io/net-listener.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "system/bzl.h"
#include "trace/trace-io.h"

static_assert(std::is_standard_layout_v<ZIONetListener>);

namespace {

struct ZIONetListenerClientWaitData {
    ZIOChannelSocket *sioc = nullptr;
    GMainLoop *loop = nullptr;
};

struct ListenerLock {
    explicit ListenerLock(ZIONetListener *l) : l_(l) { zuvo_mutex_lock(&l_->lock); }
    ~ListenerLock() { zuvo_mutex_unlock(&l_->lock); }
    ListenerLock(const ListenerLock &) = delete;
    ListenerLock &operator=(const ListenerLock &) = delete;

  private:
    ZIONetListener *l_;
};

void *func_pointer(ZIONetListenerClientFunc func)
{
    return reinterpret_cast<void *>(func);
}

gboolean zio_net_listener_channel_func(ZIOChannel *ioc, GIOCondition, gpointer opaque)
{
    ZIONetListener *listener = ZIO_NET_LISTENER(opaque);
    ZIOChannelSocket *sioc = zio_channel_socket_accept(ZIO_CHANNEL_SOCKET(ioc), nullptr);
    if (!sioc) {
        return TRUE;
    }

    ZIONetListenerClientFunc io_func;
    gpointer io_data;
    GMainContext *context;
    AioContext *aio_context;
    {
        ListenerLock guard(listener);
        io_func = listener->io_func;
        io_data = listener->io_data;
        context = listener->context;
        aio_context = listener->aio_context;
    }
    trace_zio_net_listener_callback(listener, func_pointer(io_func), context, aio_context);
    if (io_func) {
        io_func(listener, sioc, io_data);
    }
    object_unref(OBJECT(sioc));
    return TRUE;
}

void zio_net_listener_aio_func(void *opaque)
{
    auto *data = static_cast<ZIONetListenerSource *>(opaque);
    assert(data->io_source == nullptr);
    assert(data->listener->aio_context != nullptr);
    zio_net_listener_channel_func(ZIO_CHANNEL(data->sioc), G_IO_IN, data->listener);
}

void zio_net_listener_unref(gpointer opaque)
{
    object_unref(OBJECT(opaque));
}

// Starts watching the sockets from index FIRST on.  The lock is held.
void zio_net_listener_watch(ZIONetListener *listener, size_t first, const char *caller)
{
    // A disconnected listener's sockets are closed: nothing to watch.
    if (!listener->io_func || !listener->connected) {
        return;
    }
    trace_zio_net_listener_watch(listener, func_pointer(listener->io_func), listener->context,
                                 listener->aio_context, caller);
    for (size_t i = first; i < listener->nsioc; i++) {
        ZIONetListenerSource *src = listener->source[i];
        if (!listener->aio_context) {
            object_ref(OBJECT(listener));
            src->io_source = zio_channel_add_watch_source(
                ZIO_CHANNEL(src->sioc), G_IO_IN, zio_net_listener_channel_func, listener,
                zio_net_listener_unref, listener->context);
        } else {
            // One reference for all the handlers, taken with the first.
            if (i == 0) {
                object_ref(OBJECT(listener));
            }
            zio_channel_set_aio_fd_handler(ZIO_CHANNEL(src->sioc), listener->aio_context,
                                           zio_net_listener_aio_func, nullptr, nullptr, src);
        }
    }
}

// Stops every watch.  The lock is held.
void zio_net_listener_unwatch(ZIONetListener *listener, const char *caller)
{
    // Disconnecting stopped the watches already.
    if (!listener->io_func || !listener->connected) {
        return;
    }
    trace_zio_net_listener_unwatch(listener, func_pointer(listener->io_func), listener->context,
                                   listener->aio_context, caller);
    for (size_t i = 0; i < listener->nsioc; i++) {
        ZIONetListenerSource *src = listener->source[i];
        if (!listener->aio_context) {
            if (src->io_source) {
                g_source_destroy(src->io_source);
                g_source_unref(src->io_source);
                src->io_source = nullptr;
            }
        } else {
            zio_channel_set_aio_fd_handler(ZIO_CHANNEL(src->sioc), listener->aio_context, nullptr,
                                           nullptr, nullptr, nullptr);
            if (i == listener->nsioc - 1) {
                object_unref(OBJECT(listener));
            }
        }
    }
}

void zio_net_listener_set_client_func_internal(ZIONetListener *listener,
                                               ZIONetListenerClientFunc func, gpointer data,
                                               GDestroyNotify notify, GMainContext *context,
                                               AioContext *aio_context)
{
    ListenerLock guard(listener);
    if (listener->io_func == func && listener->io_data == data && listener->io_notify == notify &&
        listener->context == context && listener->aio_context == aio_context) {
        return;
    }
    zio_net_listener_unwatch(listener, "set_client_func");
    if (listener->io_notify) {
        listener->io_notify(listener->io_data);
    }
    listener->io_func = func;
    listener->io_data = data;
    listener->io_notify = notify;
    listener->context = context;
    listener->aio_context = aio_context;
    zio_net_listener_watch(listener, 0, "set_client_func");
}

gboolean zio_net_listener_wait_client_func(ZIOChannel *ioc, GIOCondition, gpointer opaque)
{
    auto *data = static_cast<ZIONetListenerClientWaitData *>(opaque);
    ZIOChannelSocket *sioc = zio_channel_socket_accept(ZIO_CHANNEL_SOCKET(ioc), nullptr);
    if (!sioc) {
        return TRUE;
    }
    if (data->sioc) {
        object_unref(OBJECT(sioc));
    } else {
        data->sioc = sioc;
        g_main_loop_quit(data->loop);
    }
    return TRUE;
}

} // namespace

ZIONetListener *zio_net_listener_new(void)
{
    return ZIO_NET_LISTENER(object_new(TYPE_ZIO_NET_LISTENER));
}

void zio_net_listener_set_name(ZIONetListener *listener, const char *name)
{
    g_free(listener->name);
    listener->name = g_strdup(name);
}

int zio_net_listener_open_sync(ZIONetListener *listener, SocketAddress *addr, int num, Error **errp)
{
    ZIODNSResolver *resolver = zio_dns_resolver_get_instance();
    SocketAddress **resaddrs = nullptr;
    size_t nresaddrs = 0;
    Error *err = nullptr;
    bool success = false;

    if (zio_dns_resolver_lookup_sync(resolver, addr, &nresaddrs, &resaddrs, errp) < 0) {
        return -1;
    }
    for (size_t i = 0; i < nresaddrs; i++) {
        ZIOChannelSocket *sioc = zio_channel_socket_new();
        // Only the first failure is kept.
        if (zio_channel_socket_listen_sync(sioc, resaddrs[i], num, err ? nullptr : &err) == 0) {
            success = true;
            zio_net_listener_add(listener, sioc);
        }
        object_unref(OBJECT(sioc));
    }
    for (size_t i = 0; i < nresaddrs; i++) {
        zapi_free_SocketAddress(resaddrs[i]);
    }
    g_free(resaddrs);

    if (success) {
        error_free(err);
        return 0;
    }
    error_propagate(errp, err);
    return -1;
}

void zio_net_listener_add(ZIONetListener *listener, ZIOChannelSocket *sioc)
{
    if (listener->name) {
        zio_channel_set_name(ZIO_CHANNEL(sioc), listener->name);
    }
    zio_channel_set_blocking(ZIO_CHANNEL(sioc), false, nullptr);

    ZIONetListenerSource *src = g_new0(ZIONetListenerSource, 1);
    src->sioc = sioc;
    object_ref(OBJECT(sioc));
    src->listener = listener;
    listener->connected = true;

    ListenerLock guard(listener);
    listener->source = g_renew(ZIONetListenerSource *, listener->source, listener->nsioc + 1);
    listener->source[listener->nsioc] = src;
    listener->nsioc++;
    zio_net_listener_watch(listener, listener->nsioc - 1, "add");
}

void zio_net_listener_set_client_func_full(ZIONetListener *listener, ZIONetListenerClientFunc func,
                                           gpointer data, GDestroyNotify notify,
                                           GMainContext *context)
{
    zio_net_listener_set_client_func_internal(listener, func, data, notify, context, nullptr);
}

void zio_net_listener_set_client_func(ZIONetListener *listener, ZIONetListenerClientFunc func,
                                      gpointer data, GDestroyNotify notify)
{
    zio_net_listener_set_client_func_full(listener, func, data, notify, nullptr);
}

void zio_net_listener_set_client_aio_func(ZIONetListener *listener, ZIONetListenerClientFunc func,
                                          gpointer data, AioContext *context)
{
    if (context) {
        g_error("zio_net_listener_set_client_aio_func: only the main AioContext is supported");
    }
    assert(zuvo_in_main_thread());
    zio_net_listener_set_client_func_internal(listener, func, data, nullptr, nullptr,
                                              zuvo_get_aio_context());
}

ZIOChannelSocket *zio_net_listener_wait_client(ZIONetListener *listener)
{
    GMainContext *ctxt = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(ctxt, TRUE);
    ZIONetListenerClientWaitData data = {.sioc = nullptr, .loop = loop};

    {
        ListenerLock guard(listener);
        zio_net_listener_unwatch(listener, "wait_client");
    }
    size_t n = listener->nsioc;
    GSource **sources = g_new0(GSource *, n ? n : 1);
    for (size_t i = 0; i < n; i++) {
        sources[i] = zio_channel_create_watch(ZIO_CHANNEL(listener->source[i]->sioc), G_IO_IN);
        g_source_set_callback(sources[i], G_SOURCE_FUNC(zio_net_listener_wait_client_func), &data,
                              nullptr);
        g_source_attach(sources[i], ctxt);
    }

    g_main_loop_run(loop);

    for (size_t i = 0; i < n; i++) {
        g_source_destroy(sources[i]);
        g_source_unref(sources[i]);
    }
    g_free(sources);
    g_main_loop_unref(loop);
    g_main_context_unref(ctxt);

    {
        ListenerLock guard(listener);
        zio_net_listener_watch(listener, 0, "wait_client");
    }
    return data.sioc;
}

void zio_net_listener_disconnect(ZIONetListener *listener)
{
    if (!listener->connected) {
        return;
    }
    ListenerLock guard(listener);
    zio_net_listener_unwatch(listener, "disconnect");
    for (size_t i = 0; i < listener->nsioc; i++) {
        zio_channel_close(ZIO_CHANNEL(listener->source[i]->sioc), nullptr);
    }
    listener->connected = false;
}

bool zio_net_listener_is_connected(ZIONetListener *listener)
{
    return listener->connected;
}

size_t zio_net_listener_nsioc(ZIONetListener *listener)
{
    return listener->nsioc;
}

ZIOChannelSocket *zio_net_listener_sioc(ZIONetListener *listener, size_t n)
{
    return n < listener->nsioc ? listener->source[n]->sioc : nullptr;
}

SocketAddress *zio_net_listener_get_local_address(ZIONetListener *listener, size_t n, Error **errp)
{
    if (n >= listener->nsioc) {
        error_setg(errp, "Listener index out of range");
        return nullptr;
    }
    return zio_channel_socket_get_local_address(listener->source[n]->sioc, errp);
}

static void zio_net_listener_init(Object *obj)
{
    zuvo_mutex_init(&ZIO_NET_LISTENER(obj)->lock);
}

static void zio_net_listener_finalize(Object *obj)
{
    ZIONetListener *listener = ZIO_NET_LISTENER(obj);

    if (listener->connected) {
        zio_net_listener_disconnect(listener);
    }
    if (listener->io_notify) {
        listener->io_notify(listener->io_data);
    }
    for (size_t i = 0; i < listener->nsioc; i++) {
        object_unref(OBJECT(listener->source[i]->sioc));
        g_free(listener->source[i]);
    }
    g_free(listener->source);
    g_free(listener->name);
    zuvo_mutex_destroy(&listener->lock);
}

static void zio_net_listener_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZIO_NET_LISTENER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(ZIONetListener),
        .instance_init = zio_net_listener_init,
        .instance_finalize = zio_net_listener_finalize,
    };
    type_register_static(&info);
}

type_init(zio_net_listener_register_types)
