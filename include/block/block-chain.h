// Reshaping the graph under running users: replacing a node for all its
// parents, putting an overlay or a filter on top, dropping a filter or the
// intermediate images of a chain, walking backing chains past filters and
// pinning the links of a chain while a job relies on them.  Main thread.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"

// ---- Children that make up a chain ----
// The backing edge of a node whose driver is no filter.
BdrvChild *bdrv_cow_child(BlockDriverState *bs);
BdrvChild *bdrv_filter_or_cow_child(BlockDriverState *bs);
BlockDriverState *bdrv_cow_bs(BlockDriverState *bs);
BlockDriverState *bdrv_filter_or_cow_bs(BlockDriverState *bs);
// Follow filtered children down to a node that is no filter (or, for the
// implicit form, also to the first node the user made).
BlockDriverState *bdrv_skip_filters(BlockDriverState *bs);
BlockDriverState *bdrv_skip_implicit_filters(BlockDriverState *bs);

BlockDriverState *bdrv_find_overlay(BlockDriverState *active, BlockDriverState *bs);
BlockDriverState *bdrv_find_base(BlockDriverState *bs);
bool bdrv_chain_contains(BlockDriverState *top, BlockDriverState *base);

// Whether PARENT is reached from CHILD along inherits_from links.
bool bdrv_inherits_from_recursive(BlockDriverState *child, BlockDriverState *parent);

// ---- Replacing nodes ----
// Both nodes drained; the caller holds the write lock.
[[nodiscard]] int bdrv_replace_node_noperm(BlockDriverState *from, BlockDriverState *to,
                                           bool auto_skip, Transaction *tran, Error **errp);
[[nodiscard]] int bdrv_replace_node_common(BlockDriverState *from, BlockDriverState *to,
                                           bool auto_skip, Error **errp);
[[nodiscard]] int bdrv_replace_node(BlockDriverState *from, BlockDriverState *to, Error **errp);
// Drains and locks by itself; BS_NEW must have no backing child.
[[nodiscard]] int bdrv_append(BlockDriverState *bs_new, BlockDriverState *bs_top, Error **errp);
// Consumes OPTIONS; the caller owns the new node's reference.
BlockDriverState *bdrv_insert_node(BlockDriverState *bs, ZDict *options, int flags, Error **errp);
[[nodiscard]] int bdrv_drop_filter(BlockDriverState *bs, Error **errp);

// ---- Freezing and dropping parts of a chain ----
bool bdrv_is_backing_chain_frozen(BlockDriverState *bs, BlockDriverState *base, Error **errp);
[[nodiscard]] int bdrv_freeze_backing_chain(BlockDriverState *bs, BlockDriverState *base,
                                            Error **errp);
void bdrv_unfreeze_backing_chain(BlockDriverState *bs, BlockDriverState *base);
int bdrv_drop_intermediate(BlockDriverState *top, BlockDriverState *base,
                           const char *backing_file_str, bool backing_mask_protocol);

// ---- What a mirror job may replace ----
bool bdrv_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace);
BlockDriverState *check_to_replace_node(BlockDriverState *parent_bs, const char *node_name,
                                        Error **errp);
