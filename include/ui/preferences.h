// The user's preferences: "preferences.ini" in the program's base
// directory, a GLib key file read afresh by every getter and rewritten
// whole by every setter (unknown groups, keys and comments are kept).
#pragma once

// Newly allocated absolute paths (free with g_free), or null when unset.
char *ombrix_preferences_get_hdd_image(void);
char *ombrix_preferences_get_floppy_image(void);
// Store PATH (a relative one taken against the base directory) under the
// base directory as a relative path, elsewhere as a canonical absolute one;
// null or empty removes the key.  True when the whole file was written.
bool ombrix_preferences_set_hdd_image(const char *path);
bool ombrix_preferences_set_floppy_image(const char *path);

// 1 simple, 2 full; anything else reads as 1 and is refused by the setter
// without touching the file.
int ombrix_preferences_get_diagnostic_mode(void);
bool ombrix_preferences_set_diagnostic_mode(int mode);
bool ombrix_preferences_get_hide_usage_guide(void);
bool ombrix_preferences_set_hide_usage_guide(bool hide);
bool ombrix_preferences_get_start_fullscreen(void);
bool ombrix_preferences_set_start_fullscreen(bool enabled);

// The "System" group's path keys.
char *ombrix_preferences_resolve_path(const char *key);
bool ombrix_preferences_set_path(const char *key, const char *path);
// KEY of the "System" group of DIR's "preferences.ini" as a canonical
// absolute path, a relative value resolved against DIR; null when the
// file, the key or its value is missing or empty.
char *ombrix_preferences_read_path(const char *dir, const char *key);

// The program's base directory (newly allocated, with a trailing
// separator), or null when it is unknown.
char *ombrix_preferences_base_dir(void);
// Tests: DIR replaces the base directory ("" makes it unknown); null goes
// back to the program's own.
void ombrix_preferences_override_base_dir(const char *dir);
