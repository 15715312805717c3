// The loader's page and zero records through the queue that faults pages
// in ahead: guest memory ends as the records applied one by one in stream
// order would leave it, and the host backs only the pages page records
// wrote.
#include "util/osdep.h"
#include "compat/win32/memory-pages.h"
#include "migration/page-write-queue.h"
#include "committed-memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <unistd.h>
#include <random>
#include <sched.h>
#include <string.h>
#include <thread>
#include <vector>

namespace
{

constexpr size_t kPages = 64; // below a huge page: the host backs single pages

struct Record {
    bool page;      // a page record, else a zero record
    size_t index;   // the page
    bool ahead;     // a page record's memory may be faulted in ahead
    uint8_t fill;   // a page record's payload bytes
};

class PageWriteQueueTest : public CommittedMemoryTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(commit(kPages));
        bool never[kPages];
        if (zuvo_win32_unbacked_pages(mem, kPages, never) != kPages || !never[0] ||
            !zuvo_win32_fault_in_for_write(mem + (kPages - 1) * page, page)) {
            GTEST_SKIP() << "the host cannot tell or cannot fault in ahead";
        }
        // The probe's page goes back to never backed.
        recommit(kPages - 1, 1);
    }

    // The loader's zero record: an unbacked page is left alone, a page
    // with bytes is cleared.
    static void zero(void *opaque, RAMBlock *, uint8_t *host)
    {
        auto *t = static_cast<PageWriteQueueTest *>(opaque);
        bool never = false;
        if (zuvo_win32_unbacked_pages(host, 1, &never) == 1 && never) {
            return;
        }
        memset(host, 0, t->page);
    }
    // The queue's own fault-in, held back until the test lets it go.
    static inline std::atomic<bool> faults_held{false};
    static bool held_fault(void *host, size_t len)
    {
        while (faults_held.load()) {
            sched_yield();
        }
        return PageWriteQueue::touch_for_write(host, len);
    }
    static void written(void *opaque, uint8_t *host)
    {
        auto *t = static_cast<PageWriteQueueTest *>(opaque);
        t->written_pages.push_back(size_t(host - t->mem) / t->page);
    }

    // Runs RECORDS through Q, the worker's first fault-in held back until
    // the first record was taken; the most page records Q held staged at
    // once (the most queue entries in MOST_ENTRIES).
    size_t run(PageWriteQueue &q, const std::vector<Record> &records,
               size_t *most_entries = nullptr)
    {
        size_t most = 0;
        faults_held = true;
        for (const Record &r : records) {
            uint8_t *host = mem + r.index * page;
            if (r.page) {
                memset(q.page_target(nullptr, host, r.ahead), r.fill, page);
            } else {
                q.zero(nullptr, host);
            }
            most = std::max(most, q.pages_staged());
            if (most_entries) {
                *most_entries = std::max(*most_entries, q.entries_staged());
            }
            EXPECT_GE(q.staged(), q.entries_staged());
            faults_held = false;
        }
        q.drain();
        EXPECT_EQ(q.staged(), 0u);
        EXPECT_EQ(q.pages_staged(), 0u);
        EXPECT_EQ(q.entries_staged(), 0u);
        return most;
    }

    // Memory and backing as the records applied one by one leave them.
    void expect_as_in_order(const std::vector<Record> &records, const char *what)
    {
        std::vector<int> fill(kPages, 0);
        std::vector<bool> paged(kPages, false);
        std::vector<size_t> order;
        for (const Record &r : records) {
            fill[r.index] = r.page ? r.fill : 0;
            if (r.page) {
                paged[r.index] = true;
                order.push_back(r.index);
            }
        }
        bool never[kPages];
        ASSERT_EQ(zuvo_win32_unbacked_pages(mem, kPages, never), kPages);
        for (size_t i = 0; i < kPages; i++) {
            for (size_t b = 0; b < page; b += page / 4) {
                ASSERT_EQ(mem[i * page + b], fill[i]) << what << ": page " << i << " byte " << b;
            }
            EXPECT_EQ(!never[i], paged[i]) << what << ": backed page " << i;
        }
        EXPECT_EQ(written_pages, order) << what << ": pages written, in stream order";
    }

    std::vector<size_t> written_pages;
};

