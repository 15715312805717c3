/* Test-only oracle: runs one x86 instruction whose memory operand is [EBX]
 * on the host CPU, with EBX in a pair of pages each writable, read-only or
 * inaccessible, and prints the fault the host CPU reports: its vector, the
 * page-fault error code from the signal context and the faulting address
 * relative to the first page, and whether any byte of the two pages
 * changed.  EAX = 3, ECX = 1 and EDX = 5 (a bit offset, a count and a
 * source); the pages hold 0x5a bytes.
 *
 * Input, per case, one line:  CODE-HEX OFFSET PROT0 PROT1
 * (OFFSET of EBX from the first page in hexadecimal; PROTn 0 writable,
 * 1 read-only, 2 inaccessible).  Output, per case:
 *   SIGNO TRAPNO ERR ADDR CHANGED
 * in hexadecimal, SIGNO 0 when the instruction ran without a fault. */
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#define CODE_ADDR 0x10000000u
#define DATA_ADDR 0x20000000u
#define PAGE 4096u

static sigjmp_buf fault_jmp;
static volatile int fault_sig;
static volatile uint32_t fault_trapno, fault_err, fault_addr;
uint32_t case_ebx;
uint32_t code_ptr = CODE_ADDR;

static void on_fault(int sig, siginfo_t *si, void *uc_void)
{
    ucontext_t *uc = uc_void;
    fault_sig = sig;
    fault_trapno = (uint32_t)uc->uc_mcontext.gregs[REG_TRAPNO];
    fault_err = (uint32_t)uc->uc_mcontext.gregs[REG_ERR];
    fault_addr = (uint32_t)(uintptr_t)si->si_addr;
    siglongjmp(fault_jmp, 1);
}

/* Calls the code at CODE_ADDR (which ends in RET) with the case's
 * registers; every register comes back as it was. */
void run_case(void);
__asm__(".text\n"
        ".globl run_case\n"
        "run_case:\n"
        "  pushal\n"
        "  movl case_ebx, %ebx\n"
        "  movl $3, %eax\n"
        "  movl $1, %ecx\n"
        "  movl $5, %edx\n"
        "  xorl %esi, %esi\n"
        "  xorl %edi, %edi\n"
        "  xorl %ebp, %ebp\n"
        "  call *code_ptr\n"
        "  popal\n"
        "  ret\n");

static int hexval(int c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

static const int prots[3] = {PROT_READ | PROT_WRITE, PROT_READ, PROT_NONE};

int main(void)
{
    uint8_t *code = mmap((void *)CODE_ADDR, PAGE, PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    uint8_t *data = mmap((void *)DATA_ADDR, 2 * PAGE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (code == MAP_FAILED || data == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    static uint8_t altstack[65536];
    stack_t ss = {.ss_sp = altstack, .ss_size = sizeof(altstack), .ss_flags = 0};
    sigaltstack(&ss, NULL);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigaction(SIGSEGV, &sa, NULL);
    sigaction(SIGBUS, &sa, NULL);
    sigaction(SIGILL, &sa, NULL);
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);

    static char line[512], codehex[256];
    while (fgets(line, sizeof(line), stdin)) {
        unsigned offset, p0, p1;
        if (sscanf(line, "%255s %x %u %u", codehex, &offset, &p0, &p1) != 4 || p0 > 2 ||
            p1 > 2 || offset >= 2 * PAGE) {
            printf("?\n");
            continue;
        }
        size_t len = strlen(codehex) / 2;
        if (len + 1 > PAGE) {
            printf("?\n");
            continue;
        }
        for (size_t i = 0; i < len; i++) {
            code[i] = (uint8_t)(hexval(codehex[2 * i]) << 4 | hexval(codehex[2 * i + 1]));
        }
        code[len] = 0xc3;
        __builtin___clear_cache((char *)code, (char *)code + len + 1);

        /* Written first, so both pages are present when protected. */
        mprotect(data, 2 * PAGE, PROT_READ | PROT_WRITE);
        memset(data, 0x5a, 2 * PAGE);
        mprotect(data, PAGE, prots[p0]);
        mprotect(data + PAGE, PAGE, prots[p1]);
        case_ebx = DATA_ADDR + offset;
        fault_sig = 0;
        fault_trapno = fault_err = fault_addr = 0;
        if (sigsetjmp(fault_jmp, 1) == 0) {
            run_case();
        } else {
            __asm__ volatile("cld");
        }
        mprotect(data, 2 * PAGE, PROT_READ | PROT_WRITE);
        int changed = 0;
        for (unsigned i = 0; i < 2 * PAGE; i++) {
            changed |= data[i] != 0x5a;
        }
        printf("%x %x %x %x %x\n", fault_sig, fault_trapno, fault_err,
               fault_sig ? fault_addr - DATA_ADDR : 0, changed);
        fflush(stdout);
    }
    return 0;
}
