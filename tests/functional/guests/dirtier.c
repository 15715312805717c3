/* Dirties guest memory at a known rate: touches W distinct pages per
 * second of a 64 MiB buffer, one 32-bit word per page, paced by the clock
 * while it runs (busy), forever or for the given seconds.  Prints
 * "DIRTIER rate=W" once started.
 * Arguments: W [seconds]. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define SIZE (64u << 20)
#define PAGE 4096u

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    unsigned long rate = argc > 1 ? strtoul(argv[1], NULL, 0) : 1024;
    double seconds = argc > 2 ? atof(argv[2]) : 0;
    volatile uint32_t *buf = malloc(SIZE);
    if (!buf) {
        printf("DIRTIER no memory\n");
        return 1;
    }
    const size_t pages = SIZE / PAGE;
    /* Backed once, so that the rate is of writes, not of first faults. */
    for (size_t p = 0; p < pages; p++) {
        buf[p * (PAGE / 4)] = 1;
    }
    printf("DIRTIER rate=%lu\n", rate);
    fflush(stdout);
    double start = now();
    uint64_t done = 0;
    size_t next = 0;
    uint32_t value = 2;
    /* Busy, as a guest that computes: a vCPU slowed down writes less.  At
     * most one 10 ms slice of writes is caught up after a pause. */
    const uint64_t slice = rate / 100 ? rate / 100 : 1;
    for (;;) {
        double t = now() - start;
        if (seconds > 0 && t >= seconds) {
            break;
        }
        uint64_t due = (uint64_t)(t * (double)rate);
        if (due > done + slice) {
            done = due - slice;
        }
        while (done < due) {
            buf[next * (PAGE / 4)] = value;
            next = (next + 1) % pages;
            if (!next) {
                value++;
            }
            done++;
        }
    }
    printf("DIRTIER done\n");
    fflush(stdout);
    return 0;
}
