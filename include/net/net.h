// What device properties need of networking: the network clients a
// "netdev" id names, the per-queue peers of a network adapter, and the
// adapter requests from the command line.
#pragma once

#include "util/osdep.h"

typedef struct NetClientState NetClientState;
typedef struct ObjectClass ObjectClass;
typedef struct Error Error;

#define MAX_QUEUE_NUM 1024

typedef enum NetClientDriver {
    NET_CLIENT_DRIVER_NONE = 0,
    NET_CLIENT_DRIVER_NIC = 1,
} NetClientDriver;

typedef struct NetClientInfo {
    NetClientDriver type = NET_CLIENT_DRIVER_NONE;
    bool (*check_peer_type)(NetClientState *nc, ObjectClass *oc, Error **errp) = nullptr;
} NetClientInfo;

struct NetClientState {
    const NetClientInfo *info = nullptr;
    NetClientState *peer = nullptr;
    char *name = nullptr;
    unsigned queue_index = 0;
};

typedef struct NICPeers {
    NetClientState *ncs[MAX_QUEUE_NUM] = {};
    int32_t queues = 0;
} NICPeers;

typedef struct MACAddr {
    uint8_t a[6] = {};
} MACAddr;

typedef struct NICInfo {
    MACAddr macaddr = {};
    NetClientState *netdev = nullptr;
    int nvectors = 0;
    bool instantiated = false;
} NICInfo;

// Stores at most MAX of the clients named ID whose kind is not TYPE in
// NCS; returns how many there are (possibly more than MAX).
int zuvo_find_net_clients_except(const char *id, NetClientState **ncs, NetClientDriver type,
                                 int max);

typedef struct BusState BusState;
// The first unused adapter request whose model is TYPENAME or ALIAS (or
// that names none, when MATCH_DEFAULT), or null.
NICInfo *zuvo_find_nic_info(const char *typename_, bool match_default, const char *alias);
// Creates on BUS an adapter for every unused request of a model of PARENT_TYPE.
void zuvo_create_nic_bus_devices(BusState *bus, const char *parent_type, const char *default_model,
                                 const char *alias, const char *alias_target);
