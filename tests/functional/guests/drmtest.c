/* A DRM client in the fewest ioctls, as a compositor's first steps are:
 * the card's resources, the first connected connector and its modes, a dumb
 * buffer of each requested size made a frame buffer, filled with the test
 * card, shown on the first CRTC and flushed with DIRTYFB; then a 64x64
 * cursor defined and moved.  The ioctl records are the kernel's own layout
 * for i386, written out here (the build has no DRM headers).
 *
 *   drmtest WxH ...    each mode in turn, waiting for a line on stdin
 *                      after each one's ZUVO-DRMTEST-MODE line
 *   drmtest --bench    full-screen DIRTYFB updates of 1024x768 for two
 *                      seconds: ZUVO-DRMTEST-BENCH updates= seconds=
 *
 * Pixel (x, y) of the test card is red x*3, green y*5, blue x^y. */
#include "guest-util.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

/* Talks to the card through one shared descriptor, fd, which main opens before anything else.
   Every ioctl goes through drm(), which does not report failure to its caller, so the steps use
   their results directly. find_output picks the CRTC, connector and mode list; then a struct
   buffer passes through make_buffer, make_fb, fill_card, show and dirty in that order, each step
   needing the handle, pitch, mapping or frame buffer id that an earlier one stored. Field order
   and widths in these records must not change, since the kernel reads and writes them as raw
   memory. */
struct mode_card_res {
    uint64_t fb_id_ptr, crtc_id_ptr, connector_id_ptr, encoder_id_ptr;
    uint32_t count_fbs, count_crtcs, count_connectors, count_encoders;
    uint32_t min_width, max_width, min_height, max_height;
};

/* 68 bytes: 4 for the clock, 20 for the ten 16-bit timings, 12 for three words and 32 for the
   name. The kernel fills an array of these, so the size is also the step between modes. */
struct mode_modeinfo {
    uint32_t clock;
    uint16_t hdisplay, hsync_start, hsync_end, htotal, hskew;
    uint16_t vdisplay, vsync_start, vsync_end, vtotal, vscan;
    uint32_t vrefresh, flags, type;
    char name[32];
};

struct mode_crtc {
    uint64_t set_connectors_ptr;
    uint32_t count_connectors;
    uint32_t crtc_id, fb_id, x, y, gamma_size, mode_valid;
    struct mode_modeinfo mode;
};

struct mode_get_connector {
    uint64_t encoders_ptr, modes_ptr, props_ptr, prop_values_ptr;
    uint32_t count_modes, count_props, count_encoders;
    uint32_t encoder_id, connector_id, connector_type, connector_type_id;
    uint32_t connection, mm_width, mm_height, subpixel, pad;
};

struct mode_fb_cmd {
    uint32_t fb_id, width, height, pitch, bpp, depth, handle;
};

struct mode_fb_dirty_cmd {
    uint32_t fb_id, flags, color, num_clips;
    uint64_t clips_ptr;
};

struct mode_create_dumb {
    uint32_t height, width, bpp, flags, handle, pitch;
    uint64_t size;
};

struct mode_map_dumb {
    uint32_t handle, pad;
    uint64_t offset;
};

struct mode_cursor {
    uint32_t flags, crtc_id;
    int32_t x, y;
    uint32_t width, height, handle;
};

/* _IOWR puts the size of the record into the request number, so a struct of the wrong size makes a
   different request. */
#define DRM_RW(nr, type) _IOWR('d', nr, type)
#define IOCTL_GETRESOURCES DRM_RW(0xA0, struct mode_card_res)
#define IOCTL_SETCRTC DRM_RW(0xA2, struct mode_crtc)
#define IOCTL_CURSOR DRM_RW(0xA3, struct mode_cursor)
#define IOCTL_GETCONNECTOR DRM_RW(0xA7, struct mode_get_connector)
#define IOCTL_ADDFB DRM_RW(0xAE, struct mode_fb_cmd)
#define IOCTL_DIRTYFB DRM_RW(0xB1, struct mode_fb_dirty_cmd)
#define IOCTL_CREATE_DUMB DRM_RW(0xB2, struct mode_create_dumb)
#define IOCTL_MAP_DUMB DRM_RW(0xB3, struct mode_map_dumb)
#define CURSOR_BO 0x01
#define CURSOR_MOVE 0x02

static int fd;

/* Repeats a call that was interrupted or told to try again. Other errors go to guest_fail with the
   step's name; callers rely on it not returning. */
static void drm(unsigned long request, void *arg, const char *step)
{
    while (ioctl(fd, request, arg) < 0) {
        if (errno != EINTR && errno != EAGAIN)
            guest_fail("DRMTEST", step);
    }
}

/* Going through uintptr_t zero-extends a 32-bit pointer, so 0xBF001000 keeps its upper half clear.
   A direct cast to a 64-bit integer could sign-extend it. */
