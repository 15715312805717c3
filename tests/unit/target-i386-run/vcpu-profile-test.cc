// The sampling profiler on a real vCPU running guest loops for about a
// second: where its samples land (translated code at ring 0 or 3, the x87
// helpers, a halted vCPU) and how they are named, checked against the
// guest code's own addresses and binutils on this program's file.
#include "run-fixture.h"
#include "ui/vcpu-profile-peers.h"
#include "ui/vcpu-profile.h"
#include "util/perf-stat.h"

#include <map>
#include <set>

namespace
{

class VcpuProfileTest : public X86BootTest
{
  protected:
    // Runs MAIN (after the boot prologue) for about a second under a
    // capture; the profiler's report.
    std::string profile(const std::string &main)
    {
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\n" + main);
        testing::internal::CaptureStderr();
        zuvo_perf_stats_start();
        run_a_second();
        zuvo_perf_stats_stop();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("OMBRIX-PROF-STATUS available=1 sampler=windows_x64_tcg\n"),
                  std::string::npos)
            << err;
        return err;
    }

    // Runs the vCPU for about a second.  Unlike run_until_halt, nothing
    // here reads the halted flag the vCPU writes.
    void run_a_second()
    {
        vm_start();
        running = true;
        for (int i = 0; i < 1000; i++) {
            bzl_unlock();
            g_usleep(1000);
            bzl_lock();
            main_loop_wait(true);
        }
        pause_all_vcpus();
    }

    // The report's one META line, checked for what every run has.
    std::string meta(const std::string &report)
    {
        std::vector<std::string> m = prof_lines(report, "OMBRIX-PROF-META");
        EXPECT_EQ(m.size(), 1u) << report;
        if (m.empty()) {
            return "";
        }
        EXPECT_GT(atoi(prof_field(m[0], "samples").c_str()), 200) << m[0];
        EXPECT_EQ(prof_field(m[0], "self_check"), "ADJ") << m[0];
        EXPECT_EQ(prof_field(m[0], "dbghelp"), "1") << m[0];
        EXPECT_GT(atoi(prof_field(m[0], "pe_syms").c_str()), 1000) << m[0];
        return m[0];
    }

    // The loop's guest addresses, which the code stores at 0x600 and 0x604.
    void loop_range(uint32_t *start, uint32_t *end)
    {
        *start = read_phys<uint32_t>(0x600);
        *end = read_phys<uint32_t>(0x604);
        ASSERT_LT(*start, *end);
    }

    // Every JIT line names a pc inside [START, END) (rounded to 16) at CPL.
    void expect_jit_inside(const std::string &report, uint32_t start, uint32_t end, unsigned cpl)
    {
        std::vector<std::string> jit = prof_lines(report, "OMBRIX-PROF-JIT");
        ASSERT_FALSE(jit.empty()) << report;
        for (const std::string &l : jit) {
            uint32_t pc = (uint32_t)strtoul(prof_field(l, "guest_pc").c_str(), nullptr, 16);
            EXPECT_GE(pc, start & ~15u) << l;
            EXPECT_LT(pc, end) << l;
            EXPECT_EQ(prof_field(l, "cpl"), std::to_string(cpl)) << l;
        }
    }
};

// Every instruction sets all the flags it changes (nothing keeps a flag of
// an earlier one, which would call a helper to compute it).
const char *compute_loop = R"(
    mov dword [0x600], loop_start
    mov dword [0x604], loop_end
    mov eax, 1
    mov ebx, 3
    align 16
loop_start:
    add eax, ebx
    imul ebx, eax
    xor edx, eax
    add ecx, 1
    jmp loop_start
loop_end:
)";

TEST_F(VcpuProfileTest, ComputeLoopAtRing0IsTranslatedCodeAtItsOwnPc)
{
    std::string report = profile(compute_loop);
    std::string m = meta(report);
    EXPECT_GT(prof_share(prof_field(m, "jit")), 80.0) << report;
    EXPECT_GT(prof_share(prof_field(m, "jit_cpl0")), 80.0) << m;
    uint32_t start, end;
    loop_range(&start, &end);
    expect_jit_inside(report, start, end, 0);
    std::vector<std::string> top = prof_lines(report, "OMBRIX-PROF-TOP");
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(prof_field(top[0], "sym"), "[TCG_JIT_CPL0]") << top[0];
    EXPECT_EQ(prof_field(top[0], "mod"), "tcg-jit");
}

