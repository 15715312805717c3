// The block layer's graph operations: node references, drained sections
// and in-flight counting, permissions, edges and operation blockers.  Every
// operation that changes the graph runs in the main thread.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "block/co-wrapper.h"

// ---- Nodes and references ----
BlockDriverState *bdrv_new(void);
void bdrv_ref(BlockDriverState *bs);
void bdrv_unref(BlockDriverState *bs);
// Drops the reference from a main-loop bottom half: for holders of the
// write lock, which must not close a node themselves.
void bdrv_schedule_unref(BlockDriverState *bs);
bool bdrv_is_inactive(BlockDriverState *bs);
// At shutdown, once no job is left: every owner releases its nodes.
void bdrv_close_all(void);
int bdrv_activate(BlockDriverState *bs, Error **errp);
void bdrv_activate_all(Error **errp);
int coroutine_fn bdrv_co_invalidate_cache(BlockDriverState *bs, Error **errp);
int co_wrapper_mixed_bdrv_rdlock bdrv_invalidate_cache(BlockDriverState *bs, Error **errp);
// The caller drains BS.
int bdrv_inactivate(BlockDriverState *bs, Error **errp);
int bdrv_inactivate_all(void);
// The main-loop forms for coroutines.
int coroutine_fn no_co_wrapper_bdrv_rdlock bdrv_co_activate(BlockDriverState *bs, Error **errp);
void coroutine_fn no_co_wrapper bdrv_co_unref(BlockDriverState *bs);
void coroutine_fn no_co_wrapper_bdrv_wrlock bdrv_co_unref_child(BlockDriverState *parent,
                                                                BdrvChild *child);
// Iterates over every node; null starts, null ends.
BlockDriverState *bdrv_next_all_states(BlockDriverState *bs);
// The same over the named nodes, in naming order.
BlockDriverState *bdrv_next_node(BlockDriverState *bs);
BlockDriverState *bdrv_find_node(const char *node_name);
// By backend name first (its medium, with no fall-back to the node name),
// then by node name; null with an error when neither is found.
BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp);
const char *bdrv_get_node_name(const BlockDriverState *bs);
// The whole graph for debugging: backends, jobs and named nodes with the
// edges below each; never fails.
XDbgBlockGraph *bdrv_get_xdbg_block_graph(Error **errp);

// ---- In-flight counting and drained sections ----
void bdrv_inc_in_flight(BlockDriverState *bs);
void bdrv_dec_in_flight(BlockDriverState *bs);
void bdrv_wakeup(BlockDriverState *bs);
void bdrv_drained_begin(BlockDriverState *bs);
void bdrv_do_drained_begin_quiesce(BlockDriverState *bs, BdrvChild *parent);
void bdrv_drained_end(BlockDriverState *bs);
void bdrv_drain(BlockDriverState *bs);
bool bdrv_drain_poll(BlockDriverState *bs, BdrvChild *ignore_parent, bool ignore_bds_parents);
void bdrv_parent_drained_begin_single(BdrvChild *c);
void bdrv_parent_drained_end_single(BdrvChild *c);
bool bdrv_parent_drained_poll_single(BdrvChild *c);
void bdrv_drain_all_begin_nopoll(void);
void bdrv_drain_all_begin(void);
void bdrv_drain_all_end(void);
void bdrv_drain_all_end_quiesce(BlockDriverState *bs);
void bdrv_drain_all(void);
// Open drain-all sections.
unsigned int bdrv_drain_all_sections(void);

void bdrv_aio_cancel(BlockAIOCB *acb);
void bdrv_aio_cancel_async(BlockAIOCB *acb);

// ---- Permissions ----
void bdrv_get_cumulative_perm(BlockDriverState *bs, uint64_t *perm, uint64_t *shared_perm);
char *bdrv_perm_names(uint64_t perm);
uint64_t bdrv_zapi_perm_to_blk_perm(BlockPermission zapi_perm);
void bdrv_child_perm(BlockDriverState *bs, BlockDriverState *child_bs, BdrvChild *c,
                     BdrvChildRole role, BlockReopenQueue *reopen_queue, uint64_t parent_perm,
                     uint64_t parent_shared, uint64_t *nperm, uint64_t *nshared);
