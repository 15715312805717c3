// The process entry: the launcher's switches, its default command line for
// the standard machine, and the hand-over to the main loop.
#pragma once

#include "util/osdep.h"

// The images the launcher puts on its command line; owned strings or null.
typedef struct LauncherImages {
    char *hdd_image = nullptr;
    char *floppy_image = nullptr;
    char *cdvd_image = nullptr;
    bool switch_seen = false;
    bool fd_given = false;
} LauncherImages;

// Scans argv[1..] for "-cdvd" and "-fd" into IMAGES (whose hdd and floppy
// come from the preferences).  Prints the usage message and returns false
// when a switch lacks its path.
bool launcher_scan_switches(int argc, char **argv, LauncherImages *images);
// Drops preference images that do not name an existing regular file (a
// floppy given with "-fd" is kept as given).
void launcher_validate_images(LauncherImages *images);
// Builds the launcher's vector: entry 0, its 16 or 13 entries, then the
// user's arguments without the switches and their paths; null-terminated.
// Reads nothing but its arguments.  The strings live as long as the process.
char **launcher_build_argv(int argc, char **argv, const LauncherImages *images, int *new_argc);
void launcher_images_free(LauncherImages *images);

// A newly allocated copy of PATH with every comma doubled.
char *ombrix_escape_drive_path(const char *path);

// Runs the main loop with both locks and ends the process with its status.
ZUVO_NORETURN void *zuvo_default_main(void *opaque);
// Installed by a display front end that must own the main thread; null in
// this product.
extern int (*zuvo_main)(void);

int zuvo_launcher_main(int argc, char **argv);
