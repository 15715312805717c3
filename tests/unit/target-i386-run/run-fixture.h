// The gtest side of the real-engine machine: the run-control set-up (main
// loop, run states, the BZL held by the test) and a fresh CPU per test.
#pragma once

#include <functional>

#include "accel/tcg/cpu-exec.h"
#include "runcontrol/fixture.h"
#include "tcg/tcg.h"
#include "test-util.h"
#include "run-machine.h"

// nasm's output for SOURCE, or a failed test with its message.
inline std::vector<uint8_t> nasm_assemble(const std::string &source)
{
    std::string error;
    std::vector<uint8_t> bytes = nasm_assemble_in(zuvo_test_tmpdir(), source, &error);
    if (!error.empty()) {
        ADD_FAILURE() << error;
    }
    return bytes;
}

class X86RunTest : public RunControlTest, public X86RunMachine
{
  protected:
    static void SetUpTestSuite()
    {
        RunControlTest::SetUpTestSuite();
        init_process();
    }
    void SetUp() override
    {
        RunControlTest::SetUp();
        std::string error;
        ASSERT_TRUE(start(&error)) << error;
        drive_runstate_to(RUN_STATE_PRELAUNCH);
    }
    void TearDown() override
    {
        stop();
        RunControlTest::TearDown();
    }

    void write_phys(hwaddr addr, const void *buf, size_t len)
    {
        ASSERT_TRUE(X86RunMachine::write_phys(addr, buf, len)) << std::hex << addr;
    }
    void write_phys(hwaddr addr, const std::vector<uint8_t> &bytes)
    {
        write_phys(addr, bytes.data(), bytes.size());
    }
    template <typename T> T read_phys(hwaddr addr)
    {
        T v{};
        EXPECT_TRUE(X86RunMachine::read_phys(addr, &v, sizeof(v))) << std::hex << addr;
        return v;
    }
    // Assembles SOURCE and places it at ADDR (the source's own origin).
    void load(hwaddr addr, const std::string &source) { write_phys(addr, nasm_assemble(source)); }
};

// Paging on with 0-4 MiB identity-mapped and the one page at 0x40000000 on
// 0x200000 (the page after it not present); pf_handler takes #PF.
inline std::string paging_one_page_at_1g()
{
    return R"(
    SETGATE 14, pf_handler
    mov dword [0x100000], 0x00000083
    mov dword [0x100000 + (0x40000000 >> 22) * 4], 0x00101003
    mov dword [0x101000], 0x00200003
    PAGING_ON
)";
}

// The pf_handler of paging_one_page_at_1g that records CR2, ECX, EDI and
// ESI at 0x600, 0x604, 0x608 and 0x60c, then halts.
inline std::string pf_recording_handler()
{
    return R"(
pf_handler:
    mov eax, cr2
    mov [0x600], eax
    mov [0x604], ecx
    mov [0x608], edi
    mov [0x60c], esi
    hlt
)";
}

// 32-bit ring-0 code after the boot prologue (flat segments, default
// exception stubs reporting their vector on port 0xe5).
class X86BootTest : public X86RunTest
{
  protected:
    // Runs the prologue, then MAIN (32-bit code at ring 0); true when the
    // guest halted.
    bool boot(const std::string &main)
    {
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\n" + main);
        return run_until_halt();
    }
    // Starts the loaded program and, every 200 us until the guest halts
    // with interrupts off (12 s at most), sends it an NMI once the word at
    // GATE is 1, and calls EACH with the round's number then; returns how
    // many were sent, and in HALTED whether the guest halted.
    int run_sending_nmis(hwaddr gate, bool *halted, const std::function<void(int)> &each = {})
    {
        // A later run of the same machine resumes the vCPU it paused.
        if (!running) {
            vm_start();
            running = true;
        } else {
            resume_all_vcpus();
        }
        int sent = 0;
        *halted = false;
        for (int i = 0; i < 60000 && !*halted; i++) {
            bzl_unlock();
            g_usleep(200);
            bzl_lock();
            main_loop_wait(true);
            // Halted for good: not woken yet by an NMI sent a moment ago.
            *halted = zatomic_read(&cs->halted) && !(zatomic_read(&env->eflags) & IF_MASK) &&
                      !(zatomic_read(&cs->interrupt_request) & CPU_INTERRUPT_NMI);
            uint32_t ready = 0;
            if (!*halted && X86RunMachine::read_phys(gate, &ready, 4) && ready == 1) {
                cpu_interrupt(cs, CPU_INTERRUPT_NMI);
                sent++;
                if (each) {
                    each(i);
                }
            }
        }
        pause_all_vcpus();
        return sent;
    }
    // Vectors that reached the default stubs.
    std::vector<uint32_t> stub_vectors()
    {
        std::vector<uint32_t> v;
        for (const PortLog::Access &a : run_ports().accesses()) {
            if (a.write && a.port == 0xe5) {
                v.push_back(a.value);
            }
        }
        return v;
    }
};