TEST_F(PageWriteQueueTest, RecordsEndAsAppliedInStreamOrder)
{
    struct Case {
        const char *name;
        size_t slots;
        std::vector<Record> records;
    };
    std::vector<Case> cases = {
        {"a page then its zero record, both queued behind a fault",
         8,
         {{true, 0, true, 0x11}, {true, 1, true, 0x22}, {false, 1, false, 0}, {false, 5, false, 0}}},
        {"the same page twice, then zeroed, then again",
         8,
         {{true, 3, true, 0x31}, {true, 3, true, 0x32}, {false, 3, false, 0},
          {true, 3, true, 0x33}, {true, 4, false, 0x44}}},
        {"memory not faulted ahead queued behind memory that is",
         4,
         {{true, 10, true, 0x0a}, {true, 11, false, 0x0b}, {true, 12, false, 0x0c},
          {false, 10, false, 0}, {true, 13, true, 0x0d}, {true, 14, false, 0x0e},
          {true, 10, false, 0x1a}}},
        {"one slot: each record pushes the one before out",
         1,
         {{true, 20, true, 0x20}, {false, 20, false, 0}, {true, 21, true, 0x21},
          {true, 20, true, 0x22}}},
        {"a run of zero records behind a fault, page records inside it and after it",
         2,
         {{true, 0, true, 0x10}, {false, 1, false, 0}, {false, 2, false, 0},
          {false, 3, false, 0}, {true, 2, true, 0x22}, {false, 4, false, 0},
          {true, 5, false, 0x55}, {false, 5, false, 0}, {false, 6, false, 0}}},
        {"a zero record after a page record never joins the run before it",
         2,
         {{true, 0, true, 0x10}, {false, 1, false, 0}, {false, 2, false, 0},
          {true, 3, true, 0x33}, {false, 3, false, 0}, {true, 4, false, 0x44}}},
        {"a run over pages staged before it, then one of them again",
         2,
         {{true, 8, true, 0x18}, {true, 9, false, 0x19}, {false, 8, false, 0},
          {false, 9, false, 0}, {false, 10, false, 0}, {true, 9, true, 0x29}}},
        {"a run far longer than the records one slot lets wait",
         1,
         {{true, 30, true, 0x30}, {false, 31, false, 0}, {false, 32, false, 0},
          {false, 33, false, 0}, {false, 34, false, 0}, {false, 35, false, 0},
          {false, 36, false, 0}, {false, 37, false, 0}, {false, 38, false, 0},
          {false, 39, false, 0}, {false, 40, false, 0}, {false, 41, false, 0},
          {true, 36, true, 0x36}, {false, 42, false, 0}, {false, 30, false, 0}}},
    };
    // A long mixed stream with every page seen several times.
    std::mt19937 rng(1234);
    Case mixed{"random stream", 16, {{true, 47, true, 0x47}}};
    for (int i = 0; i < 3000; i++) {
        bool is_page = rng() % 3 != 0;
        mixed.records.push_back(
            {is_page, size_t(rng() % 48), rng() % 4 != 0, uint8_t(1 + rng() % 250)});
    }
    cases.push_back(mixed);
    for (size_t workers : {1, 4}) {
        for (const Case &c : cases) {
            std::string name = std::string(c.name) + ", workers " + std::to_string(workers);
            ASSERT_NO_FATAL_FAILURE(recommit(0, kPages));
            written_pages.clear();
            PageWriteQueue q(page, c.slots, zero, written, this, held_fault, workers);
            size_t most_entries = 0;
            size_t most = run(q, c.records, &most_entries);
            EXPECT_LE(most, c.slots) << name;
            EXPECT_LE(most_entries, c.slots * PageWriteQueue::kRecordsPerSlot) << name;
            EXPECT_GT(most, 0u) << name << ": a page waiting for its fault-in is staged";
            EXPECT_LE(q.workers_running(), workers) << name;
            expect_as_in_order(c.records, name.c_str());
            q.stop();
            EXPECT_EQ(q.workers_running(), 0u) << name;
        }
    }
}

