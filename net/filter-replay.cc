// "filter-replay": connects a back end's traffic to record/replay.  While
// nothing is recorded or replayed every packet passes.
#include "util/osdep.h"
#include "net/filter.h"
#include "replay/replay-net.h"
#include "replay/replay.h"
#include "util/iov.h"
#include "util/module.h"
#include "zom/object.h"

#define TYPE_FILTER_REPLAY "filter-replay"
OBJECT_DECLARE_SIMPLE_TYPE(NetFilterReplayState, FILTER_REPLAY)

struct NetFilterReplayState {
    NetFilterState nfs;
    ReplayNetState *rns = nullptr;
};

static ssize_t filter_replay_receive_iov(NetFilterState *nf, NetClientState *sndr, unsigned flags,
                                         const struct iovec *iov, int iovcnt, NetPacketSent *)
{
    NetFilterReplayState *nfrs = FILTER_REPLAY(nf);
    switch (replay_mode) {
    case REPLAY_MODE_RECORD:
        if (nf->netdev == sndr) {
            // Delivered from the log at a deterministic point instead.
            replay_net_packet_event(nfrs->rns, flags, iov, iovcnt);
            return iov_size(iov, iovcnt);
        }
        return 0;
    case REPLAY_MODE_PLAY:
        // The packets of the log take the place of the live ones.
        return iov_size(iov, iovcnt);
    default:
        return 0;
    }
}

static void filter_replay_instance_init(Object *obj)
{
    NetFilterReplayState *nfrs = FILTER_REPLAY(obj);
    nfrs->rns = replay_register_net(&nfrs->nfs);
}

static void filter_replay_instance_finalize(Object *obj)
{
    NetFilterReplayState *nfrs = FILTER_REPLAY(obj);
    replay_unregister_net(nfrs->rns);
    nfrs->rns = nullptr;
}

static void filter_replay_class_init(ObjectClass *oc, const void *)
{
    NETFILTER_CLASS(oc)->receive_iov = filter_replay_receive_iov;
}

static void filter_replay_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_FILTER_REPLAY,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(NetFilterReplayState),
        .instance_init = filter_replay_instance_init,
        .instance_finalize = filter_replay_instance_finalize,
        .class_init = filter_replay_class_init,
    };
    type_register_static(&info);
}
type_init(filter_replay_register_types)
