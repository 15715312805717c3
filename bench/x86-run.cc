// Guest MIPS of x86 code on the real engine (the JIT accelerator's vCPU
// thread running translated host code) against the same loop run natively:
// integer arithmetic, calls/returns with indirect jumps, REP MOVSD, a
// checksumming copy, a byte copy up to a zero byte, a loop whose top reads
// the flags the pass before left (a helper call on every pass), the
// multi-precision multiply-accumulate loop the kernel's RSA self-tests
// spend their time in (also placed across a page boundary), the kernel's
// own multiply-subtract function as gcc builds it, an
// LZMA-style range decoder's bit loop, the kernel's x86 branch filter's
// opcode scan, a recursive Fibonacci and a small
// function called from four places (near calls and returns), and a
// refcount's locked get and put in serial and parallel blocks.
// Each guest run starts from the reset vector; the loop's translated
// blocks stay warm from one run to the next.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "accel/tcg/cpu-exec.h"
#include "target-i386-run/mpi-loops.h"
#include "tcg/tcg.h"
#include "x86-machine.h"

namespace
{

constexpr uint32_t INT_ITERS = 20000000;
constexpr uint32_t REF_ITERS = 5000000;
constexpr uint32_t CALL_ITERS = 5000000;
constexpr uint32_t COPY_ITERS = 20000;     // of 4 KiB each
constexpr uint32_t MAC_ITERS = 10000;      // of 1024 limbs each
constexpr uint32_t BYTE_COPY_ITERS = 5000; // of 4 KiB each
constexpr uint32_t LZMA_OUT_BYTES = 500000;
constexpr uint32_t LZMA_IN_BYTES = 1100000; // more than the decoder reads
constexpr uint32_t BCJ_BYTES = 1000000;     // scanned of the LZMA input, per pass
constexpr uint32_t BCJ_PASSES = 8;
constexpr uint32_t FIB_N = 20;
constexpr uint32_t FIB_ITERS = 300;
constexpr uint32_t SITES_ITERS = 5000000;
constexpr uint32_t MPI_LIMBS = 1024;
constexpr uint32_t MPI_CALLS = 10000;

std::string iters(uint32_t n)
{
    return std::to_string(n);
}

// With OP "adc", the loop's top reads the carry the pass before left: the
// block starts with the flags' kind unknown, so the carry is found behind a
// test of the kind at run time on every pass.  With JUMP_IN, the loop is
// entered by a jump after the XOR: its block is first translated for that
// entry's kind, not the one its back edge brings.
std::string int_body(const char *op = "add", bool jump_in = false)
{
    return "    mov ecx, " + iters(INT_ITERS) + R"(
    xor eax, eax
    mov ebx, 1
    mov edx, 3
    xor esi, esi
)" + (jump_in ? "    jmp .l\n" : "") +
           R"(.l: )" + op +
           R"( eax, ebx
    xor edx, eax
    lea ebx, [ebx + edx * 2 + 1]
    rol edx, 3
    sub esi, edx
    dec ecx
    jnz .l
    hlt
)";
}

// A page-struct walk's refcount get and put, as a kernel built for many
// CPUs does them: LOCK INC, LOCK XADD of the count, LOCK DEC with the
// zero test, over four counters of 32-byte records.
std::string refcount_body()
{
    return "    mov ecx, " + iters(REF_ITERS) + R"(
    mov ebx, 0x100000
    mov edi, 1
    xor esi, esi
.l: lock inc dword [ebx + 0x1c]
    mov eax, edi
    lock xadd [ebx + 0x1c], eax
    lock dec dword [ebx + 0x1c]
    lock sub dword [ebx + 0x1c], edi
    setz dl
    add esi, eax
    add ebx, 32
    and ebx, 0x10007f
    dec ecx
    jnz .l
    hlt
)";
}

std::string call_body()
{
    return "    mov ecx, " + iters(CALL_ITERS) + R"(
    xor eax, eax
top:
    call f
    lea edx, [after]
    jmp edx
after:
    dec ecx
    jnz top
    hlt
f:  add eax, ecx
    ret
)";
}

// fib(FIB_N) by the doubly recursive definition, FIB_ITERS times: its
// returns alternate between two return sites at every depth.
std::string fib_body()
{
    return "    mov ecx, " + iters(FIB_ITERS) + R"(
    xor esi, esi
top:
    mov eax, )" +
           iters(FIB_N) +
           R"(
    call fib
    add esi, eax
    dec ecx
    jnz top
    hlt
fib:
    cmp eax, 2
    jb .done
    push eax
    dec eax
    call fib
    mov edx, [esp]
    mov [esp], eax
    lea eax, [edx - 2]
    call fib
    pop edx
    add eax, edx
.done:
    ret
)";
}

// Calls and returns of fib(n): a leaf has 3 instructions, an inner call 12.
double fib_insns()
{
    double calls[FIB_N + 1], inner[FIB_N + 1];
    for (uint32_t n = 0; n <= FIB_N; n++) {
        calls[n] = n < 2 ? 1 : 1 + calls[n - 1] + calls[n - 2];
        inner[n] = n < 2 ? 0 : 1 + inner[n - 1] + inner[n - 2];
    }
    double leaves = calls[FIB_N] - inner[FIB_N];
    return (3 * leaves + 12 * inner[FIB_N] + 5) * FIB_ITERS;
}

// A small function called from four places on every pass.
// With OTHER_PAGE the function is on the next guest page: its calls are
// direct exits that no chained jump can take.
std::string sites_body(bool other_page = false)
{
    return "    mov ecx, " + iters(SITES_ITERS) + R"(
    xor eax, eax
top:
    call f
    call f
    call f
    call f
    dec ecx
    jnz top
    hlt
)" + (other_page ? "align 4096\n" : "") +
           R"(f:  add eax, ecx
    ret
)";
}

// The same calls through a linker's PLT entry: a call to a stub that
// jumps through the pointer in its GOT slot to the function, on the next
// guest page.
std::string plt_sites_body()
{
    return "    mov ecx, " + iters(SITES_ITERS) + R"(
    xor eax, eax
top:
    call f_plt
    call f_plt
    call f_plt
    call f_plt
    dec ecx
    jnz top
    hlt
f_plt:
    jmp [f_got]
align 4096
f:  add eax, ecx
    ret
f_got: dd f
)";
}

std::string copy_body()
{
    return "    mov ebx, " + iters(COPY_ITERS) + R"(
    cld
.l: mov esi, 0x200000
    mov edi, 0x301000
    mov ecx, 1024
    rep movsd
    dec ebx
    jnz .l
    hlt
)";
}

// A copy of 4 KiB with a ones'-complement sum of what it copies, the shape
// of the kernel's checksumming copy: flag setters between a load and a
// store on every word.
std::string csum_copy_body()
{
    return "    mov ebx, " + iters(COPY_ITERS) + R"(
.o: mov esi, 0x200000
    mov edi, 0x301000
    mov ecx, 1024
    xor edx, edx
.l: mov eax, [esi]
    add edx, eax
    adc edx, 0
    mov [edi], eax
    add esi, 4
    add edi, 4
    dec ecx
    jnz .l
    dec ebx
    jnz .o
    hlt
)";
}

