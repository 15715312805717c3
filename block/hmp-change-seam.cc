// Until the block layer's drives exist there is no medium to change: the
// request is refused, naming the drive.
#include "util/osdep.h"

#include "block/block-hmp-seam.h"
#include "util/error.h"

void hmp_change_medium(MonitorHMP *, const char *device, const char *, const char *, const char *,
                       bool, Error **errp)
{
    error_setg(errp, "Device '%s' not found: drives are not available in this build", device);
}
