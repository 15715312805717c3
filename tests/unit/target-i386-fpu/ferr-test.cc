// Delivery of a pending unmasked x87 exception at FWAIT: #MF with CR0.NE,
// else the FERR line, acknowledged through IGNNE.
#include "fp-guard.h"
#include "raises.h"
#include "system/bzl.h"
#include "target-i386/x86-cpu-fixture.h"

#include <gtest/gtest.h>

namespace
{

struct FerrLine {
    // Starts at a value no test expects, so a check for 0 or 1 fails if the handler did not run.
    int level = -1;
    int raises = 0;
    bool bzl_held = false;
};

void ferr_handler(void *opaque, int, int level)
{
    auto *line = static_cast<FerrLine *>(opaque);
    line->level = level;
    // Counts raises alone: level 1 adds one, while the 0 that follows ack() adds nothing.
    line->raises += level;
    // Sampled here because FWAIT has released the lock again before the test can look.
    line->bzl_held = bzl_locked();
}

struct FerrFixture : ::testing::Test {
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    FerrLine line;
    zuvo_irq irq = zuvo_allocate_irq(ferr_handler, &line, 13);

    void SetUp() override
    {
        x86_register_ferr_irq(irq);
        env->fpuc = 0x037E; // IM clear
        env->fpus = FPUS_IE;
        // Passes no new flag: ES must come out set from IE with IM clear, or the assertion stops
        // the test before its body.
        fpu_set_exception(env, 0);
        ASSERT_TRUE(env->fpus & FPUS_SE);
    }
    void TearDown() override
    {
        // Unregistered first, so the registered pointer does not outlive the irq.
        x86_register_ferr_irq(nullptr);
        zuvo_free_irq(irq);
    }
    void ack()
    {
        bzl_lock();
        cpu_set_ignne();
        bzl_unlock();
    }
};

TEST_F(FerrFixture, WithoutNeRaisesTheLineAtEveryFwait)
{
    env->cr[0] &= ~CR0_NE_MASK;
    target_i386_helper_fwait(env);
    EXPECT_EQ(line.level, 1);
    EXPECT_TRUE(line.bzl_held) << "the line is raised under the BZL";
    EXPECT_FALSE(bzl_locked()) << "and the BZL released";
    target_i386_helper_fwait(env);
    EXPECT_EQ(line.raises, 2);

    ack();
    EXPECT_EQ(line.level, 0) << "port 0xF0 lowers the line";
    EXPECT_TRUE(env->hflags2 & HF2_IGNNE_MASK);
    target_i386_helper_fwait(env);
    EXPECT_EQ(line.raises, 2) << "ignored while IGNNE is set";

    // FCLEX and FNINIT leave IGNNE alone; loading a status word with ES
    // clear ends it.
    target_i386_helper_fclex(env);
    target_i386_helper_fninit(env);
    EXPECT_TRUE(env->hflags2 & HF2_IGNNE_MASK);
    cpu_set_fpus(env, FPUS_IE | FPUS_SE);
    EXPECT_TRUE(env->hflags2 & HF2_IGNNE_MASK) << "ES set keeps it";
    cpu_set_fpus(env, 0);
    EXPECT_FALSE(env->hflags2 & HF2_IGNNE_MASK);

    // The status load left nothing pending, so IE and ES are set by hand; with IGNNE gone the
    // count moves from 2 to 3.
    env->fpuc = 0x037E;
    env->fpus = FPUS_IE | FPUS_SE | FPUS_B;
    target_i386_helper_fwait(env);
    EXPECT_EQ(line.raises, 3);
}

TEST_F(FerrFixture, NothingPendingDoesNothing)
{
    env->cr[0] &= ~CR0_NE_MASK;
    env->fpus = FPUS_PE; // recorded but masked
    env->fpuc = 0x037F;
    target_i386_helper_fwait(env);
    EXPECT_EQ(line.raises, 0);
}

TEST_F(FerrFixture, NoLineRegisteredDoesNothing)
{
    env->cr[0] &= ~CR0_NE_MASK;
    // The exception from SetUp is still pending, so the missing line alone keeps the count at 0.
    x86_register_ferr_irq(nullptr);
    target_i386_helper_fwait(env);
    EXPECT_EQ(line.raises, 0);
}

using FerrDeathTest = FerrFixture;

TEST_F(FerrFixture, WithNeRaisesMf)
{
    env->cr[0] |= CR0_NE_MASK;
    // The helper leaves for the execution loop with #MF recorded.
    EXPECT_RAISES(env, target_i386_helper_fwait(env), EXCP10_COPR);
    EXPECT_EQ(line.raises, 0);
}

TEST_F(FerrDeathTest, IgnneWithoutBzlAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(cpu_set_ignne(), "bzl_locked\\(\\)");
}

} // namespace
