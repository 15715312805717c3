/* The hostile guest: from a seed, writes (and reads) random values of
 * random widths to the PC's legacy ports and to every PCI function's I/O
 * and memory BARs, the values often guest-physical addresses inside a
 * buffer of its own (so descriptors and DMA point somewhere) and now and
 * then anywhere in RAM.  It never writes the reset or power-off registers
 * (0xcf9, bit 0 of 0x92, the keyboard controller's output-port and pulse
 * commands, the ACPI PM1 control register), nor PCI configuration space.
 * Memory BARs also see 8-byte accesses (x87 integer loads and stores).
 * The emulator must survive whatever the guest does to itself.
 *
 *   hostile SEED COUNT [trace]
 *
 * (trace: each write is printed before it is made, to find what a guest
 * did last)
 * Lines on the first serial port, written by the program itself with the
 * port reset to a plain 8N1 state first (the random writes reach that
 * port too):
 *   HOSTILE-START seed=S count=N targets=T ram=BYTES
 *   HOSTILE-TARGET name=NAME base=0xB len=0xL
 *   HOSTILE-PROGRESS seed=S done=K
 *   HOSTILE-TRACE TARGET outW|writeW ADDRESS VALUE     (trace only)
 *   HOSTILE-DONE seed=S accesses=N
 * Built with gcc -m32 -static. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#define BUF_PAGES 256
#define PAGE 4096u
#define MAX_TARGETS 160
#define MEM_MAP_MAX (16u << 20)
#define COM1 0x3f8

enum kind { KIND_IO, KIND_MEM };

struct target {
    char name[48];
    enum kind kind;
    uint32_t base, len;
    volatile uint8_t *map; /* KIND_MEM */
    unsigned weight;
};

static struct target targets[MAX_TARGETS];
static unsigned ntargets;
static unsigned total_weight;

static uint64_t rng;
static uint8_t *buf;
static uint32_t buf_phys[BUF_PAGES];
static unsigned buf_pages_known;
static uint32_t ram_bytes;
static uint32_t acpi_pm_base;
static uint32_t seen[64];
static int tracing;

static uint32_t next(void)
{
    /* xorshift64* */
    rng ^= rng >> 12;
    rng ^= rng << 25;
    rng ^= rng >> 27;
    return (uint32_t)((rng * 0x2545F4914F6CDD1Dull) >> 32);
}

static uint32_t below(uint32_t n)
{
    return n ? next() % n : 0;
}

/* ---- The console, driven by polling -------------------------------------- */

static void uart_reset(void)
{
    outb(0x03, COM1 + 3); /* 8N1, divisor latch off */
    outb(0x00, COM1 + 1); /* no interrupts while we poll */
    outb(0x03, COM1 + 4); /* DTR, RTS; no loopback */
    outb(0x07, COM1 + 2); /* FIFOs on and cleared */
}

static void say(const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line) - 2, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    if (n > (int)sizeof(line) - 3) {
        n = (int)sizeof(line) - 3;
    }
    line[n++] = '\r';
    line[n++] = '\n';
    /* Interrupts off (iopl 3 allows it) so that the kernel's own output to
     * the port cannot land inside the line. */
    __asm__ volatile("cli");
    uart_reset();
    for (int i = 0; i < n; i++) {
        for (int spin = 0; spin < 100000 && !(inb(COM1 + 5) & 0x20); spin++) {
        }
        outb((unsigned char)line[i], COM1);
    }
    __asm__ volatile("sti");
}

/* ---- What to write ---------------------------------------------------------- */

static uint32_t buf_address(void)
{
    if (!buf_pages_known) {
        return below(ram_bytes);
    }
    return buf_phys[below(buf_pages_known)] + (below(PAGE) & ~3u);
}

static uint32_t value(void)
{
    uint32_t r = below(100);
    if (r < 36) {
        return buf_address();
    }
    if (r < 38) {
        return below(ram_bytes); /* anywhere: the guest may not survive it */
    }
    if (r < 55) {
        return below(16);
    }
    if (r < 62) {
        return 1u << below(32);
    }
    if (r < 66) {
        return r & 1 ? 0 : 0xffffffffu;
    }
    if (r < 72) {
        return seen[below(64)];
    }
    if (r < 76 && ntargets) {
        const struct target *t = &targets[below(ntargets)];
        return t->base + below(t->len);
    }
    return next();
}

/* Random descriptor-like contents: addresses inside the buffer, small
 * lengths and counts, and noise. */
