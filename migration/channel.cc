// Where a migration goes: a URI turned into the main channel's address,
// and the checks an address must pass against the capabilities before
// anything connects.
#include "util/osdep.h"
#include "migration/channel.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "migration/options.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-visit-migration.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/sockets.h"
#include "crypto/tlscreds.h"
#include "io/channel-tls.h"
#include "io/channel-file.h"
#include "io/channel.h"
#include "migration/savevm.h"
#include "migration/yank_functions.h"
#include "util/error-report.h"
#include "util/lockable.h"
#include "util/thread.h"
#include "zom/object.h"

#include <vector>

namespace
{

// The command interpreter that runs an "exec:" command line.
constexpr const char *kShell = "/bin/sh";

bool file_parse_offset(char *filespec, uint64_t *offsetp, Error **errp)
{
    char *option = strstr(filespec, ",offset=");
    *offsetp = 0;
    if (!option) {
        return true;
    }
    *option = 0;
    option += strlen(",offset=");
    int err = zuvo_strtosz(option, nullptr, offsetp);
    if (err) {
        error_setg_errno(errp, -err, "file URI has bad offset %s", option);
        return false;
    }
    return true;
}

bool has_prefix(const char *s, const char *prefix)
{
    return !strncmp(s, prefix, strlen(prefix));
}

strList *str_list_prepend(strList *list, const char *value)
{
    auto *node = g_new0(strList, 1);
    node->value = g_strdup(value);
    node->next = list;
    return node;
}

} // namespace

bool migrate_uri_parse(const char *uri, MigrationChannel **channel, Error **errp)
{
    auto *addr = g_new0(MigrationAddress, 1);
    if (has_prefix(uri, "exec:")) {
        addr->transport = MIGRATION_ADDRESS_TYPE_EXEC;
        strList *args = str_list_prepend(nullptr, uri + strlen("exec:"));
        args = str_list_prepend(args, "-c");
        addr->u.exec.args = str_list_prepend(args, kShell);
    } else if (has_prefix(uri, "rdma:")) {
        InetSocketAddress *isock = g_new0(InetSocketAddress, 1);
        if (inet_parse(isock, uri + strlen("rdma:"), errp)) {
            zapi_free_InetSocketAddress(isock);
            g_free(addr);
            return false;
        }
        addr->transport = MIGRATION_ADDRESS_TYPE_RDMA;
        addr->u.rdma = *isock; // the members now belong to the address
        g_free(isock);
    } else if (has_prefix(uri, "tcp:") || has_prefix(uri, "unix:") || has_prefix(uri, "vsock:") ||
               has_prefix(uri, "fd:")) {
        SocketAddress *saddr = socket_parse(uri, errp);
        if (!saddr) {
            g_free(addr);
            return false;
        }
        addr->transport = MIGRATION_ADDRESS_TYPE_SOCKET;
        addr->u.socket = *saddr;
        g_free(saddr);
    } else if (has_prefix(uri, "file:")) {
        char *filename = g_strdup(uri + strlen("file:"));
        uint64_t offset = 0;
        if (!file_parse_offset(filename, &offset, errp)) {
            g_free(filename);
            g_free(addr);
            return false;
        }
        addr->transport = MIGRATION_ADDRESS_TYPE_FILE;
        addr->u.file.filename = filename;
        addr->u.file.offset = offset;
    } else {
        error_setg(errp, "unknown migration protocol: %s", uri);
        g_free(addr);
        return false;
    }
    auto *val = g_new0(MigrationChannel, 1);
    val->channel_type = MIGRATION_CHANNEL_TYPE_MAIN;
    val->addr = addr;
    *channel = val;
    return true;
}

bool migrate_is_uri(const char *uri)
{
    const char *colon = strchr(uri, ':');
    if (!colon) {
        return false;
    }
    for (const char *p = uri; p < colon; p++) {
        if (!g_ascii_isalpha(*p)) {
            return false;
        }
    }
    return true;
}

