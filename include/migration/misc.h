// What the rest of the program asks of the migration state machine.
#pragma once

#include "util/osdep.h"

// True while an outgoing or incoming migration is in progress.
bool migration_is_running(void);
// True while an incoming checkpoint-restart transfer is under way.
bool cpr_is_incoming(void);

typedef struct Error Error;
typedef struct strList strList;
// Loads the internal snapshot NAME into the stopped machine.
bool load_snapshot(const char *name, const char *vmstate, bool has_devices, strList *devices,
                   Error **errp);

typedef struct AnnounceParameters AnnounceParameters;
// The self-announce parameters of migration (its defaults until migration
// parameters can be set).
AnnounceParameters *migrate_announce_params(void);
// Writes every device class's state description as JSON to OUT and
// closes it ("-dump-vmstate").
void dump_vmstate_json_to_file(FILE *out);
