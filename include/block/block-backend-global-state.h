// The main-loop half of the backend interface: creation and references,
// monitor names, the root node, permissions, device binding, AioContext
// moves, I/O limits and iteration over backends and top-level nodes.
// Unless said otherwise these run in the main thread.
#pragma once

#include "util/osdep.h"
#include "block/block-backend-common.h"
#include "block/co-wrapper.h"

// ---- Creation and references ----
BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm);
// A backend in BS's context with BS inserted, or null with an error.
BlockBackend *blk_new_with_bs(BlockDriverState *bs, uint64_t perm, uint64_t shared_perm,
                              Error **errp);
// Opens a node (OPTIONS are taken over) and a backend on it with the
// permissions the open flags ask for; null with an error.
BlockBackend *blk_new_open(const char *filename, const char *reference, ZDict *options, int flags,
                           Error **errp);
BlockBackend *coroutine_fn no_co_wrapper blk_co_new_with_bs(BlockDriverState *bs, uint64_t perm,
                                                            uint64_t shared_perm, Error **errp);
BlockBackend *coroutine_fn no_co_wrapper blk_co_new_open(const char *filename,
                                                         const char *reference, ZDict *options,
                                                         int flags, Error **errp);
int blk_get_refcnt(BlockBackend *blk);
void blk_ref(BlockBackend *blk);
// Deletes the backend with its last reference; null does nothing.
void blk_unref(BlockBackend *blk);
void coroutine_fn no_co_wrapper blk_co_unref(BlockBackend *blk);

// ---- Names and lookups ----
// Gives an anonymous backend the monitor name NAME; false with an error
// when the name is malformed or taken by a backend or a node.
bool monitor_add_blk(BlockBackend *blk, const char *name, Error **errp);
void monitor_remove_blk(BlockBackend *blk);
// The monitor name, "" for an anonymous backend.
const char *blk_name(const BlockBackend *blk);
BlockBackend *blk_by_name(const char *name);
// The named backends in naming order and all backends in creation order;
// null starts and ends.
BlockBackend *blk_next(BlockBackend *blk);
BlockBackend *blk_all_next(BlockBackend *blk);
DriveInfo *blk_legacy_dinfo(BlockBackend *blk);
DriveInfo *blk_set_legacy_dinfo(BlockBackend *blk, DriveInfo *dinfo);
// The named backend that owns DINFO; there must be one.
BlockBackend *blk_by_legacy_dinfo(DriveInfo *dinfo);

// ---- The root node ----
// 0, or -EPERM with an error when the edge cannot be attached.
int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp);
void blk_remove_bs(BlockBackend *blk);
void blk_remove_all_bs(void);
int blk_replace_bs(BlockBackend *blk, BlockDriverState *new_bs, Error **errp);
BdrvChild *blk_root(BlockBackend *blk);
void blk_update_root_state(BlockBackend *blk);
BlockBackendRootState *blk_get_root_state(BlockBackend *blk);
int blk_get_open_flags_from_root_state(BlockBackend *blk);
bool blk_get_detect_zeroes_from_root_state(BlockBackend *blk);
void blk_add_remove_bs_notifier(BlockBackend *blk, Notifier *notify);
void blk_add_insert_bs_notifier(BlockBackend *blk, Notifier *notify);
bool bdrv_has_blk(BlockDriverState *bs);
bool bdrv_is_root_node(BlockDriverState *bs);

// ---- Permissions ----
int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp);
void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm);
void blk_set_force_allow_inactivate(BlockBackend *blk);
bool blk_supports_write_perm(BlockBackend *blk);

// ---- Device binding ----
// 0, or -EBUSY when a device is attached already.
int blk_attach_dev(BlockBackend *blk, DeviceState *dev);
void blk_detach_dev(BlockBackend *blk, DeviceState *dev);
DeviceState *blk_get_attached_dev(BlockBackend *blk);
// The device's id, else its canonical path, else "" (a new string).
char *blk_get_attached_dev_id(BlockBackend *blk);
BlockBackend *blk_by_dev(DeviceState *dev);
void blk_set_dev_ops(BlockBackend *blk, const BlockDevOps *ops, void *opaque);

// ---- AioContext ----
int blk_set_aio_context(BlockBackend *blk, AioContext *new_context, Error **errp);
void blk_add_aio_context_notifier(BlockBackend *blk,
                                  void (*attached_aio_context)(AioContext *new_context,
                                                               void *opaque),
                                  void (*detach_aio_context)(void *opaque), void *opaque);
void blk_remove_aio_context_notifier(BlockBackend *blk,
                                     void (*attached_aio_context)(AioContext *, void *),
                                     void (*detach_aio_context)(void *), void *opaque);

// ---- Draining ----
void blk_drain(BlockBackend *blk);
void blk_drain_all(void);
bool blk_in_drain(BlockBackend *blk);

// ---- I/O limits ----
void blk_io_limits_enable(BlockBackend *blk, const char *group);
void blk_io_limits_disable(BlockBackend *blk);
void blk_set_io_limits(BlockBackend *blk, ThrottleConfig *cfg);
void blk_io_limits_update_group(BlockBackend *blk, const char *group);

// ---- Iteration over top-level nodes ----
// Backend roots (a node shared by backends once), then monitor-owned
// nodes without a backend, each held by the iterator while current.
typedef enum BdrvNextPhase {
    BDRV_NEXT_BACKEND_ROOTS = 0,
    BDRV_NEXT_MONITOR_OWNED = 1,
} BdrvNextPhase;

typedef struct BdrvNextIterator {
    BdrvNextPhase phase = BDRV_NEXT_BACKEND_ROOTS;
    BlockBackend *blk = nullptr;
    BlockDriverState *bs = nullptr;
} BdrvNextIterator;

BlockDriverState *bdrv_first(BdrvNextIterator *it);
BlockDriverState *bdrv_next(BdrvNextIterator *it);
void bdrv_next_cleanup(BdrvNextIterator *it);

// ---- Main-loop accessors ----
int blk_get_flags(BlockBackend *blk);
bool blk_is_sg(BlockBackend *blk);
bool blk_register_buf(BlockBackend *blk, void *host, size_t size, Error **errp);
void blk_unregister_buf(BlockBackend *blk, void *host, size_t size);
int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz);
int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo);
// SIZE on success; a complete save with the write cache off is flushed.
int blk_save_vmstate(BlockBackend *blk, const uint8_t *buf, int64_t pos, int size);
int blk_load_vmstate(BlockBackend *blk, uint8_t *buf, int64_t pos, int size);
int blk_make_empty(BlockBackend *blk, Error **errp);
int blk_make_zero(BlockBackend *blk, BdrvRequestFlags flags);
// Commits every inserted drive with a backing file: 0 or the first error.
int blk_commit_all(void);
