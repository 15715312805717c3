// Internal snapshots: each operation goes to the driver that stores them,
// passing down from a node without snapshot support to its single primary
// child, and the whole-machine operations run over the nodes in use by a
// device or standing alone (or over a listed set).
#include "util/osdep.h"
#include "block/snapshot.h"
#include "block/block-backend-global-state.h"
#include "block/block-options.h"
#include "block/block.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "block/zdict.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "util/option.h"
#include "zapi/zapi-builtin-types.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"

// Lets a snapshot be picked by id, by name or by both; the empty last entry of desc ends the list.
// With no implied option name, a value given without a key is taken for neither of the two. The
// head initializer names the variable itself because an empty tail queue points back at its own
// first pointer.
ZuvoOptsList internal_snapshot_opts = {
    .name = "snapshot",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(internal_snapshot_opts.head),
    .desc =
        {
            {.name = SNAPSHOT_OPT_ID, .type = ZUVO_OPT_STRING, .help = "snapshot id"},
            {.name = SNAPSHOT_OPT_NAME, .type = ZUVO_OPT_STRING, .help = "snapshot name"},
            {},
        },
};

// Finds the one child that a snapshot operation may be handed on to. Without a primary child,
// fallback is null and either return gives null. The walk over bs->children needs a stable graph,
// which is why bdrv_snapshot_goto takes the graph read lock around this call.
BdrvChild *bdrv_snapshot_fallback_child(BlockDriverState *bs)
{
    BdrvChild *fallback = bdrv_primary_child(bs);
    BdrvChild *child;
    // With another child holding data or metadata, the primary child alone
    // does not hold the image.
    ZLIST_FOREACH(child, &bs->children, next)
    {
        if (child == fallback) {
            continue;
        }
        // One matching role bit is enough to rule the fallback out; a child whose role has none of
        // these three bits does not stand in the way.
        if (child->role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED)) {
            return nullptr;
        }
    }
    return fallback;
}

// Null means that the search for a driver with snapshot support ends at bs.
static BlockDriverState *bdrv_snapshot_fallback(BlockDriverState *bs)
{
    BdrvChild *child = bdrv_snapshot_fallback_child(bs);
    return child ? child->bs : nullptr;
}

// Answers 1 when bs or a node down its fallback chain can create snapshots. The first test is
// repeated at each node on the way, so a writable format node without the hook above a read-only
// file gives 0 even if the file's driver has the hook.
int bdrv_can_snapshot(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    BlockDriver *drv = bs->drv;
    if (!drv || !bdrv_is_inserted(bs) || !bdrv_is_writable(bs)) {
        return 0;
    }
    if (drv->bdrv_snapshot_create) {
        return 1;
    }
    BlockDriverState *fallback = bdrv_snapshot_fallback(bs);
    return fallback ? bdrv_can_snapshot(fallback) : 0;
}

// The common shape: the first node down the fallback chain whose driver
// has HOOK performs it.
template <typename Hook, typename... Args>
static int bdrv_snapshot_dispatch(BlockDriverState *bs, Hook BlockDriver::*hook, Args... args)
{
    assert(zuvo_in_main_thread());
    // bs itself moves down, so the hook is called with the node whose driver owns it and not with
    // the node the caller passed. When no fallback is left, bs becomes null and the result is
    // -ENOTSUP.
    for (; bs; bs = bdrv_snapshot_fallback(bs)) {
        BlockDriver *drv = bs->drv;
        // A node without a driver ends the walk; its children are not tried.
        if (!drv) {
            return -ENOMEDIUM;
        }
        if (drv->*hook) {
            return (drv->*hook)(bs, args...);
        }
    }
    return -ENOTSUP;
}

int bdrv_snapshot_create(BlockDriverState *bs, ZUVOSnapshotInfo *sn_info)
{
    // This is the same hook that bdrv_can_snapshot looks for, so an answer of 1 there means that a
    // driver is found here, though that driver may still fail.
    return bdrv_snapshot_dispatch(bs, &BlockDriver::bdrv_snapshot_create, sn_info);
}

