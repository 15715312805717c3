// Until the human monitor is built, "mon:" devices cannot get their
// monitor; creating one fails clearly instead of leaving a mute device.
// The human monitor replaces this file in place.
#include "util/osdep.h"

#include "monitor/monitor-hmp-new.h"
#include "util/error.h"

bool monitor_new_hmp(const char *, const char *chardev, bool, Error **errp)
{
    error_setg(errp, "cannot start a human monitor on '%s': no human monitor in this build",
               chardev);
    return false;
}
