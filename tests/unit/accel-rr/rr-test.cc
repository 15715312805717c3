// The round-robin vCPU thread, in a process of its own (the thread and its
// kick timer are the process's).  One vCPU runs without a kick timer; with
// three, the timer gives each its turn and all progress.  Unplugged vCPUs
// leave the thread one by one, and it ends with the last.
#include "accel-jit/jit-fixture.h"
#include "test-util.h"

namespace
{

TEST_F(JitTest, RoundRobinRunsAllVcpusOnOneThread)
{
    ASSERT_TRUE(object_property_set_str(OBJECT(accel), "thread", "single", &error_abort));
    attach(3);
    EXPECT_FALSE(zuvo_tcg_mttcg_enabled());
    load_loop();
    TestCPU *first = add_vcpu();
    EXPECT_EQ(thread_names().count("ALL CPUs/TCG"), 1u);
    EXPECT_EQ(tcg_cflags(test_cs(first)) & CF_MULTI_THREADED, 0u);
    start_machine();
    ASSERT_TRUE(all_progress(1000));
    EXPECT_FALSE(rr_kick_timer_created()) << "one vCPU needs no kick timer";

    pause_all_vcpus();
    add_vcpu();
    add_vcpu();
    for (TestCPU *c : vcpus) {
        CPUState *cs = test_cs(c);
        EXPECT_EQ(cs->thread, test_cs(first)->thread) << cs->cpu_index;
        EXPECT_EQ(cs->thread_id, test_cs(first)->thread_id) << cs->cpu_index;
        EXPECT_EQ(tcg_cflags(cs) & CF_MULTI_THREADED, 0u);
    }
    EXPECT_EQ(thread_names().count("ALL CPUs/TCG"), 1u);
    resume_all_vcpus();
    EXPECT_TRUE(all_progress(1000)) << count(0) << " " << count(1) << " " << count(2);
    EXPECT_TRUE(rr_kick_timer_created());
}

// Each removal must return, whether the vCPU runs or was paused and
// whether it is the thread's first, a middle or its last vCPU; the others
// go on running.  The last one's removal joins the thread, which is gone
// then; a vCPU plugged after that gets a thread of its own and runs.
TEST_F(JitTest, UnpluggedVcpusLeaveTheThreadWhichEndsWithTheLast)
{
    ASSERT_TRUE(object_property_set_str(OBJECT(accel), "thread", "single", &error_abort));
    attach(4);
    load_loop();
    for (int i = 0; i < 3; i++) {
        add_vcpu();
    }
    const pid_t tid = pid_t(test_cs(vcpus[0])->thread_id);
    start_machine();
    ASSERT_TRUE(all_progress(1000));

    // How each removal finds the vCPU, and which one (by its place in
    // vcpus) goes.
    const struct {
        const char *name;
        bool paused;
        size_t which;
    } removals[] = {
        {"a middle vCPU, running", false, 1},
        {"the first vCPU, paused", true, 0},
    };
    for (const auto &r : removals) {
        SCOPED_TRACE(r.name);
        if (r.paused) {
            pause_all_vcpus();
        }
        {
            HangWatch watch(std::string("removing ") + r.name, 60);
            remove_vcpu(r.which);
        }
        if (r.paused) {
            resume_all_vcpus();
        }
        EXPECT_EQ(thread_names().count("ALL CPUs/TCG"), 1u);
        EXPECT_TRUE(all_progress(1000, counts())) << "the vCPUs left stopped running";
    }

    // The last one, running: the thread ends.
    {
        HangWatch watch("removing the last vCPU", 60);
        remove_vcpu(0);
    }
    EXPECT_TRUE(zuvo_test_wait_thread_gone(tid)) << "the thread outlived its last vCPU";

    TestCPU *later = add_vcpu();
    EXPECT_NE(pid_t(test_cs(later)->thread_id), tid);
    EXPECT_EQ(thread_names().count("ALL CPUs/TCG"), 1u);
    resume_all_vcpus();
    EXPECT_TRUE(all_progress(1000)) << "a vCPU plugged after the thread ended did not run";
    stop_vcpus();
}

} // namespace
