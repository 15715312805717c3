// The backend record, for the backend's own sources and its tests; users
// go through the accessors of block/block-backend.h.
#pragma once

#include "util/osdep.h"
#include "block/block-backend.h"
#include "util/coroutine.h"
#include "util/notify.h"
#include "util/thread.h"
#include "system/runstate.h"

typedef struct BlockBackendAioNotifier {
    void (*attached_aio_context)(AioContext *new_context, void *opaque) = nullptr;
    void (*detach_aio_context)(void *opaque) = nullptr;
    void *opaque = nullptr;
    ZLIST_ENTRY(BlockBackendAioNotifier) list = {};
} BlockBackendAioNotifier;

struct BlockBackend {
    char *name = nullptr;
    int refcnt = 0;
    BdrvChild *root = nullptr;
    AioContext *ctx = nullptr;  // read atomically
    DriveInfo *legacy_dinfo = nullptr;
    ZTAILQ_ENTRY(BlockBackend) link = {};
    ZTAILQ_ENTRY(BlockBackend) monitor_link = {};
    BlockBackendPublic public_ = {};

    DeviceState *dev = nullptr;
    const BlockDevOps *dev_ops = nullptr;
    void *dev_opaque = nullptr;

    BlockBackendRootState root_state = {};
    bool enable_write_cache = false;
    BlockAcctStats stats = {};

    BlockdevOnError on_read_error = BLOCKDEV_ON_ERROR_REPORT;
    BlockdevOnError on_write_error = BLOCKDEV_ON_ERROR_REPORT;
    bool iostatus_enabled = false;
    BlockDeviceIoStatus iostatus = BLOCK_DEVICE_IO_STATUS_OK;

    uint64_t perm = 0;
    uint64_t shared_perm = 0;
    bool disable_perm = false;
    bool allow_aio_context_change = false;
    bool allow_write_beyond_eof = false;

    NotifierList remove_bs_notifiers = {};
    NotifierList insert_bs_notifiers = {};
    ZLIST_HEAD(, BlockBackendAioNotifier) aio_notifiers = {};

    int quiesce_counter = 0;  // atomic
    ZuvoMutex queued_requests_lock = {};
    CoQueue queued_requests = {};
    bool disable_request_queuing = false;
    int start_request_count = 0;  // atomic

    VMChangeStateEntry *vmsh = nullptr;
    bool force_allow_inactivate = false;
    unsigned int in_flight = 0;  // atomic
};

// The root edge's class.
extern const BdrvChildClass child_root;

// The drain callbacks of the root edge.
void blk_root_drained_begin(BdrvChild *child);
bool blk_root_drained_poll(BdrvChild *child);
void blk_root_drained_end(BdrvChild *child);
