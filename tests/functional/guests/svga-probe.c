/* Talks to the VMware SVGA II adapter from user space as a driver does:
 *   svga-probe regs
 *     reads the identity, capability and memory registers through the
 *     index/value ports (inl/outl after iopl), asks the VMware backdoor for
 *     the SVGA capabilities (command 75, types 0 to 3), and prints the
 *     function's configuration space as lspci's hex dump:
 *   ZUVO-SVGA-REGS id=0x... caps=0x... vram=N fifo=N maxw=N maxh=N
 *   ZUVO-SVGA-BACKDOOR type=T value=0x... ebx=0x...
 *   ZUVO-SVGA-CONFIG 00: xx xx ...          (16 lines)
 *   svga-probe fifo
 *     turns SVGA on, lays out the FIFO in BAR2 (MIN 4096, MAX 2 MiB),
 *     sends 1500 NOPs and FENCE 42, SYNC, polls BUSY; then a FENCE without
 *     its value; with IRQMASK 0 the interrupt status stays 0:
 *   ZUVO-SVGA-FIFO fence=N stop=0x... next=0x... polls=N busy=N
 *   ZUVO-SVGA-FIFO-PARTIAL stop=0x... at=0x... busy=N
 *   ZUVO-SVGA-IRQ status=0x... irq=N
 *   svga-probe display
 *     sets 1024x768x32 through the registers with TRACES 1 and draws a
 *     pattern into BAR1 (sysfs mmap); after a line on standard input sets
 *     800x600 with PITCHLOCK 3328 and TRACES 0, draws the pattern again and
 *     sends SVGA_CMD_UPDATE for the whole screen; after another line turns
 *     SVGA off. Pixel (x, y) of step S is
 *     ((x * 3 + S) & 255) << 16 | ((y * 5) & 255) << 8 | ((x ^ y) & 255):
 *   ZUVO-SVGA-DISPLAY step=S width=W height=H pitch=P
 *   ZUVO-SVGA-DISPLAY-OFF
 *   svga-probe cursor
 *     turns SVGA on with the FIFO as for "fifo", defines a 32x32 mono
 *     cursor (id 1) and a 64x64 alpha cursor (id 2) through the FIFO,
 *     shows cursor 1 through the cursor registers, then moves and switches
 *     it through the FIFO's cursor-bypass words twice:
 *   ZUVO-SVGA-CURSOR-DEFINED stop=0x... next=0x... busy=N
 *   ZUVO-SVGA-CURSOR-BYPASS count=N last=N
 *   svga-probe gmr
 *     turns bus mastering on, takes its own locked pages (frame numbers
 *     from /proc/self/pagemap) for three 800x600x32 buffers: GMR 1 through
 *     DEFINE_GMR2 and REMAP_GMR2 with 32-bit page numbers, GMR 3 through
 *     the GMR registers with a descriptor chain that has a link, GMR 2 for
 *     the read-back; defines an unbacked 800x600 screen, blits the pattern
 *     of step 3 from GMR 1 to the screen, blits the screen back into GMR 2
 *     and compares; after a line on standard input the same with step 4
 *     from GMR 3:
 *   ZUVO-SVGA-GMR step=S source=N readback=match|differ
 *   svga-probe card
 *     at 800x600x32 draws a test card through the FIFO: a background fill,
 *     a fill copied onto itself one step down and right, two overlapping
 *     xor fills, an 8x8 bitmap (object 1) as a pattern fill, the string
 *     "ZUVO" as glyphs of its own 8x8 font (plain, then clipped over a
 *     background), and a 64x64 surface with alpha in VRAM blended "over"
 *     the screen surface; after SYNC it reports the FIFO and the two
 *     surface counters, and waits for a line on standard input:
 *   ZUVO-SVGA-CARD stop=0x... next=0x... busy=N src-counter=N dst-counter=N
 *   ZUVO-SVGA-DONE */
#include <dirent.h>
#include <fcntl.h>
#include <sys/io.h>
#include <sys/mman.h>

#include "guest-util.h"

