// The records of the block layer: nodes, the edges between them with the
// parent's class of callbacks, driver tables, request limits, and the
// permission, role and open-flag bits every part of the layer tests.
#pragma once

#include "util/osdep.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/queue.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "block/graph-lock.h"
#include "zapi/zapi-types-block-core.h"

typedef struct BlockBackend BlockBackend;
typedef struct BlockDriver BlockDriver;
typedef struct BlockDriverState BlockDriverState;
typedef struct BdrvChild BdrvChild;
typedef struct BdrvChildClass BdrvChildClass;
typedef struct BdrvTrackedRequest BdrvTrackedRequest;
typedef struct BdrvDirtyBitmap BdrvDirtyBitmap;
typedef struct BlockDriverInfo BlockDriverInfo;
typedef struct BdrvCheckResult BdrvCheckResult;
typedef struct BlockSizes BlockSizes;
typedef struct HDGeometry HDGeometry;
typedef struct BlockZoneDescriptor BlockZoneDescriptor;
typedef struct BlockMeasureInfo BlockMeasureInfo;
typedef struct BlockdevCreateOptions BlockdevCreateOptions;
typedef struct BlockdevAmendOptions BlockdevAmendOptions;
typedef struct ImageInfoSpecific ImageInfoSpecific;
typedef struct BlockStatsSpecific BlockStatsSpecific;
typedef struct ZUVOSnapshotInfo ZUVOSnapshotInfo;
typedef struct ZUVOIOVector ZUVOIOVector;
typedef struct ZDict ZDict;
typedef struct ZList ZList;
typedef struct ZuvoOpts ZuvoOpts;
typedef struct ZuvoOptsList ZuvoOptsList;
typedef struct Error Error;
typedef struct Transaction Transaction;
typedef struct _GHashTable GHashTable;
typedef struct _GSList GSList;

typedef int BdrvRequestFlags;
enum {
    BDRV_REQ_COPY_ON_READ = 0x1,
    BDRV_REQ_ZERO_WRITE = 0x2,
    BDRV_REQ_MAY_UNMAP = 0x4,
    BDRV_REQ_REGISTERED_BUF = 0x8,
    BDRV_REQ_FUA = 0x10,
    BDRV_REQ_WRITE_COMPRESSED = 0x20,
    BDRV_REQ_WRITE_UNCHANGED = 0x40,
    BDRV_REQ_SERIALISING = 0x80,
    BDRV_REQ_NO_FALLBACK = 0x100,
    BDRV_REQ_PREFETCH = 0x200,
    BDRV_REQ_NO_WAIT = 0x400,
    BDRV_REQ_NO_QUEUE = 0x800,
    BDRV_REQ_MASK = 0xfff,
};

// ---- Permissions ----
enum {
    BLK_PERM_CONSISTENT_READ = 0x01,
    BLK_PERM_WRITE = 0x02,
    BLK_PERM_WRITE_UNCHANGED = 0x04,
    BLK_PERM_RESIZE = 0x08,
    BLK_PERM_ALL = 0x0f,
};

// ---- Roles of a child ----
typedef enum BdrvChildRoleBits {
    BDRV_CHILD_DATA = (1 << 0),
    BDRV_CHILD_METADATA = (1 << 1),
    BDRV_CHILD_FILTERED = (1 << 2),
    BDRV_CHILD_COW = (1 << 3),
    BDRV_CHILD_PRIMARY = (1 << 4),
    BDRV_CHILD_IMAGE = BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_PRIMARY,
} BdrvChildRoleBits;
typedef unsigned int BdrvChildRole;
static_assert(BDRV_CHILD_IMAGE == 19);

