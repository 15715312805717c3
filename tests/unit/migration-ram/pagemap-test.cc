// The page-table view: which pages of an anonymous mapping the host never
// backed, within the window a read may cover, and what the caller's own
// writes and forget() do to the entries held.
#include "util/osdep.h"
#include "migration/pagemap.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace
{

// Each test gets its own fresh mapping of eight pages, so a page counts as unbacked until the test
// touches it. The window keeps the entries it has read between calls, so the order of calls within
// a test matters.
class PagemapTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        page = size_t(sysconf(_SC_PAGESIZE));
        mem = static_cast<uint8_t *>(
            mmap(nullptr, 8 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(mem, MAP_FAILED);
        if (!w.open()) {
            GTEST_SKIP() << "the host shows no page tables";
        }
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp failed or skipped, so a failed mmap must not reach munmap.
        if (mem != MAP_FAILED) {
            munmap(mem, 8 * page);
        }
    }
    // The limit is an exclusive end counted from the start of the mapping, not from pg:
    // unbacked(0, 2) lets the read cover pages 0 and 1.
    bool unbacked(int pg, int limit_pages = 8)
    {
        return w.unbacked(mem + pg * page, page, mem + limit_pages * page);
    }
    size_t page = 0;
    uint8_t *mem = static_cast<uint8_t *>(MAP_FAILED);
    PagemapWindow w;
};

TEST_F(PagemapTest, WrittenReadAndDiscardedPages)
{
    mem[1 * page] = 1;                                          // written
    EXPECT_EQ(reinterpret_cast<volatile uint8_t *>(mem)[2 * page], 0); // read: mapped
    mem[3 * page] = 1;
    ASSERT_EQ(madvise(mem + 3 * page, page, MADV_DONTNEED), 0); // discarded
    struct Case {
        int pg;
        bool unbacked;
    };
    for (Case c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{3, true}, Case{7, true}}) {
        w.forget();
        EXPECT_EQ(unbacked(c.pg), c.unbacked) << c.pg;
    }
    // One backed page makes the answer false for the whole range, though page 0 alone is unbacked.
    EXPECT_FALSE(w.unbacked(mem, 2 * page, mem + 8 * page)) << "a range with page 1 in it";
    EXPECT_TRUE(w.unbacked(mem + 4 * page, 4 * page, mem + 8 * page));
}

TEST_F(PagemapTest, EntriesHeldAreTheReadsUntilForgottenOrMarked)
{
    EXPECT_TRUE(unbacked(0, 2)) << "reads entries for pages 0 and 1 only";
    mem[1 * page] = 1;
    mem[3 * page] = 1;
    EXPECT_TRUE(unbacked(1)) << "held from before the write";
    EXPECT_FALSE(unbacked(3)) << "beyond the limit: read now";
    // Page 4 itself is never touched, so the false below can only come from the mark; the host's
    // own entry would still say unbacked.
    w.backed(mem + 4 * page, page);
    EXPECT_FALSE(unbacked(4)) << "the caller's write marks the entry held";
    EXPECT_TRUE(unbacked(5));
    w.forget();
    EXPECT_FALSE(unbacked(1)) << "read again after forget";
    w.close();
    // Page 0 was never touched and gave true above, so this false comes from the closed window.
    EXPECT_FALSE(unbacked(0)) << "closed: nothing is known";
}

} // namespace
