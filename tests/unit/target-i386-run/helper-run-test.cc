// System helpers under the real engine: INT through a task gate switches
// to the gate's task with the back link set and NT on, and IRET in that
// task returns to the interrupted one, busy bits following; a guest data
// breakpoint on the stack stops the far call whose helper pushes there.
#include "util/osdep.h"
#include "run-fixture.h"

namespace
{

// INT 0x42 finds a task gate holding selector 0x48, so the CPU saves task A in the TSS at 0x3000
// and loads task B from the one at 0x3100. Task B stores what it sees at 0x6e0 to 0x6ec; its
// IRETD, run with NT set, follows the back link to task A, which stores the rest.
TEST_F(X86BootTest, InterruptThroughATaskGateAndIretBack)
{
    ASSERT_TRUE(boot(R"(
    ; A GDT of our own at 0x2000: the prologue's eight entries, then task A
    ; (the running one, TSS at 0x3000) at 0x40 and task B (0x3100) at 0x48.
    mov esi, gdt
    mov edi, 0x2000
    mov ecx, 16
    rep movsd
    mov dword [0x2040], 0x30000067
    mov dword [0x2044], 0x00008900
    mov dword [0x2048], 0x31000067
    mov dword [0x204c], 0x00008900
    lgdt [gdtr2]
    mov ax, 0x40
    ltr ax
    ; Task B: flat ring-0 segments, its own stack, EFLAGS with IF clear.
    mov edi, 0x3100
    xor eax, eax
    mov ecx, 0x68 / 4
    rep stosd
    mov dword [0x3100 + 0x20], task_b
    mov dword [0x3100 + 0x24], 0x2
    mov dword [0x3100 + 0x38], 0x6800
    mov dword [0x3100 + 0x48], 0x10
    mov dword [0x3100 + 0x4c], 0x08
    mov dword [0x3100 + 0x50], 0x10
    mov dword [0x3100 + 0x54], 0x10
    ; Vector 0x42: a task gate to task B.
    mov dword [0x1000 + 0x42 * 8], 0x00480000
    mov dword [0x1000 + 0x42 * 8 + 4], 0x00008500
    mov ebx, 0x5a5a5a5a
    int 0x42
    ; Back in task A, its registers from its TSS.
    mov [0x6f0], ebx
    str ax
    mov [0x6f4], ax
    mov eax, [0x204c]
    mov [0x6f8], eax
    mov eax, [0x2044]
    mov [0x6fc], eax
    hlt
task_b:
    str ax
    mov [0x6e0], ax
    pushfd
    pop eax
    mov [0x6e4], eax
    mov eax, [0x3100]
    mov [0x6e8], eax
    mov [0x6ec], esp
    mov ebx, 0x11111111
    iretd
align 4
gdtr2:
    dw 0x4f
    dd 0x2000
)"));
    EXPECT_TRUE(stub_vectors().empty());
    EXPECT_EQ(read_phys<uint16_t>(0x6e0), 0x48u) << "task B runs";
    // The EFLAGS image in task B's TSS is 0x2, so NT can only come from the switch itself.
    EXPECT_TRUE(read_phys<uint32_t>(0x6e4) & NT_MASK) << "a nested task";
    EXPECT_EQ(read_phys<uint16_t>(0x6e8), 0x40u) << "back link to task A";
    EXPECT_EQ(read_phys<uint32_t>(0x6ec), 0x6800u) << "task B's own stack";
    // Task B puts 0x11111111 in EBX before its IRETD, so the old value must come from task A's
    // TSS.
    EXPECT_EQ(read_phys<uint32_t>(0x6f0), 0x5a5a5a5au) << "task A's registers come back";
    EXPECT_EQ(read_phys<uint16_t>(0x6f4), 0x40u);
    // Bit 9 of a TSS descriptor's high doubleword is the busy bit: 0x8900 is available, 0x8b00
    // busy.
    EXPECT_EQ(read_phys<uint32_t>(0x6f8) & 0x200, 0u) << "task B no longer busy";
    EXPECT_EQ(read_phys<uint32_t>(0x6fc) & 0x200, 0x200u) << "task A busy again";
}

// With ESP at 0x6108 the call pushes CS at 0x6104, then EIP at 0x6100, so only the second push
// hits the watchpoint.
TEST_F(X86BootTest, DataBreakpointOnTheStackTrapsAFarCallsPushes)
{
    // DR7 = 0x00d0000c sets L1 and G1, and in bits 20 to 23 R/W1 = 01 (writes) and LEN1 = 11 (four
    // bytes).
    ASSERT_TRUE(boot(R"(
    SETGATE 1, db_handler
    ; Slot 1: a four-byte write watchpoint on 0x6100, globally enabled.
    mov eax, 0x6100
    mov dr1, eax
    mov eax, 0x00d0000c
    mov dr7, eax
    mov dword [0x6ec], far_target
    mov esp, 0x6108
    call 0x08:far_target
return_here:
    hlt
far_target:
    mov [0x6f0], esp
    mov eax, [0x6100]
    mov [0x6f4], eax
    hlt
db_handler:
    inc dword [0x6e8]
    mov eax, [esp]
    mov [0x6e0], eax
    mov eax, dr6
    mov [0x6e4], eax
    iretd
)"));
    EXPECT_TRUE(stub_vectors().empty());
    // The target's load from 0x6100 is no write, and the #DB frame lies below it, at 0x60f4 to
    // 0x60ff, so neither traps again.
    EXPECT_EQ(read_phys<uint32_t>(0x6e8), 1u) << "one #DB";
    EXPECT_EQ(read_phys<uint32_t>(0x6e4) & 0xf, 0x2u) << "DR6.B1";
    EXPECT_EQ(read_phys<uint32_t>(0x6f0), 0x6100u) << "the call completed before the trap";
    EXPECT_EQ(read_phys<uint32_t>(0x6e0), read_phys<uint32_t>(0x6ec))
        << "a trap: it returns to the call's target";
    EXPECT_EQ(read_phys<uint32_t>(0x6f4), read_phys<uint32_t>(0x6ec) - 1)
        << "the watched slot holds the pushed return address (the HLT before the target)";
}

} // namespace
