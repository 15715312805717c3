// Back-end creation from a schema record, the management commands that
// create, delete, link and list network clients, and the small parsers
// the back ends share (MAC addresses, host:port pairs, descriptor lists).
//
// Deliberate change: a port number above 65535 is refused instead of being
// cut to its low 16 bits, which would bind or connect somewhere else.
#include "util/osdep.h"
#include "net/hub.h"
#include "net/net-config.h"
#include "monitor/monitor.h"
#include "util/config-file.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

typedef int(NetClientInitFunc)(const Netdev *netdev, const char *name, NetClientState *peer,
                               Error **errp);

int net_init_nic(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);

// One row per client kind; the back ends whose code is not built have none.
static NetClientInitFunc *const net_client_init_fun[NET_CLIENT_DRIVER__MAX] = {
    nullptr,          // none
    net_init_nic,     // nic
    nullptr,          // user
    nullptr,          // tap
    nullptr,          // l2tpv3
    nullptr,          // socket
    nullptr,          // stream
    nullptr,          // dgram
    nullptr,          // bridge
    net_init_hubport, // hubport
    nullptr,          // vhost-user
    nullptr,          // vhost-vdpa
};

static const char *driver_name(NetClientDriver type)
{
    return zapi_enum_lookup(&NetClientDriver_lookup, type);
}

int net_init_nic(const Netdev *, const char *, NetClientState *, Error **errp)
{
    // The legacy adapter table comes with the command-line options.
    error_setg(errp, "network backend '%s' is not compiled into this binary",
               driver_name(NET_CLIENT_DRIVER_NIC));
    return -1;
}

int net_client_init1(const Netdev *netdev, bool is_netdev, Error **errp)
{
    NetClientState *peer = nullptr;
    if (is_netdev) {
        if (netdev->type == NET_CLIENT_DRIVER_NIC || !net_client_init_fun[netdev->type]) {
            error_setg(errp, "network backend '%s' is not compiled into this binary",
                       driver_name(netdev->type));
            return -1;
        }
    } else {
        if (netdev->type == NET_CLIENT_DRIVER_NONE) {
            return 0;
        }
        if (netdev->type == NET_CLIENT_DRIVER_HUBPORT) {
            error_setg(errp, "network backend '%s' is only supported with -netdev/-nic",
                       driver_name(netdev->type));
            return -1;
        }
        if (!net_client_init_fun[netdev->type]) {
            error_setg(errp, "network backend '%s' is not compiled into this binary",
                       driver_name(netdev->type));
            return -1;
        }
        if (netdev->type != NET_CLIENT_DRIVER_NIC || !netdev->u.nic.netdev) {
            peer = net_hub_add_port(0, nullptr, nullptr);
        }
    }
    if (zuvo_find_netdev(netdev->id)) {
        error_setg(errp, "Duplicate ID '%s'", netdev->id);
        return -1;
    }
    Error *local_err = nullptr;
    if (net_client_init_fun[netdev->type](netdev, netdev->id, peer, &local_err) < 0) {
        if (!local_err) {
            error_setg(&local_err, "Device '%s' could not be initialized",
                       driver_name(netdev->type));
        }
        error_propagate(errp, local_err);
        return -1;
    }
    if (is_netdev) {
        NetClientState *nc = zuvo_find_netdev(netdev->id);
        assert(nc);
        nc->is_netdev = true;
    }
    return 0;
}

// ---- Management commands ---------------------------------------------------------------

void zmp_netdev_add(Netdev *netdev, Error **errp)
{
    if (!id_wellformed(netdev->id)) {
        error_setg(errp, "Parameter '%s' expects %s", "id", "an identifier");
        return;
    }
    net_client_init1(netdev, true, errp);
}

void zmp_netdev_del(const char *id, Error **errp)
{
    NetClientState *nc = zuvo_find_netdev(id);
    if (!nc) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", id);
        return;
    }
    if (!nc->is_netdev) {
        error_setg(errp, "Device '%s' is not a netdev", id);
        return;
    }
    zuvo_del_net_client(nc);
    // The id may be used again: forget the option set it came from.
    if (ZuvoOptsList *list = zuvo_find_opts_err("netdev", nullptr)) {
        if (ZuvoOpts *opts = zuvo_opts_find(list, id)) {
            zuvo_opts_del(opts);
        }
    }
}

