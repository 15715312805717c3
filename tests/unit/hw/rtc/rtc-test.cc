// The MC146818 clock through ports 0x70/0x71 on the virtual clock ("-rtc
// clock=vm"), its interrupt line recorded; calendar results are checked
// against Python's datetime.
#include "util/osdep.h"
#include "hw/rtc/mc146818rtc.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/peer-run.h"
#include "hw/core/gpio.h"
#include "hw/core/irq.h"
#include "hw/isa/isa.h"
#include "hw/timer/fake-clock.h"
#include "migration/vmstate.h"
#include "monitor/event-seam.h"
#include "system/access-fixture.h"
#include "system/address-spaces.h"
#include "system/rtc.h"
#include "util/cutils.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi/zapi-commands-misc-i386.h"
#include "zobject/zdict.h"
#include "zobject/znum.h"

#include <array>
#include <string>
#include <vector>

namespace
{
using test_clock::fake_ns;
constexpr int64_t kSec = NANOSECONDS_PER_SECOND;

ZuvoOptsList rtc_test_opts = {
    .name = "rtc-test",
    .head = ZTAILQ_HEAD_INITIALIZER(rtc_test_opts.head),
    .desc = {{}},
};

void configure(const char *params)
{
    ZuvoOpts *opts = zuvo_opts_parse_noisily(&rtc_test_opts, params, false);
    ASSERT_NE(opts, nullptr) << params;
    configure_rtc(opts);
    zuvo_opts_del(opts);
}

int64_t now()
{
    return zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
}

void advance(int64_t ns)
{
    fake_ns += ns;
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
}

// Calendar fields of UNIX times from Python: year month day hour min sec,
// and the weekday with Sunday = 1.
struct Civil {
    int year, month, day, hour, min, sec, wday;
    bool operator==(const Civil &) const = default;
};

std::vector<Civil> python_civil(const std::vector<int64_t> &times)
{
    std::string list;
    for (int64_t t : times) {
        list += std::to_string(t) + ",";
    }
    std::string cmd = "python3 -c 'import datetime\nfor t in [" + list +
                      "]:\n d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)\n"
                      " print(d.year, d.month, d.day, d.hour, d.minute, d.second, "
                      "d.isoweekday() % 7 + 1)'";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<Civil> out;
    if (!p) {
        ADD_FAILURE() << "cannot run python3";
        return out;
    }
    Civil c;
    while (fscanf(p, "%d %d %d %d %d %d %d", &c.year, &c.month, &c.day, &c.hour, &c.min, &c.sec,
                  &c.wday) == 7) {
        out.push_back(c);
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out.size(), times.size());
    return out;
}

std::ostream &operator<<(std::ostream &os, const Civil &c)
{
    return os << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.min << ":"
              << c.sec << " wday " << c.wday;
}

int raised_count;
int line_level;
// A stand-in for the interrupt routing: tells the delivery counter whether
// an APIC took the interrupt.
bool apic_accepts = true;

void rtc_line(void *, int, int level)
{
    if (level && !line_level) {
        raised_count++;
    }
    if (level) {
        kvm_report_irq_delivered(apic_accepts ? 1 : 0);
    }
    line_level = level;
}

std::vector<std::string> events;

void watch_events(ZAPIEvent, ZDict *zmp)
{
    if (strcmp(zdict_get_str(zmp, "event"), "RTC_CHANGE") != 0) {
        return;
    }
    ZDict *data = zdict_get_zdict(zmp, "data");
    events.push_back(std::to_string(zdict_get_int(data, "offset")) + " " +
                     zdict_get_str(data, "zom-path"));
}

class RtcTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        test_clock::start_virtual_clock();
        configure("base=2025-03-01T12:00:00,clock=vm");
        if (!isabus) {
            isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
        }
        raised_count = 0;
        line_level = 0;
        apic_accepts = true;
        events.clear();
        zapi_event_set_watcher(watch_events);
    }
    void TearDown() override
    {
        zapi_event_set_watcher(nullptr);
        retire();
        MemoryAccessTest::TearDown();
    }

    // A clock at port 0x70 + 0x10 * n so that tests never share ports.
    MC146818RtcState *make(int base_year = 1980, const char *policy = "discard")
    {
        static int n;
        DeviceState *dev = zdev_new(TYPE_MC146818_RTC);
        zdev_prop_set_int32(dev, "base_year", base_year);
        port = (uint16_t)(0x1000 + 0x10 * (n++ % 256));
        zdev_prop_set_uint16(dev, "iobase", port);
        object_property_set_str(OBJECT(dev), "lost_tick_policy", policy, &error_abort);
        g_autofree char *name = g_strdup_printf("rtc%d", n);
        object_property_add_child(object_get_root(), name, OBJECT(dev));
        isa_realize_and_unref(ISA_DEVICE(dev), isabus, &error_abort);
        zdev_connect_gpio_out(dev, 0, zuvo_allocate_irq(rtc_line, nullptr, 0));
        s = MC146818_RTC(dev);
        return s;
    }
    // The clocks stay for the process (their ports stay mapped): a retired
    // one has its divider stopped and no interrupt enabled or owed.
    void retire()
    {
        if (!s) {
            return;
        }
        wr(RTC_REG_B, 0x02);
        wr(RTC_REG_A, 0x70);
        rd(RTC_REG_C);
        s->irq_coalesced = 0;
        if (s->coalesced_timer) {
            timer_del(s->coalesced_timer);
        }
        zdev_connect_gpio_out(DEVICE(s), 0, nullptr);
        s = nullptr;
    }
    uint8_t rd(uint8_t index)
    {
        cpu_outb(port, index);
        return cpu_inb(port + 1);
    }
    void wr(uint8_t index, uint8_t v)
    {
        cpu_outb(port, index);
        cpu_outb(port + 1, v);
    }
    // Sets the calendar through the registers as a guest does.
    void set_civil(const Civil &c, uint8_t reg_b = 0x02)
    {
        wr(RTC_REG_B, reg_b | REG_B_SET);
        auto enc = [&](int v) {
            return (uint8_t)((reg_b & REG_B_DM) ? v : ((v / 10) << 4) | (v % 10));
        };
        int y = c.year - (s->base_year);
        wr(RTC_SECONDS, enc(c.sec));
        wr(RTC_MINUTES, enc(c.min));
        wr(RTC_HOURS, enc(c.hour));
        wr(RTC_DAY_OF_WEEK, enc(c.wday));
        wr(RTC_DAY_OF_MONTH, enc(c.day));
        wr(RTC_MONTH, enc(c.month));
        wr(RTC_YEAR, enc(y % 100));
        wr(RTC_CENTURY, enc(y / 100));
        wr(RTC_REG_B, reg_b);
    }
    Civil get_civil(uint8_t reg_b = 0x02)
    {
        auto dec = [&](uint8_t v) { return (reg_b & REG_B_DM) ? v : (v >> 4) * 10 + (v & 0xf); };
        Civil c;
        c.sec = dec(rd(RTC_SECONDS));
        c.min = dec(rd(RTC_MINUTES));
        c.hour = dec(rd(RTC_HOURS));
        c.wday = dec(rd(RTC_DAY_OF_WEEK));
        c.day = dec(rd(RTC_DAY_OF_MONTH));
        c.month = dec(rd(RTC_MONTH));
        c.year = dec(rd(RTC_YEAR)) + dec(rd(RTC_CENTURY)) * 100 + s->base_year;
        return c;
    }
    // The fraction of the guest's current second, in ns.
    int64_t guest_fraction()
    {
        uint64_t g = s->base_rtc * kSec + now() - s->last_update + s->offset;
        return (int64_t)(g % kSec);
    }

    MC146818RtcState *s = nullptr;
    uint16_t port = 0;
};

