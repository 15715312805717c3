/* Prints "TICK n t=S.mmm" at every period of the guest's own monotonic
 * clock (S.mmm is that clock's reading), after rewriting 8 MiB of a 64 MiB
 * buffer, so that a live migration always has fresh pages to send.  The
 * ticks are due at whole periods after the start, not one period after the
 * last one: a tick that comes late is not pushed back.  Arguments: the
 * period in milliseconds (default 1000) and the number of ticks (0, the
 * default: for ever). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define SIZE (64u << 20)
#define DIRTY (8u << 20)

int main(int argc, char **argv)
{
    long period_ms = argc > 1 ? atol(argv[1]) : 1000;
    unsigned ticks = argc > 2 ? (unsigned)atoi(argv[2]) : 0;
    unsigned char *buf = malloc(SIZE);
    if (!buf || period_ms <= 0) {
        printf("TICK cannot start\n");
        return 1;
    }
    memset(buf, 0x5a, SIZE);
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (unsigned n = 1; !ticks || n <= ticks; n++) {
        size_t at = (size_t)(n % (SIZE / DIRTY)) * DIRTY;
        memset(buf + at, (int)(n & 0xff), DIRTY);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        printf("TICK %u t=%ld.%03ld\n", n, (long)now.tv_sec, now.tv_nsec / 1000000);
        fflush(stdout);
        due.tv_nsec += (period_ms % 1000) * 1000000;
        due.tv_sec += period_ms / 1000 + due.tv_nsec / 1000000000;
        due.tv_nsec %= 1000000000;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) != 0) {
        }
    }
    return 0;
}