// Loads the snapshot into the fallback child while the node's own driver
// is closed, then reopens the driver over the same child node.
static int bdrv_snapshot_goto_fallback(BlockDriverState *bs, BdrvChild *fallback,
                                       const char *snapshot_id, Error **errp)
{
    BlockDriver *drv = bs->drv;
    BlockDriverState *fallback_bs = fallback->bs;
    // The reopen gets its own copy of the options, so that the edits below do not show in
    // bs->options.
    ZDict *options = zdict_clone_shallow(bs->options);

    // The reopen must attach the very same node again.
    bdrv_ref(fallback_bs);
    // For a child called "file" whose node is "disk0", entries such as "file.filename" are taken
    // out and "file" is set to "disk0". If the prefixed entries stayed, they would describe a
    // child to be opened anew next to the reference to the existing one.
    g_autofree char *subzdict_prefix = g_strdup_printf("%s.", fallback->name);
    zdict_extract_subzdict(options, nullptr, subzdict_prefix);
    zdict_put_str(options, fallback->name, bdrv_get_node_name(fallback_bs));

    // The driver closes before the child's content is rolled back, since whatever it caches from
    // the child would no longer match afterwards.
    if (drv->bdrv_close) {
        drv->bdrv_close(bs);
    }
    // The link goes so that the reopen can attach the child again. It may have been the last thing
    // holding the node, which the reference taken above now keeps alive. After this, fallback must
    // not be used any more, only fallback_bs.
    bdrv_graph_wrlock_drained();
    bdrv_unref_child(bs, fallback);
    bdrv_graph_wrunlock();

    // A failure is kept in ret and not acted on yet: the driver is closed at this point and has to
    // be reopened whether or not the load worked.
    int ret = bdrv_snapshot_goto(fallback_bs, snapshot_id, errp);
    // The driver's open function has to find its state zeroed, as for a new node, and not the
    // values left behind by the close.
    memset(bs->opaque, 0, drv->instance_size);
    Error *local_err = nullptr;
    // A driver without an open function counts as reopened.
    int open_ret = drv->bdrv_open ? drv->bdrv_open(bs, options, bs->open_flags, &local_err) : 0;
    zobject_unref(options);
    if (open_ret < 0) {
        bdrv_unref(fallback_bs);
        // Without its driver the node can no longer be used.
        bs->drv = nullptr;
        // Both steps can fail. If the load did, errp already carries its error, so the reopen
        // error is dropped and the load's code is returned; otherwise the reopen error is the one
        // passed on.
        if (ret < 0) {
            error_free(local_err);
            return ret;
        }
        error_propagate(errp, local_err);
        return open_ret;
    }
    error_free(local_err);

    // The options named the child by node name, so the primary child must be the same node as
    // before. Its new link holds the node from here on, and the extra reference can go.
    BdrvChild *primary = bdrv_primary_child(bs);
    assert(primary && primary->bs == fallback_bs);
    bdrv_unref(fallback_bs);
    return ret;
}

// Restores a node either through its driver's own hook or through bdrv_snapshot_goto_fallback,
// which calls this function again for the child. The fallback path takes the graph write lock, so
// the caller must not hold the graph lock.
int bdrv_snapshot_goto(BlockDriverState *bs, const char *snapshot_id, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_setg(errp, "Block driver is closed");
        return -ENOMEDIUM;
    }
    // A rollback changes data without passing through the bitmaps, which would then no longer
    // describe what has changed. The test comes before either way of loading and is made again for
    // each node down the fallback chain.
    if (bdrv_dirty_bitmap_first(bs)) {
        error_setg(errp, "Device has active dirty bitmaps");
        return -EBUSY;
    }
    if (drv->bdrv_snapshot_goto) {
        // The driver's own message is dropped; the caller gets a general text with the error
        // number taken from ret.
        Error *local_err = nullptr;
        int ret = drv->bdrv_snapshot_goto(bs, snapshot_id, &local_err);
        error_free(local_err);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to load snapshot");
        }
        return ret;
    }

    // The lock covers the lookup alone. It has to be released before bdrv_snapshot_goto_fallback,
    // which takes the write lock.
    bdrv_graph_rdlock_main_loop();
    BdrvChild *fallback = bdrv_snapshot_fallback_child(bs);
    bdrv_graph_rdunlock_main_loop();
    if (fallback) {
        return bdrv_snapshot_goto_fallback(bs, fallback, snapshot_id, errp);
    }
    error_setg(errp, "Block driver does not support snapshots");
    return -ENOTSUP;
}

