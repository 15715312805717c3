// Permissions on the edges of the block graph.  A refresh walks a subgraph
// parents first, checks that no two parents of a node conflict, lets each
// driver check the node's new set and computes the masks of its child
// edges, recording every change so the caller's transaction can make it
// effective or restore the old masks.
#include "util/osdep.h"
#include "block/block.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/transactions.h"

namespace
{

// Pairs one permission bit with its wording in error messages. The row order of the table below is
// the order in which bdrv_perm_names lists them.
struct PermName {
    uint64_t perm;
    const char *name;
};

constexpr PermName permissions[] = {
    {BLK_PERM_CONSISTENT_READ, "consistent read"},
    {BLK_PERM_WRITE, "write"},
    {BLK_PERM_WRITE_UNCHANGED, "write unchanged"},
    {BLK_PERM_RESIZE, "resize"},
};

// Schema value to bit, in the schema's order.
constexpr uint64_t zapi_perm_bits[BLOCK_PERMISSION__MAX] = {
    BLK_PERM_CONSISTENT_READ,
    BLK_PERM_WRITE,
    BLK_PERM_WRITE_UNCHANGED,
    BLK_PERM_RESIZE,
};

// The masks of one edge as they were before a change. The edge is held by plain pointer, so it
// must stay alive until the transaction is finished.
struct BdrvChildSetPermState {
    BdrvChild *child = nullptr;
    uint64_t old_perm = 0;
    uint64_t old_shared_perm = 0;
};

} // namespace

// Returns a new string that the caller must release with g_free. WRITE together with RESIZE gives
// "write, resize", and an empty mask gives an empty string.
char *bdrv_perm_names(uint64_t perm)
{
    GString *result = g_string_sized_new(30);
    for (const PermName &p : permissions) {
        if (perm & p.perm) {
            if (result->len > 0) {
                g_string_append(result, ", ");
            }
            g_string_append(result, p.name);
        }
    }
    return g_string_free(result, FALSE);
}

uint64_t bdrv_zapi_perm_to_blk_perm(BlockPermission zapi_perm)
{
    // The value is used as an array index, so anything outside the schema's range has to stop
    // here.
    g_assert((int)zapi_perm >= 0 && zapi_perm < BLOCK_PERMISSION__MAX);
    return zapi_perm_bits[zapi_perm];
}

// Needs add up over the parents, while sharing shrinks to what all of them allow. If one parent
// needs WRITE and shares everything, and another needs CONSISTENT_READ and shares all but RESIZE,
// the result is both needs and all but RESIZE shared. A node without parents yields 0 and
// BLK_PERM_ALL, the values the loop starts from.
void bdrv_get_cumulative_perm(BlockDriverState *bs, uint64_t *perm, uint64_t *shared_perm)
{
    uint64_t cumulative_perms = 0;
    uint64_t cumulative_shared_perms = BLK_PERM_ALL;
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->parents, next_parent)
    {
        cumulative_perms |= c->perm;
        cumulative_shared_perms &= c->shared_perm;
    }
    *perm = cumulative_perms;
    *shared_perm = cumulative_shared_perms;
}

// The flags that count for BS: those of its reopen-queue entry, if any.
static int bdrv_reopen_get_flags(BlockReopenQueue *q, BlockDriverState *bs)
{
    if (q) {
        BlockReopenQueueEntry *entry;
        ZTAILQ_FOREACH(entry, q, entry)
        {
            if (entry->state.bs == bs) {
                return entry->state.flags;
            }
        }
    }
    return bs->open_flags;
}

// A null queue asks about the node as it is now, a queue about the node as it will be. An inactive
// node counts as not writable even with the read-write bit set.
bool bdrv_is_writable_after_reopen(BlockDriverState *bs, BlockReopenQueue *q)
{
    int flags = bdrv_reopen_get_flags(q, bs);
    return (flags & (BDRV_OPEN_READ_WRITE | BDRV_OPEN_INACTIVE)) == BDRV_OPEN_READ_WRITE;
}