enum {
    SVGA_INDEX = 0,
    SVGA_VALUE = 1,
    SVGA_IRQSTATUS = 8,
    REG_ENABLE = 1,
    REG_WIDTH = 2,
    REG_HEIGHT = 3,
    REG_BITS_PER_PIXEL = 7,
    REG_BYTES_PER_LINE = 12,
    REG_PITCHLOCK = 32,
    REG_TRACES = 45,
    CMD_UPDATE = 1,
    REG_CONFIG_DONE = 20,
    REG_SYNC = 21,
    REG_BUSY = 22,
    REG_IRQMASK = 33,
    REG_CURSOR_ID = 24,
    REG_CURSOR_X = 25,
    REG_CURSOR_Y = 26,
    REG_CURSOR_ON = 27,
    FIFO_CURSOR_ON = 9,
    FIFO_CURSOR_X = 10,
    FIFO_CURSOR_Y = 11,
    FIFO_CURSOR_COUNT = 12,
    FIFO_CURSOR_LAST_UPDATED = 13,
    CMD_DEFINE_CURSOR = 19,
    CMD_DEFINE_ALPHA_CURSOR = 22,
    FIFO_MIN = 0,
    FIFO_MAX = 1,
    FIFO_NEXT_CMD = 2,
    FIFO_STOP = 3,
    FIFO_FENCE = 6,
    CMD_FENCE = 30,
    CMD_NOP = 45,
    REG_ID = 0,
    REG_MAX_WIDTH = 4,
    REG_MAX_HEIGHT = 5,
    REG_VRAM_SIZE = 15,
    REG_CAPABILITIES = 17,
    REG_MEM_SIZE = 19,
    REG_GMR_ID = 41,
    REG_GMR_DESCRIPTOR = 42,
    CMD_DEFINE_SCREEN = 34,
    CMD_DEFINE_GMRFB = 36,
    CMD_BLIT_GMRFB_TO_SCREEN = 37,
    CMD_BLIT_SCREEN_TO_GMRFB = 38,
    CMD_DEFINE_GMR2 = 41,
    CMD_REMAP_GMR2 = 42,
};

static char device_dir[300];
static unsigned short io_base;

static unsigned read_hex_file(const char *path)
{
    FILE *f = fopen(path, "r");
    unsigned v = 0;
    if (!f)
        return 0;
    if (fscanf(f, "%x", &v) != 1)
        v = 0;
    fclose(f);
    return v;
}

/* The sysfs directory of the first 15ad:0405 function and its BAR0. */
static void find_adapter(void)
{
    DIR *d = opendir("/sys/bus/pci/devices");
    if (!d)
        guest_fail("SVGA", "opendir /sys/bus/pci/devices");
    struct dirent *e;
    while ((e = readdir(d))) {
        char path[640];
        if (e->d_name[0] == '.')
            continue;
        snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/vendor", e->d_name);
        unsigned vendor = read_hex_file(path);
        snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/device", e->d_name);
        unsigned device = read_hex_file(path);
        if (vendor == 0x15ad && device == 0x0405) {
            snprintf(device_dir, sizeof(device_dir), "/sys/bus/pci/devices/%s", e->d_name);
            break;
        }
    }
    closedir(d);
    if (!device_dir[0]) {
        marker("ZUVO-SVGA-ERROR no 15ad:0405 function");
        exit(1);
    }
    char path[640];
    snprintf(path, sizeof(path), "%s/resource", device_dir);
    FILE *f = fopen(path, "r");
    unsigned long long start = 0, end = 0, flags = 0;
    if (!f || fscanf(f, "%llx %llx %llx", &start, &end, &flags) != 3)
        guest_fail("SVGA", "reading the resource file");
    fclose(f);
    io_base = (unsigned short)start;
    if (iopl(3) < 0)
        guest_fail("SVGA", "iopl");
}

static uint32_t reg_read(uint32_t index)
{
    outl(index, io_base + SVGA_INDEX);
    return inl(io_base + SVGA_VALUE);
}

/* The backdoor: magic in EAX, command in CX, the capability type in the
 * high half of ECX, port 0x5658 in DX. */
static uint32_t backdoor_caps(uint32_t type, uint32_t *ebx_out)
{
    uint32_t eax = 0x564D5868, ebx = 0, ecx = 75 | (type << 16), edx = 0x5658;
    __asm__ volatile("inl %%dx, %%eax" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx));
    *ebx_out = ebx;
    return eax;
}