// A 256-byte table filled on the stack by 64 pushes of zero in one block,
// as glibc's i386 strspn builds its table, then a call out of the block
// (the block is no self loop) and the stack taken back.
constexpr uint32_t PUSH_ITERS = 2000000;
std::string push_fill_body()
{
    std::string s = "    mov ebx, " + iters(PUSH_ITERS) + "\n.o: mov edx, esp\n    xor eax, eax\n";
    for (int i = 0; i < 64; i++) {
        s += "    push eax\n";
    }
    return s + R"(    call .f
    mov esp, edx
    dec ebx
    jnz .o
    hlt
.f: ret
)";
}

// A byte at a time up to a zero byte, the shape of strcpy and strlen
// without string instructions: a load and a store a byte, their pages
// unchanged for 4 KiB.  The source is 4095 ones and a zero.
std::string byte_copy_body()
{
    return R"(
    mov edi, 0x200000
    mov ecx, 4095
    mov al, 1
    cld
    rep stosb
    mov byte [edi], 0
    mov ebx, )" +
           iters(BYTE_COPY_ITERS) +
           R"(
.o: mov esi, 0x200000
    mov edi, 0x301000
.l: mov al, [esi]
    mov [edi], al
    inc esi
    inc edi
    test al, al
    jnz .l
    dec ebx
    jnz .o
    hlt
)";
}

// A limb vector times a limb subtracted from another, with the carry limb
// kept across passes, the product made of 16-bit halves (the portable
// form of a 32x32->64 multiply) and the loop's state in a stack frame:
// the shape of a multi-precision multiply-accumulate loop as a compiler
// without a widening multiply writes it.  32 instructions a limb.  With
// ACROSS_A_PAGE the loop is placed so that a page boundary falls 33 bytes
// into its body, as where the kernel's own such loop lies.
std::string mac_body(bool across_a_page = false)
{
    const std::string place = across_a_page ? R"(
    jmp .o
    times 0x2000 - 40 - ($ - $$) db 0xcc
)"
                                            : "";
    return R"(
    mov ebp, 0x210100
    mov dword [ebp - 4], )" +
           iters(MAC_ITERS) + R"(
    mov dword [ebp - 40], 0x201000
    mov dword [ebp - 36], 0x302000
    mov dword [ebp - 32], 0x9e37
    mov dword [ebp - 28], 0x10000
    mov dword [ebp - 24], 0x79b9
    xor esi, esi
)" + place +
           R"(
.o: mov dword [ebp - 16], -1024
.l: mov ecx, [ebp - 16]
    mov eax, [ebp - 40]
    mov edx, [eax + ecx * 4]
    movzx ebx, dx
    shr edx, 16
    mov eax, ebx
    imul eax, [ebp - 32]
    imul ebx, [ebp - 24]
    imul edx, [ebp - 32]
    mov edi, eax
    shr edi, 16
    add ebx, edx
    add ebx, edi
    cmp ebx, edx
    mov edi, 0
    cmovb edi, [ebp - 28]
    movzx eax, ax
    mov edx, ebx
    shl edx, 16
    shr ebx, 16
    add edi, ebx
    add eax, edx
    adc edi, 0
    add eax, esi
    adc edi, 0
    mov ebx, [ebp - 36]
    sub [ebx + ecx * 4], eax
    adc edi, 0
    mov esi, edi
    add ecx, 1
    mov [ebp - 16], ecx
    jnz .l
    dec dword [ebp - 4]
    jnz .o
    hlt
)";
}

// The kernel's multiply-subtract function as gcc builds it (mpi-loops.h),
// called MPI_CALLS times over MPI_LIMBS limbs, its loop within a page (as
// the kernel's image has it) or ACROSS_A_PAGE end (as its multiply-add):
// then the block's way out is the jump cache's lookup.  The limbs' pages
// sit in different TLB sets.
std::string mpi_body(bool across_a_page)
{
    return "    mov esi, " + iters(MPI_CALLS) + R"(
.o: push esi
    push 0x9e3779b9
    mov eax, 0x301000
    mov edx, 0x200000
    mov ecx, )" +
           iters(MPI_LIMBS) +
           R"(
    call submul
    add esp, 4
    pop esi
    dec esi
    jnz .o
    hlt
submul:)" +
           mpi_frame(std::string(mpi_submul_prologue) +
                     (across_a_page ? "    jmp .l\n    times (0x1fd0 - (($ - $$) & 0xfff)) % "
                                      "0x1000 db 0xcc\n"
                                    : "    jmp .l\n    align 64, db 0xcc\n") +
                     std::string(mpi_submul_body)
                         .replace(std::string(mpi_submul_body).find(".k:"), 3, "   "));
}

// The loop's instructions: one a line of the body from its label to its
// back edge.
double mpi_insns()
{
    std::string body = mpi_submul_body;
    size_t from = body.find(".l:"), to = body.find("jnz .l");
    double lines = 1;
    for (size_t i = from; i < to; i++) {
        lines += body[i] == '\n';
    }
    return lines * MPI_LIMBS * MPI_CALLS;
}

// The decoders' input (pseudo-random bytes at 0x210000) and their 256
// probabilities (at 0x200000, all a half).
std::string lzma_input_and_probs()
{
    return "    mov edi, 0x210000\n    mov ecx, " + iters(LZMA_IN_BYTES) + R"(
    mov eax, 12345
.f: imul eax, eax, 1103515245
    add eax, 12345
    mov edx, eax
    shr edx, 16
    mov [edi], dl
    inc edi
    dec ecx
    jnz .f
    mov edi, 0x200000
    mov ecx, 256
.p: mov word [edi], 1024
    add edi, 2
    dec ecx
    jnz .p
)";
}

// The bit loop of an LZMA range decoder (the kernel's xz decompressor
// spends its time in loops of this shape): per bit a forward branch round
// the normalisation and an if/else on the decoded bit, each pass a few
// blocks in the reference shape.  It decodes bytes from an 8-bit binary
// tree of adaptive probabilities, out of a pseudo-random input the guest
// makes first.
std::string lzma_body()
{
    return lzma_input_and_probs() + R"(
    mov ebp, 0x210000
    mov esi, 0xffffffff
    mov edi, [ebp]
    add ebp, 4
)" + "    mov ecx, " +
           iters(LZMA_OUT_BYTES) + R"(
.byte:
    mov ebx, 1
.bit:
    cmp esi, 0x1000000
    jae .nn
    shl esi, 8
    shl edi, 8
    movzx eax, byte [ebp]
    or edi, eax
    inc ebp
