// Reopening nodes.  Options of a queued node come, highest first, from the
// call, from what was set explicitly before, from the parent, and (when old
// options are kept) from the node's current options.  A reopen prepares
// every entry in queue order, refreshes the permissions with the queue's
// flags counting, then commits in reverse order (children first) or aborts
// the prepared entries; "backing" and "file" changes go through the same
// transaction as the permissions.
#include "util/osdep.h"
#include "block/block-reopen.h"
#include "block/block.h"
#include "block/block-chain.h"
#include "block/block-io.h"
#include "block/block-options.h"
#include "block/graph-lock.h"
#include "block/zdict.h"
#include "system/bzl.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/option.h"
#include "util/transactions.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"

#include <glib.h>

// ---- The queue ----

static BlockReopenQueue *bdrv_reopen_queue_child(BlockReopenQueue *bs_queue, BlockDriverState *bs,
                                                 ZDict *options, const BdrvChildClass *klass,
                                                 BdrvChildRole role, bool parent_is_format,
                                                 ZDict *parent_options, int parent_flags,
                                                 bool keep_old_opts)
{
    // Adds BS to the queue, or merges into the entry it already has, then recurses into the
    // children that were created with it. A child queued for the first time here lands behind its
    // parent, and the reverse order of the commit relies on that. OPTIONS is taken over: the entry
    // stores it, so the caller must not release it.
    assert(bs);
    assert(zuvo_in_main_thread());
    // The caller drains: no request may see half the new options.
    assert(bs->quiesce_counter > 0);

    // A null queue starts a new one. The first call of a series passes null, later calls pass what
    // the first one returned.
    if (!bs_queue) {
        bs_queue = g_new0(BlockReopenQueue, 1);
        ZTAILQ_INIT(bs_queue);
    }
    // Children without options of their own arrive with null; the steps below still merge
    // explicit, inherited and old values into the empty dictionary.
    if (!options) {
        options = zdict_new();
    }

    BlockReopenQueueEntry *bs_entry;
    ZTAILQ_FOREACH(bs_entry, bs_queue, entry)
    {
        // The loop leaves bs_entry null when it runs to the end, and the code below reads that as
        // "not queued yet".
        if (bs == bs_entry->state.bs) {
            break;
        }
    }

    // What was set explicitly before is not overridden by inheritance.
    if (bs_entry || keep_old_opts) {
        // A node queued twice goes on from the explicit options of its entry, not of the node, so
        // the settings of the earlier call survive. Example: one call sets "read-only", the next
        // sets "discard"; the entry ends up with both. The join works on a clone, so the
        // dictionary that the entry or the node still holds stays as it is.
        ZDict *old_options =
            zdict_clone_shallow(bs_entry ? bs_entry->state.explicit_options : bs->explicit_options);
        bdrv_join_options(bs, options, old_options);
        zobject_unref(old_options);
    }

    // The snapshot is taken before inherited and old options come in, so that those are not
    // mistaken for explicit choices later. The commit makes it bs->explicit_options, where the
    // next reopen starts from.
    ZDict *explicit_options = zdict_clone_shallow(options);

    int flags;
    // Below a parent the flags start from zero and are derived from the parent's new flags and
    // options. The top node has nothing to derive from and starts with its current flags; its
    // KLASS is null, so the callback must stay inside this branch.
    if (parent_options) {
        flags = 0;
        klass->inherit_options(role, parent_is_format, &flags, options, parent_flags,
                               parent_options);
    } else {
        flags = bdrv_get_flags(bs);
    }

    // Old values come in after the inheritance, so that a changed option of the parent reaches the
    // child instead of being held back by the child's former value.
    if (keep_old_opts) {
        ZDict *old_options = zdict_clone_shallow(bs->options);
        bdrv_join_options(bs, options, old_options);
        zobject_unref(old_options);
    }

    // Absorbing takes the options it knows out of the dictionary. A throwaway copy is parsed, so
    // that OPTIONS stays complete for the entry and the children.
    ZDict *options_copy = zdict_clone_shallow(options);
    ZuvoOpts *opts = zuvo_opts_create(&bdrv_runtime_opts, nullptr, false, &error_abort);
    zuvo_opts_absorb_zdict(opts, options_copy, nullptr);
    update_flags_from_options(&flags, opts);
    zuvo_opts_del(opts);
    zobject_unref(options_copy);

    // As an open would: no protocol lookup, and writable means allowed to be.
    flags &= ~BDRV_OPEN_PROTOCOL;
    if (flags & BDRV_OPEN_READ_WRITE) {
        flags |= BDRV_OPEN_ALLOW_READ_WRITE;
    }

    // A repeated node keeps its place in the queue. Its two dictionaries are dropped, since the
    // merged ones computed above replace them.
    if (!bs_entry) {
        bs_entry = g_new0(BlockReopenQueueEntry, 1);
        ZTAILQ_INSERT_TAIL(bs_queue, bs_entry, entry);
    } else {
        zobject_unref(bs_entry->state.options);
        zobject_unref(bs_entry->state.explicit_options);
    }
    bs_entry->state.bs = bs;
    bs_entry->state.options = options;
    bs_entry->state.explicit_options = explicit_options;
    bs_entry->state.flags = flags;

    // Without the old options a missing "backing" would mean "none",
    // which a reopen does not allow silently.
    if (!keep_old_opts) {
        // Either key counts as an answer about the backing file; other "backing." keys alone do
        // not. This has to be read before the loop over the children, which moves the "backing."
        // keys out of OPTIONS. Prepare turns the flag into an error if the node has a backing
        // file.
        bs_entry->state.backing_missing =
            !zdict_haskey(options, "backing") && !zdict_haskey(options, "backing.driver");
    }

    // A node without a driver is still queued, but its children are not walked, because the
    // recursion reads bs->drv. Prepare then refuses the entry with -ENOMEDIUM.
    if (!bs->drv) {
        return bs_queue;
    }

    BdrvChild *child;
    ZLIST_FOREACH(child, &bs->children, next)
    {
        // Children referenced by name were not created with this node and
        // are not reopened through it.
        if (child->bs->inherits_from != bs) {
            // Options with the prefix of such a child stay in the parent's dictionary, where the
            // checks in prepare meet them.
            continue;
        }

        ZDict *new_child_options = nullptr;
        bool child_keep_old = keep_old_opts;
        if (zdict_haskey(options, child->name)) {
            // A "backing" of null yields no string. g_strcmp0 accepts the null pointer and finds
            // it different from the node name, so the old child is skipped.
            const char *childref = zdict_get_try_str(options, child->name);
            // Another node (or none) takes its place: leave it alone.
            if (g_strcmp0(childref, child->bs->node_name)) {
                continue;
            }
            // The child is confirmed by name, without options of its own. It keeps its present
            // ones even when the parent's reopen drops what it leaves out.
            child_keep_old = true;
        } else {
            char *child_key_dot = g_strdup_printf("%s.", child->name);
            // For the child "file" the prefix is "file.", so "file.read-only" leaves both
            // dictionaries of the parent and reaches the child as "read-only". The entry shares
            // these dictionaries, so the removal counts there too: otherwise prepare would treat a
            // child's option as one of the parent.
            zdict_extract_subzdict(explicit_options, nullptr, child_key_dot);
            zdict_extract_subzdict(options, &new_child_options, child_key_dot);
            g_free(child_key_dot);
        }

        // The child inherits from the options and flags just computed, not from the parent's
        // current ones. bs_queue is not null by now, so the call returns the same pointer and the
        // result can be dropped.
        bdrv_reopen_queue_child(bs_queue, child->bs, new_child_options, child->klass, child->role,
                                bs->drv->is_format, options, flags, child_keep_old);
    }
    return bs_queue;
}

