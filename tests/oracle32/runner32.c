/* Test-only oracle: runs 32-bit x86 instructions on the host CPU in 32-bit
 * mode (the BCD adjustments do not exist in 64-bit mode) and prints what
 * they leave.  Each input line is "OP A B C" (hexadecimal); each output
 * line is "EAX EDX FLAGS" in hexadecimal, or "DE" when the instruction
 * raised a divide error.  "boundw V LOW HIGH" and "boundl V LOW HIGH" print
 * "OK" or "BR" (the bound-range fault, a SIGSEGV). */
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

static sigjmp_buf de_jmp;

static sigjmp_buf br_jmp;

static void on_sigfpe(int sig)
{
    (void)sig;
    siglongjmp(de_jmp, 1);
}

static void on_sigsegv(int sig)
{
    (void)sig;
    siglongjmp(br_jmp, 1);
}

/* BOUND of V against the pair LOW, HIGH (16- or 32-bit). */
static void run_bound(int wide, unsigned v, unsigned low, unsigned high)
{
    static volatile unsigned pair32[2];
    static volatile unsigned short pair16[2];
    if (sigsetjmp(br_jmp, 1)) {
        printf("BR\n");
        return;
    }
    if (wide) {
        pair32[0] = low;
        pair32[1] = high;
        __asm__ volatile("boundl %0, %1" : : "r"(v), "m"(pair32) : "memory");
    } else {
        pair16[0] = (unsigned short)low;
        pair16[1] = (unsigned short)high;
        __asm__ volatile("boundw %w0, %1" : : "r"(v), "m"(pair16) : "memory");
    }
    printf("OK\n");
}

/* EAX = a, EDX = b, EFLAGS = c (arithmetic bits) on entry. */
#define RUN(INSN, ...)                                                                  \
    __asm__ volatile("pushl %[f]\n\tpopfl\n\t" INSN "\n\tpushfl\n\tpopl %[f]"          \
                     : "+a"(eax), "+d"(edx), [f] "+r"(fl)                              \
                     : __VA_ARGS__                                                     \
                     : "cc", "memory")

int main(void)
{
    char op[16];
    unsigned a, b, c;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigfpe;
    sa.sa_flags = SA_NODEFER;
    sigaction(SIGFPE, &sa, NULL);
    sa.sa_handler = on_sigsegv;
    sigaction(SIGSEGV, &sa, NULL);
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);
    while (scanf("%15s %x %x %x", op, &a, &b, &c) == 4) {
        if (!strcmp(op, "boundw") || !strcmp(op, "boundl")) {
            run_bound(op[5] == 'l', a, b, c);
            continue;
        }
        volatile unsigned eax = a, edx = b, fl = (c & 0x8d5) | 2;
        unsigned t = c;
        if (sigsetjmp(de_jmp, 1)) {
            printf("DE\n");
            continue;
        }
        unsigned e = eax, d = edx, f = fl;
        {
            unsigned eax = e, edx = d, fl = f;
            if (!strcmp(op, "divb")) RUN("divb %b[t]", [t] "q"(t));
            else if (!strcmp(op, "idivb")) RUN("idivb %b[t]", [t] "q"(t));
            else if (!strcmp(op, "divw")) RUN("divw %w[t]", [t] "r"(t));
            else if (!strcmp(op, "idivw")) RUN("idivw %w[t]", [t] "r"(t));
            else if (!strcmp(op, "divl")) RUN("divl %[t]", [t] "r"(t));
            else if (!strcmp(op, "idivl")) RUN("idivl %[t]", [t] "r"(t));
            else if (!strcmp(op, "aaa")) RUN("aaa", "i"(0));
            else if (!strcmp(op, "aas")) RUN("aas", "i"(0));
            else if (!strcmp(op, "daa")) RUN("daa", "i"(0));
            else if (!strcmp(op, "das")) RUN("das", "i"(0));
            else if (!strcmp(op, "aam10")) RUN("aam", "i"(0));
            else if (!strcmp(op, "aam16")) RUN(".byte 0xd4, 0x10", "i"(0));
            else if (!strcmp(op, "aam7")) RUN(".byte 0xd4, 0x07", "i"(0));
            else if (!strcmp(op, "aad10")) RUN("aad", "i"(0));
            else if (!strcmp(op, "aad16")) RUN(".byte 0xd5, 0x10", "i"(0));
            else if (!strcmp(op, "aad7")) RUN(".byte 0xd5, 0x07", "i"(0));
            else if (!strcmp(op, "pdep")) RUN("pdep %[t], %%eax, %%eax", [t] "r"(edx));
            else if (!strcmp(op, "pext")) RUN("pext %[t], %%eax, %%eax", [t] "r"(edx));
            else {
                printf("?\n");
                continue;
            }
            printf("%x %x %x\n", eax, edx, fl & 0x8d5);
        }
    }
    return 0;
}
