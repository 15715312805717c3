// Registration of device-state descriptions with the state stream.  Until
// the stream itself exists, registration only records the pairs, so that
// the device core's register/unregister balance can be checked.
#pragma once

#include "util/osdep.h"

typedef struct VMStateIf VMStateIf;
typedef struct VMStateDescription VMStateDescription;
typedef struct Error Error;

#define VMSTATE_INSTANCE_ID_ANY -1

int vmstate_register_with_alias_id(VMStateIf *obj, uint32_t instance_id,
                                   const VMStateDescription *vmsd, void *base, int alias_id,
                                   int required_for_version, Error **errp);
void vmstate_unregister(VMStateIf *obj, const VMStateDescription *vmsd, void *opaque);
// False when VMSD is unmigratable and only-migratable mode is on.
bool vmstate_check_only_migratable(const VMStateDescription *vmsd);
// Whether VMSD is registered for OPAQUE.
bool vmstate_is_registered(const VMStateDescription *vmsd, const void *opaque);

// Registers the run state that travels with a migration stream.
#include "migration/global_state.h"