void zmp_set_link(const char *name, bool up, Error **errp)
{
    NetClientState *ncs[MAX_QUEUE_NUM];
    int queues = zuvo_find_net_clients_except(name, ncs, NET_CLIENT_DRIVER__MAX, MAX_QUEUE_NUM);
    if (queues == 0) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", name);
        return;
    }
    queues = MIN(queues, MAX_QUEUE_NUM);
    NetClientState *nc = ncs[0];
    for (int i = 0; i < queues; i++) {
        ncs[i]->link_down = !up;
    }
    if (nc->info->link_status_changed) {
        nc->info->link_status_changed(nc);
    }
    if (!nc->peer) {
        return;
    }
    // A NIC follows its back end; a hub port or another back end keeps its
    // own link state.
    if (nc->peer->info->type == NET_CLIENT_DRIVER_NIC) {
        for (int i = 0; i < queues; i++) {
            if (ncs[i]->peer) {
                ncs[i]->peer->link_down = !up;
            }
        }
    }
    if (nc->peer->info->link_status_changed) {
        nc->peer->info->link_status_changed(nc->peer);
    }
}

RxFilterInfoList *zmp_query_rx_filter(const char *name, Error **errp)
{
    RxFilterInfoList *filter_list = nullptr;
    RxFilterInfoList **tail = &filter_list;
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        if (name && strcmp(nc->name, name) != 0) {
            continue;
        }
        // Only the first queue of a NIC.
        if (nc->info->type != NET_CLIENT_DRIVER_NIC) {
            if (name) {
                error_setg(errp, "net client(%s) isn't a NIC", name);
                assert(!filter_list);
                return nullptr;
            }
            continue;
        }
        if (nc->queue_index != 0) {
            continue;
        }
        if (nc->info->query_rx_filter) {
            RxFilterInfoList *entry = g_new0(RxFilterInfoList, 1);
            entry->value = nc->info->query_rx_filter(nc);
            *tail = entry;
            tail = &entry->next;
        } else if (name) {
            error_setg(errp, "net client(%s) doesn't support rx-filter querying", name);
            assert(!filter_list);
            return nullptr;
        }
        if (name) {
            break;
        }
    }
    if (!filter_list && name) {
        error_setg(errp, "invalid net client name: %s", name);
    }
    return filter_list;
}

NetworkInfo *zmp_x_query_network(Error **)
{
    NetworkInfo *info = g_new0(NetworkInfo, 1);
    info->hubs = net_hub_query_info();
    NetworkClientInfoList **tail = &info->clients;
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        if (net_hub_id_for_client(nc, nullptr) == 0) {
            continue; // listed under its hub port
        }
        NetworkClientInfoList *entry = g_new0(NetworkClientInfoList, 1);
        entry->value = net_client_info(nc);
        *tail = entry;
        tail = &entry->next;
    }
    return info;
}

// ---- Parsers ---------------------------------------------------------------------------

int net_parse_macaddr(uint8_t *macaddr, const char *p)
{
    // The integer form sets the last three bytes.
    char *last_char = nullptr;
    errno = 0;
    long long offset = strtoll(p, &last_char, 0);
    if (errno == 0 && *p && *last_char == '\0' && offset >= 0 && offset <= 0xFFFFFF) {
        macaddr[3] = (uint8_t)(offset >> 16);
        macaddr[4] = (uint8_t)(offset >> 8);
        macaddr[5] = (uint8_t)offset;
        return 0;
    }
    for (int i = 0; i < 6; i++) {
        if (!g_ascii_isxdigit(*p)) {
            return -1;
        }
        unsigned long v = strtoul(p, &last_char, 16);
        macaddr[i] = (uint8_t)v;
        if (i == 5) {
            if (*last_char != '\0') {
                return -1;
            }
        } else if (*last_char != ':' && *last_char != '-') {
            return -1;
        }
        p = last_char + 1;
    }
    return 0;
}

