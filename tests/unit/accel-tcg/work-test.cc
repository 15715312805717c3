// Several vCPU threads running the test guest: safe work, waiting for
// queued work, exclusive sections and their nesting, vCPUs starting during
// a section, flushes requested twice, and a discarded queue's waiters.
#include "engine-fixture.h"
#include "test-target-mem.h"

#include "system/bzl.h"
#include "system/cpus.h"
#include "util/atomic.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

// Waits up to ten seconds for PRED, a generous bound on a loaded machine.
template <typename Pred> static bool eventually(Pred pred)
{
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(100us);
    }
    return true;
}

class VcpuThreadsTest : public EngineTest
{
  protected:
    static constexpr int N = 4;

    void TearDown() override
    {
        stop_all();
        for (TestCPU *c : vcpus) {
            test_cpu_free(c);
        }
        counters().clear();
        EngineTest::TearDown();
    }

    // A vCPU spinning in "a: r2 += 1; [r3] = r2; jmp a" until it is told
    // to halt.
    TestCPU *spinner(uint32_t origin)
    {
        TestCPU *c = test_cpu_new();
        TestProg p(origin);
        p.label("a");
        test_prog_count(p, 2, 3);
        p.jmp("a");
        p.load();
        c->env.pc = origin;
        set_counter(c, origin);
        vcpus.push_back(c);
        return c;
    }
    // C's loop keeps its count at R3, a zeroed word on a page away from the
    // code at ORIGIN (a store there would end the loop's block).
    static void set_counter(TestCPU *c, uint32_t origin)
    {
        uint32_t at = origin + 0x8000, zero = 0;
        test_guest_write(at, &zero, sizeof zero);
        c->env.regs[3] = at;
        counters()[c] = at;
    }
    static std::map<TestCPU *, uint32_t> &counters()
    {
        static std::map<TestCPU *, uint32_t> m;
        return m;
    }
    // Returns once the thread has made itself the vCPU's thread, or has
    // already run the vCPU to its end: a short program may end before this
    // thread looks again on a loaded machine, and the flag is cleared then.
    void start_thread(TestCPU *c)
    {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        threads.emplace_back([c, ended] {
            test_cpu_run(c);
            ended->store(true, std::memory_order_release);
        });
        ASSERT_TRUE(eventually([&] {
            return c->thread_ready.load(std::memory_order_acquire) ||
                   ended->load(std::memory_order_acquire);
        })) << "the vCPU thread neither started nor ended";
    }
    void stop_all()
    {
        bzl_lock();
        for (TestCPU *c : vcpus) {
            cpu_interrupt(test_cs(c), 0x20); // halt request
        }
        bzl_unlock();
        for (std::thread &t : threads) {
            t.join();
        }
        threads.clear();
    }
    // The count as the guest stored it: a running vCPU's registers in env
    // are not kept up to date.
    static uint32_t progress(TestCPU *c) { return test_read_count(counters().at(c)); }
    bool runs(TestCPU *c)
    {
        uint32_t p0 = progress(c);
        return eventually([&] { return progress(c) != p0; });
    }
    bool stays(TestCPU *c)
    {
        uint32_t p0 = progress(c);
        std::this_thread::sleep_for(20ms);
        return progress(c) == p0;
    }
    // Runs FN on a thread of its own as vCPU SELF (not running guest code).
    static void as_vcpu(TestCPU *self, const std::function<void()> &fn)
    {
        std::thread([&] {
            current_cpu = test_cs(self);
            fn();
            current_cpu = nullptr;
        }).join();
    }

    std::vector<TestCPU *> vcpus;
    std::vector<std::thread> threads;
};

static std::atomic<int> safe_runs, safe_violations;