TEST_F(VcpuProfileTest, ComputeLoopAtRing3IsTranslatedCodeAtRing3)
{
    std::string report = profile(std::string(R"(
    push 0x23
    push 0x5000
    push 0x2
    push 0x1b
    push ring3
    iretd
ring3:
)") + compute_loop);
    std::string m = meta(report);
    EXPECT_GT(prof_share(prof_field(m, "jit_cpl3")), 80.0) << report;
    uint32_t start, end;
    loop_range(&start, &end);
    expect_jit_inside(report, start, end, 3);
}

// Ring 3 and a ring-0 interrupt handler take turns, each running ten
// thousand loop rounds (under the address sanitizer each interrupt's long
// jump costs far more than the rounds, so fewer rounds would leave
// translated code too few samples): a sample's guest pc is of the moment its host rip
// was taken, so it lies in the code of its block's ring.  (A pc read once
// the vCPU runs again names the other ring's code in many samples.)  A
// few host instructions of a block run after an interrupt return changed
// ring and pc, so a sample may rarely fall between the two.
TEST_F(VcpuProfileTest, SamplesAcrossRingChangesNameTheirOwnRingsCode)
{
    std::string report = profile(R"(
    USERGATE 0x40, ring0_start, 0x6000
    mov dword [0x600], ring0_start
    mov dword [0x604], ring0_end
    mov dword [0x608], ring3_start
    mov dword [0x60c], ring3_end
    mov eax, 1
    mov ebx, 3
    push 0x23
    push 0x5000
    push 0x2
    push 0x1b
    push ring3_start
    iretd
    align 16
ring3_start:
    mov ecx, 10000
ring3_loop:
    add eax, ebx
    imul ebx, eax
    xor edx, eax
    sub ecx, 1
    jnz ring3_loop
    int 0x40
    jmp ring3_start
ring3_end:
    align 16
ring0_start:
    mov ecx, 10000
ring0_loop:
    add eax, ebx
    imul ebx, eax
    xor edx, eax
    sub ecx, 1
    jnz ring0_loop
    iretd
ring0_end:
)");
    std::string m = meta(report);
    const uint32_t ring0_start = read_phys<uint32_t>(0x600), ring0_end = read_phys<uint32_t>(0x604);
    const uint32_t ring3_start = read_phys<uint32_t>(0x608), ring3_end = read_phys<uint32_t>(0x60c);
    ASSERT_LT(ring3_end, ring0_start);
    auto inside = [](uint32_t pc, uint32_t start, uint32_t end) {
        return pc >= (start & ~15u) && pc < end;
    };
    unsigned total = 0, wrong = 0;
    std::set<std::string> cpls;
    for (const std::string &l : prof_lines(report, "OMBRIX-PROF-JIT")) {
        if (prof_field(l, "phase") != "all") {
            continue;
        }
        uint32_t pc = (uint32_t)strtoul(prof_field(l, "guest_pc").c_str(), nullptr, 16);
        unsigned n = (unsigned)atoi(prof_field(l, "samples").c_str());
        std::string cpl = prof_field(l, "cpl");
        EXPECT_TRUE(inside(pc, ring0_start, ring0_end) || inside(pc, ring3_start, ring3_end)) << l;
        cpls.insert(cpl);
        total += n;
        bool own = cpl == "0" ? inside(pc, ring0_start, ring0_end)
                              : cpl == "3" && inside(pc, ring3_start, ring3_end);
        wrong += own ? 0 : n;
    }
    EXPECT_EQ(cpls, (std::set<std::string>{"0", "3"})) << report;
    EXPECT_GT(total, 100u) << report;
    EXPECT_LE(wrong * 100, total) << wrong << " of " << total
                                  << " JIT samples name the other ring's code:\n"
                                  << report;
}

// The x87 transcendental instructions run in helpers: their samples are
// the emulator's own functions, named as nm and addr2line name them.
TEST_F(VcpuProfileTest, X87HelperSamplesAreNamedAsBinutilsNameThem)
{
    std::string report = profile(R"(
    mov dword [0x600], loop_start
    mov dword [0x604], loop_end
    fninit
    align 16
loop_start:
    fldpi
    fsin
    fcos
    fsqrt
    fstp st0
    jmp loop_start
loop_end:
)");
    std::string m = meta(report);
    // Many of the samples are the helpers' (under the thread sanitizer
    // most land in its run time, a library of its own).
    EXPECT_GE(atoi(prof_field(m, "zuvo_c").c_str()), 20) << report;
    const std::string self = prof_self_path();
    const std::string mod = prof_base_name(self);
    std::set<std::string> nm = prof_nm_functions(self);
    ASSERT_GT(nm.size(), 1000u);
    uint64_t link_base = prof_link_base(self);
    std::vector<std::string> names;
    std::vector<uint64_t> addrs;
    for (const std::string &l : prof_lines(report, "OMBRIX-PROF-TOP")) {
        if (prof_field(l, "mod") != mod || prof_field(l, "sym").find("+0x") != std::string::npos) {
            continue;
        }
        std::string sym = prof_field(l, "sym");
        EXPECT_TRUE(nm.count(sym)) << l;
        names.push_back(sym);
        addrs.push_back(link_base + strtoull(prof_field(l, "rva").c_str(), nullptr, 16));
    }
    ASSERT_GE(names.size(), 2u) << report;
    EXPECT_EQ(prof_addr2line(self, addrs), names);
}

// A halted vCPU waits for an interrupt that never comes; being stopped and
// let go a thousand times does not wake it (the count after HLT stays 0).
TEST_F(VcpuProfileTest, HaltedVcpuIsCountedHaltedAndStaysHalted)
{
    std::string report = profile(R"(
    mov dword [0x608], 0
    sti
halt:
    hlt
    inc dword [0x608]
    jmp halt
)");
    std::string m = meta(report);
    EXPECT_GT(prof_share(prof_field(m, "halted")), 90.0) << report;
    EXPECT_LT(prof_share(prof_field(m, "jit")), 10.0) << m;
    EXPECT_EQ(read_phys<uint32_t>(0x608), 0u) << "the vCPU left HLT";
}

} // namespace