TEST_F(RtcTest, RealizedStateAndBaseTime)
{
    make();
    EXPECT_EQ(rd(RTC_REG_A) & 0x7f, 0x26);
    EXPECT_EQ(rd(RTC_REG_B), 0x02);
    EXPECT_EQ(rd(RTC_REG_C), 0x00);
    EXPECT_EQ(rd(RTC_REG_D), 0x80);
    EXPECT_EQ(cpu_inb(port), 0xff); // the index port reads all ones
    // The "-rtc" base plus the virtual clock's seconds, as the base is
    // configured against this clock.
    struct tm tm;
    zuvo_get_timedate(&tm, 0);
    Civil c = get_civil();
    EXPECT_EQ(c.year, tm.tm_year + 1900);
    EXPECT_EQ(c.month, tm.tm_mon + 1);
    EXPECT_EQ(c.day, tm.tm_mday);
    EXPECT_EQ(c.hour * 3600 + c.min * 60 + c.sec, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    EXPECT_GE(c.year * 10000 + c.month * 100 + c.day, 20250301);
    // Writes to C and D are ignored; plain bytes are memory.
    wr(RTC_REG_C, 0xff);
    wr(RTC_REG_D, 0x00);
    wr(0x40, 0x5a);
    EXPECT_EQ(rd(RTC_REG_C), 0x00);
    EXPECT_EQ(rd(RTC_REG_D), 0x80);
    EXPECT_EQ(rd(0x40), 0x5a);
    EXPECT_EQ(mc146818rtc_get_cmos_data(s, 0x40), 0x5a);
    mc146818rtc_set_cmos_data(s, 0x7f, 0x11);
    EXPECT_EQ(rd(0x7f), 0x11);
    // The index keeps seven bits.
    wr(0x80 | 0x40, 0x77);
    EXPECT_EQ(rd(0x40), 0x77);
}

// Instants around leap days, century ends and year ends: set just before,
// read after, compared with Python's calendar.
TEST_F(RtcTest, CalendarAroundLeapDaysAndCenturies)
{
    const std::vector<int64_t> boundaries = {
        951782400,  // 2000-02-29 00:00 (a leap century)
        951868800,  // 2000-03-01
        946684800,  // 2000-01-01
        1709164800, // 2024-02-29
        1709251200, // 2024-03-01
        4107542400, // 2100-03-01 (no leap day)
        4102444800, // 2100-01-01
        1735689600, // 2025-01-01
        4133980800, // 2101-01-01
    };
    std::vector<int64_t> times;
    for (int64_t b : boundaries) {
        times.push_back(b - 2);
        times.push_back(b + 1);
    }
    std::vector<Civil> civil = python_civil(times);
    ASSERT_EQ(civil.size(), times.size());
    struct Mode {
        int base_year;
        uint8_t reg_b;
    };
    for (Mode m : {Mode{1980, 0x02}, Mode{2000, 0x02}, Mode{1980, 0x06}, Mode{2000, 0x06}}) {
        make(m.base_year);
        for (size_t i = 0; i < boundaries.size(); i++) {
            set_civil(civil[2 * i], m.reg_b);
            EXPECT_EQ((int64_t)s->base_rtc, times[2 * i]) << civil[2 * i];
            advance(3 * kSec);
            EXPECT_EQ(get_civil(m.reg_b), civil[2 * i + 1])
                << "base " << m.base_year << " B " << (int)m.reg_b;
        }
        retire();
    }
}

TEST_F(RtcTest, BaseYearsAndTheCenturyAlias)
{
    struct Case {
        int base_year;
        uint8_t year, century;
    };
    const Case cases[] = {{2000, 0x25, 0x20}, {1980, 0x45, 0x00}};
    for (const Case &c : cases) {
        make(c.base_year);
        set_civil({2025, 6, 1, 10, 0, 0, 1});
        EXPECT_EQ(rd(RTC_YEAR), c.year) << c.base_year;
        EXPECT_EQ(rd(RTC_CENTURY), c.century) << c.base_year;
        // 0x37 reads the century and switches the index to 0x32.
        cpu_outb(port, RTC_IBM_PS2_CENTURY_BYTE);
        EXPECT_EQ(cpu_inb(port + 1), c.century);
        EXPECT_EQ(s->cmos_index, RTC_CENTURY);
        EXPECT_EQ(cpu_inb(port + 1), c.century);
        retire();
    }
    // Writing through 0x37 stores in 0x32 and sets the time from it.
    make(1980);
    set_civil({2025, 6, 1, 10, 0, 0, 1});
    wr(RTC_IBM_PS2_CENTURY_BYTE, 0x01);
    EXPECT_EQ(s->cmos_index, RTC_CENTURY);
    EXPECT_EQ(rd(RTC_CENTURY), 0x01);
    EXPECT_EQ(get_civil().year, 2125);
    EXPECT_EQ(rd(RTC_IBM_PS2_CENTURY_BYTE), 0x01);
}

TEST_F(RtcTest, TwelveHourMode)
{
    make();
    struct Case {
        int hour24;
        uint8_t reg;
    };
    const Case cases[] = {{0, 0x12}, {1, 0x01}, {11, 0x11}, {12, 0x92}, {13, 0x81}, {23, 0x91}};
    for (const Case &c : cases) {
        set_civil({2025, 6, 1, c.hour24, 30, 0, 1});
        wr(RTC_REG_B, 0x00); // 12-hour BCD
        EXPECT_EQ(rd(RTC_HOURS), c.reg) << c.hour24;
        // Setting the time from the 12-hour form gives the same instant.
        uint64_t before = s->base_rtc;
        wr(RTC_HOURS, c.reg);
        EXPECT_EQ(s->base_rtc, before) << c.hour24;
        wr(RTC_REG_B, 0x02);
    }
}

// UIP shows in the last 244140 ns of every second.
TEST_F(RtcTest, UpdateInProgressWindow)
{
    make();
    const int64_t edges[] = {kSec - 244141, kSec - 244140, kSec - 1};
    const bool uip[] = {false, true, true};
    for (int i = 0; i < 3; i++) {
        int64_t f = guest_fraction();
        advance((edges[i] - f + kSec) % kSec);
        ASSERT_EQ(guest_fraction(), edges[i]);
        EXPECT_EQ((rd(RTC_REG_A) & REG_A_UIP) != 0, uip[i]) << edges[i];
    }
    // Past the second the update has run and UIP is clear again.
    advance(2);
    EXPECT_EQ(rd(RTC_REG_A) & REG_A_UIP, 0);
    // In SET mode or with the divider stopped there is no update at all.
    advance(kSec - 100000 - guest_fraction());
    wr(RTC_REG_B, 0x02 | REG_B_SET);
    EXPECT_EQ(rd(RTC_REG_A) & REG_A_UIP, 0);
    wr(RTC_REG_B, 0x02);
}

TEST_F(RtcTest, UpdateEndedInterruptAndRegisterC)
{
    make();
    wr(RTC_REG_B, 0x02 | REG_B_UIE);
    advance(kSec - guest_fraction());
    EXPECT_EQ(raised_count, 1);
    EXPECT_EQ(line_level, 1);
    EXPECT_EQ(rd(RTC_REG_C), REG_C_IRQF | REG_C_UF);
    EXPECT_EQ(line_level, 0);
    EXPECT_EQ(rd(RTC_REG_C), 0);
    // A write with SET drops UIE from the stored value.
    wr(RTC_REG_B, 0x02 | REG_B_SET | REG_B_UIE);
    EXPECT_EQ(rd(RTC_REG_B), 0x02 | REG_B_SET);
    // Leaving SET keeps the sub-second phase.
    int64_t f = guest_fraction();
    wr(RTC_REG_B, 0x02);
    EXPECT_EQ(guest_fraction(), f);
    // A flag already set raises the line when its enable is written.
    wr(RTC_REG_B, 0x02);
    advance(kSec);
    EXPECT_EQ(line_level, 0);
    wr(RTC_REG_B, 0x02 | REG_B_UIE);
    EXPECT_EQ(line_level, 1);
}

TEST_F(RtcTest, PeriodicRates)
{
    make();
    for (int r = 1; r <= 15; r++) {
        uint32_t ticks = r <= 2 ? 1u << (r + 6) : 1u << (r - 1);
        int64_t interval = (int64_t)((__int128)ticks * kSec / 32768);
        wr(RTC_REG_A, 0x20 | r);
        wr(RTC_REG_B, 0x02 | REG_B_PIE);
        EXPECT_EQ(s->period, ticks) << r;
        raised_count = 0;
        // Three intervals from the next tick on give three interrupts.
        int64_t first = timer_expire_time_ns(s->periodic_timer);
        ASSERT_GT(first, now());
        ASSERT_LE(first - now(), interval + 1) << r;
        fake_ns += first - now();
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(rd(RTC_REG_C) & (REG_C_IRQF | REG_C_PF), REG_C_IRQF | REG_C_PF) << r;
            int64_t next = timer_expire_time_ns(s->periodic_timer);
            EXPECT_NEAR((double)(next - now()), (double)interval, 2.0) << r;
            fake_ns += next - now();
            zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
        }
        EXPECT_EQ(raised_count, 4) << r;
        wr(RTC_REG_B, 0x02);
        EXPECT_EQ(timer_expire_time_ns(s->periodic_timer), -1);
        rd(RTC_REG_C);
    }
    // Rate 0 gives no interrupt even with PIE.
    wr(RTC_REG_A, 0x20);
    wr(RTC_REG_B, 0x02 | REG_B_PIE);
    EXPECT_EQ(timer_expire_time_ns(s->periodic_timer), -1);
}

