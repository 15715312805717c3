// The backup job: a copy-before-write filter above the source keeps the
// target at the source's content of the moment the job started, and the
// job copies the remaining clusters in the background.
#pragma once

#include "block/blockjob.h"
#include "zapi/zapi-types-block-core.h"

// Main loop.  The job is returned created, not started.
BlockJob *backup_job_create(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                            int64_t speed, MirrorSyncMode sync_mode, BdrvDirtyBitmap *sync_bitmap,
                            BitmapSyncMode bitmap_mode, bool compress, bool discard_source,
                            const char *filter_node_name, BackupPerf *perf,
                            BlockdevOnError on_source_error, BlockdevOnError on_target_error,
                            OnCbwError on_cbw_error, int creation_flags, BlockCompletionFunc *cb,
                            void *opaque, JobTxn *txn, Error **errp);

// A sync "none" job copies every cluster once more before the guest
// overwrites it.
void backup_do_checkpoint(BlockJob *job, Error **errp);

typedef struct BackupCommon BackupCommon;
typedef struct DriveBackup DriveBackup;
typedef struct BlockdevBackup BlockdevBackup;

// The checks and defaults shared by "drive-backup" and "blockdev-backup";
// the job is created in TXN (may be null), not started.
BlockJob *do_backup_common(BackupCommon *backup, BlockDriverState *bs, BlockDriverState *target_bs,
                           JobTxn *txn, Error **errp);
// The common part of the two argument records.
BackupCommon *backup_common(DriveBackup *backup);
BackupCommon *backup_common(BlockdevBackup *backup);
