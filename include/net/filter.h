// Network filters: objects attached to a back end that see the packets it
// sends, receives, or both, in the order of the back end's filter list.
#pragma once

#include "net/queue.h"
#include "zapi/zapi-types-common.h"
#include "zom/object.h"

#define TYPE_NETFILTER "netfilter"
OBJECT_DECLARE_TYPE(NetFilterState, NetFilterClass, NETFILTER)

typedef void(FilterSetup)(NetFilterState *nf, Error **errp);
typedef void(FilterCleanup)(NetFilterState *nf);
typedef void(FilterStatusChanged)(NetFilterState *nf, Error **errp);
typedef void(FilterHandleEvent)(NetFilterState *nf, int event, Error **errp);
// 0 lets the packet go on; any other value takes it and is the sender's result.
typedef ssize_t(FilterReceiveIOV)(NetFilterState *nc, NetClientState *sender, unsigned flags,
                                  const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb);
// SENDER is going away: a filter that holds packets drops the ones it sent.
typedef void(FilterForgetSender)(NetFilterState *nf, NetClientState *sender);

struct NetFilterClass {
    ObjectClass parent_class;
    FilterSetup *setup = nullptr;
    FilterCleanup *cleanup = nullptr;
    FilterStatusChanged *status_changed = nullptr;
    FilterHandleEvent *handle_event = nullptr;
    FilterReceiveIOV *receive_iov = nullptr;
    FilterForgetSender *forget_sender = nullptr;
};

struct NetFilterState {
    Object parent;
    char *netdev_id = nullptr;
    NetClientState *netdev = nullptr;
    NetFilterDirection direction = NET_FILTER_DIRECTION_ALL;
    bool on = false;
    char *position = nullptr;
    bool insert_before_flag = false;
    ZTAILQ_ENTRY(NetFilterState) next = {};
};

// Continues a packet's way after filter OPAQUE, in the filter's direction
// (for "all": transmit when SENDER is its back end, else receive), then into
// the peer's queue; no sent callback is called.  The packet's size, also
// when SENDER has no peer.  A packet queue may deliver through it.
ssize_t zuvo_netfilter_pass_to_next(NetClientState *sender, unsigned flags, const struct iovec *iov,
                                    int iovcnt, void *opaque);

// Tells every filter of HOLDER's chain that SENDER is going away.
void zuvo_netfilter_forget_sender(NetClientState *holder, NetClientState *sender);

// Offers one packet to one filter: its result when the filter is on and
// sees DIRECTION, else 0.
ssize_t zuvo_netfilter_receive(NetFilterState *nf, NetFilterDirection direction,
                               NetClientState *sender, unsigned flags, const struct iovec *iov,
                               int iovcnt, NetPacketSent *sent_cb);