// The default fault-in backs every page its range reaches, from wherever
// in a page the range starts, and no other page, and every byte reads as
// before, on pages that held bytes as on pages never backed.
TEST_F(PageWriteQueueTest, TheFaultInBacksEachPageOfItsRangeAndChangesNoByte)
{
    struct Case {
        const char *name;
        size_t first;  // page the range starts in
        size_t offset; // bytes into it
        size_t len;
    };
    const size_t p = page;
    const Case cases[] = {
        {"one page never backed", 20, 0, p},
        {"four pages never backed", 24, 0, 4 * p},
        {"from inside a page to inside the third after", 30, 100, 2 * p + 50 - 100 + p},
        {"a single byte at the end of a page", 36, p - 1, 1},
        {"pages holding bytes, and one never backed after them", 2, 8, 4 * p},
        {"the last pages of the memory", kPages - 3, 0, 3 * p},
    };
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(recommit(0, kPages));
        // Pages 0..5 hold bytes, first ones included; the rest never backed.
        for (size_t i = 0; i < 6; i++) {
            for (size_t b = 0; b < p; b++) {
                mem[i * p + b] = uint8_t(0x5a ^ (i * 31 + b));
            }
        }
        bool before[kPages];
        ASSERT_EQ(zuvo_win32_unbacked_pages(mem, kPages, before), kPages);
        const size_t last = (c.first * p + c.offset + c.len - 1) / p;
        ASSERT_LT(last, kPages) << c.name;
        EXPECT_TRUE(PageWriteQueue::touch_for_write(mem + c.first * p + c.offset, c.len)) << c.name;
        bool never[kPages];
        ASSERT_EQ(zuvo_win32_unbacked_pages(mem, kPages, never), kPages);
        for (size_t i = 0; i < kPages; i++) {
            bool in_range = i >= c.first && i <= last;
            EXPECT_EQ(!never[i], in_range || !before[i]) << c.name << ": backed page " << i;
            for (size_t b = 0; b < p; b++) {
                uint8_t want = i < 6 ? uint8_t(0x5a ^ (i * 31 + b)) : 0;
                ASSERT_EQ(mem[i * p + b], want) << c.name << ": page " << i << " byte " << b;
            }
        }
    }
}

TEST_F(PageWriteQueueTest, OneFaultInAHugePageSpanAndAFreshStartAfterStop)
{
    PageWriteQueue q(page, 32, zero, written, this, held_fault);
    std::vector<Record> records;
    for (size_t i = 0; i < 40; i++) {
        records.push_back({true, i, true, uint8_t(i + 1)});
    }
    run(q, records);
    expect_as_in_order(records, "first load");
    const uintptr_t span = uintptr_t(2) << 20;
    const uint64_t spans = (uintptr_t(mem + 39 * page) / span) - (uintptr_t(mem) / span) + 1;
    EXPECT_EQ(q.fault_requests(), spans) << "one fault-in for the pages of a huge page span";
    q.stop();
    EXPECT_EQ(q.fault_requests(), 0u);
    // After stop the worker starts again, and memory already loaded is
    // written over in order.
    written_pages.clear();
    std::vector<Record> again = {{true, 0, true, 0x77}, {false, 1, false, 0}};
    run(q, again);
    EXPECT_EQ(written_pages, std::vector<size_t>{0});
    EXPECT_EQ(mem[0], 0x77);
    EXPECT_EQ(mem[page], 0);
    EXPECT_EQ(q.fault_requests(), 1u);
}

