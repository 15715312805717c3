// The record/replay management commands.  No replay log can be opened in
// this build, so the mode is always "none": the query reports it, and the
// breakpoint and seek commands refuse as they do outside play mode.
#include "util/osdep.h"
#include "accel/tcg/icount.h"
#include "replay/replay.h"
#include "util/error.h"
#include "zapi/zapi-commands-replay.h"

ReplayInfo *zmp_query_replay(Error **)
{
    ReplayInfo *info = g_new0(ReplayInfo, 1);
    info->mode = ReplayMode(replay_mode);
    // No record/replay file is configured while the mode is off.
    info->icount = use_icount ? icount_get_raw() : 0;
    return info;
}

void zmp_replay_break(int64_t, Error **errp)
{
    assert(replay_mode != REPLAY_MODE_PLAY);
    error_setg(errp, "setting the breakpoint is allowed only in play mode");
}

void zmp_replay_delete_break(Error **errp)
{
    assert(replay_mode != REPLAY_MODE_PLAY);
    error_setg(errp, "replay breakpoints are allowed only in play mode");
}

void zmp_replay_seek(int64_t, Error **errp)
{
    assert(replay_mode != REPLAY_MODE_PLAY);
    error_setg(errp, "replay must be enabled to seek");
}
