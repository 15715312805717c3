// The vCPU sampling profiler does not exist yet: registering its hooks
// hands none to the performance counters, so a capture runs without a
// profile instead of calling a profiler that is not there.
#include "util/osdep.h"
#include "ui/vcpu-profile.h"
#include "util/perf-stat.h"

void vcpu_profile_register_hooks(void)
{
    zuvo_perf_stats_set_vcpu_profile_hooks(nullptr, nullptr);
}