// ---- Open flags ----
enum {
    BDRV_OPEN_NO_SHARE = 0x0001,
    BDRV_OPEN_READ_WRITE = 0x0002,
    BDRV_OPEN_RESIZE = 0x0004,
    BDRV_OPEN_SNAPSHOT = 0x0008,
    BDRV_OPEN_TEMPORARY = 0x0010,
    BDRV_OPEN_NO_CACHE = 0x0020,
    BDRV_OPEN_NATIVE_AIO = 0x0080,
    BDRV_OPEN_NO_BACKING = 0x0100,
    BDRV_OPEN_NO_FLUSH = 0x0200,
    BDRV_OPEN_COPY_ON_READ = 0x0400,
    BDRV_OPEN_INACTIVE = 0x0800,
    BDRV_OPEN_CHECK = 0x1000,
    BDRV_OPEN_ALLOW_READ_WRITE = 0x2000,
    BDRV_OPEN_UNMAP = 0x4000,
    BDRV_OPEN_PROTOCOL = 0x8000,
    BDRV_OPEN_NO_IO = 0x10000,
    BDRV_OPEN_AUTO_READ_ONLY = 0x20000,
    BDRV_OPEN_CACHE_MASK = BDRV_OPEN_NO_CACHE | BDRV_OPEN_NO_FLUSH,
};
static_assert(BDRV_OPEN_CACHE_MASK == 0x220);

// ---- Operation blockers ----
typedef enum BlockOpType {
    BLOCK_OP_TYPE_BACKUP_SOURCE = 0,
    BLOCK_OP_TYPE_BACKUP_TARGET = 1,
    BLOCK_OP_TYPE_CHANGE = 2,
    BLOCK_OP_TYPE_COMMIT_SOURCE = 3,
    BLOCK_OP_TYPE_COMMIT_TARGET = 4,
    BLOCK_OP_TYPE_DRIVE_DEL = 5,
    BLOCK_OP_TYPE_EJECT = 6,
    BLOCK_OP_TYPE_EXTERNAL_SNAPSHOT = 7,
    BLOCK_OP_TYPE_INTERNAL_SNAPSHOT = 8,
    BLOCK_OP_TYPE_INTERNAL_SNAPSHOT_DELETE = 9,
    BLOCK_OP_TYPE_MIRROR_SOURCE = 10,
    BLOCK_OP_TYPE_MIRROR_TARGET = 11,
    BLOCK_OP_TYPE_RESIZE = 12,
    BLOCK_OP_TYPE_STREAM = 13,
    BLOCK_OP_TYPE_REPLACE = 14,
    BLOCK_OP_TYPE_MAX = 15,
} BlockOpType;

typedef struct BdrvOpBlocker BdrvOpBlocker;
struct BdrvOpBlocker {
    // Not owned: the blocking party keeps it and knows its blockers by it.
    Error *reason = nullptr;
    ZLIST_ENTRY(BdrvOpBlocker) list = {};
};

// ---- Request limits ----
typedef enum BlockZoneModel {
    BLK_Z_NONE = 0,
    BLK_Z_HM = 1,
    BLK_Z_HA = 2,
} BlockZoneModel;

typedef enum BlockZoneOp {
    BLK_ZO_OPEN = 0,
    BLK_ZO_CLOSE = 1,
    BLK_ZO_FINISH = 2,
    BLK_ZO_RESET = 3,
} BlockZoneOp;

// One zone as a zone report returns it; positions and sizes in bytes.
typedef enum BlockZoneType {
    BLK_ZT_CONV = 1,
    BLK_ZT_SWR = 2,
    BLK_ZT_SWP = 3,
} BlockZoneType;

typedef enum BlockZoneState {
    BLK_ZS_NOT_WP = 0,
    BLK_ZS_EMPTY = 1,
    BLK_ZS_IOPEN = 2,
    BLK_ZS_EOPEN = 3,
    BLK_ZS_CLOSED = 4,
    BLK_ZS_RDONLY = 13,
    BLK_ZS_FULL = 14,
    BLK_ZS_OFFLINE = 15,
} BlockZoneState;

struct BlockZoneDescriptor {
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t cap = 0;
    uint64_t wp = 0;
    BlockZoneType type = BLK_ZT_CONV;
    BlockZoneState state = BLK_ZS_NOT_WP;
};

