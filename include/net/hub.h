// Hubs: each member of a hub is connected to a port of its own, and a frame
// reaching one port leaves through every other port of the same hub.
#pragma once

#include "net/net.h"

NetClientState *net_hub_add_port(int hub_id, const char *name, NetClientState *hubpeer);
// The "hubport" back end: NETDEV's "hubid" and optional "netdev".
int net_init_hubport(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
// The hub id of a port, or of the client attached to one; -ENOENT for any
// other client.
int net_hub_id_for_client(NetClientState *nc, int *id);
NetHubInfoList *net_hub_query_info(void);
// Warns about ports without a peer and hubs missing a NIC or a host side.
void net_hub_check_clients(void);
// Flushes the queues of the other ports of NC's hub; true when any emptied.
bool net_hub_flush(NetClientState *nc);
