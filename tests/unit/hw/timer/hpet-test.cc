// The HPET block through its window at 0xfed00000 on the virtual clock, its
// 32 outputs, its legacy inputs and outputs recorded, FSB writes landing on
// a recording device.
#include "util/osdep.h"
#include "hw/timer/hpet.h"
#include "hw/core/gpio.h"
#include "hw/core/irq.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "system/access-fixture.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "hw/timer/fake-clock.h"
#include "util/rcu.h"
#include "util/thread.h"

#include <string>
#include <vector>

namespace
{
using test_clock::fake_ns;
constexpr hwaddr kBase = HPET_BASE;
constexpr hwaddr kFsb = 0xfe000000;

// Every change of an output line, as "line:level".
std::vector<std::string> changes;
int line_level[HPET_NUM_IRQ_ROUTES + 1];
constexpr int kPitEnabled = HPET_NUM_IRQ_ROUTES;

void record(void *, int n, int level)
{
    line_level[n] = level;
    changes.push_back(std::to_string(n) + ":" + std::to_string(level));
}

std::string pit_line(int level)
{
    return std::to_string(kPitEnabled) + ":" + std::to_string(level);
}

int64_t now()
{
    return zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
}

void advance(int64_t ns)
{
    zatomic_set(&fake_ns, fake_ns + ns);
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
}

uint64_t rd64(hwaddr off)
{
    return ldq_le_phys(&address_space_memory, kBase + off);
}
uint32_t rd32(hwaddr off)
{
    return ldl_le_phys(&address_space_memory, kBase + off);
}
void wr64(hwaddr off, uint64_t v)
{
    stq_le_phys(&address_space_memory, kBase + off, v);
}
void wr32(hwaddr off, uint32_t v)
{
    stl_le_phys(&address_space_memory, kBase + off, v);
}
hwaddr tn_cfg(int n)
{
    return 0x100 + 0x20 * n + HPET_TN_CFG;
}
hwaddr tn_cmp(int n)
{
    return 0x100 + 0x20 * n + HPET_TN_CMP;
}
hwaddr tn_fsb(int n)
{
    return 0x100 + 0x20 * n + HPET_TN_ROUTE;
}

HPETState *make(uint8_t timers, uint32_t intcap, bool msi, Error **errp)
{
    DeviceState *dev = zdev_new(TYPE_HPET);
    zdev_prop_set_uint8(dev, "timers", timers);
    zdev_prop_set_uint32(dev, "hpet-intcap", intcap);
    zdev_prop_set_bit(dev, "msi", msi);
    if (!sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), errp)) {
        return nullptr;
    }
    return HPET(dev);
}

class HpetTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        test_clock::start_virtual_clock();
        static HPETState *made;
        static RecordingDevice *fsb;
        if (!made) {
            made = make(4, 0x00ff00ff, true, &error_abort);
            sysbus_mmio_map(SYS_BUS_DEVICE(made), 0, kBase);
            for (int i = 0; i < HPET_NUM_IRQ_ROUTES; i++) {
                sysbus_connect_irq(SYS_BUS_DEVICE(made), i, zuvo_allocate_irq(record, nullptr, i));
            }
            zdev_connect_gpio_out(DEVICE(made), 0, zuvo_allocate_irq(record, nullptr, kPitEnabled));
            fsb = new RecordingDevice();
            add_io(get_system_memory(), kFsb, &fsb->ops, fsb, "fsb", 0x1000);
        }
        s = made;
        rec = fsb;
        device_cold_reset(DEVICE(s));
        for (int n : {HPET_LEGACY_PIT_INT, HPET_LEGACY_RTC_INT}) {
            zuvo_set_irq(zdev_get_gpio_in(DEVICE(s), n), 0);
        }
        for (int i = 0; i < HPET_NUM_IRQ_ROUTES; i++) {
            zuvo_irq_lower(s->irqs[i]);
        }
        changes.clear();
        rec->log.clear();
    }
    void enable(uint64_t extra = 0) { wr64(HPET_CFG, HPET_CFG_ENABLE | extra); }
    // Changes since the last call.
    std::vector<std::string> taken()
    {
        std::vector<std::string> out;
        out.swap(changes);
        return out;
    }
    using Lines = std::vector<std::string>;

    HPETState *s = nullptr;
    RecordingDevice *rec = nullptr;
};