typedef struct BlockLimits {
    uint32_t request_alignment = 0;
    int64_t max_pdiscard = 0;
    uint32_t pdiscard_alignment = 0;
    int64_t max_pwrite_zeroes = 0;
    uint32_t pwrite_zeroes_alignment = 0;
    uint32_t opt_transfer = 0;
    uint32_t max_transfer = 0;
    uint64_t max_hw_transfer = 0;
    int max_hw_iov = 0;
    size_t min_mem_alignment = 0;
    size_t opt_mem_alignment = 0;
    int max_iov = 0;
    bool has_variable_length = false;
    BlockZoneModel zoned = BLK_Z_NONE;
    uint64_t zone_size = 0;
    uint32_t zone_size_bits = 0;
    uint32_t nr_zones = 0;
    uint32_t max_open_zones = 0;
    uint32_t max_active_zones = 0;
    uint32_t write_granularity = 0;
} BlockLimits;

typedef struct BlockZoneWps {
    CoMutex colock = {};
    uint64_t wp[];
} BlockZoneWps;

// ---- Reopen queue ----
typedef struct BDRVReopenState {
    BlockDriverState *bs = nullptr;
    int flags = 0;
    BlockdevDetectZeroesOptions detect_zeroes = BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF;
    bool backing_missing = false;
    BlockDriverState *old_backing_bs = nullptr;
    BlockDriverState *old_file_bs = nullptr;
    ZDict *options = nullptr;
    ZDict *explicit_options = nullptr;
    void *opaque = nullptr;
} BDRVReopenState;

typedef struct BlockReopenQueueEntry {
    bool prepared = false;
    BDRVReopenState state = {};
    ZTAILQ_ENTRY(BlockReopenQueueEntry) entry = {};
} BlockReopenQueueEntry;

typedef ZTAILQ_HEAD(BlockReopenQueue, BlockReopenQueueEntry) BlockReopenQueue;

// ---- Block-status cache ----
typedef struct BdrvBlockStatusCache {
    struct rcu_head rcu = {};
    bool valid = false;
    int64_t data_start = 0;
    int64_t data_end = 0;
    // The storage's change slot, and its count when the query that found
    // the region began (see io-status.cc).
    unsigned slot = 0;
    uint64_t changes = 0;
} BdrvBlockStatusCache;

// ---- AioContext notifiers ----
typedef struct BdrvAioNotifier {
    void (*attached_aio_context)(AioContext *new_context, void *opaque) = nullptr;
    void (*detach_aio_context)(void *opaque) = nullptr;
    void *opaque = nullptr;
    bool deleted = false;
    ZLIST_ENTRY(BdrvAioNotifier) list = {};
} BdrvAioNotifier;

// ---- Node information ----
struct BlockDriverInfo {
    int cluster_size = 0;
    int subcluster_size = 0;
    int64_t vm_state_offset = 0;
    bool is_dirty = false;
    bool needs_compressed_writes = false;
};

typedef struct BlockFragInfo {
    uint64_t allocated_clusters = 0;
    uint64_t total_clusters = 0;
    uint64_t fragmented_clusters = 0;
    uint64_t compressed_clusters = 0;
} BlockFragInfo;

struct BdrvCheckResult {
    int corruptions = 0;
    int leaks = 0;
    int check_errors = 0;
    int corruptions_fixed = 0;
    int leaks_fixed = 0;
    int64_t image_end_offset = 0;
    BlockFragInfo bfi = {};
};

struct BlockSizes {
    uint32_t phys = 0;
    uint32_t log = 0;
};

struct HDGeometry {
    uint32_t heads = 0;
    uint32_t sectors = 0;
    uint32_t cylinders = 0;
};

// The longest length of a node: INT64_MAX rounded down to a whole GiB.
#define BDRV_MAX_LENGTH (INT64_MAX & ~((int64_t)(1 << 30) - 1))
#define BDRV_SECTOR_SIZE 512