// A snapshot operation by id and/or name needs a driver and one of them.
static int bdrv_snapshot_check_target(BlockDriverState *bs, const char *snapshot_id,
                                      const char *name, Error **errp)
{
    // The driver is tested first, so a node without one gives -ENOMEDIUM even when both id and
    // name are null. After a result of 0 the callers use bs->drv without testing it again.
    if (!bs->drv) {
        error_setg(errp, "Device '%s' has no medium", bdrv_get_device_name(bs));
        return -ENOMEDIUM;
    }
    if (!snapshot_id && !name) {
        error_setg(errp, "snapshot_id and name are both NULL");
        return -EINVAL;
    }
    return 0;
}

// Goes down the chain by calling itself instead of through bdrv_snapshot_dispatch, so the target
// check and the quiesce assertion are made at each node. The caller therefore has to have the
// fallback nodes drained too, not just the one it names.
int bdrv_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                         Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriver *drv = bs->drv;
    int ret = bdrv_snapshot_check_target(bs, snapshot_id, name, errp);
    if (ret < 0) {
        return ret;
    }
    // The caller keeps requests away while the snapshot table changes.
    // Under record/replay draining all nodes does nothing: requests complete
    // only where the log processes events, never while this runs.
    assert(bs->quiesce_counter > 0 || replay_events_enabled());
    if (drv->bdrv_snapshot_delete) {
        return drv->bdrv_snapshot_delete(bs, snapshot_id, name, errp);
    }
    BlockDriverState *fallback = bdrv_snapshot_fallback(bs);
    if (fallback) {
        return bdrv_snapshot_delete(fallback, snapshot_id, name, errp);
    }
    // This comes from the last node of the chain, so the format and device named are that node's
    // and need not be those of the node first asked for.
    error_setg(errp,
               "Block format '%s' used by device '%s' does not support internal snapshot "
               "deletion",
               drv->format_name, bdrv_get_device_name(bs));
    return -ENOTSUP;
}

// Gives the number of snapshots, or a negative error. The table stored in *psn_info becomes the
// caller's, to be released with g_free as the two lookups below do.
int bdrv_snapshot_list(BlockDriverState *bs, ZUVOSnapshotInfo **psn_info)
{
    return bdrv_snapshot_dispatch(bs, &BlockDriver::bdrv_snapshot_list, psn_info);
}

// Searches by name alone and copies the first match; a later snapshot of the same name is not
// seen. When the listing fails, the negative count keeps the loop from running, and the result is
// -ENOENT as for an unknown name.
int bdrv_snapshot_find(BlockDriverState *bs, ZUVOSnapshotInfo *sn_info, const char *name)
{
    ZUVOSnapshotInfo *sn_tab = nullptr;
    int nb_sns = bdrv_snapshot_list(bs, &sn_tab);
    int ret = -ENOENT;
    for (int i = 0; i < nb_sns; i++) {
        if (!strcmp(sn_tab[i].name, name)) {
            *sn_info = sn_tab[i];
            ret = 0;
            break;
        }
    }
    g_free(sn_tab);
    return ret;
}

// A null id or name matches every entry, and when both are given they must match in the same one.
// With the entries "1"/"a" and "2"/"b", id "1" with name "b" finds nothing. The result is false
// with an error when the listing fails but without one when nothing matches, so callers tell the
// two apart by errp.
bool bdrv_snapshot_find_by_id_and_name(BlockDriverState *bs, const char *id, const char *name,
                                       ZUVOSnapshotInfo *sn_info, Error **errp)
{
    assert(id || name);
    ZUVOSnapshotInfo *sn_tab = nullptr;
    int nb_sns = bdrv_snapshot_list(bs, &sn_tab);
    if (nb_sns < 0) {
        error_setg_errno(errp, -nb_sns, "Failed to get a snapshot list");
        return false;
    }
    bool found = false;
    for (int i = 0; i < nb_sns && !found; i++) {
        bool id_matches = !id || !strcmp(sn_tab[i].id_str, id);
        bool name_matches = !name || !strcmp(sn_tab[i].name, name);
        if (id_matches && name_matches) {
            *sn_info = sn_tab[i];
            found = true;
        }
    }
    g_free(sn_tab);
    return found;
}