// Boot rows that compare the two code shapes: each run starts afresh in the
// shape asked for, every block translated anew.
// What every run_nmi_passes program starts with: the NMI gate's vector, the
// stack the run checks ESP against at the end, ECX = NMI_PASSES and ESI =
// EDI = 0.
inline const std::string nmi_passes_prologue = R"(
    SETGATE 2, nmi_handler
    mov esp, 0x3f0000
    mov ecx, NMI_PASSES
    xor esi, esi
    xor edi, edi
)";

// The NMI handler's check for such a loop, EAX saved: counts the NMI at
// 0x804 and a broken sum at 0x800 (ESI + ECX, the passes done and left, is
// NMI_PASSES at a pass's boundary or one more inside a pass).
inline const std::string nmi_passes_check = R"(
    inc dword [0x804]
    lea eax, [esi + ecx - NMI_PASSES]
    cmp eax, 1
    jbe .ok
    inc dword [0x800]
.ok:
)";

// The faster shape's run (an X86ShapeBootTest::ShapeOutcome) left the
// reference's registers and eip, and no default stub ran in it (nor, then,
// in the reference).
template <typename Outcome> void expect_reference_state(const Outcome &ref, const Outcome &fast)
{
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(ref.regs[i], fast.regs[i]) << "register " << i;
    }
    EXPECT_EQ(ref.eip, fast.eip);
    EXPECT_EQ(ref.vectors, fast.vectors);
    EXPECT_TRUE(fast.vectors.empty()) << testing::PrintToString(fast.vectors);
}

class X86ShapeBootTest : public X86BootTest
{
  protected:
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86BootTest::TearDown();
    }
    // A fresh start in one shape, with LEN bytes of results at RESULTS zeroed.
    void reset(bool reference, hwaddr results, size_t len)
    {
        tcg_reference_shape = reference;
        queue_tb_flush(cs);
        cpu_reset(cs);
        cs->halted = 0;
        write_phys(results, std::vector<uint8_t>(len, 0));
    }
    // Runs PROGRAM (after the boot prologue, with NMI_PASSES equ PASSES,
    // after nmi_passes_prologue; it opens the NMI gate at 0x814 itself) in
    // one shape while another thread sends NMIs, and checks what each such
    // loop leaves: it halted, more than five NMIs were taken (counted at
    // 0x804), none saw a broken sum (0x800), the loop made PASSES_DONE passes
    // (0x80c), ESP is back at 0x3f0000 and no default stub ran.  On a loaded
    // host the sender's sleeps stretch and a run can end before more than a
    // few NMIs reach the loop: the program then runs again, four runs at the
    // most, until more than five were taken in all, each run checked alike.
    // Returns the NMIs the last run took, 0 when the guest never halted.
    uint32_t run_nmi_passes(bool reference, const std::string &program, int passes,
                            uint32_t passes_done)
    {
        const char *shape = reference ? "reference shape" : "faster shape";
        uint32_t taken = 0, all = 0;
        int sent = 0;
        for (int run = 0; run < 4 && all <= 5 && !HasFailure(); run++) {
            reset(reference, 0x800, 0x20);
            load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
            load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\nNMI_PASSES equ " +
                                      std::to_string(passes) + "\n" + nmi_passes_prologue +
                                      program);
            bool halted;
            sent += run_sending_nmis(0x814, &halted);
            EXPECT_TRUE(halted) << shape;
            if (!halted) {
                return 0;
            }
            taken = read_phys<uint32_t>(0x804);
            all += taken;
            EXPECT_EQ(read_phys<uint32_t>(0x800), 0u) << shape << ": NMIs that saw a broken sum";
            EXPECT_EQ(read_phys<uint32_t>(0x80c), passes_done) << shape;
            EXPECT_EQ(env->regs[R_ESP], 0x3f0000u) << shape;
            EXPECT_TRUE(stub_vectors().empty()) << testing::PrintToString(stub_vectors());
        }
        EXPECT_GT(all, 5u) << shape << ", " << sent << " sent";
        return taken;
    }
    // What one shape's run of a program leaves: NRESULTS words from
    // RESULTS, the registers, eip and the vectors of the default stubs.
    struct ShapeOutcome {
        std::vector<uint32_t> results;
        uint32_t regs[8];
        uint32_t eip;
        std::vector<uint32_t> vectors;
    };
    ShapeOutcome run_shape(bool reference, const std::string &program, hwaddr results, int nresults)
    {
        reset(reference, results, 4 * nresults);
        EXPECT_TRUE(boot(program)) << (reference ? "reference shape" : "faster shape");
        ShapeOutcome o;
        for (int i = 0; i < nresults; i++) {
            o.results.push_back(read_phys<uint32_t>(results + 4 * i));
        }
        for (int i = 0; i < 8; i++) {
            o.regs[i] = env->regs[i];
        }
        o.eip = env->eip;
        o.vectors = stub_vectors();
        return o;
    }
};
