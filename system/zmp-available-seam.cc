// Start-up's gate for management commands.  Machine initialisation (start-up
// and the device core's phases) does not exist in this build yet, so the
// machine-ready phase is never reached: only the commands registered as
// allowed before machine initialisation may run.  Start-up replaces this
// file in place.
#include "util/osdep.h"
#include "zapi/zmp-dispatch.h"
#include "util/error.h"

bool zmp_command_available(const ZmpCommand *cmd, Error **errp)
{
    if (cmd->options & ZCO_ALLOW_PRECONFIG) {
        return true;
    }
    error_setg(errp,
               "The command '%s' is permitted only after machine initialization has completed",
               cmd->name);
    return false;
}