TEST_F(HpetTest, IdentityAndResetState)
{
    EXPECT_EQ(rd64(HPET_ID), 0x009896808086a301ULL); // four timers
    EXPECT_EQ(rd32(HPET_ID), 0x8086a301u);
    EXPECT_EQ(rd32(HPET_PERIOD), 10000000u);
    EXPECT_EQ(rd64(HPET_CFG), 0u);
    for (int n = 0; n < 4; n++) {
        EXPECT_EQ(rd64(tn_cfg(n)), 0x00ff00ff00008030ULL) << n; // FSB capable with "msi"
        EXPECT_EQ(rd64(tn_cmp(n)), ~0ULL) << n;
    }
    // Past the last timer and in the holes: 0, writes ignored.
    wr64(tn_cfg(4), 0xffff);
    EXPECT_EQ(rd64(tn_cfg(4)), 0u);
    EXPECT_EQ(rd64(tn_cmp(23)), 0u);
    for (hwaddr off : {0x008, 0x018, 0x028, 0x0e0, 0x0f8, 0x118, 0x138}) {
        wr64(off, ~0ULL);
        EXPECT_EQ(rd64(off), 0u) << off;
    }
    wr64(HPET_ID, 0);
    EXPECT_EQ(rd32(HPET_ID), 0x8086a301u);
    // Only the writable timer bits change.
    wr64(tn_cfg(0), ~0ULL);
    EXPECT_EQ(rd64(tn_cfg(0)), 0x00ff00ff00008030ULL | 0x7f4e);
    // The firmware record describes the block.
    EXPECT_GE(hpet_fw_cfg.count, 1);
    EXPECT_EQ(hpet_fw_cfg.hpet[s->hpet_id].event_timer_block_id, 0x8086a301u);
    EXPECT_EQ(hpet_fw_cfg.hpet[s->hpet_id].address, kBase);
}

TEST_F(HpetTest, CounterStopsWhileDisabledAndContinues)
{
    wr64(HPET_COUNTER, 0x123456789aULL);
    advance(5000);
    EXPECT_EQ(rd64(HPET_COUNTER), 0x123456789aULL);
    EXPECT_EQ(rd64(HPET_COUNTER), 0x123456789aULL);
    // Halves: the upper one alone.
    wr32(HPET_COUNTER + 4, 0x1);
    EXPECT_EQ(rd64(HPET_COUNTER), 0x13456789aULL);
    EXPECT_EQ(rd32(HPET_COUNTER + 4), 0x1u);
    enable();
    advance(1000);
    EXPECT_EQ(rd64(HPET_COUNTER), 0x13456789aULL + 100);
    // A write while enabled waits for the next disable/enable.
    wr64(HPET_COUNTER, 0);
    EXPECT_EQ(rd64(HPET_COUNTER), 0x13456789aULL + 100);
    wr64(HPET_CFG, 0);
    uint64_t stopped = rd64(HPET_COUNTER);
    EXPECT_EQ(stopped, 0x13456789aULL + 100);
    advance(1000);
    EXPECT_EQ(rd64(HPET_COUNTER), stopped);
}

TEST_F(HpetTest, OneShotEdgeAndLevel)
{
    enable();
    uint64_t cur = rd64(HPET_COUNTER);
    // Edge: a pulse on the routed line when the comparator is reached.
    wr64(tn_cfg(2), HPET_TN_ENABLE | (5 << HPET_TN_INT_ROUTE_SHIFT));
    wr64(tn_cmp(2), cur + 100);
    advance(999);
    EXPECT_EQ(taken(), Lines{});
    advance(1);
    EXPECT_EQ(taken(), (Lines{"5:1", "5:0"}));
    EXPECT_EQ(rd64(HPET_STATUS), 0u);
    // Level: the status bit and the line stay until the guest clears them.
    wr64(tn_cfg(3), HPET_TN_ENABLE | HPET_TN_TYPE_LEVEL | (7 << HPET_TN_INT_ROUTE_SHIFT));
    wr64(tn_cmp(3), rd64(HPET_COUNTER) + 10);
    advance(100);
    EXPECT_EQ(taken(), Lines{"7:1"});
    EXPECT_EQ(rd64(HPET_STATUS), 1u << 3);
    wr64(HPET_STATUS, 0); // writing 0 bits changes nothing
    EXPECT_EQ(rd64(HPET_STATUS), 1u << 3);
    EXPECT_EQ(line_level[7], 1);
    wr64(HPET_STATUS, 1u << 3);
    EXPECT_EQ(rd64(HPET_STATUS), 0u);
    EXPECT_EQ(taken(), Lines{"7:0"});
    // Disabled interrupts: the status still records a level expiry.
    wr64(tn_cfg(3), HPET_TN_TYPE_LEVEL | (7 << HPET_TN_INT_ROUTE_SHIFT));
    wr64(tn_cmp(3), rd64(HPET_COUNTER) + 10);
    advance(100);
    EXPECT_EQ(rd64(HPET_STATUS), 1u << 3);
    EXPECT_EQ(line_level[7], 0);
    // Enabling the interrupt then raises it at once.
    wr64(tn_cfg(3), HPET_TN_ENABLE | HPET_TN_TYPE_LEVEL | (7 << HPET_TN_INT_ROUTE_SHIFT));
    EXPECT_EQ(line_level[7], 1);
    // Disabling the block lowers the line and keeps the status.
    wr64(HPET_CFG, 0);
    EXPECT_EQ(line_level[7], 0);
    EXPECT_EQ(rd64(HPET_STATUS), 1u << 3);
}