// The next alarm in seconds, brute force: the first second after the
// current time whose fields match the alarm's (-1 = don't care).
int brute_next_alarm(int h, int m, int sec, int ah, int am, int as)
{
    int t = h * 3600 + m * 60 + sec;
    for (int k = 1; k <= 86400; k++) {
        int u = (t + k) % 86400;
        if ((ah < 0 || ah == u / 3600) && (am < 0 || am == u / 60 % 60) &&
            (as < 0 || as == u % 60)) {
            return k;
        }
    }
    return -1;
}

TEST_F(RtcTest, AlarmDontCareCasesAcrossMinuteAndHourEnds)
{
    make();
    struct Now {
        int h, m, s;
    };
    const Now nows[] = {{10, 30, 15}, {10, 59, 59}, {10, 59, 30},
                        {23, 59, 59}, {0, 0, 0},    {23, 0, 59}};
    const int hours[] = {-1, 10, 11, 23, 0, 5};
    const int minutes[] = {-1, 30, 59, 0, 31, 29};
    const int seconds[] = {-1, 15, 59, 0, 16, 14};
    auto enc = [](int v) { return (uint8_t)(v < 0 ? 0xc0 : ((v / 10) << 4) | (v % 10)); };
    int checked = 0;
    for (const Now &n : nows) {
        for (int ah : hours) {
            for (int am : minutes) {
                for (int as : seconds) {
                    set_civil({2025, 6, 1, n.h, n.m, n.s, 1});
                    // The guest second starts now, so register time is exact.
                    wr(RTC_SECONDS_ALARM, enc(as));
                    wr(RTC_MINUTES_ALARM, enc(am));
                    wr(RTC_HOURS_ALARM, enc(ah));
                    int64_t next_update = now() + kSec - guest_fraction();
                    int64_t got = ((int64_t)s->next_alarm_time - next_update) / kSec + 1;
                    EXPECT_EQ(got, brute_next_alarm(n.h, n.m, n.s, ah, am, as))
                        << n.h << ":" << n.m << ":" << n.s << " alarm " << ah << ":" << am << ":"
                        << as;
                    checked++;
                }
            }
        }
    }
    EXPECT_EQ(checked, 6 * 6 * 6 * 6);
}

