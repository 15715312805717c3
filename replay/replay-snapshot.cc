// The snapshot a recording starts from ("rrsnapshot"): a recording takes
// it, overwriting one of that name, and a replay loads it, which puts the
// replay at the log position the recording had there.
#include "util/osdep.h"
#include "replay/replay-internal.h"
#include "migration/snapshot.h"
#include "util/error-report.h"
#include "util/error.h"

void replay_vmstate_init(void)
{
    if (!replay_snapshot) {
        return;
    }
    Error *err = nullptr;
    if (replay_mode == REPLAY_MODE_RECORD) {
        if (!save_snapshot(replay_snapshot, true, nullptr, false, nullptr, &err)) {
            error_report_err(err);
            error_report("Could not create snapshot for icount record");
            exit(1);
        }
    } else if (replay_mode == REPLAY_MODE_PLAY) {
        if (!load_snapshot(replay_snapshot, nullptr, false, nullptr, &err)) {
            error_report_err(err);
            error_report("Could not load snapshot for icount replay");
            exit(1);
        }
    }
}
