// The dirty-rate measurement as the management interface sees it: the
// argument checks of "calc-dirty-rate" and the report of "query-dirty-rate".
// The measuring thread itself is not built yet: a request that passes the
// checks is refused, and the report shows that nothing was measured.
#include "util/osdep.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-migration.h"

namespace
{

constexpr int64_t kMinCalcTimeMs = 50;
constexpr int64_t kMaxCalcTimeMs = 60000;
constexpr int64_t kMinSamplePages = 128;
constexpr int64_t kMaxSamplePages = 16384;

// The state of the last measurement; none has run.
DirtyRateStatus calc_state = DIRTY_RATE_STATUS_UNSTARTED;
DirtyRateMeasureMode calc_mode = DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;

// No KVM dirty ring exists in this system.
constexpr bool kDirtyRingEnabled = false;

} // namespace

void zmp_calc_dirty_rate(int64_t calc_time, bool has_calc_time_unit, TimeUnit calc_time_unit,
                         bool has_sample_pages, int64_t sample_pages, bool has_mode,
                         DirtyRateMeasureMode mode, Error **errp)
{
    if (!has_mode) {
        mode = DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;
    }
    if ((mode == DIRTY_RATE_MEASURE_MODE_DIRTY_RING && !kDirtyRingEnabled) ||
        (mode == DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP && kDirtyRingEnabled)) {
        error_setg(errp, "mode %s is not enabled, use other method instead.",
                   zapi_enum_lookup(&DirtyRateMeasureMode_lookup, mode));
        return;
    }
    if (calc_state == DIRTY_RATE_STATUS_MEASURING) {
        error_setg(errp, "the dirty rate is already being measured.");
        return;
    }
    // Seconds are compared in seconds, so that no product overflows.
    bool in_range;
    if (has_calc_time_unit && calc_time_unit == TIME_UNIT_MILLISECOND) {
        in_range = calc_time >= kMinCalcTimeMs && calc_time <= kMaxCalcTimeMs;
    } else {
        in_range = calc_time >= 0 && calc_time <= kMaxCalcTimeMs / 1000 &&
                   calc_time * 1000 >= kMinCalcTimeMs;
    }
    if (!in_range) {
        error_setg(errp, "Calculation time is out of range [%dms, %dms].", int(kMinCalcTimeMs),
                   int(kMaxCalcTimeMs));
        return;
    }
    if (mode == DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING) {
        if (has_sample_pages &&
            (sample_pages < kMinSamplePages || sample_pages > kMaxSamplePages)) {
            error_setg(errp, "sample-pages is out of range[%d, %d].", int(kMinSamplePages),
                       int(kMaxSamplePages));
            return;
        }
    } else if (has_sample_pages) {
        error_setg(errp, "sample-pages is used only in page-sampling mode");
        return;
    }
    error_setg(errp, "dirty-rate measurement is not available yet");
}

DirtyRateInfo *zmp_query_dirty_rate(bool has_calc_time_unit, TimeUnit calc_time_unit, Error **)
{
    DirtyRateInfo *info = g_new0(DirtyRateInfo, 1);
    info->status = calc_state;
    info->calc_time_unit = has_calc_time_unit ? calc_time_unit : TIME_UNIT_SECOND;
    info->mode = calc_mode;
    // Nothing was measured: no rate, no start, no sampled pages.
    return info;
}