// Starts or extends a queue. The first call begins the drain that bdrv_reopen_queue_child asserts,
// later ones do not, so begin and end stay paired. The queue must therefore end in
// bdrv_reopen_multiple or bdrv_reopen_queue_free, or the nodes stay drained. OPTIONS is taken over
// and may be null.
BlockReopenQueue *bdrv_reopen_queue(BlockReopenQueue *bs_queue, BlockDriverState *bs,
                                    ZDict *options, bool keep_old_opts)
{
    assert(zuvo_in_main_thread());
    if (!bs_queue) {
        // Ended by bdrv_reopen_queue_free.
        bdrv_drain_all_begin();
    }
    bdrv_graph_rdlock_main_loop();
    BlockReopenQueue *queue = bdrv_reopen_queue_child(bs_queue, bs, options, nullptr, 0, false,
                                                      nullptr, 0, keep_old_opts);
    bdrv_graph_rdunlock_main_loop();
    return queue;
}

// Releases the entries and ends the drain begun with the queue. Null returns before that, as no
// drain belongs to it. After a commit the node's dictionaries survive, because the commit took
// references of its own.
void bdrv_reopen_queue_free(BlockReopenQueue *bs_queue)
{
    assert(zuvo_in_main_thread());
    if (!bs_queue) {
        return;
    }
    BlockReopenQueueEntry *bs_entry, *next;
    ZTAILQ_FOREACH_SAFE(bs_entry, bs_queue, entry, next)
    {
        zobject_unref(bs_entry->state.explicit_options);
        zobject_unref(bs_entry->state.options);
        g_free(bs_entry);
    }
    g_free(bs_queue);
    bdrv_drain_all_end();
}

