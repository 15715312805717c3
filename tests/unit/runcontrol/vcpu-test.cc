// vCPU control against a fake accelerator whose threads follow the
// one-thread-per-vCPU protocol: run "guest code" (sleep until kicked out)
// while they may run, otherwise wait at the wait point.  Pause, resume,
// kicks, stops from a vCPU thread, queued work and the BZL's own checks.
#include "fixture.h"
#include "accel/tcg/cpu-work.h"
#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "util/atomic.h"
#include "util/thread.h"
#include "util/timer.h"

#include <memory>

namespace
{

struct FakeVcpu {
    CPUState cpu;
    ZuvoThread thread;
    ZuvoCond halt_cond;
    ZuvoSemaphore sem;
    // Written by the test under the BZL: the next time the vCPU leaves
    // guest code it halts, or calls vm_stop.
    bool halt_next = false;
    bool stop_machine_next = false;
    std::atomic<int> guest_runs{0};
};

void *fake_vcpu_thread(void *opaque)
{
    FakeVcpu *v = static_cast<FakeVcpu *>(opaque);
    CPUState *cpu = &v->cpu;
    bzl_lock();
    current_cpu = cpu;
    cpu_thread_signal_created(cpu);
    do {
        if (cpu_can_run(cpu)) {
            bzl_unlock();
            v->guest_runs++;
            // Guest code runs until something forces it out.
            while (!zatomic_read(&cpu->exit_request)) {
                zuvo_sem_wait(cpu->sem);
            }
            bzl_lock();
            if (v->halt_next) {
                v->halt_next = false;
                cpu->halted = true;
            }
            if (v->stop_machine_next) {
                v->stop_machine_next = false;
                vm_stop(RUN_STATE_PAUSED);
            }
        }
        zuvo_process_cpu_events(cpu);
    } while (!cpu->unplug || cpu_can_run(cpu));
    cpu_thread_signal_destroyed(cpu);
    bzl_unlock();
    return nullptr;
}

void fake_create_vcpu_thread(CPUState *cpu)
{
    FakeVcpu *v = reinterpret_cast<FakeVcpu *>(cpu);
    zuvo_cond_init(&v->halt_cond);
    zuvo_sem_init(&v->sem, 0);
    cpu->halt_cond = &v->halt_cond;
    cpu->sem = &v->sem;
    cpu->thread = &v->thread;
    zuvo_thread_create(&v->thread, "CPU/FAKE", fake_vcpu_thread, v, ZUVO_THREAD_JOINABLE);
}

void fake_handle_interrupt(CPUState *cpu, int mask)
{
    generic_handle_interrupt(cpu, mask);
}

const AccelOpsClass fake_ops = [] {
    AccelOpsClass ops;
    ops.create_vcpu_thread = fake_create_vcpu_thread;
    ops.handle_interrupt = fake_handle_interrupt;
    return ops;
}();

static_assert(offsetof(FakeVcpu, cpu) == 0);

// Lets the vCPU threads run for US microseconds without this thread's BZL.
static void release_bzl_for(int us)
{
    bzl_unlock();
    g_usleep(us);
    bzl_lock();
}

static void wait_for_guest_run(FakeVcpu &v, int runs)
{
    while (v.guest_runs == runs) {
        release_bzl_for(100);
    }
}

class VcpuTest : public RunControlTest
{
  protected:
    std::vector<std::unique_ptr<FakeVcpu>> vcpus;

    void SetUp() override
    {
        RunControlTest::SetUp();
        cpus_register_accel(&fake_ops);
    }

    void start_vcpus(int n)
    {
        for (int i = 0; i < n; i++) {
            vcpus.push_back(std::make_unique<FakeVcpu>());
            cpu_list_add(&vcpus.back()->cpu);
            zuvo_init_vcpu(&vcpus.back()->cpu);
        }
    }

    void TearDown() override
    {
        for (auto &v : vcpus) {
            cpu_remove_sync(&v->cpu);
            cpu_list_remove(&v->cpu);
            zuvo_sem_destroy(&v->sem);
            zuvo_cond_destroy(&v->halt_cond);
        }
        vcpus.clear();
        cpus_unregister_accel_for_test();
        RunControlTest::TearDown();
    }

