/* Test-only oracle: installs data and code descriptors of every shape the
 * kernel accepts into this process's LDT, reads the LDT back as raw
 * descriptors and prints what LAR, LSL, VERR and VERW of the host CPU make
 * of each selector at CPL 3.  Output lines: "SEL E1 E2 LARZF LAR LSLZF LSL
 * VERR VERW" in hexadecimal (E1 and E2 0 where the LDT has no entry). */
#include <asm/ldt.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define ENTRIES 80

static void query(unsigned sel, const unsigned *raw, unsigned n)
{
    unsigned lar = 0xdeadbeef, lsl = 0xdeadbeef;
    unsigned char larzf, lslzf, verr, verw;
    __asm__ volatile("lar %[s], %[r]\n\tsetz %[z]" : [r] "+r"(lar), [z] "=q"(larzf) : [s] "r"(sel) : "cc");
    __asm__ volatile("lsl %[s], %[r]\n\tsetz %[z]" : [r] "+r"(lsl), [z] "=q"(lslzf) : [s] "r"(sel) : "cc");
    __asm__ volatile("verr %w[s]\n\tsetz %[z]" : [z] "=q"(verr) : [s] "r"(sel) : "cc");
    __asm__ volatile("verw %w[s]\n\tsetz %[z]" : [z] "=q"(verw) : [s] "r"(sel) : "cc");
    unsigned idx = sel >> 3;
    unsigned e1 = idx < n ? raw[2 * idx] : 0, e2 = idx < n ? raw[2 * idx + 1] : 0;
    printf("%x %x %x %x %x %x %x %x %x\n", sel, e1, e2, larzf, lar, lslzf, lsl, verr, verw);
}

int main(void)
{
    static unsigned raw[2 * ENTRIES];
    unsigned i;
    for (i = 0; i < ENTRIES; i++) {
        struct user_desc d;
        memset(&d, 0, sizeof(d));
        d.entry_number = i;
        d.base_addr = 0x10203000u + i * 0x1010u;
        d.limit = (0x5a5a5u ^ (i * 0x1111u)) & 0xfffff;
        d.contents = i & 3;
        d.read_exec_only = (i >> 2) & 1;
        d.seg_not_present = (i >> 3) & 1;
        d.limit_in_pages = (i >> 4) & 1;
        d.seg_32bit = (i >> 5) & 1;
        d.useable = (i >> 6) & 1;
        /* Refused shapes stay empty entries. */
        syscall(SYS_modify_ldt, 1, &d, sizeof(d));
    }
    long got = syscall(SYS_modify_ldt, 0, raw, sizeof(raw));
    if (got < 0) {
        perror("modify_ldt");
        return 1;
    }
    unsigned n = (unsigned)got / 8;
    for (i = 0; i < n + 2; i++) {
        query((i << 3) | 4 | 3, raw, n);
        query((i << 3) | 4 | 1, raw, n);
    }
    query(0, raw, n);
    query(3, raw, n);
    fflush(stdout);
    return 0;
}
