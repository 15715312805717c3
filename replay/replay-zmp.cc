// The record/replay query: the mode, the log and the raw instruction
// count.  The breakpoint and seek commands are with reverse debugging.
#include "util/osdep.h"
#include "accel/tcg/icount.h"
#include "replay/replay.h"
#include "zapi/zapi-commands-replay.h"

ReplayInfo *zmp_query_replay(Error **)
{
    ReplayInfo *info = g_new0(ReplayInfo, 1);
    info->mode = ReplayMode(replay_mode);
    if (const char *fname = replay_get_filename()) {
        info->filename = g_strdup(fname);
    }
    info->icount = use_icount ? int64_t(replay_get_current_icount()) : 0;
    return info;
}
