/* Prints the guest's monotonic clock in seconds to the nanosecond
 * ("S.NNNNNNNNN"), for timing shell steps finer than /proc/uptime's
 * hundredths. */
#include <stdio.h>
#include <time.h>

int main(void)
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        perror("clock_gettime");
        return 1;
    }
    printf("%lld.%09ld\n", (long long)t.tv_sec, t.tv_nsec);
    return 0;
}
