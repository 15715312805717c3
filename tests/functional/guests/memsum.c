/* Fills 64 MiB from a seed, then pass after pass rewrites 1 MiB of it and
 * prints the FNV-1a sum of the whole buffer: "MEMSUM pass=N sum=X".  The
 * same source built for the host gives the sums a migrated guest must
 * print.  Arguments: [MiB per pass] [passes] [seconds between passes]. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define SIZE (64u << 20)

static uint32_t state;

static uint32_t next(void)
{
    state = state * 1103515245u + 12345u;
    return state;
}

static uint64_t fnv1a(const uint8_t *p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

int main(int argc, char **argv)
{
    unsigned mib = argc > 1 ? (unsigned)atoi(argv[1]) : 1;
    unsigned passes = argc > 2 ? (unsigned)atoi(argv[2]) : 10;
    unsigned delay = argc > 3 ? (unsigned)atoi(argv[3]) : 0;
    uint32_t *buf = malloc(SIZE);
    if (!buf) {
        printf("MEMSUM no memory\n");
        return 1;
    }
    state = 20261229u;
    for (size_t i = 0; i < SIZE / 4; i++) {
        buf[i] = next();
    }
    for (unsigned pass = 1; pass <= passes; pass++) {
        size_t words = (size_t)mib << 18;
        size_t start = (size_t)(next() % (SIZE / 4 - words + 1));
        for (size_t i = 0; i < words; i++) {
            buf[start + i] = next();
        }
        printf("MEMSUM pass=%u sum=%016llx\n", pass,
               (unsigned long long)fnv1a((const uint8_t *)buf, SIZE));
        fflush(stdout);
        if (delay) {
            sleep(delay);
        }
    }
    printf("MEMSUM done\n");
    fflush(stdout);
    return 0;
}
