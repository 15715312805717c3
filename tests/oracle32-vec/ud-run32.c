/* Tells which 32-bit encodings the host CPU refuses with an invalid opcode.
 * Each line on stdin is one encoding as hex bytes; it runs with EAX
 * pointing at a zeroed, 64-byte aligned 4 KiB buffer, EDI at the code
 * itself, EBX, ECX, EDX, ESI and every YMM register 0 (EBP and ESP are the
 * runner's own).  For each line stdout gets "valid", "ud" or "fault" (any
 * other signal) and a newline. */
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

static sigjmp_buf back;
static volatile sig_atomic_t caught;
static unsigned char data[4096] __attribute__((aligned(64)));

static void on_signal(int sig)
{
    caught = sig;
    siglongjmp(back, 1);
}

int main(void)
{
    unsigned char *code =
        mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code == MAP_FAILED) {
        perror("mmap");
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_NODEFER;
    sigaction(SIGILL, &sa, NULL);
    sigaction(SIGSEGV, &sa, NULL);
    sigaction(SIGBUS, &sa, NULL);
    sigaction(SIGFPE, &sa, NULL);
    char line[512];
    while (fgets(line, sizeof(line), stdin)) {
        int n = 0, used;
        unsigned byte;
        for (const char *p = line; n < 64 && sscanf(p, "%x%n", &byte, &used) == 1; p += used) {
            code[n++] = (unsigned char)byte;
        }
        code[n] = 0xc3; /* ret */
        memset(data, 0, sizeof(data));
        caught = 0;
        if (!sigsetjmp(back, 1)) {
            __asm__ volatile("pushal\n\t"
                             "vzeroall\n\t"
                             "xorl %%ebx, %%ebx\n\t"
                             "xorl %%ecx, %%ecx\n\t"
                             "xorl %%edx, %%edx\n\t"
                             "xorl %%esi, %%esi\n\t"
                             "call *%%edi\n\t"
                             "popal"
                             :
                             : "a"(data), "D"(code)
                             : "memory");
        }
        puts(caught == SIGILL ? "ud" : caught ? "fault" : "valid");
        fflush(stdout);
    }
    return 0;
}
