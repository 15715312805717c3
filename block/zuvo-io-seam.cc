// The I/O test command set comes with block management; until then no
// block device exists to run it on, and every request is refused.
#include "util/osdep.h"
#include "block/zuvo-io.h"
#include "util/error.h"

void zmp_x_zuvo_io(const char *device, const char *, Error **errp)
{
    error_setg(errp, "Device '%s' not found: the I/O test commands are not available", device);
}
