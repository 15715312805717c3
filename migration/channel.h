// Migration addresses: a URI turned into the main channel, and the checks
// an address must pass against the settings.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-migration.h"

typedef struct Error Error;

// The main channel URI names.
bool migrate_uri_parse(const char *uri, MigrationChannel **channel, Error **errp);
// A scheme of letters (or none) before the first ':'.
bool migrate_is_uri(const char *uri);
bool migration_channels_and_transport_compatible(MigrationAddress *addr, Error **errp);
bool migration_capabilities_and_transport_compatible(MigrationAddress *addr, Error **errp);
