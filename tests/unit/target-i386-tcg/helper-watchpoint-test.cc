// Data breakpoints on memory that helpers read or write: the guest's DR7
// slot becomes an engine watchpoint, and the helper's access through the
// software MMU stops at it exactly as an access of translated code does.
#include "util/osdep.h"
#include "accel/tcg/internal.h"
#include "system/bzl.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/access-helper.h"
#include "target/i386/tcg/bpt-helper.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/far-helper.h"
#include "target/i386/tcg/mmu-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target-i386/x86-ram-fixture.h"

#include "target-i386-tcg/helper-loop.h"

namespace
{

constexpr uint32_t kGdt = 0x30000, kStack = 0x40000, kBlock = 0x50000;
constexpr uint32_t kDataSel = 0x18;
constexpr uint32_t kDataFlags = DESC_P_MASK | DESC_S_MASK | DESC_W_MASK | DESC_A_MASK | DESC_B_MASK;

// The helper access under test and what it leaves when it has run.
enum class Access { FarCallPushes, SegmentLoad, BlockStore };

struct WatchCase {
    const char *what;
    Access access;
    uint32_t dr1;
    uint32_t rw; // DR7 R/W of slot 1: 1 write, 3 read or write
    bool hits;
};

const WatchCase watch_cases[] = {
    {"far call pushes onto a write-watched stack slot", Access::FarCallPushes, kStack + 0xffc, 1,
     true},
    {"far call pushes below a watched slot", Access::FarCallPushes, kStack + 0x1000, 1, false},
    {"descriptor read under a read/write watchpoint", Access::SegmentLoad, kGdt + kDataSel + 4, 3,
     true},
    {"descriptor read under a write-only watchpoint", Access::SegmentLoad, kGdt + kDataSel + 4, 1,
     false},
    {"probed block store over a write watchpoint", Access::BlockStore, kBlock + 0x40, 1, true},
};

// A helper that stores a probed block, with its own return address as
// helpers called from translated code pass it.
__attribute__((noinline)) void store_block(CPUX86State *env)
{
    X86Access ac;
    access_prepare_mmu(&ac, env, kBlock, 0x80, MMU_DATA_STORE, MMU_KNOSMAP32_IDX, GETPC());
    for (uint32_t off = 0; off < 0x80; off += 4) {
        access_stl(&ac, kBlock + off, 0xa5a5a5a5);
    }
}

class HelperWatchpoint : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        env->a20_mask = -1;
    }
    CPUState *cs() { return &cpu->parent_obj; }

    void prepare(Access access)
    {
        env->dr[6] = DR6_FIXED_1;
        for (uint32_t a = 0; a < 0x100; a += 4) {
            x86_stl_phys(cpu.get(), kStack + 0xf00 + a, 0);
            x86_stl_phys(cpu.get(), kBlock + a, 0);
        }
        // A flat 32-bit data descriptor, already accessed (the load writes
        // nothing back).
        x86_stl_phys(cpu.get(), kGdt + kDataSel, 0x0000ffff);
        x86_stl_phys(cpu.get(), kGdt + kDataSel + 4, kDataFlags | DESC_G_MASK | 0xf0000);
        if (access == Access::FarCallPushes) {
            // Real mode, a 16-bit stack at 4000:1000.
            env->cr[0] = CR0_ET_MASK;
            cpu_x86_load_seg_cache(env, R_CS, 0x1000, 0x10000, 0xffff, 0x9b00);
            cpu_x86_load_seg_cache(env, R_SS, 0x4000, kStack, 0xffff, 0x9300);
            env->regs[R_ESP] = 0x1000;
        } else {
            env->cr[0] = CR0_PE_MASK | CR0_ET_MASK;
            env->gdt.base = kGdt;
            env->gdt.limit = 0xff;
            cpu_x86_load_seg_cache(env, R_CS, 0x08, 0, 0xffffffff,
                                   DESC_P_MASK | DESC_S_MASK | DESC_CS_MASK | DESC_R_MASK |
                                       DESC_A_MASK | DESC_B_MASK);
            cpu_x86_load_seg_cache(env, R_SS, 0x10, 0, 0xffffffff, kDataFlags);
            cpu_x86_load_seg_cache(env, R_DS, 0, 0, 0, 0);
        }
        env->eip = 0x100;
    }
    // One pass of the instruction's helper, without the BZL as on a vCPU
    // thread.  True when it left through the loop exit.
    bool run(Access access)
    {
        bzl_unlock();
        bool left = run_helper(cpu.get(), [&] {
            switch (access) {
            case Access::FarCallPushes:
                target_i386_helper_lcall_real(env, 0x2000, 0x30, 0, 0x105);
                break;
            case Access::SegmentLoad:
                target_i386_helper_load_seg(env, R_DS, kDataSel);
                break;
            case Access::BlockStore:
                store_block(env);
                break;
            }
        });
        bzl_lock();
        return left;
    }
    bool done(Access access)
    {
        switch (access) {
        case Access::FarCallPushes:
            return env->segs[R_CS].selector == 0x2000 && env->regs[R_ESP] == 0xffc &&
                   x86_lduw_phys(cpu.get(), kStack + 0xffe) == 0x1000 &&
                   x86_lduw_phys(cpu.get(), kStack + 0xffc) == 0x105;
        case Access::SegmentLoad:
            return env->segs[R_DS].selector == kDataSel && env->segs[R_DS].limit == 0xffffffff;
        case Access::BlockStore:
            return x86_ldl_phys(cpu.get(), kBlock) == 0xa5a5a5a5 &&
                   x86_ldl_phys(cpu.get(), kBlock + 0x7c) == 0xa5a5a5a5;
        }
        return false;
    }
    bool untouched(Access access)
    {
        switch (access) {
        case Access::FarCallPushes:
            return env->segs[R_CS].selector == 0x1000 && env->regs[R_ESP] == 0x1000 &&
                   x86_ldl_phys(cpu.get(), kStack + 0xffc) == 0;
        case Access::SegmentLoad:
            return env->segs[R_DS].selector == 0;
        case Access::BlockStore:
            return x86_ldl_phys(cpu.get(), kBlock) == 0;
        }
        return false;
    }
};

