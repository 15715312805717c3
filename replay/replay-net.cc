// The network filters' side of record/replay: the table of registered
// filters, whose index is the id a recorded packet names (a removed
// filter's slot stays reserved, so indices are never reused), and the
// packets of a filter's back end as queued events.
#include "util/osdep.h"

#include "replay/replay-internal.h"
#include "replay/replay-net.h"
#include "net/filter.h"
#include "util/iov.h"

typedef struct NetEvent {
    uint8_t id = 0;
    uint32_t flags = 0;
    uint8_t *data = nullptr;
    size_t size = 0;
} NetEvent;

static GPtrArray *network_filters;

ReplayNetState *replay_register_net(NetFilterState *nfs)
{
    if (!network_filters) {
        network_filters = g_ptr_array_new();
    }
    ReplayNetState *rns = new ReplayNetState;
    rns->nfs = nfs;
    rns->id = int(network_filters->len);
    g_ptr_array_add(network_filters, nfs);
    return rns;
}

void replay_unregister_net(ReplayNetState *rns)
{
    g_ptr_array_index(network_filters, rns->id) = nullptr;
    delete rns;
}

void replay_net_packet_event(ReplayNetState *rns, unsigned flags, const struct iovec *iov,
                             int iovcnt)
{
    NetEvent *event = new NetEvent;
    event->id = uint8_t(rns->id);
    event->flags = flags;
    event->size = iov_size(iov, unsigned(iovcnt));
    event->data = static_cast<uint8_t *>(g_malloc(event->size ? event->size : 1));
    iov_to_buf(iov, unsigned(iovcnt), 0, event->data, event->size);
    replay_add_event(REPLAY_ASYNC_EVENT_NET, event, nullptr, 0);
}

void replay_event_net_run(void *opaque)
{
    NetEvent *event = static_cast<NetEvent *>(opaque);
    struct iovec iov = {.iov_base = event->data, .iov_len = event->size};
    NetFilterState *nfs =
        static_cast<NetFilterState *>(network_filters && event->id < network_filters->len
                                          ? g_ptr_array_index(network_filters, event->id)
                                          : nullptr);
    // A filter removed since the packet was queued takes nothing more.
    if (nfs) {
        zuvo_netfilter_pass_to_next(nfs->netdev, event->flags, &iov, 1, nfs);
    }
    g_free(event->data);
    delete event;
}

void replay_event_net_save(void *opaque)
{
    NetEvent *event = static_cast<NetEvent *>(opaque);
    replay_put_byte(event->id);
    replay_put_dword(event->flags);
    replay_put_array(event->data, event->size);
}

void *replay_event_net_load(void)
{
    uint8_t id = replay_get_byte();
    if (!network_filters || id >= network_filters->len || !g_ptr_array_index(network_filters, id)) {
        replay_log_does_not_fit("a network filter");
    }
    NetEvent *event = new NetEvent;
    event->id = id;
    event->flags = replay_get_dword();
    replay_get_array_alloc(&event->data, &event->size, INT_MAX, "a network packet");
    return event;
}
