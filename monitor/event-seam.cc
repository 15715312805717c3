// Management events until the monitor delivers them: no monitor exists to
// receive one, so an event is dropped.  Weak, so that the monitor's own
// emitter takes its place when it is linked in.
#include "util/osdep.h"
#include "zapi/zapi-events.h"
#include "zobject/zdict.h"

__attribute__((weak)) void zapi_event_emit(ZAPIEvent, ZDict *) {}
