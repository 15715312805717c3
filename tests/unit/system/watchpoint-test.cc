// Watchpoints: refused ranges, debugger ones first, the TLB flush each
// insertion needs, and removal that ignores the hit marks.
#include "access-fixture.h"
#include "hw/core/cpu.h"
#include "accel/tcg/tlb-seam.h"

namespace {

struct FlushLog {
    int full = 0;
    std::vector<vaddr> pages;
};

FlushLog *flush_log;

const TLBSeamObserver flush_observer = {
    .flush = [](CPUState *) { flush_log->full++; },
    .flush_page = [](CPUState *, vaddr addr) { flush_log->pages.push_back(addr); },
};

class WatchpointTest : public testing::Test {
protected:
    void SetUp() override
    {
        flush_log = &log;
        cpu.cpu_index = 3;
        cpu_list_add(&cpu);
        tlb_seam_set_observer(&flush_observer);
    }
    void TearDown() override
    {
        tlb_seam_set_observer(nullptr);
        cpu_list_remove(&cpu);
    }
    CPUState cpu;
    FlushLog log;
};

TEST_F(WatchpointTest, EmptyOrWrappingRangesAreRefused)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(cpu_watchpoint_insert(&cpu, 0x1000, 0, 0, nullptr), -EINVAL);
    EXPECT_EQ(cpu_watchpoint_insert(&cpu, UINT64_MAX - 15, 32, 0, nullptr), -EINVAL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tried to set invalid watchpoint at 1000, len=0"), std::string::npos);
    EXPECT_NE(err.find("tried to set invalid watchpoint at fffffffffffffff0, len=32"),
              std::string::npos);
    EXPECT_TRUE(ZTAILQ_EMPTY(&cpu.watchpoints));
}

TEST_F(WatchpointTest, PageSpanningWatchpointFlushesTheWholeTlb)
{
    EXPECT_EQ(cpu_watchpoint_insert(&cpu, 0x5ffc, 4, 0, nullptr), 0);
    EXPECT_EQ(log.full, 0);
    EXPECT_EQ(log.pages, (std::vector<vaddr>{ 0x5ffc }));
    EXPECT_EQ(cpu_watchpoint_insert(&cpu, 0x5ffe, 4, 0, nullptr), 0);
    EXPECT_EQ(log.full, 1);
    EXPECT_EQ(log.pages.size(), 1u);
}

TEST_F(WatchpointTest, DebuggerWatchpointsComeFirstAndHitMarksDoNotMatter)
{
    CPUWatchpoint *plain = nullptr, *gdb = nullptr;
    ASSERT_EQ(cpu_watchpoint_insert(&cpu, 0x100, 4, 0x1, &plain), 0);
    ASSERT_EQ(cpu_watchpoint_insert(&cpu, 0x200, 4, BP_GDB | 0x1, &gdb), 0);
    EXPECT_EQ(ZTAILQ_FIRST(&cpu.watchpoints), gdb);
    EXPECT_EQ(ZTAILQ_NEXT(gdb, entry), plain);

    plain->flags |= BP_WATCHPOINT_HIT_WRITE;
    log.pages.clear();
    EXPECT_EQ(cpu_watchpoint_remove(&cpu, 0x100, 4, 0x1), 0);
    EXPECT_EQ(log.pages, (std::vector<vaddr>{ 0x100 }));
    EXPECT_EQ(cpu_watchpoint_remove(&cpu, 0x100, 4, 0x1), -ENOENT);
    EXPECT_EQ(cpu_watchpoint_remove(&cpu, 0x200, 8, BP_GDB | 0x1), -ENOENT);

    cpu_watchpoint_remove_all(&cpu, BP_GDB);
    EXPECT_TRUE(ZTAILQ_EMPTY(&cpu.watchpoints));
}

} // namespace
