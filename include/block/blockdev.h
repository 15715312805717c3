// Drives: the "-drive" front end that turns an option set into a named block
// backend with a DriveInfo, the lookups by interface, bus and unit that
// boards and devices claim drives with, and the nodes the monitor owns.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "block/drive-add.h"

typedef struct BlockDriverState BlockDriverState;
typedef struct BlockBackend BlockBackend;
typedef struct ZuvoOpts ZuvoOpts;
typedef struct ZuvoOptsList ZuvoOptsList;
typedef struct Error Error;

// DriveInfo, which the backend owns.
#include "block/block-backend-common.h"

// The registered group "drive" (no descriptions: every key parses), the
// options only the drive front end reads, and those shared by every drive.
extern ZuvoOptsList zuvo_drive_opts;
extern ZuvoOptsList zuvo_legacy_drive_opts;
extern ZuvoOptsList zuvo_common_drive_opts;

// Creates a drive from ALL_OPTS (kept by the caller on failure).  Null
// with an error on failure; null without one when "format=help" printed
// the format list.
DriveInfo *drive_new(ZuvoOpts *all_opts, BlockInterfaceType block_default_type, Error **errp);
// The first drive, in naming order, with that interface, bus and unit.
DriveInfo *drive_get(BlockInterfaceType type, int bus, int unit);
DriveInfo *drive_get_by_index(BlockInterfaceType type, int index);
// The largest bus of the drives of TYPE, -1 when there is none.
int drive_get_max_bus(BlockInterfaceType type);
// Units per bus of TYPE; aborts once a drive of TYPE exists.
void override_max_devs(BlockInterfaceType type, int max_devs);
// Reports every drive of a specific interface that no device claimed and
// then exits with status 1; returns when there is none.
void drive_check_orphaned(void);
// When BLK's device goes away: cancels the jobs on its root and marks the
// drive for deletion by blockdev_auto_del.
void blockdev_mark_auto_del(BlockBackend *blk);
// Deletes BLK if blockdev_mark_auto_del marked it.
void blockdev_auto_del(BlockBackend *blk);
// The error action named BUF for reads or writes (a BlockdevOnError), or
// -1 with an error.
int parse_block_error_action(const char *buf, bool is_read, Error **errp);
// Prints " NAME" (a format of the "format=help" list).
void bdrv_format_print(void *opaque, const char *name);

// The monitor-owned node after BS (the first for null), or null.
BlockDriverState *bdrv_next_monitor_owned(BlockDriverState *bs);
// Drops the monitor's reference on every node it owns.
void blockdev_close_all_bdrv_states(void);
