// The 8254 of the timer and speaker tests: one at port 0x40 on the test
// process's ISA bus, on the fake-clock virtual clock, with the time helpers
// those tests count ticks with.
#pragma once

#include "util/osdep.h"
#include "hw/timer/i8254.h"
#include "system/address-spaces.h"
#include "util/error.h"
#include "hw/timer/fake-clock.h"

#include <gtest/gtest.h>

namespace test_pit
{
// Made and realized on first use; never freed.
inline ISADevice *pit_at_0x40()
{
    static ISADevice *pit;
    if (!pit) {
        test_clock::start_virtual_clock();
        if (!isabus) {
            isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
        }
        pit = isa_new(TYPE_I8254);
        object_property_set_uint(OBJECT(pit), "iobase", 0x40, &error_abort);
        EXPECT_TRUE(isa_realize(pit, isabus, &error_abort));
    }
    return pit;
}

inline int64_t now()
{
    return zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
}

inline void set_time(int64_t vt)
{
    test_clock::fake_ns += vt - now();
}

// The first instant at which TICKS ticks have elapsed since LOAD.
inline int64_t tick_time(int64_t load, int64_t ticks)
{
    return load + (int64_t)(((__int128)ticks * NANOSECONDS_PER_SECOND + PIT_FREQ - 1) / PIT_FREQ);
}
} // namespace test_pit
