// The diagnostic log capture beyond what the window calls (ui/sdl2-seams.h):
// the clean-up at exit, the snapshot and compression steps, and the lookup
// of the display adapter whose switches gate it.
#pragma once

#include "util/osdep.h"

#include "zom/object.h"

struct sdl2_console;

// Prints MSG and a newline on standard error while any capture runs.
void ombrix_sdl_log_capture_message(const char *msg);

// The adapter the capture drives: the object of type "vmvga", or null.
Object *sdl_log_capture_find_adapter(void);
// Replaces the lookup (null: the object of type "vmvga" again).  Tests
// point it at an object with the adapter's three switches.
void sdl_log_capture_set_adapter_lookup(Object *(*lookup)(void));

// The 2-second auto-stop of a full capture (the timer's callback).
void sdl_log_capture_timeout(void *opaque);

// The PNG beside the log LOG_NAME of SCON's surface; false (and a message)
// when none is written.
bool sdl_save_log_capture_png(const char *log_name, sdl2_console *scon);
// LOG_NAME compressed into LOG_NAME ".gz"; the log is deleted once the
// compressed copy is complete.  Silent: a failure only keeps the log.
void sdl_compress_log_capture(const char *log_name);

// At exit: stops a running capture (SCON stands in when the capture kept
// no console) and waits until every compression worker has finished.
void sdl_log_capture_cleanup(sdl2_console *scon);
