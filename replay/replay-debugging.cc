// Reverse debugging of a replay: the replay breakpoint (a one-shot stop at
// an instruction count), seeking by instruction count through the nearest
// internal snapshot, and the reverse step and reverse continue of the
// debugger stub, which seek backwards and replay forwards to the target.
#include "util/osdep.h"
#include "replay/replay-internal.h"
#include "block/graph-lock.h"
#include "block/snapshot.h"
#include "migration/snapshot.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/timer.h"
#include "zapi/zapi-commands-replay.h"

// A reverse step or reverse continue is in progress.
static bool replay_is_debugging;
// During a reverse continue: the count of the last debugger breakpoint or
// watchpoint hit in the current forward pass (-1: none), and the count the
// pass started from (that of the snapshot loaded for it).
static int64_t replay_last_breakpoint = -1;
static int64_t replay_last_snapshot;

bool replay_running_debug(void)
{
    return replay_is_debugging;
}

void replay_break(uint64_t icount, ZUVOTimerCB *callback, void *opaque)
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    assert(replay_mutex_locked());
    assert(icount >= replay_get_current_icount());
    assert(callback);
    replay_break_icount = icount;
    timer_free(replay_break_timer);
    // The accounting arms it when the log position reaches the count.
    replay_break_timer = timer_new_ns(ZUVO_CLOCK_REALTIME, callback, opaque);
}

void replay_delete_break(void)
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    assert(replay_mutex_locked());
    timer_free(replay_break_timer);
    replay_break_timer = nullptr;
    replay_break_icount = UINT64_MAX;
}

void replay_stop_vm(void *)
{
    vm_stop(RUN_STATE_PAUSED);
    replay_delete_break();
}

void replay_stop_vm_debug(void *)
{
    replay_is_debugging = false;
    // The debug stop is what the debugger stub reports.
    vm_stop(RUN_STATE_DEBUG);
    replay_delete_break();
}

int replay_nearest_snapshot(const ZUVOSnapshotInfo *list, int count, uint64_t target,
                            int (*held_by_all)(const char *name, void *opaque), void *opaque)
{
    int best = -1;
    for (int i = 0; i < count; i++) {
        int held = held_by_all(list[i].name, opaque);
        if (held < 0) {
            return -1;
        }
        if (held != 1 || list[i].icount == UINT64_MAX || list[i].icount > target) {
            continue;
        }
        // Among equal counts the first listed stays.
        if (best < 0 || list[i].icount > list[best].icount) {
            best = i;
        }
    }
    return best;
}

static int replay_snapshot_on_all_drives(const char *name, void *)
{
    return bdrv_all_has_snapshot(name, false, nullptr, nullptr);
}

// The name of the latest snapshot at or before TARGET that every drive
// holds, with its count in *ICOUNT; null when there is none.
static char *replay_find_nearest_snapshot(uint64_t target, uint64_t *icount)
{
    bdrv_graph_rdlock_main_loop();
    char *name = nullptr;
    BlockDriverState *bs = bdrv_all_find_vmstate_bs(nullptr, false, nullptr, nullptr);
    if (bs) {
        ZUVOSnapshotInfo *list = nullptr;
        int count = bdrv_snapshot_list(bs, &list);
        int best = count > 0 ? replay_nearest_snapshot(list, count, target,
                                                       replay_snapshot_on_all_drives, nullptr)
                             : -1;
        if (best >= 0) {
            name = g_strdup(list[best].name);
            *icount = list[best].icount;
        }
        g_free(list);
    }
    bdrv_graph_rdunlock_main_loop();
    return name;
}