// ---- Driver tables ----
typedef void BlockDriverAmendStatusCB(BlockDriverState *bs, int64_t offset, int64_t total_work_size,
                                      void *opaque);

typedef enum BdrvCheckMode {
    BDRV_FIX_LEAKS = 1,
    BDRV_FIX_ERRORS = 2,
} BdrvCheckMode;

struct BlockDriver {
    const char *format_name = nullptr;
    int instance_size = 0;
    bool is_filter = false;
    bool filtered_child_is_backing = false;
    bool is_format = false;
    bool supports_backing = false;
    bool has_variable_length = false;
    bool supports_zoned_children = false;
    const char *protocol_name = nullptr;
    bool bdrv_needs_filename = false;
    bool bdrv_byte_interface = false;
    const char *const *strong_runtime_opts = nullptr;
    const char *const *mutable_opts = nullptr;
    ZuvoOptsList *create_opts = nullptr;
    ZuvoOptsList *amend_opts = nullptr;

    // Probing and option parsing.
    int (*bdrv_probe)(const uint8_t *buf, int buf_size, const char *filename) = nullptr;
    int (*bdrv_probe_device)(const char *filename) = nullptr;
    void (*bdrv_parse_filename)(const char *filename, ZDict *options, Error **errp) = nullptr;
    void (*bdrv_join_options)(ZDict *options, ZDict *old_options) = nullptr;
    bool (*bdrv_recurse_can_replace)(BlockDriverState *bs, BlockDriverState *to_replace) = nullptr;

    // Open, close and reopen.
    int (*bdrv_open)(BlockDriverState *bs, ZDict *options, int flags, Error **errp) = nullptr;
    int (*bdrv_file_open)(BlockDriverState *bs, ZDict *options, int flags, Error **errp) = nullptr;
    void (*bdrv_close)(BlockDriverState *bs) = nullptr;
    int (*bdrv_reopen_prepare)(BDRVReopenState *reopen_state, BlockReopenQueue *queue,
                               Error **errp) = nullptr;
    void (*bdrv_reopen_commit)(BDRVReopenState *reopen_state) = nullptr;
    void (*bdrv_reopen_commit_post)(BDRVReopenState *reopen_state) = nullptr;
    void (*bdrv_reopen_abort)(BDRVReopenState *reopen_state) = nullptr;
    int (*bdrv_inactivate)(BlockDriverState *bs) = nullptr;
    void (*bdrv_co_invalidate_cache)(BlockDriverState *bs, Error **errp) = nullptr;

    // Creation and whole-image operations.
    int (*bdrv_co_create)(BlockdevCreateOptions *opts, Error **errp) = nullptr;
    int (*bdrv_co_create_opts)(BlockDriver *drv, const char *filename, ZuvoOpts *opts,
                               Error **errp) = nullptr;
    int (*bdrv_amend_options)(BlockDriverState *bs, ZuvoOpts *opts,
                              BlockDriverAmendStatusCB *status_cb, void *cb_opaque, bool force,
                              Error **errp) = nullptr;
    int (*bdrv_co_amend)(BlockDriverState *bs, BlockdevAmendOptions *opts, bool force,
                         Error **errp) = nullptr;
    // Before and after an amendment job: preparation (non-zero on failure)
    // and the undoing of it.
    int (*bdrv_amend_pre_run)(BlockDriverState *bs, Error **errp) = nullptr;
    void (*bdrv_amend_clean)(BlockDriverState *bs) = nullptr;
    BlockMeasureInfo *(*bdrv_measure)(ZuvoOpts *opts, BlockDriverState *in_bs,
                                      Error **errp) = nullptr;
    int (*bdrv_co_delete_file)(BlockDriverState *bs, Error **errp) = nullptr;
    int (*bdrv_make_empty)(BlockDriverState *bs) = nullptr;
    int (*bdrv_co_check)(BlockDriverState *bs, BdrvCheckResult *result,
                         BdrvCheckMode fix) = nullptr;
    int (*bdrv_co_change_backing_file)(BlockDriverState *bs, const char *backing_file,
                                       const char *backing_fmt) = nullptr;