static void scribble(uint32_t *p, unsigned words)
{
    for (unsigned i = 0; i < words; i++) {
        uint32_t r = below(10);
        p[i] = r < 5 ? buf_address() : r < 8 ? below(r == 5 ? 0x10000 : 0x1000) : next();
    }
}

/* ---- The targets --------------------------------------------------------- */

static void add(const char *name, enum kind kind, uint32_t base, uint32_t len,
                volatile uint8_t *map)
{
    if (ntargets == MAX_TARGETS || len == 0) {
        return;
    }
    struct target *t = &targets[ntargets++];
    snprintf(t->name, sizeof(t->name), "%s", name);
    t->kind = kind;
    t->base = base;
    t->len = len;
    t->map = map;
}

static void add_legacy(void)
{
    static const struct {
        const char *name;
        uint16_t base, len;
    } ports[] = {
        {"dma1", 0x00, 0x10},   {"dma-page", 0x80, 0x10}, {"dma2", 0xc0, 0x20},
        {"pic1", 0x20, 2},      {"pic2", 0xa0, 2},        {"elcr", 0x4d0, 2},
        {"pit", 0x40, 4},       {"i8042-data", 0x60, 1},  {"i8042-cmd", 0x64, 1},
        {"rtc", 0x70, 2},       {"port92", 0x92, 1},      {"ide0", 0x1f0, 8},
        {"ide0-ctl", 0x3f6, 1}, {"ide1", 0x170, 8},       {"ide1-ctl", 0x376, 1},
        {"floppy", 0x3f0, 6},   {"floppy-dir", 0x3f7, 1}, {"com1", 0x3f8, 8},
        {"com2", 0x2f8, 8},     {"com3", 0x3e8, 8},       {"com4", 0x2e8, 8},
        {"lpt1", 0x378, 3},     {"lpt2", 0x278, 3},       {"lpt3", 0x3bc, 3},
        {"vga", 0x3c0, 0x20},   {"vga-mono", 0x3b4, 2},   {"vga-mono-st", 0x3ba, 1},
        {"fw_cfg", 0x510, 2},   {"fw_cfg-dma", 0x514, 8}, {"acpi-gpe0", 0xafe0, 4},
        {"speaker", 0x61, 1},   {"sb16", 0x220, 0x10},    {"adlib", 0x388, 4},
        {"vmport", 0x5658, 4},
    };
    for (size_t i = 0; i < sizeof(ports) / sizeof(ports[0]); i++) {
        add(ports[i].name, KIND_IO, ports[i].base, ports[i].len, NULL);
    }
    if (acpi_pm_base) {
        add("acpi-pm", KIND_IO, acpi_pm_base, 64, NULL);
    }
}

static int read_hex_file(const char *path, unsigned long *v)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        return 0;
    }
    int ok = fscanf(f, "%lx", v) == 1;
    fclose(f);
    return ok;
}

/* The PIIX4 power-management function keeps its I/O base at 0x40 of its
 * configuration space, not in a BAR. */
static void find_pm_base(const char *dir)
{
    char path[400];
    unsigned long vendor = 0, device = 0;
    snprintf(path, sizeof(path), "%s/vendor", dir);
    read_hex_file(path, &vendor);
    snprintf(path, sizeof(path), "%s/device", dir);
    read_hex_file(path, &device);
    if (vendor != 0x8086 || device != 0x7113) {
        return;
    }
    snprintf(path, sizeof(path), "%s/config", dir);
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return;
    }
    uint8_t cfg[0x44];
    if (pread(fd, cfg, sizeof(cfg), 0) == (ssize_t)sizeof(cfg)) {
        uint32_t pmba = (uint32_t)cfg[0x40] | (uint32_t)cfg[0x41] << 8;
        acpi_pm_base = pmba & 0xffc0;
    }
    close(fd);
}

