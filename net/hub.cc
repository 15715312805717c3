// Hubs and their ports.  Both lists take new entries at the head, so every
// walk meets the newest hub and the newest port first; hubs are never
// deleted and port numbers never reused.
#include "util/osdep.h"
#include "net/hub.h"
#include "accel/dummy-cpus.h"
#include "net/queue.h"
#include "util/iov.h"
#include "util/error-report.h"
#include "util/error.h"

typedef struct NetHub NetHub;

typedef struct NetHubPort {
    NetClientState nc;
    ZLIST_ENTRY(NetHubPort) next = {};
    NetHub *hub = nullptr;
    int id = 0;
    bool listed = false;
} NetHubPort;

struct NetHub {
    int id = 0;
    ZLIST_ENTRY(NetHub) next = {};
    int num_ports = 0;
    ZLIST_HEAD(, NetHubPort) ports = {};
};

static_assert(std::is_standard_layout_v<NetHubPort>);
static_assert(offsetof(NetHubPort, nc) == 0);

static ZLIST_HEAD(, NetHub) hubs = ZLIST_HEAD_INITIALIZER(&hubs);

static NetHubPort *hub_port(NetClientState *nc)
{
    assert(nc->info->type == NET_CLIENT_DRIVER_HUBPORT);
    return reinterpret_cast<NetHubPort *>(nc);
}

static ssize_t net_hub_receive(NetHub *hub, NetHubPort *source_port, const uint8_t *buf, size_t len)
{
    NetHubPort *port;
    ZLIST_FOREACH(port, &hub->ports, next)
    {
        if (port != source_port) {
            zuvo_send_packet(&port->nc, buf, (int)len);
        }
    }
    return (ssize_t)len;
}

static ssize_t net_hub_receive_iov(NetHub *hub, NetHubPort *source_port, const struct iovec *iov,
                                   int iovcnt)
{
    size_t len = iov_size(iov, (unsigned)iovcnt);
    NetHubPort *port;
    ZLIST_FOREACH(port, &hub->ports, next)
    {
        if (port != source_port) {
            zuvo_sendv_packet(&port->nc, iov, iovcnt);
        }
    }
    return (ssize_t)len;
}

static NetHub *net_hub_new(int id)
{
    NetHub *hub = g_new0(NetHub, 1);
    hub->id = id;
    hub->num_ports = 0;
    ZLIST_INIT(&hub->ports);
    ZLIST_INSERT_HEAD(&hubs, hub, next);
    return hub;
}

static bool net_hub_port_can_receive(NetClientState *nc)
{
    NetHubPort *src_port = hub_port(nc);
    NetHubPort *port;
    ZLIST_FOREACH(port, &src_port->hub->ports, next)
    {
        if (port != src_port && zuvo_can_send_packet(&port->nc)) {
            return true;
        }
    }
    return false;
}

static ssize_t net_hub_port_receive(NetClientState *nc, const uint8_t *buf, size_t len)
{
    NetHubPort *port = hub_port(nc);
    return net_hub_receive(port->hub, port, buf, len);
}

static ssize_t net_hub_port_receive_iov(NetClientState *nc, const struct iovec *iov, int iovcnt)
{
    NetHubPort *port = hub_port(nc);
    return net_hub_receive_iov(port->hub, port, iov, iovcnt);
}

static void net_hub_port_cleanup(NetClientState *nc)
{
    NetHubPort *port = hub_port(nc);
    if (port->listed) {
        ZLIST_REMOVE(port, next);
        port->listed = false;
    }
}

static const NetClientInfo net_hub_port_info = {
    .type = NET_CLIENT_DRIVER_HUBPORT,
    .size = sizeof(NetHubPort),
    .receive = net_hub_port_receive,
    .receive_iov = net_hub_port_receive_iov,
    .can_receive = net_hub_port_can_receive,
    .cleanup = net_hub_port_cleanup,
};

static NetHubPort *net_hub_port_new(NetHub *hub, const char *name, NetClientState *hubpeer)
{
    int id = hub->num_ports++;
    char default_name[128];
    if (!name) {
        snprintf(default_name, sizeof(default_name), "hub%dport%d", hub->id, id);
        name = default_name;
    }
    NetClientState *nc = zuvo_new_net_client(&net_hub_port_info, hubpeer, "hub", name);
    NetHubPort *port = hub_port(nc);
    port->id = id;
    port->hub = hub;
    ZLIST_INSERT_HEAD(&hub->ports, port, next);
    port->listed = true;
    return port;
}