bool migration_channels_and_transport_compatible(MigrationAddress *addr, Error **errp)
{
    bool is_file = addr->transport == MIGRATION_ADDRESS_TYPE_FILE;
    if (migrate_mapped_ram() && !is_file) {
        error_setg(errp, "Migration requires seekable transport (e.g. file)");
        return false;
    }
    if (migrate_multifd() || migrate_postcopy_preempt()) {
        bool multi_channel = false;
        if (addr->transport == MIGRATION_ADDRESS_TYPE_SOCKET) {
            SocketAddressType t = addr->u.socket.type;
            multi_channel = t == SOCKET_ADDRESS_TYPE_INET || t == SOCKET_ADDRESS_TYPE_UNIX ||
                            t == SOCKET_ADDRESS_TYPE_VSOCK;
        } else if (is_file) {
            multi_channel = migrate_mapped_ram();
        }
        if (!multi_channel) {
            error_setg(errp, "Migration requires multi-channel URIs (e.g. tcp)");
            return false;
        }
    }
    if (migrate_multifd() && migrate_direct_io() && !is_file) {
        error_setg(errp, "Migration requires a transport that allows for extra fds (e.g. file)");
        return false;
    }
    if (migrate_mode() == MIG_MODE_CPR_TRANSFER && is_file) {
        error_setg(errp, "Migration requires streamable transport (eg unix)");
        return false;
    }
    return true;
}

bool migration_capabilities_and_transport_compatible(MigrationAddress *addr, Error **errp)
{
    if (addr->transport == MIGRATION_ADDRESS_TYPE_RDMA) {
        if (migrate_xbzrle()) {
            error_setg(errp, "RDMA and XBZRLE can't be used together");
            return false;
        }
        if (migrate_multifd()) {
            error_setg(errp, "RDMA and multifd can't be used together");
            return false;
        }
        if (migrate_postcopy_ram()) {
            error_setg(errp, "RDMA and postcopy-ram can't be used together");
            return false;
        }
        return true;
    }
    if (migrate_local() && migrate_mode() != MIG_MODE_CPR_EXEC) {
        bool unix_or_fd = addr->transport == MIGRATION_ADDRESS_TYPE_SOCKET &&
                          (addr->u.socket.type == SOCKET_ADDRESS_TYPE_UNIX ||
                           addr->u.socket.type == SOCKET_ADDRESS_TYPE_FD);
        if (!unix_or_fd) {
            error_setg(errp, "local migration requires a UNIX domain socket channel");
            return false;
        }
    }
    return true;
}

bool migration_channel_parse_input(const char *uri, MigrationChannelList *channels,
                                   MigrationChannel **main_channelp,
                                   MigrationChannel **cpr_channelp, Error **errp)
{
    if (!uri == !channels) {
        error_setg(errp, "need either 'uri' or 'channels' argument");
        return false;
    }
    if (uri) {
        return migrate_uri_parse(uri, main_channelp, errp);
    }
    if (!cpr_channelp && channels->next) {
        error_setg(errp, "Channel list must have only one entry, for type 'main'");
        return false;
    }
    MigrationChannel *found[MIGRATION_CHANNEL_TYPE__MAX] = {};
    for (auto *c = channels; c; c = c->next) {
        MigrationChannelType type = c->value->channel_type;
        if (found[type]) {
            error_setg(errp, "Channel list has more than one %s entry",
                       zapi_enum_lookup(&MigrationChannelType_lookup, type));
            return false;
        }
        found[type] = c->value;
    }
    if (cpr_channelp) {
        MigrationChannel *cpr = found[MIGRATION_CHANNEL_TYPE_CPR];
        if (!cpr && migrate_mode() == MIG_MODE_CPR_TRANSFER) {
            error_setg(errp, "missing 'cpr' migration channel");
            return false;
        }
        *cpr_channelp = ZAPI_CLONE(MigrationChannel, cpr);
    }
    if (!found[MIGRATION_CHANNEL_TYPE_MAIN]) {
        if (cpr_channelp) {
            zapi_free_MigrationChannel(*cpr_channelp);
            *cpr_channelp = nullptr;
        }
        error_setg(errp, "Channel list has no main entry");
        return false;
    }
    *main_channelp = ZAPI_CLONE(MigrationChannel, found[MIGRATION_CHANNEL_TYPE_MAIN]);
    return true;
}

