// The MC146818 real-time clock and its CMOS memory ("mc146818rtc"): the
// guest's calendar time kept as seconds plus a sub-second offset against the
// "-rtc" clock, periodic, alarm and update-ended interrupts, and re-injection
// of periodic ticks the guest did not take ("slew").
// Quirks kept on purpose: rate selects 1 and 2 give the intervals of 8 and
// 9; UIP shows during the last 244 us of every second and is latched while
// the update timer is about to fire; releasing the divider from reset starts
// the first update half a second later; index 0x37 is an alias of the
// century byte and switches the index to it.
#include "util/osdep.h"
#include "hw/rtc/mc146818rtc.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/acpi/aml-build.h"
#include "hw/core/boards.h"
#include "hw/core/gpio.h"
#include "hw/core/irq.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/rtc.h"
#include "system/runstate.h"
#include "trace/trace-hw_rtc.h"
#include "util/bitops.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/log.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-misc-i386.h"
#include "zapi/zapi-commands-misc.h"
#include "zapi/zapi-events-misc.h"
#include "zapi/zapi-visit-common.h"

// Emulates a battery-backed clock chip reached through an index port and a data port. Guest time
// is not counted: it is computed from an anchor (base_rtc, last_update, offset) and copied into
// the CMOS registers when they are read or an update fires. Register writes go the other way and
// move the anchor. check_update_timer decides when the update timer must next run, so code that
// changes the anchor, an alarm or the flags calls it afterwards. Periodic ticks run on their own
// timer, and under the slew policy undelivered ones are counted in irq_coalesced and raised again
// later.
#define SEC_PER_MIN 60
#define MIN_PER_HOUR 60
#define SEC_PER_HOUR 3600
#define HOUR_PER_DAY 24
#define SEC_PER_DAY 86400

static void rtc_set_time(MC146818RtcState *s);
static void rtc_update_time(MC146818RtcState *s);
static void check_update_timer(MC146818RtcState *s);

// ---- Delivery counter -----------------------------------------------------------------------

// Whether the last interrupt raised reached a local APIC request bit that
// was clear; read back right after raising, in one call chain under the BZL.
static int kvm_irq_delivered;

// Must come directly before the raise whose outcome is wanted; anything counted earlier would make
// a lost tick look delivered.
void kvm_reset_irq_delivered(void)
{
    trace_kvm_reset_irq_delivered(kvm_irq_delivered);
    kvm_irq_delivered = 0;
}

// Adds instead of assigning, so one raise that is reported several times ends up non-zero if one
// of the reports was a delivery.
void kvm_report_irq_delivered(int delivered)
{
    kvm_irq_delivered += delivered;
    trace_kvm_report_irq_delivered(kvm_irq_delivered);
}

int kvm_get_irq_delivered(void)
{
    trace_kvm_get_irq_delivered(kvm_irq_delivered);
    return kvm_irq_delivered;
}

// ---- Time -----------------------------------------------------------------------------------

static int64_t rtc_now(void)
{
    return zuvo_clock_get_ns(rtc_clock);
}

// Guest time in nanoseconds: the anchor second plus the clock time passed since last_update plus
// offset. base_rtc and last_update belong together; changing one alone makes guest time jump by
// the difference.
static uint64_t get_guest_rtc_ns(MC146818RtcState *s)
{
    uint64_t guest_clock = (uint64_t)rtc_now();
    return s->base_rtc * NANOSECONDS_PER_SECOND + guest_clock - s->last_update + s->offset;
}

// Divider selects 0x00, 0x10 and 0x20 count as running. Selects 0x30 to 0x50 are neither running
// nor in reset, so this is not the opposite of rtc_divider_in_reset.
static bool rtc_running(MC146818RtcState *s)
{
    return !(s->cmos_data[RTC_REG_B] & REG_B_SET) && (s->cmos_data[RTC_REG_A] & 0x70) <= 0x20;
}

static bool rtc_divider_in_reset(MC146818RtcState *s)
{
    // Matches the two selects 0x60 and 0x70, since bit 4 is left out of the mask.
    return (s->cmos_data[RTC_REG_A] & 0x60) == 0x60;
}

// Encodes for the data mode now in register B: 59 becomes 0x59 in BCD mode and stays 59 (0x3b) in
// binary mode. The BCD form holds for 0 to 99.
static int rtc_to_bcd(MC146818RtcState *s, int a)
{
    if (s->cmos_data[RTC_REG_B] & REG_B_DM) {
        return a;
    }
    return ((a / 10) << 4) | (a % 10);
}

// Reverse of rtc_to_bcd: 0x59 gives 5 * 10 + 9 = 59 in BCD mode. A byte with both top bits set is
// the alarm's don't-care code and gives -1 in either mode, so the test comes before the mode is
// looked at.
static int rtc_from_bcd(MC146818RtcState *s, int a)
{
    if ((a & 0xc0) == 0xc0) {
        return -1;
    }
    if (s->cmos_data[RTC_REG_B] & REG_B_DM) {
        return a;
    }
    return ((a >> 4) * 10) + (a & 0x0f);
}

static void rtc_get_time(MC146818RtcState *s, struct tm *tm)
{
    tm->tm_sec = rtc_from_bcd(s, s->cmos_data[RTC_SECONDS]);
    tm->tm_min = rtc_from_bcd(s, s->cmos_data[RTC_MINUTES]);
    tm->tm_hour = rtc_from_bcd(s, s->cmos_data[RTC_HOURS] & 0x7f);
    if (!(s->cmos_data[RTC_REG_B] & REG_B_24H)) {
        // In 12-hour mode the hour 12 stands for zero, with bit 7 marking the afternoon: 0x12
        // becomes 0, and 0x92 becomes 0 + 12 = 12.
        tm->tm_hour %= 12;
        if (s->cmos_data[RTC_HOURS] & 0x80) {
            tm->tm_hour += 12;
        }
    }
    tm->tm_wday = rtc_from_bcd(s, s->cmos_data[RTC_DAY_OF_WEEK]) - 1;
    tm->tm_mday = rtc_from_bcd(s, s->cmos_data[RTC_DAY_OF_MONTH]);
    tm->tm_mon = rtc_from_bcd(s, s->cmos_data[RTC_MONTH]) - 1;
    // With a base_year of 0, century 0x20 and year 0x24 give 24 + 0 + 2000 - 1900 = 124, the years
    // since 1900 that struct tm wants.
    tm->tm_year = rtc_from_bcd(s, s->cmos_data[RTC_YEAR]) + s->base_year +
                  rtc_from_bcd(s, s->cmos_data[RTC_CENTURY]) * 100 - 1900;
}

