// The user's preferences that the launcher reads.
#pragma once

// Newly allocated absolute paths, or null when unset.
char *ombrix_preferences_get_hdd_image(void);
char *ombrix_preferences_get_floppy_image(void);
// KEY of the "System" group of DIR's "preferences.ini" as a canonical
// absolute path, a relative value resolved against DIR; null when the
// file, the key or its value is missing or empty.
char *ombrix_preferences_read_path(const char *dir, const char *key);
// The diagnostic capture's mode (1 simple, 2 full) and whether the window
// starts in full screen.
int ombrix_preferences_get_diagnostic_mode(void);
bool ombrix_preferences_get_start_fullscreen(void);