.nn:
    movzx eax, word [0x200000 + ebx * 2]
    mov edx, esi
    shr edx, 11
    imul edx, eax
    cmp edi, edx
    jae .one
    mov esi, edx
    mov edx, 2048
    sub edx, eax
    shr edx, 5
    add eax, edx
    mov [0x200000 + ebx * 2], ax
    add ebx, ebx
    jmp .next
.one:
    sub esi, edx
    sub edi, edx
    mov edx, eax
    shr edx, 5
    sub eax, edx
    mov [0x200000 + ebx * 2], ax
    lea ebx, [ebx * 2 + 1]
.next:
    cmp ebx, 0x100
    jb .bit
    dec ecx
    jnz .byte
    hlt
)";
}

// The same range decoder in the shape the kernel's own xz decoder runs at
// boot (its literal loop, by far the hottest of its blocks): range and code
// live in a structure in memory ([edi], [edi+4], the input's base and
// position at [edi+0xc] and [edi+0x10]), loaded and stored on every bit;
// the probabilities' base and the byte count are spilled to memory; the
// bit loop is three blocks, its head (normalisation and bound) ending in a
// backward jump to the 0 arm placed before it, which falls into the head
// again, and the 1 arm after it, whose 16-bit update reads the probability
// into AX over the bound and shifts BX only.
std::string lzma_struct_body()
{
    return lzma_input_and_probs() + R"(
    mov edi, 0x220000
    mov dword [edi], 0xffffffff
    mov eax, [0x210000]
    mov [edi+4], eax
    mov dword [edi+0xc], 0x210000
    mov dword [edi+0x10], 4
    mov dword [0x230004], 0x200000
    mov dword [0x230000], )" +
           iters(LZMA_OUT_BYTES) + R"(
.byte:
    mov ecx, 1
    jmp .head
.zero:
    mov [edi], eax
    movzx esi, word [edx]
    mov eax, esi
    mov ebx, 0x800
    sub ebx, esi
    sar ebx, 5
    add eax, ebx
    mov [edx], ax
    cmp ecx, 0xff
    ja .done
.head:
    mov ebp, [edi]
    mov esi, [edi+4]
    add ecx, ecx
    mov eax, [0x230004]
    lea edx, [eax+ecx]
    cmp ebp, 0xffffff
    ja .bound
    shl ebp, 8
    mov [edi], ebp
    mov eax, [edi+0x10]
    lea ebx, [eax+1]
    mov [edi+0x10], ebx
    mov ebx, [edi+0xc]
    movzx eax, byte [ebx+eax]
    shl esi, 8
    add esi, eax
    mov [edi+4], esi
.bound:
    mov ebx, ebp
    shr ebx, 11
    movzx eax, word [edx]
    imul eax, ebx
    cmp esi, eax
    jb .zero
    sub ebp, eax
    mov [edi], ebp
    sub esi, eax
    mov [edi+4], esi
    mov ax, [edx]
    mov ebx, eax
    shr bx, 5
    sub eax, ebx
    inc ecx
    mov [edx], ax
    cmp ecx, 0xff
    jbe .head
.done:
    dec dword [0x230000]
    jnz .byte
    hlt
)";
}

// The instructions a decoder of either shape runs, following its paths on
// the input both make.  PER gives what each path costs in the shape's own
// instructions; setup its instructions before the byte loop and after it
// (the input and probabilities apart).
struct LzmaPathCosts {
    double setup, byte, bit, normalise, zero, one, byte_end;
};

// The decoders' input as lzma_input_and_probs makes it in the guest.
const std::vector<uint8_t> &lzma_input()
{
    static const std::vector<uint8_t> in = [] {
        std::vector<uint8_t> v(LZMA_IN_BYTES);
        uint32_t x = 12345;
        for (uint8_t &b : v) {
            x = x * 1103515245u + 12345u;
            b = (uint8_t)(x >> 16);
        }
        return v;
    }();
    return in;
}

// Following the paths in C++: the same input and decoder.
double lzma_path_insns(const LzmaPathCosts &per)
{
    const std::vector<uint8_t> &in = lzma_input();
    uint16_t prob[256];
    for (uint16_t &p : prob) {
        p = 1024;
    }
    double n = 3 + 8.0 * LZMA_IN_BYTES + 2 + 4 * 256 + per.setup;
    size_t pos = 0;
    uint32_t range = 0xffffffff, code;
    memcpy(&code, in.data(), 4);
    pos = 4;
    for (uint32_t i = 0; i < LZMA_OUT_BYTES; i++) {
        uint32_t sym = 1;
        n += per.byte;
        while (sym < 0x100) {
            n += per.bit;
            if (range < 0x1000000) {
                range <<= 8;
                code = code << 8 | in[pos++];
                n += per.normalise;
            }
            uint32_t p = prob[sym], bound = (range >> 11) * p;
            if (code < bound) {
                range = bound;
                prob[sym] = (uint16_t)(p + ((2048 - p) >> 5));
                sym += sym;
                n += per.zero;
            } else {
                range -= bound;
                code -= bound;
                prob[sym] = (uint16_t)(p - (p >> 5));
                sym = sym * 2 + 1;
                n += per.one;
            }
        }
        n += per.byte_end;
    }
    return n;
}

// The instructions lzma_body runs.
double lzma_insns()
{
    return lzma_path_insns(
        {.setup = 6, .byte = 1, .bit = 10, .normalise = 5, .zero = 8, .one = 7, .byte_end = 2});
}

// The instructions lzma_struct_body runs.
double lzma_struct_insns()
{
    return lzma_path_insns(
        {.setup = 9, .byte = 2, .bit = 13, .normalise = 10, .zero = 10, .one = 12, .byte_end = 2});
}

// The scan of the kernel's x86 branch filter for CALL and JMP opcodes
// (0xe8, 0xe9), as the decompressor's filter runs it at boot: a byte load
// and compare, a far forward jump over the (cold) conversion to the loop's
// tail, and the tail's compare with the end spilled on the stack and its
// backward jump: two blocks a byte.  The conversion is here a count of the
// opcodes found and a skip of their operand.
std::string bcj_scan_body()
{
    return lzma_input_and_probs() + R"(
    sub esp, 0x10
    mov dword [esp+8], 0
    mov ebx, )" +
           iters(BCJ_PASSES) +
           R"(
.o: mov ebp, 0x210000
    xor edi, edi
    mov dword [esp+4], )" +
           iters(BCJ_BYTES) + R"(
.l: mov al, [ebp+edi]
    and eax, byte -2
    cmp al, 0xe8
    lea eax, [edi+1]
    jne near .next
    inc dword [esp+8]
    lea eax, [edi+5]
    jmp .next
    times 0xd0 db 0xcc
.next:
    mov edi, eax
    mov eax, [esp+4]
    cmp edi, eax
    jb .l
    dec ebx
    jnz .o
    hlt
)";
}

