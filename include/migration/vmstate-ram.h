// Registration of RAM with the device-state stream, migration blockers and
// the checkpoint-restart descriptor table, as the memory API uses them.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-migration.h"

typedef struct Error Error;
typedef struct MemoryRegion MemoryRegion;
typedef struct DeviceState DeviceState;

// Names the region's RAM block after the region and DEV, marks it
// migratable and adds its checkpoint-restart blocker.  Adding the blocker
// fails while a migration or snapshot runs: the block is then left as it
// was and the error goes to ERRP (the caller's realize fails with it).
bool vmstate_register_ram(MemoryRegion *mr, DeviceState *dev, Error **errp);
// The same without a device path.
void vmstate_register_ram_global(MemoryRegion *mr);
// Undoes the above; a region without a RAM block is left alone.
void vmstate_unregister_ram(MemoryRegion *mr, DeviceState *dev);

// Mode sets: bit i stands for MigMode i.
#define MIG_MODE_MASK_CPR_TRANSFER (1u << MIG_MODE_CPR_TRANSFER)
#define MIG_MODE_MASK_NORMAL (1u << MIG_MODE_NORMAL)
#define MIG_MODE_MASK_ALL ((1u << MIG_MODE__MAX) - 1)

// Adds *REASONP to the blocker list of every mode in MODES: 0 (the caller
// keeps the pointer for migrate_del_blocker), or the reason handed to ERRP
// with the pointer cleared: -EACCES when only migratable configurations
// are allowed (normal mode), -EBUSY while a migration or snapshot runs.
int migrate_add_blocker_modes(Error **reasonp, unsigned modes, Error **errp);
int migrate_add_blocker(Error **reasonp, Error **errp);
int migrate_add_blocker_normal(Error **reasonp, Error **errp);
// All modes, whatever "--only-migratable" says.
int migrate_add_blocker_internal(Error **reasonp, Error **errp);
void migrate_del_blocker(Error **reasonp);
// True, with a copy of the most recent reason, when something blocks a
// migration in the current mode.
bool migration_is_blocked(Error **errp);

void cpr_delete_fd(const char *name, int id);

// Whether an incoming migration or postcopy is loading guest RAM.
bool migration_guest_ram_loading(void);