    // AioContext moves.
    void (*bdrv_detach_aio_context)(BlockDriverState *bs) = nullptr;
    void (*bdrv_attach_aio_context)(BlockDriverState *bs, AioContext *new_context) = nullptr;

    // Drained sections.
    void (*bdrv_drain_begin)(BlockDriverState *bs) = nullptr;
    void (*bdrv_drain_end)(BlockDriverState *bs) = nullptr;

    // Permissions.
    int (*bdrv_check_perm)(BlockDriverState *bs, uint64_t perm, uint64_t shared,
                           Error **errp) = nullptr;
    void (*bdrv_set_perm)(BlockDriverState *bs, uint64_t perm, uint64_t shared) = nullptr;
    void (*bdrv_abort_perm_update)(BlockDriverState *bs) = nullptr;
    void (*bdrv_child_perm)(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                            BlockReopenQueue *reopen_queue, uint64_t parent_perm,
                            uint64_t parent_shared, uint64_t *nperm, uint64_t *nshared) = nullptr;

    // Limits and file names.
    void (*bdrv_refresh_limits)(BlockDriverState *bs, Error **errp) = nullptr;
    void (*bdrv_refresh_filename)(BlockDriverState *bs) = nullptr;
    bool (*bdrv_has_zero_init)(BlockDriverState *bs) = nullptr;
    char *(*bdrv_dirname)(BlockDriverState *bs, Error **errp) = nullptr;
    void (*bdrv_gather_child_options)(BlockDriverState *bs, ZDict *target,
                                      bool backing_overridden) = nullptr;