// Writes the broken-down time in the hour and data formats that register B selects at this moment,
// so register B must hold its intended value before the call.
static void rtc_set_cmos(MC146818RtcState *s, const struct tm *tm)
{
    s->cmos_data[RTC_SECONDS] = rtc_to_bcd(s, tm->tm_sec);
    s->cmos_data[RTC_MINUTES] = rtc_to_bcd(s, tm->tm_min);
    if (s->cmos_data[RTC_REG_B] & REG_B_24H) {
        s->cmos_data[RTC_HOURS] = rtc_to_bcd(s, tm->tm_hour);
    } else {
        // Hours 0 and 12 are both shown as 12 in this mode; the bit set below tells them apart.
        // Hour 15 becomes 3 with bit 7 set, 0x83.
        int h = (tm->tm_hour % 12) ? tm->tm_hour % 12 : 12;
        s->cmos_data[RTC_HOURS] = rtc_to_bcd(s, h);
        if (tm->tm_hour >= 12) {
            s->cmos_data[RTC_HOURS] |= 0x80;
        }
    }
    s->cmos_data[RTC_DAY_OF_WEEK] = rtc_to_bcd(s, tm->tm_wday + 1);
    s->cmos_data[RTC_DAY_OF_MONTH] = rtc_to_bcd(s, tm->tm_mday);
    s->cmos_data[RTC_MONTH] = rtc_to_bcd(s, tm->tm_mon + 1);
    // The year is stored relative to base_year. With a base of 1980, 2024 is stored as year 44 and
    // century 0; with a base of 0, as year 24 and century 20.
    int year = tm->tm_year + 1900 - s->base_year;
    s->cmos_data[RTC_YEAR] = rtc_to_bcd(s, year % 100);
    s->cmos_data[RTC_CENTURY] = rtc_to_bcd(s, year / 100);
}

// Makes the register contents the new anchor, counted from now, and announces the change as an
// event. offset is left alone and becomes the new sub-second position, so a caller that wants
// another phase sets it itself.
static void rtc_set_time(MC146818RtcState *s)
{
    struct tm tm = {};
    rtc_get_time(s, &tm);
    s->base_rtc = (uint64_t)mktimegm(&tm);
    s->last_update = (uint64_t)rtc_now();
    g_autofree char *path = object_get_canonical_path(OBJECT(s));
    // The event carries the distance between the guest's new date and the reference date, not the
    // date itself.
    zapi_event_send_rtc_change(zuvo_timedate_diff(&tm), path ? path : "");
}

// The guest's current time, broken down; false when it cannot be (a guest
// can set a time the host's calendar does not reach).
static bool rtc_guest_tm(MC146818RtcState *s, struct tm *tm)
{
    time_t guest_sec = (time_t)(get_guest_rtc_ns(s) / NANOSECONDS_PER_SECOND);
    return gmtime_r(&guest_sec, tm) != nullptr;
}

// Copies the computed time into the registers. In SET mode they belong to the guest and stay as
// written; when the time cannot be broken down they keep their last contents.
static void rtc_update_time(MC146818RtcState *s)
{
    struct tm tm = {};
    if (!rtc_guest_tm(s, &tm)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "mc146818rtc: the guest time is out of range\n");
        return;
    }
    if (!(s->cmos_data[RTC_REG_B] & REG_B_SET)) {
        rtc_set_cmos(s, &tm);
    }
}

// Answers in two ways. With the update timer pending and close to expiry, UIP is stored in
// register A and stays until rtc_update_timer clears it. Otherwise the answer comes from the
// fraction of the guest second alone and nothing is stored, since no timer may be due to clear it.
static bool update_in_progress(MC146818RtcState *s)
{
    if (!rtc_running(s)) {
        return false;
    }
    if (timer_pending(s->update_timer)) {
        int64_t next_update_time = timer_expire_time_ns(s->update_timer);
        // Latched until the timer fires and clears it.
        if (rtc_now() >= next_update_time - UIP_HOLD_LENGTH) {
            s->cmos_data[RTC_REG_A] |= REG_A_UIP;
            return true;
        }
    }
    uint64_t guest_nsec = get_guest_rtc_ns(s);
    return guest_nsec % NANOSECONDS_PER_SECOND >= NANOSECONDS_PER_SECOND - UIP_HOLD_LENGTH;
}

// ---- Periodic interrupt ---------------------------------------------------------------------

static uint32_t rtc_periodic_clock_ticks(MC146818RtcState *s)
{
    if (!(s->cmos_data[RTC_REG_B] & REG_B_PIE)) {
        return 0;
    }
    int period_code = s->cmos_data[RTC_REG_A] & 0x0f;
    if (!period_code) {
        return 0;
    }
    if (period_code <= 2) {
        period_code += 7;
    }
    // The power-on select of 6 gives 1 << 5 = 32 ticks, select 15 gives 16,384, and select 1,
    // moved to 8, gives 128.
    return 1u << (period_code - 1);
}

// Rounds down, as does the reverse conversion, so a trip there and back can lose a tick. muldiv64
// is used because the product of a nanosecond time and the clock rate can exceed 64 bits.
static int64_t periodic_clock_to_ns(int64_t clocks)
{
    return (int64_t)muldiv64((uint64_t)clocks, NANOSECONDS_PER_SECOND, RTC_CLOCK_RATE);
}

