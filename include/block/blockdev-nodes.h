// Nodes the monitor owns, and the option conversions of node definitions.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "zapi/zapi-types-block-core.h"

// Opens the node tree of BS_OPTS (consumed) with the "off" defaults of
// "cache.direct", "cache.no-flush" and "read-only", inactive while an
// incoming migration waits; a new reference or null.
BlockDriverState *bds_tree_init(ZDict *bs_opts, Error **errp);
// Puts BS on the monitor's list, taking over the caller's reference.
void bdrv_set_monitor_owned(BlockDriverState *bs);
// The flat option dictionary of a node definition.
ZDict *blockdev_options_to_zdict(BlockdevOptions *options);
// The root node named NAME (backend or node name) with a medium.
BlockDriverState *zmp_get_root_bs(const char *name, Error **errp);