// ---- Connected channels ------------------------------------------------------------------

namespace
{

// The TLS credentials named by "tls-creds" for ENDPOINT.
ZCryptoTLSCreds *migration_tls_get_creds(ZCryptoTLSCredsEndpoint endpoint, Error **errp)
{
    const char *id = migrate_tls_creds();
    Object *creds = object_resolve_path_component(object_get_objects_root(), id);
    if (!creds) {
        error_setg(errp, "No TLS credentials with id '%s'", id);
        return nullptr;
    }
    auto *ret = reinterpret_cast<ZCryptoTLSCreds *>(
        object_dynamic_cast(creds, TYPE_ZCRYPTO_TLS_CREDS));
    if (!ret) {
        error_setg(errp, "Object with id '%s' is not TLS credentials", id);
        return nullptr;
    }
    if (!zcrypto_tls_creds_check_endpoint(ret, endpoint, errp)) {
        return nullptr;
    }
    return ret;
}

bool migrate_channel_requires_tls_upgrade(ZIOChannel *ioc)
{
    return migrate_tls() && !object_dynamic_cast(OBJECT(ioc), TYPE_ZIO_CHANNEL_TLS);
}

// The TLS channel over IOC, or none with ERRP set.  No handshake can
// complete in this build, so a created channel is reported as the failure
// it will be.
bool migration_tls_channel_refused(ZIOChannel *ioc, bool server, Error **errp)
{
    ZCryptoTLSCreds *creds = migration_tls_get_creds(
        server ? ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER : ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
    if (!creds) {
        return true;
    }
    ZIOChannelTLS *tioc = server ? zio_channel_tls_new_server(ioc, creds, migrate_tls_authz(), errp)
                                 : zio_channel_tls_new_client(ioc, creds, migrate_tls_hostname(),
                                                              errp);
    if (!tioc) {
        return true;
    }
    object_unref(OBJECT(tioc));
    error_setg(errp, "TLS sessions are not available in this build");
    return true;
}

// Channels that arrived but have not shown their first four bytes yet.
struct EarlyChannel {
    GSource *source;
    ZIOChannel *ioc;
};
ZuvoMutex early_mutex;
std::vector<EarlyChannel> early_channels;
bool early_ready;

void early_init()
{
    if (!early_ready) {
        zuvo_mutex_init(&early_mutex);
        early_ready = true;
    }
}

enum IncomingChannel {
    CH_NONE = 0,
    CH_MAIN = 1,
    CH_MULTIFD = 2,
    CH_PREEMPT = 3,
};

bool migration_incoming_setup_channel(ZIOChannel *ioc, IncomingChannel kind, Error **errp)
{
    migration_ioc_register_yank(ioc);
    if (migration_incoming_setup(ioc, kind, errp)) {
        return true;
    }
    // A refused multifd or preempt channel is not kept, so nothing else
    // unregisters it.
    if (kind == CH_MULTIFD || kind == CH_PREEMPT) {
        migration_ioc_unregister_yank(ioc);
    }
    return false;
}

bool main_and_multifd_present()
{
    return migration_has_main_and_multifd_channels();
}

void incoming_channel_failed(Error *err)
{
    migration_incoming_fail(err);
}

gboolean migration_incoming_channel_readable(ZIOChannel *ioc, GIOCondition, gpointer);

// How long a channel that shows part of its magic waits before it is
// looked at again (its data stays readable, so a watch would fire at once).
constexpr guint kPartialMagicRetryMs = 10;

gboolean early_channel_retry(gpointer data)
{
    return migration_incoming_channel_readable(static_cast<ZIOChannel *>(data), G_IO_IN,
                                               nullptr);
}

// Lists IOC and waits for its data: for readability, or (PARTIAL: some
// bytes are there, more must follow) for a short while.
void add_early_channel(ZIOChannel *ioc, bool partial = false)
{
    ZUVO_LOCK_GUARD(&early_mutex);
    GSource *src;
    if (partial) {
        src = g_timeout_source_new(kPartialMagicRetryMs);
        g_source_set_callback(src, early_channel_retry, ioc, nullptr);
        g_source_attach(src, g_main_context_get_thread_default());
    } else {
        src = zio_channel_add_watch_source(ioc, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                           migration_incoming_channel_readable, nullptr, nullptr,
                                           g_main_context_get_thread_default());
    }
    early_channels.push_back({src, ZIO_CHANNEL(object_ref(OBJECT(ioc)))});
}

// Once the main and every multifd channel are there, a channel still
// waiting to be identified is the preempt channel (it carries no magic).
void detect_preempt_channel()
{
    EarlyChannel preempt = {};
    {
        ZUVO_LOCK_GUARD(&early_mutex);
        if (early_channels.empty()) {
            return;
        }
        if (!migrate_postcopy_preempt()) {
            error_report("%s: Found %u unused channels",
                         "migration_incoming_detect_preempt_channel",
                         unsigned(early_channels.size()));
            return;
        }
        if (early_channels.size() > 1) {
            error_report("%s: Found %u unused channels, can't identify preempt channel",
                         "migration_incoming_detect_preempt_channel",
                         unsigned(early_channels.size()));
            return;
        }
        preempt = early_channels.front();
        early_channels.clear();
    }
    g_source_destroy(preempt.source);
    g_source_unref(preempt.source);
    Error *err = nullptr;
    if (!migration_incoming_setup_channel(preempt.ioc, CH_PREEMPT, &err)) {
        incoming_channel_failed(err);
    }
    object_unref(OBJECT(preempt.ioc));
}

gboolean migration_incoming_channel_readable(ZIOChannel *ioc, GIOCondition, gpointer)
{
    EarlyChannel found = {};
    {
        ZUVO_LOCK_GUARD(&early_mutex);
        for (auto it = early_channels.begin(); it != early_channels.end(); ++it) {
            if (it->ioc == ioc) {
                found = *it;
                early_channels.erase(it);
                break;
            }
        }
    }
    if (!found.ioc) {
        return G_SOURCE_REMOVE;
    }
    g_source_destroy(found.source);
    g_source_unref(found.source);

    Error *err = nullptr;
    uint8_t buf[4];
    int r = migration_channel_read_peek(ioc, buf, sizeof(buf), &err);
    if (r > 0) {
        // Fewer than four bytes so far: wait for more without blocking the
        // main loop.
        add_early_channel(ioc, r == 2);
        object_unref(OBJECT(ioc));
        return G_SOURCE_REMOVE;
    }
    MigrationIncomingState *mis = migration_incoming_get_current();
    if (r == 0) {
        uint32_t magic = uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 |
                         uint32_t(buf[2]) << 8 | buf[3];
        IncomingChannel kind = CH_NONE;
        if (magic == ZUVO_VM_FILE_MAGIC) {
            if (mis->from_src_file) {
                error_setg(&err, "Unexpected second main channel");
            } else {
                kind = CH_MAIN;
            }
        } else if (magic == MULTIFD_MAGIC) {
            if (migrate_multifd()) {
                // The whole initial message is read on the main loop: wait
                // until it is there rather than block on a slow peer.
                uint8_t init[sizeof(MultiFDInit_t)];
                int whole = migration_channel_read_peek(ioc, init, sizeof(init), &err);
                if (whole > 0) {
                    add_early_channel(ioc, true);
                    object_unref(OBJECT(ioc));
                    return G_SOURCE_REMOVE;
                }
                if (whole == 0) {
                    kind = CH_MULTIFD;
                }
            } else {
                error_setg(&err, "Unexpected multifd channel: multifd is not enabled");
            }
        } else if (!mis->from_src_file && mis->state == MIGRATION_STATUS_POSTCOPY_PAUSED) {
            kind = CH_MAIN;
        } else {
            error_setg(&err, "Unknown channel magic: %u", magic);
        }
        if (kind != CH_NONE && migration_incoming_setup_channel(ioc, kind, &err) &&
            main_and_multifd_present()) {
            migration_start_incoming();
        }
    }
    if (!err && main_and_multifd_present()) {
        detect_preempt_channel();
    }
    object_unref(OBJECT(ioc));
    if (err) {
        incoming_channel_failed(err);
    }
    return G_SOURCE_REMOVE;
}

} // namespace

int migration_channel_read_peek(ZIOChannel *ioc, uint8_t *buf, size_t len, Error **errp)
{
    struct iovec iov = {buf, len};
    ssize_t got = zio_channel_readv_full(ioc, &iov, 1, nullptr, nullptr,
                                         ZIO_CHANNEL_READ_FLAG_MSG_PEEK, errp);
    if (got == ZIO_CHANNEL_ERR_BLOCK) {
        return 1;
    }
    if (got < 0) {
        return -1;
    }
    if (got == 0) {
        error_setg(errp, "Failed to peek at channel");
        return -1;
    }
    return size_t(got) < len ? 2 : 0;
}

bool migration_channel_set_blocking(ZIOChannel *ioc, bool blocking, Error **errp)
{
    // File channels keep the mode of their descriptor: switch that.
    auto *fioc = reinterpret_cast<ZIOChannelFile *>(object_dynamic_cast(OBJECT(ioc),
                                                                         TYPE_ZIO_CHANNEL_FILE));
    if (!fioc) {
        return zio_channel_set_blocking(ioc, blocking, errp);
    }
    return zio_channel_file_set_fd_blocking(fioc, blocking, errp);
}

void migration_channel_connect_outgoing(MigrationState *s, ZIOChannel *ioc)
{
    if (migrate_channel_requires_tls_upgrade(ioc)) {
        Error *err = nullptr;
        migration_tls_channel_refused(ioc, false, &err);
        migration_connect_error_propagate(s, err);
        return;
    }
    migration_ioc_register_yank(ioc);
    migration_outgoing_setup(ioc);
    migration_start_outgoing(s);
}

void migration_channel_process_incoming(ZIOChannel *ioc)
{
    early_init();
    MigrationIncomingState *mis = migration_incoming_get_current();
    Error *err = nullptr;
    if (migrate_channel_requires_tls_upgrade(ioc)) {
        migration_tls_channel_refused(ioc, true, &err);
    } else if (migrate_postcopy_preempt() && main_and_multifd_present()) {
        migration_incoming_setup_channel(ioc, CH_PREEMPT, &err);
    } else if (!mis->from_src_file || migrate_multifd()) {
        if (zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_READ_MSG_PEEK)) {
            add_early_channel(ioc);
            return;
        }
        // Without a first message to tell them apart: the main channel
        // comes first, multifd channels (of a file) after it.
        if (mis->from_src_file && !migrate_multifd()) {
            error_setg(&err, "Unexpected non-peekable channel observed");
        } else if (migration_incoming_setup_channel(ioc, mis->from_src_file ? CH_MULTIFD : CH_MAIN,
                                                    &err) &&
                   main_and_multifd_present()) {
            migration_start_incoming();
        }
    } else {
        error_setg(&err, "Unexpected channel: the main channel is already there");
    }
    if (err) {
        incoming_channel_failed(err);
    }
}

void migration_incoming_free_early_channels(void)
{
    early_init();
    std::vector<EarlyChannel> list;
    {
        ZUVO_LOCK_GUARD(&early_mutex);
        list.swap(early_channels);
    }
    for (EarlyChannel &e : list) {
        g_source_destroy(e.source);
        g_source_unref(e.source);
        object_unref(OBJECT(e.ioc));
    }
}