void bdrv_child_perm(BlockDriverState *bs, BlockDriverState *child_bs, BdrvChild *c,
                     BdrvChildRole role, BlockReopenQueue *reopen_queue, uint64_t parent_perm,
                     uint64_t parent_shared, uint64_t *nperm, uint64_t *nshared)
{
    // Callers must make sure that bs has a driver with this hook. The results go to the output
    // pointers only; storing them in the edge is left to the caller.
    assert(bs->drv && bs->drv->bdrv_child_perm);
    bs->drv->bdrv_child_perm(bs, c, role, reopen_queue, parent_perm, parent_shared, nperm, nshared);
    // Overrides whatever sharing the parent's driver refused, but leaves the needed permissions in
    // nperm as computed.
    if (child_bs && child_bs->force_share) {
        *nshared = BLK_PERM_ALL;
    }
}

// ---- Default permissions by role ----

static void bdrv_default_perms_for_cow(BlockDriverState *bs, uint64_t perm, uint64_t shared,
                                       uint64_t *nperm, uint64_t *nshared)
{
    // A backing file is only read; its users may do what the overlay's
    // users allow, and anything while the overlay is inactive.
    perm &= BLK_PERM_CONSISTENT_READ;
    // If the overlay's users accept writes by others, they already live with changing contents, so
    // the backing file may change as well. Otherwise others may only read it or rewrite the data
    // it already holds.
    if ((shared & BLK_PERM_WRITE) || bdrv_is_inactive(bs)) {
        shared = BLK_PERM_ALL;
    } else {
        shared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED;
    }
    *nperm = perm;
    *nshared = shared;
}

static void bdrv_default_perms_for_storage(BlockDriverState *bs, BdrvChildRole role,
                                           BlockReopenQueue *reopen_queue, uint64_t perm,
                                           uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    int flags = bdrv_reopen_get_flags(reopen_queue, bs);

    perm &= BLK_PERM_ALL;
    shared &= BLK_PERM_ALL;

    if (role & BDRV_CHILD_METADATA) {
        // The format writes its metadata whenever the node is writable.
        if (bdrv_is_writable_after_reopen(bs, reopen_queue)) {
            perm |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        // A node opened without I/O does not demand consistent metadata, though a parent's own
        // request for consistent reads stays in perm.
        if (!(flags & BDRV_OPEN_NO_IO)) {
            perm |= BLK_PERM_CONSISTENT_READ;
        }
        // Nobody else may change or resize metadata this node relies on, and that holds for a
        // read-only node too.
        shared &= ~(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    }

    if (role & BDRV_CHILD_DATA) {
        // Data may land past the end, and unchanged data is still written.
        shared &= ~BLK_PERM_RESIZE;
        // The order of these two tests matters: WRITE_UNCHANGED becomes WRITE, and the next test
        // then adds RESIZE. A parent that asks for WRITE_UNCHANGED alone thus ends up with all
        // three on this edge.
        if (perm & BLK_PERM_WRITE_UNCHANGED) {
            perm |= BLK_PERM_WRITE;
        }
        if (perm & BLK_PERM_WRITE) {
            perm |= BLK_PERM_RESIZE;
        }
    }

    // Must come after the role blocks, since it gives back the sharing they removed. An inactive
    // node has to tolerate another user writing to the image.
    if (bdrv_is_inactive(bs)) {
        shared |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
    }

    *nperm = perm;
    *nshared = shared;
}

// A filtered child passes its parent's masks through, trimmed to the known bits, and a COW child
// gets the backing file rules. Both exclude the storage roles, whereas DATA and METADATA may be
// combined on one edge. An edge with none of these roles is a programming error.
void bdrv_default_perms(BlockDriverState *bs, BdrvChild *, BdrvChildRole role,
                        BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                        uint64_t *nperm, uint64_t *nshared)
{
    if (role & BDRV_CHILD_FILTERED) {
        assert(!(role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_COW)));
        *nperm = perm & BLK_PERM_ALL;
        *nshared = shared & BLK_PERM_ALL;
    } else if (role & BDRV_CHILD_COW) {
        assert(!(role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA)));
        bdrv_default_perms_for_cow(bs, perm, shared, nperm, nshared);
    } else if (role & (BDRV_CHILD_METADATA | BDRV_CHILD_DATA)) {
        bdrv_default_perms_for_storage(bs, role, reopen_queue, perm, shared, nperm, nshared);
    } else {
        g_assert_not_reached();
    }
}