// A periodic timer re-arms itself; a period shorter than 1000 ns fires every
// 1000 ns.
TEST_F(HpetTest, PeriodicAndItsFloor)
{
    struct Case {
        uint64_t period_ticks;
        int64_t interval_ns;
    };
    const Case cases[] = {{10, 1000}, {1, 1000}, {100, 1000}, {250, 2500}, {100000, 1000000}};
    for (const Case &c : cases) {
        device_cold_reset(DEVICE(s));
        enable();
        uint64_t cur = rd64(HPET_COUNTER);
        // Set-value: the comparator write also sets the comparator.
        wr64(tn_cfg(0), HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL);
        wr64(tn_cmp(0), cur + c.period_ticks);
        EXPECT_EQ(rd64(tn_cmp(0)), cur + c.period_ticks);
        EXPECT_EQ(rd64(tn_cfg(0)) & HPET_TN_SETVAL, 0u);
        wr64(tn_cmp(0), c.period_ticks); // the period alone
        EXPECT_EQ(s->timer[0].period, c.period_ticks);
        // The first two expiries still carry the phase of the set-up writes.
        for (int k = 0; k < 2; k++) {
            fake_ns += timer_expire_time_ns(s->timer[0].zuvo_timer) - now();
            zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
        }
        taken();
        for (int k = 0; k < 5; k++) {
            int64_t next = timer_expire_time_ns(s->timer[0].zuvo_timer);
            EXPECT_EQ(next - now(), c.interval_ns) << c.period_ticks;
            fake_ns += next - now();
            zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
            EXPECT_EQ(taken(), (Lines{"0:1", "0:0"})) << c.period_ticks;
        }
    }
}

// A periodic timer with period 1 whose expiry runs 2^52 ticks late catches
// up in one step, with one interrupt.
TEST_F(HpetTest, CatchUpEndsInOneExpiry)
{
    enable();
    wr64(tn_cfg(1),
         HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | (3 << HPET_TN_INT_ROUTE_SHIFT));
    wr64(tn_cmp(1), rd64(HPET_COUNTER) + 1);
    wr64(tn_cmp(1), 1);
    ASSERT_EQ(s->timer[1].period, 1u);
    zatomic_set(&fake_ns, fake_ns + (int64_t)(1ULL << 52) * 10);
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    EXPECT_EQ(taken(), (Lines{"3:1", "3:0"}));
    uint64_t cur = rd64(HPET_COUNTER);
    EXPECT_EQ(s->timer[1].cmp64, cur + 1);
    EXPECT_EQ(rd64(tn_cmp(1)), s->timer[1].cmp64);
    EXPECT_GT(timer_expire_time_ns(s->timer[1].zuvo_timer), now());
}

// A 64-bit comparator behind the counter matches only after the counter
// wraps: never.  So does the all-ones comparator of a reset timer.
TEST_F(HpetTest, ComparatorBehindTheCounterIsNeverDue)
{
    wr64(tn_cfg(3), HPET_TN_TYPE_LEVEL | (7 << HPET_TN_INT_ROUTE_SHIFT));
    enable();
    for (int n = 0; n < 4; n++) {
        EXPECT_EQ(timer_expire_time_ns(s->timer[n].zuvo_timer), -1) << n;
    }
    advance(1000000);
    EXPECT_EQ(rd64(HPET_STATUS), 0u);
    wr64(tn_cmp(3), rd64(HPET_COUNTER) - 5);
    EXPECT_EQ(timer_expire_time_ns(s->timer[3].zuvo_timer), -1);
    wr64(tn_cmp(3), rd64(HPET_COUNTER));
    EXPECT_EQ(timer_expire_time_ns(s->timer[3].zuvo_timer), now());
    EXPECT_EQ(taken(), Lines{});
}