static int64_t ns_to_periodic_clock(int64_t ns)
{
    return (int64_t)muldiv64((uint64_t)ns, RTC_CLOCK_RATE, NANOSECONDS_PER_SECOND);
}

// Arms the catch-up timer while ticks are owed and stops it at zero. With a period of 32 and 3
// owed, c is 4 and the next attempt comes 8 ticks from now. The timer exists under the slew policy
// alone, so call this in no other case.
static void rtc_coalesced_timer_update(MC146818RtcState *s)
{
    if (s->irq_coalesced == 0) {
        timer_del(s->coalesced_timer);
        return;
    }
    // Owed interrupts come 2 to 8 times per period.
    int c = (int)MIN(s->irq_coalesced, 7u) + 1;
    int64_t next_clock = rtc_now() + periodic_clock_to_ns(s->period / c);
    timer_mod(s->coalesced_timer, next_clock);
}

// Raises the interrupt and says whether it reached a local APIC.
static bool rtc_policy_slew_deliver_irq(MC146818RtcState *s)
{
    kvm_reset_irq_delivered();
    zuvo_irq_raise(s->irq);
    return kvm_get_irq_delivered() != 0;
}

// Offers the guest one owed tick per expiry. The debt shrinks only if the interrupt got through;
// otherwise the same tick is tried again at the next expiry.
static void rtc_coalesced_timer(void *opaque)
{
    MC146818RtcState *s = static_cast<MC146818RtcState *>(opaque);
    if (s->irq_coalesced != 0) {
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF | REG_C_PF;
        if (rtc_policy_slew_deliver_irq(s)) {
            s->irq_coalesced--;
        }
    }
    rtc_coalesced_timer_update(s);
}

// Recomputes the period from registers A and B and arms the next tick, counted from current_time.
// old_period is the period before the register change; period_change says that time already spent
// in the old period should count toward the new one.
static void periodic_timer_update(MC146818RtcState *s, int64_t current_time, uint32_t old_period,
                                  bool period_change)
{
    uint32_t period = rtc_periodic_clock_ticks(s);
    s->period = period;
    if (!period) {
        // The catch-up timer is not stopped here. If it is still armed, it finds nothing owed when
        // it fires and deletes itself.
        s->irq_coalesced = 0;
        timer_del(s->periodic_timer);
        return;
    }
    int64_t cur_clock = ns_to_periodic_clock(current_time);
    int64_t lost_clock = 0;
    if (old_period && period_change) {
        int64_t next_periodic_clock = ns_to_periodic_clock(s->next_periodic_time);
        // The last tick fell one old period before the one now scheduled, so the difference to
        // cur_clock is the part of the old period already used up.
        int64_t last_periodic_clock = next_periodic_clock - old_period;
        lost_clock = cur_clock - last_periodic_clock;
        // The host clock can step back: then nothing was lost.
        if (lost_clock < 0) {
            lost_clock = 0;
        }
    }
    if (s->lost_tick_policy == LOST_TICK_POLICY_SLEW) {
        uint32_t old_irq_coalesced = s->irq_coalesced;
        // Owed ticks are turned into clock time and divided again by the new period, which
        // preserves the time owed, not the tick count. With 3 owed at 32 ticks, 20 ticks into the
        // period and a new period of 64: 96 + 20 = 116, so 1 tick is owed and 52 are left, and the
        // next interrupt comes in 12.
        lost_clock += (int64_t)old_irq_coalesced * old_period;
        int64_t owed = lost_clock / period;
        s->irq_coalesced = owed > UINT32_MAX ? UINT32_MAX : (uint32_t)owed;
        lost_clock %= period;
        if (old_irq_coalesced != s->irq_coalesced || old_period != s->period) {
            rtc_coalesced_timer_update(s);
        }
    } else {
        // Without slew, at most one whole period is credited, so the next tick is due at cur_clock
        // at the earliest and further missed ticks are dropped.
        lost_clock = MIN(lost_clock, (int64_t)period);
    }
    int64_t next_irq_clock = cur_clock + period - lost_clock;
    // The extra nanosecond undoes the rounding. At 32,768 Hz tick 1 becomes 30,517 ns, which
    // converts back to tick 0, while 30,518 converts back to 1. This value is converted again at
    // the next expiry, so without it the schedule would slip by a tick.
    s->next_periodic_time = periodic_clock_to_ns(next_irq_clock) + 1;
    timer_mod(s->periodic_timer, s->next_periodic_time);
}

static void rtc_periodic_timer(void *opaque)
{
    MC146818RtcState *s = static_cast<MC146818RtcState *>(opaque);
    // Counts on from the scheduled time and not from now, so that a late callback does not push
    // the following ticks back.
    periodic_timer_update(s, s->next_periodic_time, s->period, false);
    s->cmos_data[RTC_REG_C] |= REG_C_PF;
    if (!(s->cmos_data[RTC_REG_B] & REG_B_PIE)) {
        return;
    }
    // PF has been set whether or not the interrupt is enabled; IRQF and the output line follow
    // only when PIE is on.
    s->cmos_data[RTC_REG_C] |= REG_C_IRQF;
    if (s->lost_tick_policy != LOST_TICK_POLICY_SLEW) {
        zuvo_irq_raise(s->irq);
        return;
    }
    // A used-up allowance of re-injections on acknowledge is renewed by the next regular tick.
    if (s->irq_reinject_on_ack_count >= RTC_REINJECT_ON_ACK_COUNT) {
        s->irq_reinject_on_ack_count = 0;
    }
    if (!rtc_policy_slew_deliver_irq(s)) {
        // The count stops at its maximum; wrapping to zero would wipe out the whole debt.
        if (s->irq_coalesced < UINT32_MAX) {
            s->irq_coalesced++;
        }
        rtc_coalesced_timer_update(s);
    }
}

