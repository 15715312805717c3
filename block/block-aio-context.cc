// Moving block nodes between event-loop contexts.  Everything connected to
// a node, parents and children alike, moves with it: a move first visits
// every edge once, asking each party whether it can follow and recording
// one switch per node, and only the commit switches them, with the
// notifiers and the drivers told on both sides of the switch.
#include "util/osdep.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/transactions.h"

namespace
{

// Plans a context move as a transaction and applies it only when the whole connected graph agrees.
// The usual entry, bdrv_try_change_aio_context, drains all nodes and takes the graph read lock;
// the locked variant then creates the transaction and the set of visited edges.
// bdrv_change_aio_context recurses through parents and children and queues records of this type,
// which the commit turns into a detach followed by an attach. Notifiers registered on a node are
// called at both steps. Coroutines can also hop into a node's context and back with bdrv_co_enter
// and bdrv_co_leave.
struct BdrvStateSetAioContext {
    AioContext *new_ctx = nullptr;
    BlockDriverState *bs = nullptr;
};

} // namespace

// A null node gives the main context that zuvo_get_aio_context returns.
AioContext *bdrv_get_aio_context(BlockDriverState *bs)
{
    return bs ? bs->aio_context : zuvo_get_aio_context();
}

// Calls NOTIFY for every notifier not removed meanwhile, freeing those
// that were removed while a walk was on.
template <typename F> static void bdrv_walk_aio_notifiers(BlockDriverState *bs, F notify)
{
    assert(!bs->walking_aio_notifiers);
    // While this is set, bdrv_remove_aio_context_notifier only marks entries, so a callback can
    // remove any notifier without breaking the saved next pointer. One that removes itself stays
    // on the list until the next walk frees it.
    bs->walking_aio_notifiers = true;
    BdrvAioNotifier *ban, *next;
    ZLIST_FOREACH_SAFE(ban, &bs->aio_notifiers, list, next)
    {
        if (ban->deleted) {
            ZLIST_REMOVE(ban, list);
            g_free(ban);
        } else {
            notify(ban);
        }
    }
    bs->walking_aio_notifiers = false;
}

// Users of the node let go before the driver does, and both still see the old context, which is
// cleared last. Attaching runs in the opposite order.
static void bdrv_detach_aio_context(BlockDriverState *bs)
{
    bdrv_walk_aio_notifiers(bs, [](BdrvAioNotifier *ban) { ban->detach_aio_context(ban->opaque); });
    if (bs->drv && bs->drv->bdrv_detach_aio_context) {
        bs->drv->bdrv_detach_aio_context(bs);
    }
    bs->aio_context = nullptr;
}

static void bdrv_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    // Set first, so that the driver and the notifiers already find the new context in the node.
    bs->aio_context = new_context;
    if (bs->drv && bs->drv->bdrv_attach_aio_context) {
        bs->drv->bdrv_attach_aio_context(bs, new_context);
    }
    bdrv_walk_aio_notifiers(bs, [new_context](BdrvAioNotifier *ban) {
        ban->attached_aio_context(new_context, ban->opaque);
    });
}

static void bdrv_set_aio_context_commit(void *opaque)
{
    BdrvStateSetAioContext *state = static_cast<BdrvStateSetAioContext *>(opaque);
    BlockDriverState *bs = state->bs;
    // No request may be running while the context is swapped, so the node must still be drained at
    // commit time.
    assert(bs->quiesce_counter > 0);
    bdrv_detach_aio_context(bs);
    bdrv_attach_aio_context(bs, state->new_ctx);
}

// No abort action is needed, because nothing on the node changes before the commit. The record is
// freed by the clean step.
static TransactionActionDrv set_aio_context = {
    .abort = nullptr,
    .commit = bdrv_set_aio_context_commit,
    .clean = g_free,
};

bool bdrv_child_change_aio_context(BdrvChild *c, AioContext *ctx, GHashTable *visited,
                                   Transaction *tran, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (g_hash_table_contains(visited, c)) {
        return true;
    }
    // The edge is marked before the recursion, because the child walks its parents and would
    // otherwise come back over this same edge without end.
    g_hash_table_add(visited, c);
    return bdrv_change_aio_context(c->bs, ctx, visited, tran, errp);
}

static bool bdrv_parent_change_aio_context(BdrvChild *c, AioContext *ctx, GHashTable *visited,
                                           Transaction *tran, Error **errp)
{
    if (g_hash_table_contains(visited, c)) {
        return true;
    }
    g_hash_table_add(visited, c);

    // A parent class without this callback cannot follow, and one such parent makes the whole move
    // fail.
    if (!c->klass->change_aio_ctx) {
        g_autofree char *user = c->klass->get_parent_desc(c);
        error_setg(errp, "Changing iothreads is not supported by %s", user);
        return false;
    }
    if (!c->klass->change_aio_ctx(c, ctx, visited, tran, errp)) {
        // A parent that refuses must have set an error, if the caller asked for one.
        assert(!errp || *errp);
        return false;
    }
    return true;
}

