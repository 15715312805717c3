// Boot-like sequences as a firmware and a kernel run them, on the real
// engine: the reset vector, real mode, the switch to protected mode,
// paging, exceptions and interrupts, CPUID/RDTSC/RDMSR, port I/O.
#include "run-fixture.h"
#include "accel/thread-names.h"
#include "util/log.h"
#include "util/perf-stat.h"

#include <nmmintrin.h>

namespace
{

// Real-mode code at 0:0x8000 with DS and SS 0 and the stack below it.
std::string real_mode_start()
{
    return "bits 16\norg 0x8000\n xor ax, ax\n mov ds, ax\n mov ss, ax\n mov sp, 0x7000\n";
}

TEST_F(X86RunTest, ResetVectorFarJumpThenRealModeCode)
{
    EXPECT_EQ(env->segs[R_CS].base, 0xffff0000u);
    EXPECT_EQ(env->eip, 0xfff0u);
    // The accelerator's per-CPU set-up ran from instance init: no VME.
    EXPECT_EQ(env->features[FEAT_1_EDX], 0x078bfbfdu);
    load(0xfffffff0, "bits 16\n jmp 0xf000:0x1000\n");
    load(0xf1000, R"(bits 16
org 0x1000
    mov ax, 0x1234
    add ax, 0x1111
    out 0xf4, al
    mov [0x500], ax
    hlt
)");
    ASSERT_TRUE(run_until_halt());
    // The code ran on the accelerator's own thread for this vCPU.
    EXPECT_EQ(cs->cflags_next_tb, uint32_t(-1));
    EXPECT_EQ(thread_names().count("CPU 0/TCG"), 1u);
    EXPECT_NE(cs->thread_id, 0u);
    EXPECT_EQ(env->regs[R_EAX] & 0xffff, 0x2345u);
    EXPECT_EQ(env->segs[R_CS].base, 0xf0000u);
    EXPECT_EQ(run_ports().written(0xf4), std::vector<uint32_t>{0x45});
    EXPECT_EQ(read_phys<uint16_t>(0x500), 0x2345u);
}

TEST_F(X86RunTest, RealModeInterruptThroughTheIvt)
{
    load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
    load(RUN_BOOT_ORIGIN, real_mode_start() + R"(
    mov word [0x21 * 4], handler
    mov word [0x21 * 4 + 2], 0
    mov bx, 1
    stc
    int 0x21
    adc bx, 0
    mov [0x500], sp
    hlt
handler:
    mov bp, sp
    mov ax, [bp + 4]
    mov [0x502], ax
    add bx, 0x10
    iret
)");
    ASSERT_TRUE(run_until_halt());
    // CF survives the IRET, the handler saw the flags pushed with IF clear.
    EXPECT_EQ(env->regs[R_EBX] & 0xffff, 0x12u);
    EXPECT_EQ(read_phys<uint16_t>(0x500), 0x7000u);
    EXPECT_EQ(read_phys<uint16_t>(0x502) & 0x201, 0x001u);
}

// Indirect transfers look the next block up inline by CS base, eip and
// flags.  The same offset in two code segments holds different code: after a
// far jump (which changes CS) and within the new segment, the code of the new
// segment runs, not the block of the old one already in the jump cache.
TEST_F(X86RunTest, IndirectJumpsFindTheBlockOfTheCurrentCodeSegment)
{
    load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
    load(RUN_BOOT_ORIGIN, real_mode_start() + R"(
    xor bx, bx
    mov si, 0x9000
    call si
    call si
    mov si, 0x9100
    call si
    call si
    jmp 0x0100:0x9000
)");
    // Offsets 0x9000 and 0x9100 of segment 0 and of segment 0x100.
    load(0x9000, "bits 16\n org 0x9000\n add bx, 1\n ret\n");
    load(0x9100, "bits 16\n org 0x9100\n add bx, 0x100\n ret\n");
    load(0xa000, R"(bits 16
org 0x9000
    mov [0x500], bx
    mov sp, 0x7000
    mov si, 0x9100
    call si
    call si
    mov [0x502], bx
    hlt
)");
    load(0xa100, "bits 16\n org 0x9100\n add bx, 0x1000\n ret\n");
    ASSERT_TRUE(run_until_halt());
    EXPECT_EQ(read_phys<uint16_t>(0x500), 0x202u);
    EXPECT_EQ(read_phys<uint16_t>(0x502), 0x2202u);
    EXPECT_EQ(env->segs[R_CS].base, 0x1000u);
}

TEST_F(X86BootTest, ProtectedModeWithFlatSegments)
{
    ASSERT_TRUE(boot(R"(
    mov eax, 0x12345678
    mov [0x100000], eax
    add eax, [0x100000]
    hlt
)"));
    EXPECT_EQ(env->regs[R_EAX], 0x2468acf0u);
    EXPECT_EQ(env->segs[R_CS].selector, 0x08u);
    EXPECT_EQ(env->segs[R_DS].limit, 0xffffffffu);
    EXPECT_TRUE(env->hflags & HF_CS32_MASK);
    EXPECT_TRUE(env->hflags & HF_PE_MASK);
    EXPECT_EQ(read_phys<uint32_t>(0x100000), 0x12345678u);
    EXPECT_TRUE(stub_vectors().empty());
}

TEST_F(X86BootTest, ExceptionsReachTheirIdtVector)
{
    const struct {
        const char *code;
        uint32_t vector;
    } rows[] = {
        {"xor edx, edx\n xor ecx, ecx\n div ecx\n", 0},
        {"int3\n", 3},
        {"ud2\n", 6},
        {"mov ax, 0x3\n mov ds, ax\n mov ax, 0x48\n mov ds, ax\n", 13},
        {"int 0x41\n", 0x41},
        {"mov eax, [0x7fffffff + 0x40000000]\n mov eax, cr4\n or eax, 1 << 20\n mov cr4, eax\n",
         13},
    };
    for (const auto &r : rows) {
        run_ports().clear();
        cpu_reset(cs);
        cs->halted = 0;
        ASSERT_TRUE(boot(r.code)) << r.code;
        EXPECT_EQ(stub_vectors(), std::vector<uint32_t>{r.vector}) << r.code;
    }
}

TEST_F(X86BootTest, PagingWithLargeAndSmallPagesAndAPageFault)
{
    // The page directory at 1 MiB (memory starts zeroed): 0-4 MiB identity in one 4 MiB page,
    // 0x40000000 through a page table at 0x101000 onto 0x200000 and
    // 0x300000 (two linear neighbours far apart in physical memory).
    ASSERT_TRUE(boot(R"(
    SETGATE 14, pf_handler
    mov dword [0x100000], 0x00000083
    mov dword [0x100000 + (0x40000000 >> 22) * 4], 0x00101003
    mov dword [0x101000], 0x00200003
    mov dword [0x101004], 0x00300003
    PAGING_ON
    ; a string copy across the two linear pages
    mov esi, source
    mov edi, 0x40000ffe
    mov ecx, 5
    rep movsb
    mov dword [0x40000004], 0xcafef00d
    mov eax, [0x50000000]
    hlt
source: db 1, 2, 3, 4, 5
pf_handler:
    mov eax, cr2
    mov [0x600], eax
    pop eax
    mov [0x604], eax
    hlt
)"));
    EXPECT_TRUE(stub_vectors().empty());
    EXPECT_EQ(read_phys<uint16_t>(0x200ffe), 0x0201u);
    EXPECT_EQ(read_phys<uint32_t>(0x300000) & 0xffffff, 0x050403u);
    EXPECT_EQ(read_phys<uint32_t>(0x200004), 0xcafef00du);
    EXPECT_EQ(read_phys<uint32_t>(0x600), 0x50000000u) << "CR2";
    EXPECT_EQ(read_phys<uint32_t>(0x604), 0u) << "error code: read of a missing page at ring 0";
    EXPECT_EQ(env->cr[2], 0x50000000u);
    EXPECT_NE(read_phys<uint32_t>(0x101000) & 0x60, 0u) << "accessed and dirty set";
}

TEST_F(X86BootTest, CpuidRdtscAndMsrs)
{
    ASSERT_TRUE(boot(R"(
    xor eax, eax
    cpuid
    mov [0x600], ebx
    mov [0x604], edx
    mov [0x608], ecx
    mov [0x60c], eax
    mov eax, 1
    cpuid
    mov [0x610], eax
    mov [0x614], edx
    rdtsc
    mov [0x618], eax
    mov [0x61c], edx
    mov ecx, 1000
.spin: loop .spin
    rdtsc
    mov [0x620], eax
    mov [0x624], edx
    mov ecx, 0x1b
    rdmsr
    mov [0x628], eax
    mov ecx, 0x174
    mov eax, 0x08
    xor edx, edx
    wrmsr
    rdmsr
    mov [0x62c], eax
    hlt
)"));
    char vendor[13] = {};
    for (int i = 0; i < 3; i++) {
        uint32_t w = read_phys<uint32_t>(0x600 + 4 * i);
        memcpy(vendor + 4 * i, &w, 4);
    }
    EXPECT_STREQ(vendor, "GenuineIntel");
    EXPECT_EQ(read_phys<uint32_t>(0x60c), 2u);
    EXPECT_EQ(read_phys<uint32_t>(0x610), 0xf29u);
    EXPECT_EQ(read_phys<uint32_t>(0x614), 0x078bfbfdu);
    uint64_t t0 = read_phys<uint64_t>(0x618), t1 = read_phys<uint64_t>(0x620);
    EXPECT_GT(t1, t0);
    EXPECT_EQ(read_phys<uint32_t>(0x628), 0xfee00900u) << "APIC base: BSP, enabled";
    EXPECT_EQ(read_phys<uint32_t>(0x62c), 0x08u) << "SYSENTER_CS";
    EXPECT_EQ(env->sysenter_cs, 0x08u);
}

TEST_F(X86BootTest, PortInputAndOutputOfEverySize)
{
    run_ports().answers = {{0x60, 0xaa}, {0x70, 0xbbcc}, {0x40, 0x11223344}};
    ASSERT_TRUE(boot(R"(
    in al, 0x60
    mov bl, al
    mov dx, 0x70
    in ax, dx
    mov cx, ax
    in eax, 0x40
    mov esi, eax
    mov al, 0x5a
    out 0x61, al
    mov ax, 0x1234
    out dx, ax
    mov eax, 0xdeadbeef
    out 0x44, eax
    ; string output of three bytes
    mov esi, bytes
    mov dx, 0x62
    mov ecx, 3
    rep outsb
    mov esi, eax
    hlt
bytes: db 7, 8, 9
)"));
    EXPECT_EQ(env->regs[R_EBX] & 0xff, 0xaau);
    EXPECT_EQ(env->regs[R_ECX] & 0xffff, 0u);
    EXPECT_EQ(run_ports().written(0x61), std::vector<uint32_t>{0x5a});
    EXPECT_EQ(run_ports().written(0x70), std::vector<uint32_t>{0x1234});
    EXPECT_EQ(run_ports().written(0x44), std::vector<uint32_t>{0xdeadbeef});
    EXPECT_EQ(run_ports().written(0x62), (std::vector<uint32_t>{7, 8, 9}));
}

TEST_F(X86BootTest, SelfModifyingCodeRunsTheNewBytes)
{
    ASSERT_TRUE(boot(R"(
    mov ecx, 3
    xor ebx, ebx
again:
    mov byte [patch + 1], cl
patch:
    mov al, 0
    add bl, al
    loop again
    ; a store into the same block just before the changed instruction
    mov byte [here + 1], 0x77
here:
    mov dl, 0x11
    hlt
)"));
    EXPECT_EQ(env->regs[R_EBX] & 0xff, 6u);
    EXPECT_EQ(env->regs[R_EDX] & 0xff, 0x77u);
}

TEST_F(X86BootTest, BigRealModeAndAFarCallIntoAnOptionRom)
{
    // Back to real mode with a 4 GiB data limit cached in DS, then a far
    // call into 16-bit code at 0xc000:0, as firmware calls an option ROM.
    load(0xc0000, R"(bits 16
org 0
    mov cx, [cs:word_here]
    push ds
    push cs
    pop ds
    add cx, [word_here]
    pop ds
    retf
word_here: dw 0x1111
)");
    ASSERT_TRUE(boot(R"(
    mov dword [0x200000], 0x600dc0de
    jmp 0x28:pm16
bits 16
pm16:
    mov ax, 0x30
    mov ds, ax
    mov eax, cr0
    and al, 0xfe
    mov cr0, eax
    jmp 0:real16
real16:
    xor ax, ax
    mov ss, ax
    mov sp, 0x7000
    mov ebx, [dword 0x200000]
    mov dword [dword 0x200004], 0x12345678
    call 0xc000:0
    mov dx, ds
    hlt
bits 32
)"));
    EXPECT_TRUE(stub_vectors().empty());
    EXPECT_EQ(env->regs[R_EBX], 0x600dc0deu);
    EXPECT_EQ(env->regs[R_ECX] & 0xffff, 0x2222u);
    EXPECT_EQ(read_phys<uint32_t>(0x200004), 0x12345678u);
    EXPECT_FALSE(env->cr[0] & CR0_PE_MASK);
    EXPECT_EQ(env->segs[R_DS].limit, 0xffffffffu) << "big real mode keeps the cached limit";
    EXPECT_EQ(env->regs[R_ESP] & 0xffff, 0x7000u);
}

} // namespace

namespace
{

// Ring 3 through a TSS: TR loaded with ESP0 0x6ff0, vector 0x41 a gate of
// privilege 3 whose handler records the frame's CS and halts.
const char *ring3_setup = R"(
    USERGATE 0x41, back_in_ring0, 0x6ff0
    jmp after_ring3_setup
back_in_ring0:
    mov eax, [esp + 4]
    mov [0x6f0], eax
    hlt
after_ring3_setup:
)";

TEST_F(X86BootTest, ApicTimerInterruptsWakeHlt)
{
    ASSERT_TRUE(boot(R"(
    SETGATE 0x40, timer_isr
    mov dword [0xfee000f0], 0x1ff
    mov dword [0xfee003e0], 0xb
    mov dword [0xfee00320], 0x20040
    mov dword [0xfee00380], 0x20000
    sti
.wait:
    hlt
    cmp dword [0x600], 3
    jb .wait
    cli
    mov dword [0xfee00320], 0x10000
    hlt
timer_isr:
    inc dword [0x600]
    mov eax, [esp + 8]
    mov [0x604], eax
    mov dword [0xfee000b0], 0
    iretd
)"));
    EXPECT_TRUE(stub_vectors().empty());
    EXPECT_GE(read_phys<uint32_t>(0x600), 3u);
    EXPECT_TRUE(read_phys<uint32_t>(0x604) & IF_MASK) << "interrupted with IF set";
}

TEST_F(X86BootTest, SmiEntersSmmAndRsmReturnsWithANewSmbase)
{
    // The handler at the default SMBASE 0x30000 + 0x8000 moves SMBASE to
    // 0x40000 in the save area, as firmware relocates it.
    load(0x38000, R"(bits 16
    mov eax, 0x22222222
    mov byte [dword 0x600], 1
    mov ebx, cr0
    mov [dword 0x608], ebx
    mov dword [dword 0x3fef8], 0x40000
    rsm
)");
    ASSERT_TRUE(boot(R"(
    mov eax, 0x11111111
    mov al, 0
    out 0xb2, al
    mov ecx, 100
.spin:
    loop .spin
    mov [0x604], eax
    hlt
)")) << std::hex
     << env->eip << " " << env->segs[R_CS].base << " hf " << env->hflags << " " << cs->halted
     << " smbase " << env->smbase << " " << int(read_phys<uint8_t>(0x600));
    EXPECT_TRUE(stub_vectors().empty());
    EXPECT_EQ(read_phys<uint8_t>(0x600), 1u) << "the SMI handler ran";
    EXPECT_EQ(read_phys<uint32_t>(0x604), 0x11111100u) << "RSM restored EAX";
    EXPECT_EQ(read_phys<uint32_t>(0x608) & (CR0_PE_MASK | CR0_PG_MASK), 0u) << "SMM is real-like";
    EXPECT_EQ(env->smbase, 0x40000u);
    EXPECT_FALSE(env->hflags & HF_SMM_MASK);
    EXPECT_TRUE(env->hflags & HF_CS32_MASK) << "back in 32-bit protected mode";
}

TEST_F(X86BootTest, SysenterAndSysexitBetweenRings)
{
    ASSERT_TRUE(boot(std::string(ring3_setup) + R"(
    mov ecx, 0x174
    mov eax, 0x08
    xor edx, edx
    wrmsr
    mov ecx, 0x175
    mov eax, 0x6800
    wrmsr
    mov ecx, 0x176
    mov eax, kernel_entry
    wrmsr
    push 0x23
    push 0x5000
    push 0x202
    push 0x1b
    push user_code
    iretd
user_code:
    mov ebp, esp
    mov edx, user_back
    mov ecx, esp
    sysenter
user_back:
    mov [0x6f8], esp
    mov ax, cs
    mov [0x6fc], ax
    int 0x41
kernel_entry:
    mov [0x6e0], esp
    mov ax, cs
    mov [0x6e4], ax
    mov ax, ss
    mov [0x6e8], ax
    pushfd
    pop eax
    mov [0x6ec], eax
    sysexit
)"));
    EXPECT_TRUE(stub_vectors().empty());
    EXPECT_EQ(read_phys<uint32_t>(0x6e0), 0x6800u);
    EXPECT_EQ(read_phys<uint16_t>(0x6e4), 0x08u);
    EXPECT_EQ(read_phys<uint16_t>(0x6e8), 0x10u);
    EXPECT_EQ(read_phys<uint32_t>(0x6ec) & IF_MASK, 0u) << "SYSENTER clears IF";
    EXPECT_EQ(read_phys<uint32_t>(0x6f8), 0x5000u);
    EXPECT_EQ(read_phys<uint16_t>(0x6fc), 0x1bu);
    EXPECT_EQ(read_phys<uint32_t>(0x6f0), 0x1bu) << "INT 0x41 came from ring 3";
}

TEST_F(X86BootTest, RepStosRestartsAfterAPageFaultMapsItsPage)
{
    // The second page of the destination is missing; the handler maps it
    // and the string store goes on from where it stopped.
    ASSERT_TRUE(boot(paging_one_page_at_1g() + R"(
    mov edi, 0x40000f00
    mov eax, 0x5a5a5a5a
    mov ecx, 0x100
    cld
    rep stosd
    mov [0x608], ecx
    mov [0x60c], edi
    hlt
pf_handler:
    inc dword [0x600]
    mov eax, cr2
    mov [0x604], eax
    mov dword [0x101004], 0x00300003
    invlpg [0x40001000]
    mov eax, 0x5a5a5a5a
    add esp, 4
    iretd
)"));
    EXPECT_TRUE(stub_vectors().empty());
    EXPECT_EQ(read_phys<uint32_t>(0x600), 1u) << "one fault";
    EXPECT_EQ(read_phys<uint32_t>(0x604), 0x40001000u);
    EXPECT_EQ(read_phys<uint32_t>(0x608), 0u);
    EXPECT_EQ(read_phys<uint32_t>(0x60c), 0x40001300u);
    EXPECT_EQ(read_phys<uint32_t>(0x200ffc), 0x5a5a5a5au);
    EXPECT_EQ(read_phys<uint32_t>(0x300000), 0x5a5a5a5au);
    EXPECT_EQ(read_phys<uint32_t>(0x3002fc), 0x5a5a5a5au);
    EXPECT_EQ(read_phys<uint32_t>(0x300300), 0u) << "not one store more";
}

} // namespace

namespace
{

// Instructions a firmware or a kernel runs at ring 0 on this CPU model:
// each row must run without an exception.
TEST_F(X86BootTest, SystemInstructionsTheBootsUse)
{
    const char *rows[] = {
        "clflush [0x600]\n",
        "prefetchnta [0x600]\n prefetcht0 [0x600]\n nop dword [eax + eax]\n",
        "lfence\n sfence\n mfence\n pause\n",
        "wbinvd\n invd\n",
        "mov eax, 0x12345678\n bswap eax\n cmp eax, 0x78563412\n jne bad\n",
        "xor eax, eax\n xor edx, edx\n mov ebx, 1\n xor ecx, ecx\n lock cmpxchg8b [0x600]\n",
        "mov dword [0x600], 5\n mov eax, 5\n mov ecx, 7\n lock cmpxchg [0x600], ecx\n jne bad\n",
        "smsw ax\n lmsw ax\n sgdt [0x600]\n sidt [0x608]\n str ax\n sldt ax\n",
        "mov eax, 0x400\n mov dr7, eax\n mov ebx, dr7\n mov eax, dr6\n",
        "mov eax, cr0\n mov cr0, eax\n mov eax, cr3\n mov cr3, eax\n mov eax, cr4\n or eax, 0x80\n"
        " mov cr4, eax\n mov eax, cr2\n",
        "invlpg [0x600]\n",
        "mov ecx, 0x2ff\n rdmsr\n or eax, 0x800\n wrmsr\n mov ecx, 0x200\n rdmsr\n wrmsr\n",
        "mov ecx, 0x277\n rdmsr\n wrmsr\n mov ecx, 0x1a0\n rdmsr\n mov ecx, 0x179\n rdmsr\n",
        "mov ecx, 0x8b\n rdmsr\n mov ecx, 0x17\n rdmsr\n mov ecx, 0xfe\n rdmsr\n",
        "mov ecx, 0x10\n rdmsr\n wrmsr\n mov ecx, 0x10\n rdmsr\n",
        "mov ax, 0x10\n lar ecx, ax\n lsl edx, ax\n verr ax\n verw ax\n",
        "pushfd\n pop eax\n or eax, 0x240000\n push eax\n popfd\n pushfd\n pop ebx\n",
        "cli\n sti\n nop\n cli\n",
        "mov eax, 0x80000000\n cpuid\n mov eax, 0x80000002\n cpuid\n mov eax, 2\n cpuid\n",
        "xor ecx, ecx\n mov eax, 0x11111111\n xchg eax, [0x600]\n xadd [0x600], eax\n",
        "push ds\n push es\n push fs\n push gs\n push ss\n pop ss\n pop gs\n pop fs\n pop es\n"
        " pop ds\n",
        "mov al, 0x8f\n out 0x70, al\n in al, 0x71\n in al, 0x61\n out 0x80, al\n",
        "rdtsc\n mov ecx, 0x10\n rdmsr\n",
        "bt dword [0x600], 3\n bts dword [0x600], 33\n btr eax, 2\n setc al\n cmovc ebx, eax\n",
        "mov edi, 0x700\n mov ecx, 8\n xor eax, eax\n rep stosd\n mov esi, 0x700\n"
        " mov edi, 0x780\n mov ecx, 32\n rep movsb\n mov esi, 0x700\n mov edi, 0x780\n"
        " mov ecx, 8\n repe cmpsd\n jne bad\n",
        "mov esp, 0x6000\n enter 16, 0\n leave\n pushad\n popad\n",
        "mov ax, 0x10\n mov cx, 0x3\n arpl ax, cx\n jnz bad\n cmp ax, 0x13\n jne bad\n"
        " arpl ax, cx\n jz bad\n",
        "call far [farptr]\n jmp done\n retfd_here: retf\n farptr: dd retfd_here\n dw 0x08\n"
        " done:\n",
    };
    for (const char *r : rows) {
        run_ports().clear();
        cpu_reset(cs);
        cs->halted = 0;
        ASSERT_TRUE(boot(std::string(r) + "    hlt\nbad:\n    ud2\n")) << r;
        std::vector<uint32_t> v = stub_vectors();
        EXPECT_TRUE(v.empty()) << r << "raised vector " << (v.empty() ? -1 : int(v[0]));
    }
}

} // namespace

namespace
{

// "-d in_asm" on the real engine: each translated block's guest code is
// logged as a hex dump of exactly the bytes it was translated from.
TEST_F(X86BootTest, InAsmLogShowsTheGuestInstructions)
{
    std::string path = zuvo_test_tmpdir() + "/in_asm.log";
    ASSERT_TRUE(zuvo_set_log_filename(path.c_str(), &error_abort));
    ASSERT_TRUE(zuvo_set_log(CPU_LOG_TB_IN_ASM, &error_abort));
    bool halted = boot("    mov eax, 0x12345678\n    hlt\n");
    zuvo_set_log(0, &error_abort);
    zuvo_set_log_filename(nullptr, &error_abort);
    ASSERT_TRUE(halted);
    std::ifstream f(path);
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("----------------\nIN: \n0xfffffff0:  \nOBJD-T: ea00800000\n\n"),
              std::string::npos)
        << log;
    // The 32-bit main part and its HLT, the block's last byte.
    EXPECT_NE(log.find("b878563412f4\n\n"), std::string::npos) << log;
}

} // namespace

namespace
{

// CRC32 through the translator on a CPU given SSE4.2, against the host's
// instruction.
TEST_F(X86BootTest, Crc32OnACpuWithSse42MatchesTheHost)
{
    env->features[FEAT_1_ECX] |= 1u << 20;
    ASSERT_TRUE(boot(R"(
    mov eax, 0x12345678
    mov ebx, 0x9abcdef0
    crc32 eax, bl
    mov [0x600], eax
    crc32 eax, bx
    mov [0x604], eax
    crc32 eax, ebx
    mov [0x608], eax
    mov dword [0x610], 0xcafef00d
    crc32 eax, dword [0x610]
    mov [0x60c], eax
    hlt
)"));
    EXPECT_TRUE(stub_vectors().empty());
    uint32_t c = _mm_crc32_u8(0x12345678, 0xf0);
    EXPECT_EQ(read_phys<uint32_t>(0x600), c);
    c = _mm_crc32_u16(c, 0xdef0);
    EXPECT_EQ(read_phys<uint32_t>(0x604), c);
    c = _mm_crc32_u32(c, 0x9abcdef0);
    EXPECT_EQ(read_phys<uint32_t>(0x608), c);
    EXPECT_EQ(read_phys<uint32_t>(0x60c), _mm_crc32_u32(c, 0xcafef00d));
}

} // namespace

namespace
{

// Real-mode forms the firmware and option ROMs use: each row runs from
// 0:0x8000 with DS=ES=SS=0 and SP 0x7000, ends in HLT, and leaves BX for
// the check.
TEST_F(X86RunTest, RealModeFormsOfFirmwareCode)
{
    const struct {
        const char *code;
        uint32_t ebx;
    } rows[] = {
        // 32-bit call and return in 16-bit code, as the firmware's C code.
        {"call dword f\n jmp done\nf: mov bx, 0x1234\n o32 ret\ndone:\n", 0x1234},
        {"call 0:g\n jmp done\ng: mov bx, sp\n retf\ndone:\n", 0x6ffc},
        {"call dword 0:h\n jmp done\nh: mov bx, sp\n o32 retf\ndone:\n", 0x6ff8},
        {"push word 7\n call 0:k\n mov bx, sp\n jmp done\nk: retf 2\ndone:\n", 0x7000},
        // SI wraps at 64 KiB with a 16-bit address size.
        {"mov si, 0xffff\n mov byte [0xffff], 0x5a\n lodsb\n mov bl, al\n mov bh, 0\n"
         " cmp si, 0\n je done\n mov bx, 0\ndone:\n",
         0x5a},
        {"mov dword [0x600], 0x11223344\n mov eax, 0x600\n mov ebx, [eax]\n", 0x11223344},
        {"pushad\n mov eax, 5\n popad\n mov bx, ax\n", 0},
        {"mov ax, 0x0050\n mov es, ax\n mov di, 0\n mov ax, 0xabcd\n mov cx, 4\n rep stosw\n"
         " mov bx, [0x506]\n",
         0xabcd},
        {"mov word [0x600], 0x0100\n mov word [0x602], 0x0020\n lss sp, [0x600]\n mov bx, ss\n"
         " mov ax, 0\n mov ss, ax\n mov sp, 0x7000\n",
         0x20},
        {"mov word [0x600], far_t\n mov word [0x602], 0\n jmp far [0x600]\n mov bx, 1\n"
         " jmp done\nfar_t: mov bx, 2\ndone:\n",
         2},
        {"pushf\n pop bx\n and bx, 0x0fd7\n", 0x0046}, // after XOR BX,BX: ZF, PF and bit 1
        {"mov ax, 0x1234\n mov bx, 0x10\n mul bx\n mov bx, dx\n", 0x1},
        {"mov eax, 0x12345\n xor edx, edx\n mov ecx, 0x10\n div ecx\n mov ebx, eax\n", 0x1234},
    };
    for (const auto &r : rows) {
        run_ports().clear();
        cpu_reset(cs);
        cs->halted = 0;
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        load(RUN_BOOT_ORIGIN,
             std::string("bits 16\norg 0x8000\n xor ax, ax\n mov ds, ax\n"
                         " mov es, ax\n mov ss, ax\n mov sp, 0x7000\n xor bx, bx\n") +
                 r.code + " hlt\n");
        ASSERT_TRUE(run_until_halt(5))
            << r.code << std::hex << " eip " << env->eip << " esp " << env->regs[R_ESP] << " cs "
            << env->segs[R_CS].selector << " halted " << cs->halted << " if "
            << (env->eflags & IF_MASK);
        EXPECT_EQ(env->regs[R_EBX], r.ebx) << r.code;
    }
}

} // namespace

namespace
{

// PAUSE leaves generated code; with the vCPU alone on its thread and
// nothing asking it to stop, the engine goes on in its own loop rather than
// returning to the thread's once per PAUSE.  A stop request still ends an
// endless PAUSE loop.
TEST_F(X86BootTest, PauseGoesOnInTheEngineLoopAndAStopStillEndsIt)
{
    zuvo_perf_stats_start();
    uint64_t entries = zuvo_perf_stats_get_count(ZUVO_PERF_CPU_EXEC);
    ASSERT_TRUE(boot("    mov ecx, 20000\nspin:\n    pause\n    dec ecx\n    jnz spin\n"
                     "    mov dword [0x600], 0x600d\n    hlt\n"));
    entries = zuvo_perf_stats_get_count(ZUVO_PERF_CPU_EXEC) - entries;
    zuvo_perf_stats_stop();
    EXPECT_EQ(env->regs[R_ECX], 0u);
    EXPECT_EQ(read_phys<uint32_t>(0x600), 0x600du);
    EXPECT_LT(entries, 2000u) << "one engine entry per PAUSE";

    cpu_reset(cs);
    cs->halted = 0;
    load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\nforever:\n    pause\n    jmp forever\n"
                                            "    mov dword [0x604], 1\n    hlt\n");
    EXPECT_FALSE(run_until_halt(1)) << "the stop request was seen";
    EXPECT_FALSE(cs->halted);
    EXPECT_EQ(read_phys<uint32_t>(0x604), 0u);
}

} // namespace