static void reg_write(uint32_t index, uint32_t v)
{
    outl(index, io_base + SVGA_INDEX);
    outl(v, io_base + SVGA_VALUE);
}

/* BAR2 mapped through sysfs: the FIFO as the driver sees it. */
static volatile uint32_t *map_fifo(void)
{
    char path[640];
    snprintf(path, sizeof(path), "%s/resource2", device_dir);
    int fd = open(path, O_RDWR | O_SYNC);
    if (fd < 0)
        guest_fail("SVGA", "open resource2");
    void *p = mmap(NULL, 2 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        guest_fail("SVGA", "mmap resource2");
    return (volatile uint32_t *)p;
}

static void push(volatile uint32_t *fifo, uint32_t word)
{
    uint32_t next = fifo[FIFO_NEXT_CMD];
    fifo[next / 4] = word;
    next += 4;
    if (next >= fifo[FIFO_MAX])
        next = fifo[FIFO_MIN];
    __sync_synchronize();
    fifo[FIFO_NEXT_CMD] = next;
}

static unsigned poll_busy(unsigned limit)
{
    unsigned polls = 0;
    while (polls < limit && reg_read(REG_BUSY))
        polls++;
    return polls;
}

/* SVGA on at 800x600x32 with the FIFO over [4096, 2 MiB). */
static volatile uint32_t *fifo_start(void)
{
    volatile uint32_t *fifo = map_fifo();
    reg_write(REG_ID, 0x90000002);
    reg_write(REG_WIDTH, 800);
    reg_write(REG_HEIGHT, 600);
    reg_write(REG_BITS_PER_PIXEL, 32);
    reg_write(REG_IRQMASK, 0);
    reg_write(REG_ENABLE, 1);
    fifo[FIFO_MIN] = 4096;
    fifo[FIFO_MAX] = 2 << 20;
    fifo[FIFO_NEXT_CMD] = 4096;
    fifo[FIFO_STOP] = 4096;
    reg_write(REG_CONFIG_DONE, 1);
    return fifo;
}

static void fifo_probe(void)
{
    volatile uint32_t *fifo = fifo_start();
    for (int i = 0; i < 1500; i++)
        push(fifo, CMD_NOP);
    push(fifo, CMD_FENCE);
    push(fifo, 42);
    reg_write(REG_SYNC, 1);
    unsigned polls = poll_busy(1000000);
    marker("ZUVO-SVGA-FIFO fence=%u stop=0x%08x next=0x%08x polls=%u busy=%u", fifo[FIFO_FENCE],
           fifo[FIFO_STOP], fifo[FIFO_NEXT_CMD], polls, reg_read(REG_BUSY));
    uint32_t at = fifo[FIFO_NEXT_CMD];
    push(fifo, CMD_FENCE);
    reg_write(REG_SYNC, 1);
    poll_busy(1000);
    marker("ZUVO-SVGA-FIFO-PARTIAL stop=0x%08x at=0x%08x busy=%u", fifo[FIFO_STOP], at,
           reg_read(REG_BUSY));
    char path[640];
    snprintf(path, sizeof(path), "%s/irq", device_dir);
    FILE *f = fopen(path, "r");
    unsigned irq = 0;
    if (!f || fscanf(f, "%u", &irq) != 1)
        irq = 0;
    if (f)
        fclose(f);
    marker("ZUVO-SVGA-IRQ status=0x%08x irq=%u", inl(io_base + SVGA_IRQSTATUS), irq);
}

static void cursor_probe(void)
{
    volatile uint32_t *fifo = fifo_start();
    /* 32x32, AND and XOR depth 1: an arrow-ish wedge, one word a row. */
    uint32_t head[] = {CMD_DEFINE_CURSOR, 1, 0, 0, 32, 32, 1, 1};
    for (unsigned i = 0; i < 8; i++)
        push(fifo, head[i]);
    for (uint32_t y = 0; y < 32; y++)
        push(fifo, ~(0xFFFFFFFFu << (y / 2 + 1)));
    for (uint32_t y = 0; y < 32; y++)
        push(fifo, 0x80000000u >> (y / 2));
    /* 64x64 alpha: a translucent gradient. */
    uint32_t ahead[] = {CMD_DEFINE_ALPHA_CURSOR, 2, 8, 8, 64, 64};
    for (unsigned i = 0; i < 6; i++)
        push(fifo, ahead[i]);
    for (uint32_t p = 0; p < 64 * 64; p++)
        push(fifo, 0x80000000u | (p & 63) << 18 | (p >> 6) << 2);
    reg_write(REG_SYNC, 1);
    poll_busy(1000000);
    marker("ZUVO-SVGA-CURSOR-DEFINED stop=0x%08x next=0x%08x busy=%u", fifo[FIFO_STOP],
           fifo[FIFO_NEXT_CMD], reg_read(REG_BUSY));
    reg_write(REG_CURSOR_ID, 1);
    reg_write(REG_CURSOR_X, 40);
    reg_write(REG_CURSOR_Y, 50);
    reg_write(REG_CURSOR_ON, 1);
    for (uint32_t count = 1; count <= 2; count++) {
        fifo[FIFO_CURSOR_ON] = 1;
        fifo[FIFO_CURSOR_X] = 100 * count;
        fifo[FIFO_CURSOR_Y] = 200 * count;
        __sync_synchronize();
        fifo[FIFO_CURSOR_COUNT] = count;
        if (count == 2)
            reg_write(REG_CURSOR_ID, 2);
        push(fifo, CMD_NOP);
        reg_write(REG_SYNC, 1);
        poll_busy(1000000);
        marker("ZUVO-SVGA-CURSOR-BYPASS count=%u last=%u", count, fifo[FIFO_CURSOR_LAST_UPDATED]);
    }
}

static volatile uint8_t *map_vram(size_t size)
{
    char path[640];
    snprintf(path, sizeof(path), "%s/resource1", device_dir);
    int fd = open(path, O_RDWR | O_SYNC);
    if (fd < 0)
        guest_fail("SVGA", "open resource1");
    void *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        guest_fail("SVGA", "mmap resource1");
    return (volatile uint8_t *)p;
}

static void draw(volatile uint8_t *vram, uint32_t w, uint32_t h, uint32_t pitch, uint32_t step)
{
    for (uint32_t y = 0; y < h; y++) {
        volatile uint32_t *row = (volatile uint32_t *)(vram + (size_t)y * pitch);
        for (uint32_t x = 0; x < w; x++)
            row[x] = ((x * 3 + step) & 255) << 16 | ((y * 5) & 255) << 8 | ((x ^ y) & 255);
    }
}

static void wait_line(void)
{
    char line[16];
    if (!fgets(line, sizeof(line), stdin))
        guest_fail("SVGA", "no line on standard input");
}

static void display_probe(void)
{
    volatile uint8_t *vram = map_vram(4 << 20);
    volatile uint32_t *fifo = map_fifo();
    reg_write(REG_ID, 0x90000002);
    reg_write(REG_WIDTH, 1024);
    reg_write(REG_HEIGHT, 768);
    reg_write(REG_BITS_PER_PIXEL, 32);
    reg_write(REG_TRACES, 1);
    reg_write(REG_IRQMASK, 0);
    reg_write(REG_ENABLE, 1);
    fifo[FIFO_MIN] = 4096;
    fifo[FIFO_MAX] = 2 << 20;
    fifo[FIFO_NEXT_CMD] = 4096;
    fifo[FIFO_STOP] = 4096;
    reg_write(REG_CONFIG_DONE, 1);
    uint32_t pitch = reg_read(REG_BYTES_PER_LINE);
    draw(vram, 1024, 768, pitch, 1);
    marker("ZUVO-SVGA-DISPLAY step=1 width=%u height=%u pitch=%u", reg_read(REG_WIDTH),
           reg_read(REG_HEIGHT), pitch);
    wait_line();

    reg_write(REG_TRACES, 0);
    reg_write(REG_PITCHLOCK, 3328);
    reg_write(REG_WIDTH, 800);
    reg_write(REG_HEIGHT, 600);
    pitch = reg_read(REG_BYTES_PER_LINE);
    draw(vram, 800, 600, pitch, 2);
    push(fifo, CMD_UPDATE);
    push(fifo, 0);
    push(fifo, 0);
    push(fifo, 800);
    push(fifo, 600);
    reg_write(REG_SYNC, 1);
    poll_busy(1000000);
    marker("ZUVO-SVGA-DISPLAY step=2 width=%u height=%u pitch=%u", reg_read(REG_WIDTH),
           reg_read(REG_HEIGHT), pitch);
    wait_line();

    reg_write(REG_ENABLE, 0);
    marker("ZUVO-SVGA-DISPLAY-OFF");
}

/* Guest memory the adapter reaches by page: locked, page-aligned, with
 * the frame number of each page. */
struct guest_pages {
    uint8_t *data;
    uint32_t count;
    uint32_t *ppn;
};

static void take_pages(struct guest_pages *g, uint32_t count)
{
    g->count = count;
    g->data = mmap(NULL, (size_t)count * 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED | MAP_POPULATE, -1, 0);
    if (g->data == MAP_FAILED)
        guest_fail("SVGA", "mmap pages");
    memset(g->data, 0, (size_t)count * 4096);
    g->ppn = calloc(count, 4);
    int fd = open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0)
        guest_fail("SVGA", "open pagemap");
    for (uint32_t i = 0; i < count; i++) {
        uint64_t e = 0;
        off_t at = (off_t)(((uintptr_t)g->data >> 12) + i) * 8;
        if (pread(fd, &e, 8, at) != 8 || !(e >> 63))
            guest_fail("SVGA", "pagemap entry");
        g->ppn[i] = (uint32_t)(e & ((1ull << 55) - 1));
    }
    close(fd);
}

