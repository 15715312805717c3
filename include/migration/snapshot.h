// Internal snapshots of the whole machine.  DEVICES (with HAS_DEVICES)
// lists the node names of the drives to use; otherwise every drive in use
// by a device or standing alone takes part.  Main thread, big lock held.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-run-state.h"

typedef struct Error Error;
typedef struct strList strList;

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
