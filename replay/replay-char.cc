// Character-device hooks of record/replay.  The replay mode is always off in
// this build, so the character core never calls these; reaching one means a
// mode was switched on without the log behind it, which must not pass quietly.
// Record/replay replaces this file in place.
#include "util/osdep.h"

#include "replay/replay-char.h"
#include "util/error-report.h"

[[noreturn]] static void replay_char_unavailable(const char *what)
{
    error_report("record/replay of character devices is not in this build (%s)", what);
    abort();
}

void replay_register_char_driver(Chardev *)
{
    replay_char_unavailable("register");
}

void replay_chr_be_write(Chardev *, const uint8_t *, int)
{
    replay_char_unavailable("input");
}

void replay_char_write_event_save(int, int)
{
    replay_char_unavailable("write save");
}

void replay_char_write_event_load(int *, int *)
{
    replay_char_unavailable("write load");
}

int replay_char_read_all_load(uint8_t *)
{
    replay_char_unavailable("read load");
}

void replay_char_read_all_save_error(int)
{
    replay_char_unavailable("read save");
}

void replay_char_read_all_save_buf(uint8_t *, int)
{
    replay_char_unavailable("read save");
}
