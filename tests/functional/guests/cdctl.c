/* Moves and reads the tray of a CD drive by the kernel's CD-ROM ioctls:
 *   cdctl DEVICE eject|close|lock|unlock|status
 * and prints ZUVO-CDCTL op=OP rc=N (status: the drive status's name).
 * Opened without waiting for a medium, as eject(1) does. */
#include <fcntl.h>
#include <limits.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>

#include "guest-util.h"

static const char *status_name(int s)
{
    switch (s) {
    case CDS_NO_INFO:
        return "no-info";
    case CDS_NO_DISC:
        return "no-disc";
    case CDS_TRAY_OPEN:
        return "tray-open";
    case CDS_DRIVE_NOT_READY:
        return "not-ready";
    case CDS_DISC_OK:
        return "disc-ok";
    default:
        return "unknown";
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        marker("ZUVO-CDCTL-ERROR usage: cdctl DEVICE eject|close|lock|unlock|status");
        return 2;
    }
    const char *op = argv[2];
    int fd = open(argv[1], O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        guest_fail("CDCTL", "open");
    int rc;
    if (!strcmp(op, "eject")) {
        rc = ioctl(fd, CDROMEJECT, 0);
    } else if (!strcmp(op, "close")) {
        rc = ioctl(fd, CDROMCLOSETRAY, 0);
    } else if (!strcmp(op, "lock") || !strcmp(op, "unlock")) {
        rc = ioctl(fd, CDROM_LOCKDOOR, op[0] == 'l' ? 1 : 0);
    } else if (!strcmp(op, "status")) {
        rc = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
        if (rc >= 0) {
            marker("ZUVO-CDCTL op=status rc=0 status=%s", status_name(rc));
            return 0;
        }
    } else {
        marker("ZUVO-CDCTL-ERROR unknown operation %s", op);
        return 2;
    }
    if (rc < 0) {
        marker("ZUVO-CDCTL op=%s rc=%d errno=%s", op, rc, strerror(errno));
        return 1;
    }
    marker("ZUVO-CDCTL op=%s rc=0", op);
    return 0;
}