// ---- Update and alarm -----------------------------------------------------------------------

static int convert_hour(MC146818RtcState *s, int hour)
{
    if (!(s->cmos_data[RTC_REG_B] & REG_B_24H)) {
        hour %= 12;
        if (s->cmos_data[RTC_HOURS] & 0x80) {
            hour += 12;
        }
    }
    return hour;
}

// Seconds from the current register time to the next second whose fields
// match the alarm, don't-care fields matching any value: 1 to 86,400, or 0
// when no second matches (a field out of range).  The search also covers
// the second that has just matched: a don't-care alarm then recurs a minute
// or an hour later, not a day later.
static int64_t get_next_alarm(MC146818RtcState *s)
{
    // Brings the registers up to date first, as the distance below is measured from their
    // contents.
    rtc_update_time(s);
    int alarm_sec = rtc_from_bcd(s, s->cmos_data[RTC_SECONDS_ALARM]);
    int alarm_min = rtc_from_bcd(s, s->cmos_data[RTC_MINUTES_ALARM]);
    int alarm_hour = rtc_from_bcd(s, s->cmos_data[RTC_HOURS_ALARM]);
    alarm_hour = alarm_hour == -1 ? -1 : convert_hour(s, alarm_hour);
    int cur_sec = rtc_from_bcd(s, s->cmos_data[RTC_SECONDS]);
    int cur_min = rtc_from_bcd(s, s->cmos_data[RTC_MINUTES]);
    int cur_hour = convert_hour(s, rtc_from_bcd(s, s->cmos_data[RTC_HOURS]));
    // A seconds value of 60 or more would otherwise be added to the minute's base and match in the
    // following minute. Out-of-range minutes or hours need no such check, as the loops never reach
    // them.
    if (alarm_sec >= SEC_PER_MIN) {
        return 0;
    }
    int64_t cur = (int64_t)cur_hour * SEC_PER_HOUR + (int64_t)cur_min * SEC_PER_MIN + cur_sec;
    // Two days are enough: an alarm time already passed or just reached today is found again
    // tomorrow, at most 86,400 seconds away.
    for (int day = 0; day < 2; day++) {
        for (int h = 0; h < HOUR_PER_DAY; h++) {
            if (alarm_hour >= 0 && h != alarm_hour) {
                continue;
            }
            for (int m = 0; m < MIN_PER_HOUR; m++) {
                if (alarm_min >= 0 && m != alarm_min) {
                    continue;
                }
                int64_t base = (int64_t)day * SEC_PER_DAY + h * SEC_PER_HOUR + m * SEC_PER_MIN;
                // Skips minutes whose last second is not after the current time. This also keeps
                // the don't-care second computed below within 0 to 59.
                if (base + SEC_PER_MIN - 1 <= cur) {
                    continue;
                }
                // For a don't-care second, this is the one after the current second in the current
                // minute, or second 0 in a later minute. With second 0 fixed, the other fields
                // don't-care and the time 10:00:00, minute 0 is rejected because it is not later,
                // and minute 1 gives 60.
                int64_t sec = alarm_sec >= 0 ? alarm_sec : (cur >= base ? cur - base + 1 : 0);
                if (base + sec <= cur) {
                    continue;
                }
                return base + sec - cur;
            }
        }
    }
    return 0;
}

// Puts the update timer at the next moment when a flag can change, or stops it when none can. It
// depends on the anchor, the alarm registers and registers A, B and C, and must run after changes
// to them.
static void check_update_timer(MC146818RtcState *s)
{
    if (rtc_divider_in_reset(s)) {
        // Code that puts the divider in reset has to clear UIP first, because the timer that would
        // clear it is stopped here.
        assert(!(s->cmos_data[RTC_REG_A] & REG_A_UIP));
        timer_del(s->update_timer);
        return;
    }
    int64_t guest_nsec = (int64_t)(get_guest_rtc_ns(s) % NANOSECONDS_PER_SECOND);
    int64_t next_update_time = rtc_now() + NANOSECONDS_PER_SECOND - guest_nsec;
    int64_t next_alarm_sec = get_next_alarm(s);
    // The alarm distance counts the next update as second 1, hence the minus one. At 0.3 s into a
    // second with an alarm 3 seconds ahead, the next update is 0.7 s away and the alarm 2.7 s.
    s->next_alarm_time =
        next_alarm_sec
            ? (uint64_t)(next_update_time + (next_alarm_sec - 1) * NANOSECONDS_PER_SECOND)
            : UINT64_MAX;

    // A latched UIP keeps the timer on the next second so that it clears.
    if (!(s->cmos_data[RTC_REG_A] & REG_A_UIP) && (s->cmos_data[RTC_REG_C] & REG_C_UF)) {
        // AF cannot change: already set, or the time stands still.
        if ((s->cmos_data[RTC_REG_B] & REG_B_SET) || (s->cmos_data[RTC_REG_C] & REG_C_AF) ||
            s->next_alarm_time == UINT64_MAX) {
            timer_del(s->update_timer);
            return;
        }
        // With UF already set, ordinary updates would change no flag, so the timer sleeps until
        // the alarm. Reading register C clears UF and calls this function again, which brings back
        // the once-a-second schedule.
        next_update_time = (int64_t)s->next_alarm_time;
    }
    if (next_update_time != timer_expire_time_ns(s->update_timer)) {
        timer_mod(s->update_timer, next_update_time);
    }
}