// ---- Preparing one node ----

// Options a node keeps although a reopen leaves them out: the common ones
// and the driver's mutable ones.
static int bdrv_reset_options_allowed(BlockDriverState *bs, const ZDict *new_opts, Error **errp)
{
    // The list ends in null, as g_strv_contains expects. "driver" is not in it: a reopen that
    // drops the old options has to repeat the driver if the node's options hold it and the driver
    // does not list it as mutable.
    static const char *const common_options[] = {
        "node-name",         BDRV_OPT_DISCARD,   BDRV_OPT_CACHE_DIRECT,   BDRV_OPT_CACHE_NO_FLUSH,
        BDRV_OPT_READ_ONLY, BDRV_OPT_AUTO_READ_ONLY, "detect-zeroes", nullptr,
    };
    // When the old options were kept, the queue already copied them into the new set. The loop
    // matters mainly for a reopen that drops them.
    for (const ZDictEntry *e = zdict_first(bs->options); e; e = zdict_next(bs->options, e)) {
        if (zdict_haskey(new_opts, e->key) ||
            g_strv_contains(const_cast<const char *const *>(common_options), e->key) ||
            (bs->drv->mutable_opts && g_strv_contains(bs->drv->mutable_opts, e->key))) {
            continue;
        }
        error_setg(errp, "Option '%s' cannot be reset to its default value", e->key);
        return -EINVAL;
    }
    return 0;
}

