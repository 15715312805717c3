// Watchpoints: refused ranges, debugger ones first, the TLB flush each
// insertion needs (read back from the vCPU's real TLB), and removal that
// ignores the hit marks.
#include "access-fixture.h"
#include "accel-tlb/tlb-cpu.h"
#include "hw/core/cpu.h"

namespace {

class WatchpointTest : public MemoryAccessTest {
protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        finalize_target_page_bits();
        static bool ram_added;
        if (!ram_added) {
            add_ram(0x40000000, 0x100000, "watchpoint-test-ram");
            ram_added = true;
        }
        cpu->cpu_index = 3;
        cpu_list_add(cpu);
        cpu_address_space_init(cpu, 0, "cpu-memory", get_system_memory());
    }
    void TearDown() override
    {
        cpu_watchpoint_remove_all(cpu, ~0);
        cpu_destroy_address_spaces(cpu);
        cpu_list_remove(cpu);
        MemoryAccessTest::TearDown();
    }
    // Maps each virtual page to RAM in MMU index 0.
    void fill(std::initializer_list<vaddr> pages)
    {
        RCU_READ_LOCK_GUARD();
        for (vaddr page : pages) {
            tlb_set_page(cpu, page, 0x40000000 + (page & 0xff000),
                         PAGE_READ | PAGE_WRITE | PAGE_EXEC, 0, TARGET_PAGE_SIZE);
        }
    }
    TlbCpuHolder holder{3};
    CPUState *cpu = holder.cpu;
};

TEST_F(WatchpointTest, EmptyOrWrappingRangesAreRefused)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(cpu_watchpoint_insert(cpu, 0x1000, 0, 0, nullptr), -EINVAL);
    EXPECT_EQ(cpu_watchpoint_insert(cpu, UINT64_MAX - 15, 32, 0, nullptr), -EINVAL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tried to set invalid watchpoint at 1000, len=0"), std::string::npos);
    EXPECT_NE(err.find("tried to set invalid watchpoint at fffffffffffffff0, len=32"),
              std::string::npos);
    EXPECT_TRUE(ZTAILQ_EMPTY(&cpu->watchpoints));
}

TEST_F(WatchpointTest, InsideOnePageOnlyThatPageLeavesTheTlb)
{
    fill({0x5000, 0x6000, 0x9000});
    EXPECT_EQ(cpu_watchpoint_insert(cpu, 0x5ffc, 4, BP_MEM_WRITE, nullptr), 0);
    EXPECT_FALSE(tlb_test_cached(cpu, 0, 0x5000));
    EXPECT_TRUE(tlb_test_cached(cpu, 0, 0x6000));
    EXPECT_TRUE(tlb_test_cached(cpu, 0, 0x9000));
}

TEST_F(WatchpointTest, PageSpanningWatchpointFlushesTheWholeTlb)
{
    fill({0x5000, 0x6000, 0x9000});
    size_t before = tlb_test_whole_flushes(cpu);
    EXPECT_EQ(cpu_watchpoint_insert(cpu, 0x5ffe, 4, BP_MEM_READ, nullptr), 0);
    EXPECT_EQ(tlb_test_whole_flushes(cpu), before + 1);
    for (vaddr page : {0x5000, 0x6000, 0x9000}) {
        EXPECT_FALSE(tlb_test_cached(cpu, 0, page)) << std::hex << page;
    }
}

// The next fill of a watched page sends the watched kind of access to the
// slow path, and only that kind; stores also for a read watchpoint, as the
// write comparator is the probe of a read-modify-write's load too (whose
// read the watchpoint must see).
TEST_F(WatchpointTest, RefilledWatchedPageTakesTheSlowPath)
{
    const struct {
        int flags;
        bool read_slow, write_slow;
    } rows[] = {
        {BP_MEM_READ, true, true},
        {BP_MEM_WRITE, false, true},
        {BP_MEM_ACCESS, true, true},
    };
    for (const auto &r : rows) {
        ASSERT_EQ(cpu_watchpoint_insert(cpu, 0x7010, 8, r.flags, nullptr), 0);
        fill({0x7000, 0x8000});
        CPUTLBEntry *te = tlb_test_entry(cpu, 0, 0x7000);
        EXPECT_EQ((te->addr_read & TLBF_FORCE_SLOW) != 0, r.read_slow) << r.flags;
        EXPECT_EQ((te->addr_write & TLBF_FORCE_SLOW) != 0, r.write_slow) << r.flags;
        EXPECT_EQ(te->addr_code & TLBF_FORCE_SLOW, 0u) << r.flags;
        EXPECT_EQ(tlb_test_entry(cpu, 0, 0x8000)->addr_read & TLBF_FORCE_SLOW, 0u);
        cpu_watchpoint_remove_all(cpu, ~0);
    }
}

TEST_F(WatchpointTest, DebuggerWatchpointsComeFirstAndHitMarksDoNotMatter)
{
    CPUWatchpoint *plain = nullptr, *gdb = nullptr;
    ASSERT_EQ(cpu_watchpoint_insert(cpu, 0x100, 4, 0x1, &plain), 0);
    ASSERT_EQ(cpu_watchpoint_insert(cpu, 0x200, 4, BP_GDB | 0x1, &gdb), 0);
    EXPECT_EQ(ZTAILQ_FIRST(&cpu->watchpoints), gdb);
    EXPECT_EQ(ZTAILQ_NEXT(gdb, entry), plain);

    plain->flags |= BP_WATCHPOINT_HIT_WRITE;
    fill({0x0});
    EXPECT_EQ(cpu_watchpoint_remove(cpu, 0x100, 4, 0x1), 0);
    EXPECT_FALSE(tlb_test_cached(cpu, 0, 0x0)) << "removal flushes the page";
    EXPECT_EQ(cpu_watchpoint_remove(cpu, 0x100, 4, 0x1), -ENOENT);
    EXPECT_EQ(cpu_watchpoint_remove(cpu, 0x200, 8, BP_GDB | 0x1), -ENOENT);

    cpu_watchpoint_remove_all(cpu, BP_GDB);
    EXPECT_TRUE(ZTAILQ_EMPTY(&cpu->watchpoints));
}

} // namespace
