/* Runs x87 and vector code fragments natively in a 32-bit process, as the
 * oracle of the translator's x87, MMX and SSE forms.  Each case on stdin: a
 * 32-bit code length, the code, the 16-bit control word to load after
 * FNINIT and 512 bytes of data placed at 0x20000000.  The code runs at
 * 0x10000000 (the data area is two pages, for operands that cross the
 * first page's end) with every general, x87 and XMM register 0 but ESP, EFLAGS
 * 0x202 and MXCSR 0x1F80; for each case stdout gets the FXSAVE image after
 * it, the 512 data bytes, EAX and EFLAGS. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#define CODE_BASE 0x10000000u
#define DATA_BASE 0x20000000u
#define CODE_MAX 0x10000u
/* Below the guest's 512 bytes: the control word, the results, the image. */
#define SLOT_FCW (DATA_BASE + 0xa00)
#define SLOT_MXCSR (DATA_BASE + 0xa08)
#define SLOT_EAX (DATA_BASE + 0xa10)
#define SLOT_EFLAGS (DATA_BASE + 0xa14)
#define SLOT_FXSAVE (DATA_BASE + 0xc00)

static int read_all(void *p, size_t n)
{
    return fread(p, 1, n, stdin) == n;
}

int main(void)
{
    uint8_t *code = mmap((void *)CODE_BASE, CODE_MAX, PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    uint8_t *data = mmap((void *)DATA_BASE, 0x2000, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (code == MAP_FAILED || data == MAP_FAILED) {
        perror("mmap");
        return 2;
    }
    for (;;) {
        uint32_t len;
        uint16_t fcw;
        if (!read_all(&len, 4)) {
            return 0;
        }
        if (len >= CODE_MAX || !read_all(code, len) || !read_all(&fcw, 2) || !read_all(data, 512)) {
            fprintf(stderr, "bad case\n");
            return 2;
        }
        code[len] = 0xc3; /* ret */
        memcpy((void *)SLOT_FCW, &fcw, 2);
        *(uint32_t *)SLOT_MXCSR = 0x1f80;
        __asm__ volatile("pushal\n\t"
                         "fninit\n\t"
                         "fldz\n\tfldz\n\tfldz\n\tfldz\n\tfldz\n\tfldz\n\tfldz\n\tfldz\n\t"
                         "fninit\n\t"
                         "fldcw 0x20000a00\n\t"
                         "ldmxcsr 0x20000a08\n\t"
                         "pxor %%xmm0, %%xmm0\n\t"
                         "pxor %%xmm1, %%xmm1\n\t"
                         "pxor %%xmm2, %%xmm2\n\t"
                         "pxor %%xmm3, %%xmm3\n\t"
                         "pxor %%xmm4, %%xmm4\n\t"
                         "pxor %%xmm5, %%xmm5\n\t"
                         "pxor %%xmm6, %%xmm6\n\t"
                         "pxor %%xmm7, %%xmm7\n\t"
                         "xorl %%eax, %%eax\n\t"
                         "xorl %%ebx, %%ebx\n\t"
                         "xorl %%ecx, %%ecx\n\t"
                         "xorl %%edx, %%edx\n\t"
                         "xorl %%esi, %%esi\n\t"
                         "xorl %%edi, %%edi\n\t"
                         "xorl %%ebp, %%ebp\n\t"
                         "pushl $0x10000000\n\t"
                         "pushl $0x202\n\t"
                         "popfl\n\t"
                         "call *(%%esp)\n\t"
                         "movl %%eax, 0x20000a10\n\t"
                         "pushfl\n\t"
                         "popl 0x20000a14\n\t"
                         "fxsave 0x20000c00\n\t"
                         "addl $4, %%esp\n\t"
                         "fninit\n\t"
                         "popal\n\t"
                         :
                         :
                         /* built without SSE: the compiler keeps nothing in XMM */
                         : "memory", "cc");
        fwrite((void *)SLOT_FXSAVE, 1, 512, stdout);
        fwrite(data, 1, 512, stdout);
        fwrite((void *)SLOT_EAX, 1, 4, stdout);
        fwrite((void *)SLOT_EFLAGS, 1, 4, stdout);
        fflush(stdout);
    }
}