    // Requests.
    BlockAIOCB *(*bdrv_aio_preadv)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   ZUVOIOVector *qiov, BdrvRequestFlags flags,
                                   BlockCompletionFunc *cb, void *opaque) = nullptr;
    BlockAIOCB *(*bdrv_aio_pwritev)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    ZUVOIOVector *qiov, BdrvRequestFlags flags,
                                    BlockCompletionFunc *cb, void *opaque) = nullptr;
    BlockAIOCB *(*bdrv_aio_flush)(BlockDriverState *bs, BlockCompletionFunc *cb,
                                  void *opaque) = nullptr;
    BlockAIOCB *(*bdrv_aio_pdiscard)(BlockDriverState *bs, int64_t offset, int bytes,
                                     BlockCompletionFunc *cb, void *opaque) = nullptr;
    BlockAIOCB *(*bdrv_aio_ioctl)(BlockDriverState *bs, unsigned long int req, void *buf,
                                  BlockCompletionFunc *cb, void *opaque) = nullptr;
    int (*bdrv_co_readv)(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                         ZUVOIOVector *qiov) = nullptr;
    int (*bdrv_co_writev)(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                          ZUVOIOVector *qiov, int flags) = nullptr;
    int (*bdrv_co_preadv)(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *qiov,
                          BdrvRequestFlags flags) = nullptr;
    int (*bdrv_co_preadv_part)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               ZUVOIOVector *qiov, size_t qiov_offset,
                               BdrvRequestFlags flags) = nullptr;
    int (*bdrv_co_pwritev)(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *qiov,
                           BdrvRequestFlags flags) = nullptr;
    int (*bdrv_co_pwritev_part)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, size_t qiov_offset,
                                BdrvRequestFlags flags) = nullptr;
    int (*bdrv_co_pwritev_compressed)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      ZUVOIOVector *qiov) = nullptr;
    int (*bdrv_co_pwritev_compressed_part)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                           ZUVOIOVector *qiov, size_t qiov_offset) = nullptr;
    int (*bdrv_co_pwrite_zeroes)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 BdrvRequestFlags flags) = nullptr;
    int (*bdrv_co_pdiscard)(BlockDriverState *bs, int64_t offset, int64_t bytes) = nullptr;
    int (*bdrv_co_copy_range_from)(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                   BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                   BdrvRequestFlags read_flags,
                                   BdrvRequestFlags write_flags) = nullptr;
    int (*bdrv_co_copy_range_to)(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                 BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                 BdrvRequestFlags read_flags,
                                 BdrvRequestFlags write_flags) = nullptr;
    // MODE is one of the BDRV_QUERY_ values.
    int (*bdrv_co_block_status)(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                int64_t bytes, int64_t *pnum, int64_t *map,
                                BlockDriverState **file) = nullptr;
    int (*bdrv_co_preadv_snapshot)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   ZUVOIOVector *qiov, size_t qiov_offset) = nullptr;
    int (*bdrv_co_snapshot_block_status)(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                         int64_t bytes, int64_t *pnum, int64_t *map,
                                         BlockDriverState **file) = nullptr;
    int (*bdrv_co_pdiscard_snapshot)(BlockDriverState *bs, int64_t offset, int64_t bytes) = nullptr;
    void (*bdrv_cancel_in_flight)(BlockDriverState *bs) = nullptr;
    int (*bdrv_co_flush)(BlockDriverState *bs) = nullptr;
    int (*bdrv_co_flush_to_disk)(BlockDriverState *bs) = nullptr;
    int (*bdrv_co_flush_to_os)(BlockDriverState *bs) = nullptr;
    int (*bdrv_co_truncate)(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                            BdrvRequestFlags flags, Error **errp) = nullptr;
    int (*bdrv_co_ioctl)(BlockDriverState *bs, unsigned long int req, void *buf) = nullptr;
    int (*bdrv_co_zone_report)(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                               BlockZoneDescriptor *zones) = nullptr;
    int (*bdrv_co_zone_mgmt)(BlockDriverState *bs, BlockZoneOp op, int64_t offset,
                             int64_t len) = nullptr;
    int (*bdrv_co_zone_append)(BlockDriverState *bs, int64_t *offset, ZUVOIOVector *qiov,
                               BdrvRequestFlags flags) = nullptr;
    bool (*bdrv_register_buf)(BlockDriverState *bs, void *host, size_t size,
                              Error **errp) = nullptr;
    void (*bdrv_unregister_buf)(BlockDriverState *bs, void *host, size_t size) = nullptr;

    // Node information and media.
    int64_t (*bdrv_co_getlength)(BlockDriverState *bs) = nullptr;
    int64_t (*bdrv_co_get_allocated_file_size)(BlockDriverState *bs) = nullptr;
    int (*bdrv_co_get_info)(BlockDriverState *bs, BlockDriverInfo *bdi) = nullptr;
    ImageInfoSpecific *(*bdrv_get_specific_info)(BlockDriverState *bs, Error **errp) = nullptr;
    BlockStatsSpecific *(*bdrv_get_specific_stats)(BlockDriverState *bs) = nullptr;
    bool (*bdrv_co_is_inserted)(BlockDriverState *bs) = nullptr;
    void (*bdrv_co_eject)(BlockDriverState *bs, bool eject_flag) = nullptr;
    void (*bdrv_co_lock_medium)(BlockDriverState *bs, bool locked) = nullptr;
    int (*bdrv_probe_blocksizes)(BlockDriverState *bs, BlockSizes *bsz) = nullptr;
    int (*bdrv_probe_geometry)(BlockDriverState *bs, HDGeometry *geo) = nullptr;

    // VM state in the image.
    int (*bdrv_co_save_vmstate)(BlockDriverState *bs, ZUVOIOVector *qiov, int64_t pos) = nullptr;
    int (*bdrv_co_load_vmstate)(BlockDriverState *bs, ZUVOIOVector *qiov, int64_t pos) = nullptr;

    // Internal snapshots.
    int (*bdrv_snapshot_create)(BlockDriverState *bs, ZUVOSnapshotInfo *sn_info) = nullptr;
    int (*bdrv_snapshot_goto)(BlockDriverState *bs, const char *snapshot_id,
                              Error **errp) = nullptr;
    int (*bdrv_snapshot_delete)(BlockDriverState *bs, const char *snapshot_id, const char *name,
                                Error **errp) = nullptr;
    int (*bdrv_snapshot_list)(BlockDriverState *bs, ZUVOSnapshotInfo **psn_info) = nullptr;
    int (*bdrv_snapshot_load_tmp)(BlockDriverState *bs, const char *snapshot_id, const char *name,
                                  Error **errp) = nullptr;

    // Debugging filters.
    void (*bdrv_co_debug_event)(BlockDriverState *bs, BlkdebugEvent event) = nullptr;
    int (*bdrv_debug_breakpoint)(BlockDriverState *bs, const char *event,
                                 const char *tag) = nullptr;
    int (*bdrv_debug_remove_breakpoint)(BlockDriverState *bs, const char *tag) = nullptr;
    int (*bdrv_debug_resume)(BlockDriverState *bs, const char *tag) = nullptr;
    bool (*bdrv_debug_is_suspended)(BlockDriverState *bs, const char *tag) = nullptr;

    // Driver-managed children.
    void (*bdrv_add_child)(BlockDriverState *parent, BlockDriverState *child,
                           Error **errp) = nullptr;
    void (*bdrv_del_child)(BlockDriverState *parent, BdrvChild *child, Error **errp) = nullptr;

    // Persistent dirty bitmaps.
    bool (*bdrv_supports_persistent_dirty_bitmap)(BlockDriverState *bs) = nullptr;
    bool (*bdrv_co_can_store_new_dirty_bitmap)(BlockDriverState *bs, const char *name,
                                               uint32_t granularity, Error **errp) = nullptr;
    int (*bdrv_co_remove_persistent_dirty_bitmap)(BlockDriverState *bs, const char *name,
                                                  Error **errp) = nullptr;

    ZLIST_ENTRY(BlockDriver) list = {};
};

