// The reference wall-clock time of the emulated real-time clock: "-rtc"
// chooses its base (UTC, local time, or a given start date and time), the
// clock it advances with, and the lost-tick policy of the clock chip.
#include "util/osdep.h"
#include "replay/replay.h"
#include "system/rtc.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

enum {
    RTC_BASE_UTC = 0,
    RTC_BASE_LOCALTIME = 1,
    RTC_BASE_DATETIME = 2,
};

ZUVOClockType rtc_clock = ZUVO_CLOCK_HOST;
static int rtc_base_type = RTC_BASE_UTC;
static time_t rtc_ref_start_datetime;
// Reading of the realtime clock when configure_rtc ran; subtracting it leaves the seconds elapsed
// since then.
static time_t rtc_realtime_clock_offset;
// Host time at start-up minus the chosen start date. It is used only with a date base, which sets
// it first.
static time_t rtc_host_datetime_offset = -1;

static time_t clock_seconds(ZUVOClockType type)
{
    return (time_t)(zuvo_clock_get_ns(type) / 1000000000);
}

static time_t zuvo_ref_timedate(ZUVOClockType clock)
{
    time_t value = clock_seconds(clock);
    switch (clock) {
    case ZUVO_CLOCK_REALTIME:
        // Elapsed time plus the start time: with a reading of 500 at start-up, 530 now and a start
        // time of 1000, the result is 1030.
        value -= rtc_realtime_clock_offset;
        value += rtc_ref_start_datetime;
        break;
    case ZUVO_CLOCK_VIRTUAL:
        value += rtc_ref_start_datetime;
        break;
    case ZUVO_CLOCK_HOST:
        // For the other bases the host clock is already the answer. With a date, host time 2000 at
        // start-up and base 500 give offset 1500, so host time 2010 reads as 510.
        if (rtc_base_type == RTC_BASE_DATETIME) {
            value -= rtc_host_datetime_offset;
        }
        break;
    default:
        g_assert_not_reached();
    }
    return value;
}

// The base type decides only how the seconds are broken down. OFFSET is added first, in seconds.
void zuvo_get_timedate(struct tm *tm, time_t offset)
{
    time_t ti = zuvo_ref_timedate(rtc_clock) + offset;
    if (rtc_base_type == RTC_BASE_LOCALTIME) {
        localtime_r(&ti, tm);
    } else {
        gmtime_r(&ti, tm);
    }
}

int64_t zuvo_timedate_diff(struct tm *tm)
{
    time_t seconds;
    switch (rtc_base_type) {
    case RTC_BASE_DATETIME:
    case RTC_BASE_UTC:
        seconds = mktimegm(tm);
        break;
    case RTC_BASE_LOCALTIME: {
        // mktime normalises the structure it is given, so it works on a copy. A tm_isdst of -1
        // lets it work out whether daylight saving applies.
        struct tm tmp = *tm;
        tmp.tm_isdst = -1;
        seconds = mktime(&tmp);
        break;
    }
    default:
        abort();
    }
    return (int64_t)seconds - (int64_t)zuvo_ref_timedate(ZUVO_CLOCK_HOST);
}

// "2006-06-17T16:01:21" or "2006-06-17", read as UTC, with nothing after.
static bool parse_base_datetime(const char *startdate, time_t *out)
{
    struct tm tm = {};
    int end = -1;
    // %n stores how many characters were read. It is reached only after six conversions, so END is
    // never used as an index while it is -1.
    if (sscanf(startdate, "%d-%d-%dT%d:%d:%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &end) != 6 ||
        startdate[end] != '\0') {
        // The failed attempt may have filled some fields. Clearing them makes a plain date mean
        // midnight.
        tm = {};
        end = -1;
        if (sscanf(startdate, "%d-%d-%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &end) != 3 ||
            startdate[end] != '\0') {
            return false;
        }
    }
    // struct tm counts years from 1900 and months from 0, so 2006-06 becomes 106 and 5.
    tm.tm_year -= 1900;
    tm.tm_mon--;
    time_t t = mktimegm(&tm);
    // -1 is the error value of the conversion, so the second before 1970 is refused too.
    if (t == -1) {
        return false;
    }
    *out = t;
    return true;
}

static void configure_rtc_base_datetime(const char *startdate)
{
    time_t t;
    if (!parse_base_datetime(startdate, &t)) {
        error_report("invalid datetime format");
        error_printf("valid formats: '2006-06-17T16:01:21' or '2006-06-17'\n");
        exit(1);
    }
    // rtc_ref_start_datetime still holds the host time here, so the offset must be computed before
    // the next line replaces it.
    rtc_host_datetime_offset = rtc_ref_start_datetime - t;
    rtc_ref_start_datetime = t;
}

void configure_rtc(ZuvoOpts *opts)
{
    rtc_clock = ZUVO_CLOCK_HOST;
    // Both clocks are read before the options, because a date base computes its offset from this
    // value.
    rtc_ref_start_datetime = clock_seconds(ZUVO_CLOCK_HOST);
    rtc_realtime_clock_offset = clock_seconds(ZUVO_CLOCK_REALTIME);

    const char *value = zuvo_opt_get(opts, "base");
    if (value) {
        if (!strcmp(value, "utc")) {
            rtc_base_type = RTC_BASE_UTC;
        } else if (!strcmp(value, "localtime")) {
            // Local time cannot be replayed.
            rtc_base_type = RTC_BASE_LOCALTIME;
            replay_add_blocker("-rtc base=localtime");
        } else {
            // Whatever is neither "utc" nor "localtime" is taken as a date, and a bad one ends the
            // program.
            rtc_base_type = RTC_BASE_DATETIME;
            configure_rtc_base_datetime(value);
        }
    }
    value = zuvo_opt_get(opts, "clock");
    if (value) {
        if (!strcmp(value, "host")) {
            rtc_clock = ZUVO_CLOCK_HOST;
        } else if (!strcmp(value, "rt")) {
            rtc_clock = ZUVO_CLOCK_REALTIME;
        } else if (!strcmp(value, "vm")) {
            rtc_clock = ZUVO_CLOCK_VIRTUAL;
        } else {
            error_report("invalid option value '%s'", value);
            exit(1);
        }
    }
    value = zuvo_opt_get(opts, "driftfix");
    if (value) {
        if (!strcmp(value, "slew")) {
            object_register_sugar_prop("mc146818rtc", "lost_tick_policy", "slew", false);
            // A missing clock chip is only a warning; an unknown policy name is an error.
            if (!object_class_by_name("mc146818rtc")) {
                warn_report("driftfix 'slew' is not available with this machine");
            }
        } else if (strcmp(value, "none")) {
            error_report("invalid option value '%s'", value);
            exit(1);
        }
    }
}