// The instructions bcj_scan_body runs, following its scan in C++ over the
// same input.
double bcj_scan_insns()
{
    const std::vector<uint8_t> &in = lzma_input();
    double pass = 3 + 2;
    for (uint32_t i = 0; i < BCJ_BYTES;) {
        bool found = (in[i] & 0xfe) == 0xe8;
        pass += found ? 12 : 9;
        i += found ? 5 : 1;
    }
    return 3 + 8.0 * LZMA_IN_BYTES + 2 + 4 * 256 + 3 + pass * BCJ_PASSES;
}

// The native loops, the same instructions on the host's registers.
// FIRST is the loop's top: its label and first instruction.
#define NATIVE_INT_LOOP(first)                                                                     \
    do {                                                                                           \
        uint32_t c = INT_ITERS, a = 0, b = 1, d = 3, si = 0;                                       \
        __asm__ volatile(first "xorl %%eax, %%edx\n"                                               \
                               "leal 1(%%rbx,%%rdx,2), %%ebx\n"                                    \
                               "roll $3, %%edx\n"                                                  \
                               "subl %%edx, %%esi\n"                                               \
                               "decl %%ecx\n"                                                      \
                               "jnz 1b\n"                                                          \
                         : "+c"(c), "+a"(a), "+b"(b), "+d"(d), "+S"(si)                            \
                         :                                                                         \
                         : "cc");                                                                  \
        benchmark::DoNotOptimize(a + b + d + si);                                                  \
    } while (0)

void native_int()
{
    NATIVE_INT_LOOP("1: addl %%ebx, %%eax\n");
}

void native_carry_head()
{
    NATIVE_INT_LOOP("clc\n1: adcl %%ebx, %%eax\n");
}

void native_refcount()
{
    static uint32_t records[32];
    uint64_t c = REF_ITERS, si = 0, a, d, off = 0;
    __asm__ volatile("1: lock incl 0x1c(%[r],%[o])\n"
                     "movl $1, %%eax\n"
                     "lock xaddl %%eax, 0x1c(%[r],%[o])\n"
                     "lock decl 0x1c(%[r],%[o])\n"
                     "lock subl $1, 0x1c(%[r],%[o])\n"
                     "setz %%dl\n"
                     "addl %%eax, %%esi\n"
                     "addq $32, %[o]\n"
                     "andq $0x7f, %[o]\n"
                     "decl %%ecx\n"
                     "jnz 1b\n"
                     : "+c"(c), "+S"(si), "=&a"(a), "=&d"(d), [o] "+r"(off)
                     : [r] "r"(records)
                     : "cc", "memory");
    benchmark::DoNotOptimize(si + d);
}

void native_call()
{
    uint64_t c = CALL_ITERS, a = 0, d;
    __asm__ volatile("jmp 3f\n"
                     "2: addl %%ecx, %%eax\n"
                     "ret\n"
                     "3: call 2b\n"
                     "leaq 4f(%%rip), %%rdx\n"
                     "jmp *%%rdx\n"
                     "4: decl %%ecx\n"
                     "jnz 3b\n"
                     : "+c"(c), "+a"(a), "=&d"(d)
                     :
                     : "cc", "memory");
    benchmark::DoNotOptimize(a);
}

void native_fib()
{
    uint64_t c = FIB_ITERS, a, d, si = 0;
    __asm__ volatile("jmp 3f\n"
                     "5: cmpl $2, %%eax\n"
                     "jb 6f\n"
                     "pushq %%rax\n"
                     "decl %%eax\n"
                     "call 5b\n"
                     "movq (%%rsp), %%rdx\n"
                     "movq %%rax, (%%rsp)\n"
                     "leal -2(%%rdx), %%eax\n"
                     "call 5b\n"
                     "popq %%rdx\n"
                     "addl %%edx, %%eax\n"
                     "6: ret\n"
                     "3: movl %[n], %%eax\n"
                     "call 5b\n"
                     "addl %%eax, %%esi\n"
                     "decl %%ecx\n"
                     "jnz 3b\n"
                     : "+c"(c), "=&a"(a), "=&d"(d), "+S"(si)
                     : [n] "i"(FIB_N)
                     : "cc", "memory");
    benchmark::DoNotOptimize(si);
}

void native_sites()
{
    uint64_t c = SITES_ITERS, a = 0;
    __asm__ volatile("jmp 3f\n"
                     "2: addl %%ecx, %%eax\n"
                     "ret\n"
                     "3: call 2b\n"
                     "call 2b\n"
                     "call 2b\n"
                     "call 2b\n"
                     "decl %%ecx\n"
                     "jnz 3b\n"
                     : "+c"(c), "+a"(a)
                     :
                     : "cc", "memory");
    benchmark::DoNotOptimize(a);
}

void native_copy()
{
    static uint32_t src[1024], dst[1024];
    for (uint32_t i = 0; i < COPY_ITERS; i++) {
        void *s = src, *t = dst;
        uint64_t n = 1024;
        __asm__ volatile("cld\n rep movsl" : "+S"(s), "+D"(t), "+c"(n) : : "memory");
    }
    benchmark::DoNotOptimize(dst[5]);
}

void native_csum_copy()
{
    static uint32_t src[1024], dst[1024];
    uint32_t sum = 0;
    for (uint32_t i = 0; i < COPY_ITERS; i++) {
        uint32_t *s = src, *t = dst;
        uint64_t n = 1024;
        uint32_t v, d = 0;
        __asm__ volatile("1: movl (%[s]), %[v]\n"
                         "addl %[v], %[d]\n"
                         "adcl $0, %[d]\n"
                         "movl %[v], (%[t])\n"
                         "addq $4, %[s]\n"
                         "addq $4, %[t]\n"
                         "decq %[n]\n"
                         "jnz 1b\n"
                         : [s] "+r"(s), [t] "+r"(t), [n] "+r"(n), [v] "=&r"(v), [d] "+r"(d)
                         :
                         : "cc", "memory");
        sum += d;
    }
    benchmark::DoNotOptimize(sum);
}

void native_push_fill()
{
    uint64_t c = PUSH_ITERS, d;
    // Below the red zone, which the pushes would overwrite.
    __asm__ volatile("subq $128, %%rsp\n"
                     "1: movq %%rsp, %%rdx\n"
                     "xorl %%eax, %%eax\n"
                     ".rept 64\n"
                     "pushq %%rax\n"
                     ".endr\n"
                     "call 2f\n"
                     "movq %%rdx, %%rsp\n"
                     "decl %%ecx\n"
                     "jnz 1b\n"
                     "jmp 3f\n"
                     "2: ret\n"
                     "3: addq $128, %%rsp\n"
                     : "+c"(c), "=&d"(d)
                     :
                     : "rax", "cc", "memory");
}

void native_byte_copy()
{
    static uint8_t src[4096], dst[4096];
    memset(src, 1, sizeof(src) - 1);
    for (uint32_t i = 0; i < BYTE_COPY_ITERS; i++) {
        uint8_t *s = src, *t = dst;
        uint32_t v;
        __asm__ volatile("1: movb (%[s]), %b[v]\n"
                         "movb %b[v], (%[t])\n"
                         "incq %[s]\n"
                         "incq %[t]\n"
                         "testb %b[v], %b[v]\n"
                         "jnz 1b\n"
                         : [s] "+r"(s), [t] "+r"(t), [v] "=&q"(v)
                         :
                         : "cc", "memory");
    }
    benchmark::DoNotOptimize(dst[5]);
}