// Unlike the other operations, this one is never passed down to a child: the node's own driver
// does it or the call fails with -ENOTSUP.
int bdrv_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                           Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriver *drv = bs->drv;
    int ret = bdrv_snapshot_check_target(bs, snapshot_id, name, errp);
    if (ret < 0) {
        return ret;
    }
    // A node open for writing is refused with -EINVAL, the same code as for a missing id and name.
    if (!bdrv_is_read_only(bs)) {
        error_setg(errp, "Device is not readonly");
        return -EINVAL;
    }
    if (drv->bdrv_snapshot_load_tmp) {
        return drv->bdrv_snapshot_load_tmp(bs, snapshot_id, name, errp);
    }
    error_setg(errp,
               "Block format '%s' used by device '%s' does not support temporarily loading "
               "internal snapshots",
               drv->format_name, bdrv_get_device_name(bs));
    return -ENOTSUP;
}

int bdrv_snapshot_load_tmp_by_id_or_name(BlockDriverState *bs, const char *id_or_name,
                                         Error **errp)
{
    Error *local_err = nullptr;
    int ret = bdrv_snapshot_load_tmp(bs, id_or_name, nullptr, &local_err);
    // The string is tried as an id first, so an id wins over an equal name. A further try is made
    // just for the codes that can mean "no such id"; others, such as -ENOMEDIUM, would come back
    // unchanged. A node that is not read-only fails both tries, and the second error is reported.
    if (ret == -ENOENT || ret == -EINVAL) {
        // An error pointer must be null when it is handed on to be set, so the first error is
        // freed and cleared before the second try.
        error_free(local_err);
        local_err = nullptr;
        ret = bdrv_snapshot_load_tmp(bs, nullptr, id_or_name, &local_err);
    }
    error_propagate(errp, local_err);
    return ret;
}

// ---- All nodes ----

namespace
{

// Picks the nodes for the walks that have no device list. A disk's format node used by a backend
// takes part, while the file node below it, with that one parent, does not; otherwise the same
// data would be snapshotted twice.
bool bdrv_all_snapshots_includes_bs(BlockDriverState *bs)
{
    if (!bdrv_is_inserted(bs) || bdrv_is_read_only(bs)) {
        return false;
    }
    // A node below another node takes part through its parent.
    return bdrv_has_blk(bs) || ZLIST_EMPTY(&bs->parents);
}

// The nodes in order; with DEVICES every listed node, else every node the
// backend-and-monitor walk visits (the caller applies the taking-part
// rule).  -1 with an error.
int bdrv_all_get_snapshot_devices(bool has_devices, strList *devices, GList **all_bdrvs,
                                  Error **errp)
{
    GList *list = nullptr;
    if (has_devices) {
        // A device list that is given but empty is refused, not read as a wish for all nodes.
        if (!devices) {
            error_setg(errp, "At least one device is required for snapshot");
            return -1;
        }
        for (strList *dev = devices; dev; dev = dev->next) {
            BlockDriverState *bs = bdrv_find_node(dev->value);
            if (!bs) {
                error_setg(errp, "No block device node '%s'", dev->value);
                // The partial list is freed here and *all_bdrvs is left untouched, so callers have
                // nothing to release after -1.
                g_list_free(list);
                return -1;
            }
            list = g_list_append(list, bs);
        }
    } else {
        BdrvNextIterator it;
        for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
            list = g_list_append(list, bs);
        }
    }
    *all_bdrvs = list;
    return 0;
}

// The graph read lock of the main loop for one scope.
struct RdlockMainLoop {
    RdlockMainLoop() { bdrv_graph_rdlock_main_loop(); }
    ~RdlockMainLoop() { bdrv_graph_rdunlock_main_loop(); }
    // A copy would release the lock a second time in its destructor.
    RdlockMainLoop(const RdlockMainLoop &) = delete;
    RdlockMainLoop &operator=(const RdlockMainLoop &) = delete;
};

// A listed node takes part whatever its state. A read-only node is passed over in the walk over
// all nodes, but when listed it makes bdrv_all_can_snapshot fail.
bool takes_part(BlockDriverState *bs, bool has_devices)
{
    return has_devices || bdrv_all_snapshots_includes_bs(bs);
}

} // namespace

