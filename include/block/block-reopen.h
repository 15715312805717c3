// Reopening open nodes with other options as one atomic step: the nodes
// are queued (a node before the children that inherited options from it),
// every driver prepares, the permissions of the resulting graph are
// checked, and then all changes are committed or all rolled back.  Main
// thread; a queue keeps every node drained until it is freed.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"

// Queues BS and its inheriting children; a null QUEUE starts a new one
// (and its drained section).  OPTIONS (may be null) are consumed.
BlockReopenQueue *bdrv_reopen_queue(BlockReopenQueue *bs_queue, BlockDriverState *bs,
                                    ZDict *options, bool keep_old_opts);
// Runs the whole reopen; the queue is freed in every case.
int bdrv_reopen_multiple(BlockReopenQueue *bs_queue, Error **errp);
void bdrv_reopen_queue_free(BlockReopenQueue *bs_queue);
int bdrv_reopen(BlockDriverState *bs, ZDict *opts, bool keep_old_opts, Error **errp);
// Reopens BS with only "read-only" changed.
int bdrv_reopen_set_read_only(BlockDriverState *bs, bool read_only, Error **errp);