// The frame as the native loop has it: the two vector ends are 64-bit.
struct MacFrame {
    uint64_t dst_end;  // -48
    uint64_t src_end;  // -40
    uint32_t lo;       // -32
    uint32_t carry_in; // -28
    uint32_t hi;       // -24
    uint32_t pad;
    uint32_t index; // -16
    uint32_t pad2[3];
};

void native_mac()
{
    static uint32_t src[1024], dst[1024];
    static MacFrame f;
    f = MacFrame{(uint64_t)(dst + 1024), (uint64_t)(src + 1024), 0x9e37, 0x10000, 0x79b9, 0, 0, {}};
    char *fp = (char *)&f + 48;
    uint32_t carry = 0;
    for (uint32_t i = 0; i < MAC_ITERS; i++) {
        f.index = (uint32_t)-1024;
        __asm__ volatile("1: movslq -16(%[fp]), %%rcx\n"
                         "movq -40(%[fp]), %%rax\n"
                         "movl (%%rax,%%rcx,4), %%edx\n"
                         "movzwl %%dx, %%ebx\n"
                         "shrl $16, %%edx\n"
                         "movl %%ebx, %%eax\n"
                         "imull -32(%[fp]), %%eax\n"
                         "imull -24(%[fp]), %%ebx\n"
                         "imull -32(%[fp]), %%edx\n"
                         "movl %%eax, %%edi\n"
                         "shrl $16, %%edi\n"
                         "addl %%edx, %%ebx\n"
                         "addl %%edi, %%ebx\n"
                         "cmpl %%edx, %%ebx\n"
                         "movl $0, %%edi\n"
                         "cmovbl -28(%[fp]), %%edi\n"
                         "movzwl %%ax, %%eax\n"
                         "movl %%ebx, %%edx\n"
                         "shll $16, %%edx\n"
                         "shrl $16, %%ebx\n"
                         "addl %%ebx, %%edi\n"
                         "addl %%edx, %%eax\n"
                         "adcl $0, %%edi\n"
                         "addl %[c], %%eax\n"
                         "adcl $0, %%edi\n"
                         "movq -48(%[fp]), %%rbx\n"
                         "subl %%eax, (%%rbx,%%rcx,4)\n"
                         "adcl $0, %%edi\n"
                         "movl %%edi, %[c]\n"
                         "addl $1, %%ecx\n"
                         "movl %%ecx, -16(%[fp])\n"
                         "jnz 1b\n"
                         : [c] "+S"(carry)
                         : [fp] "r"(fp)
                         : "rax", "rbx", "rcx", "rdx", "rdi", "cc", "memory");
    }
    benchmark::DoNotOptimize(dst[5] + carry);
}

