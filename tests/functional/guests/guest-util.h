/* What the static guest programs share: the CRC-32 their results carry
 * (zlib's, so a host test recomputes it with zlib.crc32), the data pattern
 * the transfer programs send, and the marker lines they print on the
 * console.  Built with gcc -m32 -static; no library beyond libc. */
#ifndef GUEST_UTIL_H
#define GUEST_UTIL_H

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static uint32_t crc_table[256];

static uint32_t crc32_update(uint32_t crc, const void *data, size_t len)
{
    const unsigned char *p = data;
    if (!crc_table[1]) {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            crc_table[n] = c;
        }
    }
    crc = ~crc;
    while (len--)
        crc = crc_table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

/* Byte I of the transfer pattern: not periodic in any power of two below
 * 64 KiB, so a lost or repeated chunk changes the checksum. */
static inline unsigned char pattern_byte(uint64_t i)
{
    return (unsigned char)((i * 131u) ^ (i >> 9) ^ (i >> 17));
}

static inline double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* One console line, written at once so that lines of programs running side
 * by side do not interleave. */
static void marker(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line) - 1, fmt, ap);
    va_end(ap);
    strcat(line, "\n");
    fputs(line, stdout);
    fflush(stdout);
}

/* Prints PROG-ERROR with the failed step and errno's text, and exits 1. */
#define guest_fail(prog, step)                                                                     \
    do {                                                                                           \
        marker("ZUVO-%s-ERROR %s: %s", prog, step, strerror(errno));                               \
        exit(1);                                                                                   \
    } while (0)

/* Reads FD to its end in chunks of SIZE bytes through BUF; returns the
 * CRC-32 of what came and leaves its length in *TOTAL.  A read error ends
 * the program as guest_fail does, in PROG's name. */
static inline uint32_t crc32_of_stream(int fd, unsigned char *buf, size_t size, uint64_t *total,
                                       const char *prog)
{
    uint32_t crc = 0;
    *total = 0;
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            guest_fail(prog, "read");
        }
        if (n == 0)
            return crc;
        crc = crc32_update(crc, buf, n);
        *total += n;
    }
}

#endif