// ---- Edges ----
struct BdrvChildClass {
    bool stay_at_node = false;
    bool parent_is_bds = false;

    void (*inherit_options)(BdrvChildRole role, bool parent_is_format, int *child_flags,
                            ZDict *child_options, int parent_flags,
                            ZDict *parent_options) = nullptr;
    void (*change_media)(BdrvChild *child, bool load) = nullptr;
    // A text naming the parent in messages (a new string).
    char *(*get_parent_desc)(BdrvChild *child) = nullptr;
    int (*activate)(BdrvChild *child, Error **errp) = nullptr;
    int (*inactivate)(BdrvChild *child) = nullptr;
    void (*attach)(BdrvChild *child) = nullptr;
    void (*detach)(BdrvChild *child) = nullptr;
    void (*drained_begin)(BdrvChild *child) = nullptr;
    void (*drained_end)(BdrvChild *child) = nullptr;
    // True while the parent still has activity on the child.
    bool (*drained_poll)(BdrvChild *child) = nullptr;
    int (*update_filename)(BdrvChild *child, BlockDriverState *new_base, const char *filename,
                           bool backing_mask_protocol, Error **errp) = nullptr;
    bool (*change_aio_ctx)(BdrvChild *child, AioContext *ctx, GHashTable *visited,
                           Transaction *tran, Error **errp) = nullptr;
    void (*resize)(BdrvChild *child) = nullptr;
    const char *(*get_name)(BdrvChild *child) = nullptr;
    AioContext *(*get_parent_aio_context)(BdrvChild *child) = nullptr;
};

struct BdrvChild {
    BlockDriverState *bs = nullptr;
    char *name = nullptr;
    const BdrvChildClass *klass = nullptr;
    BdrvChildRole role = 0;
    void *opaque = nullptr;
    uint64_t perm = 0;
    uint64_t shared_perm = 0;
    bool frozen = false;
    bool quiesced_parent = false;
    ZLIST_ENTRY(BdrvChild) next = {};
    ZLIST_ENTRY(BdrvChild) next_parent = {};
};