static void add_pci(void)
{
    DIR *d = opendir("/sys/bus/pci/devices");
    if (!d) {
        say("HOSTILE-NOTE no /sys/bus/pci/devices");
        return;
    }
    int mem = open("/dev/mem", O_RDWR | O_SYNC);
    struct dirent *e;
    while ((e = readdir(d))) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char dir[300], path[400];
        snprintf(dir, sizeof(dir), "/sys/bus/pci/devices/%s", e->d_name);
        find_pm_base(dir);
        snprintf(path, sizeof(path), "%s/resource", dir);
        FILE *f = fopen(path, "r");
        if (!f) {
            continue;
        }
        unsigned long long start, end, flags;
        for (int bar = 0; bar < 7 && fscanf(f, "%llx %llx %llx", &start, &end, &flags) == 3;
             bar++) {
            if (bar == 6 || !start || end < start || start >= (1ull << 32)) {
                continue; /* the ROM, or unassigned */
            }
            uint32_t len = (uint32_t)(end - start + 1);
            char name[48];
            snprintf(name, sizeof(name), "%s/bar%d", e->d_name + 5, bar);
            if (flags & 0x100) {
                add(name, KIND_IO, (uint32_t)start, len, NULL);
            } else if ((flags & 0x200) && mem >= 0) {
                if (len > MEM_MAP_MAX) {
                    len = MEM_MAP_MAX;
                }
                void *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, mem, (off_t)start);
                if (p == MAP_FAILED) {
                    say("HOSTILE-NOTE cannot map %s at 0x%llx", name, start);
                    continue;
                }
                add(name, KIND_MEM, (uint32_t)start, len, p);
            }
        }
        fclose(f);
    }
    closedir(d);
    if (mem >= 0) {
        void *vga = mmap(NULL, 0x20000, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0xa0000);
        if (vga != MAP_FAILED) {
            add("vga-window", KIND_MEM, 0xa0000, 0x20000, vga);
        }
    }
}

/* ---- The buffer's physical pages ------------------------------------------ */

static void setup_buffer(void)
{
    buf = mmap(NULL, BUF_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buf == MAP_FAILED) {
        say("HOSTILE-NOTE no buffer");
        exit(1);
    }
    memset(buf, 0, BUF_PAGES * PAGE);
    if (mlock(buf, BUF_PAGES * PAGE) != 0) {
        say("HOSTILE-NOTE mlock failed");
    }
    int fd = open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0) {
        return;
    }
    for (unsigned i = 0; i < BUF_PAGES; i++) {
        uint64_t entry = 0;
        off_t off = (off_t)(((uintptr_t)buf / PAGE + i) * 8);
        if (pread(fd, &entry, 8, off) != 8 || !(entry >> 63)) {
            continue;
        }
        uint64_t pfn = entry & ((1ull << 55) - 1);
        if (pfn && pfn * PAGE < (1ull << 32)) {
            buf_phys[buf_pages_known++] = (uint32_t)(pfn * PAGE);
        }
    }
    close(fd);
}

/* ---- The accesses ----------------------------------------------------------- */

/* False when the access must not happen: it covers a reset or power-off
 * register.  May change *V where only some bits are dangerous. */
static int io_allowed(uint32_t port, unsigned width, uint32_t *v)
{
    for (unsigned i = 0; i < width; i++) {
        /* A wide access to a one-byte port may hand every byte to that
         * port, so each byte is checked as if written at the start too. */
        if (i > 0 && (port == 0x92 || port == 0x64)) {
            return 0;
        }
        uint32_t p = port + i;
        uint8_t byte = (uint8_t)(*v >> (8 * i));
        if (p >= 0xcf8 && p <= 0xcff) {
            return 0; /* reset control and PCI configuration */
        }
        if (p == 0x92) {
            /* fast reset off, A20 kept on */
            byte = (uint8_t)((byte & ~1u) | 2u);
            *v = (*v & ~(0xffu << (8 * i))) | ((uint32_t)byte << (8 * i));
        }
        if (p == 0x64 && (byte == 0xd1 || byte == 0xdd || byte == 0xdf || byte >= 0xf0)) {
            return 0; /* output port writes, A20 gate and reset pulses */
        }
        if (acpi_pm_base && (p == acpi_pm_base + 4 || p == acpi_pm_base + 5)) {
            return 0; /* PM1 control: sleep and power-off */
        }
    }
    return 1;
}

static void remember(uint32_t v)
{
    seen[below(64)] = v;
}