// Pages of this process the host backs now.
size_t resident_pages()
{
    FILE *f = fopen("/proc/self/statm", "r");
    size_t size = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%zu %zu", &size, &resident) != 2) {
            resident = 0;
        }
        fclose(f);
    }
    return resident;
}

// A queue prepared before its load has the host back all of its staging
// memory at once; records staged before a second prepare keep their bytes,
// and the load ends as without it, also after a stop.
TEST_F(PageWriteQueueTest, PrepareBacksTheStagingAtOnceAndChangesNoStagedRecord)
{
    constexpr size_t kSlots = 1024;
    PageWriteQueue q(page, kSlots, zero, written, this, held_fault);
    size_t before = resident_pages();
    ASSERT_GT(before, 0u) << "the host tells no resident memory";
    q.prepare();
    size_t grown = resident_pages() - before;
    EXPECT_GE(grown * size_t(sysconf(_SC_PAGESIZE)), kSlots * page * 9 / 10)
        << "the staging memory is backed by prepare()";
    EXPECT_EQ(q.pages_staged(), 0u);

    // Staged behind a fault-in held back, then prepared again.
    faults_held = true;
    std::vector<Record> records;
    for (size_t i = 0; i < 12; i++) {
        records.push_back({true, i, true, uint8_t(0x40 + i)});
        memset(q.page_target(nullptr, mem + i * page, true), 0x40 + int(i), page);
    }
    records.push_back({false, 3, false, 0});
    q.zero(nullptr, mem + 3 * page);
    EXPECT_GT(q.pages_staged(), 0u);
    q.prepare();
    faults_held = false;
    q.drain();
    expect_as_in_order(records, "staged across a prepare");

    q.stop();
    EXPECT_EQ(q.pages_staged(), 0u);
    ASSERT_NO_FATAL_FAILURE(recommit(0, kPages));
    written_pages.clear();
    std::vector<Record> again = {{true, 5, true, 0x55}, {true, 6, true, 0x66}};
    run(q, again);
    expect_as_in_order(again, "a load after stop");
}

// Fault-ins of spans the stream reaches one after another overlap, and a
// span's records wait for its own fault-in even when a later span's ended
// first.  The fault-in is a stand-in that only waits: which span each call
// is for is all that matters here.
class PageWriteQueueWorkersTest : public testing::Test
{
  protected:
    static constexpr size_t kPage = 4096;
    static constexpr size_t kSpan = size_t(2) << 20;
    static constexpr size_t kSpans = 3;

    void SetUp() override
    {
        // Span-aligned memory, never touched but through the queue.
        raw.reset(new uint8_t[(kSpans + 1) * kSpan]);
        mem = reinterpret_cast<uint8_t *>((uintptr_t(raw.get()) + kSpan - 1) & ~(kSpan - 1));
        for (auto &r : release) {
            r = false;
        }
        running = 0;
        most_running = 0;
    }

    static inline std::atomic<bool> release[kSpans];
    static inline uint8_t *base = nullptr;
    static inline std::atomic<int> running{0};
    static inline std::atomic<int> most_running{0};
    static bool gated_fault(void *host, size_t)
    {
        size_t span = size_t(static_cast<uint8_t *>(host) - base) / kSpan;
        int now = ++running;
        int most = most_running.load();
        while (now > most && !most_running.compare_exchange_weak(most, now)) {
        }
        while (!release[span].load()) {
            sched_yield();
        }
        --running;
        return true;
    }
    static void zero(void *, RAMBlock *, uint8_t *host) { memset(host, 0, kPage); }
    static void written(void *, uint8_t *) {}

    uint8_t *page_at(size_t span, size_t index) { return mem + span * kSpan + index * kPage; }

    // Declared after the queue: a failed test lets the workers end.
    struct ReleaseAll {
        ~ReleaseAll()
        {
            for (auto &r : release) {
                r = true;
            }
        }
    };

    std::unique_ptr<uint8_t[]> raw;
    uint8_t *mem = nullptr;
};

