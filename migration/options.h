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
// Whether the stream carries the sending machine's configuration
// ("send-configuration").
bool migrate_send_configuration(void);
// Capabilities the migration code consults.
bool migrate_events(void);
bool migrate_validate_uuid(void);
bool migrate_ignore_shared(void);
bool migrate_mapped_ram(void);
bool migrate_postcopy_ram(void);
bool migrate_postcopy_preempt(void);
bool migrate_switchover_ack(void);
// Whether the source announces the switchover ("send-switchover-start").
bool migrate_send_switchover_start(void);
bool migrate_multifd(void);
bool migrate_xbzrle(void);
// "direct-io" with "mapped-ram" and "multifd".
bool migrate_direct_io(void);
// The "local" parameter.
bool migrate_local(void);
