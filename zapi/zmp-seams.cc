// Fallbacks for two services the dispatcher needs from its neighbours, used
// until those subsystems exist: a strong definition in the monitor or in
// start-up replaces each one at link time.
#include "util/osdep.h"

#include "zapi/zmp-dispatch.h"

// No monitor exists yet, so none is ever current (see monitor_cur) and a
// binding has nothing to record.
__attribute__((weak)) Monitor *monitor_set_cur(Coroutine *co, Monitor *mon)
{
    (void)co;
    assert(mon == NULL);
    return nullptr;
}

// Without start-up's phase tracking there is no preconfiguration phase: the
// process only takes commands once it runs.
__attribute__((weak)) bool zmp_command_available(const ZmpCommand *cmd, Error **errp)
{
    (void)cmd;
    (void)errp;
    return true;
}
