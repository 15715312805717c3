/* Test-only oracle: runs a sequence of 32-bit x86 user-mode instructions on
 * the host CPU with given registers and a data buffer at a fixed address,
 * and prints the registers, flags and buffer they leave, or the signal
 * that stopped them.
 *
 * Input, per case, one line:
 *   CODELEN CODE-HEX EAX ECX EDX EBX ESP EBP ESI EDI EFLAGS MEM-HEX
 * (numbers in hexadecimal, MEM-HEX 2 * MEMSIZE digits).  Output, per case:
 *   SIGNO EAX ECX EDX EBX ESP EBP ESI EDI EFLAGS MEM-HEX
 * with SIGNO 0 when the code ran to its end. */
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define CODE_ADDR 0x10000000u
#define DATA_ADDR 0x20000000u
#define MEMSIZE 512
#define CODE_MAX 4096

struct regs {
    uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi, eflags;
};

struct regs in_regs, out_regs; /* used by the trampoline */
uint32_t host_esp;
static sigjmp_buf fault_jmp;
static volatile int fault_sig;
uint32_t exit_target;

static void on_fault(int sig)
{
    fault_sig = sig;
    siglongjmp(fault_jmp, 1);
}

/* Loads in_regs, jumps to the code; the code's last instruction jumps to
 * guest_exit, which stores out_regs and returns to the caller. */
void run_guest(void);
__asm__(".text\n"
        ".globl run_guest\n"
        "run_guest:\n"
        "  pushal\n"
        "  pushfl\n"
        "  movl %esp, host_esp\n"
        "  movl in_regs+32, %eax\n" /* eflags */
        "  pushl %eax\n"
        "  popfl\n"
        "  movl in_regs+0, %eax\n"
        "  movl in_regs+4, %ecx\n"
        "  movl in_regs+8, %edx\n"
        "  movl in_regs+12, %ebx\n"
        "  movl in_regs+20, %ebp\n"
        "  movl in_regs+24, %esi\n"
        "  movl in_regs+28, %edi\n"
        "  movl in_regs+16, %esp\n"
        "  jmp *code_entry\n"
        ".globl guest_exit\n"
        "guest_exit:\n"
        "  movl %eax, out_regs+0\n"
        "  movl %ecx, out_regs+4\n"
        "  movl %edx, out_regs+8\n"
        "  movl %ebx, out_regs+12\n"
        "  movl %esp, out_regs+16\n"
        "  movl %ebp, out_regs+20\n"
        "  movl %esi, out_regs+24\n"
        "  movl %edi, out_regs+28\n"
        "  movl host_esp, %esp\n" /* the flags go through the host's stack */
        "  pushfl\n"
        "  popl out_regs+32\n"
        "  popfl\n"
        "  popal\n"
        "  ret\n");

uint32_t code_entry = CODE_ADDR;

static int hexval(int c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

static int read_hex_bytes(const char *hex, uint8_t *out, int n)
{
    for (int i = 0; i < n; i++) {
        if (!hex[2 * i] || !hex[2 * i + 1]) {
            return -1;
        }
        out[i] = (uint8_t)(hexval(hex[2 * i]) << 4 | hexval(hex[2 * i + 1]));
    }
    return 0;
}

int main(void)
{
    extern void guest_exit(void);
    uint8_t *code = mmap((void *)CODE_ADDR, CODE_MAX + 16, PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    uint8_t *data = mmap((void *)DATA_ADDR, 4096, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (code == MAP_FAILED || data == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    exit_target = (uint32_t)(uintptr_t)guest_exit;

    /* Faults arrive on the guest's stack pointer: handle them elsewhere. */
    static uint8_t altstack[65536];
    stack_t ss = {.ss_sp = altstack, .ss_size = sizeof(altstack), .ss_flags = 0};
    sigaltstack(&ss, NULL);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_fault;
    sa.sa_flags = SA_NODEFER | SA_ONSTACK;
    sigaction(SIGFPE, &sa, NULL);
    sigaction(SIGSEGV, &sa, NULL);
    sigaction(SIGILL, &sa, NULL);
    sigaction(SIGTRAP, &sa, NULL);
    sigaction(SIGBUS, &sa, NULL);
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);

    static char line[2 * CODE_MAX + 2 * MEMSIZE + 256];
    static char codehex[2 * CODE_MAX + 2], memhex[2 * MEMSIZE + 2];
    while (fgets(line, sizeof(line), stdin)) {
        unsigned len;
        struct regs r;
        if (sscanf(line, "%x %8192s %x %x %x %x %x %x %x %x %x %1024s", &len, codehex, &r.eax,
                   &r.ecx, &r.edx, &r.ebx, &r.esp, &r.ebp, &r.esi, &r.edi, &r.eflags,
                   memhex) != 12 ||
            len > CODE_MAX) {
            printf("?\n");
            continue;
        }
        if (read_hex_bytes(codehex, code, (int)len) || read_hex_bytes(memhex, data, MEMSIZE)) {
            printf("?\n");
            continue;
        }
        /* jmp *exit_target */
        code[len] = 0xff;
        code[len + 1] = 0x25;
        uint32_t target_addr = (uint32_t)(uintptr_t)&exit_target;
        memcpy(code + len + 2, &target_addr, 4);
        __builtin___clear_cache((char *)code, (char *)code + len + 6);

        in_regs = r;
        memset(&out_regs, 0, sizeof(out_regs));
        fault_sig = 0;
        if (sigsetjmp(fault_jmp, 1) == 0) {
            run_guest();
        } else {
            /* The registers at a fault are not reported. */
            __asm__ volatile("cld");
        }
        printf("%x %x %x %x %x %x %x %x %x %x ", fault_sig, out_regs.eax, out_regs.ecx,
               out_regs.edx, out_regs.ebx, out_regs.esp, out_regs.ebp, out_regs.esi, out_regs.edi,
               out_regs.eflags);
        static const char digits[] = "0123456789abcdef";
        char memout[2 * MEMSIZE + 2];
        for (int i = 0; i < MEMSIZE; i++) {
            memout[2 * i] = digits[data[i] >> 4];
            memout[2 * i + 1] = digits[data[i] & 15];
        }
        memout[2 * MEMSIZE] = '\n';
        memout[2 * MEMSIZE + 1] = 0;
        fputs(memout, stdout);
        fflush(stdout);
    }
    return 0;
}