static void bus_master_on(void)
{
    char path[640];
    snprintf(path, sizeof(path), "%s/config", device_dir);
    int fd = open(path, O_RDWR);
    uint16_t cmd = 0;
    if (fd < 0 || pread(fd, &cmd, 2, 4) != 2)
        guest_fail("SVGA", "read command register");
    cmd |= 4;
    if (pwrite(fd, &cmd, 2, 4) != 2)
        guest_fail("SVGA", "write command register");
    close(fd);
}

static void run_fifo(void)
{
    reg_write(REG_SYNC, 1);
    poll_busy(10000000);
}

static void gmrfb(volatile uint32_t *fifo, uint32_t gmr)
{
    uint32_t words[] = {CMD_DEFINE_GMRFB, gmr, 0, 3200, 0x1820};
    for (unsigned i = 0; i < 5; i++)
        push(fifo, words[i]);
}

static void screen_blit(volatile uint32_t *fifo, uint32_t cmd)
{
    uint32_t words[] = {cmd, 0, 0, 0, 0, 800, 600, 0};
    for (unsigned i = 0; i < 8; i++)
        push(fifo, words[i]);
}

static void gmr_step(volatile uint32_t *fifo, struct guest_pages *src, uint32_t src_id,
                     struct guest_pages *back, uint32_t step)
{
    draw(src->data, 800, 600, 3200, step);
    memset(back->data, 0xAA, (size_t)back->count * 4096);
    gmrfb(fifo, src_id);
    screen_blit(fifo, CMD_BLIT_GMRFB_TO_SCREEN);
    gmrfb(fifo, 2);
    screen_blit(fifo, CMD_BLIT_SCREEN_TO_GMRFB);
    run_fifo();
    marker("ZUVO-SVGA-GMR step=%u source=%u readback=%s stop=0x%08x next=0x%08x", step, src_id,
           memcmp(src->data, back->data, 800 * 600 * 4) ? "differ" : "match", fifo[FIFO_STOP],
           fifo[FIFO_NEXT_CMD]);
}