int convert_host_port(struct sockaddr_in *saddr, const char *host, const char *port, Error **errp)
{
    memset(saddr, 0, sizeof(*saddr));
    saddr->sin_family = AF_INET;
    if (host[0] == '\0') {
        saddr->sin_addr.s_addr = 0; // the any-address
    } else if (g_ascii_isdigit(host[0])) {
        if (!inet_aton(host, &saddr->sin_addr)) {
            error_setg(errp, "host address '%s' is not a valid IPv4 address", host);
            return -1;
        }
    } else {
        struct addrinfo hints = {};
        hints.ai_family = AF_INET;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
            error_setg(errp, "can't resolve host address '%s'", host);
            return -1;
        }
        saddr->sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    char *end = nullptr;
    errno = 0;
    long long p = strtoll(port, &end, 0);
    if (end == port || errno || p < 0 || p > 65535) {
        error_setg(errp, "port number '%s' is invalid", port);
        return -1;
    }
    saddr->sin_port = htons((uint16_t)p);
    return 0;
}

int parse_host_port(struct sockaddr_in *saddr, const char *str, Error **errp)
{
    const char *colon = strchr(str, ':');
    if (!colon) {
        error_setg(errp, "host address '%s' doesn't contain ':' separating host from port", str);
        return -1;
    }
    g_autofree char *host = g_strndup(str, (gsize)(colon - str));
    return convert_host_port(saddr, host, colon + 1, errp);
}

int net_parse_fds(const char *fds_param, int **fds, int expected_nfds, Error **errp)
{
    g_auto(GStrv) fdnames = g_strsplit(fds_param, ":", -1);
    unsigned nfds = g_strv_length(fdnames);
    if (nfds > INT_MAX) {
        error_setg(errp, "fds parameter exceeds maximum of %d", INT_MAX);
        return -1;
    }
    if (expected_nfds && nfds != (unsigned)expected_nfds) {
        error_setg(errp, "expected %u socket fds, got %u", (unsigned)expected_nfds, nfds);
        return -1;
    }
    if (nfds == 0) {
        error_setg(errp, "no fds passed");
        return -1;
    }
    *fds = g_new(int, nfds);
    for (unsigned i = 0; i < nfds; i++) {
        (*fds)[i] = monitor_fd_param(monitor_cur(), fdnames[i], errp);
        if ((*fds)[i] == -1) {
            net_free_fds(*fds, (int)i);
            *fds = nullptr;
            return -1;
        }
    }
    return (int)nfds;
}

void net_free_fds(int *fds, int nfds)
{
    if (!fds || nfds <= 0) {
        g_free(fds);
        return;
    }
    for (int i = 0; i < nfds; i++) {
        if (fds[i] != -1) {
            close(fds[i]);
        }
    }
    g_free(fds);
}

// ---- Exit ------------------------------------------------------------------------------

void net_cleanup(void)
{
    NetClientState *nc = ZTAILQ_FIRST(&net_clients);
    while (nc) {
        if (nc->info->type == NET_CLIENT_DRIVER_NIC) {
            // NICs belong to their devices; a back end already deleted
            // under one is cleaned up now.
            NICState *nic = zuvo_get_nic(nc);
            int queues = MAX(nic->conf->peers.queues, 1);
            if (nic->peer_deleted) {
                for (int i = 0; i < queues; i++) {
                    NetClientState *peer = zuvo_get_peer(nc, i);
                    if (peer && peer->info->cleanup) {
                        peer->info->cleanup(peer);
                    }
                }
            }
            nc = ZTAILQ_NEXT(zuvo_get_subqueue(nic, queues - 1), next);
            continue;
        }
        // Deleting a back end takes its other queues (same name) with it.
        NetClientState *next = ZTAILQ_NEXT(nc, next);
        while (next && next->info->type != NET_CLIENT_DRIVER_NIC &&
               strcmp(next->name, nc->name) == 0) {
            next = ZTAILQ_NEXT(next, next);
        }
        zuvo_del_net_client(nc);
        nc = next;
    }
}