// The same arithmetic compiled for the host (not the guest's instructions:
// the figure is what the host makes of the function, not of the loop).
void native_mpi()
{
    static uint32_t res[MPI_LIMBS], s1[MPI_LIMBS];
    uint32_t cy = 0;
    for (uint32_t i = 0; i < MPI_CALLS; i++) {
        cy += mpi_mul_step(MpiOp::sub, res, s1, MPI_LIMBS, 0x9e3779b9, 0x10000);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(cy);
}

void native_lzma()
{
    static uint8_t in[LZMA_IN_BYTES + 8];
    static uint16_t prob[256];
    uint64_t inp = (uint64_t)in, pp = (uint64_t)prob;
    uint32_t c = LZMA_IN_BYTES, a, d, si, di, b;
    uint64_t bp = inp;
    __asm__ volatile("movl $12345, %%eax\n"
                     "1: imull $1103515245, %%eax, %%eax\n"
                     "addl $12345, %%eax\n"
                     "movl %%eax, %%edx\n"
                     "shrl $16, %%edx\n"
                     "movb %%dl, (%[bp])\n"
                     "incq %[bp]\n"
                     "decl %%ecx\n"
                     "jnz 1b\n"
                     "movq %[pp], %%rdi\n"
                     "movl $256, %%ecx\n"
                     "2: movw $1024, (%%rdi)\n"
                     "addq $2, %%rdi\n"
                     "decl %%ecx\n"
                     "jnz 2b\n"
                     "movq %[inp], %[bp]\n"
                     "movl $0xffffffff, %%esi\n"
                     "movl (%[bp]), %%edi\n"
                     "addq $4, %[bp]\n"
                     "movl %[out], %%ecx\n"
                     "3: movl $1, %%ebx\n"
                     "4: cmpl $0x1000000, %%esi\n"
                     "jae 5f\n"
                     "shll $8, %%esi\n"
                     "shll $8, %%edi\n"
                     "movzbl (%[bp]), %%eax\n"
                     "orl %%eax, %%edi\n"
                     "incq %[bp]\n"
                     "5: movzwl (%[pp],%%rbx,2), %%eax\n"
                     "movl %%esi, %%edx\n"
                     "shrl $11, %%edx\n"
                     "imull %%eax, %%edx\n"
                     "cmpl %%edx, %%edi\n"
                     "jae 6f\n"
                     "movl %%edx, %%esi\n"
                     "movl $2048, %%edx\n"
                     "subl %%eax, %%edx\n"
                     "shrl $5, %%edx\n"
                     "addl %%edx, %%eax\n"
                     "movw %%ax, (%[pp],%%rbx,2)\n"
                     "addl %%ebx, %%ebx\n"
                     "jmp 7f\n"
                     "6: subl %%edx, %%esi\n"
                     "subl %%edx, %%edi\n"
                     "movl %%eax, %%edx\n"
                     "shrl $5, %%edx\n"
                     "subl %%edx, %%eax\n"
                     "movw %%ax, (%[pp],%%rbx,2)\n"
                     "leal 1(%%rbx,%%rbx), %%ebx\n"
                     "7: cmpl $0x100, %%ebx\n"
                     "jb 4b\n"
                     "decl %%ecx\n"
                     "jnz 3b\n"
                     : "+c"(c), "=&a"(a), "=&d"(d), "=&S"(si), "=&D"(di), "=&b"(b), [bp] "+r"(bp)
                     : [pp] "r"(pp), [inp] "r"(inp), [out] "i"(LZMA_OUT_BYTES)
                     : "cc", "memory");
    benchmark::DoNotOptimize(si + di);
}

// lzma_struct_body on the host: the same instructions, the structure, the
// spills and the three blocks in memory as the guest has them (the input
// and probabilities made by the compiler's loops here).
void native_lzma_struct()
{
    static uint8_t in[LZMA_IN_BYTES + 8];
    static uint16_t prob[256];
    static struct {
        uint32_t range, code;
        uint64_t in;
        uint32_t pos;
    } rc;
    static uint64_t spill[2];
    uint32_t x = 12345;
    for (uint32_t i = 0; i < LZMA_IN_BYTES; i++) {
        x = x * 1103515245u + 12345u;
        in[i] = (uint8_t)(x >> 16);
    }
    for (uint16_t &p : prob) {
        p = 1024;
    }
    benchmark::DoNotOptimize(in);
    __asm__ volatile(
        "movl $0xffffffff, (%%rdi)\n"
        "movl (%[inp]), %%eax\n"
        "movl %%eax, 4(%%rdi)\n"
        "movq %[inp], 8(%%rdi)\n"
        "movl $4, 16(%%rdi)\n"
        "movq %[pp], (%[spill])\n"
        "movl %[out], 8(%[spill])\n"
        "1: movl $1, %%ecx\n"
        "jmp 3f\n"
        "2: movl %%eax, (%%rdi)\n"
        "movzwl (%%rdx), %%esi\n"
        "movl %%esi, %%eax\n"
        "movl $0x800, %%ebx\n"
        "subl %%esi, %%ebx\n"
        "sarl $5, %%ebx\n"
        "addl %%ebx, %%eax\n"
        "movw %%ax, (%%rdx)\n"
        "cmpl $0xff, %%ecx\n"
        "ja 5f\n"
        "3: movl (%%rdi), %%r8d\n"
        "movl 4(%%rdi), %%esi\n"
        "addl %%ecx, %%ecx\n"
        "movq (%[spill]), %%rax\n"
        "leaq (%%rax,%%rcx), %%rdx\n"
        "cmpl $0xffffff, %%r8d\n"
        "ja 4f\n"
        "shll $8, %%r8d\n"
        "movl %%r8d, (%%rdi)\n"
        "movl 16(%%rdi), %%eax\n"
        "leal 1(%%rax), %%ebx\n"
        "movl %%ebx, 16(%%rdi)\n"
        "movq 8(%%rdi), %%rbx\n"
        "movzbl (%%rbx,%%rax), %%eax\n"
        "shll $8, %%esi\n"
        "addl %%eax, %%esi\n"
        "movl %%esi, 4(%%rdi)\n"
        "4: movl %%r8d, %%ebx\n"
        "shrl $11, %%ebx\n"
        "movzwl (%%rdx), %%eax\n"
        "imull %%ebx, %%eax\n"
        "cmpl %%eax, %%esi\n"
        "jb 2b\n"
        "subl %%eax, %%r8d\n"
        "movl %%r8d, (%%rdi)\n"
        "subl %%eax, %%esi\n"
        "movl %%esi, 4(%%rdi)\n"
        "movw (%%rdx), %%ax\n"
        "movl %%eax, %%ebx\n"
        "shrw $5, %%bx\n"
        "subl %%ebx, %%eax\n"
        "incl %%ecx\n"
        "movw %%ax, (%%rdx)\n"
        "cmpl $0xff, %%ecx\n"
        "jbe 3b\n"
        "5: decl 8(%[spill])\n"
        "jnz 1b\n"
        :
        : "D"(&rc), [inp] "r"(in), [pp] "r"(prob), [spill] "r"(spill), [out] "i"(LZMA_OUT_BYTES)
        : "rax", "rbx", "rcx", "rdx", "rsi", "r8", "cc", "memory");
    benchmark::DoNotOptimize(rc.range + rc.code);
}

// bcj_scan_body on the host: the same instructions, the same skipped
// stretch, the end and the count on the stack.
void native_bcj_scan()
{
    const uint8_t *in = lzma_input().data();
    struct {
        uint64_t end;
        uint32_t found;
    } spill = {BCJ_BYTES, 0};
    for (uint32_t pass = 0; pass < BCJ_PASSES; pass++) {
        __asm__ volatile("xorl %%edi, %%edi\n"
                         "1: movb (%[in],%%rdi), %%al\n"
                         "andl $-2, %%eax\n"
                         "cmpb $0xe8, %%al\n"
                         "leal 1(%%rdi), %%eax\n"
                         "jne 2f\n"
                         "incl 8(%[spill])\n"
                         "leal 5(%%rdi), %%eax\n"
                         "jmp 2f\n"
                         ".fill 0xd0, 1, 0xcc\n"
                         "2: movl %%eax, %%edi\n"
                         "movq (%[spill]), %%rax\n"
                         "cmpq %%rax, %%rdi\n"
                         "jb 1b\n"
                         :
                         : [in] "r"(in), [spill] "r"(&spill)
                         : "rax", "rdi", "cc", "memory");
    }
    benchmark::DoNotOptimize(spill.found);
}

// FRESH_BLOCKS translates the loop afresh (in the code shape chosen now)
// rather than reusing blocks an earlier machine left.
void run_guest_loop(benchmark::State &state, const std::string &body, double insns,
                    void (*native)(), bool fresh_blocks = false, bool serial = false)
{
    X86RunMachine &m = bench_x86_machine();
    std::string error;
    if (!m.start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    uint32_t cflags = tcg_cflags(m.cs);
    if (serial) {
        // One vCPU, as the PC has.
        zatomic_set(&cpu_neg(m.cs)->tcg_cflags, cflags & ~CF_MULTI_THREADED);
    }
    if (fresh_blocks) {
        queue_tb_flush(m.cs);
    }
    char dir[] = "/tmp/x86-run-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        m.stop();
        return;
    }
    std::vector<uint8_t> reset = nasm_assemble_in(dir, "bits 16\n jmp 0x0000:0x8000\n", &error);
    std::vector<uint8_t> code = nasm_assemble_in(dir, boot_prologue() + "main:\n" + body, &error);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!error.empty() || !m.write_phys(0xfffffff0, reset.data(), reset.size()) ||
        !m.write_phys(RUN_BOOT_ORIGIN, code.data(), code.size())) {
        state.SkipWithError(error.empty() ? "loading the guest failed" : error.c_str());
        m.stop();
        return;
    }
    double guest_seconds = 0, native_seconds = 0;
    for (auto _ : state) {
        cpu_reset(m.cs);
        m.cs->halted = 0;
        auto t0 = std::chrono::steady_clock::now();
        bool halted = m.run_until_halt(120);
        auto t1 = std::chrono::steady_clock::now();
        if (!halted) {
            state.SkipWithError("the guest loop did not halt");
            break;
        }
        native();
        auto t2 = std::chrono::steady_clock::now();
        double g = std::chrono::duration<double>(t1 - t0).count();
        guest_seconds += g;
        native_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(g);
    }
    zatomic_set(&cpu_neg(m.cs)->tcg_cflags, cflags);
    m.stop();
    runstate_set(RUN_STATE_PAUSED);
    runstate_set(RUN_STATE_PRELAUNCH);
    double runs = double(state.iterations());
    state.counters["guest_MIPS"] = insns * runs / guest_seconds / 1e6;
    state.counters["native_MIPS"] = insns * runs / native_seconds / 1e6;
    state.counters["guest/native"] = native_seconds / guest_seconds;
}

