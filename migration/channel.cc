// Where a migration goes: a URI turned into the main channel's address,
// and the checks an address must pass against the capabilities before
// anything connects.
#include "util/osdep.h"
#include "migration/channel.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-visit-migration.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/sockets.h"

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