static void gmr_probe(void)
{
    const uint32_t pages = (800 * 600 * 4 + 4095) / 4096;
    struct guest_pages g1, g2, g3, desc;
    bus_master_on();
    take_pages(&g1, pages);
    take_pages(&g2, pages);
    take_pages(&g3, pages);
    take_pages(&desc, 2);
    volatile uint32_t *fifo = fifo_start();
    /* GMR 1 and 2: DEFINE_GMR2 and REMAP_GMR2 with 32-bit page numbers. */
    struct guest_pages *two[] = {&g1, &g2};
    for (uint32_t id = 1; id <= 2; id++) {
        push(fifo, CMD_DEFINE_GMR2);
        push(fifo, id);
        push(fifo, pages);
        push(fifo, CMD_REMAP_GMR2);
        push(fifo, id);
        push(fifo, 0);
        push(fifo, 0);
        push(fifo, pages);
        for (uint32_t i = 0; i < pages; i++)
            push(fifo, two[id - 1]->ppn[i]);
    }
    /* GMR 3: one page per descriptor entry, 300 in the first descriptor
     * page, then a link to the second with the rest and the terminator. */
    uint32_t *d0 = (uint32_t *)desc.data, *d1 = (uint32_t *)(desc.data + 4096);
    uint32_t i = 0;
    for (; i < 300; i++) {
        d0[2 * i] = g3.ppn[i];
        d0[2 * i + 1] = 1;
    }
    d0[2 * i] = desc.ppn[1];
    d0[2 * i + 1] = 0;
    for (uint32_t j = 0; i < pages; i++, j++) {
        d1[2 * j] = g3.ppn[i];
        d1[2 * j + 1] = 1;
    }
    __sync_synchronize();
    reg_write(REG_GMR_ID, 3);
    reg_write(REG_GMR_DESCRIPTOR, desc.ppn[0]);
    /* An unbacked 800x600 screen. */
    uint32_t screen[] = {CMD_DEFINE_SCREEN, 28, 0, 1, 800, 600, 0, 0};
    for (unsigned k = 0; k < 8; k++)
        push(fifo, screen[k]);
    gmr_step(fifo, &g1, 1, &g2, 3);
    wait_line();
    gmr_step(fifo, &g3, 3, &g2, 4);
    wait_line();
}

