// The network filters' side of record/replay: the table of registered
// filters, whose index is the id a recorded packet names.  Recording and
// replaying packets are not in this build (the mode is always off, so the
// replay filter never records); record/replay extends this file in place.
#include "util/osdep.h"

#include "replay/replay-net.h"
#include "util/error-report.h"

static GPtrArray *network_filters;

ReplayNetState *replay_register_net(NetFilterState *nfs)
{
    if (!network_filters) {
        network_filters = g_ptr_array_new();
    }
    ReplayNetState *rns = new ReplayNetState;
    rns->nfs = nfs;
    rns->id = network_filters->len;
    g_ptr_array_add(network_filters, nfs);
    return rns;
}

void replay_unregister_net(ReplayNetState *rns)
{
    g_ptr_array_index(network_filters, rns->id) = nullptr;
    delete rns;
}

void replay_net_packet_event(ReplayNetState *, unsigned, const struct iovec *, int)
{
    // Reached only when a mode was switched on without the log behind it,
    // which must not pass quietly.
    error_report("record/replay of network packets is not in this build");
    abort();
}
