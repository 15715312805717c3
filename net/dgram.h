// The datagram client the "dgram" back end and the datagram modes of the
// "socket" back end share.
#pragma once

#include "net/net.h"

#include <sys/socket.h>

struct sockaddr_in;

// A datagram client of kind TYPE (dgram or socket, which also names its
// model) reading FD from now on.  Frames go to DEST (DEST_LEN bytes,
// copied), or with send() on a connected socket when DEST is null; with
// CHECK_SOURCE and a DEST only datagrams from DEST are taken.
NetClientState *net_dgram_client_new(NetClientDriver type, NetClientState *peer, const char *name,
                                     int fd, const void *dest, socklen_t dest_len,
                                     bool check_source);
// An IPv4 datagram socket with address reuse, bound to ADDR; -1 on failure.
int net_dgram_inet_socket(const struct sockaddr_in *addr, Error **errp);
