/* The device-mapper calls a log-writes device needs, through the control
 * node's ioctls: "dmlogwrites create NAME SECTORS DATA LOG" makes NAME a
 * log-writes target of SECTORS 512-byte sectors over the block devices
 * DATA and LOG, resumes it and prints "ZUVO-DM MAJOR MINOR";
 * "dmlogwrites remove NAME" removes it again (the target writes its last
 * superblock on the way).  The control node is /dev/mapper/control,
 * made from /sys/class/misc/device-mapper/dev when missing. */
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static int control(void)
{
    int fd = open("/dev/mapper/control", O_RDWR);
    if (fd >= 0)
        return fd;
    unsigned maj, min;
    FILE *f = fopen("/sys/class/misc/device-mapper/dev", "r");
    if (!f || fscanf(f, "%u:%u", &maj, &min) != 2) {
        fprintf(stderr, "no device-mapper control device\n");
        exit(1);
    }
    fclose(f);
    mkdir("/dev/mapper", 0755);
    if (mknod("/dev/mapper/control", S_IFCHR | 0600, makedev(maj, min)) != 0) {
        perror("mknod /dev/mapper/control");
        exit(1);
    }
    fd = open("/dev/mapper/control", O_RDWR);
    if (fd < 0) {
        perror("/dev/mapper/control");
        exit(1);
    }
    return fd;
}

static union {
    struct dm_ioctl io;
    char bytes[16384];
} buf;

static struct dm_ioctl *header(const char *name)
{
    memset(&buf, 0, sizeof(buf));
    buf.io.version[0] = DM_VERSION_MAJOR;
    buf.io.version[1] = 0;
    buf.io.version[2] = 0;
    buf.io.data_size = sizeof(buf);
    buf.io.data_start = sizeof(struct dm_ioctl);
    snprintf(buf.io.name, sizeof(buf.io.name), "%s", name);
    return &buf.io;
}

static void call(int fd, unsigned long req, const char *what)
{
    if (ioctl(fd, req, &buf) != 0) {
        perror(what);
        exit(1);
    }
}

int main(int argc, char **argv)
{
    int fd = control();
    if (argc == 6 && !strcmp(argv[1], "create")) {
        header(argv[2]);
        call(fd, DM_DEV_CREATE, "DM_DEV_CREATE");
        struct dm_ioctl *io = header(argv[2]);
        io->target_count = 1;
        struct dm_target_spec *spec = (struct dm_target_spec *)(buf.bytes + io->data_start);
        spec->sector_start = 0;
        spec->length = strtoull(argv[3], NULL, 0);
        snprintf(spec->target_type, sizeof(spec->target_type), "log-writes");
        char *params = (char *)(spec + 1);
        snprintf(params, 256, "%s %s", argv[4], argv[5]);
        spec->next = 0;
        call(fd, DM_TABLE_LOAD, "DM_TABLE_LOAD");
        header(argv[2]);
        call(fd, DM_DEV_SUSPEND, "DM_DEV_SUSPEND (resume)");
        printf("ZUVO-DM %u %u\n", major(buf.io.dev), minor(buf.io.dev));
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "remove")) {
        header(argv[2]);
        call(fd, DM_DEV_REMOVE, "DM_DEV_REMOVE");
        printf("ZUVO-DM-REMOVED\n");
        return 0;
    }
    fprintf(stderr, "usage: dmlogwrites create NAME SECTORS DATA LOG | remove NAME\n");
    return 2;
}