// run_guest_loop from fresh blocks in the code shape state.range(0) names
// (1: the reference shape).
void run_in_shape(benchmark::State &state, const std::string &body, double insns, void (*native)(),
                  bool serial = false)
{
    tcg_reference_shape = state.range(0) != 0;
    run_guest_loop(state, body, insns, native, true, serial);
    tcg_reference_shape = false;
}

// Both code shapes in turns, fresh blocks each: argument 1 is the
// reference (every changed guest register and flag word stored before each
// access, can_do_io stored in every block, a self loop's registers loaded
// from env on every pass), 0 the faster shape.
void both_shapes(benchmark::internal::Benchmark *b)
{
    b->ArgName("reference_shape")->Arg(1)->Arg(0)->Arg(1)->Arg(0);
    b->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}

void BM_IntegerLoop(benchmark::State &state)
{
    run_in_shape(state, int_body(), 7.0 * INT_ITERS, native_int);
}
BENCHMARK(BM_IntegerLoop)->Apply(both_shapes);

// The refcount loop in both shapes, its blocks serial (argument
// serial=1, as on the PC: plain loads and stores inside the block) or
// parallel (each locked instruction a call of the atomic helpers).
void BM_LockedRefcount(benchmark::State &state)
{
    run_in_shape(state, refcount_body(), 11.0 * REF_ITERS, native_refcount, state.range(1) != 0);
}
BENCHMARK(BM_LockedRefcount)
    ->ArgNames({"reference_shape", "serial"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_CallReturnIndirectJump(benchmark::State &state)
{
    run_guest_loop(state, call_body(), 7.0 * CALL_ITERS, native_call);
}
BENCHMARK(BM_CallReturnIndirectJump)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Near calls and returns, in both code shapes: the recursion, and the
// function called from four places.
void BM_RecursiveFib(benchmark::State &state)
{
    run_in_shape(state, fib_body(), fib_insns(), native_fib);
}
BENCHMARK(BM_RecursiveFib)->Apply(both_shapes);

void BM_CallsFromFourSites(benchmark::State &state)
{
    run_in_shape(state, sites_body(), 10.0 * SITES_ITERS, native_sites);
}
BENCHMARK(BM_CallsFromFourSites)->Apply(both_shapes);

void BM_CallsFromFourSitesToAnotherPage(benchmark::State &state)
{
    run_in_shape(state, sites_body(true), 10.0 * SITES_ITERS, native_sites);
}
BENCHMARK(BM_CallsFromFourSitesToAnotherPage)->Apply(both_shapes);

void BM_CallsFromFourSitesThroughAPlt(benchmark::State &state)
{
    run_in_shape(state, plt_sites_body(), 18.0 * SITES_ITERS, native_sites);
}
BENCHMARK(BM_CallsFromFourSitesThroughAPlt)->Apply(both_shapes);

// Instructions here are the loop's, each REP MOVSD of 4 KiB counted as one.
// Source and destination pages sit in different TLB sets (pages 0x200 and
// 0x300 would share one and make every access a victim-TLB swap).
void BM_RepMovsd4K(benchmark::State &state)
{
    run_guest_loop(state, copy_body(), 6.0 * COPY_ITERS, native_copy);
}
BENCHMARK(BM_RepMovsd4K)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The checksumming copy, in both code shapes.
void BM_ChecksumCopy4K(benchmark::State &state)
{
    run_in_shape(state, csum_copy_body(), (8.0 * 1024 + 6) * COPY_ITERS, native_csum_copy);
}
BENCHMARK(BM_ChecksumCopy4K)->Apply(both_shapes);
// The table fill of 64 pushes, in both code shapes; instructions are 71 a
// pass (the call and its return counted).
void BM_PushTableFill(benchmark::State &state)
{
    run_in_shape(state, push_fill_body(), 71.0 * PUSH_ITERS, native_push_fill);
}
BENCHMARK(BM_PushTableFill)->Apply(both_shapes);

// The byte copy up to a zero byte, in both code shapes.
void BM_ByteCopyToZero4K(benchmark::State &state)
{
    run_in_shape(state, byte_copy_body(), (6.0 * 4096 + 4) * BYTE_COPY_ITERS, native_byte_copy);
}
BENCHMARK(BM_ByteCopyToZero4K)->Apply(both_shapes);
// The range decoder's bit loop, in both code shapes.
void BM_LzmaBitDecoder(benchmark::State &state)
{
    static const double insns = lzma_insns();
    run_in_shape(state, lzma_body(), insns, native_lzma);
}
BENCHMARK(BM_LzmaBitDecoder)->Apply(both_shapes);

// The same decode in the kernel decoder's own shape.
void BM_LzmaStructBitDecoder(benchmark::State &state)
{
    static const double insns = lzma_struct_insns();
    run_in_shape(state, lzma_struct_body(), insns, native_lzma_struct);
}
BENCHMARK(BM_LzmaStructBitDecoder)->Apply(both_shapes);

// The branch filter's opcode scan, in both code shapes.
void BM_BcjScan(benchmark::State &state)
{
    static const double insns = bcj_scan_insns();
    run_in_shape(state, bcj_scan_body(), insns, native_bcj_scan);
}
BENCHMARK(BM_BcjScan)->Apply(both_shapes);

// Both loops in both code shapes.
void BM_CarryAtLoopTop(benchmark::State &state)
{
    run_in_shape(state, int_body("adc"), 7.0 * INT_ITERS, native_carry_head);
}
BENCHMARK(BM_CarryAtLoopTop)->Apply(both_shapes);

void BM_CarryAtLoopTopEnteredByAJump(benchmark::State &state)
{
    run_in_shape(state, int_body("adc", true), 7.0 * INT_ITERS, native_carry_head);
}
BENCHMARK(BM_CarryAtLoopTopEnteredByAJump)->Apply(both_shapes);

void BM_MultiplyAccumulate(benchmark::State &state)
{
    run_in_shape(state, mac_body(), (32.0 * 1024 + 3) * MAC_ITERS, native_mac);
}
BENCHMARK(BM_MultiplyAccumulate)->Apply(both_shapes);

// The same loop across a page boundary: two blocks in the reference shape,
// one self loop on both pages in the faster one.
void BM_MultiplyAccumulateAcrossAPage(benchmark::State &state)
{
    run_in_shape(state, mac_body(true), (32.0 * 1024 + 3) * MAC_ITERS, native_mac);
}
BENCHMARK(BM_MultiplyAccumulateAcrossAPage)->Apply(both_shapes);

// The kernel's multiply-subtract loop within a page and across a page end,
// in both code shapes.
void BM_KernelMultiplySubtract(benchmark::State &state)
{
    static const double insns = mpi_insns();
    run_in_shape(state, mpi_body(false), insns, native_mpi);
}
BENCHMARK(BM_KernelMultiplySubtract)->Apply(both_shapes);

void BM_KernelMultiplySubtractAcrossAPage(benchmark::State &state)
{
    static const double insns = mpi_insns();
    run_in_shape(state, mpi_body(true), insns, native_mpi);
}
BENCHMARK(BM_KernelMultiplySubtractAcrossAPage)->Apply(both_shapes);

// glibc's generic i386 string functions as the static busybox runs them
// where it takes no SSE path: memset's 32-byte blocks of eight dword
// stores after the fill byte is spread over a word, and strlen's word at a
// time with the carry of an add of 0xfefefeff (a word without a zero byte
// carries out of every byte) and four words a pass.
constexpr uint32_t STRING_ITERS = 20000; // of 4 KiB each

std::string memset_body()
{
    return "    mov ebx, " + iters(STRING_ITERS) + R"(
    movzx eax, byte [fill]
    imul eax, eax, 0x01010101
.o: mov edi, 0x301000
    mov ecx, 4096 / 32
.l: mov [edi], eax
    mov [edi + 4], eax
    mov [edi + 8], eax
    mov [edi + 12], eax
    mov [edi + 16], eax
    mov [edi + 20], eax
    mov [edi + 24], eax
    mov [edi + 28], eax
    add edi, 32
    dec ecx
    jnz .l
    dec ebx
    jnz .o
    hlt
fill: db 0x5a
)";
}

void native_memset()
{
    static uint32_t dst[1024];
    for (uint32_t i = 0; i < STRING_ITERS; i++) {
        uint32_t *t = dst;
        uint64_t n = 4096 / 32;
        __asm__ volatile("1: movl %[v], (%[t])\n"
                         "movl %[v], 4(%[t])\n"
                         "movl %[v], 8(%[t])\n"
                         "movl %[v], 12(%[t])\n"
                         "movl %[v], 16(%[t])\n"
                         "movl %[v], 20(%[t])\n"
                         "movl %[v], 24(%[t])\n"
                         "movl %[v], 28(%[t])\n"
                         "addq $32, %[t]\n"
                         "decq %[n]\n"
                         "jnz 1b\n"
                         : [t] "+r"(t), [n] "+r"(n)
                         : [v] "r"(0x5a5a5a5au)
                         : "cc", "memory");
    }
    benchmark::DoNotOptimize(dst[5]);
}

// One word of the strlen loop: on to the end with the word's address
// past it when it may hold a zero byte.
std::string strlen_word()
{
    return R"(
    mov ecx, [eax]
    add eax, 4
    mov edx, 0xfefefeff
    add edx, ecx
    jnc .found
    xor edx, ecx
    or edx, 0xfefefeff
    inc edx
    jnz .found)";
}

