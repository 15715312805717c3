// Back-end creation from a schema record and the parsers the back ends
// share.
#pragma once

#include "net/net.h"

struct sockaddr_in;

// Creates the back end NETDEV describes; IS_NETDEV for "-netdev", "-nic"
// and "netdev_add" (deletable by "netdev_del"), else the legacy "-net".
int net_client_init1(const Netdev *netdev, bool is_netdev, Error **errp);

// A MAC address "xx:xx:xx:xx:xx:xx" (or with "-"), or one integer that
// sets the last three bytes; 0 or -1.
int net_parse_macaddr(uint8_t *macaddr, const char *p);
// "host:port" into an IPv4 address; 0 or -1 with ERRP set.
int parse_host_port(struct sockaddr_in *saddr, const char *str, Error **errp);
int convert_host_port(struct sockaddr_in *saddr, const char *host, const char *port, Error **errp);
// Descriptors named in FDS_PARAM (":"-separated) from the current monitor;
// the count, or -1.
int net_parse_fds(const char *fds_param, int **fds, int expected_nfds, Error **errp);
void net_free_fds(int *fds, int nfds);

// At exit: deletes every back end; NICs stay with their devices.
void net_cleanup(void);
