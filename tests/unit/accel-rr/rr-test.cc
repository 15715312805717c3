// The round-robin vCPU thread, in a process of its own: it serves the
// process for good once started.  One vCPU runs without a kick timer; with
// three, the timer gives each its turn and all progress.
#include "accel-jit/jit-fixture.h"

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

} // namespace