static void rtc_update_timer(void *opaque)
{
    MC146818RtcState *s = static_cast<MC146818RtcState *>(opaque);
    // A loaded state can leave the timer armed with the divider in reset.
    if (rtc_divider_in_reset(s)) {
        return;
    }
    rtc_update_time(s);
    s->cmos_data[RTC_REG_A] &= ~REG_A_UIP;
    uint8_t irqs = REG_C_UF;
    if ((uint64_t)rtc_now() >= s->next_alarm_time) {
        irqs |= REG_C_AF;
        if (s->cmos_data[RTC_REG_B] & REG_B_AIE) {
            // Depends on AIE but not on AF having been clear, so an alarm the guest has not
            // acknowledged can still ask for a wakeup.
            zuvo_system_wakeup_request(ZUVO_WAKEUP_REASON_RTC, nullptr);
        }
    }
    // Only flags that go from clear to set may raise the line. The enable bits in register B sit
    // at the same positions as their flags in register C, so a plain AND selects the enabled ones.
    uint8_t new_irqs = irqs & ~s->cmos_data[RTC_REG_C];
    s->cmos_data[RTC_REG_C] |= irqs;
    if (new_irqs & s->cmos_data[RTC_REG_B]) {
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF;
        zuvo_irq_raise(s->irq);
    }
    check_update_timer(s);
}

// ---- Ports ----------------------------------------------------------------------------------

static bool rtc_is_time_index(uint8_t index)
{
    switch (index) {
    case RTC_SECONDS:
    case RTC_MINUTES:
    case RTC_HOURS:
    case RTC_DAY_OF_WEEK:
    case RTC_DAY_OF_MONTH:
    case RTC_MONTH:
    case RTC_YEAR:
    case RTC_CENTURY:
        return true;
    default:
        return false;
    }
}

static void rtc_write_reg_a(MC146818RtcState *s, uint8_t data)
{
    bool update_periodic_timer = (s->cmos_data[RTC_REG_A] ^ data) & 0x0f;
    // Taken before register A is stored, since the period is derived from the register itself.
    uint32_t old_period = rtc_periodic_clock_ticks(s);
    if ((data & 0x60) == 0x60) {
        if (rtc_running(s)) {
            // Copies the last running time into the registers while the old divider value is still
            // stored; from here on they stand still.
            rtc_update_time(s);
        }
        s->cmos_data[RTC_REG_A] &= ~REG_A_UIP;
    } else if (rtc_divider_in_reset(s) && (data & 0x70) <= 0x20) {
        // The first update cycle begins half a second after the release.
        if (!(s->cmos_data[RTC_REG_B] & REG_B_SET)) {
            // rtc_set_time restarts the count from now, so this offset puts guest time in the
            // middle of a second and the next one begins 500 ms later.
            s->offset = 500000000;
            rtc_set_time(s);
        }
        s->cmos_data[RTC_REG_A] &= ~REG_A_UIP;
    }
    // UIP cannot be written by the guest: bit 7 of the data is dropped and the current bit is
    // kept.
    s->cmos_data[RTC_REG_A] = (data & ~REG_A_UIP) | (s->cmos_data[RTC_REG_A] & REG_A_UIP);
    if (update_periodic_timer) {
        periodic_timer_update(s, rtc_now(), old_period, true);
    }
    check_update_timer(s);
}

static void rtc_write_reg_b(MC146818RtcState *s, uint8_t data)
{
    bool update_periodic_timer = (s->cmos_data[RTC_REG_B] ^ data) & REG_B_PIE;
    uint32_t old_period = rtc_periodic_clock_ticks(s);
    if (data & REG_B_SET) {
        if (rtc_running(s)) {
            // Has to happen before SET is stored in register B, because rtc_update_time no longer
            // touches the registers after that.
            rtc_update_time(s);
        }
        s->cmos_data[RTC_REG_A] &= ~REG_A_UIP;
        // Entering SET mode also turns the update-ended interrupt off, even if the guest asked for
        // both in one write.
        data &= ~REG_B_UIE;
    } else if ((s->cmos_data[RTC_REG_B] & REG_B_SET) && (s->cmos_data[RTC_REG_A] & 0x70) <= 0x20) {
        // Leaving SET mode keeps the sub-second phase.
        s->offset = (int64_t)(get_guest_rtc_ns(s) % NANOSECONDS_PER_SECOND);
        rtc_set_time(s);
    }
    // A flag already set when its interrupt becomes enabled raises at once.
    if (data & s->cmos_data[RTC_REG_C] & REG_C_MASK) {
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF;
        zuvo_irq_raise(s->irq);
    } else {
        // No enabled flag is pending under the new value, so IRQF and the line are dropped
        // together. The flags themselves stay set until register C is read.
        s->cmos_data[RTC_REG_C] &= ~REG_C_IRQF;
        zuvo_irq_lower(s->irq);
    }
    // Stored this late because the tests above compare the old SET and PIE bits with the new ones.
    s->cmos_data[RTC_REG_B] = data;
    if (update_periodic_timer) {
        periodic_timer_update(s, rtc_now(), old_period, true);
    }
    check_update_timer(s);
}

// Even addresses select an index, odd ones write the selected byte. The top bit of an index is
// dropped, which keeps it within the 128 bytes of cmos_data.
static void cmos_ioport_write(void *opaque, hwaddr addr, uint64_t value, unsigned)
{
    MC146818RtcState *s = static_cast<MC146818RtcState *>(opaque);
    uint8_t data = (uint8_t)value;
    if (!(addr & 1)) {
        s->cmos_index = data & 0x7f;
        return;
    }
    trace_mc146818_rtc_ioport_write(s->cmos_index, data);
    if (s->cmos_index == RTC_IBM_PS2_CENTURY_BYTE) {
        s->cmos_index = RTC_CENTURY;
    }
    switch (s->cmos_index) {
    case RTC_SECONDS_ALARM:
    case RTC_MINUTES_ALARM:
    case RTC_HOURS_ALARM:
        s->cmos_data[s->cmos_index] = data;
        check_update_timer(s);
        return;
    case RTC_REG_A:
        rtc_write_reg_a(s, data);
        return;
    case RTC_REG_B:
        rtc_write_reg_b(s, data);
        return;
    case RTC_REG_C:
    // Registers C and D are read-only, so writes to them have no effect.
    case RTC_REG_D:
        return;
    default:
        break;
    }
    s->cmos_data[s->cmos_index] = data;
    // While the clock is stopped a time byte is merely stored, so the guest can change several
    // fields without passing through mixed dates. Leaving SET or divider reset then takes them all
    // over at once. While it runs, each byte moves the anchor on its own.
    if (rtc_is_time_index(s->cmos_index) && rtc_running(s)) {
        rtc_set_time(s);
        check_update_timer(s);
    }
}