// The result is true as well when no node takes part at all; the caller cannot conclude that some
// node can hold a snapshot.
bool bdrv_all_can_snapshot(bool has_devices, strList *devices, Error **errp)
{
    assert(zuvo_in_main_thread());
    RdlockMainLoop lock;
    GList *all_bdrvs = nullptr;
    if (bdrv_all_get_snapshot_devices(has_devices, devices, &all_bdrvs, errp) < 0) {
        return false;
    }
    bool ok = true;
    for (GList *it = all_bdrvs; it; it = it->next) {
        BlockDriverState *bs = static_cast<BlockDriverState *>(it->data);
        if (takes_part(bs, has_devices) && !bdrv_can_snapshot(bs)) {
            error_setg(errp, "Device '%s' is writable but does not support snapshots",
                       bdrv_get_device_or_node_name(bs));
            ok = false;
            break;
        }
    }
    g_list_free(all_bdrvs);
    return ok;
}

// Nodes that do not have the snapshot are skipped, so the result is 0 even if none had it. The
// first failed deletion ends the walk, and what was deleted before it stays deleted.
int bdrv_all_delete_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    assert(zuvo_in_main_thread());
    // The drain spans the whole walk because bdrv_snapshot_delete asserts that its node is
    // quiesced.
    bdrv_drain_all_begin();
    bdrv_graph_rdlock_main_loop();
    GList *all_bdrvs = nullptr;
    int ret = bdrv_all_get_snapshot_devices(has_devices, devices, &all_bdrvs, errp);
    // If the list could not be built, ret is already negative and the loop does not run, but the
    // lock and the drain are still released below.
    for (GList *it = all_bdrvs; ret == 0 && it; it = it->next) {
        BlockDriverState *bs = static_cast<BlockDriverState *>(it->data);
        ZUVOSnapshotInfo sn;
        if (!takes_part(bs, has_devices) || bdrv_snapshot_find(bs, &sn, name) < 0) {
            continue;
        }
        // Id and name both come from the entry just found, which keeps another snapshot that
        // shares only one of them from being taken instead.
        ret = bdrv_snapshot_delete(bs, sn.id_str, sn.name, errp);
        if (ret < 0) {
            error_prepend(errp, "Could not delete snapshot '%s' on '%s': ", name,
                          bdrv_get_device_or_node_name(bs));
        }
    }
    g_list_free(all_bdrvs);
    bdrv_graph_rdunlock_main_loop();
    bdrv_drain_all_end();
    return ret;
}

// Loads the nodes one after another and stops at the first failure. Nodes loaded before that keep
// the snapshot's content, so a result of -1 can leave the machine's disks at different states.
int bdrv_all_goto_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    assert(zuvo_in_main_thread());
    GList *all_bdrvs = nullptr;
    // In contrast to the other whole-machine operations, the read lock is not held over the loop,
    // but taken for the list and again for each test, and is free whenever bdrv_snapshot_goto
    // runs.
    bdrv_graph_rdlock_main_loop();
    int ret = bdrv_all_get_snapshot_devices(has_devices, devices, &all_bdrvs, errp);
    bdrv_graph_rdunlock_main_loop();
    if (ret < 0) {
        return -1;
    }
    for (GList *it = all_bdrvs; it; it = it->next) {
        BlockDriverState *bs = static_cast<BlockDriverState *>(it->data);
        bdrv_graph_rdlock_main_loop();
        bool part = takes_part(bs, has_devices);
        bdrv_graph_rdunlock_main_loop();
        // The load may reopen the node, which takes the write lock.
        if (part && bdrv_snapshot_goto(bs, name, errp) < 0) {
            error_prepend(errp, "Could not load snapshot '%s' on '%s': ", name,
                          bdrv_get_device_or_node_name(bs));
            g_list_free(all_bdrvs);
            return -1;
        }
    }
    g_list_free(all_bdrvs);
    return 0;
}

// How many taking part nodes hold a snapshot of NAME, out of how many;
// false with an error when the node set cannot be built.
static bool bdrv_all_count_snapshot(const char *name, bool has_devices, strList *devices,
                                    int *holding, int *taking_part, Error **errp)
{
    RdlockMainLoop lock;
    GList *all_bdrvs = nullptr;
    if (bdrv_all_get_snapshot_devices(has_devices, devices, &all_bdrvs, errp) < 0) {
        return false;
    }
    *holding = *taking_part = 0;
    // A node whose snapshot table cannot be read counts like one without the snapshot. With three
    // nodes of which two have it, holding ends as 2 and taking_part as 3.
    for (GList *it = all_bdrvs; it; it = it->next) {
        BlockDriverState *bs = static_cast<BlockDriverState *>(it->data);
        ZUVOSnapshotInfo sn;
        if (takes_part(bs, has_devices)) {
            ++*taking_part;
            *holding += bdrv_snapshot_find(bs, &sn, name) == 0;
        }
    }
    g_list_free(all_bdrvs);
    return true;
}

