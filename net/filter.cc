// Offering a packet to one filter of a chain.  The chains themselves are
// walked by the client code; the "netfilter" object type that fills them
// is registered by the filter framework.
#include "util/osdep.h"
#include "net/filter.h"

ssize_t zuvo_netfilter_receive(NetFilterState *nf, NetFilterDirection direction,
                               NetClientState *sender, unsigned flags, const struct iovec *iov,
                               int iovcnt, NetPacketSent *sent_cb)
{
    if (!nf->on) {
        return 0;
    }
    if (nf->direction != direction && nf->direction != NET_FILTER_DIRECTION_ALL) {
        return 0;
    }
    NetFilterClass *nfc = NETFILTER_GET_CLASS(nf);
    if (!nfc->receive_iov) {
        return 0;
    }
    return nfc->receive_iov(nf, sender, flags, iov, iovcnt, sent_cb);
}
