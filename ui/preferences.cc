// The launcher's preferences: the system disk and floppy images of the
// "System" group of "preferences.ini" beside the program.
#include "util/osdep.h"
#include "ui/preferences.h"
#include "util/cutils.h"

char *ombrix_preferences_read_path(const char *dir, const char *key)
{
    char *file = g_build_filename(dir, "preferences.ini", nullptr);
    GKeyFile *kf = g_key_file_new();
    char *value = nullptr;
    if (g_key_file_load_from_file(kf, file, G_KEY_FILE_NONE, nullptr)) {
        value = g_key_file_get_string(kf, "System", key, nullptr);
    }
    g_key_file_free(kf);
    g_free(file);
    if (!value || !*value) {
        g_free(value);
        return nullptr;
    }
    char *path = g_canonicalize_filename(value, dir);
    g_free(value);
    return path;
}

char *ombrix_preferences_get_hdd_image(void)
{
    return ombrix_preferences_read_path(zuvo_get_exec_dir(), "HDDImage");
}

char *ombrix_preferences_get_floppy_image(void)
{
    return ombrix_preferences_read_path(zuvo_get_exec_dir(), "FloppyImage");
}

// The settings the window reads keep their defaults until the preferences
// file stores them.
int ombrix_preferences_get_diagnostic_mode(void)
{
    return 1;
}

bool ombrix_preferences_get_start_fullscreen(void)
{
    return false;
}
