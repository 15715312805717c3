// Named dirty bitmaps of block nodes in the device-state stream: the live
// section "dirty-bitmap" and the alias mapping of node and bitmap names.
#pragma once

#include "util/osdep.h"

typedef struct Error Error;
typedef struct BitmapMigrationNodeAliasList BitmapMigrationNodeAliasList;

// Record flags of the section's payload.
enum : uint8_t {
    DIRTY_BITMAP_MIG_FLAG_EOS = 0x01,
    DIRTY_BITMAP_MIG_FLAG_ZEROES = 0x02,
    DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME = 0x04,
    DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME = 0x08,
    DIRTY_BITMAP_MIG_FLAG_START = 0x10,
    DIRTY_BITMAP_MIG_FLAG_COMPLETE = 0x20,
    DIRTY_BITMAP_MIG_FLAG_BITS = 0x40,
    DIRTY_BITMAP_MIG_EXTRA_FLAGS = 0x80,
};
// Start flags of a start record.
enum : uint8_t {
    DIRTY_BITMAP_MIG_START_FLAG_ENABLED = 0x01,
    DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT = 0x02,
    DIRTY_BITMAP_MIG_START_FLAG_RESERVED_MASK = 0xf8,
};
// The largest bits record a loader accepts.
inline constexpr uint64_t kDirtyBitmapMaxChunkData = 10240;

// Empties the save queue and registers the section (once, with the
// migration object).
void dirty_bitmap_mig_init(void);
// Builds the alias map of MAPPING in both directions with all checks.
bool check_dirty_bitmap_mig_alias_map(const BitmapMigrationNodeAliasList *mapping, Error **errp);
// Destination, before the machine runs: enables the migrated bitmaps (or
// the successors of those whose contents still come).
void dirty_bitmap_mig_before_vm_start(void);
void dirty_bitmap_mig_cancel_outgoing(void);
void dirty_bitmap_mig_cancel_incoming(void);
// Forgets every incoming bitmap record (the next migration starts clean).
void dirty_bitmap_mig_reset_incoming(void);
