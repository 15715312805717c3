// The "user" network back end: a private network behind a user-mode
// TCP/IP stack (libslirp), its forwarding rules and monitor commands.
#pragma once

#include "net/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

typedef struct MonitorHMP MonitorHMP;
typedef struct ZDict ZDict;

// Row "user" of the client-init table: 0, or -1 with ERRP set.
int net_init_slirp(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);

// The switches and addresses a back end hands to the stack once its
// options passed every check.
typedef struct SlirpResolved {
    bool restricted = false;
    bool ipv4 = true;
    bool ipv6 = true;
    struct in_addr net = {};
    struct in_addr mask = {};
    struct in_addr host = {};
    struct in_addr dhcp = {};
    struct in_addr dns = {};
    struct in6_addr prefix6 = {};
    int prefix6_len = 64;
    struct in6_addr host6 = {};
    struct in6_addr dns6 = {};
} SlirpResolved;

// Resolves and checks the options of a "user" back end as creation does,
// without creating it: true, or false with the creation's message.
bool net_slirp_resolve(const NetdevUserOptions *user, SlirpResolved *out, Error **errp);

// Parses and installs one host forwarding rule on the back end NC.
int slirp_hostfwd(NetClientState *nc, const char *redir_str, Error **errp);

// Hands every frame the guest sent so far to the stack and sends on every
// frame the stack made for the guest, on the calling thread, which holds the
// big lock.  Nothing to do while the stack runs in the main loop.
void net_slirp_quiesce(NetClientState *nc);

// Holds (HOLD true) or lets go (false) the stack of the back end NC, so
// that its own thread waits before its next call into the stack: for tests
// that need frames to pile up in the hand-over.  The caller holds the big
// lock and lets go before it runs the main loop.  Nothing to do while the
// stack runs in the main loop.
void net_slirp_hold_stack(NetClientState *nc, bool hold);

void hmp_hostfwd_add(MonitorHMP *mon, const ZDict *zdict);
void hmp_hostfwd_remove(MonitorHMP *mon, const ZDict *zdict);
void hmp_info_usernet(MonitorHMP *mon, const ZDict *zdict);