// ---- Undo records ----

static void bdrv_child_set_perm_abort(void *opaque)
{
    BdrvChildSetPermState *s = static_cast<BdrvChildSetPermState *>(opaque);
    s->child->perm = s->old_perm;
    s->child->shared_perm = s->old_shared_perm;
}

// There is nothing to commit, because the new masks are already in the edge; only undoing takes
// work. The record comes from g_new, so g_free releases it on either outcome.
static TransactionActionDrv bdrv_child_set_pem_drv = {
    .abort = bdrv_child_set_perm_abort,
    .commit = nullptr,
    .clean = g_free,
};

// Changes the edge at once instead of at commit, because nodes later in the same refresh sum up
// their parent edges and must see the new masks. The old ones are saved first for the undo record.
static void bdrv_child_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Transaction *tran)
{
    BdrvChildSetPermState *s = g_new(BdrvChildSetPermState, 1);
    *s = {.child = c, .old_perm = c->perm, .old_shared_perm = c->shared_perm};
    c->perm = perm;
    c->shared_perm = shared;
    tran_add(tran, &bdrv_child_set_pem_drv, s);
}

// Sums up the parent edges again instead of carrying the values in the record, so the driver
// receives the masks that stand at commit time.
static void bdrv_drv_set_perm_commit(void *opaque)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(opaque);
    if (bs->drv->bdrv_set_perm) {
        uint64_t cumulative_perms, cumulative_shared_perms;
        bdrv_get_cumulative_perm(bs, &cumulative_perms, &cumulative_shared_perms);
        bs->drv->bdrv_set_perm(bs, cumulative_perms, cumulative_shared_perms);
    }
}

// Tells the driver that an update accepted by its check will not take effect after all.
static void bdrv_drv_set_perm_abort(void *opaque)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(opaque);
    if (bs->drv->bdrv_abort_perm_update) {
        bs->drv->bdrv_abort_perm_update(bs);
    }
}

// The opaque pointer is the node itself and not an allocated record, so there is nothing to clean
// up.
static TransactionActionDrv bdrv_drv_set_perm_drv = {
    .abort = bdrv_drv_set_perm_abort,
    .commit = bdrv_drv_set_perm_commit,
    .clean = nullptr,
};

// ---- Refreshing ----

GSList *bdrv_topological_dfs(GSList *list, GHashTable *found, BlockDriverState *bs)
{
    GHashTable *local_found = nullptr;
    // The outermost caller may pass no set, and then the list must be empty too. Recursive calls
    // share the set made here, and only the call that made it destroys it.
    if (!found) {
        assert(!list);
        found = local_found = g_hash_table_new(nullptr, nullptr);
    }

    if (!g_hash_table_contains(found, bs)) {
        g_hash_table_add(found, bs);
        BdrvChild *child;
        ZLIST_FOREACH(child, &bs->children, next)
        {
            list = bdrv_topological_dfs(list, found, child->bs);
        }
        // Prepending after the children have been walked puts a node ahead of everything below it.
        // If A has children B and C, which both use D, the nodes are prepended as D, B, C, A and
        // the list reads A, C, B, D. D is thus handled once, after both of its parents.
        list = g_slist_prepend(list, bs);
    }

    if (local_found) {
        g_hash_table_destroy(local_found);
    }
    return list;
}

