// The answers on unbacked pages: which pages of committed memory the host
// never backed, within the window an ask may cover, and what the caller's
// own writes and forget() do to the answers held.
#include "util/osdep.h"
#include "compat/win32/memory-pages.h"
#include "migration/unbacked-pages.h"
#include "committed-memory.h"

#include <gtest/gtest.h>

namespace
{

// Checks which committed pages are reported as never backed, with eight pages committed for each
// test. SetUp opens the object that holds answers and probes an untouched page, skipping the test
// when the probe says no. The tests then touch pages through mem and compare answers held in w
// with direct queries of the host. A held answer does not follow a plain write, so the order of
// asks, writes and forget() decides each result.
class UnbackedPagesTest : public CommittedMemoryTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(commit(8));
        w.open();
        if (!unbacked(7)) {
            GTEST_SKIP() << "the host cannot tell";
        }
        // The probe may leave answers held; dropped here, they cannot hide what a test writes
        // next.
        w.forget();
    }
    bool unbacked(int pg, int limit_pages = 8)
    {
        return w.unbacked(mem + pg * page, page, mem + limit_pages * page);
    }
    UnbackedPages w;
};

TEST_F(UnbackedPagesTest, WrittenReadAndDecommittedPages)
{
    mem[1 * page] = 1;                                                   // written
    // Volatile keeps the compiler from dropping the load, which alone is enough to back page 2.
    EXPECT_EQ(reinterpret_cast<volatile uint8_t *>(mem)[2 * page], 0); // read
    mem[3 * page] = 1;
    ASSERT_NO_FATAL_FAILURE(recommit(3, 1)); // contents dropped
    struct Case {
        int pg;
        bool unbacked;
    };
    for (Case c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{3, true}, Case{7, true}}) {
        // Without this, a later case could be answered from an earlier ask's window.
        w.forget();
        EXPECT_EQ(unbacked(c.pg), c.unbacked) << c.pg;
    }
    EXPECT_FALSE(w.unbacked(mem, 2 * page, mem + 8 * page)) << "a range with page 1 in it";
    EXPECT_TRUE(w.unbacked(mem + 4 * page, 4 * page, mem + 8 * page));
    bool never[8] = {};
    ASSERT_EQ(zuvo_win32_unbacked_pages(mem, 8, never), 8u);
    EXPECT_TRUE(never[0] && !never[1] && !never[2] && never[3] && never[4]);
    EXPECT_EQ(zuvo_win32_unbacked_pages(mem + 1, 1, never), 0u) << "not page aligned";
}

TEST_F(UnbackedPagesTest, AnswersHeldAreTheAsksUntilForgottenOrMarked)
{
    EXPECT_TRUE(unbacked(0, 2)) << "asks for pages 0 and 1 only";
    mem[1 * page] = 1;
    mem[3 * page] = 1;
    EXPECT_TRUE(unbacked(1)) << "held from before the write";
    // This ask may reach to page 7, so it can also bring in the answers for pages 4 and 5 used
    // below.
    EXPECT_FALSE(unbacked(3)) << "beyond the limit: asked now";
    // Page 4 is never really written, so the false below can only come from this mark.
    w.backed(mem + 4 * page, page);
    EXPECT_FALSE(unbacked(4)) << "the caller's write marks the answer held";
    EXPECT_TRUE(unbacked(5));
    w.forget();
    EXPECT_FALSE(unbacked(1)) << "asked again after forget";
    w.close();
    EXPECT_FALSE(unbacked(0)) << "closed: nothing is known";
}

TEST_F(UnbackedPagesTest, FaultingInForWriteBacksExactlyTheRangeAndKeepsWhatItHolds)
{
    mem[2 * page + 100] = 0x5a;
    ASSERT_TRUE(zuvo_win32_fault_in_for_write(mem + page, 2 * page));
    bool never[8] = {};
    ASSERT_EQ(zuvo_win32_unbacked_pages(mem, 8, never), 8u);
    EXPECT_TRUE(never[0]) << "before the range";
    EXPECT_FALSE(never[1]);
    EXPECT_FALSE(never[2]);
    EXPECT_TRUE(never[3]) << "after the range";
    EXPECT_EQ(mem[2 * page + 100], 0x5a) << "a written page keeps its bytes";
    // Page 1 was untouched before the call; page 2 holds 0x5a.
    for (size_t i = 0; i < page; i++) {
        ASSERT_EQ(mem[page + i], 0) << "a page faulted in reads as zero, byte " << i;
    }
    // Asked again of pages already backed, the host changes nothing.
    ASSERT_TRUE(zuvo_win32_fault_in_for_write(mem + 2 * page, page));
    EXPECT_EQ(mem[2 * page + 100], 0x5a);
    EXPECT_FALSE(zuvo_win32_fault_in_for_write(mem + 1, page)) << "not page aligned";
}

} // namespace