TEST_F(HelperWatchpoint, HelperAccessesStopAtGuestDataBreakpoints)
{
    for (const WatchCase &c : watch_cases) {
        SCOPED_TRACE(c.what);
        prepare(c.access);
        // Slot 1, globally enabled, four bytes.
        env->dr[1] = c.dr1;
        cpu_x86_update_dr7(env, 0x8 | (c.rw << 20) | (3u << 22));
        ASSERT_NE(env->cpu_watchpoint[1], nullptr);
        cs()->exception_index = -1;

        if (!c.hits) {
            EXPECT_FALSE(run(c.access)) << "the helper ran to its end";
            EXPECT_TRUE(done(c.access));
            EXPECT_EQ(cs()->watchpoint_hit, nullptr);
            EXPECT_FALSE(cs()->interrupt_request & CPU_INTERRUPT_DEBUG);
            cpu_x86_update_dr7(env, 0);
            continue;
        }
        // The first pass stops before the access, with nothing changed; the
        // engine then runs the instruction again on its own.
        EXPECT_TRUE(run(c.access));
        EXPECT_EQ(cs()->exception_index, -1);
        EXPECT_EQ(cs()->watchpoint_hit, env->cpu_watchpoint[1]);
        EXPECT_TRUE(untouched(c.access));
        // The second pass completes the access and asks for the debug stop.
        EXPECT_FALSE(run(c.access));
        EXPECT_TRUE(done(c.access));
        EXPECT_TRUE(cs()->interrupt_request & CPU_INTERRUPT_DEBUG);
        // The stop becomes the guest's #DB with B1, a trap after the access.
        cpu_reset_interrupt(cs(), CPU_INTERRUPT_DEBUG);
        auto [exc, err] = raised_by(cpu.get(), [&] { breakpoint_handler(cs()); });
        EXPECT_EQ(exc, EXCP01_DB);
        EXPECT_EQ(env->dr[6] & 0xf, 0x2u);
        EXPECT_EQ(cs()->watchpoint_hit, nullptr);
        cpu_x86_update_dr7(env, 0);
    }
}

} // namespace
