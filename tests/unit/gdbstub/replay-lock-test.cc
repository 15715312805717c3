// Work run on a vCPU from the main loop of a replay: a snapshot load of a
// reverse step or continue resets devices, and some reset through
// run_on_cpu while the main loop holds the replay mutex, which a vCPU
// thread takes before the BZL on its way to its queue.
#include "gdb-fixture.h"
#include "accel/tcg/cpu-work.h"
#include "hw/core/cpu.h"
#include "replay/replay-internal.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST_F(GdbTest, RunOnCpuUnderReplayLetsTheReplayMutexGoWhileItWaits)
{
    // This thread takes the first ticket, as the main loop holds the mutex.
    replay_mode = REPLAY_MODE_RECORD;
    replay_mutex_init();
    ASSERT_TRUE(replay_mutex_locked());
    CPUState *cpu = &cpu0->parent_obj;

    // Once it has run what was queued, the vCPU thread stops at the replay
    // mutex on its way to its next pass.
    unsigned long before = replay_mutex_tickets_drawn();
    async_run_on_cpu(
        cpu, [](CPUState *, run_on_cpu_data) {}, RUN_ON_CPU_NULL);
    bzl_unlock();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (replay_mutex_tickets_drawn() == before && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100us);
    }
    bzl_lock();
    ASSERT_NE(replay_mutex_tickets_drawn(), before) << "the vCPU thread never asked for the mutex";

    std::atomic<bool> returned{false};
    std::thread watchdog([&returned] {
        auto limit = std::chrono::steady_clock::now() + 20s;
        while (!returned.load()) {
            if (std::chrono::steady_clock::now() > limit) {
                fprintf(stderr, "run_on_cpu waits for ever for a vCPU thread held at the "
                                "replay mutex\n");
                _exit(1);
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    static std::atomic<int> ran;
    ran = 0;
    run_on_cpu(
        cpu, [](CPUState *, run_on_cpu_data) { ran++; }, RUN_ON_CPU_NULL);
    returned = true;
    watchdog.join();
    EXPECT_EQ(ran, 1);
    // Taken back in the lock order.
    EXPECT_TRUE(replay_mutex_locked());
    EXPECT_TRUE(bzl_locked());
    replay_mutex_unlock();
    replay_mode = REPLAY_MODE_NONE;
}
