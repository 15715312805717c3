// "chardev-dbus": a character device exported on the D-Bus display.  Its
// options are parsed here; until the D-Bus display export is in, opening
// one fails clearly.  It is a socket device that would be
// handed its connections by the D-Bus peer.  The D-Bus display export
// replaces this file in place.
#include "util/osdep.h"

#include "chardev/char-socket.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/zapi-visit-char.h"

#define TYPE_CHARDEV_DBUS "chardev-dbus"

static void dbus_chr_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *name = zuvo_opt_get(opts, "name");
    if (!name) {
        error_setg(errp, "chardev: dbus: no name given");
        return;
    }
    ChardevDBus *dbus = g_new0(ChardevDBus, 1);
    backend->type = CHARDEV_BACKEND_KIND_DBUS;
    backend->u.dbus.data = dbus;
    zuvo_chr_parse_common(opts, zuvo_chr_common(dbus));
    dbus->name = g_strdup(name);
}

static bool dbus_chr_open(Chardev *chr, ChardevBackend *, Error **errp)
{
    error_setg(errp, "chardev '%s': the D-Bus display is not available in this build", chr->label);
    return false;
}

static void char_dbus_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_parse = dbus_chr_parse;
    cc->chr_open = dbus_chr_open;
}

static const TypeInfo char_dbus_type_info = {
    .name = TYPE_CHARDEV_DBUS,
    .parent = TYPE_CHARDEV_SOCKET,
    .instance_size = sizeof(SocketChardev),
    .class_init = char_dbus_class_init,
};

static void register_types(void)
{
    type_register_static(&char_dbus_type_info);
}

type_init(register_types);