TEST_F(PageWriteQueueWorkersTest, SpansFaultInTogetherAndEachSpansRecordsWaitForItsOwn)
{
    base = mem;
    PageWriteQueue q(kPage, 64, zero, written, nullptr, gated_fault, 4);
    ReleaseAll release_all;
    // Two pages in each span, span after span, as a sender's scan gives.
    for (size_t s = 0; s < kSpans; s++) {
        for (size_t i = 0; i < 2; i++) {
            memset(q.page_target(nullptr, page_at(s, i), true), int(0x10 * (s + 1) + i), kPage);
        }
    }
    EXPECT_EQ(q.fault_requests(), kSpans);
    EXPECT_EQ(q.staged(), 2 * kSpans);
    // Every span's fault-in is under way at once, each on its own worker.
    for (int i = 0; i < 5000 && most_running.load() < int(kSpans); i++) {
        usleep(1000);
    }
    EXPECT_EQ(most_running.load(), int(kSpans));
    EXPECT_EQ(q.workers_running(), kSpans);
    // The last span's fault-in ends first: nothing may be applied, as the
    // first span's records lead the queue and its fault-in goes on.
    release[2] = true;
    for (int i = 0; i < 5000 && q.fault_ins_finished() < 1; i++) {
        usleep(1000);
    }
    ASSERT_EQ(q.fault_ins_finished(), 1u);
    EXPECT_EQ(running.load(), int(kSpans) - 1);
    q.zero(nullptr, page_at(2, 5)); // lets the queue apply what is ready
    EXPECT_EQ(q.staged(), 2 * kSpans + 1) << "a span's records went before its fault-in ended";
    // The first span's end lets its records go, and only those.
    release[0] = true;
    for (int i = 0; i < 5000 && q.fault_ins_finished() < 2; i++) {
        usleep(1000);
    }
    ASSERT_EQ(q.fault_ins_finished(), 2u);
    q.zero(nullptr, page_at(2, 6));
    EXPECT_EQ(q.staged(), 2 * (kSpans - 1) + 2);
    EXPECT_EQ(page_at(0, 0)[0], 0x10);
    EXPECT_EQ(page_at(0, 1)[kPage - 1], 0x11);
    release[1] = true;
    q.drain();
    for (size_t s = 0; s < kSpans; s++) {
        for (size_t i = 0; i < 2; i++) {
            EXPECT_EQ(page_at(s, i)[0], int(0x10 * (s + 1) + i)) << "span " << s << " page " << i;
        }
    }
    q.stop();
    EXPECT_EQ(q.workers_running(), 0u);
}

// Zero records behind a staged page hold no staging slot: the loader reads
// on through them while the page's fault-in goes on, up to the records'
// own bound, and a page record finding every slot taken lets the oldest
// records go first.  The zero records here are a page apart, so that none
// joins another's run.
TEST_F(PageWriteQueueWorkersTest, ZeroRecordsWaitWithoutTakingSlots)
{
    base = mem;
    static std::atomic<int> zeros{0};
    zeros = 0;
    auto counted_zero = [](void *, RAMBlock *, uint8_t *host) {
        zeros++;
        memset(host, 0, kPage);
    };
    const size_t slots = 2;
    const size_t bound = slots * PageWriteQueue::kRecordsPerSlot;
    PageWriteQueue q(kPage, slots, counted_zero, written, nullptr, gated_fault, 1);
    ReleaseAll release_all;
    memset(page_at(1, 0), 0x99, 2 * bound * kPage);
    memset(q.page_target(nullptr, page_at(0, 0), true), 0x41, kPage);
    for (size_t i = 0; i + 2 < bound; i++) {
        q.zero(nullptr, page_at(1, 2 * i));
    }
    EXPECT_EQ(q.staged(), bound - 1);
    EXPECT_EQ(q.pages_staged(), 1u);
    EXPECT_EQ(zeros.load(), 0) << "a zero record went before the page staged ahead of it";
    // The next page record takes the second slot; the one after has none
    // and applies records up to and with the first page (its fault-in
    // released now, or the loader takes the fault itself).
    release[0] = true;
    memset(q.page_target(nullptr, page_at(2, 0), false), 0x42, kPage);
    EXPECT_EQ(q.pages_staged(), 2u);
    EXPECT_EQ(q.staged(), bound);
    EXPECT_EQ(zeros.load(), 0);
    memset(q.page_target(nullptr, page_at(2, 1), false), 0x43, kPage);
    EXPECT_LE(q.pages_staged(), slots);
    EXPECT_EQ(page_at(0, 0)[0], 0x41);
    q.drain();
    EXPECT_EQ(zeros.load(), int(bound - 2));
    for (size_t i = 0; i + 2 < bound; i++) {
        EXPECT_EQ(page_at(1, 2 * i)[kPage - 1], 0) << "page " << 2 * i;
        EXPECT_EQ(page_at(1, 2 * i + 1)[0], 0x99) << "page " << 2 * i + 1;
    }
    EXPECT_EQ(page_at(1, 2 * (bound - 2))[0], 0x99);
    EXPECT_EQ(page_at(2, 0)[0], 0x42);
    EXPECT_EQ(page_at(2, 1)[0], 0x43);
    q.stop();
}