TEST_F(RtcTest, AlarmFiresWithAllDontCareEverySecond)
{
    make();
    wr(RTC_SECONDS_ALARM, 0xc0);
    wr(RTC_MINUTES_ALARM, 0xff);
    wr(RTC_HOURS_ALARM, 0xc5);
    wr(RTC_REG_B, 0x02 | REG_B_AIE);
    for (int k = 0; k < 3; k++) {
        advance(kSec - guest_fraction());
        EXPECT_EQ(rd(RTC_REG_C), REG_C_IRQF | REG_C_AF | REG_C_UF) << k;
    }
    EXPECT_EQ(raised_count, 3);
    // A fixed alarm fires once, at its second.
    set_civil({2025, 6, 1, 8, 0, 0, 1});
    wr(RTC_REG_B, 0x02 | REG_B_AIE);
    rd(RTC_REG_C);
    wr(RTC_SECONDS_ALARM, 0x03);
    wr(RTC_MINUTES_ALARM, 0x00);
    wr(RTC_HOURS_ALARM, 0x08);
    raised_count = 0;
    for (int k = 1; k <= 5; k++) {
        advance(kSec - guest_fraction());
        uint8_t c = rd(RTC_REG_C);
        EXPECT_EQ((c & REG_C_AF) != 0, k == 3) << k;
    }
    EXPECT_EQ(raised_count, 1);
}