static uint64_t ptr(void *p)
{
    return (uint64_t)(uintptr_t)p;
}

struct output {
    uint32_t crtc, connector;
    struct mode_modeinfo *modes;
    uint32_t count_modes;
};

/* Asks twice for each list: a call with zero counts returns only how many entries there are, then
   a second one fills the arrays allocated for them. */
static void find_output(struct output *out)
{
    struct mode_card_res res;
    memset(&res, 0, sizeof(res));
    drm(IOCTL_GETRESOURCES, &res, "GETRESOURCES");
    /* One spare entry keeps the allocation from having size zero when a count is 0; that case is
       reported only after the second call. */
    uint32_t *crtcs = calloc(res.count_crtcs + 1, 4), *conns = calloc(res.count_connectors + 1, 4);
    res.crtc_id_ptr = ptr(crtcs);
    res.connector_id_ptr = ptr(conns);
    /* No arrays are supplied for these two lists, so their counts must go back to 0 or the kernel
       would try to write through null pointers. */
    res.count_fbs = res.count_encoders = 0;
    drm(IOCTL_GETRESOURCES, &res, "GETRESOURCES");
    if (!res.count_crtcs || !res.count_connectors) {
        marker("ZUVO-DRMTEST-ERROR no CRTC or connector");
        exit(1);
    }
    for (uint32_t i = 0; i < res.count_connectors; i++) {
        struct mode_get_connector c;
        memset(&c, 0, sizeof(c));
        c.connector_id = conns[i];
        drm(IOCTL_GETCONNECTOR, &c, "GETCONNECTOR");
        /* The value 1 means connected. A connector without modes is passed over too, as there
           would be nothing to show on it. */
        if (c.connection != 1 || !c.count_modes)
            continue;
        struct mode_modeinfo *modes = calloc(c.count_modes, sizeof(*modes));
        uint32_t count = c.count_modes;
        c.modes_ptr = ptr(modes);
        c.count_props = c.count_encoders = 0;
        drm(IOCTL_GETCONNECTOR, &c, "GETCONNECTOR");
        out->crtc = crtcs[0];
        out->connector = conns[i];
        out->modes = modes;
        /* The count may change between the two calls. Taking the smaller one keeps find_mode
           inside the array: 10 allocated and 12 reported gives 10. */
        out->count_modes = c.count_modes < count ? c.count_modes : count;
        return;
    }
    marker("ZUVO-DRMTEST-ERROR no connected connector");
    exit(1);
}

struct buffer {
    uint32_t handle, pitch, fb;
    uint8_t *map;
    uint64_t size;
};

static void make_buffer(struct buffer *b, uint32_t w, uint32_t h)
{
    struct mode_create_dumb c;
    memset(&c, 0, sizeof(c));
    c.width = w;
    c.height = h;
    c.bpp = 32;
    drm(IOCTL_CREATE_DUMB, &c, "CREATE_DUMB");
    struct mode_map_dumb m;
    memset(&m, 0, sizeof(m));
    m.handle = c.handle;
    /* MAP_DUMB maps nothing itself; it returns the offset under which mmap on the card's
       descriptor finds this buffer. */
    drm(IOCTL_MAP_DUMB, &m, "MAP_DUMB");
    b->map = mmap(NULL, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)m.offset);
    if (b->map == MAP_FAILED)
        guest_fail("DRMTEST", "mmap");
    b->handle = c.handle;
    /* The driver chooses the pitch and may pad rows beyond w * 4 bytes, so code that draws must
       step by pitch. */
    b->pitch = c.pitch;
    b->size = c.size;
}

static void make_fb(struct buffer *b, uint32_t w, uint32_t h)
{
    struct mode_fb_cmd f;
    memset(&f, 0, sizeof(f));
    f.width = w;
    f.height = h;
    f.pitch = b->pitch;
    /* 32 bits a pixel with 24 of colour: the top byte is unused, matching the 0x00RRGGBB words
       fill_card writes. */
    f.bpp = 32;
    f.depth = 24;
    f.handle = b->handle;
    drm(IOCTL_ADDFB, &f, "ADDFB");
    b->fb = f.fb_id;
}

/* shift offsets red only. With shift 0, pixel (100, 20) has red 300 & 255 = 0x2C, green 0x64 and
   blue 100 ^ 20 = 0x70, so the word is 0x002C6470. */
static void fill_card(struct buffer *b, uint32_t w, uint32_t h, uint32_t shift)
{
    for (uint32_t y = 0; y < h; y++) {
        uint32_t *row = (uint32_t *)(b->map + (size_t)y * b->pitch);
        for (uint32_t x = 0; x < w; x++) {
            uint32_t r = (x * 3 + shift) & 255, g = (y * 5) & 255, bl = (x ^ y) & 255;
            row[x] = r << 16 | g << 8 | bl;
        }
    }
}

