// cpr-transfer: the checkpoint-restart state travels over a Unix-domain
// socket of its own, and the source opens the main migration connection
// only once the destination has loaded it and hung up.
#include "util/osdep.h"
#include "migration/cpr.h"
#include "io/channel-socket.h"
#include "io/net-listener.h"
#include "migration/migration.h"
#include "migration/zuvo-file.h"
#include "system/bzl.h"
#include "util/error.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-visit-migration.h"

ZUVOFile *cpr_transfer_output(MigrationChannel *channel, Error **errp)
{
    MigrationAddress *addr = channel->addr;
    if (addr->transport != MIGRATION_ADDRESS_TYPE_SOCKET ||
        addr->u.socket.type != SOCKET_ADDRESS_TYPE_UNIX) {
        error_setg(errp, "bad cpr channel address; must be unix");
        return nullptr;
    }
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    if (zio_channel_socket_connect_sync(sioc, &addr->u.socket, errp) < 0) {
        object_unref(OBJECT(sioc));
        return nullptr;
    }
    zio_channel_set_name(ZIO_CHANNEL(sioc), "cpr-out");
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(sioc));
    object_unref(OBJECT(sioc));
    return f;
}

ZUVOFile *cpr_transfer_input(MigrationChannel *channel, Error **errp)
{
    MigrationAddress *addr = channel->addr;
    if (addr->transport != MIGRATION_ADDRESS_TYPE_SOCKET ||
        (addr->u.socket.type != SOCKET_ADDRESS_TYPE_UNIX &&
         addr->u.socket.type != SOCKET_ADDRESS_TYPE_FD)) {
        error_setg(errp, "bad cpr channel socket type; must be unix");
        return nullptr;
    }
    ZIONetListener *listener = zio_net_listener_new();
    zio_net_listener_set_name(listener, "cpr-socket-listener");
    if (zio_net_listener_open_sync(listener, &addr->u.socket, 1, errp) < 0) {
        object_unref(OBJECT(listener));
        return nullptr;
    }
    ZIOChannelSocket *sioc = zio_net_listener_wait_client(listener);
    object_unref(OBJECT(listener));
    if (!sioc) {
        error_setg(errp, "No cpr channel client connected");
        return nullptr;
    }
    zio_channel_set_name(ZIO_CHANNEL(sioc), "cpr-in");
    ZUVOFile *f = zuvo_file_new_input(ZIO_CHANNEL(sioc));
    object_unref(OBJECT(sioc));
    return f;
}

namespace
{

struct HupWatch {
    MigrationState *s;
    void (*cb)(MigrationState *s, MigrationAddress *addr);
    MigrationAddress *addr;
};

gboolean cpr_transfer_hup(ZIOChannel *, GIOCondition, gpointer opaque)
{
    auto *w = static_cast<HupWatch *>(opaque);
    // The source is removed once this returns: it no longer counts as
    // active, and the context's reference is the last.
    g_source_unref(w->s->hup_source);
    w->s->hup_source = nullptr;
    w->cb(w->s, w->addr);
    return G_SOURCE_REMOVE;
}

void hup_watch_free(gpointer opaque)
{
    auto *w = static_cast<HupWatch *>(opaque);
    zapi_free_MigrationAddress(w->addr);
    g_free(w);
}

} // namespace

void cpr_transfer_add_hup_watch(MigrationState *s,
                                void (*cb)(MigrationState *s, MigrationAddress *addr),
                                MigrationAddress *addr)
{
    assert(bzl_locked() && "the big lock is held");
    HupWatch *w = g_new0(HupWatch, 1);
    w->s = s;
    w->cb = cb;
    w->addr = ZAPI_CLONE(MigrationAddress, addr);
    s->hup_source = zio_channel_add_watch_source(cpr_state_ioc(), G_IO_HUP, cpr_transfer_hup, w,
                                                 hup_watch_free, nullptr);
}

void cpr_transfer_source_destroy(MigrationState *s)
{
    if (!s->hup_source) {
        return;
    }
    assert(bzl_locked() && "the big lock is held");
    g_source_destroy(s->hup_source);
    g_source_unref(s->hup_source);
    s->hup_source = nullptr;
}

bool cpr_transfer_source_active(MigrationState *s)
{
    assert(bzl_locked() && "the big lock is held");
    return s->hup_source != nullptr;
}