// Reading acknowledges: it returns the flags, clears them and lowers the line. Under slew an owed
// tick may be raised before returning, so the register can be non-zero again right away, but the
// value returned is the one from before.
static uint8_t rtc_read_reg_c(MC146818RtcState *s)
{
    uint8_t ret = s->cmos_data[RTC_REG_C];
    zuvo_irq_lower(s->irq);
    // Cleared before check_update_timer runs, which would otherwise still see UF set and leave the
    // timer off or on the alarm.
    s->cmos_data[RTC_REG_C] = 0x00;
    if (ret & (REG_C_UF | REG_C_AF)) {
        check_update_timer(s);
    }
    // The limit matters to a guest that reads this register until it is zero: without it, such a
    // loop could go on for as long as ticks are owed. The rest is left to the catch-up timer.
    if (s->irq_coalesced && (s->cmos_data[RTC_REG_B] & REG_B_PIE) &&
        s->irq_reinject_on_ack_count < RTC_REINJECT_ON_ACK_COUNT) {
        s->irq_reinject_on_ack_count++;
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF | REG_C_PF;
        if (rtc_policy_slew_deliver_irq(s)) {
            s->irq_coalesced--;
        }
    }
    return ret;
}

// The index port reads as 0xff. Time registers are refreshed first while the clock runs; when it
// is stopped the guest gets back what it last wrote.
static uint64_t cmos_ioport_read(void *opaque, hwaddr addr, unsigned)
{
    MC146818RtcState *s = static_cast<MC146818RtcState *>(opaque);
    if (!(addr & 1)) {
        return 0xff;
    }
    if (s->cmos_index == RTC_IBM_PS2_CENTURY_BYTE) {
        s->cmos_index = RTC_CENTURY;
    }
    uint8_t ret;
    if (rtc_is_time_index(s->cmos_index)) {
        if (rtc_running(s)) {
            rtc_update_time(s);
        }
        ret = s->cmos_data[s->cmos_index];
    } else if (s->cmos_index == RTC_REG_A) {
        ret = s->cmos_data[RTC_REG_A];
        if (update_in_progress(s)) {
            ret |= REG_A_UIP;
        }
    } else if (s->cmos_index == RTC_REG_C) {
        ret = rtc_read_reg_c(s);
    } else {
        ret = s->cmos_data[s->cmos_index];
    }
    trace_mc146818_rtc_ioport_read(s->cmos_index, ret);
    return ret;
}