// ---- Nodes ----
#define BLOCK_PROBE_BUF_SIZE 512
#define BDRV_NAME_BUF_SIZE 260
#define BDRV_NODE_NAME_SIZE 32

struct BlockDriverState {
    int open_flags = 0;
    bool encrypted = false;
    bool sg = false;
    bool probed = false;
    bool force_share = false;
    bool implicit = false;
    // Links to this node must not be frozen.
    bool never_freeze = false;

    BlockDriver *drv = nullptr;
    void *opaque = nullptr;

    AioContext *aio_context = nullptr;
    ZLIST_HEAD(, BdrvAioNotifier) aio_notifiers = {};
    bool walking_aio_notifiers = false;

    char filename[BDRV_NAME_BUF_SIZE] = {};
    char backing_file[BDRV_NAME_BUF_SIZE] = {};
    char auto_backing_file[BDRV_NAME_BUF_SIZE] = {};
    char backing_format[16] = {};

    ZDict *full_open_options = nullptr;
    char exact_filename[BDRV_NAME_BUF_SIZE] = {};

    BlockLimits bl = {};
    unsigned int supported_read_flags = 0;
    unsigned int supported_write_flags = 0;
    unsigned int supported_zero_flags = 0;
    unsigned int supported_truncate_flags = 0;

    char node_name[BDRV_NODE_NAME_SIZE] = {};
    ZTAILQ_ENTRY(BlockDriverState) node_list = {};
    ZTAILQ_ENTRY(BlockDriverState) bs_list = {};
    ZTAILQ_ENTRY(BlockDriverState) monitor_list = {};
    int refcnt = 0;

    ZLIST_HEAD(, BdrvOpBlocker) op_blockers[BLOCK_OP_TYPE_MAX] = {};

    BlockDriverState *inherits_from = nullptr;
    ZLIST_HEAD(, BdrvChild) children = {};
    ZLIST_HEAD(, BdrvChild) parents = {};
    BdrvChild *backing = nullptr;
    BdrvChild *file = nullptr;

    ZDict *options = nullptr;
    ZDict *explicit_options = nullptr;
    BlockdevDetectZeroesOptions detect_zeroes = BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF;
    Error *backing_blocker = nullptr;

    int64_t total_sectors = 0;
    uint64_t write_threshold_offset = 0;

    // Guards tracked_requests, flush_queue, active_flush_req and the
    // serialising fields.
    ZuvoMutex reqs_lock = {};
    ZLIST_HEAD(, BdrvTrackedRequest) tracked_requests = {};
    CoQueue flush_queue = {};
    bool active_flush_req = false;

    unsigned int write_gen = 0;
    unsigned int flushed_gen = 0;
    uint64_t wr_highest_offset = 0;
    int copy_on_read = 0;
    unsigned int in_flight = 0;
    unsigned int serialising_in_flight = 0;

    // Main thread only.
    int quiesce_counter = 0;

    ZuvoMutex dirty_bitmap_mutex = {};
    ZLIST_HEAD(, BdrvDirtyBitmap) dirty_bitmaps = {};

    CoMutex bsc_modify_lock = {};
    BdrvBlockStatusCache *block_status_cache = nullptr;
    // The change slot of the storage under the node, and the hash of the
    // name it was found for (0: not yet).
    unsigned bsc_slot = 0;
    unsigned bsc_slot_name = 0;

    BlockZoneWps *wps = nullptr;
};

typedef ZTAILQ_HEAD(BdrvStates, BlockDriverState) BdrvStates;
// Every live node in creation order, and the named ones in naming order.
extern BdrvStates all_bdrv_states;
extern BdrvStates graph_bdrv_states;

// Finalises a transaction by the result of the steps recorded in it: an
// abort when it is negative, a commit otherwise.
void tran_finalize(Transaction *tran, int ret);
