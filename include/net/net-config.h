// Back-end creation from a schema record and the parsers the back ends
// share.
#pragma once

#include "net/net.h"

#include "util/option.h"

struct sockaddr_in;

// Creates the back end NETDEV describes; IS_NETDEV for "-netdev", "-nic"
// and "netdev_add" (deletable by "netdev_del"), else the legacy "-net".
int net_client_init1(const Netdev *netdev, bool is_netdev, Error **errp);

// "-net nic": takes the next adapter request; its index, or -1.
int net_init_nic(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);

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

// Whether back ends of KIND can be created by this build.
bool net_client_kind_built(NetClientDriver kind);

// Start-up: a "-netdev" text for the schema parser (JSON, stream, dgram)?
bool netdev_is_modern(const char *optstr);
// Parses a modern "-netdev" and queues it; errors are fatal.
void netdev_parse_modern(const char *optstr);
// Stores OPTSTR as an option set of OPTS_LIST; exits on an error.
void net_client_parse(ZuvoOptsList *opts_list, const char *optstr);
// Creates the queued netdevs, then the "netdev", "nic" and "net" sets.
void net_init_clients(void);
// After the machine is built: prints the asked-for model listing and exits,
// or warns about clients left unconnected and adapters not created.
void net_check_clients(void);
// Creates the back end of a "netdev" option set.
int netdev_add(ZuvoOpts *opts, Error **errp);
// Prints the back-end kinds this build lists.
void show_netdevs(void);

// At exit: deletes every back end; NICs stay with their devices.
void net_cleanup(void);