// In 32-bit one-shot mode a comparator below the counter's low half fires
// after the wrap, with an extra expiry at the wrap itself.
TEST_F(HpetTest, ThirtyTwoBitOneShotWraps)
{
    wr64(HPET_COUNTER, 0x1ffffff00ULL);
    wr64(tn_cfg(2), HPET_TN_ENABLE | HPET_TN_32BIT | (4 << HPET_TN_INT_ROUTE_SHIFT));
    wr64(tn_cmp(2), 0x0000000500000010ULL); // 8 bytes: only the low half stays
    EXPECT_EQ(rd64(tn_cmp(2)), 0x10u);
    wr32(tn_cmp(2) + 4, 0x7); // the upper half is ignored
    EXPECT_EQ(rd64(tn_cmp(2)), 0x10u);
    enable();
    EXPECT_EQ(timer_expire_time_ns(s->timer[2].zuvo_timer), now() + 0x100 * 10);
    advance(0x100 * 10);
    EXPECT_EQ(taken(), (Lines{"4:1", "4:0"})); // at the wrap
    EXPECT_EQ(rd64(HPET_COUNTER), 0x200000000ULL);
    advance(0x10 * 10 - 1);
    EXPECT_EQ(taken(), Lines{});
    advance(1);
    EXPECT_EQ(taken(), (Lines{"4:1", "4:0"})); // at the comparator
    EXPECT_EQ(timer_expire_time_ns(s->timer[2].zuvo_timer), -1);
    // A comparator ahead within the same epoch: no wrap expiry.
    wr64(tn_cmp(2), 0x20);
    EXPECT_EQ(s->timer[2].wrap_flag, 0);
    EXPECT_EQ(timer_expire_time_ns(s->timer[2].zuvo_timer), now() + 0x10 * 10);
    // Switching to 32-bit mode truncates the comparator and the period.
    wr64(tn_cfg(3), HPET_TN_PERIODIC | HPET_TN_SETVAL);
    wr64(tn_cmp(3), 0x123456789ULL);
    wr64(tn_cfg(3), HPET_TN_PERIODIC | HPET_TN_32BIT);
    EXPECT_EQ(rd64(tn_cmp(3)), 0x23456789u);
    EXPECT_EQ(s->timer[3].period, 0x23456789u);
}

TEST_F(HpetTest, LegacyReplacementRoutes)
{
    zuvo_irq pit_in = zdev_get_gpio_in(DEVICE(s), HPET_LEGACY_PIT_INT);
    zuvo_irq rtc_in = zdev_get_gpio_in(DEVICE(s), HPET_LEGACY_RTC_INT);
    taken();
    zuvo_set_irq(pit_in, 1);
    zuvo_set_irq(rtc_in, 1);
    EXPECT_EQ(taken(), (Lines{"0:1", "8:1"}));
    enable(HPET_CFG_LEGACY);
    EXPECT_EQ(taken(), (Lines{pit_line(0), "0:0", "8:0"}));
    zuvo_set_irq(pit_in, 0);
    zuvo_set_irq(rtc_in, 0);
    zuvo_set_irq(rtc_in, 1);
    EXPECT_EQ(taken(), Lines{});
    // Timers 0 and 1 take lines 0 and 8 whatever their route says.
    for (int n : {0, 1}) {
        wr64(tn_cfg(n), HPET_TN_ENABLE | (9 << HPET_TN_INT_ROUTE_SHIFT));
        wr64(tn_cmp(n), rd64(HPET_COUNTER) + 10);
    }
    advance(100);
    EXPECT_EQ(taken(), (Lines{"0:1", "0:0", "8:1", "8:0"}));
    // Leaving legacy mode gives the PIT its line back and re-applies the
    // RTC's last level.
    wr64(HPET_CFG, HPET_CFG_ENABLE);
    EXPECT_EQ(taken(), (Lines{"0:0", pit_line(1), "8:1"}));
    zuvo_set_irq(pit_in, 1);
    EXPECT_EQ(taken(), Lines{"0:1"});
}

TEST_F(HpetTest, FsbDelivery)
{
    enable();
    wr64(tn_fsb(2), (kFsb + 0x40) << 32 | 0x4041);
    EXPECT_EQ(rd64(tn_fsb(2)), (kFsb + 0x40) << 32 | 0x4041);
    wr32(tn_fsb(2), 0x4042); // the low half alone
    wr64(tn_cfg(2), HPET_TN_ENABLE | HPET_TN_FSB_ENABLE | (6 << HPET_TN_INT_ROUTE_SHIFT));
    wr64(tn_cmp(2), rd64(HPET_COUNTER) + 10);
    advance(100);
    ASSERT_EQ(rec->log.size(), 1u);
    EXPECT_EQ(rec->log[0], (RecordingDevice::Access{0x40, 4, 0x4042, true}));
    EXPECT_EQ(taken(), Lines{}); // no line moves
}

