// The migration settings the stream code reads.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-migration.h"

// The migration mode in force.
MigMode migrate_mode(void);
// Whether the run state travels with the stream ("store-global-state").
bool migrate_store_global_state(void);
// Whether section records end with a footer ("send-section-footer").
bool migrate_send_section_footer(void);