bool bdrv_change_aio_context(BlockDriverState *bs, AioContext *ctx, GHashTable *visited,
                             Transaction *tran, Error **errp)
{
    assert(zuvo_in_main_thread());
    // A node already in the target context ends the walk here, and its neighbours are not visited
    // from it.
    if (bs->aio_context == ctx) {
        return true;
    }

    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->parents, next_parent)
    {
        if (!bdrv_parent_change_aio_context(c, ctx, visited, tran, errp)) {
            return false;
        }
    }
    ZLIST_FOREACH(c, &bs->children, next)
    {
        if (!bdrv_child_change_aio_context(c, ctx, visited, tran, errp)) {
            return false;
        }
    }

    // Recorded after everything reached from here: the commit, newest
    // first, switches the node where the move started first.
    assert(bs->quiesce_counter > 0);
    BdrvStateSetAioContext *state = g_new(BdrvStateSetAioContext, 1);
    *state = {.new_ctx = ctx, .bs = bs};
    tran_add(tran, &set_aio_context, state);
    return true;
}

// The caller must have drained the nodes and hold the graph lock, as bdrv_try_change_aio_context
// does; the assertions on quiesce_counter depend on it.
int bdrv_try_change_aio_context_locked(BlockDriverState *bs, AioContext *ctx,
                                       BdrvChild *ignore_child, Error **errp)
{
    assert(zuvo_in_main_thread());
    Transaction *tran = tran_new();
    GHashTable *visited = g_hash_table_new(nullptr, nullptr);
    if (ignore_child) {
        // Counting this edge as visited keeps the walk from crossing it, so the party behind it is
        // not asked through it.
        g_hash_table_add(visited, ignore_child);
    }
    bool ok = bdrv_change_aio_context(bs, ctx, visited, tran, errp);
    // Only the walk needs the set; the commit works from the queued records.
    g_hash_table_destroy(visited);

    if (!ok) {
        // No node has switched yet, so giving up leaves the contexts as they were. The result is
        // -EPERM whatever the cause, with the detail in errp.
        tran_abort(tran);
        return -EPERM;
    }
    tran_commit(tran);
    return 0;
}

int bdrv_try_change_aio_context(BlockDriverState *bs, AioContext *ctx, BdrvChild *ignore_child,
                                Error **errp)
{
    assert(zuvo_in_main_thread());
    // The drained section has to span both the walk and the commit, since each asserts that the
    // node is quiesced.
    bdrv_drain_all_begin();
    bdrv_graph_rdlock_main_loop();
    int ret = bdrv_try_change_aio_context_locked(bs, ctx, ignore_child, errp);
    bdrv_graph_rdunlock_main_loop();
    bdrv_drain_all_end();
    return ret;
}

void bdrv_add_aio_context_notifier(BlockDriverState *bs,
                                   void (*attached_aio_context)(AioContext *new_context,
                                                                void *opaque),
                                   void (*detach_aio_context)(void *opaque), void *opaque)
{
    assert(zuvo_in_main_thread());
    BdrvAioNotifier *ban = g_new0(BdrvAioNotifier, 1);
    ban->attached_aio_context = attached_aio_context;
    ban->detach_aio_context = detach_aio_context;
    ban->opaque = opaque;
    // Added at the head, so the newest notifier is called first.
    ZLIST_INSERT_HEAD(&bs->aio_notifiers, ban, list);
}

void bdrv_remove_aio_context_notifier(BlockDriverState *bs,
                                      void (*attached_aio_context)(AioContext *, void *),
                                      void (*detach_aio_context)(void *), void *opaque)
{
    assert(zuvo_in_main_thread());
    BdrvAioNotifier *ban, *next;
    ZLIST_FOREACH_SAFE(ban, &bs->aio_notifiers, list, next)
    {
        // All three values must match those given at registration. Skipping marked entries lets a
        // second removal of an identical registration find the remaining one.
        if (ban->attached_aio_context == attached_aio_context &&
            ban->detach_aio_context == detach_aio_context && ban->opaque == opaque &&
            !ban->deleted) {
            if (bs->walking_aio_notifiers) {
                // The walk frees it.
                ban->deleted = true;
            } else {
                ZLIST_REMOVE(ban, list);
                g_free(ban);
            }
            return;
        }
    }
    // Removing a notifier that was never added, or was already removed, is a caller error and ends
    // the process.
    abort();
}

AioContext *coroutine_fn bdrv_co_enter(BlockDriverState *bs)
{
    AioContext *old_ctx = zuvo_get_current_aio_context();
    // A drain of the node waits for us while we are over there.
    bdrv_inc_in_flight(bs);
    // The coroutine continues in the node's context after this call. The old context is returned
    // because bdrv_co_leave needs it for the way back.
    aio_co_reschedule_self(bdrv_get_aio_context(bs));
    return old_ctx;
}

void coroutine_fn bdrv_co_leave(BlockDriverState *bs, AioContext *old_ctx)
{
    // Goes back first and drops the in-flight count second, so a drain cannot finish while the
    // coroutine still runs in the node's context.
    aio_co_reschedule_self(old_ctx);
    bdrv_dec_in_flight(bs);
}