static void access_one(struct target *t)
{
    static const unsigned widths[] = {1, 1, 2, 4};
    unsigned width = widths[below(4)];
    int is_read = below(4) == 0;
    uint32_t v = value();
    if (t->kind == KIND_IO) {
        uint32_t port = t->base + below(t->len);
        if (width > 1 && below(2)) {
            port &= ~(width - 1);
        }
        if (port < t->base) {
            port = t->base;
        }
        if (is_read) {
            if (tracing) {
                say("HOSTILE-TRACE %s in%u 0x%x", t->name, width, port);
            }
            remember(width == 1 ? inb(port) : width == 2 ? inw(port) : inl(port));
            return;
        }
        if (!io_allowed(port, width, &v)) {
            return;
        }
        if (tracing) {
            say("HOSTILE-TRACE %s out%u 0x%x 0x%x", t->name, width, port, v);
        }
        if (width == 1) {
            outb((uint8_t)v, port);
        } else if (width == 2) {
            outw((uint16_t)v, port);
        } else {
            outl(v, port);
        }
        return;
    }
    if (below(8) == 0) {
        width = 8; /* an x87 integer load or store: one 8-byte access */
    }
    if (t->len < width) {
        width = 1;
    }
    uint32_t off = below(t->len - width + 1) & ~(width - 1);
    volatile uint8_t *p = t->map + off;
    if (width == 8) {
        uint64_t v64 = ((uint64_t)value() << 32) | v;
        if (tracing && !is_read) {
            say("HOSTILE-TRACE %s write8 0x%x 0x%llx", t->name, t->base + off,
                (unsigned long long)v64);
        }
        if (is_read) {
            __asm__ volatile("fildll (%1)\n\tfistpll %0" : "=m"(v64) : "r"(p) : "st", "memory");
            remember((uint32_t)v64);
        } else {
            __asm__ volatile("fildll %0\n\tfistpll (%1)" : : "m"(v64), "r"(p) : "st", "memory");
        }
        return;
    }
    if (tracing && !is_read) {
        say("HOSTILE-TRACE %s write%u 0x%x 0x%x", t->name, width, t->base + off, v);
    }
    if (is_read) {
        remember(width == 1 ? *p : width == 2 ? *(volatile uint16_t *)p : *(volatile uint32_t *)p);
    } else if (width == 1) {
        *p = (uint8_t)v;
    } else if (width == 2) {
        *(volatile uint16_t *)p = (uint16_t)v;
    } else {
        *(volatile uint32_t *)p = v;
    }
}

static struct target *pick(void)
{
    uint32_t r = below(total_weight);
    for (unsigned i = 0; i < ntargets; i++) {
        if (r < targets[i].weight) {
            return &targets[i];
        }
        r -= targets[i].weight;
    }
    return &targets[ntargets - 1];
}

int main(int argc, char **argv)
{
    uint32_t seed = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 0) : 1;
    uint32_t count = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 0) : 300000;
    tracing = argc > 3 && !strcmp(argv[3], "trace");
    rng = 0x9E3779B97F4A7C15ull ^ ((uint64_t)seed << 17) ^ seed;
    for (int i = 0; i < 8; i++) {
        next();
    }
    if (iopl(3) != 0) {
        printf("HOSTILE-NOTE iopl failed\n");
        return 1;
    }
    struct sysinfo si;
    ram_bytes = sysinfo(&si) == 0 ? (uint32_t)((uint64_t)si.totalram * si.mem_unit) : 64u << 20;
    setup_buffer();
    scribble((uint32_t *)buf, BUF_PAGES * PAGE / 4);
    add_pci();
    add_legacy();
    for (unsigned i = 0; i < ntargets; i++) {
        /* Each seed leans on different devices; PCI functions more often. */
        targets[i].weight =
            (1 + below(8)) * (targets[i].kind == KIND_MEM || strchr(targets[i].name, '/') ? 3 : 1);
        total_weight += targets[i].weight;
    }
    say("HOSTILE-START seed=%u count=%u targets=%u ram=%u", seed, count, ntargets, ram_bytes);
    for (unsigned i = 0; i < ntargets; i++) {
        say("HOSTILE-TARGET name=%s base=0x%x len=0x%x", targets[i].name, targets[i].base,
            targets[i].len);
    }
    uint32_t done = 0;
    while (done < count) {
        if (below(64) == 0) {
            uint32_t words = 1 + below(256);
            uint32_t at = below(BUF_PAGES * PAGE / 4 - words);
            scribble((uint32_t *)buf + at, words);
        }
        struct target *t = pick();
        uint32_t burst = 1 + below(below(4) == 0 ? 32 : 4);
        for (uint32_t i = 0; i < burst && done < count; i++, done++) {
            access_one(t);
            if ((done + 1) % 10000 == 0) {
                say("HOSTILE-PROGRESS seed=%u done=%u", seed, done + 1);
            }
        }
    }
    say("HOSTILE-DONE seed=%u accesses=%u", seed, done);
    return 0;
}