// Whether B's parent may hold B's permissions beside A's parent.
static bool bdrv_a_allow_b(BdrvChild *a, BdrvChild *b, Error **errp)
{
    assert(a->bs);
    assert(a->bs == b->bs);
    assert(zuvo_in_main_thread());

    // All bits b needs must be among those a shares. If b needs WRITE and RESIZE but a shares only
    // WRITE, the result is WRITE, which differs from b's needs, and the message below names
    // "resize".
    if ((b->perm & a->shared_perm) == b->perm) {
        return true;
    }

    const char *node = a->bs->node_name;
    g_autofree char *perms = bdrv_perm_names(b->perm & ~a->shared_perm);
    g_autofree char *b_user = b->klass->get_parent_desc(b);
    g_autofree char *a_user = a->klass->get_parent_desc(a);
    error_setg(errp,
               "Permission conflict on node '%s': permissions '%s' are both required by %s (uses "
               "node '%s' as '%s' child) and unshared by %s (uses node '%s' as '%s' child).",
               node, perms, b_user, node, b->name, a_user, node, a->name);
    return false;
}

// The test is one-sided: a may accept b's needs while b refuses a's. Both loops therefore cover
// the full list, so a pair is tried in both orders. The first conflict ends the search, which
// keeps errp from being set twice.
static bool bdrv_parent_perms_conflict(BlockDriverState *bs, Error **errp)
{
    BdrvChild *a, *b;
    ZLIST_FOREACH(a, &bs->parents, next_parent)
    {
        ZLIST_FOREACH(b, &bs->parents, next_parent)
        {
            if (a == b) {
                continue;
            }
            if (!bdrv_a_allow_b(a, b, errp)) {
                return true;
            }
        }
    }
    return false;
}

// Handles one node: checks its parents' demands, asks its driver, then writes new masks into its
// child edges. The parent edges must already hold their new masks, which the parents-first list
// provides.
static int bdrv_node_refresh_perm(BlockDriverState *bs, BlockReopenQueue *q, Transaction *tran,
                                  Error **errp)
{
    BlockDriver *drv = bs->drv;

    if (bdrv_parent_perms_conflict(bs, errp)) {
        return -EINVAL;
    }

    uint64_t cumulative_perms, cumulative_shared_perms;
    bdrv_get_cumulative_perm(bs, &cumulative_perms, &cumulative_shared_perms);

    // Rewriting unchanged data is still a write to the node, so a read-only node refuses it as
    // well.
    const uint64_t writes = BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED;
    if ((cumulative_perms & writes) && !bdrv_is_writable_after_reopen(bs, q)) {
        // The first message is for a node that is not writable even now, the second for one that
        // loses write access through the pending reopen.
        if (!bdrv_is_writable_after_reopen(bs, nullptr)) {
            error_setg(errp, "Block node is read-only");
        } else {
            error_setg(errp, "Read-only block node '%s' cannot support read-write users",
                       bs->node_name);
        }
        return -EPERM;
    }

    // A write of the unaligned tail is padded past the end, which needs
    // the resize permission.  Limits not computed yet (0) align nothing.
    if ((cumulative_perms & writes) && !(cumulative_perms & BLK_PERM_RESIZE) &&
        bs->bl.request_alignment > 0 &&
        ((uint64_t)bs->total_sectors * 512) % bs->bl.request_alignment != 0) {
        // With 3 sectors and an alignment of 4096, 1536 % 4096 leaves 1536, so a writer without
        // RESIZE is refused. With 8 sectors the remainder is 0 and the writer passes.
        error_setg(errp, "Cannot get 'write' permission without 'resize': Image size is not a "
                         "multiple of request alignment");
        return -EPERM;
    }

    if (!drv) {
        return 0;
    }

    if (drv->bdrv_check_perm) {
        int ret = drv->bdrv_check_perm(bs, cumulative_perms, cumulative_shared_perms, errp);
        if (ret < 0) {
            return ret;
        }
    }
    // Registered only after the driver's check has passed, so a node whose check failed gets no
    // abort call on rollback.
    if (tran) {
        tran_add(tran, &bdrv_drv_set_perm_drv, bs);
    }

    // A driver without this hook must not have children, since nothing could work out the masks of
    // their edges.
    if (!drv->bdrv_child_perm) {
        assert(ZLIST_EMPTY(&bs->children));
        return 0;
    }

    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->children, next)
    {
        uint64_t cur_perm, cur_shared;
        bdrv_child_perm(bs, c->bs, c, c->role, q, cumulative_perms, cumulative_shared_perms,
                        &cur_perm, &cur_shared);
        bdrv_child_set_perm(c, cur_perm, cur_shared, tran);
    }
    return 0;
}

