// The list of replication states, newest first, and the walks that drive
// them all.
#include "util/osdep.h"
#include "block/replication.h"
#include "util/error.h"

namespace
{

ZLIST_HEAD(, ReplicationState) replication_states;

// Calls OP of every state that has one, newest first, until one fails.
template <typename Op, typename Call> void replication_walk(Op op, Error **errp, Call call)
{
    ReplicationState *rs, *next;
    ZLIST_FOREACH_SAFE(rs, &replication_states, node, next)
    {
        if (!(rs->ops->*op)) {
            continue;
        }
        Error *local_err = nullptr;
        call(rs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
}

} // namespace

ReplicationState *replication_new(void *opaque, ReplicationOps *ops)
{
    assert(ops != nullptr);
    ReplicationState *rs = g_new0(ReplicationState, 1);
    rs->opaque = opaque;
    rs->ops = ops;
    ZLIST_INSERT_HEAD(&replication_states, rs, node);
    return rs;
}

void replication_remove(ReplicationState *rs)
{
    if (rs) {
        ZLIST_REMOVE(rs, node);
        g_free(rs);
    }
}

void replication_start_all(ReplicationMode mode, Error **errp)
{
    replication_walk(&ReplicationOps::start, errp,
                     [&](ReplicationState *rs, Error **e) { rs->ops->start(rs, mode, e); });
}

void replication_do_checkpoint_all(Error **errp)
{
    replication_walk(&ReplicationOps::checkpoint, errp,
                     [](ReplicationState *rs, Error **e) { rs->ops->checkpoint(rs, e); });
}

void replication_get_error_all(Error **errp)
{
    replication_walk(&ReplicationOps::get_error, errp,
                     [](ReplicationState *rs, Error **e) { rs->ops->get_error(rs, e); });
}

void replication_stop_all(bool failover, Error **errp)
{
    replication_walk(&ReplicationOps::stop, errp,
                     [&](ReplicationState *rs, Error **e) { rs->ops->stop(rs, failover, e); });
}
