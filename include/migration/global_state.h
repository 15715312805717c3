// The run state that travels with a migration stream ("globalstate"), so
// that the destination can take over how the source machine stood.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-run-state.h"

typedef struct VMStateDescription VMStateDescription;
typedef struct MigrationInfo MigrationInfo;

typedef struct GlobalState {
    uint32_t size = 0; // of the name with its NUL, set when saving
    uint8_t runstate[32] = {};
    uint8_t has_vm_was_suspended = 0;
    uint8_t vm_was_suspended = 0;
    uint8_t unused[66] = {};
    RunState state = RunState{}; // received; not itself migrated
    bool received = false;
} GlobalState;
static_assert(std::is_standard_layout_v<GlobalState>);

// The process's one instance and its description, which
// register_global_state registers.
extern GlobalState global_state;
extern const VMStateDescription vmstate_globalstate;

void register_global_state(void);
// Records the current run state, or "running", for the next save.
void global_state_store(void);
void global_state_store_running(void);
// Whether a loaded stream carried the section, and its run state.
bool global_state_received(void);
RunState global_state_get_runstate(void);

// Device-assignment transfer statistics: there is no such device here.
void migration_populate_vfio_info(MigrationInfo *info);
void migration_reset_vfio_bytes_transferred(void);
