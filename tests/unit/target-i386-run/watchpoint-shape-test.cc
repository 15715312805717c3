// A debugger's write watchpoint stops right after the store that hits it,
// with the registers of that point, in both code shapes: in the faster
// shape the guest registers a block changed before the store may still be
// in host registers only (a straight block's, or a self loop's kept across
// its passes), and the stop must show them as the reference shape does.
#include "accel/tcg/cpu-exec.h"
#include "run-fixture.h"
#include "tcg/tcg.h"

namespace
{

class X86WatchpointShape : public X86BootTest
{
  protected:
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86BootTest::TearDown();
    }
    // Runs PROGRAM in one shape with a write watchpoint on WATCHED until it
    // stops; the stop's EIP, EAX and ECX.  The watchpoint is then removed and
    // the program resumed to its halt.
    struct Stop {
        uint32_t eip, eax, ecx;
        bool halted_before, halted_after;
    };
    Stop stop_at_watch(bool reference, const std::vector<uint8_t> &code, uint32_t watched)
    {
        tcg_reference_shape = reference;
        queue_tb_flush(cs);
        cpu_reset(cs);
        cs->halted = 0;
        write_phys(0x700, std::vector<uint8_t>(0x100, 0));
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        write_phys(RUN_BOOT_ORIGIN, code);
        cpu_watchpoint_insert(cs, watched, 4, BP_GDB | BP_MEM_WRITE, nullptr);
        Stop s;
        s.halted_before = run_until_halt(1);
        s.eip = env->eip;
        s.eax = env->regs[R_EAX];
        s.ecx = env->regs[R_ECX];
        EXPECT_NE(nullptr, cs->watchpoint_hit);
        // As the debugger stub does once it has reported the stop.
        cs->watchpoint_hit = nullptr;
        cpu_watchpoint_remove_all(cs, BP_GDB);
        s.halted_after = run_until_halt(2);
        return s;
    }
};

// A straight block: an increment in memory, an add, the watched store, then
// a MOV that overwrites EAX; the stop comes after the store, before that
// MOV, with EAX as the store left it, and the increment made once.
TEST_F(X86WatchpointShape, AStoreInAStraightBlockStopsRightAfterItself)
{
    const std::string program = R"(
    mov dword [0x71c], 5
    call wblk
    mov [0x720], eax
    hlt
align 64
wblk:
    mov eax, 0x11
    inc dword [0x718]
    add eax, [0x71c]
    mov [0x710], eax
after:
    mov eax, 0x55555555
    ret
)";
    std::vector<uint8_t> code = nasm_assemble(boot_prologue() + "main:\n" + program);
    // after is 6 bytes (mov eax, imm32; ret) before the end.
    uint32_t after = RUN_BOOT_ORIGIN + (uint32_t)code.size() - 6;
    ASSERT_EQ(0xb8, code[after - RUN_BOOT_ORIGIN]);
    for (bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference shape" : "faster shape");
        Stop s = stop_at_watch(reference, code, 0x710);
        EXPECT_FALSE(s.halted_before) << "the watchpoint never stopped the guest";
        EXPECT_EQ(after, s.eip);
        EXPECT_EQ(0x16u, s.eax);
        EXPECT_TRUE(s.halted_after);
        EXPECT_EQ(0x16u, read_phys<uint32_t>(0x710));
        EXPECT_EQ(1u, read_phys<uint32_t>(0x718)) << "the increment ran once";
        EXPECT_EQ(0x55555555u, read_phys<uint32_t>(0x720));
    }
}

// A self loop of ten passes storing EAX to [EDI + ECX * 4]: only the fifth
// pass (ECX = 6) writes the watched word; the stop comes after that store,
// with the fifth pass's EAX and ECX, and the loop then finishes.
TEST_F(X86WatchpointShape, AStoreInALoopStopsOnThePassThatHitsIt)
{
    const std::string program = R"(
    mov ecx, 10
    xor eax, eax
    mov edi, 0x740
    call lblk
    mov [0x720], eax
    hlt
align 64
lblk:
    add eax, 3
    mov [edi + ecx * 4], eax
    dec ecx
    jnz lblk
    ret
)";
    std::vector<uint8_t> code = nasm_assemble(boot_prologue() + "main:\n" + program);
    // dec ecx, jnz lblk (rel8) and ret end the code.
    uint32_t dec = RUN_BOOT_ORIGIN + (uint32_t)code.size() - 4;
    ASSERT_EQ(0x49, code[dec - RUN_BOOT_ORIGIN]) << "dec ecx";
    for (bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference shape" : "faster shape");
        Stop s = stop_at_watch(reference, code, 0x740 + 6 * 4);
        EXPECT_FALSE(s.halted_before) << "the watchpoint never stopped the guest";
        EXPECT_EQ(dec, s.eip);
        EXPECT_EQ(15u, s.eax);
        EXPECT_EQ(6u, s.ecx);
        EXPECT_TRUE(s.halted_after);
        EXPECT_EQ(30u, read_phys<uint32_t>(0x720));
        for (uint32_t c = 1; c <= 10; c++) {
            EXPECT_EQ(3 * (11 - c), read_phys<uint32_t>(0x740 + 4 * c)) << c;
        }
    }
}

// A store in the stretch a forward jump skips (which the faster shape keeps
// inside the block): the pass that jumps over it runs on, the pass that
// runs it stops right after it, with that pass's EAX and ECX.
TEST_F(X86WatchpointShape, AStoreInASkippedStretchStopsOnlyThePassThatRunsIt)
{
    const std::string program = R"(
    mov ecx, 1
    call fblk
    mov [0x720], eax
    xor ecx, ecx
    call fblk
    mov [0x724], eax
    hlt
align 64
fblk:
    mov eax, 0x11
    test ecx, ecx
    jnz .over
    mov [0x710], eax
    mov eax, 0x22
.over:
    add eax, 1
    mov [0x714], eax
    ret
)";
    std::vector<uint8_t> code = nasm_assemble(boot_prologue() + "main:\n" + program);
    // fblk is the last 28 bytes; the MOV after the store 14 bytes into it.
    uint32_t fblk = RUN_BOOT_ORIGIN + (uint32_t)code.size() - 28;
    ASSERT_EQ(0u, fblk % 64);
    ASSERT_EQ(0xa3, code[fblk + 9 - RUN_BOOT_ORIGIN]) << "the store";
    ASSERT_EQ(0xb8, code[fblk + 14 - RUN_BOOT_ORIGIN]) << "the MOV after it";
    for (bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference shape" : "faster shape");
        Stop s = stop_at_watch(reference, code, 0x710);
        EXPECT_FALSE(s.halted_before) << "the watchpoint never stopped the guest";
        EXPECT_EQ(fblk + 14, s.eip);
        EXPECT_EQ(0x11u, s.eax);
        EXPECT_EQ(0u, s.ecx);
        EXPECT_TRUE(s.halted_after);
        EXPECT_EQ(0x12u, read_phys<uint32_t>(0x720)) << "the pass that jumped over it";
        EXPECT_EQ(0x11u, read_phys<uint32_t>(0x710));
        EXPECT_EQ(0x23u, read_phys<uint32_t>(0x724));
        EXPECT_EQ(0x23u, read_phys<uint32_t>(0x714));
    }
}

} // namespace
