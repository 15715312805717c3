// The gtest side of the real-engine machine: the run-control set-up (main
// loop, run states, the BZL held by the test) and a fresh CPU per test.
#pragma once

#include "runcontrol/fixture.h"
#include "test-util.h"
#include "run-machine.h"

// nasm's output for SOURCE, or a failed test with its message.
inline std::vector<uint8_t> nasm_assemble(const std::string &source)
{
    std::string error;
    std::vector<uint8_t> bytes = nasm_assemble_in(zuvo_test_tmpdir(), source, &error);
    if (!error.empty()) {
        ADD_FAILURE() << error;
    }
    return bytes;
}

class X86RunTest : public RunControlTest, public X86RunMachine
{
  protected:
    static void SetUpTestSuite()
    {
        RunControlTest::SetUpTestSuite();
        init_process();
    }
    void SetUp() override
    {
        RunControlTest::SetUp();
        std::string error;
        ASSERT_TRUE(start(&error)) << error;
        drive_runstate_to(RUN_STATE_PRELAUNCH);
    }
    void TearDown() override
    {
        stop();
        RunControlTest::TearDown();
    }

    void write_phys(hwaddr addr, const void *buf, size_t len)
    {
        ASSERT_TRUE(X86RunMachine::write_phys(addr, buf, len)) << std::hex << addr;
    }
    void write_phys(hwaddr addr, const std::vector<uint8_t> &bytes)
    {
        write_phys(addr, bytes.data(), bytes.size());
    }
    template <typename T> T read_phys(hwaddr addr)
    {
        T v{};
        EXPECT_TRUE(X86RunMachine::read_phys(addr, &v, sizeof(v))) << std::hex << addr;
        return v;
    }
    // Assembles SOURCE and places it at ADDR (the source's own origin).
    void load(hwaddr addr, const std::string &source) { write_phys(addr, nasm_assemble(source)); }
};
