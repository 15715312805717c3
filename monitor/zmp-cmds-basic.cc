// The monitor's own basic commands: the VM name, stopping and continuing
// the machine, and handing a passed client descriptor to a character device
// (or to a display, none of which runs in this build).
#include "util/osdep.h"

#include "chardev/char-zmp.h"
#include "monitor-internal.h"
#include "system/runstate.h"
#include "system/system.h"
#include "util/error.h"
#include "util/sockets.h"
#include "zapi/zapi-commands-control.h"
#include "zapi/zapi-commands-monitor-basic.h"

NameInfo *zmp_query_name(Error **)
{
    NameInfo *info = g_new0(NameInfo, 1);
    info->name = g_strdup(zuvo_name);
    return info;
}

void zmp_stop(Error **)
{
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        // The machine stays stopped when the incoming migration ends.
        autostart = 0;
        return;
    }
    vm_stop(RUN_STATE_PAUSED);
}

void zmp_cont(Error **errp)
{
    if (runstate_needs_reset()) {
        error_setg(errp, "Resetting the Virtual Machine is required");
        return;
    }
    if (runstate_check(RUN_STATE_SUSPENDED)) {
        // Only a wake-up resumes a suspended guest.
        return;
    }
    if (runstate_check(RUN_STATE_FINISH_MIGRATE)) {
        error_setg(errp, "Migration is not finalized yet");
        return;
    }
    if (runstate_check(RUN_STATE_COLO)) {
        error_setg(errp, "COLO checkpoint in progress");
        return;
    }
    // No block backends or jobs exist in this build whose I/O status could
    // need a reset, and no block device waits for activation.
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        autostart = 1;
        return;
    }
    vm_start();
}

void zmp_add_client(const char *protocol, const char *fdname, bool has_skipauth, bool skipauth,
                    bool has_tls, bool tls, Error **errp)
{
    int fd = monitor_get_fd(monitor_cur(), fdname, errp);
    if (fd < 0) {
        return;
    }
    if (!fd_is_socket(fd)) {
        error_setg(errp, "parameter @fdname must name a socket");
        close(fd);
        return;
    }
    if (!strcmp(protocol, "spice")) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "SPICE is not in use");
        close(fd);
        return;
    }
    if (!strcmp(protocol, "@dbus-display")) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "D-Bus display is not in use");
        close(fd);
        return;
    }
    if (!zmp_add_client_char(fd, has_skipauth, skipauth, has_tls, tls, protocol, errp)) {
        close(fd);
    }
}