bool replay_seek(int64_t icount, ZUVOTimerCB *callback, Error **errp)
{
    if (replay_mode != REPLAY_MODE_PLAY) {
        error_setg(errp, "replay must be enabled to seek");
        return false;
    }
    uint64_t target = uint64_t(icount);
    uint64_t snapshot_icount = 0;
    if (g_autofree char *snapshot = replay_find_nearest_snapshot(target, &snapshot_icount)) {
        uint64_t current = replay_get_current_icount();
        // A target ahead and within reach replays on from here.
        if (target < current || current < snapshot_icount) {
            vm_stop(RUN_STATE_RESTORE_VM);
            if (!load_snapshot(snapshot, nullptr, false, nullptr, errp)) {
                return false;
            }
        }
    }
    if (target < replay_get_current_icount()) {
        error_setg(errp, "cannot seek to the specified instruction count");
        return false;
    }
    replay_break(target, callback, nullptr);
    vm_start();
    return true;
}

// The start of a reverse step or continue: a seek to one instruction
// before the current one that stops with CALLBACK; false when it cannot
// start (at count 0, or with nothing to go back to).
static bool replay_seek_back_one(ZUVOTimerCB *callback)
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    uint64_t current = replay_get_current_icount();
    if (current == 0) {
        return false;
    }
    Error *err = nullptr;
    if (!replay_seek(int64_t(current - 1), callback, &err)) {
        error_free(err);
        return false;
    }
    return true;
}

bool replay_reverse_step(void)
{
    if (!replay_seek_back_one(replay_stop_vm_debug)) {
        return false;
    }
    replay_is_debugging = true;
    return true;
}

// Ends a reverse continue whose next seek failed: a debug stop where the
// machine is.
static void replay_continue_failed(Error *err)
{
    error_free(err);
    replay_is_debugging = false;
    vm_stop(RUN_STATE_DEBUG);
    replay_delete_break();
}

void replay_continue_stop(void *)
{
    Error *err = nullptr;
    if (replay_last_breakpoint != -1) {
        // The last hit before the start of the reverse continue.
        if (!replay_seek(replay_last_breakpoint, replay_stop_vm_debug, &err)) {
            replay_continue_failed(err);
        }
        return;
    }
    if (replay_last_snapshot != 0) {
        // Nothing in this pass: one more from the snapshot before it, up to
        // just before this pass's start.
        if (!replay_seek(replay_last_snapshot - 1, replay_continue_stop, &err)) {
            replay_continue_failed(err);
            return;
        }
        replay_last_snapshot = int64_t(replay_get_current_icount());
        return;
    }
    // The pass began at the start of the run.
    if (!replay_seek(0, replay_stop_vm_debug, &err)) {
        replay_continue_failed(err);
    }
}

bool replay_reverse_continue(void)
{
    if (!replay_seek_back_one(replay_continue_stop)) {
        return false;
    }
    replay_last_breakpoint = -1;
    replay_is_debugging = true;
    replay_last_snapshot = int64_t(replay_get_current_icount());
    return true;
}

void replay_breakpoint(void)
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    replay_last_breakpoint = int64_t(replay_get_current_icount());
}

void replay_gdb_attached(void)
{
    // Without a snapshot at the start there would be nothing to go back to.
    if (replay_mode == REPLAY_MODE_PLAY && !replay_snapshot) {
        Error *err = nullptr;
        if (!save_snapshot("start_debugging", true, nullptr, false, nullptr, &err)) {
            error_free(err);
        }
    }
}

// ---- The management commands.

void zmp_replay_break(int64_t icount, Error **errp)
{
    if (replay_mode != REPLAY_MODE_PLAY) {
        error_setg(errp, "setting the breakpoint is allowed only in play mode");
        return;
    }
    if (uint64_t(icount) < replay_get_current_icount()) {
        error_setg(errp, "cannot set breakpoint at the instruction in the past");
        return;
    }
    replay_break(uint64_t(icount), replay_stop_vm, nullptr);
}

void zmp_replay_delete_break(Error **errp)
{
    if (replay_mode != REPLAY_MODE_PLAY) {
        error_setg(errp, "replay breakpoints are allowed only in play mode");
        return;
    }
    replay_delete_break();
}

void zmp_replay_seek(int64_t icount, Error **errp)
{
    replay_seek(icount, replay_stop_vm, errp);
}