// Turns a "backing" or "file" option into a graph change recorded in TRAN. Returns 0 if the key is
// absent, the child stays or the swap worked, else a negative errno. Permissions are not refreshed
// here: bdrv_reopen_multiple does that once for the whole queue, using the old child recorded in
// the state.
static int bdrv_reopen_parse_file_or_backing(BDRVReopenState *reopen_state, bool is_backing,
                                             Transaction *tran, Error **errp)
{
    BlockDriverState *bs = reopen_state->bs;
    const char *child_name = is_backing ? "backing" : "file";

    ZObject *value = zdict_get(reopen_state->options, child_name);
    if (!value) {
        return 0;
    }

    bdrv_graph_rdlock_main_loop();
    BlockDriverState *new_child_bs = nullptr;
    int ret = 0;
    switch (zobject_type(value)) {
    case ZTYPE_ZNULL:
        // The schema gives "file" no null form.
        assert(is_backing);
        // new_child_bs stays null, which asks for the backing child to be detached.
        break;
    case ZTYPE_ZSTRING: {
        const char *str = zstring_get_str(zobject_to(ZString, value));
        new_child_bs = bdrv_lookup_bs(nullptr, str, errp);
        if (!new_child_bs) {
            ret = -EINVAL;
            goto out_rdlock;
        }
        // The search goes down from the new child. If it meets BS, the new edge would close a loop
        // and recursive walks over the children would not end. A node counts as its own descendant
        // here, so naming BS itself is refused too.
        if (bdrv_recurse_has_child(new_child_bs, bs)) {
            error_setg(errp, "Making '%s' a %s child of '%s' would create a cycle", str,
                       child_name, bs->node_name);
            ret = -EINVAL;
            goto out_rdlock;
        }
        break;
    }
    default:
        // The options are flat: a child is a name or null.
        g_assert_not_reached();
    }

    {
        // The inner block keeps these variables out of the way of the gotos above, since C++
        // forbids a jump past an initialisation into its scope.
        BdrvChild *old = is_backing ? bs->backing : bs->file;
        BlockDriverState *old_child_bs = old ? old->bs : nullptr;
        // Naming the current child succeeds with nothing to do, as does null when no child is
        // attached; ret is still 0.
        if (old_child_bs == new_child_bs) {
            goto out_rdlock;
        }
        if (old_child_bs) {
            // Naming the node below an implicit filter also means the present child, so the filter
            // stays in place.
            if (bdrv_skip_implicit_filters(old_child_bs) == new_child_bs) {
                goto out_rdlock;
            }
            if (old_child_bs->implicit) {
                error_setg(errp, "Cannot replace implicit %s child of %s", child_name,
                           bs->node_name);
                ret = -EPERM;
                goto out_rdlock;
            }
        }
        if (bs->drv->is_filter && !old_child_bs) {
            // A filter has exactly the child of its kind.
            error_setg(errp, "'%s' is a %s filter node that does not support a %s child",
                       bs->node_name, bs->drv->format_name, child_name);
            ret = -EINVAL;
            goto out_rdlock;
        }

        // Recorded only once a swap is really attempted: bdrv_reopen_multiple adds a node found
        // here to those whose permissions it refreshes.
        if (is_backing) {
            reopen_state->old_backing_bs = old_child_bs;
        } else {
            reopen_state->old_file_bs = old_child_bs;
        }
        if (old_child_bs) {
            // The swap may drop the edge that kept the old child alive; this reference holds it
            // until its drained section has ended.
            bdrv_ref(old_child_bs);
            bdrv_drained_begin(old_child_bs);
        }

        bdrv_graph_rdunlock_main_loop();
        bdrv_graph_wrlock();
        ret = bdrv_set_file_or_backing_noperm(bs, new_child_bs, is_backing, tran, errp);
        bdrv_graph_wrunlock();

        if (old_child_bs) {
            bdrv_drained_end(old_child_bs);
            bdrv_unref(old_child_bs);
        }
        // Returns directly because the read lock is already released; out_rdlock would release it
        // a second time.
        return ret;
    }

out_rdlock:
    bdrv_graph_rdunlock_main_loop();
    return ret;
}

// Whether NEW_VALUE under KEY changes nothing: equal values of one type,
// or the name of the node the child of that name already points at.
static bool bdrv_reopen_option_unchanged(BlockDriverState *bs, const char *key,
                                         ZObject *new_value)
{
    // A string may name a child's node. If the child "file" points at "node0", then "file" set to
    // "node0" changes nothing, yet comparing with bs->options would miss that: the commit removes
    // child names from there.
    if (zobject_type(new_value) == ZTYPE_ZSTRING) {
        BdrvChild *child;
        ZLIST_FOREACH(child, &bs->children, next)
        {
            if (!strcmp(child->name, key)) {
                break;
            }
        }
        if (child &&
            !strcmp(child->bs->node_name, zstring_get_str(zobject_to(ZString, new_value)))) {
            return true;
        }
    }
    return zobject_is_equal(new_value, zdict_get(bs->options, key));
}