// Accesses are one byte wide, so bit 0 of the address is all the handlers need to tell index from
// data. The same table serves the index-only region set up in realize.
static const MemoryRegionOps cmos_ops = {
    .read = cmos_ioport_read,
    .write = cmos_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- Services -------------------------------------------------------------------------------

void mc146818rtc_set_cmos_data(MC146818RtcState *s, int addr, int val)
{
    assert(addr >= 0 && addr < 128);
    s->cmos_data[addr] = (uint8_t)val;
}

// Returns the stored byte without refreshing it, so time registers can lag behind the computed
// guest time.
int mc146818rtc_get_cmos_data(MC146818RtcState *s, int addr)
{
    assert(addr >= 0 && addr < 128);
    return s->cmos_data[addr];
}

// Forgets the owed ticks. A catch-up timer still armed stops itself at its next expiry.
void rtc_reset_reinjection(MC146818RtcState *rtc)
{
    rtc->irq_coalesced = 0;
}

static int rtc_reset_reinjection_one(Object *obj, void *)
{
    if (object_dynamic_cast(obj, TYPE_MC146818_RTC)) {
        rtc_reset_reinjection(MC146818_RTC(obj));
    }
    // Zero lets the walk go on, so further clocks in the object tree are reached too.
    return 0;
}

void zmp_rtc_reset_reinjection(Error **)
{
    object_child_foreach_recursive(object_get_root(), rtc_reset_reinjection_one, nullptr);
}

// Starts the clock at the configured date. Register B and base_year must be final beforehand, as
// rtc_set_cmos encodes the fields by them.
static void rtc_set_date_from_host(MC146818RtcState *s)
{
    struct tm tm = {};
    zuvo_get_timedate(&tm, 0);
    s->base_rtc = (uint64_t)mktimegm(&tm);
    s->last_update = (uint64_t)rtc_now();
    s->offset = 0;
    rtc_set_cmos(s, &tm);
}

static void rtc_notify_suspend(Notifier *notifier, void *)
{
    MC146818RtcState *s = container_of(notifier, MC146818RtcState, suspend_notifier);
    // Leaves the mark that rtc_reset_enter looks for, so that byte 0x0f survives the reset on
    // resume.
    mc146818rtc_set_cmos_data(s, 0xf, 0xfe);
}

// Creates and realizes the clock; an error ends the program through error_fatal. The creator's
// reference is given up on realize, so the returned pointer is borrowed. A given intercept_irq
// takes the output in place of the ISA line from the "irq" property.
MC146818RtcState *mc146818_rtc_init(ISABus *bus, int base_year, zuvo_irq intercept_irq)
{
    DeviceState *dev = zdev_new(TYPE_MC146818_RTC);
    ISADevice *isadev = ISA_DEVICE(dev);
    zdev_prop_set_int32(dev, "base_year", base_year);
    isa_realize_and_unref(isadev, bus, &error_fatal);
    MC146818RtcState *s = MC146818_RTC(isadev);
    if (intercept_irq) {
        zdev_connect_gpio_out(dev, 0, intercept_irq);
    } else {
        isa_connect_gpio_out(isadev, 0, s->isairq);
    }
    if (current_machine) {
        object_property_add_alias(OBJECT(current_machine), "rtc-time", OBJECT(s), "date");
    }
    return s;
}

// ---- Properties -----------------------------------------------------------------------------

static void rtc_get_date(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    MC146818RtcState *s = MC146818_RTC(obj);
    // Refreshes the registers so that a query sees the present time; in SET mode it sees what the
    // guest has written so far.
    rtc_update_time(s);
    struct tm tm = {};
    rtc_get_time(s, &tm);
    StructTm value = {
        .tm_year = tm.tm_year,
        .tm_mon = tm.tm_mon,
        .tm_mday = tm.tm_mday,
        .tm_hour = tm.tm_hour,
        .tm_min = tm.tm_min,
        .tm_sec = tm.tm_sec,
    };
    StructTm *p = &value;
    visit_type_StructTm(v, name, &p, errp);
}

static const Property mc146818rtc_properties[] = {
    DEFINE_PROP_INT32("base_year", MC146818RtcState, base_year, 1980),
    DEFINE_PROP_UINT16("iobase", MC146818RtcState, io_base, RTC_ISA_BASE),
    DEFINE_PROP_UINT8("irq", MC146818RtcState, isairq, RTC_ISA_IRQ),
    DEFINE_PROP_LOSTTICKPOLICY("lost_tick_policy", MC146818RtcState, lost_tick_policy,
                               LOST_TICK_POLICY_DISCARD),
};

// ---- Lifecycle ------------------------------------------------------------------------------

static void rtc_realizefn(DeviceState *dev, Error **errp)
{
    ISADevice *isadev = ISA_DEVICE(dev);
    MC146818RtcState *s = MC146818_RTC(dev);
    // Divider select 0x20 with rate select 6, so the clock runs from the start. Register B below
    // selects 24-hour BCD with all interrupts off, and must be set before the date is written.
    s->cmos_data[RTC_REG_A] = 0x26;
    s->cmos_data[RTC_REG_B] = 0x02;
    s->cmos_data[RTC_REG_C] = 0x00;
    s->cmos_data[RTC_REG_D] = 0x80;
    // 2000 was the default before the century byte existed: the year
    // register then holds the year modulo 100, the century byte the century.
    if (s->base_year == 2000) {
        s->base_year = 0;
    }
    // This check and the policy check come before any timer is armed or notifier registered, so a
    // failed realize leaves none of them active.
    if (s->isairq >= ISA_NUM_IRQS) {
        error_setg(errp, "Maximum value for \"irq\" is: %u", ISA_NUM_IRQS - 1);
        return;
    }
    rtc_set_date_from_host(s);
    switch (s->lost_tick_policy) {
    case LOST_TICK_POLICY_SLEW:
        // Created for this policy alone; functions that touch coalesced_timer must first know that
        // slew is in use.
        s->coalesced_timer = timer_new_ns(rtc_clock, rtc_coalesced_timer, s);
        break;
    case LOST_TICK_POLICY_DISCARD:
        break;
    default:
        error_setg(errp, "Invalid lost tick policy.");
        return;
    }
    s->periodic_timer = timer_new_ns(rtc_clock, rtc_periodic_timer, s);
    s->update_timer = timer_new_ns(rtc_clock, rtc_update_timer, s);
    // Needs both the anchor set above and the timer just created.
    check_update_timer(s);
    s->suspend_notifier.notify = rtc_notify_suspend;
    zuvo_register_suspend_notifier(&s->suspend_notifier);
    memory_region_init_io(&s->io, OBJECT(s), &cmos_ops, s, "rtc", 2);
    isa_register_ioport(isadev, &s->io, s->io_base);
    // The index port alone is marked for coalesced writes.
    memory_region_set_flush_coalesced(&s->io);
    memory_region_init_io(&s->coalesced_io, OBJECT(s), &cmos_ops, s, "rtc-index", 1);
    // Laid over port 0 of the larger region, so index writes may be queued while data accesses
    // still reach s->io. Its flush setting delivers queued index writes first; otherwise a data
    // access could hit the previously selected byte.
    memory_region_add_subregion(&s->io, 0, &s->coalesced_io);
    memory_region_add_coalescing(&s->coalesced_io, 0, 1);
    zdev_init_gpio_out(dev, &s->irq, 1);
}

static void rtc_reset_enter(Object *obj, ResetType)
{
    MC146818RtcState *s = MC146818_RTC(obj);
    // Byte 0x0f survives only as the suspend mark.
    if (s->cmos_data[0x0f] != 0xfe) {
        s->cmos_data[0x0f] = 0;
    }
    // Time and the other memory bytes survive a reset; interrupt enables and flags do not. The
    // periodic timer is left armed and finds a period of 0 when it next fires, which disarms it.
    s->cmos_data[RTC_REG_B] &= ~(REG_B_PIE | REG_B_AIE | REG_B_SQWE);
    s->cmos_data[RTC_REG_C] &= ~(REG_C_UF | REG_C_IRQF | REG_C_PF | REG_C_AF);
    // After the flags are cleared, because a UF still set would keep the once-a-second updates
    // off.
    check_update_timer(s);
    if (s->lost_tick_policy == LOST_TICK_POLICY_SLEW) {
        s->irq_coalesced = 0;
        s->irq_reinject_on_ack_count = 0;
    }
}

// The line is lowered in the hold phase, not in enter, since the enter phase must not act on other
// devices.
static void rtc_reset_hold(Object *obj, ResetType)
{
    zuvo_irq_lower(MC146818_RTC(obj)->irq);
}

// Describes the clock to the guest's ACPI tables with the configured port base and interrupt
// number; minimum and maximum base are equal, so the address is fixed.
static void rtc_build_aml(AcpiDevAmlIf *adev, Aml *scope)
{
    MC146818RtcState *s = MC146818_RTC(adev);
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, s->io_base, s->io_base, 0x01, 0x08));
    aml_append(crs, aml_irq_no_flags(s->isairq));
    Aml *dev = aml_device("RTC");
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0B00")));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(scope, dev);
}