void bdrv_default_perms(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                        BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                        uint64_t *nperm, uint64_t *nshared);
// The nodes below BS, each in front of every node below it.
GSList *bdrv_topological_dfs(GSList *list, GHashTable *found, BlockDriverState *bs);
[[nodiscard]] int bdrv_refresh_perms(BlockDriverState *bs, Transaction *tran, Error **errp);
[[nodiscard]] int bdrv_list_refresh_perms(GSList *list, BlockReopenQueue *q, Transaction *tran,
                                          Error **errp);
int bdrv_child_try_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Error **errp);
int bdrv_child_refresh_perms(BlockDriverState *bs, BdrvChild *c, Error **errp);
bool bdrv_is_writable_after_reopen(BlockDriverState *bs, BlockReopenQueue *q);

// ---- Edges ----
extern const BdrvChildClass child_of_bds;

BdrvChild *bdrv_attach_child_common(BlockDriverState *child_bs, const char *child_name,
                                    const BdrvChildClass *child_class, BdrvChildRole child_role,
                                    uint64_t perm, uint64_t shared_perm, void *opaque,
                                    Transaction *tran, Error **errp);
BdrvChild *bdrv_attach_child_noperm(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                                    const char *child_name, const BdrvChildClass *child_class,
                                    BdrvChildRole child_role, Transaction *tran, Error **errp);
void bdrv_replace_child_noperm(BdrvChild *child, BlockDriverState *new_bs);
void bdrv_replace_child_tran(BdrvChild *child, BlockDriverState *new_bs, Transaction *tran);
void bdrv_remove_child(BdrvChild *child, Transaction *tran);
int bdrv_set_file_or_backing_noperm(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                                    bool is_backing, Transaction *tran, Error **errp);
void bdrv_set_inherits_from(BlockDriverState *bs, BlockDriverState *new_inherits_from,
                            Transaction *tran);
void bdrv_unset_inherits_from(BlockDriverState *root, BdrvChild *child, Transaction *tran);

BdrvChild *bdrv_root_attach_child(BlockDriverState *child_bs, const char *child_name,
                                  const BdrvChildClass *child_class, BdrvChildRole child_role,
                                  uint64_t perm, uint64_t shared_perm, void *opaque, Error **errp);
BdrvChild *bdrv_attach_child(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                             const char *child_name, const BdrvChildClass *child_class,
                             BdrvChildRole child_role, Error **errp);
void bdrv_root_unref_child(BdrvChild *child);
void bdrv_unref_child(BlockDriverState *parent, BdrvChild *child);
int bdrv_replace_child_bs(BdrvChild *child, BlockDriverState *new_bs, Error **errp);
int bdrv_set_backing_hd(BlockDriverState *bs, BlockDriverState *backing_hd, Error **errp);
void bdrv_add_child(BlockDriverState *parent_bs, BlockDriverState *child_bs, Error **errp);
void bdrv_del_child(BlockDriverState *parent_bs, BdrvChild *child, Error **errp);
const char *bdrv_get_parent_name(const BlockDriverState *bs);
AioContext *bdrv_child_get_parent_aio_context(BdrvChild *c);
bool bdrv_recurse_has_child(BlockDriverState *bs, BlockDriverState *child);
void bdrv_parent_cb_resize(BlockDriverState *bs);

// ---- AioContexts, limits and names of a node ----
AioContext *bdrv_get_aio_context(BlockDriverState *bs);
int bdrv_try_change_aio_context(BlockDriverState *bs, AioContext *ctx, BdrvChild *ignore_child,
                                Error **errp);
int bdrv_try_change_aio_context_locked(BlockDriverState *bs, AioContext *ctx,
                                       BdrvChild *ignore_child, Error **errp);
bool bdrv_change_aio_context(BlockDriverState *bs, AioContext *ctx, GHashTable *visited,
                             Transaction *tran, Error **errp);
// Moves the node below edge C, visiting the edge once.
bool bdrv_child_change_aio_context(BdrvChild *c, AioContext *ctx, GHashTable *visited,
                                   Transaction *tran, Error **errp);
void bdrv_add_aio_context_notifier(BlockDriverState *bs,
                                   void (*attached_aio_context)(AioContext *new_context,
                                                                void *opaque),
                                   void (*detach_aio_context)(void *opaque), void *opaque);
// Removes the first matching notifier; there must be one.
void bdrv_remove_aio_context_notifier(BlockDriverState *bs,
                                      void (*attached_aio_context)(AioContext *, void *),
                                      void (*detach_aio_context)(void *), void *opaque);
