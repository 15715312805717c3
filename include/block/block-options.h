// Node options and open flags: the option group every node takes, the
// translation between options and flags, the mode parsers, and the rules
// by which a child inherits flags and default options by its role.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"

#define BDRV_OPT_CACHE_DIRECT "cache.direct"
#define BDRV_OPT_CACHE_NO_FLUSH "cache.no-flush"
#define BDRV_OPT_READ_ONLY "read-only"
#define BDRV_OPT_AUTO_READ_ONLY "auto-read-only"
#define BDRV_OPT_DISCARD "discard"
#define BDRV_OPT_FORCE_SHARE "force-share"
#define BDRV_OPT_ACTIVE "active"

// The group "bdrv_common"; none of its keys has a default string.
extern ZuvoOptsList bdrv_runtime_opts;

void update_flags_from_options(int *flags, ZuvoOpts *opts);
// Fills the flag options the dictionary lacks; present keys win.
void update_options_from_flags(ZDict *options, int flags);
// 0, or -1 for an unknown mode (both cache flags cleared even then).
int bdrv_parse_cache_mode(const char *mode, int *flags, bool *writethrough);
int bdrv_parse_discard_flags(const char *mode, int *flags);
int bdrv_parse_aio(const char *mode, int *flags);
// Takes "detect-zeroes" out of OPTS.
BlockdevDetectZeroesOptions bdrv_parse_detect_zeroes(ZuvoOpts *opts, int open_flags, Error **errp);
void bdrv_inherited_options(BdrvChildRole role, bool parent_is_format, int *child_flags,
                            ZDict *child_options, int parent_flags, ZDict *parent_options);
void bdrv_temp_snapshot_options(int *child_flags, ZDict *child_options, int parent_flags,
                                ZDict *parent_options);
// The flags a driver's open sees.
int bdrv_open_flags(BlockDriverState *bs, int flags);
void bdrv_join_options(BlockDriverState *bs, ZDict *options, ZDict *old_options);
// For a driver that cannot write: falls back to read-only when allowed,
// else fails with ERRMSG (or "Image is read-only") and -EACCES.
int bdrv_apply_auto_read_only(BlockDriverState *bs, const char *errmsg, Error **errp);

int bdrv_get_flags(BlockDriverState *bs);
bool bdrv_is_read_only(BlockDriverState *bs);
bool bdrv_is_writable(BlockDriverState *bs);
bool bdrv_can_write_zeroes_with_unmap(BlockDriverState *bs);