NetClientState *net_hub_add_port(int hub_id, const char *name, NetClientState *hubpeer)
{
    NetHub *hub;
    ZLIST_FOREACH(hub, &hubs, next)
    {
        if (hub->id == hub_id) {
            break;
        }
    }
    if (!hub) {
        hub = net_hub_new(hub_id);
    }
    return &net_hub_port_new(hub, name, hubpeer)->nc;
}

int net_hub_id_for_client(NetClientState *nc, int *id)
{
    NetHubPort *port = nullptr;
    if (nc->info->type == NET_CLIENT_DRIVER_HUBPORT) {
        port = hub_port(nc);
    } else if (nc->peer && nc->peer->info->type == NET_CLIENT_DRIVER_HUBPORT) {
        port = hub_port(nc->peer);
    }
    if (!port) {
        return -ENOENT;
    }
    if (id) {
        *id = port->hub->id;
    }
    return 0;
}

NetHubInfoList *net_hub_query_info(void)
{
    NetHubInfoList *hub_list = nullptr;
    NetHubInfoList **hub_tail = &hub_list;
    NetHub *hub;
    ZLIST_FOREACH(hub, &hubs, next)
    {
        NetHubInfo *info = g_new0(NetHubInfo, 1);
        info->id = hub->id;
        NetHubPortInfoList **port_tail = &info->ports;
        NetHubPort *port;
        ZLIST_FOREACH(port, &hub->ports, next)
        {
            NetHubPortInfo *port_info = g_new0(NetHubPortInfo, 1);
            port_info->name = g_strdup(port->nc.name);
            if (port->nc.peer) {
                port_info->peer = net_client_info(port->nc.peer);
            }
            NetHubPortInfoList *port_entry = g_new0(NetHubPortInfoList, 1);
            port_entry->value = port_info;
            *port_tail = port_entry;
            port_tail = &port_entry->next;
        }
        NetHubInfoList *hub_entry = g_new0(NetHubInfoList, 1);
        hub_entry->value = info;
        *hub_tail = hub_entry;
        hub_tail = &hub_entry->next;
    }
    return hub_list;
}

static bool net_hub_is_host_connection(NetClientDriver type)
{
    switch (type) {
    case NET_CLIENT_DRIVER_USER:
    case NET_CLIENT_DRIVER_TAP:
    case NET_CLIENT_DRIVER_SOCKET:
    case NET_CLIENT_DRIVER_STREAM:
    case NET_CLIENT_DRIVER_DGRAM:
    case NET_CLIENT_DRIVER_VHOST_USER:
        return true;
    default:
        return false;
    }
}

void net_hub_check_clients(void)
{
    NetHub *hub;
    ZLIST_FOREACH(hub, &hubs, next)
    {
        if (ZLIST_EMPTY(&hub->ports)) {
            continue;
        }
        bool has_nic = false, has_host_dev = false;
        NetHubPort *port;
        ZLIST_FOREACH(port, &hub->ports, next)
        {
            NetClientState *peer = port->nc.peer;
            if (!peer) {
                warn_report("hub port %s has no peer", port->nc.name);
                continue;
            }
            if (peer->info->type == NET_CLIENT_DRIVER_NIC) {
                has_nic = true;
            } else if (net_hub_is_host_connection(peer->info->type)) {
                has_host_dev = true;
            }
        }
        if (has_host_dev && !has_nic) {
            warn_report("hub %d with no nics", hub->id);
        }
        if (has_nic && !has_host_dev && !ztest_allowed) {
            warn_report("hub %d is not connected to host network", hub->id);
        }
    }
}

bool net_hub_flush(NetClientState *nc)
{
    NetHubPort *source_port = hub_port(nc);
    bool ret = false;
    NetHubPort *port;
    ZLIST_FOREACH(port, &source_port->hub->ports, next)
    {
        if (port != source_port && zuvo_net_queue_flush(port->nc.incoming_queue)) {
            ret = true;
        }
    }
    return ret;
}

int net_init_hubport(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    assert(netdev->type == NET_CLIENT_DRIVER_HUBPORT);
    assert(!peer);
    const NetdevHubPortOptions *hubport = &netdev->u.hubport;
    NetClientState *hubpeer = nullptr;
    if (hubport->netdev) {
        hubpeer = zuvo_find_netdev(hubport->netdev);
        if (!hubpeer) {
            error_setg(errp, "netdev '%s' not found", hubport->netdev);
            return -1;
        }
    }
    net_hub_add_port(hubport->hubid, name, hubpeer);
    return 0;
}