// Zero records each for the page after the one before, in one block, wait
// behind a staged page as one run, however many: the loader reads on far
// past the records' bound without applying any.  A record of another
// block, a page not next in line or a page record ends the run, and every
// record is applied in stream order with its own block.
TEST_F(PageWriteQueueWorkersTest, ARunOfZeroRecordsWaitsAsOne)
{
    base = mem;
    struct Zeroed {
        RAMBlock *block;
        uint8_t *host;
        bool operator==(const Zeroed &) const = default;
    };
    static std::vector<Zeroed> zeroed;
    zeroed.clear();
    auto logged_zero = [](void *, RAMBlock *block, uint8_t *host) {
        zeroed.push_back({block, host});
    };
    // Stand-ins the queue only hands back.
    RAMBlock *a = reinterpret_cast<RAMBlock *>(uintptr_t(0x1000));
    RAMBlock *b = reinterpret_cast<RAMBlock *>(uintptr_t(0x2000));
    const size_t slots = 2;
    const size_t bound = slots * PageWriteQueue::kRecordsPerSlot;
    PageWriteQueue q(kPage, slots, logged_zero, written, nullptr, gated_fault, 1);
    ReleaseAll release_all;
    // A queue that gives each record an entry of its own fills up and
    // waits for the page's fault-in: let it go after a while, so that the
    // test fails rather than hangs.
    std::atomic<bool> finished{false};
    std::thread watchdog([&finished] {
        for (int i = 0; i < 1000 && !finished.load(); i++) {
            usleep(10000);
        }
        release[0] = true;
    });
    struct JoinAtEnd {
        std::atomic<bool> &finished;
        std::thread &t;
        ~JoinAtEnd()
        {
            finished = true;
            t.join();
        }
    } join_at_end{finished, watchdog};
    std::vector<Zeroed> stream;
    auto zero = [&](RAMBlock *block, uint8_t *host) {
        q.zero(block, host);
        stream.push_back({block, host});
    };
    memset(q.page_target(a, page_at(0, 0), true), 0x41, kPage);
    const size_t run = 4 * bound;
    for (size_t i = 0; i < run; i++) {
        zero(a, page_at(1, i));
    }
    zero(b, page_at(1, run));     // another block
    zero(b, page_at(1, run + 2)); // a page skipped
    zero(b, page_at(1, run + 1)); // a page back
    zero(a, page_at(1, run + 2)); // the block before
    EXPECT_EQ(q.staged(), 1 + run + 4);
    EXPECT_EQ(q.entries_staged(), 6u) << "the page, the run, and one for each record after it";
    EXPECT_TRUE(zeroed.empty()) << "a zero record went before the page staged ahead of it";
    uint8_t *next = q.page_target(a, page_at(2, 0), false);
    memset(next, 0x42, kPage);
    zero(a, page_at(2, 1));
    EXPECT_EQ(q.pages_staged(), 2u);
    EXPECT_EQ(q.entries_staged(), 8u);
    EXPECT_TRUE(zeroed.empty());
    release[0] = true;
    q.drain();
    EXPECT_EQ(zeroed, stream);
    EXPECT_EQ(page_at(0, 0)[0], 0x41);
    EXPECT_EQ(page_at(2, 0)[0], 0x42);
    EXPECT_EQ(q.staged(), 0u);
    q.stop();
}