int bdrv_all_has_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    assert(zuvo_in_main_thread());
    int holding, taking_part;
    if (!bdrv_all_count_snapshot(name, has_devices, devices, &holding, &taking_part, errp)) {
        return -1;
    }
    // Two of three gives 0 and three of three gives 1. Zero of zero gives 1 too, so this answer
    // alone does not prove that the snapshot exists somewhere.
    return holding == taking_part ? 1 : 0;
}

int bdrv_all_any_has_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    assert(zuvo_in_main_thread());
    int holding, taking_part;
    if (!bdrv_all_count_snapshot(name, has_devices, devices, &holding, &taking_part, errp)) {
        return -1;
    }
    // Two of three gives 1 here, and zero of zero gives 0.
    return holding > 0 ? 1 : 0;
}

// The caller's sn is changed on the way: its vm_state_size is set anew for each node, so
// afterwards it holds the value for the last node tried. After a failure, the snapshots already
// created on earlier nodes remain.
int bdrv_all_create_snapshot(ZUVOSnapshotInfo *sn, BlockDriverState *vm_state_bs,
                             uint64_t vm_state_size, bool has_devices, strList *devices,
                             Error **errp)
{
    assert(zuvo_in_main_thread());
    RdlockMainLoop lock;
    GList *all_bdrvs = nullptr;
    if (bdrv_all_get_snapshot_devices(has_devices, devices, &all_bdrvs, errp) < 0) {
        return -1;
    }
    int ret = 0;
    for (GList *it = all_bdrvs; it; it = it->next) {
        BlockDriverState *bs = static_cast<BlockDriverState *>(it->data);
        if (!takes_part(bs, has_devices)) {
            continue;
        }
        // Only one image holds the machine state.
        sn->vm_state_size = bs == vm_state_bs ? vm_state_size : 0;
        if (bdrv_snapshot_create(bs, sn) < 0) {
            error_setg(errp, "Could not create snapshot '%s' on '%s'", sn->name,
                       bdrv_get_device_or_node_name(bs));
            ret = -1;
            break;
        }
    }
    g_list_free(all_bdrvs);
    return ret;
}

// Without a name, the first suitable node in list order is taken. With a name, only that node will
// do, and no other is put in its place when it turns out to be unsuitable.
BlockDriverState *bdrv_all_find_vmstate_bs(const char *vmstate_bs, bool has_devices,
                                           strList *devices, Error **errp)
{
    assert(zuvo_in_main_thread());
    RdlockMainLoop lock;
    GList *all_bdrvs = nullptr;
    if (bdrv_all_get_snapshot_devices(has_devices, devices, &all_bdrvs, errp) < 0) {
        return nullptr;
    }
    BlockDriverState *found = nullptr;
    bool named_seen = false;
    for (GList *it = all_bdrvs; it; it = it->next) {
        BlockDriverState *bs = static_cast<BlockDriverState *>(it->data);
        bool suitable = takes_part(bs, has_devices) && bdrv_can_snapshot(bs);
        if (vmstate_bs) {
            if (!strcmp(bdrv_get_node_name(bs), vmstate_bs)) {
                // The search ends at the named node even if it is unsuitable. named_seen then
                // selects the message that it does not support snapshots over the one that it does
                // not exist.
                named_seen = true;
                found = suitable ? bs : nullptr;
                break;
            }
        } else if (suitable) {
            found = bs;
            break;
        }
    }
    g_list_free(all_bdrvs);
    if (!found) {
        if (!vmstate_bs) {
            error_setg(errp, "no block device can store vmstate for snapshot");
        } else if (named_seen) {
            error_setg(errp, "vmstate block device '%s' does not support snapshots", vmstate_bs);
        } else {
            error_setg(errp, "vmstate block device '%s' does not exist", vmstate_bs);
        }
    }
    return found;
}
