// "human-monitor-command": one human-monitor line run for a management
// client on a monitor that has no device, so that everything the line
// prints, error messages included, collects in its buffer and is returned.
#include "util/osdep.h"

#include "hmp-internal.h"
#include "util/error.h"
#include "zapi/zapi-commands-misc.h"

char *zmp_human_monitor_command(const char *command_line, bool has_cpu_index, int64_t cpu_index,
                                Error **errp)
{
    MonitorHMP *hmp = monitor_hmp_new_detached();
    if (has_cpu_index &&
        (cpu_index < 0 || cpu_index > INT_MAX || monitor_hmp_set_cpu(hmp, int(cpu_index)) < 0)) {
        error_setg(errp, "Parameter '%s' expects %s", "cpu-index", "a CPU number");
        object_unref(OBJECT(hmp));
        return nullptr;
    }
    handle_hmp_command(hmp, command_line);
    char *output = monitor_hmp_take_output(hmp);
    object_unref(OBJECT(hmp));
    return output;
}
