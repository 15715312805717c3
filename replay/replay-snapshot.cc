// The snapshot a recording starts from ("rrsnapshot"): a recording takes
// it, overwriting one of that name, and a replay loads it, which puts the
// replay at the log position the recording had there.
//
// A loaded machine is not the machine that was saved: the load resets
// every device and runs its post-load step, which arms timers and derives
// state the saved one never had (an adapter's mitigation and link timers,
// a clock's next tick).  So the recording goes on from the loaded machine:
// it saves, loads what it saved, and saves again.  The second save stores
// the log position at which the post-load steps began to read the log (the
// readings of the load's reset come before it, the run's events after
// their readings), so that a replay loading it, at the start or going
// back, continues the log exactly where the recording did.  The readings
// a save takes itself are dropped from the log: no replay saves there.
#include "util/osdep.h"
#include "replay/replay-internal.h"
#include "migration/snapshot.h"
#include "util/error-report.h"
#include "util/error.h"

namespace
{

[[noreturn]] void record_failed(Error *err)
{
    error_report_err(err);
    error_report("Could not create snapshot for icount record");
    exit(1);
}

// Takes the snapshot, leaving the log as it was before the save.
void record_save(void)
{
    long before = ftell(replay_file);
    Error *err = nullptr;
    if (!save_snapshot(replay_snapshot, true, nullptr, false, nullptr, &err)) {
        record_failed(err);
    }
    replay_log_truncate(before);
}

void record_start_snapshot(void)
{
    record_save();
    Error *err = nullptr;
    replay_record_loading_start = true;
    bool loaded = load_snapshot(replay_snapshot, nullptr, false, nullptr, &err);
    replay_record_loading_start = false;
    if (!loaded) {
        record_failed(err);
    }
    record_save();
    replay_record_post_load_offset = -1;
}

} // namespace

void replay_vmstate_init(void)
{
    if (!replay_snapshot) {
        return;
    }
    if (replay_mode == REPLAY_MODE_RECORD) {
        record_start_snapshot();
    } else if (replay_mode == REPLAY_MODE_PLAY) {
        Error *err = nullptr;
        if (!load_snapshot(replay_snapshot, nullptr, false, nullptr, &err)) {
            error_report_err(err);
            error_report("Could not load snapshot for icount replay");
            exit(1);
        }
    }
}
