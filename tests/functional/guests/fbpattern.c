/* Fills a frame buffer's visible area with eight vertical colour bars
 * (white, yellow, cyan, green, magenta, red, blue, black, left to right),
 * reads the area back and prints its geometry, pixel layout and CRC-32:
 *   fbpattern [DEVICE]
 *   ZUVO-FB-DONE width=W height=H bpp=B red=OFF/LEN green=OFF/LEN
 *                blue=OFF/LEN crc32=X
 * A host test recomputes the CRC from those fields.  A palette display
 * (8 bits per pixel) gets bar I in entry I, with the palette set to match. */
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "guest-util.h"

static const unsigned char BARS[8][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};

static uint32_t channel(unsigned value, const struct fb_bitfield *f)
{
    if (f->length == 0 || f->length > 8)
        return 0;
    return (uint32_t)(value >> (8 - f->length)) << f->offset;
}

int main(int argc, char **argv)
{
    const char *dev = argc > 1 ? argv[1] : "/dev/fb0";
    int fd = open(dev, O_RDWR);
    if (fd < 0)
        guest_fail("FB", "open");
    struct fb_var_screeninfo var;
    struct fb_fix_screeninfo fix;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) < 0)
        guest_fail("FB", "FBIOGET_VSCREENINFO");
    if (ioctl(fd, FBIOGET_FSCREENINFO, &fix) < 0)
        guest_fail("FB", "FBIOGET_FSCREENINFO");
    unsigned bpp = var.bits_per_pixel, bytes = bpp / 8;
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
        marker("ZUVO-FB-ERROR %u bits per pixel is not handled", bpp);
        return 1;
    }
    uint64_t first = (uint64_t)var.yoffset * fix.line_length + (uint64_t)var.xoffset * bytes;
    uint64_t end = first + (uint64_t)(var.yres - 1) * fix.line_length + (uint64_t)var.xres * bytes;
    if (var.xres == 0 || var.yres == 0 || (uint64_t)var.xres * bytes > fix.line_length ||
        end > fix.smem_len) {
        marker("ZUVO-FB-ERROR visible area %ux%u outside the %u bytes of memory", var.xres,
               var.yres, fix.smem_len);
        return 1;
    }
    uint32_t pixel[8];
    if (bpp == 8) {
        unsigned short r[8], g[8], b[8];
        for (int i = 0; i < 8; i++) {
            r[i] = BARS[i][0] * 257;
            g[i] = BARS[i][1] * 257;
            b[i] = BARS[i][2] * 257;
            pixel[i] = i;
        }
        struct fb_cmap cmap = {.start = 0, .len = 8, .red = r, .green = g, .blue = b};
        if (fix.visual == FB_VISUAL_PSEUDOCOLOR && ioctl(fd, FBIOPUTCMAP, &cmap) < 0)
            guest_fail("FB", "FBIOPUTCMAP");
    } else {
        for (int i = 0; i < 8; i++)
            pixel[i] = channel(BARS[i][0], &var.red) | channel(BARS[i][1], &var.green) |
                       channel(BARS[i][2], &var.blue);
    }
    unsigned char *mem = mmap(NULL, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED)
        guest_fail("FB", "mmap");
    for (unsigned y = 0; y < var.yres; y++) {
        unsigned char *line = mem + first + (uint64_t)y * fix.line_length;
        for (unsigned x = 0; x < var.xres; x++) {
            uint32_t v = pixel[(uint64_t)x * 8 / var.xres];
            for (unsigned k = 0; k < bytes; k++)
                line[x * bytes + k] = v >> (8 * k);
        }
    }
    msync(mem, fix.smem_len, MS_SYNC);
    /* Read back through the device rather than the mapping. */
    unsigned char *row = malloc(var.xres * bytes);
    if (!row)
        guest_fail("FB", "malloc");
    uint32_t crc = 0;
    for (unsigned y = 0; y < var.yres; y++) {
        off_t at = first + (uint64_t)y * fix.line_length;
        if (pread(fd, row, var.xres * bytes, at) != (ssize_t)(var.xres * bytes))
            guest_fail("FB", "pread");
        crc = crc32_update(crc, row, var.xres * bytes);
    }
    marker("ZUVO-FB-DONE width=%u height=%u bpp=%u red=%u/%u green=%u/%u blue=%u/%u "
           "crc32=%08x",
           var.xres, var.yres, bpp, bpp == 8 ? 0 : var.red.offset, bpp == 8 ? 0 : var.red.length,
           bpp == 8 ? 0 : var.green.offset, bpp == 8 ? 0 : var.green.length,
           bpp == 8 ? 0 : var.blue.offset, bpp == 8 ? 0 : var.blue.length, crc);
    return 0;
}