TEST_F(VcpuThreadsTest, SafeWorkRunsWithNoVcpuInGuestCode)
{
    // Every vCPU queues safe work from its guest code 100 times.
    safe_runs = 0;
    safe_violations = 0;
    // The running flag may be set for a moment by a vCPU that is about to
    // wait at cpu_exec_start; what must not happen is guest progress.
    static std::vector<TestCPU *> *all;
    all = &vcpus;
    test_safe_work = [](CPUState *) {
        std::vector<uint32_t> before;
        for (TestCPU *c : *all) {
            before.push_back(progress(c));
        }
        std::this_thread::sleep_for(200us);
        for (size_t i = 0; i < all->size(); i++) {
            if (progress((*all)[i]) != before[i]) {
                safe_violations++;
            }
        }
        safe_runs++;
    };
    for (int i = 0; i < N; i++) {
        TestCPU *c = test_cpu_new();
        TestProg p(0x10000 + 0x1000 * i);
        p.movi(0, 100).label("a");
        test_prog_count(p, 2, 3);
        p.work().dec(0).jnz(0, "a").hlt();
        p.load();
        c->env.pc = p.origin();
        set_counter(c, p.origin());
        vcpus.push_back(c);
    }
    for (TestCPU *c : vcpus) {
        start_thread(c);
    }
    for (std::thread &t : threads) {
        t.join();
    }
    threads.clear();
    EXPECT_EQ(safe_runs, N * 100);
    EXPECT_EQ(safe_violations, 0);
    for (TestCPU *c : vcpus) {
        EXPECT_EQ(c->env.regs[2], 100u);
        EXPECT_EQ(progress(c), 100u);
    }
}

TEST_F(VcpuThreadsTest, SafeWorkStopsTheOthersMidLoop)
{
    // All vCPUs exist before any runs, as on a machine.
    for (int i = 0; i < N; i++) {
        spinner(0x20000 + 0x1000 * i);
    }
    for (TestCPU *c : vcpus) {
        start_thread(c);
    }
    for (TestCPU *c : vcpus) {
        ASSERT_TRUE(runs(c));
    }
    static std::atomic<bool> frozen, finished;
    static std::vector<TestCPU *> *all;
    all = &vcpus;
    frozen = false;
    finished = false;
    async_safe_run_on_cpu(
        test_cs(vcpus[0]),
        [](CPUState *, run_on_cpu_data) {
            std::vector<uint32_t> before;
            for (TestCPU *c : *all) {
                before.push_back(progress(c));
            }
            std::this_thread::sleep_for(20ms);
            bool same = true;
            for (size_t i = 0; i < all->size(); i++) {
                same &= progress((*all)[i]) == before[i];
            }
            frozen = same;
            finished = true;
        },
        RUN_ON_CPU_NULL);
    ASSERT_TRUE(eventually([] { return finished.load(); }));
    EXPECT_TRUE(frozen) << "no guest code ran during the safe work";
    for (TestCPU *c : vcpus) {
        EXPECT_TRUE(runs(c)) << "and all of it runs on afterwards";
    }
}

TEST_F(VcpuThreadsTest, RunOnCpuReturnsAfterTheWorkRan)
{
    TestCPU *c = spinner(0x30000);
    start_thread(c);
    ASSERT_TRUE(runs(c));
    static std::atomic<int> ran;
    static std::atomic<bool> on_vcpu;
    ran = 0;
    bzl_lock();
    for (int i = 0; i < 20; i++) {
        run_on_cpu(
            test_cs(c),
            [](CPUState *cpu, run_on_cpu_data) {
                std::this_thread::sleep_for(1ms);
                on_vcpu = zuvo_cpu_is_self(cpu);
                ran++;
            },
            RUN_ON_CPU_NULL);
        EXPECT_EQ(ran, i + 1);
        EXPECT_TRUE(on_vcpu);
    }
    bzl_unlock();
}

TEST_F(VcpuThreadsTest, NestedSectionsNeedAsManyEnds)
{
    TestCPU *worker = spinner(0x40000);
    TestCPU *self = test_cpu_new();
    vcpus.push_back(self);
    start_thread(worker);
    ASSERT_TRUE(runs(worker));
    as_vcpu(self, [&] {
        start_exclusive();
        start_exclusive();
        start_exclusive();
        EXPECT_TRUE(stays(worker));
        end_exclusive();
        end_exclusive();
        EXPECT_TRUE(stays(worker)) << "still inside the outermost section";
        end_exclusive();
    });
    EXPECT_TRUE(runs(worker));
}