/* With num_clips left at 0 the whole frame buffer counts as changed. */
static void dirty(struct buffer *b)
{
    struct mode_fb_dirty_cmd d;
    memset(&d, 0, sizeof(d));
    d.fb_id = b->fb;
    drm(IOCTL_DIRTYFB, &d, "DIRTYFB");
}

static void show(struct output *o, struct buffer *b, struct mode_modeinfo *mode)
{
    struct mode_crtc c;
    memset(&c, 0, sizeof(c));
    c.crtc_id = o->crtc;
    c.fb_id = b->fb;
    c.set_connectors_ptr = ptr(&o->connector);
    c.count_connectors = 1;
    c.mode = *mode;
    c.mode_valid = 1;
    drm(IOCTL_SETCRTC, &c, "SETCRTC");
}

/* Compares only the visible size, so among modes that differ in refresh rate the first listed
   wins. The result points into o->modes. */
static struct mode_modeinfo *find_mode(struct output *o, uint32_t w, uint32_t h)
{
    for (uint32_t i = 0; i < o->count_modes; i++) {
        if (o->modes[i].hdisplay == w && o->modes[i].vdisplay == h)
            return &o->modes[i];
    }
    marker("ZUVO-DRMTEST-ERROR no mode %ux%u", w, h);
    exit(1);
}

/* Here the top byte is opacity: a two-pixel opaque red border (columns and rows 0, 1, 62 and 63)
   around a fully transparent middle. */
static void cursor(struct output *o)
{
    struct buffer b;
    make_buffer(&b, 64, 64);
    for (uint32_t y = 0; y < 64; y++) {
        uint32_t *row = (uint32_t *)(b.map + (size_t)y * b.pitch);
        for (uint32_t x = 0; x < 64; x++)
            row[x] = (x < 2 || y < 2 || x > 61 || y > 61) ? 0xFFFF0000u : 0x00000000u;
    }
    struct mode_cursor c;
    memset(&c, 0, sizeof(c));
    c.flags = CURSOR_BO;
    c.crtc_id = o->crtc;
    c.width = 64;
    c.height = 64;
    c.handle = b.handle;
    drm(IOCTL_CURSOR, &c, "CURSOR");
    /* Steps from (100, 80) to (250, 170), the position the marker then prints. The record is
       cleared each time because the kernel may write back into it. */
    for (int i = 0; i < 4; i++) {
        memset(&c, 0, sizeof(c));
        c.flags = CURSOR_MOVE;
        c.crtc_id = o->crtc;
        c.x = 100 + 50 * i;
        c.y = 80 + 30 * i;
        drm(IOCTL_CURSOR, &c, "CURSOR move");
    }
    marker("ZUVO-DRMTEST-CURSOR defined=64x64 moves=4 x=%d y=%d", c.x, c.y);
}

int main(int argc, char **argv)
{
    fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        guest_fail("DRMTEST", "open /dev/dri/card0");
    struct output o;
    find_output(&o);
    if (argc == 2 && !strcmp(argv[1], "--bench")) {
        struct buffer b;
        make_buffer(&b, 1024, 768);
        make_fb(&b, 1024, 768);
        fill_card(&b, 1024, 768, 0);
        show(&o, &b, find_mode(&o, 1024, 768));
        dirty(&b);
        uint32_t n = 0;
        double start = now_seconds(), t;
        /* Each pass inverts the first byte of row n % 768, so row 0 comes round again at update
           768. The time is checked after the update, so n is at least 1. */
        do {
            /* A changed frame each time, as a player or a compositor sends. */
            b.map[(n % 768) * b.pitch] ^= 0xFF;
            dirty(&b);
            n++;
            t = now_seconds() - start;
        } while (t < 2.0);
        marker("ZUVO-DRMTEST-BENCH updates=%u seconds=%.3f", n, t);
        return 0;
    }
    char line[64];
    for (int i = 1; i < argc; i++) {
        uint32_t w, h;
        if (sscanf(argv[i], "%ux%u", &w, &h) != 2) {
            marker("ZUVO-DRMTEST-ERROR bad size %s", argv[i]);
            return 1;
        }
        struct buffer b;
        make_buffer(&b, w, h);
        make_fb(&b, w, h);
        fill_card(&b, w, h, 0);
        show(&o, &b, find_mode(&o, w, h));
        dirty(&b);
        /* The cursor is defined once, after the first mode is on screen. */
        if (i == 1)
            cursor(&o);
        marker("ZUVO-DRMTEST-MODE width=%u height=%u pitch=%u", w, h, b.pitch);
        /* The mode stays up until a line arrives. End of input stops the run with status 1 and no
           DONE marker. */
        if (!fgets(line, sizeof(line), stdin))
            return 1;
    }
    marker("ZUVO-DRMTEST-DONE");
    return 0;
}
