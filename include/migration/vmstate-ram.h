// Registration of RAM with the device-state stream, migration blockers and
// the checkpoint-restart descriptor table, as the memory API uses them.
#pragma once

#include "util/osdep.h"

typedef struct Error Error;
typedef struct MemoryRegion MemoryRegion;
typedef struct DeviceState DeviceState;

// Names the region's RAM block after the region and DEV, marks it
// migratable and adds its checkpoint-restart blocker.
void vmstate_register_ram(MemoryRegion *mr, DeviceState *dev);
// The same without a device path.
void vmstate_register_ram_global(MemoryRegion *mr);
// Undoes the above; a region without a RAM block is left alone.
void vmstate_unregister_ram(MemoryRegion *mr, DeviceState *dev);

#define MIG_MODE_NORMAL 0
#define MIG_MODE_CPR_TRANSFER 2
#define MIG_MODE_MASK_CPR_TRANSFER (1 << MIG_MODE_CPR_TRANSFER)

// 0, -13 when only migratable configurations are allowed, -16 while a
// migration runs.
int migrate_add_blocker_modes(Error **reasonp, unsigned modes, Error **errp);
void migrate_del_blocker(Error **reasonp);

void cpr_delete_fd(const char *name, int id);

// Whether an incoming migration or postcopy is loading guest RAM.
bool migration_guest_ram_loading(void);