// Does for one entry whatever can fail. Generic options come first, then the driver, then the
// child changes, and at the end the leftovers are compared with the current options. On failure it
// undoes the driver's part itself but leaves the child changes to the caller's tran_abort. On
// success the entry has its full options back for the commit.
static int bdrv_reopen_prepare(BDRVReopenState *reopen_state, BlockReopenQueue *queue,
                               Transaction *change_child_tran, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *bs = reopen_state->bs;
    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_setg(errp, "Block node '%s' has no driver left to reopen",
                   bdrv_get_device_or_node_name(bs));
        return -ENOMEDIUM;
    }

    // The parsing below takes options out as it handles them.
    ZDict *orig_reopen_opts = zdict_clone_shallow(reopen_state->options);
    ZuvoOpts *opts = zuvo_opts_create(&bdrv_runtime_opts, nullptr, false, &error_abort);
    Error *local_err = nullptr;
    char *discard = nullptr;
    bool drv_prepared = false;
    int ret = -1;

    if (!zuvo_opts_absorb_zdict(opts, reopen_state->options, errp)) {
        ret = -EINVAL;
        goto error;
    }

    {
        // The queue computed the flags already; this only marks the
        // generic options as handled.
        int old_flags = reopen_state->flags;
        update_flags_from_options(&reopen_state->flags, opts);
        assert(old_flags == reopen_state->flags);
    }

    // Taking "discard" out of OPTS keeps it from being written back below, so a new value is
    // accepted. What remains in OPTS is written back and must match the current value.
    discard = zuvo_opt_get_del(opts, BDRV_OPT_DISCARD);
    if (discard && bdrv_parse_discard_flags(discard, &reopen_state->flags) != 0) {
        error_setg(errp, "Invalid discard option");
        ret = -EINVAL;
        goto error;
    }

    // The flags passed in must already hold the result of "discard", hence the order. The value
    // waits in the state until the commit.
    reopen_state->detect_zeroes = bdrv_parse_detect_zeroes(opts, reopen_state->flags, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
        goto error;
    }

    // The rest must stay unchanged: it is compared at the end.
    zuvo_opts_to_zdict(opts, reopen_state->options);

    // Copy-on-read writes the data it fetched into the node, which a read-only node cannot take.
    if (!(reopen_state->flags & BDRV_OPEN_READ_WRITE) && bs->copy_on_read) {
        error_setg(errp, "Can't set node '%s' to r/o with copy-on-read enabled",
                   bdrv_get_device_or_node_name(bs));
        ret = -EINVAL;
        goto error;
    }

    if (!drv->bdrv_reopen_prepare) {
        error_setg(errp, "Block format '%s' used by node '%s' does not support reopening files",
                   drv->format_name, bdrv_get_device_or_node_name(bs));
        ret = -1;
        goto error;
    }

    // Has to run before the driver's prepare, which takes its options out of the dictionary:
    // afterwards they would look as if the caller had left them out.
    ret = bdrv_reset_options_allowed(bs, reopen_state->options, errp);
    if (ret) {
        goto error;
    }

    ret = drv->bdrv_reopen_prepare(reopen_state, queue, &local_err);
    if (ret) {
        if (local_err) {
            error_propagate(errp, local_err);
        } else {
            // The driver failed without a message of its own. The filename is refreshed first, so
            // that the generic message names the current image.
            bdrv_graph_rdlock_main_loop();
            bdrv_refresh_filename(bs);
            bdrv_graph_rdunlock_main_loop();
            error_setg(errp, "failed while preparing to reopen image '%s'", bs->filename);
        }
        goto error;
    }
    drv_prepared = true;

    // A node with a backing file must be told what to do with it.
    if (drv->supports_backing && reopen_state->backing_missing &&
        (bs->backing || bs->backing_file[0])) {
        error_setg(errp, "backing is missing for '%s'", bs->node_name);
        ret = -EINVAL;
        goto error;
    }

    ret = bdrv_reopen_parse_file_or_backing(reopen_state, true, change_child_tran, errp);
    if (ret < 0) {
        goto error;
    }
    // The change is handled. Left in place, the new name would fail the comparison below, which
    // accepts just the current value.
    zdict_del(reopen_state->options, "backing");

    ret = bdrv_reopen_parse_file_or_backing(reopen_state, false, change_child_tran, errp);
    if (ret < 0) {
        goto error;
    }
    zdict_del(reopen_state->options, "file");

    bdrv_graph_rdlock_main_loop();
    for (const ZDictEntry *e = zdict_first(reopen_state->options); e;
         e = zdict_next(reopen_state->options, e)) {
        if (!bdrv_reopen_option_unchanged(bs, e->key, e->value)) {
            error_setg(errp, "Cannot change the option '%s'", e->key);
            ret = -EINVAL;
            break;
        }
    }
    bdrv_graph_rdunlock_main_loop();
    if (ret < 0) {
        goto error;
    }

    ret = 0;
    // The commit makes this dictionary bs->options, so it must be the full set and not the one
    // worn down by the parsing. The extra reference balances the release of orig_reopen_opts
    // below.
    zobject_unref(reopen_state->options);
    reopen_state->options = zobject_ref(orig_reopen_opts);

