/* A dm-crypt mapping through the kernel's device-mapper ioctls, so that
 * the guest kernel decrypts and encrypts a disk as a second
 * implementation: dmcrypt NAME DEVICE SECTORS OFFSET CIPHER HEXKEY maps
 * SECTORS sectors of DEVICE from sector OFFSET on as the crypt target with
 * CIPHER (e.g. serpent-xts-plain64) and the volume key HEXKEY, IV offset 0,
 * and prints ZUVO-DMCRYPT-READY with the mapping's device number (devtmpfs
 * names it /dev/dm-N). */
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "guest-util.h"

static char buf[16384];

static struct dm_ioctl *header(const char *name, size_t size)
{
    memset(buf, 0, sizeof(buf));
    struct dm_ioctl *io = (struct dm_ioctl *)buf;
    io->version[0] = DM_VERSION_MAJOR;
    io->version[1] = 0;
    io->version[2] = 0;
    io->data_size = size;
    io->data_start = sizeof(*io);
    snprintf(io->name, sizeof(io->name), "%s", name);
    return io;
}

static void dm(int fd, unsigned long request, const char *what)
{
    if (ioctl(fd, request, buf) < 0) {
        marker("ZUVO-DMCRYPT-ERROR %s errno=%d", what, errno);
        exit(1);
    }
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        marker("ZUVO-DMCRYPT-ERROR usage");
        return 1;
    }
    int fd = open("/dev/mapper/control", O_RDWR);
    if (fd < 0) {
        marker("ZUVO-DMCRYPT-ERROR open /dev/mapper/control errno=%d", errno);
        return 1;
    }
    const char *name = argv[1];
    header(name, sizeof(struct dm_ioctl));
    dm(fd, DM_DEV_CREATE, "create");

    struct dm_ioctl *io = header(name, sizeof(buf));
    io->target_count = 1;
    struct dm_target_spec *t = (struct dm_target_spec *)(buf + sizeof(*io));
    t->sector_start = 0;
    t->length = strtoull(argv[3], NULL, 0);
    snprintf(t->target_type, sizeof(t->target_type), "crypt");
    char *params = (char *)(t + 1);
    size_t room = sizeof(buf) - sizeof(*io) - sizeof(*t);
    int n = snprintf(params, room, "%s %s 0 %s %s", argv[5], argv[6], argv[2], argv[4]);
    if (n < 0 || (size_t)n >= room) {
        marker("ZUVO-DMCRYPT-ERROR table too long");
        return 1;
    }
    t->next = 0;
    dm(fd, DM_TABLE_LOAD, "load");

    io = header(name, sizeof(struct dm_ioctl));
    dm(fd, DM_DEV_SUSPEND, "resume");
    unsigned long long dev = io->dev;
    marker("ZUVO-DMCRYPT-READY major=%llu minor=%llu", (dev >> 8) & 0xfff,
           (dev & 0xff) | ((dev >> 12) & 0xfff00));
    return 0;
}
