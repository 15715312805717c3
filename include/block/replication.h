// The registry of replication nodes, through which the checkpointing code
// starts, checkpoints, queries and stops every replicated disk together,
// and the "replication" filter driver that registers itself there.
#pragma once

#include "block/block_int.h"
#include "util/queue.h"
#include "zapi/zapi-types-block-core.h"

typedef struct ReplicationOps ReplicationOps;
typedef struct ReplicationState ReplicationState;

struct ReplicationOps {
    void (*start)(ReplicationState *rs, ReplicationMode mode, Error **errp);
    void (*stop)(ReplicationState *rs, bool failover, Error **errp);
    void (*checkpoint)(ReplicationState *rs, Error **errp);
    void (*get_error)(ReplicationState *rs, Error **errp);
};

struct ReplicationState {
    void *opaque;
    ReplicationOps *ops;
    ZLIST_ENTRY(ReplicationState) node;
};

// Main loop.  A new state heads the list; OPS must not be null.
ReplicationState *replication_new(void *opaque, ReplicationOps *ops);
// Unlinks and frees RS (null is accepted).
void replication_remove(ReplicationState *rs);

// Each calls the operation of every state, newest first, skipping states
// without it, and stops at the first error.
void replication_start_all(ReplicationMode mode, Error **errp);
void replication_do_checkpoint_all(Error **errp);
void replication_get_error_all(Error **errp);
void replication_stop_all(bool failover, Error **errp);

enum ReplicationStage {
    BLOCK_REPLICATION_NONE = 0,
    BLOCK_REPLICATION_RUNNING = 1,
    BLOCK_REPLICATION_FAILOVER = 2,
    BLOCK_REPLICATION_FAILOVER_FAILED = 3,
    BLOCK_REPLICATION_DONE = 4,
};

extern BlockDriver bdrv_replication;
// The stage of a "replication" node.
ReplicationStage replication_stage(BlockDriverState *bs);
