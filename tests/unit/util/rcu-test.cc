// Read-copy-update: grace periods against concurrent readers, nesting, the
// order and context of call_rcu callbacks, draining, and the RCU lists.
#include "util/osdep.h"
#include "util/rcu.h"
#include "util/rcu_queue.h"
#include "test-util.h"
#include "util/thread.h"
#include "system/bzl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Box {
    std::atomic<int> alive{1};
    int value = 0;
};

TEST(Rcu, NestedSectionsKeepTheOutermostCounter)
{
    EXPECT_EQ(rcu_reader.ctr, 0u);
    rcu_read_lock();
    uint32_t ctr = rcu_reader.ctr;
    EXPECT_NE(ctr, 0u);
    rcu_read_lock();
    EXPECT_EQ(rcu_reader.ctr, ctr);
    EXPECT_EQ(rcu_reader.depth, 2u);
    rcu_read_unlock();
    EXPECT_EQ(rcu_reader.ctr, ctr);
    rcu_read_unlock();
    EXPECT_EQ(rcu_reader.ctr, 0u);
    {
        RCU_READ_LOCK_GUARD();
        EXPECT_EQ(rcu_reader.depth, 1u);
    }
    WITH_RCU_READ_LOCK_GUARD() {
        EXPECT_EQ(rcu_reader.depth, 1u);
    }
    EXPECT_EQ(rcu_reader.depth, 0u);
}

TEST(RcuDeathTest, UnbalancedUnlockAsserts)
{
    EXPECT_DEATH(rcu_read_unlock(), "Assertion `p_rcu_reader->depth != 0. failed");
    EXPECT_DEATH(
        {
            rcu_read_lock();
            rcu_register_thread();
        },
        "get_ptr_rcu_reader\\(\\)->ctr == 0");
}

TEST(Rcu, ReaderInsideASectionDelaysTheGracePeriod)
{
    std::atomic<int> stage{0};
    std::thread reader([&] {
        rcu_register_thread();
        rcu_read_lock();
        stage = 1;
        while (stage != 2) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(30ms);
        stage = 3;
        rcu_read_unlock();
        rcu_unregister_thread();
    });
    while (stage != 1) {
        std::this_thread::yield();
    }
    stage = 2;
    synchronize_rcu();
    EXPECT_EQ(stage.load(), 3);
    reader.join();
}

// A polled grace period ends with a whole grace period after its cookie:
// one run to the end by synchronize_rcu, or one that rcu_try_quiesce ends at
// once while no reader is inside a section, and never while one is (the
// calling thread's own section counts).
TEST(Rcu, PolledGracePeriodsEndOnlyWithNoReaderInside)
{
    uint64_t cookie = rcu_grace_period_cookie();
    EXPECT_FALSE(rcu_grace_period_done(cookie));
    synchronize_rcu();
    EXPECT_TRUE(rcu_grace_period_done(cookie));

    // The program's main thread is a registered reader.
    cookie = rcu_grace_period_cookie();
    rcu_read_lock();
    EXPECT_FALSE(rcu_try_quiesce()) << "the caller is inside a section";
    EXPECT_FALSE(rcu_grace_period_done(cookie));
    rcu_read_unlock();

    ZuvoEvent entered, leave;
    zuvo_event_init(&entered, false);
    zuvo_event_init(&leave, false);
    std::thread reader([&] {
        rcu_register_thread();
        rcu_read_lock();
        zuvo_event_set(&entered);
        zuvo_event_wait(&leave);
        rcu_read_unlock();
        rcu_unregister_thread();
    });
    zuvo_event_wait(&entered);
    EXPECT_FALSE(rcu_try_quiesce()) << "another thread is inside a section";
    EXPECT_FALSE(rcu_grace_period_done(cookie));
    zuvo_event_set(&leave);
    reader.join();
    // The "call_rcu" thread may be in a grace period of its own: then the
    // poll does not wait for it, and a second try comes after it.
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; i++) {
        ended = rcu_try_quiesce();
        if (!ended) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(rcu_grace_period_done(cookie));
}

