// What the network filters need of record/replay: registering a filter
// with an id of its own, and recording a packet its back end sent, which a
// replay injects again at the recorded point.
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

typedef struct NetFilterState NetFilterState;

typedef struct ReplayNetState {
    NetFilterState *nfs = nullptr;
    int id = 0;
} ReplayNetState;

// Registers NFS; the id is its index among the registered filters, never
// reused.
ReplayNetState *replay_register_net(NetFilterState *nfs);
// Forgets the filter of RNS and frees RNS.
void replay_unregister_net(ReplayNetState *rns);
// Records a packet of the filter's back end as a network event.
void replay_net_packet_event(ReplayNetState *rns, unsigned flags, const struct iovec *iov,
                             int iovcnt);