// ---- Saved state ----------------------------------------------------------------------------

static int rtc_pre_save(void *opaque)
{
    rtc_update_time(static_cast<MC146818RtcState *>(opaque));
    return 0;
}

static int rtc_post_load(void *opaque, int)
{
    MC146818RtcState *s = static_cast<MC146818RtcState *>(opaque);
    // An index past the memory, or UIP with the divider in reset, cannot
    // come from a real clock.
    if (s->cmos_index > 127) {
        zuvo_log_mask(LOG_GUEST_ERROR, "mc146818rtc: saved cmos_index %u refused\n", s->cmos_index);
        return -EINVAL;
    }
    if (rtc_divider_in_reset(s) && (s->cmos_data[RTC_REG_A] & REG_A_UIP)) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "mc146818rtc: saved UIP with the divider in reset refused\n");
        return -EINVAL;
    }
    if (rtc_clock == ZUVO_CLOCK_REALTIME) {
        // The saved last_update is not used with this clock source. The anchor is rebuilt from the
        // saved registers, so guest time continues from the moment of saving.
        rtc_set_time(s);
        s->offset = 0;
        check_update_timer(s);
    }
    // Derived again from the loaded registers, which replaces the period field read from the
    // stream.
    s->period = rtc_periodic_clock_ticks(s);
    int64_t now = rtc_now();
    // The loaded deadline is kept if it is due now or up to 60 seconds overdue. Otherwise the next
    // tick is scheduled from the present time, with owed ticks preserved because the old and new
    // periods are equal.
    if (now < s->next_periodic_time || now > s->next_periodic_time + 60 * NANOSECONDS_PER_SECOND) {
        periodic_timer_update(s, now, s->period, false);
    }
    if (s->lost_tick_policy == LOST_TICK_POLICY_SLEW) {
        // The catch-up timer is not among the saved fields, so it is armed again from the loaded
        // count.
        rtc_coalesced_timer_update(s);
    }
    return 0;
}

// A zero count is left out of the stream; the subsection is sent only when there is something to
// carry.
static bool rtc_irq_reinject_on_ack_count_needed(void *opaque)
{
    return static_cast<MC146818RtcState *>(opaque)->irq_reinject_on_ack_count != 0;
}

static const VMStateField vmstate_rtc_irq_reinject_on_ack_count_fields[] = {
    VMSTATE_UINT16(irq_reinject_on_ack_count, MC146818RtcState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_rtc_irq_reinject_on_ack_count = {
    .name = "mc146818rtc/irq_reinject_on_ack_count",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = rtc_irq_reinject_on_ack_count_needed,
    .fields = vmstate_rtc_irq_reinject_on_ack_count_fields,
};

// offsetof, used by the field table below, is guaranteed by the language for standard-layout
// types.
static_assert(std::is_standard_layout_v<MC146818RtcState>);

// The order and sizes here are the migration format. The unused entries hold 28 and 24 bytes in
// place, so removing or resizing one would shift all fields after it.
static const VMStateField vmstate_rtc_fields[] = {
    {.name = "cmos_data",
     .offset = offsetof(MC146818RtcState, cmos_data),
     .size = 128,
     .info = &vmstate_info_buffer,
     .flags = VMS_BUFFER},
    VMSTATE_UINT8(cmos_index, MC146818RtcState),
    VMSTATE_UNUSED(7 * 4),
    VMSTATE_TIMER_PTR(periodic_timer, MC146818RtcState),
    VMSTATE_INT64(next_periodic_time, MC146818RtcState),
    VMSTATE_UNUSED(3 * 8),
    VMSTATE_UINT32(irq_coalesced, MC146818RtcState),
    VMSTATE_UINT32(period, MC146818RtcState),
    VMSTATE_UINT64(base_rtc, MC146818RtcState),
    VMSTATE_UINT64(last_update, MC146818RtcState),
    VMSTATE_INT64(offset, MC146818RtcState),
    VMSTATE_TIMER_PTR(update_timer, MC146818RtcState),
    VMSTATE_UINT64(next_alarm_time, MC146818RtcState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription *const vmstate_rtc_subsections[] = {
    &vmstate_rtc_irq_reinject_on_ack_count,
    nullptr,
};

const VMStateDescription vmstate_rtc = {
    .name = "mc146818rtc",
    .version_id = 3,
    .minimum_version_id = 3,
    .post_load = rtc_post_load,
    .pre_save = rtc_pre_save,
    .fields = vmstate_rtc_fields,
    .subsections = vmstate_rtc_subsections,
};

// ---- Type -----------------------------------------------------------------------------------

static void rtc_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    AcpiDevAmlIfClass *adevc = ACPI_DEV_AML_IF_CLASS(klass);
    dc->realize = rtc_realizefn;
    dc->vmsd = &vmstate_rtc;
    rc->phases.enter = rtc_reset_enter;
    rc->phases.hold = rtc_reset_hold;
    adevc->build_dev_aml = rtc_build_aml;
    device_class_set_props(dc, mc146818rtc_properties);
    set_bit(DEVICE_CATEGORY_MISC, dc->categories);
    // The property has a getter but no setter, so the date can be read from outside but not
    // changed.
    object_class_property_add(klass, "date", "struct tm", nullptr, rtc_get_date, nullptr, nullptr,
                              nullptr);
}

static void mc146818rtc_register_types(void)
{
    // The empty entry ends the interface list. The interface is what lets rtc_build_aml be called
    // for this device.
    static const InterfaceInfo interfaces[] = {{TYPE_ACPI_DEV_AML_IF}, {}};
    static const TypeInfo mc146818rtc_info = {
        .name = TYPE_MC146818_RTC,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(MC146818RtcState),
        .class_init = rtc_class_initfn,
        .interfaces = interfaces,
    };
    type_register_static(&mc146818rtc_info);
}

type_init(mc146818rtc_register_types)
