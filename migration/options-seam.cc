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
