// The migration settings at their defaults, until the migration object
// with its parameters and compatibility properties exists; the migration
// core replaces this file in place.
#include "util/osdep.h"
#include "migration/options.h"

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

// Every capability is off until the capability settings exist.
bool migrate_validate_uuid(void)
{
    return false;
}

bool migrate_ignore_shared(void)
{
    return false;
}

bool migrate_mapped_ram(void)
{
    return false;
}

bool migrate_postcopy_ram(void)
{
    return false;
}

bool migrate_postcopy_preempt(void)
{
    return false;
}

bool migrate_switchover_ack(void)
{
    return false;
}

bool migrate_send_switchover_start(void)
{
    return true;
}

bool migrate_multifd(void)
{
    return false;
}

bool migrate_xbzrle(void)
{
    return false;
}

bool migrate_direct_io(void)
{
    return false;
}

bool migrate_local(void)
{
    return false;
}
