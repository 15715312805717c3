// The FIFO runner's hand-off of the BZL around long 3D commands, against a
// fake SVGA3D layer whose renderer is ready and whose command handler
// records whether it ran with the BZL held: which ids run without it, when
// it is never dropped, register accesses that arrive meanwhile, a command
// word the guest changes as the lock is dropped, and STOP while a command
// runs without it.
#include "fixture.h"
#include "system/bzl.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{
struct Call {
    uint32_t cmd;
    bool bzl_held;
    uint32_t stop_word; // the FIFO's STOP while the handler runs
    uint32_t guest;     // SVGA_REG_GUEST_ID as the handler saw it
};

struct Fake {
    static inline std::vector<Call> calls;
    static inline vmsvga_state_s *s;
    // Set: the handler of this id waits for a register access to queue.
    static inline uint32_t wait_for_access_in = 0;
    static inline std::thread *access = nullptr;
    // Set: the GART flush before a drop rewrites the peeked word to this.
    static inline uint32_t rewrite_peeked_to = 0;
};

// Every fake 3D command is its id and one argument word.
bool fake_command(vmsvga_state_s *s, uint32_t, uint32_t cmd, int32_t *len, uint32_t)
{
    if (*len < 2) {
        return false;
    }
    vmsvga_fifo_read(s);
    *len -= 2;
    Fake::calls.push_back(
        {cmd, bzl_locked(), __atomic_load_n(&s->fifo[SVGA_FIFO_STOP], __ATOMIC_RELAXED), s->guest});
    if (cmd == Fake::wait_for_access_in) {
        Fake::wait_for_access_in = 0;
        // A vCPU thread's port access.
        Fake::access = new std::thread([] { VmvgaTest::vcpu_reg_write(SVGA_REG_GUEST_ID, 7); });
        for (int i = 0; i < 20000 && !s->io_waiters.load(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

void fake_gart_flush(vmsvga_state_s *s)
{
    if (Fake::rewrite_peeked_to) {
        __atomic_store_n(&s->fifo[s->fifo_stop / 4], Fake::rewrite_peeked_to, __ATOMIC_RELAXED);
        Fake::rewrite_peeked_to = 0;
    }
}

VMSVGA3DLayerOps fake_layer()
{
    VMSVGA3DLayerOps ops = vmsvga3d_layer;
    ops.guest_backed = true;
    ops.dxvk_create = [](uint32_t, uint32_t, bool, Error **) {
        return new vmsvga3d_dxvk_s{true, true};
    };
    ops.dxvk_destroy = [](vmsvga3d_dxvk_s *r) { delete r; };
    ops.fifo_command_impl = fake_command;
    ops.gart_txn_flush = fake_gart_flush;
    return ops;
}

int state_stand_in; // the 3D state only has to exist

class VmvgaBzlTest : public VmvgaTest
{
  protected:
    void SetUp() override
    {
        VmvgaTest::SetUp();
        static VMSVGA3DLayerOps ops = fake_layer();
        vmsvga3d_set_layer(&ops);
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        create();
        ASSERT_TRUE(s->svga3d_capable);
        s->svga3d = reinterpret_cast<vmsvga3d_state_s *>(&state_stand_in);
        Fake::s = s;
        Fake::calls.clear();
        reg_write(SVGA_REG_WIDTH, 640);
        reg_write(SVGA_REG_HEIGHT, 480);
        reg_write(SVGA_REG_ENABLE, 1);
        fifo_setup(4096, 65536);
        reg_write(SVGA_REG_CONFIG_DONE, 1);
        next = 4096;
    }
    void TearDown() override
    {
        s->svga3d = nullptr;
        VmvgaTest::TearDown();
    }
    void push(const std::vector<uint32_t> &words)
    {
        for (uint32_t w : words) {
            fifo_write(next / 4, w);
            next += 4;
        }
        fifo_write(SVGA_FIFO_NEXT_CMD, next);
    }
    // The stream of fake 3D commands IDS (each with its argument).
    void push_commands(const std::vector<uint32_t> &ids)
    {
        std::vector<uint32_t> words;
        for (uint32_t id : ids) {
            words.push_back(id);
            words.push_back(0x1234);
        }
        push(words);
    }
    // A run from the bottom half, as a SYNC write asks for it.
    void run_from_main_loop()
    {
        reg_write(SVGA_REG_SYNC, 1);
        run_bottom_halves();
        ASSERT_TRUE(bzl_locked());
        EXPECT_FALSE(s->bzl_released.load());
        EXPECT_FALSE(s->device_lock_owned.load());
        EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    }
    std::vector<uint32_t> dropped_ids()
    {
        std::vector<uint32_t> r;
        for (const Call &c : Fake::calls) {
            if (!c.bzl_held) {
                r.push_back(c.cmd);
            }
        }
        return r;
    }

    uint32_t next = 0;
};

const std::vector<uint32_t> kAll = {1040, 1041, 1042, 1043, 1047, 1048, 1049, 1050,
                                    1051, 1052, 1055, 1057, 1061, 1062, 1063, 1064,
                                    1065, 1101, 1100, 1130, 1131, 1200, 1302};

TEST_F(VmvgaBzlTest, OnlyTheListedIdsRunWithoutTheBzl)
{
    push_commands(kAll);
    run_from_main_loop();
    ASSERT_EQ(Fake::calls.size(), kAll.size());
    EXPECT_EQ(dropped_ids(), (std::vector<uint32_t>{1042, 1047, 1048, 1049, 1050, 1051, 1055, 1057,
                                                    1061, 1062, 1063, 1064, 1101, 1130}));
    // While a guest-backed object is not mapped directly, SET_SHADER and
    // UPDATE_GB_IMAGE keep the BZL.
    Fake::calls.clear();
    s->gbo_has_non_direct = true;
    push_commands({1061, 1101, 1063});
    run_from_main_loop();
    EXPECT_EQ(dropped_ids(), (std::vector<uint32_t>{1063}));
}

TEST_F(VmvgaBzlTest, NeverWithTheDiagnosticGateOrInABusyRead)
{
    diagnostics_on();
    testing::internal::CaptureStderr();
    push_commands(kAll);
    run_from_main_loop();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Fake::calls.size(), kAll.size());
    EXPECT_TRUE(dropped_ids().empty());
    object_property_set_bool(OBJECT(dev), "debug-log", false, &error_abort);

    // The BUSY poll holds the device lock: the run never drops the BZL.
    Fake::calls.clear();
    push_commands(kAll);
    reg_write(SVGA_REG_SYNC, 1);
    EXPECT_EQ(reg_read(SVGA_REG_BUSY), 0u);
    EXPECT_EQ(Fake::calls.size(), kAll.size());
    EXPECT_TRUE(dropped_ids().empty());
    run_bottom_halves();
}

TEST_F(VmvgaBzlTest, StopOfADroppedCommandAppearsWhenItCompletes)
{
    push_commands({1040, 1042, 1063});
    run_from_main_loop();
    ASSERT_EQ(Fake::calls.size(), 3u);
    // With the BZL held STOP follows every word read; without it, it stays
    // at the command's first word until the command is done.
    EXPECT_TRUE(Fake::calls[0].bzl_held);
    EXPECT_EQ(Fake::calls[0].stop_word, 4096u + 8);
    EXPECT_FALSE(Fake::calls[1].bzl_held);
    EXPECT_EQ(Fake::calls[1].stop_word, 4096u + 8);
    EXPECT_FALSE(Fake::calls[2].bzl_held);
    EXPECT_EQ(Fake::calls[2].stop_word, 4096u + 16);
}

TEST_F(VmvgaBzlTest, RegisterAccessDuringADroppedCommandCompletesBeforeTheNext)
{
    Fake::wait_for_access_in = 1042;
    push_commands({1042, 1049, 1057});
    run_from_main_loop();
    Fake::access->join();
    delete Fake::access;
    Fake::access = nullptr;
    ASSERT_EQ(Fake::calls.size(), 3u);
    EXPECT_EQ(Fake::calls[0].guest, 0u);
    EXPECT_EQ(Fake::calls[1].guest, 7u); // done before the next command ran
    EXPECT_EQ(s->io_waiters.load(), 0u);
    EXPECT_EQ(s->guest, 7u);
}

TEST_F(VmvgaBzlTest, AWordChangedAsTheBzlDropsIsReadAgainWithIt)
{
    Fake::rewrite_peeked_to = 1040; // not releasable
    push_commands({1042, 1049});
    run_from_main_loop();
    ASSERT_EQ(Fake::calls.size(), 2u);
    EXPECT_EQ(Fake::calls[0].cmd, 1040u);
    EXPECT_TRUE(Fake::calls[0].bzl_held);
    EXPECT_EQ(Fake::calls[1].cmd, 1049u);
    EXPECT_FALSE(Fake::calls[1].bzl_held);
}
} // namespace