// Stops at the first failure without undoing anything. Edges of nodes handled earlier keep their
// new masks until the transaction is rolled back.
static int bdrv_do_refresh_perms(GSList *list, BlockReopenQueue *q, Transaction *tran, Error **errp)
{
    for (; list; list = list->next) {
        BlockDriverState *bs = static_cast<BlockDriverState *>(list->data);
        int ret = bdrv_node_refresh_perm(bs, q, tran, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// With a null tran the function creates and finishes its own transaction, so the outcome is final
// on return. With the caller's, changed masks stay in place even after an error until the caller
// finalizes it.
int bdrv_refresh_perms(BlockDriverState *bs, Transaction *tran, Error **errp)
{
    assert(zuvo_in_main_thread());
    Transaction *local_tran = nullptr;
    if (!tran) {
        tran = local_tran = tran_new();
    }

    GSList *list = bdrv_topological_dfs(nullptr, nullptr, bs);
    int ret = bdrv_do_refresh_perms(list, nullptr, tran, errp);

    if (local_tran) {
        tran_finalize(local_tran, ret);
    }
    g_slist_free(list);
    return ret;
}

int bdrv_list_refresh_perms(GSList *list, BlockReopenQueue *q, Transaction *tran, Error **errp)
{
    assert(zuvo_in_main_thread());
    // One visited set: a later node's unvisited subgraph goes in front.
    GHashTable *found = g_hash_table_new(nullptr, nullptr);
    GSList *refresh_list = nullptr;
    // Suppose A and B both use D and are given in that order. The first walk gives A, D and the
    // second only adds B in front, so D still comes after both parents. A node already reached
    // from an earlier one adds nothing.
    for (; list; list = list->next) {
        refresh_list =
            bdrv_topological_dfs(refresh_list, found, static_cast<BlockDriverState *>(list->data));
    }

    int ret = bdrv_do_refresh_perms(refresh_list, q, tran, errp);

    g_hash_table_destroy(found);
    g_slist_free(refresh_list);
    return ret;
}

int bdrv_child_try_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Error **errp)
{
    assert(zuvo_in_main_thread());
    Error *local_err = nullptr;
    // Has to be worked out before the edge is overwritten. Asking for a new bit or no longer
    // sharing an old one counts as tightening, so a change from WRITE to CONSISTENT_READ does too,
    // because the read bit is new.
    bool tighten_restrictions = (perm & ~c->perm) || (c->shared_perm & ~shared);

    Transaction *tran = tran_new();
    // The refresh starts at the child node and reads this edge as one of its parents, so the new
    // masks must be in place first.
    bdrv_child_set_perm(c, perm, shared, tran);
    int ret = bdrv_refresh_perms(c->bs, tran, &local_err);
    tran_finalize(tran, ret);

    if (ret < 0) {
        if (tighten_restrictions) {
            error_propagate(errp, local_err);
        } else {
            // Loosening cannot make things worse than they were.
            error_free(local_err);
            // Success here does not mean that the edge has the requested masks: the failed
            // transaction has put back the old ones, which are at least as strict.
            ret = 0;
        }
    }
    return ret;
}

// Recomputes a single edge from what the parents of bs demand at present. The null queue means
// that the current open flags count, not those of a pending reopen.
int bdrv_child_refresh_perms(BlockDriverState *bs, BdrvChild *c, Error **errp)
{
    uint64_t parent_perms, parent_shared;
    uint64_t perms, shared;

    assert(zuvo_in_main_thread());
    bdrv_get_cumulative_perm(bs, &parent_perms, &parent_shared);
    bdrv_child_perm(bs, c->bs, c, c->role, nullptr, parent_perms, parent_shared, &perms, &shared);
    return bdrv_child_try_set_perm(c, perms, shared, errp);
}
