// The block configuration every drive device carries: block sizes and I/O
// hints, the geometry, write cache, error policies and accounting, the
// common properties over it, and the helpers that settle it against the
// drive's backend at realize.  Also the CHS geometry guesser.
#pragma once

#include "util/osdep.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "zapi/zapi-types-block-core.h"
#include "zapi/zapi-types-common.h"

typedef struct BlockBackend BlockBackend;

typedef struct BlockConf {
    BlockBackend *blk = nullptr;
    OnOffAuto backend_defaults = ON_OFF_AUTO_AUTO;
    uint32_t physical_block_size = 0;
    uint32_t logical_block_size = 0;
    uint32_t min_io_size = 0;
    uint32_t opt_io_size = 0;
    int32_t bootindex = -1;
    uint32_t discard_granularity = 0xffffffff;
    // geometry, not all devices have the properties
    uint32_t cyls = 0, heads = 0, secs = 0;
    uint32_t lcyls = 0, lheads = 0, lsecs = 0;
    OnOffAuto wce = ON_OFF_AUTO_AUTO;
    bool share_rw = false;
    OnOffAuto account_invalid = ON_OFF_AUTO_AUTO;
    OnOffAuto account_failed = ON_OFF_AUTO_AUTO;
    BlockdevOnError rerror = BLOCKDEV_ON_ERROR_AUTO;
    BlockdevOnError werror = BLOCKDEV_ON_ERROR_AUTO;
    uint32_t num_stats_intervals = 0;
    uint32_t *stats_intervals = nullptr;
} BlockConf;

// The first three block properties: backend, backend defaults, block sizes.
#define DEFINE_BLOCK_PROPERTIES_BASE(_state, _conf)                                                \
    DEFINE_PROP_ON_OFF_AUTO("backend_defaults", _state, _conf.backend_defaults, ON_OFF_AUTO_AUTO), \
        DEFINE_PROP_BLOCKSIZE("logical_block_size", _state, _conf.logical_block_size),             \
        DEFINE_PROP_BLOCKSIZE("physical_block_size", _state, _conf.physical_block_size),           \
        DEFINE_PROP_SIZE32("min_io_size", _state, _conf.min_io_size, 0),                           \
        DEFINE_PROP_SIZE32("opt_io_size", _state, _conf.opt_io_size, 0),                           \
        DEFINE_PROP_SIZE32("discard_granularity", _state, _conf.discard_granularity, 0xffffffff),  \
        DEFINE_PROP_ON_OFF_AUTO("write-cache", _state, _conf.wce, ON_OFF_AUTO_AUTO),               \
        DEFINE_PROP_BOOL("share-rw", _state, _conf.share_rw, false),                               \
        DEFINE_PROP_ON_OFF_AUTO("account-invalid", _state, _conf.account_invalid,                 \
                                ON_OFF_AUTO_AUTO),                                                 \
        DEFINE_PROP_ON_OFF_AUTO("account-failed", _state, _conf.account_failed, ON_OFF_AUTO_AUTO), \
        DEFINE_PROP_ARRAY("stats-intervals", _state, _conf.num_stats_intervals,                    \
                          _conf.stats_intervals, zdev_prop_uint32, uint32_t)

// The common properties of every drive device, "drive" to "werror".
#define DEFINE_BLOCK_PROPERTIES(_state, _conf)                                                     \
    DEFINE_PROP_DRIVE("drive", _state, _conf.blk), DEFINE_BLOCK_PROPERTIES_BASE(_state, _conf),    \
        DEFINE_BLOCK_ERROR_PROPERTIES(_state, _conf)

#define DEFINE_BLOCK_ERROR_PROPERTIES(_state, _conf)                                               \
    DEFINE_PROP_BLOCKDEV_ON_ERROR("rerror", _state, _conf.rerror, BLOCKDEV_ON_ERROR_AUTO),         \
        DEFINE_PROP_BLOCKDEV_ON_ERROR("werror", _state, _conf.werror, BLOCKDEV_ON_ERROR_AUTO)

// Physical and logical CHS geometry of devices that have one.
#define DEFINE_BLOCK_CHS_PROPERTIES(_state, _conf)                                                 \
    DEFINE_PROP_UINT32("cyls", _state, _conf.cyls, 0),                                             \
        DEFINE_PROP_UINT32("heads", _state, _conf.heads, 0),                                       \
        DEFINE_PROP_UINT32("secs", _state, _conf.secs, 0),                                         \
        DEFINE_PROP_UINT32("lcyls", _state, _conf.lcyls, 0),                                       \
        DEFINE_PROP_UINT32("lheads", _state, _conf.lheads, 0),                                     \
        DEFINE_PROP_UINT32("lsecs", _state, _conf.lsecs, 0)

// Fills unset block sizes and hints (from the backend unless
// backend_defaults is off) and checks them.
bool blkconf_blocksizes(BlockConf *conf, Error **errp);
// Takes the device's permissions on the backend and applies the write
// cache, error policies and accounting.
bool blkconf_apply_backend_options(BlockConf *conf, bool readonly, bool resizable, Error **errp);
// Guesses or completes the CHS geometry and checks it against the limits;
// PTRANS (may be null) receives the guessed translation when it is auto.
bool blkconf_geometry(BlockConf *conf, int *ptrans, unsigned cyls_max, unsigned heads_max,
                      unsigned secs_max, Error **errp);
uint32_t blkconf_zone_write_granularity(BlockConf *conf);
bool blkconf_check_zoned_geometry(BlockConf *conf, Error **errp);
// The backend must be exactly SIZE bytes; reads it whole into BUF, leaving
// the ranges that read as zeros untouched (BUF must hold zeros there).
bool blk_check_size_and_read_all(BlockBackend *blk, DeviceState *dev, void *buf, hwaddr size,
                                 Error **errp);

// ---- Geometry ----------------------------------------------------------------------

// 0 with the geometry the first sector's partition table implies, or -1.
int guess_disk_lchs(BlockBackend *blk, int *pcylinders, int *pheads, int *psectors);
void hd_geometry_guess(BlockBackend *blk, uint32_t *pcyls, uint32_t *pheads, uint32_t *psecs,
                       int *ptrans);
int hd_bios_chs_auto_trans(uint32_t cyls, uint32_t heads, uint32_t secs);
