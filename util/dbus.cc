// D-Bus queries to the bus daemon itself.
#include "util/osdep.h"
#include "util/dbus.h"
#include "util/error.h"

char **zuvo_dbus_get_queued_owners(GDBusConnection *connection, const char *bus_name,
                                   Error **errp)
{
    g_autoptr(GError) err = nullptr;
    g_autoptr(GDBusProxy) proxy = g_dbus_proxy_new_sync(
        connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, "org.freedesktop.DBus",
        "/org/freedesktop/DBus", "org.freedesktop.DBus", nullptr, &err);
    if (!proxy) {
        error_setg(errp, "Failed to create DBus proxy: %s", err->message);
        return nullptr;
    }

    g_autoptr(GVariant) result = g_dbus_proxy_call_sync(
        proxy, "ListQueuedOwners", g_variant_new("(s)", bus_name),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &err);
    if (!result) {
        if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            return g_new0(char *, 1);
        }
        error_setg(errp, "Failed to call ListQueuedOwners: %s", err->message);
        return nullptr;
    }

    g_autofree const char **owners = nullptr;
    g_variant_get(result, "(^a&s)", &owners);
    return g_strdupv(const_cast<char **>(owners));
}
