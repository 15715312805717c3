// The host-socket network back ends: "socket" (IPv4 streams and
// datagrams), "stream" (a stream connection to any socket address) and
// "dgram" (datagram sockets).
#pragma once

#include "net/net.h"
#include "zapi/zapi-types-net.h"

struct sockaddr_in;
struct in_addr;

int net_init_socket(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
int net_init_stream(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
int net_init_dgram(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);

// A non-blocking datagram socket bound to the group MCASTADDR and joined
// to it on LOCALADDR (any interface when null), looping the group's
// traffic back to the host's own members; the descriptor, or -1.
int net_mcast_socket_create(struct sockaddr_in *mcastaddr, struct in_addr *localaddr, Error **errp);
