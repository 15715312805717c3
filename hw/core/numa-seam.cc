// NUMA configuration until NUMA nodes exist: a machine without "-numa"
// options has none, and any "-numa" option is refused.  The management
// commands answer for a machine without NUMA state.
#include "util/osdep.h"
#include "hw/core/numa.h"
#include "hw/core/zdev.h"
#include "util/config-file.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-machine.h"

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

void zmp_set_numa_node(NumaOptions *, Error **errp)
{
    if (phase_check(PHASE_MACHINE_INITIALIZED)) {
        error_setg(errp, "The command is permitted only before the machine has been created");
        return;
    }
    error_setg(errp, "NUMA is not supported by this machine-type");
}

HumanReadableText *zmp_x_query_numa(Error **)
{
    g_autoptr(GString) buf = g_string_new("");
    g_string_append_printf(buf, "%d nodes\n", 0);
    return human_readable_text_from_str(buf);
}