TEST_F(VcpuThreadsTest, AVcpuStartingDuringASectionWaitsForItsEnd)
{
    TestCPU *late = spinner(0x50000);
    TestCPU *self = test_cpu_new();
    vcpus.push_back(self);
    std::atomic<bool> in_section{false}, leave{false};
    std::thread section([&] {
        current_cpu = test_cs(self);
        start_exclusive();
        in_section = true;
        while (!leave) {
            std::this_thread::sleep_for(1ms);
        }
        end_exclusive();
        current_cpu = nullptr;
    });
    ASSERT_TRUE(eventually([&] { return in_section.load(); }));
    start_thread(late);
    EXPECT_TRUE(stays(late));
    EXPECT_EQ(progress(late), 0u) << "no instruction ran";
    leave = true;
    section.join();
    EXPECT_TRUE(runs(late));
}

TEST_F(VcpuThreadsTest, TwoQueuedFlushesFlushOnce)
{
    TestCPU *a = test_cpu_new(), *b = test_cpu_new();
    vcpus.push_back(a);
    vcpus.push_back(b);
    uint32_t flushes = tb_flush_count_get();
    queue_tb_flush(test_cs(a));
    queue_tb_flush(test_cs(b));
    for (TestCPU *c : {a, b}) {
        as_vcpu(c, [c] { process_queued_cpu_work(test_cs(c)); });
    }
    EXPECT_EQ(tb_flush_count_get(), flushes + 1);
    EXPECT_EQ(tb_htable_count(), 0u);
}

// A full buffer without the JIT as the accelerator stops with the reason
// instead of failing to translate for ever.
TEST(VcpuThreadsDeathTest, AFlushWithoutTheAcceleratorIsRefused)
{
    EXPECT_DEATH(
        {
            test_target_init();
            TestCPU *c = test_cpu_new();
            tcg_allowed = false;
            queue_tb_flush(test_cs(c));
        },
        "queue_tb_flush: the code buffer is full, but the JIT is not the accelerator");
}

TEST_F(VcpuThreadsTest, DiscardingAQueueWakesTheCallerWaitingOnIt)
{
    // A vCPU thread that never gets to run its queue.
    TestCPU *c = test_cpu_new();
    vcpus.push_back(c);
    std::atomic<bool> thread_set{false}, done{false};
    std::thread vcpu_thread([&] {
        static thread_local ZuvoThread self;
        zuvo_thread_get_self(&self);
        test_cs(c)->thread = &self;
        thread_set = true;
        while (!done) {
            std::this_thread::sleep_for(1ms);
        }
        test_cs(c)->thread = nullptr;
    });
    ASSERT_TRUE(eventually([&] { return thread_set.load(); }));
    static std::atomic<bool> ran;
    ran = false;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        bzl_lock();
        run_on_cpu(
            test_cs(c), [](CPUState *, run_on_cpu_data) { ran = true; }, RUN_ON_CPU_NULL);
        bzl_unlock();
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return !cpu_work_queue_empty(test_cs(c)); }));
    free_queued_cpu_work(test_cs(c));
    bool woke = eventually([&] { return returned.load(); });
    EXPECT_TRUE(woke) << "the waiter was woken";
    EXPECT_FALSE(ran) << "the discarded work did not run";
    if (woke) {
        caller.join();
    } else {
        caller.detach();
    }
    done = true;
    vcpu_thread.join();
}

TEST_F(VcpuThreadsTest, TheAtomicStepRunsOneInstructionAlone)
{
    TestCPU *worker = spinner(0x60000);
    start_thread(worker);
    ASSERT_TRUE(runs(worker));
    TestProg p(0x61000);
    p.addi(2, 7).addi(2, 7).hlt();
    p.load();
    cpu->env.pc = p.origin();
    std::thread([&] {
        test_thread_register();
        current_cpu = cs;
        cpu_exec_step_atomic(cs);
        current_cpu = nullptr;
    }).join();
    EXPECT_EQ(cpu->env.regs[2], 7u);
    EXPECT_EQ(cpu->env.pc, p.origin() + 3);
    EXPECT_FALSE(cs->running);
    EXPECT_EQ(cs->exclusive_context_count, 0);
    EXPECT_TRUE(runs(worker)) << "the others resume";
}