// Success passes through here as well for the cleanup; ret is 0 then, so the driver's abort is
// skipped.
error:
    // The queue aborts only entries whose whole prepare succeeded.
    if (ret < 0 && drv_prepared && drv->bdrv_reopen_abort) {
        drv->bdrv_reopen_abort(reopen_state);
    }
    zuvo_opts_del(opts);
    zobject_unref(orig_reopen_opts);
    g_free(discard);
    return ret;
}

// Makes the prepared state the node's own. It returns nothing, so whatever can be refused has to
// be refused in prepare. The driver's callback goes first and still finds the old options and
// flags in BS.
static void bdrv_reopen_commit(BDRVReopenState *reopen_state)
{
    BlockDriverState *bs = reopen_state->bs;
    BlockDriver *drv = bs->drv;
    assert(drv);

    if (drv->bdrv_reopen_commit) {
        drv->bdrv_reopen_commit(reopen_state);
    }

    bdrv_graph_rdlock_main_loop();
    zobject_unref(bs->explicit_options);
    zobject_unref(bs->options);
    bs->explicit_options = zobject_ref(reopen_state->explicit_options);
    bs->options = zobject_ref(reopen_state->options);
    bs->open_flags = reopen_state->flags;
    bs->detect_zeroes = reopen_state->detect_zeroes;

    // Child references are edges now, not options.
    BdrvChild *child;
    ZLIST_FOREACH(child, &bs->children, next)
    {
        zdict_del(bs->explicit_options, child->name);
        zdict_del(bs->options, child->name);
    }
    // A detached backing child is no longer in the list above.
    zdict_del(bs->explicit_options, "backing");
    zdict_del(bs->options, "backing");

    bdrv_refresh_limits(bs, nullptr, nullptr);
    bdrv_graph_rdunlock_main_loop();
    bdrv_refresh_total_sectors(bs, bs->total_sectors);
}

// Undoes the driver's part of a fully prepared entry. The node's options and flags need no undo,
// since they are first written in the commit.
static void bdrv_reopen_abort(BDRVReopenState *reopen_state)
{
    BlockDriver *drv = reopen_state->bs->drv;
    assert(drv);
    if (drv->bdrv_reopen_abort) {
        drv->bdrv_reopen_abort(reopen_state);
    }
}

// ---- The whole reopen ----