static void dump_config(void)
{
    char path[640];
    snprintf(path, sizeof(path), "%s/config", device_dir);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        guest_fail("SVGA", "open config");
    unsigned char cfg[256];
    memset(cfg, 0, sizeof(cfg));
    if (read(fd, cfg, sizeof(cfg)) < 64)
        guest_fail("SVGA", "read config");
    close(fd);
    for (int row = 0; row < 16; row++) {
        char line[80];
        int n = snprintf(line, sizeof(line), "%02x:", row * 16);
        for (int i = 0; i < 16; i++)
            n += snprintf(line + n, sizeof(line) - n, " %02x", cfg[row * 16 + i]);
        marker("ZUVO-SVGA-CONFIG %s", line);
    }
}

/* The test card; the row's model draws the same from this description. */
static const uint8_t card_bitmap[8] = {0xF0, 0xC0, 0x88, 0x11, 0x03, 0x0F, 0x01, 0x80};
static const uint8_t card_font[4][8] = {
    {0x7E, 0x06, 0x0C, 0x18, 0x30, 0x60, 0x7E, 0x00}, /* Z */
    {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x3C, 0x00}, /* U */
    {0x66, 0x66, 0x66, 0x66, 0x66, 0x3C, 0x18, 0x00}, /* V */
    {0x3C, 0x66, 0x66, 0x66, 0x66, 0x66, 0x3C, 0x00}, /* O */
};

static void push_words(volatile uint32_t *fifo, const uint32_t *w, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        push(fifo, w[i]);
}

static void card_glyphs(volatile uint32_t *fifo, uint32_t x, uint32_t y, int clipped)
{
    for (uint32_t c = 0; c < 4; c++) {
        const uint8_t *g = card_font[c];
        if (clipped) {
            /* Clip to the middle rows; the background fills the clip. */
            uint32_t w[] = {24, x + 10 * c, y, 8, 8, 0x00FFFF00, 0x00400040, x, y + 2, 40, 4};
            push_words(fifo, w, 11);
        } else {
            uint32_t w[] = {23, x + 10 * c, y, 8, 8, 0x0000FF00};
            push_words(fifo, w, 6);
        }
        push(fifo, g[0] | g[1] << 8 | g[2] << 16 | (uint32_t)g[3] << 24);
        push(fifo, g[4] | g[5] << 8 | g[6] << 16 | (uint32_t)g[7] << 24);
    }
}

