/* Sounds the PC speaker through its input device (Linux's pcspkr driver):
 * an EV_SND/SND_TONE event of the frequency asked, a wait, then a tone of 0.
 *   spktone [HZ [MS]]      (440 1000)
 *   ZUVO-SPKTONE-DONE dev="NAME" hz=H ms=M
 * The device is the first event device whose name is "PC Speaker". */
#include "guest-util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>

static int send_tone(int fd, int hz)
{
    struct input_event ev[2];
    memset(ev, 0, sizeof(ev));
    ev[0].type = EV_SND;
    ev[0].code = SND_TONE;
    ev[0].value = hz;
    ev[1].type = EV_SYN;
    ev[1].code = SYN_REPORT;
    return write(fd, ev, sizeof(ev)) == (ssize_t)sizeof(ev) ? 0 : -1;
}

int main(int argc, char **argv)
{
    int hz = argc > 1 ? atoi(argv[1]) : 440;
    int ms = argc > 2 ? atoi(argv[2]) : 1000;
    if (hz <= 0 || hz > 20000 || ms <= 0 || ms > 60000) {
        marker("ZUVO-SPKTONE-ERROR usage: spktone [HZ [MS]]");
        return 2;
    }
    DIR *dir = opendir("/dev/input");
    if (!dir)
        guest_fail("SPKTONE", "opendir");
    char name[128] = "";
    int fd = -1;
    struct dirent *e;
    while (fd < 0 && (e = readdir(dir))) {
        if (strncmp(e->d_name, "event", 5) != 0)
            continue;
        char path[300];
        snprintf(path, sizeof path, "/dev/input/%s", e->d_name);
        int f = open(path, O_WRONLY);
        if (f < 0)
            continue;
        memset(name, 0, sizeof name);
        if (ioctl(f, EVIOCGNAME(sizeof name - 1), name) >= 0 && !strcmp(name, "PC Speaker"))
            fd = f;
        else
            close(f);
    }
    closedir(dir);
    if (fd < 0) {
        marker("ZUVO-SPKTONE-FAILED no PC Speaker event device");
        return 1;
    }
    if (send_tone(fd, hz) < 0)
        guest_fail("SPKTONE", "write");
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
    if (send_tone(fd, 0) < 0)
        guest_fail("SPKTONE", "write");
    marker("ZUVO-SPKTONE-DONE dev=\"%s\" hz=%d ms=%d", name, hz, ms);
    return 0;
}
