// The launcher: a double click (no arguments) or one of its own switches
// starts the standard machine with the user's images in front of whatever
// else was typed; any other command line passes through unchanged.
#include "util/osdep.h"
#include "system/launcher.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "system/system.h"
#include "hw/ide/cdrom-cue.h"
#include "replay/replay.h"
#include "ui/preferences.h"
#include "util/cutils.h"
#include "util/thread.h"

// Turns the command line into a machine start and hands the process to the main loop.
// zuvo_launcher_main collects image paths from the preferences and the switches, builds a new
// argument vector if the launcher applies, and runs zuvo_init. If this pointer is set by then, the
// function it names runs on the initial thread and the main loop gets a thread of its own;
// otherwise the main loop runs on the initial thread.
int (*zuvo_main)(void);

// A comma separates options in a -drive value and a doubled one stands for itself, so "a,b.iso"
// becomes "a,,b.iso". The caller frees the result.
char *ombrix_escape_drive_path(const char *path)
{
    GString *s = g_string_sized_new(strlen(path) + 8);
    for (const char *p = path; *p; p++) {
        g_string_append_c(s, *p);
        if (*p == ',') {
            g_string_append_c(s, ',');
        }
    }
    return g_string_free(s, FALSE);
}

void launcher_images_free(LauncherImages *images)
{
    g_free(images->hdd_image);
    g_free(images->floppy_image);
    g_free(images->cdvd_image);
    *images = LauncherImages();
}

// Needs images initialised, since it frees an earlier path before storing a new one; a repeated
// switch therefore overrides the last. On failure, paths already stored remain for the caller to
// free.
bool launcher_scan_switches(int argc, char **argv, LauncherImages *images)
{
    for (int i = 1; i < argc; i++) {
        bool cdvd = !strcmp(argv[i], "-cdvd");
        if (!cdvd && strcmp(argv[i], "-fd")) {
            continue;
        }
        const char *path = i + 1 < argc ? argv[i + 1] : nullptr;
        // A path starting with '-' is taken for the next option, so "-cdvd -fd x" fails here.
        if (!path || !*path || path[0] == '-') {
            fprintf(stderr, "Ombrix: %s requires an image path.\n", argv[i]);
            return false;
        }
        char **target = cdvd ? &images->cdvd_image : &images->floppy_image;
        g_free(*target);
        *target = g_strdup(path);
        images->switch_seen = true;
        images->fd_given |= !cdvd;
        i++;
    }
    return true;
}

static bool is_regular_file(const char *path)
{
    return g_file_test(path, G_FILE_TEST_IS_REGULAR);
}

// Drops remembered images that are no longer regular files. A floppy typed with -fd is kept as
// given, so a mistyped path is not silently ignored.
void launcher_validate_images(LauncherImages *images)
{
    if (images->hdd_image && !is_regular_file(images->hdd_image)) {
        g_clear_pointer(&images->hdd_image, g_free);
    }
    if (!images->fd_given && images->floppy_image && !is_regular_file(images->floppy_image)) {
        g_clear_pointer(&images->floppy_image, g_free);
    }
}

static char *cdrom_drive(const char *cdvd)
{
    // Without an image the drive is still created, just empty.
    if (!cdvd) {
        return g_strdup("id=cdrom,if=ide,index=2,media=cdrom,readonly=on");
    }
    char *escaped = ombrix_escape_drive_path(cdvd);
    // The block layer holds only the sheet; the CD model reads the tracks.
    char *s = g_strdup_printf("id=cdrom,if=ide,index=2,media=cdrom,readonly=on,file=%s%s", escaped,
                              cdrom_cue_filename_is_cue(cdvd) ? ",format=raw" : "");
    g_free(escaped);
    return s;
}

static char *floppy_drive(const char *floppy)
{
    if (!floppy) {
        return g_strdup("id=floppy,if=floppy,index=0");
    }
    char *escaped = ombrix_escape_drive_path(floppy);
    char *s = g_strdup_printf("id=floppy,if=floppy,index=0,file=%s", escaped);
    g_free(escaped);
    return s;
}

char **launcher_build_argv(int argc, char **argv, const LauncherImages *images, int *new_argc)
{
    // At most 17 entries are added besides the user's arguments and the final null, so 32 spare
    // slots leave room for a few more.
    char **v = g_new0(char *, argc + 32);
    int n = 0;
    v[n++] = argv[0];
    static const char *const fixed[] = {
        "-audiodev", "sdl,id=audio0,in.voices=0",
        "-device",   "AC97,audiodev=audio0",
        "-netdev",   "user,id=net0",
        "-device",   "virtio-net-pci,netdev=net0",
    };
    for (const char *s : fixed) {
        v[n++] = const_cast<char *>(s);
    }
    v[n++] = const_cast<char *>("-drive");
    v[n++] = cdrom_drive(images->cdvd_image);
    v[n++] = const_cast<char *>("-drive");
    v[n++] = floppy_drive(images->floppy_image);
    if (images->hdd_image && *images->hdd_image) {
        char *escaped = ombrix_escape_drive_path(images->hdd_image);
        v[n++] = const_cast<char *>("-drive");
        // The id must match drive=system below, which is what ties this image to the virtio disk.
        // The strings built here are heap copies, while the others are borrowed from argv or
        // literals.
        v[n++] = g_strdup_printf("id=system,if=none,file=%s,format=zcow2", escaped);
        v[n++] = const_cast<char *>("-device");
        v[n++] = const_cast<char *>("virtio-blk-pci,drive=system");
        g_free(escaped);
    } else {
        // Built but stopped until the user starts it.
        v[n++] = const_cast<char *>("-S");
    }
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-cdvd") || !strcmp(argv[i], "-fd")) {
            i++; // the scan made sure the path is there
            continue;
        }
        v[n++] = argv[i];
    }
    v[n] = nullptr;
    *new_argc = n;
    return v;
}

// Does not return: it ends the process with the main loop's status. It serves both as a thread
// body and as a direct call.
void *zuvo_default_main(void *)
{
    // The replay mutex is taken before the BZL and released after it; keep this order, as taking
    // them the other way round elsewhere could deadlock.
    replay_mutex_lock();
    bzl_lock();
    int status = zuvo_main_loop();
    zuvo_cleanup(status);
    bzl_unlock();
    replay_mutex_unlock();
    exit(status);
}

int zuvo_launcher_main(int argc, char **argv)
{
    zuvo_init_exec_dir(argv[0]);
    LauncherImages images;
    images.hdd_image = ombrix_preferences_get_hdd_image();
    images.floppy_image = ombrix_preferences_get_floppy_image();
    if (!launcher_scan_switches(argc, argv, &images)) {
        launcher_images_free(&images);
        return 1;
    }
    if (argc > 1 && !images.switch_seen) {
        launcher_images_free(&images);
        zuvo_init(argc, argv);
    } else {
        launcher_validate_images(&images);
        int new_argc;
        char **new_argv = launcher_build_argv(argc, argv, &images, &new_argc);
        // The new vector holds its own copies of the paths, so the images can go before zuvo_init
        // runs.
        launcher_images_free(&images);
        zuvo_init(new_argc, new_argv);
    }
    // The hand-over starts with neither lock held.
    bzl_unlock();
    replay_mutex_unlock();
    if (zuvo_main) {
        ZuvoThread main_loop_thread;
        zuvo_thread_create(&main_loop_thread, "zuvo_main", zuvo_default_main, nullptr,
                           ZUVO_THREAD_DETACHED);
        return zuvo_main();
    }
    zuvo_default_main(nullptr);
}