    // One vCPU, halted with the given poll window and idle.  It first runs
    // guest code, so that its wait for the start is over and does not set the
    // window after this.
    FakeVcpu &halted_vcpu(int64_t window)
    {
        start_vcpus(1);
        vm_start();
        FakeVcpu &v = *vcpus[0];
        wait_for_guest_run(v, 0);
        v.cpu.halt_poll_ns = window;
        v.halt_next = true;
        cpu_exit(&v.cpu);
        while (!v.cpu.halted || !cpu_thread_is_idle(&v.cpu)) {
            release_bzl_for(100);
        }
        return v;
    }

    bool all_stopped()
    {
        for (auto &v : vcpus) {
            if (!v->cpu.stopped) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(VcpuTest, NewVcpusStartStoppedAndGetTheNextFreeIndex)
{
    start_vcpus(3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(vcpus[i]->cpu.cpu_index, i);
        EXPECT_TRUE(vcpus[i]->cpu.created);
        EXPECT_TRUE(vcpus[i]->cpu.stopped);
    }
    EXPECT_EQ(zuvo_get_cpu(2), &vcpus[2]->cpu);
    // An index freed in the middle is not reused: the next is one above
    // the highest.
    cpu_list_remove(&vcpus[1]->cpu);
    EXPECT_EQ(vcpus[1]->cpu.cpu_index, UNASSIGNED_CPU_INDEX);
    CPUState extra;
    cpu_list_add(&extra);
    EXPECT_EQ(extra.cpu_index, 3);
    cpu_list_remove(&extra);
    cpu_list_add(&vcpus[1]->cpu);
    EXPECT_EQ(vcpus[1]->cpu.cpu_index, 3);
}

TEST_F(VcpuTest, ResumeOnlyWhileRunning)
{
    start_vcpus(2);
    drive_runstate_to(RUN_STATE_PAUSED);
    resume_all_vcpus();
    EXPECT_TRUE(all_stopped()) << "paused: nothing restarts";
    vm_start();
    for (auto &v : vcpus) {
        EXPECT_FALSE(v->cpu.stopped);
    }
    vm_stop(RUN_STATE_PAUSED);
    EXPECT_TRUE(all_stopped());
}

TEST_F(VcpuTest, PauseWakesAHaltedVcpu)
{
    start_vcpus(1);
    vm_start();
    FakeVcpu &v = *vcpus[0];
    // Make it halt: it leaves guest code and sleeps at its wait point.
    v.halt_next = true;
    cpu_exit(&v.cpu);
    while (!v.cpu.halted || !cpu_thread_is_idle(&v.cpu)) {
        zuvo_cond_timedwait_bzl(&v.halt_cond, 10);
    }
    pause_all_vcpus();
    EXPECT_TRUE(v.cpu.stopped);
    EXPECT_FALSE(v.cpu.stop);
    // A halted vCPU with work pending is not idle; one without is.
    v.cpu.halted = true;
    resume_all_vcpus();
    EXPECT_TRUE(cpu_thread_is_idle(&v.cpu));
    v.cpu.halted = false;
}

TEST_F(VcpuTest, VmStopOnAVcpuThreadStopsOnlyThatVcpuAtOnce)
{
    start_vcpus(2);
    vm_start();
    vcpus[0]->stop_machine_next = true;
    cpu_exit(&vcpus[0]->cpu);
    // The vCPU posts a stop request and stops itself; the machine still runs.
    while (!vcpus[0]->cpu.stopped) {
        bzl_unlock();
        g_usleep(1000);
        bzl_lock();
    }
    EXPECT_TRUE(runstate_is_running());
    EXPECT_FALSE(vcpus[1]->cpu.stopped);
    int status;
    EXPECT_FALSE(main_loop_should_exit(&status));
    EXPECT_TRUE(runstate_check(RUN_STATE_PAUSED));
    EXPECT_TRUE(all_stopped());
}

TEST_F(VcpuTest, RunOnCpuRunsOnTheVcpuThread)
{
    start_vcpus(2);
    vm_start();
    static CPUState *ran_on;
    static bool had_bzl;
    auto fn = [](CPUState *cpu, run_on_cpu_data) {
        ran_on = zuvo_cpu_is_self(cpu) ? cpu : nullptr;
        had_bzl = bzl_locked();
    };
    run_on_cpu(&vcpus[1]->cpu, fn, RUN_ON_CPU_NULL);
    EXPECT_EQ(ran_on, &vcpus[1]->cpu);
    EXPECT_TRUE(had_bzl);
    // Also while the vCPU is stopped: its wait point runs the queue.
    vm_stop(RUN_STATE_PAUSED);
    ran_on = nullptr;
    run_on_cpu(&vcpus[0]->cpu, fn, RUN_ON_CPU_NULL);
    EXPECT_EQ(ran_on, &vcpus[0]->cpu);

    static std::atomic<int> async_runs;
    for (int i = 0; i < 10; i++) {
        async_run_on_cpu(
            &vcpus[0]->cpu, [](CPUState *, run_on_cpu_data) { async_runs++; }, RUN_ON_CPU_NULL);
    }
    run_on_cpu(
        &vcpus[0]->cpu, [](CPUState *, run_on_cpu_data) {}, RUN_ON_CPU_NULL);
    EXPECT_EQ(async_runs, 10) << "queued work runs in order before later work";
}

TEST_F(VcpuTest, InterruptsAreRecordedAndKickTheVcpu)
{
    start_vcpus(1);
    vm_start();
    int runs = vcpus[0]->guest_runs;
    cpu_interrupt(&vcpus[0]->cpu, 0x2);
    EXPECT_EQ(vcpus[0]->cpu.interrupt_request & 0x2, 0x2u);
    // The kick ends the current guest run; the vCPU enters guest code again.
    while (vcpus[0]->guest_runs == runs) {
        bzl_unlock();
        g_usleep(1000);
        bzl_lock();
    }
}

// The idle-wait poll window: grows from nothing while waits end soon after
// it (up to the most it may be), stays while a poll caught the wake-up and
// halves after a wait longer than the most, down to nothing.
TEST(HaltPollWindow, GrowsKeepsAndShrinks)
{
    constexpr int64_t us = 1000;
    struct Case {
        int64_t window, waited, next;
    } cases[] = {
        {0, 50 * us, 10 * us},      // a short wait starts polling
        {0, 0, 0},                  // a wait that did not sleep starts nothing
        {10 * us, 50 * us, 20 * us}, // the poll was too short: doubled
        {160 * us, 190 * us, 200 * us}, // doubling stops at the most
        {200 * us, 200 * us, 200 * us}, // a wait of exactly the most still counts as short
        {200 * us, 150 * us, 200 * us}, // the poll caught it: kept
        {40 * us, 5 * us, 40 * us},
        {200 * us, 201 * us, 100 * us}, // longer than the most: halved
        {200 * us, 4000 * us, 100 * us},
        {15 * us, 1000 * us, 0},        // halved below the start: off
        {0, 1000 * us, 0},              // an idle guest never starts polling
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cpu_halt_poll_next(c.window, c.waited), c.next)
            << "window " << c.window << " waited " << c.waited;
    }
}

// A poll window that never ends by itself: only the kick, seen without the
// BZL (which this thread holds while it kicks), ends the wait.
TEST_F(VcpuTest, AKickEndsAnIdlePollAndTheBzlIsFreeMeanwhile)
{
    FakeVcpu &v = halted_vcpu(INT64_MAX / 4);
    int runs = v.guest_runs;
    // The vCPU polls without the BZL: this thread can take it and back.
    release_bzl_for(2000);
    EXPECT_EQ(v.guest_runs, runs) << "nothing woke the vCPU";
    v.cpu.halted = false;
    zuvo_cpu_kick(&v.cpu);
    wait_for_guest_run(v, runs);
}

// A poll that ends with nothing to do falls back to sleeping; a kick then
// still wakes the vCPU, and the long wait halves the window.
TEST_F(VcpuTest, AnIdlePollThatTimesOutSleepsAndStillWakes)
{
    constexpr int64_t window = 200 * 1000;
    FakeVcpu &v = halted_vcpu(window);
    int runs = v.guest_runs;
    release_bzl_for(5000);
    EXPECT_EQ(v.guest_runs, runs);
    // A kick with the vCPU still idle changes nothing.
    zuvo_cpu_kick(&v.cpu);
    release_bzl_for(1000);
    EXPECT_EQ(v.guest_runs, runs) << "a spurious kick must not end the idle wait";
    v.cpu.halted = false;
    zuvo_cpu_kick(&v.cpu);
    wait_for_guest_run(v, runs);
    EXPECT_EQ(v.cpu.halt_poll_ns, window / 2);
}

// A virtual-clock timer due sooner than the main loop's millisecond grain:
// the idle vCPU waits for its deadline and then wakes the timer's loop (the
// notify callback of its list), never before the deadline, and one already
// past its deadline when the vCPU goes idle at once; a timer due later is
// left to the loop's own wait and wakes nothing.
struct DueWatch {
    std::atomic<int> wakes{0};
    std::atomic<int64_t> at{-1};
};

TEST_F(VcpuTest, AnIdleVcpuWakesTheLoopOfATimerDueWithinTheMillisecond)
{
    start_vcpus(1);
    vm_start();
    FakeVcpu &v = *vcpus[0];
    wait_for_guest_run(v, 0);
    v.cpu.halt_poll_ns = 0;
    struct Case {
        int64_t due_ns;
        bool woken;
    } cases[] = {{0, true}, {300 * 1000, true}, {900 * 1000, true}, {20 * SCALE_MS, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.due_ns);
        DueWatch w;
        ZUVOTimerListGroup tlg;
        timerlistgroup_init(
            &tlg,
            [](void *opaque, ZUVOClockType type) {
                if (type == ZUVO_CLOCK_VIRTUAL) {
                    DueWatch *dw = static_cast<DueWatch *>(opaque);
                    dw->at = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
                    dw->wakes++;
                }
            },
            &w);
        ZUVOTimer *t = timer_new_full(
            &tlg, ZUVO_CLOCK_VIRTUAL, SCALE_NS, 0, [](void *) {}, nullptr);
        int64_t expire = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + c.due_ns;
        timer_mod(t, expire);
        w.wakes = 0; // arming it told the loop once
        int runs = v.guest_runs;
        v.halt_next = true;
        cpu_exit(&v.cpu);
        while (!v.cpu.halted || !cpu_thread_is_idle(&v.cpu)) {
            release_bzl_for(20);
        }
        if (c.woken) {
            for (int i = 0; i < 20000 && w.wakes == 0; i++) {
                release_bzl_for(100);
            }
            ASSERT_GE(w.wakes.load(), 1) << "the idle vCPU never woke the timer's loop";
            EXPECT_GE(w.at.load(), expire) << "woken before the deadline";
        } else {
            release_bzl_for(5000);
            EXPECT_EQ(w.wakes.load(), 0);
        }
        EXPECT_EQ(v.guest_runs, runs) << "the wake-up is the loop's, not the vCPU's";
        v.cpu.halted = false;
        zuvo_cpu_kick(&v.cpu);
        wait_for_guest_run(v, runs);
        timer_free(t);
        timerlistgroup_deinit(&tlg);
    }
}

// A vCPU that starts an idle wait tells the idle notifiers, with the BZL
// held and itself as data; a removed notifier hears nothing more.
struct IdleWatch {
    Notifier n = {};
    std::atomic<int> calls{0};
    std::atomic<void *> cpu{nullptr};
    std::atomic<bool> locked{false};
};

TEST_F(VcpuTest, GoingIdleNotifiesTheIdleNotifiers)
{
    IdleWatch w;
    w.n.notify = [](Notifier *n, void *data) {
        IdleWatch *iw = container_of(n, IdleWatch, n);
        iw->cpu = data;
        iw->locked = bzl_locked();
        iw->calls++;
    };
    cpu_idle_notifier_add(&w.n);
    FakeVcpu &v = halted_vcpu(0);
    EXPECT_GE(w.calls.load(), 1);
    EXPECT_EQ(w.cpu.load(), &v.cpu);
    EXPECT_TRUE(w.locked.load());
    cpu_idle_notifier_remove(&w.n);
    int calls = w.calls;
    int runs = v.guest_runs;
    v.cpu.halted = false;
    zuvo_cpu_kick(&v.cpu);
    wait_for_guest_run(v, runs);
    v.halt_next = true;
    cpu_exit(&v.cpu);
    while (!v.cpu.halted || !cpu_thread_is_idle(&v.cpu)) {
        release_bzl_for(100);
    }
    release_bzl_for(1000);
    EXPECT_EQ(w.calls.load(), calls);
}

// Many pause/resume rounds with kicks in between across four vCPU
// threads: a lost wake-up leaves the test hanging.
TEST_F(VcpuTest, ManyKickPauseResumeCyclesLoseNoWakeUp)
{
    int cycles = 100000;
    if (const char *s = getenv("ZUVO_TEST_VCPU_CYCLES")) {
        cycles = atoi(s);
    }
    start_vcpus(4);
    vm_start();
    for (int i = 0; i < cycles; i++) {
        FakeVcpu &v = *vcpus[i % 4];
        zuvo_cpu_kick(&v.cpu);
        if (i % 7 == 0) {
            v.halt_next = true;
            cpu_exit(&v.cpu);
        }
        pause_all_vcpus();
        ASSERT_TRUE(all_stopped()) << "cycle " << i;
        for (auto &w : vcpus) {
            w->cpu.halted = false;
        }
        resume_all_vcpus();
    }
}

TEST_F(VcpuTest, HardwareErrorDumpsEveryVcpuAndAborts)
{
    static CPUClass dumping;
    dumping.dump_state = [](CPUState *cpu, FILE *f, int flags) {
        fprintf(f, "regs of %d flags %#x\n", cpu->cpu_index, flags);
    };
    CPUState a, b;
    a.cc = &dumping;
    b.cc = &dumping;
    cpu_list_add(&a);
    cpu_list_add(&b);
    EXPECT_DEATH(hw_error("bad register %d", 5),
                 "zuvo: hardware error: bad register 5\nCPU #0:\nregs of 0 flags 0x20000\n"
                 "CPU #1:\nregs of 1 flags 0x20000\n");
    cpu_list_remove(&a);
    cpu_list_remove(&b);
}

using CpuListDeathTest = RunControlTest;

// Each case in a fresh process: whether indexes were ever assigned
// automatically is a property of the process.
TEST_F(CpuListDeathTest, IndexesAfterExplicitOnesAndNoMixingAfterwards)
{
    auto after_explicit = [] {
        CPUState a, b, c;
        a.cpu_index = 0;
        b.cpu_index = 3;
        cpu_list_add(&a);
        cpu_list_add(&b);
        cpu_list_add(&c);
        fprintf(stderr, "index %d\n", c.cpu_index);
        _exit(0);
    };
    EXPECT_EXIT(after_explicit(), testing::ExitedWithCode(0), "index 4");
    auto explicit_after_auto = [] {
        CPUState a, b;
        cpu_list_add(&a);
        b.cpu_index = 7;
        cpu_list_add(&b);
    };
    EXPECT_DEATH(explicit_after_auto(), "!cpu_index_auto_assigned");
}

using BzlDeathTest = RunControlTest;

TEST_F(BzlDeathTest, TakingItTwiceAborts)
{
    EXPECT_DEATH(bzl_lock(), "!bzl_locked\\(\\)");
}

TEST_F(BzlDeathTest, ReleasingItWhileBlockedAborts)
{
    EXPECT_DEATH(
        {
            bzl_block_unlock(true);
            bzl_unlock();
        },
        "!bzl_unlock_blocked");
    bzl_block_unlock(true);
    bzl_block_unlock(true);
    bzl_block_unlock(false);
    bzl_block_unlock(false);
    EXPECT_DEATH(bzl_block_unlock(false), "== increase");
}

TEST_F(BzlDeathTest, RegisteringAnIncompleteAcceleratorAborts)
{
    AccelOpsClass ops;
    EXPECT_DEATH(cpus_register_accel(&ops), "create_vcpu_thread");
    ops.create_vcpu_thread = fake_create_vcpu_thread;
    EXPECT_DEATH(cpus_register_accel(&ops), "handle_interrupt");
    EXPECT_DEATH(bzl_mock_lock(nullptr, __FILE__, __LINE__),
                 "This function should be used only from tests");
}

} // namespace