// Readers keep dereferencing the current box; the writer replaces it, waits
// for a grace period and only then kills the old one.  No reader may ever
// see a dead box.
TEST(Rcu, GracePeriodsProtectConcurrentReaders)
{
    Box *current = new Box;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            rcu_register_thread();
            while (!stop) {
                rcu_read_lock();
                Box *b = zatomic_rcu_read(&current);
                for (int i = 0; i < 50; i++) {
                    EXPECT_EQ(b->alive.load(), 1);
                }
                rcu_read_unlock();
                reads++;
            }
            rcu_unregister_thread();
        });
    }
    while (reads.load() < 100) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 30; i++) {
        Box *fresh = new Box;
        fresh->value = i;
        Box *old = zatomic_xchg(&current, fresh);
        synchronize_rcu();
        old->alive = 0;
        delete old;
    }
    stop = true;
    for (auto &t : readers) {
        t.join();
    }
    delete current;
}

struct Item {
    struct rcu_head rcu;
    int producer = 0;
    int seq = 0;
};

// The read side's barriers: self-fenced entries and exits where the host
// has no process-wide barrier, and in thread-sanitizer builds.
TEST(Rcu, ReadersSkipTheirFencesOnlyWithAProcessWideBarrier)
{
    HMODULE k32 = LoadLibraryA("kernel32.dll");
    bool process_barrier = k32 && GetProcAddress(k32, "FlushProcessWriteBuffers");
    EXPECT_EQ(rcu_reader_fences, !RCU_READERS_MAY_SKIP_FENCES || !process_barrier);
}

// A read section that began before a grace period (it saw the generation
// being retired) has ended when the grace period does: readers on several
// threads check, all through each section, that the generation they saw is
// not declared retired yet.  The writer ends grace periods both ways, by
// synchronize_rcu and by polling rcu_try_quiesce, while the "call_rcu"
// thread runs its own for queued callbacks.
TEST(Rcu, SectionsStartedBeforeAGracePeriodEndBeforeIt)
{
    static uint64_t generation;
    static uint64_t retired; // the newest generation no section may still see
    generation = 1;
    retired = 0;
    constexpr int kReaders = 6;
    std::atomic<bool> stop{false};
    std::atomic<long> violations{0}, sections{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; t++) {
        readers.emplace_back([&, t] {
            rcu_register_thread();
            for (unsigned n = 0; !stop.load(std::memory_order_relaxed); n++) {
                rcu_read_lock();
                uint64_t seen = zatomic_rcu_read(&generation);
                for (int k = 0; k < 20 + (int)(n % 7) * 10; k++) {
                    if (zatomic_load_acquire(&retired) >= seen) {
                        violations++;
                        break;
                    }
                    if (k == 10 && (n + t) % 3 == 0) {
                        // A nested section changes nothing.
                        rcu_read_lock();
                        rcu_read_unlock();
                    }
                }
                rcu_read_unlock();
                sections.fetch_add(1, std::memory_order_relaxed);
                // Outside as long as inside, now and then all at once.
                for (int k = 0; k < 20 + (int)(n % 5) * 20; k++) {
                    barrier();
                }
            }
            rcu_unregister_thread();
        });
    }
    while (sections.load() < 1000) {
        std::this_thread::yield();
    }
    // A grace period that meets a reader inside waits 10 ms at least: fewer
    // of them under a sanitizer and a busy host.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    int periods = 0, polled = 0;
    for (; periods < 400 && std::chrono::steady_clock::now() < deadline; periods++) {
        uint64_t old = generation;
        zatomic_set(&generation, old + 1);
        if (periods % 2) {
            synchronize_rcu();
        } else {
            uint64_t cookie = rcu_grace_period_cookie();
            for (int tries = 0; !rcu_grace_period_done(cookie); tries++) {
                if (rcu_try_quiesce()) {
                    polled++;
                } else if (tries > 10000) {
                    synchronize_rcu();
                }
            }
        }
        zatomic_store_release(&retired, old);
        if (periods % 16 == 0) {
            g_free_rcu(g_new0(Item, 1), rcu);
        }
    }
    stop = true;
    for (auto &t : readers) {
        t.join();
    }
    drain_call_rcu();
    EXPECT_EQ(violations.load(), 0) << "after " << periods << " grace periods, " << polled
                                    << " of them polled, and " << sections.load()
                                    << " sections";
    EXPECT_GE(periods, 8);
}