static void surface_descriptor(volatile uint8_t *vram, uint32_t at, uint32_t w, uint32_t h,
                               uint32_t pitch, uint32_t data)
{
    volatile uint32_t *d = (volatile uint32_t *)(vram + at);
    uint32_t words[10] = {40, 1, 32, w, h, pitch, 0, 0, 0, data};
    for (unsigned i = 0; i < 10; i++)
        d[i] = words[i];
}

static void card_probe(void)
{
    volatile uint8_t *vram = map_vram(8 << 20);
    volatile uint32_t *fifo = fifo_start();
    uint32_t pitch = reg_read(REG_BYTES_PER_LINE);
    /* The blend's source: 64x64 with alpha at 4 MiB. */
    for (uint32_t y = 0; y < 64; y++) {
        volatile uint32_t *row = (volatile uint32_t *)(vram + (4 << 20) + y * 256);
        for (uint32_t x = 0; x < 64; x++)
            row[x] = (x * 4) << 24 | (y * 4) << 16 | 0x80 << 8 | (255 - x * 4);
    }
    surface_descriptor(vram, 0x3F0000, 64, 64, 256, 4 << 20);
    surface_descriptor(vram, 0x3F0040, 800, 600, pitch, 0);

    uint32_t cmds[] = {
        2, 0x00204060, 0, 0, 800, 600,             /* RECT_FILL background */
        2, 0x00FF8000, 40, 40, 200, 100,           /* RECT_FILL */
        3, 40, 40, 60, 60, 200, 100,               /* RECT_COPY, overlapping */
        13, 0x00FFFF00, 300, 50, 150, 150, 6,      /* xor fill */
        13, 0x00FFFF00, 350, 100, 150, 150, 6,     /* xor fill again */
        4, 1, 8, 8,                                /* DEFINE_BITMAP 1 */
    };
    push_words(fifo, cmds, sizeof(cmds) / 4);
    for (unsigned r = 0; r < 8; r++)
        push(fifo, card_bitmap[r]);
    uint32_t fill[] = {8, 1, 53, 300, 300, 100, 0x00FFFFFF, 0x00000080}; /* RECT_BITMAP_FILL */
    push_words(fifo, fill, 8);
    card_glyphs(fifo, 400, 420, 0);
    card_glyphs(fifo, 400, 440, 1);
    uint32_t blend[] = {28, 0x3F0000, 0x3F0040, 0, 0, 700, 500, 64, 64, 3, 0, 0, 0};
    push_words(fifo, blend, 13);
    reg_write(REG_SYNC, 1);
    unsigned busy = poll_busy(1000000) >= 1000000;
    marker("ZUVO-SVGA-CARD stop=0x%x next=0x%x busy=%u src-counter=%u dst-counter=%u",
           fifo[FIFO_STOP], fifo[FIFO_NEXT_CMD], busy,
           *(volatile uint32_t *)(vram + 0x3F0000 + 28),
           *(volatile uint32_t *)(vram + 0x3F0040 + 28));
    wait_line();
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "regs";
    find_adapter();
    if (!strcmp(mode, "regs")) {
        marker("ZUVO-SVGA-REGS id=0x%08x caps=0x%08x vram=%u fifo=%u maxw=%u maxh=%u",
               reg_read(REG_ID), reg_read(REG_CAPABILITIES), reg_read(REG_VRAM_SIZE),
               reg_read(REG_MEM_SIZE), reg_read(REG_MAX_WIDTH), reg_read(REG_MAX_HEIGHT));
        for (uint32_t type = 0; type < 4; type++) {
            uint32_t ebx;
            uint32_t v = backdoor_caps(type, &ebx);
            marker("ZUVO-SVGA-BACKDOOR type=%u value=0x%08x ebx=0x%08x", type, v, ebx);
        }
        dump_config();
    } else if (!strcmp(mode, "fifo")) {
        fifo_probe();
    } else if (!strcmp(mode, "display")) {
        display_probe();
    } else if (!strcmp(mode, "cursor")) {
        cursor_probe();
    } else if (!strcmp(mode, "gmr")) {
        gmr_probe();
    } else if (!strcmp(mode, "card")) {
        card_probe();
    } else {
        marker("ZUVO-SVGA-ERROR unknown mode %s", mode);
        return 1;
    }
    marker("ZUVO-SVGA-DONE");
    return 0;
}