// Moves the running coroutine into the node's context, counted in flight
// on the node until bdrv_co_leave brings it back to the returned context.
AioContext *bdrv_co_enter(BlockDriverState *bs);
void bdrv_co_leave(BlockDriverState *bs, AioContext *old_ctx);
void bdrv_refresh_limits(BlockDriverState *bs, Transaction *tran, Error **errp);
void bdrv_refresh_filename(BlockDriverState *bs);

// ---- Operation blockers ----
void bdrv_op_block(BlockDriverState *bs, BlockOpType op, Error *reason);
void bdrv_op_unblock(BlockDriverState *bs, BlockOpType op, Error *reason);
void bdrv_op_block_all(BlockDriverState *bs, Error *reason);
void bdrv_op_unblock_all(BlockDriverState *bs, Error *reason);
bool bdrv_op_is_blocked(BlockDriverState *bs, BlockOpType op, Error **errp);
bool bdrv_op_blocker_is_empty(BlockDriverState *bs);

// ---- Node information (the blocking forms are generated) ----
BdrvChild *bdrv_filter_child(BlockDriverState *bs);
BdrvChild *bdrv_primary_child(BlockDriverState *bs);

int coroutine_fn bdrv_co_refresh_total_sectors(BlockDriverState *bs, int64_t hint);
int co_wrapper_mixed_bdrv_rdlock bdrv_refresh_total_sectors(BlockDriverState *bs, int64_t hint);
int64_t coroutine_fn bdrv_co_nb_sectors(BlockDriverState *bs);
int64_t coroutine_fn bdrv_co_getlength(BlockDriverState *bs);
int64_t co_wrapper_mixed_bdrv_rdlock bdrv_getlength(BlockDriverState *bs);
int64_t coroutine_fn bdrv_co_get_allocated_file_size(BlockDriverState *bs);
int64_t co_wrapper_bdrv_rdlock bdrv_get_allocated_file_size(BlockDriverState *bs);
int coroutine_fn bdrv_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi);
int co_wrapper_mixed_bdrv_rdlock bdrv_get_info(BlockDriverState *bs, BlockDriverInfo *bdi);
ImageInfoSpecific *bdrv_get_specific_info(BlockDriverState *bs, Error **errp);
BlockStatsSpecific *bdrv_get_specific_stats(BlockDriverState *bs);
int bdrv_has_zero_init_1(BlockDriverState *bs);
int bdrv_has_zero_init(BlockDriverState *bs);
bool bdrv_supports_compressed_writes(BlockDriverState *bs);
size_t bdrv_opt_mem_align(BlockDriverState *bs);
size_t bdrv_min_mem_align(BlockDriverState *bs);
int bdrv_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz);
int bdrv_probe_geometry(BlockDriverState *bs, HDGeometry *geo);

bool coroutine_fn bdrv_co_is_inserted(BlockDriverState *bs);
bool co_wrapper_bdrv_rdlock bdrv_is_inserted(BlockDriverState *bs);
void coroutine_fn bdrv_co_eject(BlockDriverState *bs, bool eject_flag);
void coroutine_fn bdrv_co_lock_medium(BlockDriverState *bs, bool locked);
int coroutine_fn bdrv_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix);
int co_wrapper_mixed_bdrv_rdlock bdrv_check(BlockDriverState *bs, BdrvCheckResult *res,
                                            BdrvCheckMode fix);
BlockMeasureInfo *bdrv_measure(BlockDriver *drv, ZuvoOpts *opts, BlockDriverState *in_bs,
                               Error **errp);

const char *bdrv_get_format_name(BlockDriverState *bs);
const char *bdrv_get_device_name(const BlockDriverState *bs);
const char *bdrv_get_device_or_node_name(const BlockDriverState *bs);
bool bdrv_is_sg(BlockDriverState *bs);

void coroutine_fn bdrv_co_debug_event(BlockDriverState *bs, BlkdebugEvent event);
void co_wrapper_mixed_bdrv_rdlock bdrv_debug_event(BlockDriverState *bs, BlkdebugEvent event);
// The node at or below BS whose driver handles breakpoints, or null.
BlockDriverState *bdrv_find_debug_node(BlockDriverState *bs);
int bdrv_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag);
int bdrv_debug_remove_breakpoint(BlockDriverState *bs, const char *tag);
int bdrv_debug_resume(BlockDriverState *bs, const char *tag);
bool bdrv_debug_is_suspended(BlockDriverState *bs, const char *tag);

// Reads, writes and flushes of a node.
#include "block/block-io.h"