TEST_F(HpetTest, RealizeErrors)
{
    struct Case {
        uint8_t timers;
        uint32_t intcap;
        const char *error;
    };
    const Case cases[] = {
        {2, 1, "hpet.num_timers must be between 3 and 24"},
        {25, 1, "hpet.num_timers must be between 3 and 24"},
        {3, 0, "hpet.hpet-intcap not initialized"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(make(c.timers, c.intcap, false, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
    }
    // Eight blocks at most, counted in the firmware record.
    while (hpet_fw_cfg.count < HPET_MAX_INSTANCES) {
        uint8_t before = hpet_fw_cfg.count;
        HPETState *extra = make(3, 1, false, &error_abort);
        EXPECT_EQ(extra->hpet_id, before);
    }
    Error *err = nullptr;
    EXPECT_EQ(make(3, 1, false, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Only 8 instances of HPET are allowed");
    error_free(err);
}

TEST_F(HpetTest, SavedStateIsChecked)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(DEVICE(s))->vmsd;
    ASSERT_EQ(vmsd, &vmstate_hpet);
    EXPECT_EQ(vmsd->version_id, 2);
    wr64(HPET_COUNTER, 0x1fffffff0ULL);
    wr64(tn_cfg(1), HPET_TN_32BIT);
    wr64(tn_cmp(1), 0x8);
    vmsd->pre_save(s);
    EXPECT_EQ(s->num_timers_save, 4);
    // A different number of timers fails at the validation step.
    s->num_timers_save = 3;
    const VMStateField *check = &vmsd->fields[4];
    EXPECT_STREQ(check->name, "num_timers must match");
    EXPECT_FALSE(check->field_exists(s, 2));
    s->num_timers_save = 4;
    EXPECT_TRUE(check->field_exists(s, 2));
    // A timer whose number is not its place fails the load.
    s->timer[2].tn = 3;
    EXPECT_EQ(vmsd->post_load(s, 2), -EINVAL);
    s->timer[2].tn = 2;
    EXPECT_EQ(vmsd->post_load(s, 2), 0);
    EXPECT_EQ(s->timer[1].cmp64, 0x200000008ULL);
    EXPECT_EQ((int64_t)s->timer[1].last, now() - NANOSECONDS_PER_SECOND);
}

// Register writes from another thread, without the BZL, against expiries
// on the main loop; meant to be run under ThreadSanitizer as well.
TEST_F(HpetTest, RegisterWritesFromAnotherThreadAgainstExpiries)
{
    enable();
    wr64(tn_cfg(0),
         HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | (2 << HPET_TN_INT_ROUTE_SHIFT));
    wr64(tn_cmp(0), rd64(HPET_COUNTER) + 50);
    struct Shared {
        int done = 0;
        int rounds = 0;
        uint64_t last_counter = 0;
        bool went_back = false;
    } shared;
    auto worker = [](void *opaque) -> void * {
        auto *sh = static_cast<Shared *>(opaque);
        rcu_register_thread();
        for (int i = 0; i < 2000; i++) {
            wr64(tn_cfg(2), HPET_TN_ENABLE | (i & 1 ? HPET_TN_TYPE_LEVEL : 0) |
                                (6 << HPET_TN_INT_ROUTE_SHIFT));
            wr64(tn_cmp(2), rd64(HPET_COUNTER) + (i % 7));
            wr64(HPET_STATUS, ~0ULL);
            uint64_t c = rd64(HPET_COUNTER);
            if (c < sh->last_counter) {
                sh->went_back = true;
            }
            sh->last_counter = c;
            zatomic_set(&sh->rounds, i + 1);
        }
        rcu_unregister_thread();
        zatomic_set(&sh->done, 1);
        return nullptr;
    };
    ZuvoThread thread;
    zuvo_thread_create(&thread, "hpet-writer", worker, &shared, ZUVO_THREAD_JOINABLE);
    while (!zatomic_read(&shared.done)) {
        bzl_unlock();
        sched_yield();
        bzl_lock();
        advance(300);
    }
    zuvo_thread_join(&thread);
    EXPECT_EQ(shared.rounds, 2000);
    EXPECT_FALSE(shared.went_back);
    wr64(HPET_CFG, 0);
}

} // namespace
