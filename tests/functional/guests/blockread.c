/* Reads a block device (or file) from start to end and prints its size,
 * CRC-32 and read rate:
 *   blockread PATH [CHUNK-KIB]
 *   ZUVO-BLOCKREAD-DONE path=PATH bytes=N crc32=XXXXXXXX mbps=R */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guest-util.h"

/* Checks the arguments, finds the expected size, then times one checksummed pass over the data and
   reports success only if the byte count matches that size. */
int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        marker("ZUVO-BLOCKREAD-ERROR usage: blockread PATH [CHUNK-KIB]");
        return 2;
    }
    /* Base 0 also takes hex, so 0x40 means 64; text that is no number gives 0 and is rejected
       below. */
    long kib = argc == 3 ? strtol(argv[2], NULL, 0) : 64;
    if (kib < 1 || kib > 16384) {
        marker("ZUVO-BLOCKREAD-ERROR chunk size %ld KiB out of range", kib);
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0)
        guest_fail("BLOCKREAD", "open");
    struct stat st;
    if (fstat(fd, &st) < 0)
        guest_fail("BLOCKREAD", "fstat");
    /* st_size holds the length of a regular file but not of a block device, whose size in bytes
       comes from BLKGETSIZE64. */
    uint64_t size = st.st_size;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &size) < 0)
        guest_fail("BLOCKREAD", "BLKGETSIZE64");
    size_t chunk = (size_t)kib * 1024;
    unsigned char *buf = malloc(chunk);
    if (!buf)
        guest_fail("BLOCKREAD", "malloc");
    uint64_t total;
    /* The time covers the checksum as well as the reads, so mbps is the rate of both together. */
    double start = now_seconds();
    uint32_t crc = crc32_of_stream(fd, buf, chunk, &total, "BLOCKREAD");
    double took = now_seconds() - start;
    if (total != size) {
        marker("ZUVO-BLOCKREAD-ERROR read %llu bytes of %llu", (unsigned long long)total,
               (unsigned long long)size);
        return 1;
    }
    double mbps = took > 0 ? total / took / 1e6 : 0;
    marker("ZUVO-BLOCKREAD-DONE path=%s bytes=%llu crc32=%08x mbps=%.2f", argv[1],
           (unsigned long long)total, crc, mbps);
    return 0;
}