std::atomic<int> callbacks_run;
std::vector<int> last_seq;
bool all_on_call_rcu = true;
bool all_with_bzl = true;
bool all_in_order = true;

void item_done(Item *item)
{
    all_on_call_rcu &= std::string(zuvo_thread_get_name()) == "call_rcu";
    all_with_bzl &= bzl_locked();
    all_in_order &= item->seq == last_seq[item->producer] + 1;
    last_seq[item->producer] = item->seq;
    g_free(item);
    callbacks_run++;
}

TEST(Rcu, CallbacksRunInQueueOrderOnCallRcuWithTheBzl)
{
    constexpr int producers = 4, per_producer = 200;
    last_seq.assign(producers, -1);
    callbacks_run = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([p] {
            for (int i = 0; i < per_producer; i++) {
                Item *item = g_new0(Item, 1);
                item->producer = p;
                item->seq = i;
                call_rcu(item, item_done, rcu);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    drain_call_rcu();
    EXPECT_EQ(callbacks_run.load(), producers * per_producer);
    EXPECT_TRUE(all_on_call_rcu);
    EXPECT_TRUE(all_with_bzl);
    EXPECT_TRUE(all_in_order);
}

// A callback queued while the "call_rcu" thread is busy running an earlier
// one (it has taken the count and reset its event by then) still runs: the
// set of the event is not lost between the thread's reset and its next wait.
TEST(Rcu, CallbackQueuedWhileTheThreadRunsAnotherOneRuns)
{
    struct Step {
        struct rcu_head rcu;
        std::atomic<int> *stage;
    };
    static std::atomic<int> stage;
    stage = 0;
    for (int round = 0; round < 20; round++) {
        stage = 0;
        Step *first = g_new0(Step, 1);
        first->stage = &stage;
        call_rcu1(&first->rcu, [](struct rcu_head *head) {
            Step *self = container_of(head, Step, rcu);
            *self->stage = 1;
            // Busy until the next callback has been queued.
            while (*self->stage != 2) {
                std::this_thread::yield();
            }
            g_free(self);
        });
        while (stage != 1) {
            std::this_thread::yield();
        }
        Step *second = g_new0(Step, 1);
        second->stage = &stage;
        call_rcu1(&second->rcu, [](struct rcu_head *head) {
            Step *self = container_of(head, Step, rcu);
            *self->stage = 3;
            g_free(self);
        });
        stage = 2;
        // No drain: that would queue a callback of its own and set the event
        // again.  The second callback must run on its own account.
        for (int i = 0; i < 5000 && stage != 3; i++) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(stage.load(), 3) << "round " << round;
    }
}

TEST(Rcu, DrainWithTheBzlHeldReturnsWithItHeld)
{
    struct Flagged {
        struct rcu_head rcu;
        std::atomic<bool> *ran;
    };
    std::atomic<bool> ran{false};
    Flagged *f = g_new0(Flagged, 1);
    f->ran = &ran;
    call_rcu1(&f->rcu, [](struct rcu_head *head) {
        Flagged *self = container_of(head, Flagged, rcu);
        *self->ran = true;
        g_free(self);
    });
    bzl_lock();
    drain_call_rcu();
    EXPECT_TRUE(bzl_locked());
    EXPECT_TRUE(ran.load());
    bzl_unlock();
}

TEST(Rcu, GFreeRcuFreesAfterAGracePeriod)
{
    // Big enough to tell from whatever the other threads allocate meanwhile.
    constexpr size_t kPayload = 8 << 20;
    struct Freed {
        struct rcu_head rcu;
        char payload[kPayload];
    };
    std::atomic<bool> inside{false}, leave{false};
    std::thread reader([&] {
        rcu_register_thread();
        rcu_read_lock();
        inside = true;
        while (!leave) {
            std::this_thread::sleep_for(1ms);
        }
        rcu_read_unlock();
        rcu_unregister_thread();
    });
    while (!inside) {
        std::this_thread::sleep_for(1ms);
    }
    size_t before = zuvo_test_live_heap_bytes();
    Freed *f = static_cast<Freed *>(g_malloc0(sizeof(Freed)));
    ASSERT_GE(zuvo_test_live_heap_bytes(), before + kPayload);
    g_free_rcu(f, rcu);
    // The reader that may still see the object holds the grace period open.
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(zuvo_test_live_heap_bytes(), before + kPayload);
    leave = true;
    reader.join();
    drain_call_rcu();
    EXPECT_LT(zuvo_test_live_heap_bytes(), before + kPayload / 2);

    struct Small {
        struct rcu_head rcu;
        char payload[32];
    };
    for (int i = 0; i < 40; i++) {  // past the forcing threshold too
        Small *small = g_new0(Small, 1);
        g_free_rcu(small, rcu);
    }
    drain_call_rcu();  // the address sanitizer build reports leaks
}

TEST(Rcu, ForceNotifiersRunWhileDraining)
{
    static std::atomic<int> forced;
    static std::atomic<bool> leave;
    forced = 0;
    leave = false;
    std::atomic<bool> inside{false};
    std::thread reader([&] {
        rcu_register_thread();
        Notifier n;
        n.notify = [](Notifier *, void *) {
            forced++;
            leave = true;
        };
        rcu_add_force_rcu_notifier(&n);
        rcu_read_lock();
        inside = true;
        while (!leave) {
            std::this_thread::yield();
        }
        rcu_read_unlock();
        rcu_remove_force_rcu_notifier(&n);
        rcu_unregister_thread();
    });
    while (!inside) {
        std::this_thread::yield();
    }
    drain_call_rcu();
    reader.join();
    EXPECT_GE(forced.load(), 1);
}

struct Elem {
    struct rcu_head rcu;
    int value = 0;
    ZLIST_ENTRY(Elem) node = {};
    ZTAILQ_ENTRY(Elem) tnode = {};
};

void elem_free(Elem *e)
{
    e->value = -1;
    delete e;
}

// One writer inserts and removes elements while readers walk both lists;
// removed elements are freed after a grace period.
TEST(RcuQueue, ReadersWalkWhileAWriterEdits)
{
    static ZLIST_HEAD(, Elem) list;
    static ZTAILQ_HEAD(, Elem) tailq;
    ZLIST_INIT(&list);
    ZTAILQ_INIT(&tailq);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            rcu_register_thread();
            while (!stop) {
                WITH_RCU_READ_LOCK_GUARD() {
                    Elem *e;
                    ZLIST_FOREACH_RCU(e, &list, node) {
                        EXPECT_GE(e->value, 0);
                    }
                    ZTAILQ_FOREACH_RCU(e, &tailq, tnode) {
                        EXPECT_GE(e->value, 0);
                    }
                }
            }
            rcu_unregister_thread();
        });
    }
    std::vector<Elem *> live;
    for (int i = 0; i < 2000; i++) {
        if (live.size() < 16) {
            Elem *e = new Elem;
            e->value = i;
            ZLIST_INSERT_HEAD_RCU(&list, e, node);
            ZTAILQ_INSERT_TAIL_RCU(&tailq, e, tnode);
            live.push_back(e);
        } else {
            Elem *e = live[i % live.size()];
            live.erase(live.begin() + i % live.size());
            ZLIST_REMOVE_RCU(e, node);
            ZTAILQ_REMOVE_RCU(&tailq, e, tnode);
            call_rcu(e, elem_free, rcu);
        }
    }
    stop = true;
    for (auto &t : readers) {
        t.join();
    }
    drain_call_rcu();
    int n = 0;
    Elem *e;
    ZTAILQ_FOREACH(e, &tailq, tnode) {
        n++;
    }
    EXPECT_EQ(n, (int)live.size());
    for (Elem *x : live) {
        delete x;
    }
}

} // namespace
