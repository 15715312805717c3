// The migration settings at their defaults, until the migration object
// with its parameters and compatibility properties exists; the
// capabilities are read from the migration record.
#include "util/osdep.h"
#include "migration/options.h"
#include "migration/migration.h"

// The capabilities as the migration record holds them (all off until
// they can be set).
static bool capability(MigrationCapability cap)
{
    return migrate_get_current()->capabilities[cap];
}

bool migrate_events(void)
{
    return capability(MIGRATION_CAPABILITY_EVENTS);
}

MigMode migrate_mode(void)
{
    return MIG_MODE_NORMAL;
}

bool migrate_store_global_state(void)
{
    return true;
}

bool migrate_send_section_footer(void)
{
    return true;
}

bool migrate_send_configuration(void)
{
    return true;
}

bool migrate_validate_uuid(void)
{
    return capability(MIGRATION_CAPABILITY_VALIDATE_UUID);
}

bool migrate_ignore_shared(void)
{
    return capability(MIGRATION_CAPABILITY_X_IGNORE_SHARED);
}

bool migrate_mapped_ram(void)
{
    return capability(MIGRATION_CAPABILITY_MAPPED_RAM);
}

bool migrate_postcopy_ram(void)
{
    return capability(MIGRATION_CAPABILITY_POSTCOPY_RAM);
}

bool migrate_postcopy_preempt(void)
{
    return capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT);
}

bool migrate_switchover_ack(void)
{
    return capability(MIGRATION_CAPABILITY_SWITCHOVER_ACK);
}

bool migrate_send_switchover_start(void)
{
    return true;
}

bool migrate_multifd(void)
{
    return capability(MIGRATION_CAPABILITY_MULTIFD);
}

bool migrate_xbzrle(void)
{
    return capability(MIGRATION_CAPABILITY_XBZRLE);
}

bool migrate_direct_io(void)
{
    return false;
}

bool migrate_local(void)
{
    return false;
}
