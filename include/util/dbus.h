// Small D-Bus helpers over GIO.
#pragma once

#include "util/osdep.h"

#include <gio/gio.h>

typedef struct Error Error;

// The unique names queued for BUS_NAME on CONNECTION, newest owner first
// as the bus daemon reports them: a null-terminated array (empty when the
// name has no owner) to free with g_strfreev, or null with ERRP set.
char **zuvo_dbus_get_queued_owners(GDBusConnection *connection, const char *bus_name,
                                   Error **errp);