// A worker never faults in memory the loader has written: a fault-in that
// takes long is waited for, however long, and an ask no worker has started
// when its record must be applied is taken back, never done after.  Here
// the one worker stays in the first span's fault-in well past the
// loader's spinning while the loader drains, the second span's ask behind
// it.
TEST_F(PageWriteQueueWorkersTest, AWorkerNeverTouchesMemoryTheLoaderWrote)
{
    base = mem;
    static std::atomic<int> touched_written{0};
    static std::atomic<int> calls{0};
    touched_written = 0;
    calls = 0;
    auto checked_fault = [](void *host, size_t len) {
        calls++;
        bool ok = gated_fault(host, len);
        if (__atomic_load_n(static_cast<uint8_t *>(host), __ATOMIC_ACQUIRE) != 0) {
            touched_written++;
        }
        return ok;
    };
    PageWriteQueue q(kPage, 16, zero, written, nullptr, checked_fault, 1);
    ReleaseAll release_all;
    memset(page_at(0, 0), 0, kPage);
    memset(page_at(1, 0), 0, kPage);
    release[1] = true;
    memset(q.page_target(nullptr, page_at(0, 0), true), 0x51, kPage);
    for (int i = 0; i < 5000 && running.load() < 1; i++) {
        usleep(1000);
    }
    ASSERT_EQ(running.load(), 1);
    memset(q.page_target(nullptr, page_at(1, 0), true), 0x52, kPage);
    std::thread late([] {
        usleep(50000);
        release[0] = true;
    });
    q.drain();
    late.join();
    q.stop();
    EXPECT_EQ(touched_written.load(), 0) << "a worker faulted in a page after the loader wrote it";
    EXPECT_GE(calls.load(), 1);
    EXPECT_EQ(page_at(0, 0)[0], 0x51);
    EXPECT_EQ(page_at(1, 0)[0], 0x52);
    // A record applied at once, before the worker just started for its ask
    // has run: the ask is taken back.
    for (auto &r : release) {
        r = true;
    }
    for (int round = 0; round < 50; round++) {
        uint8_t *host = page_at(size_t(round) % kSpans, 1);
        memset(host, 0, kPage);
        memset(q.page_target(nullptr, host, true), 0x60 + round, kPage);
        q.drain();
        EXPECT_EQ(host[0], 0x60 + round);
        q.stop();
    }
    EXPECT_EQ(touched_written.load(), 0) << "a worker did an ask after its record was applied";
}

TEST_F(PageWriteQueueWorkersTest, NoMoreWorkersThanAskedFor)
{
    base = mem;
    PageWriteQueue q(kPage, 64, zero, written, nullptr, gated_fault, 2);
    ReleaseAll release_all;
    for (size_t s = 0; s < kSpans; s++) {
        memset(q.page_target(nullptr, page_at(s, 0), true), int(s + 1), kPage);
    }
    for (int i = 0; i < 5000 && most_running.load() < 2; i++) {
        usleep(1000);
    }
    usleep(20000);
    EXPECT_EQ(most_running.load(), 2);
    EXPECT_EQ(q.workers_running(), 2u);
    for (auto &r : release) {
        r = true;
    }
    q.stop();
    for (size_t s = 0; s < kSpans; s++) {
        EXPECT_EQ(page_at(s, 0)[0], int(s + 1));
    }
}

} // namespace
