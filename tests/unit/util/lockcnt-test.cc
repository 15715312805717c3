// Lock-and-counter: the edge cases of its state machine and a contended run
// of walkers and a reclaimer over one list.
#include "util/osdep.h"
#include "util/lockcnt.h"
#include "util/atomic.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct LockCntTest : testing::Test {
    ZuvoLockCnt lc;
    void SetUp() override { zuvo_lockcnt_init(&lc); }
    void TearDown() override { zuvo_lockcnt_destroy(&lc); }
};

TEST_F(LockCntTest, IncFromZeroWaitsForTheHolder)
{
    zuvo_lockcnt_lock(&lc);
    std::atomic<bool> incremented{false};
    std::thread other([&] {
        zuvo_lockcnt_inc(&lc);
        incremented = true;
    });
    // The incrementer marks the counter as waited for, then sleeps on it;
    // however slow the machine, it never gets past the held lock.
    for (int i = 0; i < 5000 && (zatomic_read(&lc.count) & 3) != 2; i++) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(zatomic_read(&lc.count) & 3, 2u);  // marked as waited for
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(incremented.load());
    zuvo_lockcnt_unlock(&lc);
    other.join();
    EXPECT_TRUE(incremented.load());
    EXPECT_EQ(zuvo_lockcnt_count(&lc), 1u);
    EXPECT_EQ(lc.count & 3, 0u);
}

TEST_F(LockCntTest, IncWithVisitorsSucceedsWhileLocked)
{
    zuvo_lockcnt_inc(&lc);
    zuvo_lockcnt_lock(&lc);
    zuvo_lockcnt_inc(&lc);
    EXPECT_EQ(zuvo_lockcnt_count(&lc), 2u);
    EXPECT_EQ(lc.count & 3, 1u);
    zuvo_lockcnt_dec(&lc);
    zuvo_lockcnt_unlock(&lc);
    EXPECT_EQ(lc.count, 4u);
}

TEST_F(LockCntTest, DecAndLock)
{
    zuvo_lockcnt_inc(&lc);
    zuvo_lockcnt_inc(&lc);
    EXPECT_FALSE(zuvo_lockcnt_dec_and_lock(&lc));  // 2 -> 1, no lock
    EXPECT_EQ(lc.count, 4u);
    EXPECT_TRUE(zuvo_lockcnt_dec_and_lock(&lc));  // 1 -> 0 and locked
    EXPECT_EQ(lc.count, 1u);
    zuvo_lockcnt_inc_and_unlock(&lc);
    EXPECT_EQ(lc.count, 4u);
}

TEST_F(LockCntTest, DecIfLockNeverDecrementsWithoutLocking)
{
    zuvo_lockcnt_inc(&lc);
    zuvo_lockcnt_inc(&lc);
    EXPECT_FALSE(zuvo_lockcnt_dec_if_lock(&lc));
    EXPECT_EQ(lc.count, 8u);
    zuvo_lockcnt_dec(&lc);
    EXPECT_TRUE(zuvo_lockcnt_dec_if_lock(&lc));
    EXPECT_EQ(lc.count, 1u);
    zuvo_lockcnt_unlock(&lc);
    EXPECT_EQ(lc.count, 0u);
}

TEST_F(LockCntTest, LockKeepsTheCounter)
{
    zuvo_lockcnt_inc(&lc);
    zuvo_lockcnt_lock(&lc);
    EXPECT_EQ(lc.count, 5u);
    zuvo_lockcnt_unlock(&lc);
    EXPECT_EQ(lc.count, 4u);
}

TEST(LockCntDeathTest, StateThreeAborts)
{
    ZuvoLockCnt lc;
    lc.count = 3;
    // A bare abort, without a message: the signal is what tells it from a crash.
    EXPECT_EXIT(zuvo_lockcnt_lock(&lc), testing::KilledBySignal(SIGABRT), "");
}

// Walkers visit a list with inc/dec; a remover takes the lock, unlinks nodes
// and frees them only once no walker is inside (dec_and_lock), as the event
// loop's handler lists do.  Walkers check that they never see a freed node.
TEST_F(LockCntTest, WalkersAndReclaimerUnderContention)
{
    struct Node {
        std::atomic<int> alive{1};
        std::atomic<Node *> next{nullptr};
    };
    constexpr int nodes = 64;
    std::atomic<Node *> list{nullptr};
    for (int i = 0; i < nodes; i++) {
        Node *n = new Node;
        n->next = list.load();
        list = n;
    }
    std::vector<Node *> removed;
    std::atomic<bool> stop{false};
    std::atomic<long> visits{0};
    std::vector<std::thread> walkers;
    for (int t = 0; t < 4; t++) {
        walkers.emplace_back([&] {
            while (!stop) {
                zuvo_lockcnt_inc(&lc);
                for (Node *n = list.load(); n; n = n->next.load()) {
                    EXPECT_EQ(n->alive.load(), 1);
                    visits++;
                }
                // The last walker out reclaims what the remover unlinked.
                if (zuvo_lockcnt_dec_and_lock(&lc)) {
                    for (Node *n : removed) {
                        n->alive = 0;
                        delete n;
                    }
                    removed.clear();
                    zuvo_lockcnt_unlock(&lc);
                }
            }
        });
    }
    // Each removal waits until the walkers have made progress since the
    // previous one, so that removals really interleave with walks however
    // slowly the walkers get going (they always progress while the list is
    // not empty).
    long seen = 0;
    for (int i = 0; i < nodes; i++) {
        while (visits.load() == seen) {
            std::this_thread::yield();
        }
        seen = visits.load();
        zuvo_lockcnt_lock(&lc);
        Node *n = list.load();
        list = n->next.load();
        removed.push_back(n);
        if (zuvo_lockcnt_count(&lc) == 0) {
            for (Node *r : removed) {
                r->alive = 0;
                delete r;
            }
            removed.clear();
        }
        zuvo_lockcnt_unlock(&lc);
        std::this_thread::yield();
    }
    stop = true;
    for (auto &t : walkers) {
        t.join();
    }
    for (Node *n : removed) {
        delete n;
    }
    EXPECT_EQ(list.load(), nullptr);
    EXPECT_EQ(lc.count, 0u);
    EXPECT_GT(visits.load(), 0);
}

// Several threads use every locking step at once: the lock alone, the
// combined increment-and-unlock, and both decrement-and-lock forms.  Holders
// must exclude one another (contended waits go through state 2 and its
// wake-ups), and the word must end free with a zero counter.
TEST_F(LockCntTest, EveryLockingStepExcludesUnderContention)
{
    constexpr int threads = 6, rounds = 5000;
    int inside = 0;
    long protected_count = 0;
    std::atomic<long> expected{0};
    std::atomic<bool> overlap{false};
    auto critical = [&] {
        if (++inside != 1) {
            overlap = true;
        }
        protected_count++;
        --inside;
        expected++;
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                zuvo_lockcnt_lock(&lc);
                critical();
                zuvo_lockcnt_inc_and_unlock(&lc);
                if (zuvo_lockcnt_dec_and_lock(&lc)) {
                    critical();
                    zuvo_lockcnt_unlock(&lc);
                }
                zuvo_lockcnt_inc(&lc);
                if (zuvo_lockcnt_dec_if_lock(&lc)) {
                    critical();
                    zuvo_lockcnt_unlock(&lc);
                } else {
                    zuvo_lockcnt_dec(&lc);
                }
            }
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(protected_count, expected.load());
    EXPECT_GE(expected.load(), (long)threads * rounds);
    EXPECT_EQ(lc.count, 0u);
}

} // namespace