int bdrv_reopen_multiple(BlockReopenQueue *bs_queue, Error **errp)
{
    // Applies the queue as a whole: a failure before the first commit rolls back every prepared
    // entry. The queue is freed and its drain ended on success and failure alike, so the caller
    // must not touch it again.
    assert(zuvo_get_current_aio_context() == zuvo_get_aio_context());
    assert(bs_queue);
    assert(zuvo_in_main_thread());

    Transaction *tran = tran_new();
    GSList *refresh_list = nullptr;
    BlockReopenQueueEntry *bs_entry;
    int ret = -1;

    ZTAILQ_FOREACH(bs_entry, bs_queue, entry)
    {
        // Flushing comes before the first prepare, so that a failed write-out leaves no driver or
        // graph change to undo.
        ret = bdrv_flush(bs_entry->state.bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Error flushing drive");
            goto abort;
        }
    }

    ZTAILQ_FOREACH(bs_entry, bs_queue, entry)
    {
        assert(bs_entry->state.bs->quiesce_counter > 0);
        ret = bdrv_reopen_prepare(&bs_entry->state, bs_queue, tran, errp);
        if (ret < 0) {
            goto abort;
        }
        // Set after success: an entry whose prepare failed has already undone its driver's part
        // and must not be aborted again below.
        bs_entry->prepared = true;
    }

    // The children a new "backing" or "file" replaces lose a parent: their
    // permissions shrink with the others'.
    ZTAILQ_FOREACH(bs_entry, bs_queue, entry)
    {
        BDRVReopenState *state = &bs_entry->state;
        refresh_list = g_slist_prepend(refresh_list, state->bs);
        if (state->old_backing_bs) {
            refresh_list = g_slist_prepend(refresh_list, state->old_backing_bs);
        }
        if (state->old_file_bs) {
            refresh_list = g_slist_prepend(refresh_list, state->old_file_bs);
        }
    }

    bdrv_graph_rdlock_main_loop();
    // Waits until the whole queue is prepared, because a parent and its child may change together,
    // for example both to read-write. Checked one by one, the new needs of the first would meet
    // the old flags of the second. It is also the last step that can fail.
    ret = bdrv_list_refresh_perms(refresh_list, bs_queue, tran, errp);
    bdrv_graph_rdunlock_main_loop();
    if (ret < 0) {
        goto abort;
    }

    // Children were queued after the parents that queued them: they go first.
    ZTAILQ_FOREACH_REVERSE(bs_entry, bs_queue, entry)
    {
        bdrv_reopen_commit(&bs_entry->state);
    }

    bdrv_graph_wrlock();
    tran_commit(tran);
    bdrv_graph_wrunlock();

    // These callbacks run after the transaction is committed and the write lock released, so a
    // driver finds the final graph here.
    ZTAILQ_FOREACH_REVERSE(bs_entry, bs_queue, entry)
    {
        BlockDriverState *bs = bs_entry->state.bs;
        if (bs->drv->bdrv_reopen_commit_post) {
            bs->drv->bdrv_reopen_commit_post(&bs_entry->state);
        }
    }
    ret = 0;
    goto cleanup;

abort:
    // The graph is restored before the drivers' abort callbacks run, so these find the old
    // children in place.
    bdrv_graph_wrlock();
    tran_abort(tran);
    bdrv_graph_wrunlock();
    ZTAILQ_FOREACH(bs_entry, bs_queue, entry)
    {
        if (bs_entry->prepared) {
            bdrv_reopen_abort(&bs_entry->state);
        }
    }

cleanup:
    g_slist_free(refresh_list);
    bdrv_reopen_queue_free(bs_queue);
    return ret;
}

// Reopens one node together with the children created with it. OPTS is taken over, and
// bdrv_reopen_multiple frees the queue, so nothing is left to release here.
int bdrv_reopen(BlockDriverState *bs, ZDict *opts, bool keep_old_opts, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockReopenQueue *queue = bdrv_reopen_queue(nullptr, bs, opts, keep_old_opts);
    return bdrv_reopen_multiple(queue, errp);
}

// The old options are kept, so the call lays a single setting over them.
int bdrv_reopen_set_read_only(BlockDriverState *bs, bool read_only, Error **errp)
{
    assert(zuvo_in_main_thread());
    ZDict *opts = zdict_new();
    zdict_put_bool(opts, BDRV_OPT_READ_ONLY, read_only);
    return bdrv_reopen(bs, opts, true, errp);
}
