// Record/replay configuration until record/replay exists: without "rr" in
// the instruction-counting options nothing is recorded or replayed; asking
// for either is refused.  The initial snapshot of a replay has nothing to do
// while the mode is off.
#include "util/osdep.h"
#include "replay/replay.h"
#include "util/error-report.h"
#include "util/option.h"

void replay_configure(ZuvoOpts *opts)
{
    const char *rr = opts ? zuvo_opt_get(opts, "rr") : nullptr;
    if (rr && strcmp(rr, "off") != 0) {
        error_report("record/replay is not supported in this build");
        exit(1);
    }
}

void replay_vmstate_init(void)
{
    assert(replay_mode == REPLAY_MODE_NONE);
}
