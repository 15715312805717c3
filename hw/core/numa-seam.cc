// NUMA configuration until NUMA nodes exist: a machine without "-numa"
// options has none, and any "-numa" option is refused.
#include "util/osdep.h"
#include "hw/core/numa.h"
#include "util/config-file.h"
#include "util/error-report.h"
#include "util/option.h"

static int refuse_numa(void *, ZuvoOpts *, Error **)
{
    error_report("NUMA nodes are not supported in this build");
    return 1;
}

void parse_numa_opts(MachineState *)
{
    if (zuvo_opts_foreach(zuvo_find_opts("numa"), refuse_numa, nullptr, nullptr)) {
        exit(1);
    }
}