// The string is 4095 ones and a zero; the length is left in ESI.
std::string strlen_body()
{
    return R"(
    mov edi, 0x200000
    mov eax, 0x01010101
    mov ecx, 1024
    cld
    rep stosd
    mov byte [edi - 1], 0
    mov ebx, )" +
           iters(STRING_ITERS) + R"(
.o: mov eax, 0x200000
.l:)" + strlen_word() +
           strlen_word() + strlen_word() + strlen_word() + R"(
    jmp .l
.found:
    lea esi, [eax - 0x200000 - 1]
    dec ebx
    jnz .o
    hlt
)";
}

void native_strlen()
{
    static uint8_t src[4096];
    memset(src, 1, sizeof(src) - 1);
    uint64_t len = 0;
    for (uint32_t i = 0; i < STRING_ITERS; i++) {
        const uint8_t *p = src;
        uint32_t w, m;
#define WORD                                                                                       \
    "movl (%[p]), %[w]\n addq $4, %[p]\n movl $0xfefefeff, %[m]\n addl %[w], %[m]\n jnc 2f\n"      \
    "xorl %[w], %[m]\n orl $0xfefefeff, %[m]\n incl %[m]\n jnz 2f\n"
        __asm__ volatile("1:" WORD WORD WORD WORD "jmp 1b\n"
                         "2:\n"
                         : [p] "+r"(p), [w] "=&r"(w), [m] "=&r"(m)
                         :
                         : "cc", "memory");
#undef WORD
        len += uint64_t(p - src);
    }
    benchmark::DoNotOptimize(len);
}

// Instructions: 11 a 32-byte block and 4 a pass of memset; 37 a 16-byte
// pass of strlen, its last pass ending at its fourth word, and 4 a pass.
// The loop of BODY with fresh blocks in the shape the row's argument names.
void run_in_row_shape(benchmark::State &state, const std::string &body, double insns,
                      void (*native)())
{
    run_in_shape(state, body, insns, native);
}

void BM_Memset4K(benchmark::State &state)
{
    run_in_row_shape(state, memset_body(), (11.0 * 128 + 4) * STRING_ITERS, native_memset);
}
BENCHMARK(BM_Memset4K)->Apply(both_shapes);

void BM_Strlen4K(benchmark::State &state)
{
    run_in_row_shape(state, strlen_body(), (37.0 * 256 + 4) * STRING_ITERS, native_strlen);
}
BENCHMARK(BM_Strlen4K)->Apply(both_shapes);

// A page filled by one REP STOS a pass, as a kernel zeroes or fills a page:
// the dword of zero that zeroing stores (state.range(0) = 0), a dword of
// four different bytes (1) and a word of two (2).  The same fill by the
// host's own REP STOS is the native figure.
struct PageFill {
    const char *insn;
    uint32_t eax, count;
};
constexpr PageFill PAGE_FILLS[] = {
    {"rep stosd", 0, 1024},
    {"rep stosd", 0x12345678, 1024},
    {"rep stosw", 0x1234, 2048},
};
int page_fill_row;

std::string page_fill_body(const PageFill &f)
{
    return "    mov ebx, " + iters(STRING_ITERS) + "\n    mov eax, " + std::to_string(f.eax) +
           R"(
    cld
.o: mov edi, 0x301000
    mov ecx, )" +
           std::to_string(f.count) + "\n    " + f.insn + R"(
    dec ebx
    jnz .o
    hlt
)";
}

void native_page_fill()
{
    static uint8_t dst[4096];
    const PageFill &f = PAGE_FILLS[page_fill_row];
    for (uint32_t i = 0; i < STRING_ITERS; i++) {
        void *d = dst;
        uint64_t n = f.count;
        if (f.count == 1024) {
            __asm__ volatile("rep stosl" : "+D"(d), "+c"(n) : "a"(f.eax) : "memory");
        } else {
            __asm__ volatile("rep stosw" : "+D"(d), "+c"(n) : "a"(f.eax) : "memory");
        }
    }
    benchmark::DoNotOptimize(dst[5]);
}

void BM_RepStosPage(benchmark::State &state)
{
    page_fill_row = int(state.range(0));
    const PageFill &f = PAGE_FILLS[page_fill_row];
    run_guest_loop(state, page_fill_body(f), (f.count + 4.0) * STRING_ITERS, native_page_fill,
                   true);
}
BENCHMARK(BM_RepStosPage)
    ->ArgName("fill")
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
