/* Shows a picture on the RAM framebuffer as firmware does: writes an
 * "etc/ramfb" record through the firmware-configuration DMA interface
 * (ports 0x510/0x511 for the directory, 0x514/0x518 for DMA, after iopl)
 * for an 800x600 XRGB8888 frame in memory of its own that is physically
 * contiguous: a huge page (boot the kernel with hugepages=2), its frame
 * numbers from /proc/self/pagemap.
 *   ramfb-pattern
 * Draws step 1, writes the record and prints
 *   ZUVO-RAMFB step=1 width=800 height=600 key=K base=0x...
 * then, after a line on standard input, draws step 2 into the same frame
 * without a new record and prints ZUVO-RAMFB step=2. Pixel (x, y) of step S
 * is ((x * 3 + S) & 255) << 16 | ((y * 5) & 255) << 8 | ((x ^ y) & 255). */
#include "guest-util.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <unistd.h>

#define WIDTH 800
#define HEIGHT 600
#define FRAME_BYTES (WIDTH * HEIGHT * 4)
#define XR24 0x34325258u

static uint32_t be32(uint32_t v)
{
    return __builtin_bswap32(v);
}

static void draw(volatile uint32_t *fb, int step)
{
    for (int y = 0; y < HEIGHT; y++) {
        for (int x = 0; x < WIDTH; x++) {
            fb[y * WIDTH + x] = ((uint32_t)((x * 3 + step) & 255) << 16) |
                                ((uint32_t)((y * 5) & 255) << 8) | (uint32_t)((x ^ y) & 255);
        }
    }
}

/* The selector of "etc/ramfb" from the file directory, or 0. */
static uint16_t ramfb_key(void)
{
    outw(0x19, 0x510);
    uint32_t count = 0;
    for (int i = 0; i < 4; i++) {
        count = count << 8 | inb(0x511);
    }
    for (uint32_t n = 0; n < count; n++) {
        unsigned char e[64];
        for (int i = 0; i < 64; i++) {
            e[i] = inb(0x511);
        }
        e[63] = 0;
        if (!strcmp((char *)&e[8], "etc/ramfb")) {
            return (uint16_t)(e[4] << 8 | e[5]);
        }
    }
    return 0;
}

/* The physical address of the page at P, from the page map. */
static uint64_t physical(int pagemap, const void *p)
{
    uint64_t e = 0;
    off_t at = (off_t)((uintptr_t)p / 4096) * 8;
    if (pread(pagemap, &e, 8, at) != 8 || !(e >> 63)) {
        return 0;
    }
    return (e & ((1ull << 55) - 1)) * 4096;
}

int main(void)
{
    if (iopl(3)) {
        guest_fail("RAMFB", "iopl");
    }
    /* The frame, then the record and the DMA descriptor. */
    size_t span = 4 << 20;
    unsigned char *p = mmap(NULL, span, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) {
        guest_fail("RAMFB", "mmap of a huge page");
    }
    if (mlock(p, span)) {
        guest_fail("RAMFB", "mlock");
    }
    int pagemap = open("/proc/self/pagemap", O_RDONLY);
    if (pagemap < 0) {
        guest_fail("RAMFB", "open /proc/self/pagemap");
    }
    uint64_t first = physical(pagemap, p);
    uint64_t last = physical(pagemap, p + span - 4096);
    if (!first || last != first + span - 4096 || first + span > (1ull << 32)) {
        marker("ZUVO-RAMFB-ERROR the pages are not one physical run below 4 GiB "
               "(0x%llx .. 0x%llx)", (unsigned long long)first, (unsigned long long)last);
        return 1;
    }
    uint32_t base = (uint32_t)first;
    volatile uint32_t *fb = (volatile uint32_t *)p;
    uint16_t key = ramfb_key();
    if (!key) {
        marker("ZUVO-RAMFB-ERROR no etc/ramfb in the file directory");
        return 1;
    }
    draw(fb, 1);

    uint32_t rec = base + FRAME_BYTES, desc = rec + 64;
    volatile uint32_t *r = (volatile uint32_t *)(p + FRAME_BYTES);
    r[0] = 0;
    r[1] = be32(base); /* addr, big-endian 64 bits */
    r[2] = be32(XR24);
    r[3] = 0;
    r[4] = be32(WIDTH);
    r[5] = be32(HEIGHT);
    r[6] = be32(WIDTH * 4);
    volatile uint32_t *d = (volatile uint32_t *)(p + FRAME_BYTES + 64);
    d[0] = be32((uint32_t)key << 16 | 0x08 | 0x10); /* select, write */
    d[1] = be32(28);
    d[2] = 0;
    d[3] = be32(rec);
    __sync_synchronize();
    outl(0, 0x514);
    outl(be32(desc), 0x518);
    for (int i = 0; i < 1000000 && (be32(d[0]) & ~1u); i++) {
    }
    if (be32(d[0]) != 0) {
        marker("ZUVO-RAMFB-ERROR DMA control 0x%08x", be32(d[0]));
        return 1;
    }
    marker("ZUVO-RAMFB step=1 width=%d height=%d key=%u base=0x%x", WIDTH, HEIGHT, key, base);

    char line[64];
    if (!fgets(line, sizeof(line), stdin)) {
        return 1;
    }
    draw(fb, 2);
    marker("ZUVO-RAMFB step=2");
    for (;;) {
        pause();
    }
}