TEST_F(RtcTest, DividerResetFreezesAndRestartsHalfASecondLater)
{
    make();
    set_civil({2025, 6, 1, 8, 0, 0, 1});
    wr(RTC_REG_A, 0x70);
    EXPECT_EQ(timer_expire_time_ns(s->update_timer), -1);
    Civil frozen = get_civil();
    advance(5 * kSec);
    EXPECT_EQ(get_civil(), frozen);
    EXPECT_EQ(rd(RTC_REG_A) & REG_A_UIP, 0);
    wr(RTC_REG_A, 0x26);
    EXPECT_EQ(get_civil(), frozen);
    EXPECT_EQ(guest_fraction(), kSec / 2);
    EXPECT_EQ(timer_expire_time_ns(s->update_timer), now() + kSec / 2);
    advance(kSec / 2);
    Civil c = get_civil();
    EXPECT_EQ(c.sec, frozen.sec + 1);
}

// With "slew", ticks no APIC takes are owed and handed out later.
TEST_F(RtcTest, SlewAgainstAnApicThatRefuses)
{
    make(1980, "slew");
    wr(RTC_REG_A, 0x26); // 1024 Hz
    wr(RTC_REG_B, 0x02 | REG_B_PIE);
    apic_accepts = false;
    for (int k = 0; k < 30; k++) {
        fake_ns += timer_expire_time_ns(s->periodic_timer) - now();
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    EXPECT_EQ(s->irq_coalesced, 30u);
    // Register C reads hand out owed ticks, 20 at most between two ticks;
    // each is re-raised, but the refusing APIC takes none.
    for (int k = 0; k < 25; k++) {
        rd(RTC_REG_C);
    }
    EXPECT_EQ(s->irq_reinject_on_ack_count, 20);
    EXPECT_EQ(s->irq_coalesced, 30u);
    // Once the APIC takes them, the re-injection timer pays the debt,
    // 2 to 8 times per period.
    apic_accepts = true;
    int64_t next = timer_expire_time_ns(s->coalesced_timer);
    ASSERT_NE(next, -1);
    EXPECT_LE(next - now(), (int64_t)(1u << 5) * kSec / 32768 / 8 + 1);
    int guard = 0;
    while (s->irq_coalesced && guard++ < 1000) {
        int64_t t = timer_expire_time_ns(s->coalesced_timer);
        int64_t p = timer_expire_time_ns(s->periodic_timer);
        fake_ns += std::min(t, p) - now();
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    EXPECT_EQ(s->irq_coalesced, 0u);
    EXPECT_EQ(timer_expire_time_ns(s->coalesced_timer), -1);
    // The management command forgets what is owed.
    apic_accepts = false;
    for (int k = 0; k < 3; k++) {
        fake_ns += timer_expire_time_ns(s->periodic_timer) - now();
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    EXPECT_EQ(s->irq_coalesced, 3u);
    zmp_rtc_reset_reinjection(&error_abort);
    EXPECT_EQ(s->irq_coalesced, 0u);
}

// A clock that stepped back must not abort a rate change: nothing is lost.
TEST_F(RtcTest, PeriodicUpdateAfterTheClockSteppedBack)
{
    for (const char *policy : {"discard", "slew"}) {
        make(1980, policy);
        wr(RTC_REG_A, 0x26);
        wr(RTC_REG_B, 0x02 | REG_B_PIE);
        s->next_periodic_time = now() + 3600 * kSec; // as if now went back an hour
        wr(RTC_REG_A, 0x23);
        int64_t interval = 4 * kSec / 32768;
        EXPECT_LE(timer_expire_time_ns(s->periodic_timer) - now(), interval + 1) << policy;
        EXPECT_EQ(s->irq_coalesced, 0u) << policy;
        retire();
    }
}

TEST_F(RtcTest, RtcChangeEventAndDate)
{
    make();
    events.clear();
    set_civil({2030, 1, 2, 3, 4, 5, 4});
    ASSERT_FALSE(events.empty());
    g_autofree char *path = object_get_canonical_path(OBJECT(s));
    std::string last = events.back();
    // The offset is against the host's time for the configured base.
    struct tm tm = {};
    tm.tm_year = 130;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    int64_t expected = zuvo_timedate_diff(&tm);
    int64_t got = 0;
    char got_path[256] = "";
    ASSERT_EQ(sscanf(last.c_str(), "%" SCNd64 " %255s", &got, got_path), 2);
    EXPECT_LE(std::abs(got - expected), 1);
    EXPECT_STREQ(got_path, path);
    ZObject *date = object_property_get_zobject(OBJECT(s), "date", &error_abort);
    ZDict *d = zobject_to(ZDict, date);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(zdict_get_int(d, "tm_year"), 130);
    EXPECT_EQ(zdict_get_int(d, "tm_mon"), 0);
    EXPECT_EQ(zdict_get_int(d, "tm_mday"), 2);
    EXPECT_EQ(zdict_get_int(d, "tm_hour"), 3);
    zobject_unref(date);
}

TEST_F(RtcTest, ResetAndSuspendMark)
{
    make();
    wr(0x0f, 0x12);
    wr(RTC_REG_B, 0x02 | REG_B_PIE | REG_B_AIE | REG_B_SQWE | REG_B_UIE);
    device_cold_reset(DEVICE(s));
    EXPECT_EQ(rd(0x0f), 0);
    EXPECT_EQ(rd(RTC_REG_B), 0x02 | REG_B_UIE);
    EXPECT_EQ(line_level, 0);
    s->suspend_notifier.notify(&s->suspend_notifier, nullptr);
    EXPECT_EQ(rd(0x0f), 0xfe);
    device_cold_reset(DEVICE(s));
    EXPECT_EQ(rd(0x0f), 0xfe);
}

// The board's helper: realized on the bus with its base year, its output
// on the line given.
TEST_F(RtcTest, InitHelperWiresTheGivenLine)
{
    s = mc146818_rtc_init(isabus, 2000, zuvo_allocate_irq(rtc_line, nullptr, 0));
    port = RTC_ISA_BASE;
    EXPECT_EQ(s->base_year, 0);
    EXPECT_TRUE(DEVICE(s)->realized);
    wr(RTC_REG_B, 0x02 | REG_B_UIE);
    advance(kSec - guest_fraction());
    EXPECT_EQ(raised_count, 1);
}

TEST_F(RtcTest, RealizeErrors)
{
    struct Case {
        const char *prop;
        const char *value;
        const char *error;
    };
    const Case cases[] = {
        {"irq", "16", "Maximum value for \"irq\" is: 15"},
        {"lost_tick_policy", "delay", "Invalid lost tick policy."},
    };
    for (const Case &c : cases) {
        DeviceState *dev = zdev_new(TYPE_MC146818_RTC);
        object_property_parse(OBJECT(dev), c.prop, c.value, &error_abort);
        Error *err = nullptr;
        EXPECT_FALSE(isa_realize_and_unref(ISA_DEVICE(dev), isabus, &err));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
    }
}

TEST_F(RtcTest, SavedStateIsChecked)
{
    make();
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(DEVICE(s))->vmsd;
    ASSERT_EQ(vmsd, &vmstate_rtc);
    EXPECT_STREQ(vmsd->name, "mc146818rtc");
    s->cmos_index = 128;
    EXPECT_EQ(vmsd->post_load(s, 3), -EINVAL);
    s->cmos_index = 127;
    s->cmos_data[RTC_REG_A] = 0x60 | REG_A_UIP;
    EXPECT_EQ(vmsd->post_load(s, 3), -EINVAL);
    s->cmos_data[RTC_REG_A] = 0x26;
    s->cmos_data[RTC_REG_B] = 0x02 | REG_B_PIE;
    s->next_periodic_time = now() + 100 * kSec; // from a clock far ahead
    EXPECT_EQ(vmsd->post_load(s, 3), 0);
    EXPECT_EQ(s->period, 32u);
    EXPECT_LE(timer_expire_time_ns(s->periodic_timer) - now(), 32 * kSec / 32768 + 1);
}

// The device's ACPI description, read back by the host's disassembler.
TEST_F(RtcTest, AmlDescribesPortsAndInterrupt)
{
    make();
    Aml *root = init_aml_allocator();
    GArray *table = g_array_new(false, true, 1);
    AcpiTable desc = {.sig = "DSDT", .rev = 2, .oem_id = "ZUVO  ", .oem_table_id = "ZUVODSDT"};
    acpi_table_begin(&desc, table);
    Aml *scope = aml_scope("\\_SB");
    ACPI_DEV_AML_IF_GET_CLASS(s)->build_dev_aml(reinterpret_cast<AcpiDevAmlIf *>(s), scope);
    aml_append(root, scope);
    g_array_append_vals(table, root->buf->data, root->buf->len);
    acpi_table_end(nullptr, &desc);
    peer_write_file("dsdt.dat", table->data, table->len);
    g_array_free(table, true);
    free_aml_allocator();
    PeerResult dis = peer_run({"iasl", "-d", "dsdt.dat"});
    ASSERT_TRUE(dis.ran) << dis.out;
    ASSERT_EQ(dis.status, 0) << dis.out;
    std::vector<uint8_t> text = peer_read_file("dsdt.dsl");
    std::string dsl(text.begin(), text.end());
    g_autofree char *io =
        g_strdup_printf("IO (Decode16,\n                    0x%04X,             // Range Minimum\n"
                        "                    0x%04X,             // Range Maximum\n"
                        "                    0x01,               // Alignment\n"
                        "                    0x08,               // Length",
                        port, port);
    EXPECT_NE(dsl.find("Device (RTC)"), std::string::npos) << dsl;
    EXPECT_NE(dsl.find("Name (_HID, EisaId (\"PNP0B00\")"), std::string::npos) << dsl;
    EXPECT_NE(dsl.find(io), std::string::npos) << dsl;
    EXPECT_NE(dsl.find("IRQNoFlags ()\n                    {8}"), std::string::npos) << dsl;
}

// "-rtc" bases: a date alone starts at midnight UTC, a date with a time at
// that second; the reference follows the virtual clock with "vm".
TEST(RtcBase, DatesAndDiff)
{
    test_clock::start_virtual_clock();
    struct Case {
        const char *params;
        int64_t start;
    };
    const Case cases[] = {
        {"base=2006-06-17,clock=vm", 1150502400},
        {"base=2006-06-17T16:01:21,clock=vm", 1150560081},
    };
    for (const Case &c : cases) {
        configure(c.params);
        int64_t v = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) / kSec;
        struct tm tm;
        zuvo_get_timedate(&tm, 0);
        EXPECT_EQ(mktimegm(&tm), c.start + v) << c.params;
        fake_ns += 7 * kSec;
        zuvo_get_timedate(&tm, 0);
        EXPECT_EQ(mktimegm(&tm), c.start + v + 7) << c.params;
    }
    // With the host clock, the time just read differs from the reference by
    // nothing (within the second it was read in).
    for (const char *params : {"base=utc", "base=2006-06-17T16:01:21"}) {
        configure(params);
        struct tm tm;
        zuvo_get_timedate(&tm, 0);
        EXPECT_LE(std::abs(zuvo_timedate_diff(&tm)), 1) << params;
    }
}

// "driftfix=slew" makes "slew" the clock chip's default policy.
TEST(RtcBase, DriftfixSlewIsTheChipsDefault)
{
    module_call_init(MODULE_INIT_ZOM);
    configure("driftfix=none");
    DeviceState *before = zdev_new(TYPE_MC146818_RTC);
    EXPECT_EQ(MC146818_RTC(before)->lost_tick_policy, LOST_TICK_POLICY_DISCARD);
    object_unref(before);
    configure("driftfix=slew");
    DeviceState *after = zdev_new(TYPE_MC146818_RTC);
    EXPECT_EQ(MC146818_RTC(after)->lost_tick_policy, LOST_TICK_POLICY_SLEW);
    object_unref(after);
}

TEST(RtcBaseDeathTest, BadValuesEndTheProcess)
{
    struct Case {
        const char *params;
        const char *message;
    };
    const Case cases[] = {
        {"base=2006-06", "invalid datetime format"},
        {"base=2006-06-17x", "invalid datetime format"},
        {"base=2006-06-17T10:00", "invalid datetime format"},
        {"clock=wall", "invalid option value 'wall'"},
        {"driftfix=fast", "invalid option value 'fast'"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(configure(c.params), testing::ExitedWithCode(1), c.message) << c.params;
    }
}

} // namespace
