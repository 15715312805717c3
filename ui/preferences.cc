// The user's preferences file, "preferences.ini" beside the program.  No
// state is kept: every getter loads the file, every setter loads it with
// its comments, changes one key and replaces the file in one atomic step,
// so that a failed write leaves the old file as it was.
#include "util/osdep.h"
#include "ui/preferences.h"

#include <gio/gio.h>

#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

namespace
{
const char file_name[] = "preferences.ini";
const char system_group[] = "System";

bool base_overridden;
char *base_override;

// The file's name, or null without a base directory.
char *preferences_file(void)
{
    char *base = ombrix_preferences_base_dir();
    if (!base) {
        return nullptr;
    }
    char *file = g_build_filename(base, file_name, nullptr);
    g_free(base);
    return file;
}

// The loaded file, or null when it is missing or unreadable.
GKeyFile *load(void)
{
    char *file = preferences_file();
    if (!file) {
        return nullptr;
    }
    GKeyFile *kf = g_key_file_new();
    bool ok = g_key_file_load_from_file(kf, file, G_KEY_FILE_NONE, nullptr);
    g_free(file);
    if (!ok) {
        g_key_file_free(kf);
        return nullptr;
    }
    return kf;
}

bool get_boolean(const char *group, const char *key)
{
    GKeyFile *kf = load();
    if (!kf) {
        return false;
    }
    GError *err = nullptr;
    bool value = g_key_file_get_boolean(kf, group, key, &err);
    if (err) {
        g_error_free(err);
        value = false;
    }
    g_key_file_free(kf);
    return value;
}

// Loads the file with its comments (starting empty when it cannot be
// loaded), lets CHANGE edit it with BASE the base directory, and writes
// it back whole.
template <typename F> bool update(F change)
{
    char *base = ombrix_preferences_base_dir();
    if (!base) {
        return false;
    }
    char *file = g_build_filename(base, file_name, nullptr);
    GKeyFile *kf = g_key_file_new();
    if (!g_key_file_load_from_file(kf, file, G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
        // An unreadable file is replaced by one holding only the new key.
        g_key_file_free(kf);
        kf = g_key_file_new();
    }
    change(kf, base);
    gsize len = 0;
    char *data = g_key_file_to_data(kf, &len, nullptr);
    bool ok = data && g_file_set_contents(file, data, gssize(len), nullptr);
    g_free(data);
    g_key_file_free(kf);
    g_free(file);
    g_free(base);
    return ok;
}
} // namespace

char *ombrix_preferences_base_dir(void)
{
    if (base_overridden) {
        return base_override && *base_override ? g_strdup(base_override) : nullptr;
    }
    char *sdl = SDL_GetBasePath();
    if (!sdl) {
        return nullptr;
    }
    char *base = g_strdup(sdl);
    SDL_free(sdl);
    return base;
}

void ombrix_preferences_override_base_dir(const char *dir)
{
    g_free(base_override);
    base_override = g_strdup(dir);
    base_overridden = dir != nullptr;
}

char *ombrix_preferences_read_path(const char *dir, const char *key)
{
    char *file = g_build_filename(dir, file_name, nullptr);
    GKeyFile *kf = g_key_file_new();
    char *value = nullptr;
    if (g_key_file_load_from_file(kf, file, G_KEY_FILE_NONE, nullptr)) {
        value = g_key_file_get_string(kf, system_group, key, nullptr);
    }
    g_key_file_free(kf);
    g_free(file);
    if (!value || !*value) {
        g_free(value);
        return nullptr;
    }
    // An absolute value ignores the base; a relative one never depends on
    // the current directory.
    char *path = g_canonicalize_filename(value, dir);
    g_free(value);
    return path;
}

char *ombrix_preferences_resolve_path(const char *key)
{
    char *base = ombrix_preferences_base_dir();
    if (!base) {
        return nullptr;
    }
    char *path = ombrix_preferences_read_path(base, key);
    g_free(base);
    return path;
}

bool ombrix_preferences_set_path(const char *key, const char *path)
{
    return update([key, path](GKeyFile *kf, const char *base) {
        if (!path || !*path) {
            g_key_file_remove_key(kf, system_group, key, nullptr);
            return;
        }
        char *canonical = g_canonicalize_filename(path, base);
        GFile *base_file = g_file_new_for_path(base);
        GFile *target = g_file_new_for_path(canonical);
        char *relative = g_file_get_relative_path(base_file, target);
        const char *stored = relative && *relative ? relative : canonical;
        g_key_file_set_string(kf, system_group, key, stored);
        g_free(relative);
        g_object_unref(target);
        g_object_unref(base_file);
        g_free(canonical);
    });
}

char *ombrix_preferences_get_hdd_image(void)
{
    return ombrix_preferences_resolve_path("HDDImage");
}

bool ombrix_preferences_set_hdd_image(const char *path)
{
    return ombrix_preferences_set_path("HDDImage", path);
}

char *ombrix_preferences_get_floppy_image(void)
{
    return ombrix_preferences_resolve_path("FloppyImage");
}

bool ombrix_preferences_set_floppy_image(const char *path)
{
    return ombrix_preferences_set_path("FloppyImage", path);
}

int ombrix_preferences_get_diagnostic_mode(void)
{
    GKeyFile *kf = load();
    if (!kf) {
        return 1;
    }
    GError *err = nullptr;
    int mode = g_key_file_get_integer(kf, system_group, "DiagnosticLogging", &err);
    bool readable = !err;
    if (err) {
        g_error_free(err);
    }
    g_key_file_free(kf);
    return readable && mode == 2 ? 2 : 1;
}

bool ombrix_preferences_set_diagnostic_mode(int mode)
{
    if (mode != 1 && mode != 2) {
        return false;
    }
    return update([mode](GKeyFile *kf, const char *) {
        g_key_file_set_integer(kf, system_group, "DiagnosticLogging", mode);
    });
}

bool ombrix_preferences_get_hide_usage_guide(void)
{
    return get_boolean("General", "HideUsageGuide");
}

bool ombrix_preferences_set_hide_usage_guide(bool hide)
{
    return update([hide](GKeyFile *kf, const char *) {
        g_key_file_set_boolean(kf, "General", "HideUsageGuide", hide);
    });
}

bool ombrix_preferences_get_start_fullscreen(void)
{
    return get_boolean("Display", "StartFullscreen");
}

bool ombrix_preferences_set_start_fullscreen(bool enabled)
{
    return update([enabled](GKeyFile *kf, const char *) {
        g_key_file_set_boolean(kf, "Display", "StartFullscreen", enabled);
    });
}
