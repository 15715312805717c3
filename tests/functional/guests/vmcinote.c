/* Publishes the kernel's VMCOREINFO note to the "vmcoreinfo" device as the
 * kernel's own fw_cfg driver would: the note's address and size from
 * /sys/kernel/vmcoreinfo, written into the fw_cfg file "etc/vmcoreinfo" by a
 * DMA transfer from a locked page whose physical address /proc/self/pagemap
 * gives.  Prints "ZUVO-VMCI-WRITTEN" or "ZUVO-VMCI-FAILED why".  (The
 * kernel's driver binds only to the firmware id of another board.) */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <unistd.h>

#define FW_CFG_SEL 0x510
#define FW_CFG_DATA 0x511
#define FW_CFG_DMA_HI 0x514
#define FW_CFG_DMA_LO 0x518
#define FW_CFG_FILE_DIR 0x19
#define PAGE 4096

static int fail(const char *why)
{
    printf("ZUVO-VMCI-FAILED %s\n", why);
    return 1;
}

static uint32_t be32(uint32_t v)
{
    return __builtin_bswap32(v);
}

static uint32_t read_be32(void)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = v << 8 | inb(FW_CFG_DATA);
    return v;
}

int main(void)
{
    unsigned long long paddr = 0;
    unsigned size = 0;
    FILE *f = fopen("/sys/kernel/vmcoreinfo", "r");
    if (!f || fscanf(f, "%llx %x", &paddr, &size) != 2)
        return fail("no /sys/kernel/vmcoreinfo");
    fclose(f);
    if (iopl(3) != 0)
        return fail("iopl");

    /* The file's selector from the file directory. */
    outw(FW_CFG_FILE_DIR, FW_CFG_SEL);
    uint32_t count = read_be32();
    uint16_t select = 0;
    for (uint32_t i = 0; i < count && i < 4096; i++) {
        char entry[64];
        for (int j = 0; j < 64; j++)
            entry[j] = (char)inb(FW_CFG_DATA);
        if (strncmp(entry + 8, "etc/vmcoreinfo", 56) == 0)
            select = (uint16_t)((unsigned char)entry[4] << 8 | (unsigned char)entry[5]);
    }
    if (!select)
        return fail("no etc/vmcoreinfo file");

    unsigned char *page = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                               -1, 0);
    if (page == MAP_FAILED || mlock(page, PAGE) != 0)
        return fail("no locked page");
    memset(page, 0, PAGE);
    int fd = open("/proc/self/pagemap", O_RDONLY);
    uint64_t entry = 0;
    if (fd < 0 || pread(fd, &entry, 8, (off_t)((uintptr_t)page / PAGE) * 8) != 8 ||
        !(entry >> 63))
        return fail("no physical address");
    close(fd);
    uint64_t phys = (entry & ((1ull << 55) - 1)) * PAGE;

    /* The 16-byte record at +64 (little-endian), the descriptor at 0. */
    uint16_t guest_format = 1;
    uint32_t sz = size;
    uint64_t addr = paddr;
    memcpy(page + 64 + 2, &guest_format, 2);
    memcpy(page + 64 + 4, &sz, 4);
    memcpy(page + 64 + 8, &addr, 8);
    uint32_t control = be32((uint32_t)select << 16 | 0x08 | 0x10);
    uint32_t length = be32(16);
    uint64_t data = __builtin_bswap64(phys + 64);
    memcpy(page, &control, 4);
    memcpy(page + 4, &length, 4);
    memcpy(page + 8, &data, 8);
    __sync_synchronize();
    outl(be32((uint32_t)(phys >> 32)), FW_CFG_DMA_HI);
    outl(be32((uint32_t)phys), FW_CFG_DMA_LO);
    __sync_synchronize();
    memcpy(&control, page, 4);
    if (control != 0)
        return fail("the transfer reported an error");
    printf("ZUVO-VMCI-WRITTEN 0x%llx %u\n", paddr, size);
    return 0;
}
