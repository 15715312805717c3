// "human-monitor-command": one human-monitor line run for a management
// client on a monitor that has no device, so that everything the line
// prints, error messages included, collects in its buffer and is returned.
#include "util/osdep.h"

#include "hmp-internal.h"
#include "monitor/monitor.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/zapi-commands-misc.h"

namespace
{

struct HmpLine {
    MonitorHMP *hmp;
    const char *line;
    Monitor *caller;
    Coroutine *co;
};

// The line runs outside the command's coroutine, on the main loop, as any
// plain command does: human-monitor commands may drain the block layer or
// run nested event loops, which a coroutine must not.
void hmp_line_bh(void *opaque)
{
    auto *l = static_cast<HmpLine *>(opaque);
    Monitor *old = monitor_set_cur(zuvo_coroutine_self(), l->caller);
    handle_hmp_command(l->hmp, l->line);
    monitor_set_cur(zuvo_coroutine_self(), old);
    aio_co_wake(l->co);
    aio_wait_kick();
}

} // namespace

char *coroutine_fn zmp_human_monitor_command(const char *command_line, bool has_cpu_index,
                                             int64_t cpu_index, Error **errp)
{
    MonitorHMP *hmp = monitor_hmp_new_detached();
    if (has_cpu_index &&
        (cpu_index < 0 || cpu_index > INT_MAX || monitor_hmp_set_cpu(hmp, int(cpu_index)) < 0)) {
        error_setg(errp, "Parameter '%s' expects %s", "cpu-index", "a CPU number");
        object_unref(OBJECT(hmp));
        return nullptr;
    }
    if (!zuvo_in_coroutine()) {
        handle_hmp_command(hmp, command_line);
    } else {
        Coroutine *self = zuvo_coroutine_self();
        hmp->line_co = self;
        HmpLine line = {hmp, command_line, monitor_cur(), self};
        aio_bh_schedule_oneshot_full(iohandler_get_aio_context(), hmp_line_bh, &line,
                                     "hmp_line_bh");
        zuvo_coroutine_yield();
        // A command that goes on after the line (a dump waiting for its
        // reader) keeps the monitor suspended and prints its outcome into
        // it: the answer waits for it, while the other JSON monitors are
        // served.
        while (zatomic_read(&hmp->parent_obj.suspend_cnt) > 0) {
            hmp->line_waiting = true;
            monitor_zmp_release_dispatcher();
            zuvo_coroutine_yield();
        }
    }
    char *output = monitor_hmp_take_output(hmp);
    object_unref(OBJECT(hmp));
    return output;
}
