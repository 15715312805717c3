// Set-up shared by the ISA device tests: the system address spaces, the main
// loop, the virtual clock on a fake host clock, and the one ISA bus with 16
// recording interrupt lines.  Devices realized on the bus stay for the rest
// of the process (flat views keep naming their regions), so a fixture makes
// each device once and resets it per test.
#pragma once

#include "util/osdep.h"
#include "hw/isa/isa.h"
#include "system/access-fixture.h"
#include "system/address-spaces.h"
#include "hw/timer/fake-clock.h"

#include <vector>

struct IsaLines {
    int level[ISA_NUM_IRQS] = {};
    std::vector<std::pair<int, int>> changes; // (line, level) when a level changed
};
inline IsaLines isa_lines;

inline void isa_record_line(void *, int n, int level)
{
    if (isa_lines.level[n] != level) {
        isa_lines.changes.push_back({n, level});
    }
    isa_lines.level[n] = level;
}

class IsaDeviceTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        test_clock::start_virtual_clock();
        if (!isabus) {
            isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
            isa_bus_register_input_irqs(isabus,
                                        zuvo_allocate_irqs(isa_record_line, nullptr, ISA_NUM_IRQS));
        }
        isa_lines.changes.clear();
    }

    // Realizing DEV must fail with ERROR; the caller's reference is dropped
    // afterwards.
    static void expect_realize_error(ISADevice *dev, const char *error)
    {
        Error *err = nullptr;
        EXPECT_FALSE(isa_realize(dev, isabus, &err));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), error);
        error_free(err);
        EXPECT_EQ(isa_lines.changes.size(), 0u) << "no line was touched";
        EXPECT_EQ(OBJECT(dev)->parent, nullptr);
        object_unref(OBJECT(dev));
    }

    static int64_t now() { return zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL); }
    // Moves the virtual clock by NS and runs the timers that became due.
    static void advance(int64_t ns)
    {
        test_clock::fake_ns += ns;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
};
