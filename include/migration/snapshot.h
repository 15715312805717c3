// Internal snapshots of the whole machine.  DEVICES (with HAS_DEVICES)
// lists the node names of the drives to use; otherwise every drive in use
// by a device or standing alone takes part.  Main thread, big lock held.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-run-state.h"

typedef struct Error Error;
typedef struct strList strList;
typedef struct ZUVOFile ZUVOFile;

// The whole machine state (device sections and RAM) into F as a snapshot
// writes it: the migration object through "setup" (migrate_init), header,
// setup, iterations until RAM is clean, completion, cleanup, then
// "completed" or "failed".  The machine should be stopped.  The reader
// side is zuvo_loadvm_state.
bool zuvo_savevm_state_all(ZUVOFile *f, Error **errp);

// Saves the machine under NAME (null: named from the local time), into
// the drive VMSTATE (null: the first that can take snapshots).
bool save_snapshot(const char *name, bool overwrite, const char *vmstate, bool has_devices,
                   strList *devices, Error **errp);
// Loads NAME into the stopped machine, which stays stopped afterwards.
bool load_snapshot(const char *name, const char *vmstate, bool has_devices, strList *devices,
                   Error **errp);
// Resumes the machine into STATE after a load.
void load_snapshot_resume(RunState state);
bool delete_snapshot(const char *name, bool has_devices, strList *devices, Error **errp);
