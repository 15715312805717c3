// A set of listening socket channels that hands each accepted client to a
// callback, from GLib watches in a main context or from handlers in the
// main event-loop context; it can also block until one client connects.
#pragma once

#include "io/channel-socket.h"
#include "util/thread.h"

#define TYPE_ZIO_NET_LISTENER "zio-net-listener"
OBJECT_DECLARE_SIMPLE_TYPE(ZIONetListener, ZIO_NET_LISTENER)

typedef void (*ZIONetListenerClientFunc)(ZIONetListener *listener, ZIOChannelSocket *sioc,
                                         gpointer data);

struct ZIONetListenerSource {
    ZIOChannelSocket *sioc = nullptr;
    GSource *io_source = nullptr; // null when not watched through GLib
    ZIONetListener *listener = nullptr;
};

struct ZIONetListener {
    Object parent = {};
    char *name = nullptr;
    ZIONetListenerSource **source = nullptr;
    size_t nsioc = 0;
    GMainContext *context = nullptr;
    AioContext *aio_context = nullptr;
    bool connected = false;
    // Guards the callback fields, the watch state and nsioc.
    ZuvoMutex lock = {};
    ZIONetListenerClientFunc io_func = nullptr;
    gpointer io_data = nullptr;
    GDestroyNotify io_notify = nullptr;
};

ZIONetListener *zio_net_listener_new(void);
void zio_net_listener_set_name(ZIONetListener *listener, const char *name);
int zio_net_listener_open_sync(ZIONetListener *listener, SocketAddress *addr, int num,
                               Error **errp);
void zio_net_listener_add(ZIONetListener *listener, ZIOChannelSocket *sioc);
void zio_net_listener_set_client_func_full(ZIONetListener *listener, ZIONetListenerClientFunc func,
                                           gpointer data, GDestroyNotify notify,
                                           GMainContext *context);
void zio_net_listener_set_client_func(ZIONetListener *listener, ZIONetListenerClientFunc func,
                                      gpointer data, GDestroyNotify notify);
// From the main thread only; CONTEXT must be null (the main context).
void zio_net_listener_set_client_aio_func(ZIONetListener *listener, ZIONetListenerClientFunc func,
                                          gpointer data, AioContext *context);
// The first client to connect (the caller owns it); others that connect
// meanwhile are dropped.
ZIOChannelSocket *zio_net_listener_wait_client(ZIONetListener *listener);
void zio_net_listener_disconnect(ZIONetListener *listener);
bool zio_net_listener_is_connected(ZIONetListener *listener);
size_t zio_net_listener_nsioc(ZIONetListener *listener);
ZIOChannelSocket *zio_net_listener_sioc(ZIONetListener *listener, size_t n);
SocketAddress *zio_net_listener_get_local_address(ZIONetListener *listener, size_t n, Error **errp);
