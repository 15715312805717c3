/* Prints the key, relative and absolute events of every device under
 * /dev/input, one line each: "ZUVO-EV dev=\"NAME\" type=T code=C value=V"
 * (key autorepeat left out).  "ZUVO-EV-READY devices=N" comes once every
 * event device is open.  Built with gcc -m32 -static. */
#include "guest-util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>

/* Device nodes beyond this count are neither opened nor reported. */
#define MAX_DEVICES 16

int main(void)
{
    struct pollfd fds[MAX_DEVICES];
    char names[MAX_DEVICES][128];
    int n = 0;
    DIR *dir = opendir("/dev/input");
    if (!dir) {
        printf("ZUVO-EV-FAILED opendir errno=%d\n", errno);
        return 1;
    }
    struct dirent *e;
    /* Entries come in directory order, unsorted, so a device's slot can't be told from its eventN
       number; names[i] and fds[i] stay paired by index. */
    while ((e = readdir(dir)) && n < MAX_DEVICES) {
        if (strncmp(e->d_name, "event", 5) != 0)
            continue;
        char path[300];
        snprintf(path, sizeof path, "/dev/input/%s", e->d_name);
        int fd = open(path, O_RDONLY);
        if (fd < 0) {
            printf("ZUVO-EV-FAILED open %s errno=%d\n", path, errno);
            return 1;
        }
        /* Zeroing all 128 bytes and offering the ioctl 127 keeps a long name terminated. */
        memset(names[n], 0, sizeof names[n]);
        if (ioctl(fd, EVIOCGNAME(sizeof names[n] - 1), names[n]) < 0)
            strcpy(names[n], "?");
        fds[n].fd = fd;
        fds[n].events = POLLIN;
        n++;
    }
    closedir(dir);
    /* Without line buffering, stdout into a pipe would hold READY and the event lines back until
       its buffer filled. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ZUVO-EV-READY devices=%d\n", n);
    if (n == 0)
        return 1;
    for (;;) {
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            printf("ZUVO-EV-FAILED poll errno=%d\n", errno);
            return 1;
        }
        for (int i = 0; i < n; i++) {
            if (!(fds[i].revents & POLLIN))
                continue;
            struct input_event ev[64];
            /* Runs after POLLIN, so a quiet device never blocks the others; events beyond 64 stay
               queued and the next poll returns at once. */
            ssize_t got = read(fds[i].fd, ev, sizeof ev);
            if (got < 0) {
                printf("ZUVO-EV-FAILED read errno=%d\n", errno);
                return 1;
            }
            /* Bytes become whole events: with 16-byte events, got = 48 gives 3. */
            for (size_t k = 0; k < (size_t)got / sizeof ev[0]; k++) {
                /* Key value 1 is a press and 0 a release; other types, such as EV_SYN, are
                   dropped. */
                if ((ev[k].type == EV_KEY && ev[k].value != 2) || ev[k].type == EV_REL ||
                    ev[k].type == EV_ABS)
                    printf("ZUVO-EV dev=\"%s\" type=%u code=%u value=%d\n", names[i], ev[k].type,
                           ev[k].code, ev[k].value);
            }
        }
    }
}
