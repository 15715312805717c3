/* Test-only oracle: runs 32-bit x86 instructions on the host CPU in 32-bit
 * mode (the BCD adjustments do not exist in 64-bit mode) and prints what
 * they leave.  Each input line is "OP A B C" (hexadecimal); each output
 * line is "EAX EDX FLAGS" in hexadecimal, or "DE" when the instruction
 * raised a divide error. */
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

static sigjmp_buf de_jmp;

static void on_sigfpe(int sig)
{
    (void)sig;
    siglongjmp(de_jmp, 1);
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
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);
    while (scanf("%15s %x %x %x", op, &a, &b, &c) == 4) {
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
